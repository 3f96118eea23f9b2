// The simulated switch and plug on the wire, on driven time, in process, seen through
// the gateway's own message driver and frame parser: On/Off commands answered and then
// reported with a fresh ZCL transaction number, refusals and silence, the private
// cluster (status layouts, no-disturb, meter reset, other opcodes and channels),
// attribute writes, devices waiting for the network to open, and the zcb-sim program's
// commands that make a device act by itself.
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

using zcbsim::SimAnswerRule;
using zcbsim::SimDevice;

// The simulator is told apart by these IEEE addresses, and Device() looks the two devices up again
// by them. Requests address the devices by the short addresses set in SetUp, 0x1A2B and 0x5E6F,
// which appear in the strings as "1a2b" and "5e6f".
constexpr uint64_t kSwitchIeee = 0x00158D0000A1B2C3ULL;
constexpr uint64_t kPlugIeee   = 0x00158D0000C0FFEEULL;

// Every test starts from the same two devices: a switch with relays {1, 0, 1} and no-disturb 0,
// and a plug with energy 123456 and power 100. The expected answers and frames below are built on
// those values.
class RelayFamiliesTest : public SimFramesFixture
{
protected:
    void SetUp() override
    {
        SimFramesFixture::SetUp();
        // When the base fixture's SetUp fails fatally, no devices are added to a simulator that
        // did not start.
        if (HasFatalFailure())
            return;
        // A three-gang switch (gangs 1 and 3 on) and a plug (meter 123456, 100 W).
        SimDevice device;
        ASSERT_TRUE(sim_.MakeDevice("switch3", device));
        device.ieee                                   = kSwitchIeee;
        device.short_addr                             = 0x1A2B;
        // on_off holds one byte per gang, and index 0 is endpoint 1. A traced example: the first
        // case switches endpoint 2 on, which turns {1, 0, 1} into {1, 1, 1}.
        std::get<zcbsim::SwitchState>(device.state).on_off = {1, 0, 1};
        sim_.AddDevice(device);
        // The same SimDevice object is filled again by MakeDevice, this time as a plug, after the
        // switch was added. Only the fields set below differ from the plug kind's defaults.
        ASSERT_TRUE(sim_.MakeDevice("plug", device));
        device.ieee       = kPlugIeee;
        device.short_addr = 0x5E6F;
        auto &plug        = std::get<zcbsim::PlugState>(device.state);
        // 123456 is 0x01E240 and 100 is 0x0064, which is why "01e240" and "0064" appear in the
        // plug's status and meter frames.
        plug.energy       = 123456;
        plug.power        = 100;
        sim_.AddDevice(device);
    }

    // Relays and Plug read the device afresh from the simulator on each call, so a check made
    // after an Ask sees the state that the request left behind.
    std::vector<uint8_t> Relays() { return std::get<zcbsim::SwitchState>(Device(kSwitchIeee).state).on_off; }
    zcbsim::PlugState    Plug() { return std::get<zcbsim::PlugState>(Device(kPlugIeee).state); }
    SimDevice            Device(uint64_t ieee)
    {
        SimDevice device;
        // EXPECT rather than ASSERT, because a function that returns a value cannot use ASSERT.
        // When the lookup fails, the default SimDevice is returned and the failure is still
        // recorded.
        EXPECT_TRUE(sim_.FindDeviceByIeee(ieee, device));
        return device;
    }

    LogCapture log_{8};
};

