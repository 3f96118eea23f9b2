// The air-conditioning gateway model: its cache (with the common start every gateway
// model shares), its status packages and presence bitmaps, its set over the driver
// and the simulated coprocessor, and the combined snapshot.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "GatewayTestKit.hpp"
#include "SimPrivate.hpp"
#include "devices/Database.hpp"
#include "runtime/Log.hpp"
#include "support/ModelTestSystem.hpp"
#include "zcb/MsgDriver.hpp"
#include "zcb/ZcbMsg.hpp"
#include "runtime/Json.hpp"
#include "runtime/Result.hpp"
#include "runtime/Worker.hpp"
#include "SimDeviceRequests.hpp"
#include "support/ModelServiceKit.hpp"
#include "support/ThingModelKit.hpp"
#include "thingmodels/ThingModel_AirConditionGateway.hpp"
#include "thingmodels/ThingModel_GatewayCommon.hpp"
#include "zigbee/Attributes.hpp"
#include "zigbee/PrivateCluster.hpp"

using namespace devtest;
using namespace gwtest;

namespace {

// Drives the air-conditioning gateway model through each of its entry points and checks what it
// records, sends and posts. Attribute records go through the attribute-update function and are
// checked as printed cache JSON. TTS packages go through the TTS handler and are checked as the
// feeds and presence events a GwRecorder captures. Sets go through the service function and are
// checked as sent packages plus confirmed records. The request sequence is seeded with
// kTM_GwSetSequence so package numbers can be matched exactly, and the last fixtures repeat the
// flows through the device manager, event queue and database and replay a fuzz corpus.
constexpr uint32_t kPid  = 14001;
constexpr const char *kType = "airConditioningGateway";

// Builds a fresh gateway with this model's type and product id; prop, when given, is the starting
// cache, keyed by endpoint number as text.
LogicDevice Ac(const char *prop = nullptr) { return Gateway(kType, kPid, prop); }

// ---- slot 1 ----

TEST(AirConditionGateway, RecordsBecomeUnitPropertiesWithEpNum)
{
    LogicDevice device = Ac();
    // The rows run in order on one device, so each expected cache builds on the one before; 3
    // means the cache changed, 0 that the record was ignored. Traced: PowerSwitch 2 is dropped,
    // 0x0A28 = 2600 hundredths gives Temperature 26, 0xFF38 read signed is -200 and gives -2,
    // 0x09F6 = 2550 on cluster 0x0402 gives CurrentTemperature 25.5, attribute 0x0001 is ignored,
    // and wire WorkMode 7 and WindSpeed 3 become 3 and 4.
    const AttrCase cases[] = {
        {kTest_Record(2, 0x0006, 0x0000, 0x10, {1}), 3, R"({"2":{"epNum":"2","PowerSwitch":1}})"},
        {kTest_Record(2, 0x0006, 0x0000, 0x10, {2}), 0, R"({"2":{"epNum":"2","PowerSwitch":1}})"},
        {kTest_Record(2, 0x0201, 0x0012, 0x29, {0x0A, 0x28}), 3,
         R"({"2":{"epNum":"2","PowerSwitch":1,"Temperature":26}})"},
        // room temperatures below zero are signed
        {kTest_Record(2, 0x0201, 0x0000, 0x29, {0xFF, 0x38}), 3,
         R"({"2":{"epNum":"2","PowerSwitch":1,"Temperature":26,"CurrentTemperature":-2}})"},
        {kTest_Record(2, 0x0402, 0x0007, 0x29, {0x09, 0xF6}), 3,
         R"({"2":{"epNum":"2","PowerSwitch":1,"Temperature":26,"CurrentTemperature":25.5}})"},
        {kTest_Record(2, 0x0201, 0x0001, 0x29, {0x09, 0xF6}), 0,
         R"({"2":{"epNum":"2","PowerSwitch":1,"Temperature":26,"CurrentTemperature":25.5}})"},
        {kTest_Record(3, 0x0201, 0x001C, 0x30, {7}), 3, R"({"2":{"epNum":"2","PowerSwitch":1,"Temperature":26,)"
                                                        R"("CurrentTemperature":25.5},"3":{"epNum":"3","WorkMode":3}})"},
        {kTest_Record(3, 0x0202, 0x0005, 0x30, {3}), 3, R"({"2":{"epNum":"2","PowerSwitch":1,"Temperature":26,)"
                                                        R"("CurrentTemperature":25.5},"3":{"epNum":"3","WorkMode":3,)"
                                                        R"("WindSpeed":4}})"},
    };
    kTest_RunAttrCases(kTM_AttrUpdate_AirConditionGateway, device, cases);
}

TEST(AirConditionGateway, ModesWindsAndTimerTexts)
{
    struct Case
    {
        uint16_t    cluster, attribute;
        uint8_t     type;
        uint8_t     value;
        const char *name;
        const char *expected; // JSON of the value
    };
    // Each row gets a fresh device, so rows do not interact: WorkMode 3, 4 and 8 give 1, 2 and 4
    // while 5 and 9 give 0; WindSpeed 1 and 2 give 2 and 3 while 5 gives 0; the timer byte is
    // printed as text.
    const Case cases[] = {
        {0x0201, 0x001C, 0x30, 3, "WorkMode", "1"},          {0x0201, 0x001C, 0x30, 4, "WorkMode", "2"},
        {0x0201, 0x001C, 0x30, 5, "WorkMode", "0"},          {0x0201, 0x001C, 0x30, 8, "WorkMode", "4"},
        {0x0201, 0x001C, 0x30, 9, "WorkMode", "0"},          {0x0202, 0x0000, 0x30, 1, "WindSpeed", "2"},
        {0x0202, 0x0000, 0x30, 2, "WindSpeed", "3"},         {0x0202, 0x0000, 0x30, 5, "WindSpeed", "0"},
        {0xFCC0, 0x1002, 0x20, 25, "TimingOffTime", "\"02:30\""}, {0xFCC0, 0x1002, 0x20, 20, "TimingOffTime", "\"02:00\""},
        {0xFCC0, 0x1002, 0x20, 7, "TimingOffTime", "\"00:00\""},  {0xFCC0, 0x1001, 0x20, 1, "ChildLockState", "1"},
        {0xFCC0, 0x100C, 0x20, 1, "NoDisturbMode", "1"},
    };
    for (const Case &c : cases)
    {
        LogicDevice device = Ac();
        AttrRecord  record = kTest_Record(5, c.cluster, c.attribute, c.type, {c.value});
        SnapshotRef out{};
        EXPECT_EQ(kTM_AttrUpdate_AirConditionGateway(&device, &record, &out), 3) << c.name << c.value;
        const cJSON *value = cJSON_GetObjectItemCaseSensitive(cJSON_GetObjectItemCaseSensitive(device.prop.get(), "5"),
                                                              c.name);
        // Printing the member lets numbers and quoted texts compare alike; a missing member prints
        // nothing and fails as an empty string.
        JsonText text(cJSON_PrintUnformatted(value));
        EXPECT_STREQ(text ? text.get() : "", c.expected) << c.name << c.value;
    }
}

TEST(AirConditionGateway, NoObjectOutsideTheBridgeAndItsUnits)
{
    // Endpoint 0 or one past the last unit would be a phantom unit, saved and listed.
    LogicDevice device = Ac(R"({"2":{"epNum":"2"}})");
    // 255 is refused like 0 and 66, while 65, the highest unit, is added with its epNum.
    const AttrCase cases[] = {
        {kTest_Record(0, 0x0006, 0x0000, 0x10, {1}), 0, R"({"2":{"epNum":"2"}})"},
        {kTest_Record(66, 0x0006, 0x0000, 0x10, {1}), 0, R"({"2":{"epNum":"2"}})"},
        {kTest_Record(255, 0x0006, 0x0000, 0x10, {1}), 0, R"({"2":{"epNum":"2"}})"},
        {kTest_Record(65, 0x0006, 0x0000, 0x10, {1}), 3, R"({"2":{"epNum":"2"},"65":{"epNum":"65","PowerSwitch":1}})"},
    };
    kTest_RunAttrCases(kTM_AttrUpdate_AirConditionGateway, device, cases);
    AttrRecord record = kTest_Record(1, 0x0006, 0x0000, 0x10, {1});
    // A null device or record is refused before anything is read.
    EXPECT_EQ(kTM_AttrUpdate_AirConditionGateway(nullptr, &record, nullptr), kZ3ErrInvalidArg);
    EXPECT_EQ(kTM_AttrUpdate_AirConditionGateway(&device, nullptr, nullptr), kZ3ErrInvalidArg);
}

TEST(AirConditionGateway, TheFirstBridgeRecordAsksForNoUnits)
{
    // It comes during the interview: units reported then would go online before the
    // bridge is announced. The device manager asks once it lists the bridge.
    GwRecorder  recorder;
    LogicDevice device = Ac();
    SnapshotRef out{};
    AttrRecord  bridge = kTest_Record(1, 0xFCC0, 0x100C, 0x20, {1});
    EXPECT_EQ(kTM_AttrUpdate_AirConditionGateway(&device, &bridge, &out), 3);
    EXPECT_EQ(PropText(device), R"({"1":{"epNum":"1","NoDisturbMode":1}})");
    // The record still reaches the cache; the empty recorder shows it sent no request and raised
    // no event.
    EXPECT_TRUE(recorder.Lines().empty());
}

// ---- slot 4 ----

std::vector<uint8_t> UnitRecord(uint8_t wire, uint8_t power, uint8_t mode, uint8_t wind, uint16_t room, uint16_t set)
{
    // Layout of one unit's status: wire index (endpoint minus one), power, mode, wind, a zero
    // byte, then room and set temperatures as big-endian signed tenths.
    return {wire, power, mode, wind, 0x00, static_cast<uint8_t>(room >> 8), static_cast<uint8_t>(room),
            static_cast<uint8_t>(set >> 8), static_cast<uint8_t>(set)};
}

TEST(AirConditionGateway, PresenceRaisesEventsOnlyOnChangeInOrder)
{
    // Units 2, 3 and 40 are listed; the report says 2 and 9 are present.
    LogicDevice     device  = Ac(R"({"1":{"epNum":"1"},"2":{"epNum":"2"},"3":{"epNum":"3"},"40":{}})");
    // Endpoint 1 is the bridge and raises nothing. Listed 2 is present and stays quiet; listed 3
    // and 40 go offline (event 9), though "40" has no epNum; unlisted 9 comes online (event 8);
    // events follow endpoint order. Opcode 0x0100 puts the bitmap after four bytes, 0x0105 after
    // one.
    const auto      bitmap  = Bitmap({2, 9});
    const GwTtsCase cases[] = {
        {"presence", 0x0100, Concat({{0, 0, 0, 0}, bitmap}), 0, {"event 9 ep 3", "event 8 ep 9", "event 9 ep 40"}},
        {"presence at offset 1", 0x0105, Concat({{0}, bitmap}), 0,
         {"event 9 ep 3", "event 8 ep 9", "event 9 ep 40"}},
        {"everybody present", 0x0105, {0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, 0,
         [] {
             // Eight 0xFF bytes mark all 64 units present, so every unlisted endpoint from 4 to 65
             // except 40 comes online.
             std::vector<std::string> lines;
             for (int ep = 4; ep <= 65; ++ep)
                 if (ep != 40)
                     lines.push_back("event 8 ep " + std::to_string(ep));
             return lines;
         }()},
        {"bitmap cut short", 0x0100, {0, 0, 0, 0, 0xFF, 0xFF}, kZ3ErrInvalidArg, {}},
        {"error report", 0x0000, {7}, 0, {}},
        {"other opcode", 0x0199, {1, 2, 3}, 0, {}},
    };
    // A bitmap of only two bytes is refused; opcode 0x0000 and unknown opcodes return 0 and do
    // nothing.
    RunGwTtsCases(kTM_TTSMsg_AirConditionGateway, device, cases);
}

TEST(AirConditionGateway, UnitStatusBecomesRecordsOnItsEndpoint)
{
    LogicDevice     device  = Ac(R"({"2":{"epNum":"2"}})");
    // Opcode 0x0101 has three leading bytes, 0x0104 none. First row: wire 2 is unlisted endpoint
    // 3, so it comes online before its records; power 1 gives 01, mode 1 gives 07, wind 4 gives
    // 03, room 255 tenths gives 0x09F6 = 2550 hundredths. Second row: power 2 gives 00, mode 5
    // gives 01, wind 0 gives 05, room -100 gives 0xFC18 = -1000. Third row: power 0 gives no
    // record, mode 9 gives 00, and 0x1000 tenths is 40960 hundredths, past 16 bits.
    const GwTtsCase cases[] = {
        {"status of an unlisted unit", 0x0101, Concat({{0, 0, 0}, UnitRecord(2, 1, 1, 4, 255, 260)}), 0,
         {"event 8 ep 3", "feed 3/0006/0000/10=01", "feed 3/0201/001C/30=07", "feed 3/0202/0000/30=03",
          "feed 3/0201/0000/29=09F6", "feed 3/0201/0012/29=0A28"}},
        {"status at offset 0 of a listed unit", 0x0104, UnitRecord(1, 2, 5, 0, 0xFF9C, 0x00C8), 0,
         {"feed 2/0006/0000/10=00", "feed 2/0201/001C/30=01", "feed 2/0202/0000/30=05", "feed 2/0201/0000/29=FC18",
          "feed 2/0201/0012/29=07D0"}},
        // A temperature whose hundredths do not fit 16 bits is not recorded at all.
        {"temperatures out of range", 0x0104, UnitRecord(1, 0, 9, 9, 0x1000, 0xF000), 0,
         {"feed 2/0201/001C/30=00", "feed 2/0202/0000/30=05"}},
        // Wire index 0 and 65 name no unit, 255 would wrap onto endpoint 0.
        {"wire index 0", 0x0104, UnitRecord(0, 1, 1, 1, 1, 1), 0, {}},
        {"wire index 65", 0x0104, UnitRecord(65, 1, 1, 1, 1, 1), 0, {}},
        {"wire index 255", 0x0104, UnitRecord(255, 1, 1, 1, 1, 1), 0, {}},
        {"last unit", 0x0104, UnitRecord(64, 1, 3, 2, 1, 1), 0,
         {"event 8 ep 65", "feed 65/0006/0000/10=01", "feed 65/0201/001C/30=03", "feed 65/0202/0000/30=01",
          "feed 65/0201/0000/29=000A", "feed 65/0201/0012/29=000A"}},
    };
    // Wire 64 reaches endpoint 65, and 1 tenth is recorded as 0x000A hundredths.
    RunGwTtsCases(kTM_TTSMsg_AirConditionGateway, device, cases);
}

// ---- the combined snapshot ----

TEST(AirConditionGateway, CombinedSnapshotListsUnitsInCacheOrder)
{
    // The full snapshot (255) keeps only unit objects from 2 to 65, in cache order: "3", then "2"
    // printed as {}; the bridge, "0", "66" and the null are left out, giving EpTotal 2.
    LogicDevice device = Ac(R"({"3":{"epNum":"3","PowerSwitch":1},"1":{"epNum":"1","NoDisturbMode":0},)"
                            R"("2":{},"0":{"epNum":"0"},"66":{"epNum":"66"},"4":null})");
    JsonPtr     out(cJSON_CreateObject());
    ASSERT_TRUE(kTM_ModelSnapshot(device, 255, out.get()));
    JsonText text(cJSON_PrintUnformatted(out.get()));
    EXPECT_STREQ(text.get(),
                 R"({"CombineDeviceFlag":1,"EpTotal":2,"eps":[{"epNum":"3","PowerSwitch":1},{}]})");
    JsonPtr one(cJSON_CreateObject());
    // One endpoint copies that unit's object; an endpoint not in the cache still returns true and
    // leaves the output empty.
    ASSERT_TRUE(kTM_ModelSnapshot(device, 3, one.get()));
    JsonText one_text(cJSON_PrintUnformatted(one.get()));
    EXPECT_STREQ(one_text.get(), R"({"epNum":"3","PowerSwitch":1})");
    JsonPtr none(cJSON_CreateObject());
    ASSERT_TRUE(kTM_ModelSnapshot(device, 9, none.get()));
    EXPECT_EQ(cJSON_GetArraySize(none.get()), 0);
}

TEST(AirConditionGateway, SceneActionsAreUnsupported)
{
    const SceneCase cases[] = {{kPid, "PowerSwitch", "1", 0xFFFF, 0}, {kPid, "Temperature", "26", 0xFFFF, 0}};
    kTest_RunSceneCases(kTM_SceneAction_AirConditionGateway, kType, 3, cases);
    SceneExtField out;
    // Null device and field give kZ3ErrMissingArg, not kZ3ErrInvalidArg.
    EXPECT_EQ(kTM_SceneAction_AirConditionGateway(nullptr, nullptr, 3, "1", &out), kZ3ErrMissingArg);
}

// ---- slot 2 over the driver and the simulated coprocessor ----

class AcGatewayService : public GatewayServiceTest
{
protected:
    void RunSets(std::span<const SetCase> cases)
    {
        // Every set starts from a cache where unit 3 is on in WorkMode 0.
        GatewayServiceTest::RunSets(GwModel::kAirCondition, kTM_Service_AirConditionGateway,
                                    kTM_AttrUpdate_AirConditionGateway,
                                    Ac(R"({"3":{"epNum":"3","PowerSwitch":1,"WorkMode":0}})"), cases);
    }
};

TEST_F(AcGatewayService, SetSendsOnePackageAndConfirmsOnTheNamedUnit)
{
    // After two payload bytes a set holds wire index (FF with no unit), power, mode, wind and the
    // set point as big-endian signed tenths, FF for anything not given. First row: power 0 gives
    // 02, WorkMode 1 gives 03, WindSpeed 4 gives 05, 26 gives 0x0104 = 260. Mode 0, 2, 3, 4 go out
    // as 05, 02, 01, 04; wind 0, 2, 3 as 00, 01, 03. -5.5 goes out as 0xFFC9 = -55 and is
    // confirmed as 0xFDDA = -550 hundredths; confirmations carry cluster values, WorkMode 1 as 03.
    const SetCase cases[] = {
        {kSet, R"({"epNum":"3","PowerSwitch":0,"WorkMode":1,"WindSpeed":4,"Temperature":26})", 0,
         {"0102 0102020203050104"},
         {"feed 3/0006/0000/10=00", "feed 3/0201/001C/20=03", "feed 3/0202/0000/20=03", "feed 3/0201/0012/29=0A28"},
         R"({"3":{"epNum":"3","PowerSwitch":0,"WorkMode":1,"WindSpeed":4,"Temperature":26}})"},
        // Each mode and wind, and a negative set point; a number works as well as a text.
        {kSet, R"({"epNum":65,"PowerSwitch":"1","WorkMode":0,"WindSpeed":0,"Temperature":-5.5})", 0,
         {"0102 010240010500FFC9"},
         {"feed 65/0006/0000/10=01", "feed 65/0201/001C/20=01", "feed 65/0202/0000/20=05",
          "feed 65/0201/0012/29=FDDA"}},
        {kSet, R"({"epNum":"2","WorkMode":2,"WindSpeed":2})", 0, {"0102 010201FF0201FFFF"},
         {"feed 2/0201/001C/20=04", "feed 2/0202/0000/20=01"}},
        {kSet, R"({"epNum":"2","WorkMode":3,"WindSpeed":3})", 0, {"0102 010201FF0103FFFF"},
         {"feed 2/0201/001C/20=07", "feed 2/0202/0000/20=02"}},
        {kSet, R"({"epNum":"2","WorkMode":4,"WindSpeed":4})", 0, {"0102 010201FF0405FFFF"},
         {"feed 2/0201/001C/20=08", "feed 2/0202/0000/20=03"}},
        // Values outside the maps leave their bytes unset and confirm nothing.
        {kSet, R"({"epNum":"2","WorkMode":7,"WindSpeed":1})", 0, {"0102 010201FFFFFFFFFF"}, {}},
        // Without a unit every unit is addressed, and no endpoint is confirmed.
        {kSet, R"({"PowerSwitch":1})", 0, {"0102 0102FF01FFFFFFFF"}, {}},
        {kGet, R"({"identifier":["PowerSwitch"]})", 0, {"0100 0102"}, {}},
    };
    RunSets(cases);
}

TEST_F(AcGatewayService, BadUnitsAndValuesAreRefusedBeforeAnythingIsSent)
{
    // Every row fails with nothing sent or fed: the bridge, endpoints outside 2..65, epNum that is
    // not a whole number or numeric text, PowerSwitch other than 0 or 1, and unknown services,
    // which get kZ3ErrNotSupported. -327.69 is -32769 hundredths, one below the signed 16-bit
    // range.
    const SetCase cases[] = {
        {kSet, R"({"epNum":"1","PowerSwitch":1})", kZ3ErrInvalidArg, {}, {}},
        {kSet, R"({"epNum":"0","PowerSwitch":1})", kZ3ErrInvalidArg, {}, {}},
        {kSet, R"({"epNum":"66","PowerSwitch":1})", kZ3ErrInvalidArg, {}, {}},
        {kSet, R"({"epNum":"-3","PowerSwitch":1})", kZ3ErrInvalidArg, {}, {}},
        {kSet, R"({"epNum":"3x","PowerSwitch":1})", kZ3ErrInvalidArg, {}, {}},
        {kSet, R"({"epNum":2.5,"PowerSwitch":1})", kZ3ErrInvalidArg, {}, {}},
        {kSet, R"({"epNum":true,"PowerSwitch":1})", kZ3ErrInvalidArg, {}, {}},
        {kSet, R"({"epNum":null,"PowerSwitch":1})", kZ3ErrInvalidArg, {}, {}},
        {kSet, R"({"epNum":["3"],"PowerSwitch":1})", kZ3ErrInvalidArg, {}, {}},
        {kSet, R"({"epNum":"3","PowerSwitch":2})", kZ3ErrInvalidArg, {}, {}},
        {kSet, R"({"epNum":"3","PowerSwitch":"on"})", kZ3ErrInvalidArg, {}, {}},
        // The set point is confirmed in signed hundredths: 327.67 is the most that fits.
        {kSet, R"({"epNum":"3","Temperature":327.68})", kZ3ErrInvalidArg, {}, {}},
        {kSet, R"({"epNum":"3","Temperature":-327.69})", kZ3ErrInvalidArg, {}, {}},
        {kSet, R"({"epNum":"3","Temperature":{}})", kZ3ErrInvalidArg, {}, {}},
        {kSet, nullptr, kZ3ErrInvalidArg, {}, {}},
        {"thing.service.other", R"({})", kZ3ErrNotSupported, {}, {}},
    };
    RunSets(cases);
}

TEST_F(AcGatewayService, OodStatusAsksForEveryUnitAndPostsTheCombinedThing)
{
    PlaceGateway(Ac());
    kTM_GwSetSequence(GwModel::kAirCondition, 7);
    GwRecorder  recorder;
    LogicDevice copy  = device_;
    AttrBatch   batch = kZSS_NewBatch(kShort);
    OodMessage  in    = kTest_OodMessage(0x00, 1, {0x01}, 3);
    OodMessage  reply;
    EXPECT_EQ(kTM_OodMsg_AirConditionGateway(&copy, &batch, &in, &reply), 0);
    OodMessage other = kTest_OodMessage(0x05, 1, {0x01}, 3);
    EXPECT_EQ(kTM_OodMsg_AirConditionGateway(&copy, &batch, &other, &reply), 0);
    JsonPtr snapshot(cJSON_CreateObject());
    // The two OOD messages, the snapshot and the explicit request together send three packages and
    // post one combined snapshot.
    EXPECT_TRUE(kTM_Snap_AirConditionGateway(copy, 255, snapshot.get()));
    EXPECT_EQ(kTM_AcGwStatusRequest(kShort), 0);
    std::vector<std::string> tts = SentTts();
    // Fire-and-forget packages go ahead of waiting ones, the latest first: the numbers
    // tell which request each was.
    std::sort(tts.begin(), tts.end());
    // After sorting, the check is only that 7, 8 and 9 were each used once.
    EXPECT_EQ(tts, (std::vector<std::string>{"0100 0007", "0100 0008", "0100 0009"}));
    EXPECT_EQ(recorder.Lines(), std::vector<std::string>{"snapshot 255"});
}

TEST_F(AcGatewayService, AnUnlistedUnitIsAskedForItsStatus)
{
    // Only unit 2 is listed. Online for unlisted 5 sends one status request, number 0x00FF with
    // wire 04, and an online event; offline only acts on a listed unit; 1 and 66 are refused.
    PlaceGateway(Ac(R"({"2":{"epNum":"2"}})"));
    kTM_GwSetSequence(GwModel::kAirCondition, 0x00FF);
    GwRecorder  recorder;
    LogicDevice copy = device_;
    EXPECT_EQ(kTM_SubDeviceOnline(GwModel::kAirCondition, copy, 2), 0) << "listed: nothing";
    EXPECT_EQ(kTM_SubDeviceOnline(GwModel::kAirCondition, copy, 5), 0);
    EXPECT_EQ(kTM_SubDeviceOffline(GwModel::kAirCondition, copy, 5), 0) << "not listed: nothing";
    EXPECT_EQ(kTM_SubDeviceOffline(GwModel::kAirCondition, copy, 2), 0);
    EXPECT_EQ(kTM_SubDeviceOnline(GwModel::kAirCondition, copy, 1), kZ3ErrInvalidArg);
    EXPECT_EQ(kTM_SubDeviceOnline(GwModel::kAirCondition, copy, 66), kZ3ErrInvalidArg);
    EXPECT_EQ(SentTts(), std::vector<std::string>{"0101 00FF04"});
    EXPECT_EQ(recorder.Lines(), (std::vector<std::string>{"event 8 ep 5", "event 9 ep 2"}));
}

// ---- the request numbers ----

TEST(GatewayCommon, RequestNumbersAreTakenOnceEachAcrossThreads)
{
    // The request, service, private-message and snapshot threads all number requests.
    const int32_t threshold = kLogThreshold();
    kLogSetThreshold(12); // every send fails without a driver, and says so
    kZZcbDri_Reset();
    kTM_GwSetSequence(GwModel::kFreshAir, 0);
    // Four threads take 5000 numbers each from 0; the total of 20000 holds only if no number is
    // lost or taken twice.
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([] {
            for (int i = 0; i < 5000; ++i)
                kZ3IgnoreResult(kTM_GwSend(GwModel::kFreshAir, kShort, kGwOpStatusAll, {}));
        });
    for (std::thread &thread : threads)
        thread.join();
    EXPECT_EQ(kTM_GwSequence(GwModel::kFreshAir), 20000);
    kZZcbDri_Reset();
    kLogSetThreshold(threshold);
}

// ---- the whole road: the device manager, the event queue and the database ----

class AcGatewaySystem : public ModelSystemTest
{
protected:
    // The TTS packages the coprocessor got since the last call.
    std::vector<std::string> Tts()
    {
        std::vector<std::string> out;
        // Clearing the received list after reading is what limits the next call to newer frames.
        for (const zcbsim::ReceivedFrame &frame : sim_.DeliveredOf(kZcbMsg_dTTSPackage))
            out.push_back(kTest_TtsText(frame.text));
        sim_.ClearReceived();
        return out;
    }
    // The online and offline events passed on, as "8 ep 4".
    std::vector<std::string> Presence()
    {
        std::vector<std::string> out;
        for (const Event &e : events_)
        {
            // Only events carrying an OfflineRecord are kept; the rest are cleared with them.
            if (const auto *record = std::get_if<OfflineRecord>(&e.record))
                out.push_back(std::to_string(e.event) + " ep " + std::to_string(record->endpoint));
        }
        events_.clear();
        return out;
    }
};

TEST_F(AcGatewaySystem, ANewGatewayIsAskedThroughItsModel)
{
    // The join takes number 0x0304 and moves the sequence on by one; the air-switch gateway's
    // package carries no request number.
    kTM_GwSetSequence(GwModel::kAirCondition, 0x0304);
    Join(kIeee, kShort, kType, kPid, Twin("generic"));
    Settle();
    EXPECT_EQ(Tts(), std::vector<std::string>{"0100 0304"}) << "the model's own request number";
    EXPECT_EQ(kTM_GwSequence(GwModel::kAirCondition), 0x0305);
    Join(0x00158D00000A5C01ULL, 0x5c01, "scene", 10701, Twin("generic"));
    Settle();
    EXPECT_TRUE(Tts().empty()) << "a scene panel is asked nothing";
    Join(0x00158D00000A5C02ULL, 0x5c02, "airSwitchGateway", 14201, Twin("generic"));
    Settle();
    EXPECT_EQ(Tts(), std::vector<std::string>{"0000 00"});
}

TEST_F(AcGatewaySystem, UnitsComeAndGoInOrderAndTheListIsSaved)
{
    Join(kIeee, kShort, kType, kPid, Twin("generic"), R"({"1":{"epNum":"1"},"2":{"epNum":"2"},"3":{"epNum":"3"}})");
    Settle();
    // Drains the join requests so later checks see only what the report causes.
    Tts();
    kTM_GwSetSequence(GwModel::kAirCondition, 0x0010);
    // 2 and 4 present: 3 leaves, then 4 comes and is asked for its status.
    ASSERT_EQ(zcbsim::SendTts(sim_, kIeee, 1, 0x0100, Concat({{0, 0, 0, 0}, Bitmap({2, 4})})), 0);
    Settle();
    EXPECT_EQ(Presence(), (std::vector<std::string>{"9 ep 3", "8 ep 4"}));
    // Endpoint 4 is asked with number 0x0010 and wire 03; 3 has already left the cache and 4 is
    // not in it yet.
    EXPECT_EQ(Tts(), std::vector<std::string>{"0101 001003"});
    EXPECT_EQ(Prop(kIeee), R"({"1":{"epNum":"1"},"2":{"epNum":"2"}})");
    // Wire 3 reports endpoint 4: power 1, mode 1 (WorkMode 3), wind 0 (WindSpeed 0), and room 250
    // and set 240 tenths give 25 and 24; it is asked again with number 0x0011.
    ASSERT_EQ(zcbsim::SendTts(sim_, kIeee, 1, 0x0104, UnitRecord(3, 1, 1, 0, 250, 240)), 0);
    Settle();
    EXPECT_EQ(Tts(), std::vector<std::string>{"0101 001103"}) << "a unit not yet listed is asked again";
    EXPECT_EQ(Presence(), std::vector<std::string>{"8 ep 4"});
    EXPECT_EQ(Prop(kIeee), R"({"1":{"epNum":"1"},"2":{"epNum":"2"},"4":{"epNum":"4","PowerSwitch":1,)"
                           R"("WorkMode":3,"WindSpeed":0,"CurrentTemperature":25,"Temperature":24}})");
    // Saved: the endpoint list, every object emptied; the cache keeps them whole.
    LogicDevice saved[2];
    // Two slots with count 2 leave room to show that exactly one row is stored for this address.
    int32_t     count = 2;
    ASSERT_EQ(kZDB_LoadDevices(kIeee, saved, &count), 0);
    ASSERT_EQ(count, 1);
    JsonText text(cJSON_PrintUnformatted(saved[0].prop.get()));
    EXPECT_STREQ(text.get(), R"({"1":{},"2":{},"4":{}})");
    // A second report of the same presence changes nothing.
    ASSERT_EQ(zcbsim::SendTts(sim_, kIeee, 1, 0x0100, Concat({{0, 0, 0, 0}, Bitmap({2, 4})})), 0);
    Settle();
    EXPECT_TRUE(Presence().empty());
}

} // namespace

int RunGatewaysInput(const uint8_t *data, size_t size); // fuzz/ target, replayed below

namespace {

TEST(GatewaysFuzzCorpus, ReplaysEveryInput)
{
    // Every corpus file goes whole to the fuzz target and must return 0; the file count keeps an
    // empty or misplaced corpus from passing.
    size_t files = 0;
    for (const auto &entry : std::filesystem::directory_iterator(Z3_GATEWAYS_CORPUS))
    {
        std::ifstream        in(entry.path(), std::ios::binary);
        std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(RunGatewaysInput(bytes.data(), bytes.size()), 0) << entry.path();
        ++files;
    }
    EXPECT_GE(files, 40u);
}

} // namespace
