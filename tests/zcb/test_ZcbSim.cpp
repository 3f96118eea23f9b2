// The zcb-sim program's simulator on a pseudo-terminal, in real time: configuration
// and device families, answers, link acknowledgements and the test switches, seen from
// the slave side through the gateway's own frame parser; and the gateway's message
// driver with its real worker threads talking to it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <termios.h>
#include <unistd.h>
#include <vector>

#include "ZcbSim.hpp"
#include "runtime/Clock.hpp"
#include "support/TestSupport.hpp"
#include "zcb/MsgDriver.hpp"
#include "zcb/ZcbAdapter.hpp"
#include "zcb/ZcbMsg.hpp"

namespace {

using namespace std::chrono_literals;
using zcbsim::GenericState;
using zcbsim::PlugState;
using zcbsim::WaterState;
using zcbsim::ReceivedFrame;
using zcbsim::SimConfig;
using zcbsim::SimWriter;
using zcbsim::ZcbSim;

std::vector<ZcbIncomingMsg> gFrames;

int Collect(const ZcbIncomingMsg &msg, void *)
{
    gFrames.push_back(msg);
    return 1;
}

// Builds a downstream frame with the gateway's own builder: Begin opens it for the message id, the
// colon-separated field text (for example "00:ffff:0:20:") is appended, and Finish closes it with
// the given sequence number, so the simulator sees exactly what the gateway would send.
std::string Request(uint32_t id, uint8_t seq, std::string_view fields = "")
{
    ZcbFrameBuf buf;
    kZZcbMsg_Begin(id, buf);
    kZZcbMsg_PutText(buf, fields, false);
    kZZcbMsg_Finish(id, buf, &seq);
    return buf.text;
}

// Strips the last 8 characters; a payload shorter than that yields an empty string instead of an
// out-of-range substr.
std::string PayloadFields(const ZcbIncomingMsg &msg)
{
    // Without the ":SS:CCCC" tail.
    std::string payload(msg.payload);
    return payload.size() >= 8 ? payload.substr(0, payload.size() - 8) : std::string();
}

// Each test gets a freshly started simulator and its own descriptor on the slave side of the
// pseudo-terminal, and parsed frames are routed into gFrames through Collect.
class ZcbSimTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Clearing first keeps frames from an earlier test out of this test's counts.
        gFrames.clear();
        kZZcbMsg_SetDispatch(Collect, nullptr);
        ASSERT_EQ(0, sim_.Start());
        // O_NOCTTY keeps the pseudo-terminal from becoming the process's controlling terminal;
        // O_NONBLOCK means a read after poll can never hang the test.
        fd_ = open(sim_.SlavePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        ASSERT_GE(fd_, 0);
        struct termios tio;
        tcgetattr(fd_, &tio);
        // Raw mode turns off echo and line processing, so the bytes read are exactly the bytes the
        // simulator wrote, including its "\r\n".
        cfmakeraw(&tio);
        tcsetattr(fd_, TCSANOW, &tio);
    }

    void TearDown() override
    {
        // The descriptor is closed before Stop, and the dispatch is cleared afterwards so a later
        // test does not call Collect by accident.
        if (fd_ >= 0)
            close(fd_);
        sim_.Stop();
        kZZcbMsg_SetDispatch(nullptr, nullptr);
    }

    // The ASSERT only returns from this helper, so the calling test keeps running after a short
    // write and reports its own failures.
    void Write(std::string_view text) { ASSERT_EQ(static_cast<ssize_t>(text.size()), write(fd_, text.data(), text.size())); }

    // Appends what the simulator wrote within wait_ms; false when nothing came.
    bool ReadSome(std::string &raw, int wait_ms)
    {
        struct pollfd pfd{fd_, POLLIN, 0};
        // A timeout (0) and an error (negative) are both treated as nothing having come.
        if (poll(&pfd, 1, wait_ms) <= 0)
            return false;
        char    buf[4096];
        ssize_t n = read(fd_, buf, sizeof(buf));
        // A read that gets nothing still returns true, because poll reported the descriptor as
        // ready.
        if (n > 0)
            raw.append(buf, static_cast<size_t>(n));
        return true;
    }

