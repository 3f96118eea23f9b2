// Door lock: see ThingModel_DoorLock.hpp. The attribute row, the OOD handlers and the
// snapshot are tables and short functions; the three requests to the lock wait for
// its answer and read it through a bounded field reader.
#include "thingmodels/ThingModel_DoorLock.hpp"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "runtime/Clock.hpp"
#include "runtime/FieldReader.hpp"
#include "runtime/Json.hpp"
#include "runtime/Log.hpp"
#include "runtime/Result.hpp"
#include "thingmodels/ThingModelCache.hpp"
#include "thingmodels/ThingModelHooks.hpp"
#include "thingmodels/ThingModelPrivate.hpp"
#include "zcb/MsgDriver.hpp"
#include "zigbee/Attributes.hpp"
#include "zigbee/PrivateCluster.hpp"

namespace {

// Passed to kTM_AttrUpdateByTable together with kAttrs when a record for this lock is updated.
constexpr const char *kModel         = "DoorLock";
constexpr const char *kPropSwitch    = "remoteOpenDoorSwitch";
constexpr const char *kPropBattery   = "Battery";
constexpr uint16_t    kClusterPower  = 0x0001;
constexpr uint16_t    kAttrBattery   = 0x0021;
constexpr uint16_t    kAttrRemoteOpen = 0x0025;
constexpr uint8_t     kChannel       = 1;
constexpr uint8_t     kEndpoint      = 1;
// CachedSwitch returns this when endpoint 1 holds no usable remoteOpenDoorSwitch. OpenLock lets it
// through like states 1 and 3, while GetProperties and ResyncLater do nothing for it.
constexpr uint8_t     kSwitchNone    = 4; // nothing cached

// Private-cluster opcodes: some are requests the gateway sends (open, user page, time set, remote
// open) and the rest are notices from the lock, routed through kOod.
constexpr uint8_t kOpOpen        = 0x10;
constexpr uint8_t kOpUsers       = 0x15;
constexpr uint8_t kOpTimeRequest = 0x23;
constexpr uint8_t kOpTimeSet     = 0x24;
constexpr uint8_t kOpRemoteOpen  = 0x25;
constexpr uint8_t kOpOpened      = 0x30;
constexpr uint8_t kOpKeyAdded    = 0x32;
constexpr uint8_t kOpKeyDeleted  = 0x33;
constexpr uint8_t kOpAlarm       = 0x3F;

// Keys asked for in each user-list request. A page that announces exactly this many means another
// page may follow.
constexpr uint8_t kUsersPerPage  = 8;
constexpr size_t  kPageHeader    = 7; // status, 5 echoed bytes, entry count
constexpr size_t  kEntryBytes    = 4; // KeyType, KeyRole, KeyID (2)
// CheckLockClock sets the lock when the two clocks are this many seconds apart or more. At 179 s
// apart the lock is left alone.
constexpr int64_t kClockSkewMaxS = 180;
constexpr uint8_t kBatteryMax    = 100; // percent: the lock reports half of it in a byte

// Alarm kinds carried in byte 1 of an alarm notice. Alarm acknowledges any other kind without
// action.
constexpr uint8_t kAlarmDoorBell = 1;
constexpr uint8_t kAlarmTamper   = 2;
constexpr uint8_t kAlarmNoTopic  = 4;
constexpr uint8_t kAlarmBattery  = 8;
// Alarm ids pushed with kZssEvent_Alarm. The battery alarm carries the battery byte as its status.
constexpr uint16_t kAlarmIdTamper  = 7;
constexpr uint16_t kAlarmIdBattery = 0;

// Stored by kTM_DoorLockSetPoster and loaded by kTM_DoorLockEventPost. Being atomic, it can be
// stored and loaded from different threads without a lock.
std::atomic<TmLockPostFn> gPoster{nullptr};

// ---- lock events ----

struct LockEventRow
{
    uint8_t     kind;
    const char *topic;
    const char *method;
};
// kTM_DoorLockEventPost searches this table by event kind. A kind that is not listed falls back to
// kEventUnknown.
constexpr LockEventRow kEventRows[] = {
    {kTmLockOpened, "/thing/event/LockOpenNotification/post", "thing.event.LockOpenNotification.post"},
    {kTmLockKeyAdded, "/thing/event/KeyAddNotification/post", "thing.event.KeyAddNotification.post"},
    {kTmLockKeyDelete, "/thing/event/KeyDeleteNotification/post", "thing.event.KeyDeleteNotification.post"},
    {kTmLockDoorBell, "/thing/event/DoorBell/post", "thing.event.DoorBell.post"},
    {kTmLockGeneric, "/thing/event/DoorLock/post", "thing.event.DoorLock.post"},
};
// Supplies the topic and method when no row matches, so the poster always gets non-null strings.
constexpr LockEventRow kEventUnknown = {0, "unknow", "unknow"};

// Zero-pads to at least three digits: key 7 becomes "007" and 1234 stays "1234". Eleven bytes hold
// the five digits of 65535 with room to spare.
void KeyIdText(uint16_t key, char (&out)[11]) { snprintf(out, sizeof out, "%03d", static_cast<int>(key)); }

// ---- the gateway's clock ----

struct tm LocalNow()
{
    // Whole seconds of the wall clock, broken down in local time. localtime_r writes into the
    // caller's struct, so concurrent callers share no static buffer.
    const time_t now = static_cast<time_t>(kClock_WallMs() / 1000);
    struct tm    local{};
    localtime_r(&now, &local);
    return local;
}

// ---- answers ----

// One OOD answer "status:short:channel:opcode:data", read whole or not at all.
struct LockAnswer
{
    uint8_t  status = 0;
    uint16_t short_addr = 0;
    uint8_t  opcode = 0;
    // Holds up to half the answer buffer size in bytes. Bytes reports through count how many
    // actually arrived.
    uint8_t  data[kZcbDriAnswerSize / 2] = {};
    size_t   count = 0;
};

// strnlen bounds the text to the buffer size. Fields are read in the order status, short address,
// channel, opcode, data, and the channel is read only to step past it. ok() is false if any field
// is missing, so a short answer is rejected as a whole.
bool ReadAnswer(const char *answer, LockAnswer &out)
{
    PayloadReader reader(std::string_view(answer, strnlen(answer, kZcbDriAnswerSize)));
    uint8_t       channel = 0;
    reader.U8(out.status);
    reader.U16(out.short_addr);
    reader.U8(channel);
    reader.U8(out.opcode);
    reader.Bytes(out.data, sizeof out.data, out.count);
    return reader.ok();
}

// ---- property cache ----

const cJSON *Endpoint1(const LogicDevice &device)
{
    // The property cache keys endpoints by their number as text. Anything other than an object
    // there counts as no cache.
    const cJSON *endpoint = cJSON_GetObjectItemCaseSensitive(device.prop.get(), "1");
    return cJSON_IsObject(endpoint) ? endpoint : nullptr;
}

uint8_t CachedSwitch(const cJSON *endpoint)
{
    const cJSON *value = cJSON_GetObjectItemCaseSensitive(endpoint, kPropSwitch);
    // The range is checked on valuedouble before valueint is used, so non-numbers, negatives and
    // values above 3 all give kSwitchNone. A value of 2.5 passes the check and truncates to 2.
    if (!cJSON_IsNumber(value) || value->valuedouble < 0 || value->valuedouble > 3)
        return kSwitchNone;
    return static_cast<uint8_t>(value->valueint);
}

// Records the switch state as 0xFCC0/0x0025 on endpoint 1 and hands it on.
int32_t RecordSwitch(uint16_t short_addr, uint8_t value)
{
    AttrBatch batch = kZSS_NewBatch(short_addr);
    int32_t   ret = kZSS_AttrAppendValue(batch, kEndpoint, kPrivateCluster, kAttrRemoteOpen, kZclUint8, value);
    // If the append fails, its error is returned without feeding. Otherwise the result of the feed
    // is returned.
    return ret != kZ3Ok ? ret : kTM_FeedAttributes(batch);
}

// The battery byte counts half-percents; above 100 it would wrap once doubled.
bool AppendBattery(AttrBatch &batch, uint8_t half)
{
    if (half > kBatteryMax)
    {
        Z3LOG(5, "DoorLock: battery byte(%d) out of range, skipped\r\n", half);
        return false;
    }
    // A byte of 100 is appended as 200. Bytes of 101 and above are refused, and each caller
    // decides what a refusal means.
    return kZSS_AttrAppendValue(batch, kEndpoint, kClusterPower, kAttrBattery, kZclUint8, half * 2u) == kZ3Ok;
}

// ---- slot 1 ----

// "remoteOpenDoorSwitch": the four states; any other byte is none of them.
bool SwitchState(const AttrRecord &record, double &value)
{
    // Only the first value byte is read. Returning false for 4 and above leaves the property
    // untouched.
    if (record.value[0] > 3)
        return false;
    value = record.value[0];
    return true;
}

// "Battery": half-percents up to 200.
bool BatteryHalf(const AttrRecord &record, double &value)
{
    // A raw value of 200 becomes 100 and 37 becomes 18.5. Values above 200 are refused.
    if (record.value[0] > 200)
        return false;
    value = record.value[0] * 0.5;
    return true;
}

// Each row maps a cluster and attribute to a property and to the converter that turns the record
// into its value.
constexpr TmAttrRow kAttrs[] = {
    {kPrivateCluster, kAttrRemoteOpen, kPropSwitch, SwitchState, 1, false, {}, true},
    {kClusterPower, kAttrBattery, kPropBattery, BatteryHalf, 10, false, {}, true},
};

// ---- slot 2 ----

// The state recorded after a property.set of `wanted` (0 or 1) on a lock cached at
// `cached`: the value itself when the lock confirmed it; otherwise the pending state
// towards it, unless the lock is already there (the real state behind a pending value
// is the other one: 2 is on, 3 is off).
uint8_t StateAfterSet(uint8_t cached, uint8_t wanted, bool confirmed)
{
    // Traces: cached 1, wanted 0, unconfirmed gives real 1, which is not 0, so the result is 2.
    // Cached 3, wanted 0, unconfirmed gives real 0, already there, so the result is 0. Cached 0,
    // wanted 1, confirmed gives 1.
    if (confirmed)
        return wanted;
    const uint8_t real = cached == 2 ? 1 : cached == 3 ? 0 : cached;
    if (real == wanted)
        return wanted;
    return wanted == 0 ? 2 : 3;
}

int32_t OpenLock(const LogicDevice &device, const cJSON *params, cJSON *replyData)
{
    const uint8_t cached = CachedSwitch(Endpoint1(device));
    // When the cached state is 0 or 2, the request is refused without contacting the lock,
    // answering kTmLockFeedbackRemoteOff with success.
    if (cached != 1 && cached != 3 && cached != kSwitchNone)
    {
        cJSON_AddNumberToObject(replyData, "openfeedback", kTmLockFeedbackRemoteOff);
        return kZ3Ok;
    }
    const cJSON *password = cJSON_GetObjectItemCaseSensitive(params, "password");
    if (!cJSON_IsString(password))
    {
        Z3LOG(9, "DoorLock: openLock without password!!\r\n");
        return kZ3ErrInvalidArg;
    }
    // openfeedback is added only when the request succeeded. A failed request returns its error
    // with no openfeedback in the reply.
    uint8_t status = kTmLockFeedbackNoMatch;
    int32_t ret    = kTM_DoorLockOpen(device.short_addr, password->valuestring, &status);
    if (ret == kZ3Ok && cJSON_AddNumberToObject(replyData, "openfeedback", status) == nullptr)
        return kZ3ErrNoMemory;
    return ret;
}

int32_t SetRemoteOpen(const LogicDevice &device, const cJSON *params)
{
    if (params == nullptr)
        return kZ3ErrInvalidArg;
    const cJSON *endpoint = Endpoint1(device);
    const cJSON *value    = cJSON_GetObjectItemCaseSensitive(params, kPropSwitch);
    // A missing endpoint-1 cache or a params object without remoteOpenDoorSwitch is reported as
    // kZ3ErrNoHandler, not as a bad argument.
    if (endpoint == nullptr || value == nullptr)
        return kZ3ErrNoHandler;
    if (!cJSON_IsNumber(value) && !cJSON_IsBool(value))
        return kZ3ErrInvalidArg;
    // Booleans map directly. Any non-zero number, such as 2 or -1, asks for 1.
    const uint8_t wanted = cJSON_IsBool(value) ? (cJSON_IsTrue(value) ? 1 : 0) : (value->valuedouble != 0 ? 1 : 0);
    const uint8_t cached = CachedSwitch(endpoint);
    // The state is recorded whether or not the lock confirmed it: an unconfirmed set leaves a
    // pending 2 or 3 for ResyncLater and property.get to send again. The lock's result is
    // returned, not the recording's.
    const int32_t ret    = kTM_DoorLockSetRemoteOpen(device.short_addr, wanted, kTmLockSetWaitMs);
    const int32_t rec    = RecordSwitch(device.short_addr, StateAfterSet(cached, wanted, ret == kZ3Ok));
    if (rec != kZ3Ok)
        Z3LOG(9, "DoorLock: remote-open state not recorded(%d)!!\r\n", rec);
    return ret;
}

int32_t GetProperties(const LogicDevice &device, const cJSON *params, cJSON *replyData)
{
    if (params == nullptr)
        return kZ3ErrInvalidArg;
    const cJSON *endpoint = Endpoint1(device);
    if (endpoint == nullptr)
        return kZ3ErrNotFound;
    const cJSON *identifiers = cJSON_GetObjectItemCaseSensitive(params, "identifier");
    // A get without an identifier array succeeds with an empty reply.
    if (!cJSON_IsArray(identifiers))
        return kZ3Ok;
    // Holds the outcome of the most recent lock request made in the loop. Identifiers answered
    // from the cache do not change it.
    int32_t      result = kZ3Ok;
    const cJSON *id     = nullptr;
    cJSON_ArrayForEach(id, identifiers)
    {
        if (!cJSON_IsString(id))
            continue;
        const std::string name = id->valuestring;
        if (name == kPropSwitch)
        {
            const uint8_t cached = CachedSwitch(endpoint);
            // States 0 and 1 are answered from the cache. A pending 2 or 3 is sent to the lock
            // again and answered only if the lock confirms, with 3 asking for 1 and 2 for 0.
            // kSwitchNone gets no answer.
            if (cached <= 1)
            {
                cJSON_AddNumberToObject(replyData, kPropSwitch, cached);
            }
            else if (cached <= 3)
            {
                const uint8_t wanted = cached == 3 ? 1 : 0;
                result               = kTM_DoorLockSetRemoteOpen(device.short_addr, wanted, kTmLockSetWaitMs);
                if (result == kZ3Ok)
                {
                    cJSON_AddNumberToObject(replyData, kPropSwitch, wanted);
                    kZ3IgnoreResult(RecordSwitch(device.short_addr, wanted)); // logged by the update
                }
            }
        }
        else if (name == "UserList")
        {
            // The list stays owned here until it is attached to replyData. If reading fails
            // partway, the pages already appended are deleted with it.
            cJSON *list = cJSON_CreateArray();
            if (list == nullptr)
                return kZ3ErrNoMemory;
            result = kTM_DoorLockReadUsers(device.short_addr, list);
            if (result == kZ3Ok)
                cJSON_AddItemToObject(replyData, "UserList", list);
            else
                cJSON_Delete(list);
        }
        else if (name == kPropBattery)
        {
            // The battery is answered from the cache only. The lock is not asked.
            const cJSON *battery = cJSON_GetObjectItemCaseSensitive(endpoint, kPropBattery);
            if (cJSON_IsNumber(battery))
                cJSON_AddNumberToObject(replyData, kPropBattery, battery->valuedouble);
        }
    }
    return result;
}

// ---- slot 3 ----

// The lock's own key fields: type, role and a 16-bit key number from `at`.
bool ReadKey(const TmReader &reader, size_t type_at, size_t role_at, size_t key_at, LockEvent &event)
{
    // The bytes at key_at and key_at + 1 form the key number, high byte first: 0x01, 0x2C gives
    // 300, stored as "300".
    uint8_t hi = 0, lo = 0;
    if (!reader.At(type_at, event.key_type) || !reader.At(role_at, event.key_role) || !reader.At(key_at, hi) ||
        !reader.At(key_at + 1, lo))
        return false;
    KeyIdText(static_cast<uint16_t>(hi << 8 | lo), event.key_id);
    return true;
}

LockEvent EventOf(const TmOodContext &context, uint8_t kind)
{
    // Copies the addresses from the device and the channel from the message. ReadKey fills the key
    // fields.
    LockEvent event;
    event.ieee_addr  = context.device.ieee_addr;
    event.short_addr = context.device.short_addr;
    event.channel    = context.message.channel;
    event.kind       = kind;
    return event;
}

int32_t Status(TmOodContext &context)
{
    TmReader reader = TmReader::Of(context.message);
    // This replaces the batch held in the context. Records are fed only when at least one was
    // appended.
    context.batch   = kZSS_NewBatch(context.device.short_addr);
    uint8_t value   = 0;
    // 0xFF: the lock does not say; a state byte is 0 or 1 (2 and 3 are the gateway's).
    if (reader.At(3, value) && value <= 1)
        kZ3IgnoreResult(kZSS_AttrAppendValue(context.batch, kEndpoint, kPrivateCluster, kAttrRemoteOpen, kZclUint8,
                                             value));
    // A byte of 0xFF in position 4 means no battery reading. Any other byte goes through
    // AppendBattery's range check.
    if (reader.At(4, value) && value != 0xFF)
        AppendBattery(context.batch, value);
    int32_t ret = kZ3Ok;
    if (context.batch.entry_count > 0)
        ret = kTM_FeedAttributes(context.batch);
    // The snapshot is refreshed even when nothing was appended.
    kZ3IgnoreResult(kTM_RefreshSnapshot(context.device.ieee_addr, 255)); // logged where it fails
    return ret;
}

int32_t TimeRequest(TmOodContext &context)
{
    if (context.reply == nullptr)
        return kZ3ErrInvalidArg;
    // The reply holds a 0 byte, the year high byte first, the month 1-12, the day, the weekday 0-6
    // counted from Sunday, then hour, minute and second. The handler fills context.reply and
    // returns kZ3SendPrivateReply instead of kZ3Ok.
    const struct tm now  = LocalNow();
    const int       year = now.tm_year + 1900;
    const uint8_t   data[] = {0x00,
                              static_cast<uint8_t>(year >> 8),
                              static_cast<uint8_t>(year),
                              static_cast<uint8_t>(now.tm_mon + 1),
                              static_cast<uint8_t>(now.tm_mday),
                              static_cast<uint8_t>(now.tm_wday),
                              static_cast<uint8_t>(now.tm_hour),
                              static_cast<uint8_t>(now.tm_min),
                              static_cast<uint8_t>(now.tm_sec)};
    // Nine bytes are written, so reply->data must hold at least that many.
    memcpy(context.reply->data, data, sizeof data);
    context.reply->data_len = sizeof data;
    return kZ3SendPrivateReply;
}

// The lock's clock (data[5..12] of a lock-opened notice, local time) against the
// gateway's: 180 s or more apart, the lock is set. Nothing when the notice has no time.
int32_t CheckLockClock(const LogicDevice &device, const TmReader &reader, int32_t before)
{
    // t[4], the lock's weekday, is read but never used, because mktime works it out from the date.
    // If any byte is missing, `before` is returned unchanged.
    uint8_t t[8] = {};
    for (size_t i = 0; i < std::size(t); ++i)
    {
        if (!reader.At(5 + i, t[i]))
            return before;
    }
    struct tm lock{};
    lock.tm_year  = (t[0] << 8 | t[1]) - 1900;
    lock.tm_mon   = t[2] - 1;
    lock.tm_mday  = t[3];
    lock.tm_hour  = t[5];
    lock.tm_min   = t[6];
    lock.tm_sec   = t[7];
    // A tm_isdst of -1 lets mktime decide daylight saving, since both times are local.
    lock.tm_isdst = -1;
    const int64_t lock_s = static_cast<int64_t>(mktime(&lock));
    const int64_t sys_s  = static_cast<int64_t>(kClock_WallMs() / 1000);
    Z3LOG(1, "lock time (%ld)s, Sys time (%ld)s\n", static_cast<long>(lock_s), static_cast<long>(sys_s));
    // This is the absolute difference. A lock 200 s ahead gives a skew of 200, which reaches 180
    // and causes a set. A mktime failure of -1 always causes a set.
    const int64_t skew = lock_s > sys_s ? lock_s - sys_s : sys_s - lock_s;
    if (lock_s != -1 && skew < kClockSkewMaxS)
        return before;
    const struct tm now  = LocalNow();
    const int       year = now.tm_year + 1900;
    // Same layout as the time reply without its leading 0 byte.
    const uint8_t   data[] = {static_cast<uint8_t>(year >> 8), static_cast<uint8_t>(year),
                              static_cast<uint8_t>(now.tm_mon + 1), static_cast<uint8_t>(now.tm_mday),
                              static_cast<uint8_t>(now.tm_wday), static_cast<uint8_t>(now.tm_hour),
                              static_cast<uint8_t>(now.tm_min), static_cast<uint8_t>(now.tm_sec)};
    // The command is sent without an answer buffer. Its result replaces `before`, so a notice
    // whose event and battery were handled can still return a failed time set.
    return kZSS_OodCmd(device.short_addr, kOodAnyId, kChannel, kOpTimeSet, data, nullptr, nullptr, 0, false);
}

int32_t Opened(TmOodContext &context)
{
    // Layout: key type, role and key number in bytes 0-3, the battery byte in byte 4, and the
    // lock's time in bytes 5-12.
    TmReader  reader = TmReader::Of(context.message);
    LockEvent event  = EventOf(context, kTmLockOpened);
    if (!ReadKey(reader, 0, 1, 2, event))
        return kZ3ErrInvalidArg;
    // The event is posted before the battery and the clock are handled. A battery feed's result
    // replaces the post result.
    int32_t ret = kTM_DoorLockEventPost(event);
    uint8_t half = 0;
    if (reader.At(4, half) && half != 0xFF)
    {
        context.batch = kZSS_NewBatch(context.device.short_addr);
        if (AppendBattery(context.batch, half))
            ret = kTM_FeedAttributes(context.batch);
    }
    return CheckLockClock(context.device, reader, ret);
}

int32_t KeyAdded(TmOodContext &context)
{
    LockEvent event = EventOf(context, kTmLockKeyAdded);
    if (!ReadKey(TmReader::Of(context.message), 0, 1, 2, event))
        return kZ3ErrInvalidArg;
    return kTM_DoorLockEventPost(event);
}

int32_t KeyDeleted(TmOodContext &context)
{
    TmReader reader = TmReader::Of(context.message);
    uint8_t  which  = 0;
    // Byte 1 says what was deleted. Only 1 produces an event; any other value is acknowledged with
    // kZ3Ok.
    if (!reader.At(1, which))
        return kZ3ErrInvalidArg;
    if (which != 1)
        return kZ3Ok;
    LockEvent event = EventOf(context, kTmLockKeyDelete);
    // Here the type, role and key are read from bytes 1, 2 and 3-4. Byte 1 is the selector, which
    // is 1 at this point, and key_type is then set to 1.
    if (!ReadKey(reader, 1, 2, 3, event))
        return kZ3ErrInvalidArg;
    event.key_type = 1;
    return kTM_DoorLockEventPost(event);
}

int32_t PushAlarm(const TmOodContext &context, uint16_t alarm_id, uint16_t alarm_status)
{
    // Alarms go through kTM_PushEvent rather than the event poster, with the message channel as
    // the endpoint.
    DeviceEventRecord alarm;
    alarm.endpoint     = context.message.channel;
    alarm.short_addr   = context.device.short_addr;
    alarm.alarm_id     = alarm_id;
    alarm.alarm_status = alarm_status;
    return kTM_PushEvent(kZssEvent_Alarm, alarm);
}

int32_t Alarm(TmOodContext &context)
{
    TmReader reader = TmReader::Of(context.message);
    uint8_t  kind   = 0;
    if (!reader.At(1, kind))
        return kZ3ErrInvalidArg;
    switch (kind)
    {
    case kAlarmDoorBell:
        return kTM_DoorLockEventPost(EventOf(context, kTmLockDoorBell));
    case kAlarmTamper:
        return PushAlarm(context, kAlarmIdTamper, 0);
    case kAlarmBattery: {
        // The battery byte is fed to the cache only when in range. It is pushed as the alarm
        // status either way, even when AppendBattery refused it.
        uint8_t half = 0;
        if (!reader.At(2, half))
            return kZ3ErrInvalidArg;
        context.batch = kZSS_NewBatch(context.device.short_addr);
        if (AppendBattery(context.batch, half))
            kZ3IgnoreResult(kTM_FeedAttributes(context.batch)); // the alarm is the last step
        return PushAlarm(context, kAlarmIdBattery, half);
    }
    case kAlarmNoTopic:
        // No event topic names this alarm: a post on "unknow" would reach nobody.
        Z3LOG(5, "DoorLock: alarm kind(%d) from %04x has no event, not posted\r\n", kind, context.device.short_addr);
        return kZ3Ok;
    default:
        return kZ3Ok;
    }
}

// The opcode table for kTM_OodDispatch. Status reports come under kOodOpcodeStatus, and the other
// handlers under the lock's own opcodes.
constexpr TmOodHandler kOod[] = {
    {kOodOpcodeStatus, Status},   {kOpTimeRequest, TimeRequest}, {kOpOpened, Opened},
    {kOpKeyAdded, KeyAdded},      {kOpKeyDeleted, KeyDeleted},   {kOpAlarm, Alarm},
};

// A pending remote-opening setting sent again: deferred, so the coprocessor's inbound
// thread never waits for the lock (every other device's frames would wait with it).
void ResyncLater(const LogicDevice &device)
{
    // Only the pending states 2 and 3 cause a resend. As in GetProperties, 3 asks for 1 and 2 asks
    // for 0.
    const uint8_t cached = CachedSwitch(Endpoint1(device));
    if (cached != 2 && cached != 3)
        return;
    const uint16_t short_addr = device.short_addr;
    const uint8_t  wanted     = cached == 3 ? 1 : 0;
    // The lambda captures copies of the short address and the value, never the device reference.
    // Only a confirmed set is recorded; a failed one leaves the pending state cached for the next
    // message.
    int32_t        ret        = kTM_Defer([short_addr, wanted] {
        if (kTM_DoorLockSetRemoteOpen(short_addr, wanted, kTmLockSetWaitMs) == kZ3Ok)
            kZ3IgnoreResult(RecordSwitch(short_addr, wanted)); // logged by the update
    });
    // A queueing failure is only logged. The pending state stays cached, so the next OOD message
    // from this lock tries again.
    if (ret != kZ3Ok)
        Z3LOG(9, "DoorLock: remote-open resync not queued(%d)!!\r\n", ret);
}

} // namespace

