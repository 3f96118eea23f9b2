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

#include "support/ProductProcessTest.hpp"

namespace {

using namespace processes;
using namespace std::chrono_literals;

constexpr const char *kWater       = "00158D0000000501";
constexpr const char *kSiren       = "00158D0000000601";
constexpr const char *kAir         = "00158D0000000581";

class SensorsEndToEnd : public ProductProcessTest
{
protected:
    SensorsEndToEnd() : ProductProcessTest({{"water", kWater}, {"siren", kSiren}, {"env-air", kAir}}) {}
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