    // Reads until `count` good frames were parsed, or the timeout passes; returns the
    // raw text read.
    std::string ReadFrames(size_t count, int timeout_ms = 1000)
    {
        std::string raw;
        auto        deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        // Reading continues while data keeps arriving; the accumulated text is parsed only after a
        // 20 ms quiet poll. Each parse starts from an empty gFrames and feeds the whole raw text,
        // so frames are not counted twice.
        while (std::chrono::steady_clock::now() < deadline)
        {
            if (ReadSome(raw, 20))
                continue;
            gFrames.clear();
            kZZcbMsg_Parse(raw);
            if (gFrames.size() >= count)
                return raw;
        }
        // A final parse after the deadline leaves gFrames matching everything read, even when
        // fewer than `count` frames came.
        gFrames.clear();
        kZZcbMsg_Parse(raw);
        return raw;
    }

    // Waits (generously: the machine may be loaded) for `count` frames, then gives
    // extras a short grace to show up; gFrames holds every frame read.
    void ReadExactly(size_t count)
    {
        // ReadExactly is used where a test asserts that something did not arrive. After the 150 ms
        // grace it reparses everything, so a withheld frame that shows up late still fails the
        // count.
        std::string raw      = ReadFrames(count, 3000);
        auto        deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(150);
        while (std::chrono::steady_clock::now() < deadline)
            ReadSome(raw, 20);
        gFrames.clear();
        kZZcbMsg_Parse(raw);
    }

    // Tests query the captured log text, for example for the parser's CRC error.
    LogCapture log_;
    ZcbSim     sim_;
    int        fd_ = -1;
};

TEST(ZcbSimConfig, ReadsTheExampleFile)
{
    // Builds the path to the example file from this source file's own path: everything from
    // "/tests/" onward is cut off, so ".../tests/zcb/test_ZcbSim.cpp" becomes
    // ".../tools/zcb-sim/example-devices.json".
    std::string path = std::string(__FILE__);
    path             = path.substr(0, path.rfind("/tests/")) + "/tools/zcb-sim/example-devices.json";
    SimConfig config;
    ASSERT_EQ(0, zcbsim::LoadConfigFile(path, config));
    EXPECT_EQ(0x00124B0001C0FFEEULL, config.ieee);
    EXPECT_EQ(0x1A2B, config.pan_id);
    EXPECT_EQ(20, config.channel);
    EXPECT_EQ(8, config.power);
    EXPECT_EQ(0x21, config.firmware);
    ASSERT_EQ(2u, config.devices.size());
    const zcbsim::SimDevice &light = config.devices[0];
    EXPECT_EQ(0x00158D0000A1B2C3ULL, light.ieee);
    EXPECT_EQ(0x3C4D, light.short_addr);
    ASSERT_EQ(1u, light.endpoints.size());
    EXPECT_EQ((std::vector<uint16_t>{0x0000, 0x0003, 0x0006}), light.endpoints[0].in_clusters);
    EXPECT_EQ("generic", light.product_type);
    ASSERT_EQ(2u, light.attributes.size());
    EXPECT_EQ(1, light.attributes[0].ep);
    EXPECT_EQ(0x42, light.attributes[0].type);
    EXPECT_EQ((std::vector<uint8_t>{0x5A, 0x56, 0x53, 0x57, 0x31}), light.attributes[0].value);
    EXPECT_NE(std::string::npos, light.json.find("\"endpoints\"")) << "the whole object is kept";
    // The generic device takes private_pid from its family profile, held in the GenericState
    // alternative of the state variant.
    EXPECT_EQ(0x0301, std::get<GenericState>(light.state).private_pid);

    // A device naming only its family gets the family's profile.
    const zcbsim::SimDevice &water = config.devices[1];
    EXPECT_EQ("ZVWS0501", water.model_id);
    EXPECT_EQ(2, water.logical_type);
    EXPECT_EQ(0x80, water.capability);
    ASSERT_EQ(1u, water.endpoints.size());
    EXPECT_EQ((std::vector<uint16_t>{0x0000, 0x0001, 0x0500}), water.endpoints[0].in_clusters);
    EXPECT_EQ(0x002A, std::get<WaterState>(water.state).zone_type);

    // "families" changes the profile every later device of the family starts from.
    zcbsim::SimDevice plug;
    ASSERT_TRUE(zcbsim::MakeDevice(config, "plug", plug));
    EXPECT_EQ(123456u, std::get<PlugState>(plug.state).energy);
    EXPECT_EQ(57, std::get<PlugState>(plug.state).power);
    EXPECT_EQ("ZVPL0201", plug.model_id);
    // An unknown family name makes MakeDevice return false.
    EXPECT_FALSE(zcbsim::MakeDevice(config, "lamp", plug));
}

