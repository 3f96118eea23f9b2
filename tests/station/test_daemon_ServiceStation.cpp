// The service station in a whole gateway started in station mode 0 on driven time, with
// the simulated coprocessor in process and a CCU bound to the fixed ports of 127.0.0.1
// on real nanomsg sockets: what the CCU receives for its requests and for the device
// manager's events, the join window, deferred replies, the module loop's timing, and
// the faults mended on the way (failed counts, refused saves, a full reply list).
//
// The gateway only moves when the test pumps it; the sockets carry their traffic on
// nanomsg's own threads, so waits for the CCU's side are bounded in real time, and the
// driven clock moves by a millisecond at a time only while something is due.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <sqlite3.h>
#include <string>
#include <vector>

#include "../ccu/CcuTestPeer.hpp"
#include "ZcbSim.hpp"
#include "ccu/CcuLink.hpp"
#include "ccu/Envelope.hpp"
#include "ccu/ThingIntake.hpp"
#include "devices/Database.hpp"
#include "devices/DeviceManager.hpp"
#include "runtime/Clock.hpp"
#include "runtime/CommonUtils.hpp"
#include "runtime/Log.hpp"
#include "runtime/Result.hpp"
#include "runtime/Worker.hpp"
#include "screens/ScreenLink.hpp"
#include "identity/GatewayIdentity.hpp"
#include "station/ServiceStation.hpp"
#include "station/StationStartUp.hpp"
#include "station/StationWiring.hpp"
#include "station/DeviceAccess.hpp"
#include "station/ThingMessageBuilders.hpp"
#include "support/SystemFixture.hpp"
#include "support/TestSupport.hpp"
#include "zcb/MsgDriver.hpp"
#include "zcb/ZcbMsg.hpp"
#include "zigbee/StandardSupport.hpp"

namespace {

using namespace ccutest;
using SteadyClock = std::chrono::steady_clock;

// The one device the tests join by default; its code is the 64-bit address as 16 upper-case hex
// digits, and the short address and product id come back in leave requests and posts. JoinDevice
// shifts the short address by how far another address lies from this one.
constexpr uint64_t    kDeviceIeee    = 0x00158D0000A1B2C3ULL;
constexpr const char *kDeviceCode    = "00158D0000A1B2C3";
constexpr uint16_t    kDeviceShort   = 0x3C4D;
constexpr uint32_t    kDevicePid     = 10301;
constexpr const char *kDeviceProduct = "10301";

using Match = std::function<bool(const cJSON *envelope)>;

// The envelope's payload time is a decimal string of wall milliseconds; std::stoull throws on text
// that does not start with a digit, so a post without a readable time fails the test instead of
// reading as zero.
uint64_t TimeOf(const cJSON *envelope) { return std::stoull(Member(envelope, "payload", "time")); }

// -1 stands for a missing code and also for a code that is not a JSON number, so a reply carrying
// "200" as text never passes for 200. CallGateway uses the same -1 when no reply came at all.
int CodeOf(const cJSON *envelope)
{
    const cJSON *code = cJSON_GetObjectItem(cJSON_GetObjectItem(envelope, "payload"), "code");
    return cJSON_IsNumber(code) ? code->valueint : -1;
}

// cJSON_GetObjectItem returns null for a null object, so an envelope without a payload gives null
// here rather than crashing; callers that print or walk the data rely on a reply having been found
// first.
const cJSON *DataOf(const cJSON *envelope)
{
    return cJSON_GetObjectItem(cJSON_GetObjectItem(envelope, "payload"), "data");
}

// msg_id is captured by value because the matcher outlives the caller's string, as in
// ReplyTo(Send(...)) where Send's result is a temporary. Only messages whose msgtype ends in
// "_reply" match, so a request the gateway echoes or forwards with the same msgId is never taken
// for its answer.
Match ReplyTo(const std::string &msg_id)
{
    return [msg_id](const cJSON *e) {
        std::string msgtype = Member(e, "info", "msgtype");
        return msgtype.ends_with("_reply") && Member(e, "payload", "msgId") == msg_id;
    };
}

// A post of `method` about the thing `device_code` names in info or in params.
Match PostOf(const std::string &method, const std::string &device_code = kGatewayCode)
{
    // A topology post names the gateway in info and the device in params (the switch's
    // thing.topo.add carries the gateway code in info and the switch's code in params), while a
    // property or status post names the device in info; either place matches.
    return [method, device_code](const cJSON *e) {
        if (Member(e, "payload", "method") != method)
            return false;
        const cJSON *code = cJSON_GetObjectItem(Params(e), "deviceCode");
        return Member(e, "info", "deviceCode") == device_code ||
               (cJSON_IsString(code) && device_code == code->valuestring);
    };
}

// "thing.service.property.set" -> "/thing/service/property/set"
std::string TopicOf(const std::string &method)
{
    // Every dot becomes a slash, so "thing.topo.change" becomes "/thing/topo/change"; RequestText
    // uses this as the msgtype, as the CCU writes it.
    std::string topic = "/" + method;
    for (char &c : topic)
        c = c == '.' ? '/' : c;
    return topic;
}

// 512 device rows written in one transaction (saving them one by one would cost 512
// synchronous commits).
bool FillDeviceTable(const std::string &path, int rows)
{
    // The gateway's own database code creates the file and its tables, so the insert below finds
    // z3_logic_devices; that connection is closed again before the file is opened directly,
    // leaving the rows for StartGateway to find.
    if (kZDB_Init(path.c_str(), rows) != 0)
        return false;
    kZDB_Deinit();
    sqlite3 *db = nullptr;
    // sqlite3_open can hand back a connection even when it fails, so it is closed on that path
    // too.
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK)
    {
        sqlite3_close(db);
        return false;
    }
    // The recursive common table expression yields i = 1 up to rows, and each row's address is
    // 0x00158D0001000000 + i printed as 16 hex digits: i = 1 gives "00158D0001000001" and i = 512
    // gives "00158D0001000200". None of them collides with kDeviceIeee. Each row has endpoint 1
    // and type 'switch'.
    std::string sql = "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                      std::to_string(rows) +
                      ") INSERT INTO z3_logic_devices (ieee_addr, endpoint, strPtype) "
                      "SELECT printf('%016X', 0x00158D0001000000 + i), 1, 'switch' FROM n";
    // The whole insert is one statement and therefore one implicit transaction, however many rows
    // it writes.
    bool ok = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_close(db);
    return ok;
}

// Fixture for one whole gateway per test: each test starts it with StartGateway, drives its
// workers by pumping the driven clock, and reads what the CCU peer receives. backlog_ holds
// envelopes already received that no wait has claimed yet, so a wait for one message never throws
// away another.
class ServiceStationTest : public SystemFixture
{
protected:
    // The CCU peer must be bound before start-up so the gateway's upstream connection has
    // something to reach. db_path_ is only a default; the join-window test points it at a fresh
    // file before each start.
    void SetUp() override
    {
        SystemFixture::SetUp();
        ASSERT_TRUE(ccu_.Bound());
        ASSERT_EQ(0, sim_.StartInProcess());
        db_path_ = dir_.File("gw.db");
    }

    GatewayOptions Options() const
    {
        // snprintf into the fixed-size option arrays cuts an over-long path short and always ends
        // it with a terminator; every path lies in the test's own temporary folder, and the serial
        // port is the simulator's slave side.
        GatewayOptions o;
        kZ3GWSS_DefaultOptions(o);
        snprintf(o.db_path, sizeof o.db_path, "%s", db_path_.c_str());
        snprintf(o.uart_port, sizeof o.uart_port, "%s", sim_.SlavePath().c_str());
        snprintf(o.gateway_config_path, sizeof o.gateway_config_path, "%s", dir_.File("zv_gw_cfg.json").c_str());
        snprintf(o.device_def_path, sizeof o.device_def_path, "%s", dir_.File("zv_device_def.json").c_str());
        return o;
    }

    // Start-up in station mode 0, then both CCU channels proven to work.
    void StartGateway()
    {
        // The two wall readings bracket start-up, so a post scheduled a fixed delay after start
        // must carry a time between wall_before_ plus the delay and wall_after_ plus the delay and
        // one loop tick.
        wall_before_ = kClock_WallMs();
        kZ3GWSS_StartUp(Options(), 0, 3);
        wall_after_ = kClock_WallMs();
        // The probe requests below only make sense once the gateway holds an upstream connection
        // to the CCU peer.
        ASSERT_TRUE(Eventually([] { return kZ3CCUS_UpstreamConnections() > 0; }));
        ASSERT_TRUE(SyncSubscription());
        // The clock's numbers are seeded in tests, so this holds every run; the tests
        // that look for the absence of a gateway post rely on it.
        EXPECT_GE(kZ3GWSS_NextReportMs(), kClock_NowMs() + 10000) << "the first periodic report falls into the test";
    }

    // Everything start-up brought up is stopped; the simulator stays plugged in, the
    // clock runs on.
    void StopGateway()
    {
        // Stops the station first, then the CCU link and virtual devices, resets intake, builders,
        // device manager, service station and driver, and closes the database. The same database
        // file stays on disk, so a following StartGateway reads back what this run saved. The
        // backlog is cleared so envelopes from this run cannot satisfy waits in the next.
        kZ3GWSS_StationStop();
        kZ3CCUS_Deinit();
        KTM_VirtualDeviceDeinit();
        kZ3CCUS_IntakeReset();
        kZ3GWSS_BuildersReset();
        kZDM_Stop();
        kZDM_Reset();
        kZSS_Reset();
        kZZcbDri_Reset();
        kZDB_Deinit();
        backlog_.clear();
    }

    // Runs what is due within the next millisecond. A worker ticks at most once per
    // millisecond of the driven clock, so a frozen clock would stall the receive path;
    // the clock moves only when something was due.
    static void PumpNow()
    {
        // Each pass runs every task due up to one millisecond past now; kWorker_RunNext keeps
        // returning true while it found work, so a task that schedules another within that
        // millisecond is run in the same call.
        const uint64_t limit = kClock_NowMs() + 1;
        while (kWorker_RunNext(limit))
        {
        }
    }