// ---- requests ----

void kTM_DoorLockSetPoster(TmLockPostFn fn) { gPoster.store(fn); }

int32_t kTM_DoorLockOpen(uint16_t short_addr, const char *password, uint8_t *status)
{
    if (password == nullptr || status == nullptr)
        return kZ3ErrInvalidArg;
    // Counting stops at one past the maximum, so an over-long string is not scanned to its end.
    // Both empty and over-long passwords are refused before anything is sent.
    const size_t n = strnlen(password, kTmLockPasswordMax + 1);
    if (n == 0 || n > kTmLockPasswordMax)
    {
        Z3LOG(9, "DoorLock: password length out of range!!\r\n");
        return kZ3ErrInvalidArg;
    }
    constexpr size_t kHeader = kTmLockOpenHeader;
    uint8_t          data[kHeader + kTmLockPasswordMax] = {};
    const struct tm  now  = LocalNow();
    const int        year = now.tm_year + 1900;
    // Byte 0 is 0 and bytes 1-2 are 0xFF. Bytes 3-10 carry the local time as in the time reply,
    // and the bytes from 11 up to 17 stay 0. Byte 17 holds the password length, and the password
    // follows the header. Only the header plus n bytes are sent.
    data[0]  = 0x00;
    data[1]  = 0xFF;
    data[2]  = 0xFF;
    data[3]  = static_cast<uint8_t>(year >> 8);
    data[4]  = static_cast<uint8_t>(year);
    data[5]  = static_cast<uint8_t>(now.tm_mon + 1);
    data[6]  = static_cast<uint8_t>(now.tm_mday);
    data[7]  = static_cast<uint8_t>(now.tm_wday);
    data[8]  = static_cast<uint8_t>(now.tm_hour);
    data[9]  = static_cast<uint8_t>(now.tm_min);
    data[10] = static_cast<uint8_t>(now.tm_sec);
    data[17] = static_cast<uint8_t>(n);
    memcpy(data + kHeader, password, n);

    char    answer[kZcbDriAnswerSize] = {};
    *status = kTmLockFeedbackNoMatch;
    int32_t ret = kZSS_OodCmdMasked(short_addr, kOodAnyId, kChannel, kOpOpen, std::span<const uint8_t>(data, kHeader + n),
                                    kHeader, answer, kTmLockOpenWaitMs);
    memset(data, 0, sizeof data); // the password leaves no copy behind
    if (ret != kZ3Ok)
    {
        Z3LOG(9, "send message err(%d)!!\r\n", ret);
        return ret;
    }
    // The answer is parsed by kTM_DoorLockOpenAnswer, so both this path and its direct callers
    // check the answer in one way.
    return kTM_DoorLockOpenAnswer(answer, short_addr, status);
}

