// Air-switch gateway: see ThingModel_AirSwitchGateway.hpp.
//
// Packages from the gateway:
//   0x0000/0x000A overview: n | n x (a b c)           a bit 7 present, bit 0 on
//   0x0100 status: - - offline? wire mode F(2) on | voltages A B C | currents | powers |
//                  temperatures (2 bytes each) | 8 bytes no property takes
//   0x0101/0x0102 switching result: - - - n | n x (wire state)
//   0x0103 settings: - - err wire - - - overload(2) excess temp(2) enable break time(2)
//                    voltage(2) current(2)
#include "thingmodels/ThingModel_AirSwitchGateway.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "runtime/Log.hpp"
#include "runtime/Result.hpp"
#include "thingmodels/ThingModelCache.hpp"
#include "thingmodels/ThingModelHooks.hpp"
#include "thingmodels/ThingModelPrivate.hpp"
#include "thingmodels/ThingModel_GatewayCommon.hpp"
#include "zigbee/Attributes.hpp"
#include "zigbee/PrivateCluster.hpp"

namespace {

constexpr const char *kModel      = "AirSwitchGateway";
constexpr GwModel     kGw         = GwModel::kAirSwitch;
constexpr const char *kPhaseStats = "PhasePowerStats";

// The measurement cluster carries the protection settings and, per phase, voltage, current, power
// and temperature (kPhaseAttrs). 0x23 is the ZCL type id of an unsigned 32-bit value, used for
// phase power.
constexpr uint16_t kClusterMeasure   = 0x0B04;
constexpr uint16_t kAttrAlarmType    = 0x8000;
constexpr uint16_t kAttrLoadAlarm    = 0x9000;
constexpr uint16_t kAttrOverload     = 0x0802;
constexpr uint16_t kAttrExcessTemp   = 0x0900;
constexpr uint16_t kAttrSwitchEnable = 0x0901;
constexpr uint16_t kAttrBreakTime    = 0x0902;
constexpr uint16_t kAttrVoltage      = 0x0A00;
constexpr uint16_t kAttrCurrent      = 0x0A01;
constexpr uint8_t  kZclUint32        = 0x23;

// The TTS opcodes are two overview packages, the status of one breaker, and switch on and off,
// which SwitchMany sends and which also come back as switching results. Then come the settings
// report and the protection set that SetProtection sends.
constexpr uint16_t kOpOverview      = 0x0000;
constexpr uint16_t kOpOverviewB     = 0x000A;
constexpr uint16_t kOpStatus        = 0x0100;
constexpr uint16_t kOpSwitchOn      = 0x0101; // also: switched, state 0 means on
constexpr uint16_t kOpSwitchOff     = 0x0102; // also: switched, state non-zero means on
constexpr uint16_t kOpSettings      = 0x0103;
constexpr uint16_t kOpSetProtection = 0x0104;
// Minimum payload sizes: the status is read through its third phase temperature at bytes 30 and
// 31, and the settings through the current at bytes 16 and 17.
constexpr size_t   kStatusSize      = 32;
constexpr size_t   kSettingsSize    = 18;
// The number of unit endpoints; it caps every per-unit loop over a package.
constexpr size_t   kUnitsMax        = kGwLastUnit - kGwFirstUnit + 1;

// ---- slot 1 ----

constexpr TmAttrRow kAttrs[] = {
    {kClusterOnOff, 0x0000, "PowerSwitch", kTM_ValueByte, 1, false, {}},
    {kPrivateCluster, kAttrLoadAlarm, "LoadAlarmState", kTM_ValueByte, 1, false, {}},
    {kPrivateCluster, kAttrAlarmType, "AlarmType", kTM_ValueByte, 1, false, {}},
    {kClusterMeasure, kAttrOverload, "OverloadCurrent", kTM_ValueU16, 100, false, {}, false, {}, {-1, 100}},
    {kClusterMeasure, kAttrExcessTemp, "ExcessiveTemperature", kTM_ValueU16, 10, false, {}, false, {}, {-1, 10}},
    {kClusterMeasure, kAttrSwitchEnable, "SwitchEnable", kTM_Value01, 1, false, {}},
    {kClusterMeasure, kAttrBreakTime, "BreakTime", kTM_ValueU16, 1, false, {}},
    {kClusterMeasure, kAttrVoltage, "Voltage", kTM_ValueU16, 100, false, {}, false, {}, {-1, 100}},
    {kClusterMeasure, kAttrCurrent, "Current", kTM_ValueU16, 1, false, {}},
};

// The phase quantities: one row per phase, one column per quantity.
struct PhaseQuantity
{
    const char *name;
    TmConvertFn convert;
};
// These are the columns of kPhaseAttrs, in the same order. convert reads the record's value, and
// PhaseStep then divides it by 10.
constexpr PhaseQuantity kQuantities[] = {
    {"Voltage", kTM_ValueU16},
    {"Current", kTM_ValueU16},
    {"Power", kTM_ValueUnsigned}, // 32 bits: a loaded phase carries more than 6553.5 W
    {"Temperature", kTM_ValueS16},
};
constexpr const char *kPhases[]          = {"A", "B", "C"};
// Attribute ids of each phase (rows A, B, C) for voltage, current, power and temperature. Status
// posts exactly these, and PhaseStep looks up the record's id here to find phase and quantity.
constexpr uint16_t    kPhaseAttrs[3][4] = {
    {0x0505, 0x0508, 0x050B, 0x0520},
    {0x0905, 0x0908, 0x090B, 0x0620},
    {0x0A05, 0x0A08, 0x0A0B, 0x0720},
};

// Every record of a breaker ends here: the first one makes the three phase objects,
// later ones of a phase quantity set it (a change here posts nothing of its own).
void PhaseStep(LogicDevice &device, const AttrRecord &record)
{
    // The bridge endpoint has no phase statistics.
    if (record.ep == kGwBridge)
        return;
    // The property cache keeps each endpoint under its number as text, e.g. "3". A unit without an
    // object there is left alone.
    const std::string key    = std::to_string(record.ep);
    cJSON            *object = cJSON_GetObjectItemCaseSensitive(device.prop.get(), key.c_str());
    if (!cJSON_IsObject(object))
        return;
    cJSON *stats = cJSON_GetObjectItemCaseSensitive(object, kPhaseStats);
    // A missing or non-array PhaseStats is replaced by three objects carrying only their Phase
    // name: A, B and C. The record that built them sets no phase value, so values start landing
    // with the next record.
    if (!cJSON_IsArray(stats))
    {
        cJSON_DeleteItemFromObjectCaseSensitive(object, kPhaseStats);
        cJSON *array = cJSON_AddArrayToObject(object, kPhaseStats);
        for (const char *phase : kPhases)
        {
            cJSON *item = cJSON_CreateObject();
            if (item == nullptr || cJSON_AddStringToObject(item, "Phase", phase) == nullptr ||
                !cJSON_AddItemToArray(array, item))
                cJSON_Delete(item);
        }
        return;
    }
    // Only measurement records carry phase quantities. The first matching id in kPhaseAttrs
    // decides the phase and quantity, then the loop returns.
    if (record.cluster_id != kClusterMeasure)
        return;
    for (size_t p = 0; p < std::size(kPhases); ++p)
    {
        for (size_t q = 0; q < std::size(kQuantities); ++q)
        {
            if (kPhaseAttrs[p][q] != record.attribute_id)
                continue;
            cJSON *phase = cJSON_GetArrayItem(stats, static_cast<int>(p));
            double value = 0;
            if (cJSON_IsObject(phase) && kQuantities[q].convert(record, value))
                kZ3IgnoreResult(SetNumberProperty(phase, kQuantities[q].name, value / 10, 10, true));
            return;
        }
    }
}

// ---- slot 2 ----

// A protection setting as the 16-bit number the breaker takes: the value times
// `factor`, truncated; false when that does not fit.
bool Scaled(double value, double factor, uint16_t &out)
{
    // Example: an overload current of 12.345 with factor 100 gives 1234. A negative value, or one
    // above 65535, makes the whole set invalid before anything is sent.
    const double scaled = std::trunc(value * factor);
    if (scaled < 0 || scaled > 0xFFFF)
        return false;
    out = static_cast<uint16_t>(scaled);
    return true;
}

int32_t SwitchMany(LogicDevice &device, const cJSON *params, const cJSON *list)
{
    if (!cJSON_IsArray(list))
        return kZ3ErrInvalidArg;
    bool    has_power = false;
    uint8_t power     = 0;
    if (int32_t ret = kTM_GwFlag(params, "PowerSwitch", has_power, power); ret != kZ3Ok)
        return ret;
    // Every epNums item must be a valid endpoint, but only the first kTM_AirSwitchSwitchMax go
    // out; the rest are checked and then dropped.
    uint8_t rest[1 + kTM_AirSwitchSwitchMax];
    uint8_t endpoints[kTM_AirSwitchSwitchMax];
    size_t  n = 0;
    for (const cJSON *item = list->child; item != nullptr; item = item->next)
    {
        uint8_t endpoint = 0;
        if (kTM_GwEndpointOf(item, endpoint) != kZ3Ok)
            return kZ3ErrInvalidArg;
        if (n < kTM_AirSwitchSwitchMax)
            endpoints[n++] = endpoint;
    }
    // The body is the count, then each endpoint minus one as its wire index.
    rest[0] = static_cast<uint8_t>(n);
    for (size_t i = 0; i < n; ++i)
        rest[1 + i] = static_cast<uint8_t>(endpoints[i] - 1);
    // PowerSwitch 0 sends the switch-off opcode; a PowerSwitch of 1, or none at all, sends
    // switch-on.
    const uint16_t opcode = has_power && power == 0 ? kOpSwitchOff : kOpSwitchOn;
    const int32_t  ret    = kTM_GwSend(kGw, device.short_addr, opcode, std::span<const uint8_t>(rest, n + 1));
    // The sent endpoints are confirmed only when PowerSwitch was given. Without it, the switch-on
    // still goes out and no property is posted.
    if (ret != kZ3Ok || !has_power)
        return ret;
    AttrBatch batch = kZSS_NewBatch(device.short_addr);
    for (size_t i = 0; i < n; ++i)
        kTM_GwAppend(batch, endpoints[i], kClusterOnOff, 0x0000, kZclBoolean, power);
    kZ3IgnoreResult(kTM_GwFlush(batch));
    return ret;
}

int32_t SetProtection(LogicDevice &device, const cJSON *params)
{
    bool    has_ep = false, has_over = false, has_temp = false, has_enable = false, has_break = false;
    uint8_t endpoint = 0, enable = 0;
    double  over = 0, temp = 0, break_time = 0;
    // All five parameters are parsed before any result is checked, and the first failure in this
    // order is returned.
    for (int32_t ret : {kTM_GwEpNum(params, has_ep, endpoint), kTM_GwNumber(params, "OverloadCurrent", has_over, over),
                        kTM_GwNumber(params, "ExcessiveTemperature", has_temp, temp),
                        kTM_GwFlag(params, "SwitchEnable", has_enable, enable),
                        kTM_GwNumber(params, "BreakTime", has_break, break_time)})
    {
        if (ret != kZ3Ok)
            return ret;
    }
    uint16_t over_raw = 0, temp_raw = 0, break_raw = 0;
    // Range checks run before the body is built, so an out-of-range setting sends nothing.
    if ((has_over && !Scaled(over, 100, over_raw)) || (has_temp && !Scaled(temp, 10, temp_raw)) ||
        (has_break && !Scaled(break_time, 1, break_raw)))
        return kZ3ErrInvalidArg;
    // The body is the wire index (endpoint minus one, or kGwWireNone without epNum), then overload
    // current, excess temperature, enable and break time. 16-bit fields go high byte first, and
    // absent fields stay 0xFF.
    uint8_t rest[8] = {has_ep ? static_cast<uint8_t>(endpoint - 1) : kGwWireNone, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                       0xFF, 0xFF};
    auto put = [&](size_t at, uint16_t value) {
        rest[at]     = static_cast<uint8_t>(value >> 8);
        rest[at + 1] = static_cast<uint8_t>(value);
    };
    if (has_over)
        put(1, over_raw);
    if (has_temp)
        put(3, temp_raw);
    if (has_enable)
        rest[5] = enable;
    if (has_break)
        put(6, break_raw);
    const int32_t ret = kTM_GwSend(kGw, device.short_addr, kOpSetProtection, rest);
    // Without a unit named, nothing is confirmed. Otherwise the raw values just sent are posted as
    // the unit's measurement attributes, and the flush result is ignored.
    if (ret != kZ3Ok || !has_ep)
        return ret;
    AttrBatch batch = kZSS_NewBatch(device.short_addr);
    if (has_over)
        kTM_GwAppend(batch, endpoint, kClusterMeasure, kAttrOverload, kZclUint16, over_raw);
    if (has_temp)
        kTM_GwAppend(batch, endpoint, kClusterMeasure, kAttrExcessTemp, kZclUint16, temp_raw);
    if (has_enable)
        kTM_GwAppend(batch, endpoint, kClusterMeasure, kAttrSwitchEnable, kZclBoolean, enable);
    if (has_break)
        kTM_GwAppend(batch, endpoint, kClusterMeasure, kAttrBreakTime, kZclUint16, break_raw);
    kZ3IgnoreResult(kTM_GwFlush(batch));
    return ret;
}

// ---- slot 3 ----

int32_t OodStatus(TmOodContext &context)
{
    static constexpr uint8_t kZero[] = {0x00};
    // A status message is answered with an overview request (opcode 0x0000, sent directly rather
    // than through kTM_GwSend) and a snapshot refresh of all endpoints. Both results are ignored.
    kZ3IgnoreResult(kZSS_TtsSend(context.device.short_addr, 1, kOpOverview, kZero, 0));
    kZ3IgnoreResult(kTM_RefreshSnapshot(context.device.ieee_addr, kGwAllEndpoints));
    return kZ3Ok;
}

constexpr TmOodHandler kOod[] = {{kOodOpcodeStatus, OodStatus}};

// ---- slot 4 ----

std::span<const uint8_t> Payload(const TtsMessage &message)
{
    // The payload, only as long as the reader reports.
    return std::span<const uint8_t>(message.payload, TmReader::Of(message).Size());
}

// Big-endian 16-bit read; every caller checks the payload size first.
uint16_t U16(const uint8_t *at) { return static_cast<uint16_t>(at[0] << 8 | at[1]); }

uint8_t HighestBit(uint8_t bits, uint8_t from, uint8_t to)
{
    for (int b = from; b >= to; --b)
    {
        if ((bits >> b & 1) != 0)
            return static_cast<uint8_t>(b);
    }
    return 0;
}

int32_t Overview(TmTtsContext &context)
{
    const std::span<const uint8_t> payload = Payload(context.message);
    AttrBatch                     &batch   = context.batch;
    batch.entry_count                      = 0;
    if (payload.empty())
        return kZ3ErrInvalidArg;
    // The count byte may say up to 255: only units whose bytes came, and only as many
    // as there are endpoints for.
    const size_t n    = std::min({static_cast<size_t>(payload[0]), kUnitsMax, (payload.size() - 1) / 3});
    int32_t      last = kZ3Ok;
    // Unit i is endpoint i + kGwFirstUnit. Example: a count of 10 in a 20-byte payload covers
    // (20-1)/3 = 6 units.
    for (size_t i = 0; i < n; ++i)
    {
        const uint8_t a = payload[1 + 3 * i], b = payload[2 + 3 * i], c = payload[3 + 3 * i];
        const auto    ep = static_cast<uint8_t>(i + kGwFirstUnit);
        // When bit 7 of a is clear, the unit is marked offline and posts nothing else.
        if ((a & 0x80) == 0)
        {
            last = kTM_SubDeviceOffline(kGw, context.device, ep);
            continue;
        }
        last = kTM_SubDeviceOnline(kGw, context.device, ep);
        Z3LOG(1, "ep = (0x%02x).\r\n", ep);
        kTM_GwAppend(batch, ep, kClusterOnOff, 0x0000, kZclBoolean, a & 0x01);
        // The alarm type is 8 when bit 0 of b is set; otherwise it is the highest set bit of c
        // from 7 down to 1.
        kTM_GwAppend(batch, ep, kPrivateCluster, kAttrAlarmType, kZclUint8, (b & 0x01) != 0 ? 8 : HighestBit(c, 7, 1));
    }
    // Only the online or offline result of the last unit decides: when it failed, the batch is not
    // flushed.
    if (last != kZ3Ok)
        return last;
    return kTM_GwFlush(batch);
}

int32_t Status(TmTtsContext &context)
{
    const std::span<const uint8_t> p     = Payload(context.message);
    AttrBatch                     &batch = context.batch;
    if (p.size() < 4)
        return kZ3ErrInvalidArg;
    uint8_t ep = 0;
    // Byte 3 is the wire index; an unmapped wire is dropped with success.
    if (!kTM_GwWireEndpoint(p[3], ep))
        return kZ3Ok;
    // A byte 2 of 1 marks the unit offline, and any other non-zero value is ignored. Only 0
    // carries a full record, which must then be 32 bytes.
    if (p[2] == 1)
        return kTM_SubDeviceOffline(kGw, context.device, ep);
    if (p[2] != 0)
        return kZ3Ok;
    if (p.size() < kStatusSize)
        return kZ3ErrInvalidArg;
    batch.entry_count    = 0;
    // The fault bits at bytes 5 and 6 pick the alarm type together with the mode byte at byte 4.
    // LoadAlarmState is 1 whenever any fault bit is set.
    const uint16_t faults = U16(&p[5]);
    if (faults != 0)
        kTM_GwAppend(batch, ep, kPrivateCluster, kAttrAlarmType, kZclEnum8, kTM_AirSwitchAlarmCode(p[4], faults));
    kTM_GwAppend(batch, ep, kPrivateCluster, kAttrLoadAlarm, kZclBoolean, faults != 0 ? 1 : 0);
    // 0xFF in the on byte means no switch state.
    if (p[7] != 0xFF)
        kTM_GwAppend(batch, ep, kClusterOnOff, 0x0000, kZclBoolean, p[7]);
    // Per phase, voltage and current are divided by 10, and power is multiplied by 10 into 32
    // bits. Temperature goes as is unless it is 0xFFFF. Example: voltage bytes 0x56 0x22 (22050)
    // post 2205.
    for (size_t phase = 0; phase < 3; ++phase)
    {
        kTM_GwAppend(batch, ep, kClusterMeasure, kPhaseAttrs[phase][0], kZclUint16, U16(&p[8 + 2 * phase]) / 10u);
        kTM_GwAppend(batch, ep, kClusterMeasure, kPhaseAttrs[phase][1], kZclUint16, U16(&p[14 + 2 * phase]) / 10u);
        kTM_GwAppend(batch, ep, kClusterMeasure, kPhaseAttrs[phase][2], kZclUint32,
                     static_cast<uint32_t>(U16(&p[20 + 2 * phase])) * 10u);
        const uint16_t temperature = U16(&p[26 + 2 * phase]);
        if (temperature != 0xFFFF)
            kTM_GwAppend(batch, ep, kClusterMeasure, kPhaseAttrs[phase][3], kZclInt16, temperature);
    }
    return kTM_GwFlush(batch);
}

int32_t Switched(TmTtsContext &context)
{
    const std::span<const uint8_t> p     = Payload(context.message);
    AttrBatch                     &batch = context.batch;
    batch.entry_count                    = 0;
    if (p.size() < 4)
        return kZ3ErrInvalidArg;
    // Pairs of (wire, state) start at byte 4. The count is capped both by the unit endpoints and
    // by the pairs actually present.
    const size_t n = std::min({static_cast<size_t>(p[3]), kUnitsMax, (p.size() - 4) / 2});
    Z3LOG(1, "AirSwitchGateway operate open,length(%d)totalnum(%d).\r\n", context.message.length, p[3]);
    // The opcode decides what the state means: for 0x0101 a state of 0 means on, and for 0x0102
    // any non-zero state means on.
    const bool zero_is_on = context.message.opcode == kOpSwitchOn;
    for (size_t i = 0; i < n; ++i)
    {
        uint8_t ep = 0;
        // A pair whose wire has no endpoint is skipped; the others still post.
        if (!kTM_GwWireEndpoint(p[4 + 2 * i], ep))
            continue;
        const bool on = zero_is_on ? p[5 + 2 * i] == 0 : p[5 + 2 * i] != 0;
        kTM_GwAppend(batch, ep, kClusterOnOff, 0x0000, kZclBoolean, on ? 1 : 0);
    }
    return kTM_GwFlush(batch);
}

int32_t Settings(TmTtsContext &context)
{
    const std::span<const uint8_t> p     = Payload(context.message);
    AttrBatch                     &batch = context.batch;
    batch.entry_count                    = 0;
    if (p.size() < kSettingsSize)
        return kZ3ErrInvalidArg;
    Z3LOG(1, "AirSwitchGateway err (%d).\r\n", p[2]);
    uint8_t ep = 0;
    if (!kTM_GwWireEndpoint(p[3], ep))
        return kZ3Ok;
    auto field = [&](size_t at, uint16_t attribute) {
        const uint16_t value = U16(&p[at]);
        // 0xFFFF marks a field the breaker did not report; it is skipped, and the lambda returns
        // false.
        if (value == 0xFFFF)
            return false;
        kTM_GwAppend(batch, ep, kClusterMeasure, attribute, kZclUint16, value);
        return true;
    };
    kZ3IgnoreResult(field(7, kAttrOverload));
    const bool temperature = field(9, kAttrExcessTemp);
    if (p[11] != 0xFF)
        kTM_GwAppend(batch, ep, kClusterMeasure, kAttrSwitchEnable, kZclBoolean, p[11]);
    // Break time is read only when an excessive temperature was reported.
    if (temperature)
        kZ3IgnoreResult(field(12, kAttrBreakTime));
    kZ3IgnoreResult(field(14, kAttrVoltage));
    kZ3IgnoreResult(field(16, kAttrCurrent));
    return kTM_GwFlush(batch);
}

// Both overview opcodes share one handler, as do both switching results.
constexpr TmTtsHandler kTts[] = {
    {kOpOverview, Overview}, {kOpOverviewB, Overview}, {kOpStatus, Status},
    {kOpSwitchOn, Switched}, {kOpSwitchOff, Switched}, {kOpSettings, Settings},
};

} // namespace

