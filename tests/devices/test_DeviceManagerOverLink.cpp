// Devices joining, living and leaving, seen end to end on driven time: the device
// manager started with kZDM_Init on a scratch SQLite file, the message driver, network
// management and joining on the daemon's clock, and the simulated coprocessor in
// process with its device families answering the interview. What the gateway sends is
// read from the simulator's record of frames; what it decides from the database file,
// the device list and the events passed to the callback.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "SimCommands.hpp"
#include "devices/Database.hpp"
#include "devices/DeviceManager.hpp"
#include "runtime/Clock.hpp"
#include "runtime/Result.hpp"
#include "runtime/Worker.hpp"
#include "support/SystemFixture.hpp"
#include "support/TestSupport.hpp"
#include "zcb/ZcbMsg.hpp"
#include "zigbee/Joining.hpp"
#include "zigbee/StandardSupport.hpp"

namespace {

using zcbsim::ReceivedFrame;
using zcbsim::SimAnswerRule;
using zcbsim::SimDevice;

constexpr uint64_t kGatewayIeee  = 0x00124B0001C0FFEEULL;
constexpr uint64_t kSwitchIeee   = 0x00158D0000A1B2C3ULL;
constexpr uint64_t kSecondIeee   = 0x00158D0000D4E5F6ULL;
constexpr uint32_t kReadAttrReq  = kZcbMsg_dReadAttrReq;
constexpr uint32_t kBindReq      = zcbsim::kSimMsg_dBindReq;
constexpr uint32_t kMatchDespReq = zcbsim::kSimMsg_dMatchDespReq;
constexpr uint32_t kChildReq     = zcbsim::kSimMsg_dChildRecordReq;
constexpr uint32_t kIeeeReq      = zcbsim::kSimMsg_dIeeeAddrReq;

// Derives the definition file from this source's own path by cutting at the last "/tests/". For
// example, "/src/gw/tests/devices/t.cpp" gives "/src/gw/tools/device-def/zv_device_def.json". If
// the path held no "/tests/", rfind would return npos and the whole source path would be kept as
// the prefix.
std::string SampleDeviceDef()
{
    std::string path = __FILE__;
    return path.substr(0, path.rfind("/tests/")) + "/tools/device-def/zv_device_def.json";
}

// The fields of a frame's payload without its sequence number and CRC.
std::vector<std::string> Fields(const ReceivedFrame &frame)
{
    // Starts with one empty field so that characters before the first ':' have somewhere to go and
    // an empty payload still yields one field.
    std::vector<std::string> out(1);
    for (char c : frame.payload)
    {
        if (c == ':')
            out.emplace_back();
        else
            out.back() += c;
    }
    // A payload with fewer than two fields, such as one with no ':' at all, yields no fields
    // rather than a negative size.
    out.resize(out.size() >= 2 ? out.size() - 2 : 0);
    return out;
}

// Gives IEEE addresses in the form the expected frames carry them: 16 upper-case hex digits,
// zero-padded. The short addresses in those frames are lower case.
std::string Hex16(uint64_t ieee)
{
    // Holds 16 digits plus the terminating NUL that snprintf writes.
    char text[17];
    snprintf(text, sizeof text, "%016llX", static_cast<unsigned long long>(ieee));
    return text;
}

// One callback invocation, with the driven clock's time when it arrived. The record is a variant:
// each test reads it with std::get as the type its event carries.
struct Passed
{
    int32_t             event;
    ServiceEventPayload record;
    uint64_t            at_ms;
};

class DeviceManagerOverLinkTest : public SystemFixture
{
protected:
    // The simulator is started in process before any test calls Start, because kZDM_Init opens its
    // slave path.
    void SetUp() override
    {
        SystemFixture::SetUp();
        db_path_ = dir_.File("gw.db");
        ASSERT_EQ(sim_.StartInProcess(), 0);
    }

    // The database on `db_path`, then the device manager (which starts the driver and
    // network management) on the simulator.
    int32_t Start(const std::string &db_path)
    {
        // The result is ignored so that NetworkKeptTest can start on paths the database cannot
        // open. What that case checks is the frames the device manager then sends.
        kZ3IgnoreResult(kZDB_Init(db_path.c_str(), 512)); // a failure is the test's subject
        // Every event the device manager passes on is appended to passed_ together with the driven
        // time, so tests can check both order and timing.
        return kZDM_Init(nullptr, 512, SampleDeviceDef().c_str(), sim_.SlavePath().c_str(),
                         [this](int32_t event, const ServiceEventPayload &record) {
                             passed_.push_back({event, record, kClock_NowMs()});
                         });
    }
    // An ASSERT inside this helper only returns from the helper, so the calling test goes on even
    // after a failed start.
    void Start() { ASSERT_EQ(Start(db_path_), 0); }

    // Opens a window and waits for the coprocessor to be opened (3 s later).
    void OpenWindow(int32_t seconds)
    {
        // The window is requested, then the helper waits up to 4 s of driven time for the
        // simulator to report joining permitted. The delay described above is 3 s, so this leaves
        // 1 s of margin.
        kZSS_PermitJoining(seconds);
        ASSERT_TRUE(kWorker_RunUntil([&] { return sim_.PermitJoin(); }, 4000));
    }
    void CloseWindow()
    {
        // A window length of 0 closes the window. The helper then waits the same way for the
        // simulator to report it closed.
        kZSS_PermitJoining(0);
        ASSERT_TRUE(kWorker_RunUntil([&] { return !sim_.PermitJoin(); }, 4000));
    }

    // Counts over everything recorded since passed_ was last cleared, so tests clear it to count
    // only from a chosen point.
    size_t CountPassed(int32_t event) const
    {
        size_t n = 0;
        for (const Passed &p : passed_)
            n += p.event == event ? 1 : 0;
        return n;
    }
    // The count is cumulative, so callers pass the number already seen plus the number they
    // expect. Returns false when the timeout passes first.
    bool RunUntilPassed(int32_t event, size_t count, uint64_t timeout_ms)
    {
        return kWorker_RunUntil([&] { return CountPassed(event) >= count; }, timeout_ms);
    }
    // Searches from the newest record backwards and returns null if the event never came. The
    // pointer stays valid only until the next push_back into passed_.
    const Passed *Last(int32_t event) const
    {
        for (auto it = passed_.rbegin(); it != passed_.rend(); ++it)
        {
            if (it->event == event)
                return &*it;
        }
        return nullptr;
    }