int32_t kTM_DoorLockOpenAnswer(const char *answer, uint16_t short_addr, uint8_t *status)
{
    if (answer == nullptr || status == nullptr)
        return kZ3ErrInvalidArg;
    *status = kTmLockFeedbackNoMatch;
    LockAnswer got;
    if (!ReadAnswer(answer, got))
        return kZ3ErrFieldsMissing;
    if (got.status != 0)
        return kZ3ErrStatus;
    if (got.short_addr == short_addr && got.opcode == kOpOpen && got.count >= 1)
        *status = got.data[0];
    return kZ3Ok;
}

int32_t kTM_DoorLockSetRemoteOpen(uint16_t short_addr, uint8_t value, int32_t wait_ms)
{
    // Any non-zero value is sent as 1.
    const uint8_t flag = value != 0 ? 1 : 0;
    char          answer[kZcbDriAnswerSize] = {};
    int32_t       ret = kZSS_OodCmd(short_addr, kOodAnyId, kChannel, kOpRemoteOpen, std::span<const uint8_t>(&flag, 1),
                                    nullptr, answer, wait_ms, false);
    if (ret != kZ3Ok)
    {
        Z3LOG(9, "send message err(%d)!!\r\n", ret);
        return ret;
    }
    LockAnswer got;
    if (!ReadAnswer(answer, got))
        return kZ3ErrFieldsMissing; // no proof the lock took it
    // The lock must answer with status 0, this short address, opcode 0x25, a zero first byte and
    // the flag that was sent. Anything else returns kZ3ErrThread, which SetRemoteOpen treats as
    // unconfirmed, recording a pending state.
    if (got.status != 0 || got.short_addr != short_addr || got.opcode != kOpRemoteOpen || got.count < 2 ||
        got.data[0] != 0 || got.data[1] != flag)
    {
        Z3LOG(8, "DoorLock: remote-open(%d) not confirmed by %04x\r\n", flag, short_addr);
        return kZ3ErrThread;
    }
    return kZ3Ok;
}

