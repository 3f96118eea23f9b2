// Network management on driven time, against the real message driver and the
// simulated coprocessor in process: start-up, local information, the permit-join window
// (its 60 s and 300 s run in milliseconds), the product list, the event channel and the
// dispatcher. The workers of both modules run in the test's thread through the pump.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "ZcbSim.hpp"
#include "runtime/Clock.hpp"
#include "runtime/Result.hpp"
#include "runtime/Worker.hpp"
#include "support/SystemFixture.hpp"
#include "support/TestSupport.hpp"
#include "zcb/MsgDriver.hpp"
#include "zcb/ZcbMsg.hpp"
#include "zigbee/StandardSupport.hpp"

using namespace std::chrono_literals;
using zcbsim::ReceivedFrame;
using zcbsim::SimWriter;
using zcbsim::ZcbSim;

namespace {

// ---- event recorder (the device manager's place) ----

struct AnnounceRecord
{
    // Copied from the AssociationRecord of an event; stays zero for any other payload, because
    // RecordEvent value-initialises the record before it looks at the payload.
    uint64_t ieee_addr;
    uint16_t short_addr;
};

// One event as the recorder saw it: its number, whether the payload held anything other than
// std::monostate, and the two addresses when that payload was an AssociationRecord.
struct Delivered
{
    int32_t        event;
    bool           had_payload;
    AnnounceRecord record;
};

// Shared between RecordEvent and the tests; SetUp clears it, so every test counts its events from
// zero.
std::vector<Delivered> gDelivered;

// Stands in for the device manager as the event callback handed to kZSS_Init. A std::monostate
// payload counts as no payload. Any other alternative counts as one, but only an AssociationRecord
// fills the addresses; the rest leave them zero.
void RecordEvent(int32_t event, ServiceEventPayload &payload)
{
    Delivered d{event, !std::holds_alternative<std::monostate>(payload), {}};
    if (const auto *association = std::get_if<AssociationRecord>(&payload))
        d.record = {association->ieee_addr, association->short_addr};
    gDelivered.push_back(d);
}

// Pumps the workers on driven time until at least `count` events have arrived or timeout_ms has
// passed, and reports which came first.
bool WaitDelivered(size_t count, uint64_t timeout_ms)
{
    return kWorker_RunUntil([&] { return gDelivered.size() >= count; }, timeout_ms);
}

// Returns a copy, so events delivered later do not change the vector a test is indexing.
std::vector<Delivered> DeliveredEvents() { return gDelivered; }

// ---- helpers ----

std::vector<std::string> Split(const std::string &text)
{
    // Starts with one empty field, so a text without ':' gives one field and "" gives one empty
    // field. Each ':' opens a new field, so "a::b" gives three fields with an empty middle one,
    // and a trailing ':' gives an empty last field.
    std::vector<std::string> out(1);
    for (char c : text)
    {
        if (c == ':')
            out.emplace_back();
        else
            out.back() += c;
    }
    return out;
}

// Runs the workers until the condition holds (at most 2 s of driven time).
template <typename Pred> bool Eventually(Pred pred) { return kWorker_RunUntil(pred, 2000); }

// Truncates the file, so rewriting the definition file between two windows replaces its whole
// content.
void WriteFile(const std::string &path, const std::string &content)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

// Reads the loaded product list through the module's visitor. It gives -1 when no list is loaded
// (the callback then gets null) and otherwise the size of the devices array. The tests rely on -1
// to see that a list was released or never loaded.
int ProductCount()
{
    return kZSS_VisitProductList([](const cJSON *devices) {
        return devices == nullptr ? -1 : cJSON_GetArraySize(devices);
    });
}

// The data field of a permit-join notice: "0001" and the window byte.
std::string NoticeData(const ReceivedFrame &frame) { return Split(frame.payload).at(4); }

// Runs every worker for `ms` of driven time.
void RunFor(uint64_t ms) { kWorker_RunFor(ms); }

// Carries both version texts and two devices. The tests expect a count of 2 from it, and the
// "Version: 2.1" and "Update : 2024-05-01" log lines.
constexpr const char *kGoodDeviceDef =
    R"({"version":"2.1","update":"2024-05-01","devices":[)"
    R"({"pid":"ZV-SW01","b_pid":1001,"productType":"SwitchPanel","type":"ZR"},)"
    R"({"pid":"ZV-PL01","b_pid":1002,"productType":"SmartPlug","type":"ZR"}]})";

// Every test starts from a fresh system on driven time with the simulator in process.
class StandardSupportTest : public SystemFixture
{
protected:
    // The order matters. The fixture's SetUp first gives a fresh system. Then the message sequence
    // restarts at 0 and the recorder is emptied, so counts start over. Last, a good definition
    // file is written and its path installed before any window opens.
    void SetUp() override
    {
        SystemFixture::SetUp();
        kZZcbMsg_ResetSeq(0);
        gDelivered.clear();
        def_path_ = dir_.File("zv_device_def.json");
        WriteFile(def_path_, kGoodDeviceDef);
        kZSS_SetDeviceDefPath(def_path_.c_str());
    }

    // Starts the in-process simulator before kZSS_Init, so the slave path it hands over already
    // exists. `fresh` chooses whether the gateway leaves the old network first. The product counts
    // checked later come from the path installed in SetUp, not from the first argument.
    int32_t StartGateway(bool fresh)
    {
        EXPECT_EQ(sim_.StartInProcess(), 0);
        return kZSS_Init("/ignored/def.json", fresh, sim_.SlavePath().c_str(), RecordEvent);
    }

    // Start-up, settled: the one-time setting written, the record cleared.
    void StartGatewaySettled()
    {
        // Waits for the one-time G1 setting, so it cannot land among frames a test counts later.
        // It then runs 100 ms more and clears the simulator's record, so every later count starts
        // from zero.
        ASSERT_EQ(StartGateway(false), 0);
        ASSERT_TRUE(sim_.WaitForDelivered(kZcbMsg_dG1SetReq, 1, 2000ms));
        RunFor(100);
        sim_.ClearReceived();
    }

