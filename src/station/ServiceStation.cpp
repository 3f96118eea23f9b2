// Service station: the two workers, the reply path and the hooks. The routes are in
// StationRequests.cpp, the event callback in StationEvents.cpp. See ServiceStation.hpp.
#include "station/ServiceStation.hpp"

#include <algorithm>
#include <cstring>

#include "ccu/CcuLink.hpp"
#include "ccu/ThingIntake.hpp"
#include "runtime/Clock.hpp"
#include "runtime/Log.hpp"
#include "runtime/TextUtils.hpp"
#include "runtime/Result.hpp"
#include "identity/GatewayIdentity.hpp"
#include "station/ServiceStationState.hpp"
#include "station/DelayedPosts.hpp"
#include "station/ThingMessageBuilders.hpp"
#include "station/ThingPost.hpp"
#include "zcb/MsgDriver.hpp"

namespace {

// A report countdown of whole loop ticks, in milliseconds.
uint64_t TicksOf(uint32_t ms) { return static_cast<uint64_t>(ms / kStationLoopTickMs) * kStationLoopTickMs; }

uint64_t NextReportInterval() { return TicksOf(kClock_Random(kStationReportSpreadMs) + kStationReportBaseMs); }

void SetReportDue(uint64_t due)
{
    kStationState().loop.report_due = due;
    kStationState().report_due_seen.store(due);
}

void ReportStep(uint64_t now)
{
    int32_t rc = kZ3GWSS_PostGatewayProperties(kStationReportDelayMs);
    if (rc != kZ3Ok)
        Z3LOG(8, "periodic gateway report not scheduled(%d)\r\n", rc);
    SetReportDue(now + NextReportInterval());
}

// Every 5 s: an interface that was missing at start-up (or went away) is looked for
// again, and once found the gateway announces itself with its new address.
void InfoStep()
{
    if (kZ3GWSS_MacText().empty())
    {
        GatewayOptions options = kZ3GWSS_IdentityOptions();
        NetIface       iface{};
        if (kUtilsResolveNetIface(options.net_blacklist, &iface) == 0 && iface.mac_text[0] != '\0')
        {
            kZ3GWSS_SetNetIface(iface);
            Z3LOG(3, "network interface %s(%s) found\r\n", iface.ifname, iface.mac_text);
            int32_t rc = kZ3GWSS_PostGatewayAnnouncement(kStationAnnounceDelayMs);
            if (rc != kZ3Ok)
                Z3LOG(8, "gateway announcement not scheduled(%d)\r\n", rc);
        }
    }
    CcuBinding ccu = kZ3GWSS_CcuBinding();
    Z3NetInfo  net = kZ3GWSS_NetRecord();
    Z3LOG(1, "++GW-INFO{%s}: CCU-ID(%s), CCU-IP(%s), SOC-GW(%016llX), PAN-ID(%04x), Channel(%d).\r\n",
          kZ3GWSS_MacText().c_str(), ccu.ccu_id, ccu.address, static_cast<unsigned long long>(net.ieee_addr),
          net.pan_id, net.channel);
}

// Sends a reply text to where the request came from; logs each refused send.
void SendReply(const std::string &text, int32_t source)
{
    if (source == kSourceCcu || source == kSourceBoth)
    {
        int32_t rc = kZ3CCUS_SendToCcu(text.c_str());
        if (rc != kZ3Ok)
            Z3LOG(9, "message rsp sent err(%d)!!\r\n", rc);
    }
    if (source == kSourceDebugger || source == kSourceBoth)
    {
        Z3SendResult rc = kZ3GWSS_SendToDebugger(text.c_str());
        if (!rc)
            Z3LOG(9, "message rsp not sent: no debug channel!!\r\n");
        else if (*rc != kZ3Ok)
            Z3LOG(9, "message rsp sent err(%d)!!\r\n", *rc);
    }
}

// Sets the reply's code (the deferred path builds the envelope before it knows that
// the driver refused it).
void SetReplyCode(cJSON *envelope, int32_t code)
{
    cJSON *payload = cJSON_GetObjectItem(envelope, "payload");
    cJSON *number  = cJSON_CreateNumber(code);
    if (payload == nullptr || number == nullptr || !cJSON_ReplaceItemInObject(payload, "code", number))
        cJSON_Delete(number);
}

WorkerPlan IncomingPlan()
{
    WorkerPlan plan;
    plan.name     = "kZ3GWSS_IncomingMsgHandleTask";
    plan.tick_ms  = 1;
    plan.tick     = kZ3GWSS_IncomingMsgHandleTick;
    plan.next_due = kZ3GWSS_IncomingMsgHandleNextDue;
    plan.on_start = [] { Z3LOG(4, "Z3GW sevice station incoming message handle Task Started.\n"); };
    return plan;
}

WorkerPlan LoopPlan()
{
    WorkerPlan plan;
    plan.name     = "kZ3GWSS_ModuleLoopTask";
    // Every step of the loop has its own due time (report, interface check, each
    // delayed post), which next_due gives: a pause of a whole loop tick after each
    // tick would only make the posts that fall due within it late.
    plan.tick_ms  = 1;
    plan.tick     = kZ3GWSS_ModuleLoopTick;
    plan.next_due = kZ3GWSS_ModuleLoopNextDue;
    plan.on_start = [] { Z3LOG(4, "Z3GW sevice station module loop Task Started.\n"); };
    plan.on_exit  = [] { Z3LOG(8, "Z3GW sevice station module loop Task exit.\n"); };
    return plan;
}

} // namespace

