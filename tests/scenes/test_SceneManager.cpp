// Scenes on driven time against simulated switches and plugs: defining a scene (perform
// types, ZCL scene ids, the mapping), storing it in the devices about a second later,
// executing it (one broadcast recall the devices apply, plus the gateway's own property
// sets, at once or delayed), updating and deleting it (removals queued, sent and freed),
// the limits (127 actions, 128 mapped scenes), untrusted requests, a rewrite racing the
// storing pass, and a scene write the database refuses half-way.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <memory>
#include <string>
#include <vector>

#include "devices/ProductIds.hpp"
#include "scenes/ScenesTestSystem.hpp"
#include "identity/GatewayIdentity.hpp"
#include "station/ServiceStation.hpp"
#include "zcb/MsgDriver.hpp"

using namespace scenetest;

namespace {

// The switch's long and short addresses; frames sent to it carry the short one as their first
// field, so its frames begin with "1a2b".
constexpr uint64_t kSwitch   = 0x00158D0000A1B2C3ULL;
constexpr uint16_t kSwitchSh = 0x1a2b;
// The plug's addresses; FramesTo picks out its frames by the short address, "3c4d".
constexpr uint64_t kPlug     = 0x00158D0000D4E5F6ULL;
constexpr uint16_t kPlugSh   = 0x3c4d;
// An address that is never listed with the device manager: actions on it are saved but skipped
// (perform type 3), and removal entries for it are freed by the removal pass without a frame being
// sent.
constexpr uint64_t kUnlisted = 0x00158D00000BAD00ULL;

// Every test starts with the switch and the plug listed and delivering through the simulator; the
// scene manager itself only runs once a test calls StartScenes.
class SceneTest : public ScenesSystemTest
{
protected:
    void SetUp() override
    {
        ScenesSystemTest::SetUp();
        ListSwitch(kSwitch, kSwitchSh);
        ListPlug(kPlug, kPlugSh);
    }

    // The standard scene: two On/Off actions the switch stores, one it cannot.
    std::string ThreeActions(const char *id)
    {
        // After the storing pass these three actions read as perform types {1, 1, 2}: endpoints 1
        // and 2 are stored, and NoDisturbMode is left for the gateway to set.
        return Params(id, {Action(kSwitch, 1, "PowerSwitch_1", "1"), Action(kSwitch, 2, "PowerSwitch_2", "0"),
                           Action(kSwitch, 1, "NoDisturbMode", "1")});
    }

    // Returns the scene's ZCL id from a fresh copy of the mapping, or 0 if there is no node. A
    // node that exists but holds no id also gives 0, and that is how the released-id checks below
    // pass without a failure being recorded.
    uint8_t ZclIdOf(const char *id)
    {
        // The mapping is a copy: keep it alive while the node is read.
        const std::vector<SceneMapNode> mapping = kZSM_SceneMapping();
        // NodeOf points into the local copy, so the pointer is only valid while the copy is alive.
        const SceneMapNode             *node    = NodeOf(mapping, id);
        EXPECT_NE(node, nullptr) << id;
        return node != nullptr ? node->zcl_scene_id : 0;
    }

    // Adds the standard scene and lets the storing pass run.
    uint8_t StoreStandard(const char *id)
    {
        // The add answers at once; the devices are written later, by the storing pass about a
        // second after the request.
        EXPECT_EQ(Call(kZSM_AddScene, ThreeActions(id)), 0);
        // 1.5 s covers the pass at about 1 s plus the answers to its group and scene adds.
        kWorker_RunFor(1500);
        EXPECT_EQ(PerformTypes(id), (std::vector<uint32_t>{1, 1, 2}));
        return ZclIdOf(id);
    }

