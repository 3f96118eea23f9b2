// Attributes and cluster commands on driven time, against the real message driver and
// the simulated coprocessor in process: the bounded record walk, the duplicate-report
// list, the three handlers and the routing of their batches, and the requests in
// waiting, deferred and fire-and-forget modes (deferred replies completed by the
// driver through the wired AttrUpdateHandler).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "runtime/Clock.hpp"
#include "runtime/Result.hpp"
#include "support/ModelTestSystem.hpp"
#include "zigbee/Attributes.hpp"
#include "zigbee/Joining.hpp"
#include "zigbee/StandardSupport.hpp"

using namespace devtest;

// The fuzz target's entry point is declared here so that the corpus test at the end can call it
// directly on every kept input. It returns 0 when the input passed its checks.
int RunAttrWalkInput(const uint8_t *data, size_t size); // fuzz/ target, replayed below

namespace {

// kDevice is the short address of the generic device added in SetUp, and it is the only address
// that OnlyDeviceListed accepts.
constexpr uint16_t kDevice = 0x3c4d;

// ---- the walk (pure) ----

struct WalkCase
{
    const char          *what;
    std::vector<uint8_t> bytes;
    ZssRecordForm        form;
    // result is the walk's return value. ids lists the attributes handed to the callback,
    // including those handed over before the walk stopped with an error.
    int32_t              result;
    std::vector<uint16_t> ids; // the records kept, in order
};

TEST(AttrWalk, RecordsAreReadOnlyWhileTheyFit)
{
    const std::vector<uint8_t> onoff = Report(0x0000, 0x10, {0x01});
    // Records reach the callback one by one, so those before a bad record are kept even when the
    // result is kZ3ErrInvalidArg. Attribute ids are read high byte first: {0x00, 0x05} is 0x0005.
    const WalkCase             cases[] = {
        {"one boolean", onoff, ZssRecordForm::kReport, 0, {0x0000}},
        {"an array (0x48) ends the walk, the first record stays",
         Concat({onoff, Report(0x0001, 0x48, {0x20, 0x00, 0x01}), Report(0x0002, 0x10, {0x00})}),
         ZssRecordForm::kReport, 0, {0x0000}},
        {"character string \"abc\" takes 4 bytes", Concat({Report(0x0005, 0x42, {3, 'a', 'b', 'c'}), onoff}),
         ZssRecordForm::kReport, 0, {0x0005, 0x0000}},
        {"a string running past the data is refused",
         Concat({onoff, Report(0x0005, 0x42, {9, 'a', 'b'})}), ZssRecordForm::kReport, kZ3ErrInvalidArg, {0x0000}},
        {"a uint48 cut short is refused", Concat({onoff, Report(0x0000, 0x25, {1, 2, 3})}), ZssRecordForm::kReport,
         kZ3ErrInvalidArg, {0x0000}},
        {"a type byte missing is refused", {0x00, 0x01, 0x00, 0x10, 0x00, 0x00, 0x11, 0x00},
         ZssRecordForm::kReadAnswer, kZ3ErrInvalidArg, {0x0001}},
        {"length byte 255: no size, the walk ends", Concat({onoff, Report(0x0005, 0x42, {0xFF, 'a'})}),
         ZssRecordForm::kReport, 0, {0x0000}},
        {"fewer bytes than a record: nothing", {0x00, 0x00, 0x10}, ZssRecordForm::kReport, 0, {}},
        {"read form: refused record has no type", {0x00, 0x05, 0x86, 0x00, 0x07, 0x00, 0x30, 0x01},
         ZssRecordForm::kReadAnswer, 0, {0x0005, 0x0007}},
        {"empty", {}, ZssRecordForm::kReport, 0, {}},
    };
    for (const WalkCase &c : cases)
    {
        std::vector<uint16_t> ids;
        int32_t ret = kZSS_WalkRecords(c.bytes, c.form, [&](const ZssWalkedRecord &r) { ids.push_back(r.attribute_id); });
        EXPECT_EQ(ret, c.result) << c.what;
        EXPECT_EQ(ids, c.ids) << c.what;
    }
}

TEST(AttrWalk, ValueSizesByType)
{
    // Each fixed-size type maps to its byte count, for example 0x25 to 6 and 0x39 to 4. A size of
    // 0 stands for types the walk cannot size: 0x00, 0x48, 0x4C, 0xE2 and 0xFF.
    const std::pair<uint8_t, size_t> fixed[] = {{0x08, 1}, {0x0F, 8}, {0x10, 1}, {0x18, 1}, {0x1F, 8}, {0x20, 1},
                                                {0x25, 6}, {0x27, 8}, {0x28, 1}, {0x29, 2}, {0x2F, 8}, {0x30, 1},
                                                {0x31, 2}, {0x38, 2}, {0x39, 4}, {0x3A, 8}, {0x00, 0}, {0x48, 0},
                                                {0x4C, 0}, {0xE2, 0}, {0xFF, 0}};
    for (auto [type, size] : fixed)
        EXPECT_EQ(kZSS_AttrValueSize(type, {}), size) << int(type);
    const uint8_t three[] = {3}, full[] = {255}, zero[] = {0};
    // A string's size is its length byte plus one: 3 gives 4 and 0 gives 1. The sum is taken in 8
    // bits, so 255 wraps to 0, and with no length byte the size is also 0.
    EXPECT_EQ(kZSS_AttrValueSize(0x42, three), 4u);
    EXPECT_EQ(kZSS_AttrValueSize(0x41, zero), 1u);
    EXPECT_EQ(kZSS_AttrValueSize(0x42, full), 0u) << "255 + 1 in 8 bits";
    EXPECT_EQ(kZSS_AttrValueSize(0x42, {}), 0u) << "no length byte";
}

TEST(AttrWalk, ParseRecordsKeepsSixteenAndSaysSo)
{
    std::vector<uint8_t> bytes;
    // The 18 records are uint8 (0x20), each with its own id as the value, so entry 15 can be
    // checked by both its id and its value.
    for (uint16_t id = 0; id < 18; ++id)
        bytes = Concat({bytes, Report(id, 0x20, {static_cast<uint8_t>(id)})});
    AttrBatch batch{};
    // ParseRecords stops at 16 entries and returns kZ3ErrTableFull, and each kept entry carries
    // the endpoint and cluster passed in.
    EXPECT_EQ(kZSS_ParseRecords(2, 0x0008, bytes, ZssRecordForm::kReport, batch), kZ3ErrTableFull);
    ASSERT_EQ(batch.entry_count, 16);
    EXPECT_EQ(batch.entries[15].attribute_id, 15);
    EXPECT_EQ(batch.entries[15].value[0], 15);
    EXPECT_EQ(batch.entries[15].ep, 2);
    EXPECT_EQ(batch.entries[15].cluster_id, 0x0008);

    const std::vector<uint8_t> read = {0x00, 0x05, 0x86, 0x00, 0x07, 0x00, 0x30, 0x01};
    // The batch is reused here, yet the count comes out as 2, not 18, so ParseRecords starts the
    // batch from empty. The last argument decides whether the refused 0x86 record is kept with its
    // status (true) or dropped (false).
    EXPECT_EQ(kZSS_ParseRecords(1, 0x0000, read, ZssRecordForm::kReadAnswer, batch, true), 0);
    ASSERT_EQ(batch.entry_count, 2) << "a read keeps the refused record with its status";
    EXPECT_EQ(batch.entries[0].status, 0x86);
    EXPECT_EQ(batch.entries[1].status, 0);
    EXPECT_EQ(kZSS_ParseRecords(1, 0x0000, read, ZssRecordForm::kReadAnswer, batch, false), 0);
    EXPECT_EQ(batch.entry_count, 1);
}

TEST(AttrWalk, StartWarningPayload)
{
    struct Case
    {
        uint8_t  mode, strobe, level;
        uint16_t duration;
        uint8_t  expect[5];
    };
    // The first byte packs the mode into bits 4 and up, the strobe into bit 2 and the level into
    // bits 0 to 1. For example, 1, 1, 2 gives 0x10 | 0x04 | 0x02 = 0x16. The duration follows low
    // byte first, so 0x0102 becomes 02 01.
    const Case cases[] = {
        {1, 1, 2, 30, {0x16, 30, 0, 0, 0}},
        {9, 5, 9, 0xFFFF, {0x27, 180, 0, 0, 0}}, // out of range: 0x20 | 4 | 3, 0xFFFF is 180 s
        {0, 0, 0, 0x0102, {0x00, 0x02, 0x01, 0, 0}},
    };
    for (const Case &c : cases)
    {
        uint8_t out[5];
        kZSS_StartWarningPayload(c.mode, c.strobe, c.level, c.duration, out);
        EXPECT_EQ(std::vector<uint8_t>(out, out + 5), std::vector<uint8_t>(c.expect, c.expect + 5)) << int(c.mode);
    }
}

// ---- the system ----

struct SeenEvent
{
    int32_t             event;
    ServiceEventPayload record;
};
// gEvents is kept at file scope so that RecordEvent, which is given only the event and its record,
// can store a copy of both.
std::vector<SeenEvent> gEvents;

void RecordEvent(int32_t event, ServiceEventPayload &record) { gEvents.push_back({event, record}); }

class AttributesTest : public SystemFixture
{
protected:
    void SetUp() override
    {
        SystemFixture::SetUp();
        // gEvents and Replies are file-wide and outlive each test, so they are emptied before the
        // handlers and tasks are started again.
        gEvents.clear();
        Replies().clear();
        kZSS_SetEventHandler(RecordEvent);
        kZZcbDri_SetReplySender(CaptureReply);
        ASSERT_EQ(kZSS_StartTasks(), 0);
        ASSERT_EQ(StartDriver(), 0);
        AnswerClusterCommands(sim_);
        AnswerAttributes(sim_);
        // The device has on/off attribute 0000 as a boolean 1 on endpoint 1, and a string "SW1" at
        // 0000/0005, so reads and answers from the simulator find real values.
        sim_.AddDevice(GenericDevice(0x00158D0000000001ULL, kDevice,
                                     {{1, 0x0006, 0x0000, 0x10, {0x01}}, {1, 0x0000, 0x0005, 0x42, {3, 'S', 'W', '1'}}}));
    }

