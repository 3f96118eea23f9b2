// Climate panels: see ThingModel_HVAC.hpp.
#include "thingmodels/ThingModel_HVAC.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>

#include "runtime/Clock.hpp"
#include "runtime/Json.hpp"
#include "runtime/Log.hpp"
#include "runtime/Result.hpp"
#include "thingmodels/ThingModelCache.hpp"
#include "thingmodels/ThingModelHooks.hpp"
#include "thingmodels/ThingModelPrivate.hpp"
#include "thingmodels/ThingModelService.hpp"
#include "zigbee/Attributes.hpp"
#include "zigbee/PrivateCluster.hpp"

namespace {

constexpr const char *kModel = "HVAC";

constexpr uint16_t kClusterThermostat  = 0x0201;
constexpr uint16_t kClusterFan         = 0x0202;
constexpr uint16_t kClusterTempMeasure = 0x0402;
constexpr uint16_t kAttrLocalTemp      = 0x0000;
constexpr uint16_t kAttrSetPoint       = 0x0012;
constexpr uint16_t kAttrSystemMode     = 0x001C;
constexpr uint16_t kAttrFanMode        = 0x0000;
// Attributes from 0x1001 on belong to kPrivateCluster; 0x1003 and 0x1009 are only carried from
// all-in-one status messages, and slot 1 maps neither onto a property.
constexpr uint16_t kAttrChildLock      = 0x1001;
constexpr uint16_t kAttrTimer          = 0x1002;
constexpr uint16_t kAttrUnknown1003    = 0x1003;
constexpr uint16_t kAttrScreensaver    = 0x1004;
constexpr uint16_t kAttrStrainer       = 0x1005;
constexpr uint16_t kAttrPrivateMode    = 0x1006;
constexpr uint16_t kAttrUnknown1009    = 0x1009;

// TTS opcodes of the panels other than the all-in-one; every request goes out on channel 1.
constexpr uint16_t kTtsPower       = 0x0100;
constexpr uint16_t kTtsWorkMode    = 0x0101;
constexpr uint16_t kTtsSetPoint    = 0x0102;
constexpr uint16_t kTtsWind        = 0x0103;
constexpr uint16_t kTtsTimer       = 0x0105;
constexpr uint16_t kTtsChildLock   = 0x010C;
constexpr uint16_t kTtsStatus      = 0x0108;
constexpr uint16_t kTtsChildReport = 0x0109;
constexpr uint16_t kTtsStrainerStatus = 0x000A;

// How long a write to the all-in-one panel waits for the device's answer.
constexpr int32_t  kWriteWaitMs = 1000;
// How long a change linkage caused is waited for to come back (and not sent on).
constexpr uint64_t kEchoWindowMs = 10000;
// At most 64 expected echoes are kept; a 65th pushes out the oldest.
constexpr size_t   kEchoMax      = 64;

// One request counter for all HVAC TTS sends, shared across devices and threads.
std::atomic<uint16_t> g_sequence{0};

// ---- mapping tables ----

uint8_t TableG(uint8_t code)
{
    // Thermostat system mode to WorkMode: 3, 4, 7, 8 give 1..4; any other code gives 0.
    switch (code)
    {
    case 3: return 1;
    case 4: return 2;
    case 7: return 3;
    case 8: return 4;
    default: return 0;
    }
}
// TableE2 gives 1 for 2 and 0 otherwise; TableW4 turns fan modes 1..3 into WindSpeed 2..4 and
// TableW3 keeps 1..3, both giving 0 otherwise, so e.g. fan mode 5 reads as speed 0.
uint8_t TableE2(uint8_t code) { return code == 2 ? 1 : 0; }
uint8_t TableW4(uint8_t code) { return code >= 1 && code <= 3 ? static_cast<uint8_t>(code + 1) : 0; }
uint8_t TableW3(uint8_t code) { return code >= 1 && code <= 3 ? code : 0; }
uint8_t TableZero(uint8_t) { return 0; }

using MapFn = uint8_t (*)(uint8_t);
// The per-class translations slot 1 applies to raw codes before storing WorkMode (private mode or
// system mode) and WindSpeed.
struct ClassMaps
{
    MapFn private_mode; // 0xFCC0/0x1006
    MapFn system_mode;  // 0x0201/0x001C
    MapFn fan_mode;     // 0x0202/0x0000
};

ClassMaps MapsOf(HvacClass cls, uint8_t endpoint)
{
    // The all-in-one panel differs per endpoint: 1 uses the tables of kFourModeSeq, 2 those of
    // kTwoModeB, 3 those of kStrainer; any other endpoint maps every code to 0.
    switch (cls)
    {
    case HvacClass::kTwoModeA: return {TableG, TableE2, TableZero};
    case HvacClass::kTwoModeB: return {TableE2, TableE2, TableZero};
    case HvacClass::kFourModeShort: return {TableE2, TableG, TableW4};
    case HvacClass::kStrainer: return {TableE2, TableE2, TableW3};
    case HvacClass::kFourModeSeq: return {TableG, TableG, TableW4};
    case HvacClass::kSeqFan: return {TableZero, TableZero, TableW3};
    case HvacClass::kAllInOne:
        if (endpoint == 1)
            return {TableG, TableG, TableW4};
        if (endpoint == 2)
            return {TableE2, TableE2, TableZero};
        if (endpoint == 3)
            return {TableE2, TableE2, TableW3};
        return {TableZero, TableZero, TableZero};
    case HvacClass::kNone: break;
    }
    return {TableZero, TableZero, TableZero};
}

// Only all-in-one devices name properties with an endpoint suffix, e.g. WorkMode_2.
bool Suffixed(const LogicDevice &device) { return kTM_HvacClassOf(device.product_id) == HvacClass::kAllInOne; }

// A temperature of a record in hundredths of a degree: signed; 0x8000 is "no value".
bool Temperature(const AttrRecord &record, double &value)
{
    // Bytes are read most significant first: 0x09 0xC4 gives 2500, i.e. 25.00; 0xFF 0x38 gives
    // -200, i.e. -2.00.
    const uint16_t raw = static_cast<uint16_t>(record.value[0] << 8 | record.value[1]);
    if (raw == 0x8000)
        return false;
    value = static_cast<int16_t>(raw) / 100.0;
    return true;
}

// The properties a panel can be set, hence the ones linkage carries.
constexpr const char *kSettable[] = {"PowerSwitch",    "WorkMode",      "WindSpeed",   "Temperature",
                                     "ChildLockState", "TimingOffTime", "Screensaver", "StrainerAlarmTime"};

// Cuts at the first underscore: "WorkMode_2" gives "WorkMode"; a name without one comes back
// whole.
std::string BaseName(const std::string &name) { return name.substr(0, name.find('_')); }

// Suffixed names count when their base is in kSettable, so "Temperature_3" is settable and
// "CurrentTemperature" is not.
bool IsSettable(const std::string &name)
{
    const std::string base = BaseName(name);
    for (const char *settable : kSettable)
    {
        if (base == settable)
            return true;
    }
    return false;
}

// ---- linkage ----

std::atomic<int32_t (*)(uint64_t, uint8_t, std::vector<TmLinkMember> &)> g_link_members{nullptr};
std::atomic<int32_t (*)(uint64_t, LogicDevice *)>                         g_link_find{nullptr};

// A value linkage set on a device, not yet seen in its cache: when it arrives it is
// the echo of the linkage and is not sent on (no ping-pong between the panels).
struct Echo
{
    uint64_t    ieee_addr;
    std::string name;
    // text chooses which of text_value and number holds the expected value.
    bool        text;
    std::string text_value;
    double      number;
    // Absolute time in kClock_NowMs milliseconds after which the echo is dropped unmatched.
    uint64_t    expires_ms;
};
std::mutex       g_echo_lock;
std::deque<Echo> g_echoes;

Echo EchoOf(uint64_t ieee, const std::string &name, const cJSON *value)
{
    // Anything that is not a string is kept as its valuedouble and later compared numerically.
    Echo echo{ieee, name, cJSON_IsString(value) != 0, {}, 0, kClock_NowMs() + kEchoWindowMs};
    if (echo.text)
        echo.text_value = value->valuestring;
    else
        echo.number = value->valuedouble;
    return echo;
}

void ExpectEcho(Echo echo)
{
    std::lock_guard<std::mutex> lock(g_echo_lock);
    // With the queue full the oldest expectation is dropped, so its echo, if it still comes, is
    // passed on as a change.
    if (g_echoes.size() >= kEchoMax)
        g_echoes.pop_front();
    g_echoes.push_back(std::move(echo));
}

// True (and forgotten) when the change is one linkage caused.
bool TakeEcho(uint64_t ieee, const std::string &name, const cJSON *value)
{
    const uint64_t              now = kClock_NowMs();
    std::lock_guard<std::mutex> lock(g_echo_lock);
    for (auto it = g_echoes.begin(); it != g_echoes.end();)
    {
        // Expired entries are removed along the way, so the queue is only pruned when a change is
        // checked.
        if (it->expires_ms <= now)
        {
            it = g_echoes.erase(it);
            continue;
        }
        // Numbers match within 0.005, e.g. 22.5 against 22.501; texts must be equal.
        const bool same_value = it->text ? cJSON_IsString(value) && it->text_value == value->valuestring
                                         : cJSON_IsNumber(value) && std::fabs(it->number - value->valuedouble) < 0.005;
        if (it->ieee_addr == ieee && it->name == name && same_value)
        {
            // Only the first match is taken; a second identical change counts as news unless a
            // second echo was queued.
            g_echoes.erase(it);
            return true;
        }
        ++it;
    }
    return false;
}

// All-in-one and seq-fan panels form the linked classes; kTM_HvacLink passes no value from one of
// them to another.
bool LinkedClass(HvacClass cls) { return cls == HvacClass::kAllInOne || cls == HvacClass::kSeqFan; }

// After a change of `name` on `endpoint`: the linkage is handed to the deferred worker
// with the value as it is now. Slot 1 holds the device list's lock, and the members'
// services wait for their devices.
void ScheduleLink(const LogicDevice &device, uint8_t endpoint, const std::string &name, const cJSON *value)
{
    // Nothing is scheduled for a property outside kSettable or while no member hook is installed.
    if (value == nullptr || !IsSettable(name) || g_link_members.load() == nullptr)
        return;
    // A change that matches a queued echo is consumed here and goes no further, which breaks the
    // loop between panels.
    if (TakeEcho(device.ieee_addr, name, value))
        return;
    // The value is copied now, as the cache item can change before the deferred task runs; the
    // shared pointer keeps that copy alive until then.
    JsonPtr copy(cJSON_Duplicate(value, true));
    if (!copy)
        return;
    auto           shared = std::make_shared<JsonPtr>(std::move(copy));
    const uint64_t ieee   = device.ieee_addr;
    const uint32_t pid    = device.product_id;
    // The task captures ieee and pid, not the device, and kTM_HvacLink looks the members up itself
    // when it runs.
    int32_t        rc     = kTM_Defer([ieee, pid, endpoint, name, shared] {
        kZ3IgnoreResult(kTM_HvacLink(ieee, pid, endpoint, name, shared->get()));
    });
    if (rc != kZ3Ok)
        Z3LOG(5, "HVAC linkage of %s not scheduled (%d)\r\n", name.c_str(), rc);
}

// ---- slot 1 ----

int32_t WriteNumber(LogicDevice &device, cJSON *object, uint8_t endpoint, const char *base, double value,
                    int32_t scale)
{
    // For all-in-one panels the stored name carries the endpoint, e.g. Temperature on endpoint 2
    // becomes Temperature_2.
    const std::string name = Suffixed(device) ? std::string(base) + "_" + std::to_string(endpoint) : base;
    const int32_t     rc   = SetNumberProperty(object, name.c_str(), value, scale, true);
    // Linkage runs only when the store reports a change, so a repeat of the same value is not
    // passed on.
    if (rc == kZ3PropertyChanged)
        ScheduleLink(device, endpoint, name, cJSON_GetObjectItemCaseSensitive(object, name.c_str()));
    return rc;
}

int32_t WriteText(LogicDevice &device, cJSON *object, uint8_t endpoint, const char *base, const std::string &text)
{
    const std::string name = Suffixed(device) ? std::string(base) + "_" + std::to_string(endpoint) : base;
    const int32_t     rc   = SetStringProperty(object, name.c_str(), text.c_str(), true);
    if (rc == kZ3PropertyChanged)
        ScheduleLink(device, endpoint, name, cJSON_GetObjectItemCaseSensitive(object, name.c_str()));
    return rc;
}

// ---- slot 2: TTS classes ----

bool AcceptAny(double value) { return std::isfinite(value); }
// The TTS set point travels as tenths in 16 unsigned bits, its confirmation as
// hundredths in a signed 16-bit number: only what both hold is taken.
bool AcceptSetPointTts(double value) { return std::isfinite(value) && value >= 0 && std::lround(value * 100) <= 32767; }
// Any value whose hundredths fit int16, -327.68..327.67, negatives included, as the all-in-one
// write carries only hundredths.
bool AcceptSetPointZcl(double value)
{
    return std::isfinite(value) && std::lround(value * 100) >= -32768 && std::lround(value * 100) <= 32767;
}
// A whole number is not required: 10.7 passes and TtsStrainer or AioStrainer cut it to 10.
bool AcceptU16(double value) { return std::isfinite(value) && value >= 0 && value <= 65535; }
// Seconds in steps of 30, one byte of steps.
bool AcceptScreensaver(double value) { return std::isfinite(value) && value >= 0 && value < 257 * 30; }
// A timer must be a text kTM_HvacTimerCode accepts, e.g. "01:30"; numbers are refused.
bool AcceptTimer(const cJSON *value)
{
    uint8_t code = 0;
    return cJSON_IsString(value) && kTM_HvacTimerCode(value->valuestring, code);
}

// kFourModeShort panels get no request number at the head of the payload.
bool Sequenced(HvacClass cls) { return cls != HvacClass::kFourModeShort; }

// One TTS request on channel 1: the request number first on the sequenced classes; on
// success the confirmation goes into the fresh batch.
int32_t SendTts(TmCall &call, uint16_t opcode, std::initializer_list<uint8_t> body, uint16_t cluster,
                uint16_t attribute, uint8_t type, uint64_t confirmed)
{
    // The counter advances on every send, kFourModeShort panels included, whose payload leaves the
    // number out.
    const uint16_t       seq = g_sequence.fetch_add(1);
    std::vector<uint8_t> payload;
    if (Sequenced(kTM_HvacClassOf(call.device->product_id)))
        payload = {static_cast<uint8_t>(seq >> 8), static_cast<uint8_t>(seq)};
    payload.insert(payload.end(), body);
    const int32_t rc = kTM_TtsSend(*call.device, 1, opcode, payload);
    // The confirmation is added on endpoint 1 only after the send succeeds; a failed send leaves
    // the batch untouched.
    if (rc == kZ3Ok && call.batch != nullptr)
        kZ3IgnoreResult(kZSS_AttrAppendValue(*call.batch, 1, cluster, attribute, type, confirmed));
    return rc;
}

int32_t TtsPower(TmCall &call, uint8_t, double value)
{
    // Any nonzero value counts as on.
    const uint8_t on = value != 0 ? 1 : 0;
    return SendTts(call, kTtsPower, {on}, kClusterOnOff, 0x0000, kZclBoolean, on);
}

int32_t TtsWorkMode(TmCall &call, uint8_t, double value)
{
    const HvacClass cls  = kTM_HvacClassOf(call.device->product_id);
    const int       mode = static_cast<int>(value);
    // Two-mode and strainer panels: WorkMode 0 sends code 2 and confirms system mode 1 (10 on
    // strainers), 1 sends 1 and confirms 2; any other mode sends and confirms 0.
    if (cls == HvacClass::kTwoModeA || cls == HvacClass::kTwoModeB || cls == HvacClass::kStrainer)
    {
        const uint8_t code      = mode == 0 ? 2 : mode == 1 ? 1 : 0;
        const uint8_t off_value = cls == HvacClass::kStrainer ? 10 : 1;
        const uint8_t confirmed = mode == 1 ? 2 : mode == 0 ? off_value : 0;
        return SendTts(call, kTtsWorkMode, {code}, kClusterThermostat, kAttrSystemMode, kZclUint8, confirmed);
    }
    // Four-mode panels send mode 1..4 as it is and confirm its system mode, e.g. mode 3 sends 3
    // and confirms 7; other modes send 0 and confirm 0.
    static constexpr uint8_t kSystemMode[] = {0, 3, 4, 7, 8};
    const uint8_t            code          = mode >= 1 && mode <= 4 ? static_cast<uint8_t>(mode) : 0;
    return SendTts(call, kTtsWorkMode, {code}, kClusterThermostat, kAttrSystemMode, kZclUint8, kSystemMode[code]);
}

int32_t TtsSetPoint(TmCall &call, uint8_t, double value)
{
    // 22.5 degrees go out as 225 tenths (0x00 0xE1) and are confirmed as 2250 hundredths; a
    // negative hundredth count is kept as its 16-bit two's complement.
    const auto tenths     = static_cast<uint16_t>(std::lround(value * 10));
    const auto hundredths = static_cast<uint16_t>(static_cast<int16_t>(std::lround(value * 100)));
    return SendTts(call, kTtsSetPoint, {static_cast<uint8_t>(tenths >> 8), static_cast<uint8_t>(tenths)},
                   kClusterThermostat, kAttrSetPoint, kZclInt16, hundredths);
}

int32_t TtsWind(TmCall &call, uint8_t, double value)
{
    const int speed = static_cast<int>(value);
    if (kTM_HvacClassOf(call.device->product_id) == HvacClass::kStrainer)
    {
        const uint8_t v = speed >= 1 && speed <= 3 ? static_cast<uint8_t>(speed) : 0;
        return SendTts(call, kTtsSetPoint, {v}, kClusterFan, kAttrFanMode, kZclUint8, v);
    }
    // WindSpeed 0, 2, 3, 4 send 1, 4, 3, 2 and confirm fan mode 5, 1, 2, 3, which TableW4 reads
    // back as 0, 2, 3, 4; other speeds send and confirm 0.
    const uint8_t code      = speed == 0 ? 1 : speed == 2 ? 4 : speed == 3 ? 3 : speed == 4 ? 2 : 0;
    const uint8_t confirmed = speed == 0 ? 5 : speed == 2 ? 1 : speed == 3 ? 2 : speed == 4 ? 3 : 0;
    return SendTts(call, kTtsWind, {code}, kClusterFan, kAttrFanMode, kZclUint8, confirmed);
}

int32_t TtsChildLock(TmCall &call, uint8_t, double value)
{
    // Value 1 sends 31 and anything else 0; the confirmation is 1 for any nonzero value.
    return SendTts(call, kTtsChildLock, {static_cast<uint8_t>(value == 1 ? 31 : 0)}, kPrivateCluster,
                   kAttrChildLock, kZclBoolean, value != 0 ? 1 : 0);
}

int32_t TtsTimer(TmCall &call, uint8_t, const cJSON *value)
{
    uint8_t code = 0;
    // The text passed AcceptTimer, but the code is derived again here; a text it refuses sends
    // nothing and is -201.
    if (!kTM_HvacTimerCode(value->valuestring, code))
        return kZ3ErrInvalidArg;
    Z3LOG(2, "TimingOffTime set (%s), value(%d)\n", value->valuestring, code);
    return SendTts(call, kTtsTimer, {code}, kPrivateCluster, kAttrTimer, kZclUint8, code);
}

int32_t TtsStrainer(TmCall &call, uint8_t, double value)
{
    // The payload is 0x01, the 16-bit value most significant first, then 0x00; e.g. 300 gives 01
    // 01 2C 00.
    const auto v = static_cast<uint16_t>(value);
    return SendTts(call, kTtsWind, {0x01, static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v), 0x00},
                   kPrivateCluster, kAttrStrainer, kZclUint16, v);
}