    // The removal table written back holds no entry (the all-zero row reads as empty).
    static void ExpectNoStoredRemovals()
    {
        // Four zeroed slots, with count passed in as the capacity; the load writes back how many
        // rows it filled.
        SceneRemoval stored[4] = {};
        int32_t      count     = 4;
        ASSERT_EQ(kZDB_LoadSceneRemovals(stored, &count), 0);
        for (int32_t i = 0; i < count; ++i)
            EXPECT_EQ(stored[i].ieee_addr, 0u);
    }
};

// ---- defining and storing ----

TEST_F(SceneTest, StoresTheStorableActionsAboutASecondLater)
{
    StartScenes();
    // The time is read before the request, so the storing delay is measured from the add.
    const uint64_t added = kClock_NowMs();
    ASSERT_EQ(Call(kZSM_AddScene, ThreeActions("s1")), 0);

    // Right after the add nothing is stored yet: both On/Off actions wait as type 0, while
    // NoDisturbMode is already type 2 because the switch cannot hold it.
    EXPECT_EQ(PerformTypes("s1"), (std::vector<uint32_t>{0, 0, 2}));
    const uint8_t zid = ZclIdOf("s1");
    // The id is granted at request time and lies in 1..128, the range of the scene mapping.
    EXPECT_GE(zid, 1);
    EXPECT_LE(zid, 128);
    // The saved row carries the same id as the node before anything reaches a device, so a restart
    // at this point finds the id again.
    EXPECT_EQ(LoadScene("s1")->zcl_scene_id, zid);
    EXPECT_EQ(NodeOf(kZSM_SceneMapping(), "s1")->needs_config, 1u);
    // No frame yet: the storing pass only runs about a second later.
    EXPECT_EQ(sim_.CountDelivered(kGroupAddReq), 0u);

    // Waits up to 5 s for both scene adds, one for each stored action.
    ASSERT_TRUE(RunUntilDelivered(kSceneAddReq, 2, 5000));
    std::vector<ReceivedFrame> groups = sim_.DeliveredOf(kGroupAddReq);
    std::vector<ReceivedFrame> scenes = sim_.DeliveredOf(kSceneAddReq);
    ASSERT_EQ(groups.size(), 2u);
    // The first group add comes 900 to 1200 ms after the request, the window of the storing
    // countdown.
    EXPECT_GE(groups[0].time_ms, added + 900);
    EXPECT_LE(groups[0].time_ms, added + 1200);
    // Buffers hold four and two hex digits plus the terminator; an id of 1 gives "0001" for the
    // group field and "01" for the scene field.
    char zid4[5], zid2[3];
    snprintf(zid4, sizeof zid4, "%04x", zid);
    snprintf(zid2, sizeof zid2, "%02x", zid);
    // Group, then scene, for each action in turn.
    EXPECT_EQ(Fields(groups[0]), (std::vector<std::string>{"1a2b", "01", zid4, "0000"}));
    // Each action's group add comes before its scene add, and the second action's group add waits
    // until the first scene add is done.
    EXPECT_LT(groups[0].time_ms, scenes[0].time_ms);
    EXPECT_LT(scenes[0].time_ms, groups[1].time_ms);
    // The group id equals the ZCL scene id. The two scene adds differ only in endpoint and last
    // byte, 01 against 00, which follows the values "1" and "0" of the two actions.
    EXPECT_EQ(Fields(scenes[0]), (std::vector<std::string>{"1a2b", "01", zid4, zid2, "0000", "0000", "000406000101"}));
    EXPECT_EQ(Fields(scenes[1]), (std::vector<std::string>{"1a2b", "02", zid4, zid2, "0000", "0000", "000406000100"}));

    // Both On/Off actions have turned to type 1, and the flag that keeps the node in the storing
    // pass is cleared.
    EXPECT_EQ(PerformTypes("s1"), (std::vector<uint32_t>{1, 1, 2}));
    EXPECT_EQ(NodeOf(kZSM_SceneMapping(), "s1")->needs_config, 0u);
    SimDevice device = Sim(kSwitch);
    // Each simulated group pairs an endpoint with a group id: both endpoints now sit in group zid.
    EXPECT_EQ(device.groups, (std::vector<zcbsim::SimGroup>{{1, zid}, {2, zid}}));
    ASSERT_EQ(device.scenes.size(), 2u);
    // The device keeps the trailing bytes of the first scene add, ending in 01 for "on".
    EXPECT_EQ(device.scenes[0].extension, (std::vector<uint8_t>{0x06, 0x00, 0x01, 0x01}));
}

TEST_F(SceneTest, DelayedActionIsNeverStoredAndRunsOnceAfterItsDelay)
{
    StartScenes();
    // The last argument is the delay; 5 means the command arrives 4 to 5 s after execution.
    ASSERT_EQ(Call(kZSM_AddScene, Params("late", {Action(kPlug, 1, "PowerSwitch", "1", 5)})), 0);
    // A delayed action starts out pending like any other; the pass at about 1 s turns it into type
    // 2 instead of storing it.
    EXPECT_EQ(PerformTypes("late"), (std::vector<uint32_t>{0}));
    kWorker_RunFor(2000);
    EXPECT_EQ(PerformTypes("late"), (std::vector<uint32_t>{2}));
    EXPECT_EQ(sim_.CountDelivered(kSceneAddReq), 0u);
    // The node stays, but with no stored action its id goes back to the pool.
    EXPECT_EQ(ZclIdOf("late"), 0) << "nothing stored: the id is released";

    sim_.ClearReceived();
    const uint64_t executed = kClock_NowMs();
    ASSERT_EQ(Call(kZSM_ExecuteScene, R"({"sceneId":"late"})"), 0);
    // One entry waits in the delay queue until it fires; by the end of the test it has been
    // removed.
    EXPECT_EQ(kZSM_DelayedCount(), 1);
    // Eight seconds is well past the 5 s delay, so a second run would be caught by the count of
    // one.
    kWorker_RunFor(8000);
    std::vector<ReceivedFrame> commands = FramesTo(kClusterCmdReq, kPlugSh);
    ASSERT_EQ(commands.size(), 1u) << "once";
    EXPECT_GE(commands[0].time_ms, executed + 4000);
    EXPECT_LE(commands[0].time_ms, executed + 5000);
    // The second field is the endpoint, "01".
    EXPECT_EQ(Fields(commands[0])[1], "01");
    // A scene without a ZCL id is never recalled; the gateway alone carries it out.
    EXPECT_EQ(sim_.CountDelivered(kRecallReq), 0u);
    EXPECT_EQ(kZSM_DelayedCount(), 0);
}

TEST_F(SceneTest, OfflineDeviceKeepsTheScenePendingUntilItIsBack)
{
    StartScenes();
    // The switch is offline before the scene exists. Clearing the log and the frames makes the
    // counts below cover only this scene.
    GoOffline(kSwitchSh);
    log_.Clear();
    sim_.ClearReceived();
    ASSERT_EQ(Call(kZSM_AddScene, Params("s1", {Action(kSwitch, 1, "PowerSwitch_1", "1")})), 0);
    kWorker_RunFor(5050);
    // Passes at 1 s, 2 s and 4 s: each retry waits twice as long as the one before.
    EXPECT_EQ(log_.Count("InterScene(s1) Config FAILED(-901)"), 3);
    // The backoff doubles after each failure, 10, 20 and then 40 ticks after the third. These
    // values fit a 100 ms tick, which puts the next pass at 8 s.
    EXPECT_EQ(kZSM_StoringBackoffTicks(), 40);
    EXPECT_EQ(PerformTypes("s1"), (std::vector<uint32_t>{0}));
    EXPECT_EQ(sim_.CountDelivered(kGroupAddReq), 0u);
    // A pending scene keeps its id while it waits for the device.
    EXPECT_NE(ZclIdOf("s1"), 0);
    // Ten minutes away cost ten passes (the last at 512 s), not six hundred.
    kWorker_RunFor(600000 - 5050);
    // Passes at 1, 2, 4, 8, 16, 32, 64, 128, 256 and 512 s make ten; the next would come at 1024
    // s, past the ten minutes.
    EXPECT_EQ(log_.Count("InterScene(s1) Config FAILED(-901)"), 10);
    // Hours away: the delay stops growing at an hour.
    kWorker_RunFor(4 * 3600000ULL);
    EXPECT_EQ(kZSM_StoringBackoffTicks(), kZsmStoringBackoffMaxTicks);
    // If the wait doubles up to the cap of an hour, passes fall at 1024, 2048, 4096, 7696, 11296
    // and 14896 s. That makes sixteen by 15000 s, which the bound allows.
    EXPECT_LE(log_.Count("InterScene(s1) Config FAILED(-901)"), 16);
    // A new request starts over at a second.
    ASSERT_EQ(Call(kZSM_AddScene, Params("s1", {Action(kSwitch, 1, "PowerSwitch_1", "1")})), 0);
    // Any new request clears the backoff and sets the storing countdown back to the short delay.
    EXPECT_EQ(kZSM_StoringBackoffTicks(), 0);
    EXPECT_EQ(kZSM_CountdownTicks(ZsmCountdown::kSceneConfig), kZsmSoonTicks);
    kWorker_RunFor(1050);
    // One failed pass at about 1 s leaves 10 ticks, so the next pass comes a second later, at 2 s.
    EXPECT_EQ(kZSM_StoringBackoffTicks(), 10);
    kWorker_RunFor(70000); // passes at 2, 4, 8, 16, 32 and 64 s: the next at 128 s
    EXPECT_EQ(kZSM_StoringBackoffTicks(), 640);

    // Back: stored about a second after its state change, not at the end of the wait.

    ComeBack(kSwitchSh);
    // The device's return triggers a pass within about a second, long before the 128 s pass that
    // was due.
    ASSERT_TRUE(RunUntilDelivered(kSceneAddReq, 1, 2000));
    // Gives the answer to the scene add time to arrive before the perform types are read.
    kWorker_RunFor(500);
    EXPECT_EQ(PerformTypes("s1"), (std::vector<uint32_t>{1}));
    EXPECT_EQ(NodeOf(kZSM_SceneMapping(), "s1")->needs_config, 0u);
}

// Storing refused or unanswered: the gateway carries the actions out, the id is
// released, and what the device may hold under it is queued for removal.
TEST_F(SceneTest, SceneWhoseActionsAllFailLosesItsIdAndExecutesWithoutRecall)
{
    // One way storing can fail: the request kind the switch mishandles and the answer rule the
    // simulator applies to it.
    struct Case
    {
        const char            *name;
        uint32_t               request;
        zcbsim::SimAnswerRule  rule;
    };
    // Each case names its failure; the rules are handed to the simulator as they are.
    const Case cases[] = {
        {"group add refused", kGroupAddReq, {0x85, {}, false}},
        {"group add unanswered", kGroupAddReq, {{}, {}, true}},
        {"scene add refused", kSceneAddReq, {0x85, {}, false}},
        {"scene add without room", kSceneAddReq, {0x89, {}, false}},
    };
    StartScenes();
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.name);
        // The case's index names its scene, f0 to f3, so each case starts with a scene of its own.
        const std::string id = std::string("f") + std::to_string(&c - cases);
        // The rule is set before the add, so the storing pass meets it.
        sim_.SetDeviceRule(kSwitch, c.request, c.rule);
        ASSERT_EQ(Call(kZSM_AddScene, Params(id, {Action(kSwitch, 1, "PowerSwitch_1", "1")})), 0);
        const uint8_t zid = ZclIdOf(id.c_str());
        // The id is granted on the request, before storing is tried.
        ASSERT_NE(zid, 0);
        kWorker_RunFor(1100);
        // Waits for the failed action to turn into type 2, the gateway running it.
        ASSERT_TRUE(kWorker_RunUntil([&] { return PerformTypes(id.c_str()) == std::vector<uint32_t>{2}; }, 5000));
        // The id is cleared in the saved row and in the node alike.
        EXPECT_EQ(LoadScene(id.c_str())->zcl_scene_id, 0);
        EXPECT_EQ(ZclIdOf(id.c_str()), 0);

