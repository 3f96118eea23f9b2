// Debug service: start and stop, the debugger's binding and channels, the send
// operation and the receive worker. Discovery and the heartbeat are in
// DebugDiscovery.cpp. See DebugService.hpp.
#include "debug/DebugService.hpp"

#include <algorithm>

#include "ccu/Envelope.hpp"
#include "ccu/ThingIntake.hpp"
#include "debug/DebugServiceState.hpp"
#include "runtime/Clock.hpp"
#include "runtime/Log.hpp"
#include "runtime/Result.hpp"
#include "runtime/SecretText.hpp"
#include "runtime/Sockets.hpp"
#include "runtime/TextUtils.hpp"
#include "identity/GatewayIdentity.hpp"

namespace {

constexpr uint32_t kReceiveRetryMs = 10; // pause before reopening the subscribe socket

void HandleWireMessage(const std::string &text)
{
    // Any message counts as a sign of life, whether or not it is a usable envelope.
    kDbgState().misses.store(0);
    Z3LOG(7, "\r\n>>> DBG[%zu].%s\r\n", text.size(), kUtilsEscapeText(kUtilsMaskSecrets(text), kReceivedTextLogChars).c_str());
    kZ3IgnoreResult(kZ3CCUS_IntakeWire(text, kSourceDebugger)); // refusals are logged there
}

bool Bound() { return kZ3DBGS_DebuggerAttached(); }

// Under the binding lock, so that a detach meanwhile never leaves a socket open to an
// address given up.
bool OpenDownstream()
{
    DebugServiceState          &st = kDbgState();
    std::lock_guard<std::mutex> lock(st.binding_mutex);
    return st.address.empty() || st.channel.OpenDownstream(st.address, kDbgDownstreamTopic()) >= 0;
}

bool CoordinatorUnknown() { return kZ3GWSS_IeeeAddr() == 0; }

// Whether the attached debugger has left a heartbeat unanswered for kDbgDisplaceAfterMs
// (binding lock held). The heartbeat that counted the miss is one period before the
// next one is due.
bool SilentDebugger(const DebugServiceState &st, uint64_t now)
{
    const uint64_t due = st.heartbeat_due.load();
    return st.misses.load() >= 1 && due >= kDbgHeartbeatPeriodMs &&
           now >= due - kDbgHeartbeatPeriodMs + kDbgDisplaceAfterMs;
}

} // namespace

DebugServiceState &kDbgState()
{
    static DebugServiceState state;
    return state;
}

std::string kDbgDownstreamTopic() { return kZ3GWSS_DeviceCode() + "|"; }

// ---- binding ----

DbgAttach kDbgAttach(const std::string &ip, const std::string &searcher)
{
    DebugServiceState &st  = kDbgState();
    const uint64_t     now = kClock_NowMs();
    std::string        previous;
    {
        std::lock_guard<std::mutex> lock(st.binding_mutex);
        if (st.address == ip)
            return DbgAttach::kAlready;
        if (!st.address.empty() && !SilentDebugger(st, now))
            return DbgAttach::kRefused;
        previous   = st.address;
        st.address = ip;
        // The old debugger's channels go before the new ones open, so nothing meant for
        // one reaches the other. Failed opens are logged; the receive worker and the
        // senders open again lazily.
        st.channel.Close();
        kZ3IgnoreResult(st.channel.OpenDownstream(ip, kDbgDownstreamTopic()));
        kZ3IgnoreResult(st.channel.OpenUpstream(ip));
        st.misses.store(0);
        st.heartbeat_due.store(now + kDbgHeartbeatPeriodMs);
    }
    if (!previous.empty())
        Z3LOG(8, "debugger(%s) detached: silent, replaced by a search from %s\r\n", previous.c_str(), searcher.c_str());
    Z3LOG(8, "debugger(%s) attached, searched from %s\r\n", ip.c_str(), searcher.c_str());
    st.receive_worker.Wake();
    st.discovery_worker.Wake();
    return DbgAttach::kAttached;
}