// A text row: the value stays a cJSON string and goes through accept_item and send_item instead of
// the numeric pair.
constexpr TmSetRow TimerRow(const char *name, uint8_t endpoint,
                            int32_t (*send)(TmCall &, uint8_t, const cJSON *))
{
    TmSetRow row{name, endpoint, nullptr, nullptr};
    row.kind        = TmSetKind::kText;
    row.accept_item = AcceptTimer;
    row.send_item   = send;
    return row;
}

// Rows are matched by property name; each row here targets endpoint 1.
constexpr TmSetRow kFourModeSets[] = {
    {"PowerSwitch", 1, AcceptAny, TtsPower},        {"WorkMode", 1, AcceptAny, TtsWorkMode},
    {"Temperature", 1, AcceptSetPointTts, TtsSetPoint}, {"WindSpeed", 1, AcceptAny, TtsWind},
    {"ChildLockState", 1, kTM_AcceptFlag, TtsChildLock}, TimerRow("TimingOffTime", 1, TtsTimer),
};
constexpr TmSetRow kTwoModeSets[] = {
    {"PowerSwitch", 1, AcceptAny, TtsPower},
    {"WorkMode", 1, AcceptAny, TtsWorkMode},
    {"Temperature", 1, AcceptSetPointTts, TtsSetPoint},
    TimerRow("TimingOffTime", 1, TtsTimer),
    {"ChildLockState", 1, kTM_AcceptFlag, TtsChildLock},
};
constexpr TmSetRow kStrainerSets[] = {
    {"PowerSwitch", 1, AcceptAny, TtsPower},          {"WorkMode", 1, AcceptAny, TtsWorkMode},
    {"WindSpeed", 1, AcceptAny, TtsWind},             {"StrainerAlarmTime", 1, AcceptU16, TtsStrainer},
    TimerRow("TimingOffTime", 1, TtsTimer),           {"ChildLockState", 1, kTM_AcceptFlag, TtsChildLock},
};