        // With the rule cleared, the removal of whatever the switch may hold under the old id can
        // succeed.
        sim_.SetDeviceRule(kSwitch, c.request, {});
        ASSERT_TRUE(kWorker_RunUntil([] { return kZSM_SceneRemovals().empty(); }, 3000)) << "the cleanup ran";
        // The switch ends up with nothing under the old id, whichever step had failed.
        EXPECT_TRUE(Sim(kSwitch).groups.empty());
        EXPECT_TRUE(Sim(kSwitch).scenes.empty());

        sim_.ClearReceived();
        ASSERT_EQ(Call(kZSM_ExecuteScene, "{\"sceneId\":\"" + id + "\"}"), 0);
        kWorker_RunFor(200);
        // Without an id there is no recall, only one direct command to the switch.
        EXPECT_EQ(sim_.CountDelivered(kRecallReq), 0u);
        EXPECT_EQ(FramesTo(kClusterCmdReq, kSwitchSh).size(), 1u);
    }
}

// ---- executing ----

TEST_F(SceneTest, ExecuteRecallsWhatDevicesStoredAndRunsTheRest)
{
    StartScenes();
    // s1 holds two stored actions and one that the gateway runs.
    const uint8_t zid = StoreStandard("s1");
    // s2 has a one-second delay, so it is never stored and gets no id.
    ASSERT_EQ(Call(kZSM_AddScene, Params("s2", {Action(kPlug, 1, "PowerSwitch", "1", 1)})), 0);
    kWorker_RunFor(1500);
    sim_.ClearReceived();

    ASSERT_EQ(Call(kZSM_ExecuteScene, R"({"sceneId":"s1"})"), 0);
    kWorker_RunFor(500);
    std::vector<ReceivedFrame> recalls = sim_.DeliveredOf(kRecallReq);
    ASSERT_EQ(recalls.size(), 1u);
    char zid4[5], zid2[3];
    snprintf(zid4, sizeof zid4, "%04x", zid);
    snprintf(zid2, sizeof zid2, "%02x", zid);
    // One recall addressed to all devices ("ffff", endpoint "ff"), naming group zid and scene zid.
    EXPECT_EQ(Fields(recalls[0]), (std::vector<std::string>{"ffff", "ff", zid4, zid2, "0000"}));
    // The gateway sets what the switch cannot store (NoDisturbMode) itself.
    EXPECT_EQ(sim_.CountDelivered(kZcbMsg_dOodCmdReq), 1u);
    EXPECT_TRUE(FramesTo(kClusterCmdReq, kSwitchSh).empty()) << "stored actions go by the recall only";

    // The switch applied its stored values and reported them: gang 1 on, gang 2 off.
    uint8_t gang1 = 0, gang2 = 1;
    // gang1 starts at 0 and gang2 at 1, the opposite of what the recall sets, so a read that
    // leaves them as they were fails the checks below.
    ASSERT_TRUE(zcbsim::ReadOnOff(Sim(kSwitch), 1, gang1));
    ASSERT_TRUE(zcbsim::ReadOnOff(Sim(kSwitch), 2, gang2));
    EXPECT_EQ(gang1, 1);
    EXPECT_EQ(gang2, 0);
    DeviceEntry entry;
    // The device manager's copy shows that the switch reported its new state for endpoint "1".
    ASSERT_EQ(kZDM_FindByIeee(kSwitch, &entry), 0);
    const cJSON *ep1 = cJSON_GetObjectItem(entry.prop.get(), "1");
    ASSERT_NE(ep1, nullptr);
    EXPECT_EQ(cJSON_GetObjectItem(ep1, "PowerSwitch_1")->valueint, 1);

    // A scene without a ZCL id: no recall; a 1 s delay runs within a second.
    sim_.ClearReceived();
    const uint64_t executed = kClock_NowMs();
    ASSERT_EQ(Call(kZSM_ExecuteScene, R"({"sceneId":"s2"})"), 0);
    kWorker_RunFor(3000);
    EXPECT_EQ(sim_.CountDelivered(kRecallReq), 0u);
    std::vector<ReceivedFrame> plug = FramesTo(kClusterCmdReq, kPlugSh);
    ASSERT_EQ(plug.size(), 1u);
    // With a one-second delay, the command reaches the plug no later than a second after the
    // request.
    EXPECT_LE(plug[0].time_ms, executed + 1000);
}

TEST_F(SceneTest, ExecuteAnswers)
{
    StartScenes();
    // Saved although the device is unlisted; executing it skips the action.
    ASSERT_EQ(Call(kZSM_AddScene, Params("gone", {Action(kUnlisted, 1, "PowerSwitch", "1")})), 0);
    // A quoted text value that is not a number; executing it is refused.
    ASSERT_EQ(Call(kZSM_AddScene, Params("text", {Action(kPlug, 1, "PowerSwitch", "\"on\"")})), 0);
    kWorker_RunFor(1500);
    struct Case
    {
        const char *params;
        int32_t     result;
    };
    // A request without a string sceneId is refused with -201; a sceneId that names no scene is
    // answered 0.
    const Case cases[] = {
        {R"({"sceneId":"nosuch"})", 0},   // nothing to do
        {R"({"sceneId":"gone"})", 0},     // an action on an unlisted device is skipped (3)
        {R"({"sceneId":"text"})", -201},  // a value that is not a number is not sent as 0
        {R"({"sceneId":7})", -201},
        {R"({"sceneId":null})", -201},
        {"{}", -201},
        {nullptr, -201},
    };
    for (const Case &c : cases)
        EXPECT_EQ(Call(kZSM_ExecuteScene, c.params), c.result) << (c.params != nullptr ? c.params : "no params");
    // With both arguments null the answer is -200, apart from the -201 that Call gives for missing
    // params.
    EXPECT_EQ(kZSM_ExecuteScene(nullptr, nullptr), -200);
    kWorker_RunFor(1000);
    // Nothing reached the plug, so the refused "text" action was not sent as some other value.
    EXPECT_TRUE(FramesTo(kClusterCmdReq, kPlugSh).empty());
}

TEST_F(SceneTest, PowerOnProductsAreSwitchedOnWithTheAction)
{
    // The product, the action, and the unformatted JSON that the built params must match exactly.
    struct Case
    {
        uint32_t    pid;
        const char *property;
        uint8_t     ep;
        const char *value;
        const char *params;
    };
    // Products in the power-on list also get PowerSwitch:1, and those in the endpoint list get
    // PowerSwitch_<ep>:1. Nothing is added when the action already sets that switch, or for a
    // product in neither list. epNum is always a string, and 12.5 stays a fraction.
    const Case cases[] = {
        {kZSM_Pid_PowerOnScene[0], "Temperature", 1, "25", R"({"Temperature":25,"epNum":"1","PowerSwitch":1})"},
        {kZSM_Pid_PowerOnScene[0], "PowerSwitch", 1, "0", R"({"PowerSwitch":0,"epNum":"1"})"},
        {kZSM_Pid_PowerOnSceneEp[0], "Level", 2, "40", R"({"Level":40,"epNum":"2","PowerSwitch_2":1})"},
        {kZSM_Pid_PowerOnSceneEp[0], "PowerSwitch_2", 2, "1", R"({"PowerSwitch_2":1,"epNum":"2"})"},
        {kThreeGangPid, "PowerSwitch_3", 3, "1", R"({"PowerSwitch_3":1,"epNum":"3"})"},
        {kThreeGangPid, "Level", 1, "12.5", R"({"Level":12.5,"epNum":"1"})"},
    };
    for (const Case &c : cases)
    {
        LogicDevice device;
        device.product_id = c.pid;
        SceneAction action;
        action.ieee_addr = kSwitch;
        action.endpoint  = c.ep;
        snprintf(action.propertyName, sizeof action.propertyName, "%s", c.property);
        snprintf(action.propertyValue, sizeof action.propertyValue, "%s", c.value);
        JsonPtr params;
        ASSERT_EQ(kZSM_BuildActionParams(device, action, params), 0) << c.params;
        // JsonText owns the printed text, so it is freed when the loop iteration ends.
        JsonText text(cJSON_PrintUnformatted(params.get()));
        EXPECT_STREQ(text.get(), c.params);
    }
    // Empty text, a word, trailing characters, hexadecimal and nan are all refused rather than
    // sent as some number.
    for (const char *bad : {"", "on", "1x", "0x10", "nan"})
    {
        LogicDevice device;
        SceneAction action;
        snprintf(action.propertyName, sizeof action.propertyName, "PowerSwitch");
        snprintf(action.propertyValue, sizeof action.propertyValue, "%s", bad);
        JsonPtr params;
        EXPECT_EQ(kZSM_BuildActionParams(device, action, params), -201) << bad;
    }
}

