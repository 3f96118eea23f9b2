// The smart plug model: its attribute table (energy at two decimals, active power), and
// on driven time with the device manager on a real SQLite file and the simulated
// coprocessor's plug family: a plug joining through the real interview, its metering
// report to the "Electric" post, property set (relay, meter reset), property get from
// the device, the no-disturb mode both ways, OOD status and overload messages (its own
// and odd ones), scene action.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "runtime/Result.hpp"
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

    zcbsim::PlugState State() { return std::get<zcbsim::PlugState>(Simulated(kIeee).state); }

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

TEST_F(SmartPlugTest, SetRelayAndMeterReset)
{
    JoinPlug();
    struct Case
    {
        const char *params;
        int32_t     result;
        size_t      on_off, ood, entries;
        uint8_t     relay;  // the plug's afterwards
        uint64_t    energy;
    };
    const Case cases[] = {
        {R"({"PowerSwitch": 10})", kZ3ErrInvalidArg, 0, 0, 0, 0, 123456}, // no toggle on a plug: refused
        {R"({"PowerSwitch": 1})", 0, 1, 0, 1, 1, 123456},
        {R"({"Electric": 5})", kZ3ErrInvalidArg, 0, 0, 0, 1, 123456},  // only 0 resets: refused, not ignored
        {R"({"Electric": -1})", kZ3ErrInvalidArg, 0, 0, 0, 1, 123456},
        {R"({"Electric": "0"})", kZ3ErrInvalidArg, 0, 0, 0, 1, 123456},
        {R"({"PowerSwitch": 0, "Electric": 5})", kZ3ErrInvalidArg, 0, 0, 0, 1, 123456}, // the relay is not switched either
        {R"({"Electric": 0.0004, "NoDisturbMode": 0})", 0, 0, 2, 2, 1, 0},
        {R"({"PowerSwitch": 0, "Voltage": 5})", 0, 1, 0, 1, 0, 0}, // the unknown member is skipped
    };
    for (const Case &c : cases)
    {
        sim_.ClearReceived();
        Pending pending(0);
        EXPECT_EQ(Service(kIeee, "thing.service.property.set", c.params, &pending.record), c.result) << c.params;
        Settle();
        EXPECT_EQ(sim_.CountDelivered(kZcbMsg_dClusterCmdReq), c.on_off) << c.params;
        EXPECT_EQ(sim_.CountDelivered(kZcbMsg_dOodCmdReq), c.ood) << c.params;
        EXPECT_EQ(pending.record.entry_count, c.entries) << c.params;
        EXPECT_EQ(State().on_off, c.relay) << c.params;
        EXPECT_EQ(State().energy, c.energy) << c.params;
    }
    // The reset is confirmed as Electric 0 when the device answers (a fresh plug: the
    // cases above left their reports in the cache).
    Restart();
    JoinPlug();
    Replies().clear();
    Pending pending(0);
    ASSERT_EQ(Service(kIeee, "thing.service.property.set", R"({"Electric": 0})", &pending.record), 0);
    ASSERT_EQ(kZZcbDri_ReplyPush(pending.record), 0);
    ASSERT_TRUE(kWorker_RunUntil([&] { return !Replies().empty(); }, 3000));
    ASSERT_FALSE(sim_.DeliveredOf(kZcbMsg_dOodCmdReq).empty());
    const auto f = Fields(sim_.DeliveredOf(kZcbMsg_dOodCmdReq).back().payload);
    EXPECT_EQ(f[3], "01");
    EXPECT_EQ(f[4], "0000") << "no data bytes";
    EXPECT_EQ(CodeOf(Replies()[0]), 200);
    Settle();
    EXPECT_EQ(Prop(kIeee), R"({"1":{"Electric":0}})");
}

TEST_F(SmartPlugTest, GetReadsTheDevice)
{
    JoinPlug();
    std::string data;
    EXPECT_EQ(Service(kIeee, "thing.service.property.get", R"({"identifier":["Electric","Power"]})", nullptr, &data),
              0);
    EXPECT_EQ(data, R"({"Electric":123.45,"Power":100})");
    Settle();
    EXPECT_EQ(Prop(kIeee), R"({"1":{"Electric":123.45,"Power":100}})");
    // Now both are cached: answered as stored, without asking the device again.
    sim_.ClearReceived();
    EXPECT_EQ(Service(kIeee, "thing.service.property.get", R"({"identifier":["Electric"]})", nullptr, &data), 0);
    EXPECT_EQ(data, R"({"Electric":123.45})");
    EXPECT_EQ(sim_.CountDelivered(kZcbMsg_dReadAttrReq), 0u);
    // A plug that refuses the read: -304, nothing answered; then it answers.
    ASSERT_TRUE(sim_.SetDeviceRule(kIeee, kZcbMsg_dReadAttrReq, {0x86, std::nullopt, false}));
    EXPECT_EQ(Service(kIeee, "thing.service.property.get", R"({"identifier":["PowerSwitch"]})", nullptr, &data), kZ3ErrStatus);
    EXPECT_EQ(data, "{}");
    ASSERT_TRUE(sim_.SetDeviceRule(kIeee, kZcbMsg_dReadAttrReq, {}));
    EXPECT_EQ(Service(kIeee, "thing.service.property.get", R"({"identifier":["PowerSwitch"]})", nullptr, &data), 0);
    EXPECT_EQ(data, R"({"PowerSwitch":0})");
}

TEST_F(SmartPlugTest, NoDisturbModeBothWaysWithThePlug)
{
    JoinPlug();
    // The get reads the flag from the last of the status's eleven bytes.
    sim_.UpdateDevice(kIeee, [](zcbsim::SimDevice &d) { std::get<zcbsim::PlugState>(d.state).no_disturb = 1; });
    std::string data;
    EXPECT_EQ(Service(kIeee, "thing.service.property.get", R"({"identifier":["NoDisturbMode"]})", nullptr, &data), 0);
    EXPECT_EQ(data, R"({"NoDisturbMode":1})");
    Settle();
    EXPECT_EQ(Prop(kIeee), R"({"1":{"NoDisturbMode":1}})");

    Pending pending(0);
    ASSERT_EQ(Service(kIeee, "thing.service.property.set", R"({"NoDisturbMode": 0})", &pending.record), 0);
    EXPECT_EQ(ReplyCode(pending), 200);
    Settle();
    EXPECT_EQ(State().no_disturb, 0);
    EXPECT_EQ(Prop(kIeee), R"({"1":{"NoDisturbMode":0}})");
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