StationModuleState &kStationState()
{
    static StationModuleState state;
    return state;
}

// ---- hooks ----

void kZ3GWSS_SetSceneHandlers(StationRequestFn add_or_update, StationRequestFn remove, StationRequestFn execute)
{
    StationHooks &h = kStationState().hooks;
    h.add_scene.store(add_or_update);
    h.delete_scene.store(remove);
    h.execute_scene.store(execute);
}

void kZ3GWSS_SetExtendHandler(StationRequestFn extend) { kStationState().hooks.extend.store(extend); }
void kZ3GWSS_SetVirtualRemove(StationVirtualRemoveFn remove) { kStationState().hooks.virtual_remove.store(remove); }
void kZ3GWSS_SetMulticStatePush(StationMulticPushFn push) { kStationState().hooks.multic_push.store(push); }

// ---- one message ----

int32_t kZ3GWSS_HandleMessage(const ThingMessage &message)
{
    PendingReply pending{};
    JsonPtr      data(cJSON_CreateObject());
    if (!data)
    {
        Z3LOG(9, "message(%s) dropped: no memory for its reply(%d)!!\r\n", kUtilsEscapeText(message.msgId, 64).c_str(),
              kZ3ErrNoMemory);
        return kZ3ErrNoMemory;
    }
    const int32_t result = kZ3GWSS_Dispatch(message, data.get(), pending);
    if (message.is_request == 0)
        return result;

    JsonPtr envelope = kZ3CCUS_BuildReply(message, data.get(), kZ3CCUS_ReplyCodeOf(result));
    if (!envelope)
    {
        Z3LOG(9, "message rsp sent err(%d)!!\r\n", kZ3ErrNoMemory);
        return result;
    }
    if (pending.entry_count != 0)
    {
        // The driver answers once every confirmation arrived or one timed out; a failure
        // the slot reported besides its confirmations stays in the code.
        pending.result = result;
        pending.source = message.source;
        pending.reply  = envelope.get(); // the driver keeps its own copy
        int32_t rc     = kZZcbDri_ReplyPush(pending);
        pending.reply  = nullptr;
        if (rc == kZ3Ok)
            return result;
        // Never a request without a reply: refused by the driver, it is answered now.
        Z3LOG(9, "deferred reply of message(%s) refused(%d), answered now!!\r\n",
              kUtilsEscapeText(message.msgId, 64).c_str(), rc);
        SetReplyCode(envelope.get(), kZ3CCUS_ReplyCodeOf(rc));
    }
    std::string text = kZ3CCUS_PrintEnvelope(envelope.get());
    if (text.empty())
    {
        Z3LOG(9, "message rsp sent err(%d)!!\r\n", kZ3ErrNoMemory);
        return result;
    }
    SendReply(text, message.source);
    return result;
}