    // The first envelope the CCU received that matches, taken out of what was received
    // so far; the gateway is pumped while the test waits. Null after bound_ms.
    JsonPtr Await(const Match &want, int bound_ms = 5000)
    {
        // The deadline is in real time because the CCU's side of the sockets runs on nanomsg's
        // threads, not on the driven clock. Each round first searches the backlog, so an envelope
        // that arrived while the test waited for something else is still found, and the first
        // match is taken out so the same envelope is never returned twice.
        const auto deadline = SteadyClock::now() + std::chrono::milliseconds(bound_ms);
        for (;;)
        {
            for (auto it = backlog_.begin(); it != backlog_.end(); ++it)
            {
                if (want(it->get()))
                {
                    JsonPtr found = std::move(*it);
                    backlog_.erase(it);
                    return found;
                }
            }
            if (SteadyClock::now() >= deadline)
                return nullptr;
            PumpNow();
            // A short receive wait; an empty string means nothing arrived in it, and the loop goes
            // round to pump the gateway again.
            std::string wire = ccu_.Receive(2);
            if (wire.empty())
                continue;
            std::string topic;
            // Every message the gateway sends to the CCU must be on the topic of the gateway's own
            // code; a malformed one fails the test, but the wait goes on for the others.
            JsonPtr     envelope = EnvelopeOf(wire, &topic);
            EXPECT_TRUE(envelope) << wire;
            EXPECT_EQ(kGatewayCode, topic);
            if (envelope)
                backlog_.push_back(std::move(envelope));
        }
    }

    // Whether a matching envelope is among those received before the reply to a request
    // sent now (a channel keeps its order, so nothing sent earlier is still on its way).
    bool ReceivedBeforeFence(const Match &want)
    {
        // A name get that the gateway always answers 200. Because a channel keeps its order, once
        // its reply is in, everything the gateway sent before it is already in the backlog. Only
        // the fence reply is removed; matching envelopes stay for later waits.
        std::string fence = Send(kGatewayProductCode, kGatewayCode, "thing.service.property.get", R"({"name":""})");
        EXPECT_TRUE(Await(ReplyTo(fence))) << "no reply to the fence";
        for (const JsonPtr &e : backlog_)
        {
            if (want(e.get()))
                return true;
        }
        return false;
    }

    // Publishes a request as the CCU writes it; its msgId. Without params_json the
    // envelope has no params.
    std::string Send(const char *product, const char *device, const std::string &method, const char *params_json,
                     std::string msg_id = "")
    {
        // Ids run "ccu-1", "ccu-2" and so on within a test, so ReplyTo never mistakes one
        // request's reply for another's.
        if (msg_id.empty())
            msg_id = "ccu-" + std::to_string(++requests_);
        // The wire format is the topic (the gateway's code), a '|', then the JSON text.
        EXPECT_TRUE(ccu_.Publish(std::string(kGatewayCode) + "|" +
                                 RequestText(product, device, method, params_json, msg_id)));
        return msg_id;
    }

    // A request envelope as the CCU writes it. Without params_json it has no params.
    static std::string RequestText(const char *product, const char *device, const std::string &method,
                                   const char *params_json, const std::string &msg_id)
    {
        // For method "thing.service.property.get" and params {"name":""} this gives
        // {"info":{"msgtype":"/thing/service/property/get","productCode":...,"deviceCode":...},"payload":{"msgId":"ccu-1","version":"1.0","params":{"name":""},"time":"1","method":"thing.service.property.get"}}.
        // The time is always "1", and the text is joined without escaping, so the arguments must
        // already be valid inside JSON.
        return std::string("{\"info\":{\"msgtype\":\"") + TopicOf(method) + "\",\"productCode\":\"" + product +
               "\",\"deviceCode\":\"" + device + "\"},\"payload\":{\"msgId\":\"" + msg_id + "\",\"version\":\"1.0\"," +
               (params_json != nullptr ? std::string("\"params\":") + params_json + "," : "") +
               "\"time\":\"1\",\"method\":\"" + method + "\"}}";
    }

    // A gateway request and its reply's code (-1 without a reply); the reply in *reply.
    int CallGateway(const std::string &method, const char *params_json, JsonPtr *reply = nullptr)
    {
        // Waits for the reply under its default bound; no reply within it gives -1 and leaves
        // *reply null.
        JsonPtr got = Await(ReplyTo(Send(kGatewayProductCode, kGatewayCode, method, params_json)));
        int     code = got ? CodeOf(got.get()) : -1;
        if (reply != nullptr)
            *reply = std::move(got);
        return code;
    }

    // Probes until one is answered (the subscription is live), then a fence: every probe
    // reply comes before the fence's, so none is left behind.
    bool SyncSubscription()
    {
        // Up to 200 probes, each awaited for 25 ms of real time, all under the msgId "sync-probe",
        // so a late answer to an earlier probe also proves the subscription live. The fence with a
        // fresh id that follows ensures every probe reply still in flight has arrived; those
        // replies are then erased so broad matchers in later tests cannot pick them up.
        bool live = false;
        for (int i = 0; i < 200 && !live; ++i)
        {
            Send(kGatewayProductCode, kGatewayCode, "thing.service.property.get", "{}", "sync-probe");
            live = Await(ReplyTo("sync-probe"), 25) != nullptr;
        }
        if (!live || !Await(ReplyTo(Send(kGatewayProductCode, kGatewayCode, "thing.service.property.get", "{}"))))
            return false;
        std::erase_if(backlog_, [](const JsonPtr &e) { return ReplyTo("sync-probe")(e.get()); });
        return true;
    }

    // A device joins (the interview's event 1): listed, stored and announced.
    JsonPtr JoinDevice(uint64_t ieee = kDeviceIeee, const char *product_type = "switch")
    {
        // A joined logical device as the interview hands it over. For kScreen, 0x...B2D0, the
        // short address is 0x3C4D + 0x0D = 0x3C5A. The cached properties per endpoint ("1"
        // PowerSwitch_1 = 1, "2" PowerSwitch_2 = 0) are what later gets and snapshots answer
        // without asking the device. soft_ver 0x123 is posted as "1.2.3". The result is the
        // thing.topo.add post whose params name this device, or null if none came.
        LogicDevice device;
        device.ieee_addr  = ieee;
        device.endpoint   = 1;
        device.short_addr = static_cast<uint16_t>(kDeviceShort + (ieee - kDeviceIeee));
        device.soft_ver   = 0x123;
        device.product_id = kDevicePid;
        snprintf(device.strPtype, sizeof device.strPtype, "%s", product_type);
        device.prop.reset(cJSON_Parse(R"({"1":{"PowerSwitch_1":1},"2":{"PowerSwitch_2":0}})"));
        EXPECT_EQ(0, Z3SS_PushEvent(kZssEvent_Joined, std::move(device)));
        return Await(PostOf("thing.topo.add", kZ3GWSS_DeviceCodeText(ieee)));
    }

    // Captures the gateway's log lines for Contains and Count checks; Clear starts a fresh count
    // within a test.
    LogCapture               log_;
    CcuPeer                  ccu_;
    TempDir                  dir_;
    std::string              db_path_;
    uint64_t                 wall_before_ = 0;
    uint64_t                 wall_after_  = 0;
    std::vector<JsonPtr>     backlog_;
    // Counter behind the generated msgIds; it is never reset within a test, so ids stay unique
    // across restarts.
    int                      requests_ = 0;
};

TEST_F(ServiceStationTest, AnnouncesItselfAboutOneSecondAfterStart)
{
    StartGateway();
    // Checked right after start: the announcement is due about a second later, and the driven
    // clock has not moved that far yet.
    EXPECT_FALSE(ReceivedBeforeFence(PostOf("thing.topo.add"))) << "not before its second";
    // Runs the workers over 1100 driven milliseconds, past the announcement's due time.
    kWorker_RunFor(1100);
    JsonPtr add = Await(PostOf("thing.topo.add"));
    ASSERT_TRUE(add);
    EXPECT_EQ("/thing/topo/add", Member(add.get(), "info", "msgtype"));
    EXPECT_EQ("gateway_2", Member(add.get(), "info", "productCode"));
    EXPECT_EQ(kGatewayCode, Member(add.get(), "info", "deviceCode"));
    const cJSON *scene = cJSON_GetObjectItem(Params(add.get()), "sceneSupport");
    ASSERT_TRUE(cJSON_IsString(scene));
    EXPECT_STREQ("1", scene->valuestring);
    // The mac is the gateway code "00124B0001C0FFEE" written as colon-separated byte pairs.
    EXPECT_STREQ("00:12:4B:00:01:C0:FF:EE", cJSON_GetObjectItem(Params(add.get()), "mac")->valuestring);
    // The announcement's wall time lies between the start-up bracket plus 1000 ms and that plus
    // one loop tick.
    EXPECT_GE(TimeOf(add.get()), wall_before_ + 1000);
    EXPECT_LE(TimeOf(add.get()), wall_after_ + 1000 + kStationLoopTickMs);
    // The log text is matched exactly as the gateway writes it, spelling included.
    EXPECT_TRUE(log_.Contains("Z3GW sevice station incoming message handle Task Started.\n"));
    EXPECT_TRUE(log_.Contains("Z3GW sevice station module loop Task Started.\n"));
}

