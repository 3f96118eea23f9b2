// The envelope in both directions: the method and alarm tables, the msgId counter,
// posts and replies as built, and received envelopes parsed into thing messages (the
// refusals, the cuts, request or reply).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ccu/Envelope.hpp"
#include "ccu/ThingTables.hpp"
#include "runtime/Clock.hpp"

namespace {

// One expected row of the method tables: an id and the topic, method name and reply topic the
// three lookups must give for it.
struct TableRow
{
    int32_t     id;
    const char *topic;
    const char *method;
    const char *reply;
};

TEST(ThingTables, MethodsByIdAndUnknownIds)
{
    // The known ids come in groups with gaps (1 to 3, 10 and 11, 20 to 26, 30 to 32). The last
    // four rows probe 0, an id inside a gap, one just past the top and a negative id. Each must
    // give the literal "unknow" from all three lookups.
    const TableRow rows[] = {
        {1, "/thing/topo/add", "thing.topo.add", "/thing/topo/add_reply"},
        {2, "/thing/topo/delete", "thing.topo.delete", "/thing/topo/delete_reply"},
        {3, "/thing/topo/change", "thing.topo.change", "/thing/topo/change_reply"},
        {10, "/thing/status/online", "thing.status.online", "/thing/status/online_reply"},
        {11, "/thing/status/offline", "thing.status.offline", "/thing/status/offline_reply"},
        {20, "/thing/service/property/set", "thing.service.property.set", "/thing/service/property/set_reply"},
        {21, "/thing/service/property/get", "thing.service.property.get", "/thing/service/property/get_reply"},
        {22, "/thing/service/addScene", "thing.service.addScene", "/thing/service/addScene_reply"},
        {23, "/thing/service/updateScene", "thing.service.updateScene", "/thing/service/updateScene_reply"},
        {24, "/thing/service/deleteScene", "thing.service.deleteScene", "/thing/service/deleteScene_reply"},
        {25, "/thing/service/executeScene", "thing.service.executeScene", "/thing/service/executeScene_reply"},
        {26, "/thing/service/cloudStatus", "thing.service.cloudStatus", "/thing/service/cloudStatus_reply"},
        {30, "/thing/event/property/post", "thing.event.property.post", "/thing/event/property/post_reply"},
        {31, "/thing/event/alarm/post", "thing.event.alarm.post", "/thing/event/alarm/post_reply"},
        {32, "/thing/event/SceneRecall/post", "thing.event.SceneRecall.post", "/thing/event/SceneRecall/post_reply"},
        {0, "unknow", "unknow", "unknow"},
        {4, "unknow", "unknow", "unknow"},
        {33, "unknow", "unknow", "unknow"},
        {-1, "unknow", "unknow", "unknow"},
    };
    // EXPECT_STREQ compares contents, so the tables may return any storage that holds these texts.
    // The id is streamed so that a failure names its row.
    for (const TableRow &r : rows)
    {
        // Each lookup is checked on its own, so one table can go out of step with the others and
        // still be caught.
        EXPECT_STREQ(r.topic, kZ3CCUS_MethodTopic(r.id)) << r.id;
        EXPECT_STREQ(r.method, kZ3CCUS_MethodName(r.id)) << r.id;
        EXPECT_STREQ(r.reply, kZ3CCUS_MethodReplyTopic(r.id)) << r.id;
    }
}

// Alarm types 0 to 11 map by position into the names below, type 100 maps to the generic alarm
// texts, and every other type is unknown. For example, type 6 gives "smokeAlarm", so the topic is
// "/thing/event/smokeAlarm/post".
TEST(ThingTables, AlarmsByTypeAndUnknownTypes)
{
    // Order matters: the index in this array is the alarm type the tables are asked for.
    const char *names[] = {"BatteryAlarm", "sosAlarm",   "waterAlarm",    "motionAlarm", "contactAlarm",
                           "gasAlarm",     "smokeAlarm", "TamperAlarm",   "sensorAlarm", "OverloadAlarm",
                           "commonAlarm",  "sirenAlarm"};
    // The expected texts are built from the name, so one list covers the topic, the method and the
    // reply topic.
    for (int32_t type = 0; type < 12; ++type)
    {
        // Wrapping the name in std::string makes the concatenations and the EXPECT_EQ below
        // compare by content against the table's C string.
        std::string n = names[type];
        EXPECT_EQ("/thing/event/" + n + "/post", kZ3CCUS_AlarmTopic(type)) << type;
        EXPECT_EQ("thing.event." + n + ".post", kZ3CCUS_AlarmMethod(type)) << type;
        EXPECT_EQ("/thing/event/" + n + "/post_reply", kZ3CCUS_AlarmReplyTopic(type)) << type;
    }
    // Type 100 stands apart from 0 to 11 and gives the same texts as method id 31 in the method
    // table.
    EXPECT_STREQ("/thing/event/alarm/post", kZ3CCUS_AlarmTopic(100));
    EXPECT_STREQ("thing.event.alarm.post", kZ3CCUS_AlarmMethod(100));
    EXPECT_STREQ("/thing/event/alarm/post_reply", kZ3CCUS_AlarmReplyTopic(100));
    // 12 is just past the named types, 99 and 101 sit on either side of 100, and -1 is negative.
    // Only the topic and method lookups are checked for these.
    for (int32_t type : {12, 99, 101, -1})
    {
        EXPECT_STREQ("unknow", kZ3CCUS_AlarmTopic(type)) << type;
        EXPECT_STREQ("unknow", kZ3CCUS_AlarmMethod(type)) << type;
    }
}

// Pins the clock and the msgId counter so each test starts from known values. TearDown puts both
// back so tests that follow in the same binary see the real clock and a reset counter.
class EnvelopeTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // While driven, the clock's wall time is kClockDrivenWallMs, which is what later appears
        // as a post's "time".
        kClock_Drive();
        // With the last id at 0, the first kZ3CCUS_NextMsgId call returns 1.
        kZ3CCUS_SetLastMsgId(0);
    }
    void TearDown() override
    {
        kZ3CCUS_SetLastMsgId(0);
        kClock_UseReal();
    }
};

