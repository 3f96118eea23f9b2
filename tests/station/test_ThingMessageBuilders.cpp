// Thing message builders without a CCU: argument refusals, the delayed post list (due
// times, replacement, capacity, the loop's wake), the snapshots, and the device-side
// operations behind the device manager's hooks. What the CCU receives is checked in
// test_daemon_ThingMessageBuilders.cpp.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "runtime/Clock.hpp"
#include "runtime/Result.hpp"
#include "runtime/Worker.hpp"
#include "identity/GatewayIdentity.hpp"
#include "station/ServiceStation.hpp"
#include "station/DelayedPosts.hpp"
#include "station/DeviceAccess.hpp"
#include "station/ThingMessageBuilders.hpp"
#include "station/ThingPost.hpp"
#include "station/ThingSnapshots.hpp"
#include "support/TestSupport.hpp"

namespace {

// Network record that the builders read through TestRecord. SetUp fills it with a coordinator
// address, coprocessor version 0x12 and channel state 1; a test may change it afterwards, as
// ArgumentsAreChecked does when it clears ieee_addr.
Z3NetInfo gRecord;
// Returns the global by value, so every read sees gRecord as it stands at that moment, including
// changes made after the record was bound.
Z3NetInfo TestRecord() { return gRecord; }

// Devices as the device manager will list them.
std::map<uint64_t, LogicDevice> gDevices;

// Builds device hooks that stand in for the device manager and answer from gDevices. For an IEEE
// address not in the map, both hooks return kZ3ErrNotFound without touching the callback or the
// output.
BuilderDeviceHooks ListHooks()
{
    BuilderDeviceHooks hooks;
    // Hands the map's own entry to the reader, not a copy.
    // ADeviceSnapshotIsReadInPlaceAndBuiltOnceWhenItLeaves compares addresses and depends on this.
    hooks.read_device = [](uint64_t ieee, DeviceReadFn read, void *context) -> int32_t {
        auto it = gDevices.find(ieee);
        return it == gDevices.end() ? kZ3ErrNotFound : read(it->second, context);
    };
    // Copies the whole record into out. A caller that needs its own copy uses this hook;
    // read_device gives access in place.
    hooks.copy_device = [](uint64_t ieee, LogicDevice *out) -> int32_t {
        auto it = gDevices.find(ieee);
        if (it == gDevices.end())
            return kZ3ErrNotFound;
        *out = it->second;
        return kZ3Ok;
    };
    return hooks;
}

// Every test runs on driven time, starting from a reset identity and builder state and an empty
// device map. TearDown resets them again and returns to the real clock, so no delayed post or hook
// carries over to the next test.
class ThingMessageBuildersTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Driven time moves only when a test advances it, which makes due times such as t0 + 200
        // exact.
        kClock_Drive();
        kZ3GWSS_IdentityReset();
        kZ3GWSS_BuildersReset();
        memset(&gRecord, 0, sizeof gRecord);
        gRecord.ieee_addr       = 0x00124B0012345678ULL;
        gRecord.zcb_version     = 0x12;
        gRecord.NetChannelState = 1;
        GatewayOptions options;
        kZ3GWSS_DefaultOptions(options);
        // LAN mode without a CCU address: posts find no channel and open nothing.
        kZ3GWSS_IdentitySetOptions(options, 3);
        // The record is bound before the version is built. The snapshot test then expects
        // "0.1.8_0.1.2", the text for coprocessor version 0x12.
        kZ3GWSS_BindNetworkRecord(TestRecord);
        kZ3GWSS_BuildVersion();
        gDevices.clear();
    }
    void TearDown() override
    {
        kZ3GWSS_BuildersReset();
        kZ3GWSS_IdentityReset();
        gDevices.clear();
        kClock_UseReal();
    }

    // Short address is fixed at 0x4A21; DeviceTextsAndServices expects the pending reply to carry
    // it. A null prop_json leaves the property cache empty.
    static LogicDevice Device(uint64_t ieee, uint32_t product_id, uint16_t soft_ver, const char *prop_json)
    {
        LogicDevice d;
        d.ieee_addr  = ieee;
        d.short_addr = 0x4A21;
        d.product_id = product_id;
        d.soft_ver   = soft_ver;
        if (prop_json != nullptr)
            d.prop.reset(cJSON_Parse(prop_json));
        return d;
    }

    // Member names in their order in the object, so tests can check member order as well as
    // presence. object must not be null.
    static std::vector<std::string> Keys(const cJSON *object)
    {
        std::vector<std::string> keys;
        for (const cJSON *item = object->child; item != nullptr; item = item->next)
            keys.push_back(item->string);
        return keys;
    }

    LogCapture log_;
};