TEST_F(ServiceStationTest, PropertyGetAnswersTheStatesAsBooleans)
{
    StartGateway();
    // Sets the two states to different values first, so the get below shows one true and one
    // false.
    ASSERT_EQ(200, CallGateway("thing.service.property.set", R"({"WhiteListState":1,"OnlineDetectionState":0})"));
    JsonPtr reply;
    // Nine keys are asked for; sceneSupport with null is not asked for, so eight come back, in the
    // gateway's own order rather than the request's.
    ASSERT_EQ(200, CallGateway("thing.service.property.get",
                               R"({"ext_ZcbTTSMode":"","version":"","mac":"","sn":"","name":"",
                                   "OnlineDetectionState":"","WhiteListState":"","NetChannelState":"","sceneSupport":null})",
                               &reply));
    const cJSON *data = DataOf(reply.get());
    const char  *in_order[] = {"NetChannelState", "WhiteListState", "OnlineDetectionState", "name", "sn",
                               "mac",             "version",        "ext_ZcbTTSMode"};
    // The size is asserted before walking child and next, so the walk cannot step past the last
    // member.
    ASSERT_EQ(static_cast<int>(std::size(in_order)), cJSON_GetArraySize(data));
    const cJSON *item = data->child;
    for (const char *key : in_order)
    {
        EXPECT_STREQ(key, item->string);
        item = item->next;
    }
    // In get replies the states are JSON booleans; NetChannelState is false because no join window
    // is open yet.
    EXPECT_TRUE(cJSON_IsFalse(cJSON_GetObjectItem(data, "NetChannelState")));
    EXPECT_TRUE(cJSON_IsTrue(cJSON_GetObjectItem(data, "WhiteListState")));
    EXPECT_TRUE(cJSON_IsFalse(cJSON_GetObjectItem(data, "OnlineDetectionState")));
    EXPECT_STREQ("New_GW", cJSON_GetObjectItem(data, "name")->valuestring);
    EXPECT_STREQ(kGatewayCode, cJSON_GetObjectItem(data, "sn")->valuestring);
    EXPECT_STREQ("00:12:4B:00:01:C0:FF:EE", cJSON_GetObjectItem(data, "mac")->valuestring);
    EXPECT_STREQ("0.1.8_0.2.1", cJSON_GetObjectItem(data, "version")->valuestring);
    EXPECT_TRUE(cJSON_IsNumber(cJSON_GetObjectItem(data, "ext_ZcbTTSMode")));

    // Every key must be answered for a 200; the ones that were are in the data.
    struct Case
    {
        const char *params;
        int         code;
        const char *data;
    };
    // An unknown key makes the code 999, but the known ones asked for are still in the data. Keys
    // are matched whatever their case ("NAME" answers name), sceneSupport answers 1 as a number,
    // and null keys are left out of both the question and the answer.
    const Case cases[] = {
        {R"({"name":"","other":""})", 999, R"({"name":"New_GW"})"},
        {R"({"NAME":0,"sceneSupport":""})", 200, R"({"name":"New_GW","sceneSupport":1})"}, // keys of any case
        {R"({"name":null,"other":null})", 200, "{}"}, // null keys are not asked for
        {R"({})", 200, "{}"},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.params);
        ASSERT_EQ(c.code, CallGateway("thing.service.property.get", c.params, &reply));
        // The data printed unformatted, so key order and value types are compared exactly.
        JsonText text(cJSON_PrintUnformatted(DataOf(reply.get())));
        EXPECT_STREQ(c.data, text.get());
    }

    // The window open: true; and the property post reports the states as numbers.
    kZSS_PermitJoining(120);
    ASSERT_EQ(200, CallGateway("thing.service.property.get", R"({"NetChannelState":0})", &reply));
    EXPECT_TRUE(cJSON_IsTrue(cJSON_GetObjectItem(DataOf(reply.get()), "NetChannelState")));
    // The opening changes a state, and the post that follows within 300 driven milliseconds
    // carries WhiteListState as the number 1, not as a boolean.
    kWorker_RunFor(300);
    JsonPtr post = Await(PostOf("thing.event.property.post"));
    ASSERT_TRUE(post);
    EXPECT_TRUE(cJSON_IsNumber(cJSON_GetObjectItem(Params(post.get()), "WhiteListState")));
    EXPECT_EQ(1, cJSON_GetObjectItem(Params(post.get()), "WhiteListState")->valueint);
}

TEST_F(ServiceStationTest, NameSetIsAnsweredPostedAfter200MsAndSurvivesARestart)
{
    StartGateway();
    // The set's wall time before and after the reply bracket the post, which is due 200 ms after
    // the set: at least asked + 200, at most answered + 200 + one loop tick.
    const uint64_t asked = kClock_WallMs();
    ASSERT_EQ(200, CallGateway("thing.service.property.set", R"({"name":"Kitchen"})"));
    const uint64_t answered = kClock_WallMs();
    // Checked before the clock moves, so a post sent together with the reply would fail here.
    EXPECT_FALSE(ReceivedBeforeFence(PostOf("thing.event.property.post"))) << "not at once";
    kWorker_RunFor(300);
    JsonPtr post = Await(PostOf("thing.event.property.post"));
    ASSERT_TRUE(post);
    EXPECT_EQ("/thing/event/property/post", Member(post.get(), "info", "msgtype"));
    EXPECT_EQ("gateway_2", Member(post.get(), "info", "productCode"));
    EXPECT_STREQ("Kitchen", cJSON_GetObjectItem(Params(post.get()), "name")->valuestring);
    EXPECT_STREQ(kGatewayCode, cJSON_GetObjectItem(Params(post.get()), "sn")->valuestring);
    EXPECT_GE(TimeOf(post.get()), asked + 200);
    EXPECT_LE(TimeOf(post.get()), answered + 200 + kStationLoopTickMs);

    // The same name and unchanged states post nothing.
    ASSERT_EQ(200, CallGateway("thing.service.property.set", R"({"name":"Kitchen","WhiteListState":0})"));
    kWorker_RunFor(300);
    EXPECT_FALSE(ReceivedBeforeFence(PostOf("thing.event.property.post")));

    // A stop and a start on the same database file: the name comes back from storage, not from
    // memory.
    StopGateway();
    StartGateway();
    JsonPtr reply;
    ASSERT_EQ(200, CallGateway("thing.service.property.get", R"({"name":""})", &reply));
    EXPECT_STREQ("Kitchen", cJSON_GetObjectItem(DataOf(reply.get()), "name")->valuestring);
}

TEST_F(ServiceStationTest, TtsModeChangesSendTheCoprocessorSetting)
{
    StartGateway();
    struct Step
    {
        int         mode;
        const char *frame; // sent for the change, or nullptr
    };
    // Mode 1 sends the coprocessor setting with {1}; asking for 1 again sends nothing; 0 sends
    // {0}. Each step still posts the mode.
    const Step steps[] = {{1, "<zvsper-dG1SetReq>{1}"}, {1, nullptr}, {0, "<zvsper-dG1SetReq>{0}"}};
    // Start-up's own setting first.
    ASSERT_TRUE(sim_.WaitForDelivered(kZcbMsg_dG1SetReq, 1, std::chrono::milliseconds(2000)));
    for (const Step &step : steps)
    {
        SCOPED_TRACE(step.mode);
        const size_t before = sim_.CountDelivered(kZcbMsg_dG1SetReq);
        std::string  params = "{\"ext_ZcbTTSMode\":" + std::to_string(step.mode) + "}";
        ASSERT_EQ(200, CallGateway("thing.service.property.set", params.c_str()));
        kWorker_RunFor(300);
        std::vector<zcbsim::ReceivedFrame> frames = sim_.DeliveredOf(kZcbMsg_dG1SetReq);
        if (step.frame != nullptr)
        {
            // Exactly one new frame, and its text is the expected one.
            ASSERT_EQ(before + 1, frames.size());
            EXPECT_EQ(step.frame, frames.back().text);
        }
        else
            EXPECT_EQ(before, frames.size());
        JsonPtr post = Await(PostOf("thing.event.property.post"));
        ASSERT_TRUE(post) << "posted whether or not the mode changed";
        EXPECT_EQ(step.mode, cJSON_GetObjectItem(Params(post.get()), "ext_ZcbTTSMode")->valueint);
        // The gateway's own record of the mode follows the request whether or not a frame was
        // sent.
        EXPECT_EQ(step.mode, kZ3GWSS_ZcbTtsMode());
    }
}

TEST_F(ServiceStationTest, GatewayMethodsAndTheirCodes)
{
    StartGateway();
    struct Case
    {
        const char *method;
        const char *params;
        int         code;
    };
    const Case cases[] = {
        {"thing.service.property.set", nullptr, 202},
        {"thing.service.property.get", nullptr, 202},
        {"thing.service.property.set", R"({"name":5})", 202},
        {"thing.service.property.set", R"({"NetChannelState":"1","name":"Refused"})", 202},
        {"thing.service.property.set", R"({"name":null,"WhiteListState":null})", 202}, // nothing to set
        {"thing.service.restoreFactory", "{}", 200},
        {"thing.service.addWhiteList", "{}", 200},
        {"thing.service.deleteWhiteList", "{}", 200},
        {"thing.service.getWhiteList", "{}", 200},
        {"thing.service.cloudStatus", R"({"status":0})", 200},
        {"thing.service.addScene", R"({"sceneId":"s1","actions":[]})", 200},
        {"thing.service.updateScene", R"({"sceneId":"s1","actions":[]})", 200},
        {"thing.service.addScene", R"({"actions":[]})", 202},
        {"thing.service.deleteScene", R"({"sceneId":"s1"})", 200},
        {"thing.service.executeScene", R"({"sceneId":"s1"})", 200},
        {"thing.topo.change", R"({"changeType":2,"devices":[{"deviceCode":"00158D0000A1B2C3"}]})", 200},
        {"thing.service.property.Set", "{}", 201},
        {"thing.service.reboot", "{}", 201},
        {"extend.service.snap.get", "{}", 200}, // "/extend/" msgtype: the debug methods
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(std::string(c.method) + " " + (c.params != nullptr ? c.params : "(no params)"));
        EXPECT_EQ(c.code, CallGateway(c.method, c.params));
    }
    // The refused set carrying "Refused" as a name left the default name in place.
    EXPECT_EQ("New_GW", kZ3GWSS_GatewayName()) << "a refused set applies nothing";
    // None of the cases opened the join window.
    EXPECT_EQ(0, kZSS_IsJoining());
    // The restore-factory log line ends in "\r\n", unlike the station's other lines.
    EXPECT_TRUE(log_.Contains("Gateway restore factory now!!!\r\n"));
    EXPECT_FALSE(ReceivedBeforeFence(PostOf("thing.topo.add"))) << "cloudStatus 0 announces nothing";

    // Status 1 brings the announcement at once, without the driven clock moving.
    ASSERT_EQ(200, CallGateway("thing.service.cloudStatus", R"({"status":1})"));
    EXPECT_TRUE(Await(PostOf("thing.topo.add"))) << "cloudStatus 1 announces the gateway at once";
}