// The counter hands out last id + 1 and wraps after 2147483646 (INT32_MAX - 1) to 0. So 0 is
// issued on a wrap, even though the first id after a reset is 1.
TEST_F(EnvelopeTest, MsgIdCountsFromOneAndWrapsToZero)
{
    EXPECT_EQ(1u, kZ3CCUS_NextMsgId());
    EXPECT_EQ(2u, kZ3CCUS_NextMsgId());
    // Tracing from 2147483645: the next id is 2147483646, then 0 instead of INT32_MAX, then 1.
    kZ3CCUS_SetLastMsgId(2147483645);
    EXPECT_EQ(2147483646u, kZ3CCUS_NextMsgId());
    EXPECT_EQ(0u, kZ3CCUS_NextMsgId());
    EXPECT_EQ(1u, kZ3CCUS_NextMsgId());
}

// Four threads each take 5000 ids at once. The ids must all differ and must fill 1 to 20000 with
// no gap, so the counter's read-and-advance has to be a single atomic step.
TEST_F(EnvelopeTest, MsgIdsFromConcurrentSendersAreDistinct)
{
    constexpr int                      kThreads = 4, kEach = 5000;
    std::vector<std::vector<uint32_t>> got(kThreads);
    std::vector<std::thread>           threads;
    for (int t = 0; t < kThreads; ++t)
    {
        // `got` is captured by reference and `t` by value, so each thread appends only to its own
        // vector. The counter is the only state the threads share.
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i)
                got[t].push_back(kZ3CCUS_NextMsgId());
        });
    }
    // All threads are joined before `got` is read, so every push_back is complete and visible.
    for (std::thread &th : threads)
        th.join();
    std::set<uint32_t> all;
    for (const auto &v : got)
        all.insert(v.begin(), v.end());
    // A set size equal to the number of calls means there are no duplicates. Together with a
    // smallest id of 1 and a largest of 20000, that leaves exactly 1 to 20000 with none skipped.
    EXPECT_EQ(static_cast<size_t>(kThreads * kEach), all.size());
    EXPECT_EQ(1u, *all.begin());
    EXPECT_EQ(static_cast<uint32_t>(kThreads * kEach), *all.rbegin());
}

