// The colour light end to end: z3gwd, the zcb-sim program (its colour light waiting to
// join) and ccu-console as the CCU, each a process of its own, on the real clock with
// generous bounds. The CCU opens the join window and sees the light announced; set to
// red, the light confirms, the reply is 200 and the confirmed colour is posted as the
// CCU speaks it (RGB, brightness in percent); a colour program is played and its mode
// posted; a colour temperature out of range is refused with 202 and sends nothing.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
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
#ifndef DEVICE_DEF_PATH
#error "DEVICE_DEF_PATH must name the sample device definition file"
#endif

namespace {

using namespace processes;
using namespace std::chrono_literals;

constexpr const char *kGatewayCode = "00124B0001C0FFEE"; // zcb-sim's coordinator
constexpr const char *kLight       = "00158D0000000701";

class ColorLightEndToEnd : public ::testing::Test
{
protected:
    void SetUp() override
    {
        tty_     = dir_.File("ttyZCB");
        sim_out_ = dir_.File("zcb-sim.out");
        gw_out_  = dir_.File("z3gwd.out");
        log_     = dir_.File("ccu.jsonl");
        sim_     = std::make_unique<Process>(std::vector<std::string>{ZCB_SIM_PATH, "--link", tty_, "-v", "-J",
                                                                    std::string("colorlight@") + kLight},
                                         sim_out_, true);
        ASSERT_TRUE(WaitFor([&] { return access(tty_.c_str(), F_OK) == 0; })) << ReadFile(sim_out_);
        ccu_ = StartConsole(CCU_CONSOLE_PATH, dir_, log_, {"--gateway", kGatewayCode});
        ASSERT_TRUE(ccu_) << ReadFile(dir_.File("ccu-console.out"));
        StartGateway();
    }

    void StartGateway()
    {
        gateway_ = std::make_unique<Process>(
            std::vector<std::string>{Z3GWD_PATH, "--uart-port", tty_, "--db", dir_.File("zv_z3gw.db"), "--device-def",
                                     DEVICE_DEF_PATH, "--gateway-config", dir_.File("zv_gw_cfg.json"),
                                     "--thingmodel-path", dir_.File("tsl"), "-r", "0", "-l", "3"},
            gw_out_);
    }

    // What the processes said, for a failure's message.
    std::string Outputs()
    {
        return "---- z3gwd ----\n" + Tail(gw_out_) + "\n---- zcb-sim ----\n" + Tail(sim_out_) +
               "\n---- ccu-console ----\n" + Tail(dir_.File("ccu-console.out"));
    }

    // A console command that sends one request, and the reply to it.
    Reply Request(const std::string &command, std::chrono::milliseconds bound = 10s)
    {
        return processes::Request(*ccu_, log_, command, bound);
    }

    static bool ParamIs(const cJSON *envelope, const char *key, const char *value)
    {
        const cJSON *item = cJSON_GetObjectItem(Params(envelope), key);
        return cJSON_IsString(item) && strcmp(item->valuestring, value) == 0;
    }

    // A post of the device whose params carry `property` as `check` wants it.
    static std::function<bool(const cJSON *)> PostOf(const char *device, const char *property,
                                                     std::function<bool(const cJSON *)> check)
    {
        return [=](const cJSON *e) {
            return Text(e, "payload", "method") == "thing.event.property.post" &&
                   Text(e, "info", "deviceCode") == device && check(cJSON_GetObjectItem(Params(e), property));
        };
    }
    static bool Number(const cJSON *item, double value) { return cJSON_IsNumber(item) && item->valuedouble == value; }

    bool SimSaid(const std::string &text)
    {
        return WaitFor([&] { return ReadFile(sim_out_).find(text) != std::string::npos; }, 5s);
    }

    TempDir                  dir_;
    std::string              tty_, sim_out_, gw_out_, log_;
    std::unique_ptr<Process> sim_, ccu_, gateway_;
};

TEST_F(ColorLightEndToEnd, JoinsIsSetToRedAndTheConfirmedColourIsPosted)
{
    ASSERT_TRUE(ccu_->Write("connected 10000"));
    EXPECT_EQ(Request("join 1").code, 200) << Outputs();
    EXPECT_NE(WaitForEnvelope(
                  log_,
                  [&](const cJSON *e) {
                      return Text(e, "payload", "method") == "thing.topo.add" &&
                             Text(e, "info", "deviceCode") == kGatewayCode && ParamIs(e, "deviceCode", kLight) &&
                             ParamIs(e, "productCode", "20701");
                  },
                  1, 30s),
              0u)
        << Outputs();

    // Red: hue 0, saturation 254, level 127 to the colour endpoint; the reply waits for
    // the light's confirmations, and what it confirmed is posted in the CCU's terms.
    Reply red = Request(std::string("set ") + kLight + R"( RGBColor={"Red":255,"Green":0,"Blue":0})");
    EXPECT_EQ(red.code, 200) << Outputs();
    EXPECT_TRUE(SimSaid(":01:0300:0000:00:01:06:000400feffff:")) << "move to hue and saturation\n" << Outputs();
    EXPECT_TRUE(SimSaid(":01:0008:0000:00:01:00:00057fffff0000:")) << "move to level\n" << Outputs();
    const auto is_red = [](const cJSON *rgb) {
        return Number(cJSON_GetObjectItem(rgb, "Red"), 255) && Number(cJSON_GetObjectItem(rgb, "Green"), 0) &&
               Number(cJSON_GetObjectItem(rgb, "Blue"), 0);
    };
    EXPECT_NE(WaitForEnvelope(log_, PostOf(kLight, "RGBColor", is_red)), 0u) << Outputs();
    EXPECT_NE(WaitForEnvelope(log_, PostOf(kLight, "Brightness", [](const cJSON *b) { return Number(b, 50); })), 0u)
        << Outputs();

    // A colour program: played, and the mode the light reports is posted.
    EXPECT_EQ(Request(std::string("set ") + kLight + " Mode=10").code, 200) << Outputs();
    EXPECT_NE(WaitForEnvelope(log_, PostOf(kLight, "Mode", [](const cJSON *m) { return Number(m, 10); })), 0u)
        << Outputs();

    // Out of range: refused, nothing sent.
    EXPECT_EQ(Request(std::string("set ") + kLight + " ColorTemperature=200").code, 202) << Outputs();
    EXPECT_EQ(ReadFile(sim_out_).find(":01:0300:0000:00:01:0a:"), std::string::npos) << Outputs();
    EXPECT_TRUE(gateway_->Running()) << Outputs();
}

} // namespace