int32_t kTM_DoorLockUserPage(const char *answer, uint16_t short_addr, cJSON *out, bool *full)
{
    if (answer == nullptr || !cJSON_IsArray(out) || full == nullptr)
        return kZ3ErrInvalidArg;
    *full = false;
    LockAnswer got;
    if (!ReadAnswer(answer, got))
        return kZ3ErrFieldsMissing;
    // The answer must come from this device for opcode 0x15, with status 0 and a zero first data
    // byte. It must also hold at least the seven header bytes.
    if (got.status != 0 || got.short_addr != short_addr || got.opcode != kOpUsers || got.count < 1 ||
        got.data[0] != 0)
        return kZ3ErrThread;
    if (got.count < kPageHeader)
        return kZ3ErrFieldsMissing;
    // The count byte is the lock's word; the entries are those that arrived.
    const size_t announced = got.data[6];
    // A count of 39 gives (39 - 7) / 4 = 8 entries present. An announced 9 is refused, while an
    // announced 5 reads only the first five.
    const size_t present   = (got.count - kPageHeader) / kEntryBytes;
    if (announced > present)
    {
        Z3LOG(8, "DoorLock: page of %d keys carries %d\r\n", static_cast<int>(announced), static_cast<int>(present));
        return kZ3ErrFieldsMissing;
    }
    Z3LOG(1, "temp_num(%d)!\r\n", static_cast<int>(announced));
    JsonPtr keys(cJSON_CreateArray()); // appended only when the page is read whole
    if (!keys)
        return kZ3ErrNoMemory;
    for (size_t i = 0; i < announced; ++i)
    {
        // Each entry holds the type, the role, then the key number high byte first.
        const uint8_t *entry = got.data + kPageHeader + i * kEntryBytes;
        char           key[11];
        KeyIdText(static_cast<uint16_t>(entry[2] << 8 | entry[3]), key);
        cJSON *object = cJSON_CreateObject();
        if (object == nullptr)
            return kZ3ErrNoMemory;
        // The object is attached before its fields are added, so a failed add leaves it owned by
        // keys, which frees it.
        cJSON_AddItemToArray(keys.get(), object);
        if (cJSON_AddStringToObject(object, "KeyID", key) == nullptr ||
            cJSON_AddNumberToObject(object, "KeyRole", entry[1]) == nullptr ||
            cJSON_AddNumberToObject(object, "KeyType", entry[0]) == nullptr)
            return kZ3ErrNoMemory;
    }
    // Entries move to out only once every entry has been built. A failed page therefore leaves out
    // as it was, and a retry adds no duplicate keys.
    while (cJSON *key = cJSON_DetachItemFromArray(keys.get(), 0))
        cJSON_AddItemToArray(out, key);
    *full = announced == kUsersPerPage;
    return kZ3Ok;
}