// The member names of an object, in order.
std::vector<std::string> Keys(const cJSON *object)
{
    std::vector<std::string> keys;
    // cJSON keeps an object's members as a linked list in insertion order, so this walk reports
    // the order the builder added them. A null object gives an empty list.
    for (const cJSON *item = object != nullptr ? object->child : nullptr; item != nullptr; item = item->next)
        keys.push_back(item->string);
    return keys;
}

TEST_F(EnvelopeTest, PostCarriesItsMembersInOrder)
{
    JsonPtr params(cJSON_Parse(R"({"deviceCode":"00124B0012345678","epNum":2})"));
    // The arguments are msgtype, productCode, deviceCode, params and method, as the checks below
    // show.
    JsonPtr post = kZ3CCUS_BuildPost("/thing/status/online", "1201", "00124B0012345678", params.get(),
                                     "thing.status.online");
    ASSERT_TRUE(post);
    // Keys keeps order, so these checks fix the member order of info and payload as well as the
    // member names.
    EXPECT_EQ((std::vector<std::string>{"info", "payload"}), Keys(post.get()));
    const cJSON *info    = cJSON_GetObjectItem(post.get(), "info");
    const cJSON *payload = cJSON_GetObjectItem(post.get(), "payload");
    EXPECT_EQ((std::vector<std::string>{"msgtype", "productCode", "deviceCode"}), Keys(info));
    EXPECT_EQ((std::vector<std::string>{"msgId", "version", "params", "time", "method"}), Keys(payload));
    EXPECT_STREQ("/thing/status/online", cJSON_GetObjectItem(info, "msgtype")->valuestring);
    EXPECT_STREQ("1201", cJSON_GetObjectItem(info, "productCode")->valuestring);
    // The msgId is the counter as 12-digit zero-padded text. It is 1 here because SetUp reset the
    // counter.
    EXPECT_STREQ("000000000001", cJSON_GetObjectItem(payload, "msgId")->valuestring);
    EXPECT_STREQ("1.0", cJSON_GetObjectItem(payload, "version")->valuestring);
    // The time is the driven wall clock in milliseconds, written as decimal text rather than as a
    // JSON number.
    EXPECT_STREQ(std::to_string(kClockDrivenWallMs).c_str(), cJSON_GetObjectItem(payload, "time")->valuestring);
    EXPECT_STREQ("thing.status.online", cJSON_GetObjectItem(payload, "method")->valuestring);
    const cJSON *copied = cJSON_GetObjectItem(payload, "params");
    // The params are deep-equal (compared case-sensitively) but sit at a different node. The post
    // holds a copy, and the caller keeps ownership of its own tree.
    EXPECT_TRUE(cJSON_Compare(params.get(), copied, 1));
    EXPECT_NE(params.get(), copied);

    // The printed form is the formatted one and parses back to the same tree.
    std::string text = kZ3CCUS_PrintEnvelope(post.get());
    // A newline in the text shows that the formatted printer was used rather than the unformatted
    // one.
    EXPECT_NE(std::string::npos, text.find('\n'));
    JsonPtr back(cJSON_Parse(text.c_str()));
    EXPECT_TRUE(cJSON_Compare(post.get(), back.get(), 1));

    // This second post takes msgId 2 from the same counter. Null params still produce an empty
    // "params" object, not a missing or null member.
    JsonPtr second = kZ3CCUS_BuildPost("/t", "p", "d", nullptr, "m");
    EXPECT_STREQ("000000000002",
                 cJSON_GetObjectItem(cJSON_GetObjectItem(second.get(), "payload"), "msgId")->valuestring);
    EXPECT_TRUE(cJSON_IsObject(cJSON_GetObjectItem(cJSON_GetObjectItem(second.get(), "payload"), "params")));
}