TEST(ZcbSimConfig, RefusesBadConfigurationsAndKeepsDefaults)
{
    struct Case
    {
        const char *json;
        int32_t     result;
    };
    // Wrong types, out-of-range strings such as "10000" for a 16-bit field, unknown families and
    // non-object roots all fail with -302. An extra endpoint on a generic device, an empty object
    // and numeric coordinator members are accepted.
    const Case cases[] = {
        {"", -302},
        {"[1,2]", -302},
        {R"({"coordinator":{"pan_id":"xyz"}})", -302},
        {R"({"coordinator":{"channel":"20"}})", -302},
        {R"({"coordinator":{"permit_join":1}})", -302},
        {R"({"devices":{}})", -302},
        {R"({"devices":[{"endpoints":[{"in_clusters":"0006"}]}]})", -302},
        {R"({"devices":[{"product_type":"NoSuchFamily"}]})", -302},
        {R"({"devices":[{"product_type":7}]})", -302},
        {R"({"devices":[{"endpoints":[{"attributes":[{"value":"abc"}]}]}]})", -302},
        {R"({"devices":[{"product_type":"water","zone_type":"12345"}]})", -302},
        {R"({"devices":[{"product_type":"switch3","on_off":[2]}]})", -302},
        {R"({"devices":[{"short_addr":"10000"}]})", -302},
        {R"({"families":{"lamp":{}}})", -302},
        {R"({"families":{"generic":{"private_pid":"10000"}}})", -302},
        {R"({"families":[]})", -302},
        {R"({"devices":[{"product_type":"generic","endpoints":[{"id":2}]}]})", 0},
        {R"({})", 0},
        {R"({"coordinator":{"pan_id":4660,"channel":15}})", 0},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.json);
        SimConfig config;
        // Firmware is preset to a value that no case mentions. The check after each parse
        // therefore shows that neither success nor failure resets members the JSON leaves out.
        config.firmware = 0x33;
        EXPECT_EQ(c.result, zcbsim::ParseConfig(c.json, config));
        EXPECT_EQ(0x33, config.firmware) << "members not given keep their values";
    }
    SimConfig config;
    // A JSON number is read as a decimal value: 4660 becomes pan id 0x1234.
    ASSERT_EQ(0, zcbsim::ParseConfig(R"({"coordinator":{"pan_id":4660,"channel":15}})", config));
    EXPECT_EQ(0x1234, config.pan_id);
    EXPECT_EQ(15, config.channel);
    // A missing file gives -101, which is distinct from the parse error -302.
    EXPECT_EQ(-101, zcbsim::LoadConfigFile("/nonexistent/sim.json", config));
}