// Null required pointers give kZ3ErrMissingArg and empty texts give kZ3ErrInvalidArg. None of the
// refused calls leaves a delayed post behind.
TEST_F(ThingMessageBuildersTest, ArgumentsAreChecked)
{
    JsonPtr params(cJSON_CreateObject());
    EXPECT_EQ(kZ3ErrMissingArg, kZ3GWSS_PostNow(nullptr, "p", "d", params.get(), "m"));
    EXPECT_EQ(kZ3ErrMissingArg, kZ3GWSS_PostNow("/t", "p", "d", nullptr, "m"));
    EXPECT_EQ(kZ3ErrInvalidArg, kZ3GWSS_PostNow("/t", "", "d", params.get(), "m"));
    // PostLater takes topic, product, device, method, params, key, delay in ms and the replace
    // flag, in that order.
    EXPECT_EQ(kZ3ErrInvalidArg, kZ3GWSS_PostLater("/t", "p", "", "m", params.get(), 1, 100, false));
    EXPECT_EQ(kZ3ErrMissingArg, kZ3GWSS_PostLater("/t", "p", "d", nullptr, params.get(), 1, 100, false));
    EXPECT_EQ(kZ3ErrMissingArg, kZ3GWSS_PostOnline("p", nullptr, "d", 1));
    EXPECT_EQ(kZ3ErrInvalidArg, kZ3GWSS_PostSceneRecall("", "d", 1));
    EXPECT_EQ(0, kZ3GWSS_DelayedPostCount());

    // The announcement: a null text is -201, an empty one (no coordinator yet) -906.
    EXPECT_EQ(kZ3ErrInvalidArg, kZ3GWSS_PostTopoAdd("gateway_2", "A", "gateway_2", "A", nullptr, "v", 100));
    EXPECT_EQ(kZ3ErrFieldsMissing, kZ3GWSS_PostTopoAdd("gateway_2", "A", "gateway_2", "A", "", "v", 100));
    // Without a coordinator address the announcement lacks a field and is refused before anything
    // is queued.
    gRecord.ieee_addr = 0;
    EXPECT_EQ(kZ3ErrFieldsMissing, kZ3GWSS_PostGatewayAnnouncement(1000));
    EXPECT_EQ(0, kZ3GWSS_DelayedPostCount()) << "nothing is posted";
}

