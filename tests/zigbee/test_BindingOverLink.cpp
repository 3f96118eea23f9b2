// Bindings, groups, ZCL scenes and the leave request through the real message driver,
// on driven time, against a simulated three-gang switch: each request with the wait
// of its callers (1000 ms) against the answers a device gives by itself (no such
// binding, already a member, no room, no such scene), against statuses and endpoints
// the test imposes, and against silence; what the device holds afterwards is read
// back from the simulator.
#include <gtest/gtest.h>

#include <vector>

#include "runtime/Result.hpp"
#include "support/SystemFixture.hpp"
#include "support/TestSupport.hpp"
#include "runtime/Clock.hpp"
#include "zigbee/Binding.hpp"
#include "zigbee/Joining.hpp"

namespace {

using zcbsim::SimAnswerRule;
using zcbsim::SimDevice;
using zcbsim::ZcbSim;

constexpr uint64_t kSwitchIeee  = 0x00158D0000A1B2C3ULL;
constexpr uint64_t kGatewayIeee = 0x00124B0001C0FFEEULL;
constexpr uint16_t kShort       = 0x1A2B;
constexpr uint16_t kGroup       = 0x00F1;
constexpr uint8_t  kScene       = 0xF1;
constexpr int32_t  kWait        = 1000;

const uint8_t kExtension[] = {0x06, 0x00, 0x01, 0x01}; // On/Off: on

struct BindingCase
{
    const char *name;
    void (*arrange)(ZcbSim &sim);
    int32_t (*request)(int32_t wait_ms);
    int32_t wait_ms;
    int32_t result;
    bool    answered; // false: the call lasts the whole wait
    void (*check)(const SimDevice &device);
};

void PrintTo(const BindingCase &c, std::ostream *os) { *os << c.name; }

void Nothing(ZcbSim &) {}
void Hold(ZcbSim &sim, const std::function<void(SimDevice &)> &change) { sim.UpdateDevice(kSwitchIeee, change); }
void HoldsBinding(ZcbSim &sim)
{
    Hold(sim, [](SimDevice &d) { d.bindings.push_back({1, 0x0006, kGatewayIeee, 1}); });
}
void HoldsGroup(ZcbSim &sim)
{
    Hold(sim, [](SimDevice &d) { d.groups.push_back({1, kGroup}); });
}
void HoldsScene(ZcbSim &sim)
{
    Hold(sim, [](SimDevice &d) { d.scenes.push_back({1, kGroup, kScene, {}}); });
}
void GroupsFull(ZcbSim &sim)
{
    Hold(sim, [](SimDevice &d) {
        for (uint16_t g = 1; g <= zcbsim::kSimMaxGroups; ++g)
            d.groups.push_back({1, g});
    });
}
void Rule(ZcbSim &sim, uint32_t request_id, SimAnswerRule rule) { sim.SetDeviceRule(kSwitchIeee, request_id, rule); }

int32_t Bind(int32_t wait) { return kZSS_Bind(kShort, kSwitchIeee, 1, kGatewayIeee, 1, 0x0006, wait); }
int32_t Unbind(int32_t wait) { return kZSS_Unbind(kShort, kSwitchIeee, 1, kGatewayIeee, 1, 0x0006, wait); }
int32_t GroupAdd(int32_t wait) { return kZSS_GroupAdd(kShort, 1, kGroup, wait); }
int32_t GroupRemove(int32_t wait) { return kZSS_GroupRemove(kShort, 1, kGroup, wait); }
int32_t SceneAdd(int32_t wait)
{
    return kZSS_SceneAdd(kShort, 1, kGroup, kScene, 0, kExtension, sizeof kExtension, wait);
}
int32_t SceneRemove(int32_t wait) { return kZSS_SceneRemove(kShort, 1, kGroup, kScene, wait); }
int32_t Leave(int32_t wait) { return kZSS_LeaveDevice(kShort, kSwitchIeee, wait); }

void NoBinding(const SimDevice &d) { EXPECT_TRUE(d.bindings.empty()); }
void OneBinding(const SimDevice &d)
{
    ASSERT_EQ(d.bindings.size(), 1u);
    EXPECT_EQ(d.bindings[0], (zcbsim::SimBinding{1, 0x0006, kGatewayIeee, 1}));
}
void NoGroup(const SimDevice &d) { EXPECT_TRUE(d.groups.empty()); }
void OneGroup(const SimDevice &d) { EXPECT_EQ(d.groups, (std::vector<zcbsim::SimGroup>{{1, kGroup}})); }
void SixteenGroups(const SimDevice &d) { EXPECT_EQ(d.groups.size(), zcbsim::kSimMaxGroups); }
void NoScene(const SimDevice &d) { EXPECT_TRUE(d.scenes.empty()); }
void OneScene(const SimDevice &d)
{
    ASSERT_EQ(d.scenes.size(), 1u);
    EXPECT_EQ(d.scenes[0].group, kGroup);
    EXPECT_EQ(d.scenes[0].scene, kScene);
}
void StoredScene(const SimDevice &d)
{
    OneScene(d);
    EXPECT_EQ(d.scenes[0].extension, std::vector<uint8_t>(std::begin(kExtension), std::end(kExtension)));
}

const BindingCase kCases[] = {
    {"BindAccepted", Nothing, Bind, kWait, 0, true, OneBinding},
    {"BindRefused", [](ZcbSim &sim) { sim.SetAnswerStatus(zcbsim::kSimMsg_dBindReq, 0x84); }, Bind, kWait, kZ3ErrStatus,
     true, NoBinding},
    {"BindUnanswered", [](ZcbSim &sim) { sim.SetWithholdAnswersFor(zcbsim::kSimMsg_dBindReq, true); }, Bind, kWait,
     kZ3ErrNoAnswer, false, OneBinding},
    {"UnbindHeld", HoldsBinding, Unbind, kWait, 0, true, NoBinding},
    {"UnbindOfNoSuchBinding", Nothing, Unbind, kWait, 0, true, NoBinding}, // 0x88
    {"UnbindRefused", [](ZcbSim &sim) { HoldsBinding(sim); Rule(sim, zcbsim::kSimMsg_dUnBindReq, {0x8C, {}, false}); },
     Unbind, kWait, kZ3ErrStatus, true, OneBinding},
    {"GroupAdd", Nothing, GroupAdd, kWait, 0, true, OneGroup},
    {"GroupAddOfAMember", HoldsGroup, GroupAdd, kWait, 0, true, OneGroup}, // 0x8A
    {"GroupAddWithoutRoom", GroupsFull, GroupAdd, kWait, kZ3ErrTableFull, true, SixteenGroups}, // 0x89
    {"GroupAddAnsweredForEndpoint2",
     [](ZcbSim &sim) { Rule(sim, zcbsim::kSimMsg_dGroupsAddReq, {std::nullopt, 2, false}); }, GroupAdd, kWait, kZ3ErrJson,
     true, NoGroup},
    {"GroupAddRefused", [](ZcbSim &sim) { Rule(sim, zcbsim::kSimMsg_dGroupsAddReq, {0x85, {}, false}); }, GroupAdd,
     kWait, kZ3ErrRefused, true, NoGroup},
    {"GroupAddUnanswered", [](ZcbSim &sim) { Rule(sim, zcbsim::kSimMsg_dGroupsAddReq, {{}, {}, true}); }, GroupAdd,
     kWait, kZ3ErrNoAnswer, false, NoGroup},
    {"GroupRemove", HoldsGroup, GroupRemove, kWait, 0, true, NoGroup},
    {"GroupRemoveOfANonMember", Nothing, GroupRemove, kWait, 0, true, NoGroup}, // 0x8B
    {"SceneAdd", Nothing, SceneAdd, kWait, 0, true, StoredScene},
    {"SceneAddWithoutRoom", [](ZcbSim &sim) { sim.SetAnswerStatus(zcbsim::kSimMsg_dSceneAddReq, 0x89); }, SceneAdd,
     kWait, kZ3ErrTableFull, true, NoScene},
    {"SceneRemove", HoldsScene, SceneRemove, kWait, 0, true, NoScene},
    // A scene the device does not hold is gone: 0x8B counts as success, so the
    // removal pass of the scenes does not ask again every hour for ever.
    {"SceneRemoveOfASceneTheDeviceDoesNotHold", Nothing, SceneRemove, kWait, 0, true, NoScene},
    {"SceneRemoveRefused", [](ZcbSim &sim) { HoldsScene(sim); sim.SetAnswerStatus(zcbsim::kSimMsg_dSceneRemoveReq, 0x85); },
     SceneRemove, kWait, kZ3ErrRefused, true, OneScene},
    {"SceneRemoveAnsweredForEndpoint2",
     [](ZcbSim &sim) { HoldsScene(sim); Rule(sim, zcbsim::kSimMsg_dSceneRemoveReq, {std::nullopt, 2, false}); },
     SceneRemove, kWait, kZ3ErrJson, true, OneScene},
    {"SceneRemoveUnanswered", [](ZcbSim &sim) { sim.SetWithholdAnswersFor(zcbsim::kSimMsg_dSceneRemoveReq, true); },
     SceneRemove, kWait, kZ3ErrNoAnswer, false, NoScene},
    // Without waiting a request is done once queued, whatever the device answers.
    {"GroupAddWithoutWaiting", GroupsFull, GroupAdd, 0, 0, true, SixteenGroups},
    {"BindWithoutWaiting", [](ZcbSim &sim) { sim.SetAnswerStatus(zcbsim::kSimMsg_dBindReq, 0x84); }, Bind, 0, 0,
     true, NoBinding},
};

// A switch in the simulated network, the driver on it.
class SwitchOnLinkTest : public SystemFixture
{
protected:
    void SetUp() override
    {
        SystemFixture::SetUp();
        SimDevice device;
        ASSERT_TRUE(sim_.MakeDevice("switch3", device));
        device.ieee       = kSwitchIeee;
        device.short_addr = kShort;
        sim_.AddDevice(device);
        ASSERT_EQ(StartDriver(), 0);
    }

