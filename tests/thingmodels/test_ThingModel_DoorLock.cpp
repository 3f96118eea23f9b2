// The door lock model: its attribute rows and snapshot; its lock notifications (event
// posts, alarms, battery, the time request) with the truncation sweep; and its
// requests over the simulated coprocessor's lock, answering as each case says: the
// open request's bytes with a fixed clock and the password kept out of the log, the
// remote-opening states, the key list with bounded retries and pages, the clock check
// after an opening, and the pending-setting retry run through the deferred worker.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "SimCommands.hpp"
#include "SimDeviceRequests.hpp"
#include "runtime/Clock.hpp"
#include "runtime/Json.hpp"
#include "runtime/Result.hpp"
#include "runtime/Worker.hpp"
#include "support/ModelServiceKit.hpp"
#include "support/TestSupport.hpp"
#include "support/ThingModelKit.hpp"
#include "thingmodels/ThingModelHooks.hpp"
#include "thingmodels/ThingModel_DoorLock.hpp"
#include "zigbee/Attributes.hpp"
#include "zigbee/PrivateCluster.hpp"

namespace {

// The lock every test builds. kResync is the product whose pending remote-opening setting is
// retried when any message comes in; kLock is the product for which it is not.
constexpr uint64_t kIeee   = 0x00158D0000D00D1EULL;
constexpr uint16_t kShort  = 0x6a7b;
constexpr uint32_t kLock   = 11701;
constexpr uint32_t kResync = 11702;

// Local time is UTC for every test here, so the lock's clock fields are fixed.
void UseUtc()
{
    // TZ is set before tzset, so the local time the lock's clock bytes are built from is UTC
    // whatever the host uses.
    setenv("TZ", "UTC0", 1);
    tzset();
}

// Lock events as the recorder shows them: "post <method> <params>".
int32_t RecordPost(uint64_t, const char *, const char *method, const cJSON *params)
{
    // JsonText owns the printed string; a null print leaves the params part of the line empty.
    JsonText text(cJSON_PrintUnformatted(params));
    ModelRecorder::Add(std::string("post ") + method + " " + (text ? text.get() : ""));
    // Always reports success, so recording never changes the result the handler returns.
    return kZ3Ok;
}

// Installs RecordPost for its own lifetime and removes it on exit, so lock events after the test
// are not recorded.
struct PosterInstalled
{
    PosterInstalled() { kTM_DoorLockSetPoster(RecordPost); }
    ~PosterInstalled() { kTM_DoorLockSetPoster(nullptr); }
};

LogicDevice Lock(const char *prop = nullptr, uint32_t pid = kLock)
{
    LogicDevice device = kTest_Device("Doorlock", pid, kIeee, kShort);
    // Without a prop, the device keeps what kTest_Device gave it; a prop that fails to parse
    // leaves the properties null.
    if (prop != nullptr)
        device.prop.reset(cJSON_Parse(prop));
    return device;
}

// ---- slot 1 and the snapshot ----

TEST(DoorLockTable, EveryRecordIsPostedAndOutOfRangeBytesAreNot)
{
    // The steps share one device, so properties accumulate. The battery byte is halved: 151 gives
    // 75.5 and 200 gives 100. 201 is dropped and the old value kept. remoteOpenDoorSwitch takes 0
    // to 3, while 4 is dropped. A repeated value is still posted.
    const AttrCase steps[] = {
        {kTest_Record(1, 0x0001, 0x0021, 0x20, {151}), 3, R"({"1":{"Battery":75.5}})"},
        {kTest_Record(1, 0x0001, 0x0021, 0x20, {151}), 3, R"({"1":{"Battery":75.5}})"}, // compare off
        {kTest_Record(1, 0x0001, 0x0021, 0x20, {200}), 3, R"({"1":{"Battery":100}})"},
        {kTest_Record(1, 0x0001, 0x0021, 0x20, {201}), 0, R"({"1":{"Battery":100}})"},
        {kTest_Record(1, 0xFCC0, 0x0025, 0x20, {3}), 3, R"({"1":{"Battery":100,"remoteOpenDoorSwitch":3}})"},
        {kTest_Record(1, 0xFCC0, 0x0025, 0x20, {1}), 3, R"({"1":{"Battery":100,"remoteOpenDoorSwitch":1}})"},
        {kTest_Record(1, 0xFCC0, 0x0025, 0x20, {4}), 0, R"({"1":{"Battery":100,"remoteOpenDoorSwitch":1}})"},
    };
    LogicDevice device = Lock();
    kTest_RunAttrCases(kTM_AttrUpdate_DoorLock, device, steps);
}

// The snapshot turns the cached state into what the lock really is. 2, off asked, still reads 1,
// and 3, on asked, still reads 0. The battery is cut to a whole number, so 75.5 gives 75, and only
// endpoint 1 counts.
TEST(DoorLockTable, SnapshotShowsTheLocksRealState)
{
    struct Case
    {
        const char *prop;
        const char *snapshot;
    };
    const Case cases[] = {
        {R"({"1":{"Battery":75.5,"remoteOpenDoorSwitch":0}})", R"({"Battery":75,"remoteOpenDoorSwitch":0})"},
        {R"({"1":{"remoteOpenDoorSwitch":1}})", R"({"remoteOpenDoorSwitch":1})"},
        {R"({"1":{"remoteOpenDoorSwitch":2}})", R"({"remoteOpenDoorSwitch":1})"}, // off asked, still on
        {R"({"1":{"remoteOpenDoorSwitch":3}})", R"({"remoteOpenDoorSwitch":0})"}, // on asked, still off
        {R"({"1":{}})", "{}"},
        {R"({"2":{"remoteOpenDoorSwitch":3}})", "{}"}, // only endpoint 1 is the lock's
    };
    for (const Case &c : cases)
    {
        const LogicDevice device = Lock(c.prop);
        JsonPtr           out(cJSON_CreateObject());
        // True even when the snapshot shows nothing.
        EXPECT_TRUE(kTM_ModelSnapshot(device, 255, out.get())) << c.prop;
        JsonText text(cJSON_PrintUnformatted(out.get()));
        EXPECT_STREQ(text.get(), c.snapshot) << c.prop;
    }
}

TEST(DoorLockTable, NoSceneAction)
{
    // The lock has no scene action: every row expects 0xFFFF, and null pointers give
    // kZ3ErrMissingArg.
    const SceneCase cases[] = {{kLock, "remoteOpenDoorSwitch", "1", 0xFFFF, 0}, {kLock, "Battery", "1", 0xFFFF, 0}};
    kTest_RunSceneCases(kTM_SceneAction_DoorLock, "Doorlock", 1, cases);
    SceneExtField out;
    EXPECT_EQ(kTM_SceneAction_DoorLock(nullptr, nullptr, 1, "1", &out), kZ3ErrMissingArg);
}

TEST(DoorLockTable, OpenOperationIsTheServicesOpenRequest)
{
    // The operation is looked up by model name. With remote opening cached as 0, it answers
    // feedback 19 without sending a frame, and a null output is refused.
    TmOperationFn open = kTM_LookupOperation("Doorlock", TmOperation::kDoorLockOpen);
    ASSERT_NE(open, nullptr);
    LogicDevice device = Lock(R"({"1":{"remoteOpenDoorSwitch":0}})");
    JsonPtr     params(cJSON_Parse(R"({"password":"1234"})"));
    JsonPtr     out(cJSON_CreateObject());
    EXPECT_EQ(open(&device, params.get(), out.get()), kZ3Ok);
    JsonText text(cJSON_PrintUnformatted(out.get()));
    EXPECT_STREQ(text.get(), R"({"openfeedback":19})") << "remote opening is off: the lock is not asked";
    EXPECT_EQ(open(&device, params.get(), nullptr), kZ3ErrMissingArg);
}

// ---- slot 3: what the lock tells ----

TEST(DoorLockMessages, NotificationsOfEachKind)
{
    PosterInstalled poster;
    const std::string snap = "snapshot 00158D0000D00D1E/255";
    const OodCase     cases[] = {
        {"status", 0x00, {0x00, 0xFF, 0xFF, 0x01, 0x4B}, kZ3Ok,
         {"feed 1/FCC0/0025/20=01", "feed 1/0001/0021/20=96", snap}},
        {"status without values", 0x00, {0x00, 0xFF, 0xFF, 0xFF, 0xFF}, kZ3Ok, {snap}},
        {"status: a battery byte that wraps once doubled", 0x00, {0x00, 0xFF, 0xFF, 0x00, 0x81}, kZ3Ok,
         {"feed 1/FCC0/0025/20=00", snap}},
        {"status: no pending state from the lock", 0x00, {0x00, 0xFF, 0xFF, 0x03, 0xFF}, kZ3Ok, {snap}},
        {"time request", 0x23, {}, kZ3SendPrivateReply, {}},
        {"lock opened", 0x30, {0x02, 0x01, 0x00, 0x2A, 0x40}, kZ3Ok,
         {R"(post thing.event.LockOpenNotification.post {"KeyID":"042","KeyRole":1,"KeyType":2})",
          "feed 1/0001/0021/20=80"}},
        {"key added", 0x32, {0x01, 0x02, 0x04, 0xD2}, kZ3Ok,
         {R"(post thing.event.KeyAddNotification.post {"KeyID":"1234","KeyRole":2,"KeyType":1})"}},
        {"key deleted", 0x33, {0x00, 0x01, 0x03, 0x00, 0x07}, kZ3Ok,
         {R"(post thing.event.KeyDeleteNotification.post {"KeyID":"007","KeyRole":3,"KeyType":1})"}},
        {"key deletion of another kind", 0x33, {0x00, 0x02, 0x03, 0x00, 0x07}, kZ3Ok, {}},
        {"doorbell", 0x3F, {0x00, 0x01}, kZ3Ok, {"post thing.event.DoorBell.post {}"}},
        {"tamper alarm", 0x3F, {0x00, 0x02}, kZ3Ok, {"event 5 alarm 7=0000 ep 1"}},
        {"low battery", 0x3F, {0x00, 0x08, 0x0A}, kZ3Ok, {"feed 1/0001/0021/20=14", "event 5 alarm 0=000A ep 1"}},
        {"alarm kind without an event", 0x3F, {0x00, 0x04}, kZ3Ok, {}},
        {"other opcode", 0x31, {0x01, 0x02}, kZ3Ok, {}},
    };
    kTest_RunOodCases(kTM_OodMsg_DoorLock, Lock(), cases);
}

TEST(DoorLockMessages, TimeRequestIsAnsweredWithLocalTime)
{
    // The time fields are built from local time, so UTC keeps the expected bytes fixed.
    UseUtc();
    kClock_Drive(kClockDrivenStartMs, 1772719629000ULL); // Thursday 2026-03-05 14:07:09
    ModelRecorder recorder;
    LogicDevice   device = Lock();
    AttrBatch     batch  = kZSS_NewBatch(kShort);
    OodMessage    ask    = kTest_OodMessage(0x23, 1, {}, 2);
    OodMessage    reply;
    reply.data_len = 0;
    EXPECT_EQ(kTM_OodMsg_DoorLock(&device, &batch, &ask, &reply), kZ3SendPrivateReply);
    // Status 0, year 0x07EA (2026), month 3, day 5, weekday 4, then 14:07:09.
    EXPECT_EQ(std::vector<uint8_t>(reply.data, reply.data + reply.data_len),
              (std::vector<uint8_t>{0x00, 0x07, 0xEA, 0x03, 0x05, 0x04, 0x0E, 0x07, 0x09}));
    // Back to the real clock, so later tests do not see the driven one.
    kClock_UseReal();
}

// ---- slot 2 and the requests, over the simulated lock ----

class DoorLockService : public ModelServiceTest
{
protected:
    void SetUp() override
    {
        // UTC is set before the base setup starts the driven clock, since the open frames carry
        // that clock; the default lock has remote opening on.
        UseUtc();
        ModelServiceTest::SetUp(); // driven clock: 2026-01-01 00:00:00, a Thursday
        Place(Lock(R"({"1":{"remoteOpenDoorSwitch":1}})"), Twin("doorlock"));
    }