// Trace: key 1 falls due at t0+200 and key 2 at t0+300. At t0+150 key 1 is replaced and becomes
// due at 350. A second key 1 without replace, posted at 150 with delay 500, falls due at 650.
// Ticks at 300, 350 and 650 send one post each.
TEST_F(ThingMessageBuildersTest, DelayedPostsAreDueAfterTheirDelayAndReplaceInPlace)
{
    int wakes = 0;
    // The wake runs once for each accepted post, including a replacement, so this test counts
    // four.
    kZ3GWSS_SetDelayedPostWake([&] { ++wakes; });
    JsonPtr        a(cJSON_Parse(R"({"v":1})")), b(cJSON_Parse(R"({"v":2})")), c(cJSON_Parse(R"({"v":3})"));
    const uint64_t t0 = kClock_NowMs();
    // An empty list reports kWorkerIdle rather than a time.
    EXPECT_EQ(kWorkerIdle, kZ3GWSS_DelayedPostNextDue());
    ASSERT_EQ(0, kZ3GWSS_PostLater("/t", "p", "d", "m", a.get(), 1, 200, true));
    ASSERT_EQ(0, kZ3GWSS_PostLater("/t", "p", "d", "m", b.get(), 2, 300, true));
    EXPECT_EQ(t0 + 200, kZ3GWSS_DelayedPostNextDue());

    // The same key again: replaced in place, its delay started again.
    kClock_Advance(150);
    ASSERT_EQ(0, kZ3GWSS_PostLater("/t", "p", "d", "m", c.get(), 1, 200, true));
    EXPECT_EQ(2, kZ3GWSS_DelayedPostCount());
    EXPECT_EQ(t0 + 300, kZ3GWSS_DelayedPostNextDue());
    // Without the replace flag a second record waits beside it.
    ASSERT_EQ(0, kZ3GWSS_PostLater("/t", "p", "d", "m", c.get(), 1, 500, false));
    EXPECT_EQ(3, kZ3GWSS_DelayedPostCount());
    EXPECT_EQ(4, wakes);

    kClock_AdvanceTo(t0 + 299);
    // One millisecond before key 2 is due, nothing leaves.
    EXPECT_EQ(0, kZ3GWSS_DelayedPostTick());
    kClock_AdvanceTo(t0 + 300);
    EXPECT_EQ(1, kZ3GWSS_DelayedPostTick()) << "key 2 is due, key 1 waits for its restarted delay";
    EXPECT_EQ(t0 + 350, kZ3GWSS_DelayedPostNextDue());
    kClock_AdvanceTo(t0 + 350);
    EXPECT_EQ(1, kZ3GWSS_DelayedPostTick());
    kClock_AdvanceTo(t0 + 650);
    EXPECT_EQ(1, kZ3GWSS_DelayedPostTick());
    EXPECT_EQ(0, kZ3GWSS_DelayedPostCount());
    EXPECT_EQ(kWorkerIdle, kZ3GWSS_DelayedPostNextDue());
}

// What reached the debug channel, and when (the second copy of every post).
std::vector<std::pair<uint64_t, std::string>> gSent;
// Debug sender that records the driven time and the text, then reports success.
int32_t CaptureSent(const char *json)
{
    gSent.emplace_back(kClock_NowMs(), json);
    return 0;
}

// Same record, but the sender refuses, so the test sees the sender's own code passed back.
int32_t RefuseSent(const char *json)
{
    gSent.emplace_back(kClock_NowMs(), json);
    return kZ3NanomsgRefused;
}

// Returns std::optional. std::nullopt means no sender was set, which differs from every result a
// send can give.
TEST_F(ThingMessageBuildersTest, ADebuggerReplyWithoutASenderIsNothingSentNotAResult)
{
    // Without a sender nothing is sent, and that is told apart from every send's result,
    // success included.
    gSent.clear();
    EXPECT_EQ(std::nullopt, kZ3GWSS_SendToDebugger("{}"));
    // Runs before any sender is set, so the null text is checked before the sender is looked up.
    EXPECT_EQ(Z3SendResult(kZ3ErrMissingArg), kZ3GWSS_SendToDebugger(nullptr));
    kZ3GWSS_SetDebugSender(CaptureSent);
    EXPECT_EQ(Z3SendResult(kZ3Ok), kZ3GWSS_SendToDebugger("{\"a\":1}"));
    kZ3GWSS_SetDebugSender(RefuseSent);
    EXPECT_EQ(Z3SendResult(kZ3NanomsgRefused), kZ3GWSS_SendToDebugger("{\"a\":2}"));
    // Clears the global sender so later tests start with none.
    kZ3GWSS_SetDebugSender(nullptr);
    ASSERT_EQ(2u, gSent.size());
    EXPECT_EQ("{\"a\":1}", gSent[0].second);
    EXPECT_EQ("{\"a\":2}", gSent[1].second);
}

