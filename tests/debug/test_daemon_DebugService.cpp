// The debug service in a whole gateway started in station mode 0 on driven time, with the
// simulated coprocessor in process, a CCU bound to its fixed ports and a debugger bound
// to its own, all on 127.0.0.1 (searches are sent to loopback only): which searches are
// answered and with what, attaching and its announcement, replies going back to the
// channel of their request (deferred ones included), posts reaching both channels, the
// heartbeat and the drop of a silent debugger, the raw serial mirror while the TTS
// mode is on, the private-cluster mirror, searches that may not move the debugger
// (another host's ip, a debugger that answers) and one that may, the search socket on
// loopback unless the debug flag opens it to the LAN, and senders racing attach and
// detach.
//
// The gateway only moves when the test pumps it, a millisecond at a time while the test
// waits for a peer; the sockets carry their traffic on their own threads, so waits for
// the peers' side are bounded in real time.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <syslog.h>
#include <thread>
#include <vector>

#include "../ccu/CcuTestPeer.hpp"
#include "DebugTestPeer.hpp"
#include "ccu/CcuLink.hpp"
#include "debug/DebugService.hpp"
#include "debug/DebugServiceState.hpp"
#include "devices/DeviceManager.hpp"
#include "runtime/Clock.hpp"
#include "runtime/Log.hpp"
#include "runtime/Worker.hpp"
#include "station/ServiceStation.hpp"
#include "station/StationStartUp.hpp"
#include "station/StationWiring.hpp"
#include "support/SystemFixture.hpp"
#include "support/TestSupport.hpp"
#include "zcb/MsgDriver.hpp"
#include "zcb/ZcbMsg.hpp"
#include "zigbee/StandardSupport.hpp"

namespace {

using namespace ccutest;
using namespace dbgtest;
using SteadyClock = std::chrono::steady_clock;
using Match       = std::function<bool(const cJSON *envelope)>;

constexpr uint64_t    kDeviceIeee  = 0x00158D0000A1B2C3ULL;
constexpr const char *kDeviceCode  = "00158D0000A1B2C3";
constexpr uint16_t    kDeviceShort = 0x3C4D;
constexpr const char *kDeviceProduct = "10301";
constexpr const char *kAck =
    "search_zv_gw_ack|deviceCode=00124B0001C0FFEE;ip=127.0.0.1;protocol=tcp;result=succ";

int CodeOf(const cJSON *envelope)
{
    const cJSON *code = cJSON_GetObjectItem(cJSON_GetObjectItem(envelope, "payload"), "code");
    return cJSON_IsNumber(code) ? code->valueint : -1;
}

Match ReplyTo(const std::string &msg_id)
{
    return [msg_id](const cJSON *e) {
        return Member(e, "info", "msgtype").ends_with("_reply") && Member(e, "payload", "msgId") == msg_id;
    };
}

// A post of `method` about the thing `device_code` names in info or in params.
Match PostOf(const std::string &method, const std::string &device_code = kGatewayCode)
{
    return [method, device_code](const cJSON *e) {
        if (Member(e, "payload", "method") != method)
            return false;
        const cJSON *code = cJSON_GetObjectItem(Params(e), "deviceCode");
        return Member(e, "info", "deviceCode") == device_code ||
               (cJSON_IsString(code) && device_code == code->valuestring);
    };
}

// An upload post whose text holds `text`.
Match UploadOf(const std::string &text)
{
    return [text](const cJSON *e) {
        const cJSON *msg = cJSON_GetObjectItem(Params(e), "msg");
        return Member(e, "payload", "method") == "extend.event.msgtts.upraw" && cJSON_IsString(msg) &&
               std::string(msg->valuestring).find(text) != std::string::npos;
    };
}

std::string TopicOf(const std::string &method)
{
    std::string topic = "/" + method;
    for (char &c : topic)
        c = c == '.' ? '/' : c;
    return topic;
}

// A service slot as a thing model's command requests fill it: one write sent without
// waiting, registering the confirmation it expects.
int32_t OneConfirmationSlot(LogicDevice &device, const char *, const cJSON *, cJSON *, PendingReply *reply)
{
    if (reply == nullptr)
        return -200;
    ZcbFrameBuf buf(128);
    uint8_t     seq = kZcbNoSeq;
    kZZcbMsg_Begin(kZcbMsg_dWriteAttrReq, buf);
    kZZcbMsg_PutU16(buf, device.short_addr, true);
    if (kZZcbMsg_Finish(kZcbMsg_dWriteAttrReq, buf, &seq) != 0)
        return -999;
    char    answer[kZcbDriAnswerSize];
    int32_t rc = kZZcbDri_MsgSend(buf.c_str(), seq, answer, 1000, true);
    if (rc != 0)
        return rc;
    PendingReplyEntry &entry = reply->entries[reply->entry_count++];
    entry.wait_ms            = 1000;
    entry.seq                = seq;
    entry.attr               = AttrRecord{1, 0x0006, 0x0000, 0, 0x10, {1}};
    return 0;
}

class DebugServiceTest : public SystemFixture
{
protected:
    // What one peer received from the gateway, and how its requests are sent.
    struct Channel
    {
        std::function<std::string(int)>        receive;
        std::function<bool(const std::string &)> publish;
        std::vector<JsonPtr>                   backlog;
    };