TEST_F(RelayFamiliesTest, OnOffIsAnsweredThenReportedWithAFreshTransactionNumber)
{
    struct Case
    {
        const char              *label;
        SimAnswerRule            rule;
        // The fields up to "command" address the device's endpoint and cluster. The payload "0000"
        // is an empty byte array, its two-byte length being zero.
        const char              *request; // short:ep:cluster:0000:00:01:command:payload:delivery
        // The answer is status:short:endpoint:cluster, and an empty string means nothing was
        // heard. The statuses seen are 00 (done), 86 (no relay there), 81 (unknown command), or
        // the status a rule imposes.
        const char              *answer;
        std::vector<uint8_t>     relays; // afterwards
        // The last field of a report is the ZCL transaction number. The switch counts 00, 01 and
        // 02 over its three reports, while the plug starts its own count at 00, so the number is
        // kept per device.
        std::vector<std::string> reports;
    };
    // The cases run in order on the same devices, so each expected relay vector carries over the
    // one before. For example, "toggle" on endpoint 1 finds 1 left by setup and leaves 0, and
    // "off" then finds 0 and still reports.
    const Case cases[] = {
        {"on", {}, "1a2b:02:0006:0000:00:01:01:0000:00", "00:1a2b:02:0006", {1, 1, 1},
         {"<zvsper-uAttrReport>{1a2b:02:0006:01:0000:000400001001:00}"}},
        {"toggle", {}, "1a2b:01:0006:0000:00:01:02:0000:00", "00:1a2b:01:0006", {0, 1, 1},
         {"<zvsper-uAttrReport>{1a2b:01:0006:01:0000:000400001000:01}"}},
        {"off, already off: reported all the same", {}, "1a2b:01:0006:0000:00:01:00:0000:00", "00:1a2b:01:0006",
         {0, 1, 1}, {"<zvsper-uAttrReport>{1a2b:01:0006:01:0000:000400001000:02}"}},
        {"an endpoint without a relay", {}, "1a2b:04:0006:0000:00:01:01:0000:00", "86:1a2b:04:0006", {0, 1, 1}, {}},
        {"the green power endpoint", {}, "1a2b:f2:0006:0000:00:01:01:0000:00", "86:1a2b:f2:0006", {0, 1, 1}, {}},
        {"no such On/Off command", {}, "1a2b:01:0006:0000:00:01:05:0000:00", "81:1a2b:01:0006", {0, 1, 1}, {}},
        {"refused by rule", {0x86, std::nullopt, false}, "1a2b:01:0006:0000:00:01:01:0000:00", "86:1a2b:01:0006",
         {0, 1, 1}, {}},
        {"silent", {std::nullopt, std::nullopt, true}, "1a2b:01:0006:0000:00:01:01:0000:00", "", {0, 1, 1}, {}},
        {"another cluster: not the switch's", {}, "1a2b:01:0008:0000:00:01:00:0005ff00000000:00", "", {0, 1, 1}, {}},
        {"the plug's relay", {}, "5e6f:01:0006:0000:00:01:01:0000:00", "00:5e6f:01:0006", {0, 1, 1},
         {"<zvsper-uAttrReport>{5e6f:01:0006:01:0000:000400001001:00}"}},
        {"the plug has one", {}, "5e6f:02:0006:0000:00:01:01:0000:00", "86:5e6f:02:0006", {0, 1, 1}, {}},
    };
    for (const Case &c : cases)
    {
        // The rule is set again on both devices for every case, so a refusing or silent rule from
        // one case cannot affect the next.
        for (uint64_t ieee : {kSwitchIeee, kPlugIeee})
            ASSERT_TRUE(sim_.SetDeviceRule(ieee, kZcbMsg_dClusterCmdReq, c.rule));
        EXPECT_EQ(Ask(kZcbMsg_dClusterCmdReq, c.request), c.answer) << c.label;
        // Frames(30) collects only the first 30 ms of driven time. Because the report is due at 50
        // ms, it must show up only in the following Frames() call.
        EXPECT_TRUE(Frames(30).empty()) << c.label << ": the report follows 50 ms after the command";
        EXPECT_EQ(Frames(), c.reports) << c.label;
        EXPECT_EQ(Relays(), c.relays) << c.label;
    }
    // The plug has a single relay value, and it was switched on by "the plug's relay" case.
    EXPECT_EQ(Plug().on_off, 1);

    // The delay is the device's own; answers withheld on the link: nothing heard.
    sim_.UpdateDevice(kSwitchIeee, [](SimDevice &d) { d.report_delay_ms = 0; });
    // With the delay at zero, the report fits within Frames(10). Its transaction number, 03,
    // continues the switch's count after the three reports above.
    ASSERT_TRUE(sim_.SetDeviceRule(kSwitchIeee, kZcbMsg_dClusterCmdReq, {}));
    EXPECT_EQ(Ask(kZcbMsg_dClusterCmdReq, "1a2b:03:0006:0000:00:01:00:0000:00"), "00:1a2b:03:0006");
    EXPECT_EQ(Frames(10), std::vector<std::string>{"<zvsper-uAttrReport>{1a2b:03:0006:01:0000:000400001000:03}"});
    sim_.SetWithholdAnswersFor(kZcbMsg_dClusterCmdReq, true);
    EXPECT_EQ(Ask(kZcbMsg_dClusterCmdReq, "1a2b:03:0006:0000:00:01:01:0000:00"), "");
    EXPECT_TRUE(Frames().empty());
    // Gang 3 was switched off by the answered request. The withheld On that followed left it off,
    // so the device state shows no trace of that request either.
    EXPECT_EQ(Relays(), (std::vector<uint8_t>{0, 1, 0}));
}

