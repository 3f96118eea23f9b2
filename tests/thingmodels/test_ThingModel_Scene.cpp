// The scene panel: battery and no-disturb properties, a three-key panel's presses as
// scene recalls (service event 6) and no property, OOD status layouts by product whole
// and truncated; its no-disturb service against the recorder; and on driven time with
// the device manager, a key press reaching the station as a scene recall.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "SimActuators.hpp"
#include "runtime/Json.hpp"
#include "runtime/Result.hpp"
#include "support/ModelServiceKit.hpp"
#include "support/ModelTestSystem.hpp"
#include "support/ThingModelKit.hpp"
#include "thingmodels/ThingModel_Scene.hpp"

using namespace devtest;

namespace {

constexpr uint64_t kIeee      = 0x00158D0000A1B2C3ULL;
constexpr uint16_t kShort     = 0x1a2b;
const uint32_t     kThreeKey  = kTM_Pid_ScenePanel3Key[0];
const uint32_t     kBattery   = kTM_Pid_ScenePanelBattery[0]; // not a three-key panel
constexpr uint32_t kPlainPanel = 10799;                       // neither

constexpr const char *kRefresh = "snapshot 00158D0000A1B2C3/255";

AttrRecord Record(uint16_t cluster, uint16_t attribute, uint8_t type, uint8_t value)
{
    return kTest_Record(1, cluster, attribute, type, {value});
}

TEST(ScenePanelTable, BatteryAndNoDisturb)
{
    // The battery product must differ from the three-key one, or the On/Off step below would turn
    // into a scene recall instead of doing nothing.
    ASSERT_NE(kBattery, kThreeKey);
    // Each step is a record, a count that is 3 when the property changes and 0 when it does not,
    // and the expected property. Battery comes in half steps: 151 gives 75.5 and 200 gives 100. A
    // reading of 201 leaves 100 in place and posts nothing.
    const AttrCase steps[] = {
        {Record(0x0001, 0x0021, 0x20, 151), 3, R"({"1":{"Battery":75.5}})"},
        {Record(0x0001, 0x0021, 0x20, 200), 3, R"({"1":{"Battery":100}})"},
        {Record(0x0001, 0x0021, 0x20, 201), 0, R"({"1":{"Battery":100}})"},
        {Record(0x0006, 0x0000, 0x20, 0x80), 0, R"({"1":{"Battery":100}})"}, // no key panel: nothing
        {Record(0xFCC0, 0x100C, 0x20, 1), 3, R"({"1":{"Battery":100,"NoDisturbMode":1}})"},
    };
    // The recorder exists before the run, so any service event the battery panel raised would show
    // up in it; none may.
    ModelRecorder recorder;
    LogicDevice   device = kTest_Device("scene", kBattery, kIeee, kShort);
    kTest_RunAttrCases(kTM_AttrUpdate_Scene, device, steps);
    EXPECT_TRUE(recorder.Lines().empty());
}

TEST(ScenePanelTable, KeyPressesRaiseSceneRecalls)
{
    struct Press
    {
        uint8_t     value;
        const char *line;
    };
    const Press presses[] = {
        {0x80, "event 6 alarm 0=0000 ep 1"},
        {0x81, "event 6 alarm 0=0000 ep 2"},
        {0x82, "event 6 alarm 0=0000 ep 3"},
        {0x83, "event 6 alarm 0=0000 ep 255"},
        {0x01, "event 6 alarm 0=0000 ep 255"},
    };
    // One device is shared by every press, and the property check after the loop depends on that.
    LogicDevice device = kTest_Device("scene", kThreeKey, kIeee, kShort);
    for (const Press &press : presses)
    {
        // Each press gets a fresh recorder, so it must yield exactly one line of its own.
        ModelRecorder recorder;
        AttrRecord    record = Record(0x0006, 0x0000, 0x10, press.value);
        SnapshotRef   out;
        EXPECT_EQ(kTM_AttrUpdate_Scene(&device, &record, &out), kZ3Ok) << int(press.value);
        // Values 0x80 to 0x82 map to endpoints 1 to 3, while 0x83 and 0x01 both fall to endpoint
        // 255.
        EXPECT_EQ(recorder.Lines(), std::vector<std::string>{press.line}) << int(press.value);
    }
    // After five presses the endpoint 1 object exists but holds nothing.
    JsonText prop(cJSON_PrintUnformatted(device.prop.get()));
    EXPECT_STREQ(prop.get(), R"({"1":{}})") << "a key press is no property";
}

TEST(ScenePanelOod, StatusByProduct)
{
    // For the three-key product, 0xB4 at byte 6 is fed as battery and 0xFF there gives only the
    // refresh. Opcode 0xCD is a refresh alone, and any other opcode posts nothing.
    const OodCase battery[] = {
        {"battery", 0x00, {0x00, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xB4}, kZ3Ok, {"feed 1/0001/0021/20=B4", kRefresh}},
        {"no battery value", 0x00, {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0xFF}, kZ3Ok, {kRefresh}},
        {"refresh", 0xCD, {}, kZ3Ok, {kRefresh}},
        {"other", 0x05, {0x00, 0x01}, kZ3Ok, {}},
    };
    kTest_RunOodCases(kTM_OodMsg_Scene, kTest_Device("scene", kThreeKey, kIeee, kShort), battery);
    // For a product in neither list, byte 6 is not battery. A 0x01 at byte 1 is fed as
    // NoDisturbMode, while 0x02 there gives only the refresh.
    const OodCase plain[] = {
        {"no-disturb", 0x00, {0x00, 0x01, 0x33, 0x33, 0x33, 0x33, 0xB4}, kZ3Ok, {"feed 1/FCC0/100C/20=01", kRefresh}},
        {"no mode", 0x00, {0x00, 0x02}, kZ3Ok, {kRefresh}},
    };
    kTest_RunOodCases(kTM_OodMsg_Scene, kTest_Device("scene", kPlainPanel, kIeee, kShort), plain);

    // NoDisturbMode in a scene yields cluster 0xFFFF, so it is no scene action.
    const SceneCase scenes[] = {{kThreeKey, "NoDisturbMode", "1", 0xFFFF, 0}};
    kTest_RunSceneCases(kTM_SceneAction_Scene, "scene", 1, scenes);
}

class ScenePanelService : public ModelServiceTest
{
protected:
    void SetUp() override
    {
        ModelServiceTest::SetUp();
        // The panel is placed under the plain product while its twin is scenepanel3, so these
        // cases do not rest on the three-key product.
        Place(kTest_Device("scene", kPlainPanel, kIeee, kShort), Twin("scenepanel3"));
    }
};

TEST_F(ScenePanelService, OnlyTheNoDisturbMode)
{
    // This is the status request that a get of NoDisturbMode sends.
    const char       *ask     = "<zvsper-dOodCmdReq>{1a2b:ffffffff:01:00:000100}";
    // Only NoDisturbMode can be set, and Battery is refused with nothing sent. A get of Battery
    // finds no handler. The suffix _2 moves the read's feed to endpoint 2.
    const ServiceCase cases[] = {
        {kSet, R"({"NoDisturbMode": 1})", Confirm(), kZ3Ok, 1, 200, "{}", {"confirmed 1/FCC0/100C/20=01"},
         {"<zvsper-dOodCmdReq>{1a2b:ffffffff:01:fe:000101}"}},
        {kSet, R"({"Battery": 50})", Confirm(), kZ3ErrInvalidArg, 0, 0, "{}", {}, {}},
        // read on the identifier's endpoint
        {kGet, R"({"identifier":["NoDisturbMode_2"]})", OodData({0x00, 0x01}), kZ3Ok, 0, 0,
         R"({"NoDisturbMode_2":1})", {"feed 2/FCC0/100C/20=01"}, {ask}},
        {kGet, R"({"identifier":["Battery"]})", Confirm(), kZ3ErrNoHandler, 0, 0, "{}", {}, {}},
        {"thing.service.reverse", "{}", Confirm(), kZ3ErrNotSupported, 0, 0, "{}", {}, {}},
    };
    RunServiceCases(cases);
}

class ScenePanelTest : public ModelSystemTest
{
};

TEST_F(ScenePanelTest, KeyPressReachesTheStationAsSceneRecall)
{
    Join(kIeee, kShort, "scene", kThreeKey, Twin("scenepanel3"));
    // Joining may raise events of its own, and clearing them leaves only the key press to count.
    events_.clear();
    ASSERT_EQ(zcbsim::PressSceneKey(sim_, kIeee, 2), kZ3Ok);
    // Time is driven here until the press has reached the station.
    Settle();
    ASSERT_EQ(events_.size(), 1u);
    EXPECT_EQ(events_[0].event, kZssEvent_SceneCall);
    const DeviceEventRecord &recall = std::get<DeviceEventRecord>(events_[0].record);
    // The recall carries the scene number in its endpoint field, here key 2.
    EXPECT_EQ(recall.endpoint, 2) << "the scene number";
    EXPECT_EQ(recall.ieee_addr, kIeee);
    // A recall changes no property.
    EXPECT_EQ(Prop(kIeee), R"({"1":{}})");

    // Its battery report is a property.
    events_.clear();
    // The reading of 151 becomes 75.5, the same halving as in the table test, and only endpoint 1
    // is posted.
    ASSERT_EQ(zcbsim::ReportBatteryLevel(sim_, kIeee, 151), kZ3Ok);
    Settle();
    EXPECT_EQ(Prop(kIeee), R"({"1":{"Battery":75.5}})");
    EXPECT_EQ(Snapshots(), std::vector<int>{1});
}

} // namespace
