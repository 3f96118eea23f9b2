// The simulated devices' scene recall and bound pairs, driven by frames the gateway's
// own requests produce (group, scene and bind requests through the message driver, the
// recall as the scene execution sends it): who applies a recall, what it reports, and
// how far a change travels along bindings.
#include <gtest/gtest.h>

#include <vector>

#include "scenes/ScenesTestSystem.hpp"
#include "zigbee/Binding.hpp"

using namespace scenetest;

namespace {

constexpr uint64_t kA  = 0x00158D00000000A1ULL;
constexpr uint64_t kB  = 0x00158D00000000B2ULL;
constexpr uint64_t kP  = 0x00158D00000000C3ULL;
constexpr uint16_t kSA = 0x0a01;
constexpr uint16_t kSB = 0x0b02;
constexpr uint16_t kSP = 0x0c03;
constexpr int32_t  kWait = 1000;

const uint8_t kOn[]  = {0x06, 0x00, 0x01, 0x01};
const uint8_t kOff[] = {0x06, 0x00, 0x01, 0x00};

class SimSceneTest : public ScenesSystemTest
{
protected:
    void SetUp() override
    {
        ScenesSystemTest::SetUp();
        ListSwitch(kA, kSA);
        ListSwitch(kB, kSB);
        ListPlug(kP, kSP);
    }

    void Store(uint16_t short_addr, uint8_t ep, uint16_t group, uint8_t scene, const uint8_t (&ext)[4])
    {
        ASSERT_EQ(kZSS_GroupAdd(short_addr, ep, group, kWait), 0);
        ASSERT_EQ(kZSS_SceneAdd(short_addr, ep, group, scene, 0, ext, sizeof ext, kWait), 0);
    }

    uint8_t OnOff(uint64_t ieee, uint8_t ep)
    {
        uint8_t value = 0xFF;
        EXPECT_TRUE(zcbsim::ReadOnOff(Sim(ieee), ep, value));
        return value;
    }
};

TEST_F(SimSceneTest, RecallAppliesStoredValuesOnMembersOnly)
{
    Store(kSA, 1, 7, 7, kOn);
    Store(kSA, 2, 7, 7, kOff);
    Store(kSP, 1, 7, 7, kOn);
    Store(kSB, 1, 8, 8, kOn); // another scene
    ASSERT_EQ(zcbsim::PressOnOff(sim_, kA, 2, 1), 0);
    // The plug leaves the group but keeps the scene: a groupcast recall misses it.
    ASSERT_EQ(kZSS_GroupRemove(kSP, 1, 7, kWait), 0);
    kWorker_RunUntilIdle(2000);

    struct Case
    {
        const char *name;
        uint16_t    address;
        uint8_t     ep;
        uint8_t     a1, a2, b1, p1; // On/Off afterwards
    };
    const Case cases[] = {
        {"unicast to B, another scene id", kSB, 255, 0, 1, 0, 0},
        {"broadcast, endpoint 1 only", 0xFFFF, 1, 1, 1, 0, 0},
        {"broadcast, every endpoint", 0xFFFF, 255, 1, 0, 0, 0},
    };
    for (const Case &c : cases)
    {
        ASSERT_EQ(kZSS_SceneRecall(c.address, c.ep, 7, 7, 0), 0);
        kWorker_RunUntilIdle(2000);
        EXPECT_EQ(OnOff(kA, 1), c.a1) << c.name;
        EXPECT_EQ(OnOff(kA, 2), c.a2) << c.name;
        EXPECT_EQ(OnOff(kB, 1), c.b1) << c.name;
        EXPECT_EQ(OnOff(kP, 1), c.p1) << c.name;
    }
    // What changed was reported: the device manager's cache follows.
    DeviceEntry entry;
    ASSERT_EQ(kZDM_FindByIeee(kA, &entry), 0);
    EXPECT_EQ(cJSON_GetObjectItem(cJSON_GetObjectItem(entry.prop.get(), "1"), "PowerSwitch_1")->valueint, 1);
    EXPECT_EQ(cJSON_GetObjectItem(cJSON_GetObjectItem(entry.prop.get(), "2"), "PowerSwitch_2")->valueint, 0);
}

TEST_F(SimSceneTest, BoundDevicesFollowAndTheRoundEnds)
{
    // A and B bound both ways on endpoint 1; B's endpoint 1 also drives the plug.
    ASSERT_EQ(kZSS_Bind(kSA, kA, 1, kB, 1, 0x0006, kWait), 0);
    ASSERT_EQ(kZSS_Bind(kSB, kB, 1, kA, 1, 0x0006, kWait), 0);
    ASSERT_EQ(kZSS_Bind(kSB, kB, 1, kP, 1, 0x0006, kWait), 0);
    ASSERT_EQ(kZSS_Bind(kSA, kA, 2, kB, 3, 0x0008, kWait), 0); // not On/Off: nothing follows
    kWorker_RunUntilIdle(2000);
    sim_.ClearReceived();

    ASSERT_EQ(zcbsim::PressOnOff(sim_, kA, 1, 1), 0);
    kWorker_RunUntilIdle(2000);
    EXPECT_EQ(OnOff(kA, 1), 1);
    EXPECT_EQ(OnOff(kB, 1), 1);
    EXPECT_EQ(OnOff(kP, 1), 1);

    ASSERT_EQ(zcbsim::PressOnOff(sim_, kA, 2, 1), 0);
    EXPECT_EQ(OnOff(kB, 3), 0) << "a level binding does not carry On/Off";

    ASSERT_EQ(zcbsim::PressOnOff(sim_, kP, 1, 0), 0);
    EXPECT_EQ(OnOff(kB, 1), 1) << "the plug holds no binding";
    ASSERT_EQ(zcbsim::PressOnOff(sim_, kB, 1, 0), 0);
    EXPECT_EQ(OnOff(kA, 1), 0);
    EXPECT_EQ(OnOff(kP, 1), 0);

    // The gateway heard every change: its cache follows the pair.
    kWorker_RunUntilIdle(2000);
    DeviceEntry entry;
    ASSERT_EQ(kZDM_FindByIeee(kA, &entry), 0);
    EXPECT_EQ(cJSON_GetObjectItem(cJSON_GetObjectItem(entry.prop.get(), "1"), "PowerSwitch_1")->valueint, 0);

    EXPECT_EQ(zcbsim::PressOnOff(sim_, 0x1234, 1, 1), -900);
    EXPECT_EQ(zcbsim::PressOnOff(sim_, kA, 9, 1), -201);
}

} // namespace