    SimDevice Device()
    {
        SimDevice device;
        EXPECT_TRUE(sim_.FindDeviceByIeee(kSwitchIeee, device));
        return device;
    }

    LogCapture log_;
};

class BindingOverLinkTest : public SwitchOnLinkTest, public ::testing::WithParamInterface<BindingCase>
{
};

TEST_P(BindingOverLinkTest, AnswerIsJudged)
{
    const BindingCase &c = GetParam();
    c.arrange(sim_);
    const uint64_t start  = kClock_NowMs();
    const int32_t  result = c.request(c.wait_ms);
    const uint64_t took   = kClock_NowMs() - start;
    EXPECT_EQ(result, c.result);
    if (c.wait_ms == 0)
    {
        EXPECT_EQ(took, 0u) << "returns as soon as it is queued";
    }
    else if (c.answered)
    {
        EXPECT_LT(took, 50u) << "returns with the answer";
    }
    else
    {
        EXPECT_GE(took, static_cast<uint64_t>(c.wait_ms)) << "waits the whole time";
    }
    kWorker_RunFor(100); // a request without waiting reaches the device meanwhile
    c.check(Device());
}

INSTANTIATE_TEST_SUITE_P(Requests, BindingOverLinkTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<BindingCase> &p) { return std::string(p.param.name); });