    // The nth permit-join notice (waited for).
    ReceivedFrame NextNotice(size_t nth)
    {
        // nth counts from 1. On a timeout the EXPECT fails but a default ReceivedFrame is still
        // returned.
        EXPECT_TRUE(sim_.WaitForDelivered(kZcbMsg_dOodCmdReq, nth, 2000ms));
        auto frames = sim_.DeliveredOf(kZcbMsg_dOodCmdReq);
        return frames.size() >= nth ? frames[nth - 1] : ReceivedFrame{};
    }

    // True when exactly `have` frames of the identifier came so far.
    bool NoMore(uint32_t id, size_t have) { return sim_.CountDelivered(id) == have; }

    LogCapture  log_;
    // Each test writes its definition files under its own temporary directory. def_path_ keeps the
    // path installed in SetUp, so a test can rewrite that file between windows.
    TempDir     dir_;
    std::string def_path_;
};

// ---- start-up ----

TEST_F(StandardSupportTest, FreshStartLeavesTheOldNetworkFirst)
{
    // With `fresh` set, the very first frame sent is the leave request.
    EXPECT_EQ(StartGateway(true), 0);
    auto frames = sim_.Received();
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames.front().msg_id, kZcbMsg_dNetworkDownReq);
    EXPECT_EQ(Split(frames.front().payload).size(), 2u) << "no fields, only sequence and CRC";
    EXPECT_TRUE(log_.Contains("net work down req!!\r\n"));
    // The simulator drops its network when told to leave, so the gateway forms a new one.
    EXPECT_EQ(sim_.CountDelivered(kZcbMsg_dNetworkUpReq), 1u);
    // A PAN id of 0x5A7E is what the simulator reports after forming (as in
    // PanIdZeroFormsExactlyOneNetwork), unlike the 0x1A2B of a kept network.
    EXPECT_EQ(kZSS_GetNetInfo().pan_id, 0x5A7E);
}

TEST_F(StandardSupportTest, KnownDatabaseKeepsTheNetwork)
{
    // Without `fresh`, the simulator's existing network is kept. The first frame is the
    // local-information read, and neither a down nor an up request goes out.
    EXPECT_EQ(StartGateway(false), 0);
    EXPECT_EQ(sim_.CountDelivered(kZcbMsg_dNetworkDownReq), 0u);
    EXPECT_EQ(sim_.CountDelivered(kZcbMsg_dNetworkUpReq), 0u);
    auto frames = sim_.Received();
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames.front().msg_id, kZcbMsg_dLocalInfoV2Req);

    Z3NetInfo net = kZSS_GetNetInfo();
    EXPECT_EQ(net.pan_id, 0x1A2B);
    EXPECT_EQ(net.ieee_addr, 0x00124B0001C0FFEEULL);
    EXPECT_EQ(net.channel, 20);
    EXPECT_EQ(net.power, 8);
    EXPECT_STREQ(net.manufacturer, "Zorva");
    // 0 because no permit-join window is open. NoticeCarriesTheLowByteOfTheWindow shows that this
    // field follows kZSS_IsJoining.
    EXPECT_EQ(net.NetChannelState, 0);
    EXPECT_TRUE(log_.Contains(
        "Z3 NETWORK: IEEE(0x00124B0001C0FFEE), PanID(0x1A2B), Channel(20), POWER(8), SVER(0.2.1)\n"));
    // Both start-up lines are logged only once the pump has run the workers, hence Eventually.
    EXPECT_TRUE(Eventually([&] { return log_.Contains("Z3 standard procedure Task Started.\n"); }));
    EXPECT_TRUE(Eventually([&] { return log_.Contains("ZSS event Tetrieve Handle Task Started.\n"); }));
}

TEST_F(StandardSupportTest, PanIdZeroFormsExactlyOneNetwork)
{
    // A PAN id of 0 means the coprocessor has no network. Start-up reads the local information,
    // forms a network, then reads again.
    sim_.SetPanId(0);
    EXPECT_EQ(StartGateway(false), 0);
    auto ups = sim_.DeliveredOf(kZcbMsg_dNetworkUpReq);
    ASSERT_EQ(ups.size(), 1u);
    // rfind from position 0 checks a prefix of the up request's payload.
    EXPECT_EQ(ups[0].payload.rfind("00:ffff:0:20:", 0), 0u) << ups[0].payload;
    EXPECT_EQ(sim_.CountDelivered(kZcbMsg_dLocalInfoV2Req), 2u) << "read, form, read again";
    EXPECT_EQ(kZSS_GetNetInfo().pan_id, 0x5A7E);
    EXPECT_FALSE(log_.Contains("failed("));
}

TEST_F(StandardSupportTest, StartupSettingIsPostedWithoutSequenceOrCrc)
{
    // The G1 setting goes out as raw text: the simulator records its frame with sequence -1, and
    // its text has no sequence or CRC field.
    EXPECT_EQ(StartGateway(false), 0);
    ASSERT_TRUE(sim_.WaitForDelivered(kZcbMsg_dG1SetReq, 1, 2000ms));
    auto g1 = sim_.DeliveredOf(kZcbMsg_dG1SetReq);
    ASSERT_EQ(g1.size(), 1u);
    EXPECT_EQ(g1[0].text, "<zvsper-dG1SetReq>{0}");
    EXPECT_EQ(g1[0].seq, -1);
}

struct StartupFailureCase
{
    // Used as the case's printed and instantiated name. arrange prepares the simulator before
    // start-up. result is what kZSS_Init returns. logs holds up to two expected texts, with
    // nullptr in unused slots. network_ups is how many up requests must be sent.
    const char *name;
    void (*arrange)(ZcbSim &sim);
    int32_t     result;
    const char *logs[2];
    size_t      network_ups;
};

// gtest calls this to print the parameter, so failures show the case name instead of raw bytes.
void PrintTo(const StartupFailureCase &c, std::ostream *os) { *os << c.name; }

class StartupFailureTest : public StandardSupportTest, public ::testing::WithParamInterface<StartupFailureCase>
{
};

