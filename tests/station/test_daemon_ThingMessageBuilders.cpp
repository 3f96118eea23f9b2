// What the CCU receives from the thing message builders, on a real push channel to the
// CCU's fixed port of 127.0.0.1. The delayed post list runs on driven time (the test
// plays the module loop); only the delivery over the socket is real.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../ccu/CcuTestPeer.hpp"
#include "runtime/Clock.hpp"
#include "runtime/Result.hpp"
#include "support/TestSupport.hpp"

namespace {

using namespace ccutest;

class BuilderPostsTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The peer must already hold its port, or the upstream opened below has nothing to connect
        // to.
        ASSERT_TRUE(ccu_.Bound());
        // Driven time is switched on before the gateway is set up, so every due time and timestamp
        // comes from the test's clock; TearDown goes back to the real clock only after the gateway
        // is gone.
        kClock_Drive();
        SetUpGateway(0);
        kZ3GWSS_SetCoLocatedCcu();
        // A non-negative result means the channel was opened; the connection itself completes
        // later.
        ASSERT_GE(kZ3CCUS_OpenUpstream("127.0.0.1"), 0);
        // Waiting for a live connection keeps the first post from racing the connect.
        ASSERT_TRUE(Eventually([] { return kZ3CCUS_UpstreamConnections() > 0; }));
        start_ = kClock_NowMs();
    }
    void TearDown() override
    {
        TearDownGateway();
        kClock_UseReal();
    }

    // Everything the CCU received up to now, in order: a marker post is sent last and
    // the channel keeps order, so nothing sent before it can still be on its way.
    std::vector<JsonPtr> Received()
    {
        JsonPtr marker(cJSON_CreateObject());
        // The marker goes through the same post path as everything else, so it queues behind
        // whatever was sent before it.
        EXPECT_EQ(0, kZ3GWSS_PostNow("/test/marker", "gateway_2", kGatewayCode, marker.get(), "test.marker"));
        std::vector<JsonPtr> got;
        for (;;)
        {
            std::string wire = ccu_.Receive();
            JsonPtr     envelope = EnvelopeOf(wire);
            // No envelope means the marker never came; the posts gathered so far are still
            // returned so the test's own checks report as well.
            if (!envelope)
            {
                ADD_FAILURE() << "no marker (last: " << wire << ")";
                return got;
            }
            // The marker itself is left out of the result, so a test sees only its own posts.
            if (Member(envelope.get(), "payload", "method") == "test.marker")
                return got;
            got.push_back(std::move(envelope));
        }
    }

    // Plays the module loop until the clock reaches `until`, sending posts when due.
    void RunLoopUntil(uint64_t until)
    {
        // Each round moves the clock exactly to the earliest due post and ticks once, so a post
        // leaves at its own due time, not at `until`. With posts due at start_+200 and start_+250
        // and until = start_+1000, the ticks happen at 200 and 250, then the loop stops because
        // the next due time lies past until.
        for (uint64_t due = kZ3GWSS_DelayedPostNextDue(); due <= until; due = kZ3GWSS_DelayedPostNextDue())
        {
            kClock_AdvanceTo(due);
            kZ3GWSS_DelayedPostTick();
        }
        // The clock ends at `until` even when nothing was due, so the next relative step starts
        // from there.
        kClock_AdvanceTo(until);
    }

    LogCapture log_;
    CcuPeer    ccu_;
    uint64_t   start_ = 0;
};

