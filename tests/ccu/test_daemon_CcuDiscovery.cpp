// CCU discovery. On driven time, with the searches sent to a loopback socket of the
// test: when the search starts, its period, silence while bound, the co-located
// announcement. On the real clock: a reply binds the gateway once the CCU's channel
// connects (and is saved), a CCU that never accepts leaves it unbound, replies to a
// bound gateway change nothing, and a candidate's channels open beside a working link
// and replace it only once they connect. Finally the real
// broadcast, inside two network namespaces joined by a veth pair, with the gateway in
// one and the ccu-console answering in the other: nothing reaches the host's network.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <sqlite3.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "CcuTestPeer.hpp"
#include "devices/Database.hpp"
#include "runtime/Clock.hpp"
#include "runtime/OwnedFd.hpp"
#include "runtime/Worker.hpp"
#include "support/TestSupport.hpp"

#ifndef CCU_CONSOLE_PATH
#error "CCU_CONSOLE_PATH must name the ccu-console binary"
#endif
#ifndef CCU_DISCOVERY_CHILD
#error "CCU_DISCOVERY_CHILD must name the discovery child program"
#endif

namespace {

using namespace ccutest;

constexpr uint16_t kTestSearchPort = 45556; // where the test's socket hears the searches

// A UDP socket of the test on 127.0.0.1: hears searches, sends replies.
class UdpEnd
{
public:
    explicit UdpEnd(uint16_t port)
    {
        fd_.reset(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        sockaddr_in addr{};
        addr.sin_family      = AF_INET;
        addr.sin_port        = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bound_ = fd_ && bind(fd_.get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
    }
    bool Bound() const { return bound_; }

    // Every datagram that arrives within wait_ms (the first wait; later ones are taken
    // only if already there).
    std::vector<std::string> Take(int wait_ms)
    {
        std::vector<std::string> got;
        for (int timeout = wait_ms;; timeout = 0)
        {
            pollfd p{fd_.get(), POLLIN, 0};
            if (poll(&p, 1, timeout) <= 0)
                return got;
            char    buffer[2048];
            ssize_t n = recv(fd_.get(), buffer, sizeof buffer, 0);
            if (n > 0)
                got.emplace_back(buffer, static_cast<size_t>(n));
        }
    }

    void SendToGateway(const std::string &text)
    {
        sockaddr_in to{};
        to.sin_family      = AF_INET;
        to.sin_port        = htons(kCcuDiscoveryListenPort);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sendto(fd_.get(), text.data(), text.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
    }

private:
    OwnedFd fd_;
    bool    bound_ = false;
};

class CcuDiscoveryTest : public ::testing::Test
{
protected:
    void TearDown() override
    {
        TearDownGateway();
        kZ3CCUS_SetSearchDestination(nullptr, kCcuDiscoverySearchPort);
        kZDB_Deinit();
        kClock_UseReal();
    }

    static void SetMac()
    {
        NetIface iface{};
        snprintf(iface.ifname, sizeof iface.ifname, "eth9");
        snprintf(iface.mac_text, sizeof iface.mac_text, "0a1b2c3d4e5f");
        kZ3GWSS_SetNetIface(iface);
    }

    // A LAN-mode gateway (with "--ccu-ip" when one is given) whose first search the
    // test's socket has heard.
    static void StartSearching(UdpEnd &searches, const char *ccu_ip = "")
    {
        ASSERT_TRUE(searches.Bound());
        SetUpGateway(3, kGatewayIeee, ccu_ip);
        SetMac();
        kZ3CCUS_SetSearchDestination("127.0.0.1", kTestSearchPort);
        ASSERT_EQ(0, kZ3CCUS_Init(false));
        ASSERT_FALSE(searches.Take(5000).empty());
    }

    LogCapture log_;
};

TEST_F(CcuDiscoveryTest, SearchStartsWhenTheCoordinatorIsKnownAndRepeatsEveryTwoSeconds)
{
    UdpEnd searches(kTestSearchPort);
    ASSERT_TRUE(searches.Bound());
    kClock_Drive();
    SetUpGateway(3, 0);
    SetMac();
    kZ3CCUS_SetSearchDestination("127.0.0.1", kTestSearchPort);
    ASSERT_EQ(0, kZ3CCUS_Init(false));

    kWorker_RunFor(5000);
    EXPECT_FALSE(kZ3CCUS_DiscoveryListening()) << "no socket while the coordinator is unknown";
    EXPECT_EQ(0u, kZ3CCUS_SearchesSent());

    SetCoordinatorIeee(kGatewayIeee);
    kWorker_RunFor(10);
    EXPECT_TRUE(kZ3CCUS_DiscoveryListening()) << "within 10 ms of the address becoming known";

    // First search 2 s after the socket opened, then every 2 s.
    kWorker_RunFor(1990);
    EXPECT_EQ(0u, kZ3CCUS_SearchesSent());
    kWorker_RunFor(10);
    EXPECT_EQ(1u, kZ3CCUS_SearchesSent());
    kWorker_RunFor(8000);
    EXPECT_EQ(5u, kZ3CCUS_SearchesSent());
    std::vector<std::string> got = searches.Take(1000);
    ASSERT_EQ(5u, got.size());
    for (const std::string &text : got)
        EXPECT_EQ("search_zv_ccu|deviceCode=0a1b2c3d4e5f;protocol=nanomsg", text);
    EXPECT_TRUE(log_.Contains("DISC-SENT[54]: search_zv_ccu|deviceCode=0a1b2c3d4e5f;protocol=nanomsg\r\n"));

    // While bound: silence. Dropped again: the search resumes at once.
    kZ3GWSS_SetCcuBinding("CCU_X", "127.0.0.1", 1);
    kWorker_RunFor(20000);
    EXPECT_EQ(5u, kZ3CCUS_SearchesSent());
    EXPECT_TRUE(kZ3GWSS_DropCcuBinding());
    kZ3CCUS_WakeDiscovery();
    kWorker_RunFor(10);
    EXPECT_EQ(6u, kZ3CCUS_SearchesSent());
}

TEST_F(CcuDiscoveryTest, CoLocatedModeNeverSearchesAndAnnouncesAfterOneSecond)
{
    kClock_Drive();
    SetUpGateway(0);
    const uint64_t start = kClock_NowMs();
    ASSERT_EQ(0, kZ3CCUS_Init(true));
    kWorker_RunFor(60000);
    EXPECT_FALSE(kZ3CCUS_DiscoveryListening());
    EXPECT_EQ(0u, kZ3CCUS_SearchesSent());
    EXPECT_EQ(1, kZ3GWSS_DelayedPostCount());
    EXPECT_EQ(start + 1000, kZ3GWSS_DelayedPostNextDue());
}

TEST_F(CcuDiscoveryTest, CoLocatedAnnouncementWaitsForALateCoordinator)
{
    kClock_Drive();
    SetUpGateway(0, 0);
    ASSERT_EQ(0, kZ3CCUS_Init(true));
    EXPECT_EQ(0, kZ3GWSS_DelayedPostCount()) << "no deviceCode yet: refused, owed";
    EXPECT_TRUE(log_.Contains("gateway announcement not scheduled(-906), owed"));
    kWorker_RunFor(3000);
    EXPECT_EQ(0, kZ3GWSS_DelayedPostCount());

    SetCoordinatorIeee(kGatewayIeee);
    kWorker_RunFor(100);
    EXPECT_EQ(1, kZ3GWSS_DelayedPostCount());
    kWorker_RunFor(10000);
    EXPECT_EQ(1, kZ3GWSS_DelayedPostCount()) << "announced once";
}

TEST_F(CcuDiscoveryTest, AReplyBindsOnceTheCcuChannelConnects)
{
    TempDir dir;
    ASSERT_EQ(0, kZDB_Init(dir.File("gw.db").c_str(), 0));
    CcuPeer ccu;
    ASSERT_TRUE(ccu.Bound());
    UdpEnd searches(kTestSearchPort);
    ASSERT_NO_FATAL_FAILURE(StartSearching(searches));

    // Unusable replies are ignored: nothing opened, nothing bound.
    searches.SendToGateway("ccu|ip=127.0.0.1;port=1");
    searches.SendToGateway("ccu|deviceCode=CCU_X;ip=not.an.address");
    ASSERT_TRUE(Eventually([&] { return log_.Count("discovery reply ignored(") == 2; }));
    EXPECT_FALSE(kZ3CCUS_HasUpstream());

    searches.SendToGateway("whatever|deviceCode=CCU_TEST;ip=127.0.0.1;port=4567");
    ASSERT_TRUE(Eventually([] { return kZ3GWSS_CcuBinding().ccu_id[0] != '\0'; }));
    CcuBinding b = kZ3GWSS_CcuBinding();
    EXPECT_STREQ("CCU_TEST", b.ccu_id);
    EXPECT_STREQ("127.0.0.1", b.address);
    EXPECT_EQ(4567, b.port);
    EXPECT_TRUE(log_.Contains("CCU(CCU_TEST) bind SUCC.\r\n"));

    // The announcement went out at once on the connected channel.
    JsonPtr add = EnvelopeOf(ccu.Receive());
    ASSERT_TRUE(add);
    EXPECT_EQ("thing.topo.add", Member(add.get(), "payload", "method"));
    EXPECT_STREQ("1", cJSON_GetObjectItem(Params(add.get()), "sceneSupport")->valuestring);
    // The property snapshot waits 600 ms in the delayed list, with the announced port
    // (the worker schedules it right after binding).
    ASSERT_TRUE(Eventually([] { return kZ3GWSS_DelayedPostCount() == 1; }));
    ASSERT_TRUE(Eventually([] { return kZ3GWSS_DelayedPostTick() > 0; }));
    JsonPtr props = EnvelopeOf(ccu.Receive());
    ASSERT_TRUE(props);
    EXPECT_EQ("thing.event.property.post", Member(props.get(), "payload", "method"));
    EXPECT_EQ(4567, cJSON_GetObjectItem(Params(props.get()), "Port")->valueint);

    // Saved in the database.
    sqlite3 *db = nullptr;
    ASSERT_EQ(SQLITE_OK, sqlite3_open(dir.File("gw.db").c_str(), &db));
    sqlite3_stmt *st = nullptr;
    ASSERT_EQ(SQLITE_OK, sqlite3_prepare_v2(db, "SELECT ccu_id, ccu_ip, ccu_port FROM ccu_info", -1, &st, nullptr));
    ASSERT_EQ(SQLITE_ROW, sqlite3_step(st));
    EXPECT_STREQ("CCU_TEST", reinterpret_cast<const char *>(sqlite3_column_text(st, 0)));
    EXPECT_STREQ("127.0.0.1", reinterpret_cast<const char *>(sqlite3_column_text(st, 1)));
    EXPECT_EQ(4567, sqlite3_column_int(st, 2));
    sqlite3_finalize(st);
    sqlite3_close(db);

    // Bound: no more searches.
    searches.Take(100);
    EXPECT_TRUE(searches.Take(4500).empty());
}

TEST_F(CcuDiscoveryTest, ACcuThatNeverAcceptsLeavesTheGatewayUnbound)
{
    UdpEnd searches(kTestSearchPort);
    ASSERT_NO_FATAL_FAILURE(StartSearching(searches));
    searches.SendToGateway("x|deviceCode=CCU_GHOST;ip=127.0.0.1");
    ASSERT_TRUE(Eventually([&] { return log_.Contains("CCU(CCU_GHOST) at 127.0.0.1 did not accept the channel"); },
                           10000));
    EXPECT_STREQ("", kZ3GWSS_CcuBinding().ccu_id);
    EXPECT_FALSE(log_.Contains("thing.topo.add")) << "no announcement into the void";
    EXPECT_FALSE(searches.Take(5000).empty()) << "the search goes on";
}

// The link as it stands proves itself: a request published by `ccu` reaches the
// gateway, and a text the gateway sends reaches `ccu`.
void ExpectLinkWorks(CcuPeer &ccu, const char *text)
{
    EXPECT_TRUE(ccu.WaitSubscriber()) << "the CCU's requests reach the gateway";
    // The push channel may still be connecting (152 until it is).
    EXPECT_TRUE(Eventually([&] { return kZ3CCUS_SendToCcu(text) == 0; }));
    std::string wire = ccu.Receive(3000);
    EXPECT_NE(std::string::npos, wire.find(text)) << "the gateway's posts reach the CCU: " << wire;
}

// A datagram that names another CCU, or the same one again, while the gateway is bound:
// nothing is opened, the binding and the link stay as they were.
TEST_F(CcuDiscoveryTest, RepliesToABoundGatewayAreNotActedOn)
{
    CcuPeer ccu;
    ASSERT_TRUE(ccu.Bound());
    UdpEnd searches(kTestSearchPort);
    ASSERT_NO_FATAL_FAILURE(StartSearching(searches));
    searches.SendToGateway("w|deviceCode=CCU_A;ip=127.0.0.1;port=1");
    ASSERT_TRUE(Eventually([] { return kZ3GWSS_CcuBinding().ccu_id[0] != '\0'; }));
    ASSERT_FALSE(ccu.Receive().empty()) << "the announcement";

    searches.SendToGateway("w|deviceCode=CCU_B;ip=127.0.0.2;port=2"); // another address
    searches.SendToGateway("w|deviceCode=CCU_A;ip=127.0.0.1;port=1"); // the same CCU again
    searches.SendToGateway("fence");                                   // read after both
    ASSERT_TRUE(Eventually([&] { return log_.Contains("DISC-RECV[5]: fence"); }));
    EXPECT_EQ(3, log_.Count("discovery reply ignored: bound")) << "both replies and the fence";
    CcuBinding b = kZ3GWSS_CcuBinding();
    EXPECT_STREQ("CCU_A", b.ccu_id);
    EXPECT_STREQ("127.0.0.1", b.address);
    EXPECT_EQ(1, b.port);
    EXPECT_FALSE(log_.Contains("tcp://127.0.0.2"));
    EXPECT_EQ(1, log_.Count("Connect to US-URL(tcp://127.0.0.1:35567) SUCC.")) << "the live channel is kept";
    ExpectLinkWorks(ccu, "still bound");
}

// LAN mode with "--ccu-ip": the channels to that address work while the search goes on.
// A reply naming an address where nobody listens is tried beside them and dropped; a
// second reply meanwhile is not acted on; the working link never noticed.
TEST_F(CcuDiscoveryTest, ACandidateThatNeverConnectsLeavesTheWorkingLinkAlone)
{
    CcuPeer ccu;
    ASSERT_TRUE(ccu.Bound());
    UdpEnd searches(kTestSearchPort);
    ASSERT_NO_FATAL_FAILURE(StartSearching(searches, "127.0.0.1"));
    ExpectLinkWorks(ccu, "before");

    searches.SendToGateway("w|deviceCode=CCU_GHOST;ip=127.0.0.2");
    ASSERT_TRUE(Eventually([&] { return log_.Contains("Connect to US-URL(tcp://127.0.0.2:35567) SUCC."); }));
    searches.SendToGateway("w|deviceCode=CCU_OTHER;ip=127.0.0.3");
    ASSERT_TRUE(Eventually([&] { return log_.Contains("did not accept the channel"); }, 10000));
    EXPECT_TRUE(log_.Contains("CCU(CCU_GHOST) at 127.0.0.2 did not accept the channel"));
    EXPECT_TRUE(log_.Contains("discovery reply ignored: a CCU is being connected"));
    EXPECT_FALSE(log_.Contains("tcp://127.0.0.3"));
    CcuBinding b = kZ3GWSS_CcuBinding();
    EXPECT_STREQ("", b.ccu_id);
    EXPECT_STREQ("127.0.0.1", b.address);
    ExpectLinkWorks(ccu, "after");
}

// The candidate that connects takes over: its channels replace the ones it was found
// beside, the gateway announces itself to it and binds.
TEST_F(CcuDiscoveryTest, ACandidateThatConnectsReplacesTheLinkItWasFoundBeside)
{
    CcuPeer old_ccu("127.0.0.1"), new_ccu("127.0.0.2");
    ASSERT_TRUE(old_ccu.Bound());
    ASSERT_TRUE(new_ccu.Bound());
    UdpEnd searches(kTestSearchPort);
    ASSERT_NO_FATAL_FAILURE(StartSearching(searches, "127.0.0.1"));
    ExpectLinkWorks(old_ccu, "before");

    searches.SendToGateway("w|deviceCode=CCU_NEW;ip=127.0.0.2;port=9");
    ASSERT_TRUE(Eventually([] { return kZ3GWSS_CcuBinding().ccu_id[0] != '\0'; }));
    CcuBinding b = kZ3GWSS_CcuBinding();
    EXPECT_STREQ("CCU_NEW", b.ccu_id);
    EXPECT_STREQ("127.0.0.2", b.address);
    JsonPtr add = EnvelopeOf(new_ccu.Receive());
    ASSERT_TRUE(add);
    EXPECT_EQ("thing.topo.add", Member(add.get(), "payload", "method"));
    ExpectLinkWorks(new_ccu, "after");
    EXPECT_EQ("", old_ccu.Receive(300)) << "nothing more for the CCU given up";
}

// ---- broadcast in network namespaces ----

int Shell(const std::string &command) { return system(command.c_str()); }

class Namespaces
{
public:
    Namespaces()
    {
        std::string id = std::to_string(getpid() % 100000);
        gw_  = "z3gw" + id;
        ccu_ = "z3ccu" + id;
        // The veth pair is made inside the gateway's namespace, so no interface ever
        // exists in the host's own network.
        ok_ = Shell("ip netns add " + gw_) == 0 && Shell("ip netns add " + ccu_) == 0 &&
              Shell("ip -n " + gw_ + " link add vgw type veth peer name vccu netns " + ccu_) == 0 &&
              Shell("ip -n " + gw_ + " addr add 10.213.0.1/24 dev vgw") == 0 &&
              Shell("ip -n " + ccu_ + " addr add 10.213.0.2/24 dev vccu") == 0 &&
              Shell("ip -n " + gw_ + " link set vgw up") == 0 && Shell("ip -n " + ccu_ + " link set vccu up") == 0 &&
              Shell("ip -n " + gw_ + " link set lo up") == 0 && Shell("ip -n " + ccu_ + " link set lo up") == 0 &&
              Shell("ip -n " + gw_ + " route add default dev vgw") == 0;
    }
    ~Namespaces()
    {
        Shell("ip netns del " + gw_ + " 2>/dev/null");
        Shell("ip netns del " + ccu_ + " 2>/dev/null");
    }
    bool               Ok() const { return ok_; }
    const std::string &Gateway() const { return gw_; }
    const std::string &Ccu() const { return ccu_; }

private:
    std::string gw_, ccu_;
    bool        ok_ = false;
};

TEST_F(CcuDiscoveryTest, BroadcastSearchFindsTheCcuInAnotherNamespace)
{
    if (geteuid() != 0 || Shell("command -v ip >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "needs root and ip(8) to make network namespaces";
    Namespaces ns;
    ASSERT_TRUE(ns.Ok()) << "network namespaces could not be made";
    TempDir     dir;
    std::string console_log = dir.File("console.jsonl");

    pid_t console = fork();
    if (console == 0)
    {
        execlp("ip", "ip", "netns", "exec", ns.Ccu().c_str(), CCU_CONSOLE_PATH, "--address", "10.213.0.2",
               "--answer-discovery", "--ccu-id", "CCU_NETNS", "--quiet", "--stay", "--log", console_log.c_str(),
               static_cast<char *>(nullptr));
        _exit(127);
    }
    ASSERT_GT(console, 0);

    std::string output = dir.File("child.out");
    std::string command = "ip netns exec " + ns.Gateway() + " " + CCU_DISCOVERY_CHILD + " " + dir.File("gw.db") +
                          " 20000 > " + output + " 2>&1";
    int status = Shell(command);
    kill(console, SIGKILL);
    waitpid(console, nullptr, 0);

    std::ifstream in(output);
    std::string   text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << text;
    EXPECT_NE(std::string::npos, text.find("BOUND CCU_NETNS 10.213.0.2 35567")) << text;
    EXPECT_NE(std::string::npos, text.find("DISC-SENT[")) << text;

    int            adds = 0, props = 0;
    std::ifstream  lines(console_log);
    for (std::string line; std::getline(lines, line);)
    {
        adds += line.find("\"thing.topo.add\"") != std::string::npos;
        props += line.find("\"thing.event.property.post\"") != std::string::npos;
    }
    EXPECT_EQ(1, adds);
    EXPECT_EQ(1, props);
}

} // namespace
