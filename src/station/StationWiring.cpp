// Start-up wiring: see StationWiring.hpp.
#include "station/StationWiring.hpp"

#include "ccu/CcuLink.hpp"
#include "devices/DeviceManager.hpp"
#include "runtime/Log.hpp"
#include "runtime/Result.hpp"
#include "zcb/MsgDriver.hpp"
#include "zcb/ZcbMsg.hpp"
#include "zigbee/Attributes.hpp"
#include "zigbee/StandardSupport.hpp"

namespace {

// ---- placeholders for modules that are not built yet ----

// The debug service: raw coprocessor traffic is not mirrored yet.
void WiringPlaceholder_DebugUploadPost(const char *text)
{
    Z3LOG(1, "debug service not built yet: raw upload dropped: %s\r\n", text);
}

// The service station's event handling: device events are only logged.
void WiringPlaceholder_StationEventCallback(int32_t event, const ServiceEventPayload &)
{
    Z3LOG(1, "service station not built yet: device event %d dropped\r\n", event);
}

void DeviceManagerEvent(int32_t event, ServiceEventPayload &record)
{
    kZ3IgnoreResult(kZDM_HandleServiceEvent(event, record)); // the handler logs its failures
}

constexpr WiringHook kWiring[] = {
    {"codec dispatch: checked frames to the message driver", [] { kZZcbMsg_SetDispatch(kZZcbDri_Dispatch, nullptr); }},
    {"driver consumer: incoming frames to the Zigbee dispatcher", [] { kZZcbDri_SetConsumer(kZSS_MsgDispatch); }},
    {"reply sender: completed CCU replies to the upstream channel",
     [] { kZZcbDri_SetReplySender(kZ3CCUS_SendToCcu); }},
    {"attribute update: confirmed values to AttrUpdateHandler",
     [] { kZZcbDri_SetAttrUpdateHandler(AttrUpdateHandler); }},
    {"upload post: raw coprocessor bursts to the debug service",
     [] { kZZcbDri_SetUploadPost(WiringPlaceholder_DebugUploadPost); }},
    {"event handler: Zigbee service events to the device manager",
     [] { kZSS_SetEventHandler(DeviceManagerEvent); }},
    {"event callback: device manager events to the service station",
     [] { kZDM_SetCallback(WiringPlaceholder_StationEventCallback); }},
};

} // namespace

std::span<const WiringHook> kZ3GWSS_Wiring() { return kWiring; }

void kZ3GWSS_InstallWiring()
{
    for (const WiringHook &hook : kWiring)
        hook.install();
}