// The second request 100 ms later replaces the first, so one post leaves, due 600 ms after the
// second request rather than the first.
TEST_F(BuilderPostsTest, TwoGatewayPropertyPostsHundredMsApartGiveOne)
{
    ASSERT_EQ(0, kZ3GWSS_PostGatewayProperties(600));
    kClock_Advance(100);
    kZ3GWSS_SetGatewayName("Renamed");
    ASSERT_EQ(0, kZ3GWSS_PostGatewayProperties(600));
    // This is start_ + 100 on the driven clock.
    const uint64_t second = kClock_NowMs();

    // Driving to one millisecond before the due time must send nothing.
    RunLoopUntil(second + 599);
    EXPECT_TRUE(Received().empty()) << "not before 600 ms after the second request";
    RunLoopUntil(second + 600);
    std::vector<JsonPtr> got = Received();
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ("/thing/event/property/post", Member(got[0].get(), "info", "msgtype"));
    EXPECT_EQ("thing.event.property.post", Member(got[0].get(), "payload", "method"));
    EXPECT_EQ("gateway_2", Member(got[0].get(), "info", "productCode"));
    EXPECT_EQ(kGatewayCode, Member(got[0].get(), "info", "deviceCode"));
    // The name set between the two requests is the one reported.
    EXPECT_STREQ("Renamed", cJSON_GetObjectItem(Params(got[0].get()), "name")->valuestring) << "the latest snapshot";
    // The time field is wall milliseconds: the driven wall base plus the driven time elapsed since
    // the driven start, here second + 600 - kClockDrivenStartMs.
    EXPECT_EQ(std::to_string(kClockDrivenWallMs + (second + 600 - kClockDrivenStartMs)),
              Member(got[0].get(), "payload", "time"));
}

// A snapshot is built again when it leaves: a value stored while the post waited is the
// one reported, not the one of the moment it was scheduled.
TEST_F(BuilderPostsTest, SnapshotReportsTheValuesOfTheMomentItLeaves)
{
    ASSERT_EQ(0, kZ3GWSS_PostGatewayProperties(200));
    kClock_Advance(150);
    kZ3GWSS_SetGatewayName("Late");
    // The post leaves at start_+200 and is built then, so it carries the name stored at
    // start_+150.
    RunLoopUntil(start_ + 200);
    std::vector<JsonPtr> got = Received();
    ASSERT_EQ(1u, got.size());
    EXPECT_STREQ("Late", cJSON_GetObjectItem(Params(got[0].get()), "name")->valuestring);
}

TEST_F(BuilderPostsTest, DeviceSnapshotsPerEndpointReplaceOnlyTheirOwn)
{
    // ep1b is a later value for the same endpoint as ep1.
    JsonPtr ep1(cJSON_Parse(R"({"PowerSwitch_1":1})")), ep2(cJSON_Parse(R"({"PowerSwitch_2":0})")),
        ep1b(cJSON_Parse(R"({"PowerSwitch_1":0})"));
    const char *topic = "/thing/event/property/post", *method = "thing.event.property.post";
    // Endpoints 1 and 2 of the same device get separate snapshots, both due at start_+200.
    ASSERT_EQ(0, kZ3GWSS_PostLater(topic, "1201", "00158D0000000001", method, ep1.get(), 1, 200, true));
    ASSERT_EQ(0, kZ3GWSS_PostLater(topic, "1201", "00158D0000000001", method, ep2.get(), 2, 200, true));
    kClock_Advance(50);
    // The replacement for endpoint 1 restarts its wait from start_+50, so endpoint 2 leaves first
    // and endpoint 1 leaves once, with the newer value.
    ASSERT_EQ(0, kZ3GWSS_PostLater(topic, "1201", "00158D0000000001", method, ep1b.get(), 1, 200, true));
    RunLoopUntil(start_ + 1000);
    std::vector<JsonPtr> got = Received();
    // Two posts, not three: the first endpoint 1 value never leaves.
    ASSERT_EQ(2u, got.size());
    EXPECT_EQ(0, cJSON_GetObjectItem(Params(got[0].get()), "PowerSwitch_2")->valueint) << "endpoint 2 fell due first";
    EXPECT_EQ(0, cJSON_GetObjectItem(Params(got[1].get()), "PowerSwitch_1")->valueint) << "the replacement";
}

