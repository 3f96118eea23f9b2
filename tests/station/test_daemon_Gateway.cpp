// The first whole gateway: z3gwd, the zcb-sim program on a pseudo-terminal and the
// ccu-console tool as the CCU, each a process of its own, on the real clock. The CCU
// sees the gateway announce itself, opens the join window (the coprocessor gets the
// permit-join request), renames the gateway, and after being killed and started again
// still gets the gateway's next post.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <cjson/cJSON.h>

#include "support/ProductProcessTest.hpp"

namespace {

using namespace processes;

bool IsReplyWithCode(const cJSON *e, const char *msgtype, int code)
{
    const cJSON *c = cJSON_GetObjectItem(cJSON_GetObjectItem(e, "payload"), "code");
    return Text(e, "info", "msgtype") == msgtype && cJSON_IsNumber(c) && c->valueint == code;
}

bool IsGatewayPostNamed(const cJSON *e, const char *name)
{
    const cJSON *params = cJSON_GetObjectItem(cJSON_GetObjectItem(e, "payload"), "params");
    const cJSON *n      = cJSON_GetObjectItem(params, "name");
    return Text(e, "payload", "method") == "thing.event.property.post" && Text(e, "info", "deviceCode") == kGatewayCode &&
           cJSON_IsString(n) && strcmp(n->valuestring, name) == 0;
}

// A ccu-console reading commands from the test, told the gateway's code or not.
std::unique_ptr<Process> StartConsole(const TempDir &dir, const std::string &log, bool know_gateway)
{
    return processes::StartConsole(CCU_CONSOLE_PATH, dir, log,
                                   know_gateway ? std::vector<std::string>{"--gateway", kGatewayCode}
                                                : std::vector<std::string>{});
}

TEST(GatewayTest, CcuSeesTheGatewayOpensTheWindowRenamesItAndComesBack)
{
    TempDir     dir;
    std::string tty = dir.File("ttyZCB"), sim_trace = dir.File("zcb-sim.out"), gw_out = dir.File("z3gwd.out");
    std::string first_log = dir.File("ccu-1.jsonl"), second_log = dir.File("ccu-2.jsonl");

    Process sim({ZCB_SIM_PATH, "--link", tty, "-v"}, sim_trace);
    ASSERT_TRUE(WaitFor([&] { return access(tty.c_str(), F_OK) == 0; })) << ReadFile(sim_trace);
    std::unique_ptr<Process> ccu = StartConsole(dir, first_log, false);
    ASSERT_TRUE(ccu) << ReadFile(dir.File("ccu-console.out"));
    Process gateway({Z3GWD_PATH, "--uart-port", tty, "--db", dir.File("zv_z3gw.db"), "--device-def", DEVICE_DEF_PATH,
                     "--gateway-config", dir.File("zv_gw_cfg.json"), "--thingmodel-path", dir.File("tsl"), "-r", "0",
                     "-l", "3"},
                    gw_out);

    // The announcement, about a second after start.
    EXPECT_NE(WaitForEnvelope(first_log, [](const cJSON *e) {
        const cJSON *scene = cJSON_GetObjectItem(cJSON_GetObjectItem(cJSON_GetObjectItem(e, "payload"), "params"),
                                                 "sceneSupport");
        return Text(e, "payload", "method") == "thing.topo.add" && Text(e, "info", "deviceCode") == kGatewayCode &&
               cJSON_IsString(scene) && strcmp(scene->valuestring, "1") == 0;
    }), 0u) << ReadFile(gw_out);

    // The join window: answered, and the coprocessor is asked to permit joining.
    ASSERT_TRUE(ccu->Write("connected 10000"));
    ASSERT_TRUE(ccu->Write("join 1"));
    EXPECT_NE(WaitForEnvelope(first_log, [](const cJSON *e) {
        return IsReplyWithCode(e, "/thing/service/property/set_reply", 200);
    }), 0u) << ReadFile(gw_out);
    EXPECT_TRUE(WaitFor([&] { return ReadFile(sim_trace).find("<- <zvsper-dPermitJoinOnReq>") != std::string::npos; }))
        << ReadFile(sim_trace);

    // A gateway property set: answered, then posted.
    ASSERT_TRUE(ccu->Write("set name=Kitchen"));
    EXPECT_NE(WaitForEnvelope(first_log, [](const cJSON *e) { return IsGatewayPostNamed(e, "Kitchen"); }), 0u) << ReadFile(gw_out);

    // The CCU goes away and comes back: the gateway's channels reconnect by themselves.
    ccu->Kill();
    ccu = StartConsole(dir, second_log, true);
    ASSERT_TRUE(ccu) << ReadFile(dir.File("ccu-console.out"));
    ASSERT_TRUE(ccu->Write("connected 10000"));
    ASSERT_TRUE(ccu->Write("set name=Hall"));
    EXPECT_NE(WaitForEnvelope(second_log, [](const cJSON *e) {
        return IsReplyWithCode(e, "/thing/service/property/set_reply", 200);
    }), 0u) << ReadFile(gw_out);
    EXPECT_NE(WaitForEnvelope(second_log, [](const cJSON *e) { return IsGatewayPostNamed(e, "Hall"); }), 0u) << ReadFile(gw_out);
    EXPECT_TRUE(gateway.Running()) << ReadFile(gw_out);
}

} // namespace
