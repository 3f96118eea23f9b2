// The simulated device families on driven time, in process, seen through the gateway's
// own message driver and frame parser: the join frames of each family, addresses
// drawn without clashes, attribute reads (profile, family state, configured values,
// missing attributes, endpoint 0), the coordinator's address look-ups, the siren's
// start warning, the water sensor's zone notification, and the program's commands.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "SimCommands.hpp"
#include "SimControl.hpp"
#include "runtime/Clock.hpp"
#include "support/SystemFixture.hpp"
#include "support/TestSupport.hpp"
#include "zcb/MsgDriver.hpp"
#include "zcb/ZcbMsg.hpp"

namespace {

using zcbsim::SimDevice;
using zcbsim::ZcbSim;

// Fixed IEEE addresses, so the expected join and announce frames can be written out in full. Later
// tests reuse the switch address for the siren.
constexpr uint64_t kSwitchIeee = 0x00158D0000A1B2C3ULL;
constexpr uint64_t kWaterIeee  = 0x00158D0000D4E5F6ULL;

// Unsolicited frames from the driver, in arrival order. The vector is global because the callback
// is a plain function, so SetUp and Frames clear it to keep tests and steps apart.
std::vector<ZcbIncomingMsg> gUnsolicited;

// Passed to StartDriver, which delivers each unsolicited frame here.
void Collect(const ZcbIncomingMsg &msg) { gUnsolicited.push_back(msg); }

// "tag{fields}" of a received frame, without its sequence number and CRC.
std::string Shown(const ZcbIncomingMsg &msg)
{
    // Drops the last 8 characters of the payload, the sequence number and CRC, so expected strings
    // do not depend on which sequence number a frame got.
    std::string payload(msg.payload);
    return std::string(kZZcbMsg_TagOf(msg.msg_id)) + "{" + payload.substr(0, payload.size() - 8) + "}";
}

std::string Fields(const char *answer)
{
    std::string payload(answer);
    // Same trimming as Shown, but an answer shorter than 8 characters is returned whole, so an
    // empty answer stays "".
    return payload.size() >= 8 ? payload.substr(0, payload.size() - 8) : payload;
}

// Starts the driver before each test, so Ask gets answers and unsolicited frames collect in
// gUnsolicited; sim_, used throughout, is inherited from SystemFixture.
class ZcbSimFamiliesTest : public SystemFixture
{
protected:
    void SetUp() override
    {
        SystemFixture::SetUp();
        gUnsolicited.clear();
        // ASSERT here stops the test when the driver fails to start, instead of letting every
        // later Ask wait out its timeout.
        ASSERT_EQ(StartDriver(Collect), 0);
    }

    // Sends a request with these fields and waits for its answer: the answer's fields,
    // or "" when none came.
    std::string Ask(uint32_t id, const std::string &fields)
    {
        // Builds a request frame in order: Begin, then the optional text fields, then Finish,
        // which fills seq. MsgSend then waits, with a timeout of 1000, for the answer carrying
        // that seq. A non-zero return gives "", which is how cases with no answer are expected.
        ZcbFrameBuf buf(1024);
        uint8_t     seq = kZcbNoSeq;
        kZZcbMsg_Begin(id, buf);
        // Requests with no fields, such as permit join, get no text added.
        if (!fields.empty())
            kZZcbMsg_PutText(buf, fields, true);
        EXPECT_EQ(kZZcbMsg_Finish(id, buf, &seq), 0);
        char answer[kZcbDriAnswerSize] = {};
        return kZZcbDri_MsgSend(buf.c_str(), seq, answer, 1000, false) == 0 ? Fields(answer) : "";
    }

    void OpenForJoining()
    {
        // Opening takes both sides: the gateway's permit-join request must be answered with status
        // "00", and the simulator must report itself open. Before this, JoinFamily returns -904.
        EXPECT_EQ(Ask(kZcbMsg_dPermitJoinOnReq, "").substr(0, 2), "00");
        ASSERT_TRUE(sim_.PermitJoin());
    }