// The status answer's data is a length, a leading 00, one byte per gang in the layout and the
// no-disturb flag last. For the setup switch that gives 0005 with 00 01 00 01 00.
TEST_F(RelayFamiliesTest, PrivateClusterStatusNoDisturbAndMeterReset)
{
    // A two-gang switch in the three-gang layout, and one in the four-gang layout.
    SimDevice two, four;
    ASSERT_TRUE(sim_.MakeDevice("switch3", two));
    two.ieee       = 0x00158D0000000002ULL;
    two.short_addr = 0x0002;
    // Cutting the endpoints to two, while keeping the three-gang layout, leaves the third gang
    // slot to be reported as ff.
    two.endpoints.resize(2);
    std::get<zcbsim::SwitchState>(two.state).on_off = {0, 1};
    sim_.AddDevice(two);
    ASSERT_TRUE(sim_.MakeDevice("switch3", four));
    four.ieee       = 0x00158D0000000004ULL;
    four.short_addr = 0x0004;
    // A fourth endpoint is made by copying the third one and renumbering it 4. status_gangs = 4
    // selects the six-byte layout: 00, then 01 01 00 01, then the flag 01.
    four.endpoints.insert(four.endpoints.begin() + 3, four.endpoints[2]);
    four.endpoints[3].id = 4;
    auto &gangs          = std::get<zcbsim::SwitchState>(four.state);
    gangs.on_off         = {1, 1, 0, 1};
    gangs.status_gangs   = 4;
    gangs.no_disturb     = 1;
    sim_.AddDevice(four);

    struct Case
    {
        const char *label;
        // The id is the field sent as ffffffff in every case. The channel and opcode choose the
        // operation, and the data is a two-byte length followed by its bytes.
        const char *request; // short:id:channel:opcode:data
        // Throughout these cases the outer status stays 00. Acceptance is given by the single data
        // byte instead: 000100 means accepted and 000101 means refused.
        const char *answer;  // status:short:channel:opcode:data
    };
    // These cases also run in order. "no-disturb on" sets the flag, the next status shows it, and
    // the two refused no-disturb requests then leave it at 1, which is checked after the loop.
    const Case cases[] = {
        {"switch status", "1a2b:ffffffff:01:00:000100", "00:1a2b:01:00:00050001000100"},
        {"a missing gang is ff", "0002:ffffffff:01:00:000100", "00:0002:01:00:0005000001ff00"},
        {"four-gang layout", "0004:ffffffff:01:00:000100", "00:0004:01:00:0006000101000101"},
        {"plug status: low four energy bytes, power, flag last", "5e6f:ffffffff:01:00:000100",
         "00:5e6f:01:00:000b000000 01e240 0064 0000 00"},
        {"no-disturb on", "1a2b:ffffffff:01:fe:000101", "00:1a2b:01:fe:000100"},
        {"the flag shows in the status", "1a2b:ffffffff:01:00:000100", "00:1a2b:01:00:00050001000101"},
        {"no-disturb 2 is refused", "1a2b:ffffffff:01:fe:000102", "00:1a2b:01:fe:000101"},
        {"no-disturb without data", "1a2b:ffffffff:01:fe:0000", "00:1a2b:01:fe:000101"},
        {"a switch has no meter", "1a2b:ffffffff:01:01:0000", "00:1a2b:01:01:000101"},
        {"another opcode", "5e6f:ffffffff:01:77:0000", "00:5e6f:01:77:000101"},
        {"another channel", "5e6f:ffffffff:02:00:000100", "00:5e6f:02:00:000101"},
        {"the join notice is a broadcast nobody answers", "ffff:ffffffff:00:ff:000178", ""},
    };
    for (const Case &c : cases)
    {
        std::string expected = c.answer;
        // The spaces in the expected answers only make them easier to read and are removed before
        // comparing.
        std::erase(expected, ' ');
        EXPECT_EQ(Ask(kZcbMsg_dOodCmdReq, c.request), expected) << c.label;
    }
    EXPECT_EQ(std::get<zcbsim::SwitchState>(Device(kSwitchIeee).state).no_disturb, 1);
    // No request here, including the broadcast join notice, made any device send a frame.
    EXPECT_TRUE(Frames().empty());

    // The meter reset: answered, then the energy 0 reported.
    EXPECT_EQ(Ask(kZcbMsg_dOodCmdReq, "5e6f:ffffffff:01:01:0000"), "00:5e6f:01:01:000100");
    // The reset answers 000100 and zeroes the energy. The report that follows is on the metering
    // cluster 0702, with the plug's first transaction number, 00.
    EXPECT_EQ(Plug().energy, 0u);
    EXPECT_EQ(Frames(), std::vector<std::string>{"<zvsper-uAttrReport>{5e6f:01:0702:01:0000:0009000025000000000000:00}"});
    // A device refusing the request as a whole changes nothing.
    ASSERT_TRUE(sim_.SetDeviceRule(kSwitchIeee, kZcbMsg_dOodCmdReq, {0x01, std::nullopt, false}));
    // A status set by a rule replaces the whole answer, so the outer status becomes 01 and the
    // data shows a refusal. The no-disturb value of 1 set earlier is kept.
    EXPECT_EQ(Ask(kZcbMsg_dOodCmdReq, "1a2b:ffffffff:01:fe:000100"), "01:1a2b:01:fe:000101");
    EXPECT_EQ(std::get<zcbsim::SwitchState>(Device(kSwitchIeee).state).no_disturb, 1);
}

