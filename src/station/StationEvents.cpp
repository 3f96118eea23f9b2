// Service station: the device manager's events become posts to the CCU. See
// ServiceStation.hpp.
//
// A device's productCode is its product id in decimal ("unknow" when it is not listed),
// its deviceCode the 16 hex digits of its IEEE address. Events come with the device
// list unlocked, so the lookups made here may take its lock.
#include <string>
#include <variant>

#include "ccu/ThingTables.hpp"
#include "devices/DeviceManager.hpp"
#include "runtime/Log.hpp"
#include "runtime/Result.hpp"
#include "identity/GatewayIdentity.hpp"
#include "station/ServiceStation.hpp"
#include "station/ServiceStationState.hpp"
#include "station/DelayedPosts.hpp"
#include "station/DeviceAccess.hpp"
#include "station/ThingMessageBuilders.hpp"

namespace {

constexpr int32_t kMulticAdded   = 0;
constexpr int32_t kMulticRemoved = 1;

void MulticPush(uint64_t ieee_addr, int32_t opttype)
{
    StationMulticPushFn push = kStationState().hooks.multic_push.load();
    if (push == nullptr)
    {
        Z3LOG(2, "multi-control not available: state(%016llX, %d) dropped\r\n",
              static_cast<unsigned long long>(ieee_addr), opttype);
        return;
    }
    kZ3IgnoreResult(push(ieee_addr, opttype)); // multi-control logs a full queue
}

int32_t Added(const LogicDevice &device)
{
    MulticPush(device.ieee_addr, kMulticAdded);
    // The record carries the product id even when the list had no room for the device.
    const std::string product = std::to_string(device.product_id);
    const std::string code    = kZ3GWSS_DeviceCodeText(device.ieee_addr);
    const std::string gateway = kZ3GWSS_DeviceCode();
    return kZ3GWSS_PostTopoAdd(kGatewayProductCode, gateway.c_str(), product.c_str(), code.c_str(),
                               kZ3GWSS_IeeeMacTextOf(device.ieee_addr).c_str(),
                               kZ3GWSS_FirmwareVersionText(device.soft_ver).c_str(), 0);
}

int32_t Removed(const LeaveRecord &leave)
{
    MulticPush(leave.ieee_addr, kMulticRemoved);
    // The device is still listed while its removal is reported.
    const std::string product = kZ3GWSS_DeviceProductCode(leave.ieee_addr);
    const std::string code    = kZ3GWSS_DeviceCodeText(leave.ieee_addr);
    const std::string gateway = kZ3GWSS_DeviceCode();
    return kZ3GWSS_PostTopoDelete(kGatewayProductCode, gateway.c_str(), product.c_str(), code.c_str());
}

int32_t Alarm(const DeviceEventRecord &record)
{
    const std::string product = kZ3GWSS_DeviceProductCode(record.ieee_addr);
    const std::string code    = kZ3GWSS_DeviceCodeText(record.ieee_addr);
    return kZ3GWSS_PostAlarm(product.c_str(), code.c_str(), record.alarm_id, record.alarm_status);
}

int32_t SceneRecall(const DeviceEventRecord &record)
{
    const std::string product = kZ3GWSS_DeviceProductCode(record.ieee_addr);
    const std::string code    = kZ3GWSS_DeviceCodeText(record.ieee_addr);
    return kZ3GWSS_PostSceneRecall(product.c_str(), code.c_str(), record.endpoint);
}

int32_t Online(const OfflineRecord &record)
{
    const std::string product = kZ3GWSS_DeviceProductCode(record.ieee_addr);
    const std::string code    = kZ3GWSS_DeviceCodeText(record.ieee_addr);
    return kZ3GWSS_PostOnline(product.c_str(), code.c_str(), code.c_str(), record.endpoint);
}

int32_t Offline(const OfflineRecord &record)
{
    const std::string product = kZ3GWSS_DeviceProductCode(record.ieee_addr);
    const std::string code    = kZ3GWSS_DeviceCodeText(record.ieee_addr);
    const std::string gateway = kZ3GWSS_DeviceCode();
    return kZ3GWSS_PostOffline(product.c_str(), gateway.c_str(), code.c_str(), record.endpoint);
}

// The endpoint's snapshot (255: every endpoint), coalesced with a waiting one for the
// same device and endpoint; built when it leaves.
int32_t Snapshot(const SnapshotRef &ref)
{
    return kZ3GWSS_PostDeviceSnapshotLater(ref.ieee_addr, ref.endpoint, kStationSnapshotDelayMs);
}

// Runs `Handle` on the event's record when it is of the expected kind (`matched`).
template <typename Record, int32_t (*Handle)(const Record &)>
int32_t On(const ServiceEventPayload &payload, bool &matched)
{
    const Record *record = std::get_if<Record>(&payload);
    matched              = record != nullptr;
    return matched ? Handle(*record) : kZ3Ok;
}

struct EventRoute
{
    int32_t event;
    int32_t (*handle)(const ServiceEventPayload &payload, bool &matched);
};

constexpr EventRoute kEventRoutes[] = {
    {kZssEvent_Joined, On<LogicDevice, Added>},
    {kZssEvent_Left, On<LeaveRecord, Removed>},
    {kZssEvent_Alarm, On<DeviceEventRecord, Alarm>},
    {kZssEvent_SceneCall, On<DeviceEventRecord, SceneRecall>},
    {kZssEvent_Online, On<OfflineRecord, Online>},
    {kZssEvent_Offline, On<OfflineRecord, Offline>},
    {kZssEvent_Snapshot, On<SnapshotRef, Snapshot>},
};

} // namespace

void kZ3GWSS_EventCallback(int32_t event, const ServiceEventPayload &record)
{
    Z3LOG(3, "Z3GWSS-EVENT: event(%d)\r\n", event);
    for (const EventRoute &route : kEventRoutes)
    {
        if (route.event != event)
            continue;
        bool    matched = false;
        int32_t rc      = route.handle(record, matched);
        if (!matched)
            Z3LOG(9, "event(%d) with a record of another kind dropped!!\r\n", event);
        else if (rc != kZ3Ok)
            Z3LOG(8, "event(%d) not posted(%d)\r\n", event, rc);
        return;
    }
    Z3LOG(9, "event(%d) unknow!!\r\n", event);
}
