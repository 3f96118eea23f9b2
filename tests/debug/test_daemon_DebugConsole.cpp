// The debug-console tool against a whole gateway: z3gwd with one stored device and a
// stored scene and multi-control group, the zcb-sim program serving that device on a
// pseudo-terminal, and the console as the debugger, each a process of its own on the
// real clock, everything on 127.0.0.1. The console searches, gets attached, sends every
// short command as the debug method it stands for, prints and records what comes back,
// and answers the gateway's heartbeat posts.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <unistd.h>
#include <vector>

#include <cjson/cJSON.h>

#include "devices/Database.hpp"
#include "runtime/Json.hpp"
#include "support/Processes.hpp"
#include "support/TestSupport.hpp"
#include "zcb/ZcbMsg.hpp"

#ifndef Z3GWD_PATH
#error "Z3GWD_PATH must name the daemon binary"
#endif
#ifndef ZCB_SIM_PATH
#error "ZCB_SIM_PATH must name the zcb-sim binary"
#endif
#ifndef DEBUG_CONSOLE_PATH
#error "DEBUG_CONSOLE_PATH must name the debug-console binary"
#endif

namespace {

using processes::Process;
using processes::ReadFile;

// The same IEEE address is stored in the database by StoreGateway and served by the simulator
// config, so the console's commands name a device that both the gateway and the coprocessor know.
constexpr const char *kDeviceCode = "00158D0000A1B2C3";
// One device with endpoint 1 whose on/off attribute 0000 holds value 01 of type 10; the printed
// "value_type":"10","value":"01" check depends on it.
constexpr const char *kSimConfig  = R"({
  "devices": [ { "ieee": "00158D0000A1B2C3", "short_addr": "3C4D",
                 "endpoints": [ { "id": 1, "profile": "0104", "device_id": "0100",
                                  "in_clusters": ["0000", "0006"], "out_clusters": [],
                                  "attributes": [ { "cluster": "0006", "attribute": "0000",
                                                    "type": "10", "value": "01" } ] } ] } ] })";

// Gives "" when the key is absent, not a string, or the object is null, so chained lookups on
// missing members simply compare unequal.
std::string Text(const cJSON *object, const char *key)
{
    const cJSON *item = cJSON_GetObjectItem(object, key);
    return cJSON_IsString(item) ? item->valuestring : std::string();
}

// The console's JSON-lines log: the envelopes it sent ("tx") and received ("rx").
struct ConsoleLog
{
    // Each list owns deep copies of the envelopes, so they outlive the parsed log lines.
    std::vector<JsonPtr> sent, received;

    // Lines that fail to parse or carry no envelope are skipped; any dir other than "tx" counts as
    // received.
    explicit ConsoleLog(const std::string &path)
    {
        std::ifstream in(path);
        for (std::string line; std::getline(in, line);)
        {
            JsonPtr      entry(cJSON_Parse(line.c_str()));
            const cJSON *env = cJSON_GetObjectItem(entry.get(), "envelope");
            if (env == nullptr)
                continue;
            std::string dir = Text(entry.get(), "dir");
            (dir == "tx" ? sent : received).emplace_back(cJSON_Duplicate(env, 1));
        }
    }

    // The first envelope sent with that payload method, or null when the console never sent it.
    const cJSON *Sent(const std::string &method) const
    {
        for (const JsonPtr &e : sent)
        {
            if (Text(cJSON_GetObjectItem(e.get(), "payload"), "method") == method)
                return e.get();
        }
        return nullptr;
    }

    // Pairs a request with the first received envelope whose msgtype ends in "_reply" and whose
    // msgId equals the request's; posts sharing the id do not match.
    const cJSON *ReplyTo(const cJSON *request) const
    {
        std::string id = Text(cJSON_GetObjectItem(request, "payload"), "msgId");
        for (const JsonPtr &e : received)
        {
            const cJSON *info = cJSON_GetObjectItem(e.get(), "info");
            if (Text(info, "msgtype").ends_with("_reply") && Text(cJSON_GetObjectItem(e.get(), "payload"), "msgId") == id)
                return e.get();
        }
        return nullptr;
    }
};

// Writes the device, scene "scene-1" and group "multic-1" that the scene and multic commands ask
// for, then closes the database before z3gwd is started on the same file.
void StoreGateway(const std::string &db)
{
    ASSERT_EQ(0, kZDB_Init(db.c_str(), 0));
    LogicDevice device;
    device.ieee_addr  = 0x00158D0000A1B2C3ULL;
    device.endpoint   = 1;
    device.short_addr = 0x3C4D;
    device.product_id = 10301;
    snprintf(device.model_id, sizeof device.model_id, "ZVSW0301");
    snprintf(device.strPtype, sizeof device.strPtype, "switch");
    ASSERT_EQ(0, kZDB_SaveDevice(&device));
    SceneRecord scene;
    snprintf(scene.scene_id, sizeof scene.scene_id, "scene-1");
    scene.actions[0] = SceneAction{0, device.ieee_addr, 1, "PowerSwitch_1", "1", 2, 0};
    ASSERT_EQ(0, kZDB_SaveScene(&scene));
    MulticRecord group;
    snprintf(group.multic_id, sizeof group.multic_id, "multic-1");
    group.members[0] = MulticMember{device.ieee_addr, 1, 1, 1};
    ASSERT_EQ(0, kZDB_SaveMultic(&group));
    kZDB_Deinit();
}

