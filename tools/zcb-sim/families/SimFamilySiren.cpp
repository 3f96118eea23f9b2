// "siren", the IAS warning device (router, model ZVSR0601): endpoint 1 serving
// 0000 0502. It accepts start warning (IAS WD 0x0502, command 0x00) and keeps what it
// was told in its state (SirenState).
#include "SimCommands.hpp"
#include "SimDeviceRequests.hpp"
#include "ZcbSim.hpp"
#include "runtime/FieldReader.hpp"

namespace zcbsim {

using namespace zcl;

namespace {

void Make(SimDevice &d)
{
    Profile(d, "siren", "ZVSR0601", kRouter, kCapRouter, kPowerMains);
    d.endpoints = {Ep(1, 0x0403, {0x0000, 0x0502})};
    d.state     = SirenState{};
}

// "<zvsper-dClusterCmdReq>": short, ep, cluster, 16-bit 0, 8-bit 0, 8-bit 1, command,
// payload (bytes), delivery mode. Answered "<zvsper-uClusterCmdAck>" status:short:ep:cluster.
bool StartWarning(ZcbSim &sim, const SimDevice &device, const ReceivedFrame &request)
{
    PayloadReader reader(request.payload);
    uint16_t      short_addr = 0, cluster = 0, zero = 0;
    uint8_t       ep = 0, flag = 0, frame_type = 0, command = 0;
    uint8_t       payload[32];
    size_t        count = 0;
    reader.U16(short_addr);
    reader.U8(ep);
    reader.U16(cluster);
    reader.U16(zero);
    reader.U8(flag);
    reader.U8(frame_type);
    reader.U8(command);
    reader.Bytes(payload, sizeof payload, count);
    if (!reader.ok() || cluster != kClusterIasWd || command != kWdStartWarning)
        return false;
    const uint8_t status = AnswerStatus(sim, device, request.msg_id, count >= 3 ? kSimStatusSuccess : kSimStatusMalformed);
    if (status == 0 && count >= 3)
    {
        sim.UpdateDevice(device.ieee, [&](SimDevice &d) {
            SirenState &s   = std::get<SirenState>(d.state);
            s.warnings     += 1;
            s.last_mode     = static_cast<uint8_t>(payload[0] >> 4);
            s.last_duration = static_cast<uint16_t>(payload[1] | payload[2] << 8);
        });
    }
    sim.Answer(request, kZcbMsg_uClusterCmdAck, [&](SimWriter &w) { w.U16(device.short_addr).U8(ep).U16(cluster); },
               status);
    return true;
}

constexpr SimCommand kCommands[] = {
    {kZcbMsg_dClusterCmdReq, StartWarning},
};

constexpr SimFamily kFamily = {
    .product_type = "siren",
    .summary      = "siren, IAS warning device (router)",
    .rank         = 40,
    .make         = Make,
    .commands     = kCommands,
};

const SimFamilyRegistration kRegistered{kFamily};

} // namespace

} // namespace zcbsim
