// CCU link: start and stop, the two channels, the send operation and the receive
// worker. Discovery is in CcuDiscovery.cpp. See CcuLink.hpp.
#include "ccu/CcuLink.hpp"

#include <algorithm>
#include <cstdio>

#include "ccu/CcuLinkState.hpp"
#include "ccu/ThingIntake.hpp"
#include "runtime/Clock.hpp"
#include "runtime/Log.hpp"
#include "runtime/Result.hpp"
#include "runtime/SecretText.hpp"
#include "runtime/Sockets.hpp"
#include "runtime/TextUtils.hpp"
#include "identity/GatewayIdentity.hpp"
#include "identity/GatewayPosts.hpp"

namespace {

constexpr uint32_t kReceiveRetryMs = 100; // pause before reopening after a failure

std::string TopicOf(uint64_t ieee_addr)
{
    char text[17];
    snprintf(text, sizeof text, "%016llX", static_cast<unsigned long long>(ieee_addr));
    return text;
}

void HandleWireMessage(const std::string &text)
{
    Z3LOG(7, "\r\n>>> CCU[%zu].%s\r\n", text.size(), kUtilsEscapeText(kUtilsMaskSecrets(text), kReceivedTextLogChars).c_str());
    kZ3IgnoreResult(kZ3CCUS_IntakeWire(text, kSourceCcu)); // refusals are logged there
}

// Without a subscribe socket, outside the co-located binding the binding goes (and the
// push channel with it), so that discovery searches again.
void DropBinding()
{
    CcuLinkState &st     = kCcuLinkState();
    CcuBinding    before = kZ3GWSS_CcuBinding();
    if (!kZ3GWSS_DropCcuBinding())
        return;
    st.channel.CloseUpstream();
    if (before.ccu_id[0] != '\0' || before.address[0] != '\0')
    {
        Z3LOG(8, "CCU(%s) binding dropped\r\n", before.ccu_id);
        kZ3CCUS_WakeDiscovery();
    }
}

bool Bound() { return kZ3GWSS_CcuBinding().address[0] != '\0'; }

// Only when there is still none: discovery may have adopted a new CCU's socket since
// the receiver looked.
bool OpenDownstream()
{
    CcuBinding b = kZ3GWSS_CcuBinding();
    return kCcuLinkState().channel.EnsureDownstream(b.address, kZ3CCUS_DownstreamTopic());
}

bool CoordinatorUnknown() { return kZ3GWSS_IeeeAddr() == 0; }

} // namespace

CcuLinkState &kCcuLinkState()
{
    static CcuLinkState state;
    return state;
}

// ---- channels ----

std::string kZ3CCUS_DownstreamTopic() { return TopicOf(kZ3GWSS_IeeeAddr()) + "|"; }

int kZ3CCUS_OpenUpstream(const char *address)
{
    return kCcuLinkState().channel.OpenUpstream(address != nullptr ? address : "");
}

int kZ3CCUS_OpenDownstream(const char *address)
{
    return kCcuLinkState().channel.OpenDownstream(address != nullptr ? address : "", kZ3CCUS_DownstreamTopic());
}

bool kZ3CCUS_HasUpstream() { return kCcuLinkState().channel.HasUpstream(); }
bool kZ3CCUS_HasDownstream() { return kCcuLinkState().channel.HasDownstream(); }
uint64_t kZ3CCUS_UpstreamConnections() { return kCcuLinkState().channel.UpstreamConnections(); }

int32_t kZ3CCUS_SendToCcu(const char *json)
{
    if (json == nullptr)
        return kZ3ErrMissingArg;
    CcuLinkState &st = kCcuLinkState();
    CcuBinding    b  = kZ3GWSS_CcuBinding();
    if (!st.channel.EnsureUpstream(b.address))
    {
        if (kZ3GWSS_DropCcuBinding())
        {
            st.channel.Close();
            kZ3CCUS_WakeDiscovery();
        }
        return kZ3ErrNoCcuChannel;
    }
    return st.channel.Send(TopicOf(kZ3GWSS_IeeeAddr()), json);
}

// ---- receive worker ----

const ChannelPeer kCcuChannelPeer{
    "CCU", kReceiveRetryMs, 8, Bound, OpenDownstream, kZ3CCUS_DownstreamTopic, CoordinatorUnknown, HandleWireMessage,
    DropBinding,
};

void     kZ3CCUS_CommunicationTick() { kCcuLinkState().receiver.Tick(); }
uint64_t kZ3CCUS_CommunicationNextDue() { return kCcuLinkState().receiver.NextDue(); }

WorkerPlan kCcuReceiveWorkerPlan()
{
    WorkerPlan plan;
    plan.name      = "kZ3CCUS_GatewayCommunicationConsole";
    plan.tick_ms   = 1;
    plan.tick      = kZ3CCUS_CommunicationTick;
    plan.next_due  = kZ3CCUS_CommunicationNextDue;
    plan.idle_wait = [](int wake_fd, int timeout_ms) { kCcuLinkState().receiver.IdleWait(wake_fd, timeout_ms); };
    plan.on_start  = [] { Z3LOG(4, "Z3GW sevice station communication console Task Started.\n"); };
    return plan;
}

bool kZ3CCUS_CommunicationRunning() { return kCcuLinkState().receive_worker.Running(); }
void kZ3CCUS_WakeCommunication() { kCcuLinkState().receive_worker.Wake(); }

// ---- start and stop ----

int32_t kZ3CCUS_Init(bool co_located)
{
    CcuLinkState &st = kCcuLinkState();
    if (co_located)
        kZ3GWSS_SetCoLocatedCcu();
    CcuBinding b = kZ3GWSS_CcuBinding();
    if (b.ccu_id[0] != '\0' && b.address[0] != '\0')
    {
        kZ3IgnoreResult(kZ3CCUS_OpenDownstream(b.address)); // failures are logged; the
        kZ3IgnoreResult(kZ3CCUS_OpenUpstream(b.address));   // workers and senders retry
    }

    int32_t rc = kZ3Ok;
    // Both are attempted; the runner logs a thread that cannot be created.
    if (st.discovery_worker.Start(kCcuDiscoveryWorkerPlan()) != 0)
        rc = kZ3ErrThread;
    if (st.receive_worker.Start(kCcuReceiveWorkerPlan()) != 0)
        rc = kZ3ErrThread;

    if (co_located)
    {
        int32_t posted = kGwPosts_Announcement(1000);
        if (posted != 0)
        {
            // Refused while the coordinator is unknown: discovery schedules it once the
            // coordinator's address arrives, instead of the gateway never announcing.
            Z3LOG(8, "gateway announcement not scheduled(%d), owed\r\n", posted);
            st.discovery.announce_owed.store(true);
            kZ3CCUS_WakeDiscovery();
        }
    }
    return rc;
}

int32_t kZ3CCUS_Deinit()
{
    CcuLinkState &st = kCcuLinkState();
    int32_t       rc = kZ3Ok;
    if (st.discovery_worker.Stop() != 0)
        rc = kZ3ErrThread;
    if (st.receive_worker.Stop() != 0)
        rc = kZ3ErrThread;
    st.channel.Close();
    st.receiver.Reset();
    kCcuDiscoveryReset();
    return rc;
}