// A post printed at once refers to the caller's params instead of copying them: the text
// is the built envelope's, and the params are left whole when the envelope goes.
TEST_F(EnvelopeTest, APrintedPostIsTheBuiltOneAndLeavesItsParamsWhole)
{
    JsonPtr params(cJSON_Parse(R"({"Level":3,"RGBColor":{"Red":1,"Green":2}})"));
    // The counter is set to 6 before both calls so that each takes msgId 7. Because the clock is
    // driven, the time is also the same, which lets the two texts match byte for byte.
    kZ3CCUS_SetLastMsgId(6);
    const std::string printed = kZ3CCUS_PrintPost("/t", "1201", "00124B0012345678", params.get(), "m");
    kZ3CCUS_SetLastMsgId(6);
    JsonPtr built = kZ3CCUS_BuildPost("/t", "1201", "00124B0012345678", params.get(), "m");
    EXPECT_EQ(kZ3CCUS_PrintEnvelope(built.get()), printed);
    // Printing the caller's params after the printed post is gone shows that the params were
    // neither detached from the caller nor freed.
    JsonText left(cJSON_PrintUnformatted(params.get()));
    ASSERT_TRUE(left);
    EXPECT_STREQ(R"({"Level":3,"RGBColor":{"Red":1,"Green":2}})", left.get());
    // Null params in an immediately printed post also come out as an empty object.
    JsonPtr empty(cJSON_Parse(kZ3CCUS_PrintPost("/t", "p", "d", nullptr, "m").c_str()));
    EXPECT_TRUE(cJSON_IsObject(cJSON_GetObjectItem(cJSON_GetObjectItem(empty.get(), "payload"), "params")));
}

TEST_F(EnvelopeTest, ReplyEchoesTheRequestAndMapsTheResult)
{
    ThingMessage request;
    strcpy(request.msgtype, "/thing/service/property/set");
    strcpy(request.productCode, "gateway_2");
    strcpy(request.deviceCode, "00124B0012345678");
    strcpy(request.msgId, "000000000777");
    JsonPtr data(cJSON_CreateObject());
    // kZ3CCUS_ReplyCodeOf(0) is 200, the code a successful request is answered with.
    JsonPtr reply = kZ3CCUS_BuildReply(request, data.get(), kZ3CCUS_ReplyCodeOf(0));
    ASSERT_TRUE(reply);
    const cJSON *info    = cJSON_GetObjectItem(reply.get(), "info");
    const cJSON *payload = cJSON_GetObjectItem(reply.get(), "payload");
    // The reply's msgtype is the request's msgtype with "_reply" added. productCode and deviceCode
    // are echoed unchanged.
    EXPECT_STREQ("/thing/service/property/set_reply", cJSON_GetObjectItem(info, "msgtype")->valuestring);
    EXPECT_STREQ("gateway_2", cJSON_GetObjectItem(info, "productCode")->valuestring);
    EXPECT_STREQ("00124B0012345678", cJSON_GetObjectItem(info, "deviceCode")->valuestring);
    // A reply payload holds only msgId, data and code, in that order, with no version, time or
    // method. The msgId echoes the request's rather than drawing a new one from the counter.
    EXPECT_EQ((std::vector<std::string>{"msgId", "data", "code"}), Keys(payload));
    EXPECT_STREQ("000000000777", cJSON_GetObjectItem(payload, "msgId")->valuestring);
    EXPECT_EQ(200, cJSON_GetObjectItem(payload, "code")->valueint);

    // The mapping traced: 0 gives 200, -202 gives 201, and -201 gives 202. -201 is what the parser
    // returns for a request kept to be refused. Every other result, whether negative or positive,
    // gives 999.
    const int32_t results[][2] = {{0, 200}, {-202, 201}, {-201, 202}, {-2, 999}, {-908, 999}, {3, 999}};
    for (const auto &r : results)
        EXPECT_EQ(r[1], kZ3CCUS_ReplyCodeOf(r[0])) << r[0];
}

