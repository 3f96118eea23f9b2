// The debug methods on driven time, against the simulated coprocessor in process and the
// device manager on a real SQLite file: snapshots of the gateway and of a device, the
// attribute read and write, cluster commands in their three delivery modes, raw frames,
// the scene and multi-control dumps, params the debugger gets wrong, the upload post
// without a debugger, and deferred replies going back to where their request came from.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/ModelTestSystem.hpp"
#include "ccu/Envelope.hpp"
#include "debug/DebugMethods.hpp"
#include "devices/Database.hpp"
#include "devices/DeviceManager.hpp"
#include "runtime/Clock.hpp"
#include "identity/GatewayIdentity.hpp"
#include "zigbee/StandardSupport.hpp"

namespace {

using namespace devtest;

// kCode is kIeee written as 16 uppercase hex digits, and it is the device code that CallDevice
// sends; kOtherIeee differs only in its last digit, so its code is "00158D0000A1B2C4".
constexpr uint64_t    kIeee      = 0x00158D0000A1B2C3ULL;
constexpr const char *kCode      = "00158D0000A1B2C3";
constexpr uint16_t    kShort     = 0x3C4D;
constexpr uint64_t    kOtherIeee = 0x00158D0000A1B2C4ULL;
// The product code for gateway calls; CallGateway pairs it with the gateway's own device code from
// kZ3GWSS_DeviceCode, not with any joined device.
constexpr const char *kGateway   = "gateway_2";

// Fixture that calls the debug methods the way the request handler does and reads back the data
// object each call fills. Helpers keep the last call's data in data_, so the checks after a call
// always see that call's output alone.
class DebugMethodsTest : public ModelSystemTest
{
protected:
    void SetUp() override
    {
        // The base SetUp runs first, so the simulator and the log exist before the answer rules
        // are installed on them.
        ModelSystemTest::SetUp();
        // The debugger sends whatever it is given: the generic twin answers every
        // command, read and write from its attribute table.
        devtest::AnswerClusterCommands(sim_);
        devtest::AnswerAttributes(sim_);
        // Gateway identity is prepared in SetUp, so every gateway call (snap.get, downraw, the
        // dumps) finds a device code and version to report.
        kZ3GWSS_BindNetworkRecord(kZSS_GetNetInfo);
        kZ3GWSS_BuildVersion();
    }

    // A listed device with the fields the device snapshot reports, and its twin in the
    // simulator answering reads from `attributes`.
    void JoinFull(uint64_t ieee, uint16_t short_addr, uint32_t pid, std::vector<zcbsim::SimAttribute> attributes = {})
    {
        // Each field set here comes back in the device snapshot test, e.g. soft_ver 0x123 is
        // expected as "1.2.3" and hard_ver 0x010 as "0.1.0", one dotted part per hex digit.
        LogicDevice d;
        d.ieee_addr    = ieee;
        d.endpoint     = 1;
        d.short_addr   = short_addr;
        d.product_id   = pid;
        d.classify     = 0x0080;
        d.device_type  = 0x01;
        d.mfg_code     = 0x1286;
        d.power_source = 3;
        d.soft_ver     = 0x123;
        d.hard_ver     = 0x010;
        // pid % 10000 keeps four digits: 10301 % 10000 = 301, printed "%04u" as "0301", giving
        // "ZVSW0301".
        snprintf(d.model_id, sizeof d.model_id, "ZVSW%04u", pid % 10000);
        snprintf(d.strPtype, sizeof d.strPtype, "switch");
        d.eps.reset(cJSON_CreateObject());
        d.prop.reset(cJSON_CreateObject());
        ServiceEventPayload record(std::move(d));
        // The device enters the manager's list through the same Joined event the service raises,
        // and a nonzero return stops the test here, before the simulator twin is added.
        ASSERT_EQ(0, kZDM_HandleServiceEvent(kZssEvent_Joined, record));
        sim_.AddDevice(GenericDevice(ieee, short_addr, std::move(attributes)));
        // Settle lets the join's own traffic and events finish; clearing both afterwards means a
        // test only counts frames and events caused by its own calls.
        Settle();
        events_.clear();
        sim_.ClearReceived();
    }