uint8_t kTM_AirSwitchAlarmCode(uint8_t mode, uint16_t faults)
{
    // Fault bits are checked in priority order, and the first set bit's number is the alarm code;
    // 0 when none is set. Example: mode 1 with faults 0x0014 gives 4. Mode 2 with the same faults
    // gives 0, since it checks only bits 13..10 and 7..5.
    static constexpr uint8_t kMode2[] = {13, 12, 11, 10, 7, 6, 5};
    static constexpr uint8_t kOther[] = {8, 7, 6, 5, 4, 3, 2, 1};
    const std::span<const uint8_t> bits = mode == 2 ? std::span<const uint8_t>(kMode2) : std::span<const uint8_t>(kOther);
    for (uint8_t bit : bits)
    {
        if ((faults >> bit & 1) != 0)
            return bit;
    }
    return 0;
}

int32_t kTM_AttrUpdate_AirSwitchGateway(LogicDevice *device, const AttrRecord *record, SnapshotRef *out)
{
    int32_t result = kZ3Ok;
    if (kTM_GwAttrStart(kGw, kModel, device, record, out, result) == nullptr)
        return result;
    // The table's result is the answer. PhaseStep runs after it on every record and adds nothing
    // to that result.
    const int32_t ret = kTM_AttrUpdateByTable(kModel, kAttrs, device, record, out);
    PhaseStep(*device, *record);
    return ret;
}