namespace {

// One page of the key list from `start`: 0 and `full` when it held a whole page; else
// the failure of this try.
int32_t ReadUserPage(uint16_t short_addr, uint16_t start, cJSON *out, bool &full)
{
    // The request holds the count, two 0xFF bytes, then the starting key number high byte first. A
    // start of 16 sends 0x00, 0x10.
    const uint8_t request[] = {kUsersPerPage, 0xFF, 0xFF, static_cast<uint8_t>(start >> 8),
                               static_cast<uint8_t>(start)};
    char          answer[kZcbDriAnswerSize] = {};
    int32_t ret = kZSS_OodCmd(short_addr, kOodAnyId, kChannel, kOpUsers, request, nullptr, answer, kTmLockOpenWaitMs,
                              false);
    if (ret != kZ3Ok)
    {
        Z3LOG(9, "send message err(%d)!!\r\n", ret);
        return ret;
    }
    return kTM_DoorLockUserPage(answer, short_addr, out, &full);
}

} // namespace

int32_t kTM_DoorLockReadUsers(uint16_t short_addr, cJSON *out)
{
    if (!cJSON_IsArray(out))
        return kZ3ErrInvalidArg;
    uint16_t start = 0;
    // Pages are read from key 0 upwards. Each page either completes or ends the whole read with
    // its error, and pages already appended stay in out.
    for (int page = 0; page < kTmLockPagesMax; ++page)
    {
        int32_t ret  = kZ3Ok;
        bool    full = false;
        // Each page is tried up to kTmLockPageTriesMax times. Running out of memory ends the tries
        // at once.
        for (int tries = 0; tries < kTmLockPageTriesMax; ++tries)
        {
            ret = ReadUserPage(short_addr, start, out, full);
            if (ret == kZ3Ok || ret == kZ3ErrNoMemory)
                break;
        }
        if (ret != kZ3Ok)
        {
            Z3LOG(9, "DoorLock: user list of %04x stopped at key %d(%d)!!\r\n", short_addr, start, ret);
            return ret;
        }
        if (!full)
            return kZ3Ok;
        // The start advances by eight each page: 0, 8, 16, and so on.
        start = static_cast<uint16_t>(start + kUsersPerPage);
    }
    Z3LOG(9, "DoorLock: user list of %04x longer than %d pages!!\r\n", short_addr, kTmLockPagesMax);
    // If the list is still full after kTmLockPagesMax pages, kZ3ErrTableFull is returned and the
    // pages read stay in out.
    return kZ3ErrTableFull;
}