    // Runs one extend method as the request handler hands it over; the reply code.
    int Call(const char *product, const char *device, const char *method, const char *params_json)
    {
        // The topic is the method with a leading '/' and each '.' turned into '/', e.g.
        // "extend.service.snap.get" gives "/extend/service/snap/get".
        ThingMessage message;
        std::string  topic = "/" + std::string(method);
        for (char &c : topic)
            c = c == '.' ? '/' : c;
        kZ3CCUS_CopyField(message.msgtype, sizeof message.msgtype, topic);
        kZ3CCUS_CopyField(message.productCode, sizeof message.productCode, product);
        kZ3CCUS_CopyField(message.deviceCode, sizeof message.deviceCode, device);
        kZ3CCUS_CopyField(message.method, sizeof message.method, method);
        // A null params_json leaves params null, which is how a request without params arrives;
        // text that fails to parse also leaves it null, so the EXPECT below flags that as a broken
        // test case rather than a refusal.
        message.params.reset(params_json != nullptr ? cJSON_Parse(params_json) : nullptr);
        EXPECT_TRUE(params_json == nullptr || message.params) << params_json;
        // data_ is replaced before every call, so keys left by an earlier call never appear in
        // this one's data.
        data_.reset(cJSON_CreateObject());
        // The dispatcher's result is turned into the reply code the tests compare: 200, 202 or 999
        // in the cases below.
        return kZ3CCUS_ReplyCodeOf(kZ3DBGS_ExtendDispatch(message, data_.get()));
    }
    // Device calls always target the first device with product "10301"; tests that need another
    // target go through Call directly.
    int CallDevice(const char *method, const char *params_json) { return Call("10301", kCode, method, params_json); }
    int CallGateway(const char *method, const char *params_json)
    {
        return Call(kGateway, kZ3GWSS_DeviceCode().c_str(), method, params_json);
    }

    std::string Data(const char *key) const
    {
        const cJSON *item = cJSON_GetObjectItemCaseSensitive(data_.get(), key);
        // "(none)" and "(not text)" keep a missing key apart from a key holding a number or
        // object, so a failed EXPECT shows which one it was.
        return cJSON_IsString(item) ? item->valuestring : (item == nullptr ? "(none)" : "(not text)");
    }
    std::string DataJson() const
    {
        JsonText text(cJSON_PrintUnformatted(data_.get()));
        // An empty string when printing fails, so comparisons fail instead of reading a null
        // pointer.
        return text ? text.get() : "";
    }
    // The payload fields of the only frame of `id` the simulator got (none: empty).
    std::vector<std::string> OnlyFrame(uint32_t id)
    {
        std::vector<zcbsim::ReceivedFrame> frames = sim_.DeliveredOf(id);
        // Exactly one frame of that id is expected; on none the caller gets an empty field list
        // and its ASSERT_GE on the size stops it.
        EXPECT_EQ(1u, frames.size());
        return frames.empty() ? std::vector<std::string>{} : Fields(frames.back().payload);
    }