TEST_F(BuilderPostsTest, TopologyAnnouncements)
{
    // The gateway announcement waits 1000 ms, while the device topology add below leaves at once.
    ASSERT_EQ(0, kZ3GWSS_PostGatewayAnnouncement(1000));
    ASSERT_EQ(0, kZ3GWSS_PostTopoAdd("gateway_2", kGatewayCode, "1201", "00158D0000000001", "00:15:8D:00:00:00:00:01",
                                     "1.2.3", 0));
    std::vector<JsonPtr> got = Received();
    ASSERT_EQ(1u, got.size()) << "the device now, the gateway in 1000 ms";
    const cJSON *device = Params(got[0].get());
    EXPECT_STREQ("00158D0000000001", cJSON_GetObjectItem(device, "deviceCode")->valuestring);
    EXPECT_STREQ("1201", cJSON_GetObjectItem(device, "productCode")->valuestring);
    EXPECT_STREQ("00:15:8D:00:00:00:00:01", cJSON_GetObjectItem(device, "mac")->valuestring);
    EXPECT_STREQ("1.2.3", cJSON_GetObjectItem(device, "version")->valuestring);
    // Device announcements carry a version and no sceneSupport; the gateway's carries sceneSupport
    // "1" and no version.
    EXPECT_EQ(nullptr, cJSON_GetObjectItem(device, "sceneSupport"));

    RunLoopUntil(start_ + 1000);
    got = Received();
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ("/thing/topo/add", Member(got[0].get(), "info", "msgtype"));
    EXPECT_EQ("thing.topo.add", Member(got[0].get(), "payload", "method"));
    const cJSON *gateway = Params(got[0].get());
    EXPECT_STREQ(kGatewayCode, cJSON_GetObjectItem(gateway, "deviceCode")->valuestring);
    EXPECT_STREQ("gateway_2", cJSON_GetObjectItem(gateway, "productCode")->valuestring);
    EXPECT_STREQ("00:12:4B:00:01:C0:FF:EE", cJSON_GetObjectItem(gateway, "mac")->valuestring);
    EXPECT_STREQ("1", cJSON_GetObjectItem(gateway, "sceneSupport")->valuestring);
    EXPECT_EQ(nullptr, cJSON_GetObjectItem(gateway, "version"));

    // A topology delete leaves at once, with no driven time needed.
    ASSERT_EQ(0, kZ3GWSS_PostTopoDelete("gateway_2", kGatewayCode, "1201", "00158D0000000001"));
    got = Received();
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ("thing.topo.delete", Member(got[0].get(), "payload", "method"));
    EXPECT_STREQ("1201", cJSON_GetObjectItem(Params(got[0].get()), "productCode")->valuestring);
}

