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

#include "support/ProductProcessTest.hpp"

#ifndef SCREEN_SIM_PATH
#error "SCREEN_SIM_PATH must name the screen-sim binary"
#endif

namespace {

using namespace processes;
using namespace std::chrono_literals;

constexpr const char *kScreen      = "00AB00000000C0DE";
constexpr const char *kRough       = "00AB00000000BEEF";

class VirtualScreenEndToEnd : public ProductProcessTest
{
protected:
    VirtualScreenEndToEnd() : ProductProcessTest(std::vector<SimDevice>{}) {}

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

    std::string              screen_out_ = dir_.File("screen.out");
    std::unique_ptr<Process> screen_, rough_;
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