void kDbgDetach(const char *why)
{
    DebugServiceState &st = kDbgState();
    std::string        previous;
    {
        std::lock_guard<std::mutex> lock(st.binding_mutex);
        previous.swap(st.address);
        st.channel.Close();
        st.misses.store(0);
        st.heartbeat_due.store(0);
    }
    if (!previous.empty())
        Z3LOG(8, "debugger(%s) detached: %s\r\n", previous.c_str(), why);
    st.receive_worker.Wake();
}

bool kZ3DBGS_DebuggerAttached()
{
    DebugServiceState          &st = kDbgState();
    std::lock_guard<std::mutex> lock(st.binding_mutex);
    return !st.address.empty();
}

std::string kZ3DBGS_DebuggerAddress()
{
    DebugServiceState          &st = kDbgState();
    std::lock_guard<std::mutex> lock(st.binding_mutex);
    return st.address;
}

uint32_t kZ3DBGS_HeartbeatMisses() { return kDbgState().misses.load(); }
uint64_t kZ3DBGS_NextHeartbeatMs() { return kDbgState().heartbeat_due.load(); }

// ---- channels ----

int32_t kZ3DBGS_SendToDebugger(const char *json)
{
    if (json == nullptr)
        return kZ3ErrMissingArg;
    DebugServiceState &st = kDbgState();
    {
        std::lock_guard<std::mutex> lock(st.binding_mutex);
        if (st.address.empty() || !st.channel.EnsureUpstream(st.address))
            return kZ3Ok; // nobody to send to: not a failure of the caller's post
    }
    int32_t rc = st.channel.Send(kZ3GWSS_DeviceCode(), json);
    return rc == kZ3ErrNoCcuChannel ? kZ3Ok : rc; // -100: detached meanwhile, nothing sent
}

bool     kZ3DBGS_HasUpstream() { return kDbgState().channel.HasUpstream(); }
bool     kZ3DBGS_HasDownstream() { return kDbgState().channel.HasDownstream(); }
uint64_t kZ3DBGS_UpstreamConnections() { return kDbgState().channel.UpstreamConnections(); }

// ---- receive worker ----

const ChannelPeer kDbgChannelPeer{
    "debugger", kReceiveRetryMs, 9, Bound, OpenDownstream, kDbgDownstreamTopic, CoordinatorUnknown, HandleWireMessage,
    nullptr,
};

void     kZ3DBGS_CommunicationTick() { kDbgState().receiver.Tick(); }
uint64_t kZ3DBGS_CommunicationNextDue() { return kDbgState().receiver.NextDue(); }

WorkerPlan kDbgReceiveWorkerPlan()
{
    WorkerPlan plan;
    plan.name      = "kZ3DBGS_GatewayCommunicationConsole";
    plan.tick_ms   = 1;
    plan.tick      = kZ3DBGS_CommunicationTick;
    plan.next_due  = kZ3DBGS_CommunicationNextDue;
    plan.idle_wait = [](int wake_fd, int timeout_ms) { kDbgState().receiver.IdleWait(wake_fd, timeout_ms); };
    plan.on_start  = [] { Z3LOG(4, "Z3GW Debug station communication console Task Started.\n"); };
    return plan;
}

bool kZ3DBGS_CommunicationRunning() { return kDbgState().receive_worker.Running(); }

// ---- start and stop ----

int32_t kZ3DBGS_Init()
{
    DebugServiceState &st = kDbgState();
    int32_t            rc = kZ3Ok;
    // Both are attempted; the runner logs a thread that cannot be created.
    if (st.discovery_worker.Start(kDbgDiscoveryWorkerPlan()) != 0)
        rc = kZ3ErrThread;
    if (st.receive_worker.Start(kDbgReceiveWorkerPlan()) != 0)
        rc = kZ3ErrThread;
    if (rc != kZ3Ok)
        Z3LOG(9, "Z3 Debugger Interface module init failed(%d)!!\r\n", rc);
    return rc;
}

int32_t kZ3DBGS_Deinit()
{
    DebugServiceState &st = kDbgState();
    int32_t            rc = kZ3Ok;
    if (st.discovery_worker.Stop() != 0)
        rc = kZ3ErrThread;
    if (st.receive_worker.Stop() != 0)
        rc = kZ3ErrThread;
    kDbgDetach("debug service stopped");
    st.channel.Close(); // a lazy open that raced the detach
    st.receiver.Reset();
    kDbgDiscoveryReset();
    return rc;
}
