// "water", the IAS water sensor (sleepy end device, model ZVWS0501, capability 0x80,
// battery): endpoint 1 serving 0000 0001 0500. No request of its own (its zone
// attributes are read from its state, WaterState); it tells the gateway of a zone
// status change by itself.
//
// State members of a configuration object: "zone_state", "zone_type", "zone_status",
// "zone_id", hex.
#include "SimCommands.hpp"
#include "ZcbSim.hpp"

namespace zcbsim {

using namespace zcl;

namespace {

void Make(SimDevice &d)
{
    Profile(d, "water", "ZVWS0501", kEndDevice, kCapSleepy, kPowerBattery);
    d.endpoints = {Ep(1, 0x0402, {0x0000, 0x0001, 0x0500})};
    d.state     = WaterState{};
}

bool ReadState(const cJSON *object, SimFamilyState &state)
{
    WaterState s          = std::get<WaterState>(state);
    uint64_t   zone_state = s.zone_state, zone_type = s.zone_type, zone_status = s.zone_status, zone_id = s.zone_id;
    if (!ReadHexMember(cJSON_GetObjectItem(object, "zone_state"), 0xFF, zone_state) ||
        !ReadHexMember(cJSON_GetObjectItem(object, "zone_type"), 0xFFFF, zone_type) ||
        !ReadHexMember(cJSON_GetObjectItem(object, "zone_status"), 0xFFFF, zone_status) ||
        !ReadHexMember(cJSON_GetObjectItem(object, "zone_id"), 0xFF, zone_id))
        return false;
    s.zone_state  = static_cast<uint8_t>(zone_state);
    s.zone_type   = static_cast<uint16_t>(zone_type);
    s.zone_status = static_cast<uint16_t>(zone_status);
    s.zone_id     = static_cast<uint8_t>(zone_id);
    state         = s;
    return true;
}

bool ReadAttribute(const SimDevice &d, uint8_t ep, uint16_t cluster, uint16_t attribute, SimAttribute &out)
{
    const WaterState &s = std::get<WaterState>(d.state);
    if (cluster != kClusterIasZone)
        return false;
    switch (attribute)
    {
    case kAttrZoneState:
        out = Value(ep, cluster, attribute, kTypeEnum8, s.zone_state, 1);
        return true;
    case kAttrZoneType:
        out = Value(ep, cluster, attribute, kTypeEnum16, s.zone_type, 2);
        return true;
    case kAttrZoneStatus:
        out = Value(ep, cluster, attribute, kTypeBitmap16, s.zone_status, 2);
        return true;
    default:
        return false;
    }
}

constexpr SimFamily kFamily = {
    .product_type   = "water",
    .summary        = "IAS water sensor (sleepy end device)",
    .rank           = 30,
    .make           = Make,
    .read_state     = ReadState,
    .read_attribute = ReadAttribute,
};

const SimFamilyRegistration kRegistered{kFamily};

} // namespace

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
    SendClusterNotify(sim, device, ep, kClusterIasZone, kFrameClusterSpecific, kZoneStatusChange, payload);
    return 0;
}

} // namespace zcbsim