TEST_P(StartupFailureTest, IsLoggedAndTheGatewayRunsOn)
{
    // Whatever fails, kZSS_Init returns the error, yet the procedure worker still starts and the
    // G1 setting still goes out.
    const StartupFailureCase &c = GetParam();
    c.arrange(sim_);
    EXPECT_EQ(StartGateway(false), c.result);
    for (const char *text : c.logs)
    {
        if (text != nullptr)
        {
            EXPECT_TRUE(log_.Contains(text)) << text;
        }
    }
    EXPECT_EQ(sim_.CountDelivered(kZcbMsg_dNetworkUpReq), c.network_ups);
    EXPECT_TRUE(Eventually([&] { return log_.Contains("Z3 standard procedure Task Started.\n"); }));
    EXPECT_TRUE(sim_.WaitForDelivered(kZcbMsg_dG1SetReq, 1, 2000ms));
}

// FormingRefused: the up request is answered with status 0x05, giving kZ3ErrStatus (-304 in the
// log). NoLocalInfoAnswer: the first read gets no answer, giving kZ3ErrNoAnswer (-2), and nothing
// is formed. NoLocalInfoAfterForming: the formation is acknowledged, the read after it finds no
// network, and the result is kZ3ErrNotFound (-900).
const StartupFailureCase kStartupFailureCases[] = {
    {"FormingRefused",
     [](ZcbSim &sim) {
         sim.SetPanId(0);
         sim.SetAnswerStatus(kZcbMsg_dNetworkUpReq, 0x05);
     },
     kZ3ErrStatus,
     {"cmd err(05)!!\r\n", "create new network failed(-304)!!\r\n"},
     1},
    {"NoLocalInfoAnswer",
     [](ZcbSim &sim) { sim.SetWithholdAnswersFor(kZcbMsg_dLocalInfoV2Req, true); },
     kZ3ErrNoAnswer,
     {"check the z3.0 network status failed(-2)!!\r\n", nullptr},
     0},
    {"NoLocalInfoAfterForming",
     [](ZcbSim &sim) {
         // The coprocessor accepts the formation but stays without a network.
         sim.SetPanId(0);
         // Replaces the simulator's normal handling. The up request is acknowledged with no
         // payload, and the simulator's PAN id stays 0.
         sim.SetHandler(kZcbMsg_dNetworkUpReq, [](ZcbSim &s, const ReceivedFrame &r) {
             s.Answer(r, kZcbMsg_uNetworkUpAck, nullptr);
         });
     },
     kZ3ErrNotFound,
     {"get local info failed(-900)!!\r\n", nullptr},
     1},
};

template <typename Case> std::string CaseName(const ::testing::TestParamInfo<Case> &param)
{
    // Names each instantiated case after its name field. gtest requires these names to be unique
    // and made of letters, digits and underscores.
    return param.param.name;
}

INSTANTIATE_TEST_SUITE_P(Cases, StartupFailureTest, ::testing::ValuesIn(kStartupFailureCases),
                         CaseName<StartupFailureCase>);

// ---- local information ----

TEST_F(StandardSupportTest, FirmwareByteGivesTheVersionTexts)
{
    // The firmware byte is split into nibbles: 0x25 gives "0.2.5".
    sim_.SetFirmware(0x25);
    EXPECT_EQ(StartGateway(false), 0);
    EXPECT_EQ(kZSS_GetNetInfo().zcb_version, 0x25);
    EXPECT_EQ(kZSS_GetZcbVersion(), "0.2.5");
}

TEST_F(StandardSupportTest, VersionTextsForEveryNibble)
{
    struct Case
    {
        const char *field;
        const char *firmware;
        const char *gateway;
    };
    // The firmware text is "0." followed by the high and low nibble in decimal, so 0x12 gives
    // 0.1.2 and 0xFF gives 0.15.15.
    const Case cases[] = {
        {"00", "0.0.0", "0.1.8_0.0.0"},
        {"12", "0.1.2", "0.1.8_0.1.2"},
        {"25", "0.2.5", "0.1.8_0.2.5"},
        {"FF", "0.15.15", "0.1.8_0.15.15"},
    };
    for (const Case &c : cases)
    {
        // A complete local-information answer in which only the seventh field, the firmware byte,
        // changes from case to case.
        std::string payload = std::string("00:1a2b:00:00124B0001C0FFEE:20:8:") + c.field + ":00:00000000:05:abcd";
        EXPECT_EQ(kZSS_ParseLocalInfo(payload.c_str()), 0) << c.field;
        EXPECT_EQ(kZSS_GetZcbVersion(), c.firmware) << c.field;
    }
}

TEST_F(StandardSupportTest, LocalInfoFieldsByPosition)
{
    // Fields by position: the second to the ninth, except the third, fill pan_id, ieee_addr,
    // channel, power (signed, here -3), zcb_version, aux_byte and aux_word. The manufacturer text
    // is in no field, yet it reads "Zorva".
    ASSERT_EQ(kZSS_ParseLocalInfo("00:BEEF:7:0011223344556677:15:-3:31:a5:12345678:09:0000"), 0);
    Z3NetInfo net = kZSS_GetNetInfo();
    EXPECT_EQ(net.pan_id, 0xBEEF);
    EXPECT_EQ(net.ieee_addr, 0x0011223344556677ULL);
    EXPECT_EQ(net.channel, 15);
    EXPECT_EQ(net.power, -3);
    EXPECT_EQ(net.zcb_version, 0x31);
    EXPECT_EQ(net.aux_byte, 0xa5);
    EXPECT_EQ(net.aux_word, 0x12345678u);
    EXPECT_STREQ(net.manufacturer, "Zorva");
}