    // Joins a device of the family and waits for event 1.
    void JoinListed(const char *family, uint64_t ieee, uint16_t short_addr)
    {
        // Taking the count before the join makes the wait stop at this device's event rather than
        // at one already recorded.
        const size_t before = CountPassed(kZssEvent_Joined);
        ASSERT_EQ(sim_.JoinFamily(family, ieee, short_addr), 0);
        ASSERT_TRUE(RunUntilPassed(kZssEvent_Joined, before + 1, 10000)) << family;
    }

    // Loads at most 8 rows for the address. The count goes in as the buffer's capacity and comes
    // back as the number of rows found, with a negative result clamped to zero. EXPECT is used
    // because an ASSERT cannot appear in a function that returns a value.
    std::vector<LogicDevice> Rows(uint64_t ieee)
    {
        std::vector<LogicDevice> rows(8);
        int32_t                  count = static_cast<int32_t>(rows.size());
        EXPECT_EQ(kZDB_LoadDevices(ieee, rows.data(), &count), 0);
        rows.resize(static_cast<size_t>(std::max(count, 0)));
        return rows;
    }

    // Scratch directory holding the database file; NetworkKeptTest also prepares its files here.
    TempDir             dir_;
    std::string         db_path_;
    std::vector<Passed> passed_;
    // Collects log lines so that tests can look for a given message with Contains.
    LogCapture          log_{3};
};

// ---- joining ----

TEST_F(DeviceManagerOverLinkTest, ThreeGangSwitchJoinsEndToEnd)
{
    Start();
    OpenWindow(120);
    // Clearing after the window is open leaves in the record only the frames caused by the join.
    sim_.ClearReceived();
    JoinListed("switch3", kSwitchIeee, 0x1A2B);

    // One identity read (the answer came at once), for ModelIdentifier on endpoint 1.
    std::vector<ReceivedFrame> reads = sim_.DeliveredOf(kReadAttrReq);
    ASSERT_EQ(reads.size(), 1u);
    // The first field is the device's short address and the second the endpoint, the same
    // positions the fallback test reads.
    EXPECT_EQ(Fields(reads[0]), (std::vector<std::string>{"1a2b", "01", "0000", "01", "0000", "00010005"}));

    // One binding, for On/Off only, from the device's endpoint 1 to the coordinator's.
    std::vector<ReceivedFrame> binds = sim_.DeliveredOf(kBindReq);
    ASSERT_EQ(binds.size(), 1u);
    // The fields are the short address, both endpoints, the device's IEEE address, the
    // coordinator's IEEE address and the cluster. The coordinator address must be kGatewayIeee for
    // this to match.
    EXPECT_EQ(Fields(binds[0]),
              (std::vector<std::string>{"1a2b", "01", "01", Hex16(kSwitchIeee), Hex16(kGatewayIeee), "0006"}));
    SimDevice device;
    ASSERT_TRUE(sim_.FindDeviceByIeee(kSwitchIeee, device));
    ASSERT_EQ(device.bindings.size(), 1u) << "the switch accepted it";
    EXPECT_EQ(device.bindings[0], (zcbsim::SimBinding{1, 0x0006, kGatewayIeee, 1}));

    // Event 1 two joining passes after the read answer (the bindings go out in between).
    const Passed *joined = Last(kZssEvent_Joined);
    ASSERT_NE(joined, nullptr);
    // Joining passes are 200 ms apart, so two passes after a read answered at time t put event 1
    // inside (t + 200, t + 400].
    EXPECT_GT(joined->at_ms, reads[0].time_ms + 200);
    EXPECT_LE(joined->at_ms, reads[0].time_ms + 400);
    EXPECT_GT(binds[0].time_ms, reads[0].time_ms);
    EXPECT_LT(binds[0].time_ms, joined->at_ms);
    EXPECT_EQ(std::get<LogicDevice>(joined->record).ieee_addr, kSwitchIeee);
    // Exactly one event, even though the window is still open and passes keep running.
    EXPECT_EQ(CountPassed(kZssEvent_Joined), 1u);

    // The row in the database file, and the entry.
    std::vector<LogicDevice> rows = Rows(kSwitchIeee);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].short_addr, 0x1A2B);
    EXPECT_EQ(rows[0].endpoint, 1);
    EXPECT_EQ(rows[0].product_id, 10301u);
    EXPECT_STREQ(rows[0].strPtype, "switch");
    EXPECT_STREQ(rows[0].model_id, "ZVSW0301");
    EXPECT_EQ(rows[0].device_type, 1);
    // The row's endpoint object carries one key for each of the three gangs.
    for (const char *ep : {"1", "2", "3"})
        EXPECT_NE(cJSON_GetObjectItem(rows[0].eps.get(), ep), nullptr) << ep;
    DeviceEntry entry;
    ASSERT_EQ(kZDM_FindByIeee(kSwitchIeee, &entry), 0);
    EXPECT_EQ(entry.short_addr, 0x1A2B);
    // Once listed, the device is no longer in the joining list.
    EXPECT_EQ(kZSS_JoiningCount(), 0);

    // Nothing more goes to the device while the window stays open.
    kWorker_RunFor(10000);
    EXPECT_EQ(sim_.CountDelivered(kReadAttrReq), 1u);
    EXPECT_EQ(sim_.CountDelivered(kBindReq), 1u);
}

// The product fields expected for each family, with the bound clusters in ascending order. An
// empty list means the family is bound to nothing.
struct FamilyCase
{
    const char           *family;
    uint32_t              product_id;
    const char           *product_type;
    uint8_t               device_type;
    std::vector<uint16_t> bound_clusters;
};

// gtest uses this to print the parameter by its family name in failure messages.
void PrintTo(const FamilyCase &c, std::ostream *os) { *os << c.family; }

class FamilyJoinTest : public DeviceManagerOverLinkTest, public ::testing::WithParamInterface<FamilyCase>
{
};

