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

#include "support/ProductProcessTest.hpp"

namespace {

using namespace processes;
using namespace std::chrono_literals;

constexpr const char *kLight       = "00158D0000000701";

class ColorLightEndToEnd : public ProductProcessTest
{
protected:
    ColorLightEndToEnd() : ProductProcessTest({{"colorlight", kLight}}) {}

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