    // Replaces the placed lock with one holding the given cached properties, plus a twin that each
    // case may adjust.
    void PlaceCached(const char *prop, const std::function<void(zcbsim::SimDevice &)> &adjust = nullptr)
    {
        Place(Lock(prop), Twin("doorlock", adjust));
    }
};

constexpr const char *kOpen = "thing.service.openLock";

// The open request for `password` at the driven clock's 2026-01-01 00:00:00 (day 4).
std::string OpenFrame(const std::string &password)
{
    // Status 0, then 0xFFFF, year, month, day and weekday, nine zero bytes, and the password's
    // length followed by its bytes. For "1234" that makes 22 bytes, so the length field reads
    // 0016.
    std::vector<uint8_t> data = {0x00, 0xFF, 0xFF, 0x07, 0xEA, 0x01, 0x01, 0x04, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                 static_cast<uint8_t>(password.size())};
    data.insert(data.end(), password.begin(), password.end());
    char        hex[8];
    std::string frame = "<zvsper-dOodCmdReq>{6a7b:ffffffff:01:10:";
    // %04zx writes the data length as four hex digits.
    snprintf(hex, sizeof hex, "%04zx", data.size());
    frame += hex;
    for (uint8_t byte : data)
    {
        snprintf(hex, sizeof hex, "%02x", byte);
        frame += hex;
    }
    return frame + "}";
}

auto HeldAnswerOpcode(uint8_t opcode)
{
    // The cases using this expect the twin's answer to count as another request's; the opcode goes
    // into the twin's 0xFCC0/0x00F0 attribute on endpoint 1.
    return [opcode](zcbsim::SimDevice &d) {
        d.attributes.push_back({1, 0xFCC0, 0x00F0, 0x20, {opcode}});
    };
}

TEST_F(DoorLockService, OpenLockCarriesThePasswordAndTheTime)
{
    const std::string four = OpenFrame("1234");
    // The feedback is the lock's answer code: 0 on confirm, 5 when refused with 5, and 255 when
    // the answer belongs to another request. A missing, numeric, empty or misnamed password is
    // refused before any frame is sent, and an unknown service is not supported.
    const ServiceCase cases[] = {
        {kOpen, R"({"password":"1234"})", Confirm(), kZ3Ok, 0, 0, R"({"openfeedback":0})", {}, {four}},
        {kOpen, R"({"password":"1234"})", Refuse(0x05), kZ3Ok, 0, 0, R"({"openfeedback":5})", {}, {four}},
        // an answer to another request is not the lock's feedback
        {kOpen, R"({"password":"1234"})", Confirm(), kZ3Ok, 0, 0, R"({"openfeedback":255})", {}, {four}, true,
         HeldAnswerOpcode(0x11)},
        // nothing was done, so nothing is reported done
        {kOpen, nullptr, Confirm(), kZ3ErrInvalidArg, 0, 0, "{}", {}, {}},
        {kOpen, R"({"password":1234})", Confirm(), kZ3ErrInvalidArg, 0, 0, "{}", {}, {}},
        {kOpen, R"({"password":""})", Confirm(), kZ3ErrInvalidArg, 0, 0, "{}", {}, {}},
        {kOpen, R"({"pass":"1234"})", Confirm(), kZ3ErrInvalidArg, 0, 0, "{}", {}, {}},
        {"thing.service.unknown", R"({})", Confirm(), kZ3ErrNotSupported, 0, 0, "{}", {}, {}},
        // last: its 7 s wait moves the clock the frames carry
        {kOpen, R"({"password":"1234"})", Silent(), kZ3ErrNoAnswer, 0, 0, "{}", {}, {four}},
    };
    RunServiceCases(cases, kTM_Service_DoorLock);
}

TEST_F(DoorLockService, PasswordLengthBoundary)
{
    // A password of exactly kTmLockPasswordMax bytes is sent whole; one byte more is refused and
    // nothing is sent.
    const std::string longest(kTmLockPasswordMax, '7');
    const std::string too_long(kTmLockPasswordMax + 1, '7');
    const std::string fits    = R"({"password":")" + longest + R"("})";
    const std::string refused = R"({"password":")" + too_long + R"("})";
    const ServiceCase cases[] = {
        {kOpen, fits.c_str(), Confirm(), kZ3Ok, 0, 0, R"({"openfeedback":0})", {}, {OpenFrame(longest)}},
        {kOpen, refused.c_str(), Confirm(), kZ3ErrInvalidArg, 0, 0, "{}", {}, {}},
    };
    RunServiceCases(cases, kTM_Service_DoorLock);
}

TEST_F(DoorLockService, PasswordNeverReachesTheLog)
{
    // The send line must show the length byte 04 followed by eight stars, the four masked bytes,
    // and must contain neither the text nor its hex.
    LogCapture log(0);
    const ServiceCase cases[] = {
        {kOpen, R"({"password":"4711"})", Confirm(), kZ3Ok, 0, 0, R"({"openfeedback":0})", {}, {OpenFrame("4711")}},
    };
    RunServiceCases(cases, kTM_Service_DoorLock);
    EXPECT_TRUE(log.Contains("Z3MSG_SEND")) << "the frame's log line is written";
    EXPECT_TRUE(log.Contains("0000000004********:")) << "its password shown masked";
    EXPECT_FALSE(log.Contains("34373131")) << "the password's bytes";
    EXPECT_FALSE(log.Contains("4711"));
}

TEST_F(DoorLockService, RemoteOpeningGatesTheOpenRequest)
{
    struct Case
    {
        const char *prop;
        bool        contacted;
    };
    // The gate follows the cached value. 0, and 2 (off asked), answer 19 without contacting the
    // lock. 1, 3 (on asked) and no cached value send the frame.
    const Case cases[] = {
        {R"({"1":{"remoteOpenDoorSwitch":0}})", false}, {R"({"1":{"remoteOpenDoorSwitch":1}})", true},
        {R"({"1":{"remoteOpenDoorSwitch":2}})", false}, {R"({"1":{"remoteOpenDoorSwitch":3}})", true},
        {R"({"1":{}})", true},                          {R"({})", true}, // nothing cached yet
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.prop);
        PlaceCached(c.prop);
        const std::string sent = OpenFrame("1234");
        const ServiceCase run[] = {
            c.contacted ? ServiceCase{kOpen, R"({"password":"1234"})", Confirm(), kZ3Ok, 0, 0, R"({"openfeedback":0})",
                                      {}, {sent}}
                        : ServiceCase{kOpen, R"({"password":"1234"})", Confirm(), kZ3Ok, 0, 0, R"({"openfeedback":19})",
                                      {}, {}},
        };
        RunServiceCases(run, kTM_Service_DoorLock);
    }
}