// ---- slot 2: the all-in-one panel ----

// A write of one attribute to the endpoint, waiting for the device (1000 ms); the
// confirmed value joins the fresh batch.
int32_t Write(TmCall &call, uint8_t endpoint, uint16_t cluster, uint16_t attribute, uint8_t type, uint64_t value,
              size_t size)
{
    // plan.value is filled most significant byte first, e.g. 2250 with size 2 gives 0x08 0xCA.
    ZssAttrValue plan;
    plan.attribute_id = attribute;
    plan.type         = type;
    for (size_t i = 0; i < size; ++i)
        plan.value[i] = static_cast<uint8_t>(value >> (8 * (size - 1 - i)));
    // A batch of its own catches the device's answer, so only the confirmed record is copied into
    // call.batch.
    AttrBatch     written = kZSS_NewBatch(call.device->short_addr);
    const int32_t rc = kZSS_WriteAttr(call.device->short_addr, endpoint, 0, cluster, plan, kWriteWaitMs, false,
                                      {&written, nullptr});
    if (rc == kZ3Ok && written.entry_count > 0 && call.batch != nullptr)
    {
        // Only the first record of the answer is copied, with size bytes of its value.
        const AttrRecord &r = written.entries[0];
        kZ3IgnoreResult(kZSS_AttrAppend(*call.batch, r.ep, r.cluster_id, r.attribute_id, r.type,
                                        std::span<const uint8_t>(r.value, size)));
    }
    return rc;
}