// ---- updating and deleting ----

TEST_F(SceneTest, UpdateThatDropsAStoredActionQueuesItsRemoval)
{
    StartScenes();
    const uint8_t zid = StoreStandard("s1");
    sim_.ClearReceived();

    const uint64_t updated = kClock_NowMs();
    // The update keeps endpoint 1 with a new value and drops endpoint 2.
    ASSERT_EQ(Call(kZSM_AddScene, Params("s1", {Action(kSwitch, 1, "PowerSwitch_1", "0")})), 0);
    EXPECT_EQ(ZclIdOf("s1"), zid) << "the id is kept";
    // Only the dropped stored action is queued. Endpoint 1 is stored again under the same id, so
    // nothing has to be removed from it.
    std::vector<SceneRemoval> queued = kZSM_SceneRemovals();
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(queued[0].ieee_addr, kSwitch);
    EXPECT_EQ(queued[0].endpoint, 2);
    EXPECT_EQ(queued[0].zcl_scene_id, zid);

    // The removal pass sends a group remove and a scene remove for the dropped endpoint.
    ASSERT_TRUE(RunUntilDelivered(kGroupRemoveReq, 1, 3000));
    std::vector<ReceivedFrame> removes = sim_.DeliveredOf(kSceneRemoveReq);
    ASSERT_EQ(removes.size(), 1u);
    // The removal runs on its own countdown, 0.9 to 1.5 s after the update.
    EXPECT_GE(removes[0].time_ms, updated + 900);
    EXPECT_LE(removes[0].time_ms, updated + 1500);
    // The second field of both frames is endpoint "02".
    EXPECT_EQ(Fields(removes[0])[1], "02");
    EXPECT_EQ(Fields(sim_.DeliveredOf(kGroupRemoveReq)[0])[1], "02");
    kWorker_RunFor(1500);
    EXPECT_TRUE(kZSM_SceneRemovals().empty());
    // The entry is freed in memory and in the table on disk.
    ExpectNoStoredRemovals();

    SimDevice device = Sim(kSwitch);
    EXPECT_EQ(device.groups, (std::vector<zcbsim::SimGroup>{{1, zid}}));
    ASSERT_EQ(device.scenes.size(), 1u);
    EXPECT_EQ(device.scenes[0].ep, 1);
    EXPECT_EQ(device.scenes[0].extension, (std::vector<uint8_t>{0x06, 0x00, 0x01, 0x00})) << "stored again, new value";
    EXPECT_EQ(PerformTypes("s1"), (std::vector<uint32_t>{1}));
}

TEST_F(SceneTest, DeleteQueuesStoredActionsAndForgetsTheScene)
{
    StartScenes();
    const uint8_t zid = StoreStandard("s1");
    ASSERT_EQ(Call(kZSM_DeleteScene, R"({"sceneId":"s1"})"), 0);
    EXPECT_EQ(NodeOf(kZSM_SceneMapping(), "s1"), nullptr);
    EXPECT_EQ(LoadScene("s1")->scene_id[0], '\0');
    // Two removals, for endpoints 1 and 2. NoDisturbMode was never stored, so it has nothing to
    // remove.
    EXPECT_EQ(kZSM_SceneRemovals().size(), 2u);
    ASSERT_TRUE(kWorker_RunUntil([] { return kZSM_SceneRemovals().empty(); }, 3000));
    EXPECT_TRUE(Sim(kSwitch).scenes.empty());
    EXPECT_TRUE(Sim(kSwitch).groups.empty());
    // One scene remove for each queued entry, and the queue drains once both are sent.
    EXPECT_EQ(sim_.CountDelivered(kSceneRemoveReq), 2u);
    (void)zid;

    EXPECT_EQ(Call(kZSM_DeleteScene, R"({"sceneId":"s1"})"), 0) << "deleting what is not there";
    // A non-string sceneId is refused; a missing scene is not an error.
    EXPECT_EQ(Call(kZSM_DeleteScene, R"({"sceneId":5})"), -201);
    EXPECT_EQ(kZSM_DeleteScene(nullptr, nullptr), -200);
}

TEST_F(SceneTest, ZclIdsStayWithTheirSceneAndPreferIdsWithFewPendingRemovals)
{
    StartScenes();
    ASSERT_EQ(Call(kZSM_AddScene, Params("a", {Action(kSwitch, 1, "PowerSwitch_1", "1")})), 0);
    // The first free id is 1.
    EXPECT_EQ(ZclIdOf("a"), 1);
    // The arguments are device, endpoint and id, so id 2 gets two pending removals and id 1 gets
    // one.
    kZSM_QueueSceneRemoval(kUnlisted, 1, 2);
    kZSM_QueueSceneRemoval(kUnlisted, 2, 2);
    kZSM_QueueSceneRemoval(kUnlisted, 3, 1);
    ASSERT_EQ(Call(kZSM_AddScene, Params("b", {Action(kSwitch, 2, "PowerSwitch_2", "1")})), 0);
    EXPECT_EQ(ZclIdOf("b"), 3) << "1 is taken, 2 has two removals pending";
    ASSERT_EQ(Call(kZSM_AddScene, Params("a", {Action(kSwitch, 3, "PowerSwitch_3", "0")})), 0);
    EXPECT_EQ(ZclIdOf("a"), 1) << "an update keeps its id although 1 has a removal pending";
    // Asking again for a scene that has an id returns that id.
    EXPECT_EQ(kZSM_AllocInterSceneId("b"), 3);
    // A new scene gets 4: ids 1 and 3 are held, and 2 still has removals pending.
    EXPECT_EQ(kZSM_AllocInterSceneId("new"), 4);
}

TEST_F(SceneTest, The129thSceneIsSavedButNeverStoredInDevices)
{
    StartScenes();
    // 128 scenes on the unlisted device fill every node of the mapping.
    for (int i = 0; i < kZsmSceneMapMax; ++i)
        ASSERT_EQ(Call(kZSM_AddScene, Params("m" + std::to_string(i), {Action(kUnlisted, 1, "PowerSwitch", "1")})), 0);
    EXPECT_EQ(kZSM_SceneMapping().size(), 128u);
    // The add is answered -901, yet its row is saved with id 0 and without a node.
    EXPECT_EQ(Call(kZSM_AddScene, Params("last", {Action(kSwitch, 1, "PowerSwitch_1", "1")})), -901);
    std::unique_ptr<SceneRecord> last = LoadScene("last");
    EXPECT_STREQ(last->scene_id, "last");
    EXPECT_EQ(last->zcl_scene_id, 0);
    EXPECT_EQ(NodeOf(kZSM_SceneMapping(), "last"), nullptr);
    // With no node, the storing pass never sees the scene.
    kWorker_RunFor(3000);
    EXPECT_EQ(sim_.CountDelivered(kGroupAddReq), 0u);
    EXPECT_EQ(PerformTypes("last"), (std::vector<uint32_t>{0}));
    // It still runs, by the gateway.
    ASSERT_EQ(Call(kZSM_ExecuteScene, R"({"sceneId":"last"})"), 0);
    kWorker_RunFor(200);
    EXPECT_EQ(FramesTo(kClusterCmdReq, kSwitchSh).size(), 1u);
    // Deleting it removes its rows although it has no node.
    ASSERT_EQ(Call(kZSM_DeleteScene, R"({"sceneId":"last"})"), 0);
    EXPECT_EQ(LoadScene("last")->scene_id[0], '\0');
}