TEST_F(StandardSupportTest, LocalInfoWithoutNetworkOrFields)
{
    // A full answer first fixes the IEEE address, so the short answers below can be seen to leave
    // the record as it was.
    ASSERT_EQ(kZSS_ParseLocalInfo("00:1a2b:00:00124B0001C0FFEE:20:8:21:00:00000000:05:abcd"), 0);
    struct Case
    {
        const char *payload;
        int32_t     result;
    };
    // Null, empty, and answers of six or eight fields all fail as missing fields. A complete
    // answer with PAN 0000 fails with kZ3ErrNotFound, but that PAN id is still stored.
    const Case cases[] = {
        {nullptr, kZ3ErrFieldsMissing},
        {"", kZ3ErrFieldsMissing},
        {"00:1a2b:00:0000000000000001:11:4", kZ3ErrFieldsMissing},   // cut short: nothing may change
        {"00:1a2b:00:0000000000000001:11:4:21:00", kZ3ErrFieldsMissing},
        {"00:0000:00:00124B0001C0FFEE:20:8:21:00:00000000:05:abcd", kZ3ErrNotFound},
    };
    for (const Case &c : cases)
    {
        log_.Clear();
        EXPECT_EQ(kZSS_ParseLocalInfo(c.payload), c.result) << (c.payload ? c.payload : "null");
        // Only the format errors must leave the record untouched. The PAN 0 case is checked after
        // the loop instead.
        if (c.result == kZ3ErrFieldsMissing)
        {
            EXPECT_TRUE(log_.Contains("format err!!\r\n"));
            EXPECT_EQ(kZSS_GetNetInfo().ieee_addr, 0x00124B0001C0FFEEULL) << "a short answer changed the record";
        }
    }
    EXPECT_EQ(kZSS_GetNetInfo().pan_id, 0) << "PAN id 0 is stored: there is no network";
}

TEST_F(StandardSupportTest, UnsolicitedLocalInfoUpdatesAtOnce)
{
    ASSERT_EQ(StartGateway(false), 0);
    size_t requests = sim_.CountDelivered(kZcbMsg_dLocalInfoV2Req);
    // Fields are written in the order of a local-information answer. The firmware byte 0x34 must
    // come out as 0.3.4.
    sim_.SendFrame(kZcbMsg_uLocalInfoAck, [](SimWriter &w) {
        w.U8(0).U16(0x4242).U8(0).U64(0x00124B00AABBCCDDULL).Dec(25).Dec(3).U8(0x34).U8(0).U32(0);
    });
    ASSERT_TRUE(Eventually([] { return kZSS_GetNetInfo().pan_id == 0x4242; }));
    Z3NetInfo net = kZSS_GetNetInfo();
    EXPECT_EQ(net.ieee_addr, 0x00124B00AABBCCDDULL);
    EXPECT_EQ(net.channel, 25);
    EXPECT_EQ(net.power, 3);
    EXPECT_EQ(kZSS_GetZcbVersion(), "0.3.4");
    // The dispatcher applies an answer the gateway did not ask for, and no new read request is
    // sent.
    EXPECT_EQ(sim_.CountDelivered(kZcbMsg_dLocalInfoV2Req), requests) << "no request was needed";
}

// A notification that happens to carry the number of the local-information request is
// no answer: the read times out and the coordinator record stays as it was.
TEST_F(StandardSupportTest, NotificationWithTheRequestsNumberIsNoLocalInformation)
{
    ASSERT_EQ(StartGateway(false), 0);
    const Z3NetInfo before = kZSS_GetNetInfo();
    // Replaces the normal answer. The notification reuses the request's sequence number but
    // carries its own message identifier.
    sim_.SetHandler(kZcbMsg_dLocalInfoV2Req, [](ZcbSim &sim, const ReceivedFrame &request) {
        // Shaped like an answer with another PAN id and IEEE address.
        sim.SendFrame(kZcbMsg_uJoinedNotify, [](SimWriter &w) {
            w.U8(0).U16(0x6666).U8(0).U64(0x00158D0000006666ULL).Dec(11).Dec(1).U8(0x11).U8(0).U32(0);
        }, request.seq);
    });
    // On driven time the failed read lasts exactly its timeout of 1000 ms.
    const uint64_t start = kClock_NowMs();
    EXPECT_EQ(kZ3ErrNoAnswer, kZSS_ReadLocalInfo(1000));
    EXPECT_EQ(1000u, kClock_NowMs() - start);
    Z3NetInfo after = kZSS_GetNetInfo();
    EXPECT_EQ(before.pan_id, after.pan_id);
    EXPECT_EQ(before.ieee_addr, after.ieee_addr);
    EXPECT_TRUE(Eventually([&] { return log_.Contains("Z3SS-MSG: etype(<zvsper-uJoinedNotify>), payload(00:6666:"); }))
        << "the notification went to the dispatcher";
}

// ---- permit-join window ----

// A window of n seconds: the notice at once, the coprocessor opened 3 s later, the
// window closed after n seconds and the coprocessor 3 s after that; exact on driven time.
struct WindowCase
{
    // notice_data is "0001" followed by the window's low byte in hex: 60 gives 3c, and 300 (0x12C)
    // gives 2c.
    int32_t     seconds;
    const char *notice_data;
};

void PrintTo(const WindowCase &c, std::ostream *os) { *os << c.seconds << " s"; }

class WindowTest : public StandardSupportTest, public ::testing::WithParamInterface<WindowCase>
{
};