TEST_P(FamilyJoinTest, IsIdentifiedBoundAndListed)
{
    const FamilyCase &c = GetParam();
    Start();
    OpenWindow(120);
    sim_.ClearReceived();
    JoinListed(c.family, kSecondIeee, 0x2B3C);

    LogicDevice joined = std::get<LogicDevice>(Last(kZssEvent_Joined)->record);
    EXPECT_EQ(joined.product_id, c.product_id);
    EXPECT_STREQ(joined.strPtype, c.product_type);
    EXPECT_EQ(joined.device_type, c.device_type);
    std::vector<uint16_t> bound;
    for (const ReceivedFrame &bind : sim_.DeliveredOf(kBindReq))
        bound.push_back(static_cast<uint16_t>(std::stoul(Fields(bind).at(5), nullptr, 16)));
    std::sort(bound.begin(), bound.end()); // frames queued without waiting go out newest first
    EXPECT_EQ(bound, c.bound_clusters);
    SimDevice device;
    ASSERT_TRUE(sim_.FindDeviceByIeee(kSecondIeee, device));
    // The simulator holding as many bindings as frames were sent shows that none was refused.
    EXPECT_EQ(device.bindings.size(), c.bound_clusters.size()) << "every binding was accepted";
    ASSERT_EQ(Rows(kSecondIeee).size(), 1u);
    EXPECT_EQ(Rows(kSecondIeee)[0].product_id, c.product_id);
}

// The generic module comes out as the same product as switch3, because it names that product when
// asked, as the generic test below shows.
INSTANTIATE_TEST_SUITE_P(
    Families, FamilyJoinTest,
    ::testing::Values(FamilyCase{"switch3", 10301, "switch", 1, {0x0006}},
                      FamilyCase{"plug", 10201, "outlet", 1, {0x0006, 0x0702, 0x0B04}},
                      FamilyCase{"water", 10501, "IASsensor", 3, {}},
                      FamilyCase{"siren", 10601, "siren", 1, {}},
                      FamilyCase{"generic", 10301, "switch", 1, {0x0006}}),
    [](const ::testing::TestParamInfo<FamilyCase> &p) { return std::string(p.param.family); });

TEST_F(DeviceManagerOverLinkTest, GenericModuleIsAskedPrivatelyOncePerStepTimeout)
{
    Start();
    OpenWindow(120);
    sim_.ClearReceived();
    SimDevice module;
    // MakeDevice fills in the family's defaults, which the test then changes before joining the
    // device itself.
    ASSERT_TRUE(sim_.MakeDevice("generic", module));
    module.ieee  = kSecondIeee;
    module.rules[kZcbMsg_dTTSPackage].silent = true; // it does not tell, for now
    ASSERT_EQ(sim_.JoinDevice(module), 0);
    // At the spacing checked below, attempts fall at t, t+3000, t+6000 and t+12000 ms, so 20 s is
    // enough for the fourth.
    ASSERT_TRUE(sim_.WaitForDelivered(kZcbMsg_dTTSPackage, 4, std::chrono::milliseconds(20000)));

    // The query: channel 1, opcode 0x000B, data 00, as a package with its CRC.
    std::vector<ReceivedFrame> queries = sim_.DeliveredOf(kZcbMsg_dTTSPackage);
    // Field 1 is the package as hex text: 28 characters, or 14 bytes.
    const std::string          package = Fields(queries[0]).at(1);
    ASSERT_EQ(package.size(), 4u + 24u) << package;
    EXPECT_EQ(package.substr(0, 12), "000c44550710") << "count, 44 55, length, 10";
    EXPECT_EQ(package.substr(16, 8), "01000b00") << "channel 1, opcode 000b, data 00";
    // Attempts one and two a step time-out apart (3 s: it announced itself as a
    // full-function device), later ones 6 s apart.
    EXPECT_NEAR(static_cast<double>(queries[1].time_ms - queries[0].time_ms), 3000, 10);
    EXPECT_NEAR(static_cast<double>(queries[2].time_ms - queries[1].time_ms), 3000, 10);
    EXPECT_NEAR(static_cast<double>(queries[3].time_ms - queries[2].time_ms), 6000, 10);
    EXPECT_EQ(CountPassed(kZssEvent_Joined), 0u);

    // Told at last, it is bound and joined as the product it named.
    sim_.SetDeviceRule(kSecondIeee, kZcbMsg_dTTSPackage, SimAnswerRule{});
    ASSERT_TRUE(RunUntilPassed(kZssEvent_Joined, 1, 7000));
    LogicDevice joined = std::get<LogicDevice>(Last(kZssEvent_Joined)->record);
    EXPECT_STREQ(joined.model_id, "ZVSW0301");
    EXPECT_EQ(joined.product_id, 10301u);
    // The versions come from the module's own answer to the query.
    EXPECT_EQ(joined.soft_ver, 0x123);
    EXPECT_EQ(joined.hard_ver, 0x10);
    ASSERT_EQ(sim_.CountDelivered(kBindReq), 1u);
    EXPECT_EQ(Fields(sim_.DeliveredOf(kBindReq)[0]).at(5), "0006");
}