// Keys 1 to 4 are posted 5 ms apart, due at t0+200, 205, 210 and 215. At t0+20 key 4 is replaced
// and becomes due at t0+220. It keeps fourth place and carries the new params (key 40).
TEST_F(ThingMessageBuildersTest, TheModuleLoopSendsEachDelayedPostWhenItIsDue)
{
    // Posts falling due 5 ms apart leave at their own due times, in order, not at the
    // loop's next tick after the first; the replaced one keeps its place and takes its
    // new delay.
    gSent.clear();
    kZ3GWSS_SetDebugSender(CaptureSent);
    ASSERT_EQ(0, kZ3GWSS_StartModuleLoopTask());
    const uint64_t t0 = kClock_NowMs();
    for (int key = 1; key <= 4; ++key)
    {
        JsonPtr params(cJSON_CreateObject());
        cJSON_AddNumberToObject(params.get(), "key", key);
        ASSERT_EQ(0, kZ3GWSS_PostLater("/t", "p", "d", "m", params.get(), key, 200, true));
        // Driven time moves 5 ms here, so the post for key k is made at t0 + 5*(k-1).
        kWorker_RunFor(5);
    }
    JsonPtr replaced(cJSON_Parse(R"({"key":40})"));
    ASSERT_EQ(0, kZ3GWSS_PostLater("/t", "p", "d", "m", replaced.get(), 4, 200, true)); // due t0 + 220
    kWorker_RunFor(400);
    // Reset before the sender is cleared, so the loop is stopped while the sender it used is still
    // in place.
    kZ3GWSS_StationReset();
    kZ3GWSS_SetDebugSender(nullptr);

    struct Expected
    {
        uint64_t at;
        int      key;
    };
    const Expected expected[] = {{t0 + 200, 1}, {t0 + 205, 2}, {t0 + 210, 3}, {t0 + 220, 40}};
    std::vector<std::pair<uint64_t, int>> posts;
    // Only envelopes whose payload.params holds a numeric key are counted. cJSON_GetObjectItem
    // returns null for a missing level, so other messages on the channel are skipped.
    for (const auto &[at, json] : gSent)
    {
        JsonPtr      envelope(cJSON_Parse(json.c_str()));
        const cJSON *params = cJSON_GetObjectItem(cJSON_GetObjectItem(envelope.get(), "payload"), "params");
        const cJSON *key    = cJSON_GetObjectItem(params, "key");
        if (cJSON_IsNumber(key))
            posts.emplace_back(at, key->valueint);
    }
    ASSERT_EQ(std::size(expected), posts.size());
    for (size_t i = 0; i < posts.size(); ++i)
    {
        EXPECT_EQ(expected[i].at, posts[i].first) << "post " << i;
        EXPECT_EQ(expected[i].key, posts[i].second) << "post " << i;
    }
}

// Filling every slot with distinct keys makes key 5000 fail with kZ3ErrTableFull, and that refusal
// is logged. Key 17 with replace is still accepted because it takes over its own slot, so the
// count stays at capacity. This assumes the capacity is above 17.
TEST_F(ThingMessageBuildersTest, AFullListRefusesNewPostsButStillReplaces)
{
    JsonPtr params(cJSON_CreateObject());
    for (int32_t key = 0; key < kDelayedPostCapacity; ++key)
        ASSERT_EQ(0, kZ3GWSS_PostLater("/t", "p", "d", "m", params.get(), key, 1000, false));
    EXPECT_EQ(kZ3ErrTableFull, kZ3GWSS_PostLater("/t", "p", "d", "m", params.get(), 5000, 1000, false));
    EXPECT_EQ(0, kZ3GWSS_PostLater("/t", "p", "d", "m", params.get(), 17, 1000, true));
    EXPECT_EQ(kDelayedPostCapacity, kZ3GWSS_DelayedPostCount());
    EXPECT_TRUE(log_.Contains("delayed post list refused(-907)"));
}