TEST_P(WindowTest, WindowTimesTheCoprocessor)
{
    const WindowCase &c      = GetParam();
    // The window length in milliseconds, for comparing with the driven clock.
    const uint64_t    length = static_cast<uint64_t>(c.seconds) * 1000;
    StartGatewaySettled();
    // Before any opening, the module loop has nothing due.
    EXPECT_FALSE(kZSS_ModuleLoopHasWork());

    const uint64_t opened = kClock_NowMs();
    kZSS_PermitJoining(c.seconds);
    EXPECT_EQ(kZSS_IsJoining(), 1);
    ReceivedFrame notice = NextNotice(1);
    std::vector<std::string> f = Split(notice.payload);
    ASSERT_EQ(f.size(), 7u) << notice.payload;
    EXPECT_EQ(f[0], "ffff");
    EXPECT_EQ(f[1], "ffffffff");
    EXPECT_EQ(f[2], "00");
    EXPECT_EQ(f[3], "ff");
    EXPECT_EQ(f[4], c.notice_data);
    EXPECT_GE(notice.seq, 0);
    EXPECT_EQ(ProductCount(), 2);
    EXPECT_TRUE(kZSS_ModuleLoopHasWork());

    // Runs everything due up to and including `at` after the opening.
    auto run_to = [&](uint64_t at) { kWorker_RunFor(opened + at - kClock_NowMs()); };
    // The pair 2999 and 3000 pins the 3 s delay of the on command to the millisecond.
    run_to(2999);
    EXPECT_TRUE(NoMore(kZcbMsg_dPermitJoinOnReq, 0));
    run_to(3000);
    ASSERT_TRUE(NoMore(kZcbMsg_dPermitJoinOnReq, 1));
    EXPECT_EQ(sim_.DeliveredOf(kZcbMsg_dPermitJoinOnReq)[0].time_ms, opened + 3000);
    EXPECT_EQ(Split(sim_.DeliveredOf(kZcbMsg_dPermitJoinOnReq)[0].payload).size(), 2u) << "no fields";

    // One millisecond before the window ends, the gateway is still joining, and only the opening
    // notice has gone out.
    run_to(length - 1);
    EXPECT_EQ(kZSS_IsJoining(), 1);
    EXPECT_TRUE(NoMore(kZcbMsg_dOodCmdReq, 1));
    run_to(length); // the window closes
    EXPECT_EQ(kZSS_IsJoining(), 0);
    // The closing notice carries window byte 00.
    EXPECT_EQ(NoticeData(NextNotice(2)), "000100");
    EXPECT_TRUE(log_.Contains("Prohibit Joining\r\n"));

    // The product list stays loaded until the off command goes out, 3 s after the close, and is
    // released then.
    run_to(length + 2999);
    EXPECT_TRUE(NoMore(kZcbMsg_dPermitJoinOffReq, 0));
    EXPECT_EQ(ProductCount(), 2) << "the list lives until the coprocessor is closed";
    run_to(length + 3000);
    ASSERT_TRUE(NoMore(kZcbMsg_dPermitJoinOffReq, 1));
    EXPECT_EQ(sim_.DeliveredOf(kZcbMsg_dPermitJoinOffReq)[0].time_ms, opened + length + 3000);
    EXPECT_EQ(ProductCount(), -1);
    EXPECT_FALSE(kZSS_ModuleLoopHasWork());

    // Five more seconds send nothing: one on, one off and two notices in all.
    RunFor(5000);
    EXPECT_TRUE(NoMore(kZcbMsg_dPermitJoinOnReq, 1));
    EXPECT_TRUE(NoMore(kZcbMsg_dPermitJoinOffReq, 1));
    EXPECT_EQ(sim_.CountDelivered(kZcbMsg_dOodCmdReq), 2u);
}

// Names the instances Seconds60 and Seconds300.
INSTANTIATE_TEST_SUITE_P(Lengths, WindowTest, ::testing::Values(WindowCase{60, "00013c"}, WindowCase{300, "00012c"}),
                         [](const ::testing::TestParamInfo<WindowCase> &param) {
                             return "Seconds" + std::to_string(param.param.seconds);
                         });

TEST_F(StandardSupportTest, NoticeCarriesTheLowByteOfTheWindow)
{
    StartGatewaySettled();
    struct Case
    {
        int32_t     seconds;
        const char *data;
        int32_t     joining;
    };
    // The data byte is the window's low byte: 300 (0x12C) gives 2c, and 120 gives 78. Zero or a
    // negative window closes, sending 00 and leaving joining at 0.
    const Case cases[] = {
        {60, "00013c", 1}, {300, "00012c", 1}, {1, "000101", 1}, {255, "0001ff", 1},
        {0, "000100", 0},  {-5, "000100", 0},  {120, "000178", 1},
    };
    // nth carries across the cases, because every call sends one more notice.
    size_t nth = 0;
    for (const Case &c : cases)
    {
        kZSS_PermitJoining(c.seconds);
        EXPECT_EQ(NoticeData(NextNotice(++nth)), c.data) << c.seconds;
        EXPECT_EQ(kZSS_IsJoining(), c.joining) << c.seconds;
        EXPECT_EQ(kZSS_GetNetInfo().NetChannelState, c.joining) << c.seconds;
    }
}

TEST_F(StandardSupportTest, ClosingEarlyCancelsTheOpening)
{
    StartGatewaySettled();
    // The close comes at 1 s, before the 3 s on delay. The pending on is dropped, and the off
    // follows 3 s after the close, at 4 s.
    kZSS_PermitJoining(60);
    NextNotice(1);
    RunFor(1000);
    kZSS_PermitJoining(0);
    EXPECT_EQ(NoticeData(NextNotice(2)), "000100");
    EXPECT_EQ(kZSS_IsJoining(), 0);
    RunFor(2900);
    EXPECT_TRUE(NoMore(kZcbMsg_dPermitJoinOffReq, 0));
    RunFor(100);
    ASSERT_TRUE(sim_.WaitForDelivered(kZcbMsg_dPermitJoinOffReq, 1, 2000ms));
    RunFor(70000);
    EXPECT_TRUE(NoMore(kZcbMsg_dPermitJoinOnReq, 0)) << "the coprocessor was never opened";
    EXPECT_EQ(sim_.CountDelivered(kZcbMsg_dOodCmdReq), 2u) << "no second closing";
}

TEST_F(StandardSupportTest, SecondOpeningRestartsTheWindow)
{
    StartGatewaySettled();
    // At 10 s the first on has been sent. Rewriting the file and opening again reloads the list
    // (one device) and restarts the timer, so joining ends 10 s after the second opening.
    kZSS_PermitJoining(60);
    NextNotice(1);
    RunFor(10000);
    ASSERT_TRUE(sim_.WaitForDelivered(kZcbMsg_dPermitJoinOnReq, 1, 2000ms));
    WriteFile(def_path_, R"({"devices":[{"pid":"ZV-X"}]})");
    kZSS_PermitJoining(10);
    EXPECT_EQ(NoticeData(NextNotice(2)), "00010a");
    EXPECT_EQ(ProductCount(), 1) << "reloaded";
    RunFor(3000);
    ASSERT_TRUE(sim_.WaitForDelivered(kZcbMsg_dPermitJoinOnReq, 2, 2000ms));
    RunFor(6900);
    EXPECT_EQ(kZSS_IsJoining(), 1);
    RunFor(100); // 10 s after the second opening
    EXPECT_EQ(kZSS_IsJoining(), 0);
    EXPECT_EQ(NoticeData(NextNotice(3)), "000100");
}