    // The unsolicited frames that came, shown, and forgotten.
    std::vector<std::string> Frames()
    {
        // Advances driven time by 50 so queued frames are delivered before gUnsolicited is read;
        // the clear below makes each call report only frames newer than the last call.
        kWorker_RunFor(50);
        std::vector<std::string> out;
        for (const ZcbIncomingMsg &msg : gUnsolicited)
            out.push_back(Shown(msg));
        gUnsolicited.clear();
        return out;
    }

    LogCapture log_{8};
};

TEST_F(ZcbSimFamiliesTest, JoinOnlyWhileOpenWithTheWholeInterviewInOrder)
{
    // The family is valid here, so -904 can only come from joining being closed; an unknown family
    // such as "lamp" gives -201.
    EXPECT_EQ(sim_.JoinFamily("switch3", kSwitchIeee, 0x1A2B), -904) << "not open for joining";
    EXPECT_EQ(sim_.JoinFamily("lamp"), -201);
    OpenForJoining();
    // A switch3 join yields seven frames in a fixed order. The three simple-descriptor frames
    // differ only in endpoint, 01 to 03, one for each endpoint.
    ASSERT_EQ(sim_.JoinFamily("switch3", kSwitchIeee, 0x1A2B), 0);
    EXPECT_EQ(Frames(), (std::vector<std::string>{
                            "<zvsper-uJoinedNotify>{1a2b:00158D0000A1B2C3:0000:1}",
                            "<zvsper-uActiveEpsAck>{00:1a2b:0004010203f2}",
                            "<zvsper-uSimpleDespAck>{00:1a2b:01:0104:0100:000a00000003000400050006:00020019}",
                            "<zvsper-uSimpleDespAck>{00:1a2b:02:0104:0100:000a00000003000400050006:00020019}",
                            "<zvsper-uSimpleDespAck>{00:1a2b:03:0104:0100:000a00000003000400050006:00020019}",
                            "<zvsper-uNodeDespAck>{00:1a2b:01:1286}",
                            "<zvsper-uDevAnnounceNotify>{1a2b:00158D0000A1B2C3:8e}",
                        }));

    // A sleepy sensor: end device, capability 0x80, one endpoint.
    ASSERT_EQ(sim_.JoinFamily("water", kWaterIeee, 0x2B3C), 0);
    // The water sensor has one endpoint, so it yields five frames instead of seven. The joined
    // frame at index 0 is not checked.
    std::vector<std::string> water = Frames();
    ASSERT_EQ(water.size(), 5u);
    EXPECT_EQ(water[1], "<zvsper-uActiveEpsAck>{00:2b3c:000101}");
    EXPECT_EQ(water[2], "<zvsper-uSimpleDespAck>{00:2b3c:01:0104:0402:0006000000010500:0000}");
    EXPECT_EQ(water[3], "<zvsper-uNodeDespAck>{00:2b3c:02:1286}");
    EXPECT_EQ(water[4], "<zvsper-uDevAnnounceNotify>{2b3c:00158D0000D4E5F6:80}");
}

TEST_F(ZcbSimFamiliesTest, AddressesAreDrawnWithoutClashesAndARejoinReplaces)
{
    OpenForJoining();
    // All 20 plugs pass IEEE 0 and short 0, so the simulator draws both values; the nested loop
    // then compares every pair, 190 comparisons.
    std::vector<SimDevice> joined(20);
    for (SimDevice &device : joined)
        ASSERT_EQ(sim_.JoinFamily("plug", 0, 0, &device), 0);
    for (size_t i = 0; i < joined.size(); ++i)
    {
        EXPECT_NE(joined[i].ieee, 0u);
        EXPECT_NE(joined[i].short_addr, 0u);
        // Drawn short addresses are never 0, the coordinator's address in the look-up test, and
        // stay below 0xFFF8.
        EXPECT_LT(joined[i].short_addr, 0xFFF8);
        for (size_t j = 0; j < i; ++j)
        {
            EXPECT_NE(joined[i].ieee, joined[j].ieee);
            EXPECT_NE(joined[i].short_addr, joined[j].short_addr);
        }
    }
    // A short address another device holds is not taken; the same IEEE address rejoins.
    SimDevice clash;
    // Asking for a short address another device holds still joins, but under a different address.
    ASSERT_EQ(sim_.JoinFamily("siren", kSwitchIeee, joined[0].short_addr, &clash), 0);
    EXPECT_NE(clash.short_addr, joined[0].short_addr);
    SimDevice again;
    // The same IEEE joining again takes the new short address and replaces the earlier entry, so
    // the count is 20 plugs + 1 siren = 21, not 22.
    ASSERT_EQ(sim_.JoinFamily("siren", kSwitchIeee, 0x4444, &again), 0);
    EXPECT_EQ(again.short_addr, 0x4444);
    EXPECT_EQ(sim_.Devices().size(), 21u);
}

TEST_F(ZcbSimFamiliesTest, AttributeReadsAnswerFromProfileStateAndConfiguration)
{
    SimDevice water;
    // Added directly with MakeDevice and AddDevice, with no join, so no permit join is needed and
    // no frames arrive.
    ASSERT_TRUE(sim_.MakeDevice("water", water));
    water.ieee       = kWaterIeee;
    water.short_addr = 0x2B3C;
    water.attributes.push_back({1, 0x0001, 0x0021, 0x20, {0xC8}}); // battery 100 %
    sim_.AddDevice(water);
    struct Case
    {
        const char *request; // short:ep:cluster:direction:mfg:ids
        const char *answer;
    };
    const Case cases[] = {
        // Model identifier (a character string: its length byte first) and power source.
        {"2b3c:01:0000:01:0000:000200050007", "00:2b3c:01:0000:01:0000:001200050042085a565753303530310007003003"},
        // The zone state from the family's state; an attribute it lacks is 0x86.
        {"2b3c:01:0500:01:0000:0002000000ff", "00:2b3c:01:0500:01:0000:0008000000300100ff86"},
        // A configured value.
        {"2b3c:01:0001:01:0000:00010021", "00:2b3c:01:0001:01:0000:000500210020c8"},
        // Endpoint 0: the endpoint that serves the cluster answers.
        {"2b3c:00:0500:01:0000:00010000", "00:2b3c:01:0500:01:0000:00050000003001"},
        // No such device, or a request that cannot be read: no answer.
        {"7777:01:0000:01:0000:00010005", ""},
        {"2b3c:01:0000:01:0000:0002000500", ""},
    };
    // Each answer is compared whole; "" means Ask got no answer within its timeout.
    for (const Case &c : cases)
        EXPECT_EQ(Ask(kZcbMsg_dReadAttrReq, c.request), c.answer) << c.request;
}

TEST_F(ZcbSimFamiliesTest, CoordinatorLooksUpAddresses)
{
    SimDevice child, far;
    ASSERT_TRUE(sim_.MakeDevice("switch3", child));
    child.ieee       = kSwitchIeee;
    child.short_addr = 0x1A2B;
    sim_.AddDevice(child);
    ASSERT_TRUE(sim_.MakeDevice("water", far));
    far.ieee       = kWaterIeee;
    far.short_addr = 0x2B3C;
    // Marked as not a direct child, so the child-record request answers it with status 81, the
    // same status as an unknown address.
    far.child      = false;
    sim_.AddDevice(far);
    const uint32_t child_req = zcbsim::kSimMsg_dChildRecordReq, ieee_req = zcbsim::kSimMsg_dIeeeAddrReq;
    EXPECT_EQ(Ask(child_req, "00:1a2b:0000000000000000"), "00:00:1a2b:00158D0000A1B2C3");
    EXPECT_EQ(Ask(child_req, "00:2b3c:0000000000000000").substr(0, 3), "81:") << "not a direct child";
    EXPECT_EQ(Ask(child_req, "00:7777:0000000000000000").substr(0, 3), "81:");
    EXPECT_EQ(Ask(ieee_req, "2b3c"), "00:00158D0000D4E5F6");
    // Short address 0000 is answered with the coordinator's own IEEE address, not a device's.
    EXPECT_EQ(Ask(ieee_req, "0000"), "00:00124B0001C0FFEE") << "the coordinator itself";
    EXPECT_EQ(Ask(ieee_req, "7777"), "81:0000000000000000");
    // From here on, answers to the child-record request carry status C2 instead of 00.
    sim_.SetAnswerStatus(child_req, 0xC2);
    EXPECT_EQ(Ask(child_req, "00:1a2b:0000000000000000").substr(0, 3), "c2:") << "refusing";
    // Withholding answers makes Ask time out and return "".
    sim_.SetWithholdAnswersFor(ieee_req, true);
    EXPECT_EQ(Ask(ieee_req, "1a2b"), "") << "silent";
}

TEST_F(ZcbSimFamiliesTest, SirenAcceptsStartWarningAndWaterReportsItsZone)
{
    OpenForJoining();
    SimDevice siren, water;
    ASSERT_EQ(sim_.JoinFamily("siren", kSwitchIeee, 0x1A2B, &siren), 0);
    ASSERT_EQ(sim_.JoinFamily("water", kWaterIeee, 0x2B3C, &water), 0);
    // Discards the join frames, so the zone check below sees only the frame the zone change
    // produces.
    Frames();

    // Start warning: mode 1, strobe, duration 0x00B4 (least significant byte first).
    EXPECT_EQ(Ask(kZcbMsg_dClusterCmdReq, "1a2b:01:0502:0000:00:01:00:000514b4000000:00"), "00:1a2b:01:0502");
    // The siren copy was filled at join time; reading it again picks up the state the warning
    // changed.
    ASSERT_TRUE(sim_.FindDeviceByIeee(kSwitchIeee, siren));
    // std::get throws if the family state held is not a SirenState.
    const auto &state = std::get<zcbsim::SirenState>(siren.state);
    EXPECT_EQ(state.warnings, 1u);
    EXPECT_EQ(state.last_mode, 1);
    // Duration bytes b4 00, least significant first, give 0x00B4 = 180.
    EXPECT_EQ(state.last_duration, 180);
    EXPECT_EQ(Ask(kZcbMsg_dClusterCmdReq, "2b3c:01:0006:0000:00:01:01:0000:00"), "") << "no such command: no answer";

    // The zone change arrives as one unsolicited cluster-command frame, not as an answer.
    EXPECT_EQ(zcbsim::SendZoneStatusChange(sim_, kWaterIeee, 0x0001), 0);
    EXPECT_EQ(Frames(), (std::vector<std::string>{"<zvsper-uClusterCmdNotify>{2b3c:01:01:0500:0000:01:01:00:0006010000150000}"}));
    EXPECT_EQ(zcbsim::SendZoneStatusChange(sim_, kSwitchIeee, 0x0001), -201) << "not a water sensor";
    // IEEE 42 belongs to no device, which gives -900.
    EXPECT_EQ(zcbsim::SendZoneStatusChange(sim_, 42, 0x0001), -900);
}

TEST_F(ZcbSimFamiliesTest, ProgramCommands)
{
    struct Step
    {
        const char              *line;
        const char              *reply_start;
        // An empty string only counts a frame; its text is not checked.
        std::vector<std::string> frames; // what the gateway then receives (tags only)
    };
    // Steps run in order on one simulator. The announce moves the switch to 5e5e, so "zone 5e5e"
    // then fails, the first leave works and the second fails, and "devices" lists only the water
    // sensor.
    OpenForJoining();
    const Step steps[] = {
        {"join switch3 00158D0000A1B2C3 1a2b", "ok joined 1a2b 00158D0000A1B2C3 switch3 ZVSW0301\n",
         {"<zvsper-uJoinedNotify>", "<zvsper-uActiveEpsAck>", "<zvsper-uSimpleDespAck>", "<zvsper-uSimpleDespAck>",
          "<zvsper-uSimpleDespAck>", "<zvsper-uNodeDespAck>", "<zvsper-uDevAnnounceNotify>"}},
        {"join water 00158D0000D4E5F6 2b3c", "ok joined 2b3c", {"", "", "", "", ""}},
        {"announce 00158D0000A1B2C3 5e5e", "ok announced 5e5e 00158D0000A1B2C3 switch3", {"<zvsper-uDevAnnounceNotify>"}},
        {"zone 2b3c 1", "ok zone status 0001 from 2b3c", {"<zvsper-uClusterCmdNotify>"}},
        {"zone 5e5e 1", "error: not a water sensor", {}},
        {"leave 5e5e", "ok left 5e5e 00158D0000A1B2C3 switch3", {"<zvsper-uLeavedNotify>"}},
        {"leave 5e5e", "error: no device 5e5e", {}},
        {"join lamp",
         "error: unknown family 'lamp' (families: switch3 plug water sos motion smoke gas contact env-lux env-air "
         "siren generic stranger dimmer3 ttsdimmer colorlight colorlight1 hvac-aio hvac-panel doorlock "
         "curtain2 curtain1 curtainmotor gasvalve watervalve scenepanel3 acgateway freshairgateway "
         "breakergateway)",
         {}},
        {"join plug 123", "error: IEEE address must be 16 hex digits", {}},
        {"join plug 00158D0000000001 fff8", "error: short address must be", {}},
        {"devices", "ok 1 device(s)\n2b3c 00158D0000D4E5F6 water ZVWS0501\n", {}},
        {"  # a comment", "", {}},
        {"dance", "error: unknown command 'dance'", {}},
    };
    for (const Step &s : steps)
    {
        // Only the first reply_start-length characters of the reply are compared. An empty
        // reply_start, as for the comment line, matches any reply, so that step only checks that
        // no frame came.
        std::string reply = zcbsim::RunControlLine(sim_, s.line);
        EXPECT_EQ(reply.substr(0, std::string(s.reply_start).size()), s.reply_start) << s.line << "\n" << reply;
        std::vector<std::string> frames = Frames();
        ASSERT_EQ(frames.size(), s.frames.size()) << s.line;
        for (size_t i = 0; i < frames.size(); ++i)
        {
            // Compares the start of the frame, since the expected entries carry only tags.
            if (!s.frames[i].empty())
            {
                EXPECT_EQ(frames[i].substr(0, s.frames[i].size()), s.frames[i]) << s.line;
            }
        }
    }
    // What a device holds shows in the list.
    sim_.UpdateDevice(kWaterIeee, [](SimDevice &d) {
        d.bindings.push_back({1, 0x0500, 0x00124B0001C0FFEEULL, 1});
        d.groups.push_back({1, 0x00F1});
        d.scenes.push_back({1, 0x00F1, 0xF1, {}});
    });
    EXPECT_EQ(zcbsim::RunControlLine(sim_, "devices"),
              "ok 1 device(s)\n2b3c 00158D0000D4E5F6 water ZVWS0501\n"
              "  binding ep 1 cluster 0500 -> 00124B0001C0FFEE ep 1\n"
              "  group ep 1 group 00f1\n"
              "  scene ep 1 group 00f1 scene f1\n");
    // Closed again: nobody can join.
    EXPECT_EQ(Ask(kZcbMsg_dPermitJoinOffReq, "").substr(0, 2), "00");
    // After permit join off, a join is refused with a message, which a prefix of 40 characters
    // checks.
    EXPECT_EQ(zcbsim::RunControlLine(sim_, "join plug").substr(0, 40), "error: the network is not open for joini");
}

} // namespace