TEST_F(ThingMessageBuildersTest, GatewaySnapshotMembersInOrder)
{
    kZ3GWSS_SetGatewayName("Hall");
    kZ3GWSS_SetWhiteListState(1);
    kZ3GWSS_SetZcbTtsMode(1);
    kZ3GWSS_SetCcuBinding("CCU_1", "10.0.0.9", 5678);
    JsonPtr params(cJSON_CreateObject());
    ASSERT_EQ(0, kZ3GWSS_SnapShot("gateway_2", "00124B0012345678", 255, params.get()));
    EXPECT_EQ((std::vector<std::string>{"NetChannelState", "WhiteListState", "OnlineDetectionState", "name", "sn",
                                        "IPAddress", "mac", "Port", "version", "sceneSupport", "ext_ZcbTTSMode"}),
              Keys(params.get()));
    const cJSON *p = params.get();
    EXPECT_EQ(1, cJSON_GetObjectItem(p, "NetChannelState")->valueint);
    EXPECT_TRUE(cJSON_IsNumber(cJSON_GetObjectItem(p, "WhiteListState")));
    EXPECT_EQ(1, cJSON_GetObjectItem(p, "WhiteListState")->valueint);
    EXPECT_EQ(0, cJSON_GetObjectItem(p, "OnlineDetectionState")->valueint);
    EXPECT_STREQ("Hall", cJSON_GetObjectItem(p, "name")->valuestring);
    EXPECT_STREQ("00124B0012345678", cJSON_GetObjectItem(p, "sn")->valuestring);
    EXPECT_STREQ("0.0.0.0", cJSON_GetObjectItem(p, "IPAddress")->valuestring) << "LAN mode, no interface";
    // The 64-bit IEEE address written as eight colon-separated byte pairs.
    EXPECT_STREQ("00:12:4B:00:12:34:56:78", cJSON_GetObjectItem(p, "mac")->valuestring);
    EXPECT_EQ(5678, cJSON_GetObjectItem(p, "Port")->valueint);
    EXPECT_STREQ("0.1.8_0.1.2", cJSON_GetObjectItem(p, "version")->valuestring);
    EXPECT_EQ(1, cJSON_GetObjectItem(p, "sceneSupport")->valueint);
    EXPECT_EQ(1, cJSON_GetObjectItem(p, "ext_ZcbTTSMode")->valueint);
    EXPECT_TRUE(log_.Contains("Z3GW sevice station SnapShot productCode(gateway_2),deviceCode(00124B0012345678).\n"));
}

