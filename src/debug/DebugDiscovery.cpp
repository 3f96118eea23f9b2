// Debug service discovery: the debugger's searches, the replies, attaching, and the
// heartbeat that keeps (or drops) the attached debugger. See DebugService.hpp.
#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>

#include "debug/DebugSearch.hpp"
#include "debug/DebugService.hpp"
#include "debug/DebugServiceState.hpp"
#include "runtime/Clock.hpp"
#include "runtime/Log.hpp"
#include "runtime/Result.hpp"
#include "runtime/Sockets.hpp"
#include "runtime/TextUtils.hpp"
#include "identity/GatewayIdentity.hpp"
#include "identity/GatewayPosts.hpp"

namespace {

void OpenListen(DbgDiscoveryState &d, uint64_t now)
{
    // On the LAN only when asked for: a debugger may change the network and the devices.
    const bool lan = kZ3GWSS_DebugFlag() != 0;
    if (d.listener.Open(now, lan ? 0 : INADDR_LOOPBACK))
        Z3LOG(4, "debugger searches heard on %s:%d\r\n", lan ? "every interface" : kDbgLocalAddress, kDbgDiscoveryPort);
}

std::string AddressText(const sockaddr_in &addr)
{
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &addr.sin_addr, text, sizeof text);
    return text;
}

// Whether the search names the address it came from.
bool NamesItsSender(const DebugSearch &search, const sockaddr_in &from)
{
    in_addr named{};
    return inet_pton(AF_INET, search.ip.c_str(), &named) == 1 && named.s_addr == from.sin_addr.s_addr;
}

void HandleSearch(DebugServiceState &st, const char *text, size_t length, const sockaddr_in &from)
{
    DbgDiscoveryState &d = st.discovery;
    Z3LOG(2, "DBG-DISC-RECV[%zu]: %s\r\n", length, kUtilsEscapeText(std::string_view(text, length)).c_str());
    DebugSearch search;
    int32_t     rc = kZ3DBGS_ParseSearch(std::string_view(text, length), search);
    if (rc != kZ3Ok)
    {
        Z3LOG(5, "debugger search ignored(%d)\r\n", rc);
        return;
    }
    const std::string gateway = kZ3GWSS_DeviceCode();
    if (!kZ3DBGS_SearchAccepted(search, gateway))
    {
        Z3LOG(5, "debugger search for %s ignored\r\n", kUtilsEscapeText(search.device_code).c_str());
        return;
    }

    // The "ip" is where the gateway then pushes every post: a host names only itself.
    const std::string searcher = AddressText(from);
    if (!NamesItsSender(search, from))
    {
        Z3LOG_FLOOD(d.refused_gate, 8, "debugger search from %s naming ip %s refused (%llu so far)\r\n",
                    searcher.c_str(), search.ip.c_str());
        return;
    }
    if (kDbgAttach(search.ip, searcher) == DbgAttach::kRefused)
    {
        Z3LOG_FLOOD(d.refused_gate, 8, "debugger search from %s refused: debugger(%s) attached (%llu so far)\r\n",
                    searcher.c_str(), kZ3DBGS_DebuggerAddress().c_str());
        return;
    }

    const std::string reply = kZ3DBGS_SearchReply(gateway, search.ip);
    sockaddr_in       to    = from;
    to.sin_port             = htons(kDbgReplyPort);
    Z3LOG(2, "DBG-DISC-SENT[%zu]: %s to %s\r\n", reply.size(), reply.c_str(), searcher.c_str());
    if (!d.listener.SendTo(reply, to))
    {
        const int err = errno;
        Z3LOG_FLOOD(d.unsent_gate, 8, "debugger search reply not sent: %s (%llu so far)\r\n", strerror(err));
    }

    // Announced for every accepted search, also when it did not change the debugger:
    // a debugger started again learns the gateway this way.
    if (st.channel.HasUpstream() && st.channel.HasDownstream())
    {
        rc = kGwPosts_Announcement(kDbgAnnounceDelayMs);
        if (rc != kZ3Ok)
            Z3LOG(8, "gateway announcement to the debugger not scheduled(%d)\r\n", rc);
    }
}

void ReceiveSearches(DebugServiceState &st)
{
    st.discovery.listener.Receive(
        [&](const char *text, size_t length, const sockaddr_in &from) { HandleSearch(st, text, length, from); });
}

// A heartbeat period ended: one more without a message from the debugger. At the third
// the debugger is dropped, else the gateway's property snapshot goes out on both
// channels as the heartbeat.
void HeartbeatStep(DebugServiceState &st, uint64_t now)
{
    const uint64_t due = st.heartbeat_due.load();
    if (due == 0 || now < due)
        return;
    const uint32_t missed = st.misses.fetch_add(1) + 1;
    if (missed >= kDbgHeartbeatMisses)
    {
        kDbgDetach("no message in three heartbeat periods");
        return;
    }
    st.heartbeat_due.store(now + kDbgHeartbeatPeriodMs);
    Z3LOG(2, "Debugger Heartbeat Sending...\r\n");
    kZ3IgnoreResult(kGwPosts_Properties(0)); // a refusal is logged there
}

} // namespace

void kZ3DBGS_DiscoveryTick()
{
    DebugServiceState &st  = kDbgState();
    DbgDiscoveryState &d   = st.discovery;
    const uint64_t     now = kClock_NowMs();
    d.last_tick            = now;
    if (!d.listener.IsOpen())
        OpenListen(d, now);
    if (d.listener.IsOpen())
        ReceiveSearches(st);
    HeartbeatStep(st, now);
}

uint64_t kZ3DBGS_DiscoveryNextDue()
{
    DebugServiceState &st  = kDbgState();
    DbgDiscoveryState &d   = st.discovery;
    const uint64_t     now = kClock_NowMs();
    const uint64_t     hb  = st.heartbeat_due.load();
    uint64_t           due = hb != 0 ? hb : kWorkerIdle;
    if (!d.listener.IsOpen())
        return std::min(due, std::max(now, d.listener.RetryAt()));
    if (d.listener.Readable())
        return now;
    return due;
}

WorkerPlan kDbgDiscoveryWorkerPlan()
{
    WorkerPlan plan;
    plan.name      = "kZ3DBGS_GatewayDiscoveryConsole";
    plan.tick_ms   = 10;
    plan.tick      = kZ3DBGS_DiscoveryTick;
    plan.next_due  = kZ3DBGS_DiscoveryNextDue;
    plan.idle_wait = [](int wake_fd, int timeout_ms) { kDbgState().discovery.listener.IdleWait(wake_fd, timeout_ms); };
    plan.on_start  = [] { Z3LOG(4, "Z3GW Debug station discovery console Task Started.\n"); };
    return plan;
}

void kDbgDiscoveryReset()
{
    DbgDiscoveryState &d = kDbgState().discovery;
    d.listener.Reset();
    d.refused_gate.Reset();
    d.unsent_gate.Reset();
    d.last_tick = 0;
}

bool kZ3DBGS_DiscoveryRunning() { return kDbgState().discovery_worker.Running(); }
bool kZ3DBGS_DiscoveryListening() { return kDbgState().discovery.listener.Listening(); }