TEST_F(DeviceManagerOverLinkTest, DevicesThatNeverIdentifyAreToldToLeaveWhenTheWindowCloses)
{
    Start();
    // Taken before OpenWindow, because the window's 60 s run from the request, not from the moment
    // the simulator reports it open.
    const uint64_t opened = kClock_NowMs();
    OpenWindow(60);
    // The stranger family keeps answering reads but is never identified, as the later check on
    // read counts shows.
    ASSERT_EQ(sim_.JoinFamily("stranger", kSwitchIeee, 0x1A2B), 0);
    SimDevice mute;
    ASSERT_TRUE(sim_.MakeDevice("switch3", mute));
    mute.ieee                               = kSecondIeee;
    mute.short_addr                         = 0x2B3C;
    // With both the identity read and the match request unanswered, this switch can never be
    // identified either.
    mute.rules[kReadAttrReq].silent         = true;
    mute.rules[kMatchDespReq].silent        = true;
    ASSERT_EQ(sim_.JoinDevice(mute), 0);

    // The wait covers the 60 s window plus the removal pass that follows it.
    ASSERT_TRUE(sim_.WaitForDelivered(kZcbMsg_dLeaveReq, 2, std::chrono::milliseconds(70000)));
    std::vector<ReceivedFrame> leaves = sim_.DeliveredOf(kZcbMsg_dLeaveReq);
    ASSERT_EQ(leaves.size(), 2u);
    std::vector<std::vector<std::string>> told = {Fields(leaves[0]), Fields(leaves[1])};
    // The two requests may go out in either order, so they are sorted. The fields compare
    // lexicographically, which puts "1a2b" first.
    std::sort(told.begin(), told.end());
    EXPECT_EQ(told, (std::vector<std::vector<std::string>>{{"1a2b", Hex16(kSwitchIeee)}, {"2b3c", Hex16(kSecondIeee)}}));
    for (const ReceivedFrame &leave : leaves)
    {
        // Worked bounds: each leave lands in [opened + 60000, opened + 60208]. The extra 8 ms
        // covers two frames written 4 ms apart.
        EXPECT_GE(leave.time_ms, opened + 60000);
        // The removal pass runs 200 ms after the window closed; the link then writes a
        // frame every 4 ms.
        EXPECT_LE(leave.time_ms, opened + 60200 + 8) << "within one joining pass of the window closing";
    }
    EXPECT_LT(leaves[1].time_ms - leaves[0].time_ms, 200u) << "in the same pass";
    // More than two reads show the stranger was read repeatedly during the window and was not
    // dropped early.
    EXPECT_GT(sim_.CountDelivered(kReadAttrReq), 2u) << "the stranger kept being read";
    kWorker_RunFor(1000);
    EXPECT_EQ(kZSS_JoiningCount(), 0);
    // The simulator keeps no device, so both obeyed the request.
    EXPECT_EQ(sim_.Devices().size(), 0u) << "both did leave";
    EXPECT_EQ(sim_.CountDelivered(kZcbMsg_dLeaveReq), 2u);
    EXPECT_EQ(CountPassed(kZssEvent_Joined), 0u);
    EXPECT_EQ(kZDM_Count(), 0);
}

struct FallBackCase
{
    // The time each family waits between attempts. It fixes both the gap between the first two
    // reads and the gap before the match request.
    const char *family;
    uint64_t    step_ms; // between the first reads: 1.6 s, or 3 s for a full-function device
};

void PrintTo(const FallBackCase &c, std::ostream *os) { *os << c.family; }

class FallBackTest : public DeviceManagerOverLinkTest, public ::testing::WithParamInterface<FallBackCase>
{
};

TEST_P(FallBackTest, SilentDeviceIsReadThenLookedForThenReadOnEndpointZero)
{
    const FallBackCase &c = GetParam();
    Start();
    OpenWindow(120);
    sim_.ClearReceived();
    SimDevice device;
    ASSERT_TRUE(sim_.MakeDevice(c.family, device));
    device.ieee                       = kSecondIeee;
    device.short_addr                 = 0x2B3C;
    // Only the reads are silenced; the match request is still answered, and that answer is what
    // moves the read to endpoint 0.
    device.rules[kReadAttrReq].silent = true;
    ASSERT_EQ(sim_.JoinDevice(device), 0);
    // Worked for water: reads at t and t+1600, the match at t+3200, and the endpoint 0 read by
    // t+3400.
    ASSERT_TRUE(sim_.WaitForDelivered(kReadAttrReq, 3, std::chrono::milliseconds(20000)));

    std::vector<ReceivedFrame> reads   = sim_.DeliveredOf(kReadAttrReq);
    std::vector<ReceivedFrame> matches = sim_.DeliveredOf(kMatchDespReq);
    ASSERT_EQ(matches.size(), 1u);
    EXPECT_NEAR(static_cast<double>(reads[1].time_ms - reads[0].time_ms), static_cast<double>(c.step_ms), 10);
    EXPECT_NEAR(static_cast<double>(matches[0].time_ms - reads[1].time_ms), static_cast<double>(c.step_ms), 10)
        << "the third attempt looks for the Basic cluster instead";
    EXPECT_EQ(Fields(matches[0]), (std::vector<std::string>{"2b3c", "0104", "00010000", "0000"}));
    EXPECT_EQ(Fields(reads[0]).at(1), "01");
    EXPECT_EQ(Fields(reads[2]).at(1), "00") << "after the match answer the read goes to endpoint 0";
    EXPECT_LE(reads[2].time_ms - matches[0].time_ms, 200u) << "at the next pass";

    // Answering at last, it is identified from its read on endpoint 0 and bound from an
    // endpoint it has.
    sim_.SetDeviceRule(kSecondIeee, kReadAttrReq, SimAnswerRule{});
    ASSERT_TRUE(RunUntilPassed(kZssEvent_Joined, 1, 20000));
    ASSERT_TRUE(sim_.FindDeviceByIeee(kSecondIeee, device));
    // Every binding comes from endpoint 1, even though the identity came from endpoint 0.
    for (const ReceivedFrame &bind : sim_.DeliveredOf(kBindReq))
        EXPECT_EQ(Fields(bind).at(1), "01") << "never from endpoint 0";
    EXPECT_EQ(device.bindings.size(), sim_.CountDelivered(kBindReq));
}

// Water waits 1.6 s between attempts; switch3, a full-function device, waits 3 s.
INSTANTIATE_TEST_SUITE_P(Capabilities, FallBackTest,
                         ::testing::Values(FallBackCase{"water", 1600}, FallBackCase{"switch3", 3000}),
                         [](const ::testing::TestParamInfo<FallBackCase> &p) {
                             return std::string(p.param.family);
                         });