// Endpoint 255 gives "version" first, then each endpoint's cached properties in cache order. A
// single endpoint gives only its own properties. An endpoint missing from the cache gives empty
// params and still returns 0. Null values such as Gone are dropped, and soft_ver 0x0123 becomes
// "1.2.3".
TEST_F(ThingMessageBuildersTest, DeviceSnapshotFromThePropertyCache)
{
    kZ3GWSS_SetDeviceHooks(ListHooks());
    gDevices[0x00158D0000000001ULL] = Device(0x00158D0000000001ULL, 1201, 0x0123,
                                             R"({"1":{"PowerSwitch_1":1,"Name_1":"lamp","Flag_1":true,"Gone":null},
                                                 "2":{"PowerSwitch_2":0,"Levels":[1,2]}})");
    struct Case
    {
        uint8_t                  endpoint;
        std::vector<std::string> keys;
    };
    const Case cases[] = {
        {255, {"version", "PowerSwitch_1", "Name_1", "Flag_1", "PowerSwitch_2", "Levels"}},
        {1, {"PowerSwitch_1", "Name_1", "Flag_1"}},
        {2, {"PowerSwitch_2", "Levels"}},
        {3, {}},
    };
    for (const Case &c : cases)
    {
        JsonPtr params(cJSON_CreateObject());
        ASSERT_EQ(0, kZ3GWSS_SnapShot("1201", "00158D0000000001", c.endpoint, params.get())) << int(c.endpoint);
        EXPECT_EQ(c.keys, Keys(params.get())) << int(c.endpoint);
        if (c.endpoint == 255)
        {
            EXPECT_STREQ("1.2.3", cJSON_GetObjectItem(params.get(), "version")->valuestring);
            EXPECT_STREQ("lamp", cJSON_GetObjectItem(params.get(), "Name_1")->valuestring);
            EXPECT_TRUE(cJSON_IsNumber(cJSON_GetObjectItem(params.get(), "Flag_1"))) << "flags go out as numbers";
            EXPECT_EQ(1, cJSON_GetObjectItem(params.get(), "Flag_1")->valueint);
            EXPECT_EQ(2, cJSON_GetArraySize(cJSON_GetObjectItem(params.get(), "Levels")));
        }
    }

    // Unknown devices and malformed deviceCodes.
    JsonPtr params(cJSON_CreateObject());
    // deviceCode must be exactly 16 hex digits. A listed-format code with no matching device gives
    // kZ3ErrNotFound, a bad digit or a 17th character gives kZ3ErrInvalidArg, and null params
    // gives kZ3ErrMissingArg.
    EXPECT_EQ(kZ3ErrNotFound, kZ3GWSS_SnapShot("1201", "00158D0000000002", 255, params.get()));
    EXPECT_EQ(kZ3ErrInvalidArg, kZ3GWSS_SnapShot("1201", "00158D00000000XY", 255, params.get()));
    EXPECT_EQ(kZ3ErrInvalidArg, kZ3GWSS_SnapShot("1201", "00158D00000000011", 255, params.get()));
    EXPECT_EQ(kZ3ErrMissingArg, kZ3GWSS_SnapShot("1201", "00158D0000000001", 255, nullptr));
}

// When the model builder returns true, the cached "Cached" property is not output. Endpoint 255
// still gets "version" ahead of the model's members. The builder declines other products by
// returning false.
TEST_F(ThingMessageBuildersTest, ModelsWithTheirOwnSnapshotBuilder)
{
    BuilderDeviceHooks hooks = ListHooks();
    hooks.model_snapshot     = [](const LogicDevice &device, uint8_t endpoint, cJSON *params) {
        if (device.product_id != 7001)
            return false;
        cJSON_AddNumberToObject(params, "Unit", endpoint);
        return true;
    };
    kZ3GWSS_SetDeviceHooks(hooks);
    gDevices[1] = Device(1, 7001, 0x0201, R"({"1":{"Cached":1}})");
    JsonPtr all(cJSON_CreateObject()), one(cJSON_CreateObject());
    ASSERT_EQ(0, kZ3GWSS_SnapShot("7001", "0000000000000001", 255, all.get()));
    ASSERT_EQ(0, kZ3GWSS_SnapShot("7001", "0000000000000001", 1, one.get()));
    EXPECT_EQ((std::vector<std::string>{"version", "Unit"}), Keys(all.get()));
    EXPECT_EQ((std::vector<std::string>{"Unit"}), Keys(one.get()));
}

// What a model's snapshot builder saw: how often it ran, and on which record.
int                gSnapshotBuilds = 0;
// Address of the record the builder last received, compared with the map entry to prove no copy
// was made.
const LogicDevice *gSnapshotOf     = nullptr;

// Counts each build and reads Level from endpoint "1" of the record's cache, using -1 when absent.
// Unit echoes the endpoint it was asked for.
bool LevelSnapshot(const LogicDevice &device, uint8_t endpoint, cJSON *params)
{
    ++gSnapshotBuilds;
    gSnapshotOf        = &device;
    const cJSON *level = cJSON_GetObjectItem(cJSON_GetObjectItem(device.prop.get(), "1"), "Level");
    cJSON_AddNumberToObject(params, "Level", cJSON_IsNumber(level) ? level->valuedouble : -1);
    cJSON_AddNumberToObject(params, "Unit", endpoint);
    return true;
}

