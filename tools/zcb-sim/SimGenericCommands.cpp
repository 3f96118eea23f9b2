// The generic module's own request handlers: it answers the private identification
// package ("<zvsper-dTTSPackage>", channel 1, opcode 0x000B) with a report of the
// private cluster 0xFCC0, attribute 0x0001 (octet string) naming its product:
//
//   byte  0       length of what follows
//   1..7          the package header it answers (44 55 n 10 seq seq channel)
//   8, 9          opcode 00 0B
//   10            0 (no 3-byte items follow)
//   11            0
//   12, 13, 14    software version digits ('1' '2' '3' for 1.2.3)
//   15, 16        0
//   17            2 (hardware version digits)
//   18, 19        hardware version digits ('1' '0')
//   20, 21        private product number, most significant byte first
#include "SimCommands.hpp"
#include "SimDeviceRequests.hpp"
#include "ZcbSim.hpp"
#include "runtime/FieldReader.hpp"

namespace zcbsim {

namespace {

constexpr uint16_t kClusterPrivate  = 0xFCC0;
constexpr uint16_t kAttrIdentity    = 0x0001;
constexpr uint8_t  kTypeOctetString = 0x41;
constexpr uint16_t kOpcodeIdentify  = 0x000B;

uint8_t Digit(unsigned value) { return static_cast<uint8_t>('0' + (value & 0x0F)); }

// "<zvsper-dTTSPackage>": short, package (bytes): 44 55 n+6 10 seq(2) channel opcode(2) data crc(2).
bool Identify(ZcbSim &sim, const SimDevice &device, const ReceivedFrame &request)
{
    PayloadReader reader(request.payload);
    uint16_t      short_addr = 0;
    uint8_t       package[256];
    size_t        count = 0;
    reader.U16(short_addr);
    reader.Bytes(package, sizeof package, count);
    if (!reader.ok() || count < 11 || package[0] != 0x44 || package[1] != 0x55 ||
        static_cast<size_t>(package[2]) + 5 != count)
        return false;
    const uint16_t opcode = static_cast<uint16_t>(package[7] << 8 | package[8]);
    if (opcode != kOpcodeIdentify)
        return false;
    if (AnswerStatus(sim, device, request.msg_id, 0) != 0)
        return true; // the module refuses to tell: no report
    const GenericState &s     = std::get<GenericState>(device.state);
    SimAttribute        value = {device.endpoints.empty() ? uint8_t{1} : device.endpoints.front().id,
                                 kClusterPrivate, kAttrIdentity, kTypeOctetString, {}};
    value.value = {package[0], package[1], package[2], package[3], package[4], package[5], package[6],
                   static_cast<uint8_t>(opcode >> 8), static_cast<uint8_t>(opcode), 0, 0,
                   Digit(s.soft_ver >> 8), Digit(s.soft_ver >> 4), Digit(s.soft_ver), 0, 0, 2,
                   Digit(s.hard_ver >> 4), Digit(s.hard_ver), static_cast<uint8_t>(s.private_pid >> 8),
                   static_cast<uint8_t>(s.private_pid)};
    SendAttrReport(sim, device, value.ep, kClusterPrivate, {value});
    return true;
}

constexpr SimCommand kGenericCommands[] = {
    {kZcbMsg_dTTSPackage, Identify},
};

} // namespace

std::span<const SimCommand> GenericCommands() { return kGenericCommands; }

} // namespace zcbsim
