// The CCU link on real nanomsg sockets at the fixed CCU ports of 127.0.0.1: what the
// CCU end receives from the gateway, what the gateway takes in from the CCU (its own
// topic only, refusals, floods), sends without a channel, a CCU that goes away and
// comes back, a receive error survived, the subscription following the deviceCode,
// the wire format against nanocat, and the ccu-console tool as the CCU.
#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <nanomsg/pair.h>
#include <cstdio>
#include <fstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "CcuTestPeer.hpp"
#include "ccu/Envelope.hpp"
#include "runtime/Clock.hpp"
#include "runtime/OwnedFd.hpp"
#include "runtime/Worker.hpp"
#include "support/TestSupport.hpp"

#ifndef CCU_CONSOLE_PATH
#error "CCU_CONSOLE_PATH must name the ccu-console binary"
#endif

namespace {

using namespace ccutest;

// Takes every nanomsg socket the process may still open, so that opening fails for real.
std::vector<NnSocket> EveryNanomsgSocket()
{
    std::vector<NnSocket> hog;
    for (;;)
    {
        NnSocket s(nn_socket(AF_SP, NN_PAIR));
        if (!s)
            return hog;
        hog.push_back(std::move(s));
    }
}

class CcuLinkTest : public ::testing::Test
{
protected:
    void TearDown() override { TearDownGateway(); }

    // Plays the service station's module loop for the delayed posts until one was sent.
    static bool RunDelayedPosts(int bound_ms = 5000)
    {
        return Eventually([] { return kZ3GWSS_DelayedPostTick() > 0; }, bound_ms);
    }

