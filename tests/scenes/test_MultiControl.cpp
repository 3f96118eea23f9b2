// Multi-control on driven time against simulated switches: a group bound both ways
// around its first member, the bound devices following each other, re-election when
// the master goes offline and rebinding when it is back, members joining and leaving
// through the wiring, updates and deletes unbinding what is no longer wanted, the
// removal rows (done, kept, dropped), the state-change queue's limit, and a rewrite
// racing a configuration pass.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <algorithm>
#include <string>
#include <vector>

#include "scenes/ScenesTestSystem.hpp"

using namespace scenetest;
using zcbsim::SimBinding;

namespace {

// Short addresses appear as field 0 of frames in %04x form, so kSA shows as "0a01".
constexpr uint64_t kA  = 0x00158D00000000A1ULL;
constexpr uint64_t kB  = 0x00158D00000000B2ULL;
constexpr uint64_t kC  = 0x00158D00000000C3ULL;
constexpr uint16_t kSA = 0x0a01;
constexpr uint16_t kSB = 0x0b02;
constexpr uint16_t kSC = 0x0c03;

class MultiControlTest : public ScenesSystemTest
{
protected:
    void SetUp() override
    {
        ScenesSystemTest::SetUp();
        ListSwitch(kA, kSA);
        ListSwitch(kB, kSB);
        ListSwitch(kC, kSC);
    }

    std::vector<SimBinding> Bindings(uint64_t ieee) { return Sim(ieee).bindings; }
    // A binding from endpoint 1 to endpoint 1 of ieee on the On/Off cluster 0x0006, as the
    // simulated device stores it.
    static SimBinding To(uint64_t ieee) { return SimBinding{1, 0x0006, ieee, 1}; }

    // The group {A, B, C} on endpoint 1, configured.
    void ConfigureAbc()
    {
        ASSERT_EQ(Call(kZSM_AddScene, Params("g", {Member(kA, 1), Member(kB, 1), Member(kC, 1)})), 0);
        // config_cnt reaching 0 marks the group configured; up to 3 s of driven time is allowed
        // for the pass.
        ASSERT_TRUE(kWorker_RunUntil([] { return LoadGroup("g").config_cnt == 0; }, 3000));
    }