// The two set frames differ only in their last byte, the wanted state.
constexpr const char *kSetOff = "<zvsper-dOodCmdReq>{6a7b:ffffffff:01:25:000100}";
constexpr const char *kSetOn  = "<zvsper-dOodCmdReq>{6a7b:ffffffff:01:25:000101}";

TEST_F(DoorLockService, RemoteOpeningSetRecordsWhatTheLockIs)
{
    struct Case
    {
        const char  *cached; // the endpoint object
        int          wanted;
        DeviceAnswer answer;
        int32_t      result;
        const char  *recorded;
        std::function<void(zcbsim::SimDevice &)> twin = nullptr;
    };
    // When the lock confirms, the wanted state is recorded. Otherwise the pending state, 2 plus
    // the wanted value, is recorded: wanting 1 without an answer records 03. The exception is when
    // the lock's real state already equals the wanted one: cached 3 reads as 0, so wanting 0
    // records 00. A refusal, a misreported value or another request's answer gives kZ3ErrThread;
    // an answer without fields gives kZ3ErrFieldsMissing.
    const Case cases[] = {
        {R"({"remoteOpenDoorSwitch":1})", 0, Confirm(), kZ3Ok, "00"},
        {R"({"remoteOpenDoorSwitch":0})", 1, Confirm(), kZ3Ok, "01"},
        {R"({"remoteOpenDoorSwitch":1})", 0, Silent(), kZ3ErrNoAnswer, "02"},
        {R"({"remoteOpenDoorSwitch":0})", 1, Refuse(0x01), kZ3ErrThread, "03"},
        {R"({"remoteOpenDoorSwitch":0})", 0, Silent(), kZ3ErrNoAnswer, "00"},
        {R"({"remoteOpenDoorSwitch":1})", 1, Silent(), kZ3ErrNoAnswer, "01"},
        {R"({"remoteOpenDoorSwitch":2})", 0, Silent(), kZ3ErrNoAnswer, "02"},
        {R"({"remoteOpenDoorSwitch":3})", 1, Silent(), kZ3ErrNoAnswer, "03"},
        // the lock already is what was asked: its real state, not a pending one
        {R"({"remoteOpenDoorSwitch":3})", 0, Silent(), kZ3ErrNoAnswer, "00"},
        {R"({"remoteOpenDoorSwitch":2})", 1, Silent(), kZ3ErrNoAnswer, "01"},
        {R"({})", 0, Silent(), kZ3ErrNoAnswer, "02"},
        {R"({})", 1, Silent(), kZ3ErrNoAnswer, "03"},
        // a misreported value, an answer to another request, an answer without fields
        {R"({"remoteOpenDoorSwitch":0})", 1, OodData({0x00, 0x00}), kZ3ErrThread, "03"},
        {R"({"remoteOpenDoorSwitch":0})", 1, Confirm(), kZ3ErrThread, "03", HeldAnswerOpcode(0x15)},
        {R"({"remoteOpenDoorSwitch":0})", 1, Confirm(), kZ3ErrFieldsMissing, "03",
         [](zcbsim::SimDevice &d) { d.private_answers[0x25] = {zcbsim::SimPrivateAnswer::kNoFields, 0}; }},
    };
    for (const Case &c : cases)
    {
        // The cached value goes under endpoint 1, and the frame sent depends only on the wanted
        // value.
        const std::string prop   = std::string(R"({"1":)") + c.cached + "}";
        const std::string params = R"({"remoteOpenDoorSwitch":)" + std::to_string(c.wanted) + "}";
        const std::string line   = std::string("feed 1/FCC0/0025/20=") + c.recorded;
        SCOPED_TRACE(prop + " " + params);
        PlaceCached(prop.c_str());
        const ServiceCase run[] = {{kSet, params.c_str(), c.answer, c.result, 0, 0, "{}", {line},
                                    {c.wanted ? kSetOn : kSetOff}, true, c.twin}};
        RunServiceCases(run, kTM_Service_DoorLock);
    }
}