TEST_F(DeviceManagerOverLinkTest, JoiningRecordThatOutlivesSixtySecondsIsDroppedSilently)
{
    Start();
    OpenWindow(300);
    sim_.ClearReceived();
    SimDevice device;
    ASSERT_TRUE(sim_.MakeDevice("switch3", device));
    device.ieee     = kSwitchIeee;
    // The device joins without announcing, so the gateway gets a joining record but no cue to read
    // it.
    device.announce = false;
    ASSERT_EQ(sim_.JoinDevice(device), 0);
    // The record must exist within 100 ms of the join; the 60 s are measured from here.
    ASSERT_TRUE(kWorker_RunUntil([] { return kZSS_JoiningCount() == 1; }, 100));
    const uint64_t joined = kClock_NowMs();

    // With a predicate that is never true, this only advances the driven clock to the given
    // absolute time. The record is still there at 59 s and gone at 61 s.
    kWorker_RunUntilTime([] { return false; }, joined + 59000);
    EXPECT_EQ(kZSS_JoiningCount(), 1);
    kWorker_RunUntilTime([] { return false; }, joined + 61000);
    EXPECT_EQ(kZSS_JoiningCount(), 0);
    // Dropped without a trace: no leave request, no read and no event.
    EXPECT_EQ(sim_.CountDelivered(kZcbMsg_dLeaveReq), 0u);
    EXPECT_EQ(sim_.CountDelivered(kReadAttrReq), 0u) << "never announced: never read";
    EXPECT_EQ(CountPassed(kZssEvent_Joined), 0u);
}

// ---- a listed device ----

TEST_F(DeviceManagerOverLinkTest, AnnounceOutsideAWindowMovesTheEntryAndALeaveRemovesEverything)
{
    Start();
    OpenWindow(120);
    JoinListed("switch3", kSwitchIeee, 0x1A2B);
    JoinListed("plug", kSecondIeee, 0x2B3C);
    // With the window closed, the announce below happens outside any window.
    CloseWindow();
    passed_.clear();

    // The announce moves the switch to 0x5E5E. The entry follows within 1 s, while the stored row
    // keeps 0x1A2B.
    ASSERT_EQ(sim_.Reannounce(kSwitchIeee, 0x5E5E), 0);
    ASSERT_TRUE(kWorker_RunUntil(
        [] {
            DeviceEntry e;
            return kZDM_FindByIeee(kSwitchIeee, &e) == 0 && e.short_addr == 0x5E5E;
        },
        1000));
    // at(0) throws if the row is missing, instead of reading past an empty vector.
    EXPECT_EQ(Rows(kSwitchIeee).at(0).short_addr, 0x1A2B) << "the row keeps the old address";
    EXPECT_TRUE(passed_.empty()) << "event 2 is not passed on";

    // It leaves on its own.
    ASSERT_EQ(sim_.LeaveNetwork(kSwitchIeee), 0);
    // A leave the device starts itself produces event Left. Its short address comes from the moved
    // entry, not from the stored row.
    ASSERT_TRUE(RunUntilPassed(kZssEvent_Left, 1, 1000));
    const auto &left = std::get<LeaveRecord>(Last(kZssEvent_Left)->record);
    EXPECT_STREQ(left.model_id, "ZVSW0301");
    EXPECT_EQ(left.ieee_addr, kSwitchIeee);
    EXPECT_EQ(left.short_addr, 0x5E5E);
    EXPECT_EQ(left.endpoint, 0);
    EXPECT_TRUE(Rows(kSwitchIeee).empty());
    // A null out-parameter is accepted. -900 is the result this test expects once the address is
    // no longer listed.
    EXPECT_EQ(kZDM_FindByIeee(kSwitchIeee, nullptr), -900);

    // The gateway tells the other one to leave, and waits for its answer.
    EXPECT_EQ(kZSS_LeaveDevice(0x2B3C, kSecondIeee, 1000), 0);
    ASSERT_TRUE(RunUntilPassed(kZssEvent_Left, 2, 1000));
    EXPECT_EQ(std::get<LeaveRecord>(Last(kZssEvent_Left)->record).ieee_addr, kSecondIeee);
    EXPECT_TRUE(Rows(kSecondIeee).empty());
    // After both leaves, neither the list nor the simulator holds any device.
    EXPECT_EQ(kZDM_Count(), 0);
    EXPECT_TRUE(sim_.Devices().empty());
}

TEST_F(DeviceManagerOverLinkTest, ListedDeviceAnnouncingDuringAWindowKeepsItsEntryCurrent)
{
    Start();
    OpenWindow(120);
    JoinListed("switch3", kSwitchIeee, 0x1A2B);
    // The read count before the announce; a second interview would raise it.
    const size_t reads = sim_.CountDelivered(kReadAttrReq);
    passed_.clear();

    ASSERT_EQ(sim_.Reannounce(kSwitchIeee, 0x5E5E), 0);
    kWorker_RunFor(2000);
    DeviceEntry entry;
    ASSERT_EQ(kZDM_FindByIeee(kSwitchIeee, &entry), 0);
    EXPECT_EQ(entry.short_addr, 0x5E5E);
    EXPECT_EQ(sim_.CountDelivered(kReadAttrReq), reads) << "not interviewed again";
    EXPECT_EQ(kZSS_JoiningCount(), 0);
    EXPECT_TRUE(passed_.empty());
}

TEST_F(DeviceManagerOverLinkTest, RestartListsTheDevicesAgainAndKeepsTheNetwork)
{
    Start();
    OpenWindow(120);
    JoinListed("switch3", kSwitchIeee, 0x1A2B);
    JoinListed("water", kSecondIeee, 0x2B3C);

    // Stopping the device manager empties the in-memory list; the database file on db_path_ stays.
    ASSERT_EQ(kZDM_Stop(), 0);
    EXPECT_EQ(kZDM_Count(), 0);
    sim_.ClearReceived();
    // The same file is reopened, so both entries are rebuilt from their rows, family fields
    // included.
    Start();
    EXPECT_EQ(kZDM_Count(), 2);
    DeviceEntry entry;
    ASSERT_EQ(kZDM_FindByIeee(kSecondIeee, &entry), 0);
    EXPECT_STREQ(entry.strPtype, "IASsensor");
    EXPECT_EQ(entry.device_type, 3);
    // The network is kept: it is not taken down, and the first frame sent asks for the local
    // information instead.
    EXPECT_EQ(sim_.CountDelivered(kZcbMsg_dNetworkDownReq), 0u);
    ASSERT_FALSE(sim_.Received().empty());
    EXPECT_EQ(sim_.Received().front().msg_id, kZcbMsg_dLocalInfoV2Req);
    EXPECT_EQ(kZSS_GetNetInfo().pan_id, sim_.PanId());
}