TEST_F(RelayFamiliesTest, AttributeReadsAndWrites)
{
    struct Case
    {
        uint32_t    request_id;
        const char *request;
        const char *answer;
    };
    // The cases run in order on the same switch. The write that sets 100c to 01 is followed by a
    // read that shows 01, and the write refusals after it change nothing.
    const Case cases[] = {
        // The relays, the flag on any endpoint (no descriptor lists the private cluster).
        {kZcbMsg_dReadAttrReq, "1a2b:03:0006:01:0000:00010000", "00:1a2b:03:0006:01:0000:00050000001001"},
        {kZcbMsg_dReadAttrReq, "1a2b:02:fcc0:01:0000:0001100c", "00:1a2b:02:fcc0:01:0000:0005100c002000"},
        {kZcbMsg_dReadAttrReq, "5e6f:01:0702:01:0000:00010000",
         "00:5e6f:01:0702:01:0000:000a0000002500000001e240"},
        {kZcbMsg_dReadAttrReq, "5e6f:01:0b04:01:0000:0001050b", "00:5e6f:01:0b04:01:0000:0006050b00290064"},
        {kZcbMsg_dReadAttrReq, "5e6f:01:0b04:01:0000:00010505", "00:5e6f:01:0b04:01:0000:0003050586"},
        // The flag is written; a relay is read-only; an unknown attribute unsupported.
        {kZcbMsg_dWriteAttrReq, "1a2b:01:fcc0:01:0000:0004100c2001", "00:1a2b:01:fcc0:01:0000"},
        {kZcbMsg_dReadAttrReq, "1a2b:01:fcc0:01:0000:0001100c", "00:1a2b:01:fcc0:01:0000:0005100c002001"},
        {kZcbMsg_dWriteAttrReq, "1a2b:01:0006:01:0000:00040000 1001", "88:1a2b:01:0006:01:0000"},
        {kZcbMsg_dWriteAttrReq, "1a2b:01:0006:01:0000:00044001 2001", "86:1a2b:01:0006:01:0000"},
        {kZcbMsg_dWriteAttrReq, "1a2b:01:fcc0:01:0000:0004100c 2002", "87:1a2b:01:fcc0:01:0000"},
        {kZcbMsg_dWriteAttrReq, "1a2b:01:fcc0:01:0000:0004100c 1001", "8d:1a2b:01:fcc0:01:0000"},
        {kZcbMsg_dWriteAttrReq, "1a2b:01:fcc0:01:0000:0003100c20", "80:1a2b:01:fcc0:01:0000"},
    };
    for (const Case &c : cases)
    {
        std::string request = c.request;
        // The spaces in the requests only separate the id from the value for reading and are
        // removed before sending.
        std::erase(request, ' ');
        EXPECT_EQ(Ask(c.request_id, request), c.answer) << c.request;
    }
    // The relays are still as they were after setup, because the write to a relay was refused. The
    // flag is 1 from the one write that was accepted.
    EXPECT_EQ(Relays(), (std::vector<uint8_t>{1, 0, 1}));
    EXPECT_EQ(std::get<zcbsim::SwitchState>(Device(kSwitchIeee).state).no_disturb, 1);
    // A read the device refuses carries no values.
    ASSERT_TRUE(sim_.SetDeviceRule(kPlugIeee, kZcbMsg_dReadAttrReq, {0x86, std::nullopt, false}));
    // A refused read answers with the rule's status and an empty record list, 0000.
    EXPECT_EQ(Ask(kZcbMsg_dReadAttrReq, "5e6f:01:0006:01:0000:00010000"), "86:5e6f:01:0006:01:0000:0000");
}

