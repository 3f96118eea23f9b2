// The switch panel model: its attribute table (slot 1, pure), and on driven time with
// the device manager on a real SQLite file and the simulated coprocessor's switch
// family: a switch joining through the real interview and reporting, reports to
// snapshot posts, property set to On/Off commands with deferred replies (200, 203,
// 999), property get from the cache and from the device, the no-disturb mode both
// ways, OOD status reports, and the scene action.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "runtime/Result.hpp"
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

TEST_F(SwitchPanelTest, SetOrderValuesAndMissingPendingReply)
{
    JoinPanel(kThreeGang);
    const char *set = "thing.service.property.set";
    // sent: endpoint and command of each On/Off frame
    const ServiceCase cases[] = {
        {set, R"({"PowerSwitch": 0, "PowerSwitch_1": 1})", 0, 2, {"01/00", "01/01"}},
        {set, R"({"PowerSwitch_4": 1, "PowerSwitch_3": null})", 0, 1, {"04/01"}},
        {set, R"({"PowerSwitch_2": true})", 0, 1, {"02/01"}},
        {set, R"({"PowerSwitch_3": 0, "PowerSwitch_2": 10})", 0, 2, {"02/02", "03/00"}}, // in the table's order
        // refused whole, nothing sent, whatever the order of the members
        {set, R"({"PowerSwitch_1": "on", "PowerSwitch_2": 1})", kZ3ErrInvalidArg, 0, {}},
        {set, R"({"PowerSwitch_2": 1, "PowerSwitch_1": "on"})", kZ3ErrInvalidArg, 0, {}},
        {set, R"({"PowerSwitch_2": 1, "NoDisturbMode": 2})", kZ3ErrInvalidArg, 0, {}},
        {set, R"({"PowerSwitch_4": 7})", kZ3ErrInvalidArg, 0, {}},
        {set, R"({"PowerSwitch_2": [1], "NoDisturbMode": 1})", kZ3ErrInvalidArg, 0, {}},
        {set, R"({"PowerSwitch_5": 1})", kZ3ErrInvalidArg, 0, {}}, // nothing it can set
        {set, R"({"PowerSwitch_3": null})", kZ3ErrInvalidArg, 0, {}},
        {set, R"({"Brightness": 50, "PowerSwitch_1": 0})", 0, 1, {"01/00"}}, // the unknown member is skipped
    };
    RunServiceCases(kIeee, cases, kZcbMsg_dClusterCmdReq, [](const ReceivedFrame &frame) {
        const auto f = Fields(frame.payload);
        return f[1] + "/" + f[6];
    });
    // Scene execution and linkage call without a PendingReply: sent, nothing recorded.
    sim_.ClearReceived();
    EXPECT_EQ(Service(kIeee, "thing.service.property.set", R"({"PowerSwitch_1": 0})", nullptr), 0);
    Settle();
    EXPECT_EQ(OnOffFrames().size(), 1u);
    EXPECT_EQ(Service(kIeee, "thing.service.property.set", nullptr, nullptr), kZ3ErrInvalidArg);
    EXPECT_EQ(Service(kIeee, "thing.service.other", "{}", nullptr), kZ3ErrNotSupported);
    EXPECT_EQ(Service(0x1234, "thing.service.property.set", "{}", nullptr), kZ3ErrNotFound);
}

TEST_F(SwitchPanelTest, GetAnswersFromTheCacheOrAsksTheDevice)
{
    JoinPanel(kThreeGang, R"({"1":{"PowerSwitch_1":1}})");
    std::string data;
    // In the cache: answered at once, nothing sent.
    EXPECT_EQ(Service(kIeee, "thing.service.property.get", R"({"identifier":["PowerSwitch_1"]})", nullptr, &data), 0);
    EXPECT_EQ(data, R"({"PowerSwitch_1":1})");
    EXPECT_EQ(sim_.CountDelivered(kZcbMsg_dReadAttrReq), 0u);

    // Not cached: read at the identifier's endpoint, answered, and the cache learns it.
    EXPECT_EQ(Service(kIeee, "thing.service.property.get", R"({"identifier":["PowerSwitch_2"]})", nullptr, &data), 0);
    EXPECT_EQ(data, R"({"PowerSwitch_2":0})");
    ASSERT_EQ(sim_.CountDelivered(kZcbMsg_dReadAttrReq), 1u);
    EXPECT_EQ(Fields(sim_.DeliveredOf(kZcbMsg_dReadAttrReq)[0].payload)[1], "02");
    Settle();
    EXPECT_EQ(Prop(kIeee), R"({"1":{"PowerSwitch_1":1},"2":{"PowerSwitch_2":0}})");

    struct Case
    {
        const char *params;
        int32_t     result;
        const char *data;
    };
    const Case cases[] = {
        {R"({"identifier":["Brightness"]})", kZ3ErrNoHandler, "{}"},
        {R"({"identifier":["PowerSwitch_3"]})", kZ3ErrStatus, "{}"}, // the two-gang panel has no endpoint 3
        {R"({"identifier":["Brightness","PowerSwitch_1"]})", kZ3ErrNoHandler, R"({"PowerSwitch_1":1})"}, // not all answered
        {R"({"identifier":[]})", 0, "{}"},
        {R"({"identifier":null})", kZ3ErrInvalidArg, "{}"},
        {R"({})", kZ3ErrInvalidArg, "{}"},
    };
    for (const Case &c : cases)
    {
        EXPECT_EQ(Service(kIeee, "thing.service.property.get", c.params, nullptr, &data), c.result) << c.params;
        EXPECT_EQ(data, c.data) << c.params;
    }
}