    JsonPtr data_;
};

TEST_F(DebugMethodsTest, GatewaySnapshotListsEveryStoredRowWithItsOwnProduct)
{
    // The aux values are set before ReadLocalInfo so the local info it reads carries them; modelId
    // is then expected as aux_word in eight lowercase hex digits, "00c0ffee".
    sim_.Update([](zcbsim::SimConfig &c) {
        c.aux_word = 0x00C0FFEE;
        c.aux_byte = 0x14;
    });
    // 1000 is the bound in ms given to the local info read; it must succeed before the snapshot
    // can report these fields.
    ASSERT_EQ(0, kZSS_ReadLocalInfo(1000));
    JoinFull(kIeee, kShort, 10301);
    JoinFull(kOtherIeee, kShort + 1, 10402);

    ASSERT_EQ(200, CallGateway("extend.service.snap.get", "{}"));
    const zcbsim::SimConfig c = sim_.Config();
    EXPECT_EQ(kZ3GWSS_DeviceCode(), Data("ieeeAddr"));
    EXPECT_EQ("0000", Data("nodeId"));
    char pan[8];
    // The pan id is expected as four lowercase hex digits, formatted here from the simulator's own
    // config rather than a fixed value.
    snprintf(pan, sizeof pan, "%04x", c.pan_id);
    EXPECT_EQ(pan, Data("panId"));
    EXPECT_EQ(std::to_string(c.channel), Data("channel"));
    EXPECT_EQ("00c0ffee", Data("modelId"));
    EXPECT_EQ("0.2.1", Data("softVer"));
    EXPECT_EQ("0.1.4", Data("hardVer"));
    EXPECT_EQ("0.0.0", Data("gatewayVer"));
    EXPECT_TRUE(cJSON_IsNumber(cJSON_GetObjectItem(data_.get(), "ext_ZcbTTSMode")));

    const cJSON *list = cJSON_GetObjectItem(data_.get(), "node_list");
    ASSERT_EQ(2, cJSON_GetArraySize(list)) << DataJson();
    // node_list is expected in join order, each row with its own product id, not the product of
    // the called target.
    const std::pair<const char *, int> expected[] = {{kCode, 10301}, {"00158D0000A1B2C4", 10402}};
    for (int i = 0; i < 2; ++i)
    {
        const cJSON *node = cJSON_GetArrayItem(list, i);
        EXPECT_STREQ(expected[i].first, cJSON_GetObjectItem(node, "ieeeAddr")->valuestring);
        EXPECT_EQ(expected[i].second, cJSON_GetObjectItem(node, "productId")->valueint);
        // The second device joined with kShort + 1, so 0x3C4D + 1 = 0x3C4E shows as "3c4e".
        EXPECT_STREQ(i == 0 ? "3c4d" : "3c4e", cJSON_GetObjectItem(node, "shortAddr")->valuestring);
        EXPECT_STREQ("0080", cJSON_GetObjectItem(node, "productClassify")->valuestring);
        EXPECT_TRUE(cJSON_IsString(cJSON_GetObjectItem(node, "modelId")));
    }
}

TEST_F(DebugMethodsTest, DeviceSnapshotFromItsRecordAndState)
{
    JoinFull(kIeee, kShort, 10301);
    // The device snapshot takes no params; a null params object is accepted here.
    ASSERT_EQ(200, CallDevice("extend.service.snap.get", nullptr));
    const std::pair<const char *, const char *> texts[] = {
        {"ieeeAddr", kCode},      {"shortAddr", "3c4d"}, {"parentAddr", "ffff"}, {"productClassify", "0080"},
        {"modelId", "ZVSW0301"},  {"devType", "01"},     {"mfgCode", "1286"},    {"softVer", "1.2.3"},
        {"hardVer", "0.1.0"},     {"status", "online"},
    };
    for (const auto &[key, value] : texts)
        EXPECT_EQ(value, Data(key)) << key;
    EXPECT_EQ(10301, cJSON_GetObjectItem(data_.get(), "productId")->valueint);
    EXPECT_EQ(3, cJSON_GetObjectItem(data_.get(), "powerSource")->valueint);
    // powerVoltage and powerPercentage are expected as 0 for a device that reported no power
    // values.
    EXPECT_EQ(0, cJSON_GetObjectItem(data_.get(), "powerVoltage")->valueint);
    EXPECT_EQ(0, cJSON_GetObjectItem(data_.get(), "powerPercentage")->valueint);
}

TEST_F(DebugMethodsTest, AttributeReadSendsTheReadAndReturnsTheValueOrTheStatus)
{
    // Each twin attribute lists endpoint, cluster, attribute, type and value bytes; the first case
    // reads the first entry, the second case the second, and the third names an attribute the twin
    // lacks.
    JoinFull(kIeee, kShort, 10301,
             {{1, 0x0008, 0x0000, 0x20, {0xC8}}, {2, 0x0000, 0x0005, 0x42, {0x02, 'Z', 'V'}}});
    struct Case
    {
        const char *params;
        const char *read_fields; // ep:cluster:direction of the read
        const char *status, *type, *value;
    };
    // Short hex text is widened in the frame: cluster "0" becomes "0000", endpoint "2" becomes
    // "02"; server "0" reads with direction "00", server "1" with "01". The value comes back as
    // the hex of its bytes, so {0x02,'Z','V'} is "025a56".
    const Case cases[] = {
        {R"({"endpoint":"1","server":"1","cluster":"0008","attribute":"0000"})", "01:0008:01", "00", "20", "c8"},
        {R"({"endpoint":"2","server":"0","cluster":"0","attribute":"5"})", "02:0000:00", "00", "42", "025a56"},
        {R"({"endpoint":"1","server":"1","cluster":"0006","attribute":"4003"})", "01:0006:01", "86", "", ""},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.params);
        sim_.ClearReceived();
        ASSERT_EQ(200, CallDevice("extend.service.attr.get", c.params));
        std::vector<std::string> f = OnlyFrame(kZcbMsg_dReadAttrReq);
        ASSERT_GE(f.size(), 6u);
        EXPECT_EQ("3c4d", f[0]);
        EXPECT_EQ(c.read_fields, f[1] + ":" + f[2] + ":" + f[3]);
        EXPECT_EQ(c.status, Data("status"));
        EXPECT_EQ(c.type, Data("value_type"));
        EXPECT_EQ(c.value, Data("value"));
    }
    // After the loop data_ holds the third case's reply, which echoes endpoint, cluster and
    // attribute as the params gave them: "1", not "01".
    EXPECT_EQ("1", Data("endpoint"));
    EXPECT_EQ("0006", Data("cluster"));
    EXPECT_EQ("4003", Data("attribute"));

    // A device that does not answer: the read's failure after its 2000 ms.
    sim_.SetWithholdAnswersFor(kZcbMsg_dReadAttrReq, true);
    // Time is driven, so the 2000 ms the read waits for an answer passes on the test clock, and
    // the check below only shows the wait was not cut short.
    const uint64_t before = kClock_NowMs();
    EXPECT_EQ(999, CallDevice("extend.service.attr.get",
                              R"({"endpoint":"1","server":"1","cluster":"0008","attribute":"0000"})"));
    EXPECT_GE(kClock_NowMs() - before, 2000u);
    EXPECT_TRUE(log_.Contains("global read err(-2)"));
}

