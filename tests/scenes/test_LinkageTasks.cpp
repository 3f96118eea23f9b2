// The linkage timer and procedure tasks on driven time: the start-up countdowns and
// the quiet first 30 s, the order of the passes, their repeat times, delayed actions
// (their timing, the list's limit, and that they run with the list unlocked), the
// state changes one per cycle, and stopping.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "scenes/ScenesTestSystem.hpp"
#include "station/DeviceAccess.hpp"
#include "station/StationWiring.hpp"

using namespace scenetest;

namespace {

// Two switches that SetUp lists and one ieee that is never listed; work queued for kUnlisted
// targets a device the gateway has no entry for.
constexpr uint64_t kSwitch   = 0x00158D0000A1B2C3ULL;
constexpr uint16_t kSwitchSh = 0x1a2b;
constexpr uint64_t kOther    = 0x00158D0000D4E5F6ULL;
constexpr uint16_t kOtherSh  = 0x3c4d;
constexpr uint64_t kUnlisted = 0x00158D00000BAD00ULL;

// Requests the gateway sends to devices (everything but the coordinator's own).
constexpr uint32_t kDeviceRequests[] = {kGroupAddReq,  kGroupRemoveReq, kSceneAddReq,  kSceneRemoveReq,
                                        kRecallReq,    kBindReq,        kUnbindReq,    kClusterCmdReq};

// Both switches are listed in SetUp before any scene or multi-control task starts, so each test
// chooses when and how StartScenes runs.
class LinkageTest : public ScenesSystemTest
{
protected:
    void SetUp() override
    {
        ScenesSystemTest::SetUp();
        ListSwitch(kSwitch, kSwitchSh);
        ListSwitch(kOther, kOtherSh);
    }

    // Sums delivered frames over every kind in kDeviceRequests, so zero means no request of those
    // kinds reached any simulated device.
    size_t DeviceFrames()
    {
        size_t n = 0;
        for (uint32_t id : kDeviceRequests)
            n += sim_.CountDelivered(id);
        return n;
    }