int32_t kTM_DoorLockEventPost(const LockEvent &event)
{
    // The last matching row wins. An unlisted kind posts on the "unknow" topic and method.
    const LockEventRow *row = &kEventUnknown;
    for (const LockEventRow &candidate : kEventRows)
    {
        if (candidate.kind == event.kind)
            row = &candidate;
    }
    JsonPtr params(cJSON_CreateObject());
    if (!params)
        return kZ3ErrNoMemory;
    // Key fields are added only for kinds whose value is at most kTmLockKeyDelete. Other kinds
    // post an empty params object.
    if (event.kind <= kTmLockKeyDelete)
    {
        char key[11];
        snprintf(key, sizeof key, "%s", event.key_id);
        if (cJSON_AddStringToObject(params.get(), "KeyID", key) == nullptr ||
            cJSON_AddNumberToObject(params.get(), "KeyRole", event.key_role) == nullptr ||
            cJSON_AddNumberToObject(params.get(), "KeyType", event.key_type) == nullptr)
            return kZ3ErrNoMemory;
    }
    // The poster is loaded once, so the null check and the call use the same function even if
    // another is stored meanwhile.
    TmLockPostFn poster = gPoster.load();
    if (poster == nullptr)
    {
        Z3LOG(5, "DoorLock: no event poster installed, %s dropped\r\n", row->method);
        return kZ3ErrNoHandler;
    }
    return poster(event.ieee_addr, row->topic, row->method, params.get());
}