    void SetUp() override
    {
        SystemFixture::SetUp();
        ASSERT_TRUE(ccu_.Bound());
        ASSERT_TRUE(dbg_.Bound());
        ASSERT_EQ(0, sim_.StartInProcess());
    }

    GatewayOptions Options(bool debug_enable) const
    {
        GatewayOptions o;
        kZ3GWSS_DefaultOptions(o);
        o.debug_enable = debug_enable ? 1 : 0;
        snprintf(o.db_path, sizeof o.db_path, "%s", dir_.File("gw.db").c_str());
        snprintf(o.uart_port, sizeof o.uart_port, "%s", sim_.SlavePath().c_str());
        snprintf(o.gateway_config_path, sizeof o.gateway_config_path, "%s", dir_.File("zv_gw_cfg.json").c_str());
        snprintf(o.device_def_path, sizeof o.device_def_path, "%s", dir_.File("zv_device_def.json").c_str());
        return o;
    }

    // Start-up in station mode 0 ("--debug enable" when asked), the CCU's channels
    // proven to work, and the start-up announcement (1000 ms) out of the way.
    void StartGateway(bool debug_enable = false)
    {
        kZ3GWSS_StartUp(Options(debug_enable), 0, 3);
        ASSERT_TRUE(kZ3DBGS_DiscoveryRunning());
        ASSERT_TRUE(kZ3DBGS_CommunicationRunning());
        ASSERT_TRUE(Eventually([] { return kZ3CCUS_UpstreamConnections() > 0; }));
        ASSERT_TRUE(Sync(ccu_in_));
        kWorker_RunFor(1100);
        ASSERT_TRUE(Await(ccu_in_, PostOf("thing.topo.add")));
        ccu_in_.backlog.clear();
        // The clock's numbers are seeded in tests: a silent debugger is dropped (33 s after
        // it attached) before the gateway's first periodic report.
        ASSERT_GE(kZ3GWSS_NextReportMs(), kClock_NowMs() + 35000) << "the first periodic report falls into the test";
    }

    // One millisecond of the gateway's time while the test waits for a peer: the serial
    // link's workers need the clock to move (2 ms between reads) to pass a frame on.
    static void PumpNow() { kWorker_RunFor(1); }

    // Searches until answered (a datagram may be lost like any other): the reply, or ""
    // after bound_ms.
    std::string SearchAnswered(const std::string &text) { return SearchAnswered(dbg_, text); }
    std::string SearchAnswered(DebuggerPeer &peer, const std::string &text, const char *to_ip = "127.0.0.1")
    {
        const auto deadline = SteadyClock::now() + std::chrono::milliseconds(5000);
        while (SteadyClock::now() < deadline)
        {
            peer.Search(text, to_ip);
            for (int i = 0; i < 20; ++i)
            {
                // The discovery worker ticks at most every 10 ms of the clock.
                kWorker_RunFor(10);
                std::vector<std::string> replies = peer.Replies(1);
                if (!replies.empty())
                    return replies.front();
            }
        }
        return "";
    }

    // Sends one search and lets the gateway read it (50 ms of its clock): whether it
    // was answered. A search that is read is logged, so the wait ends there.
    bool AnsweredOnce(DebuggerPeer &peer, const std::string &text, const char *to_ip = "127.0.0.1")
    {
        const int read_before = log_.Count("DBG-DISC-RECV[");
        peer.Search(text, to_ip);
        Eventually([&] {
            PumpNow();
            return log_.Count("DBG-DISC-RECV[") > read_before;
        }, 500);
        kWorker_RunFor(50);
        return !peer.Replies(100).empty();
    }