    // Driven-clock time of the first delivered frame of that kind; 0 doubles as "none delivered",
    // which the tests check with ASSERT_NE before comparing times.
    uint64_t FirstTime(uint32_t id)
    {
        std::vector<ReceivedFrame> frames = sim_.DeliveredOf(id);
        return frames.empty() ? 0 : frames[0].time_ms;
    }
};

TEST_F(LinkageTest, StartUpCountdowns)
{
    // settle is false, so no driven time passes and each countdown still holds its start value.
    StartScenes(false);
    // Start values in ZsmCountdown order, compared as raw ticks.
    const int32_t expected[kZsmCountdownCount] = {450, 300, 600, 0, 600};
    for (int32_t i = 0; i < kZsmCountdownCount; ++i)
        EXPECT_EQ(kZSM_CountdownTicks(static_cast<ZsmCountdown>(i)), expected[i]) << i;
    EXPECT_TRUE(kZSM_TasksRunning());
}

// Work stored before a restart waits for its start-up pass: groups at 30 s, scenes at
// 45 s, removals at 60 s; nothing reaches a device before.
TEST_F(LinkageTest, NothingIsSentToDevicesInTheFirstThirtySeconds)
{
    SceneRecord scene;
    snprintf(scene.scene_id, sizeof scene.scene_id, "stored");
    scene.zcl_scene_id = 5;
    scene.actions[0]   = SceneAction{0, kSwitch, 1, "PowerSwitch_1", "1", 0, kZsmPerformStore};
    ASSERT_EQ(kZDB_SaveScene(&scene), 0);
    MulticRecord group;
    snprintf(group.multic_id, sizeof group.multic_id, "grp");
    group.config_cnt = 3;
    group.members[0] = MulticMember{kSwitch, 2, 0, 0};
    group.members[1] = MulticMember{kOther, 2, 0, 0};
    ASSERT_EQ(kZDB_SaveMultic(&group), 0);
    SceneRemoval removals[1] = {{kOther, 3, 9, 100}};
    ASSERT_EQ(kZDB_SaveSceneRemovals(removals, 1), 0);
    ASSERT_EQ(kZDB_AddMulticRemoval(kOther, 1, kSwitch, 1, 100), 0);

    // As at a real start-up, nothing waits in the state-change queue (the joins of
    // SetUp would be changes made before the start).
    MultiCtrlStateItem item;
    // Drains the queue so the joins made in SetUp do not count as changes arriving after start-up.
    while (kZSM_PopStateChange(item) == 0)
    {
    }
    // Taken just before the tasks start, so the expected send times below are offsets from the
    // start.
    const uint64_t start = kClock_NowMs();
    StartScenes(false);
    ASSERT_NE(NodeOf(kZSM_SceneMapping(), "stored"), nullptr);
    EXPECT_EQ(kZSM_SceneRemovals().size(), 1u);
    // 29.9 s: just short of the first start-up pass.
    kWorker_RunFor(29900);
    EXPECT_EQ(DeviceFrames(), 0u);
    // Brings the total to 61 s, past the last start-up pass at 60 s.
    kWorker_RunFor(61000 - 29900);
    EXPECT_EQ(FirstTime(kBindReq), start + 30000);
    EXPECT_EQ(FirstTime(kGroupAddReq), start + 45000);
    EXPECT_EQ(FirstTime(kSceneRemoveReq), start + 60000);
    // The multi-control unbind goes out within 100 ms after the scene removal's pass, so a window
    // is checked rather than an exact time.
    EXPECT_GE(FirstTime(kUnbindReq), start + 60000);
    EXPECT_LE(FirstTime(kUnbindReq), start + 60100);
    // The stored scene's one action reads back with perform type 1 once its pass has run.
    EXPECT_EQ(PerformTypes("stored"), (std::vector<uint32_t>{1}));
}

TEST_F(LinkageTest, GroupConfigurationGoesBeforeSceneStoring)
{
    StartScenes();
    ASSERT_EQ(Call(kZSM_AddScene, Params("s", {Action(kSwitch, 1, "PowerSwitch_1", "1")})), 0);
    ASSERT_EQ(Call(kZSM_AddScene, Params("g", {Member(kSwitch, 2), Member(kOther, 2)})), 0);
    kWorker_RunFor(2000);
    ASSERT_NE(FirstTime(kBindReq), 0u);
    ASSERT_NE(FirstTime(kGroupAddReq), 0u);
    // Binding (group configuration) is sent before the scene's group add, and at least 100 ms
    // later, one cycle apart.
    EXPECT_LT(FirstTime(kBindReq), FirstTime(kGroupAddReq));
    EXPECT_GE(FirstTime(kGroupAddReq) - FirstTime(kBindReq), 100u) << "in the following cycle";
}

TEST_F(LinkageTest, DelayedActionsRunOnceWithinTheirSecond)
{
    StartScenes();
    // Delays of 1 s and 3 s on endpoints 1 and 2 of the same switch.
    ASSERT_EQ(Call(kZSM_AddScene, Params("d", {Action(kSwitch, 1, "PowerSwitch_1", "1", 1),
                                               Action(kSwitch, 2, "PowerSwitch_2", "1", 3)})),
              0);
    // Lets the add's own device requests finish before frames are cleared, so only the execution's
    // commands are counted.
    kWorker_RunFor(1500);
    sim_.ClearReceived();
    const uint64_t executed = kClock_NowMs();
    ASSERT_EQ(Call(kZSM_ExecuteScene, R"({"sceneId":"d"})"), 0);
    // Executing queues both delayed actions; neither has been sent yet.
    EXPECT_EQ(kZSM_DelayedCount(), 2);
    kWorker_RunFor(5000);
    std::vector<ReceivedFrame> commands = FramesTo(kClusterCmdReq, kSwitchSh);
    ASSERT_EQ(commands.size(), 2u);
    // Field 1 is the endpoint, so each command is matched to its action: endpoint 1 lands in
    // (executed, executed+1000] and endpoint 2 in (executed+2000, executed+3000].
    EXPECT_EQ(Fields(commands[0])[1], "01");
    EXPECT_GT(commands[0].time_ms, executed);
    EXPECT_LE(commands[0].time_ms, executed + 1000);
    EXPECT_EQ(Fields(commands[1])[1], "02");
    EXPECT_GT(commands[1].time_ms, executed + 2000);
    EXPECT_LE(commands[1].time_ms, executed + 3000);
    // Each action ran once and left the list.
    EXPECT_EQ(kZSM_DelayedCount(), 0);
}

TEST_F(LinkageTest, AFullDelayedListRefusesTheNextAction)
{
    StartScenes();
    ASSERT_EQ(Call(kZSM_AddScene, Params("d", {Action(kSwitch, 1, "PowerSwitch_1", "1", 2)})), 0);
    kWorker_RunFor(1500);
    JsonPtr params(cJSON_Parse(R"({"PowerSwitch":1})"));
    // Fills the list to kZsmDelayedCapacity with 10 s actions for the unlisted device.
    for (int i = 0; i < kZsmDelayedCapacity; ++i)
        ASSERT_EQ(kZSM_QueueDelayedAction(kUnlisted, kZsmPropertySet, params.get(), 10), 0);
    sim_.ClearReceived();
    // The scene's delayed action finds no room: execution returns an error and the list still
    // holds exactly the capacity.
    EXPECT_EQ(Call(kZSM_ExecuteScene, R"({"sceneId":"d"})"), -907);
    EXPECT_EQ(kZSM_DelayedCount(), kZsmDelayedCapacity);
    // 12 s is past the 10 s delay, so every filler action falls due and leaves the list.
    kWorker_RunFor(12000);
    EXPECT_EQ(kZSM_DelayedCount(), 0);
    EXPECT_TRUE(FramesTo(kClusterCmdReq, kSwitchSh).empty()) << "the refused action never runs";
    // The list is empty here, so this refusal comes from the zero delay, not from a full list.
    EXPECT_EQ(kZSM_QueueDelayedAction(kUnlisted, kZsmPropertySet, params.get(), 0), -201);
}

// A due action runs after the list is released: the device request it makes may queue
// another action (as a concurrent executeScene would) without waiting for the visit.
TEST_F(LinkageTest, DueActionsRunWithTheListUnlocked)
{
    StartScenes();
    // Static so the captureless hook lambda can reach them.
    static int32_t queued_from_inside;
    static int     runs;
    // Starts at 1 so a 0 afterwards proves the inner queue call succeeded.
    queued_from_inside = 1;
    runs               = 0;
    BuilderDeviceHooks hooks = kZ3GWSS_WiredDeviceHooks();
    // Only the first run queues a further action from inside the device request; with the list
    // still held this call would have to wait for the visit to end.
    hooks.run_service        = [](LogicDevice &, const char *, const cJSON *params, cJSON *, PendingReply *) {
        if (runs++ == 0)
            queued_from_inside = kZSM_QueueDelayedAction(kSwitch, kZsmPropertySet, params, 1);
        return 0;
    };
    kZ3GWSS_SetDeviceHooks(hooks);
    JsonPtr params(cJSON_Parse(R"({"PowerSwitch_1":1,"epNum":"1"})"));
    ASSERT_EQ(kZSM_QueueDelayedAction(kSwitch, kZsmPropertySet, params.get(), 1), 0);
    // 2.5 s covers the first action at about 1 s and the inner one a second after it.
    kWorker_RunFor(2500);
    EXPECT_EQ(queued_from_inside, 0);
    EXPECT_EQ(runs, 2) << "the action queued from inside ran a second later";
    EXPECT_EQ(kZSM_DelayedCount(), 0);
}

TEST_F(LinkageTest, RemovalPassesComeASecondAfterQueueingThenHourly)
{
    StartScenes();
    // Together with the 61 s settle this reaches minute 10.
    kWorker_RunFor(10 * 60000 - kQuietMs); // minute 10
    // Leaves removal requests to kOther unanswered, so the entry stays in the table and is tried
    // again.
    sim_.SetDeviceRule(kOther, kSceneRemoveReq, {{}, {}, true}); // never answered: the entry stays
    const uint64_t queued = kClock_NowMs();
    kZSM_QueueSceneRemoval(kOther, 1, 7);
    kWorker_RunFor(2000);
    std::vector<ReceivedFrame> removes = sim_.DeliveredOf(kSceneRemoveReq);
    ASSERT_EQ(removes.size(), 1u);
    EXPECT_EQ(removes[0].time_ms, queued + 1000);
    EXPECT_EQ(kZSM_SceneRemovals().size(), 1u);

    // Stops 100 ms before an hour has passed since the first attempt.
    kWorker_RunFor(3600000 - 2000 - 100);
    EXPECT_EQ(sim_.CountDelivered(kSceneRemoveReq), 1u) << "not before the hour";
    kWorker_RunFor(1200);
    removes = sim_.DeliveredOf(kSceneRemoveReq);
    ASSERT_EQ(removes.size(), 2u);
    EXPECT_EQ(removes[1].time_ms, queued + 1000 + 3600000);
}

TEST_F(LinkageTest, StateChangesAreAppliedOnePerCycle)
{
    StartScenes();
    // Ten online changes for one switch, all queued before any cycle runs.
    for (int i = 0; i < 10; ++i)
        ASSERT_EQ(kZSM_MultiCtrlStatePush(kSwitch, kZsmOptOnline), 0);
    // 550 ms hold six cycles (0 to 500 ms); one change each leaves 10 - 6 = 4.
    kWorker_RunFor(550); // cycles at 0, 100, ... 500 ms
    EXPECT_EQ(kZSM_StateChangeCount(), 4);
    kWorker_RunFor(500);
    EXPECT_EQ(kZSM_StateChangeCount(), 0);
}

TEST_F(LinkageTest, StopEndsBothTasksAtOnceAndEmptiesTheList)
{
    StartScenes();
    JsonPtr params(cJSON_Parse(R"({"PowerSwitch_1":1})"));
    ASSERT_EQ(kZSM_QueueDelayedAction(kSwitch, kZsmPropertySet, params.get(), 1), 0);
    ASSERT_EQ(Call(kZSM_AddScene, Params("s", {Action(kSwitch, 1, "PowerSwitch_1", "1")})), 0);
    const uint64_t before = kClock_NowMs();
    EXPECT_EQ(kZSM_Stop(), 0);
    // Stop consumes no driven time: both tasks end without waiting for a cycle.
    EXPECT_EQ(kClock_NowMs(), before);
    EXPECT_FALSE(kZSM_TasksRunning());
    // The pending delayed action is dropped with the list, not kept for a restart.
    EXPECT_EQ(kZSM_DelayedCount(), 0);
    EXPECT_TRUE(log_.Contains("Z3 Scene Multi Linkage Timer Task exit."));
    EXPECT_TRUE(log_.Contains("Z3 Scene Multi Task exit."));
    // With both tasks stopped, neither the delayed action nor the scene's storing reaches a
    // device.
    kWorker_RunFor(3000);
    EXPECT_EQ(DeviceFrames(), 0u);
    // Started again, it picks the pending scene up at its start-up pass.
    ASSERT_EQ(kZSM_Init(), 0);
    // 46 s passes the 45 s scene start-up pass, where the scene left pending before Stop is
    // stored.
    kWorker_RunFor(46000);
    EXPECT_EQ(PerformTypes("s"), (std::vector<uint32_t>{1}));
}

// The mapping list and the removal table are shared by the request thread and the
// procedure task; both sides at once must leave them consistent.
TEST_F(LinkageTest, MappingAndRemovalTableUnderConcurrentUse)
{
    constexpr int kRounds = 300;
    // The request side: 40 scene ids reused round after round, removal entries for 200 device
    // ieees, and every seventh scene removed again.
    std::thread   requests([] {
        for (int i = 0; i < kRounds; ++i)
        {
            SceneRecord record;
            snprintf(record.scene_id, sizeof record.scene_id, "c%d", i % 40);
            record.actions[0]   = SceneAction{0, kUnlisted, 1, "P", "1", 0, kZsmPerformStore};
            record.zcl_scene_id = kZSM_AllocInterSceneId(record.scene_id);
            kZ3IgnoreResult(kZSM_UpdateSceneMapping(record));
            // i % 128 + 1 keeps the scene number between 1 and 128.
            kZSM_QueueSceneRemoval(kUnlisted + static_cast<uint64_t>(i % 200), 1, static_cast<uint8_t>(i % 128 + 1));
            if (i % 7 == 0)
                kZ3IgnoreResult(kZSM_RemoveScene(record.scene_id));
        }
    });
    for (int i = 0; i < kRounds; ++i)
    {
        // The procedure side runs its removal pass, reads the mapping and allocates an id, racing
        // the thread.
        kZ3IgnoreResult(kZSM_SceneRemovalPass()); // frees the unlisted devices' entries
        std::vector<SceneMapNode> mapping = kZSM_SceneMapping();
        // Only c0 to c39 exist, so 40 is the most the mapping can hold.
        EXPECT_LE(mapping.size(), 40u);
        kZ3IgnoreResult(kZSM_AllocInterSceneId("x"));
    }
    requests.join();
    std::vector<SceneMapNode> mapping = kZSM_SceneMapping();
    // One flag per possible id; 0 is skipped because it marks a node without an id.
    std::vector<bool>         used(256, false);
    for (const SceneMapNode &n : mapping)
    {
        if (n.zcl_scene_id == 0)
            continue;
        EXPECT_FALSE(used[n.zcl_scene_id]) << "id " << int(n.zcl_scene_id) << " given twice";
        used[n.zcl_scene_id] = true;
    }
    // 200 distinct devices were queued, yet the table never grows past its fixed size.
    EXPECT_LE(kZSM_SceneRemovals().size(), static_cast<size_t>(kZsmRemovalTableSize));
}

} // namespace