// ---- slots ----

int32_t kTM_AttrUpdate_DoorLock(LogicDevice *device, const AttrRecord *record, SnapshotRef *out)
{
    return kTM_AttrUpdateByTable(kModel, kAttrs, device, record, out);
}

int32_t kTM_Service_DoorLock(LogicDevice *device, const char *method, const cJSON *params, cJSON *replyData,
                             PendingReply *)
{
    // params may be null here. Each handler checks it for itself, and OpenLock simply finds no
    // password.
    if (device == nullptr || method == nullptr || replyData == nullptr)
        return kZ3ErrMissingArg;
    if (strcmp(method, "thing.service.openLock") == 0)
        return OpenLock(*device, params, replyData);
    if (strcmp(method, "thing.service.property.set") == 0)
        return SetRemoteOpen(*device, params);
    if (strcmp(method, "thing.service.property.get") == 0)
        return GetProperties(*device, params, replyData);
    return kZ3ErrNotSupported;
}

int32_t kTM_OodMsg_DoorLock(LogicDevice *device, AttrBatch *batch, const OodMessage *message, OodMessage *reply)
{
    const int32_t ret = kTM_OodDispatch(kOod, device, batch, message, reply);
    // The resync check runs after dispatch for every message from a product in
    // kTM_Pid_DoorLockResync, whatever the dispatch returned.
    if (device != nullptr && message != nullptr && kTM_PidIn(kTM_Pid_DoorLockResync, device->product_id))
        ResyncLater(*device);
    return ret;
}