int32_t AioPower(TmCall &call, uint8_t endpoint, double value)
{
    const uint8_t on = value != 0 ? 1 : 0;
    Z3LOG(2, "PowerSwitch ep (%d), value(%d)\n", endpoint, on);
    return kTM_SendOnOff(call, endpoint, on);
}

int32_t AioWorkMode(TmCall &call, uint8_t endpoint, double value)
{
    const int mode = static_cast<int>(value);
    if (endpoint == 1)
    {
        // Endpoint 1 takes WorkMode 1..4 as system modes 3, 4, 7, 8; any other mode writes 255.
        const uint8_t code = mode == 1 ? 3 : mode == 2 ? 4 : mode == 3 ? 7 : mode == 4 ? 8 : 255;
        return Write(call, endpoint, kClusterThermostat, kAttrSystemMode, kZclUint8, code, 1);
    }
    // Endpoint 2 writes system mode 1 for WorkMode 0 and 2 for 1; other endpoints write the
    // private mode instead, 10 for 0 and 2 for 1; anything else writes 255.
    if (endpoint == 2)
        return Write(call, endpoint, kClusterThermostat, kAttrSystemMode, kZclUint8,
                     mode == 0 ? 1 : mode == 1 ? 2 : 255, 1);
    return Write(call, endpoint, kPrivateCluster, kAttrPrivateMode, kZclUint8, mode == 0 ? 10 : mode == 1 ? 2 : 255,
                 1);
}

int32_t AioWind(TmCall &call, uint8_t endpoint, double value)
{
    const int speed = static_cast<int>(value);
    uint8_t   code  = 255;
    // Endpoint 1 maps speeds 0, 2, 3, 4 to fan modes 5, 1, 2, 3 and endpoint 3 keeps speeds 1..3;
    // every other case, all of endpoint 2 included, writes 255.
    if (endpoint == 1)
        code = speed == 0 ? 5 : speed == 2 ? 1 : speed == 3 ? 2 : speed == 4 ? 3 : 255;
    else if (endpoint == 3)
        code = speed >= 1 && speed <= 3 ? static_cast<uint8_t>(speed) : 255;
    return Write(call, endpoint, kClusterFan, kAttrFanMode, kZclUint8, code, 1);
}

int32_t AioSetPoint(TmCall &call, uint8_t endpoint, double value)
{
    // E.g. -5.5 degrees become -550 hundredths, written as 0xFD 0xDA.
    const auto hundredths = static_cast<uint16_t>(static_cast<int16_t>(std::lround(value * 100)));
    return Write(call, endpoint, kClusterThermostat, kAttrSetPoint, kZclInt16, hundredths, 2);
}

int32_t AioChildLock(TmCall &call, uint8_t endpoint, double value)
{
    return Write(call, endpoint, kPrivateCluster, kAttrChildLock, kZclBoolean, value != 0 ? 1 : 0, 1);
}

int32_t AioTimer(TmCall &call, uint8_t endpoint, const cJSON *value)
{
    uint8_t code = 0;
    if (!kTM_HvacTimerCode(value->valuestring, code))
        return kZ3ErrInvalidArg;
    Z3LOG(2, "TimingOffTime set (%s), value(%d)\n", value->valuestring, code);
    return Write(call, endpoint, kPrivateCluster, kAttrTimer, kZclUint8, code, 1);
}

int32_t AioScreensaver(TmCall &call, uint8_t endpoint, double value)
{
    // Seconds become steps of 30 minus one: 90 gives 2, 45 and anything under 30 give 0;
    // AcceptScreensaver's limit of 7710 keeps the step at most 255, and slot 1 turns step s back
    // into (s + 1) * 30.
    const uint8_t steps = value < 30 ? 0 : static_cast<uint8_t>(static_cast<int>(value) / 30 - 1);
    return Write(call, endpoint, kPrivateCluster, kAttrScreensaver, kZclEnum8, steps, 1);
}

int32_t AioStrainer(TmCall &call, uint8_t endpoint, double value)
{
    // Fractions are cut, e.g. 10.7 writes 10.
    return Write(call, endpoint, kPrivateCluster, kAttrStrainer, kZclUint16, static_cast<uint16_t>(value), 2);
}

