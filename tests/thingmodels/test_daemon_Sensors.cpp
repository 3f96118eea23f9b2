// The sensors and the siren end to end: z3gwd, the zcb-sim program (a water sensor, a
// siren and an air-quality sensor waiting to join) and ccu-console as the CCU, each a
// process of its own, on the real clock with generous bounds. The three join and are
// announced; the water sensor's alarm reaches the CCU as a water alarm and starts the
// siren, which the simulator shows took the start warning byte for byte (level 3 for
// 180 s: never told otherwise), and whose alarm state is posted; a volume set on the
// siren is used by the next start; the air-quality sensor's status becomes its posts.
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
constexpr const char *kWater       = "00158D0000000501";
constexpr const char *kSiren       = "00158D0000000601";
constexpr const char *kAir         = "00158D0000000581";

class SensorsEndToEnd : public ::testing::Test
{
protected:
    void SetUp() override
    {
        tty_     = dir_.File("ttyZCB");
        sim_out_ = dir_.File("zcb-sim.out");
        gw_out_  = dir_.File("z3gwd.out");
        log_     = dir_.File("ccu.jsonl");
        sim_     = std::make_unique<Process>(
            std::vector<std::string>{ZCB_SIM_PATH, "--link", tty_, "-v", "-J", std::string("water@") + kWater, "-J",
                                     std::string("siren@") + kSiren, "-J", std::string("env-air@") + kAir},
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

    Reply Request(const std::string &command, std::chrono::milliseconds bound = 10s)
    {
        return processes::Request(*ccu_, log_, command, bound);
    }

    static bool ParamIs(const cJSON *envelope, const char *key, const char *value)
    {
        const cJSON *item = cJSON_GetObjectItem(Params(envelope), key);
        return cJSON_IsString(item) && strcmp(item->valuestring, value) == 0;
    }

    static std::function<bool(const cJSON *)> PostOf(const char *device, const char *property, double value)
    {
        return [=](const cJSON *e) {
            const cJSON *item = cJSON_GetObjectItem(Params(e), property);
            return Text(e, "payload", "method") == "thing.event.property.post" &&
                   Text(e, "info", "deviceCode") == device && cJSON_IsNumber(item) && item->valuedouble == value;
        };
    }

    bool SimSaid(const std::string &text, size_t times = 1)
    {
        return WaitFor(
            [&] {
                const std::string out = ReadFile(sim_out_);
                size_t            n = 0;
                for (size_t at = out.find(text); at != std::string::npos; at = out.find(text, at + 1))
                    ++n;
                return n >= times;
            },
            5s);
    }

    TempDir                  dir_;
    std::string              tty_, sim_out_, gw_out_, log_;
    std::unique_ptr<Process> sim_, ccu_, gateway_;
};

TEST_F(SensorsEndToEnd, WaterAlarmStartsTheSiren)
{
    ASSERT_TRUE(ccu_->Write("connected 10000"));
    EXPECT_EQ(Request("join 1").code, 200) << Outputs();
    for (auto [device, product] : {std::pair{kWater, "10501"}, std::pair{kSiren, "10601"}, std::pair{kAir, "10581"}})
    {
        ASSERT_NE(WaitForEnvelope(
                      log_,
                      [&](const cJSON *e) {
                          return Text(e, "payload", "method") == "thing.topo.add" &&
                                 ParamIs(e, "deviceCode", device) && ParamIs(e, "productCode", product);
                      },
                      1, 30s),
                  0u)
            << device << "\n"
            << Outputs();
    }

    // ---- the water alarm: posted to the CCU, and the siren started ----
    ASSERT_TRUE(sim_->Write(std::string("zone ") + kWater + " 1"));
    EXPECT_NE(WaitForEnvelope(log_,
                              [](const cJSON *e) {
                                  return Text(e, "payload", "method") == "thing.event.waterAlarm.post" &&
                                         Text(e, "info", "deviceCode") == kWater;
                              }),
              0u)
        << Outputs();
    EXPECT_NE(WaitForEnvelope(log_, PostOf(kSiren, "AlarmState", 1)), 0u) << Outputs();
    ASSERT_TRUE(sim_->Write(std::string("state ") + kSiren));
    // Emergency, strobe, level 3; 180 s least significant first.
    EXPECT_TRUE(SimSaid("warnings 1, last payload 27b4000000")) << Outputs();

    // ---- the CCU stops it, sets the volume and duration; the next alarm uses them ----
    EXPECT_EQ(Request(std::string("set ") + kSiren + " AlarmState=0").code, 200) << Outputs();
    EXPECT_EQ(Request(std::string("set ") + kSiren + " Volume=1 AlarmDuration=30").code, 200) << Outputs();
    ASSERT_TRUE(sim_->Write(std::string("zone ") + kWater + " 0"));
    ASSERT_TRUE(sim_->Write(std::string("zone ") + kWater + " 1"));
    EXPECT_NE(WaitForEnvelope(log_, PostOf(kSiren, "AlarmState", 1), 2), 0u) << Outputs();
    ASSERT_TRUE(sim_->Write(std::string("state ") + kSiren));
    EXPECT_TRUE(SimSaid("warnings 3, last payload 251e000000")) << Outputs();

    // ---- the air-quality sensor's own status ----
    ASSERT_TRUE(sim_->Write(std::string("status ") + kAir));
    EXPECT_NE(WaitForEnvelope(log_, PostOf(kAir, "PM2.5", 35)), 0u) << Outputs();
    EXPECT_NE(WaitForEnvelope(log_, PostOf(kAir, "Temperature", -2.5)), 0u) << Outputs();
    EXPECT_TRUE(gateway_->Running()) << Outputs();
}

} // namespace