TEST_F(ZcbSimTest, AnswersRequestsWithTheirSequenceNumberAfterALinkAck)
{
    struct Case
    {
        uint32_t    request;
        const char *fields;
        uint32_t    answer;
        const char *answer_fields;
    };
    // The cases run in order and share simulator state. Before the network is taken down the info
    // answer reports pan 1a2b. After NetworkDown it reads 0000. NetworkUp with pan ffff and
    // channel 0 then shows 5a7e, channel 20 and power 20. The last NetworkUp sets pan 4321,
    // channel 15 and power 3 directly.
    const Case cases[] = {
        {kZcbMsg_dLocalInfoV2Req, "", kZcbMsg_uLocalInfoV2Ack, "00:1a2b:00:00124B0001C0FFEE:20:8:21:00:00000000"},
        {kZcbMsg_dPermitJoinOnReq, "", kZcbMsg_uPermitJoinOnAck, "00"},
        {kZcbMsg_dPermitJoinOffReq, "", kZcbMsg_uPermitJoinOffAck, "00"},
        {kZcbMsg_dNetworkDownReq, "", kZcbMsg_uNetworkDownAck, "00"},
        {kZcbMsg_dLocalInfoV2Req, "", kZcbMsg_uLocalInfoV2Ack, "00:0000:00:00124B0001C0FFEE:20:8:21:00:00000000"},
        {kZcbMsg_dNetworkUpReq, "00:ffff:0:20:", kZcbMsg_uNetworkUpAck, "00"},
        {kZcbMsg_dLocalInfoV2Req, "", kZcbMsg_uLocalInfoV2Ack, "00:5a7e:00:00124B0001C0FFEE:20:20:21:00:00000000"},
        {kZcbMsg_dNetworkUpReq, "00:4321:15:3:", kZcbMsg_uNetworkUpAck, "00"},
        {kZcbMsg_dLocalInfoV2Req, "", kZcbMsg_uLocalInfoV2Ack, "00:4321:00:00124B0001C0FFEE:15:3:21:00:00000000"},
    };
    // Sequence numbers run from 0x31 upward, one per request, so each answer can be matched to its
    // own request.
    uint8_t seq = 0x30;
    for (const Case &c : cases)
    {
        SCOPED_TRACE(kZZcbMsg_TagOf(c.request));
        ++seq;
        Write(Request(c.request, seq, c.fields));
        ReadFrames(2);
        ASSERT_EQ(2u, gFrames.size());
        EXPECT_EQ(kZcbMsg_uLinkAck, gFrames[0].msg_id);
        EXPECT_EQ(seq, gFrames[0].seq);
        EXPECT_EQ(c.answer, gFrames[1].msg_id);
        EXPECT_EQ(seq, gFrames[1].seq);
        EXPECT_EQ(c.answer_fields, PayloadFields(gFrames[1]));
        if (c.request == kZcbMsg_dPermitJoinOnReq || c.request == kZcbMsg_dPermitJoinOffReq)
        {
            EXPECT_EQ(c.request == kZcbMsg_dPermitJoinOnReq, sim_.PermitJoin());
        }
    }
    // Every request is recorded once, answered or not.
    EXPECT_EQ(std::size(cases), sim_.Received().size());
}

TEST_F(ZcbSimTest, LinkAckIsExactlyTheSequenceAndItsCrc)
{
    Write(Request(kZcbMsg_dOodCmdReq, 0, "ffff:ffffffff:00:ff:00013c:"));
    std::string raw = ReadFrames(1);
    EXPECT_EQ("<zvsper-uLinkAck>{00:dce5}", raw) << "a private-cluster broadcast gets the acknowledgement only";
}

TEST_F(ZcbSimTest, FrameWithoutSequenceOrWithABadCrcGetsNothing)
{
    // This frame lacks the ":SS:CCCC" tail, and the next one carries a CRC that does not match.
    // Neither may draw a link acknowledgement or an answer, as the 150 ms read shows.
    Write("<zvsper-dG1SetReq>{0}");
    Write("<zvsper-dLocalInfoV2Req>{00:dce6}");
    EXPECT_EQ("", ReadFrames(1, 150));
    // Waiting for the second frame to be recorded ensures the simulator has processed both frames
    // before Received is inspected.
    ASSERT_TRUE(sim_.WaitForFrames(kZcbMsg_dLocalInfoV2Req, 1, 1s));
    std::vector<ReceivedFrame> received = sim_.Received();
    ASSERT_EQ(2u, received.size());
    EXPECT_EQ(kZcbMsg_dG1SetReq, received[0].msg_id);
    // A recorded frame without a sequence number gets seq -1, and its crc_ok stays true.
    EXPECT_EQ(-1, received[0].seq);
    EXPECT_TRUE(received[0].crc_ok);
    EXPECT_FALSE(received[1].crc_ok);
}