TEST_F(ServiceStationTest, OnlyRequestsOnItsOwnTopicAreAnswered)
{
    StartGateway();
    // Two envelopes that are not JSON at all: a cut-off one and plain text. Both are refused with
    // -302 and get no reply.
    ASSERT_TRUE(ccu_.Publish(std::string(kGatewayCode) + "|{\"info\":{\"msgtype\":"));
    ASSERT_TRUE(ccu_.Publish(std::string(kGatewayCode) + "|not json at all"));
    // A request on another gateway's topic; msgId "foreign" never appears in the log, so it is
    // dropped before the gateway reads it.
    ASSERT_TRUE(ccu_.Publish("0000000000000001|" + Request("0000000000000001", "foreign")));
    // Replies sent by the CCU are handled as responses (the RSP log line) and never answered in
    // turn.
    ASSERT_TRUE(ccu_.Publish(std::string(kGatewayCode) +
                             R"(|{"info":{"msgtype":"/thing/topo/add_reply","productCode":"gateway_2",
                                 "deviceCode":"00124B0001C0FFEE"},"payload":{"msgId":"ccu-reply","data":{},"code":200}})"));
    ASSERT_TRUE(ccu_.Publish(std::string(kGatewayCode) + "|" +
                             R"({"info":{"msgtype":"/thing/event/property/post_reply","productCode":"10301",
                                 "deviceCode":"00158D0000A1B2C3"},"payload":{"msgId":"ccu-reply-2","data":{},"code":200}})"));
    // A valid request after the bad ones is still answered 200, so none of them stopped the
    // handler.
    std::string after = Send(kGatewayProductCode, kGatewayCode, "thing.service.property.get", R"({"name":""})");
    JsonPtr     reply = Await(ReplyTo(after));
    ASSERT_TRUE(reply) << "the request after the invalid ones is answered";
    EXPECT_EQ(200, CodeOf(reply.get()));
    EXPECT_FALSE(ReceivedBeforeFence([](const cJSON *e) {
        std::string id = Member(e, "payload", "msgId");
        return id == "foreign" || id == "ccu-reply" || id == "ccu-reply-2";
    }));
    EXPECT_EQ(2, log_.Count("envelope refused(-302)"));
    EXPECT_TRUE(log_.Contains("INM-Handle[RSP]: msgtype(/thing/topo/add_reply)"));
    EXPECT_FALSE(log_.Contains("msgId(foreign)"));
}

TEST_F(ServiceStationTest, JoinedDeviceIsAnnouncedAndTheCcuRemovesIt)
{
    StartGateway();
    JsonPtr add = JoinDevice();
    ASSERT_TRUE(add);
    EXPECT_EQ("gateway_2", Member(add.get(), "info", "productCode"));
    EXPECT_EQ(kGatewayCode, Member(add.get(), "info", "deviceCode"));
    const cJSON *params = Params(add.get());
    EXPECT_STREQ(kDeviceCode, cJSON_GetObjectItem(params, "deviceCode")->valuestring);
    EXPECT_STREQ(kDeviceProduct, cJSON_GetObjectItem(params, "productCode")->valuestring);
    EXPECT_STREQ("00:15:8D:00:00:A1:B2:C3", cJSON_GetObjectItem(params, "mac")->valuestring);
    EXPECT_STREQ("1.2.3", cJSON_GetObjectItem(params, "version")->valuestring);
    // The join stored exactly one device row.
    EXPECT_EQ(1, kZDB_Count("z3_logic_devices"));

    // One listed device and one the gateway does not know. The reply lists a deviceCode member for
    // each, in request order, the unknown one included.
    JsonPtr reply = Await(ReplyTo(Send(kGatewayProductCode, kGatewayCode, "thing.topo.change",
                                       R"({"changeType":1,"devices":[{"deviceCode":"00158D0000A1B2C3"},
                                           {"deviceCode":"00158D00000000FF"}]})")));
    ASSERT_TRUE(reply);
    EXPECT_EQ(200, CodeOf(reply.get()));
    std::vector<std::string> codes;
    for (const cJSON *item = DataOf(reply.get())->child; item != nullptr; item = item->next)
    {
        EXPECT_STREQ("deviceCode", item->string);
        codes.push_back(item->valuestring);
    }
    EXPECT_EQ((std::vector<std::string>{kDeviceCode, "00158D00000000FF"}), codes);

    JsonPtr removed = Await(PostOf("thing.topo.delete", kDeviceCode));
    ASSERT_TRUE(removed);
    EXPECT_EQ("/thing/topo/delete", Member(removed.get(), "info", "msgtype"));
    EXPECT_EQ("gateway_2", Member(removed.get(), "info", "productCode"));
    EXPECT_EQ(kGatewayCode, Member(removed.get(), "info", "deviceCode"));
    EXPECT_STREQ(kDeviceProduct, cJSON_GetObjectItem(Params(removed.get()), "productCode")->valuestring);

    // Only the listed device gets a leave request; its payload holds the address and the short
    // address 3C4D, compared after upper-casing because the hex case in the payload is not fixed.
    ASSERT_TRUE(sim_.WaitForDelivered(kZcbMsg_dLeaveReq, 1, std::chrono::milliseconds(2000)));
    std::vector<zcbsim::ReceivedFrame> leaves = sim_.DeliveredOf(kZcbMsg_dLeaveReq);
    ASSERT_EQ(1u, leaves.size()) << "the unknown deviceCode is not told to leave";
    std::string payload = leaves[0].payload;
    for (char &c : payload)
        c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    EXPECT_NE(std::string::npos, payload.find(kDeviceCode)) << leaves[0].text;
    EXPECT_NE(std::string::npos, payload.find("3C4D")) << leaves[0].text;
    // After removal the device is neither in the manager's list nor in the stored rows.
    EXPECT_EQ(kZ3ErrNotFound, kZDM_FindByIeee(kDeviceIeee, nullptr));
    EXPECT_EQ(0, kZDB_Count("z3_logic_devices"));
    EXPECT_TRUE(log_.Contains("Z3GW remove device deviceCode(00158D0000A1B2C3).\n"));
}

// A wall screen is removed through the virtual device link, never told to leave by
// Zigbee; with no screen connected to hear it the removal is not reported done.
TEST_F(ServiceStationTest, AVirtualDeviceIsRemovedThroughItsLink)
{
    StartGateway();
    // Type "VirtualDevice" takes the screen path; its short address is 0x3C5A, as JoinDevice
    // computes it.
    constexpr uint64_t kScreen = 0x00158D0000A1B2D0ULL;
    ASSERT_TRUE(JoinDevice(kScreen, "VirtualDevice"));
    JsonPtr reply = Await(ReplyTo(Send(kGatewayProductCode, kGatewayCode, "thing.topo.change",
                                       R"({"changeType":1,"devices":[{"deviceCode":"00158D0000A1B2D0"}]})")));
    ASSERT_TRUE(reply);
    // The reply code is the CCU mapping of kZ3ErrFull, though the delete post still goes out
    // below.
    EXPECT_EQ(kZ3CCUS_ReplyCodeOf(kZ3ErrFull), CodeOf(reply.get()));
    EXPECT_TRUE(Await(PostOf("thing.topo.delete", "00158D0000A1B2D0")));
    EXPECT_TRUE(log_.Contains("device(00158D0000A1B2D0) removed, but its leave request failed(-901)"));
    // Even 100 ms later nothing has been sent to the coprocessor to make the screen leave.
    kWorker_RunFor(100);
    EXPECT_EQ(0u, sim_.CountDelivered(kZcbMsg_dLeaveReq));
}

TEST_F(ServiceStationTest, DeviceRequestsWithoutAListedDeviceOrServiceAnswer999)
{
    StartGateway();
    // A product type without a thing model ("lamp") has no service slot.
    ASSERT_TRUE(JoinDevice(kDeviceIeee, "lamp"));
    struct Case
    {
        const char *label;
        const char *product;
        const char *device;
    };
    const Case cases[] = {
        {"deviceCode not listed", "10301", "00158D00000000FF"},
        {"deviceCode not hexadecimal", "10301", "not-a-device"},
        {"listed, its product type has no service", kDeviceProduct, kDeviceCode},
    };
    // "/extend/" goes to the debug methods whatever the productCode names (here: an
    // attribute read without its params).
    JsonPtr extend = Await(ReplyTo(Send(kDeviceProduct, kDeviceCode, "extend.service.attr.get", "{}")));
    ASSERT_TRUE(extend);
    EXPECT_EQ(999, CodeOf(extend.get()));
    EXPECT_TRUE(log_.Contains("Json item(attribute) isn`t exist!!"));
    // Each case answers 999, and the reply carries the deviceCode exactly as asked, even one that
    // is not hexadecimal, with the set_reply msgtype.
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.label);
        JsonPtr reply = Await(ReplyTo(Send(c.product, c.device, "thing.service.property.set", R"({"PowerSwitch_1":1})")));
        ASSERT_TRUE(reply);
        EXPECT_EQ(999, CodeOf(reply.get()));
        EXPECT_EQ(c.device, Member(reply.get(), "info", "deviceCode"));
        EXPECT_EQ("/thing/service/property/set_reply", Member(reply.get(), "info", "msgtype"));
    }
}