// The leave request with a wait: the device's status decides, and a device that agreed
// is gone from the network.
TEST_F(SwitchOnLinkTest, LeaveRequestIsJudgedByItsAnswer)
{
    sim_.SetAnswerStatus(kZcbMsg_dLeaveReq, 0xC3);
    EXPECT_EQ(Leave(kWait), kZ3ErrStatus);
    EXPECT_TRUE(log_.Contains("cmd err(c3)!!\r\n"));
    SimDevice device;
    EXPECT_TRUE(sim_.FindDeviceByIeee(kSwitchIeee, device)) << "it refused: still there";

    sim_.ClearAnswerStatus(kZcbMsg_dLeaveReq);
    EXPECT_EQ(Leave(kWait), 0);
    kWorker_RunFor(100);
    EXPECT_FALSE(sim_.FindDeviceByIeee(kSwitchIeee, device));
    EXPECT_EQ(sim_.CountDelivered(kZcbMsg_dLeaveReq), 2u);

    const uint64_t start = kClock_NowMs();
    EXPECT_EQ(Leave(kWait), kZ3ErrNoAnswer) << "nobody left to answer";
    EXPECT_GE(kClock_NowMs() - start, static_cast<uint64_t>(kWait));
}

// The all-ones IEEE address names no one device: such a leave request is never sent.
TEST_F(SwitchOnLinkTest, LeaveOfTheAllOnesAddressIsRefused)
{
    for (int32_t wait : {0, kWait})
        EXPECT_EQ(kZSS_LeaveDevice(kShort, ~0ULL, wait), kZ3ErrInvalidArg) << wait;
    kWorker_RunFor(100);
    EXPECT_EQ(sim_.CountDelivered(kZcbMsg_dLeaveReq), 0u);
    SimDevice device;
    EXPECT_TRUE(sim_.FindDeviceByIeee(kSwitchIeee, device));
}

} // namespace