TEST_F(RelayFamiliesTest, DevicesWaitingForTheNetworkToOpenJoinAfterItsAnswer)
{
    SimDevice waiting;
    ASSERT_TRUE(sim_.MakeDevice("plug", waiting));
    waiting.ieee = 0x00158D0000000201ULL;
    // JoinWhenOpened keeps the device until the network is opened. The same device with product
    // type "lamp" is refused with -201. No frame is sent before the open.
    ASSERT_EQ(sim_.JoinWhenOpened(waiting), 0);
    waiting.product_type = "lamp";
    EXPECT_EQ(sim_.JoinWhenOpened(waiting), -201);
    EXPECT_TRUE(Frames().empty());

    EXPECT_EQ(Ask(kZcbMsg_dPermitJoinOnReq, "").substr(0, 2), "00");
    // The five frames come from the one waiting plug. The first is the joined notice, which
    // carries its IEEE address, and the last is the device announce.
    std::vector<std::string> frames = Frames();
    ASSERT_EQ(frames.size(), 5u);
    EXPECT_EQ(frames[0].find("<zvsper-uJoinedNotify>{"), 0u);
    EXPECT_NE(frames[0].find(":00158D0000000201:"), std::string::npos);
    EXPECT_EQ(frames[4].find("<zvsper-uDevAnnounceNotify>{"), 0u);

    // Once: opened again, nobody else joins.
    EXPECT_EQ(Ask(kZcbMsg_dPermitJoinOnReq, "").substr(0, 2), "00");
    // The waiting list is used up by the first open, so a second permit-join answer brings no
    // joins.
    EXPECT_TRUE(Frames().empty());
}