TEST_F(StandardSupportTest, RefusedFramesAreTriedAgainUntilTheCoprocessorCloses)
{
    // No driver workers: queued frames stay in the driver's pending list until it is full.
    ASSERT_EQ(kZSS_StartTasks(), 0);
    // Only the module's tasks run, so nothing drains the driver and posts pile up.
    const uint64_t opened = kClock_NowMs();
    kZSS_PermitJoining(60);
    ASSERT_EQ(kZSS_IsJoining(), 1);
    RunFor(500);
    int32_t refused = 0;
    // Stops at the first refusal, bounded at 1000 posts.
    for (int i = 0; i < 1000 && refused == 0; ++i)
        refused = kZZcbDri_MsgPost("<zvsper-dG1SetReq>{0}");
    ASSERT_EQ(refused, kZ3ErrTableFull);

    // With the driver full, neither the closing nor the new opening takes effect, and the first 60
    // s window goes on.
    kZSS_PermitJoining(0);
    EXPECT_EQ(kZSS_IsJoining(), 1) << "the closing notice was not queued";
    kZSS_PermitJoining(30);
    EXPECT_EQ(kZSS_IsJoining(), 1);
    RunFor(opened + 59999 - kClock_NowMs()); // the first window runs its own course
    EXPECT_EQ(kZSS_IsJoining(), 1);
    // At 60 s the window's own closing notice is refused as well, so joining stays 1 and the
    // module keeps work due.
    RunFor(300);
    EXPECT_EQ(kZSS_IsJoining(), 1) << "its own closing notice is refused as well";
    EXPECT_TRUE(kZSS_ModuleLoopHasWork()) << "and is tried again every tick";

    // Once the driver has room, the closing goes through on the next tick.
    kZZcbDri_Reset(); // room in the driver again
    RunFor(100);
    EXPECT_EQ(kZSS_IsJoining(), 0);
    const uint64_t closed = kClock_NowMs();
    RunFor(2900);
    EXPECT_TRUE(kZSS_ModuleLoopHasWork());
    // Fills the driver again, so the off command due kZssPermitSendDelayMs after the close is
    // refused. The list is kept until that command goes out.
    while (kZZcbDri_MsgPost("<zvsper-dG1SetReq>{0}") == 0)
    {
    }
    RunFor(closed + kZssPermitSendDelayMs - kClock_NowMs()); // the closing command is refused and stays due
    EXPECT_TRUE(kZSS_ModuleLoopHasWork());
    EXPECT_EQ(ProductCount(), 2);
    kZZcbDri_Reset();
    RunFor(100);
    EXPECT_FALSE(kZSS_ModuleLoopHasWork());
    EXPECT_EQ(ProductCount(), -1);
}

// ---- product list ----

struct ProductFileCase
{
    // Used by CaseName; the other fields give the file, the expected log texts and the expected
    // count.
    const char              *name;
    std::optional<std::string> content; // nullopt: no file
    std::vector<std::string> logs;       // "%s" stands for the path
    int                      products;   // -1: none loaded
};

void PrintTo(const ProductFileCase &c, std::ostream *os) { *os << c.name; }

class ProductFileTest : public StandardSupportTest, public ::testing::WithParamInterface<ProductFileCase>
{
};

TEST_P(ProductFileTest, LoadsAndLogs)
{
    const ProductFileCase &c = GetParam();
    StartGatewaySettled();
    // A separate file per case, installed before the window opens; the log is cleared, so only
    // this load's lines count.
    std::string path = dir_.File("case.json");
    if (c.content)
        WriteFile(path, *c.content);
    kZSS_SetDeviceDefPath(path.c_str());
    log_.Clear();

    kZSS_PermitJoining(120);
    // Copied by value, so replacing "%s" with the path leaves the case's texts as they are.
    for (std::string text : c.logs)
    {
        if (auto at = text.find("%s"); at != std::string::npos)
            text.replace(at, 2, path);
        EXPECT_TRUE(log_.Contains(text)) << text;
    }
    // The success line appears once when a list loads, even an empty one, and never when loading
    // fails.
    EXPECT_EQ(log_.Count("get ZorvaProductList success!!!\r\n"), c.products >= 0 ? 1 : 0);
    EXPECT_EQ(ProductCount(), c.products);
    EXPECT_TRUE(log_.Contains("Permit Joining Waitto in 120s\r\n"));
    EXPECT_EQ(kZSS_IsJoining(), 1) << "a missing list does not keep the window shut";
}

// NoVersionTexts loads an empty list of 0 products. Missing, Broken and Empty load nothing.
// NoDevices still logs its version before failing on the missing devices array.
const ProductFileCase kProductFileCases[] = {
    {"Good",
     std::string(kGoodDeviceDef),
     {"Zorva Product Config Version: 2.1\r\n", "Zorva Product Config Update : 2024-05-01\r\n",
      "product_config_list get success!!!\r\n"},
     2},
    {"NoVersionTexts", std::string(R"({"devices":[]})"), {"product_config_list get success!!!\r\n"}, 0},
    {"Missing", std::nullopt, {"file(%s) is not exist!\r\n"}, -1},
    {"Broken", std::string(R"({"devices":[{"pid":)"), {"<ERR>: Json Parse err!!\n"}, -1},
    {"Empty", std::string(""), {"<ERR>: Json Parse err!!\n"}, -1},
    {"NoDevices",
     std::string(R"({"version":"3.0","update":"x"})"),
     {"Zorva Product Config Version: 3.0\r\n", "get JsonItem(devices) err!!\n"},
     -1},
};

INSTANTIATE_TEST_SUITE_P(Cases, ProductFileTest, ::testing::ValuesIn(kProductFileCases), CaseName<ProductFileCase>);

TEST_F(StandardSupportTest, BrokenFileReplacesTheOldList)
{
    // A failed load leaves no list at all, even when the previous window had one.
    StartGatewaySettled();
    kZSS_PermitJoining(60);
    EXPECT_EQ(ProductCount(), 2);
    WriteFile(def_path_, "not json");
    kZSS_PermitJoining(60);
    EXPECT_EQ(ProductCount(), -1) << "no stale list from the previous window";
}

// ---- events ----