// ---- workers ----

void kZ3GWSS_IncomingMsgHandleTick()
{
    ThingMessage message;
    if (kZ3CCUS_PopThingMessage(message) != kZ3Ok)
        return;
    kZ3IgnoreResult(kZ3GWSS_HandleMessage(message)); // each route logs its failures
}

uint64_t kZ3GWSS_IncomingMsgHandleNextDue() { return kZ3CCUS_IncomingCount() > 0 ? 0 : kWorkerIdle; }

void kZ3GWSS_ModuleLoopTick()
{
    StationLoopState &loop = kStationState().loop;
    const uint64_t    now  = kClock_NowMs();
    if (now >= loop.report_due)
        ReportStep(now);
    kZ3IgnoreResult(kZ3GWSS_DelayedPostTick()); // a refused send is logged by the link
    if (now >= loop.info_due)
    {
        InfoStep();
        loop.info_due = now + kStationInfoPeriodMs;
    }
}

uint64_t kZ3GWSS_ModuleLoopNextDue()
{
    const StationLoopState &loop = kStationState().loop;
    return std::min({loop.report_due, loop.info_due, kZ3GWSS_DelayedPostNextDue()});
}

uint64_t kZ3GWSS_NextReportMs() { return kStationState().report_due_seen.load(); }

int32_t kZ3GWSS_StartIncomingMsgHandleTask()
{
    StationModuleState &st = kStationState();
    kZ3CCUS_SetIncomingWake([] { kStationState().incoming_worker.Wake(); });
    return st.incoming_worker.Start(IncomingPlan());
}

int32_t kZ3GWSS_StartModuleLoopTask()
{
    StationModuleState &st = kStationState();
    if (!st.loop_worker.Running())
    {
        // The first report comes within a minute, spread by the clock's random numbers
        // so that gateways started together do not report together; a draw below one
        // tick skips it.
        const uint64_t now   = kClock_NowMs();
        const uint64_t first = TicksOf(kClock_Random(kStationReportSpreadMs));
        SetReportDue(now + (first > 0 ? first : NextReportInterval()));
        st.loop.info_due = now + kStationInfoPeriodMs;
    }
    kZ3GWSS_SetDelayedPostWake([] { kStationState().loop_worker.Wake(); });
    return st.loop_worker.Start(LoopPlan());
}

bool kZ3GWSS_IncomingTaskRunning() { return kStationState().incoming_worker.Running(); }
bool kZ3GWSS_ModuleLoopRunning() { return kStationState().loop_worker.Running(); }

int32_t kZ3GWSS_StationStop()
{
    StationModuleState &st = kStationState();
    kZ3CCUS_SetIncomingWake(nullptr);
    kZ3GWSS_SetDelayedPostWake(nullptr);
    int32_t rc = kZ3Ok;
    if (st.incoming_worker.Stop() != kZ3Ok)
        rc = kZ3ErrThread;
    if (st.loop_worker.Stop() != kZ3Ok)
        rc = kZ3ErrThread;
    return rc;
}

void kZ3GWSS_StationReset()
{
    kZ3IgnoreResult(kZ3GWSS_StationStop()); // a worker that did not stop is logged by its runner
    StationModuleState &st = kStationState();
    kZ3GWSS_SetSceneHandlers(nullptr, nullptr, nullptr);
    kZ3GWSS_SetExtendHandler(nullptr);
    kZ3GWSS_SetVirtualRemove(nullptr);
    kZ3GWSS_SetMulticStatePush(nullptr);
    st.loop = StationLoopState{};
    st.report_due_seen.store(0);
    st.refused_requests.Reset();
}