TEST_F(SceneTest, TwoActionsOnOneEndpointDoNotOverwriteEachOther)
{
    StartScenes();
    // Both actions address endpoint 1 of the switch.
    ASSERT_EQ(Call(kZSM_AddScene, Params("s1", {Action(kSwitch, 1, "PowerSwitch_1", "1"),
                                                Action(kSwitch, 1, "PowerSwitch", "0")})),
              0);
    kWorker_RunFor(1500);
    // The first is stored and the second is left to the gateway. A second scene add for endpoint 1
    // under the same id would replace the first.
    EXPECT_EQ(PerformTypes("s1"), (std::vector<uint32_t>{1, 2}));
    EXPECT_EQ(sim_.CountDelivered(kSceneAddReq), 1u);
}

// ---- untrusted requests ----

TEST_F(SceneTest, BadRequestsAreRefusedAndChangeNothing)
{
    StartScenes();
    const std::string original = ThreeActions("s1");
    ASSERT_EQ(Call(kZSM_AddScene, original), 0);
    // A snapshot of the scene, to show that every refused request leaves it as it was.
    const std::vector<uint32_t> before_types = PerformTypes("s1");
    const uint8_t               before_id    = ZclIdOf("s1");

    const std::string ok = Action(kSwitch, 1, "PowerSwitch_1", "0");
    // 128 actions, one more than the limit of 127 that the acceptance test shows passing.
    std::vector<std::string> too_many(128, ok);
    struct Case
    {
        const char *name;
        std::string params;
        int32_t     result;
    };
    // Only too many actions gives -907. Every malformed field gives -201, even when it comes after
    // a valid action, so the whole request is checked before anything is written.
    const std::vector<Case> cases = {
        {"params not an object", "[1,2]", -201},
        {"sceneId missing", R"({"actions":[]})", -201},
        {"sceneId a number", R"({"sceneId":12,"actions":[]})", -201},
        {"sceneId empty", R"({"sceneId":"","actions":[]})", -201},
        {"actions not an array", R"({"sceneId":"s1","actions":{"a":1}})", -201},
        {"128 actions", Params("s1", too_many), -907},
        {"an action that is a number", Params("s1", {ok, "5"}), -201},
        {"deviceCode missing", Params("s1", {ok, R"({"epNum":1,"propertyName":"P","propertyValue":1})"}), -201},
        {"deviceCode not hexadecimal",
         Params("s1", {ok, R"({"deviceCode":"00158D00XYZ","epNum":1,"propertyName":"P","propertyValue":1})"}), -201},
        {"deviceCode too long",
         Params("s1", {ok, R"({"deviceCode":"00158D0000A1B2C3FF","epNum":1,"propertyName":"P","propertyValue":1})"}),
         -201},
        {"deviceCode a number", Params("s1", {R"({"deviceCode":12,"epNum":1,"propertyName":"P","propertyValue":1})"}),
         -201},
        {"epNum a text", Params("s1", {ok, R"({"deviceCode":"00158D0000A1B2C3","epNum":"1","propertyName":"P","propertyValue":1})"}), -201},
        {"epNum out of range", Params("s1", {R"({"deviceCode":"00158D0000A1B2C3","epNum":256,"propertyName":"P","propertyValue":1})"}), -201},
        {"epNum negative", Params("s1", {R"({"deviceCode":"00158D0000A1B2C3","epNum":-1,"propertyName":"P","propertyValue":1})"}), -201},
        {"epNum missing", Params("s1", {R"({"deviceCode":"00158D0000A1B2C3","propertyName":"P","propertyValue":1})"}), -201},
        {"propertyName missing", Params("s1", {ok, R"({"deviceCode":"00158D0000A1B2C3","epNum":1,"propertyValue":1})"}), -201},
        {"propertyName a number", Params("s1", {R"({"deviceCode":"00158D0000A1B2C3","epNum":1,"propertyName":3,"propertyValue":1})"}), -201},
        {"propertyValue missing", Params("s1", {R"({"deviceCode":"00158D0000A1B2C3","epNum":1,"propertyName":"P"})"}), -201},
        {"propertyValue an object", Params("s1", {R"({"deviceCode":"00158D0000A1B2C3","epNum":1,"propertyName":"P","propertyValue":{}})"}), -201},
        {"delay a text",
         Params("s1", {R"({"deviceCode":"00158D0000A1B2C3","epNum":1,"propertyName":"P","propertyValue":1,"delay":"5"})"}),
         -201},
        {"delay above 16 bits", Params("s1", {Action(kSwitch, 1, "PowerSwitch_1", "1", 70000)}), -201},
        {"member deviceCode not hexadecimal",
         Params("s1", {ok, R"({"type":"action/thing/group","deviceCode":"nothex","epNum":1})"}), -201},
        {"member epNum a text",
         Params("s1", {ok, R"({"type":"action/thing/group","deviceCode":"00158D0000A1B2C3","epNum":"1"})"}), -201},
    };
    for (const Case &c : cases)
    {
        // The reason is printed with any failure, to tell the cases apart.
        EXPECT_EQ(Call(kZSM_AddScene, c.params), c.result) << c.name;
        EXPECT_EQ(PerformTypes("s1"), before_types) << c.name << ": the scene stays whole";
        EXPECT_EQ(ZclIdOf("s1"), before_id) << c.name;
    }
    // Missing params are refused, while both arguments null give -200.
    EXPECT_EQ(Call(kZSM_AddScene, nullptr), -201);
    EXPECT_EQ(kZSM_AddScene(nullptr, nullptr), -200);
    // No refused request left a node behind: s1 is the only one.
    EXPECT_EQ(kZSM_SceneMapping().size(), 1u);
    MulticRecord group = LoadGroup("s1");
    EXPECT_EQ(group.multic_id[0], '\0') << "no group was written either";
}

TEST_F(SceneTest, AcceptedRequestsAtTheLimits)
{
    StartScenes();
    std::vector<std::string> many;
    // kZsmActionMax actions with distinct names and values, all on the unlisted device.
    for (int i = 0; i < kZsmActionMax; ++i)
        many.push_back(Action(kUnlisted, 1, ("P" + std::to_string(i)).c_str(), std::to_string(i).c_str()));
    std::vector<std::string> seven;
    // Seven group members on endpoints 1 to 7 of the switch.
    for (int i = 0; i < 7; ++i)
        seven.push_back(Member(kSwitch, i + 1));
    struct Case
    {
        const char           *name;
        std::string           params;
        std::vector<uint32_t> types; // of the scene afterwards
        int32_t               members;
    };
    // Each case gives the perform types expected afterwards and the number of group members
    // written.
    const std::vector<Case> cases = {
        {"127 actions", Params("a", many), std::vector<uint32_t>(127, kZsmPerformUnlisted), 0},
        {"unknown device, null elements skipped",
         Params("b", {"null", Action(kUnlisted, 1, "PowerSwitch", "1"), "null"}), {3}, 0},
        {"text, number and boolean values",
         Params("c", {Action(kSwitch, 1, "PowerSwitch_1", "\"1\""), Action(kSwitch, 2, "PowerSwitch_2", "true"),
                      Action(kSwitch, 3, "PowerSwitch_3", "0.9")}),
         {0, 0, 0}, 0},
        {"seven members: six kept", Params("d", seven), {}, 6},
        {"a member without epNum is skipped",
         Params("e", {Member(kSwitch, 1), R"({"type":"action/thing/group","deviceCode":"00158D0000D4E5F6"})",
                      Member(kPlug, 1)}),
         {}, 2},
        {"no actions: nothing changes", R"({"sceneId":"f","actions":[]})", {}, 0},
        {"no actions member: nothing changes", R"({"sceneId":"g"})", {}, 0},
    };
    for (const Case &c : cases)
    {
        ASSERT_EQ(Call(kZSM_AddScene, c.params), 0) << c.name;
        // The sceneId is read back from the request itself, so each case checks the scene it
        // wrote.
        cJSON *parsed = cJSON_Parse(c.params.c_str());
        std::string id = cJSON_GetObjectItem(parsed, "sceneId")->valuestring;
        cJSON_Delete(parsed);
        EXPECT_EQ(PerformTypes(id.c_str()), c.types) << c.name;
        MulticRecord group = LoadGroup(id.c_str());
        int32_t      members = 0;
        // Only slots with a non-zero address count as members.
        for (const MulticMember &m : group.members)
            members += m.ieee_addr != 0 ? 1 : 0;
        EXPECT_EQ(members, c.members) << c.name;
    }
    std::unique_ptr<SceneRecord> c = LoadScene("c");
    // A quoted "1" and true are both saved as "1"; 0.9 keeps its integer part, "0".
    EXPECT_STREQ(c->actions[0].propertyValue, "1");
    EXPECT_STREQ(c->actions[1].propertyValue, "1");
    EXPECT_STREQ(c->actions[2].propertyValue, "0") << "a number keeps its integer part";
}