TEST_F(DoorLockService, SetAndGetArguments)
{
    // With only endpoint 2 cached there is no lock endpoint, so set has no handler and get finds
    // nothing.
    PlaceCached(R"({"2":{}})");
    const ServiceCase cases[] = {
        {kSet, nullptr, Confirm(), kZ3ErrInvalidArg, 0, 0, "{}", {}, {}},
        {kSet, R"({"remoteOpenDoorSwitch":1})", Confirm(), kZ3ErrNoHandler, 0, 0, "{}", {}, {}},
        {kGet, nullptr, Confirm(), kZ3ErrInvalidArg, 0, 0, "{}", {}, {}},
        {kGet, R"({"identifier":["Battery"]})", Confirm(), kZ3ErrNotFound, 0, 0, "{}", {}, {}},
    };
    RunServiceCases(cases, kTM_Service_DoorLock);
    PlaceCached(R"({"1":{"Battery":75.5,"remoteOpenDoorSwitch":1}})");
    // Setting Battery has no handler, and a string switch value is refused. An empty get returns
    // nothing, and cached values are returned without asking the lock.
    const ServiceCase cached[] = {
        {kSet, R"({"Battery":1})", Confirm(), kZ3ErrNoHandler, 0, 0, "{}", {}, {}},
        {kSet, R"({"remoteOpenDoorSwitch":"1"})", Confirm(), kZ3ErrInvalidArg, 0, 0, "{}", {}, {}},
        {kGet, R"({})", Confirm(), kZ3Ok, 0, 0, "{}", {}, {}},
        {kGet, R"({"identifier":["Battery","remoteOpenDoorSwitch"]})", Silent(), kZ3Ok, 0, 0,
         R"({"Battery":75.5,"remoteOpenDoorSwitch":1})", {}, {}},
    };
    RunServiceCases(cached, kTM_Service_DoorLock);
}