TEST(DebugConsoleTest, AttachesSendsEveryShortCommandAndAnswersHeartbeats)
{
    TempDir dir;
    StoreGateway(dir.File("zv_z3gw.db"));
    std::ofstream(dir.File("sim.json")) << kSimConfig;
    // A raw frame with its own sequence number and CRC, as a debugger writes one.
    ZcbFrameBuf raw;
    uint8_t     raw_seq = 0xA5;
    kZZcbMsg_Begin(kZcbMsg_dLocalInfoReq, raw);
    ASSERT_EQ(0, kZZcbMsg_Finish(kZcbMsg_dLocalInfoReq, raw, &raw_seq));

    const std::string tty = dir.File("ttyZCB"), sim_out = dir.File("zcb-sim.out"), gw_out = dir.File("z3gwd.out");
    Process           sim({ZCB_SIM_PATH, "--link", tty, "--config", dir.File("sim.json"), "-v"}, sim_out);
    // The simulator creates the pseudo-terminal at tty; the gateway is started only after that
    // path exists, and the simulator's output explains a timeout.
    processes::WaitFor([&] { return access(tty.c_str(), F_OK) == 0; }, std::chrono::seconds(5));
    ASSERT_EQ(0, access(tty.c_str(), F_OK)) << ReadFile(sim_out);
    Process gateway({Z3GWD_PATH, "--uart-port", tty, "--db", dir.File("zv_z3gw.db"), "--gateway-config",
                     dir.File("zv_gw_cfg.json"), "--thingmodel-path", dir.File("tsl"), "-r", "0", "-l", "3"},
                    gw_out);

    const std::string log = dir.File("console.jsonl"), out = dir.File("console.out");
    // Each command is followed by a wait for its reply or event, so the script moves on only once
    // the gateway has answered; the number after search and the last wait is a bound in
    // milliseconds.
    const std::vector<std::string> commands = {
        "search 15000",
        "wait thing.topo.add 5000",
        "snap",
        "wait /extend/service/snap/get_reply",
        "snap 00158D0000A1B2C3",
        "wait /extend/service/snap/get_reply",
        "attr get 00158D0000A1B2C3 1 0006 0000",
        "wait /extend/service/attr/get_reply",
        "attr set 00158D0000A1B2C3 1 0006 4003 30 01 0",
        "wait /extend/service/attr/set_reply",
        "cmd 00158D0000A1B2C3 1 0008 04 fe0a00 1",
        "wait /extend/service/cluster/cmd_reply",
        "raw " + raw.text,
        "wait /extend/service/msgtts/downraw_reply",
        "scenes",
        "wait /extend/service/getSceneAbstract_reply",
        "scene scene-1",
        "wait /extend/service/getSceneRecord_reply",
        "multics",
        "wait /extend/service/getMultiCAbstract_reply",
        "multic multic-1",
        "wait /extend/service/getMultiCRecord_reply",
        "tts 1",
        "wait /thing/service/property/set_reply",
        "attr get 00158D0000A1B2C3 1 0006 0000", // coprocessor traffic to mirror
        "wait extend.event.msgtts.upraw",
        "wait thing.event.property.post",
        "tts 0",
        "wait /thing/service/property/set_reply",
        "sleep 300",
    };
    std::vector<std::string> args = {DEBUG_CONSOLE_PATH, "--log", log};
    for (const std::string &c : commands)
        args.insert(args.end(), {"-e", c});
    Process console(args, out);
    // Exit status 0 within 60 s means the console carried out every command; on failure both the
    // console's and the gateway's output are shown.
    ASSERT_EQ(0, console.Wait(std::chrono::seconds(60))) << ReadFile(out) << ReadFile(gw_out);

    ConsoleLog got(log);
    struct Expected
    {
        const char *method;
        const char *device; // info.deviceCode of the request ("" for the gateway's)
        const char *params; // as sent
        // Checked only when positive: attr.set (-1) must be answered, but its code is not
        // compared.
        int         code;
    };
    // The downraw request carries the frame text as the "msg" string.
    const std::string raw_params = std::string(R"({"msg":")") + raw.text + "\"}";
    const Expected    expected[] = {
        {"extend.service.snap.get", "", "{}", 200},
        {"extend.service.attr.get", kDeviceCode,
         R"({"endpoint":"1","server":"1","cluster":"0006","attribute":"0000"})", 200},
        {"extend.service.attr.set", kDeviceCode,
         R"({"endpoint":"1","server":"0","cluster":"0006","attribute":"4003","value_type":"30","value":"01"})", -1},
        {"extend.service.cluster.cmd", kDeviceCode,
         R"({"endpoint":"1","server":"1","cluster":"0008","cmdId":"04","deliveryMode":"1","groupId":"0","payload":"fe0a00"})",
         200},
        {"extend.service.msgtts.downraw", "", raw_params.c_str(), 200},
        {"extend.service.getSceneAbstract", "", "{}", 200},
        {"extend.service.getSceneRecord", "", R"({"sceneId":"scene-1"})", 200},
        {"extend.service.getMultiCAbstract", "", "{}", 200},
        {"extend.service.getMultiCRecord", "", R"({"multicId":"multic-1"})", 200},
        {"thing.service.property.set", "", R"({"ext_ZcbTTSMode":1})", 200},
    };
    for (const Expected &e : expected)
    {
        SCOPED_TRACE(e.method);
        const cJSON *request = got.Sent(e.method);
        ASSERT_NE(nullptr, request);
        const cJSON *info = cJSON_GetObjectItem(request, "info");
        std::string topic = "/" + std::string(e.method);
        std::replace(topic.begin(), topic.end(), '.', '/');
        EXPECT_EQ(topic, Text(info, "msgtype"));
        // An empty device in the table stands for the gateway's own code, which the request's info
        // must carry.
        EXPECT_EQ(e.device[0] != '\0' ? e.device : "00124B0001C0FFEE", Text(info, "deviceCode"));
        JsonPtr params(cJSON_Parse(e.params));
        // Compared as JSON with case-sensitive keys, so the endpoint, cluster and other numbers
        // must be sent as the exact strings listed.
        EXPECT_TRUE(cJSON_Compare(params.get(), cJSON_GetObjectItem(cJSON_GetObjectItem(request, "payload"), "params"), true));
        const cJSON *reply = got.ReplyTo(request);
        ASSERT_NE(nullptr, reply) << "answered on the debug channel";
        if (e.code > 0)
        {
            EXPECT_EQ(e.code, cJSON_GetObjectItem(cJSON_GetObjectItem(reply, "payload"), "code")->valueint);
        }
    }

    // What came back, printed as it came.
    const std::string printed = ReadFile(out);
    EXPECT_NE(std::string::npos, printed.find("gateway 00124B0001C0FFEE at 127.0.0.1 attached")) << printed;
    EXPECT_NE(std::string::npos, printed.find("\"node_list\":[{\"ieeeAddr\":\"00158D0000A1B2C3\"")) << printed;
    EXPECT_NE(std::string::npos, printed.find("\"value_type\":\"10\",\"value\":\"01\"")) << printed;
    EXPECT_NE(std::string::npos, printed.find("\"propertyName\":\"PowerSwitch_1\"")) << printed;
    EXPECT_NE(std::string::npos, printed.find("<<< raw: ")) << printed;
    // The simulator's "<- " line proves the frame went through the gateway to the serial link, not
    // just that a reply came.
    EXPECT_NE(std::string::npos, ReadFile(sim_out).find("<- " + raw.text)) << "the raw frame reached the coprocessor";

    // Every gateway property post it received was answered (its heartbeat).
    int answered = 0;
    for (const JsonPtr &e : got.received)
    {
        if (Text(cJSON_GetObjectItem(e.get(), "payload"), "method") != "thing.event.property.post")
            continue;
        std::string id = Text(cJSON_GetObjectItem(e.get(), "payload"), "msgId");
        for (const JsonPtr &s : got.sent)
        {
            if (Text(cJSON_GetObjectItem(s.get(), "info"), "msgtype") == "/thing/event/property/post_reply" &&
                Text(cJSON_GetObjectItem(s.get(), "payload"), "msgId") == id)
                ++answered;
        }
    }
    EXPECT_GE(answered, 1);
    EXPECT_NE(std::string::npos, ReadFile(gw_out).find("debugger(127.0.0.1) attached")) << ReadFile(gw_out);
}

// No gateway runs here, so "search 300" finds none and "snap" has no target; the others fail on
// their arguments or time out. Each must end the console with status 1 and its message before
// "quit" is reached.
TEST(DebugConsoleTest, CommandsThatCannotBeCarriedOutEndTheScript)
{
    TempDir dir;
    struct Case
    {
        const char *command;
        const char *message;
    };
    const Case cases[] = {
        {"search 300", "no gateway answered the search"},
        {"snap", "no gateway yet"},
        {"attr get 0015 1 0006 0000", "usage: attr get"},
        {"tts 2", "usage: tts 1|0"},
        {"wait thing.topo.add 100", "timed out waiting for thing.topo.add"},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.command);
        const std::string out = dir.File("out.txt");
        // The file is shared by all cases, so it is removed first to keep an earlier case's
        // message from satisfying this one.
        std::remove(out.c_str());
        Process console({DEBUG_CONSOLE_PATH, "-e", c.command, "-e", "quit"}, out);
        EXPECT_EQ(1, console.Wait(std::chrono::seconds(20)));
        EXPECT_NE(std::string::npos, ReadFile(out).find(c.message)) << ReadFile(out);
    }
}

} // namespace
