// "generic", a generic radio module (router, model ZVGM0001): endpoint 1 serving 0000
// 0003 0006 FCC0. It names its product only over the private cluster: it answers the
// identification package ("<zvsper-dTTSPackage>", channel 1, opcode 0x000B) with a
// report of the private cluster 0xFCC0, attribute 0x0001 (octet string):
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
//
// State members of a configuration object: "private_pid", "soft_ver" (three digits),
// "hard_ver" (two digits), hex.
#include "SimCommands.hpp"
#include "SimDeviceRequests.hpp"
#include "ZcbSim.hpp"
#include "runtime/FieldReader.hpp"

namespace zcbsim {

namespace {

void Make(SimDevice &d)
{
    Profile(d, "generic", "ZVGM0001", kRouter, kCapRouter, kPowerMains);
    d.endpoints = {Ep(1, 0x0100, {0x0000, 0x0003, 0x0006, priv::kCluster})};
    d.state     = GenericState{};
}

bool ReadState(const cJSON *object, SimFamilyState &state)
{
    GenericState s   = std::get<GenericState>(state);
    uint64_t     pid = s.private_pid, soft = s.soft_ver, hard = s.hard_ver;
    if (!ReadHexMember(cJSON_GetObjectItem(object, "private_pid"), 0xFFFF, pid) ||
        !ReadHexMember(cJSON_GetObjectItem(object, "soft_ver"), 0xFFF, soft) ||
        !ReadHexMember(cJSON_GetObjectItem(object, "hard_ver"), 0xFF, hard))
        return false;
    s.private_pid = static_cast<uint16_t>(pid);
    s.soft_ver    = static_cast<uint16_t>(soft);
    s.hard_ver    = static_cast<uint16_t>(hard);
    state         = s;
    return true;
}

uint8_t Digit(unsigned value) { return static_cast<uint8_t>('0' + (value & 0x0F)); }

// "<zvsper-dTTSPackage>": short, package (bytes).
bool Identify(ZcbSim &sim, const SimDevice &device, const ReceivedFrame &request)
{
    PayloadReader reader(request.payload);
    uint16_t      short_addr = 0;
    uint8_t       bytes[256];
    size_t        count = 0;
    SimTtsPackage package;
    reader.U16(short_addr);
    reader.Bytes(bytes, sizeof bytes, count);
    if (!reader.ok() || DecodeTts(std::span<const uint8_t>(bytes, count), package) != SimTtsError::kNone ||
        package.opcode != priv::kTtsIdentify)
        return false;
    if (AnswerStatus(sim, device, request.msg_id, 0) != 0)
        return true; // the module refuses to tell: no report
    const GenericState &s     = std::get<GenericState>(device.state);
    SimAttribute        value = {device.endpoints.empty() ? uint8_t{1} : device.endpoints.front().id,
                                 priv::kCluster, priv::kAttrIdentity, zcl::kTypeOctetString, {}};
    value.value = {bytes[0], bytes[1], bytes[2], bytes[3], bytes[4], bytes[5], bytes[6],
                   static_cast<uint8_t>(package.opcode >> 8), static_cast<uint8_t>(package.opcode), 0, 0,
                   Digit(s.soft_ver >> 8), Digit(s.soft_ver >> 4), Digit(s.soft_ver), 0, 0, 2,
                   Digit(s.hard_ver >> 4), Digit(s.hard_ver), static_cast<uint8_t>(s.private_pid >> 8),
                   static_cast<uint8_t>(s.private_pid)};
    SendAttrReport(sim, device, value.ep, priv::kCluster, {value});
    return true;
}

constexpr SimCommand kCommands[] = {
    {kZcbMsg_dTTSPackage, Identify},
};

constexpr SimFamily kFamily = {
    .product_type = "generic",
    .summary      = "generic module, product told over the private cluster (router)",
    .rank         = 50,
    .make         = Make,
    .read_state   = ReadState,
    .commands     = kCommands,
};

const SimFamilyRegistration kRegistered{kFamily};

} // namespace

} // namespace zcbsim