TEST_F(DebugMethodsTest, MissingParamsAreLoggedEachAndSendNothing)
{
    JoinFull(kIeee, kShort, 10301);
    struct Case
    {
        const char *method;
        const char *params;
        std::vector<const char *> logged;
        const char *echoed; // data after the refusal
    };
    // Each case names the keys expected in the log; a key holding null counts as missing. The last
    // column is data_ after the refusal: empty for the read, but the write and the command echo
    // their params even when refused.
    const Case cases[] = {
        {"extend.service.attr.get", R"({"endpoint":"1","server":"1","cluster":"0006"})", {"attribute"}, "{}"},
        {"extend.service.attr.get", R"({"endpoint":"1","server":null,"cluster":"0006"})", {"server", "attribute"}, "{}"},
        {"extend.service.attr.get", nullptr, {"endpoint", "server", "cluster", "attribute"}, "{}"},
        {"extend.service.attr.set", R"({"endpoint":"1","cluster":"0006","attribute":"0000","value":"01"})",
         {"server", "value_type"}, R"({"endpoint":"1","cluster":"0006","attribute":"0000","value":"01"})"},
        {"extend.service.cluster.cmd", R"({"endpoint":"1","server":"1","cluster":"0006","cmdId":"01","groupId":"0"})",
         {"deliveryMode", "payload"}, R"({"endpoint":"1","server":"1","cluster":"0006","cmdId":"01","groupId":"0"})"},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(std::string(c.method) + " " + (c.params != nullptr ? c.params : "(no params)"));
        log_.Clear();
        EXPECT_EQ(999, CallDevice(c.method, c.params));
        for (const char *key : c.logged)
            EXPECT_EQ(1, log_.Count("Json item(" + std::string(key) + ") isn`t exist!!\r\n")) << key;
        // The total count equals the listed keys, so no key outside the list is reported as
        // missing.
        EXPECT_EQ(static_cast<int>(c.logged.size()), log_.Count("isn`t exist!!"));
        EXPECT_EQ(c.echoed, DataJson());
    }
    // Gateway methods with empty params; each pair gives the key name the test expects in the log
    // for that method.
    const std::pair<const char *, const char *> gateway_cases[] = {
        {"extend.service.msgtts.downraw", "msg"},
        {"extend.service.getSceneRecord", "endpoint"},
        {"extend.service.getMultiCRecord", "endpoint"},
    };
    for (const auto &[method, logged_as] : gateway_cases)
    {
        log_.Clear();
        EXPECT_EQ(999, CallGateway(method, "{}")) << method;
        EXPECT_TRUE(log_.Contains("Json item(" + std::string(logged_as) + ") isn`t exist!!\r\n")) << method;
    }
    // Refusals must send nothing even after the worker runs, so a frame queued but sent late would
    // still show up here.
    kWorker_RunFor(20);
    EXPECT_TRUE(sim_.Received().empty()) << "no Zigbee traffic for a refused request";
}

TEST_F(DebugMethodsTest, AttributeWriteSendsTheValueAsGiven)
{
    JoinFull(kIeee, kShort, 10301);
    struct Case
    {
        const char *params;
        const char *fields; // ep:cluster:direction:mfg:records of the write
    };
    // The records field is a four-digit byte count followed by attribute, type and value: 0011 +
    // 20 + 7f is 2 + 1 + 1 = 4 bytes, hence "0004"; the 0898 case is 5 and the string case 6. The
    // manufacturer field is 0000 in every case.
    const Case cases[] = {
        {R"({"endpoint":"1","server":"1","cluster":"0008","attribute":"0011","value_type":"20","value":"7f"})",
         "01:0008:01:0000:00040011207f"},
        {R"({"endpoint":"3","server":"0","cluster":"0201","attribute":"0012","value_type":"29","value":"0898"})",
         "03:0201:01:0000:00050012290898"},
        {R"({"endpoint":"1","server":"1","cluster":"0000","attribute":"0010","value_type":"42","value":"024142"})",
         "01:0000:01:0000:0006001042024142"},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.params);
        sim_.ClearReceived();
        ASSERT_EQ(200, CallDevice("extend.service.attr.set", c.params));
        std::vector<std::string> f = OnlyFrame(kZcbMsg_dWriteAttrReq);
        ASSERT_GE(f.size(), 6u);
        EXPECT_EQ("3c4d", f[0]);
        EXPECT_EQ(c.fields, f[1] + ":" + f[2] + ":" + f[3] + ":" + f[4] + ":" + f[5]);
        JsonPtr params(cJSON_Parse(c.params));
        // A successful write leaves data_ equal to the params, compared deeply and
        // case-sensitively.
        EXPECT_TRUE(cJSON_Compare(params.get(), data_.get(), true)) << "echoed unchanged: " << DataJson();
    }
    // The twin now answers every write with status 0x88, and the call reports 999 with the error
    // code logged.
    sim_.SetAnswerStatus(kZcbMsg_dWriteAttrReq, 0x88);
    EXPECT_EQ(999, CallDevice("extend.service.attr.set",
                              R"({"endpoint":"1","server":"1","cluster":"0008","attribute":"0011","value_type":"20","value":"01"})"));
    EXPECT_TRUE(log_.Contains("global write err(-304)"));
}