    // Attaches the test's debugger and proves its channels work both ways.
    void Attach()
    {
        ASSERT_EQ(kAck, SearchAnswered(SearchText(kGatewayCode)));
        ASSERT_TRUE(kZ3DBGS_DebuggerAttached());
        ASSERT_TRUE(Eventually([] { return kZ3DBGS_UpstreamConnections() > 0; }));
        ASSERT_TRUE(Sync(dbg_in_));
    }

    // The first envelope the peer received that matches, taken out of what it received
    // so far; the gateway is pumped meanwhile. Null after bound_ms.
    JsonPtr Await(Channel &ch, const Match &want, int bound_ms = 5000)
    {
        const auto deadline = SteadyClock::now() + std::chrono::milliseconds(bound_ms);
        for (;;)
        {
            for (auto it = ch.backlog.begin(); it != ch.backlog.end(); ++it)
            {
                if (want(it->get()))
                {
                    JsonPtr found = std::move(*it);
                    ch.backlog.erase(it);
                    return found;
                }
            }
            if (SteadyClock::now() >= deadline)
                return nullptr;
            PumpNow();
            std::string wire = ch.receive(2);
            if (wire.empty())
                continue;
            std::string topic;
            JsonPtr     envelope = EnvelopeOf(wire, &topic);
            EXPECT_TRUE(envelope) << wire;
            EXPECT_EQ(kGatewayCode, topic);
            if (envelope)
                ch.backlog.push_back(std::move(envelope));
        }
    }

    // A request as a peer writes it; its msgId. Without params_json the envelope has none.
    std::string Send(Channel &ch, const char *product, const char *device, const std::string &method,
                     const char *params_json, std::string msg_id = "")
    {
        if (msg_id.empty())
            msg_id = "req-" + std::to_string(++requests_);
        std::string json = std::string("{\"info\":{\"msgtype\":\"") + TopicOf(method) + "\",\"productCode\":\"" +
                           product + "\",\"deviceCode\":\"" + device + "\"},\"payload\":{\"msgId\":\"" + msg_id +
                           "\",\"version\":\"1.0\"," +
                           (params_json != nullptr ? std::string("\"params\":") + params_json + "," : "") +
                           "\"time\":\"1\",\"method\":\"" + method + "\"}}";
        EXPECT_TRUE(ch.publish(std::string(kGatewayCode) + "|" + json));
        return msg_id;
    }

    // A gateway request on the channel and its reply's code (-1 without one).
    int Call(Channel &ch, const std::string &method, const char *params_json, JsonPtr *reply = nullptr)
    {
        JsonPtr got  = Await(ch, ReplyTo(Send(ch, kGatewayProductCode, kGatewayCode, method, params_json)));
        int     code = got ? CodeOf(got.get()) : -1;
        if (reply != nullptr)
            *reply = std::move(got);
        return code;
    }

    // Whether a matching envelope came on the channel before the reply to a request sent
    // on it now (a channel keeps its order).
    bool ReceivedBeforeFence(Channel &ch, const Match &want)
    {
        EXPECT_EQ(200, Call(ch, "thing.service.property.get", R"({"name":""})")) << "no reply to the fence";
        for (const JsonPtr &e : ch.backlog)
        {
            if (want(e.get()))
                return true;
        }
        return false;
    }

    // Probes until one is answered on the channel (its subscription is live), then a
    // fence, so no probe reply is left behind.
    bool Sync(Channel &ch)
    {
        bool live = false;
        for (int i = 0; i < 200 && !live; ++i)
        {
            Send(ch, kGatewayProductCode, kGatewayCode, "thing.service.property.get", "{}", "sync-probe");
            live = Await(ch, ReplyTo("sync-probe"), 25) != nullptr;
        }
        if (!live || !Await(ch, ReplyTo(Send(ch, kGatewayProductCode, kGatewayCode, "thing.service.property.get", "{}"))))
            return false;
        std::erase_if(ch.backlog, [](const JsonPtr &e) { return ReplyTo("sync-probe")(e.get()); });
        return true;
    }

    // Runs the clock to the next heartbeat moment (inclusive).
    void RunToHeartbeat()
    {
        const uint64_t due = kZ3DBGS_NextHeartbeatMs();
        ASSERT_NE(0u, due);
        ASSERT_GE(due, kClock_NowMs());
        kWorker_RunFor(due - kClock_NowMs());
    }

    // Whether a warning (syslog priority) holding the text was logged.
    bool Warned(const std::string &text) const
    {
        for (const LogCapture::Entry &e : log_.Entries())
        {
            if (e.priority == LOG_WARNING && e.message.find(text) != std::string::npos)
                return true;
        }
        return false;
    }

