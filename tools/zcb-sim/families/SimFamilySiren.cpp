// "siren", the IAS warning device (router, model ZVSR0601): endpoint 1 serving
// 0000 0502. It accepts start warning (IAS WD 0x0502, command 0x00) and keeps what it
// was told in its state (SirenState), the payload byte for byte; it answers the private
// status query with
//
//   00 sounding 00 00 mv_hi mv_lo pct flag
//
// (sounding: the last warning taken started it; 3000 mV, 100 percent, no-disturb 0).
#include <cstdio>
#include <string>

#include "SimCommands.hpp"
#include "SimDeviceRequests.hpp"
#include "ZcbSim.hpp"

namespace zcbsim {

using namespace zcl;

namespace {

void Make(SimDevice &d)
{
    Profile(d, "siren", "ZVSR0601", kRouter, kCapRouter, kPowerMains);
    d.endpoints = {Ep(1, 0x0403, {0x0000, 0x0502})};
    d.state     = SirenState{};
}

// Start warning (mode<<4 | strobe<<2 | level, duration 2, ...), answered
// "<zvsper-uClusterCmdAck>" status:short:ep:cluster; 0x80 for fewer than 3 bytes.
bool StartWarning(ZcbSim &sim, const SimDevice &device, const ReceivedFrame &request)
{
    SimClusterRequest asked;
    if (!ReadClusterRequest(request, asked) || asked.cluster != kClusterIasWd || asked.command != kWdStartWarning)
        return false;
    const std::vector<uint8_t> &payload = asked.payload;
    const bool                  whole   = payload.size() >= 3;
    const uint8_t status = AnswerStatus(sim, device, request.msg_id, whole ? kSimStatusSuccess : kSimStatusMalformed);
    if (status == 0 && whole)
    {
        sim.UpdateDevice(device.ieee, [&](SimDevice &d) {
            SirenState &s   = std::get<SirenState>(d.state);
            s.warnings     += 1;
            s.last_mode     = static_cast<uint8_t>(payload[0] >> 4);
            s.last_duration = static_cast<uint16_t>(payload[1] | payload[2] << 8);
            s.last_payload  = payload;
        });
    }
    sim.Answer(
        request, kZcbMsg_uClusterCmdAck,
        [&](SimWriter &w) { w.U16(device.short_addr).U8(asked.ep).U16(kClusterIasWd); }, status);
    return true;
}

std::vector<uint8_t> Status(const SimDevice &device)
{
    const SirenState &s        = std::get<SirenState>(device.state);
    const uint8_t     sounding = s.warnings > 0 && s.last_mode != 0 ? 1 : 0;
    return {0x00, sounding, 0x00, 0x00, 0x0B, 0xB8, 100, 0x00};
}

std::string Describe(const SimDevice &device)
{
    const SirenState &s = std::get<SirenState>(device.state);
    std::string       text = "warnings " + std::to_string(s.warnings) + ", last payload ";
    char              two[3];
    for (uint8_t byte : s.last_payload)
    {
        snprintf(two, sizeof two, "%02x", byte);
        text += two;
    }
    return text;
}

constexpr SimOodRow kPrivate[] = {
    {priv::kOpcodeStatus, PrivateStatusQuery},
};

constexpr SimCommand kCommands[] = {
    {kZcbMsg_dClusterCmdReq, StartWarning},
    {kZcbMsg_dOodCmdReq, PrivateCommand},
};

constexpr SimFamily kFamily =
    PrivateFamily("siren", "siren, IAS warning device (router)", 40, Make, kCommands, kPrivate, Status, Describe);

const SimFamilyRegistration kRegistered{kFamily};

} // namespace

} // namespace zcbsim
