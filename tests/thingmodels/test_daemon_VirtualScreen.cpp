// A wall screen end to end: z3gwd, zcb-sim (the coordinator only), screen-sim and
// ccu-console as processes on the real clock. The screen finds the gateway only once
// the CCU opens the join window, joins, tells its identity and is announced; its relay
// report becomes a post; the CCU switches its second relay; a removal reaches it. A
// second screen sending broken frames (split, bad checksum, L < 5, garbage) still
// gets through, and one that resets its connection does not end the daemon.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <cjson/cJSON.h>

#include "support/Processes.hpp"

#ifndef Z3GWD_PATH
#error "Z3GWD_PATH must name the daemon binary"
#endif
#ifndef ZCB_SIM_PATH
#error "ZCB_SIM_PATH must name the zcb-sim binary"
#endif
#ifndef CCU_CONSOLE_PATH
#error "CCU_CONSOLE_PATH must name the ccu-console binary"
#endif
#ifndef SCREEN_SIM_PATH
#error "SCREEN_SIM_PATH must name the screen-sim binary"
#endif
#ifndef DEVICE_DEF_PATH
#error "DEVICE_DEF_PATH must name the sample device definition file"
#endif

namespace {

using namespace processes;
using namespace std::chrono_literals;

constexpr const char *kGatewayCode = "00124B0001C0FFEE"; // zcb-sim's coordinator
constexpr const char *kScreen      = "00AB00000000C0DE";
constexpr const char *kRough       = "00AB00000000BEEF";

class VirtualScreenEndToEnd : public ::testing::Test
{
protected:
    void SetUp() override
    {
        tty_     = dir_.File("ttyZCB");
        sim_out_ = dir_.File("zcb-sim.out");
        gw_out_  = dir_.File("z3gwd.out");
        log_     = dir_.File("ccu.jsonl");
        sim_ = std::make_unique<Process>(std::vector<std::string>{ZCB_SIM_PATH, "--link", tty_, "-v"}, sim_out_, true);
        ASSERT_TRUE(WaitFor([&] { return access(tty_.c_str(), F_OK) == 0; })) << ReadFile(sim_out_);
        ccu_ = StartConsole(CCU_CONSOLE_PATH, dir_, log_, {"--gateway", kGatewayCode});
        ASSERT_TRUE(ccu_) << ReadFile(dir_.File("ccu-console.out"));
        gateway_ = std::make_unique<Process>(
            std::vector<std::string>{Z3GWD_PATH, "--uart-port", tty_, "--db", dir_.File("zv_z3gw.db"), "--device-def",
                                     DEVICE_DEF_PATH, "--gateway-config", dir_.File("zv_gw_cfg.json"),
                                     "--thingmodel-path", dir_.File("tsl"), "-r", "0", "-l", "3"},
            gw_out_);
    }

    std::unique_ptr<Process> StartScreen(const char *ieee, const char *short_addr, const std::string &out,
                                         std::vector<std::string> extra = {})
    {
        std::vector<std::string> args = {SCREEN_SIM_PATH, "--gateway", "127.0.0.1", "--ieee", ieee, "--short",
                                         short_addr, "--duration", "120"};
        args.insert(args.end(), extra.begin(), extra.end());
        return std::make_unique<Process>(args, out, true);
    }

    std::string Outputs()
    {
        return "---- z3gwd ----\n" + Tail(gw_out_) + "\n---- screen-sim ----\n" + Tail(screen_out_) +
               "\n---- rough screen-sim ----\n" + Tail(dir_.File("rough.out")) + "\n---- ccu-console ----\n" +
               Tail(dir_.File("ccu-console.out"));
    }

    Reply Request(const std::string &command, std::chrono::milliseconds bound = 10s)
    {
        return processes::Request(*ccu_, log_, command, bound);
    }

    static std::function<bool(const cJSON *)> PostOf(const char *device, const char *property, double value)
    {
        return [=](const cJSON *e) {
            const cJSON *v = cJSON_GetObjectItem(Params(e), property);
            return Text(e, "payload", "method") == "thing.event.property.post" &&
                   Text(e, "info", "deviceCode") == device && cJSON_IsNumber(v) && v->valuedouble == value;
        };
    }
    static std::function<bool(const cJSON *)> Announced(const char *device)
    {
        return [=](const cJSON *e) {
            const cJSON *code = cJSON_GetObjectItem(Params(e), "deviceCode");
            return Text(e, "payload", "method") == "thing.topo.add" && cJSON_IsString(code) &&
                   strcmp(code->valuestring, device) == 0;
        };
    }

    bool Said(const std::string &file, const std::string &text)
    {
        return WaitFor([&] { return ReadFile(file).find(text) != std::string::npos; }, 20s);
    }

    TempDir                  dir_;
    std::string              tty_, sim_out_, gw_out_, log_, screen_out_ = dir_.File("screen.out");
    std::unique_ptr<Process> sim_, ccu_, gateway_, screen_, rough_;
};

TEST_F(VirtualScreenEndToEnd, JoinReportSwitchAndRemove)
{
    ASSERT_TRUE(ccu_->Write("connected 10000"));
    screen_ = StartScreen(kScreen, "0456", screen_out_);
    // Only the power-on search is answered while the window is closed.
    ASSERT_TRUE(Said(screen_out_, "discovery !search_power_on_screen_gw|mac=00:00:")) << Outputs();
    EXPECT_EQ(ReadFile(screen_out_).find("!search_screen_gw_ack|"), std::string::npos);

    EXPECT_EQ(Request("join 1").code, 200) << Outputs();
    ASSERT_TRUE(Said(screen_out_, "joined")) << Outputs();
    ASSERT_NE(WaitForEnvelope(log_, Announced(kScreen), 1, 30s), 0u) << Outputs();

    // Its relay report becomes a post.
    ASSERT_TRUE(screen_->Write("state 1 1"));
    EXPECT_NE(WaitForEnvelope(log_, PostOf(kScreen, "PowerSwitch_1", 1)), 0u) << Outputs();

    // The CCU switches relay 2: the screen hears it and reports the new state.
    EXPECT_EQ(Request(std::string("set ") + kScreen + " PowerSwitch_2=1").code, 200) << Outputs();
    EXPECT_TRUE(Said(screen_out_, "recv op=0100 ep=2 mac=" + std::string(kScreen))) << Outputs();
    EXPECT_NE(WaitForEnvelope(log_, PostOf(kScreen, "PowerSwitch_2", 1)), 0u) << Outputs();

    // A screen with every kind of broken frame still joins; one that resets its
    // connection right after costs the daemon nothing.
    rough_ = StartScreen(kRough, "0457", dir_.File("rough.out"),
                         {"--fault", "split", "--fault", "badcrc", "--fault", "shortlen", "--fault", "garbage"});
    EXPECT_TRUE(Said(dir_.File("rough.out"), "joined")) << Outputs();
    EXPECT_NE(WaitForEnvelope(log_, Announced(kRough), 1, 30s), 0u) << Outputs();
    auto abrupt = StartScreen("00AB000000000ABC", "0458", dir_.File("abrupt.out"), {"--fault", "abrupt"});
    EXPECT_TRUE(Said(dir_.File("abrupt.out"), "connection reset")) << Outputs();

    // Removal by the CCU is told to the screens.
    EXPECT_EQ(Request(std::string("remove ") + kScreen).code, 200) << Outputs();
    EXPECT_TRUE(Said(screen_out_, "recv op=010D ep=0")) << Outputs();
    EXPECT_TRUE(gateway_->Running()) << Outputs();
}

} // namespace