TEST_F(BuilderPostsTest, StatusAlarmAndSceneRecallPosts)
{
    ASSERT_EQ(0, kZ3GWSS_PostOnline("1201", "00158D0000000001", "00158D0000000001", 2));
    ASSERT_EQ(0, kZ3GWSS_PostOffline("unknow", kGatewayCode, "00158D0000000001", 3));
    // Alarm type 9 gives an OverloadAlarm event carrying the state, 100 gives a generic alarm post
    // with empty params, and 55 gives "unknow" as both topic and method.
    ASSERT_EQ(0, kZ3GWSS_PostAlarm("1301", "00158D0000000002", 9, 1));
    ASSERT_EQ(0, kZ3GWSS_PostAlarm("1301", "00158D0000000002", 100, 5));
    ASSERT_EQ(0, kZ3GWSS_PostAlarm("1301", "00158D0000000002", 55, 5));
    ASSERT_EQ(0, kZ3GWSS_PostSceneRecall("1401", "00158D0000000003", 4));
    std::vector<JsonPtr> got = Received();
    ASSERT_EQ(6u, got.size());

    EXPECT_EQ("/thing/status/online", Member(got[0].get(), "info", "msgtype"));
    EXPECT_EQ("1201", Member(got[0].get(), "info", "productCode"));
    EXPECT_EQ(2, cJSON_GetObjectItem(Params(got[0].get()), "epNum")->valueint);
    EXPECT_STREQ("00158D0000000001", cJSON_GetObjectItem(Params(got[0].get()), "deviceCode")->valuestring);
    EXPECT_EQ("thing.status.offline", Member(got[1].get(), "payload", "method"));
    EXPECT_EQ(kGatewayCode, Member(got[1].get(), "info", "deviceCode"));
    EXPECT_EQ(3, cJSON_GetObjectItem(Params(got[1].get()), "epNum")->valueint);

    EXPECT_EQ("/thing/event/OverloadAlarm/post", Member(got[2].get(), "info", "msgtype"));
    EXPECT_EQ("thing.event.OverloadAlarm.post", Member(got[2].get(), "payload", "method"));
    EXPECT_EQ(1, cJSON_GetObjectItem(Params(got[2].get()), "ContactState")->valueint);
    EXPECT_EQ("/thing/event/alarm/post", Member(got[3].get(), "info", "msgtype"));
    EXPECT_EQ(0, cJSON_GetArraySize(Params(got[3].get())));
    EXPECT_EQ("unknow", Member(got[4].get(), "info", "msgtype"));
    EXPECT_EQ("unknow", Member(got[4].get(), "payload", "method"));
    EXPECT_EQ(0, cJSON_GetArraySize(Params(got[4].get())));
    // The IAS alarm line is logged once per alarm request, whatever post it becomes: three
    // requests, three lines.
    EXPECT_EQ(3, log_.Count("Z3GW sevice station IAS Alarm deviceCode(00158D0000000002).\n"));

    EXPECT_EQ("/thing/event/SceneRecall/post", Member(got[5].get(), "info", "msgtype"));
    EXPECT_EQ(4, cJSON_GetObjectItem(Params(got[5].get()), "SceneNum")->valueint);

    // Every post got the next number.
    for (size_t i = 0; i < got.size(); ++i)
    {
        // msgId is the post's sequence number zero-padded to 12 digits; the sixth post here
        // expects "000000000006".
        char expected[24];
        snprintf(expected, sizeof expected, "%012zu", i + 1);
        EXPECT_EQ(expected, Member(got[i].get(), "payload", "msgId"));
    }
}

// Debug sender for the test: counts its calls and answers gDebugResult.
int32_t gDebugResult = 0;
int     gDebugSends  = 0;
int32_t DebugSend(const char *)
{
    ++gDebugSends;
    return gDebugResult;
}

// A post is for the CCU: its result is the CCU send's, whatever the debugger's copy met.
TEST_F(BuilderPostsTest, PostNowAnswersWithTheCcuSend)
{
    JsonPtr params(cJSON_CreateObject());
    gDebugSends  = 0;
    // A non-zero answer from the debugger must not turn into the post's result.
    gDebugResult = 152;
    kZ3GWSS_SetDebugSender(DebugSend);
    EXPECT_EQ(0, kZ3GWSS_PostNow("/thing/status/online", "1", "00158D0000000001", params.get(),
                                 "thing.status.online"))
        << "the debugger refusing its copy is not the post failing";
    EXPECT_EQ(1, gDebugSends);
    // Received() posts a marker, which also passes through the debug sender and counts as a copy.
    EXPECT_EQ(1u, Received().size()) << "the CCU got it";

    // No CCU channel can be had (a LAN binding without address): the post failed,
    // although the debugger took its copy.
    gDebugResult = 0;
    // With the CCU channels closed and a LAN binding with no address and port 0, no channel can be
    // opened for the next post.
    kZ3CCUS_Deinit();
    kZ3GWSS_SetCcuBinding("CCU_LAN", "", 0);
    EXPECT_EQ(kZ3ErrNoCcuChannel, kZ3GWSS_PostNow("/thing/status/online", "1", "00158D0000000001", params.get(),
                                    "thing.status.online"));
    // Three copies: the first post, the marker sent by Received(), and the failed post.
    EXPECT_EQ(3, gDebugSends) << "the debugger still gets every copy";
    // Cleared so later tests do not reach DebugSend.
    kZ3GWSS_SetDebugSender(nullptr);
}

} // namespace