    void JoinDevice()
    {
        LogicDevice device;
        device.ieee_addr  = kDeviceIeee;
        device.endpoint   = 1;
        device.short_addr = kDeviceShort;
        device.soft_ver   = 0x123;
        device.product_id = 10301;
        snprintf(device.strPtype, sizeof device.strPtype, "switch");
        device.prop.reset(cJSON_Parse(R"({"1":{"PowerSwitch_1":1}})"));
        ASSERT_EQ(0, Z3SS_PushEvent(kZssEvent_Joined, std::move(device)));
    }

    LogCapture   log_;
    CcuPeer      ccu_;
    DebuggerPeer dbg_;
    TempDir      dir_;
    int          requests_ = 0;
    Channel      ccu_in_{[this](int ms) { return ccu_.Receive(ms); },
                    [this](const std::string &wire) { return ccu_.Publish(wire); }, {}};
    Channel      dbg_in_{[this](int ms) { return dbg_.Receive(ms); },
                    [this](const std::string &wire) { return dbg_.Publish(wire); }, {}};
};

TEST_F(DebugServiceTest, OnlySearchesNamingThisGatewayAndAnIpAreAnswered)
{
    StartGateway();
    const std::string refused[] = {
        SearchText("0000000000000001"),                                    // another gateway
        SearchText("00124b0001c0ffee"),                                    // codes are exact
        "search_zv_gw|deviceCode=00124B0001C0FFEE",                        // no ip
        "search_zv_gw|deviceCode=00124B0001C0FFEE;ip=",                    // an empty ip
        "search_zv_ccu|deviceCode=00124B0001C0FFEE;ip=127.0.0.1",          // another first word
        "search_zv_gwx|deviceCode=00124B0001C0FFEE;ip=127.0.0.1",
        "search_zv_gw|deviceCode;ip=127.0.0.1",                            // a pair without "="
        SearchText("FFFFFFFFFFFFFFFF", "gateway.lan"),                     // not an address
        SearchText(std::string(60, 'F')),                                  // an over-long value
        SearchText(kGatewayCode, "127.0.0.2"),                             // not the sender's ip
        SearchText("\x1b[2J\r\n0612 forged line"),                          // control characters
        SearchText("FFFFFFFFFFFFFFFF") + ";pad=" + std::string(1020, 'x'), // an over-long datagram
    };
    for (const std::string &text : refused)
        dbg_.Search(text);
    kWorker_RunFor(100);
    EXPECT_TRUE(dbg_.Replies(200).empty());
    EXPECT_FALSE(kZ3DBGS_DebuggerAttached());
    EXPECT_TRUE(log_.Contains("DBG-DISC-RECV["));
    EXPECT_TRUE(log_.Contains("debugger search for \\x1B[2J\\r\\n0612 forged line ignored"));
    for (const LogCapture::Entry &e : log_.Entries())
        EXPECT_EQ(std::string::npos, e.message.find('\x1b')) << "network text is logged escaped: " << e.message;

    for (const char *code : {kGatewayCode, "ffffffffffffffff", "FFFFFFFFFFFFFFFF"})
    {
        SCOPED_TRACE(code);
        EXPECT_EQ(kAck, SearchAnswered(SearchText(code)));
    }
    EXPECT_TRUE(kZ3DBGS_DebuggerAttached());
    EXPECT_EQ("127.0.0.1", kZ3DBGS_DebuggerAddress());
    EXPECT_TRUE(Warned("debugger(127.0.0.1) attached, searched from 127.0.0.1"));
    EXPECT_EQ(1, log_.Count("attached, searched from")) << "the same address is attached once";
}

TEST_F(DebugServiceTest, AttachingAnnouncesTheGatewayOnBothChannels)
{
    StartGateway();
    Attach();
    kWorker_RunFor(kDbgAnnounceDelayMs + 20);
    for (Channel *ch : {&dbg_in_, &ccu_in_})
    {
        JsonPtr add = Await(*ch, PostOf("thing.topo.add"));
        ASSERT_TRUE(add);
        EXPECT_EQ("gateway_2", Member(add.get(), "info", "productCode"));
        EXPECT_STREQ("1", cJSON_GetObjectItem(Params(add.get()), "sceneSupport")->valuestring);
    }
    // The same debugger searching again: answered and announced again, its channels kept.
    EXPECT_EQ(kAck, SearchAnswered(SearchText(kGatewayCode)));
    kWorker_RunFor(kDbgAnnounceDelayMs + 20);
    EXPECT_TRUE(Await(dbg_in_, PostOf("thing.topo.add")));
    EXPECT_EQ(1, log_.Count("Connect to US-URL(tcp://127.0.0.1:36665) SUCC."));
    EXPECT_EQ(1, log_.Count("Connect to DS-URL(tcp://127.0.0.1:36667) SUCC."));
}

TEST_F(DebugServiceTest, RequestsAreAnsweredOnTheChannelTheyCameFrom)
{
    StartGateway();
    Attach();
    JsonPtr reply;
    ASSERT_EQ(200, Call(dbg_in_, "extend.service.snap.get", "{}", &reply));
    const cJSON *data = cJSON_GetObjectItem(cJSON_GetObjectItem(reply.get(), "payload"), "data");
    EXPECT_STREQ(kGatewayCode, cJSON_GetObjectItem(data, "ieeeAddr")->valuestring);
    EXPECT_TRUE(cJSON_IsArray(cJSON_GetObjectItem(data, "node_list")));
    const std::string from_debugger = Member(reply.get(), "payload", "msgId");
    EXPECT_FALSE(ReceivedBeforeFence(ccu_in_, ReplyTo(from_debugger))) << "the CCU does not get the debugger's reply";

    const std::string from_ccu = Send(ccu_in_, kGatewayProductCode, kGatewayCode, "thing.service.property.get",
                                      R"({"sn":""})");
    ASSERT_TRUE(Await(ccu_in_, ReplyTo(from_ccu)));
    EXPECT_FALSE(ReceivedBeforeFence(dbg_in_, ReplyTo(from_ccu))) << "the debugger does not get the CCU's reply";
}

TEST_F(DebugServiceTest, DeferredRepliesGoBackToTheirChannel)
{
    StartGateway();
    Attach();
    JoinDevice();
    ASSERT_TRUE(Await(dbg_in_, PostOf("thing.topo.add", kDeviceCode)));
    BuilderDeviceHooks hooks = kZ3GWSS_WiredDeviceHooks();
    hooks.run_service        = OneConfirmationSlot;
    kZ3GWSS_SetDeviceHooks(hooks);
    sim_.SetHandler(kZcbMsg_dWriteAttrReq, [](zcbsim::ZcbSim &sim, const zcbsim::ReceivedFrame &request) {
        sim.Answer(request, kZcbMsg_uWriteAttrAck, nullptr);
    });
    Channel *const channels[][2] = {{&dbg_in_, &ccu_in_}, {&ccu_in_, &dbg_in_}};
    for (Channel *const *pair : channels)
    {
        Channel &asking = *pair[0], &other = *pair[1];
        SCOPED_TRACE(&asking == &dbg_in_ ? "from the debugger" : "from the CCU");
        std::string id = Send(asking, kDeviceProduct, kDeviceCode, "thing.service.property.set", R"({"PowerSwitch_1":1})");
        JsonPtr reply = Await(asking, ReplyTo(id));
        ASSERT_TRUE(reply) << "completed by the driver, on the asking channel";
        EXPECT_EQ(200, CodeOf(reply.get()));
        EXPECT_TRUE(log_.Contains("Get response seq")) << "the reply waited for the confirmation";
        EXPECT_FALSE(ReceivedBeforeFence(other, ReplyTo(id)));
        log_.Clear();
    }
}

TEST_F(DebugServiceTest, PostsReachBothChannels)
{
    StartGateway();
    Attach();
    JoinDevice();
    for (Channel *ch : {&ccu_in_, &dbg_in_})
    {
        JsonPtr add = Await(*ch, PostOf("thing.topo.add", kDeviceCode));
        ASSERT_TRUE(add);
        EXPECT_STREQ(kDeviceProduct, cJSON_GetObjectItem(Params(add.get()), "productCode")->valuestring);
    }
    ASSERT_EQ(200, Call(ccu_in_, "thing.service.property.set", R"({"name":"Kitchen"})"));
    kWorker_RunFor(300);
    for (Channel *ch : {&ccu_in_, &dbg_in_})
    {
        JsonPtr post = Await(*ch, PostOf("thing.event.property.post"));
        ASSERT_TRUE(post);
        EXPECT_STREQ("Kitchen", cJSON_GetObjectItem(Params(post.get()), "name")->valuestring);
    }
}

TEST_F(DebugServiceTest, ASilentDebuggerGetsTwoHeartbeatsAndIsDroppedAtTheThirdPeriod)
{
    StartGateway();
    Attach();
    const uint64_t first = kZ3DBGS_NextHeartbeatMs();
    EXPECT_LE(first, kClock_NowMs() + kDbgHeartbeatPeriodMs);
    dbg_in_.backlog.clear();
    log_.Clear();
    for (uint32_t beat = 1; beat <= 2; ++beat)
    {
        SCOPED_TRACE(beat);
        RunToHeartbeat();
        EXPECT_EQ(beat, kZ3DBGS_HeartbeatMisses());
        EXPECT_EQ(static_cast<int>(beat), log_.Count("Debugger Heartbeat Sending..."));
        EXPECT_TRUE(kZ3DBGS_DebuggerAttached());
        JsonPtr post = Await(dbg_in_, PostOf("thing.event.property.post"));
        ASSERT_TRUE(post) << "the heartbeat is the gateway's property post";
        EXPECT_EQ("gateway_2", Member(post.get(), "info", "productCode"));
        EXPECT_EQ(first + (beat - 1) * kDbgHeartbeatPeriodMs, kZ3DBGS_NextHeartbeatMs() - kDbgHeartbeatPeriodMs);
    }
    RunToHeartbeat();
    EXPECT_FALSE(kZ3DBGS_DebuggerAttached());
    EXPECT_EQ(2, log_.Count("Debugger Heartbeat Sending..."));
    EXPECT_TRUE(Warned("debugger(127.0.0.1) detached: no message in three heartbeat periods"));
    EXPECT_FALSE(kZ3DBGS_HasUpstream());
    EXPECT_FALSE(kZ3DBGS_HasDownstream());
    EXPECT_EQ(0u, kZ3DBGS_NextHeartbeatMs());
    // Posts go on to the CCU alone.
    while (!dbg_.Receive(50).empty())
    {
    }
    ASSERT_EQ(200, Call(ccu_in_, "thing.service.property.set", R"({"name":"Hall"})"));
    kWorker_RunFor(300);
    ASSERT_TRUE(Await(ccu_in_, PostOf("thing.event.property.post")));
    EXPECT_EQ("", dbg_.Receive(200));
}

TEST_F(DebugServiceTest, ADebuggerThatAnswersStaysAttached)
{
    StartGateway();
    Attach();
    for (int beat = 1; beat <= 4; ++beat)
    {
        SCOPED_TRACE(beat);
        RunToHeartbeat();
        ASSERT_TRUE(kZ3DBGS_DebuggerAttached());
        JsonPtr post = Await(dbg_in_, PostOf("thing.event.property.post"));
        ASSERT_TRUE(post);
        // The debugger's reply to the heartbeat post is a sign of life.
        const std::string reply = std::string(kGatewayCode) +
                                  R"(|{"info":{"msgtype":"/thing/event/property/post_reply","productCode":"gateway_2",)" +
                                  "\"deviceCode\":\"" + kGatewayCode + "\"},\"payload\":{\"msgId\":\"" +
                                  Member(post.get(), "payload", "msgId") + "\",\"data\":{},\"code\":200}}";
        ASSERT_TRUE(dbg_.Publish(reply));
        ASSERT_TRUE(Eventually([] {
            PumpNow();
            return kZ3DBGS_HeartbeatMisses() == 0;
        }));
    }
    EXPECT_TRUE(kZ3DBGS_DebuggerAttached());
    EXPECT_FALSE(log_.Contains("detached"));
}

TEST_F(DebugServiceTest, TtsModeOneMirrorsRawSerialInputAndZeroStopsIt)
{
    StartGateway();
    Attach();
    ASSERT_EQ(200, Call(dbg_in_, "thing.service.property.set", R"({"ext_ZcbTTSMode":1})"));
    sim_.InjectRaw("raw serial text one");
    for (Channel *ch : {&dbg_in_, &ccu_in_})
    {
        JsonPtr upload = Await(*ch, UploadOf("raw serial text one"));
        ASSERT_TRUE(upload);
        EXPECT_EQ("/extend/event/msgtts/upraw", Member(upload.get(), "info", "msgtype"));
        EXPECT_EQ("gateway_2", Member(upload.get(), "info", "productCode"));
        EXPECT_EQ(kGatewayCode, Member(upload.get(), "info", "deviceCode"));
    }
    ASSERT_EQ(200, Call(dbg_in_, "thing.service.property.set", R"({"ext_ZcbTTSMode":0})"));
    kWorker_RunFor(50);
    EXPECT_FALSE(ReceivedBeforeFence(dbg_in_, ReplyTo("none"))); // what the mode 1 mirrored is in
    dbg_in_.backlog.clear();
    sim_.InjectRaw("raw serial text two");
    kWorker_RunFor(50);
    EXPECT_FALSE(ReceivedBeforeFence(dbg_in_, UploadOf(""))) << "nothing mirrored once the mode is 0";
}

TEST_F(DebugServiceTest, PrivateClusterFramesAreMirroredToTheDebugger)
{
    StartGateway();
    sim_.SendFrame(kZcbMsg_uMFGCodeSetAck, [](zcbsim::SimWriter &w) { w.U8(0).U16(0x1286); });
    kWorker_RunFor(50);
    EXPECT_TRUE(log_.Contains("no debugger attached: dropped <zvsper-uMFGCodeSetAck>{"));
    Attach();
    sim_.SendFrame(kZcbMsg_uMFGCodeSetAck, [](zcbsim::SimWriter &w) { w.U8(0).U16(0x1287); });
    JsonPtr mirror = Await(dbg_in_, UploadOf("<zvsper-uMFGCodeSetAck>{00:1287:"));
    ASSERT_TRUE(mirror) << "mirrored whatever the TTS mode";
}

// The "ip" of a search is where the gateway pushes every post: a search naming another
// host than its sender is not answered and moves nothing, however often it comes.
TEST_F(DebugServiceTest, ASearchNamingAnotherIpThanItsSenderIsRefused)
{
    StartGateway();
    Attach();
    log_.Clear();
    for (int i = 0; i < 30; ++i)
        dbg_.Search(SearchText(kGatewayCode, "127.0.0.2"));
    ASSERT_TRUE(Eventually([&] {
        PumpNow();
        return log_.Count("DBG-DISC-RECV[") == 30;
    }));
    kWorker_RunFor(50);
    EXPECT_TRUE(dbg_.Replies(200).empty());
    EXPECT_EQ("127.0.0.1", kZ3DBGS_DebuggerAddress());
    EXPECT_TRUE(Warned("debugger search from 127.0.0.1 naming ip 127.0.0.2 refused (1 so far)"));
    EXPECT_EQ(static_cast<int>(LogFloodGate::kBurst), log_.Count("naming ip 127.0.0.2 refused"))
        << "a flood of refusals is rate-limited";
    EXPECT_FALSE(log_.Contains("attached, searched from"));
    ASSERT_EQ(200, Call(ccu_in_, "thing.service.property.set", R"({"name":"Stays"})"));
    kWorker_RunFor(300);
    EXPECT_TRUE(Await(dbg_in_, PostOf("thing.event.property.post"))) << "the debugger still gets the posts";
}

// A debugger that answers its heartbeats keeps the gateway whatever another host
// searches; one that has left a heartbeat unanswered for half a period gives way.
TEST_F(DebugServiceTest, ADebuggerThatAnswersIsNotDisplacedBySearchesFromAnotherHost)
{
    DebuggerPeer other(true, "127.0.0.2");
    ASSERT_TRUE(other.Bound());
    Channel other_in{[&](int ms) { return other.Receive(ms); },
                     [&](const std::string &wire) { return other.Publish(wire); }, {}};
    const std::string other_search = SearchText(kGatewayCode, "127.0.0.2");
    StartGateway();
    Attach();
    EXPECT_FALSE(AnsweredOnce(other, other_search)) << "just attached";
    EXPECT_TRUE(Warned("debugger search from 127.0.0.2 refused: debugger(127.0.0.1) attached"));

    RunToHeartbeat();
    ASSERT_EQ(1u, kZ3DBGS_HeartbeatMisses());
    EXPECT_FALSE(AnsweredOnce(other, other_search)) << "a heartbeat not answered yet";
    JsonPtr post = Await(dbg_in_, PostOf("thing.event.property.post"));
    ASSERT_TRUE(post);
    ASSERT_TRUE(dbg_.Publish(std::string(kGatewayCode) + "|{\"info\":{\"msgtype\":\"/thing/event/property/post_reply\"},"
                             "\"payload\":{\"msgId\":\"" + Member(post.get(), "payload", "msgId") + "\",\"code\":200}}"));
    ASSERT_TRUE(Eventually([] {
        PumpNow();
        return kZ3DBGS_HeartbeatMisses() == 0;
    }));
    EXPECT_FALSE(AnsweredOnce(other, other_search)) << "the heartbeat answered";

    // Silent from now on.
    RunToHeartbeat();
    kWorker_RunFor(kDbgDisplaceAfterMs - 200);
    EXPECT_FALSE(AnsweredOnce(other, other_search)) << "not silent for long enough";
    EXPECT_EQ("127.0.0.1", kZ3DBGS_DebuggerAddress());
    kWorker_RunFor(200);
    EXPECT_EQ("search_zv_gw_ack|deviceCode=00124B0001C0FFEE;ip=127.0.0.2;protocol=tcp;result=succ",
              SearchAnswered(other, other_search));
    EXPECT_EQ("127.0.0.2", kZ3DBGS_DebuggerAddress());
    EXPECT_TRUE(Warned("debugger(127.0.0.1) detached: silent, replaced by a search from 127.0.0.2"));
    EXPECT_TRUE(Warned("debugger(127.0.0.2) attached, searched from 127.0.0.2"));
    ASSERT_TRUE(Eventually([] { return kZ3DBGS_UpstreamConnections() > 0; }));
    ASSERT_EQ(200, Call(ccu_in_, "thing.service.property.set", R"({"name":"Moved"})"));
    kWorker_RunFor(300);
    EXPECT_TRUE(Await(other_in, PostOf("thing.event.property.post")));
    while (!dbg_.Receive(50).empty())
    {
    }
    ASSERT_EQ(200, Call(ccu_in_, "thing.service.property.set", R"({"name":"Again"})"));
    kWorker_RunFor(300);
    EXPECT_TRUE(Await(other_in, PostOf("thing.event.property.post")));
    EXPECT_EQ("", dbg_.Receive(200)) << "nothing for the debugger given up";
}

// Without "--debug enable" the search socket is on 127.0.0.1 only: a maintenance tool
// on the board is answered, a search to any other address of the host is not even
// heard (127.0.0.2 stands for the LAN address here). With it, both are answered.
TEST_F(DebugServiceTest, WithoutTheDebugFlagSearchesAreHeardOnLoopbackOnly)
{
    DebuggerPeer other(false, "127.0.0.2");
    ASSERT_TRUE(other.Bound());
    StartGateway(false);
    EXPECT_TRUE(log_.Contains("debugger searches heard on 127.0.0.1:26665"));
    EXPECT_FALSE(AnsweredOnce(other, SearchText(kGatewayCode, "127.0.0.2"), "127.0.0.2"));
    EXPECT_EQ(0, log_.Count("DBG-DISC-RECV[")) << "the datagram never reached the gateway";
    EXPECT_FALSE(kZ3DBGS_DebuggerAttached());
    EXPECT_EQ(kAck, SearchAnswered(SearchText(kGatewayCode)));
}

TEST_F(DebugServiceTest, TheDebugFlagOpensTheSearchToEveryInterface)
{
    DebuggerPeer other(true, "127.0.0.2");
    ASSERT_TRUE(other.Bound());
    StartGateway(true);
    EXPECT_TRUE(log_.Contains("debugger searches heard on every interface:26665"));
    EXPECT_EQ("search_zv_gw_ack|deviceCode=00124B0001C0FFEE;ip=127.0.0.2;protocol=tcp;result=succ",
              SearchAnswered(other, SearchText(kGatewayCode, "127.0.0.2"), "127.0.0.2"));
    EXPECT_EQ("127.0.0.2", kZ3DBGS_DebuggerAddress());
}

// Senders on several threads while the debugger is attached, moved and dropped again
// and again: a send never uses a socket another thread has closed (the sanitizer build
// sees any use after release), and a send without a debugger sends nothing.
TEST_F(DebugServiceTest, SendsNeverRaceAttachAndDetach)
{
    std::atomic<bool>     stop{false};
    std::atomic<uint64_t> sent{0}, unexpected{0};
    std::vector<std::thread> senders;
    for (int i = 0; i < 3; ++i)
    {
        senders.emplace_back([&] {
            while (!stop.load())
            {
                int32_t rc = kZ3DBGS_SendToDebugger(R"({"info":{},"payload":{}})");
                if (rc != 0 && rc != 152)
                    unexpected.fetch_add(1);
                sent.fetch_add(1);
            }
        });
    }
    const auto end = SteadyClock::now() + std::chrono::milliseconds(500);
    int        moves = 0;
    while (SteadyClock::now() < end)
    {
        kDbgAttach(moves % 2 == 0 ? "127.0.0.1" : "127.0.0.3", "127.0.0.1");
        kDbgDetach("test");
        ++moves;
    }
    stop.store(true);
    for (std::thread &t : senders)
        t.join();
    EXPECT_GT(moves, 10);
    EXPECT_GT(sent.load(), 100u);
    EXPECT_EQ(0u, unexpected.load());
    EXPECT_FALSE(kZ3DBGS_HasUpstream());
    EXPECT_EQ(0, kZ3DBGS_SendToDebugger("{}")) << "detached: nothing sent";
    EXPECT_EQ(-200, kZ3DBGS_SendToDebugger(nullptr));
}

} // namespace