// A report's post reads the listed entry in place (no copy of its trees) and builds the
// snapshot once, when the post leaves, with the values of that moment; a device that
// left meanwhile is not reported.
TEST_F(ThingMessageBuildersTest, ADeviceSnapshotIsReadInPlaceAndBuiltOnceWhenItLeaves)
{
    BuilderDeviceHooks hooks = ListHooks();
    hooks.model_snapshot     = LevelSnapshot;
    kZ3GWSS_SetDeviceHooks(hooks);
    gSnapshotBuilds = 0;
    gSnapshotOf     = nullptr;
    gSent.clear();
    kZ3GWSS_SetDebugSender(CaptureSent);
    gDevices[1] = Device(1, 7001, 0, R"({"1":{"Level":10}})");

    // A device that is not listed is refused when posted, so nothing waits.
    EXPECT_EQ(kZ3ErrNotFound, kZ3GWSS_PostDeviceSnapshotLater(2, 1, 200)) << "not listed";
    const uint64_t t0 = kClock_NowMs();
    ASSERT_EQ(0, kZ3GWSS_PostDeviceSnapshotLater(1, 1, 200));
    kClock_Advance(100);
    // The second report for the same device and endpoint joins the waiting one instead of adding a
    // post.
    ASSERT_EQ(0, kZ3GWSS_PostDeviceSnapshotLater(1, 1, 200)) << "coalesced with the waiting one";
    EXPECT_EQ(1, kZ3GWSS_DelayedPostCount());
    EXPECT_EQ(0, gSnapshotBuilds) << "nothing is built while the post waits";
    // The cache changes after both posts. The value 42 sent later shows the snapshot is built at
    // send time.
    gDevices[1].prop.reset(cJSON_Parse(R"({"1":{"Level":42}})"));

    kClock_AdvanceTo(t0 + 300);
    EXPECT_EQ(1, kZ3GWSS_DelayedPostTick());
    EXPECT_EQ(1, gSnapshotBuilds);
    EXPECT_EQ(&gDevices[1], gSnapshotOf) << "the listed entry itself, not a copy";
    ASSERT_EQ(1u, gSent.size());
    JsonPtr      envelope(cJSON_Parse(gSent[0].second.c_str()));
    const cJSON *info   = cJSON_GetObjectItem(envelope.get(), "info");
    const cJSON *params = cJSON_GetObjectItem(cJSON_GetObjectItem(envelope.get(), "payload"), "params");
    EXPECT_STREQ("7001", cJSON_GetObjectItem(info, "productCode")->valuestring);
    EXPECT_STREQ("0000000000000001", cJSON_GetObjectItem(info, "deviceCode")->valuestring);
    EXPECT_EQ(42, cJSON_GetObjectItem(params, "Level")->valueint) << "the value of the moment it left";
    EXPECT_EQ(1, cJSON_GetObjectItem(params, "Unit")->valueint);

    // The device leaves before the post is due. The tick still uses up the post and counts it, but
    // nothing reaches the sender, and the failed read is logged with its code.
    ASSERT_EQ(0, kZ3GWSS_PostDeviceSnapshotLater(1, 1, 200));
    gDevices.erase(1);
    kClock_Advance(200);
    EXPECT_EQ(1, kZ3GWSS_DelayedPostTick());
    EXPECT_EQ(1u, gSent.size()) << "the device left: nothing to report";
    EXPECT_TRUE(log_.Contains("snapshot of 0000000000000001 endpoint(1) not posted(-900)"));
}