TEST_F(SceneTest, MixedRequestDefinesTheSceneAndTheGroupWhole)
{
    StartScenes();
    // Actions and group members are mixed in one list; each goes to its own record.
    ASSERT_EQ(Call(kZSM_AddScene, Params("mix", {Action(kSwitch, 1, "PowerSwitch_1", "1"), Member(kSwitch, 2),
                                                 Action(kPlug, 1, "PowerSwitch", "1"), Member(kPlug, 1)})),
              0);
    std::unique_ptr<SceneRecord> scene = LoadScene("mix");
    EXPECT_EQ(scene->actions[0].ieee_addr, kSwitch);
    EXPECT_EQ(scene->actions[1].ieee_addr, kPlug) << "no hole where the member was";
    // Actions are numbered in the order they are kept, so the plug's action is 1, not 2.
    EXPECT_EQ(scene->actions[1].order_id, 1);
    MulticRecord group = LoadGroup("mix");
    EXPECT_EQ(group.members[0].ieee_addr, kSwitch);
    // A member keeps its own endpoint, 2 here.
    EXPECT_EQ(group.members[0].endpoint, 2);
    EXPECT_EQ(group.members[1].ieee_addr, kPlug);
    kWorker_RunFor(2000);
    EXPECT_EQ(PerformTypes("mix"), (std::vector<uint32_t>{1, 1}));
    // After the storing pass the simulated switch holds one binding.
    EXPECT_EQ(Sim(kSwitch).bindings.size(), 1u);
    ASSERT_EQ(Call(kZSM_DeleteScene, R"({"sceneId":"mix"})"), 0);
    EXPECT_EQ(LoadScene("mix")->scene_id[0], '\0');
    // Deleting the scene also removes the group written by the same request.
    EXPECT_EQ(LoadGroup("mix").multic_id[0], '\0');
}

// ---- faults mended ----

TEST_F(SceneTest, SceneIsWrittenWholeOrNotAtAll)
{
    StartScenes();
    // s1 is saved but not yet stored, so its types read {0, 0, 2}.
    ASSERT_EQ(Call(kZSM_AddScene, ThreeActions("s1")), 0);
    const std::vector<uint32_t> before = PerformTypes("s1");
    {
        // A separate connection adds a trigger that aborts the insert of any row whose
        // propertyName is 'Refused'.
        sqlite3 *db = nullptr;
        ASSERT_EQ(sqlite3_open(dir_.File("gw.db").c_str(), &db), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(db,
                               "CREATE TRIGGER refuse BEFORE INSERT ON z3_scene WHEN NEW.propertyName = 'Refused' "
                               "BEGIN SELECT RAISE(ABORT, 'refused'); END;",
                               nullptr, nullptr, nullptr),
                  SQLITE_OK);
        sqlite3_close(db);
    }
    // The first row could be written; the second aborts, and the -904 answer comes with nothing of
    // the new version kept.
    EXPECT_EQ(Call(kZSM_AddScene, Params("s1", {Action(kPlug, 1, "PowerSwitch", "1"),
                                                Action(kPlug, 1, "Refused", "1")})),
              -904);
    std::unique_ptr<SceneRecord> kept = LoadScene("s1");
    EXPECT_EQ(PerformTypes("s1"), before) << "the old scene, whole";
    // The first action is still the switch's, not the plug's from the refused rewrite.
    EXPECT_EQ(kept->actions[0].ieee_addr, kSwitch);
    EXPECT_TRUE(kZSM_SceneRemovals().empty()) << "nothing queued for a scene that stayed";
}

// The daemon stopped right after the reply (nothing ran since): the removals the
// request queued are on disk with it.
TEST_F(SceneTest, RemovalsOfARequestSurviveAStopRightAfterItsReply)
{
    struct Case
    {
        const char *label;
        const char *request;
        size_t      removals;
    };
    // A delete queues both stored actions, and an update that keeps only endpoint 1 queues
    // endpoint 2.
    const Case cases[] = {
        {"delete", "delete", 2},
        {"update dropping one stored action", "update", 1},
    };
    for (const Case &c : cases)
    {
        // Memory and both tables are cleared, so each case starts without the previous case's
        // scene or removals.
        kZSM_Reset();
        ASSERT_EQ(kZDB_Clear("z3_scene"), 0);
        ASSERT_EQ(kZDB_Clear("z3_scene_removing"), 0);
        StartScenes();
        StoreStandard("s1");
        if (std::string(c.request) == "delete")
            ASSERT_EQ(Call(kZSM_DeleteScene, R"({"sceneId":"s1"})"), 0) << c.label;
        else
            ASSERT_EQ(Call(kZSM_AddScene, Params("s1", {Action(kSwitch, 1, "PowerSwitch_1", "1")})), 0) << c.label;

        // Nothing ran between the reply and this reset, so anything found afterwards was written
        // before the reply.
        kZSM_Reset(); // what was only in memory is gone
        ASSERT_EQ(kZSM_Init(), 0);
        // Init reads the removals back from disk.
        EXPECT_EQ(kZSM_SceneRemovals().size(), c.removals) << c.label;
    }
}

// A full removal table refuses what would need another entry; nothing pending is
// overwritten, and the request goes through once the removal pass has made room.
TEST_F(SceneTest, AFullRemovalTableRefusesTheRequestAndOverwritesNothing)
{
    StartScenes();
    StoreStandard("s1");
    for (int i = 0; i < kZsmRemovalTableSize; ++i)
        ASSERT_EQ(kZSM_QueueSceneRemoval(kUnlisted, static_cast<uint8_t>(i + 1), 9), 0);
    // A new entry finds no room and is refused with -907.
    EXPECT_EQ(kZSM_QueueSceneRemoval(kPlug, 1, 9), -907);
    EXPECT_EQ(kZSM_QueueSceneRemoval(kUnlisted, 1, 9), 0) << "the entry it already has";

    // A delete and an update would each need new entries: both are refused with -907 before
    // anything changes.
    EXPECT_EQ(Call(kZSM_DeleteScene, R"({"sceneId":"s1"})"), -907);
    EXPECT_EQ(Call(kZSM_AddScene, Params("s1", {Action(kSwitch, 1, "PowerSwitch_1", "1")})), -907);
    // The station answers -907 with reply code 999.
    EXPECT_EQ(kZ3CCUS_ReplyCodeOf(-907), 999);
    EXPECT_EQ(PerformTypes("s1"), (std::vector<uint32_t>{1, 1, 2})) << "the scene, whole";
    std::vector<SceneRemoval> table = kZSM_SceneRemovals();
    // The table still holds only the unlisted device's entries; none were overwritten.
    ASSERT_EQ(table.size(), static_cast<size_t>(kZsmRemovalTableSize));
    for (const SceneRemoval &entry : table)
        EXPECT_EQ(entry.ieee_addr, kUnlisted);

    // The unlisted device's entries are freed by the removal pass: room again.
    ASSERT_TRUE(kWorker_RunUntil([] { return kZSM_SceneRemovals().empty(); }, 3000));
    // With the table empty, the delete goes through and queues its two entries.
    EXPECT_EQ(Call(kZSM_DeleteScene, R"({"sceneId":"s1"})"), 0);
    EXPECT_EQ(kZSM_SceneRemovals().size(), 2u);
}

