// The curtain model: its attribute table (suffixes by product, every position of a
// travel and a route-state change alone posted), OOD status layouts of the panel and
// the motor whole and truncated, scene actions of both variants; the panel's and the
// motor's service against the recorder over the simulated curtains (set order and
// ranges, the limit-point and reverse answer matrix); and on driven time with the
// device manager, a motor travel posting every position step.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "SimActuators.hpp"
#include "runtime/Result.hpp"
#include "support/ModelServiceKit.hpp"
#include "support/ModelTestSystem.hpp"
#include "support/ThingModelKit.hpp"
#include "thingmodels/ThingModel_Curtain.hpp"
#include "zigbee/Attributes.hpp"

using namespace devtest;

namespace {

// The recorder lines below spell the short address as "1a2b", and kRefresh spells the long one.
constexpr uint64_t kIeee   = 0x00158D0000A1B2C3ULL;
constexpr uint16_t kShort  = 0x1a2b;
constexpr uint32_t kTwoWay = 10821; // a two-channel panel: suffixed names
const uint32_t     kPlain  = kTM_Pid_CurtainPlain[0];
const uint32_t     kMotor  = kTM_Pid_CurtainMotor[0];

// Thin wrapper that keeps the case tables short.
AttrRecord Record(uint8_t ep, uint16_t cluster, uint16_t attribute, uint8_t type, std::vector<uint8_t> value)
{
    return kTest_Record(ep, cluster, attribute, type, std::move(value));
}

// On the two-channel panel each value is stored under its endpoint with that endpoint's suffix.
// The only exception is NoDisturbMode, which has no suffix. Trip time comes in tenths: 0x012C =
// 300 gives 30, and 303 also gives 30, so that step returns 0. An on/off value of 3 is ignored.
// Any level report sets the operation mode to 2.
TEST(CurtainTable, PanelReportsWithSuffixes)
{
    const AttrCase steps[] = {
        {Record(2, 0x0006, 0x4001, 0x21, {0x01, 0x2C}), 3, R"({"2":{"TripTime_2":30}})"},
        {Record(2, 0x0006, 0x4001, 0x21, {0x01, 0x2F}), 0, R"({"2":{"TripTime_2":30}})"}, // 303 / 10
        {Record(1, 0x0006, 0x0000, 0x10, {1}), 3, R"({"2":{"TripTime_2":30},"1":{"OperationMode_1":1}})"},
        {Record(1, 0x0006, 0x0000, 0x10, {3}), 0, R"({"2":{"TripTime_2":30},"1":{"OperationMode_1":1}})"},
        {Record(1, 0x0008, 0x0000, 0x20, {77}), 3, R"({"2":{"TripTime_2":30},"1":{"OperationMode_1":2}})"},
        {Record(1, 0xFCC0, 0x100C, 0x20, {1}), 3,
         R"({"2":{"TripTime_2":30},"1":{"OperationMode_1":2,"NoDisturbMode":1}})"},
    };
    LogicDevice two = kTest_Device("curtain", kTwoWay, kIeee, kShort);
    kTest_RunAttrCases(kTM_AttrUpdate_Curtain, two, steps);

    // The plain product keeps the same values without suffixes.
    const AttrCase plain[] = {
        {Record(1, 0x0006, 0x4001, 0x21, {0x01, 0x2C}), 3, R"({"1":{"TripTime":30}})"},
        {Record(1, 0x0006, 0x0000, 0x10, {0}), 3, R"({"1":{"TripTime":30,"OperationMode":0}})"},
    };
    LogicDevice one = kTest_Device("actuator", kPlain, kIeee, kShort);
    kTest_RunAttrCases(kTM_AttrUpdate_Curtain, one, plain);
}

// Position 150 is kept while 102 is refused, and a repeated 60 returns 0. Each report of attribute
// 0x0017 is checked against the previous one, so a change of either derived field posts.
TEST(CurtainTable, EveryPositionAndRouteStateChangeIsPosted)
{
    // While the motor travels its operation mode stays 2: each new position is a
    // change of its own. The mode bits change one property at a time, and each is a
    // change too.
    const AttrCase steps[] = {
        {Record(1, 0x0102, 0x0008, 0x20, {50}), 3, R"({"1":{"Position":50,"OperationMode":2}})"},
        {Record(1, 0x0102, 0x0008, 0x20, {60}), 3, R"({"1":{"Position":60,"OperationMode":2}})"},
        {Record(1, 0x0102, 0x0008, 0x20, {60}), 0, R"({"1":{"Position":60,"OperationMode":2}})"},
        {Record(1, 0x0102, 0x0008, 0x20, {150}), 3, R"({"1":{"Position":150,"OperationMode":2}})"},
        {Record(1, 0x0102, 0x0008, 0x20, {102}), 0, R"({"1":{"Position":150,"OperationMode":2}})"},
        {Record(1, 0x0102, 0x0017, 0x18, {2}), 3,
         R"({"1":{"Position":150,"OperationMode":2,"RouteState":0,"WorkMode":0}})"},
        {Record(1, 0x0102, 0x0017, 0x18, {1}), 3,
         R"({"1":{"Position":150,"OperationMode":2,"RouteState":1,"WorkMode":1}})"},
        {Record(1, 0x0102, 0x0017, 0x18, {3}), 3, // the route state alone
         R"({"1":{"Position":150,"OperationMode":2,"RouteState":0,"WorkMode":1}})"},
        {Record(1, 0x0102, 0x0017, 0x18, {2}), 3, // the work mode alone
         R"({"1":{"Position":150,"OperationMode":2,"RouteState":0,"WorkMode":0}})"},
    };
    LogicDevice motor = kTest_Device("curtain", kMotor, kIeee, kShort);
    kTest_RunAttrCases(kTM_AttrUpdate_Curtain, motor, steps);
    // With a null device the update is refused before the record is read.
    EXPECT_EQ(kTM_AttrUpdate_Curtain(nullptr, &steps[0].record, nullptr), kZ3ErrInvalidArg);
}

// The panel takes OperationMode with or without a suffix, as On/Off with the value 0 or 1 only.
// The motor takes unsuffixed names only. The 300 in the existing comment would become 44 because
// 300 - 256 = 44 in one byte.
TEST(CurtainTable, SceneActions)
{
    const SceneCase cases[] = {
        // panel: On/Off of the action's endpoint, 0 or 1 only
        {kTwoWay, "OperationMode_2", "1", 0x0006, 1},
        {kTwoWay, "OperationMode", "0", 0x0006, 0},
        {kTwoWay, "OperationMode_2", "2", 0xFFFF, 0},
        {kTwoWay, "Position", "50", 0xFFFF, 0},
        {kTwoWay, "TripTime", "1", 0xFFFF, 0},
        // motor: names whole, a position within 0-100 (300 would go out as 44)
        {kMotor, "Position", "50", 0x0102, 50},
        {kMotor, "Position", "100", 0x0102, 100},
        {kMotor, "Position", "300", 0xFFFF, 0},
        {kMotor, "Position", "-1", 0xFFFF, 0},
        {kMotor, "Position", "5x", 0xFFFF, 0},
        {kMotor, "Position", "", 0xFFFF, 0},
        {kMotor, "OperationMode", "1", 0x0006, 1},
        {kMotor, "OperationMode", "2", 0xFFFF, 0},
        {kMotor, "OperationMode_1", "1", 0xFFFF, 0},
        {kMotor, "NoDisturbMode", "1", 0xFFFF, 0},
    };
    kTest_RunSceneCases(kTM_SceneAction_Curtain, "curtain", 2, cases);
    LogicDevice   device = kTest_Device("curtain", kMotor);
    SceneExtField out;
    // A null second argument gives kZ3ErrMissingArg even with a valid device.
    EXPECT_EQ(kTM_SceneAction_Curtain(&device, nullptr, 1, "1", &out), kZ3ErrMissingArg);
}

// Every status case except an unknown opcode ends with this snapshot request for the device.
constexpr const char *kRefresh = "snapshot 00158D0000A1B2C3/255";

// Each trip byte is fed times ten: 0x1E (30) becomes 0x012C, 0x05 becomes 0x0032, and 0x0A becomes
// 0x0064. 0xFF marks a field as absent. Opcode 0xCD only refreshes, and opcode 0x01 yields
// nothing.
TEST(CurtainOod, PanelStatus)
{
    const OodCase cases[] = {
        {"both channels", 0x00, {0x00, 0x01, 0x1E, 0x03, 0x05, 0x01}, kZ3Ok,
         {"feed 1/0006/0000/10=01", "feed 1/0006/4001/21=012C", "feed 2/0006/0000/10=02", "feed 2/0006/4001/21=0032",
          "feed 1/FCC0/100C/20=01", kRefresh}},
        {"no second channel", 0x00, {0x00, 0x00, 0x0A, 0xFF, 0xFF, 0x00},
         kZ3Ok, {"feed 1/0006/0000/10=00", "feed 1/0006/4001/21=0064", "feed 1/FCC0/100C/20=00", kRefresh}},
        {"nothing to record", 0x00, {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0x07}, kZ3Ok, {kRefresh}},
        {"refresh", 0xCD, {}, kZ3Ok, {kRefresh}},
        {"other opcode", 0x01, {0x00, 0x01}, kZ3Ok, {}},
    };
    kTest_RunOodCases(kTM_OodMsg_Curtain, kTest_Device("curtain", kTwoWay, kIeee, kShort), cases);
}

// The position byte is fed unchanged up to 100. 101 feeds nothing, but the refresh is still sent.
TEST(CurtainOod, MotorStatus)
{
    const OodCase cases[] = {
        {"position", 0x00, {0x00, 0x37}, kZ3Ok, {"feed 1/0102/0008/20=37", kRefresh}},
        {"edge", 0x00, {0x00, 100}, kZ3Ok, {"feed 1/0102/0008/20=64", kRefresh}},
        {"no position", 0x00, {0x00, 101}, kZ3Ok, {kRefresh}},
        {"refresh", 0xCD, {}, kZ3Ok, {kRefresh}},
        {"other opcode", 0x02, {0x00}, kZ3Ok, {}},
    };
    kTest_RunOodCases(kTM_OodMsg_Curtain, kTest_Device("curtain", kMotor, kIeee, kShort), cases);
}

// ---- slot 2 against the recorder ----

std::string Covering(int ep, int command, const char *payload = "0000")
{
    // Builds the recorder's line for a Window Covering (0x0102) cluster command with the given
    // command byte and payload, sent to the short address 1a2b.
    return "<zvsper-dClusterCmdReq>{1a2b:" + Hex(ep, 2) + ":0102:0000:00:01:" + Hex(command, 2) + ":" + payload +
           ":00}";
}
std::string WriteTrip(int ep, const char *value)
{
    // Builds the expected write of attribute 0x4001 on the On/Off cluster, where value is the type
    // and data as hex.
    return "<zvsper-dWriteAttrReq>{1a2b:" + Hex(ep, 2) + ":0006:01:0000:00054001" + value + "}";
}
std::string Read(int ep, const char *cluster, const char *attribute)
{
    // Builds the expected read of one attribute on the given endpoint and cluster.
    return "<zvsper-dReadAttrReq>{1a2b:" + Hex(ep, 2) + ":" + cluster + ":01:0000:0001" + attribute + "}";
}
constexpr const char *kNoDisturb1 = "<zvsper-dOodCmdReq>{1a2b:ffffffff:01:fe:000101}";
constexpr const char *kSetLimit   = "<zvsper-dOodCmdReq>{1a2b:ffffffff:01:01:0000}";
// kSetLimit and kReverse are the private requests sent by setLimitedPoint (and resetLimitedPoint)
// and by reverse.
constexpr const char *kReverse    = "<zvsper-dOodCmdReq>{1a2b:ffffffff:01:02:0000}";

class CurtainPanelService : public ModelServiceTest
{
protected:
    void SetUp() override
    {
        ModelServiceTest::SetUp();
        // Pairs the two-channel panel with the simulated "curtain2" twin, which answers the
        // requests.
        Place(kTest_Device("curtain", kTwoWay, kIeee, kShort), Twin("curtain2"));
    }
};

// The request names TripTime_2 first, but the covering command goes out first. OperationMode 1
// sends covering command 0x00, 0 sends 0x01, and 2 sends 0x02. A refusal (0x81) makes the reply
// 999, and silence makes it 203, while the call itself returns kZ3Ok. TripTime 6553 fits as 65530
// = 0xFFFA, but 6554 would be 65540, past 65535.
TEST_F(CurtainPanelService, SetInTheTablesOrderWithinRange)
{
    const ServiceCase cases[] = {
        {kSet, R"({"TripTime_2": 30, "OperationMode_2": 1})", Confirm(), kZ3Ok, 2, 200, "{}",
         {"confirmed 2/0006/0000/10=01", "confirmed 2/0006/4001/21=012C"},
         {Covering(2, 0x00), WriteTrip(2, "21012c")}},
        {kSet, R"({"OperationMode": 0, "NoDisturbMode": 1})", Confirm(), kZ3Ok, 2, 200, "{}",
         {"confirmed 1/0006/0000/10=00", "confirmed 1/FCC0/100C/20=01"}, {Covering(1, 0x01), kNoDisturb1}},
        {kSet, R"({"OperationMode_1": 2})", Refuse(0x81), kZ3Ok, 1, 999, "{}", {}, {Covering(1, 0x02)}},
        {kSet, R"({"OperationMode_1": 2})", Silent(), kZ3Ok, 1, 203, "{}", {}, {Covering(1, 0x02)}},
        // the longest travel 16 bits of tenths hold; one more, a fraction, a bad mode: refused whole
        {kSet, R"({"TripTime": 6553})", Confirm(), kZ3Ok, 1, 200, "{}", {"confirmed 1/0006/4001/21=FFFA"},
         {WriteTrip(1, "21fffa")}},
        {kSet, R"({"TripTime": 6554})", Confirm(), kZ3ErrInvalidArg, 0, 0, "{}", {}, {}},
        {kSet, R"({"TripTime_1": 2.5})", Confirm(), kZ3ErrInvalidArg, 0, 0, "{}", {}, {}},
        {kSet, R"({"TripTime_1": -1})", Confirm(), kZ3ErrInvalidArg, 0, 0, "{}", {}, {}},
        {kSet, R"({"OperationMode_2": 3, "TripTime_2": 30})", Confirm(), kZ3ErrInvalidArg, 0, 0, "{}", {}, {}},
        {kSet, R"({"Position": 50})", Confirm(), kZ3ErrInvalidArg, 0, 0, "{}", {}, {}}, // not a panel's
        {kSet, nullptr, Confirm(), kZ3ErrInvalidArg, 0, 0, "{}", {}, {}},
        {"thing.service.reverse", "{}", Confirm(), kZ3ErrNotSupported, 0, 0, "{}", {}, {}},
    };
    RunServiceCases(cases, kTM_Service_Curtain);
}

TEST_F(CurtainPanelService, GetReadsModeTripTimeAndNoDisturb)
{
    // The operation mode comes back with type 0x30 and the trip time is divided by ten. Position
    // has no handler on a panel.
    const ServiceCase cases[] = {
        {kGet, R"({"identifier":["TripTime_2","OperationMode"]})", Confirm(), kZ3Ok, 0, 0,
         R"({"TripTime_2":30,"OperationMode":2})", {"feed 2/0006/4001/21=012C", "feed 1/0006/0000/30=02"},
         {Read(2, "0006", "4001"), Read(1, "0006", "0000")}},
        {kGet, R"({"identifier":["Position"]})", Confirm(), kZ3ErrNoHandler, 0, 0, "{}", {}, {}},
        {kGet, R"({"identifier":["TripTime_1"]})", Silent(), kZ3ErrNoAnswer, 0, 0, "{}", {},
         {Read(1, "0006", "4001")}},
    };
    RunServiceCases(cases);
}

class CurtainMotorService : public ModelServiceTest
{
protected:
    void SetUp() override
    {
        ModelServiceTest::SetUp();
        // Pairs the motor with the simulated "curtainmotor" twin.
        Place(kTest_Device("curtain", kMotor, kIeee, kShort), Twin("curtainmotor"));
    }
};

// Position 40 sends covering command 0x05 with 0x28. With OperationMode as well, the on/off
// command goes first. A refusal (0x87) gives kZ3ErrStatus, and silence gives kZ3ErrNoAnswer. When
// both private requests fail, both still go out and the result is the limit point's kZ3ErrThread.
// WorkMode alone sends only the reverse.
TEST_F(CurtainMotorService, SetWaitsForTheMotorWithinRange)
{
    const ServiceCase cases[] = {
        {kSet, R"({"Position": 40})", Confirm(), kZ3Ok, 0, 0, "{}", {"feed 1/0102/0008/20=28"},
         {Covering(1, 0x05, "000128")}},
        {kSet, R"({"OperationMode": 1, "Position": 0})", Confirm(), kZ3Ok, 0, 0, "{}",
         {"feed 1/0006/0000/10=01", "feed 1/0102/0008/20=00"}, {Covering(1, 0x00), Covering(1, 0x05, "000100")}},
        {kSet, R"({"Position": 40})", Refuse(0x87), kZ3ErrStatus, 0, 0, "{}", {}, {Covering(1, 0x05, "000128")}},
        {kSet, R"({"Position": 40})", Silent(), kZ3ErrNoAnswer, 0, 0, "{}", {}, {Covering(1, 0x05, "000128")}},
        // 300 would go out as 44: refused, and so is anything that is not a percentage
        {kSet, R"({"Position": 300})", Confirm(), kZ3ErrInvalidArg, 0, 0, "{}", {}, {}},
        {kSet, R"({"Position": 101})", Confirm(), kZ3ErrInvalidArg, 0, 0, "{}", {}, {}},
        {kSet, R"({"Position": 40.5})", Confirm(), kZ3ErrInvalidArg, 0, 0, "{}", {}, {}},
        {kSet, R"({"OperationMode": 3})", Confirm(), kZ3ErrInvalidArg, 0, 0, "{}", {}, {}},
        {kSet, R"({"WorkMode": 2})", Confirm(), kZ3ErrInvalidArg, 0, 0, "{}", {}, {}},
        {kSet, R"({"RouteState": 0})", Confirm(), kZ3ErrInvalidArg, 0, 0, "{}", {}, {}},
        // the private requests run inside the set
        {kSet, R"({"RouteState": 1, "WorkMode": 3})", Confirm(), kZ3Ok, 0, 0, "{}", {}, {kSetLimit, kReverse}},
        {kSet, R"({"RouteState": 1, "WorkMode": 0})", OodData({0x01}), kZ3ErrThread, 0, 0, "{}", {},
         {kSetLimit, kReverse}},
        {kSet, R"({"WorkMode": 1})", OodData({0x01}), kZ3ErrStatus, 0, 0, "{}", {}, {kReverse}},
    };
    RunServiceCases(cases, kTM_Service_Curtain);
}

TEST_F(CurtainMotorService, LimitAndReverseAnswerMatrix)
{
    // Makes the simulator answer both private requests with no fields, to check that a missing
    // status is not taken as success.
    auto no_fields = [](zcbsim::SimDevice &d) {
        d.private_answers[0x01] = {zcbsim::SimPrivateAnswer::kNoFields};
        d.private_answers[0x02] = {zcbsim::SimPrivateAnswer::kNoFields};
    };
    const char       *limit   = "thing.service.setLimitedPoint";
    const char       *reset   = "thing.service.resetLimitedPoint";
    const char       *reverse = "thing.service.reverse";
    const ServiceCase cases[] = {
        // status 0
        {limit, nullptr, Confirm(), kZ3Ok, 0, 0, "{}", {}, {kSetLimit}},
        {reset, nullptr, OodData({0x00}), kZ3Ok, 0, 0, "{}", {}, {kSetLimit}},
        {reverse, nullptr, OodData({0x00, 0x07}), kZ3Ok, 0, 0, "{}", {}, {kReverse}},
        // a non-zero status: the limit point's -909, the reverse's -304
        {limit, nullptr, OodData({0x01}), kZ3ErrThread, 0, 0, "{}", {}, {kSetLimit}},
        {reverse, nullptr, Refuse(0x05), kZ3ErrStatus, 0, 0, "{}", {}, {kReverse}},
        // an answer without its status is malformed, not a success
        {limit, nullptr, OodData({}), kZ3ErrFieldsMissing, 0, 0, "{}", {}, {kSetLimit}},
        {limit, nullptr, Confirm(), kZ3ErrFieldsMissing, 0, 0, "{}", {}, {kSetLimit}, true, no_fields},
        {reverse, nullptr, Confirm(), kZ3ErrFieldsMissing, 0, 0, "{}", {}, {kReverse}, true, no_fields},
        // no answer: the driver's time-out
        {limit, nullptr, Silent(), kZ3ErrNoAnswer, 0, 0, "{}", {}, {kSetLimit}},
        {reverse, nullptr, Silent(), kZ3ErrNoAnswer, 0, 0, "{}", {}, {kReverse}},
        {"thing.service.closeGasValve", nullptr, Confirm(), kZ3ErrNotSupported, 0, 0, "{}", {}, {}},
    };
    RunServiceCases(cases);
}

TEST_F(CurtainMotorService, GetReadsModeAndPosition)
{
    // The reads are made in the order asked, and TripTime has no handler on the motor.
    const ServiceCase cases[] = {
        {kGet, R"({"identifier":["Position","OperationMode"]})", Confirm(), kZ3Ok, 0, 0,
         R"({"Position":0,"OperationMode":2})", {"feed 1/0102/0008/20=00", "feed 1/0006/0000/30=02"},
         {Read(1, "0102", "0008"), Read(1, "0006", "0000")}},
        {kGet, R"({"identifier":["TripTime"]})", Confirm(), kZ3ErrNoHandler, 0, 0, "{}", {}, {}},
    };
    RunServiceCases(cases);
}

// ---- the whole road ----

class CurtainTest : public ModelSystemTest
{
};

TEST_F(CurtainTest, MotorTravelPostsEveryPositionStep)
{
    // It joins through the interview: the catalogue names it an "actuator".
    JoinThroughInterview("curtainmotor", kIeee, kShort);
    // The entry lookup confirms the interview stored the motor under its catalogue type and
    // product id.
    DeviceEntry entry;
    ASSERT_EQ(kZDM_FindByIeee(kIeee, &entry), kZ3Ok);
    EXPECT_STREQ(entry.strPtype, "actuator");
    EXPECT_EQ(entry.product_id, kMotor);
    // Clears earlier events, so Snapshots counts only this travel's posts.
    events_.clear();
    ASSERT_EQ(zcbsim::MoveCurtainMotor(sim_, kIeee, 30), kZ3Ok);
    Settle();
    EXPECT_EQ(Snapshots(), (std::vector<int>{1, 1, 1})) << "10 %, 20 % and 30 %, each posted";
    // The cache ends on the last position, and the mode stays 2 throughout.
    EXPECT_EQ(Prop(kIeee), R"({"1":{"Position":30,"OperationMode":2}})");

    // Back down to 5 %: three steps again (20, 10, 5).
    events_.clear();
    ASSERT_EQ(zcbsim::MoveCurtainMotor(sim_, kIeee, 5), kZ3Ok);
    Settle();
    EXPECT_EQ(Snapshots(), (std::vector<int>{1, 1, 1}));
    EXPECT_EQ(Prop(kIeee), R"({"1":{"Position":5,"OperationMode":2}})");
}

} // namespace

int RunActuatorsInput(const uint8_t *data, size_t size); // fuzz/ target, replayed below

namespace {

// Same replay as for the lights, over the actuators corpus, with at least 12 files expected.
TEST(ActuatorsFuzzCorpus, ReplaysEveryInput)
{
    size_t files = 0;
    for (const auto &entry : std::filesystem::directory_iterator(Z3_ACTUATORS_CORPUS))
    {
        std::ifstream        in(entry.path(), std::ios::binary);
        std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(RunActuatorsInput(bytes.data(), bytes.size()), 0) << entry.path();
        ++files;
    }
    EXPECT_GE(files, 12u);
}

} // namespace