    // Runs the workers until every queued event was delivered.
    void Settle() { kWorker_RunUntilIdle(5000); }

    std::vector<AttrBatch> Batches()
    {
        // Batches keeps only the attribute-update events, as copies of their batches, and skips
        // every other event kind.
        std::vector<AttrBatch> out;
        for (const SeenEvent &e : gEvents)
        {
            if (e.event == kZssEvent_AttrUpdate)
                out.push_back(std::get<AttrBatch>(e.record));
        }
        return out;
    }

    LogCapture log_;
};

TEST_F(AttributesTest, DuplicateReportsWithinSixSeconds)
{
    struct Step
    {
        uint64_t after_ms;
        uint16_t short_addr;
        uint8_t  seq;
        bool     forwarded;
    };
    // The rules traced here: the same device and transaction number within 6 s is a repeat (2 s is
    // dropped, 7 s is not). A number lower by up to 60 also counts as a repeat (50 then 10), while
    // 61 lower does not (70 then 9). There is no wrap-around, so 250 after 5 counts as newer.
    // Another short address never counts as a repeat.
    const std::vector<std::vector<Step>> scenarios = {
        {{0, kDevice, 7, true}, {2000, kDevice, 7, false}},            // same seq 2 s apart
        {{0, kDevice, 7, true}, {7000, kDevice, 7, true}},             // 7 s apart
        {{0, kDevice, 50, true}, {1000, kDevice, 10, false}},          // older by up to 60
        {{0, kDevice, 50, true}, {1000, kDevice, 51, true}},           // newer
        {{0, kDevice, 5, true}, {1000, kDevice, 250, true}},           // no wrap-around
        {{0, kDevice, 9, true}, {1000, 0x1111, 9, true}},              // another device
        {{0, kDevice, 70, true}, {500, kDevice, 9, true}},             // 61 below: not a repeat
    };
    for (size_t s = 0; s < scenarios.size(); ++s)
    {
        // The list is cleared for each scenario so that one scenario's reports cannot count as
        // repeats in the next.
        kZSS_DuplicateReportClear();
        for (const Step &step : scenarios[s])
        {
            // Driven time moves on by step.after_ms before each report, and the first step of each
            // scenario waits 0 ms.
            kWorker_RunFor(step.after_ms);
            gEvents.clear();
            const std::string payload =
                AttrReport(step.short_addr, 1, 0x0006, Report(0x0000, 0x10, {0x01}), step.seq);
            EXPECT_EQ(kZSS_HandleAttrReport(payload), 0) << s;
            Settle();
            EXPECT_EQ(Batches().size(), step.forwarded ? 1u : 0u) << "scenario " << s << " seq " << int(step.seq);
        }
    }
}

// A report frame as the driver hands it to the dispatcher.
ZcbIncomingMsg ReportFrame(uint8_t zcl_seq, uint16_t short_addr = kDevice)
{
    // The incoming frame is built the way the driver hands it to the dispatcher. snprintf keeps
    // the text within the fixed payload buffer.
    ZcbIncomingMsg msg{};
    msg.msg_id = kZcbMsg_uAttrReport;
    snprintf(msg.payload, sizeof msg.payload, "%s",
             AttrReport(short_addr, 1, 0x0006, Report(0x0000, 0x10, {0x01}), zcl_seq).c_str());
    return msg;
}

// The device list as the dispatcher sees it: only kDevice is listed.
int32_t OnlyDeviceListed(uint16_t short_addr, LogicDevice *)
{
    // Any other address returns kZ3ErrNotFound, which sends a report from that address down the
    // repair path tested below.
    return short_addr == kDevice ? kZ3Ok : kZ3ErrNotFound;
}

// A report need not cross to the event task only to be handed on: the dispatcher hands
// it on itself when nothing waits ahead of it, and the device manager still sees events
// one at a time and in queue order.
TEST_F(AttributesTest, TheDispatcherHandsAReportOnWhenNoEventWaitsAhead)
{
    kZSS_SetListedDeviceHooks(OnlyDeviceListed, nullptr);
    kZSS_MsgDispatch(ReportFrame(1));
    // Because the event comes straight out of kZSS_MsgDispatch with no Settle, the batch was
    // handed on on the dispatcher's own call.
    ASSERT_EQ(Batches().size(), 1u) << "handed on inside the dispatch, no event task tick";

    // A report of an address nobody listed leads to a repair that waits for the
    // coprocessor: it stays with the event task, off the dispatcher's thread.
    gEvents.clear();
    kZSS_MsgDispatch(ReportFrame(1, 0x7777));
    EXPECT_TRUE(gEvents.empty()) << "not handed on inside the dispatch";
    Settle();
    ASSERT_EQ(Batches().size(), 1u);
    EXPECT_EQ(Batches()[0].short_addr, 0x7777);

    // An event queued ahead keeps its place: the report waits behind it.
    gEvents.clear();
    // An announce is queued first, so the report must wait behind it. Both events only show up
    // after Settle, and in queue order.
    ASSERT_EQ(Z3SS_PushEvent(kZssEvent_Announce, AssociationRecord{0x00158D0000000001ULL, kDevice}), kZ3Ok);
    kZSS_MsgDispatch(ReportFrame(2));
    EXPECT_TRUE(gEvents.empty()) << "nothing overtakes the queued event";
    Settle();
    ASSERT_EQ(gEvents.size(), 2u);
    EXPECT_EQ(gEvents[0].event, kZssEvent_Announce);
    EXPECT_EQ(gEvents[1].event, kZssEvent_AttrUpdate);

    // A report dispatched while an event is being handled (here from inside that
    // handler) is handled after it, not inside it.
    static int  depth;
    // These are static so that the lambda, which captures nothing, can use them. nested becomes
    // true if the handler is entered again while a call is still running (depth > 0).
    static bool nested;
    static std::vector<int32_t> order;
    depth  = 0;
    nested = false;
    order.clear();
    kZSS_SetEventHandler([](int32_t event, ServiceEventPayload &) {
        nested = nested || depth > 0;
        ++depth;
        order.push_back(event);
        if (event == kZssEvent_Announce)
            kZSS_MsgDispatch(ReportFrame(3));
        --depth;
    });
    ASSERT_EQ(Z3SS_PushEvent(kZssEvent_Announce, AssociationRecord{0x00158D0000000001ULL, kDevice}), kZ3Ok);
    Settle();
    EXPECT_FALSE(nested) << "one event at a time";
    // The report dispatched from inside the announce handler only ran after that handler returned.
    EXPECT_EQ(order, (std::vector<int32_t>{kZssEvent_Announce, kZssEvent_AttrUpdate}));
}

TEST_F(AttributesTest, ReportBecomesOneEventWithTheWholeBatch)
{
    // 20 records: two batches, nothing written past 16.
    std::vector<uint8_t> records;
    for (uint16_t id = 0; id < 20; ++id)
        records = Concat({records, Report(id, 0x21, {0x01, static_cast<uint8_t>(id)})});
    SendAttrReport(sim_, kDevice, 3, 0x0402, records, 1);
    ASSERT_TRUE(kWorker_RunUntil([&] { return Batches().size() == 2; }, 2000));
    std::vector<AttrBatch> b = Batches();
    EXPECT_EQ(b[0].entry_count, 16);
    EXPECT_EQ(b[1].entry_count, 4);
    EXPECT_EQ(b[0].short_addr, kDevice);
    EXPECT_EQ(b[0].direction, 1);
    EXPECT_EQ(b[1].entries[3].attribute_id, 19);
    EXPECT_EQ(b[1].entries[3].value[1], 19);
    EXPECT_EQ(b[1].entries[3].ep, 3);
    EXPECT_EQ(b[1].entries[3].cluster_id, 0x0402);

    // A record running past the payload: the ones before it go on, the frame is refused.
    gEvents.clear();
    log_.Clear();
    SendAttrReport(sim_, kDevice, 1, 0x0006,
                   Concat({Report(0x0000, 0x10, {0x00}), Report(0x4000, 0x42, {40, 'x'})}), 2);
    ASSERT_TRUE(kWorker_RunUntil([&] { return Batches().size() == 1; }, 2000));
    // The first record was handed on before the walk met the string claiming 40 bytes with only
    // one present, so one batch with one entry arrives and the error is logged.
    EXPECT_EQ(Batches()[0].entry_count, 1);
    EXPECT_TRUE(log_.Contains("msg process err(-201)"));
}

TEST_F(AttributesTest, ClusterCommandsFromDevices)
{
    struct Case
    {
        const char          *what;
        uint8_t              direction, frame_type;
        uint16_t             cluster;
        uint8_t              command;
        std::vector<uint8_t> payload;
        int32_t              result;
        // The event codes seen here: 6 for a scene recall, 5 for a zone status change and 4 for an
        // attribute batch.
        int32_t              event; // 0: none
        uint8_t              endpoint;
        uint8_t              alarm_id;
        uint16_t             status;
    };
    const Case cases[] = {
        {"recall scene 0xF3", 0, 1, 0x0005, 0x05, {0x01, 0x00, 0xF3}, 0, 6, 3, 0, 0},
        {"recall scene 0xF1", 0, 1, 0x0005, 0x05, {0x00, 0x00, 0xF1}, 0, 6, 1, 0, 0},
        {"recall scene 0x05", 0, 1, 0x0005, 0x05, {0x00, 0x00, 0x05}, 0, 6, 255, 0, 0},
        {"recall without scene id", 0, 1, 0x0005, 0x05, {0x00, 0x00}, kZ3ErrInvalidArg, 0, 0, 0, 0},
        {"zone status change", 1, 1, 0x0500, 0x00, {0x05, 0x02, 0x00, 0x00}, 0, 5, 2, 100, 0x0205},
        {"zone status of one byte", 1, 1, 0x0500, 0x00, {0x05}, kZ3ErrInvalidArg, 0, 0, 0, 0},
        {"report attributes", 1, 0, 0x0006, 0x0A, Report(0x0000, 0x10, {1}), 0, 4, 2, 0, 0},
        {"read response", 1, 0, 0x0006, 0x01, {0x00, 0x00, 0x00, 0x10, 0x01}, 0, 4, 2, 0, 0},
        {"a zone command the other way", 0, 1, 0x0500, 0x00, {0x05, 0x02}, 0, 0, 0, 0, 0},
        {"any other command", 1, 1, 0x0006, 0x01, {}, 0, 0, 0, 0, 0},
    };
    for (const Case &c : cases)
    {
        gEvents.clear();
        // Scene recalls are sent from endpoint 1 and every other case from endpoint 2, so the
        // expected endpoint shows where each value comes from.
        const uint8_t ep = c.event == 6 ? 1 : 2;
        const std::string payload = Payload({Hex(kDevice, 4), Hex(ep, 2), "00", Hex(c.cluster, 4), "0000",
                                             Hex(c.direction, 2), Hex(c.frame_type, 2), Hex(c.command, 2),
                                             Array(c.payload)});
        EXPECT_EQ(kZSS_HandleClusterCmdNotify(payload), c.result) << c.what;
        Settle();
        if (c.event == 0)
        {
            EXPECT_TRUE(gEvents.empty()) << c.what;
            continue;
        }
        ASSERT_EQ(gEvents.size(), 1u) << c.what;
        EXPECT_EQ(gEvents[0].event, c.event) << c.what;
        if (c.event == 4)
        {
            const AttrBatch &b = std::get<AttrBatch>(gEvents[0].record);
            ASSERT_EQ(b.entry_count, 1) << c.what;
            EXPECT_EQ(b.entries[0].ep, c.endpoint);
            EXPECT_EQ(b.entries[0].value[0], 1);
            continue;
        }
        const DeviceEventRecord &r = std::get<DeviceEventRecord>(gEvents[0].record);
        EXPECT_EQ(r.short_addr, kDevice) << c.what;
        // The event record carries only the short address, so its IEEE address stays 0.
        EXPECT_EQ(r.ieee_addr, 0u) << c.what;
        EXPECT_EQ(r.endpoint, c.endpoint) << c.what;
        EXPECT_EQ(r.alarm_id, c.alarm_id) << c.what;
        EXPECT_EQ(r.alarm_status, c.status) << c.what;
    }
}

TEST_F(AttributesTest, BroadcastCommandReturnsOnceQueued)
{
    const uint64_t start = kClock_NowMs();
    char           answer[kZcbDriAnswerSize];
    uint8_t        seq = 0;
    const uint8_t  payload[] = {0x01};
    EXPECT_EQ(kZSS_ClusterCmd(0xFFFC, 1, 0x0006, 0x01, payload, 1, answer, &seq, 2000, false), 0);
    // A broadcast to 0xFFFC passes no driven time, so the call returned without waiting for an
    // answer. The check after it waits in real time until the simulator has the frame.
    EXPECT_EQ(kClock_NowMs(), start) << "no driven time spent waiting";
    ASSERT_TRUE(sim_.WaitForDelivered(kZcbMsg_dClusterCmdReq, 1, std::chrono::milliseconds(2000)));
    const auto f = Fields(sim_.DeliveredOf(kZcbMsg_dClusterCmdReq)[0].payload);
    const std::vector<std::string> expect = {"fffc", "01", "0006", "0000", "00", "01", "01", "000101", "01"};
    EXPECT_EQ(std::vector<std::string>(f.begin(), f.begin() + 9), expect);
}

TEST_F(AttributesTest, WaitingCommandsRecordWhatTheDeviceConfirmed)
{
    AttrBatch batch = kZSS_NewBatch(kDevice);
    // Toggle (command 2) is recorded as on (1) once the device confirms it, because the test
    // expects 1 from a toggle.
    EXPECT_EQ(kZSS_OnOff(kDevice, 2, 2, 1000, false, {&batch, nullptr}), 0);
    ASSERT_EQ(batch.entry_count, 1);
    EXPECT_EQ(batch.entries[0].cluster_id, 0x0006);
    EXPECT_EQ(batch.entries[0].type, 0x10);
    EXPECT_EQ(batch.entries[0].value[0], 1) << "toggle records 1";
    EXPECT_EQ(batch.entries[0].ep, 2);

    const uint8_t hs[] = {0x20, 0x40, 0x00, 0x00};
    // Command 0x06 carries a hue and a saturation, recorded as attributes 0000 = 0x20 and 0001 =
    // 0x40 in two entries. Command 0x0A carries mireds low byte first (0x99, 0x01, that is
    // 0x0199), recorded as attribute 0007.
    EXPECT_EQ(kZSS_ColorCtrl(kDevice, 1, 0x06, hs, 1000, false, {&batch, nullptr}), 0);
    const uint8_t mireds[] = {0x99, 0x01, 0xFF, 0xFF};
    EXPECT_EQ(kZSS_ColorCtrl(kDevice, 1, 0x0A, mireds, 1000, false, {&batch, nullptr}), 0);
    EXPECT_EQ(kZSS_MoveToLevel(kDevice, 1, 0x80, 1000, false, {&batch, nullptr}), 0);
    const uint8_t lift[] = {42};
    EXPECT_EQ(kZSS_WindowCovering(kDevice, 1, 0x05, lift, 1000, false, {&batch, nullptr}), 0);
    // Command 0x05 records lift percentage attribute 0x0008 = 42 on cluster 0x0102. Command 0x07
    // records nothing, so the six entries come from five commands while all six commands were
    // sent.
    EXPECT_EQ(kZSS_WindowCovering(kDevice, 1, 0x07, {}, 1000, false, {&batch, nullptr}), 0);
    ASSERT_EQ(batch.entry_count, 6);
    EXPECT_EQ(batch.entries[1].attribute_id, 0x0000);
    EXPECT_EQ(batch.entries[1].value[0], 0x20);
    EXPECT_EQ(batch.entries[2].attribute_id, 0x0001);
    EXPECT_EQ(batch.entries[2].value[0], 0x40);
    EXPECT_EQ(batch.entries[3].attribute_id, 0x0007);
    EXPECT_EQ(batch.entries[3].value[0], 0x01) << "mireds most significant byte first";
    EXPECT_EQ(batch.entries[3].value[1], 0x99);
    EXPECT_EQ(batch.entries[4].cluster_id, 0x0008);
    EXPECT_EQ(batch.entries[4].value[0], 0x80);
    EXPECT_EQ(batch.entries[5].cluster_id, 0x0102);
    EXPECT_EQ(batch.entries[5].attribute_id, 0x0008);
    EXPECT_EQ(batch.entries[5].value[0], 42);
    auto frames = sim_.DeliveredOf(kZcbMsg_dClusterCmdReq);
    ASSERT_EQ(frames.size(), 6u);
    // The payload field starts with its length, 0005, and then the level byte 80.
    EXPECT_EQ(Fields(frames[3].payload)[7], "000580ffff0000") << "move to level payload";

    // A refusal: -304, nothing recorded.
    sim_.SetAnswerStatus(kZcbMsg_dClusterCmdReq, 0x86);
    AttrBatch refused = kZSS_NewBatch(kDevice);
    // A refusing answer status returns kZ3ErrStatus, logs the device's status and leaves the batch
    // empty.
    EXPECT_EQ(kZSS_OnOff(kDevice, 1, 1, 1000, false, {&refused, nullptr}), kZ3ErrStatus);
    EXPECT_EQ(refused.entry_count, 0);
    EXPECT_TRUE(log_.Contains("cmd err(86)!!\r\n"));
    // No answer at all: -2.
    sim_.SetWithholdAnswers(true);
    // With answers withheld, the command waits its 500 ms and returns kZ3ErrNoAnswer, still
    // recording nothing.
    EXPECT_EQ(kZSS_OnOff(kDevice, 1, 1, 500, false, {&refused, nullptr}), kZ3ErrNoAnswer);
    EXPECT_EQ(refused.entry_count, 0);
}

TEST_F(AttributesTest, AppendHandsAFullBatchOn)
{
    AttrBatch batch = kZSS_NewBatch(kDevice);
    for (uint8_t i = 0; i < 17; ++i)
        ASSERT_EQ(kZSS_AttrAppendValue(batch, 1, 0x0008, i, kZclUint8, i), 0);
    EXPECT_EQ(batch.entry_count, 1) << "16 went on, the 17th starts a new batch";
    Settle();
    ASSERT_EQ(Batches().size(), 1u);
    EXPECT_EQ(Batches()[0].entry_count, 16);
    // A handed-on batch carries kZorvaMfgCode as its manufacturer code.
    EXPECT_EQ(Batches()[0].mfg_code, kZorvaMfgCode);
    const uint8_t value[] = {0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC};
    // A uint48 value takes all six bytes. The appends that follow refuse three bytes given for a
    // uint48, and refuse type 0x48 altogether, leaving the count at 2.
    EXPECT_EQ(kZSS_AttrAppend(batch, 1, 0x0702, 0, kZclUint48, value), 0);
    EXPECT_EQ(batch.entries[1].value[5], 0xBC);
    EXPECT_EQ(kZSS_AttrAppend(batch, 1, 0x0702, 0, kZclUint48, std::span<const uint8_t>(value, 3)), kZ3ErrInvalidArg)
        << "too few bytes";
    EXPECT_EQ(kZSS_AttrAppend(batch, 1, 0x0702, 0, 0x48, value), kZ3ErrInvalidArg) << "unsupported type";
    EXPECT_EQ(batch.entry_count, 2);
}

TEST_F(AttributesTest, DeferredMoveToLevelCompletesOnTheAnswerOrAfterTheWait)
{
    struct Case
    {
        bool    withhold;
        uint8_t status;
        int     code;
        bool    confirmed;
    };
    // The cases trace the completion codes. An answer with status 0 gives 200 before the wait
    // ends, plus a confirmed batch. A withheld answer gives 203 once the 1000 ms wait is over.
    // Status 0x86 gives 999, with no batch.
    const Case cases[] = {{false, 0x00, 200, true}, {true, 0x00, 203, false}, {false, 0x86, 999, false}};
    for (const Case &c : cases)
    {
        gEvents.clear();
        Replies().clear();
        sim_.SetWithholdAnswers(c.withhold);
        sim_.SetAnswerStatus(kZcbMsg_dClusterCmdReq, c.status);
        Pending pending(kDevice);
        const uint64_t start = kClock_NowMs();
        // In deferred mode the request fills the pending record with its wait and the requested
        // value, and returns at once.
        ASSERT_EQ(kZSS_MoveToLevel(kDevice, 1, 0x42, 1000, true, {nullptr, &pending.record}), 0);
        ASSERT_EQ(pending.record.entry_count, 1);
        EXPECT_EQ(pending.record.entries[0].wait_ms, 1000);
        EXPECT_EQ(pending.record.entries[0].attr.value[0], 0x42);
        EXPECT_EQ(kClock_NowMs(), start) << "an async request does not wait";
        // ReplyPush hands the record to the driver, which completes it through the reply sender
        // set in SetUp. That sender is what fills Replies.
        ASSERT_EQ(kZZcbDri_ReplyPush(pending.record), 0);
        ASSERT_TRUE(kWorker_RunUntil([&] { return !Replies().empty(); }, 3000)) << c.code;
        EXPECT_EQ(CodeOf(Replies()[0]), c.code);
        if (c.withhold)
            EXPECT_GE(kClock_NowMs() - start, 1000u);
        else
            EXPECT_LT(kClock_NowMs() - start, 1000u);
        Settle();
        std::vector<AttrBatch> confirmed = Batches();
        ASSERT_EQ(confirmed.size(), c.confirmed ? 1u : 0u) << c.code;
        if (c.confirmed)
        {
            EXPECT_EQ(confirmed[0].entries[0].cluster_id, 0x0008);
            EXPECT_EQ(confirmed[0].entries[0].value[0], 0x42);
        }
    }
}

TEST_F(AttributesTest, PendingReplyBeyondThirtyTwoIsRefusedBeforeSending)
{
    Pending pending(kDevice);
    // A pending record holds 32 entries, and 31 on/off requests fill 31 of them.
    for (int i = 0; i < 31; ++i)
        ASSERT_EQ(kZSS_OnOff(kDevice, 1, 1, 1000, true, {nullptr, &pending.record}), 0);
    const uint8_t hs[] = {1, 2};
    // A hue and saturation request needs two entries, so it is refused with one slot left. A
    // single on/off still fits, making 32, and the one after that is refused.
    EXPECT_EQ(kZSS_ColorCtrl(kDevice, 1, 0x06, hs, 1000, true, {nullptr, &pending.record}), kZ3ErrTableFull)
        << "two entries do not fit in one";
    EXPECT_EQ(kZSS_OnOff(kDevice, 1, 1, 1000, true, {nullptr, &pending.record}), 0);
    EXPECT_EQ(kZSS_OnOff(kDevice, 1, 1, 1000, true, {nullptr, &pending.record}), kZ3ErrTableFull);
    EXPECT_EQ(pending.record.entry_count, 32);
    Settle();
    EXPECT_EQ(sim_.CountDelivered(kZcbMsg_dClusterCmdReq), 32u) << "the refused requests were never sent";

    // Without a PendingReply an async command goes out and records nothing.
    EXPECT_EQ(kZSS_OnOff(kDevice, 1, 0, 1000, true, {}), 0);
    Settle();
    // With no pending record the command is sent anyway and nothing is recorded: 33 sent in all.
    EXPECT_EQ(sim_.CountDelivered(kZcbMsg_dClusterCmdReq), 33u);
}

TEST_F(AttributesTest, ReadAndWriteAttributes)
{
    const uint16_t ids[] = {0x0000, 0x0001};
    AttrBatch      batch{};
    // Both ids are asked for. The device has attribute 0000 but not 0001, so the read succeeds
    // with the second entry at status 0x86. The request's list is a count, 0002, followed by the
    // ids 0000 and 0001.
    EXPECT_EQ(kZSS_ReadAttrs(kDevice, 1, 1, 0x0006, ids, 2, &batch, 2000), 0);
    ASSERT_EQ(batch.entry_count, 2);
    EXPECT_EQ(batch.short_addr, kDevice);
    EXPECT_EQ(batch.entries[0].status, 0);
    EXPECT_EQ(batch.entries[0].value[0], 1);
    EXPECT_EQ(batch.entries[1].status, 0x86) << "an attribute the device does not have";
    const auto f = Fields(sim_.DeliveredOf(kZcbMsg_dReadAttrReq).back().payload);
    EXPECT_EQ(std::vector<std::string>(f.begin(), f.begin() + 6),
              (std::vector<std::string>{"3c4d", "01", "0006", "01", "0000", "000200000001"}));
    // A device that never answers: -2 after the wait, the batch as it was.
    EXPECT_EQ(kZSS_ReadAttrs(0x7777, 1, 1, 0x0006, ids, 1, &batch, 200), kZ3ErrNoAnswer);
    EXPECT_EQ(batch.entry_count, 2);

    ZssAttrValue plan;
    plan.attribute_id = 0x4001;
    plan.type         = 0x21;
    plan.value[0]     = 0x01;
    plan.value[1]     = 0x2C;
    AttrBatch written{};
    EXPECT_EQ(kZSS_WriteAttr(kDevice, 1, 0, 0x0201, plan, 1000, false, {&written, nullptr}), 0);
    ASSERT_EQ(written.entry_count, 1);
    EXPECT_EQ(written.entries[0].attribute_id, 0x4001);
    EXPECT_EQ(written.entries[0].value[1], 0x2C);
    EXPECT_EQ(written.mfg_code, 0x1286);
    const auto w = Fields(sim_.DeliveredOf(kZcbMsg_dWriteAttrReq).back().payload);
    EXPECT_EQ(w[3], "01") << "the direction argument is not used";
    // A uint16 (0x21) takes two value bytes, 01 2c. Type 0x48 has no size, so the write at the end
    // is refused before sending.
    EXPECT_EQ(w[5], "00054001" "21" "012c") << "id, type and as many value bytes as the type has";
    plan.type = 0x48;
    EXPECT_EQ(kZSS_WriteAttr(kDevice, 1, 0, 0x0201, plan, 1000, false, {&written, nullptr}), kZ3ErrInvalidArg);
}

TEST_F(AttributesTest, JoiningDevicesGetTheirValuesUnderTheJoiningLock)
{
    // A window open and a switch in the joining list: its records go to the switch
    // model's slot 1 with the joining record; another device's batch becomes event 4.
    kZSS_PermitJoining(60);
    // The device must be added to the joining list while the window is open, and it gets its
    // "switch" product type so that a model can be found for it.
    ASSERT_EQ(kZSS_JoiningAdd(kDevice, 0x00158D0000000001ULL, 1), 0);
    ASSERT_EQ(kZSS_JoiningWithRecord(kDevice, [](JoiningDevice &r) {
                  snprintf(r.strPtype, sizeof r.strPtype, "switch");
                  return 0;
              }),
              0);
    AttrBatch batch = kZSS_NewBatch(kDevice);
    ASSERT_EQ(kZSS_AttrAppendValue(batch, 2, 0x0006, 0x0000, kZclBoolean, 1), 0);
    EXPECT_EQ(AttrUpdateHandler(batch), 0);
    JoiningDevice record;
    ASSERT_EQ(kZSS_JoiningFindByShort(kDevice, &record), 0);
    JsonText prop(cJSON_PrintUnformatted(record.prop.get()));
    // Attributes for a joining device go into its joining record, keyed by endpoint, and are not
    // sent as an event.
    EXPECT_STREQ(prop.get(), R"({"2":{"PowerSwitch_2":1}})");

    batch.short_addr = 0x5555;
    // 0x5555 is not in the joining list, so its batch goes out through the event queue and only
    // shows up after Settle.
    EXPECT_EQ(AttrUpdateHandler(batch), 0);
    Settle();
    ASSERT_EQ(Batches().size(), 1u);
    EXPECT_EQ(Batches()[0].short_addr, 0x5555);

    // A joining device whose product type has no model: -908, nothing forwarded.
    ASSERT_EQ(kZSS_JoiningAdd(0x6666, 0x00158D0000000002ULL, 1), 0);
    batch.short_addr = 0x6666;
    // 0x6666 is joining but was never given a product type that has a model, so AttrUpdateHandler
    // returns kZ3ErrNoHandler and forwards nothing.
    EXPECT_EQ(AttrUpdateHandler(batch), kZ3ErrNoHandler);
    Settle();
    EXPECT_EQ(Batches().size(), 1u);
}

// ---- fuzz corpus ----

// Every kept fuzz input runs through the target's checks (which abort on a violation).
TEST(AttributesFuzzCorpus, ReplaysEveryInput)
{
    size_t files = 0;
    for (const auto &entry : std::filesystem::directory_iterator(Z3_ATTRWALK_CORPUS))
    {
        std::ifstream        in(entry.path(), std::ios::binary);
        // Each corpus file is read whole as binary bytes and passed to the target.
        std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(RunAttrWalkInput(bytes.data(), bytes.size()), 0) << entry.path();
        ++files;
    }
    // At least six inputs must have run, so an empty or wrong corpus directory fails instead of
    // passing with nothing replayed.
    EXPECT_GE(files, 6u);
    // kZSS_Reset runs because this test has no fixture to clear the state that the target left
    // behind.
    kZSS_Reset();
}

} // namespace