TEST_F(DebugMethodsTest, MalformedParamsAreRefusedBeforeAnyTraffic)
{
    JoinFull(kIeee, kShort, 10301);
    // 512 hex characters, 256 bytes once decoded.
    const std::string long_value = "\"" + std::string(512, 'a') + "\"";
    struct Case
    {
        const char *method;
        std::string params;
    };
    // The helpers take JSON fragments, so the caller's quotes decide the kind of value: "\"1\"" is
    // text and "1" a number, which is how the not-a-text cases are built.
    auto set = [](const char *type, const std::string &value, const char *endpoint = "\"1\"") {
        return std::string(R"({"endpoint":)") + endpoint + R"(,"server":"1","cluster":"0006","attribute":"0000",)" +
               R"("value_type":)" + type + R"(,"value":)" + value + "}";
    };
    auto cmd = [](const char *mode, const char *payload, const char *cluster = "\"0006\"") {
        return std::string(R"({"endpoint":"1","server":"1","cluster":)") + cluster +
               R"(,"cmdId":"01","deliveryMode":)" + mode + R"(,"groupId":"0000","payload":)" + payload + "}";
    };
    // Every case here is expected to return 202 and log "is invalid!!"; none is expected to reach
    // the simulator, which is checked once after the loop.
    const Case cases[] = {
        {"extend.service.attr.set", set("\"20\"", "\"0102\"")},        // two bytes for a uint8
        {"extend.service.attr.set", set("\"21\"", "\"01\"")},          // one byte for a uint16
        {"extend.service.attr.set", set("\"48\"", "\"01\"")},          // a type that cannot be written
        {"extend.service.attr.set", set("\"42\"", "\"034142\"")},      // a string shorter than its length byte
        {"extend.service.attr.set", set("\"42\"", "\"ff\"")},          // a string length of 255
        {"extend.service.attr.set", set("\"42\"", "\"41" + std::string(128, '4') + "\"")}, // 65 bytes
        {"extend.service.attr.set", set("\"20\"", "\"1\"")},           // an odd digit count
        {"extend.service.attr.set", set("\"20\"", "\"zz\"")},          // not hex
        {"extend.service.attr.set", set("\"20\"", "1")},               // not a text
        {"extend.service.attr.set", set("\"20\"", long_value)},        // more than 255 bytes
        {"extend.service.attr.set", set("\"120\"", "\"01\"")},         // a type of three digits
        {"extend.service.attr.set", set("\"20\"", "\"01\"", "\"256\"")}, // endpoint beyond 255
        {"extend.service.attr.set", set("\"20\"", "\"01\"", "\"-1\"")},
        {"extend.service.attr.set", set("\"20\"", "\"01\"", "1")},
        {"extend.service.attr.get", R"({"endpoint":"1","server":"1","cluster":"10006","attribute":"0000"})"},
        {"extend.service.attr.get", R"({"endpoint":"1","server":"one","cluster":"0006","attribute":"0000"})"},
        {"extend.service.cluster.cmd", cmd("\"03\"", "\"\"")},          // no such delivery mode
        {"extend.service.cluster.cmd", cmd("\"00\"", "\"0\"")},
        {"extend.service.cluster.cmd", cmd("\"00\"", ("\"" + std::string(770, '0') + "\"").c_str())}, // 385 bytes
        {"extend.service.cluster.cmd", cmd("\"00\"", "\"\"", "6")},
    };
    for (const Case &c : cases)
    {
        // The trace is cut to 160 characters because some params carry hundreds of filler
        // characters.
        SCOPED_TRACE(c.params.substr(0, 160));
        log_.Clear();
        EXPECT_EQ(202, CallDevice(c.method, c.params.c_str()));
        EXPECT_TRUE(log_.Contains("is invalid!!"));
    }
    kWorker_RunFor(20);
    EXPECT_TRUE(sim_.Received().empty()) << "no Zigbee traffic for a refused request";
}

