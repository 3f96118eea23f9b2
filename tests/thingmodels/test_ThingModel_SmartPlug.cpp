// The smart plug model: its attribute table (energy at two decimals, active power) and
// scene action; its service against the recorder, over the simulated coprocessor's
// plug family answering as each case says (relay and meter reset set, property get
// from the device or the cache, the no-disturb mode both ways); and on driven time
// with the device manager on a real SQLite file: a plug joining through the real
// interview, its metering report to the "Electric" post, OOD status and overload
// messages (its own and odd ones).
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "runtime/Result.hpp"
#include "support/ModelServiceKit.hpp"
#include "support/ModelTestSystem.hpp"
#include "support/ThingModelKit.hpp"
#include "thingmodels/ThingModel_SmartPlug.hpp"
#include "zigbee/Attributes.hpp"

using namespace devtest;

namespace {

constexpr uint64_t kIeee  = 0x00158D0000C0FFEEULL;
constexpr uint16_t kShort = 0x5e6f;
constexpr uint32_t kPlug  = 10201;

AttrRecord Record(uint16_t cluster, uint16_t attribute, uint8_t type, std::vector<uint8_t> value)
{
    return kTest_Record(1, cluster, attribute, type, std::move(value));
}

TEST(SmartPlugTable, ReportsToProperties)
{
    const AttrCase steps[] = {
        {Record(0x0702, 0x0000, 0x25, {0, 0, 0, 0x01, 0xE2, 0x40}), 3, R"({"1":{"Electric":123.45}})"}, // raw 123456
        {Record(0x0702, 0x0000, 0x25, {0, 0, 0, 0x01, 0xE2, 0x43}), 0, R"({"1":{"Electric":123.45}})"}, // 123459: same
        {Record(0x0702, 0x0000, 0x25, {0, 0, 0, 0x01, 0xE2, 0x4A}), 3, R"({"1":{"Electric":123.46}})"},
        {Record(0x0B04, 0x050B, 0x29, {0xFF, 0x38}), 3, R"({"1":{"Electric":123.46,"Power":65336}})"},
        {Record(0x0006, 0x0000, 0x10, {1}), 3, R"({"1":{"Electric":123.46,"Power":65336,"PowerSwitch":1}})"},
        {Record(0x0006, 0x0000, 0x10, {3}), 0, R"({"1":{"Electric":123.46,"Power":65336,"PowerSwitch":1}})"},
        {Record(0xFCC0, 0x100C, 0x20, {0}), 3,
         R"({"1":{"Electric":123.46,"Power":65336,"PowerSwitch":1,"NoDisturbMode":0}})"},
    };
    LogicDevice device; // no property cache yet: the first record makes one
    device.ieee_addr  = kIeee;
    device.product_id = kPlug;
    kTest_RunAttrCases(kTM_AttrUpdate_SmartPlug, device, steps);
}

TEST(SmartPlugTable, SceneActionTakesAnyNumber)
{
    // Product id 0: no device is given, the plug does not need one.
    const SceneCase cases[] = {{0, "PowerSwitch", "2", 0x0006, 2},
                               {0, "PowerSwitch_1", "1", 0x0006, 1},
                               {0, "Electric", "0", 0xFFFF, 0},
                               {0, "PowerSwitch", "x", 0xFFFF, 0}};
    kTest_RunSceneCases(kTM_SceneAction_SmartPlug, "outlet", 1, cases);
}

// ---- slot 2 against the recorder ----

class SmartPlugService : public ModelServiceTest
{
protected:
    // A plug of the plug family: off, meter at raw 123456, 100 W.
    void SetUp() override
    {
        ModelServiceTest::SetUp();
        Place(kTest_Device("outlet", kPlug, kIeee, kShort), Twin("plug", [](zcbsim::SimDevice &d) {
                  auto &state  = std::get<zcbsim::PlugState>(d.state);
                  state.energy = 123456;
                  state.power  = 100;
              }));
    }
};

// What the plug is sent, field by field: On/Off "short:ep:cluster:...:command:[]:..";
// OOD "short:id:channel:opcode:[data]".
const char *OnOff(int command)
{
    return command == 1 ? "<zvsper-dClusterCmdReq>{5e6f:01:0006:0000:00:01:01:0000:00}"
                        : "<zvsper-dClusterCmdReq>{5e6f:01:0006:0000:00:01:00:0000:00}";
}
constexpr const char *kMeterReset = "<zvsper-dOodCmdReq>{5e6f:ffffffff:01:01:0000}";
constexpr const char *kNoDisturb0 = "<zvsper-dOodCmdReq>{5e6f:ffffffff:01:fe:000100}";
constexpr const char *kNoDisturb1 = "<zvsper-dOodCmdReq>{5e6f:ffffffff:01:fe:000101}";
constexpr const char *kStatusAsk  = "<zvsper-dOodCmdReq>{5e6f:ffffffff:01:00:000100}";

TEST_F(SmartPlugService, SetRelayAndMeterReset)
{
    const char *on     = "confirmed 1/0006/0000/10=01";
    const char *reset  = "confirmed 1/0702/0000/25=000000000000";
    const ServiceCase cases[] = {
        {kSet, R"({"PowerSwitch": 10})", Confirm(), kZ3ErrInvalidArg, 0, 0, "{}", {}, {}}, // no toggle on a plug
        {kSet, R"({"PowerSwitch": 1})", Confirm(), kZ3Ok, 1, 200, "{}", {on}, {OnOff(1)}},
        {kSet, R"({"PowerSwitch": 1})", Refuse(0x86), kZ3Ok, 1, 999, "{}", {}, {OnOff(1)}},
        {kSet, R"({"PowerSwitch": 1})", Silent(), kZ3Ok, 1, 203, "{}", {}, {OnOff(1)}},
        // only 0 resets: anything else is refused, not ignored, and nothing else is sent
        {kSet, R"({"Electric": 5})", Confirm(), kZ3ErrInvalidArg, 0, 0, "{}", {}, {}},
        {kSet, R"({"Electric": -1})", Confirm(), kZ3ErrInvalidArg, 0, 0, "{}", {}, {}},
        {kSet, R"({"Electric": "0"})", Confirm(), kZ3ErrInvalidArg, 0, 0, "{}", {}, {}},
        {kSet, R"({"PowerSwitch": 0, "Electric": 5})", Confirm(), kZ3ErrInvalidArg, 0, 0, "{}", {}, {}},
        // the reset: OOD 01 without data, confirmed as Electric 0 when the plug answers
        {kSet, R"({"Electric": 0})", Confirm(), kZ3Ok, 1, 200, "{}", {reset}, {kMeterReset}},
        {kSet, R"({"Electric": 0})", Refuse(0x01), kZ3Ok, 1, 999, "{}", {}, {kMeterReset}},
        {kSet, R"({"Electric": 0.0004, "NoDisturbMode": 0})", Confirm(), kZ3Ok, 2, 200, "{}",
         {reset, "confirmed 1/FCC0/100C/20=00"}, {kMeterReset, kNoDisturb0}},
        {kSet, R"({"PowerSwitch": 0, "Voltage": 5})", Confirm(), kZ3Ok, 1, 200, "{}",
         {"confirmed 1/0006/0000/10=00"}, {OnOff(0)}}, // the unknown member is skipped
    };
    RunServiceCases(cases, kTM_Service_SmartPlug);
}

TEST_F(SmartPlugService, GetReadsTheDeviceOnlyForWhatIsNotCached)
{
    const char *read_power_switch = "<zvsper-dReadAttrReq>{5e6f:01:0006:01:0000:00010000}";
    const ServiceCase cases[] = {
        {kGet, R"({"identifier":["Electric","Power"]})", Confirm(), kZ3Ok, 0, 0,
         R"({"Electric":123.45,"Power":100})", {"feed 1/0702/0000/25=00000001E240", "feed 1/0B04/050B/29=0064"},
         {"<zvsper-dReadAttrReq>{5e6f:01:0702:01:0000:00010000}",
          "<zvsper-dReadAttrReq>{5e6f:01:0b04:01:0000:0001050b}"}},
        {kGet, R"({"identifier":["PowerSwitch"]})", Refuse(0x86), kZ3ErrStatus, 0, 0, "{}", {}, {read_power_switch}},
        {kGet, R"({"identifier":["PowerSwitch"]})", Silent(), kZ3ErrNoAnswer, 0, 0, "{}", {}, {read_power_switch}},
        {kGet, R"({"identifier":["PowerSwitch"]})", Confirm(), kZ3Ok, 0, 0, R"({"PowerSwitch":0})",
         {"feed 1/0006/0000/10=00"}, {read_power_switch}},
    };
    RunServiceCases(cases, kTM_Service_SmartPlug);

    // Cached values are answered as stored, without asking the plug.
    LogicDevice cached = kTest_Device("outlet", kPlug, kIeee, kShort);
    cached.prop.reset(cJSON_Parse(R"({"1":{"Electric":123.45,"Power":100}})"));
    Place(cached, Twin("plug"));
    const ServiceCase from_cache[] = {
        {kGet, R"({"identifier":["Electric"]})", Silent(), kZ3Ok, 0, 0, R"({"Electric":123.45})", {}, {}},
    };
    RunServiceCases(from_cache, kTM_Service_SmartPlug);
}

TEST_F(SmartPlugService, NoDisturbModeBothWays)
{
    auto flag_set = [](zcbsim::SimDevice &d) { std::get<zcbsim::PlugState>(d.state).no_disturb = 1; };
    const ServiceCase cases[] = {
        // the get reads the flag from the last of the status's eleven bytes
        {kGet, R"({"identifier":["NoDisturbMode"]})", Confirm(), kZ3Ok, 0, 0, R"({"NoDisturbMode":1})",
         {"feed 1/FCC0/100C/20=01"}, {kStatusAsk}, true, flag_set},
        {kGet, R"({"identifier":["NoDisturbMode"]})", Refuse(0x01), kZ3ErrThread, 0, 0, "{}", {}, {kStatusAsk}},
        // the set waits for the plug's confirmation
        {kSet, R"({"NoDisturbMode": 0})", Confirm(), kZ3Ok, 1, 200, "{}", {"confirmed 1/FCC0/100C/20=00"},
         {kNoDisturb0}, true, flag_set},
        {kSet, R"({"NoDisturbMode": 1})", Refuse(0x01), kZ3Ok, 1, 999, "{}", {}, {kNoDisturb1}},
    };
    RunServiceCases(cases);
}

class SmartPlugTest : public ModelSystemTest
{
protected:
    // A plug of the plug family: off, meter at raw 123456, 100 W.
    void JoinPlug()
    {
        Join(kIeee, kShort, "outlet", kPlug, Twin("plug", [](zcbsim::SimDevice &d) {
                 auto &state  = std::get<zcbsim::PlugState>(d.state);
                 state.energy = 123456;
                 state.power  = 100;
             }));
    }