TEST_F(DoorLockService, GetRepeatsAPendingSetting)
{
    PlaceCached(R"({"1":{"remoteOpenDoorSwitch":2}})");
    // A get on a pending value first repeats the setting. Cached 2 sends the off frame; once that
    // is confirmed, the get returns 0 and records it. With no answer, the get fails.
    const ServiceCase cases[] = {
        {kGet, R"({"identifier":["remoteOpenDoorSwitch"]})", Confirm(), kZ3Ok, 0, 0, R"({"remoteOpenDoorSwitch":0})",
         {"feed 1/FCC0/0025/20=00"}, {kSetOff}},
        {kGet, R"({"identifier":["remoteOpenDoorSwitch"]})", Silent(), kZ3ErrNoAnswer, 0, 0, "{}", {}, {kSetOff}},
    };
    RunServiceCases(cases, kTM_Service_DoorLock);
    PlaceCached(R"({"1":{"remoteOpenDoorSwitch":3}})");
    const ServiceCase on[] = {
        {kGet, R"({"identifier":["remoteOpenDoorSwitch"]})", Confirm(), kZ3Ok, 0, 0, R"({"remoteOpenDoorSwitch":1})",
         {"feed 1/FCC0/0025/20=01"}, {kSetOn}},
    };
    RunServiceCases(on, kTM_Service_DoorLock);
}