TEST_F(DebugMethodsTest, ClusterCommandsByDeliveryMode)
{
    JoinFull(kIeee, kShort, 10301);
    struct Case
    {
        const char *mode;
        const char *destination;
        bool        answered; // the unicast waits for the coprocessor's answer
    };
    // Mode 00 goes to the device's short address, mode 01 to ffff, and mode 02 to the groupId from
    // the params, 0102 here.
    const Case cases[] = {{"00", "3c4d", true}, {"01", "ffff", false}, {"02", "0102", false}};
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.mode);
        sim_.ClearReceived();
        // The simulated coprocessor answers only what names a device: nobody answers a
        // broadcast or a group command, and neither is waited for.
        sim_.SetWithholdAnswersFor(kZcbMsg_dClusterCmdReq, !c.answered);
        // Only the non-unicast modes are checked for speed: they must return within 100 ms of
        // driven time.
        const uint64_t before = kClock_NowMs();
        std::string    params = std::string(R"({"endpoint":"2","server":"1","cluster":"0008","cmdId":"04",)") +
                             R"("deliveryMode":")" + c.mode + R"(","groupId":"0102","payload":"fe0a00"})";
        ASSERT_EQ(200, CallDevice("extend.service.cluster.cmd", params.c_str()));
        if (!c.answered)
        {
            EXPECT_LT(kClock_NowMs() - before, 100u) << "not waited for";
        }
        kWorker_RunFor(20);
        std::vector<std::string> f = OnlyFrame(kZcbMsg_dClusterCmdReq);
        ASSERT_GE(f.size(), 9u);
        // The payload field is a four-digit byte count then the bytes: fe0a00 is 3 bytes, so
        // "0003fe0a00"; the mode itself is the last field.
        EXPECT_EQ(std::string(c.destination) + ":02:0008:0000:00:01:04:0003fe0a00:" + c.mode,
                  f[0] + ":" + f[1] + ":" + f[2] + ":" + f[3] + ":" + f[4] + ":" + f[5] + ":" + f[6] + ":" + f[7] +
                      ":" + f[8]);
        JsonPtr given(cJSON_Parse(params.c_str()));
        // Commands also echo their params unchanged into data_.
        EXPECT_TRUE(cJSON_Compare(given.get(), data_.get(), true)) << DataJson();
    }
    // The unicast's answer is judged: a refusal, and no answer at all.
    sim_.ResetSwitches();
    const char *unicast = R"({"endpoint":"1","server":"1","cluster":"0006","cmdId":"01","deliveryMode":"00","groupId":"0","payload":""})";
    // The refusal status shows in the log as two hex digits, "86".
    sim_.SetAnswerStatus(kZcbMsg_dClusterCmdReq, 0x86);
    EXPECT_EQ(999, CallDevice("extend.service.cluster.cmd", unicast));
    EXPECT_TRUE(log_.Contains("cmd err(86)!!"));
    sim_.ResetSwitches();
    sim_.SetWithholdAnswersFor(kZcbMsg_dClusterCmdReq, true);
    const uint64_t before = kClock_NowMs();
    EXPECT_EQ(999, CallDevice("extend.service.cluster.cmd", unicast));
    // With no answer the unicast waits at least 2000 ms of driven time before reporting 999.
    EXPECT_GE(kClock_NowMs() - before, 2000u);
}