// A deviceCode is network text: a forged line in it is shown escaped, and a flood of
// refusals writes a burst of lines, not one per request.
TEST_F(ServiceStationTest, RefusedDeviceCodesAreLoggedEscapedAndFloodGated)
{
    // In this C++ source the backslashes are doubled, so the JSON text carries the escapes \r and
    // \n, which the JSON parser turns into a real carriage return and line feed inside the
    // deviceCode.
    StartGateway();
    std::string last;
    for (int i = 0; i < 30; ++i)
        last = Send("10301", "00158D\\r\\n[forged]", "thing.service.property.set", R"({"PowerSwitch_1":1})");
    // Replies keep their order, so waiting for the last one ensures all 30 refusals were handled
    // and logged.
    ASSERT_TRUE(Await(ReplyTo(last)));
    // No log line begins with the forged text: the control characters appear in the log as
    // escapes, not as a line break.
    EXPECT_FALSE(log_.Contains("\n[forged]"));
    // Thirty refusals log exactly kBurst lines, so the gate cut the rest.
    EXPECT_EQ(static_cast<int>(LogFloodGate::kBurst), log_.Count("request for deviceCode(00158D\\r\\n[forged])"));
}

// A thing model's service slot as the command requests will fill it: two writes sent
// without waiting, each registering the confirmation it expects.
int32_t TwoConfirmationSlot(LogicDevice &device, const char *, const cJSON *, cJSON *, PendingReply *reply)
{
    // Without a reply record there is nowhere to register the confirmations, so the slot refuses
    // with kZ3ErrMissingArg.
    if (reply == nullptr)
        return kZ3ErrMissingArg;
    // One write request each for endpoints 1 and 2, sent one after the other without waiting for
    // the first to be confirmed.
    for (uint8_t ep = 1; ep <= 2; ++ep)
    {
        ZcbFrameBuf buf(128);
        uint8_t     seq = kZcbNoSeq;
        kZZcbMsg_Begin(kZcbMsg_dWriteAttrReq, buf);
        kZZcbMsg_PutU16(buf, device.short_addr, false);
        kZZcbMsg_PutU8(buf, ep, true);
        // Finish fills seq with the frame's sequence number, which the entry below records so the
        // driver can match the confirmation to it.
        if (kZZcbMsg_Finish(kZcbMsg_dWriteAttrReq, buf, &seq) != 0)
            return kZ3ErrFailed;
        char    answer[kZcbDriAnswerSize];
        int32_t rc = kZZcbDri_MsgSend(buf.c_str(), seq, answer, 1000, true);
        if (rc != 0)
            return rc;
        // Each write adds one entry expecting its confirmation within 1000 ms; after two writes
        // entry_count is 2 and the station holds the reply until both are settled.
        PendingReplyEntry &entry = reply->entries[reply->entry_count++];
        entry.wait_ms            = 1000;
        entry.seq                = seq;
        entry.attr               = AttrRecord{ep, 0x0006, 0x0000, 0, 0x10, {1}};
    }
    return 0;
}

TEST_F(ServiceStationTest, RepliesWaitingForConfirmationsComeFromTheDriver)
{
    StartGateway();
    ASSERT_TRUE(JoinDevice());
    // Starts from the wired hooks so only the service slot is swapped and the rest of the device
    // path stays as start-up set it.
    BuilderDeviceHooks hooks = kZ3GWSS_WiredDeviceHooks();
    hooks.run_service        = TwoConfirmationSlot;
    kZ3GWSS_SetDeviceHooks(hooks);
    // Every write is acknowledged, unless a case withholds the answers for this message type.
    sim_.SetHandler(kZcbMsg_dWriteAttrReq, [](zcbsim::ZcbSim &sim, const zcbsim::ReceivedFrame &request) {
        sim.Answer(request, kZcbMsg_uWriteAttrAck, nullptr);
    });
    struct Case
    {
        const char *label;
        bool        withhold;
        uint64_t    still_waiting_ms; // after the request, no reply yet
        uint64_t    answered_ms;      // and after this much more, the reply
        int         code;
    };
    // With a 300 ms answer delay, nothing has come after 250 ms and both confirmations are in
    // after 500, so the code is 200. Withheld, nothing has come after 900 ms; the two 1000 ms
    // waits run side by side, so at 1100 ms both have expired and the code is 203, not after 2000
    // ms.
    const Case cases[] = {{"both confirmed after 300 ms", false, 250, 250, 200},
                          {"never confirmed: 1000 ms for each", true, 900, 200, 203}};
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.label);
        sim_.ResetSwitches();
        sim_.SetAnswerDelayMs(300);
        sim_.SetWithholdAnswersFor(kZcbMsg_dWriteAttrReq, c.withhold);
        std::string id = Send(kDeviceProduct, kDeviceCode, "thing.service.property.set", R"({"PowerSwitch_1":1})");
        // The fence proves the reply is held back, not merely slow on the socket.
        EXPECT_FALSE(ReceivedBeforeFence(ReplyTo(id))) << "no reply before the confirmations";
        // Both confirmations sit under a single pending reply in the driver.
        EXPECT_EQ(1, kZZcbDri_ReplyCount());
        kWorker_RunFor(c.still_waiting_ms);
        EXPECT_FALSE(ReceivedBeforeFence(ReplyTo(id)));
        kWorker_RunFor(c.answered_ms);
        JsonPtr reply = Await(ReplyTo(id));
        ASSERT_TRUE(reply);
        EXPECT_EQ(c.code, CodeOf(reply.get()));
        EXPECT_EQ(kDeviceCode, Member(reply.get(), "info", "deviceCode"));
        EXPECT_EQ("/thing/service/property/set_reply", Member(reply.get(), "info", "msgtype"));
        // Once answered, the driver's list is empty again, so the next case starts clean.
        EXPECT_EQ(0, kZZcbDri_ReplyCount());
    }
    // Two cases of two writes each.
    EXPECT_EQ(4u, sim_.CountDelivered(kZcbMsg_dWriteAttrReq));
}

// Never a request without an answer: a reply the driver cannot keep is sent at once.
TEST_F(ServiceStationTest, ADeferredReplyTheDriverRefusesIsAnsweredAtOnce)
{
    StartGateway();
    ASSERT_TRUE(JoinDevice());
    BuilderDeviceHooks hooks = kZ3GWSS_WiredDeviceHooks();
    hooks.run_service        = TwoConfirmationSlot;
    kZ3GWSS_SetDeviceHooks(hooks);
    sim_.SetWithholdAnswersFor(kZcbMsg_dWriteAttrReq, true);
    // Fills the driver's reply list with a dummy entry waiting 600000 ms, so none of them expires
    // during the test; the list takes 128 before refusing.
    PendingReply waiting{};
    waiting.entry_count         = 1;
    waiting.entries[0].wait_ms  = 600000;
    waiting.entries[0].seq      = 200;
    int32_t pushed              = 0;
    while (kZZcbDri_ReplyPush(waiting) == 0)
        ++pushed;
    ASSERT_EQ(128, pushed) << "the driver's reply list is full";
    // The slot's writes are sent, but the driver cannot hold the reply, so the request is answered
    // at once with 999 instead of never.
    JsonPtr reply = Await(ReplyTo(Send(kDeviceProduct, kDeviceCode, "thing.service.property.set", "{}")));
    ASSERT_TRUE(reply);
    EXPECT_EQ(999, CodeOf(reply.get()));
    EXPECT_TRUE(log_.Contains("answered now!!"));
}

TEST_F(ServiceStationTest, JoinWindowOpensBelow512RowsAndAlwaysCloses)
{
    struct Case
    {
        const char *label;
        // Each case gets its own database file, gw1.db to gw4.db, so rows from one case never
        // reach the next; a count of 0 leaves the table as start-up creates it.
        int         rows;      // stored before start-up
        bool        db_closed; // after start-up: the rows cannot be counted
        int         code;
        bool        opens;
        const char *log_text;
    };
    // 511 rows still open the window; 512 reach the limit and refuse it with 999. A database
    // closed after start-up cannot count the rows and also refuses rather than opening blindly.
    const Case cases[] = {
        {"empty table", 0, false, 200, true, "Permit Joining Waitto in 120s"},
        {"511 rows", 511, false, 200, true, "Permit Joining Waitto in 120s"},
        {"512 rows", 512, false, 999, false, "join window not opened: 512 device rows (limit 512)"},
        {"rows cannot be counted", 0, true, 999, false, "join window not opened: device rows cannot be counted"},
    };
    int n = 0;
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.label);
        db_path_ = dir_.File("gw" + std::to_string(++n) + ".db");
        if (c.rows > 0)
        {
            ASSERT_TRUE(FillDeviceTable(db_path_, c.rows));
        }
        StartGateway();
        // Closing the database only after start-up lets the gateway start normally and fail only
        // at the count.
        if (c.db_closed)
            kZDB_Deinit();
        // Start-up's own frames and log lines are cleared, so the counts below see only this case.
        sim_.ClearReceived();
        log_.Clear();
        EXPECT_EQ(c.code, CallGateway("thing.service.property.set", R"({"NetChannelState":1})"));
        // 3500 driven milliseconds leave room for the permit-join frame to reach the simulator.
        kWorker_RunFor(3500);
        EXPECT_EQ(c.opens, sim_.CountDelivered(kZcbMsg_dPermitJoinOnReq) == 1);
        EXPECT_EQ(c.opens ? 1 : 0, kZSS_IsJoining());
        EXPECT_TRUE(log_.Contains(c.log_text));
        if (!c.opens)
        {
            // When the set refused, the window is opened directly, so every case has an open
            // window for the closing set to act on.
            kZSS_PermitJoining(120); // opened by other means: the CCU can still close it
            kWorker_RunFor(3500);
        }
        EXPECT_EQ(200, CallGateway("thing.service.property.set", R"({"NetChannelState":0})"));
        kWorker_RunFor(3500);
        // Exactly one close request, whether the window was opened by the set or directly.
        EXPECT_EQ(1u, sim_.CountDelivered(kZcbMsg_dPermitJoinOffReq));
        EXPECT_EQ(0, kZSS_IsJoining());
        StopGateway();
    }
}