TEST_F(RelayFamiliesTest, ProgramCommandsMakeADeviceAct)
{
    struct Step
    {
        const char              *line;
        const char              *reply_start;
        std::vector<std::string> frames;
    };
    // The steps run in order on the same devices. "repeat DEVICE N" resends the N-th last report:
    // after the reports numbered 00 and 01, N = 1 (the default) resends 01 and N = 2 resends 00. N
    // = 3 finds nothing, and N = 9 is outside the range that usage allows.
    const Step steps[] = {
        {"repeat 1a2b", "error: no such report sent yet: 1a2b", {}},
        {"press 1a2b 2", "ok ep 2 on reported from 1a2b 00158D0000A1B2C3 switch3",
         {"<zvsper-uAttrReport>{1a2b:02:0006:01:0000:000400001001:00}"}},
        {"onoff 00158D0000A1B2C3 2 1", "ok ep 2 on reported",
         {"<zvsper-uAttrReport>{1a2b:02:0006:01:0000:000400001001:01}"}},
        {"repeat 1a2b", "ok report 01 again", {"<zvsper-uAttrReport>{1a2b:02:0006:01:0000:000400001001:01}"}},
        {"repeat 1a2b 2", "ok report 00 again", {"<zvsper-uAttrReport>{1a2b:02:0006:01:0000:000400001001:00}"}},
        {"repeat 1a2b 3", "error: no such report sent yet", {}},
        {"repeat 1a2b 9", "error: usage: repeat DEVICE [N]", {}},
        {"state 1a2b", "ok state of 1a2b 00158D0000A1B2C3 switch3 ZVSW0301\n  relays 1:on 2:on 3:on, no-disturb 0\n",
         {}},
        {"press 1a2b 4", "error: no relay on that endpoint: 1a2b", {}},
        {"onoff 1a2b 2 7", "error: EP is an endpoint number, the value 0 or 1", {}},
        {"status 1a2b", "ok private status from 1a2b", {"<zvsper-uOodCmdReq>{1a2b:ffffffff:01:00:00050001010100:01}"}},
        {"refresh 1a2b", "ok refresh request", {"<zvsper-uOodCmdReq>{1a2b:ffffffff:01:cd:0000:01}"}},
        {"energy 5e6f 123456", "ok energy 123456 reported from 5e6f",
         {"<zvsper-uAttrReport>{5e6f:01:0702:01:0000:0009000025000000 01e240:00}"}},
        {"power 5e6f -200", "ok power -200 reported", {"<zvsper-uAttrReport>{5e6f:01:0b04:01:0000:0005050b29ff38:01}"}},
        {"overload 5e6f 1", "ok overload 0001 from 5e6f", {"<zvsper-uOodCmdReq>{5e6f:ffffffff:01:03:00020001:01}"}},
        {"status 5e6f", "ok private status",
         {"<zvsper-uOodCmdReq>{5e6f:ffffffff:01:00:000b000000 01e240 ff38 0000 00:01}"}},
        {"energy 1a2b 5", "error: not a plug: 1a2b", {}},
        {"energy 5e6f 281474976710656", "error: RAW is 0 to", {}},
        {"power 5e6f 40000", "error: W is -32768 to 32767", {}},
        {"answer 1a2b command silent", "ok command answered silent by 1a2b", {}},
        {"answer 1a2b read 86", "ok read answered 86", {}},
        {"answer 1a2b fly silent", "error: REQUEST is one of", {}},
        {"answer 1a2b read loud", "error: HOW is normal, silent or a status", {}},
        {"status 7777", "error: no device 7777", {}},
    };
    for (const Step &s : steps)
    {
        // Only the start of each reply is compared, because the full text goes on, as in the error
        // listing the allowed values. The whole reply is printed when a step fails.
        std::string reply = zcbsim::RunControlLine(sim_, s.line);
        EXPECT_EQ(reply.substr(0, std::string(s.reply_start).size()), s.reply_start) << s.line << "\n" << reply;
        std::vector<std::string> expected = s.frames;
        for (std::string &frame : expected)
            std::erase(frame, ' ');
        EXPECT_EQ(Frames(), expected) << s.line;
    }
    // "overload 5e6f 1" set the overload flag. "energy 5e6f 123456" set the energy back to its
    // setup value, while "power 5e6f -200" put ff38, the 16-bit two's complement of -200, into the
    // later status frame.
    EXPECT_EQ(Plug().overload, 1);
    EXPECT_EQ(Plug().energy, 123456u);
    // The rules the commands set are the device's.
    EXPECT_EQ(Ask(kZcbMsg_dClusterCmdReq, "1a2b:01:0006:0000:00:01:00:0000:00"), "");
    // The "command silent" rule leaves the Off above unanswered, and the "read 86" rule refuses
    // this read with an empty record list. "answer 1a2b read normal" then brings back the normal
    // answer, which shows the relay still on.
    EXPECT_EQ(Ask(kZcbMsg_dReadAttrReq, "1a2b:01:0006:01:0000:00010000"), "86:1a2b:01:0006:01:0000:0000");
    EXPECT_EQ(zcbsim::RunControlLine(sim_, "answer 1a2b read normal").substr(0, 2), "ok");
    EXPECT_EQ(Ask(kZcbMsg_dReadAttrReq, "1a2b:01:0006:01:0000:00010000"), "00:1a2b:01:0006:01:0000:00050000001001");
}

} // namespace