TEST_F(DebugMethodsTest, RawFramesGoOutUnchangedAndOnlyWhole)
{
    // The good frame is built by the encoder rather than typed, so its CRC and layout are whatever
    // the encoder makes; Finish fills in seq.
    ZcbFrameBuf buf;
    uint8_t     seq = kZcbNoSeq;
    kZZcbMsg_Begin(kZcbMsg_dOodCmdReq, buf);
    kZZcbMsg_PutU16(buf, kShort, true);
    kZZcbMsg_PutU32(buf, 0xFFFFFFFF, true);
    kZZcbMsg_PutU8(buf, 1, true);
    kZZcbMsg_PutU8(buf, 0xFE, true);
    const uint8_t data[] = {1};
    kZZcbMsg_PutBytes(buf, data, 1, true);
    ASSERT_EQ(0, kZZcbMsg_Finish(kZcbMsg_dOodCmdReq, buf, &seq));
    const std::string good = buf.text;

    struct Case
    {
        std::string frame;
        int         code;
        uint32_t    id;
    };
    std::string bad_crc = good;
    // The second-to-last character is toggled between '0' and '1', so it always changes and the
    // frame is expected to be refused.
    bad_crc[bad_crc.size() - 2] = bad_crc[bad_crc.size() - 2] == '0' ? '1' : '0';
    // 19 characters of tag, "{", 1004 'a' and "}" make 1025 characters.
    std::string too_long = "<zvsper-dOodCmdReq>{" + std::string(1004, 'a') + "}";
    // Only 200 cases are checked against a frame id; for the 202 cases id just documents which
    // message was named, since nothing may be sent.
    const Case cases[] = {
        {good, 200, kZcbMsg_dOodCmdReq},
        {"<zvsper-dG1SetReq>{1}", 200, kZcbMsg_dG1SetReq},
        {bad_crc, 202, kZcbMsg_dOodCmdReq},
        {"<zvsper-uOodCmdAck>{00:3c4d:01:fe:0000:05:1234}", 202, kZcbMsg_uOodCmdAck}, // not one to the coprocessor
        {"<zvsper-dNoSuchReq>{1}", 202, kZcbMsg_Invalid},
        {"<zvsper-dG1SetReq>{1}<zvsper-dG1SetReq>{0}", 202, kZcbMsg_dG1SetReq},
        {"<zvsper-dG1SetReq>{1 }", 202, kZcbMsg_dG1SetReq},
        {"<zvsper-dG1SetReq>{}", 202, kZcbMsg_dG1SetReq},
        {"<zvsper-dG1SetReq>{1", 202, kZcbMsg_dG1SetReq},
        {"<zvsper-dG1SetReq>{12345}", 202, kZcbMsg_dG1SetReq}, // too long to go without a CRC
        {too_long, 202, kZcbMsg_dOodCmdReq},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.frame.substr(0, 80));
        sim_.ClearReceived();
        cJSON *params = cJSON_CreateObject();
        cJSON_AddStringToObject(params, "msg", c.frame.c_str());
        JsonText text(cJSON_PrintUnformatted(params));
        cJSON_Delete(params);
        EXPECT_EQ(c.code, CallGateway("extend.service.msgtts.downraw", text.get()));
        kWorker_RunFor(20);
        if (c.code == 200)
        {
            std::vector<zcbsim::ReceivedFrame> got = sim_.ReceivedOf(c.id);
            // An accepted raw frame reaches the simulator exactly once within 20 ms of worker
            // time, text unchanged.
            ASSERT_EQ(1u, got.size()) << "written once, without waiting";
            EXPECT_EQ(c.frame, got[0].text);
        }
        else
            EXPECT_TRUE(sim_.Received().empty());
    }
    // msg holding a number instead of text is refused as malformed.
    EXPECT_EQ(202, CallGateway("extend.service.msgtts.downraw", R"({"msg":5})"));
    // The checker is also called directly: 1024 characters of 'a' give -201.
    EXPECT_EQ(-201, kZ3DBGS_CheckRawFrame(std::string(1024, 'a')));
}

TEST_F(DebugMethodsTest, SceneAndMultiControlDumps)
{
    // The same actions are saved under two ids, so scene-2 differs from scene-1 only by its id.
    SceneRecord scene;
    snprintf(scene.scene_id, sizeof scene.scene_id, "scene-1");
    scene.actions[0] = SceneAction{0, kIeee, 1, "PowerSwitch_1", "1", 0, 0};
    scene.actions[1] = SceneAction{1, kOtherIeee, 2, "PowerSwitch_2", "0", 5, 0};
    ASSERT_EQ(0, kZDB_SaveScene(&scene));
    snprintf(scene.scene_id, sizeof scene.scene_id, "scene-2");
    ASSERT_EQ(0, kZDB_SaveScene(&scene));
    MulticRecord group;
    snprintf(group.multic_id, sizeof group.multic_id, "multic-1");
    group.members[0] = MulticMember{kIeee, 1, 1, 1};
    group.members[1] = MulticMember{kOtherIeee, 3, 0, 0};
    ASSERT_EQ(0, kZDB_SaveMultic(&group));

    ASSERT_EQ(200, CallGateway("extend.service.getSceneAbstract", nullptr));
    // The abstract lists ids in the order saved.
    EXPECT_EQ(R"({"records":["scene-1","scene-2"]})", DataJson());
    ASSERT_EQ(200, CallGateway("extend.service.getSceneRecord", R"({"sceneId":"scene-1"})"));
    // Each action prints deviceCode as 16 uppercase hex digits of its IEEE address; the expected
    // text has only these five keys, and delay 5 comes from the second action.
    EXPECT_EQ(R"({"sceneId":"scene-1","actions":[)"
              R"({"deviceCode":"00158D0000A1B2C3","epNum":1,"propertyName":"PowerSwitch_1","propertyValue":"1","delay":0},)"
              R"({"deviceCode":"00158D0000A1B2C4","epNum":2,"propertyName":"PowerSwitch_2","propertyValue":"0","delay":5}]})",
              DataJson());
    ASSERT_EQ(200, CallGateway("extend.service.getMultiCAbstract", "{}"));
    EXPECT_EQ(R"({"records":["multic-1"]})", DataJson());
    ASSERT_EQ(200, CallGateway("extend.service.getMultiCRecord", R"({"multicId":"multic-1"})"));
    // Members print only device code and endpoint; their other two values are not in the expected
    // text.
    EXPECT_EQ(R"({"multicId":"multic-1","actions":[{"deviceCode":"00158D0000A1B2C3","epNum":1},)"
              R"({"deviceCode":"00158D0000A1B2C4","epNum":3}]})",
              DataJson());

    // An id with no stored record gives 999, while a 24-character id or a number gives 202, so a
    // malformed id is refused before any lookup.
    EXPECT_EQ(999, CallGateway("extend.service.getSceneRecord", R"({"sceneId":"no-such-scene"})"));
    EXPECT_EQ(999, CallGateway("extend.service.getMultiCRecord", R"({"multicId":"no-such-group"})"));
    EXPECT_EQ(202, CallGateway("extend.service.getSceneRecord", R"({"sceneId":"a-scene-id-of-24-chars.."})"));
    EXPECT_EQ(202, CallGateway("extend.service.getMultiCRecord", R"({"multicId":7})"));
}