    // Whether the member in that slot has been configured.
    bool Configured(const MulticRecord &g, int slot) { return g.members[slot].is_configed != 0; }
};

TEST_F(MultiControlTest, ThreeSwitchesAreBoundBothWaysAroundTheFirst)
{
    StartScenes();
    // Taken before the request: the first bind lands 0.9 to 1.2 s later, at the next configuration
    // pass.
    const uint64_t added = kClock_NowMs();
    ConfigureAbc();

    std::vector<ReceivedFrame> binds = sim_.DeliveredOf(kBindReq);
    // Two binds per non-master member: 2 x 2 = 4.
    ASSERT_EQ(binds.size(), 4u);
    EXPECT_GE(binds[0].time_ms, added + 900);
    EXPECT_LE(binds[0].time_ms, added + 1200);
    // Who holds each binding, and towards whom: A->B, B->A, A->C, C->A on On/Off.
    const std::vector<std::vector<std::string>> expected = {
        {"0a01", "01", "01", Hex16(kA), Hex16(kB), "0006"},
        {"0b02", "01", "01", Hex16(kB), Hex16(kA), "0006"},
        {"0a01", "01", "01", Hex16(kA), Hex16(kC), "0006"},
        {"0c03", "01", "01", Hex16(kC), Hex16(kA), "0006"},
    };
    // Fields per frame: holder's short address, source and destination endpoints, source and
    // destination ieee, cluster.
    for (size_t i = 0; i < expected.size(); ++i)
        EXPECT_EQ(Fields(binds[i]), expected[i]) << i;
    // Each simulated device lists its bindings in the order the binds reached it.
    EXPECT_EQ(Bindings(kA), (std::vector<SimBinding>{To(kB), To(kC)}));
    EXPECT_EQ(Bindings(kB), (std::vector<SimBinding>{To(kA)}));
    EXPECT_EQ(Bindings(kC), (std::vector<SimBinding>{To(kA)}));

    MulticRecord g = LoadGroup("g");
    // Slot 0, the first member, is the master.
    EXPECT_EQ(g.master_index, 0);
    EXPECT_EQ(g.config_cnt, 0);
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(Configured(g, i)) << i;

    // Pressing B turns A on through B's binding, and C through A's.
    ASSERT_EQ(zcbsim::PressOnOff(sim_, kB, 1, 1), 0);
    for (uint64_t ieee : {kA, kB, kC})
    {
        uint8_t on = 0;
        ASSERT_TRUE(zcbsim::ReadOnOff(Sim(ieee), 1, on));
        EXPECT_EQ(on, 1) << Hex16(ieee);
    }
}

TEST_F(MultiControlTest, MasterGoingOfflineIsReplacedAndRebindsWhenBack)
{
    StartScenes();
    ConfigureAbc();
    sim_.ClearReceived();

    // GoOffline runs over 600 s of driven time, so the re-election and rebinding below already
    // happen inside it.
    GoOffline(kSA); // the device manager's table pass reports it (opttype 3)
    MulticRecord g = LoadGroup("g");
    // B is the master now: elected at the first pass after A went, bound with C.
    EXPECT_EQ(g.master_index, 1);
    EXPECT_FALSE(Configured(g, 0));
    EXPECT_TRUE(Configured(g, 1));
    EXPECT_TRUE(Configured(g, 2));
    EXPECT_EQ(Bindings(kB), (std::vector<SimBinding>{To(kC)})) << "its binding towards A removed";
    EXPECT_EQ(Bindings(kC), (std::vector<SimBinding>{To(kB)}));
    // Nothing is sent to an offline device, so A still holds its old bindings.
    EXPECT_EQ(Bindings(kA), (std::vector<SimBinding>{To(kB), To(kC)})) << "offline: untouched";

    sim_.ClearReceived();
    // Taken before ComeBack so the bind's delay is measured from A's return.
    const uint64_t back = kClock_NowMs();
    ComeBack(kSA); // opttype 2: A drops what it holds, then is bound with B about 3 s later
    ASSERT_TRUE(kWorker_RunUntil([&] { return !FramesTo(kBindReq, kSA).empty(); }, 6000));
    // The extra 500 ms lets the bind be answered before bindings are read.
    kWorker_RunFor(500);
    EXPECT_EQ(Bindings(kA), (std::vector<SimBinding>{To(kB)}));
    EXPECT_EQ(Bindings(kB), (std::vector<SimBinding>{To(kC), To(kA)}));
    g = LoadGroup("g");
    EXPECT_EQ(g.master_index, 1);
    EXPECT_TRUE(Configured(g, 0));
    std::vector<ReceivedFrame> unbinds = FramesTo(kUnbindReq, kSA);
    std::vector<ReceivedFrame> binds   = FramesTo(kBindReq, kSA);
    // Both of A's old bindings are unbound before its one new bind towards the master B.
    ASSERT_EQ(unbinds.size(), 2u);
    ASSERT_EQ(binds.size(), 1u);
    EXPECT_LT(unbinds.back().time_ms, binds[0].time_ms);
    EXPECT_GE(binds[0].time_ms - back, 2000u);
    // No removal row is left once A has dropped its old bindings.
    EXPECT_TRUE(UnbindRows().empty());
}

TEST_F(MultiControlTest, MembersLeavingAndJoiningThroughTheWiring)
{
    StartScenes();
    ConfigureAbc();

    // C leaves: the service station's event callback tells multi-control (opttype 1).
    LeaveRecord leave;
    // A leave event through the device manager reaches multi-control by the start-up wiring.
    leave.ieee_addr  = kC;
    leave.short_addr = kSC;
    ServiceEventPayload left(leave);
    ASSERT_EQ(kZDM_HandleServiceEvent(kZssEvent_Left, left), 0);
    // Waits for slot 2 to lose its configured mark and for the removal rows to drain.
    ASSERT_TRUE(kWorker_RunUntil([] { return !LoadGroup("g").members[2].is_configed && UnbindRows().empty(); }, 5000));
    EXPECT_EQ(Bindings(kA), (std::vector<SimBinding>{To(kB)})) << "A dropped its binding towards C";

    // C joins again (opttype 0): bound with the master again.
    ListSwitch(kC, kSC);
    ASSERT_TRUE(kWorker_RunUntil([] { return LoadGroup("g").members[2].is_configed != 0; }, 6000));
    EXPECT_EQ(Bindings(kA), (std::vector<SimBinding>{To(kB), To(kC)}));
    EXPECT_EQ(Bindings(kC), (std::vector<SimBinding>{To(kA)}));
}

TEST_F(MultiControlTest, DeleteUnbindsEveryPair)
{
    StartScenes();
    ConfigureAbc();
    sim_.ClearReceived();
    ASSERT_EQ(Call(kZSM_DeleteScene, R"({"sceneId":"g"})"), 0);
    // The delete works at once: right after the call the group no longer loads and one removal row
    // per binding exists.
    EXPECT_EQ(LoadGroup("g").multic_id[0], '\0');
    EXPECT_EQ(UnbindRows().size(), 4u);
    for (auto [src, dst] : {std::pair{kB, kA}, {kA, kB}, {kC, kA}, {kA, kC}})
        EXPECT_TRUE(HasUnbindRow(src, 1, dst, 1)) << Hex16(src) << " -> " << Hex16(dst);
    ASSERT_TRUE(kWorker_RunUntil([] { return UnbindRows().empty(); }, 3000));
    for (uint64_t ieee : {kA, kB, kC})
        EXPECT_TRUE(Bindings(ieee).empty()) << Hex16(ieee);
    // Exactly one unbind per row, none repeated.
    EXPECT_EQ(sim_.CountDelivered(kUnbindReq), 4u);
}

TEST_F(MultiControlTest, DeleteBeforeAnyMasterUnbindsEveryOrderedPair)
{
    StartScenes();
    ASSERT_EQ(Call(kZSM_AddScene, Params("g", {Member(kA, 1), Member(kB, 1), Member(kC, 1)})), 0);
    ASSERT_EQ(Call(kZSM_DeleteScene, R"({"sceneId":"g"})"), 0);
    // Deleted before any pass chose a master, so every ordered pair of the three members is
    // unbound: 3 x 2 = 6 rows.
    EXPECT_EQ(UnbindRows().size(), 6u);
    kWorker_RunFor(3000);
    EXPECT_EQ(sim_.CountDelivered(kBindReq), 0u) << "the deleted group is not configured";
}

TEST_F(MultiControlTest, UpdateThatDropsAMemberUnbindsIt)
{
    StartScenes();
    ConfigureAbc();
    // The update drops C: rows are queued for C with A and with B, both directions.
    ASSERT_EQ(Call(kZSM_AddScene, Params("g", {Member(kA, 1), Member(kB, 1)})), 0);
    for (auto [src, dst] : {std::pair{kC, kA}, {kA, kC}, {kC, kB}, {kB, kC}})
        EXPECT_TRUE(HasUnbindRow(src, 1, dst, 1)) << Hex16(src) << " -> " << Hex16(dst);
    MulticRecord g = LoadGroup("g");
    // The update clears the master and puts config_cnt back to 3, so the next pass configures the
    // group afresh.
    EXPECT_EQ(g.master_index, kZdbNoMaster) << "an update restarts the group";
    EXPECT_EQ(g.config_cnt, 3);
    ASSERT_TRUE(kWorker_RunUntil([] { return LoadGroup("g").config_cnt == 0 && UnbindRows().empty(); }, 4000));
    EXPECT_EQ(Bindings(kA), (std::vector<SimBinding>{To(kB)}));
    EXPECT_EQ(Bindings(kB), (std::vector<SimBinding>{To(kA)}));
    // C keeps no binding after the rows are done and the group is configured.
    EXPECT_TRUE(Bindings(kC).empty());
}

TEST_F(MultiControlTest, RemovalRows)
{
    StartScenes();
    // C offline first gives one case with an offline source.
    GoOffline(kSC);
    struct Case
    {
        const char *name;
        uint64_t    src;
        bool        rule; // the unbind is unanswered
        bool        kept;
    };
    const Case cases[] = {
        {"source online: unbound, row dropped", kA, false, false},
        {"source unanswered: kept", kB, true, true},
        {"source offline: waits for it", kC, false, true},
        {"source not listed: dropped", 0x00158D00000000D4ULL, false, false},
    };
    for (const Case &c : cases)
    {
        if (c.rule)
            sim_.SetDeviceRule(c.src, kUnbindReq, {{}, {}, true});
        // Every case unbinds source endpoint 1 from endpoint 2 of kA.
        ASSERT_EQ(kZSM_QueueUnbind(c.src, 1, kA, 2), 0);
    }
    // 1 s to the first removal pass, then 4 s more.
    kWorker_RunFor(1000 + 4 * 1000);
    for (const Case &c : cases)
        EXPECT_EQ(HasUnbindRow(c.src, 1, kA, 2), c.kept) << c.name;
    // The countdown restarted at that pass and has lost 40 ticks in the 4 s since.
    EXPECT_EQ(kZSM_CountdownTicks(ZsmCountdown::kMulticRemoval), kZsmRemovalRepeatTicks - 40);
    // Nothing was sent to the offline C; its row just waits.
    EXPECT_TRUE(FramesTo(kUnbindReq, kSC).empty());
}

TEST_F(MultiControlTest, GroupIsWrittenWholeOrNotAtAll)
{
    StartScenes();
    ConfigureAbc();
    {
        sqlite3 *db = nullptr;
        ASSERT_EQ(sqlite3_open(dir_.File("gw.db").c_str(), &db), SQLITE_OK);
        // Refuses inserting any member row on endpoint 9, so the rewrite below fails partway.
        ASSERT_EQ(sqlite3_exec(db,
                               "CREATE TRIGGER refuse BEFORE INSERT ON z3_multic WHEN NEW.endpoint = 9 "
                               "BEGIN SELECT RAISE(ABORT, 'refused'); END;",
                               nullptr, nullptr, nullptr),
                  SQLITE_OK);
        sqlite3_close(db);
    }
    // Member(kB, 9) trips the trigger and the add reports an error.
    EXPECT_EQ(Call(kZSM_AddScene, Params("g", {Member(kA, 1), Member(kB, 9)})), -904);
    MulticRecord g = LoadGroup("g");
    // The old configured group is intact: master still slot 0 and C still in slot 2.
    EXPECT_EQ(g.master_index, 0) << "the configured group, whole";
    EXPECT_EQ(g.members[2].ieee_addr, kC);
    EXPECT_TRUE(UnbindRows().empty()) << "nothing unbound for a group that stayed";
}

// The unbinding of a delete is queued before the group goes, all or nothing.
TEST_F(MultiControlTest, DeleteWritesItsUnbindingBeforeTheGroupGoes)
{
    StartScenes();
    ConfigureAbc();
    struct Case
    {
        const char *label;
        const char *trigger;
    };
    // The first trigger refuses the removal row whose source is kC (written as Hex16 writes it);
    // the second refuses deleting the group.
    const Case cases[] = {
        {"unbinding refused", "CREATE TRIGGER refuse BEFORE INSERT ON z3_multic_removing WHEN NEW.src_ieee_addr = "
                              "'00158D00000000C3' BEGIN SELECT RAISE(ABORT, 'no'); END;"},
        {"delete refused", "CREATE TRIGGER refuse BEFORE DELETE ON z3_multic BEGIN SELECT RAISE(ABORT, 'no'); END;"},
    };
    for (const Case &c : cases)
    {
        sqlite3 *db = nullptr;
        ASSERT_EQ(sqlite3_open(dir_.File("gw.db").c_str(), &db), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(db, c.trigger, nullptr, nullptr, nullptr), SQLITE_OK) << c.label;
        // Whichever write is refused, both tables stay as they were.
        EXPECT_EQ(kZSM_RemoveMultic("g"), -904) << c.label;
        MulticRecord g = LoadGroup("g");
        EXPECT_EQ(g.master_index, 0) << c.label << ": the group stays";
        EXPECT_TRUE(UnbindRows().empty()) << c.label << ": nothing queued for a group that stayed";
        // Dropped on the same connection so the next case can create its own trigger under the
        // same name.
        ASSERT_EQ(sqlite3_exec(db, "DROP TRIGGER refuse;", nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(db);
    }
}

// A delete stopped between its two writes (unbinding queued, group kept): the group is
// still the CCU's, so its pairs are bound again and the queued unbinding cancelled.
TEST_F(MultiControlTest, DeleteStoppedBetweenItsWritesLeavesTheGroupWorking)
{
    StartScenes();
    ConfigureAbc();
    // Queues the removal rows a delete would write first, then stops the scenes without the group
    // being removed.
    for (auto [src, dst] : {std::pair{kB, kA}, {kA, kB}, {kC, kA}, {kA, kC}})
        ASSERT_EQ(kZSM_QueueUnbind(src, 1, dst, 1), 0);
    kZSM_Reset();

    // Restarted and run past every start-up pass plus 2 s.
    ASSERT_EQ(kZSM_Init(), 0);
    kWorker_RunFor(kQuietMs + 2000);
    // The rows were cancelled and the bindings match the configured group again.
    EXPECT_TRUE(UnbindRows().empty());
    EXPECT_EQ(LoadGroup("g").config_cnt, 0);
    EXPECT_EQ(Bindings(kA), (std::vector<SimBinding>{To(kB), To(kC)}));
    EXPECT_EQ(Bindings(kB), (std::vector<SimBinding>{To(kA)}));
    EXPECT_EQ(Bindings(kC), (std::vector<SimBinding>{To(kA)}));
}

// A switch bound around an air-conditioner master holds its binding on the private
// cluster, not on its own On/Off: the unbinding goes where the binding is.
TEST_F(MultiControlTest, UnbindingUsesTheClusterThePairWasBoundOn)
{
    // A switch-family device listed with the air-conditioning ptype.
    constexpr uint64_t kAc  = 0x00158D0000000090ULL; // first in key order: the master
    constexpr uint16_t kSAc = 0x0e05;
    List("switch3", kAc, kSAc, "airConditioning", kThreeGangPid);
    StartScenes();
    ASSERT_EQ(Call(kZSM_AddScene, Params("g", {Member(kAc, 1), Member(kB, 1)})), 0);
    ASSERT_TRUE(kWorker_RunUntil([] { return LoadGroup("g").config_cnt == 0; }, 3000));
    // B's binding towards this master is on 0xFCC0, the cluster kZSM_BindCluster gives for that
    // ptype.
    const SimBinding b_to_ac{1, 0xFCC0, kAc, 1};
    ASSERT_EQ(Bindings(kB), (std::vector<SimBinding>{b_to_ac}));

    ASSERT_EQ(Call(kZSM_DeleteScene, R"({"sceneId":"g"})"), 0);
    ASSERT_TRUE(kWorker_RunUntil([] { return UnbindRows().empty(); }, 5000));
    // The unbind went out on 0xFCC0 too; an On/Off unbind would have left it.
    EXPECT_TRUE(Bindings(kB).empty()) << "B's binding on 0xFCC0 is gone";
    EXPECT_TRUE(Bindings(kAc).empty());
}

// Dropping one endpoint of a device unbinds it from the device's other endpoints too.
TEST_F(MultiControlTest, DroppingOneEndpointUnbindsItFromItsSiblings)
{
    StartScenes();
    // Endpoints 1 and 2 of A together with B in one group.
    ASSERT_EQ(Call(kZSM_AddScene, Params("g", {Member(kA, 1), Member(kA, 2), Member(kB, 1)})), 0);
    ASSERT_TRUE(kWorker_RunUntil([] { return LoadGroup("g").config_cnt == 0; }, 3000));
    const SimBinding a1_to_a2{1, 0x0006, kA, 2};
    ASSERT_NE(std::find(Bindings(kA).begin(), Bindings(kA).end(), a1_to_a2), Bindings(kA).end());

    // The update drops A's endpoint 2.
    ASSERT_EQ(Call(kZSM_AddScene, Params("g", {Member(kA, 1), Member(kB, 1)})), 0);
    // Rows both ways between A's two endpoints, besides any with B.
    EXPECT_TRUE(HasUnbindRow(kA, 2, kA, 1));
    EXPECT_TRUE(HasUnbindRow(kA, 1, kA, 2));
    ASSERT_TRUE(kWorker_RunUntil([] { return LoadGroup("g").config_cnt == 0 && UnbindRows().empty(); }, 5000));
    for (const SimBinding &b : Bindings(kA))
        EXPECT_FALSE(b.dst_ieee == kA) << "A still bound with its own endpoint " << int(b.dst_ep);
    EXPECT_EQ(Bindings(kA), (std::vector<SimBinding>{To(kB)}));
}

// A pass that cannot read the groups has not configured them: it is tried again.
TEST_F(MultiControlTest, ConfigurationPassThatCannotReadIsRetried)
{
    StartScenes();
    ASSERT_EQ(Call(kZSM_AddScene, Params("g", {Member(kA, 1), Member(kB, 1)})), 0);
    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open(dir_.File("gw.db").c_str(), &db), SQLITE_OK);
    // Renaming the table makes the configuration pass's read fail.
    ASSERT_EQ(sqlite3_exec(db, "ALTER TABLE z3_multic RENAME TO away;", nullptr, nullptr, nullptr), SQLITE_OK);
    kWorker_RunFor(1500);
    EXPECT_TRUE(log_.Contains("get multic abstract err(-904)"));
    EXPECT_EQ(sim_.CountDelivered(kBindReq), 0u);
    // The countdown is set again, so the pass will be retried instead of counted as done.
    EXPECT_GT(kZSM_CountdownTicks(ZsmCountdown::kMulticConfig), 0) << "tried again";

    // Restored: the next retry reads the group and configures it.
    ASSERT_EQ(sqlite3_exec(db, "ALTER TABLE away RENAME TO z3_multic;", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
    ASSERT_TRUE(kWorker_RunUntil([] { return LoadGroup("g").config_cnt == 0; }, 3000));
    EXPECT_EQ(Bindings(kA), (std::vector<SimBinding>{To(kB)}));
}

TEST_F(MultiControlTest, BindingCluster)
{
    struct Case
    {
        const char *type;
        uint16_t    cluster;
    };
    // The private-cluster ptypes give 0xFCC0; the rest, including an empty ptype, give On/Off.
    const Case cases[] = {{"airConditioning", 0xFCC0}, {"fanCoil", 0xFCC0}, {"floorHeating", 0xFCC0},
                          {"freshAir", 0xFCC0},        {"switch", 0x0006},  {"outlet", 0x0006},
                          {"freshAirGateway", 0x0006}, {"", 0x0006}};
    for (const Case &c : cases)
    {
        LogicDevice device;
        snprintf(device.strPtype, sizeof device.strPtype, "%s", c.type);
        EXPECT_EQ(kZSM_BindCluster(device), c.cluster) << c.type;
    }
}

TEST_F(MultiControlTest, StateChangeQueueHoldsSixtyFour)
{
    MultiCtrlStateItem item;
    // No tasks run in this test, so the queue only empties here.
    while (kZSM_PopStateChange(item) == 0) // the joins of SetUp (nobody pops: no tasks)
    {
    }
    for (int i = 0; i < kZsmStateQueueCapacity; ++i)
        ASSERT_EQ(kZSM_MultiCtrlStatePush(kA, kZsmOptOnline), 0);
    // The 65th push is refused.
    EXPECT_EQ(kZSM_MultiCtrlStatePush(kA, kZsmOptOnline), -104);
    EXPECT_EQ(kZSM_StateChangeCount(), 64);
    // Dropped changes are logged, but a storm costs at most ten lines a minute.
    for (int i = 0; i < 99; ++i)
        ASSERT_EQ(kZSM_MultiCtrlStatePush(kB, kZsmOptOffline), -104);
    EXPECT_EQ(log_.Count("multi-control state queue full"), 10);
    // The first drop's line names A's ieee and the online opttype with a count of 1.
    EXPECT_TRUE(log_.Contains("ieee(00158D00000000A1), opttype(2) dropped (1 so far)"));
    // A minute later another line may be logged; it carries the running count of 101.
    kWorker_RunFor(60000);
    ASSERT_EQ(kZSM_MultiCtrlStatePush(kB, kZsmOptOffline), -104);
    EXPECT_EQ(log_.Count("multi-control state queue full"), 11);
    EXPECT_TRUE(log_.Contains("opttype(3) dropped (101 so far)"));
}

TEST_F(MultiControlTest, ConfigurationNeverOverwritesANewerRewrite)
{
    StartScenes();
    // Answers 300 ms apart stretch the pass so a request can land inside it.
    sim_.SetAnswerDelayMs(300);
    const uint64_t start = kClock_NowMs();
    ASSERT_EQ(Call(kZSM_AddScene, Params("g", {Member(kA, 1), Member(kB, 1), Member(kC, 1)})), 0);
    // While the pass binds A with C, the CCU drops C from the group.
    OneShot rewrite(start + 1000 + 700, [] {
        EXPECT_EQ(Call(kZSM_AddScene, Params("g", {Member(kA, 1), Member(kB, 1)})), 0);
    });
    // Waits for the rewrite and for all four binds, so the pass has run to its end.
    ASSERT_TRUE(kWorker_RunUntil([&] { return rewrite.Done() && sim_.CountDelivered(kBindReq) >= 4; }, 4000));
    kWorker_RunFor(200);
    MulticRecord g = LoadGroup("g");
    // The request's version stands: C gone, config_cnt 3, no master, and rows queued for what the
    // pass bound for C.
    EXPECT_EQ(g.members[2].ieee_addr, 0u) << "C did not come back";
    EXPECT_EQ(g.config_cnt, 3) << "the request's version";
    EXPECT_EQ(g.master_index, kZdbNoMaster);
    EXPECT_TRUE(HasUnbindRow(kA, 1, kC, 1)) << "what the pass bound for C goes again";
    EXPECT_TRUE(HasUnbindRow(kC, 1, kA, 1));

    // The next pass configures the two-member group and the rows undo A's binding with C.
    ASSERT_TRUE(kWorker_RunUntil([] { return LoadGroup("g").config_cnt == 0 && UnbindRows().empty(); }, 8000));
    EXPECT_EQ(Bindings(kA), (std::vector<SimBinding>{To(kB)}));
    EXPECT_TRUE(Bindings(kC).empty());
}

} // namespace