// The text is a std::string so that a case can carry bytes after an embedded NUL.
struct ParseCase
{
    const char *label;
    std::string text;
    int32_t     result;
};

TEST(ParseEnvelope, RefusesWhatIsNotAUsableEnvelope)
{
    // A minimal payload that passes, so that the cases built with it differ only in their info.
    const std::string ok_payload = R"("payload":{"msgId":"1","method":"m"})";
    // -302 means the text is not a single JSON object, or info, payload or a known member has the
    // wrong type. -301 means info or payload is missing or null. A known member set to null counts
    // as absent. Trailing white space is accepted, but trailing text is not.
    const ParseCase   cases[]    = {
        {"empty", "", -302},
        {"not JSON", "hello", -302},
        {"cut JSON", R"({"info":{"msgtype":"/t"})", -302},
        {"JSON null", "null", -302},
        {"a number", "42", -302},
        {"an array", R"([{"info":{}},{"payload":{}}])", -302},
        {"trailing garbage", R"({"info":{},"payload":{}} x)", -302},
        {"no info", "{" + ok_payload + "}", -301},
        {"info null", R"({"info":null,)" + ok_payload + "}", -301},
        {"no payload", R"({"info":{"msgtype":"/t"}})", -301},
        {"payload null", R"({"info":{},"payload":null})", -301},
        {"info a string", R"({"info":"x",)" + ok_payload + "}", -302},
        {"payload an array", R"({"info":{},"payload":[]})", -302},
        {"msgtype a number", R"({"info":{"msgtype":5},)" + ok_payload + "}", -302},
        {"deviceCode an object", R"({"info":{"deviceCode":{}},)" + ok_payload + "}", -302},
        {"msgId a number", R"({"info":{},"payload":{"msgId":17}})", -302},
        {"method true", R"({"info":{},"payload":{"method":true}})", -302},
        {"time a number", R"({"info":{},"payload":{"time":1700000000000}})", -302},
        {"params an array", R"({"info":{},"payload":{"params":[1,2]}})", -302},
        {"params a string", R"({"info":{},"payload":{"params":"name=x"}})", -302},
        {"code a string", R"({"info":{},"payload":{"code":"200"}})", -302},
        {"empty members", R"({"info":{},"payload":{}})", 0},
        {"null members", R"({"info":{"msgtype":null},"payload":{"params":null,"code":null}})", 0},
        {"trailing white space", R"({"info":{},"payload":{}})"
                                 "\r\n ",
         0},
        {"text after a NUL", std::string(R"({"info":{},"payload":{}})") + '\0' + "garbage", 0},
    };
    // Each case uses a fresh record, so results cannot leak from one case into the next.
    for (const ParseCase &c : cases)
    {
        ThingMessage m;
        // The record is prefilled so that a refusal must clear it, rather than merely not writing
        // to it.
        strcpy(m.msgtype, "stale");
        // The last case's std::string holds a NUL. It is accepted because the bytes after the NUL
        // are not parsed.
        EXPECT_EQ(c.result, kZ3CCUS_ParseEnvelope(c.text, kSourceCcu, m)) << c.label;
        if (c.result != 0)
        {
            EXPECT_STREQ("", m.msgtype) << c.label << ": a refused envelope leaves nothing behind";
            EXPECT_FALSE(m.params) << c.label;
        }
    }
}