// A delete that stopped between its two writes (removals written, rows not): the scene
// is still the CCU's, so its actions are stored again instead of being removed from
// the devices behind its back.
TEST_F(SceneTest, DeleteStoppedBetweenItsWritesLeavesTheSceneWorking)
{
    StartScenes();
    const uint8_t zid = StoreStandard("s1");
    // Removals for a scene whose rows are still saved, the state left by a delete stopped between
    // its two writes.
    ASSERT_EQ(kZSM_QueueSceneRemoval(kSwitch, 1, zid), 0);
    ASSERT_EQ(kZSM_QueueSceneRemoval(kSwitch, 2, zid), 0);
    // The reset drops memory, so Init sees only what is on disk.
    kZSM_Reset();

    ASSERT_EQ(kZSM_Init(), 0);
    // At start-up the removals are dropped and the scene's actions go back to pending, to be
    // stored again.
    EXPECT_EQ(PerformTypes("s1"), (std::vector<uint32_t>{0, 0, 2}));
    // Waits out the quiet period after start-up plus the storing pass.
    kWorker_RunFor(kQuietMs + 2000);
    EXPECT_EQ(PerformTypes("s1"), (std::vector<uint32_t>{1, 1, 2}));
    EXPECT_TRUE(kZSM_SceneRemovals().empty());
    EXPECT_EQ(Sim(kSwitch).scenes.size(), 2u) << "the devices still hold the scene";

    // A delete refused by the database takes its removals back.
    {
        // The trigger aborts every delete from z3_scene, so the delete's second write fails.
        sqlite3 *db = nullptr;
        ASSERT_EQ(sqlite3_open(dir_.File("gw.db").c_str(), &db), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(db,
                               "CREATE TRIGGER refuse BEFORE DELETE ON z3_scene BEGIN SELECT RAISE(ABORT, 'no'); END;",
                               nullptr, nullptr, nullptr),
                  SQLITE_OK);
        sqlite3_close(db);
    }
    // Refused by the database: -904, and the removals the delete had queued are withdrawn.
    EXPECT_EQ(Call(kZSM_DeleteScene, R"({"sceneId":"s1"})"), -904);
    EXPECT_TRUE(kZSM_SceneRemovals().empty());
    ExpectNoStoredRemovals();
}

// The scene rows behind a view that fails to read scene "b" once any scene has been
// saved: the abstracts are read, then "a" is saved (reconciled), then "b" fails.
constexpr const char *kUnreadableAfterFirstSave =
    "ALTER TABLE z3_scene RENAME TO scene_rows;"
    "CREATE TABLE unreadable(scene_id);"
    "CREATE VIEW z3_scene AS SELECT scene_id, state, zcl_scene_id, order_id, ieee_addr, endpoint, propertyName, "
    "propertyValue, delay_s, CASE WHEN scene_id IN (SELECT scene_id FROM unreadable) "
    "THEN abs(-9223372036854775808) ELSE perform_type END AS perform_type FROM scene_rows;"
    "CREATE TRIGGER save INSTEAD OF INSERT ON z3_scene BEGIN "
    "INSERT OR REPLACE INTO scene_rows VALUES (NEW.scene_id, NEW.state, NEW.zcl_scene_id, NEW.order_id, "
    "NEW.ieee_addr, NEW.endpoint, NEW.propertyName, NEW.propertyValue, NEW.delay_s, NEW.perform_type); "
    "INSERT INTO unreadable VALUES ('b'); END;";

