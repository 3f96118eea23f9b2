// The first two products end to end: z3gwd, the zcb-sim program (its switch and plug
// waiting to join) and ccu-console as the CCU, each a process of its own, on the real
// clock with generous bounds. The CCU opens the join window and sees the three-gang
// switch and the plug announced; a report of the switch becomes a property post about
// 200 ms later, while a duplicate report and a repeated value post nothing; a property
// set is answered 200 when the switch confirms, 203 when it stays silent and 999 when it
// refuses; a meter reading becomes "Electric"; after a restart of z3gwd the devices are
// still known, and a property the gateway never cached is read from the device.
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

constexpr const char *kSwitch      = "00158D0000000301";
constexpr const char *kPlug        = "00158D0000000201";

class SwitchPlugEndToEnd : public ProductProcessTest
{
protected:
    SwitchPlugEndToEnd() : ProductProcessTest({{"switch3", kSwitch}, {"plug", kPlug}}) {}

    // The values of a property in the posts of a device, in order.
    std::vector<double> Posted(const char *device, const char *property)
    {
        std::vector<double> values;
        std::vector<Logged> log = ConsoleLog(log_);
        for (const Logged *l : Matching(log, PostOf(device, property)))
            values.push_back(cJSON_GetObjectItem(Params(l->envelope.get()), property)->valuedouble);
        return values;
    }

    using ProductProcessTest::PostOf;
    static std::function<bool(const cJSON *)> PostOf(const char *device, const char *property)
    {
        return [=](const cJSON *e) {
            return Text(e, "payload", "method") == "thing.event.property.post" && Text(e, "info", "deviceCode") == device &&
                   cJSON_IsNumber(cJSON_GetObjectItem(Params(e), property));
        };
    }
};