// A request whose header is readable is kept to be answered 202 when any other member
// has the wrong type; without a readable header (or for a reply) it is dropped.
TEST(ParseEnvelope, ARequestWithAReadableHeaderIsKeptToBeRefused)
{
    // A readable header: a string msgtype that does not end in "_reply", and deviceCode and
    // productCode that are strings or absent.
    const std::string info = R"("info":{"msgtype":"/thing/service/property/set","productCode":"gateway_2",)"
                             R"("deviceCode":"00124B0012345678"})";
    // Builds an envelope with that header and msgId "42", then the given payload members.
    auto with = [&](const std::string &payload_members) {
        return "{" + info + R"(,"payload":{"msgId":"42",)" + payload_members + "}}";
    };
    // With a readable header and a non-empty string msgId, any known payload member of the wrong
    // type gives -201. Unknown members are ignored whatever their type. Without a readable header,
    // or for a reply, the result is -302 because there is no request to answer.
    const ParseCase cases[] = {
        {"params an array", with(R"("params":[1],"method":"m")"), -201},
        {"params a text", with(R"("params":"x","method":"m")"), -201},
        {"params a number", with(R"("params":1,"method":"m")"), -201},
        {"params true", with(R"("params":true,"method":"m")"), -201},
        {"method a number", with(R"("params":{},"method":1)"), -201},
        {"method an object", with(R"("method":{"a":1})"), -201},
        {"version a number", with(R"("version":1.0,"method":"m")"), -201},
        {"time a number", with(R"("time":17,"method":"m")"), -201},
        {"time an array", with(R"("time":[],"method":"m")"), -201},
        {"code a text", with(R"("code":"200","method":"m")"), -201},
        {"code false", with(R"("code":false,"method":"m")"), -201},
        {"every member wrong", with(R"("version":[],"params":"","code":"","method":2,"time":{})"), -201},
        {"unknown members of any type", with(R"("params":{},"extra":[1],"more":"x","method":"m")"), 0},
        // no header to answer to
        {"msgId a number", "{" + info + R"(,"payload":{"msgId":42,"params":[1]}})", -302},
        {"msgId missing", "{" + info + R"(,"payload":{"params":[1]}})", -302},
        {"msgId empty", "{" + info + R"(,"payload":{"msgId":"","params":[1]}})", -302},
        {"msgtype missing", R"({"info":{"deviceCode":"00124B0012345678"},"payload":{"msgId":"42","params":[1]}})", -302},
        {"msgtype an array", R"({"info":{"msgtype":["/t"]},"payload":{"msgId":"42","params":{}}})", -302},
        {"deviceCode a number", R"({"info":{"msgtype":"/t","deviceCode":1},"payload":{"msgId":"42","params":[1]}})",
         -302},
        {"productCode null is absent", R"({"info":{"msgtype":"/t","productCode":null},"payload":{"msgId":"42","params":[1]}})",
         -201},
        {"a reply", R"({"info":{"msgtype":"/t_reply"},"payload":{"msgId":"42","code":"200"}})", -302},
    };
    for (const ParseCase &c : cases)
    {
        ThingMessage m;
        // The debugger source is used here so the check below proves the source is recorded even
        // on a -201.
        EXPECT_EQ(c.result, kZ3CCUS_ParseEnvelope(c.text, kSourceDebugger, m)) << c.label;
        // The malformed flag is set exactly when the result is -201 and in no other case.
        EXPECT_EQ(c.result == -201, m.malformed) << c.label;
        if (c.result == -201)
        {
            EXPECT_STREQ("42", m.msgId) << c.label;
            EXPECT_EQ(1, m.is_request) << c.label;
            EXPECT_EQ(kSourceDebugger, m.source) << c.label;
            // Only the header and the source survive. The body fields stay empty, so nothing of a
            // wrongly typed body can reach a handler.
            EXPECT_FALSE(m.params) << c.label << ": nothing of the body is kept";
            EXPECT_STREQ("", m.method) << c.label;
            EXPECT_STREQ("", m.version) << c.label;
            EXPECT_STREQ("", m.time) << c.label;
            EXPECT_EQ(0, m.code) << c.label;
        }
        if (c.result == -302)
        {
            // On -302 even a readable msgId is cleared, because the whole record is left empty.
            EXPECT_STREQ("", m.msgId) << c.label;
        }
    }
    ThingMessage m;
    // The same outcome holds for the CCU source, and the header fields are copied exactly.
    ASSERT_EQ(-201, kZ3CCUS_ParseEnvelope(with(R"("params":[1])"), kSourceCcu, m));
    EXPECT_STREQ("/thing/service/property/set", m.msgtype);
    EXPECT_STREQ("gateway_2", m.productCode);
    EXPECT_STREQ("00124B0012345678", m.deviceCode);
}