int32_t kTM_Service_AirSwitchGateway(LogicDevice *device, const char *method, const cJSON *params, cJSON *replyData,
                                     PendingReply *)
{
    if (device == nullptr || method == nullptr || replyData == nullptr)
        return kZ3ErrMissingArg;
    if (strcmp(method, "thing.service.property.get") == 0)
    {
        // A get sends nothing and changes nothing. With propertyIdentifier it only logs the
        // endpoint (255 when epNum is missing or invalid), and it always answers success.
        if (cJSON_GetObjectItemCaseSensitive(params, "propertyIdentifier") != nullptr)
        {
            bool    has_ep   = false;
            uint8_t endpoint = 0;
            const bool valid = kTM_GwEpNum(params, has_ep, endpoint) == kZ3Ok && has_ep;
            Z3LOG(1, "get propertyIdentifier ep(%d).\r\n", valid ? endpoint : 255);
        }
        return kZ3Ok;
    }
    if (strcmp(method, "thing.service.property.set") != 0)
        return kZ3ErrNotSupported;
    if (!cJSON_IsObject(params))
        return kZ3ErrInvalidArg;
    // An epNums member selects switching several units. Otherwise the params are protection
    // settings for the unit in epNum.
    if (const cJSON *list = cJSON_GetObjectItemCaseSensitive(params, "epNums"); list != nullptr)
        return SwitchMany(*device, params, list);
    return SetProtection(*device, params);
}

