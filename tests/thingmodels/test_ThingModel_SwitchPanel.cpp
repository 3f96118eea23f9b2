// The switch panel model: its attribute table (slot 1, pure) and scene action; its
// service against the recorder, over the simulated coprocessor's switch family
// answering as each case says (On/Off sets in the table's order, values refused whole,
// property get from the cache and from the device, the no-disturb mode both ways); and
// on driven time with the device manager on a real SQLite file: a switch joining
// through the real interview and reporting, reports to snapshot posts, the deferred
// reply road (200, 203, 999) to the cache, the daemon's service road, OOD status
// reports.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "runtime/Result.hpp"
#include "support/ModelServiceKit.hpp"
#include "support/ModelTestSystem.hpp"
#include "support/ThingModelKit.hpp"
#include "thingmodels/ThingModel_SwitchPanel.hpp"
#include "zigbee/Attributes.hpp"
#include "zigbee/PrivateCluster.hpp"

using namespace devtest;

namespace {

constexpr uint64_t kIeee       = 0x00158D0000A1B2C3ULL;
constexpr uint16_t kShort      = 0x1a2b;
constexpr uint32_t kThreeGang  = 10301;
const uint32_t     kSingle     = kTM_Pid_SwitchSingle[0];
const uint32_t     kFourEp     = kTM_Pid_SwitchOodFourEp[0];
const uint32_t     kNoScene    = kTM_Pid_SwitchNoScene[0];

AttrRecord Record(uint8_t ep, uint16_t cluster, uint16_t attribute, uint8_t type, uint8_t value)
{
    return kTest_Record(ep, cluster, attribute, type, {value});
}

TEST(SwitchPanelTable, ReportsToProperties)
{
    const AttrCase steps[] = {
        {Record(3, 0x0006, 0x0000, 0x10, 1), 3, R"({"3":{"PowerSwitch_3":1}})"},
        {Record(3, 0x0006, 0x0000, 0x10, 1), 0, R"({"3":{"PowerSwitch_3":1}})"},
        {Record(3, 0x0006, 0x0000, 0x10, 2), 0, R"({"3":{"PowerSwitch_3":1}})"},
        {Record(1, 0xFCC0, 0x100C, 0x20, 1), 3, R"({"3":{"PowerSwitch_3":1},"1":{"NoDisturbMode":1}})"},
        {Record(1, 0xFCC0, 0x100C, 0x20, 5), 0, R"({"3":{"PowerSwitch_3":1},"1":{"NoDisturbMode":1}})"},
        {Record(2, 0x0008, 0x0000, 0x20, 9), 0,
         R"({"3":{"PowerSwitch_3":1},"1":{"NoDisturbMode":1},"2":{}})"}, // unmapped: the endpoint object only
    };
    LogicDevice device = kTest_Device("switch", kThreeGang, kIeee, kShort);
    kTest_RunAttrCases(kTM_AttrUpdate_SwitchPanel, device, steps);

    LogicDevice    single = kTest_Device("switch", kSingle, kIeee, kShort);
    const AttrCase on[]   = {{Record(1, 0x0006, 0x0000, 0x10, 1), 3, R"({"1":{"PowerSwitch":1}})"}};
    kTest_RunAttrCases(kTM_AttrUpdate_SwitchPanel, single, on);
    EXPECT_EQ(kTM_AttrUpdate_SwitchPanel(nullptr, &on[0].record, nullptr), kZ3ErrInvalidArg);
    EXPECT_EQ(kTM_AttrUpdate_SwitchPanel(&single, nullptr, nullptr), kZ3ErrInvalidArg);
}

TEST(SwitchPanelTable, SceneActions)
{
    const SceneCase cases[] = {
        {kThreeGang, "PowerSwitch_1", "1", 0x0006, 1}, {kThreeGang, "PowerSwitch", "0", 0x0006, 0},
        {kThreeGang, "PowerSwitch_1", "2", 0xFFFF, 0}, {kThreeGang, "PowerSwitch_1", "256", 0xFFFF, 0},
        {kThreeGang, "PowerSwitch_1", "on", 0xFFFF, 0}, {kThreeGang, "PowerSwitch_1", "", 0xFFFF, 0},
        {kThreeGang, "NoDisturbMode", "1", 0xFFFF, 0}, {kNoScene, "PowerSwitch_1", "1", 0xFFFF, 0},
    };
    kTest_RunSceneCases(kTM_SceneAction_SwitchPanel, "switch", 2, cases);
    LogicDevice   device = kTest_Device("switch", kThreeGang);
    SceneExtField out;
    EXPECT_EQ(kTM_SceneAction_SwitchPanel(&device, nullptr, 1, "1", &out), kZ3ErrMissingArg);
}

// ---- slot 2 against the recorder ----

// What the panel is sent: On/Off "short:ep:cluster:..:command:[]:..", attribute reads
// "short:ep:cluster:..:[ids]", OOD "short:id:channel:opcode:[data]".
std::string OnOff(int ep, int command)
{
    return "<zvsper-dClusterCmdReq>{1a2b:" + devtest::Hex(ep, 2) + ":0006:0000:00:01:" + devtest::Hex(command, 2) +
           ":0000:00}";
}
std::string ReadOnOff(int ep) { return "<zvsper-dReadAttrReq>{1a2b:" + devtest::Hex(ep, 2) + ":0006:01:0000:00010000}"; }
std::string Confirmed(int ep, int value)
{
    return "confirmed " + std::to_string(ep) + "/0006/0000/10=" + devtest::Hex(value, 2);
}
constexpr const char *kStatusAsk  = "<zvsper-dOodCmdReq>{1a2b:ffffffff:01:00:000100}";
constexpr const char *kNoDisturb0 = "<zvsper-dOodCmdReq>{1a2b:ffffffff:01:fe:000100}";
constexpr const char *kNoDisturb1 = "<zvsper-dOodCmdReq>{1a2b:ffffffff:01:fe:000101}";

class SwitchPanelService : public ModelServiceTest
{
protected:
    // A two-gang panel of the switch family: gang 1 on, gang 2 off, no endpoint 3.
    void SetUp() override
    {
        ModelServiceTest::SetUp();
        PlacePanel("{}");
    }
    void PlacePanel(const char *prop)
    {
        LogicDevice device = kTest_Device("switch", kThreeGang, kIeee, kShort);
        device.prop.reset(cJSON_Parse(prop));
        Place(device, Twin("switch3", [](zcbsim::SimDevice &d) {
                  d.endpoints.resize(2);
                  std::get<zcbsim::SwitchState>(d.state).on_off = {1, 0};
              }));
    }
};

TEST_F(SwitchPanelService, ToggleWaitsForTheDeviceAndExpectsOn)
{
    const char       *toggle  = R"({"PowerSwitch_2": 10})";
    const ServiceCase cases[] = {
        {kSet, toggle, Confirm(), kZ3Ok, 1, 200, "{}", {Confirmed(2, 1)}, {OnOff(2, 2)}},
        {kSet, toggle, Refuse(0x86), kZ3Ok, 1, 999, "{}", {}, {OnOff(2, 2)}},
        {kSet, toggle, Silent(), kZ3Ok, 1, 203, "{}", {}, {OnOff(2, 2)}},
    };
    RunServiceCases(cases, kTM_Service_SwitchPanel);
}

TEST_F(SwitchPanelService, SetOrderValuesAndMissingPendingReply)
{
    const ServiceCase cases[] = {
        {kSet, R"({"PowerSwitch": 0, "PowerSwitch_1": 1})", Confirm(), kZ3Ok, 2, 200, "{}",
         {Confirmed(1, 0), Confirmed(1, 1)}, {OnOff(1, 0), OnOff(1, 1)}},
        {kSet, R"({"PowerSwitch_4": 1, "PowerSwitch_3": null})", Confirm(), kZ3Ok, 1, 999, "{}", {}, {OnOff(4, 1)}},
        {kSet, R"({"PowerSwitch_2": true})", Confirm(), kZ3Ok, 1, 200, "{}", {Confirmed(2, 1)}, {OnOff(2, 1)}},
        // in the table's order
        {kSet, R"({"PowerSwitch_3": 0, "PowerSwitch_2": 10})", Confirm(), kZ3Ok, 2, 999, "{}", {Confirmed(2, 1)},
         {OnOff(2, 2), OnOff(3, 0)}},
        // refused whole, nothing sent, whatever the order of the members
        {kSet, R"({"PowerSwitch_1": "on", "PowerSwitch_2": 1})", Confirm(), kZ3ErrInvalidArg, 0, 0, "{}", {}, {}},
        {kSet, R"({"PowerSwitch_2": 1, "PowerSwitch_1": "on"})", Confirm(), kZ3ErrInvalidArg, 0, 0, "{}", {}, {}},
        {kSet, R"({"PowerSwitch_2": 1, "NoDisturbMode": 2})", Confirm(), kZ3ErrInvalidArg, 0, 0, "{}", {}, {}},
        {kSet, R"({"PowerSwitch_4": 7})", Confirm(), kZ3ErrInvalidArg, 0, 0, "{}", {}, {}},
        {kSet, R"({"PowerSwitch_2": [1], "NoDisturbMode": 1})", Confirm(), kZ3ErrInvalidArg, 0, 0, "{}", {}, {}},
        {kSet, R"({"PowerSwitch_5": 1})", Confirm(), kZ3ErrInvalidArg, 0, 0, "{}", {}, {}}, // nothing it can set
        {kSet, R"({"PowerSwitch_3": null})", Confirm(), kZ3ErrInvalidArg, 0, 0, "{}", {}, {}},
        {kSet, nullptr, Confirm(), kZ3ErrInvalidArg, 0, 0, "{}", {}, {}},
        // the unknown member is skipped
        {kSet, R"({"Brightness": 50, "PowerSwitch_1": 0})", Confirm(), kZ3Ok, 1, 200, "{}", {Confirmed(1, 0)},
         {OnOff(1, 0)}},
        // scene execution and linkage call without a pending reply: sent, nothing waited for
        {kSet, R"({"PowerSwitch_1": 0})", Confirm(), kZ3Ok, 0, 0, "{}", {}, {OnOff(1, 0)}, false},
        {"thing.service.other", "{}", Confirm(), kZ3ErrNotSupported, 0, 0, "{}", {}, {}},
    };
    RunServiceCases(cases);
}

TEST_F(SwitchPanelService, GetAnswersFromTheCacheOrAsksTheDevice)
{
    PlacePanel(R"({"1":{"PowerSwitch_1":1}})");
    const ServiceCase cases[] = {
        // in the cache: answered at once, nothing sent (the panel would not answer)
        {kGet, R"({"identifier":["PowerSwitch_1"]})", Silent(), kZ3Ok, 0, 0, R"({"PowerSwitch_1":1})", {}, {}},
        // not cached: read at the identifier's endpoint, answered, fed to the cache
        {kGet, R"({"identifier":["PowerSwitch_2"]})", Confirm(), kZ3Ok, 0, 0, R"({"PowerSwitch_2":0})",
         {"feed 2/0006/0000/10=00"}, {ReadOnOff(2)}},
        {kGet, R"({"identifier":["PowerSwitch_2"]})", Silent(), kZ3ErrNoAnswer, 0, 0, "{}", {}, {ReadOnOff(2)}},
        {kGet, R"({"identifier":["Brightness"]})", Confirm(), kZ3ErrNoHandler, 0, 0, "{}", {}, {}},
        // the two-gang panel has no endpoint 3
        {kGet, R"({"identifier":["PowerSwitch_3"]})", Confirm(), kZ3ErrStatus, 0, 0, "{}", {}, {ReadOnOff(3)}},
        // not all answered
        {kGet, R"({"identifier":["Brightness","PowerSwitch_1"]})", Confirm(), kZ3ErrNoHandler, 0, 0,
         R"({"PowerSwitch_1":1})", {}, {}},
        {kGet, R"({"identifier":[]})", Confirm(), kZ3Ok, 0, 0, "{}", {}, {}},
        {kGet, R"({"identifier":null})", Confirm(), kZ3ErrInvalidArg, 0, 0, "{}", {}, {}},
        {kGet, R"({})", Confirm(), kZ3ErrInvalidArg, 0, 0, "{}", {}, {}},
    };
    RunServiceCases(cases);
}

TEST_F(SwitchPanelService, NoDisturbGetReadsTheLastByteTheDeviceReturned)
{
    const char       *get     = R"({"identifier":["NoDisturbMode"]})";
    const ServiceCase cases[] = {
        // five bytes: the mode lies past the four bytes a fixed copy would keep
        {kGet, get, OodData({0x00, 0x11, 0x22, 0x33, 0x01}), kZ3Ok, 0, 0, R"({"NoDisturbMode":1})",
         {"feed 1/FCC0/100C/20=01"}, {kStatusAsk}},
        {kGet, get, OodData({0x00, 0x00}), kZ3Ok, 0, 0, R"({"NoDisturbMode":0})", {"feed 1/FCC0/100C/20=00"},
         {kStatusAsk}},
        {kGet, get, OodData({0x00, 0x02}), kZ3ErrThread, 0, 0, "{}", {}, {kStatusAsk}}, // above 1: no mode
        {kGet, get, OodData({0x01, 0x01}), kZ3ErrThread, 0, 0, "{}", {}, {kStatusAsk}}, // refused
        {kGet, get, Silent(), kZ3ErrNoAnswer, 0, 0, "{}", {}, {kStatusAsk}},
        // the set: OOD 0xFE with 1, one expected confirmation
        {kSet, R"({"NoDisturbMode": 1})", OodData({0x00}), kZ3Ok, 1, 200, "{}", {"confirmed 1/FCC0/100C/20=01"},
         {kNoDisturb1}},
    };
    RunServiceCases(cases);
}

TEST_F(SwitchPanelService, NoDisturbModeBothWaysWithTheSwitch)
{
    auto flag_set = [](zcbsim::SimDevice &d) { std::get<zcbsim::SwitchState>(d.state).no_disturb = 1; };
    const ServiceCase cases[] = {
        // the get asks for the status [00 r1 r2 r3 flag]: five bytes, the mode is the last
        {kGet, R"({"identifier":["NoDisturbMode"]})", Confirm(), kZ3Ok, 0, 0, R"({"NoDisturbMode":1})",
         {"feed 1/FCC0/100C/20=01"}, {kStatusAsk}, true, flag_set},
        // the set: the switch takes the flag and the reply waits for its confirmation
        {kSet, R"({"NoDisturbMode": 0})", Confirm(), kZ3Ok, 1, 200, "{}", {"confirmed 1/FCC0/100C/20=00"},
         {kNoDisturb0}, true, flag_set},
        // a switch that refuses inside its answer's data, delivered by the coprocessor
        // with status 0: the CCU hears 999 and nothing is confirmed
        {kSet, R"({"NoDisturbMode": 1})", OodData({0x01}), kZ3Ok, 1, 999, "{}", {}, {kNoDisturb1}},
        {kSet, R"({"NoDisturbMode": 1})", Refuse(0x01), kZ3Ok, 1, 999, "{}", {}, {kNoDisturb1}},
    };
    RunServiceCases(cases);
}

// ---- on the whole road ----

class SwitchPanelTest : public ModelSystemTest
{
protected:
    // A two-gang panel of the switch family: gang 1 on, gang 2 off, no endpoint 3.
    void JoinPanel(uint32_t pid, const char *prop = "{}")
    {
        Join(kIeee, kShort, "switch", pid, Twin("switch3", [](zcbsim::SimDevice &d) {
                 d.endpoints.resize(2);
                 std::get<zcbsim::SwitchState>(d.state).on_off = {1, 0};
             }),
             prop);
    }