TEST_F(SwitchPlugEndToEnd, JoinReportCommandMeterAndRestart)
{
    // ---- the window: the switch and the plug join and are announced ----
    ASSERT_TRUE(ccu_->Write("connected 10000"));
    EXPECT_EQ(Request("join 1").code, 200) << Outputs();
    for (auto [device, product] : {std::pair{kSwitch, "10301"}, std::pair{kPlug, "10201"}})
    {
        EXPECT_NE(WaitForEnvelope(
                      log_,
                      [&](const cJSON *e) {
                          return Text(e, "payload", "method") == "thing.topo.add" &&
                                 Text(e, "info", "deviceCode") == kGatewayCode &&
                                 ParamIs(e, "deviceCode", device) &&
                                 ParamIs(e, "productCode", product);
                      },
                      1, 30s),
                  0u)
            << device << "\n"
            << Outputs();
    }

    // ---- a report becomes a post about 200 ms later ----
    const uint64_t reported = WallMs();
    ASSERT_TRUE(sim_->Write(std::string("onoff ") + kSwitch + " 2 1"));
    const uint64_t posted = WaitForEnvelope(log_, PostOf(kSwitch, "PowerSwitch_2", 1));
    ASSERT_NE(posted, 0u) << Outputs();
    EXPECT_GE(posted, reported + 180) << "the post waits 200 ms for more changes";
    EXPECT_LT(posted, reported + 5000);

    // The relay off, then the report of "on" again with its own (older) transaction
    // number, and "off" again under a fresh one: the duplicate is dropped, the repeated
    // value changes nothing.
    ASSERT_TRUE(sim_->Write(std::string("onoff ") + kSwitch + " 2 0"));
    ASSERT_NE(WaitForEnvelope(log_, PostOf(kSwitch, "PowerSwitch_2", 0)), 0u) << Outputs();
    ASSERT_TRUE(sim_->Write(std::string("repeat ") + kSwitch + " 2"));
    ASSERT_TRUE(SimSaid("ok report ")) << Outputs();
    ASSERT_TRUE(sim_->Write(std::string("onoff ") + kSwitch + " 2 0"));
    // A fence, not a pause: the plug's power post falls due after any post the frames
    // before it could cause, and posts leave in the order they fall due.
    const size_t fence = Posted(kPlug, "Power").size();
    ASSERT_TRUE(sim_->Write(std::string("power ") + kPlug + " 7"));
    ASSERT_TRUE(WaitFor([&] { return Posted(kPlug, "Power").size() == fence + 1; })) << Outputs();
    EXPECT_EQ(Posted(kSwitch, "PowerSwitch_2"), (std::vector<double>{1, 0})) << Outputs();

    // ---- property set: answered when the switch confirms, 203 silent, 999 refused ----
    Reply on = Request(std::string("set ") + kSwitch + " PowerSwitch_2=1");
    EXPECT_EQ(on.code, 200) << Outputs();
    EXPECT_NE(WaitForEnvelope(log_, PostOf(kSwitch, "PowerSwitch_2", 1), 2), 0u) << "the confirmed state";
    EXPECT_TRUE(SimSaid(":02:0006:0000:00:01:01:")) << "the On command to endpoint 2\n" << Outputs();
    ASSERT_TRUE(sim_->Write(std::string("state ") + kSwitch));
    EXPECT_TRUE(SimSaid("relays 1:off 2:on 3:off")) << Outputs();

    ASSERT_TRUE(sim_->Write(std::string("answer ") + kSwitch + " command silent"));
    ASSERT_TRUE(SimSaid("ok command answered silent")) << Outputs();
    Reply silent = Request(std::string("set ") + kSwitch + " PowerSwitch_2=0");
    EXPECT_EQ(silent.code, 203) << Outputs();
    EXPECT_GE(silent.at_ms, silent.sent_ms + 1000) << "the command's time-out";

    ASSERT_TRUE(sim_->Write(std::string("answer ") + kSwitch + " command 86"));
    ASSERT_TRUE(SimSaid("ok command answered 86")) << Outputs();
    EXPECT_EQ(Request(std::string("set ") + kSwitch + " PowerSwitch_2=0").code, 999) << Outputs();
    ASSERT_TRUE(sim_->Write(std::string("answer ") + kSwitch + " command normal"));
    ASSERT_TRUE(sim_->Write(std::string("power ") + kPlug + " 8")); // the same fence
    ASSERT_TRUE(WaitFor([&] { return Posted(kPlug, "Power").size() == fence + 2; })) << Outputs();
    EXPECT_EQ(Posted(kSwitch, "PowerSwitch_2"), (std::vector<double>{1, 0, 1})) << "nothing changed since";

    // ---- a meter reading becomes "Electric" ----
    ASSERT_TRUE(sim_->Write(std::string("energy ") + kPlug + " 123456"));
    EXPECT_NE(WaitForEnvelope(log_, PostOf(kPlug, "Electric", 123.45)), 0u) << Outputs();

    // ---- after a restart the devices are known and answer ----
    const auto gateway_announced = [](const cJSON *e) {
        return Text(e, "payload", "method") == "thing.topo.add" && Text(e, "info", "deviceCode") == kGatewayCode &&
               cJSON_IsString(cJSON_GetObjectItem(Params(e), "sceneSupport"));
    };
    const size_t announced = Matching(ConsoleLog(log_), gateway_announced).size();
    gateway_->Kill();
    StartGateway();
    ASSERT_NE(WaitForEnvelope(log_, gateway_announced, announced + 1), 0u) << Outputs();
    // Never cached, so read from the switch; asked again until the gateway's channel
    // from the CCU is up after the restart.
    Reply get;
    for (int attempt = 0; attempt < 5 && get.code == -1; ++attempt)
        get = Request(std::string("get ") + kSwitch + " PowerSwitch_3", 3s);
    EXPECT_EQ(get.code, 200) << Outputs();
    EXPECT_EQ(get.data, R"({"PowerSwitch_3":0})");
    EXPECT_TRUE(SimSaid(":03:0006:01:0000:00010000:")) << "the read of endpoint 3\n" << Outputs();
    EXPECT_EQ(Request(std::string("set ") + kSwitch + " PowerSwitch_1=1").code, 200) << Outputs();
    ASSERT_TRUE(sim_->Write(std::string("state ") + kSwitch));
    EXPECT_TRUE(SimSaid("relays 1:on 2:on 3:off")) << Outputs();
    EXPECT_TRUE(gateway_->Running()) << Outputs();
}

} // namespace