TEST(ParseEnvelope, FillsTheRecordAndKeysAreCaseInsensitive)
{
    // "INFO" and "MsgType" still match, so member lookup ignores case. The code 200.9 is read as
    // 200, keeping its integer part.
    const char *text = R"({"INFO":{"MsgType":"/thing/service/property/set","productCode":"gateway_2",
        "deviceCode":"00124B0012345678"},"payload":{"msgId":"000000000042","version":"1.0",
        "params":{"name":"Hall","nested":{"a":[1,2]}},"code":200.9,"method":"thing.service.property.set",
        "time":"1700000000000"}})";
    ThingMessage m;
    ASSERT_EQ(0, kZ3CCUS_ParseEnvelope(text, kSourceDebugger, m));
    EXPECT_STREQ("/thing/service/property/set", m.msgtype);
    EXPECT_STREQ("gateway_2", m.productCode);
    EXPECT_STREQ("00124B0012345678", m.deviceCode);
    EXPECT_STREQ("000000000042", m.msgId);
    EXPECT_STREQ("1.0", m.version);
    EXPECT_STREQ("thing.service.property.set", m.method);
    EXPECT_STREQ("1700000000000", m.time);
    EXPECT_EQ(200, m.code);
    // This is a request because its msgtype does not end in "_reply".
    EXPECT_EQ(1, m.is_request);
    EXPECT_EQ(kSourceDebugger, m.source);
    ASSERT_TRUE(m.params);
    EXPECT_STREQ("Hall", cJSON_GetObjectItem(m.params.get(), "name")->valuestring);

    // A copy owns its own params tree.
    ThingMessage copy = m;
    ASSERT_TRUE(copy.params);
    EXPECT_NE(copy.params.get(), m.params.get());
    EXPECT_TRUE(cJSON_Compare(copy.params.get(), m.params.get(), 1));
}

TEST(ParseEnvelope, OverlongTextsAreCutToTheirFields)
{
    // The JSON object and key to fill, the field's size in bytes including the terminator, and an
    // accessor for the record's char array.
    struct Field
    {
        const char *object;
        const char *key;
        size_t      size;
        char        *(*field)(ThingMessage &);
    };
    const Field fields[] = {
        {"info", "msgtype", 64, [](ThingMessage &m) { return m.msgtype; }},
        {"info", "productCode", 16, [](ThingMessage &m) { return m.productCode; }},
        {"info", "deviceCode", 24, [](ThingMessage &m) { return m.deviceCode; }},
        {"payload", "msgId", 64, [](ThingMessage &m) { return m.msgId; }},
        {"payload", "version", 8, [](ThingMessage &m) { return m.version; }},
        {"payload", "method", 64, [](ThingMessage &m) { return m.method; }},
        {"payload", "time", 16, [](ThingMessage &m) { return m.time; }},
    };
    for (const Field &f : fields)
    {
        // The three lengths are exactly fitting, one byte too long, and far too long. For
        // productCode, with a size of 16, 15 v's stay 15, while 16 and 316 v's are both cut to 15.
        for (size_t length : {f.size - 1, f.size, f.size + 300})
        {
            std::string value(length, 'v');
            // The envelope is built with cJSON so the value is quoted correctly. Every other
            // member is absent, which the parser accepts.
            JsonPtr     root(cJSON_CreateObject());
            cJSON_AddObjectToObject(root.get(), "info");
            cJSON_AddObjectToObject(root.get(), "payload");
            cJSON_AddStringToObject(cJSON_GetObjectItem(root.get(), f.object), f.key, value.c_str());
            JsonText     text(cJSON_PrintUnformatted(root.get()));
            ThingMessage m;
            ASSERT_EQ(0, kZ3CCUS_ParseEnvelope(text.get(), kSourceCcu, m)) << f.key;
            // The expected length is the value's length capped at size - 1, leaving room for the
            // terminator.
            EXPECT_EQ(std::min(length, f.size - 1), strlen(f.field(m))) << f.key << " " << length;
        }
    }
}