struct StoreCase
{
    const char *name;
    // Prepares the database file in `dir`; returns its path.
    std::string (*prepare)(const TempDir &dir);
    // Whether the old network is expected to be taken down for this store.
    bool leaves_network;
};

void PrintTo(const StoreCase &c, std::ostream *os) { *os << c.name; }

class NetworkKeptTest : public DeviceManagerOverLinkTest, public ::testing::WithParamInterface<StoreCase>
{
};

TEST_P(NetworkKeptTest, OnlyAReadableEmptyDatabaseLeavesTheOldNetwork)
{
    const StoreCase &c = GetParam();
    std::string      path = c.prepare(dir_);
    sim_.ClearReceived();
    // The result is ignored because some stores, such as a missing directory, may make the start
    // fail. Only the frames sent are checked.
    kZ3IgnoreResult(Start(path));
    ASSERT_FALSE(sim_.Received().empty());
    // When the network is left, it is left exactly once, and that request is the first frame sent.
    EXPECT_EQ(sim_.CountDelivered(kZcbMsg_dNetworkDownReq), c.leaves_network ? 1u : 0u);
    EXPECT_EQ(sim_.Received().front().msg_id == kZcbMsg_dNetworkDownReq, c.leaves_network);
    // A nonzero PAN id shows the gateway ends up on a network in every case.
    EXPECT_NE(kZSS_GetNetInfo().pan_id, 0) << "a network either way";
}

INSTANTIATE_TEST_SUITE_P(
    Stores, NetworkKeptTest,
    ::testing::Values(
        StoreCase{"OneStoredRow",
                  [](const TempDir &dir) {
                      std::string path = dir.File("gw.db");
                      // Writes one row, then closes the database so that Start opens the file
                      // fresh.
                      EXPECT_EQ(kZDB_Init(path.c_str(), 512), 0);
                      LogicDevice device;
                      device.ieee_addr  = kSwitchIeee;
                      device.endpoint   = 1;
                      device.short_addr = 0x1A2B;
                      EXPECT_EQ(kZDB_SaveDevice(&device), 0);
                      kZDB_Deinit();
                      return path;
                  },
                  false},
        StoreCase{"GarbageFile",
                  [](const TempDir &dir) {
                      std::string path = dir.File("gw.db");
                      // The file has content, but it does not begin with a SQLite header, so it
                      // cannot be read as a database.
                      std::ofstream(path) << std::string(4096, '\x5a') << "not a database";
                      return path;
                  },
                  false},
        StoreCase{"MissingDirectory", [](const TempDir &dir) { return dir.File("no/such/dir/gw.db"); }, false},
        StoreCase{"EmptyDatabase", [](const TempDir &dir) { return dir.File("gw.db"); }, true}),
    [](const ::testing::TestParamInfo<StoreCase> &p) { return std::string(p.param.name); });

TEST_F(DeviceManagerOverLinkTest, WaterAlarmOfAJoinedSensorFollowsItsDefinitionAndStartsTheSirens)
{
    Start();
    OpenWindow(120);
    JoinListed("water", kSecondIeee, 0x2B3C);
    JoinListed("siren", kSwitchIeee, 0x1A2B);
    passed_.clear();
    // Clears the log so the siren message checked below can only come from this alarm.
    log_.Clear();

    // A zone status change with the alarm bit (the notification's handler pushes this).
    DeviceEventRecord zone;
    zone.short_addr   = 0x2B3C;
    zone.endpoint     = 1;
    zone.alarm_id     = 100;
    zone.alarm_status = 0x0001;
    // The event enters the same path the zone notification's handler would use.
    ASSERT_EQ(Z3SS_PushEvent(kZssEvent_Alarm, zone), 0);
    kWorker_RunFor(100);
    // The alarm comes first, then a snapshot. The siren start is checked in the log because it
    // runs on the deferred worker.
    ASSERT_GE(passed_.size(), 2u);
    EXPECT_EQ(passed_[0].event, kZssEvent_Alarm);
    const auto &alarm = std::get<DeviceEventRecord>(passed_[0].record);
    EXPECT_EQ(alarm.alarm_id, 2) << "water, from the zone type the definition file gave endpoint 1";
    EXPECT_EQ(alarm.alarm_status, 1);
    EXPECT_EQ(alarm.ieee_addr, kSecondIeee);
    EXPECT_EQ(passed_[1].event, kZssEvent_Snapshot);
    EXPECT_EQ(std::get<SnapshotRef>(passed_[1].record).endpoint, 255);
    // The siren is started from the deferred worker, with the defaults it was never told
    // otherwise of.
    EXPECT_TRUE(log_.Contains("siren(00158D0000A1B2C3) started: level 3 for 180 s"));
}

// ---- events from a short address the list does not know ----

struct RepairCase
{
    const char *name;
    // The device behind the unknown short address 0x5E5E (none: nobody answers).
    void (*arrange)(zcbsim::ZcbSim &sim);
    bool     listed;          // the device is the listed switch
    // The number of child table requests expected for the one event pushed.
    size_t   child_requests;  // per event
    size_t   ieee_requests;
    // Whether a leave request is expected, addressed to the device found at 0x5E5E.
    bool     told_to_leave;
};

void PrintTo(const RepairCase &c, std::ostream *os) { *os << c.name; }

class RepairTest : public DeviceManagerOverLinkTest, public ::testing::WithParamInterface<RepairCase>
{
};