int32_t kTM_OodMsg_AirSwitchGateway(LogicDevice *device, AttrBatch *batch, const OodMessage *message,
                                    OodMessage *reply)
{
    return kTM_OodDispatch(kOod, device, batch, message, reply);
}

int32_t kTM_TTSMsg_AirSwitchGateway(LogicDevice *device, AttrBatch *batch, const TtsMessage *message, uint8_t *work)
{
    if (message != nullptr)
        Z3LOG(1, "kTM_TTSMsg_AirSwitchGateway opcode(0x%02x).\r\n", message->opcode);
    return kTM_TtsDispatch(kTts, device, batch, message, work);
}

int32_t kTM_SceneAction_AirSwitchGateway(LogicDevice *, const char *propertyName, uint8_t endpoint, const char *,
                                         SceneExtField *out)
{
    return kTM_GwSceneAction(propertyName, endpoint, out);
}

bool kTM_Snap_AirSwitchGateway(const LogicDevice &device, uint8_t endpoint, cJSON *out)
{
    // Asks each unit counted by the snapshot for its status, all with the same one-byte body. It
    // always returns true, so the builder's snapshot is used.
    const int units = kTM_GwSnapshot("AirSwitch", device, endpoint, out, 1);
    static constexpr uint8_t kOneUnit[] = {0x11};
    for (int i = 0; i < units; ++i)
        kZ3IgnoreResult(kTM_GwSend(kGw, device.short_addr, kOpStatus, kOneUnit));
    return true;
}
