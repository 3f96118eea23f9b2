// A climate panel end to end: z3gwd, the zcb-sim program (its TTS climate panel waiting
// to join) and ccu-console as the CCU, each a process of its own, on the real clock with
// generous bounds. The panel joins and is announced; the CCU sets it to cooling at
// 24.5 degrees, the reply comes back 200, the panel gets the two packages with their
// request numbers, confirms with its status package, and the mode, set point and room
// temperature are posted.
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
#ifndef DEVICE_DEF_PATH
#error "DEVICE_DEF_PATH must name the sample device definition file"
#endif

namespace {

using namespace processes;
using namespace std::chrono_literals;

constexpr const char *kGatewayCode = "00124B0001C0FFEE"; // zcb-sim's coordinator
constexpr const char *kPanel       = "00158D0000000C01";

class HvacEndToEnd : public ::testing::Test
{
protected:
    void SetUp() override
    {
        tty_     = dir_.File("ttyZCB");
        sim_out_ = dir_.File("zcb-sim.out");
        gw_out_  = dir_.File("z3gwd.out");
        log_     = dir_.File("ccu.jsonl");
        sim_     = std::make_unique<Process>(
            std::vector<std::string>{ZCB_SIM_PATH, "--link", tty_, "-v", "-J", std::string("hvac-panel@") + kPanel},
            sim_out_, true);
        ASSERT_TRUE(WaitFor([&] { return access(tty_.c_str(), F_OK) == 0; })) << ReadFile(sim_out_);
        ccu_ = StartConsole(CCU_CONSOLE_PATH, dir_, log_, {"--gateway", kGatewayCode});
        ASSERT_TRUE(ccu_) << ReadFile(dir_.File("ccu-console.out"));
        gateway_ = std::make_unique<Process>(
            std::vector<std::string>{Z3GWD_PATH, "--uart-port", tty_, "--db", dir_.File("zv_z3gw.db"), "--device-def",
                                     DEVICE_DEF_PATH, "--gateway-config", dir_.File("zv_gw_cfg.json"),
                                     "--thingmodel-path", dir_.File("tsl"), "-r", "0", "-l", "3"},
            gw_out_);
    }

    std::string Outputs()
    {
        return "---- z3gwd ----\n" + Tail(gw_out_) + "\n---- zcb-sim ----\n" + Tail(sim_out_) +
               "\n---- ccu-console ----\n" + Tail(dir_.File("ccu-console.out"));
    }

    static std::function<bool(const cJSON *)> PostOf(const char *property, double value)
    {
        return [=](const cJSON *e) {
            const cJSON *item = cJSON_GetObjectItem(Params(e), property);
            return Text(e, "payload", "method") == "thing.event.property.post" &&
                   Text(e, "info", "deviceCode") == kPanel && cJSON_IsNumber(item) && item->valuedouble == value;
        };
    }

    bool SimSaid(const std::string &text)
    {
        return WaitFor([&] { return ReadFile(sim_out_).find(text) != std::string::npos; }, 5s);
    }

    TempDir                  dir_;
    std::string              tty_, sim_out_, gw_out_, log_;
    std::unique_ptr<Process> sim_, ccu_, gateway_;
};

TEST_F(HvacEndToEnd, JoinSetCoolingConfirmAndPost)
{
    ASSERT_TRUE(ccu_->Write("connected 10000"));
    EXPECT_EQ(processes::Request(*ccu_, log_, "join 1", 10s).code, 200) << Outputs();
    ASSERT_NE(WaitForEnvelope(
                  log_,
                  [&](const cJSON *e) {
                      const cJSON *code = cJSON_GetObjectItem(Params(e), "productCode");
                      return Text(e, "payload", "method") == "thing.topo.add" && cJSON_IsString(code) &&
                             strcmp(code->valuestring, "13011") == 0;
                  },
                  1, 30s),
              0u)
        << Outputs();

    Reply set = processes::Request(*ccu_, log_, std::string("set ") + kPanel + " WorkMode=1 Temperature=24.5", 10s);
    EXPECT_EQ(set.code, 200) << Outputs();
    // The set point's package: channel 1, opcode 0102, request number 0001, 245 tenths.
    EXPECT_TRUE(SimSaid("0102000100f5")) << Outputs();
    EXPECT_NE(WaitForEnvelope(log_, PostOf("WorkMode", 1)), 0u) << Outputs();
    EXPECT_NE(WaitForEnvelope(log_, PostOf("Temperature", 24.5)), 0u) << Outputs();
    // The panel's status package carries its room temperature.
    EXPECT_NE(WaitForEnvelope(log_, PostOf("CurrentTemperature", 21.5)), 0u) << Outputs();
    EXPECT_TRUE(gateway_->Running()) << Outputs();
}

} // namespace