    LogCapture log_;
};

// A child process (a CCU stand-in) killed with the test; optionally fed on its
// standard input by the test.
class Process
{
public:
    explicit Process(const std::vector<std::string> &args, bool with_stdin = false)
    {
        int fds[2] = {-1, -1};
        if (with_stdin && pipe(fds) != 0)
            return;
        pid_ = fork();
        if (pid_ == 0)
        {
            std::vector<char *> argv;
            for (const std::string &a : args)
                argv.push_back(const_cast<char *>(a.c_str()));
            argv.push_back(nullptr);
            if (with_stdin)
            {
                dup2(fds[0], STDIN_FILENO);
                close(fds[0]);
                close(fds[1]);
            }
            int devnull = open("/dev/null", O_WRONLY);
            dup2(devnull, STDOUT_FILENO);
            execvp(argv[0], argv.data());
            _exit(127);
        }
        if (with_stdin)
        {
            close(fds[0]);
            stdin_.reset(fds[1]);
        }
    }
    ~Process() { Kill(); }
    bool Write(const std::string &text) { return write(stdin_.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size()); }
    void CloseStdin() { stdin_.reset(); }
    void Kill()
    {
        if (pid_ > 0)
        {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }
    // Waits for the process to end by itself; its exit status, or -1.
    int Wait()
    {
        int status = 0;
        if (pid_ <= 0 || waitpid(pid_, &status, 0) != pid_)
            return -1;
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    pid_t   pid_ = -1;
    OwnedFd stdin_;
};

std::vector<std::string> Lines(const std::string &path)
{
    std::vector<std::string> lines;
    std::ifstream            in(path);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

TEST_F(CcuLinkTest, CoLocatedGatewayAnnouncesItselfAndTalksOnItsOwnTopic)
{
    CcuPeer ccu;
    ASSERT_TRUE(ccu.Bound());
    SetUpGateway(0);
    ASSERT_EQ(0, kZ3CCUS_Init(true));
    EXPECT_TRUE(kZ3GWSS_IsCoLocatedBinding());
    EXPECT_TRUE(log_.Contains("Connect to DS-URL(tcp://127.0.0.1:35568) SUCC.\r\n"));
    EXPECT_TRUE(log_.Contains("Connect to US-URL(tcp://127.0.0.1:35567) SUCC.\r\n"));
    ASSERT_TRUE(ccu.WaitSubscriber());

    // The announcement waits 1000 ms in the delayed list, which the module loop drives.
    EXPECT_EQ(1, kZ3GWSS_DelayedPostCount());
    ASSERT_TRUE(RunDelayedPosts());
    std::string topic;
    JsonPtr     add = EnvelopeOf(ccu.Receive(), &topic);
    ASSERT_TRUE(add);
    EXPECT_EQ(kGatewayCode, topic);
    EXPECT_EQ("/thing/topo/add", Member(add.get(), "info", "msgtype"));
    EXPECT_EQ("gateway_2", Member(add.get(), "info", "productCode"));
    EXPECT_EQ(kGatewayCode, Member(add.get(), "info", "deviceCode"));
    EXPECT_EQ("thing.topo.add", Member(add.get(), "payload", "method"));
    EXPECT_EQ("000000000001", Member(add.get(), "payload", "msgId"));
    EXPECT_STREQ("1", cJSON_GetObjectItem(Params(add.get()), "sceneSupport")->valuestring);

    // Downstream: another gateway's topic is never received; ours is, with source 0.
    IncomingWaiter waiter;
    ASSERT_TRUE(ccu.Publish("00124B00DEADBEEF|" + Request("00124B00DEADBEEF", "foreign")));
    ASSERT_TRUE(ccu.Publish(std::string(kGatewayCode) + "|" + Request(kGatewayCode, "ours")));
    ASSERT_TRUE(waiter.WaitForCount(1));
    // Then invalid JSON on our topic is dropped (logged on one line, its control
    // characters escaped), and the next request still comes in.
    ASSERT_TRUE(ccu.Publish(std::string(kGatewayCode) + "|{\"info\":\x1b[2J\r\n0612 forged line"));
    ASSERT_TRUE(ccu.Publish(std::string(kGatewayCode) + "|" +
                            Request(kGatewayCode, "reply-1", "{}", "/thing/topo/add_reply", "")));
    ASSERT_TRUE(waiter.WaitForCount(2));
    ThingMessage m;
    ASSERT_EQ(0, kZ3CCUS_PopThingMessage(m));
    EXPECT_STREQ("ours", m.msgId);
    EXPECT_EQ(kSourceCcu, m.source);
    EXPECT_EQ(1, m.is_request);
    ASSERT_EQ(0, kZ3CCUS_PopThingMessage(m));
    EXPECT_STREQ("reply-1", m.msgId);
    EXPECT_EQ(0, m.is_request) << "a reply from the CCU is queued as a reply";
    EXPECT_EQ(-900, kZ3CCUS_PopThingMessage(m));
    EXPECT_TRUE(log_.Contains("envelope refused(-302)"));
    EXPECT_TRUE(log_.Contains("|{\"info\":\\x1B[2J\\r\\n0612 forged line\r\n"));
    EXPECT_FALSE(log_.Contains("\x1b[2J"));
}

TEST_F(CcuLinkTest, WithoutACcuListeningSendsReport152AndTheBindingStays)
{
    SetUpGateway(0);
    ASSERT_EQ(0, kZ3CCUS_Init(true));
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(152, kZ3CCUS_SendToCcu("{}"));
    EXPECT_TRUE(kZ3GWSS_IsCoLocatedBinding());
    EXPECT_TRUE(kZ3CCUS_HasUpstream());
    EXPECT_TRUE(log_.Contains("nn_send failed with error code 11"));
    // Post now reports the CCU's send.
    JsonPtr params(cJSON_CreateObject());
    EXPECT_EQ(152, kZ3GWSS_PostNow("/thing/status/online", "1", "00124B0012345678", params.get(),
                                   "thing.status.online"));
}

TEST_F(CcuLinkTest, SendWithoutAChannelDropsOnlyALanBinding)
{
    SetUpGateway(3);
    EXPECT_EQ(-200, kZ3CCUS_SendToCcu(nullptr));

    // LAN binding without an address: no channel can be had, the binding goes.
    kZ3GWSS_SetCcuBinding("CCU_LAN", "", 1234);
    EXPECT_EQ(-100, kZ3CCUS_SendToCcu("{}"));
    EXPECT_STREQ("", kZ3GWSS_CcuBinding().ccu_id);
    EXPECT_FALSE(kZ3CCUS_HasUpstream());
    EXPECT_FALSE(kZ3CCUS_HasDownstream());

    // The co-located binding stays even when no socket can be created at all: use up
    // every nanomsg socket of the process so that opening fails for real.
    kZ3GWSS_SetCoLocatedCcu();
    std::vector<NnSocket> hog = EveryNanomsgSocket();
    ASSERT_FALSE(hog.empty());
    EXPECT_EQ(-100, kZ3CCUS_SendToCcu("{}"));
    EXPECT_TRUE(kZ3GWSS_IsCoLocatedBinding());
    EXPECT_TRUE(log_.Contains("nn_socket open failed("));
    hog.clear();
    EXPECT_EQ(152, kZ3CCUS_SendToCcu("{}")) << "sockets again: the channel opens, nobody listens";
}

// While no subscribe socket can be had the receive worker backs off, 100 ms doubling to a
// 1 s cap, and once one can be had again it is opened at the next attempt, within a
// second. Driven time: the worker's own tick and due time.
TEST_F(CcuLinkTest, TheReceiverBacksOffToOneSecondAndReopensWithinOne)
{
    SetUpGateway(0);
    kZ3GWSS_SetCoLocatedCcu();
    kClock_Drive();
    std::vector<NnSocket> hog = EveryNanomsgSocket(); // opening fails for real
    ASSERT_FALSE(hog.empty());

    const uint64_t pauses[] = {100, 200, 400, 800, 1000, 1000};
    for (uint64_t pause : pauses)
    {
        const uint64_t now = kClock_NowMs();
        EXPECT_EQ(now, kZ3CCUS_CommunicationNextDue());
        kZ3CCUS_CommunicationTick();
        EXPECT_FALSE(kZ3CCUS_HasDownstream());
        EXPECT_EQ(now + pause, kZ3CCUS_CommunicationNextDue());
        kClock_Advance(pause - 1);
        kZ3CCUS_CommunicationTick(); // early: no attempt, no longer pause
        EXPECT_EQ(now + pause, kZ3CCUS_CommunicationNextDue());
        kClock_Advance(1);
    }
    EXPECT_TRUE(kZ3GWSS_IsCoLocatedBinding());

    kClock_Advance(300);
    hog.clear();
    const uint64_t freed = kClock_NowMs();
    const uint64_t next  = kZ3CCUS_CommunicationNextDue();
    EXPECT_LE(next, freed + 1000) << "reopened within a second";
    kClock_AdvanceTo(next);
    kZ3CCUS_CommunicationTick();
    EXPECT_TRUE(kZ3CCUS_HasDownstream());
    kZ3CCUS_CommunicationTick(); // a whole pass on the socket: the pause starts afresh
    kClock_UseReal();
}

TEST_F(CcuLinkTest, ACcuKilledAndStartedAgainGetsTheNextPost)
{
    TempDir     dir;
    std::string first = dir.File("first.jsonl"), second = dir.File("second.jsonl");
    SetUpGateway(0);
    ASSERT_EQ(0, kZ3CCUS_Init(true));
    JsonPtr params(cJSON_Parse(R"({"deviceCode":"00124B0012345678","epNum":1})"));
    auto    post = [&] { kZ3GWSS_PostNow("/thing/status/online", "1", kGatewayCode, params.get(), "thing.status.online"); };
    auto    logged = [](const std::string &path) {
        for (const std::string &line : Lines(path))
        {
            if (line.find("thing.status.online") != std::string::npos)
                return true;
        }
        return false;
    };

    {
        Process console({CCU_CONSOLE_PATH, "--quiet", "--stay", "--log", first});
        ASSERT_TRUE(Eventually([&] { return kZ3CCUS_UpstreamConnections() > 0; }));
        post();
        ASSERT_TRUE(Eventually([&] { return logged(first); }));
        console.Kill();
    }
    ASSERT_TRUE(Eventually([&] { return kZ3CCUS_UpstreamConnections() == 0; }));
    post(); // nobody there: refused and only logged
    EXPECT_TRUE(log_.Contains("nn_send failed"));

    Process console({CCU_CONSOLE_PATH, "--quiet", "--stay", "--log", second});
    ASSERT_TRUE(Eventually([&] { return kZ3CCUS_UpstreamConnections() > 0; }));
    post();
    EXPECT_TRUE(Eventually([&] { return logged(second); }));
    EXPECT_TRUE(kZ3GWSS_IsCoLocatedBinding());
}

TEST_F(CcuLinkTest, AReceiveErrorDoesNotEndTheCcuRequests)
{
    CcuPeer ccu;
    ASSERT_TRUE(ccu.Bound());
    SetUpGateway(0);
    ASSERT_EQ(0, kZ3CCUS_Init(true));
    int id = kZ3CCUS_OpenDownstream("127.0.0.1");
    ASSERT_GE(id, 0);
    kZ3CCUS_WakeCommunication();
    ASSERT_TRUE(ccu.WaitSubscriber());

    // The socket fails under the receive worker: closed behind its back, its id taken
    // by a socket that cannot receive. Every receive on it now fails.
    nn_close(id);
    NnSocket squatter(nn_socket(AF_SP, NN_PUSH));
    kZ3CCUS_WakeCommunication();
    ASSERT_TRUE(Eventually([&] { return log_.Contains("nn recv err("); }));

    IncomingWaiter waiter;
    ASSERT_TRUE(Eventually(
        [&] {
            ccu.Publish(std::string(kGatewayCode) + "|" + Request(kGatewayCode, "after-error"));
            return waiter.WaitForCount(1, 50);
        },
        10000));
    ThingMessage m;
    ASSERT_EQ(0, kZ3CCUS_PopThingMessage(m));
    EXPECT_STREQ("after-error", m.msgId);
    EXPECT_TRUE(kZ3CCUS_CommunicationRunning());
    (void)squatter.release(); // closed by the worker with the failed socket (or free again)
}

TEST_F(CcuLinkTest, SubscriptionFollowsACoordinatorKnownOnlyLater)
{
    CcuPeer ccu;
    ASSERT_TRUE(ccu.Bound());
    SetUpGateway(0, 0);
    ASSERT_EQ(0, kZ3CCUS_Init(true));
    EXPECT_EQ("0000000000000000|", kZ3CCUS_DownstreamTopic());
    ASSERT_TRUE(ccu.WaitSubscriber());

    SetCoordinatorIeee(kGatewayIeee); // the local information arrives
    IncomingWaiter waiter;
    ASSERT_TRUE(Eventually(
        [&] {
            ccu.Publish(std::string(kGatewayCode) + "|" + Request(kGatewayCode, "late"));
            return waiter.WaitForCount(1, 50);
        },
        10000));
    EXPECT_TRUE(log_.Contains("CCU subscription now 00124B0001C0FFEE|"));

    // The old topic is gone.
    kZ3CCUS_IntakeReset();
    IncomingWaiter again;
    ccu.Publish("0000000000000000|" + Request("0000000000000000", "stale"));
    ccu.Publish(std::string(kGatewayCode) + "|" + Request(kGatewayCode, "fresh"));
    ASSERT_TRUE(again.WaitForCount(1));
    ThingMessage m;
    ASSERT_EQ(0, kZ3CCUS_PopThingMessage(m));
    EXPECT_STREQ("fresh", m.msgId);
}

TEST_F(CcuLinkTest, AFloodIsCutAtTheQueueAndTheReceiverGoesOn)
{
    CcuPeer ccu;
    ASSERT_TRUE(ccu.Bound());
    SetUpGateway(0);
    ASSERT_EQ(0, kZ3CCUS_Init(true));
    ASSERT_TRUE(ccu.WaitSubscriber());

    IncomingWaiter waiter;
    for (int i = 0; i < 1000; ++i)
        ccu.Publish(std::string(kGatewayCode) + "|" + Request(kGatewayCode, std::to_string(i).c_str()));
    ASSERT_TRUE(waiter.WaitForCount(kIncomingQueueCapacity));
    ASSERT_TRUE(Eventually([] { return kZ3CCUS_IntakeDropped() > 0; }));
    EXPECT_TRUE(log_.Contains("incoming queue full(128), message dropped (1 so far)!!"));
    EXPECT_EQ(kIncomingQueueCapacity, kZ3CCUS_IncomingCount());

    // The consumer catches up; the receiver was never held and takes the next request.
    ThingMessage m;
    while (kZ3CCUS_PopThingMessage(m) == 0)
    {
    }
    ASSERT_TRUE(Eventually(
        [&] {
            ccu.Publish(std::string(kGatewayCode) + "|" + Request(kGatewayCode, "after-flood"));
            while (kZ3CCUS_PopThingMessage(m) == 0)
            {
                if (strcmp(m.msgId, "after-flood") == 0)
                    return true;
            }
            return false;
        },
        10000));
}

TEST_F(CcuLinkTest, NanocatAsTheCcu)
{
    TempDir     dir;
    std::string received = dir.File("pull.txt");
    SetUpGateway(0);
    ASSERT_EQ(0, kZ3CCUS_Init(true));

    // Upstream: nanocat pulls, and prints each message as it came on the wire.
    {
        std::string command = "exec nanocat --pull --bind tcp://127.0.0.1:35567 --raw > " + received;
        Process     pull({"/bin/sh", "-c", command});
        ASSERT_TRUE(Eventually([&] { return kZ3CCUS_UpstreamConnections() > 0; }));
        JsonPtr params(cJSON_Parse(R"({"SceneNum":3})"));
        ASSERT_EQ(0, kZ3GWSS_PostNow("/thing/event/SceneRecall/post", "1301", kGatewayCode, params.get(),
                                     "thing.event.SceneRecall.post"));
        std::string text;
        ASSERT_TRUE(Eventually([&] {
            std::ifstream in(received);
            text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
            return !text.empty() && text.back() == '}';
        }));
        EXPECT_EQ(0u, text.rfind(std::string(kGatewayCode) + "|{", 0)) << text;
        JsonPtr envelope = EnvelopeOf(text);
        ASSERT_TRUE(envelope) << text;
        EXPECT_EQ("thing.event.SceneRecall.post", Member(envelope.get(), "payload", "method"));
        EXPECT_EQ(3, cJSON_GetObjectItem(Params(envelope.get()), "SceneNum")->valueint);
    }

    // Downstream: nanocat publishes (again and again until it is killed).
    std::string wire = std::string(kGatewayCode) + "|" + Request(kGatewayCode, "from-nanocat");
    IncomingWaiter waiter;
    Process pub({"nanocat", "--pub", "--bind", "tcp://127.0.0.1:35568", "--data", wire, "--interval", "0.1"});
    ASSERT_TRUE(waiter.WaitForCount(1, 10000));
    ThingMessage m;
    ASSERT_EQ(0, kZ3CCUS_PopThingMessage(m));
    EXPECT_STREQ("from-nanocat", m.msgId);
    EXPECT_STREQ("thing.service.property.get", m.method);
    EXPECT_EQ(kSourceCcu, m.source);
}

TEST_F(CcuLinkTest, CcuConsoleSendsRequestsAndRecordsPosts)
{
    TempDir     dir;
    std::string log_path = dir.File("console.jsonl");
    SetUpGateway(0);
    ASSERT_EQ(0, kZ3CCUS_Init(true));
    // Driven on its standard input, as a person would type.
    Process console({CCU_CONSOLE_PATH, "--quiet", "--gateway", kGatewayCode, "--log", log_path}, true);
    ASSERT_TRUE(SyncDownstream([&](const std::string &wire) { return console.Write("raw " + wire + "\n"); }));
    IncomingWaiter waiter;
    ASSERT_TRUE(console.Write("set name=Hall NetChannelState=1\nget 00124B0012345678 OnOff\n"
                              "remove 00124B0012345678\nwait thing.status.online 10000\nquit\n"));
    ASSERT_TRUE(waiter.WaitForCount(3, 10000));
    ASSERT_TRUE(Eventually([] { return kZ3CCUS_UpstreamConnections() > 0; }));
    JsonPtr params(cJSON_Parse(R"({"deviceCode":"00124B0012345678","epNum":1})"));
    kZ3GWSS_PostNow("/thing/status/online", "1", kGatewayCode, params.get(), "thing.status.online");
    EXPECT_EQ(0, console.Wait());

    ThingMessage set, get, remove;
    ASSERT_EQ(0, kZ3CCUS_PopThingMessage(set));
    ASSERT_EQ(0, kZ3CCUS_PopThingMessage(get));
    ASSERT_EQ(0, kZ3CCUS_PopThingMessage(remove));
    EXPECT_STREQ("thing.service.property.set", set.method);
    EXPECT_STREQ("/thing/service/property/set", set.msgtype);
    EXPECT_STREQ("gateway_2", set.productCode);
    EXPECT_STREQ(kGatewayCode, set.deviceCode);
    EXPECT_STREQ("Hall", cJSON_GetObjectItem(set.params.get(), "name")->valuestring);
    EXPECT_EQ(1, cJSON_GetObjectItem(set.params.get(), "NetChannelState")->valueint);
    EXPECT_STREQ("thing.service.property.get", get.method);
    EXPECT_STREQ("00124B0012345678", get.deviceCode);
    // A device's get names its properties in "identifier", as the thing models read it.
    const cJSON *identifier = cJSON_GetArrayItem(cJSON_GetObjectItem(get.params.get(), "identifier"), 0);
    ASSERT_TRUE(cJSON_IsString(identifier));
    EXPECT_STREQ("OnOff", identifier->valuestring);
    EXPECT_STREQ("thing.topo.change", remove.method);
    EXPECT_EQ(1, cJSON_GetObjectItem(remove.params.get(), "changeType")->valueint);
    const cJSON *devices = cJSON_GetObjectItem(remove.params.get(), "devices");
    ASSERT_EQ(1, cJSON_GetArraySize(devices));
    EXPECT_STREQ("00124B0012345678", cJSON_GetObjectItem(cJSON_GetArrayItem(devices, 0), "deviceCode")->valuestring);

    // The JSON lines record: three requests sent, the post received.
    int sent = 0, received = 0;
    for (const std::string &line : Lines(log_path))
    {
        JsonPtr entry(cJSON_Parse(line.c_str()));
        ASSERT_TRUE(entry) << line;
        std::string dir_text = cJSON_GetObjectItem(entry.get(), "dir")->valuestring;
        sent += dir_text == "tx";
        received += dir_text == "rx";
    }
    EXPECT_EQ(3, sent);
    EXPECT_EQ(1, received);
}

} // namespace
