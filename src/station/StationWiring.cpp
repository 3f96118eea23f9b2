// Start-up wiring: see StationWiring.hpp.
#include "station/StationWiring.hpp"

#include "runtime/Log.hpp"
#include "zcb/MsgDriver.hpp"
#include "zcb/ZcbMsg.hpp"
#include "zigbee/StandardSupport.hpp"

namespace {

// ---- placeholders for modules that are not built yet ----

// The CCU link: a completed reply cannot go upstream yet.
int32_t WiringPlaceholder_CcuUpstreamSend(const char *json_text)
{
    Z3LOG(1, "CCU link not built yet: reply dropped: %s\r\n", json_text);
    return -100;
}

// Attribute handling: a confirmed value does not reach the property cache yet.
int32_t WiringPlaceholder_AttrUpdateHandler(const AttrBatch &batch)
{
    Z3LOG(1, "attribute handling not built yet: confirmation from %04x dropped\r\n", batch.short_addr);
    return -908;
}

// The debug service: raw coprocessor traffic is not mirrored yet.
void WiringPlaceholder_DebugUploadPost(const char *text)
{
    Z3LOG(1, "debug service not built yet: raw upload dropped: %s\r\n", text);
}

// The device manager: Zigbee service events are only logged.
void WiringPlaceholder_DeviceManagerEvent(int32_t event, void *)
{
    Z3LOG(1, "device manager not built yet: service event %d dropped\r\n", event);
}

// The device manager's event callback to the service station: both come later; the
// device manager takes the station's callback when it is started.
void WiringPlaceholder_StationEventCallback() {}

constexpr WiringHook kWiring[] = {
    {"codec dispatch: checked frames to the message driver", [] { kZZcbMsg_SetDispatch(kZZcbDri_Dispatch, nullptr); }},
    {"driver consumer: incoming frames to the Zigbee dispatcher", [] { kZZcbDri_SetConsumer(kZSS_MsgDispatch); }},
    {"reply sender: completed CCU replies to the upstream channel",
     [] { kZZcbDri_SetReplySender(WiringPlaceholder_CcuUpstreamSend); }},
    {"attribute update: confirmed values to AttrUpdateHandler",
     [] { kZZcbDri_SetAttrUpdateHandler(WiringPlaceholder_AttrUpdateHandler); }},
    {"upload post: raw coprocessor bursts to the debug service",
     [] { kZZcbDri_SetUploadPost(WiringPlaceholder_DebugUploadPost); }},
    {"event handler: Zigbee service events to the device manager",
     [] { kZSS_SetEventHandler(WiringPlaceholder_DeviceManagerEvent); }},
    {"event callback: device manager events to the service station", WiringPlaceholder_StationEventCallback},
};

} // namespace

std::span<const WiringHook> kZ3GWSS_Wiring() { return kWiring; }

void kZ3GWSS_InstallWiring()
{
    for (const WiringHook &hook : kWiring)
        hook.install();
}