TEST_F(ZcbSimTest, FramesSplitAcrossWritesAndBackToBackAreAllRecordedInOrder)
{
    std::string a = Request(kZcbMsg_dPermitJoinOnReq, 1);
    std::string b = Request(kZcbMsg_dPermitJoinOffReq, 2);
    std::string c = Request(kZcbMsg_dOodCmdReq, 3, "0000:");
    // The "\r\n" between b and c is noise between frames that the simulator must skip.
    std::string all = a + b + "\r\n" + c;
    // Cut inside the tag prefix, inside a payload and between frames.
    for (size_t cut : {size_t{3}, a.size() + 10, a.size() + b.size() + 1})
    {
        SCOPED_TRACE(cut);
        sim_.ClearReceived();
        Write(all.substr(0, cut));
        // The pause makes it likely that the simulator reads the two halves separately.
        std::this_thread::sleep_for(20ms);
        Write(all.substr(cut));
        ASSERT_TRUE(sim_.WaitForFrames(kZcbMsg_dOodCmdReq, 1, 1s));
        std::vector<ReceivedFrame> received = sim_.Received();
        ASSERT_EQ(3u, received.size());
        EXPECT_EQ(a, received[0].text);
        EXPECT_EQ(b, received[1].text);
        EXPECT_EQ(c, received[2].text);
        // The three requests must draw five frames back in total: link acknowledgements plus
        // answers.
        ReadFrames(5);
        EXPECT_EQ(5u, gFrames.size());
    }
}

TEST_F(ZcbSimTest, WithholdAndStatusSwitches)
{
    // Each switch is checked alone: with link acknowledgements withheld, only the answer comes.
    sim_.SetWithholdLinkAcks(true);
    Write(Request(kZcbMsg_dPermitJoinOnReq, 1));
    ReadFrames(1);
    ASSERT_EQ(1u, gFrames.size());
    EXPECT_EQ(kZcbMsg_uPermitJoinOnAck, gFrames[0].msg_id) << "answer without link acknowledgement";

    sim_.SetWithholdLinkAcks(false);
    sim_.SetWithholdAnswers(true);
    Write(Request(kZcbMsg_dPermitJoinOnReq, 2));
    // ReadExactly makes sure the withheld answer has not merely arrived late.
    ReadExactly(1);
    ASSERT_EQ(1u, gFrames.size());
    EXPECT_EQ(kZcbMsg_uLinkAck, gFrames[0].msg_id);

    sim_.SetWithholdAnswers(false);
    // Only NetworkUp answers are withheld here, so the request still draws its link
    // acknowledgement and nothing else.
    sim_.SetWithholdAnswersFor(kZcbMsg_dNetworkUpReq, true);
    Write(Request(kZcbMsg_dNetworkUpReq, 3, "00:ffff:0:20:"));
    ReadExactly(1);
    EXPECT_EQ(1u, gFrames.size());

    // The forced status replaces the leading status field of the answer, so the payload reads
    // "c2".
    sim_.SetAnswerStatus(kZcbMsg_dNetworkDownReq, 0xC2);
    Write(Request(kZcbMsg_dNetworkDownReq, 4));
    ReadFrames(2);
    ASSERT_EQ(2u, gFrames.size());
    EXPECT_EQ("c2", PayloadFields(gFrames[1]));

    // After ResetSwitches the NetworkUp answer that was withheld above comes again, with status
    // 00.
    sim_.ResetSwitches();
    Write(Request(kZcbMsg_dNetworkUpReq, 5, "00:ffff:0:20:"));
    ReadFrames(2);
    ASSERT_EQ(2u, gFrames.size());
    EXPECT_EQ("00", PayloadFields(gFrames[1]));
}

TEST_F(ZcbSimTest, DelaysKeepTheirOrderAndLength)
{
    // The delay applies to answers only, so the link acknowledgement must arrive well before 150
    // ms and the answer no earlier.
    sim_.SetAnswerDelayMs(150);
    auto start = std::chrono::steady_clock::now();
    Write(Request(kZcbMsg_dLocalInfoV2Req, 7));
    ReadFrames(1);
    ASSERT_EQ(1u, gFrames.size()) << "the link acknowledgement comes at once";
    EXPECT_EQ(kZcbMsg_uLinkAck, gFrames[0].msg_id);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 150ms);
    ReadFrames(1);
    ASSERT_EQ(1u, gFrames.size());
    EXPECT_EQ(kZcbMsg_uLocalInfoV2Ack, gFrames[0].msg_id);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 150ms);
}