TEST_F(StandardSupportTest, EventsArriveInOrderWithTheirOwnCopies)
{
    ASSERT_EQ(StartGateway(false), 0);
    RunFor(100);
    // Sixty association events, then one without a payload, to check order and copying.
    constexpr int  kCount = 60;
    AnnounceRecord record{};
    for (int i = 0; i < kCount; ++i)
    {
        record.ieee_addr  = 0x00124B0000000000ULL + i;
        record.short_addr = static_cast<uint16_t>(0x1000 + i);
        // The record is zeroed after each push; the delivered addresses still match, so each queue
        // entry holds its own copy.
        ASSERT_EQ(Z3SS_PushEvent(2, AssociationRecord{record.ieee_addr, record.short_addr}), 0);
        record.ieee_addr  = 0; // the queue holds its own copy
        record.short_addr = 0;
    }
    ASSERT_EQ(Z3SS_PushEvent(9, std::monostate{}), 0);
    EXPECT_TRUE(gDelivered.empty()) << "delivered by the event worker, not inside the push";
    ASSERT_TRUE(WaitDelivered(kCount + 1, 3000));
    auto got = DeliveredEvents();
    ASSERT_EQ(got.size(), static_cast<size_t>(kCount + 1));
    for (int i = 0; i < kCount; ++i)
    {
        EXPECT_EQ(got[i].event, 2);
        ASSERT_TRUE(got[i].had_payload);
        EXPECT_EQ(got[i].record.ieee_addr, 0x00124B0000000000ULL + i);
        EXPECT_EQ(got[i].record.short_addr, 0x1000 + i);
    }
    EXPECT_EQ(got.back().event, 9);
    EXPECT_FALSE(got.back().had_payload);
    // Each push of event 2 is logged once.
    EXPECT_EQ(log_.Count("Z3SS_PushEvent: 2\r\n"), kCount);
}

TEST_F(StandardSupportTest, FullEventQueueRefuses)
{
    ASSERT_EQ(StartGateway(false), 0);
    // With the tasks stopped, nothing drains the queue. kZssEventQueueSize pushes fit, and the
    // next one is refused with kZ3ErrFull.
    ASSERT_EQ(kZSS_StopTasks(), 0);
    AnnounceRecord record{0x00124B0000000001ULL, 0x2222};
    for (int i = 0; i < kZssEventQueueSize; ++i)
        ASSERT_EQ(Z3SS_PushEvent(100 + i, AssociationRecord{record.ieee_addr, record.short_addr}), 0) << i;
    EXPECT_EQ(Z3SS_PushEvent(5, AssociationRecord{record.ieee_addr, record.short_addr}), kZ3ErrFull);

    for (int i = 0; i < kZssEventQueueSize; ++i)
        ASSERT_EQ(kZSS_EventTetrieveTick(), 1);
    EXPECT_EQ(kZSS_EventTetrieveTick(), 0);
    auto got = DeliveredEvents();
    ASSERT_EQ(got.size(), static_cast<size_t>(kZssEventQueueSize));
    for (int i = 0; i < kZssEventQueueSize; ++i)
        EXPECT_EQ(got[i].event, 100 + i);
    EXPECT_EQ(Z3SS_PushEvent(5, AssociationRecord{record.ieee_addr, record.short_addr}), 0)
        << "room again after delivery";
}

// ---- dispatcher ----

ZcbIncomingMsg Incoming(uint32_t id, const char *payload)
{
    ZcbIncomingMsg msg{};
    msg.msg_id = id;
    // snprintf cuts a payload longer than the buffer and always ends it with a terminator.
    snprintf(msg.payload, sizeof msg.payload, "%s", payload);
    return msg;
}

TEST_F(StandardSupportTest, DispatcherRoutesByIdentifier)
{
    // "00:ab:cdef" is no valid frame for any handler: a routed frame shows up as the
    // handler's format error, a mirrored one as the text the debug mirror dropped.
    struct Case
    {
        uint32_t id;
        bool     handled;
        bool     mirrored;
    };
    // handled: the handler rejects the frame, logging one format error and one process error.
    // mirrored: the mirror has no sink here and logs the text it dropped. Identifiers with neither
    // flag, including the unknown 66 and 500, are only logged.
    const Case cases[] = {
        {kZcbMsg_uReadAttrAck, true, false},      {kZcbMsg_uOodCmdAck, false, true},
        {kZcbMsg_uOodCmdReq, true, true},         {kZcbMsg_uTTSPackage, true, true},
        {kZcbMsg_uClusterCmdNotify, true, false}, {kZcbMsg_uAttrReport, true, false},
        {kZcbMsg_uMFGCodeSetAck, false, true},    {kZcbMsg_uLocalInfoV2Ack, false, false},
        {kZcbMsg_uNetworkUpAck, false, false},    {kZcbMsg_uPermitJoinOnAck, false, false},
        {66, false, false},                       {kZcbMsg_HexMsg, false, false},
        {500, false, false},
    };
    for (const Case &c : cases)
    {
        log_.Clear();
        kZSS_MsgDispatch(Incoming(c.id, "00:ab:cdef"));
        // Every message, whatever its identifier, is logged with its tag first.
        std::string seen = std::string("Z3SS-MSG: etype(") + kZZcbMsg_TagOf(c.id) + "), payload(00:ab:cdef)\r\n";
        EXPECT_TRUE(log_.Contains(seen)) << c.id;
        EXPECT_EQ(log_.Count("format err!!\r\n"), c.handled ? 1 : 0) << c.id;
        EXPECT_EQ(log_.Count("msg process err("), c.handled ? 1 : 0) << c.id;
        std::string mirror = std::string("dropped ") + kZZcbMsg_TagOf(c.id) + "{00:ab:cdef}";
        EXPECT_EQ(log_.Count(mirror), c.mirrored ? 1 : 0) << c.id;
    }
    // The private-cluster messages go to their handler and are mirrored as well.
    log_.Clear();
    // The TTS handler fails on this short payload, yet the mirror still gets its copy.
    kZSS_MsgDispatch(Incoming(kZcbMsg_uTTSPackage, "1234:00"));
    EXPECT_TRUE(log_.Contains("dropped <zvsper-uTTSPackage>{1234:00}"));
    // The interview rows reach the joining handlers (their behaviour: test_Joining).
    const std::pair<uint32_t, const char *> joining[] = {
        {kZcbMsg_uJoinedNotify, "Joining Node: 1234, 00124B0000001234, status(1)"},
        {kZcbMsg_uDevAnnounceNotify, "Device Announce: ip(1234), ieeeaddr(00124B0000001234), profile(8e)"},
        {kZcbMsg_uLeavedNotify, "Device Leaved: short_addr(1234), ieee_addr(00124B0000001234)"},
        {kZcbMsg_uActiveEpsAck, "msg process err(-304)"},
        {kZcbMsg_uSimpleDespAck, "msg process err(-304)"},
        {kZcbMsg_uNodeDespAck, "msg process err(-304)"},
        {kZcbMsg_uMatchDespAck, "msg process err(-900)"},
    };
    // Paired by index with `joining`. The match-descriptor answer fails with -900, while the other
    // three descriptor answers fail with -304.
    const char *payloads[] = {"1234:00124B0000001234:0000:1:5a:abcd", "1234:00124B0000001234:8e:5a:abcd",
                              "1234:00124B0000001234:0000:5a:abcd",   "01:1234:5a:abcd",
                              "01:1234:5a:abcd",                      "01:1234:5a:abcd",
                              "00:1234:5a:abcd"};
    for (size_t i = 0; i < std::size(joining); ++i)
    {
        log_.Clear();
        kZSS_MsgDispatch(Incoming(joining[i].first, payloads[i]));
        EXPECT_TRUE(log_.Contains(joining[i].second)) << joining[i].first;
    }
}

