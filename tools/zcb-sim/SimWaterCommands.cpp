// The IAS water sensor: no request of its own (its zone attributes are read from its
// state, WaterState); it tells the gateway of a zone status change by itself.
#include "SimCommands.hpp"
#include "ZcbSim.hpp"

namespace zcbsim {

namespace {

constexpr uint16_t kClusterIasZone       = 0x0500;
constexpr uint8_t  kZoneStatusChange     = 0x00;
constexpr uint8_t  kFrameClusterSpecific = 1;
constexpr uint8_t  kDirectionFromServer  = 1;

} // namespace

std::span<const SimCommand> WaterCommands() { return {}; }

int32_t SendZoneStatusChange(ZcbSim &sim, uint64_t ieee, uint16_t zone_status)
{
    SimDevice device;
    if (!sim.FindDeviceByIeee(ieee, device))
        return -900;
    if (!std::holds_alternative<WaterState>(device.state))
        return -201;
    sim.UpdateDevice(ieee, [&](SimDevice &d) { std::get<WaterState>(d.state).zone_status = zone_status; });
    const WaterState &state = std::get<WaterState>(device.state);
    const uint8_t     ep    = device.endpoints.empty() ? 1 : device.endpoints.front().id;
    // Zone status (least significant byte first), extended status, zone id, delay (2).
    const uint8_t payload[] = {static_cast<uint8_t>(zone_status), static_cast<uint8_t>(zone_status >> 8), 0,
                               state.zone_id, 0, 0};
    // short, ep, destination ep, cluster, manufacturer code, direction, frame type,
    // command, payload.
    sim.SendFrame(kZcbMsg_uClusterCmdNotify, [&](SimWriter &w) {
        w.U16(device.short_addr).U8(ep).U8(1).U16(kClusterIasZone).U16(0).U8(kDirectionFromServer);
        w.U8(kFrameClusterSpecific).U8(kZoneStatusChange).Bytes(payload, sizeof payload);
    });
    return 0;
}

} // namespace zcbsim