TEST_F(ServiceStationTest, GatewayPropertySetChecksEveryMemberBeforeApplyingAny)
{
    StartGateway();
    // Start-up's own coprocessor setting is waited for and cleared, so the final count sees only
    // what these requests sent.
    ASSERT_TRUE(sim_.WaitForDelivered(kZcbMsg_dG1SetReq, 1, std::chrono::milliseconds(2000))) << "start-up's own";
    sim_.ClearReceived();
    struct Case
    {
        const char *params;
        int         code;
        const char *name; // the gateway's afterwards
        int         white, online;
    };
    // States carry over from case to case. The sn case with WhiteListState 1 leaves white 1; the
    // next one, with OnlineDetectionState true and lower-case "whitelistState" false, gives white
    // 0 and online 1, so booleans and any key case are accepted; "Name":"Hall" then renames and
    // keeps 0 and 1.
    const Case cases[] = {
        // a wrong member refuses the whole request, wherever it stands
        {R"({"name":"A","WhiteListState":2})", 202, "New_GW", 0, 0},
        {R"({"WhiteListState":2,"name":"A"})", 202, "New_GW", 0, 0},
        {R"({"name":5,"OnlineDetectionState":1})", 202, "New_GW", 0, 0},
        {R"({"OnlineDetectionState":1,"name":["A"]})", 202, "New_GW", 0, 0},
        {R"({"WhiteListState":0.5})", 202, "New_GW", 0, 0},
        {R"({"WhiteListState":"1"})", 202, "New_GW", 0, 0},
        {R"({"WhiteListState":{},"name":"A"})", 202, "New_GW", 0, 0},
        {R"({"ext_ZcbTTSMode":7,"name":"A"})", 202, "New_GW", 0, 0},
        {R"({"NetChannelState":1,"name":5})", 202, "New_GW", 0, 0},
        {R"({"name":"A","NAME":"B"})", 202, "New_GW", 0, 0}, // given twice
        // nothing it can set: read-only and unknown members only
        {R"({"sn":"0000000000000001"})", 202, "New_GW", 0, 0},
        {R"({"mac":"x","version":"y","IPAddress":"z","Port":1})", 202, "New_GW", 0, 0},
        {R"({"other":1})", 202, "New_GW", 0, 0},
        {R"({})", 202, "New_GW", 0, 0},
        // read-only and unknown members beside settable ones are skipped
        {R"({"sn":"0000000000000001","WhiteListState":1})", 200, "New_GW", 1, 0},
        {R"({"other":[1],"OnlineDetectionState":true,"whitelistState":false})", 200, "New_GW", 0, 1},
        {R"({"Name":"Hall"})", 200, "Hall", 0, 1},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.params);
        EXPECT_EQ(c.code, CallGateway("thing.service.property.set", c.params));
        EXPECT_EQ(c.name, kZ3GWSS_GatewayName());
        EXPECT_EQ(c.white, kZ3GWSS_WhiteListState());
        EXPECT_EQ(c.online, kZ3GWSS_OnlineDetectionState());
        // No request, refused or not, changes the gateway's own code.
        EXPECT_EQ(kGatewayCode, kZ3GWSS_DeviceCode());
    }
    // 3500 driven milliseconds after all the cases, neither the refused NetChannelState 1 nor the
    // refused mode 7 sent anything to the coprocessor.
    kWorker_RunFor(3500);
    EXPECT_EQ(0u, sim_.CountDelivered(kZcbMsg_dPermitJoinOnReq)) << "no window opened by a refused request";
    EXPECT_EQ(0u, sim_.CountDelivered(kZcbMsg_dG1SetReq)) << "no coprocessor setting by a refused request";
    EXPECT_EQ(0, kZSS_IsJoining());
}

TEST_F(ServiceStationTest, ADeviceSetWithABadMemberIsRefusedAndSendsNothing)
{
    StartGateway();
    ASSERT_TRUE(JoinDevice());
    sim_.ClearReceived();
    // A wrong member refuses the whole set wherever it stands; an endpoint the device lacks
    // (PowerSwitch_5) and an empty set are refused too.
    for (const char *params : {R"({"PowerSwitch_1":"on","PowerSwitch_2":1})", R"({"PowerSwitch_2":1,"PowerSwitch_1":"on"})",
                               R"({"PowerSwitch_2":1,"NoDisturbMode":[1]})", R"({"PowerSwitch_5":1})", "{}"})
    {
        SCOPED_TRACE(params);
        JsonPtr reply = Await(ReplyTo(Send(kDeviceProduct, kDeviceCode, "thing.service.property.set", params)));
        ASSERT_TRUE(reply);
        EXPECT_EQ(202, CodeOf(reply.get()));
    }
    // Nothing was sent to the device by any of the refused sets, whatever kind of command it would
    // have been.
    kWorker_RunFor(1500);
    EXPECT_EQ(0u, sim_.CountDelivered(kZcbMsg_dClusterCmdReq));
    EXPECT_EQ(0u, sim_.CountDelivered(kZcbMsg_dOodCmdReq));
}

// The request handler serves one request at a time: a get to a device that never
// answers holds the requests behind it up for one read time-out, however many
// identifiers it asks for.
TEST_F(ServiceStationTest, ASilentDeviceHoldsTheNextRequestUpForOneTimeOut)
{
    constexpr uint64_t kReadTimeOutMs = 2000;
    StartGateway();
    // Read and other-command answers are withheld, so the device is silent for everything not
    // cached.
    ASSERT_TRUE(JoinDevice()); // PowerSwitch_1 and PowerSwitch_2 cached
    sim_.SetWithholdAnswersFor(kZcbMsg_dReadAttrReq, true);
    sim_.SetWithholdAnswersFor(kZcbMsg_dOodCmdReq, true);
    sim_.ClearReceived();
    // Five identifiers, one of them twice and one cached; only the uncached ones could need the
    // device.
    const char *identifiers =
        R"({"identifier":["PowerSwitch_3","PowerSwitch_4","NoDisturbMode","PowerSwitch_3","PowerSwitch_1"]})";
    // Both queued at once, the get first.
    const uint64_t queued = kClock_NowMs();
    // Intake on this thread puts both requests in the queue at the same driven moment, before
    // anything is pumped, so the get is handled first.
    ASSERT_EQ(0, kZ3CCUS_Intake(RequestText(kDeviceProduct, kDeviceCode, "thing.service.property.get", identifiers,
                                            "silent-get"),
                                kSourceCcu));
    ASSERT_EQ(0, kZ3CCUS_Intake(RequestText(kGatewayProductCode, kGatewayCode, "thing.service.property.get",
                                            R"({"name":""})", "behind"),
                                kSourceCcu));
    JsonPtr behind = Await(ReplyTo("behind"));
    ASSERT_TRUE(behind);
    // Measured in driven milliseconds: at least the 2000 ms read time-out and under 2500, so the
    // device's silence cost one time-out, not one per identifier.
    const uint64_t waited = kClock_NowMs() - queued;
    EXPECT_GE(waited, kReadTimeOutMs) << "the get went first";
    EXPECT_LT(waited, kReadTimeOutMs + 500) << "held up for one time-out, not one per identifier";
    EXPECT_EQ(1u, sim_.CountDelivered(kZcbMsg_dReadAttrReq) + sim_.CountDelivered(kZcbMsg_dOodCmdReq))
        << "the device was asked once";

    JsonPtr get = Await(ReplyTo("silent-get"));
    ASSERT_TRUE(get);
    // The get still answers when the time-out ends, with 999 and only the cached PowerSwitch_1 in
    // its data.
    EXPECT_EQ(999, CodeOf(get.get())) << "not every identifier was answered";
    JsonText data(cJSON_PrintUnformatted(DataOf(get.get())));
    EXPECT_STREQ(R"({"PowerSwitch_1":1})", data.get()) << "the cached one still answered";
}