// Start-up meets a scene it cannot read: the next ones are loaded all the same, and
// the unreadable scene's ZCL id is not handed to another scene.
TEST_F(SceneTest, StartUpCarriesOnPastAnUnreadableScene)
{
    StartScenes();
    // a is stored and holds two actions on the switch.
    const uint8_t zid_a = StoreStandard("a");
    // b is pending on endpoint 3, and c on the plug.
    ASSERT_EQ(Call(kZSM_AddScene, Params("b", {Action(kSwitch, 3, "PowerSwitch_3", "1")})), 0);
    ASSERT_EQ(Call(kZSM_AddScene, Params("c", {Action(kPlug, 1, "PowerSwitch", "1")})), 0);
    const uint8_t zid_b = ZclIdOf("b");
    const uint8_t zid_c = ZclIdOf("c");
    ASSERT_NE(zid_b, 0);
    // "a" is saved again at start-up (a pending removal of a stored action); from then
    // on "b" can no longer be read: real rows behind a view that fails for it.
    ASSERT_EQ(kZSM_QueueSceneRemoval(kSwitch, 1, zid_a), 0);
    kZSM_Reset();
    {
        sqlite3 *db = nullptr;
        // The view raises an error for scenes listed in unreadable, since SQLite's abs fails on
        // the smallest 64-bit integer. The insert trigger lists 'b' the first time any row is
        // saved.
        ASSERT_EQ(sqlite3_open(dir_.File("gw.db").c_str(), &db), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(db, kUnreadableAfterFirstSave, nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(db);
    }

    // Loading returns the first failure but reads on past it.
    EXPECT_EQ(kZSM_LoadScenes(), -904) << "the failure is answered";
    EXPECT_TRUE(log_.Contains("scene(b) not read(-904)"));
    const std::vector<SceneMapNode> mapping = kZSM_SceneMapping();
    ASSERT_NE(NodeOf(mapping, "a"), nullptr);
    EXPECT_EQ(NodeOf(mapping, "b"), nullptr);
    ASSERT_NE(NodeOf(mapping, "c"), nullptr) << "loaded past the unreadable scene";
    EXPECT_EQ(NodeOf(mapping, "c")->zcl_scene_id, zid_c);
    // Each allocation is saved into the mapping, so the next one moves on to another id, and none
    // may land on b's.
    for (const char *id : {"new1", "new2", "new3"})
    {
        const uint8_t zid = kZSM_AllocInterSceneId(id);
        EXPECT_NE(zid, zid_b) << id << " got the id the unreadable scene holds";
        SceneRecord record;
        snprintf(record.scene_id, sizeof record.scene_id, "%s", id);
        record.actions[0]   = SceneAction{0, kUnlisted, 1, "P", "1", 0, kZsmPerformStore};
        record.zcl_scene_id = zid;
        // Saving the node holds the id, so the next allocation cannot return it again.
        ASSERT_EQ(kZSM_UpdateSceneMapping(record), 0);
    }
}

// Stored scenes beyond the 128 that get a node keep their ZCL ids to themselves.
TEST_F(SceneTest, ZclIdsOfScenesBeyondTheMappingAreNeverHandedOut)
{
    // 128 scenes holding every id but 5 and 9 (two hold none), and two more holding 5
    // and 9: those come last and get no node.
    auto save = [](const std::string &id, uint8_t zid) {
        // Writes a row straight to the database, without the scene manager knowing.
        SceneRecord record;
        snprintf(record.scene_id, sizeof record.scene_id, "%s", id.c_str());
        record.zcl_scene_id = zid;
        record.actions[0]   = SceneAction{0, kUnlisted, 1, "PowerSwitch", "1", 0, kZsmPerformUnlisted};
        ASSERT_EQ(kZDB_SaveScene(&record), 0);
    };
    // next walks through ids from 1, skipping 5 and 9.
    int next = 1;
    for (int i = 0; i < kZsmSceneMapMax; ++i)
    {
        char id[8];
        snprintf(id, sizeof id, "m%03d", i);
        while (next == 5 || next == 9)
            ++next;
        // m000 and m001 get 0. Then m002 gets 1, m005 gets 4, m006 gets 6 after the skip, and m127
        // gets 128: 126 ids, every one but 5 and 9.
        save(id, i < 2 ? 0 : static_cast<uint8_t>(next++));
    }
    save("z1", 5);
    save("z2", 9);
    // z1 and z2 find no node, so Init answers -901; their ids still count as held.
    EXPECT_EQ(kZSM_Init(), -901) << "no node for z1 and z2";
    // Lets the quiet period after start-up pass before the mapping is read.
    kWorker_RunFor(kQuietMs);
    ASSERT_EQ(kZSM_SceneMapping().size(), 128u);
    EXPECT_EQ(kZSM_AllocInterSceneId("z1"), 5) << "its own id, for when it is rewritten";

    // A node is freed; the new scene finds every id held.
    ASSERT_EQ(Call(kZSM_DeleteScene, R"({"sceneId":"m000"})"), 0);
    ASSERT_EQ(Call(kZSM_AddScene, Params("new", {Action(kSwitch, 1, "PowerSwitch_1", "1")})), 0);
    EXPECT_EQ(ZclIdOf("new"), 0) << "5 and 9 are still in the devices of z1 and z2";
    // Every id is held by a node or by a scene beyond the mapping.
    EXPECT_EQ(kZSM_AllocInterSceneId("other"), kZsmZclIdNone);
    // Deleting z2 releases 9.
    ASSERT_EQ(Call(kZSM_DeleteScene, R"({"sceneId":"z2"})"), 0);
    EXPECT_EQ(kZSM_AllocInterSceneId("other"), 9);
}

TEST_F(SceneTest, StoringPassNeverOverwritesANewerRewrite)
{
    StartScenes();
    // Every answer arrives 400 ms late, which widens the pass's waits.
    sim_.SetAnswerDelayMs(400);
    const uint64_t start = kClock_NowMs();
    ASSERT_EQ(Call(kZSM_AddScene, Params("s1", {Action(kSwitch, 1, "PowerSwitch_1", "1")})), 0);
    const uint8_t zid = ZclIdOf("s1");
    // While the pass waits for the scene add of endpoint 1, the CCU moves the action to 2.
    OneShot rewrite(start + 1000 + 600, [] {
        EXPECT_EQ(Call(kZSM_AddScene, Params("s1", {Action(kSwitch, 2, "PowerSwitch_2", "1")})), 0);
    });
    ASSERT_TRUE(RunUntilDelivered(kSceneAddReq, 1, 3000));
    // Waits until the rewrite has run and the pass has queued its removal.
    ASSERT_TRUE(kWorker_RunUntil([&] { return rewrite.Done() && !kZSM_SceneRemovals().empty(); }, 3000));
    std::unique_ptr<SceneRecord> now = LoadScene("s1");
    EXPECT_EQ(now->actions[0].endpoint, 2) << "the request's version";
    // The second slot stays empty, so the pass did not add endpoint 1 back.
    EXPECT_EQ(now->actions[1].ieee_addr, 0u) << "the pass did not bring endpoint 1 back";
    std::vector<SceneRemoval> queued = kZSM_SceneRemovals();
    ASSERT_EQ(queued.size(), 1u);
    // What the pass stored on endpoint 1 has to go, because the rewrite no longer has it.
    EXPECT_EQ(queued[0].endpoint, 1) << "what the pass stored for the dropped action goes";

    kWorker_RunFor(5000);
    EXPECT_EQ(PerformTypes("s1"), (std::vector<uint32_t>{1}));
    SimDevice device = Sim(kSwitch);
    // Endpoint 1 has been cleaned up and endpoint 2 stored under the same id.
    EXPECT_EQ(device.groups, (std::vector<zcbsim::SimGroup>{{2, zid}}));
    ASSERT_EQ(device.scenes.size(), 1u);
    EXPECT_EQ(device.scenes[0].ep, 2);
}

TEST_F(SceneTest, RemovalEntriesOfGoneDevicesAreFreedAndOfflineOnesWait)
{
    StartScenes();
    // The plug is offline while its entry is queued.
    GoOffline(kPlugSh);
    kZSM_QueueSceneRemoval(kUnlisted, 1, 9);
    kZSM_QueueSceneRemoval(kPlug, 1, 9);
    sim_.ClearReceived();
    // Long enough for the removal pass to run once.
    kWorker_RunFor(1500);
    std::vector<SceneRemoval> left = kZSM_SceneRemovals();
    ASSERT_EQ(left.size(), 1u) << "the unlisted device's entry is freed, never retried";
    EXPECT_EQ(left[0].ieee_addr, kPlug);
    // No scene remove was sent: the unlisted entry was freed without one, and the plug's entry
    // waits.
    EXPECT_EQ(sim_.CountDelivered(kSceneRemoveReq), 0u);
    ComeBack(kPlugSh);
    // Sets the removal countdown to one tick, so the test does not wait out a longer countdown.
    kZSM_SetCountdown(ZsmCountdown::kSceneRemoval, 1);
    ASSERT_TRUE(kWorker_RunUntil([] { return kZSM_SceneRemovals().empty(); }, 3000));
    EXPECT_EQ(FramesTo(kSceneRemoveReq, kPlugSh).size(), 1u);
}

TEST_F(SceneTest, RemovalPassWaitsForTheDeviceList)
{
    // Queued before the device manager is stopped and reset.
    kZSM_QueueSceneRemoval(kUnlisted, 1, 9);
    kZDM_Stop();
    kZDM_Reset(); // the list is not loaded: an unread device is not a gone one
    ASSERT_FALSE(kZDM_StoredDevicesLoaded());
    // The pass answers 0 but frees nothing, since an entry is only freed for a device known to be
    // gone.
    EXPECT_EQ(kZSM_SceneRemovalPass(), 0);
    EXPECT_EQ(kZSM_SceneRemovals().size(), 1u);
    // The pass puts itself back on the save-retry countdown and waits for the list.
    EXPECT_EQ(kZSM_CountdownTicks(ZsmCountdown::kSceneRemoval), kZsmSaveRetryTicks);
}

// The hand-over from the service station: the reply codes a CCU sees.
TEST_F(SceneTest, StationRoutesTheSceneMethods)
{
    StartScenes();
    struct Case
    {
        const char *method;
        std::string params;
        int32_t     code;
    };
    // 128 actions, over the limit; the station's reply for it is 999.
    std::vector<std::string> too_many(128, Action(kSwitch, 1, "PowerSwitch_1", "1"));
    // 200 for success and for a scene that does not exist, 202 for a malformed request, 999 for
    // too many actions.
    const std::vector<Case> cases = {
        {"thing.service.addScene", ThreeActions("s1"), 200},
        {"thing.service.updateScene", Params("s1", {Action(kSwitch, 1, "PowerSwitch_1", "0")}), 200},
        {"thing.service.updateScene", Params("s1", too_many), 999},
        {"thing.service.addScene", R"({"sceneId":"s1","actions":[{"deviceCode":"zz"}]})", 202},
        {"thing.service.executeScene", R"({"sceneId":"s1"})", 200},
        {"thing.service.executeScene", R"({"sceneId":"unknown"})", 200},
        {"thing.service.deleteScene", R"({"sceneId":"s1"})", 200},
        {"thing.service.deleteScene", R"({"nothing":1})", 202},
    };
    for (const Case &c : cases)
    {
        ThingMessage message;
        // The gateway's product code sends the message to the gateway's own scene methods.
        snprintf(message.productCode, sizeof message.productCode, "%s", kGatewayProductCode);
        snprintf(message.method, sizeof message.method, "%s", c.method);
        message.params.reset(cJSON_Parse(c.params.c_str()));
        JsonPtr      data(cJSON_CreateObject());
        PendingReply pending{};
        // The manager's return value is mapped to the reply code a CCU sees.
        EXPECT_EQ(kZ3CCUS_ReplyCodeOf(kZ3GWSS_Dispatch(message, data.get(), pending)), c.code) << c.method << " " << c.params;
    }
}

} // namespace