TEST_F(DebugMethodsTest, TargetsAndMethodsOutsideTheirLists)
{
    JoinFull(kIeee, kShort, 10301);
    struct Case
    {
        const char *product;
        const char *device;
        const char *method;
        int         code;
    };
    // A method outside the target's list, or spelled with another case, returns 200 with empty
    // data and does nothing; an unknown device code gives 999 and a code that is not a device code
    // gives 202.
    const Case cases[] = {
        {kGateway, "", "extend.service.attr.get", 200},          // a device method for the gateway
        {kGateway, "", "extend.service.cluster.cmd", 200},
        {kGateway, "", "extend.event.msgtts.upraw", 200},         // posted, never served
        {"10301", kCode, "extend.service.getSceneAbstract", 200}, // a gateway method for a device
        {"10301", kCode, "extend.service.msgtts.downraw", 200},
        {"10301", kCode, "extend.service.Snap.get", 200},         // methods are exact
        {"10301", "00158D00000000FF", "extend.service.snap.get", 999}, // not listed
        {"10301", "not-a-device", "extend.service.snap.get", 202},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(std::string(c.product) + " " + c.device + " " + c.method);
        // Every case carries a valid raw frame in msg, so the count after the loop shows that no
        // case ran downraw.
        EXPECT_EQ(c.code, Call(c.product, c.device, c.method, R"({"msg":"<zvsper-dG1SetReq>{1}"})"));
        EXPECT_EQ("{}", DataJson());
    }
    EXPECT_TRUE(log_.Contains("logic device isn`t exist!!\r\n"));
    kWorker_RunFor(20);
    EXPECT_EQ(0u, sim_.CountReceived(kZcbMsg_dG1SetReq));
}

TEST_F(DebugMethodsTest, UploadPostNeedsADebugger)
{
    // A null post is refused with the invalid-argument result.
    EXPECT_EQ(Z3SendResult(kZ3ErrInvalidArg), kZ3DBGS_UploadPost(nullptr));
    // With no debugger attached nothing is sent: the result is empty rather than an error, and the
    // dropped text is logged.
    EXPECT_EQ(std::nullopt, kZ3DBGS_UploadPost("<zvsper-uOodCmdAck>{00}")) << "nothing sent, no result";
    EXPECT_TRUE(log_.Contains("no debugger attached: dropped <zvsper-uOodCmdAck>{00}"));
}

// Replies completed by the driver go back to where their request came from.
std::vector<std::string> gCcuReplies, gDebugReplies;

TEST_F(DebugMethodsTest, DeferredRepliesGoBackToTheirSource)
{
    kZZcbDri_SetReplySender([](const char *text) {
        gCcuReplies.emplace_back(text);
        return 0;
    });
    kZZcbDri_SetDebugReplySender([](const char *text) {
        gDebugReplies.emplace_back(text);
        return 0;
    });
    struct Case
    {
        int32_t source;
        size_t  to_ccu, to_debugger;
    };
    // kSourceBoth is expected to reach both senders, the other two only their own.
    const Case cases[] = {{kSourceCcu, 1, 0}, {kSourceDebugger, 0, 1}, {kSourceBoth, 1, 1}};
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.source);
        gCcuReplies.clear();
        gDebugReplies.clear();
        // A pending record for the joined short address, sent back to whichever source is set on
        // it.
        Pending pending(kShort);
        pending.record.source = c.source;
        ASSERT_EQ(0, kZZcbDri_ReplyPush(pending.record));
        // The worker runs until the reply queue is empty, at most 100 ms of driven time; the
        // sender counts are read only after that.
        ASSERT_TRUE(kWorker_RunUntil([] { return kZZcbDri_ReplyCount() == 0; }, 100));
        EXPECT_EQ(c.to_ccu, gCcuReplies.size());
        EXPECT_EQ(c.to_debugger, gDebugReplies.size());
        // Replies sent to the debugger carry code 200.
        for (const std::string &reply : gDebugReplies)
            EXPECT_EQ(200, CodeOf(reply));
    }
}

} // namespace