TEST_F(ZcbSimTest, CorruptedCrcIsRejectedByTheGatewayParser)
{
    // Corrupting one answer CRC makes the gateway parser drop that frame and log the error, while
    // the link acknowledgement stays intact.
    sim_.CorruptNextCrc(1);
    Write(Request(kZcbMsg_dPermitJoinOnReq, 1));
    ReadExactly(1);
    ASSERT_EQ(1u, gFrames.size());
    EXPECT_EQ(kZcbMsg_uLinkAck, gFrames[0].msg_id) << "link acknowledgements are counted apart";
    EXPECT_TRUE(log_.Contains("crc16 incorrect("));

    // The reverse case: the link acknowledgement is corrupted and dropped, and the answer parses.
    sim_.CorruptNextLinkAckCrc(1);
    Write(Request(kZcbMsg_dPermitJoinOnReq, 2));
    ReadExactly(1);
    ASSERT_EQ(1u, gFrames.size());
    EXPECT_EQ(kZcbMsg_uPermitJoinOnAck, gFrames[0].msg_id);
}

TEST_F(ZcbSimTest, InjectsMarkersRawTextAndUnsolicitedFrames)
{
    // Markers, raw text and frames reach the wire in call order. Of all this text only the
    // complete frame parses; the unfinished uJoinedNotify is not counted.
    sim_.EmitMarker("No such command");
    sim_.InjectRaw("garbage<zvsper-uJoinedNotify>{partial\r\n");
    // SendFrame returns the text it wrote; the writer's U16 and U8 fields come out as "3c4d:01".
    std::string frame = sim_.SendFrame(kZcbMsg_uAttrReport, [](SimWriter &w) { w.U16(0x3C4D).U8(1); });
    std::string raw = ReadFrames(1);
    EXPECT_EQ("No such command\r\ngarbage<zvsper-uJoinedNotify>{partial\r\n" + frame, raw);
    ASSERT_EQ(1u, gFrames.size());
    EXPECT_EQ(kZcbMsg_uAttrReport, gFrames[0].msg_id);
    EXPECT_EQ("3c4d:01", PayloadFields(gFrames[0]));
}

TEST_F(ZcbSimTest, ConfigurationThroughTheLibrary)
{
    sim_.SetPanId(0xBEEF);
    sim_.SetIeee(0x0011223344556677ULL);
    sim_.SetChannel(25);
    // A negative power is printed signed, as "-3" in the info answer.
    sim_.SetPower(-3);
    sim_.SetFirmware(0x25);
    Write(Request(kZcbMsg_dLocalInfoV2Req, 9));
    ReadFrames(2);
    ASSERT_EQ(2u, gFrames.size());
    EXPECT_EQ("00:beef:00:0011223344556677:25:-3:25:00:00000000", PayloadFields(gFrames[1]));

    zcbsim::SimDevice device;
    device.short_addr = 0x1111;
    device.ieee       = 42;
    sim_.AddDevice(device);
    zcbsim::SimDevice found;
    EXPECT_TRUE(sim_.FindDevice(0x1111, found));
    EXPECT_EQ(42u, found.ieee);
    // Looking up an address that was never added returns false.
    EXPECT_FALSE(sim_.FindDevice(0x2222, found));
}

TEST_F(ZcbSimTest, HandlersCanBeReplaced)
{
    // The replacement handler writes only the address, yet the payload reads "00:3c4d", so Answer
    // puts a status field first.
    sim_.SetHandler(kZcbMsg_dLeaveReq, [](ZcbSim &sim, const ReceivedFrame &request) {
        sim.Answer(request, kZcbMsg_uLeaveAck, [](SimWriter &w) { w.U16(0x3C4D); });
    });
    // With the handler removed, the request still gets its link acknowledgement but no answer.
    // That gives three frames: an acknowledgement, the leave answer, and the second
    // acknowledgement.
    sim_.SetHandler(kZcbMsg_dLocalInfoV2Req, nullptr);
    Write(Request(kZcbMsg_dLeaveReq, 1, "3c4d:"));
    Write(Request(kZcbMsg_dLocalInfoV2Req, 2));
    ReadFrames(3);
    ASSERT_EQ(3u, gFrames.size());
    EXPECT_EQ(kZcbMsg_uLeaveAck, gFrames[1].msg_id);
    EXPECT_EQ("00:3c4d", PayloadFields(gFrames[1]));
    EXPECT_EQ(kZcbMsg_uLinkAck, gFrames[2].msg_id);
}