// Without hooks, the product code is "unknow" and a service gets kZ3ErrNotFound. The device code
// is always 16 zero-padded uppercase hex digits.
TEST_F(ThingMessageBuildersTest, DeviceTextsAndServices)
{
    EXPECT_EQ("unknow", kZ3GWSS_DeviceProductCode(1)) << "no device manager yet";
    EXPECT_EQ(kZ3ErrNotFound, kZ3GWSS_RunDeviceService(1, "thing.service.property.set", nullptr, nullptr, nullptr));

    kZ3GWSS_SetDeviceHooks(ListHooks());
    gDevices[0x00158D0000000001ULL] = Device(0x00158D0000000001ULL, 1201, 0, nullptr);
    EXPECT_EQ("1201", kZ3GWSS_DeviceProductCode(0x00158D0000000001ULL));
    EXPECT_EQ("unknow", kZ3GWSS_DeviceProductCode(0x00158D0000000002ULL));
    EXPECT_EQ("00158D0000000001", kZ3GWSS_DeviceCodeText(0x00158D0000000001ULL));
    EXPECT_EQ("0000000000000000", kZ3GWSS_DeviceCodeText(0));

    PendingReply reply{};
    // 9 is a marker. The hook below checks that the station zeroed the count before calling it.
    reply.entry_count = 9;
    // Hooks without run_service find the device but have no handler to run.
    EXPECT_EQ(kZ3ErrNoHandler, kZ3GWSS_RunDeviceService(0x00158D0000000001ULL, "thing.service.property.set", nullptr, nullptr,
                                             &reply));

    BuilderDeviceHooks hooks = ListHooks();
    std::string        seen_method;
    // The station fills pending->short_addr from the device and zeroes entry_count before the
    // call. Whatever the hook sets, here 2, is what the caller sees afterwards.
    hooks.run_service        = [&](LogicDevice &device, const char *method, const cJSON *params, cJSON *data,
                            PendingReply *pending) {
        seen_method = method;
        EXPECT_EQ(device.short_addr, pending->short_addr);
        EXPECT_EQ(0, pending->entry_count);
        EXPECT_EQ(1, cJSON_GetObjectItem(params, "PowerSwitch_1")->valueint);
        cJSON_AddNumberToObject(data, "done", 1);
        pending->entry_count = 2; // two confirmations expected
        return 0;
    };
    kZ3GWSS_SetDeviceHooks(hooks);
    JsonPtr params(cJSON_Parse(R"({"PowerSwitch_1":1})")), data(cJSON_CreateObject());
    reply.entry_count = 9;
    EXPECT_EQ(0, kZ3GWSS_RunDeviceService(0x00158D0000000001ULL, "thing.service.property.set", params.get(), data.get(),
                                          &reply));
    EXPECT_EQ("thing.service.property.set", seen_method);
    EXPECT_EQ(0x4A21, reply.short_addr);
    EXPECT_EQ(2, reply.entry_count);
    EXPECT_EQ(1, cJSON_GetObjectItem(data.get(), "done")->valueint);
    EXPECT_EQ(kZ3ErrNotFound, kZ3GWSS_RunDeviceService(0x00158D0000000002ULL, "m", nullptr, nullptr, &reply));
    EXPECT_EQ(kZ3ErrMissingArg, kZ3GWSS_RunDeviceService(0x00158D0000000001ULL, nullptr, nullptr, nullptr, &reply));
}

// Types 0 to 11 map to fixed names, with ContactState at 4 and 9 and AlarmState at 10 and 11. Any
// type outside 0 to 11 gives nullptr.
TEST_F(ThingMessageBuildersTest, AlarmPropertyNames)
{
    const char *names[] = {"Power",          "SosState",       "WaterSensorState", "MotionAlarmState",
                           "ContactState",   "GasSensorState", "SmokeSensorState", "DismantleState",
                           "SensorState",    "ContactState",   "AlarmState",       "AlarmState"};
    for (int32_t type = 0; type < 12; ++type)
        EXPECT_STREQ(names[type], kZ3GWSS_AlarmPropertyName(type)) << type;
    for (int32_t type : {-1, 12, 100})
        EXPECT_EQ(nullptr, kZ3GWSS_AlarmPropertyName(type)) << type;
}

} // namespace