std::string PageFrame(unsigned start)
{
    char text[80];
    // The last four hex digits carry the first key index of the page asked for.
    snprintf(text, sizeof text, "<zvsper-dOodCmdReq>{6a7b:ffffffff:01:15:000508ffff%04x}", start);
    return text;
}

TEST_F(DoorLockService, UserListInPages)
{
    // Eleven keys come in two pages, one from index 0 and one from 8, with key ids written as
    // three zero-padded digits.
    const ServiceCase cases[] = {
        {kGet, R"({"identifier":["UserList"]})", Confirm(), kZ3Ok, 0, 0,
         R"({"UserList":[{"KeyID":"001","KeyRole":0,"KeyType":1},{"KeyID":"002","KeyRole":1,"KeyType":2},)"
         R"({"KeyID":"003","KeyRole":0,"KeyType":3},{"KeyID":"004","KeyRole":1,"KeyType":1},)"
         R"({"KeyID":"005","KeyRole":0,"KeyType":2},{"KeyID":"006","KeyRole":1,"KeyType":3},)"
         R"({"KeyID":"007","KeyRole":0,"KeyType":1},{"KeyID":"008","KeyRole":1,"KeyType":2},)"
         R"({"KeyID":"009","KeyRole":0,"KeyType":3},{"KeyID":"010","KeyRole":1,"KeyType":1},)"
         R"({"KeyID":"011","KeyRole":0,"KeyType":2}]})",
         {}, {PageFrame(0), PageFrame(8)}},
    };
    RunServiceCases(cases, kTM_Service_DoorLock);
}

