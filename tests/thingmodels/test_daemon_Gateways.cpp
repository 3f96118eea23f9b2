// An air-conditioning bridge end to end: z3gwd, the zcb-sim program (the bridge with
// its three indoor units waiting to join) and ccu-console as the CCU, each a process of
// its own, on the real clock with generous bounds. The bridge joins and is announced;
// asked for its units, it reports three present, and each comes online as an endpoint
// of its own; the CCU switches one unit on at 24 degrees, the reply is 200, the bridge
// gets the set package, and the unit's new state is posted; a unit that goes away goes
// offline. No unit is online before its bridge is announced, and each unit's state is
// posted.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <cjson/cJSON.h>

#include "support/ProductProcessTest.hpp"

namespace {

using namespace processes;
using namespace std::chrono_literals;

constexpr const char *kBridge = "00158D0000400101";

class GatewaysEndToEnd : public ProductProcessTest
{
protected:
    GatewaysEndToEnd() : ProductProcessTest({{"acgateway", kBridge}}) {}

    void JoinAndAnnounce()
    {
        ASSERT_TRUE(ccu_->Write("connected 10000"));
        EXPECT_EQ(Request("join 1").code, 200) << Outputs();
        ASSERT_NE(WaitForEnvelope(log_, Announced(), 1, 30s), 0u) << Outputs();
    }

    // "thing.topo.add" of the bridge with its product code.
    static std::function<bool(const cJSON *)> Announced()
    {
        return [](const cJSON *e) {
            return Text(e, "payload", "method") == "thing.topo.add" && ParamIs(e, "deviceCode", kBridge) &&
                   ParamIs(e, "productCode", "14001");
        };
    }

    // "thing.status.online" / "thing.status.offline" of the bridge's endpoint.
    static std::function<bool(const cJSON *)> StatusOf(const char *method, int endpoint)
    {
        return [=](const cJSON *e) {
            const cJSON *ep = cJSON_GetObjectItem(Params(e), "epNum");
            return Text(e, "payload", "method") == method && ParamIs(e, "deviceCode", kBridge) &&
                   cJSON_IsNumber(ep) && ep->valueint == endpoint;
        };
    }

    // A property post of the bridge about one unit ("epNum" text) with `property` at
    // `value`.
    static std::function<bool(const cJSON *)> UnitPost(const char *endpoint, const char *property, double value)
    {
        return [=](const cJSON *e) {
            const cJSON *item = cJSON_GetObjectItem(Params(e), property);
            return Text(e, "payload", "method") == "thing.event.property.post" &&
                   Text(e, "info", "deviceCode") == kBridge && ParamIs(e, "epNum", endpoint) &&
                   cJSON_IsNumber(item) && item->valuedouble == value;
        };
    }
};

TEST_F(GatewaysEndToEnd, UnitsComeOnlineAsEndpointsAndOneIsSetAndConfirms)
{
    JoinAndAnnounce();
    if (HasFatalFailure())
        return;

    // The bridge is asked for all its units (TTS 0x0100); the three it reports come
    // online one by one, each asked for its own state.
    for (int endpoint : {2, 3, 4})
        EXPECT_NE(WaitForEnvelope(log_, StatusOf("thing.status.online", endpoint)), 0u) << endpoint << "\n" << Outputs();

    // Unit 3 on at 24 degrees: the set package (0x0102) carries wire index 02, power 01,
    // mode and wind left (ff) and the set point in tenths (00f0).
    Reply set = Request(std::string("set ") + kBridge + " epNum=\"3\" PowerSwitch=1 Temperature=24");
    EXPECT_EQ(set.code, 200) << Outputs();
    EXPECT_TRUE(SimSaid("0201ffff00f0")) << Outputs();
    EXPECT_NE(WaitForEnvelope(log_, UnitPost("3", "PowerSwitch", 1)), 0u) << Outputs();
    EXPECT_NE(WaitForEnvelope(log_, UnitPost("3", "Temperature", 24)), 0u) << Outputs();
    ASSERT_TRUE(sim_->Write(std::string("state ") + kBridge));
    EXPECT_TRUE(SimSaid("units 2:off 3:on 4:off")) << Outputs();

    // Unit 4 goes away: the bridge reports its presence, and the unit goes offline.
    ASSERT_TRUE(sim_->Write(std::string("unit ") + kBridge + " 4 offline"));
    EXPECT_NE(WaitForEnvelope(log_, StatusOf("thing.status.offline", 4)), 0u) << Outputs();
    EXPECT_TRUE(gateway_->Running()) << Outputs();
}

// Units the bridge could report while it is still being interviewed: the CCU hears of
// none before the bridge is announced, then of every one online under the bridge's
// product code, each with its state posted.
TEST_F(GatewaysEndToEnd, UnitsAreOnlineOnlyAfterTheAnnouncementEachWithItsStatePosted)
{
    JoinAndAnnounce();
    if (HasFatalFailure())
        return;
    for (int endpoint : {2, 3, 4})
    {
        EXPECT_NE(WaitForEnvelope(log_,
                                  [&](const cJSON *e) {
                                      return StatusOf("thing.status.online", endpoint)(e) &&
                                             Text(e, "info", "productCode") == "14001";
                                  }),
                  0u)
            << endpoint << "\n"
            << Outputs();
    }
    std::vector<Logged> log = ConsoleLog(log_);
    const auto announced = std::find_if(log.begin(), log.end(), [](const Logged &l) { return Announced()(l.envelope.get()); });
    for (auto l = log.begin(); l != announced; ++l)
        EXPECT_NE(Text(l->envelope.get(), "payload", "method"), "thing.status.online") << "before the announcement";
    for (const char *endpoint : {"2", "3", "4"})
    {
        EXPECT_NE(WaitForEnvelope(log_, UnitPost(endpoint, "CurrentTemperature", 25.5)), 0u) << endpoint << "\n"
                                                                                             << Outputs();
        EXPECT_NE(WaitForEnvelope(log_, UnitPost(endpoint, "Temperature", 26)), 0u) << endpoint << "\n" << Outputs();
    }
}

} // namespace
