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

#include "support/ProductProcessTest.hpp"

namespace {

using namespace processes;
using namespace std::chrono_literals;

constexpr const char *kPanel       = "00158D0000000C01";

class HvacEndToEnd : public ProductProcessTest
{
protected:
    HvacEndToEnd() : ProductProcessTest({{"hvac-panel", kPanel}}) {}

    static std::function<bool(const cJSON *)> PostOf(const char *property, double value)
    {
        return ProductProcessTest::PostOf(kPanel, property, value);
    }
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