TEST_F(DoorLockService, UserListGivesUp)
{
    // A lock that always answers the same full page.
    std::vector<uint8_t> full = {0x00, 0x08, 0xFF, 0xFF, 0x00, 0x00, 0x08};
    // Eight keys of four bytes each; OodData answers every page request with these same bytes.
    for (uint8_t i = 0; i < 8; ++i)
        full.insert(full.end(), {1, 0, 0, i});
    std::vector<std::string> pages;
    // A page that never advances is asked for kTmLockPagesMax times, from index 0 in steps of 8;
    // then the get gives kZ3ErrTableFull.
    for (unsigned p = 0; p < kTmLockPagesMax; ++p)
        pages.push_back(PageFrame(p * 8));
    // A failing page, or one announcing more keys than it carries, is asked for
    // kTmLockPageTriesMax times at index 0 before the error is returned.
    const std::vector<std::string> four(kTmLockPageTriesMax, PageFrame(0));
    const ServiceCase cases[] = {
        {kGet, R"({"identifier":["UserList"]})", OodData(full), kZ3ErrTableFull, 0, 0, "{}", {}, pages},
        {kGet, R"({"identifier":["UserList"]})", Refuse(0x01), kZ3ErrThread, 0, 0, "{}", {}, four},
        {kGet, R"({"identifier":["UserList"]})", Silent(), kZ3ErrNoAnswer, 0, 0, "{}", {}, four},
        {kGet, R"({"identifier":["UserList"]})", Confirm(), kZ3ErrThread, 0, 0, "{}", {}, four, true,
         HeldAnswerOpcode(0x10)},
        // a page that announces 8 keys and carries 2: not taken, asked again
        {kGet, R"({"identifier":["UserList"]})",
         OodData({0x00, 0x08, 0xFF, 0xFF, 0x00, 0x00, 0x08, 1, 0, 0, 1, 1, 0, 0, 2}), kZ3ErrFieldsMissing, 0, 0, "{}",
         {}, four},
    };
    RunServiceCases(cases, kTM_Service_DoorLock);
}

// A lock-opened message carries the lock's clock. A skew of 180 s or more either way makes the
// gateway send its own time; under 180 s nothing is sent.
TEST_F(DoorLockService, LockOpenedChecksTheLocksClock)
{
    PosterInstalled poster;
    struct Case
    {
        int32_t skew_s;
        bool    set;
    };
    // The driven clock: 2026-01-01 00:00:00, a Thursday.
    const char *set_frame = "<zvsper-dOodCmdReq>{6a7b:ffffffff:01:24:000807ea010104000000}";
    for (const Case c : {Case{0, false}, Case{179, false}, Case{-179, false}, Case{180, true}, Case{-180, true},
                         Case{-86400, true}})
    {
        SCOPED_TRACE(c.skew_s);
        // The lock's time is the driven wall clock moved by the skew; gmtime_r matches local time
        // because TZ is UTC.
        const time_t when = static_cast<time_t>(kClockDrivenWallMs / 1000 + c.skew_s);
        struct tm    t{};
        gmtime_r(&when, &t);
        const int            year  = t.tm_year + 1900;
        std::vector<uint8_t> bytes = {0x01,
                                      0x00,
                                      0x00,
                                      0x05,
                                      0xFF,
                                      static_cast<uint8_t>(year >> 8),
                                      static_cast<uint8_t>(year),
                                      static_cast<uint8_t>(t.tm_mon + 1),
                                      static_cast<uint8_t>(t.tm_mday),
                                      static_cast<uint8_t>(t.tm_wday),
                                      static_cast<uint8_t>(t.tm_hour),
                                      static_cast<uint8_t>(t.tm_min),
                                      static_cast<uint8_t>(t.tm_sec)};
        LogicDevice device  = Lock();
        AttrBatch   batch   = kZSS_NewBatch(kShort);
        OodMessage  message = kTest_OodMessage(0x30, 1, bytes, bytes.size() + 2);
        OodMessage  reply;
        // Discards frames already sent, so the check below sees only this case's frames.
        Sent();
        EXPECT_EQ(kTM_OodMsg_DoorLock(&device, &batch, &message, &reply), kZ3Ok);
        // Lets the worker finish before the frames are checked.
        kWorker_RunUntilIdle(2000);
        EXPECT_EQ(Sent(), c.set ? std::vector<std::string>{set_frame} : std::vector<std::string>{});
    }
}