int32_t kTM_SceneAction_DoorLock(LogicDevice *, const char *propertyName, uint8_t, const char *, SceneExtField *out)
{
    if (propertyName == nullptr || out == nullptr)
        return kZ3ErrMissingArg;
    out->endpoint   = kEndpoint;
    // Every property maps to endpoint 1 and cluster 0xFFFF. The endpoint and value-text arguments
    // are not read.
    out->cluster_id = 0xFFFF;
    return kZ3Ok;
}

bool kTM_Snap_DoorLock(const LogicDevice &device, uint8_t, cJSON *out)
{
    const cJSON *endpoint = Endpoint1(device);
    // A device without an endpoint-1 cache, or a null out, is not treated as a failure: the
    // snapshot simply gets no lock fields.
    if (endpoint == nullptr || out == nullptr)
        return true;
    const cJSON *battery = cJSON_GetObjectItemCaseSensitive(endpoint, kPropBattery);
    if (cJSON_IsNumber(battery))
        cJSON_AddNumberToObject(out, kPropBattery, static_cast<int>(battery->valuedouble));
    const cJSON *state = cJSON_GetObjectItemCaseSensitive(endpoint, kPropSwitch);
    if (cJSON_IsNumber(state))
    {
        // Pending states are shown as the state behind them, 2 as 1 and 3 as 0. Other numbers pass
        // through unchanged.
        const double shown = state->valuedouble == 2 ? 1 : state->valuedouble == 3 ? 0 : state->valuedouble;
        cJSON_AddNumberToObject(out, kPropSwitch, shown);
    }
    return true;
}

int32_t kTM_DoorLockOpenOperation(LogicDevice *device, const cJSON *params, cJSON *out)
{
    if (device == nullptr || out == nullptr)
        return kZ3ErrMissingArg;
    // This shares OpenLock with the openLock service, so the same remote-off and password rules
    // apply.
    return OpenLock(*device, params, out);
}