TEST(ParseEnvelope, ACutNeverSplitsACharacter)
{
    // productCode holds 15 bytes: fourteen ASCII letters and a two-byte character would
    // end half-way through it, so the character is left out whole.
    std::string  code = std::string(14, 'a') + "\xC3\xA9" + "zz";
    std::string  text = R"({"info":{"productCode":")" + code + R"("},"payload":{}})";
    ThingMessage m;
    ASSERT_EQ(0, kZ3CCUS_ParseEnvelope(text, kSourceCcu, m));
    // The cut text keeps only the fourteen letters. The two bytes after the character are also
    // lost, because copying stops at the first character that does not fit.
    EXPECT_EQ(std::string(14, 'a'), m.productCode);

    // A 4-byte field holds 3 bytes of text. Cutting "ab" plus a 3-byte character at 3 would leave
    // a lone lead byte, so only "ab" is kept. Plain ASCII is cut at exactly 3.
    char field[4];
    kZ3CCUS_CopyField(field, sizeof field, "ab\xE2\x82\xAC"); // "ab€"
    EXPECT_STREQ("ab", field);
    kZ3CCUS_CopyField(field, sizeof field, "abcdef");
    EXPECT_STREQ("abc", field);
}

// Only a msgtype ending in "_reply" marks a reply. "_reply" alone counts as a reply, "reply"
// without the underscore does not, and an empty msgtype is a request.
TEST(ParseEnvelope, RepliesAreToldFromRequestsByTheirMsgtype)
{
    const std::pair<std::string, int32_t> cases[] = {
        {"/thing/topo/add_reply", 0},
        {"/thing/topo/add", 1},
        {"_reply", 0},
        {"reply", 1},
        {"", 1},
        // Judged on the whole text, even where the field keeps only 63 characters.
        {"/" + std::string(80, 'x') + "_reply", 0},
    };
    for (const auto &[msgtype, is_request] : cases)
    {
        std::string  text = R"({"info":{"msgtype":")" + msgtype + R"("},"payload":{}})";
        ThingMessage m;
        ASSERT_EQ(0, kZ3CCUS_ParseEnvelope(text, kSourceCcu, m)) << msgtype;
        EXPECT_EQ(is_request, m.is_request) << msgtype;
    }
}

// The wire text splits at the first bar: the topic comes before it and everything after it is the
// JSON, even when that holds another bar. "|" gives two empty parts, and text with no bar gives
// false.
TEST(ParseEnvelope, WireSplitsAtTheFirstBar)
{
    std::string_view topic, json;
    ASSERT_TRUE(kZ3CCUS_SplitWire("00124B0012345678|{\"a\":\"x|y\"}", topic, json));
    EXPECT_EQ("00124B0012345678", topic);
    EXPECT_EQ("{\"a\":\"x|y\"}", json);
    ASSERT_TRUE(kZ3CCUS_SplitWire("|", topic, json));
    EXPECT_EQ("", topic);
    EXPECT_EQ("", json);
    EXPECT_FALSE(kZ3CCUS_SplitWire("{\"no\":\"bar\"}", topic, json));
}

} // namespace