// A request whose header can be read is answered whatever else is wrong with it; one
// whose header cannot be read has nobody to answer to.
TEST_F(ServiceStationTest, ARequestWithMembersOfTheWrongTypeIsAnswered202)
{
    StartGateway();
    ASSERT_TRUE(JoinDevice());
    sim_.ClearReceived();
    // The two headers the dropped and answered cases are built on: one for the gateway, one for
    // the joined device.
    const std::string info = std::string(R"("info":{"msgtype":"/thing/service/property/set","productCode":"gateway_2",)") +
                             R"("deviceCode":")" + kGatewayCode + R"("})";
    const std::string device_info =
        std::string(R"("info":{"msgtype":"/thing/service/property/set","productCode":")") + kDeviceProduct +
        R"(","deviceCode":")" + kDeviceCode + R"("})";
    // Builds a payload from a msgId and the members that follow it; the callers vary those
    // members.
    auto payload = [](const char *msg_id, const char *members) {
        return std::string(R"("payload":{"msgId":")") + msg_id + R"(",)" + members + "}";
    };
    struct Case
    {
        const char *msg_id;
        std::string json;
    };
    const char *kSet = R"("method":"thing.service.property.set")";
    // Each case has a readable header and msgId but one member of the wrong JSON type: params as
    // an array, text or number, method as a number, version or time as numbers, or code as text.
    const Case  answered[] = {
        {"params-array", "{" + info + "," + payload("params-array", R"("params":[{"name":"A"}],"method":"thing.service.property.set")") + "}"},
        {"params-text", "{" + info + "," + payload("params-text", R"("params":"name=A","method":"thing.service.property.set")") + "}"},
        {"params-number", "{" + info + "," + payload("params-number", R"("params":5,"method":"thing.service.property.set")") + "}"},
        {"method-number", "{" + info + "," + payload("method-number", R"("params":{"name":"A"},"method":20)") + "}"},
        {"version-number", "{" + info + "," + payload("version-number", (std::string(R"("version":1.0,"params":{"name":"A"},)") + kSet).c_str()) + "}"},
        {"time-number", "{" + info + "," + payload("time-number", (std::string(R"("time":1700000000000,"params":{"name":"A"},)") + kSet).c_str()) + "}"},
        {"code-text", "{" + info + "," + payload("code-text", (std::string(R"("code":"200","params":{"name":"A"},)") + kSet).c_str()) + "}"},
        {"device-params", "{" + device_info + "," + payload("device-params", R"("params":[1],"method":"thing.service.property.set")") + "}"},
    };
    for (const Case &c : answered)
    {
        SCOPED_TRACE(c.msg_id);
        ASSERT_TRUE(ccu_.Publish(std::string(kGatewayCode) + "|" + c.json));
        JsonPtr reply = Await(ReplyTo(c.msg_id));
        ASSERT_TRUE(reply);
        EXPECT_EQ(202, CodeOf(reply.get()));
        EXPECT_EQ("/thing/service/property/set_reply", Member(reply.get(), "info", "msgtype"));
        // Each reply carries back the header it answers, the device's for device-params and the
        // gateway's otherwise.
        const bool device = std::string(c.msg_id) == "device-params";
        EXPECT_EQ(device ? kDeviceCode : kGatewayCode, Member(reply.get(), "info", "deviceCode"));
        EXPECT_EQ(device ? kDeviceProduct : "gateway_2", Member(reply.get(), "info", "productCode"));
    }
    // None of the answered requests with name "A" was carried out.
    EXPECT_EQ("New_GW", kZ3GWSS_GatewayName()) << "nothing of them was carried out";

    // Unknown members are no fault of the envelope.
    ASSERT_TRUE(ccu_.Publish(std::string(kGatewayCode) + "|{" + info + ",\"extra\":[1]," +
                             payload("extra-members", R"("params":{"name":"Hall"},"more":{},"method":"thing.service.property.set")") + "}"));
    JsonPtr extra = Await(ReplyTo("extra-members"));
    ASSERT_TRUE(extra);
    EXPECT_EQ(200, CodeOf(extra.get()));
    EXPECT_EQ("Hall", kZ3GWSS_GatewayName());

    // No header to answer to: dropped.
    const std::string dropped[] = {
        "{" + info + R"(,"payload":{"msgId":17,"params":{"name":"B"},"method":"thing.service.property.set"}})",
        R"({"info":{"msgtype":"/thing/service/property/set","productCode":"gateway_2","deviceCode":12},)" +
            payload("device-number", R"("params":{"name":"B"})") + "}",
        R"({"info":{"productCode":"gateway_2"},)" + payload("no-msgtype", R"("params":[1])") + "}",
        R"({"info":{"msgtype":"/thing/event/property/post_reply","productCode":"gateway_2"},)" +
            payload("a-reply", R"("params":[1],"code":"x")") + "}",
        "{" + info + R"(,"payload":{"params":[1],"method":"thing.service.property.set"}})",
    };
    for (const std::string &json : dropped)
        ASSERT_TRUE(ccu_.Publish(std::string(kGatewayCode) + "|" + json));
    EXPECT_FALSE(ReceivedBeforeFence([](const cJSON *e) {
        std::string id = Member(e, "payload", "msgId");
        // The last dropped case has no msgId, so a set_reply with an empty id would be its answer.
        return id == "device-number" || id == "no-msgtype" || id == "a-reply" ||
               (Member(e, "info", "msgtype") == "/thing/service/property/set_reply" && id.empty());
    }));
    EXPECT_EQ("Hall", kZ3GWSS_GatewayName());
    // Afterwards no cluster command reached the simulator from any of them.
    kWorker_RunFor(1100);
    EXPECT_EQ(0u, sim_.CountDelivered(kZcbMsg_dClusterCmdReq));
}

// The debugger has its own share of the incoming queue: a flood of its requests leaves
// the CCU's room alone.
TEST_F(ServiceStationTest, CcuRequestsGetThroughADebuggerFlood)
{
    StartGateway();
    std::vector<std::string> ccu_ids;
    int                      debugger_refused = 0;
    // Nothing is pumped inside this loop, so the handler takes nothing out of the queue while it
    // fills.
    for (int i = 0; i < 400; ++i)
    {
        const std::string id = "dbg-" + std::to_string(i);
        if (kZ3CCUS_Intake(RequestText(kGatewayProductCode, kGatewayCode, "thing.service.property.get",
                                       R"({"name":""})", id),
                           kSourceDebugger) != 0)
            ++debugger_refused;
        // A CCU request after every 40 debugger requests, at i = 39, 79 up to 399: ten in all,
        // each of which must be taken.
        if (i % 40 == 39)
        {
            ccu_ids.push_back("ccu-in-flood-" + std::to_string(i));
            EXPECT_EQ(0, kZ3CCUS_Intake(RequestText(kGatewayProductCode, kGatewayCode, "thing.service.property.get",
                                                    R"({"name":""})", ccu_ids.back()),
                                        kSourceCcu))
                << "a CCU request was turned away";
        }
    }
    // Exactly kDebuggerQueueShare debugger requests were taken in; the rest were refused.
    EXPECT_EQ(400 - kDebuggerQueueShare, debugger_refused);
    for (const std::string &id : ccu_ids)
    {
        JsonPtr reply = Await(ReplyTo(id));
        ASSERT_TRUE(reply) << id;
        EXPECT_EQ(200, CodeOf(reply.get())) << id;
    }
}

TEST_F(ServiceStationTest, RemovalRequestsOfTheWrongShapeRemoveNothing)
{
    StartGateway();
    ASSERT_TRUE(JoinDevice());
    sim_.ClearReceived();
    struct Case
    {
        const char *params;
        int         code;
    };
    // A wrong type in changeType, devices or an element, or a deviceCode that is not hexadecimal,
    // answers 202. An empty or missing list answers 200. changeType 1.5 and 2 also answer 200, but
    // none of these removes the device.
    const Case cases[] = {
        {R"({"changeType":"1","devices":[{"deviceCode":"00158D0000A1B2C3"}]})", 202},
        {R"({"changeType":1,"devices":{"deviceCode":"00158D0000A1B2C3"}})", 202},
        {R"({"changeType":1,"devices":"00158D0000A1B2C3"})", 202},
        {R"({"changeType":1,"devices":[5]})", 202},
        {R"({"changeType":1,"devices":[{"deviceCode":5}]})", 202},
        {R"({"changeType":1,"devices":[{"deviceCode":"not-a-device"}]})", 202},
        {R"({"changeType":1,"devices":[]})", 200},
        {R"({"changeType":1})", 200},
        {R"({"changeType":1.5,"devices":[{"deviceCode":"00158D0000A1B2C3"}]})", 200},
        {R"({"changeType":2,"devices":[{"deviceCode":"00158D0000A1B2C3"}]})", 200},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.params);
        EXPECT_EQ(c.code, CallGateway("thing.topo.change", c.params));
        // After every case the device is still listed.
        EXPECT_EQ(0, kZDM_FindByIeee(kDeviceIeee, nullptr));
    }
    kWorker_RunFor(500);
    EXPECT_EQ(0u, sim_.CountDelivered(kZcbMsg_dLeaveReq));
    // No leave request went out and the stored row is still there.
    EXPECT_EQ(1, kZDB_Count("z3_logic_devices"));

    // Each listed device is removed on its own; a bad element before it is not hidden by
    // its success.
    EXPECT_EQ(202, CallGateway("thing.topo.change",
                               R"({"changeType":1,"devices":[{"deviceCode":5},{"deviceCode":"00158D0000A1B2C3"}]})"));
    EXPECT_TRUE(Await(PostOf("thing.topo.delete", kDeviceCode)));
    EXPECT_EQ(kZ3ErrNotFound, kZDM_FindByIeee(kDeviceIeee, nullptr));
}

// A removal that cannot be completed leaves the device as it was: listed, stored and
// in the network; the CCU hears the failure and its next request completes it.
TEST_F(ServiceStationTest, ARemovalWhoseEventCannotBeQueuedChangesNothing)
{
    StartGateway();
    ASSERT_TRUE(JoinDevice());
    sim_.ClearReceived();
    int queued = 0;
    // Fills the service event queue with location events until it refuses; it holds
    // kZssEventQueueSize.
    while (Z3SS_PushEvent(kZssEvent_Location, std::monostate{}) == 0)
        ++queued;
    ASSERT_EQ(kZssEventQueueSize, queued) << "the service event queue is full";

    ThingMessage remove;
    // Parsed and handled directly, so nothing drains the event queue between the fill and the
    // removal.
    ASSERT_EQ(0, kZ3CCUS_ParseEnvelope(RequestText(kGatewayProductCode, kGatewayCode, "thing.topo.change",
                                                   R"({"changeType":1,"devices":[{"deviceCode":"00158D0000A1B2C3"}]})",
                                                   "remove-refused"),
                                       kSourceCcu, remove));
    // Handled on this thread: nothing drains the event queue meanwhile.
    EXPECT_EQ(kZ3ErrFull, kZ3GWSS_HandleMessage(remove));
    // The removal is undone: the device is still listed and its row is put back.
    EXPECT_EQ(0, kZDM_FindByIeee(kDeviceIeee, nullptr)) << "still listed";
    EXPECT_EQ(1, kZDB_Count("z3_logic_devices")) << "its row put back";
    JsonPtr reply = Await(ReplyTo("remove-refused"));
    ASSERT_TRUE(reply);
    EXPECT_EQ(999, CodeOf(reply.get()));
    // A further second of driven time sends no leave request and posts no deletion.
    kWorker_RunFor(1000);
    EXPECT_EQ(0u, sim_.CountDelivered(kZcbMsg_dLeaveReq)) << "not sent away";
    EXPECT_FALSE(ReceivedBeforeFence(PostOf("thing.topo.delete", kDeviceCode)));
    EXPECT_EQ(0, kZDM_FindByIeee(kDeviceIeee, nullptr));
    EXPECT_EQ(1, kZDB_Count("z3_logic_devices"));
    EXPECT_TRUE(log_.Contains("device(00158D0000A1B2C3) not removed: its removal event refused(-901)!!"));

    // The queue drained, the CCU's next request removes it.
    JsonPtr again = Await(ReplyTo(Send(kGatewayProductCode, kGatewayCode, "thing.topo.change",
                                       R"({"changeType":1,"devices":[{"deviceCode":"00158D0000A1B2C3"}]})")));
    ASSERT_TRUE(again);
    EXPECT_EQ(200, CodeOf(again.get()));
    EXPECT_TRUE(Await(PostOf("thing.topo.delete", kDeviceCode)));
    ASSERT_TRUE(sim_.WaitForDelivered(kZcbMsg_dLeaveReq, 1, std::chrono::milliseconds(2000)));
    EXPECT_EQ(kZ3ErrNotFound, kZDM_FindByIeee(kDeviceIeee, nullptr));
    EXPECT_EQ(0, kZDB_Count("z3_logic_devices"));
}

