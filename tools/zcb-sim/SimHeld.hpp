// The kit's handlers over a device's held attributes (SimDevice::attributes): cluster
// commands that change them and attribute writes, each answered and, when the device
// took it, followed by a report of what it holds afterwards, report_delay_ms later,
// with a fresh ZCL transaction number (one report per cluster changed). A family names
// HeldCommand / WriteAttributes in its request rows and gives the tables they read
// (SimFamily::effects, SimFamily::writable); the ready-made effect tables below are
// the standard commands.
//
//   "<zvsper-dClusterCmdReq>" short:ep:cluster:0000:00:01:command:[payload]:mode
//   answered "<zvsper-uClusterCmdAck>" status:short:ep:cluster with
//     00    the device took the command (then the report)
//     0x81  the family has effects on the cluster, none for this command
//     0x86  the device holds none of the attributes the command changes, there
//     0x80  the payload is shorter than the command needs
//     0x87  a value above the attribute's bound
//   A cluster without effects is not the kit's (the shared behaviour: no answer).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "SimZcl.hpp"

namespace zcbsim {

class ZcbSim;
struct ReceivedFrame;
struct SimDevice;
struct SimAttribute;

// One attribute a cluster command changes: to a value read from the payload (ZCL
// order, least significant byte first; then shifted and masked, or 1 when not 0 for
// `nonzero`), to a fixed value, toggled between 0 and 1, or kept as it is (a stop:
// reported all the same).
struct SimEffect
{
    enum Source : uint8_t
    {
        kPayload,
        kFixed,
        kToggle,
        kKeep,
    };
    uint16_t cluster     = 0;
    uint8_t  command     = 0;
    uint8_t  payload_min = 0; // bytes the payload must have
    uint16_t target      = 0; // cluster of the attribute changed (0: the command's)
    uint16_t attribute   = 0;
    Source   source      = kPayload;
    uint8_t  offset      = 0; // kPayload: first byte, and how many
    uint8_t  size        = 1;
    uint8_t  shift       = 0;
    uint32_t mask        = 0xFFFFFFFF;
    bool     nonzero     = false;
    uint32_t value       = 0;          // kFixed
    uint32_t max         = 0xFFFFFFFF; // a larger value is refused (0x87)
};

// A held attribute the gateway may write: a value of the held type up to `max`
// (another type 0x8D, above the bound 0x87).
struct SimWritable
{
    uint16_t cluster   = 0;
    uint16_t attribute = 0;
    uint32_t max       = 0xFFFFFFFF;
};

namespace effects {

constexpr SimEffect Payload(uint16_t cluster, uint8_t command, uint8_t payload_min, uint16_t attribute,
                            uint8_t offset, uint8_t size, uint32_t max = 0xFFFFFFFF)
{
    SimEffect e{cluster, command, payload_min};
    e.attribute = attribute;
    e.offset    = offset;
    e.size      = size;
    e.max       = max;
    return e;
}

constexpr SimEffect Fixed(uint16_t cluster, uint8_t command, uint16_t attribute, uint32_t value)
{
    SimEffect e{cluster, command};
    e.attribute = attribute;
    e.source    = SimEffect::kFixed;
    e.value     = value;
    return e;
}

constexpr SimEffect Other(SimEffect e, uint16_t target)
{
    e.target = target;
    return e;
}

constexpr SimEffect Bits(SimEffect e, uint8_t shift, uint32_t mask, bool nonzero = false)
{
    e.shift   = shift;
    e.mask    = mask;
    e.nonzero = nonzero;
    return e;
}

constexpr SimEffect Source(SimEffect e, SimEffect::Source source)
{
    e.source = source;
    return e;
}

} // namespace effects

// On/Off (0x0006): off, on, toggle of 0x0000.
inline constexpr SimEffect kOnOffEffects[] = {
    effects::Fixed(zcl::kClusterOnOff, zcl::kOnOffOff, zcl::kAttrOnOff, 0),
    effects::Fixed(zcl::kClusterOnOff, zcl::kOnOffOn, zcl::kAttrOnOff, 1),
    effects::Source(effects::Fixed(zcl::kClusterOnOff, zcl::kOnOffToggle, zcl::kAttrOnOff, 0), SimEffect::kToggle),
};

// Level Control (0x0008): move to level (level, transition time 2) of 0x0000, up to
// 254; with On/Off, 0x0006/0x0000 follows (1 for a level above 0).
inline constexpr SimEffect kLevelEffects[] = {
    effects::Payload(zcl::kClusterLevel, zcl::kLevelMoveTo, 3, zcl::kAttrCurrentLevel, 0, 1, 254),
    effects::Payload(zcl::kClusterLevel, zcl::kLevelMoveToWithOnOff, 3, zcl::kAttrCurrentLevel, 0, 1, 254),
    effects::Bits(effects::Other(effects::Payload(zcl::kClusterLevel, zcl::kLevelMoveToWithOnOff, 3, zcl::kAttrOnOff,
                                                  0, 1),
                                 zcl::kClusterOnOff),
                  0, 0xFF, true),
};

// Colour Control (0x0300): move to hue (hue, direction, time 2), to saturation
// (saturation, time 2), to hue and saturation (hue, saturation, time 2), hue and
// saturation up to 254; to colour (x 2, y 2, time 2); to colour temperature
// (mireds 2, time 2).
inline constexpr SimEffect kColourEffects[] = {
    effects::Payload(zcl::kClusterColour, zcl::kColourMoveToHue, 4, zcl::kAttrHue, 0, 1, 254),
    effects::Payload(zcl::kClusterColour, zcl::kColourMoveToSaturation, 3, zcl::kAttrSaturation, 0, 1, 254),
    effects::Payload(zcl::kClusterColour, zcl::kColourMoveToHueSat, 4, zcl::kAttrHue, 0, 1, 254),
    effects::Payload(zcl::kClusterColour, zcl::kColourMoveToHueSat, 4, zcl::kAttrSaturation, 1, 1, 254),
    effects::Payload(zcl::kClusterColour, zcl::kColourMoveToColour, 6, zcl::kAttrColourX, 0, 2),
    effects::Payload(zcl::kClusterColour, zcl::kColourMoveToColour, 6, zcl::kAttrColourY, 2, 2),
    effects::Payload(zcl::kClusterColour, zcl::kColourMoveToMireds, 4, zcl::kAttrColourTemperature, 0, 2),
};

// Window Covering (0x0102) on the lift percentage 0x0008: up/open 0 %, down/close
// 100 %, stop where it is, go to lift percentage (one byte, up to 100).
inline constexpr SimEffect kCoveringEffects[] = {
    effects::Fixed(zcl::kClusterWindowCovering, zcl::kCoveringUp, zcl::kAttrLiftPercentage, 0),
    effects::Fixed(zcl::kClusterWindowCovering, zcl::kCoveringDown, zcl::kAttrLiftPercentage, 100),
    effects::Source(effects::Fixed(zcl::kClusterWindowCovering, zcl::kCoveringStop, zcl::kAttrLiftPercentage, 0),
                    SimEffect::kKeep),
    effects::Payload(zcl::kClusterWindowCovering, zcl::kCoveringToPercentage, 1, zcl::kAttrLiftPercentage, 0, 1, 100),
};

// IAS WD (0x0502) start warning (mode<<4 | strobe<<2 | level, duration 2, duty, strobe
// level) into the siren's private attributes: alarm state 0xFCC0/0x1001 (1 for a mode
// other than 0), siren level 0x1002, duration 0x1003 (seconds).
inline constexpr SimEffect kWarningEffects[] = {
    effects::Bits(effects::Other(effects::Payload(zcl::kClusterIasWd, zcl::kWdStartWarning, 3, 0x1001, 0, 1),
                                 priv::kCluster),
                  4, 0x0F, true),
    effects::Bits(effects::Other(effects::Payload(zcl::kClusterIasWd, zcl::kWdStartWarning, 3, 0x1002, 0, 1),
                                 priv::kCluster),
                  0, 0x03),
    effects::Other(effects::Payload(zcl::kClusterIasWd, zcl::kWdStartWarning, 3, 0x1003, 1, 2), priv::kCluster),
};

// "<zvsper-dClusterCmdReq>" over the family's effects (see above); false for a cluster
// the family has no effect on.
bool HeldCommand(ZcbSim &sim, const SimDevice &device, const ReceivedFrame &request);

// The held attribute, or null.
SimAttribute *FindHeld(SimDevice &device, uint8_t ep, uint16_t cluster, uint16_t attribute);
// Its value as a number (most significant byte first, at most 8 bytes).
uint64_t HeldNumber(const SimAttribute &attribute);
// Sets it to `value` in as many bytes as it has.
void SetHeldNumber(SimAttribute &attribute, uint64_t value);
// Reports the attributes changed on `ep`, one report per cluster, report_delay_ms after
// now.
void ReportHeld(ZcbSim &sim, const SimDevice &after, uint8_t ep,
                const std::map<uint16_t, std::vector<SimAttribute>> &changed);

// What families that keep their state as held attributes build on.
// Adds a held attribute (`bytes` wide, most significant byte first).
void HoldValue(SimDevice &device, uint8_t ep, uint16_t cluster, uint16_t attribute, uint8_t type, uint64_t value,
               size_t bytes);
// What the device holds there as a number, or `missing`.
uint64_t HeldOr(const SimDevice &device, uint8_t ep, uint16_t cluster, uint16_t attribute, uint64_t missing = 0xFF);
// The same in one byte: 0xFF for none, and a larger value clamped to 0xFF.
uint8_t HeldByte(const SimDevice &device, uint8_t ep, uint16_t cluster, uint16_t attribute);
// One held value of the device `ieee` changed and, when `report`, reported `delay_ms`
// after now (the device's report_delay_ms when not given). False when the device holds
// none there.
bool ChangeHeld(ZcbSim &sim, uint64_t ieee, uint8_t ep, uint16_t cluster, uint16_t attribute, uint64_t value,
                bool report = true, std::optional<uint32_t> delay_ms = std::nullopt);
// A private answer of one byte: accepted or refused.
void AcceptIf(std::vector<uint8_t> &reply, bool ok);
// Private opcode handler for no-disturb [flag 0/1]: held as 0xFCC0 no-disturb on
// endpoint 1, not reported; refused for another payload or a device that holds none.
void HeldNoDisturb(ZcbSim &sim, const SimDevice &device, uint8_t channel, std::span<const uint8_t> data,
                   std::vector<uint8_t> &reply);

} // namespace zcbsim