TEST_P(RepairTest, UnknownShortAddressIsLookedUp)
{
    const RepairCase &c = GetParam();
    Start();
    OpenWindow(120);
    JoinListed("switch3", kSwitchIeee, 0x1A2B);
    // With the window closed, 0x5E5E cannot belong to a device that is still joining.
    CloseWindow();
    // Arranged after the switch is listed and before the record is cleared, so that only the
    // lookup's own frames are counted.
    c.arrange(sim_);
    sim_.ClearReceived();
    passed_.clear();

    // A scene recall from a panel at 0x5E5E, unknown to the list.
    DeviceEventRecord recall;
    recall.short_addr = 0x5E5E;
    recall.endpoint   = 3;
    ASSERT_EQ(Z3SS_PushEvent(kZssEvent_SceneCall, recall), 0);
    // Five seconds covers both lookups, including the ones that get no answer.
    kWorker_RunFor(5000);

    EXPECT_EQ(sim_.CountDelivered(kChildReq), c.child_requests);
    EXPECT_EQ(sim_.CountDelivered(kIeeeReq), c.ieee_requests);
    // When both lookups are sent, the child table request must come before the address request.
    if (c.child_requests > 0 && c.ieee_requests > 0)
    {
        EXPECT_LT(sim_.DeliveredOf(kChildReq)[0].time_ms, sim_.DeliveredOf(kIeeeReq)[0].time_ms)
            << "the child table first";
    }
    EXPECT_EQ(sim_.CountDelivered(kZcbMsg_dLeaveReq), c.told_to_leave ? 1u : 0u);
    DeviceEntry entry;
    ASSERT_EQ(kZDM_FindByIeee(kSwitchIeee, &entry), 0);
    // Only a successful repair moves the entry; otherwise the switch keeps its old address.
    EXPECT_EQ(entry.short_addr, c.listed ? 0x5E5E : 0x1A2B);
    EXPECT_EQ(CountPassed(kZssEvent_SceneCall), c.listed ? 1u : 0u) << "the event runs again once repaired";
    if (c.listed)
    {
        const auto &out = std::get<DeviceEventRecord>(Last(kZssEvent_SceneCall)->record);
        EXPECT_EQ(out.ieee_addr, kSwitchIeee);
        EXPECT_EQ(out.endpoint, 3);
    }
    if (c.told_to_leave)
    {
        EXPECT_EQ(Fields(sim_.DeliveredOf(kZcbMsg_dLeaveReq)[0]),
                  (std::vector<std::string>{"5e5e", Hex16(kSecondIeee)}));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Answers, RepairTest,
    ::testing::Values(
        // The listed switch moved to 0x5E5E without announcing: the child table knows it.
        RepairCase{"DirectChild",
                   [](zcbsim::ZcbSim &sim) {
                       // The switch's address changes in the simulator without any announce
                       // reaching the gateway.
                       sim.UpdateDevice(kSwitchIeee, [](SimDevice &d) { d.short_addr = 0x5E5E; });
                   },
                   true, 1, 0, false},
        // The same behind a router: the child table refuses, the address request answers.
        RepairCase{"NotAChild",
                   [](zcbsim::ZcbSim &sim) {
                       sim.UpdateDevice(kSwitchIeee, [](SimDevice &d) {
                           d.short_addr = 0x5E5E;
                           // Not a child, so the child table has no record of it and only the
                           // address request can find it.
                           d.child      = false;
                       });
                   },
                   true, 1, 1, false},
        // A device the gateway never listed is told to leave.
        RepairCase{"Unlisted",
                   [](zcbsim::ZcbSim &sim) {
                       SimDevice stray;
                       EXPECT_TRUE(sim.MakeDevice("plug", stray));
                       stray.ieee       = kSecondIeee;
                       stray.short_addr = 0x5E5E;
                       // The stray plug is answerable at 0x5E5E but was never listed by the
                       // gateway.
                       sim.AddDevice(stray);
                   },
                   false, 1, 0, true},
        // A child record about another short address is no answer about this one.
        RepairCase{"ChildRecordOfAnotherAddress",
                   [](zcbsim::ZcbSim &sim) {
                       sim.SetHandler(kChildReq, [](zcbsim::ZcbSim &s, const ReceivedFrame &request) {
                           // The record names 0x1111 and not the looked-up address, and the
                           // address request is withheld, so nothing identifies the device.
                           s.Answer(request, zcbsim::kSimMsg_uChildRecordAck,
                                    [](zcbsim::SimWriter &w) { w.U8(0).U16(0x1111).U64(kSecondIeee); });
                       });
                       sim.SetWithholdAnswersFor(kIeeeReq, true);
                   },
                   false, 1, 1, false},
        // Answers naming IEEE address 0 or all ones name no device: nobody is told to leave.
        RepairCase{"NoDeviceAddress",
                   [](zcbsim::ZcbSim &sim) {
                       sim.SetHandler(kChildReq, [](zcbsim::ZcbSim &s, const ReceivedFrame &request) {
                           s.Answer(request, zcbsim::kSimMsg_uChildRecordAck,
                                    [](zcbsim::SimWriter &w) { w.U8(0).U16(0x5E5E).U64(~0ULL); });
                       });
                       sim.SetHandler(kIeeeReq, [](zcbsim::ZcbSim &s, const ReceivedFrame &request) {
                           s.Answer(request, zcbsim::kSimMsg_uIeeeAddrAck, [](zcbsim::SimWriter &w) { w.U64(~0ULL); });
                       });
                   },
                   false, 1, 1, false},
        // The coprocessor knows nothing and says nothing: nothing is sent.
        RepairCase{"NobodyAnswers",
                   [](zcbsim::ZcbSim &sim) {
                       sim.SetWithholdAnswersFor(kChildReq, true);
                       sim.SetWithholdAnswersFor(kIeeeReq, true);
                   },
                   false, 1, 1, false}),
    [](const ::testing::TestParamInfo<RepairCase> &p) { return std::string(p.param.name); });

// Declared ahead so that SendUnasked can use it before its definition.
void SendOnOffReport(zcbsim::ZcbSim &sim, uint16_t short_addr);

// What a device sends on its own while the gateway interviews it: a scene recall, an
// alarm and an On/Off report.
void SendUnasked(zcbsim::ZcbSim &sim, uint16_t short_addr)
{
    const uint8_t recall[] = {0x00, 0x00, 0xF1}; // group 0, scene 0xF1
    sim.SendFrame(kZcbMsg_uClusterCmdNotify, [&](zcbsim::SimWriter &w) {
        // A command on the Scenes cluster (0x0005), carrying the recall bytes above.
        w.U16(short_addr).U8(1).U8(1).U16(0x0005).U16(0).U8(0).U8(1).U8(0x05).Bytes(recall, sizeof recall);
    });
    const uint8_t zone[] = {0x01, 0x00};
    sim.SendFrame(kZcbMsg_uClusterCmdNotify, [&](zcbsim::SimWriter &w) {
        // A command on the IAS Zone cluster (0x0500), carrying the two zone bytes.
        w.U16(short_addr).U8(1).U8(1).U16(0x0500).U16(0).U8(1).U8(1).U8(0x00).Bytes(zone, sizeof zone);
    });
    SendOnOffReport(sim, short_addr);
}

void SendOnOffReport(zcbsim::ZcbSim &sim, uint16_t short_addr)
{
    const uint8_t on[] = {0x00, 0x00, 0x10, 0x01};
    sim.SendFrame(kZcbMsg_uAttrReport, [&](zcbsim::SimWriter &w) {
        // An attribute report on the On/Off cluster (0x0006) from endpoint 1.
        w.U16(short_addr).U8(1).U16(0x0006).U8(1).U16(0).Bytes(on, sizeof on).U8(0x42);
    });
}

// Devices still in the joining list, one being interviewed and one identified just as
// the window closes, send events and reports before they are listed. None of them is
// taken for a stranger: nothing is looked up, nobody is told to leave, both are listed.
TEST_F(DeviceManagerOverLinkTest, JoiningDevicesAreNeverSentAwayByTheRepair)
{
    Start();
    OpenWindow(120);
    sim_.ClearReceived();
    // The identity read gets no answer, so the first switch stays in the joining list.
    sim_.SetWithholdAnswersFor(kReadAttrReq, true); // kept in its interview
    ASSERT_EQ(sim_.JoinFamily("switch3", kSwitchIeee, 0x1A2B), 0);
    // The events are sent only after the switch is in the joining list under 0x1A2B.
    ASSERT_TRUE(kWorker_RunUntil([] { return kZSS_JoiningFindByShort(0x1A2B, nullptr) == 0; }, 2000));
    SendUnasked(sim_, 0x1A2B);
    kWorker_RunFor(2000);
    EXPECT_EQ(sim_.CountDelivered(kChildReq), 0u);
    EXPECT_EQ(sim_.CountDelivered(kIeeeReq), 0u);
    EXPECT_EQ(sim_.CountDelivered(kZcbMsg_dLeaveReq), 0u);
    // Lets the read answers through, so the first switch finishes its interview and is listed.
    sim_.SetWithholdAnswersFor(kReadAttrReq, false);
    ASSERT_TRUE(RunUntilPassed(kZssEvent_Joined, 1, 10000));

    // The second one is identified; the window closes before the pass that lists it.
    ASSERT_EQ(sim_.JoinFamily("switch3", kSecondIeee, 0x2B3C), 0);
    // Returns true once the second switch's joining record is classified as known, meaning
    // identified but not yet listed.
    auto identified = [] {
        return kZSS_JoiningWithRecord(0x2B3C, [](JoiningDevice &r) { return r.classify == kClassifyKnown ? 1 : 0; }) ==
               1;
    };
    ASSERT_TRUE(kWorker_RunUntil(identified, 10000));
    // Closes the window at once, before the joining pass that would list the device.
    kZSS_PermitJoining(0);
    ASSERT_EQ(kZSS_IsJoining(), 0);
    // The report comes from a device that is identified but not listed, with the window already
    // closed.
    SendOnOffReport(sim_, 0x2B3C);
    // The identified device is still listed, even though the window closed first.
    ASSERT_TRUE(RunUntilPassed(kZssEvent_Joined, 2, 5000));
    // Five more seconds, so that any late lookup or leave request would have shown up in the
    // record.
    kWorker_RunFor(5000);

    EXPECT_EQ(sim_.CountDelivered(kChildReq), 0u);
    EXPECT_EQ(sim_.CountDelivered(kIeeeReq), 0u);
    EXPECT_EQ(sim_.CountDelivered(kZcbMsg_dLeaveReq), 0u) << "nobody was sent away";
    EXPECT_EQ(kZDM_FindByIeee(kSwitchIeee, nullptr), 0);
    EXPECT_EQ(kZDM_FindByIeee(kSecondIeee, nullptr), 0);
}

TEST_F(DeviceManagerOverLinkTest, AnUnanswerableShortAddressIsNotLookedUpAgainForAMinute)
{
    Start();
    // Both lookups go unanswered, so 0x5E5E stays unknown. No window is ever opened.
    sim_.SetWithholdAnswersFor(kChildReq, true);
    sim_.SetWithholdAnswersFor(kIeeeReq, true);
    DeviceEventRecord alarm;
    alarm.short_addr = 0x5E5E;
    alarm.alarm_id   = 9;
    // An ASSERT inside this lambda only returns from the lambda. The clock is still advanced only
    // if the push succeeded.
    auto push_and_run = [&](uint64_t ms) {
        ASSERT_EQ(Z3SS_PushEvent(kZssEvent_Alarm, alarm), 0);
        kWorker_RunFor(ms);
    };
    const uint64_t first = kClock_NowMs();
    push_and_run(5000);
    EXPECT_EQ(sim_.CountDelivered(kChildReq), 1u);
    EXPECT_EQ(sim_.CountDelivered(kIeeeReq), 1u);
    // A second push 1 s later falls inside the hold-off and sends nothing.
    push_and_run(1000);
    // The minute is counted here from first + 4000. At 59 s past that point the address is still
    // held off; at 61 s past it, it is looked up again.
    kWorker_RunUntilTime([] { return false; }, first + 4000 + 59000);
    push_and_run(1000);
    EXPECT_EQ(sim_.CountDelivered(kChildReq), 1u) << "held off: the event task is not blocked again";
    kWorker_RunUntilTime([] { return false; }, first + 4000 + 61000);
    push_and_run(5000);
    EXPECT_EQ(sim_.CountDelivered(kChildReq), 2u) << "looked up again after the hold-off";
    EXPECT_EQ(sim_.CountDelivered(kZcbMsg_dLeaveReq), 0u);
    // No event about the unknown address is passed on, whether a lookup ran or was held off.
    EXPECT_TRUE(passed_.empty());
}

} // namespace
