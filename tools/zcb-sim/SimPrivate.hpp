// The private cluster of the simulated devices: OOD commands both ways, TTS packages
// both ways, and the cluster-command notifications a device sends by itself.
//
// OOD, "<zvsper-dOodCmdReq>" short:id:channel:opcode:[data] from the gateway, answered
// "<zvsper-uOodCmdAck>" status:short:channel:opcode:[data] by the family's row for the
// opcode (SimFamily::ood, channels 1 to ood_channels); another opcode or channel is
// refused with the data [01]. A device's private-answer rule for an opcode replaces the
// row (SimPrivateAnswer: an error status, an answer without fields, none).
// "<zvsper-uOodCmdReq>" short:id:channel:opcode:[data]:last is what a device sends.
//
// TTS, "<zvsper-dTTSPackage>" short:[package] from the gateway: a package read whole
// (CRC included) is answered by the family's row for its opcode (SimFamily::tts) with a
// "<zvsper-uTTSPackage>" of the same channel and opcode, numbered by the device's own
// counter, or as the device's TTS-answer rule for the opcode says; a package that cannot
// be read, or an opcode without a row, is not answered.
//
// TTS package (the byte array of "<zvsper-dTTSPackage>" and "<zvsper-uTTSPackage>"):
//
//   44 55 | n+6 | 10 | seq hi lo | channel | opcode hi lo | data (n) | crc hi lo
//
// the CRC being CRC-16/CCITT-FALSE (polynomial 0x1021, initial 0xFFFF, no reflection,
// no final XOR) over the bytes from 10 to the last data byte.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "SimDevices.hpp"

namespace zcbsim {

struct SimTtsPackage
{
    uint16_t             seq     = 0;
    uint8_t              channel = priv::kChannel;
    uint16_t             opcode  = 0;
    std::vector<uint8_t> data;
};

// Why a package was not read.
enum class SimTtsError
{
    kNone,
    kShort,  // fewer bytes than a package without data
    kMagic,  // not 44 55 .. 10
    kLength, // the length byte does not match the bytes that came
    kCrc,
};

uint16_t CrcCcittFalse(std::span<const uint8_t> bytes);
// The package's bytes; data beyond priv::kTtsMaxData is cut off.
std::vector<uint8_t> EncodeTts(const SimTtsPackage &package);
// Reads a whole package (nothing after it); `out` is set only when it reads kNone.
SimTtsError DecodeTts(std::span<const uint8_t> bytes, SimTtsPackage &out);

// "<zvsper-dOodCmdReq>" to a device of a family with private opcodes (see above). A
// device whose answers are withheld hears nothing. Always true.
bool PrivateCommand(ZcbSim &sim, const SimDevice &device, const ReceivedFrame &request);
// "<zvsper-dTTSPackage>" to a device of a family with TTS opcodes (see above). Always
// true.
bool TtsCommand(ZcbSim &sim, const SimDevice &device, const ReceivedFrame &request);
// How the device answers an OOD or a TTS `opcode` from now on. 0; -900 no such device.
int32_t SetPrivateAnswer(ZcbSim &sim, uint64_t ieee, uint8_t opcode, SimPrivateAnswer answer);
int32_t SetTtsAnswer(ZcbSim &sim, uint64_t ieee, uint16_t opcode, SimPrivateAnswer answer);

// The device sends "<zvsper-uOodCmdReq>" short:ffffffff:channel:opcode:[data]:last.
// 0; -900.
int32_t SendOod(ZcbSim &sim, uint64_t ieee, uint8_t channel, uint8_t opcode, const std::vector<uint8_t> &data,
                uint8_t last = priv::kLastMessage);
// The device sends "<zvsper-uTTSPackage>" short:[package], the package numbered by the
// device's own counter (which then moves on). 0; -900.
int32_t SendTts(ZcbSim &sim, uint64_t ieee, uint8_t channel, uint16_t opcode, const std::vector<uint8_t> &data);
// The same with the package as given (its sequence number too). 0; -900.
int32_t SendTtsPackage(ZcbSim &sim, uint64_t ieee, const SimTtsPackage &package);

// The device sends "<zvsper-uClusterCmdNotify>" short:ep:01:cluster:mfg:direction:frame
// type:command:[payload] (to the coordinator's endpoint 1, from the server side).
void SendClusterNotify(ZcbSim &sim, const SimDevice &device, uint8_t ep, uint16_t cluster, uint8_t frame_type,
                       uint8_t command, std::span<const uint8_t> payload, uint16_t mfg = 0);

} // namespace zcbsim