    void SendOod(uint8_t channel, uint8_t opcode, std::vector<uint8_t> data)
    {
        sim_.SendFrame(kZcbMsg_uOodCmdReq, [&](SimWriter &w) {
            w.U16(kShort).U32(0xFFFFFFFF).U8(channel).U8(opcode).Bytes(data.data(), data.size()).U8(1);
        });
    }
};

TEST_F(SmartPlugTest, MeteringReportPostsElectricOnce)
{
    JoinThroughInterview("plug", kIeee, kShort);
    DeviceEntry entry;
    ASSERT_EQ(kZDM_FindByIeee(kIeee, &entry), 0);
    EXPECT_EQ(entry.product_id, kPlug);
    EXPECT_STREQ(entry.strPtype, "outlet");

    ASSERT_EQ(zcbsim::ReportEnergy(sim_, kIeee, 123456), 0);
    Settle();
    EXPECT_EQ(Prop(kIeee), R"({"1":{"Electric":123.45}})");
    EXPECT_EQ(Snapshots(), std::vector<int>{1});
    events_.clear();
    ASSERT_EQ(zcbsim::ReportEnergy(sim_, kIeee, 123459), 0);
    Settle();
    EXPECT_TRUE(log_.Contains("AttrUpdate: short_addr(5e6f), ep(1), cluster(0702)"));
    EXPECT_TRUE(Snapshots().empty()) << "123459 is the same 123.45";
    ASSERT_EQ(zcbsim::ReportPower(sim_, kIeee, kZ3ErrMissingArg), 0);
    Settle();
    EXPECT_EQ(Prop(kIeee), R"({"1":{"Electric":123.45,"Power":65336}})") << "active power read unsigned";
}

TEST_F(SmartPlugTest, ThePlugsOwnStatusAndOverloadMessages)
{
    JoinPlug();
    sim_.UpdateDevice(kIeee, [](zcbsim::SimDevice &d) { std::get<zcbsim::PlugState>(d.state).on_off = 1; });
    ASSERT_EQ(zcbsim::SendPrivateStatus(sim_, kIeee), 0);
    Settle();
    EXPECT_EQ(Prop(kIeee), R"({"1":{"PowerSwitch":1,"Electric":123.45,"Power":100,"NoDisturbMode":0}})");

    events_.clear();
    ASSERT_EQ(zcbsim::SendOverload(sim_, kIeee, 1), 0);
    Settle();
    ASSERT_EQ(events_.size(), 2u);
    EXPECT_EQ(events_[0].event, kZssEvent_Snapshot);
    EXPECT_EQ(std::get<SnapshotRef>(events_[0].record).endpoint, 255);
    EXPECT_EQ(events_[1].event, kZssEvent_Alarm);
    const DeviceEventRecord &alarm = std::get<DeviceEventRecord>(events_[1].record);
    EXPECT_EQ(alarm.ieee_addr, kIeee);
    EXPECT_EQ(alarm.endpoint, 1) << "the message's channel";
    EXPECT_EQ(alarm.alarm_id, 9);
    EXPECT_EQ(alarm.alarm_status, 1);

    // A refresh request posts every endpoint.
    events_.clear();
    ASSERT_EQ(zcbsim::SendRefreshRequest(sim_, kIeee), 0);
    Settle();
    EXPECT_EQ(Snapshots(), std::vector<int>{255});
}

TEST_F(SmartPlugTest, OodStatusAndOverload)
{
    JoinPlug();
    SendOod(1, 0x00, {0x00, 0x01, 0x00, 0x01, 0xE2, 0x40, 0x00, 0x2A, 0x00, 0x00, 0x01});
    Settle();
    EXPECT_EQ(Prop(kIeee), R"({"1":{"PowerSwitch":1,"Electric":123.45,"Power":42,"NoDisturbMode":1}})");
    std::vector<int> posted = Snapshots();
    EXPECT_EQ(std::count(posted.begin(), posted.end(), 255), 1);

    // A short status: only the fields that came.
    Restart();
    JoinPlug();
    SendOod(1, 0x00, {0x00, 0x00, 0x00, 0x01});
    Settle();
    EXPECT_EQ(Prop(kIeee), R"({"1":{"PowerSwitch":0}})");

    // Overload: event 5 with alarm 9, then every endpoint's snapshot.
    events_.clear();
    SendOod(2, 0x03, {0x00, 0x01});
    Settle();
    ASSERT_EQ(events_.size(), 2u);
    EXPECT_EQ(events_[0].event, kZssEvent_Snapshot);
    EXPECT_EQ(std::get<SnapshotRef>(events_[0].record).endpoint, 255);
    EXPECT_EQ(events_[1].event, kZssEvent_Alarm);
    const DeviceEventRecord &alarm = std::get<DeviceEventRecord>(events_[1].record);
    EXPECT_EQ(alarm.ieee_addr, kIeee);
    EXPECT_EQ(alarm.endpoint, 2);
    EXPECT_EQ(alarm.alarm_id, 9);
    EXPECT_EQ(alarm.alarm_status, 1);
    // An overload without its two status bytes raises nothing.
    events_.clear();
    SendOod(2, 0x03, {0x00});
    Settle();
    ASSERT_EQ(events_.size(), 1u);
    EXPECT_EQ(events_[0].event, kZssEvent_Snapshot);
    EXPECT_TRUE(log_.Contains("msg process err(-201)"));
}

} // namespace