// Eight rows per endpoint, named with its suffix; the three expansions give 24 rows.
#define HVAC_AIO_ROWS(ep)                                                                                         \
    {"PowerSwitch_" #ep, ep, AcceptAny, AioPower}, {"WorkMode_" #ep, ep, AcceptAny, AioWorkMode},                 \
        {"WindSpeed_" #ep, ep, AcceptAny, AioWind}, {"Temperature_" #ep, ep, AcceptSetPointZcl, AioSetPoint},     \
        {"ChildLockState_" #ep, ep, kTM_AcceptFlag, AioChildLock}, TimerRow("TimingOffTime_" #ep, ep, AioTimer),       \
        {"Screensaver_" #ep, ep, AcceptScreensaver, AioScreensaver},                                               \
        {"StrainerAlarmTime_" #ep, ep, AcceptU16, AioStrainer}

constexpr TmSetRow kAllInOneSets[] = {HVAC_AIO_ROWS(1), HVAC_AIO_ROWS(2), HVAC_AIO_ROWS(3)};
#undef HVAC_AIO_ROWS

constexpr TmServicePlan kFourModePlan  = {kModel, kFourModeSets, {}, nullptr};
constexpr TmServicePlan kTwoModePlan   = {kModel, kTwoModeSets, {}, nullptr};
constexpr TmServicePlan kStrainerPlan  = {kModel, kStrainerSets, {}, nullptr};
constexpr TmServicePlan kAllInOnePlan  = {kModel, kAllInOneSets, {}, nullptr};

// Seq-fan panels share the four-mode plan; kNone has none, which the service answers with
// kZ3ErrFailed.
const TmServicePlan *PlanOf(HvacClass cls)
{
    switch (cls)
    {
    case HvacClass::kTwoModeA:
    case HvacClass::kTwoModeB: return &kTwoModePlan;
    case HvacClass::kFourModeShort:
    case HvacClass::kFourModeSeq:
    case HvacClass::kSeqFan: return &kFourModePlan;
    case HvacClass::kStrainer: return &kStrainerPlan;
    case HvacClass::kAllInOne: return &kAllInOnePlan;
    case HvacClass::kNone: break;
    }
    return nullptr;
}

// property.get: what the cache holds of each identifier ("WorkMode_2" on endpoint 2,
// an identifier without suffix on endpoint 1); nothing is asked of the device.
int32_t GetFromCache(const LogicDevice &device, const cJSON *params, cJSON *replyData)
{
    // Params without an identifier array are -201, with nothing added to replyData.
    const cJSON *ids = cJSON_IsObject(params) ? cJSON_GetObjectItemCaseSensitive(params, "identifier") : nullptr;
    if (!cJSON_IsArray(ids))
        return kZ3ErrInvalidArg;
    const cJSON *id = nullptr;
    cJSON_ArrayForEach(id, ids)
    {
        // Non-text identifiers and ones already answered are skipped, so a duplicate is answered
        // once.
        if (!cJSON_IsString(id) || cJSON_GetObjectItemCaseSensitive(replyData, id->valuestring) != nullptr)
            continue;
        const std::string identifier = id->valuestring;
        const size_t      cut        = identifier.find('_');
        // The endpoint is the text between the first and second underscore: "WorkMode_2" gives
        // "2", "A_3_b" gives "3".
        std::string       ep = cut == std::string::npos ? "" : identifier.substr(cut + 1, identifier.find('_', cut + 1) - cut - 1);
        if (ep.empty())
            ep = "1";
        const cJSON *object = cJSON_GetObjectItemCaseSensitive(device.prop.get(), ep.c_str());
        const cJSON *value  = cJSON_IsObject(object) ? cJSON_GetObjectItemCaseSensitive(object, id->valuestring)
                                                     : nullptr;
        // Values of other types, and identifiers not found, are left out of the reply without an
        // error.
        if (cJSON_IsString(value))
            cJSON_AddStringToObject(replyData, id->valuestring, value->valuestring);
        else if (cJSON_IsNumber(value))
            cJSON_AddNumberToObject(replyData, id->valuestring, value->valuedouble);
    }
    return kZ3Ok;
}

// ---- slot 3 ----

// A temperature in tenths (16 bits, most significant first) as the hundredths of an
// int16 record; 0x8000 and what the record cannot hold are no value.
bool TenthsRecord(uint8_t hi, uint8_t lo, uint64_t &out)
{
    // E.g. 0x00 0xFA is 250 tenths, stored as 2500 hundredths; 0x0F 0xA0 (4000 tenths) would be
    // 40000 and is refused.
    const uint16_t raw = static_cast<uint16_t>(hi << 8 | lo);
    if (raw == 0x8000)
        return false;
    const int32_t hundredths = static_cast<int16_t>(raw) * 10;
    if (hundredths < -32768 || hundredths > 32767)
        return false;
    out = static_cast<uint16_t>(static_cast<int16_t>(hundredths));
    return true;
}

// One field of the all-in-one status message: its byte position, the record it becomes, and how
// its bytes are read.
struct AioField
{
    uint8_t  pos;
    uint16_t cluster;
    uint16_t attribute;
    uint8_t  type;
    enum Kind : uint8_t
    {
        kByte,
        kFlag, // only 0 or 1
        kU16,
        kTenths,
    } kind = kByte;
};

// Endpoint 1's fields by byte position in the status message; the two-byte kinds take pos and pos
// + 1.
constexpr AioField kAioEp1[] = {
    {3, kClusterOnOff, 0x0000, kZclBoolean, AioField::kFlag},
    {4, kClusterThermostat, kAttrSystemMode, kZclEnum8},
    {5, kClusterThermostat, kAttrSetPoint, kZclInt16, AioField::kTenths},
    {7, kClusterThermostat, kAttrLocalTemp, kZclInt16, AioField::kTenths},
    {9, kClusterFan, kAttrFanMode, kZclEnum8},
    {10, kPrivateCluster, kAttrTimer, kZclUint8},
    {11, kPrivateCluster, kAttrChildLock, kZclBoolean},
    {12, kPrivateCluster, kAttrUnknown1009, kZclUint8},
    {13, kPrivateCluster, kAttrScreensaver, kZclUint8},
    {14, kPrivateCluster, kAttrUnknown1003, kZclEnum8},
    {15, kPrivateCluster, kAttrStrainer, kZclUint16, AioField::kU16},
    {17, kPrivateCluster, kPrivateAttrNoDisturb, kZclBoolean},
};
// Endpoint 2 has no fan mode or strainer field.
constexpr AioField kAioEp2[] = {
    {22, kClusterOnOff, 0x0000, kZclBoolean, AioField::kFlag},
    {23, kClusterThermostat, kAttrSystemMode, kZclEnum8},
    {24, kClusterThermostat, kAttrSetPoint, kZclInt16, AioField::kTenths},
    {26, kClusterThermostat, kAttrLocalTemp, kZclInt16, AioField::kTenths},
    {28, kPrivateCluster, kAttrTimer, kZclUint8},
    {29, kPrivateCluster, kAttrChildLock, kZclBoolean},
    {30, kPrivateCluster, kAttrUnknown1009, kZclUint8},
    {31, kPrivateCluster, kAttrScreensaver, kZclUint8},
    {32, kPrivateCluster, kPrivateAttrNoDisturb, kZclBoolean},
};
// Endpoint 3 has no set point field.
constexpr AioField kAioEp3[] = {
    {34, kClusterOnOff, 0x0000, kZclBoolean, AioField::kFlag},
    {35, kClusterThermostat, kAttrSystemMode, kZclEnum8},
    {36, kClusterThermostat, kAttrLocalTemp, kZclInt16, AioField::kTenths},
    {38, kClusterFan, kAttrFanMode, kZclEnum8},
    {39, kPrivateCluster, kAttrTimer, kZclUint8},
    {40, kPrivateCluster, kAttrChildLock, kZclBoolean},
    {41, kPrivateCluster, kAttrUnknown1009, kZclUint8},
    {42, kPrivateCluster, kAttrScreensaver, kZclUint8},
    {43, kPrivateCluster, kAttrStrainer, kZclUint16, AioField::kU16},
    {45, kPrivateCluster, kPrivateAttrNoDisturb, kZclBoolean},
};

// The fields of one endpoint that arrived, as records of the batch.
void ReadAioBlock(const OodMessage &message, uint8_t endpoint, std::span<const AioField> fields, AttrBatch &batch)
{
    for (const AioField &f : fields)
    {
        uint8_t  hi = 0, lo = 0;
        uint64_t value = 0;
        // A field whose byte did not arrive is skipped, so a short message yields the records it
        // does hold.
        if (!kTM_OodByte(message, f.pos, hi))
            continue;
        const bool two = f.kind == AioField::kU16 || f.kind == AioField::kTenths;
        if (two && !kTM_OodByte(message, f.pos + 1u, lo))
            continue;
        switch (f.kind)
        {
        case AioField::kByte: value = hi; break;
        case AioField::kFlag:
            // A flag byte above 1 is dropped rather than stored.
            if (hi > 1)
                continue;
            value = hi;
            break;
        case AioField::kU16: value = static_cast<uint16_t>(hi << 8 | lo); break;
        case AioField::kTenths:
            if (!TenthsRecord(hi, lo, value))
                continue;
            break;
        }
        kZ3IgnoreResult(kZSS_AttrAppendValue(batch, endpoint, f.cluster, f.attribute, f.type, value));
    }
}

int32_t Flush(AttrBatch &batch)
{
    if (batch.entry_count == 0)
        return kZ3Ok;
    // As in kTM_GwFlush, the batch is emptied even when the update fails.
    const int32_t rc  = kTM_FeedAttributes(batch);
    batch.entry_count = 0;
    return rc;
}

int32_t AioStatus(TmOodContext &context)
{
    const std::span<const AioField> blocks[] = {kAioEp1, kAioEp2, kAioEp3};
    int32_t                         rc       = kZ3Ok;
    // Each endpoint's records are handed on before the next block is read; a failed hand-on stops
    // the remaining endpoints.
    for (uint8_t i = 0; i < 3 && rc == kZ3Ok; ++i)
    {
        ReadAioBlock(context.message, static_cast<uint8_t>(i + 1), blocks[i], context.batch);
        rc = Flush(context.batch);
    }
    kZ3IgnoreResult(kTM_OodRefresh(&context.device)); // always 0
    return rc;
}

// Panels other than the all-in-one take nothing from the status message here; it only refreshes
// the cache.
int32_t TtsPanelRefresh(TmOodContext &context) { return kTM_OodRefresh(&context.device); }

constexpr TmOodHandler kAioOod[] = {kTM_OodRefreshRow, {kOodOpcodeStatus, AioStatus}};
constexpr TmOodHandler kTtsOod[] = {kTM_OodRefreshRow, {kOodOpcodeStatus, TtsPanelRefresh}};

// ---- slot 4 ----

void AppendByte(TmTtsContext &c, const TmReader &r, size_t at, uint16_t cluster, uint16_t attribute, uint8_t type)
{
    uint8_t v = 0;
    // The record's endpoint is the message's channel; a byte beyond the message adds nothing.
    if (r.At(at, v))
        kZ3IgnoreResult(kZSS_AttrAppendValue(c.batch, c.message.channel, cluster, attribute, type, v));
}

void AppendMapped(TmTtsContext &c, const TmReader &r, size_t at, uint16_t cluster, uint16_t attribute, uint8_t type,
                  uint8_t (*map)(uint8_t))
{
    uint8_t v = 0;
    if (r.At(at, v))
        kZ3IgnoreResult(kZSS_AttrAppendValue(c.batch, c.message.channel, cluster, attribute, type, map(v)));
}

void AppendFlag(TmTtsContext &c, const TmReader &r, size_t at)
{
    uint8_t v = 0;
    // Values above 1 are not recorded as the power state.
    if (r.At(at, v) && v <= 1)
        kZ3IgnoreResult(kZSS_AttrAppendValue(c.batch, c.message.channel, kClusterOnOff, 0x0000, kZclBoolean, v));
}

void AppendTenths(TmTtsContext &c, const TmReader &r, size_t at, uint16_t cluster, uint16_t attribute)
{
    uint8_t  hi = 0, lo = 0;
    uint64_t v  = 0;
    if (r.At(at, hi) && r.At(at + 1, lo) && TenthsRecord(hi, lo, v))
        kZ3IgnoreResult(kZSS_AttrAppendValue(c.batch, c.message.channel, cluster, attribute, kZclInt16, v));
}

// Status codes to system modes: two-mode 2→1 and 1→2; four-mode 1, 2, 3 → 3, 4, 7, and on
// kFourModeSeq also 4→8; anything else 0.
uint8_t TwoModeCode(uint8_t v) { return v == 2 ? 1 : v == 1 ? 2 : 0; }
uint8_t FourShortCode(uint8_t v) { return v == 1 ? 3 : v == 2 ? 4 : v == 3 ? 7 : 0; }
uint8_t FourSeqCode(uint8_t v) { return v == 4 ? 8 : FourShortCode(v); }
// WindCode turns wind codes 1..4 into fan modes 5, 3, 2, 1 and StrainerWind keeps 1..3; other
// codes become 0.
uint8_t WindCode(uint8_t v) { return v == 1 ? 5 : v == 2 ? 3 : v == 3 ? 2 : v == 4 ? 1 : 0; }
uint8_t StrainerWind(uint8_t v) { return v >= 1 && v <= 3 ? v : 0; }

int32_t ChildLockReport(TmTtsContext &c)
{
    // Byte 1 holds the child-lock state, recorded unchanged as uint8.
    AppendByte(c, TmReader::Of(c.message), 1, kPrivateCluster, kAttrChildLock, kZclUint8);
    return Flush(c.batch);
}

int32_t PanelStatus(TmTtsContext &c)
{
    const TmReader  r   = TmReader::Of(c.message);
    const HvacClass cls = kTM_HvacClassOf(c.device.product_id);
    // Only four-mode panels have a wind byte, at position 7.
    const bool      four = cls == HvacClass::kFourModeShort || cls == HvacClass::kFourModeSeq;
    AppendFlag(c, r, 1);
    AppendMapped(c, r, 2, kClusterThermostat, kAttrSystemMode, kZclEnum8,
                 cls == HvacClass::kFourModeShort ? FourShortCode : cls == HvacClass::kFourModeSeq ? FourSeqCode
                                                                                                    : TwoModeCode);
    AppendTenths(c, r, 3, kClusterThermostat, kAttrSetPoint);
    AppendTenths(c, r, 5, kClusterThermostat, kAttrLocalTemp);
    if (four)
        AppendMapped(c, r, 7, kClusterFan, kAttrFanMode, kZclEnum8, WindCode);
    // The timer byte is read at 8 on kFourModeSeq panels and at 7 on the others.
    AppendByte(c, r, cls == HvacClass::kFourModeSeq ? 8 : 7, kPrivateCluster, kAttrTimer, kZclUint8);
    return Flush(c.batch);
}

int32_t StrainerStatus(TmTtsContext &c)
{
    const TmReader r = TmReader::Of(c.message);
    AppendFlag(c, r, 1);
    AppendMapped(c, r, 2, kClusterThermostat, kAttrSystemMode, kZclEnum8, TwoModeCode);
    // Strainer panels report local temperature under the temperature-measurement cluster, not the
    // thermostat.
    AppendTenths(c, r, 3, kClusterTempMeasure, kAttrLocalTemp);
    AppendByte(c, r, 5, kPrivateCluster, kAttrTimer, kZclUint8);
    AppendMapped(c, r, 6, kClusterFan, kAttrFanMode, kZclEnum8, StrainerWind);
    uint8_t b[4];
    if (r.At(7, b[0]) && r.At(8, b[1]) && r.At(9, b[2]) && r.At(10, b[3]))
    {
        // Bytes 7..10 are two 16-bit counts, used and total, most significant first; the remainder
        // is recorded, e.g. used 100 and total 500 give 400, and used at or past total gives 0.
        const int32_t used  = b[0] << 8 | b[1];
        const int32_t total = b[2] << 8 | b[3];
        kZ3IgnoreResult(kZSS_AttrAppendValue(c.batch, c.message.channel, kPrivateCluster, kAttrStrainer, kZclUint16,
                                             total > used ? static_cast<uint64_t>(total - used) : 0));
    }
    return Flush(c.batch);
}

constexpr TmTtsHandler kPanelTts[]    = {{kTtsChildReport, ChildLockReport}, {kTtsStatus, PanelStatus}};
constexpr TmTtsHandler kStrainerTts[] = {{kTtsChildReport, ChildLockReport}, {kTtsStrainerStatus, StrainerStatus}};

} // namespace

HvacClass kTM_HvacClassOf(uint32_t pid)
{
    // The first list holding pid wins; a pid in none is kNone, which has no service plan and no
    // message handlers.
    if (kTM_PidIn(kTM_Pid_HvacTwoModeA, pid))
        return HvacClass::kTwoModeA;
    if (kTM_PidIn(kTM_Pid_HvacTwoModeB, pid))
        return HvacClass::kTwoModeB;
    if (kTM_PidIn(kTM_Pid_HvacFourModeShort, pid))
        return HvacClass::kFourModeShort;
    if (kTM_PidIn(kTM_Pid_HvacStrainer, pid))
        return HvacClass::kStrainer;
    if (kTM_PidIn(kTM_Pid_HvacFourModeSeq, pid))
        return HvacClass::kFourModeSeq;
    if (kTM_PidIn(kTM_Pid_HvacSeqFan, pid))
        return HvacClass::kSeqFan;
    if (kTM_PidIn(kTM_Pid_HvacAllInOne, pid))
        return HvacClass::kAllInOne;
    return HvacClass::kNone;
}

namespace {

// A decimal field of at most three digits ("" is 0).
bool TimerField(const char *begin, const char *end, int &out)
{
    // An empty field reads as 0, so ":30" and "2:" both parse.
    out = 0;
    if (end - begin > 3)
        return false;
    for (const char *p = begin; p < end; ++p)
    {
        if (*p < '0' || *p > '9')
            return false;
        out = out * 10 + (*p - '0');
    }
    return true;
}

} // namespace

bool kTM_HvacTimerCode(const char *text, uint8_t &code)
{
    if (text == nullptr)
        return false;
    // Texts of 16 or more characters are refused: strnlen stops at 16 and *end is then not the
    // terminator.
    const char *end   = text + strnlen(text, 16);
    if (*end != '\0')
        return false;
    const char *colon = std::find(text, end, ':');
    int         hours = 0, minutes = 0;
    if (!TimerField(text, colon, hours))
        return false;
    // A second colon or a bad minutes field refuses the text; without a colon the whole text is
    // hours.
    if (colon != end && (std::find(colon + 1, end, ':') != end || !TimerField(colon + 1, end, minutes)))
        return false;
    // The code counts tenths of an hour: "1:30" is 30 / 6 + 10 = 15 and "12:00" is 120; minutes
    // fall to 6-minute steps, so ":59" counts 9, and "26:00" (260) is refused.
    const int value = minutes / 6 + hours * 10;
    if (value > 255)
        return false;
    code = static_cast<uint8_t>(value);
    return true;
}

std::string kTM_HvacTimerText(uint8_t code)
{
    char text[16];
    // Only the half hour comes back: 15 gives "01:30", 120 gives "12:00", and 13 gives "01:00".
    snprintf(text, sizeof text, "%02d:%02d", code / 10, code % 10 == 5 ? 30 : 0);
    return text;
}

uint16_t kTM_HvacSequence() { return g_sequence.load(); }
void     kTM_HvacSetSequence(uint16_t next) { g_sequence.store(next); }

void kTM_SetHvacLinkHooks(const TmHvacLinkHooks &hooks)
{
    // The hooks are stored separately; kTM_HvacLink needs both and does nothing while either is
    // null.
    g_link_members.store(hooks.members);
    g_link_find.store(hooks.find);
}

void kTM_HvacLinkReset()
{
    std::lock_guard<std::mutex> lock(g_echo_lock);
    // Drops every expected echo, so echoes still to come are then treated as changes.
    g_echoes.clear();
}

int32_t kTM_HvacLink(uint64_t ieee_addr, uint32_t pid, uint8_t endpoint, const std::string &property,
                     const cJSON *value)
{
    auto members = g_link_members.load();
    auto find    = g_link_find.load();
    if (members == nullptr || find == nullptr || value == nullptr)
        return 0;
    std::vector<TmLinkMember> group;
    // A failing member lookup ends the linkage with 0.
    if (members(ieee_addr, endpoint, group) != kZ3Ok)
        return 0;
    // A value from a linked-class panel is not passed to another linked-class panel, so all-in-one
    // and seq-fan panels do not set each other.
    const bool                linked_source = LinkedClass(kTM_HvacClassOf(pid));
    const std::string         base          = BaseName(property);
    std::vector<std::pair<uint64_t, std::string>> done;
    int32_t                                       count = 0;
    for (const TmLinkMember &member : group)
    {
        // The reporting device itself already has the value.
        if (member.ieee_addr == ieee_addr)
            continue;
        LogicDevice target;
        if (find(member.ieee_addr, &target) != kZ3Ok)
            continue;
        const HvacClass member_class = kTM_HvacClassOf(target.product_id);
        if (linked_source && LinkedClass(member_class))
            continue;
        // Only the all-in-one names its properties by endpoint; a fan panel's service
        // knows the plain names alone.
        const std::string name =
            member_class == HvacClass::kAllInOne ? base + "_" + std::to_string(member.endpoint) : base;
        // A member in two groups, or on two endpoints of a plain panel, is set once.
        if (std::find(done.begin(), done.end(), std::make_pair(member.ieee_addr, name)) != done.end())
            continue;
        done.emplace_back(member.ieee_addr, name);
        JsonPtr           params(cJSON_CreateObject());
        JsonPtr           reply(cJSON_CreateObject());
        cJSON            *item = cJSON_Duplicate(value, true);
        // If the item cannot be added it is freed here; params and reply free themselves.
        if (!params || !reply || item == nullptr || !cJSON_AddItemToObject(params.get(), name.c_str(), item))
        {
            cJSON_Delete(item);
            continue;
        }
        char *text = cJSON_PrintUnformatted(params.get());
        Z3LOG(6, "%s\r\n", text != nullptr ? text : "");
        cJSON_free(text);
        // The echo is queued before the set, so a report arriving while the service call runs is
        // already recognised.
        ExpectEcho(EchoOf(member.ieee_addr, name, value));
        const int32_t rc = kTM_CallService(target, "thing.service.property.set", params.get(), reply.get(), nullptr);
        if (rc != kZ3Ok)
        {
            // Nothing will come back: the member's own change to this value is news.
            TakeEcho(member.ieee_addr, name, value);
            Z3LOG(5, "HVAC linkage to %016llX: %d\r\n", static_cast<unsigned long long>(member.ieee_addr), rc);
        }
        // count includes members whose set failed: it is the number of sets attempted.
        ++count;
    }
    return count;
}

int32_t kTM_AttrUpdate_HVAC(LogicDevice *device, const AttrRecord *record, SnapshotRef *out)
{
    int32_t result = kZ3Ok;
    // Each known record becomes one property of its endpoint object; unknown clusters or
    // attributes answer 0 and store nothing.
    cJSON  *object = kTM_AttrUpdateStart(kModel, device, record, out, result);
    if (object == nullptr)
        return result;
    const uint8_t   ep   = record->ep;
    // The maps depend on class and endpoint, e.g. system mode 7 on all-in-one endpoint 1 becomes
    // WorkMode 3.
    const ClassMaps maps = MapsOf(kTM_HvacClassOf(device->product_id), ep);
    const uint8_t   v0   = record->value[0];
    double          temp = 0;
    switch (record->cluster_id)
    {
    case kClusterOnOff:
        // Only attribute 0 with 0 or 1 is taken as PowerSwitch.
        if (record->attribute_id != 0x0000 || v0 > 1)
            return kZ3Ok;
        return WriteNumber(*device, object, ep, "PowerSwitch", v0, 1);
    case kClusterThermostat:
        if (record->attribute_id == kAttrLocalTemp || record->attribute_id == kAttrSetPoint)
        {
            // 0x8000, the no-value mark, leaves the property as it was.
            if (!Temperature(*record, temp))
                return kZ3Ok;
            return WriteNumber(*device, object, ep,
                               record->attribute_id == kAttrLocalTemp ? "CurrentTemperature" : "Temperature", temp,
                               100);
        }
        if (record->attribute_id == kAttrSystemMode)
            return WriteNumber(*device, object, ep, "WorkMode", maps.system_mode(v0), 1);
        return kZ3Ok;
    case kClusterTempMeasure:
        if (record->attribute_id != kAttrLocalTemp || !Temperature(*record, temp))
            return kZ3Ok;
        return WriteNumber(*device, object, ep, "CurrentTemperature", temp, 100);
    case kClusterFan:
        if (record->attribute_id != kAttrFanMode)
            return kZ3Ok;
        return WriteNumber(*device, object, ep, "WindSpeed", maps.fan_mode(v0), 1);
    case kPrivateCluster:
        switch (record->attribute_id)
        {
        case kAttrChildLock: return WriteNumber(*device, object, ep, "ChildLockState", v0 != 0 ? 1 : 0, 1);
        // The timer byte is stored as text, e.g. 15 as "01:30".
        case kAttrTimer: return WriteText(*device, object, ep, "TimingOffTime", kTM_HvacTimerText(v0));
        // Step s is stored as (s + 1) * 30 seconds, e.g. 2 as 90.
        case kAttrScreensaver: return WriteNumber(*device, object, ep, "Screensaver", (v0 + 1) * 30, 1);
        case kAttrStrainer:
            // Two bytes, most significant first: 0x01 0x2C gives 300.
            return WriteNumber(*device, object, ep, "StrainerAlarmTime", v0 * 256 + record->value[1], 1);
        case kAttrPrivateMode: return WriteNumber(*device, object, ep, "WorkMode", maps.private_mode(v0), 1);
        case kPrivateAttrNoDisturb:
            if (v0 > 1)
                return kZ3Ok;
            return WriteNumber(*device, object, ep, "NoDisturbMode", v0, 1);
        default: return kZ3Ok;
        }
    default: return kZ3Ok;
    }
}

int32_t kTM_Service_HVAC(LogicDevice *device, const char *method, const cJSON *params, cJSON *replyData,
                         PendingReply *pending)
{
    if (device == nullptr || method == nullptr || replyData == nullptr)
        return kZ3ErrMissingArg;
    // property.get answers from the cache, even for a device without a class.
    if (strcmp(method, "thing.service.property.get") == 0)
        return GetFromCache(*device, params, replyData);
    // Only get and set are served; any other method is kZ3ErrNotSupported.
    if (strcmp(method, "thing.service.property.set") != 0)
        return kZ3ErrNotSupported;
    const HvacClass      cls  = kTM_HvacClassOf(device->product_id);
    const TmServicePlan *plan = PlanOf(cls);
    if (plan == nullptr)
        return kZ3ErrFailed;
    // An all-in-one set without params is answered 0 with nothing sent.
    if (cls == HvacClass::kAllInOne && params == nullptr)
        return kZ3Ok;
    return kTM_ServiceTemplate(*plan, device, method, params, replyData, pending);
}

int32_t kTM_OodMsg_HVAC(LogicDevice *device, AttrBatch *batch, const OodMessage *message, OodMessage *reply)
{
    if (device == nullptr || batch == nullptr || message == nullptr)
        return kZ3ErrInvalidArg;
    Z3LOG(2, "kTM_OodMsg_HVAC opcode(0x%02x), arglen(%d).\r\n", message->opcode, message->data_len);
    switch (kTM_HvacClassOf(device->product_id))
    {
    case HvacClass::kTwoModeA:
    case HvacClass::kTwoModeB:
    case HvacClass::kFourModeShort:
    case HvacClass::kStrainer:
    // The TTS-driven classes share one handler list; kSeqFan and kNone answer kZ3ErrOtherProduct.
    case HvacClass::kFourModeSeq: return kTM_OodDispatch(kTtsOod, device, batch, message, reply);
    case HvacClass::kAllInOne: return kTM_OodDispatch(kAioOod, device, batch, message, reply);
    case HvacClass::kSeqFan:
    case HvacClass::kNone: break;
    }
    return kZ3ErrOtherProduct;
}

int32_t kTM_TTSMsg_HVAC(LogicDevice *device, AttrBatch *batch, const TtsMessage *message, uint8_t *work)
{
    if (device == nullptr || batch == nullptr || message == nullptr)
        return kZ3ErrInvalidArg;
    switch (kTM_HvacClassOf(device->product_id))
    {
    case HvacClass::kTwoModeA:
    case HvacClass::kTwoModeB:
    case HvacClass::kFourModeShort:
    // Strainer panels use their own status opcode; seq-fan, all-in-one and unknown devices have no
    // TTS handlers.
    case HvacClass::kFourModeSeq: return kTM_TtsDispatch(kPanelTts, device, batch, message, work);
    case HvacClass::kStrainer: return kTM_TtsDispatch(kStrainerTts, device, batch, message, work);
    case HvacClass::kSeqFan:
    case HvacClass::kAllInOne:
    case HvacClass::kNone: break;
    }
    return kZ3ErrOtherProduct;
}

int32_t kTM_SceneAction_HVAC(LogicDevice *, const char *propertyName, uint8_t endpoint, const char *,
                             SceneExtField *out)
{
    // out is filled even when the property name is missing, unlike kTM_GwSceneAction; the endpoint
    // is passed through as given.
    if (out != nullptr)
    {
        out->endpoint   = endpoint;
        out->cluster_id = 0xFFFF;
    }
    return propertyName == nullptr ? kZ3ErrMissingArg : kZ3Ok;
}
