// CCU discovery: the search while unbound, the replies, and binding to a CCU whose
// push channel connects. See CcuLink.hpp.
#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include "ccu/CcuLink.hpp"
#include "ccu/CcuLinkState.hpp"
#include "ccu/DiscoveryText.hpp"
#include "devices/Database.hpp"
#include "runtime/Clock.hpp"
#include "runtime/Log.hpp"
#include "runtime/Result.hpp"
#include "runtime/Sockets.hpp"
#include "runtime/TextUtils.hpp"
#include "identity/GatewayIdentity.hpp"
#include "identity/GatewayPosts.hpp"

namespace {

constexpr uint32_t kDiscoveryPaceMs   = 10;  // checks while unbound and the coordinator unknown
constexpr uint32_t kOwedCheckMs       = 100; // co-located announcement waiting for the coordinator

bool Unbound() { return kZ3GWSS_CcuBinding().ccu_id[0] == '\0'; }

void SendSearch(CcuDiscoveryState &d)
{
    OwnedFd sock(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!sock)
    {
        Z3LOG(9, "comm socket create failed!!\r\n");
        return;
    }
    int one = 1;
    if (setsockopt(sock.get(), SOL_SOCKET, SO_BROADCAST, &one, sizeof one) < 0)
    {
        Z3LOG(9, "setsockopt for SO_BROADCAST failed!!\r\n");
        return;
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port   = htons(d.search_port);
    if (inet_pton(AF_INET, d.search_ip.c_str(), &to.sin_addr) != 1)
        return;
    // Built for every search: the MAC text may have been resolved since the last one.
    std::string text = kZ3CCUS_SearchText(kZ3GWSS_MacText());
    Z3LOG(2, "DISC-SENT[%zu]: %s\r\n", text.size(), text.c_str());
    if (sendto(sock.get(), text.data(), text.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to) < 0)
        Z3LOG(8, "discovery search not sent: %s\r\n", strerror(errno));
    d.searches.fetch_add(1);
}

void HandleReply(CcuLinkState &st, const char *text, size_t length, uint64_t now)
{
    CcuDiscoveryState &d = st.discovery;
    Z3LOG(2, "DISC-RECV[%zu]: %s\r\n", length, kUtilsEscapeText(std::string_view(text, length)).c_str());
    // Only a search is answered: a bound gateway keeps its CCU whatever a datagram says,
    // and a CCU whose channels are connecting is not replaced by the next reply.
    if (!Unbound() || d.pending)
    {
        Z3LOG(5, "discovery reply ignored: %s\r\n", d.pending ? "a CCU is being connected" : "bound");
        return;
    }
    CcuDiscoveryReply reply;
    int32_t           rc = kZ3CCUS_ParseDiscoveryReply(std::string_view(text, length), reply);
    if (rc != kZ3Ok)
    {
        Z3LOG(5, "discovery reply ignored(%d)\r\n", rc);
        return;
    }

    // The candidate's channels open beside the live ones (a working link to the
    // configured address stays as it is until the candidate has proven itself).
    if (d.candidate.OpenDownstream(reply.address, kZ3CCUS_DownstreamTopic()) < 0 ||
        d.candidate.OpenUpstream(reply.address) < 0)
    {
        d.candidate.Close();
        return; // no announcement; the binding stays as it was
    }
    d.pending          = true;
    d.pending_id       = reply.ccu_id;
    d.pending_address  = reply.address;
    d.pending_port     = reply.port;
    d.pending_deadline = now + kCcuConnectWaitMs;
}

// Once the candidate's push channel is connected, its channels replace the live ones,
// the gateway announces itself on them and binds. A candidate that does not connect in
// time is dropped with its channels; the live ones never noticed it.
void FinishPending(CcuLinkState &st, uint64_t now)
{
    CcuDiscoveryState &d = st.discovery;
    if (!d.pending)
        return;
    bool connected = d.candidate.UpstreamConnections() > 0;
    if (!connected && now < d.pending_deadline)
        return;
    d.pending = false;
    if (!connected)
    {
        d.candidate.Close();
        Z3LOG_FLOOD(d.unconnected_gate, 9, "CCU(%s) at %s did not accept the channel, not bound (%llu so far)!!\r\n",
                    d.pending_id.c_str(), d.pending_address.c_str());
        return;
    }
    st.channel.Adopt(d.candidate);
    kZ3CCUS_WakeCommunication();
    int32_t rc = kGwPosts_Announcement(0);
    if (rc != kZ3Ok)
    {
        Z3LOG(9, "sent thing gw topo add failed(%d)!!\r\n", rc);
        return;
    }
    kZ3GWSS_SetCcuBinding(d.pending_id, d.pending_address, d.pending_port);
    CcuBinding bound = kZ3GWSS_CcuBinding();
    Z3LOG(3, "CCU(%s) bind SUCC.\r\n", bound.ccu_id);

    CcuInfo info;
    snprintf(info.ccu_id, sizeof info.ccu_id, "%s", bound.ccu_id);
    snprintf(info.ccu_ip, sizeof info.ccu_ip, "%s", bound.address);
    info.ccu_port = static_cast<uint32_t>(bound.port);
    rc = kZDB_SaveCcuInfo(&info);
    if (rc != kZ3Ok)
        Z3LOG(9, "save CCU info failed(%d)!!\r\n", rc);
    kZ3IgnoreResult(kGwPosts_Properties(600)); // refusals are logged there
    kZ3CCUS_WakeCommunication();
}

void ReceiveReplies(CcuLinkState &st, uint64_t now)
{
    st.discovery.listener.Receive(
        [&](const char *text, size_t length, const sockaddr_in &) { HandleReply(st, text, length, now); });
}

} // namespace

void kZ3CCUS_DiscoveryTick()
{
    CcuLinkState      &st  = kCcuLinkState();
    CcuDiscoveryState &d   = st.discovery;
    const uint64_t     now = kClock_NowMs();
    d.last_tick            = now;

    if (d.announce_owed.load() && kZ3GWSS_IeeeAddr() != 0)
    {
        int32_t rc = kGwPosts_Announcement(1000);
        d.announce_owed.store(rc != kZ3Ok);
        if (rc != kZ3Ok)
            Z3LOG(8, "gateway announcement still not scheduled(%d)\r\n", rc);
    }

    if (!d.listener.IsOpen())
    {
        if (Unbound() && kZ3GWSS_IeeeAddr() != 0 && d.listener.Open(now))
            d.last_search = now;
        if (!d.listener.IsOpen())
            return;
    }
    ReceiveReplies(st, now);
    FinishPending(st, now);
    if (now - d.last_search >= kCcuSearchPeriodMs)
    {
        d.last_search = now;
        if (Unbound())
            SendSearch(d);
    }
}

uint64_t kZ3CCUS_DiscoveryNextDue()
{
    CcuDiscoveryState &d   = kCcuLinkState().discovery;
    const uint64_t     now = kClock_NowMs();
    uint64_t           due = kWorkerIdle;
    if (d.announce_owed.load())
        due = d.last_tick + kOwedCheckMs;
    if (!d.listener.IsOpen())
    {
        if (!Unbound())
            return due;
        if (kZ3GWSS_IeeeAddr() == 0)
            return std::min(due, d.last_tick + kDiscoveryPaceMs);
        return std::min(due, std::max(now, d.listener.RetryAt()));
    }
    if (d.listener.Readable())
        return now;
    if (d.pending)
        due = std::min(due, d.last_tick + kDiscoveryPaceMs);
    if (Unbound())
        due = std::min(due, d.last_search + kCcuSearchPeriodMs);
    return due;
}

WorkerPlan kCcuDiscoveryWorkerPlan()
{
    WorkerPlan plan;
    plan.name      = "kZ3CCUS_GatewayDiscoveryConsole";
    plan.tick_ms   = kDiscoveryPaceMs;
    plan.tick      = kZ3CCUS_DiscoveryTick;
    plan.next_due  = kZ3CCUS_DiscoveryNextDue;
    plan.idle_wait = [](int wake_fd, int timeout_ms) { kCcuLinkState().discovery.listener.IdleWait(wake_fd, timeout_ms); };
    plan.on_start  = [] { Z3LOG(4, "Z3GW Discovery station console Task Started.\n"); };
    return plan;
}

void kCcuDiscoveryReset()
{
    CcuDiscoveryState &d = kCcuLinkState().discovery;
    d.listener.Reset();
    d.candidate.Close();
    d.unconnected_gate.Reset();
    d.last_tick   = 0;
    d.last_search = 0;
    d.pending         = false;
    d.pending_id.clear();
    d.pending_address.clear();
    d.pending_port     = 0;
    d.pending_deadline = 0;
    d.announce_owed.store(false);
    d.searches.store(0);
}

bool kZ3CCUS_DiscoveryRunning() { return kCcuLinkState().discovery_worker.Running(); }
void kZ3CCUS_WakeDiscovery() { kCcuLinkState().discovery_worker.Wake(); }

void kZ3CCUS_SetSearchDestination(const char *ip, uint16_t port)
{
    CcuDiscoveryState &d = kCcuLinkState().discovery;
    d.search_ip          = ip != nullptr ? ip : kCcuSearchBroadcastIp;
    d.search_port        = ip != nullptr ? port : kCcuDiscoverySearchPort;
}

bool     kZ3CCUS_DiscoveryListening() { return kCcuLinkState().discovery.listener.Listening(); }
uint64_t kZ3CCUS_SearchesSent() { return kCcuLinkState().discovery.searches.load(); }