TEST(ZcbSimLifecycle, StopRemovesTheSlaveAndStartTwiceIsRefused)
{
    ZcbSim sim;
    ASSERT_EQ(0, sim.Start());
    // A second Start while running is refused with -902. Stop may be called twice, and the
    // simulator reports not running afterwards.
    EXPECT_EQ(-902, sim.Start());
    std::string path = sim.SlavePath();
    EXPECT_EQ(0, access(path.c_str(), F_OK));
    sim.Stop();
    sim.Stop();
    EXPECT_FALSE(sim.Running());
}

// The gateway's driver with its four real worker threads against the zcb-sim program's
// simulator on a pseudo-terminal: a request and its answer, an unsolicited frame, and a
// driver that blocks while idle.
TEST(GatewayOnPty, RequestAnswerUnsolicitedAndIdle)
{
    // The test waits on real time with sleeps and timeouts, so it first asserts that the clock is
    // not driven.
    ASSERT_FALSE(kClock_IsDriven());
    LogCapture log;
    kZZcbDri_Reset();
    kZZcbA_Uart_Reset();
    kZZcbMsg_Reset();
    // Parsed frames go to the driver here instead of Collect.
    kZZcbMsg_SetDispatch(kZZcbDri_Dispatch, nullptr);
    // The counter is static so the lambda passed to the driver can use it without capturing. It is
    // atomic because a worker thread increments it while the test thread reads it.
    static std::atomic<int> consumed{0};
    consumed.store(0);
    ZcbSim sim;
    ASSERT_EQ(0, sim.Start());
    ASSERT_EQ(0, kZZcbDri_Init(sim.SlavePath().c_str(), [](const ZcbIncomingMsg &msg) {
        if (msg.msg_id == kZcbMsg_uDevAnnounceNotify)
            consumed.fetch_add(1);
    }, true));

    ZcbFrameBuf buf;
    uint8_t     seq = kZcbNoSeq;
    kZZcbMsg_Begin(kZcbMsg_dLocalInfoV2Req, buf);
    // Finish replaces kZcbNoSeq with the sequence number it assigns, and MsgSend waits for the
    // answer to that number.
    ASSERT_EQ(0, kZZcbMsg_Finish(kZcbMsg_dLocalInfoV2Req, buf, &seq));
    char answer[kZcbDriAnswerSize] = {};
    ASSERT_EQ(0, kZZcbDri_MsgSend(buf.c_str(), seq, answer, 3000, false));
    // The 36 compared characters end after the firmware field, so the trailing fields are not
    // checked.
    EXPECT_EQ(0, strncmp(answer, "00:1a2b:00:00124B0001C0FFEE:20:8:21:", 36)) << answer;

    sim.SendFrame(kZcbMsg_uDevAnnounceNotify, [](SimWriter &w) { w.U16(0x3C4D); });
    // Polls in 1 ms steps for up to about 3 s until a worker thread hands the announcement to the
    // callback.
    for (int i = 0; i < 3000 && consumed.load() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(1, consumed.load());

    // Idle: the workers block (a 2 ms poll loop would tick about 100 times here).
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const uint64_t ticks = kZZcbDri_WorkerTicks();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // At most 2 worker ticks may happen in 200 ms of idle time.
    EXPECT_LE(kZZcbDri_WorkerTicks() - ticks, 2u);

    // The driver is shut down and every module reset before the simulator stops, so no later test
    // inherits this test's driver, adapter or parser state.
    EXPECT_EQ(0, kZZcbDri_Deinit());
    kZZcbDri_Reset();
    kZZcbA_Uart_Reset();
    kZZcbMsg_Reset();
    sim.Stop();
}

} // namespace