// The deferred worker, run by the test when it chooses.
std::vector<std::function<void()>> gDeferred;
int32_t DeferLater(std::function<void()> action)
{
    ModelRecorder::Add("defer");
    gDeferred.push_back(std::move(action));
    return kZ3Ok;
}
// Records each batch entry as a feed line instead of storing it.
int32_t FeedRecorded(const AttrBatch &batch)
{
    for (uint8_t i = 0; i < batch.entry_count; ++i)
        ModelRecorder::Add("feed " + kTest_RecordText(batch.entries[i]));
    return kZ3Ok;
}

TEST_F(DoorLockService, PendingSettingIsRetriedOffTheInboundThread)
{
    gDeferred.clear();
    // Hooks: record feeds and defer into gDeferred, with the two middle slots left empty.
    kTM_SetHooks({FeedRecorded, nullptr, nullptr, DeferLater});
    sim_.AddDevice(twin_); // the lock that answers the retry
    zcbsim::InstallDeviceRequests(sim_);
    struct Case
    {
        uint32_t    pid;
        const char *prop;
        bool        retried;
        const char *frame;
        const char *recorded;
    };
    // Only kResync retries, and only a pending value: 3 sends the on frame and records 01, and 2
    // sends off and records 00. A settled value, or the other product, defers nothing.
    const Case cases[] = {
        {kResync, R"({"1":{"remoteOpenDoorSwitch":3}})", true, kSetOn, "feed 1/FCC0/0025/20=01"},
        {kResync, R"({"1":{"remoteOpenDoorSwitch":2}})", true, kSetOff, "feed 1/FCC0/0025/20=00"},
        {kResync, R"({"1":{"remoteOpenDoorSwitch":1}})", false, nullptr, nullptr},
        {kLock, R"({"1":{"remoteOpenDoorSwitch":3}})", false, nullptr, nullptr},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.prop);
        recorder_->Clear();
        Sent();
        LogicDevice device  = Lock(c.prop, c.pid);
        AttrBatch   batch   = kZSS_NewBatch(kShort);
        OodMessage  message = kTest_OodMessage(0x31, 1, {0x00}, 3); // any message
        OodMessage  reply;
        EXPECT_EQ(kTM_OodMsg_DoorLock(&device, &batch, &message, &reply), kZ3Ok);
        kWorker_RunUntilIdle(2000);
        EXPECT_TRUE(Sent().empty()) << "nothing is sent from the handler itself";
        EXPECT_EQ(gDeferred.size(), c.retried ? 1u : 0u);
        if (!c.retried)
            continue;
        auto action = std::move(gDeferred.front());
        gDeferred.clear();
        // Runs on the test's thread after the handler has returned; the frame and the feed come
        // only from here.
        action();
        EXPECT_EQ(Sent(), std::vector<std::string>{c.frame});
        EXPECT_EQ(recorder_->Lines(), (std::vector<std::string>{"defer", c.recorded}));
    }
}

} // namespace

int RunDoorLockInput(const uint8_t *data, size_t size); // fuzz/ target, replayed below

namespace {

TEST(DoorLockFuzzCorpus, ReplaysEveryInput)
{
    size_t files = 0;
    // Z3_DOORLOCK_CORPUS names the corpus directory; each file is read whole as bytes and must
    // give 0.
    for (const auto &entry : std::filesystem::directory_iterator(Z3_DOORLOCK_CORPUS))
    {
        std::ifstream        in(entry.path(), std::ios::binary);
        std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(RunDoorLockInput(bytes.data(), bytes.size()), 0) << entry.path();
        ++files;
    }
    // At least eleven files, so that an empty or wrong directory fails instead of passing.
    EXPECT_GE(files, 11u);
}

} // namespace