TEST_F(ServiceStationTest, ANameTheDatabaseRefusesIsNotTaken)
{
    StartGateway();
    // With the database closed, the name cannot be saved.
    kZDB_Deinit();
    EXPECT_EQ(999, CallGateway("thing.service.property.set", R"({"name":"Lost"})"));
    EXPECT_EQ("New_GW", kZ3GWSS_GatewayName());
    // The refusal keeps the old name and posts nothing, even after 300 ms.
    EXPECT_TRUE(log_.Contains("gateway name not saved(-904), kept!!"));
    kWorker_RunFor(300);
    EXPECT_FALSE(ReceivedBeforeFence(PostOf("thing.event.property.post")));
}

TEST_F(ServiceStationTest, DeviceManagerEventsBecomePosts)
{
    StartGateway();
    ASSERT_TRUE(JoinDevice());
    constexpr uint64_t kUnlisted = 0x00158D00000000FFULL;
    struct Case
    {
        const char         *label;
        int32_t             event;
        ServiceEventPayload record;
        uint64_t            advance_ms; // the post's delay
        const char         *msgtype;
        const char         *info_product;
        const char         *info_device;
        const char         *member;
        int                 value;
    };
    // The event numbers: 5 alarm, 6 scene recall, 8 online, 9 offline, 10 snapshot. An offline
    // post names the gateway in info; an unlisted device's offline post carries productCode
    // "unknow". Only the snapshot is delayed, by 200 ms.
    const Case cases[] = {
        {"alarm", 5, DeviceEventRecord{kDeviceIeee, 1, kDeviceShort, 4, 1}, 0, "/thing/event/contactAlarm/post",
         kDeviceProduct, kDeviceCode, "ContactState", 1},
        {"scene recall", 6, DeviceEventRecord{kDeviceIeee, 3, kDeviceShort, 0, 0}, 0, "/thing/event/SceneRecall/post",
         kDeviceProduct, kDeviceCode, "SceneNum", 3},
        {"online", 8, OfflineRecord{2, kDeviceIeee}, 0, "/thing/status/online", kDeviceProduct, kDeviceCode, "epNum",
         2},
        {"offline", 9, OfflineRecord{2, kDeviceIeee}, 0, "/thing/status/offline", kDeviceProduct, kGatewayCode, "epNum",
         2},
        {"offline, unlisted", 9, OfflineRecord{1, kUnlisted}, 0, "/thing/status/offline", "unknow", kGatewayCode,
         "epNum", 1},
        {"snapshot of endpoint 2", 10, SnapshotRef{kDeviceIeee, 2, 0}, 200, "/thing/event/property/post",
         kDeviceProduct, kDeviceCode, "PowerSwitch_2", 0},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.label);
        // Wall time when the event was raised; the post's time must be at least this plus its
        // delay.
        const uint64_t raised = kClock_WallMs();
        ASSERT_EQ(0, kZDM_ForwardEvent(c.event, c.record));
        if (c.advance_ms > 0)
        {
            // The fence proves the delayed snapshot did not go out at once.
            EXPECT_FALSE(ReceivedBeforeFence([&](const cJSON *e) {
                return Member(e, "info", "msgtype") == c.msgtype && Member(e, "info", "productCode") == c.info_product;
            }));
            // The delay plus one loop tick covers the moment the post is due.
            kWorker_RunFor(c.advance_ms + kStationLoopTickMs);
        }
        Match   is_post = [&](const cJSON *e) {
            return Member(e, "info", "msgtype") == c.msgtype && Member(e, "info", "productCode") == c.info_product;
        };
        JsonPtr post = Await(is_post);
        ASSERT_TRUE(post);
        EXPECT_EQ(c.info_product, Member(post.get(), "info", "productCode"));
        EXPECT_EQ(c.info_device, Member(post.get(), "info", "deviceCode"));
        const cJSON *member = cJSON_GetObjectItem(Params(post.get()), c.member);
        ASSERT_TRUE(cJSON_IsNumber(member));
        EXPECT_EQ(c.value, member->valueint);
        EXPECT_GE(TimeOf(post.get()), raised + c.advance_ms);
    }

    // Every endpoint's snapshot: the firmware version first, then both endpoints.
    ASSERT_EQ(0, DeviceSnapShotUpdate(kDeviceIeee, 255));
    kWorker_RunFor(220);
    JsonPtr all = Await(PostOf("thing.event.property.post", kDeviceCode));
    ASSERT_TRUE(all);
    const cJSON *params = Params(all.get());
    ASSERT_EQ(3, cJSON_GetArraySize(params));
    EXPECT_STREQ("version", params->child->string);
    EXPECT_STREQ("1.2.3", params->child->valuestring);
    EXPECT_EQ(1, cJSON_GetObjectItem(params, "PowerSwitch_1")->valueint);

    // Events without a post, and a record of the wrong kind.
    log_.Clear();
    // Event 7 and event 42 post nothing; event 5 with a record of the wrong kind is dropped. Each
    // of the three logs one event line.
    ASSERT_EQ(0, kZDM_ForwardEvent(7, std::monostate{}));
    ASSERT_EQ(0, kZDM_ForwardEvent(42, std::monostate{}));
    ASSERT_EQ(0, kZDM_ForwardEvent(5, OfflineRecord{1, kDeviceIeee}));
    EXPECT_TRUE(log_.Contains("event(7) unknow!!\r\n"));
    EXPECT_TRUE(log_.Contains("event(42) unknow!!\r\n"));
    EXPECT_TRUE(log_.Contains("event(5) with a record of another kind dropped!!"));
    EXPECT_EQ(3, log_.Count("Z3GWSS-EVENT: event("));
    kWorker_RunFor(300);
    // No post names a product other than the gateway's, so none of them became a post.
    EXPECT_FALSE(ReceivedBeforeFence([](const cJSON *e) {
        return !Member(e, "payload", "method").empty() && Member(e, "info", "productCode") != "gateway_2";
    })) << "nothing posted for them";
}

TEST_F(ServiceStationTest, PeriodicReportComesWithinAMinuteThenEvery240To300s)
{
    StartGateway();
    const uint64_t started = kClock_NowMs();
    const uint64_t first   = kZ3GWSS_NextReportMs();
    // The first report is due no more than a second before start and less than one spread after
    // it.
    ASSERT_GE(first, started - 1000);
    ASSERT_LT(first, started + kStationReportSpreadMs);
    // Runs past the first due time and two gaps of at most 300000 ms each, plus 1000 ms, so three
    // reports must have gone out.
    kWorker_RunFor(first - started + 2 * 300000 + 1000);
    std::vector<uint64_t> times;
    // Each wait gives up after 500 ms of real time, so the loop ends once no more reports come.
    while (JsonPtr post = Await(PostOf("thing.event.property.post"), 500))
        times.push_back(TimeOf(post.get()));
    ASSERT_EQ(3u, times.size());
    // Converts the first report's driven monotonic due time to driven wall time, through the
    // clock's fixed starting values.
    const uint64_t first_wall = kClockDrivenWallMs + (first - kClockDrivenStartMs);
    // Each step may wait for the loop's next 20 ms tick.
    constexpr uint64_t kSlack = 2 * kStationLoopTickMs;
    EXPECT_GE(times[0], first_wall + kStationReportDelayMs);
    EXPECT_LE(times[0], first_wall + kStationReportDelayMs + kSlack);
    for (size_t i = 1; i < times.size(); ++i)
    {
        // Each gap lies between the base interval and the base plus the spread, each widened by
        // the slack.
        EXPECT_GE(times[i] - times[i - 1], kStationReportBaseMs - kSlack);
        EXPECT_LE(times[i] - times[i - 1], kStationReportBaseMs + kStationReportSpreadMs + kSlack);
    }
}

TEST_F(ServiceStationTest, AMissingInterfaceIsLookedForEveryFiveSeconds)
{
    NetIface expected{};
    // The test needs the host's real route interface as the one to be found again; without one it
    // is skipped.
    if (kUtilsResolveNetIface("", &expected) != 0 || expected.mac_text[0] == '\0')
        GTEST_SKIP() << "this host has no route interface";
    StartGateway();
    kWorker_RunFor(1100);
    ASSERT_TRUE(Await(PostOf("thing.topo.add"))) << "the start-up announcement";
    // Clearing the interface makes the gateway lose its mac until the next lookup.
    kZ3GWSS_SetNetIface(NetIface{});
    log_.Clear();
    const uint64_t lost = kClock_WallMs();
    // Time for one lookup period, then the announcement delay, plus two loop ticks.
    kWorker_RunFor(kStationInfoPeriodMs + kStationAnnounceDelayMs + 2 * kStationLoopTickMs);
    ASSERT_STREQ(expected.mac_text, kZ3GWSS_MacText().c_str()) << "found again within 5 s";
    // The info line names the found mac beside the CCU id and address and the coprocessor's code.
    EXPECT_TRUE(log_.Contains(std::string("++GW-INFO{") + expected.mac_text + "}: CCU-ID(CCU_000000000000), "
                              "CCU-IP(127.0.0.1), SOC-GW(00124B0001C0FFEE), PAN-ID("));
    JsonPtr add = Await(PostOf("thing.topo.add"));
    ASSERT_TRUE(add) << "announced again once found";
    // The new announcement comes at least the announcement delay after the loss, and at most one
    // lookup period plus that delay plus two ticks after it.
    EXPECT_GE(TimeOf(add.get()), lost + kStationAnnounceDelayMs);
    EXPECT_LE(TimeOf(add.get()), lost + kStationInfoPeriodMs + kStationAnnounceDelayMs + 2 * kStationLoopTickMs);
}

} // namespace