    std::vector<uint8_t> Relays() { return std::get<zcbsim::SwitchState>(Simulated(kIeee).state).on_off; }
    uint8_t              NoDisturb() { return std::get<zcbsim::SwitchState>(Simulated(kIeee).state).no_disturb; }

    std::vector<ReceivedFrame> OnOffFrames() { return sim_.DeliveredOf(kZcbMsg_dClusterCmdReq); }
};

TEST_F(SwitchPanelTest, ThreeGangSwitchJoinsThroughTheInterviewAndItsReportsArePostedOnce)
{
    JoinThroughInterview("switch3", kIeee, kShort);
    DeviceEntry entry;
    ASSERT_EQ(kZDM_FindByIeee(kIeee, &entry), 0);
    EXPECT_EQ(entry.product_id, kThreeGang);
    EXPECT_STREQ(entry.strPtype, "switch");

    // Gang 2 switched by hand: the family reports it and the endpoint is posted.
    const int seen = log_.Count("AttrUpdate: short_addr(1a2b), ep(2), cluster(0006)");
    ASSERT_EQ(zcbsim::PressGang(sim_, kIeee, 2), 0);
    ASSERT_TRUE(kWorker_RunUntil([&] { return !Snapshots().empty(); }, 2000));
    Settle();
    EXPECT_EQ(Snapshots(), std::vector<int>{2});
    // (endpoint 1's object came with the identity read of the interview)
    EXPECT_EQ(Prop(kIeee), R"({"1":{},"2":{"PowerSwitch_2":1}})");
    EXPECT_EQ(log_.Count("AttrUpdate: short_addr(1a2b), ep(2), cluster(0006)"), seen + 1);

    // The same state reported again (a fresh transaction number): handled, nothing to post.
    events_.clear();
    ASSERT_EQ(zcbsim::SetRelay(sim_, kIeee, 2, 1), 0);
    Settle();
    EXPECT_EQ(log_.Count("AttrUpdate: short_addr(1a2b), ep(2), cluster(0006)"), seen + 2) << "not a duplicate";
    EXPECT_TRUE(Snapshots().empty());

    // The last report again with its own transaction number: a duplicate, dropped
    // before the device manager.
    ASSERT_EQ(zcbsim::RepeatReport(sim_, kIeee), 0);
    Settle();
    EXPECT_EQ(log_.Count("AttrUpdate: short_addr(1a2b), ep(2), cluster(0006)"), seen + 2);
    EXPECT_TRUE(Snapshots().empty());
}

TEST_F(SwitchPanelTest, ReportBecomesASnapshotOnceAndARepeatPostsNothing)
{
    JoinPanel(kThreeGang);
    SendAttrReport(sim_, kShort, 2, 0x0006, Report(0x0000, 0x10, {0x01}), 1);
    ASSERT_TRUE(kWorker_RunUntil([&] { return !Snapshots().empty(); }, 2000));
    EXPECT_EQ(Snapshots(), std::vector<int>{2});
    EXPECT_EQ(Prop(kIeee), R"({"2":{"PowerSwitch_2":1}})");
    // Another report with the same value (a new transaction): nothing to post.
    events_.clear();
    SendAttrReport(sim_, kShort, 2, 0x0006, Report(0x0000, 0x10, {0x01}), 2);
    Settle();
    EXPECT_TRUE(log_.Contains("AttrUpdate: short_addr(1a2b), ep(2), cluster(0006)"));
    EXPECT_TRUE(Snapshots().empty());
}

TEST_F(SwitchPanelTest, SetSendsOnOffAndTheReplyWaitsForTheDevice)
{
    JoinPanel(kThreeGang);
    struct Case
    {
        zcbsim::SimAnswerRule rule; // how the switch answers the On/Off command
        int                   code;
        const char           *prop;
        std::vector<uint8_t>  relays; // the switch's afterwards
    };
    const Case cases[] = {
        {{0x86, std::nullopt, false}, 999, "{}", {1, 0}},                      // refused: nothing changes
        {{std::nullopt, std::nullopt, true}, 203, "{}", {1, 0}},               // never answered
        {{}, 200, R"({"2":{"PowerSwitch_2":1}})", {1, 1}},                     // confirmed: the cache learns it
    };
    for (const Case &c : cases)
    {
        events_.clear();
        sim_.ClearReceived();
        ASSERT_TRUE(sim_.SetDeviceRule(kIeee, kZcbMsg_dClusterCmdReq, c.rule));
        Pending pending(0);
        ASSERT_EQ(Service(kIeee, "thing.service.property.set", R"({"PowerSwitch_2": 10})", &pending.record), 0);
        EXPECT_EQ(pending.record.short_addr, kShort);
        ASSERT_EQ(pending.record.entry_count, 1);
        EXPECT_EQ(pending.record.entries[0].attr.value[0], 1) << "toggle expects On";
        uint64_t took = 0;
        EXPECT_EQ(ReplyCode(pending, &took), c.code);
        if (c.code == 203)
        {
            EXPECT_GE(took, 1000u) << "the command's time-out";
        }
        Settle();
        EXPECT_EQ(Prop(kIeee), c.prop) << c.code;
        EXPECT_EQ(Relays(), c.relays) << c.code;
        const auto frames = OnOffFrames();
        ASSERT_EQ(frames.size(), 1u);
        const auto f = Fields(frames[0].payload);
        EXPECT_EQ(f[1], "02") << "endpoint 2";
        EXPECT_EQ(f[2], "0006");
        EXPECT_EQ(f[6], "02") << "toggle";
    }
    // The confirmed switch reported the new state too: one post for endpoint 2, the
    // report changing nothing after the confirmation.
    EXPECT_EQ(Snapshots(), std::vector<int>{2});
    EXPECT_EQ(log_.Count("AttrUpdate: short_addr(1a2b), ep(2), cluster(0006)"), 2);
}

TEST_F(SwitchPanelTest, TheDaemonsServiceRoadRunsTheListedDevicesModel)
{
    JoinPanel(kThreeGang);
    // As scene execution calls it, without a pending reply: sent, nothing recorded.
    sim_.ClearReceived();
    EXPECT_EQ(Service(kIeee, "thing.service.property.set", R"({"PowerSwitch_1": 0})", nullptr), kZ3Ok);
    Settle();
    ASSERT_EQ(OnOffFrames().size(), 1u);
    EXPECT_EQ(Fields(OnOffFrames()[0].payload)[1], "01");
    EXPECT_EQ(Service(0x1234, "thing.service.property.set", "{}", nullptr), kZ3ErrNotFound);
}

TEST_F(SwitchPanelTest, TheSwitchTakesItsFlagAsAnAttributeButNotItsRelays)
{
    JoinPanel(kThreeGang);
    AttrBatch    batch = kZSS_NewBatch(kShort);
    ZssAttrValue flag{0x100C, 0x20, {1}};
    EXPECT_EQ(kZSS_WriteAttr(kShort, 1, 1, 0xFCC0, flag, 1000, false, {&batch, nullptr}), kZ3Ok);
    EXPECT_EQ(NoDisturb(), 1);
    ZssAttrValue relay{0x0000, 0x10, {1}};
    EXPECT_EQ(kZSS_WriteAttr(kShort, 1, 1, 0x0006, relay, 1000, false, {&batch, nullptr}), kZ3ErrStatus);
    EXPECT_EQ(Relays(), (std::vector<uint8_t>{1, 0}));
}

TEST_F(SwitchPanelTest, OodStatusReports)
{
    struct Case
    {
        uint32_t             pid;
        std::vector<uint8_t> data;
        const char          *prop;
    };
    const Case cases[] = {
        {kThreeGang, {0x00, 0x01, 0xFF}, R"({"1":{"PowerSwitch_1":1}})"},
        {kThreeGang, {0x00, 0x01, 0x00, 0x01, 0x01}, R"({"1":{"PowerSwitch_1":1,"NoDisturbMode":1},"2":{"PowerSwitch_2":0},"3":{"PowerSwitch_3":1}})"},
        {kThreeGang, {0x00}, "{}"},
        {kFourEp, {0x00, 0x01, 0x00, 0x01, 0x00, 0x01}, R"({"1":{"PowerSwitch_1":1,"NoDisturbMode":1},"2":{"PowerSwitch_2":0},"3":{"PowerSwitch_3":1},"4":{"PowerSwitch_4":0}})"},
        {kFourEp, {0x00, 0x01, 0x05}, R"({"1":{"PowerSwitch_1":1},"2":{}})"}, // 5 is no switch state; data[3..5] never came
    };
    for (const Case &c : cases)
    {
        Restart();
        JoinPanel(c.pid);
        sim_.SendFrame(kZcbMsg_uOodCmdReq, [&](SimWriter &w) {
            w.U16(kShort).U32(0xFFFFFFFF).U8(1).U8(0x00).Bytes(c.data.data(), c.data.size()).U8(1);
        });
        Settle();
        EXPECT_EQ(Prop(kIeee), c.prop) << c.data.size();
        const std::vector<int> posted = Snapshots();
        EXPECT_EQ(std::count(posted.begin(), posted.end(), 255), 1) << "every endpoint, once";
    }
}

} // namespace