TEST_F(SwitchPanelTest, NoDisturbGetReadsTheLastByteTheDeviceReturned)
{
    struct Case
    {
        std::vector<uint8_t> answer; // the status query's data
        int32_t              result;
        const char          *data;
        const char          *prop; // the cache afterwards
    };
    const Case cases[] = {
        // five bytes: the mode lies past the four bytes a fixed copy would keep
        {{0x00, 0x11, 0x22, 0x33, 0x01}, 0, R"({"NoDisturbMode":1})", R"({"1":{"NoDisturbMode":1}})"},
        {{0x00, 0x00}, 0, R"({"NoDisturbMode":0})", R"({"1":{"NoDisturbMode":0}})"},
        {{0x00, 0x02}, kZ3ErrThread, "{}", "{}"}, // above 1: no mode, unanswered
        {{0x01, 0x01}, kZ3ErrThread, "{}", "{}"}, // refused
    };
    for (const Case &c : cases)
    {
        Restart();
        JoinPanel(kThreeGang);
        AnswerOod(sim_, c.answer);
        std::string data;
        EXPECT_EQ(Service(kIeee, "thing.service.property.get", R"({"identifier":["NoDisturbMode"]})", nullptr, &data),
                  c.result);
        EXPECT_EQ(data, c.data);
        Settle();
        EXPECT_EQ(Prop(kIeee), c.prop);
    }

    // The set: OOD 0xFE with 1, one expected confirmation.
    AnswerOod(sim_, {0x00});
    Pending pending(0);
    EXPECT_EQ(Service(kIeee, "thing.service.property.set", R"({"NoDisturbMode": 1})", &pending.record), 0);
    ASSERT_EQ(pending.record.entry_count, 1);
    EXPECT_EQ(pending.record.entries[0].attr.attribute_id, 0x100C);
    EXPECT_EQ(pending.record.entries[0].attr.value[0], 1);
    Settle();
    EXPECT_EQ(Fields(sim_.DeliveredOf(kZcbMsg_dOodCmdReq).back().payload)[4], "000101");
}

TEST_F(SwitchPanelTest, NoDisturbModeBothWaysWithTheSwitch)
{
    JoinPanel(kThreeGang);
    sim_.UpdateDevice(kIeee, [](zcbsim::SimDevice &d) { std::get<zcbsim::SwitchState>(d.state).no_disturb = 1; });

    // The get asks for the status [00 r1 r2 r3 flag]: five bytes, the mode is the last.
    std::string data;
    EXPECT_EQ(Service(kIeee, "thing.service.property.get", R"({"identifier":["NoDisturbMode"]})", nullptr, &data), 0);
    EXPECT_EQ(data, R"({"NoDisturbMode":1})");
    ASSERT_EQ(sim_.DeliveredOf(kZcbMsg_dOodCmdReq).size(), 1u);
    Settle();
    EXPECT_EQ(Prop(kIeee), R"({"1":{"NoDisturbMode":1}})");

    // The set: the switch takes the flag and the reply waits for its confirmation.
    Pending pending(0);
    ASSERT_EQ(Service(kIeee, "thing.service.property.set", R"({"NoDisturbMode": 0})", &pending.record), 0);
    EXPECT_EQ(ReplyCode(pending), 200);
    Settle();
    EXPECT_EQ(NoDisturb(), 0);
    EXPECT_EQ(Prop(kIeee), R"({"1":{"NoDisturbMode":0}})");

    // A switch that refuses inside its answer's data, delivered by the coprocessor with
    // status 0: the CCU hears 999 and the cache learns nothing.
    AnswerOod(sim_, {0x01});
    Pending refused(0);
    ASSERT_EQ(Service(kIeee, "thing.service.property.set", R"({"NoDisturbMode": 1})", &refused.record), 0);
    EXPECT_EQ(ReplyCode(refused), 999);
    Settle();
    EXPECT_EQ(Prop(kIeee), R"({"1":{"NoDisturbMode":0}})");

    // Written as an attribute, the flag is the switch's; its relays are read-only.
    AttrBatch batch = kZSS_NewBatch(kShort);
    ZssAttrValue flag{0x100C, 0x20, {1}};
    EXPECT_EQ(kZSS_WriteAttr(kShort, 1, 1, 0xFCC0, flag, 1000, false, {&batch, nullptr}), 0);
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