TEST_F(StandardSupportTest, DispatcherLogsHandlerErrors)
{
    // A two-field answer fails with -906; a complete one with PAN 0000 fails with -900. The
    // dispatcher logs both.
    kZSS_MsgDispatch(Incoming(kZcbMsg_uLocalInfoAck, "00:1a2b"));
    EXPECT_TRUE(log_.Contains("msg process err(-906)!!\r\n"));
    kZSS_MsgDispatch(Incoming(kZcbMsg_uLocalInfoAck, "00:0000:00:00124B0001C0FFEE:20:8:21:00:00000000:05:abcd"));
    EXPECT_TRUE(log_.Contains("msg process err(-900)!!\r\n"));
}

TEST_F(StandardSupportTest, FramesFromTheCoprocessorReachTheDispatcher)
{
    ASSERT_EQ(StartGateway(false), 0);
    sim_.SendFrame(kZcbMsg_uJoinedNotify, [](SimWriter &w) { w.U16(0x3c4d).U64(0x00124B0000001234ULL); });
    // Two fields where four are due (sequence number and CRC stand in their place): the
    // joining handler refuses the frame.
    EXPECT_TRUE(Eventually([&] { return log_.Contains("msg process err(-201)!!\r\n"); }));
    // The logged payload starts with the two written fields, followed by what the simulator
    // appended.
    EXPECT_TRUE(log_.Contains("Z3SS-MSG: etype(<zvsper-uJoinedNotify>), payload(3c4d:00124B0000001234:"));
}

TEST(MirrorText, KeepsTheClosingBrace)
{
    // The text is the tag, '{', the payload and '}', with an empty payload giving "{}".
    EXPECT_EQ(kZSS_MirrorText("<zvsper-uOodCmdAck>", "00:01"), "<zvsper-uOodCmdAck>{00:01}");
    EXPECT_EQ(kZSS_MirrorText("<zvsper-uOodCmdAck>", ""), "<zvsper-uOodCmdAck>{}");
    // A 383-character payload is cut so that the whole text is 383 characters and '}' stays last.
    std::string long_payload(383, 'a');
    std::string text = kZSS_MirrorText("<zvsper-uTTSPackage>", long_payload.c_str());
    EXPECT_EQ(text.size(), 383u);
    EXPECT_EQ(text.rfind("<zvsper-uTTSPackage>{aaa", 0), 0u);
    EXPECT_EQ(text.back(), '}');
    std::string fits(383 - 22, 'b'); // tag of 20 characters, braces, payload: exactly 383
    EXPECT_EQ(kZSS_MirrorText("<zvsper-uTTSPackage>", fits.c_str()), "<zvsper-uTTSPackage>{" + fits + "}");
}

// ---- tasks ----

TEST_F(StandardSupportTest, LoopWorkerIdlesWithoutAWindowAndTicksWithOne)
{
    ASSERT_EQ(StartGateway(false), 0);
    RunFor(10000);
    // Ten seconds with no window produce no ticks.
    EXPECT_EQ(kZSS_ModuleLoopTaskTicks(), 0u) << "no window, no ticks";

    kZSS_PermitJoining(60);
    RunFor(1000);
    uint64_t ticks = kZSS_ModuleLoopTaskTicks();
    EXPECT_LE(ticks, 1000u / kZssTickMs) << "never faster than one tick per 100 ms";
    EXPECT_GE(ticks, 5u) << "the joining procedures run every 200 ms while the window is open";

    // Stopping logs both workers' exits. Restarting keeps the open window, which still closes
    // within 60 s of driven time.
    EXPECT_EQ(kZSS_StopTasks(), 0);
    EXPECT_TRUE(log_.Contains("Z3 standard procedure Task exit.\n"));
    EXPECT_TRUE(log_.Contains("ZCB driver Message Incoming Handle Task exit.\n"));
    EXPECT_EQ(kZSS_StartTasks(), 0) << "restartable";
    EXPECT_EQ(kZSS_IsJoining(), 1);
    ASSERT_TRUE(kWorker_RunUntil([] { return kZSS_IsJoining() == 0; }, 60000)) << "and the window still closes";
}

TEST_F(StandardSupportTest, DeinitReleasesEverything)
{
    ASSERT_EQ(StartGateway(false), 0);
    kZSS_PermitJoining(60);
    EXPECT_EQ(ProductCount(), 2);
    // The tasks are stopped first, so the pushed event cannot be delivered before kZSS_Deinit.
    // Deinit then releases the product list and drops the queued event.
    ASSERT_EQ(kZSS_StopTasks(), 0);
    ASSERT_EQ(Z3SS_PushEvent(2, AssociationRecord{1, 2}), 0);
    EXPECT_EQ(kZSS_Deinit(), 0);
    EXPECT_EQ(ProductCount(), -1);
    EXPECT_EQ(kZSS_EventTetrieveTick(), 0) << "queued events were dropped";
    EXPECT_TRUE(DeliveredEvents().empty());
}

} // namespace
