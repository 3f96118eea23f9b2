// The siren: its attribute records (the default volume, the settings), its private
// status message, start and stop with their defaults over the simulated coprocessor (a
// failed start keeps the settings of the same request unapplied), the alarm start the
// device manager asks for, and on the whole system the settings saved without the
// rest of the cache, and a siren that never answers holding up no other device.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/Result.hpp"
#include "support/ModelServiceKit.hpp"
#include "support/ModelTestSystem.hpp"
#include "support/ThingModelKit.hpp"
#include "devices/Database.hpp"
#include "runtime/Json.hpp"
#include "thingmodels/ThingModel_IASWD.hpp"
#include "zigbee/Attributes.hpp"

using namespace devtest;

namespace {

constexpr uint64_t kIeee  = 0x00158D0000A1B2C3ULL;
constexpr uint16_t kShort = 0x5e6f;
constexpr uint32_t kSiren = 10601;

AttrRecord Private(uint16_t attribute, uint8_t type, std::vector<uint8_t> value)
{
    return kTest_Record(1, 0xFCC0, attribute, type, std::move(value));
}

TEST(IASWDTable, DefaultVolumeAndSettings)
{
    LogicDevice    siren   = kTest_Device("siren", kSiren);
    const AttrCase steps[] = {
        // any record gives the volume its default first
        {kTest_Record(1, 0x0006, 0x0000, 0x10, {1}), kZ3Ok, R"({"1":{"Volume":3}})"},
        {Private(0x1001, 0x30, {1}), kZ3PropertyChanged, R"({"1":{"Volume":3,"AlarmState":1}})"},
        {Private(0x1001, 0x30, {1}), kZ3Ok, R"({"1":{"Volume":3,"AlarmState":1}})"},
        {Private(0x1001, 0x30, {5}), kZ3Ok, R"({"1":{"Volume":3,"AlarmState":1}})"}, // no state
        {Private(0x1002, 0x20, {3}), kZ3Ok, R"({"1":{"Volume":3,"AlarmState":1}})"},
        {Private(0x1002, 0x20, {1}), kZ3PropertyChanged, R"({"1":{"Volume":1,"AlarmState":1}})"},
        {Private(0x1003, 0x21, {0x01, 0x2C}), kZ3PropertyChanged,
         R"({"1":{"Volume":1,"AlarmState":1,"AlarmDuration":300}})"},
        {kTest_Record(1, 0x0001, 0x0021, 0x20, {120}), kZ3PropertyChanged,
         R"({"1":{"Volume":1,"AlarmState":1,"AlarmDuration":300,"Battery":60}})"},
        {kTest_Record(1, 0x0001, 0x0021, 0x20, {120}), kZ3PropertyChanged,
         R"({"1":{"Volume":1,"AlarmState":1,"AlarmDuration":300,"Battery":60}})"},
        // the siren keeps no no-disturb mode
        {Private(0x100C, 0x20, {1}), kZ3Ok, R"({"1":{"Volume":1,"AlarmState":1,"AlarmDuration":300,"Battery":60}})"},
    };
    kTest_RunAttrCases(kTM_AttrUpdate_IASWD, siren, steps);

    LogicDevice nulled = kTest_Device("siren", kSiren);
    nulled.prop.reset(cJSON_Parse(R"({"1":{"Volume":null}})"));
    const AttrCase again[] = {{Private(0x1001, 0x30, {0}), kZ3PropertyChanged, R"({"1":{"Volume":3,"AlarmState":0}})"}};
    kTest_RunAttrCases(kTM_AttrUpdate_IASWD, nulled, again);
}

TEST(IASWDTable, StatusMessage)
{
    const std::string snap    = "snapshot 00158D0000A1B2C3/255";
    const OodCase     cases[] = {
        {"status", 0x00, {0x00, 0x01, 0x00, 0x00, 0x0B, 0xB8, 0x32, 0x01}, 0,
         {"feed 1/FCC0/1001/30=01", "feed 1/0001/0020/20=1E", "feed 1/0001/0021/20=64", "feed 1/FCC0/100C/20=01",
          snap}},
        // 200 percent doubled would wrap into 144: skipped
        {"battery beyond 100", 0x00, {0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xC8, 0x00}, 0,
         {"feed 1/FCC0/1001/30=00", "feed 1/FCC0/100C/20=00", snap}},
        {"refresh is not its message", 0xCD, {}, 0, {}},
    };
    kTest_RunOodCases(kTM_OodMsg_IASWD, kTest_Device("siren", kSiren), cases);
}

TEST(IASWDTable, SceneActionsAreUnsupported)
{
    const SceneCase cases[] = {{kSiren, "AlarmState", "1", 0xFFFF, 0}};
    kTest_RunSceneCases(kTM_SceneAction_IASWD, "siren", 1, cases);
}

// ---- slot 2 and the alarm start over the simulated coprocessor ----

class SirenService : public ModelServiceTest
{
protected:
    void SetUp() override
    {
        ModelServiceTest::SetUp();
        Place(kTest_Device("siren", kSiren, kIeee, kShort), Twin("siren"));
    }
    void PlaceWith(const char *prop)
    {
        LogicDevice device = kTest_Device("siren", kSiren, kIeee, kShort);
        device.prop.reset(cJSON_Parse(prop));
        Place(device, Twin("siren"));
    }
};

// Start warning (command 00, five bytes): mode << 4 | strobe << 2 | level, the duration
// least significant first, two bytes 0.
std::string Warning(const char *payload)
{
    return std::string("<zvsper-dClusterCmdReq>{5e6f:01:0502:0000:00:01:00:0005") + payload + ":00}";
}

TEST_F(SirenService, StartAndStopWithTheirDefaults)
{
    const char       *on  = "feed 1/FCC0/1001/30=01";
    const ServiceCase cases[] = {
        // never told a volume or duration: level 3 for 180 s
        {kSet, R"({"AlarmState": 1})", Confirm(), kZ3Ok, 0, 0, "{}", {on}, {Warning("27b4000000")}},
        {kSet, R"({"AlarmState": 0})", Confirm(), kZ3Ok, 0, 0, "{}", {"feed 1/FCC0/1001/30=00"},
         {Warning("0000000000")}},
        {kSet, R"({"AlarmState": true})", Confirm(), kZ3Ok, 0, 0, "{}", {on}, {Warning("27b4000000")}},
        // a failed start keeps the settings of the same request unapplied
        {kSet, R"({"AlarmState": 1, "Volume": 1, "AlarmDuration": 60})", Refuse(0x86), kZ3ErrStatus, 0, 0, "{}", {},
         {Warning("27b4000000")}},
        {kSet, R"({"AlarmState": 1, "Volume": 1})", Silent(), kZ3ErrNoAnswer, 0, 0, "{}", {},
         {Warning("27b4000000")}},
        // the settings alone are only stored
        {kSet, R"({"Volume": 1, "AlarmDuration": 60})", Confirm(), kZ3Ok, 0, 0, "{}",
         {"feed 1/FCC0/1002/20=01", "feed 1/FCC0/1003/21=003C"}, {}},
        // values the siren cannot take: nothing is sent or stored
        {kSet, R"({"AlarmState": 2})", Confirm(), kZ3ErrInvalidArg, 0, 0, "{}", {}, {}},
        {kSet, R"({"Volume": 4, "AlarmState": 1})", Confirm(), kZ3ErrInvalidArg, 0, 0, "{}", {}, {}},
        {kSet, R"({"AlarmDuration": 65536})", Confirm(), kZ3ErrInvalidArg, 0, 0, "{}", {}, {}},
        {kSet, R"({"AlarmDuration": 1.5})", Confirm(), kZ3ErrInvalidArg, 0, 0, "{}", {}, {}},
        {kSet, R"({"Other": 1})", Confirm(), kZ3ErrInvalidArg, 0, 0, "{}", {}, {}},
        {"thing.service.reverse", "{}", Confirm(), kZ3ErrNotSupported, 0, 0, "{}", {}, {}},
        // the no-disturb mode waits for the siren's confirmation, then the start goes
        {kSet, R"({"NoDisturbMode": 1, "AlarmState": 0})", OodData({0x00}), kZ3Ok, 1, 200, "{}",
         {"feed 1/FCC0/1001/30=00", "confirmed 1/FCC0/100C/20=01"},
         {"<zvsper-dOodCmdReq>{5e6f:ffffffff:01:fe:000101}", Warning("0000000000")}},
    };
    RunServiceCases(cases, kTM_Service_IASWD);

    // Told ones are used; a volume above 3 goes as 3.
    PlaceWith(R"({"1":{"Volume":1,"AlarmDuration":30}})");
    const ServiceCase told[] = {
        {kSet, R"({"AlarmState": 1})", Confirm(), kZ3Ok, 0, 0, "{}", {on}, {Warning("251e000000")}},
    };
    RunServiceCases(told, kTM_Service_IASWD);
    PlaceWith(R"({"1":{"Volume":9,"AlarmDuration":600}})");
    const ServiceCase loud[] = {
        {kSet, R"({"AlarmState": 1})", Confirm(), kZ3Ok, 0, 0, "{}", {on}, {Warning("2758020000")}},
    };
    RunServiceCases(loud, kTM_Service_IASWD);
}

TEST_F(SirenService, AlarmStartDoesNotWaitAndTellsMissingSettings)
{
    const struct
    {
        const char *prop;
        int32_t     result;
        const char *payload;
    } cases[] = {
        {"{}", kZ3ErrNoHandler, "27b4000000"},
        {R"({"1":{"Volume":2}})", kZ3ErrNoHandler, "26b4000000"},
        {R"({"1":{"Volume":1,"AlarmDuration":10}})", kZ3Ok, "250a000000"},
    };
    for (const auto &c : cases)
    {
        PlaceWith(c.prop);
        twin_.ieee = kIeee;
        recorder_->Clear();
        Sent();
        LogicDevice device = device_;
        EXPECT_EQ(kTM_SirenAlarm(&device, nullptr, nullptr), c.result) << c.prop;
        EXPECT_EQ(recorder_->Lines(), std::vector<std::string>{"feed 1/FCC0/1001/30=01"}) << c.prop;
        kWorker_RunUntilIdle(100);
        EXPECT_EQ(Sent(), std::vector<std::string>{Warning(c.payload)}) << c.prop;
    }
    EXPECT_EQ(kTM_SirenAlarm(nullptr, nullptr, nullptr), kZ3ErrInvalidArg);
}

// ---- on the whole system ----

constexpr uint64_t kWaterIeee = 0x00158D0000B0B0B0ULL;
constexpr uint64_t kPlugIeee  = 0x00158D0000C0FFEEULL;

class SirenSystem : public ModelSystemTest
{
protected:
    // The start warnings the siren got.
    size_t Warnings()
    {
        size_t count = 0;
        for (const ReceivedFrame &frame : sim_.DeliveredOf(kZcbMsg_dClusterCmdReq))
            count += frame.payload.rfind("5e6f:01:0502:", 0) == 0 ? 1 : 0;
        return count;
    }
};

TEST_F(SirenSystem, SettingsAreSavedWithoutTheRestOfTheCache)
{
    Join(kIeee, kShort, "siren", kSiren, Twin("siren"), R"({"1":{"Volume":3,"AlarmState":1,"Battery":50}})");
    SendAttrReport(sim_, kShort, 1, 0xFCC0, Concat({Report(0x1002, 0x20, {2}), Report(0x1003, 0x21, {0x00, 0x78})}),
                   7);
    Settle();
    EXPECT_EQ(Prop(kIeee), R"({"1":{"Volume":2,"AlarmState":1,"Battery":50,"AlarmDuration":120}})");
    LogicDevice saved[2];
    int32_t     count = 2;
    ASSERT_EQ(kZDB_LoadDevices(kIeee, saved, &count), 0);
    ASSERT_EQ(count, 1);
    JsonText text(cJSON_PrintUnformatted(saved[0].prop.get()));
    EXPECT_STREQ(text.get(), R"({"1":{"Volume":2,"AlarmDuration":120}})");
}

TEST_F(SirenSystem, WaterAlarmStartsTheSirenWhichHoldsUpNobody)
{
    JoinThroughInterview("water", kWaterIeee, 0x2B3C);
    JoinThroughInterview("siren", kIeee, kShort);
    JoinThroughInterview("plug", kPlugIeee, 0x3C4D);
    // The siren never answers its start.
    ASSERT_TRUE(sim_.SetDeviceRule(kIeee, kZcbMsg_dClusterCmdReq, {.silent = true}));
    sim_.ClearReceived();

    // The alarm, and right behind it another device's report: the siren's silence must
    // not keep it waiting.
    ASSERT_EQ(zcbsim::SendZoneStatusChange(sim_, kWaterIeee, 0x0001), 0);
    ASSERT_EQ(zcbsim::ReportEnergy(sim_, kPlugIeee, 123456), 0);
    const uint64_t start = kClock_NowMs();
    EXPECT_TRUE(kWorker_RunUntil([&] { return Prop(kPlugIeee) == R"({"1":{"Electric":123.45}})"; }, 100))
        << "the plug's report waited " << kClock_NowMs() - start << " ms";
    EXPECT_EQ(Warnings(), 1u) << "the siren was not started";
    Settle();
    EXPECT_EQ(Warnings(), 1u);
    EXPECT_EQ(Prop(kIeee), R"({"1":{"Volume":3,"AlarmState":1}})");
    const bool water_alarm = std::any_of(events_.begin(), events_.end(), [](const Event &e) {
        const auto *alarm = std::get_if<DeviceEventRecord>(&e.record);
        return e.event == kZssEvent_Alarm && alarm != nullptr && alarm->ieee_addr == kWaterIeee &&
               alarm->alarm_id == 2 && alarm->alarm_status == 1;
    });
    EXPECT_TRUE(water_alarm);
}

} // namespace
