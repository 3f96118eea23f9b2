// The ZCL and private-cluster numbers the simulated devices speak, in one place, so
// that no simulator file declares its own copy. Statuses the gateway's tests name
// (kSimStatus*) are in SimDevices.hpp.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zcbsim::zcl {

// ---- profiles ----
constexpr uint16_t kProfileHomeAutomation = 0x0104;
constexpr uint16_t kProfileGreenPower     = 0xA1E0;
constexpr uint8_t  kGreenPowerEp          = 242;

// ---- clusters and their attributes ----
constexpr uint16_t kClusterBasic          = 0x0000;
constexpr uint16_t kAttrModelId           = 0x0005;
constexpr uint16_t kAttrPowerSource       = 0x0007;
constexpr uint16_t kClusterOnOff          = 0x0006;
constexpr uint16_t kAttrOnOff             = 0x0000;
constexpr uint16_t kClusterLevel          = 0x0008;
constexpr uint16_t kAttrCurrentLevel      = 0x0000;
constexpr uint16_t kClusterWindowCovering = 0x0102;
constexpr uint16_t kAttrLiftPercentage    = 0x0008;
constexpr uint16_t kClusterColour         = 0x0300;
constexpr uint16_t kAttrHue               = 0x0000;
constexpr uint16_t kAttrSaturation        = 0x0001;
constexpr uint16_t kAttrColourX           = 0x0003;
constexpr uint16_t kAttrColourY           = 0x0004;
constexpr uint16_t kAttrColourTemperature = 0x0007;
constexpr uint16_t kClusterIasZone        = 0x0500;
constexpr uint16_t kAttrZoneState         = 0x0000;
constexpr uint16_t kAttrZoneType          = 0x0001;
constexpr uint16_t kAttrZoneStatus        = 0x0002;
constexpr uint16_t kClusterIasWd          = 0x0502;
constexpr uint16_t kClusterMetering       = 0x0702;
constexpr uint16_t kAttrEnergy            = 0x0000;
constexpr uint16_t kClusterMeasurement    = 0x0B04;
constexpr uint16_t kAttrActivePower       = 0x050B;

// ---- commands ----
constexpr uint8_t kOnOffOff               = 0x00;
constexpr uint8_t kOnOffOn                = 0x01;
constexpr uint8_t kOnOffToggle            = 0x02;
constexpr uint8_t kLevelMoveTo            = 0x00;
constexpr uint8_t kLevelMoveToWithOnOff   = 0x04;
constexpr uint8_t kColourMoveToHue        = 0x00;
constexpr uint8_t kColourMoveToSaturation = 0x03;
constexpr uint8_t kColourMoveToHueSat     = 0x06;
constexpr uint8_t kColourMoveToColour     = 0x07;
constexpr uint8_t kColourMoveToMireds     = 0x0A;
constexpr uint8_t kCoveringUp             = 0x00;
constexpr uint8_t kCoveringDown           = 0x01;
constexpr uint8_t kCoveringStop           = 0x02;
constexpr uint8_t kCoveringToPercentage   = 0x05;
constexpr uint8_t kWdStartWarning         = 0x00;
constexpr uint8_t kZoneStatusChange       = 0x00;

// ---- frame control of a cluster command ----
constexpr uint8_t kFrameProfileWide      = 0;
constexpr uint8_t kFrameClusterSpecific  = 1;
constexpr uint8_t kDirectionFromServer   = 1;

// ---- data types ----
constexpr uint8_t kTypeBoolean     = 0x10;
constexpr uint8_t kTypeBitmap16    = 0x19;
constexpr uint8_t kTypeUint8       = 0x20;
constexpr uint8_t kTypeUint16      = 0x21;
constexpr uint8_t kTypeUint48      = 0x25;
constexpr uint8_t kTypeInt16       = 0x29;
constexpr uint8_t kTypeEnum8       = 0x30;
constexpr uint8_t kTypeEnum16      = 0x31;
constexpr uint8_t kTypeOctetString = 0x41;
constexpr uint8_t kTypeCharString  = 0x42;

// Bytes a value of a fixed-size ZCL type takes (0: a type the devices do not write).
constexpr size_t TypeSize(uint8_t type)
{
    if (type >= 0x08 && type <= 0x0F)
        return type - 0x07u;
    if (type >= 0x18 && type <= 0x1F)
        return type - 0x17u;
    if (type >= 0x20 && type <= 0x27)
        return type - 0x1Fu;
    if (type >= 0x28 && type <= 0x2F)
        return type - 0x27u;
    switch (type)
    {
    case 0x10:
    case 0x30:
        return 1;
    case 0x31:
    case 0x38:
        return 2;
    case 0x39:
        return 4;
    case 0x3A:
        return 8;
    default:
        return 0;
    }
}

// ---- statuses the kit answers with (beside SimDevices.hpp's) ----
constexpr uint8_t kStatusUnsupCommand = 0x81;
constexpr uint8_t kStatusInvalidValue = 0x87;
constexpr uint8_t kStatusReadOnly     = 0x88;
constexpr uint8_t kStatusInvalidType  = 0x8D;

} // namespace zcbsim::zcl

// The private cluster: its attributes, OOD commands and TTS packages.
namespace zcbsim::priv {

constexpr uint16_t kCluster        = 0xFCC0;
constexpr uint16_t kAttrIdentity   = 0x0001; // the identification answer (octet string)
constexpr uint16_t kAttrNoDisturb  = 0x100C;
constexpr uint8_t  kChannel        = 1;      // the channel of the common opcodes
constexpr uint32_t kAnyId          = 0xFFFFFFFF;
constexpr uint8_t  kLastMessage    = 1;
constexpr uint8_t  kAccepted       = 0x00;   // first data byte of an answer
constexpr uint8_t  kRefused        = 0x01;
constexpr uint8_t  kOpcodeStatus   = 0x00;
constexpr uint8_t  kOpcodeRefresh  = 0xCD;
constexpr uint8_t  kOpcodeNoDisturb = 0xFE;
constexpr uint16_t kTtsIdentify    = 0x000B;

// A TTS package: 44 55 n+6 10 seq(2) channel opcode(2) data(n) crc(2).
constexpr uint8_t kTtsMagic0    = 0x44;
constexpr uint8_t kTtsMagic1    = 0x55;
constexpr uint8_t kTtsVersion   = 0x10;
constexpr size_t  kTtsHead      = 9;  // up to and including the opcode
constexpr size_t  kTtsOverhead  = 11; // head and CRC
constexpr size_t  kTtsMaxData   = 255 - 6;

} // namespace zcbsim::priv
