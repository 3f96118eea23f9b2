// Dimmable light: see ThingModel_DimmableLight.hpp. Attribute rows, set rows, the
// private requests of the panels, the OOD status layouts of each product set and the
// TTS dimmer's own road.
#include "thingmodels/ThingModel_DimmableLight.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "runtime/FieldReader.hpp"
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

constexpr const char *kModel = "DimmableLight";

constexpr uint16_t kAttrLevel          = 0x0000;
constexpr uint16_t kAttrMinLevel       = 0x0005;
constexpr uint16_t kAttrMaxLevel       = 0x0006;
constexpr uint16_t kAttrTransitionTime = 0x0010;
constexpr uint16_t kAttrFadeTime       = 0x0014;
constexpr uint16_t kAttrMireds         = 0x0007;
constexpr uint16_t kPrivateAttrTimer   = 0x1004;

constexpr uint8_t kOpcodeCtSwitch    = 0x14;
constexpr uint8_t kOpcodeFadeTime    = 0x15;
constexpr uint8_t kOpcodeMinMax      = 0x16;
constexpr uint8_t kOpcodeSettings    = 0x36;
constexpr uint8_t kOpcodeMoveToCt    = 0x0A;
constexpr uint8_t kCtEndpointOffset  = 20;
constexpr uint8_t kLeave             = 0xFF; // "not given" / "no such value" in the private layouts
constexpr uint8_t kChannels          = 6;

constexpr uint16_t kTtsStatus       = 0x0000;
constexpr uint16_t kTtsAnnounce     = 0x000A;
constexpr uint16_t kTtsSwitch       = 0x0100;
constexpr uint16_t kTtsLevel        = 0x0101;
constexpr uint16_t kTtsSettings     = 0x0200;
constexpr uint16_t kTtsSetSettings  = 0x0201;

bool IsPid(std::span<const uint32_t> set, const LogicDevice &device) { return kTM_PidIn(set, device.product_id); }

// Mireds to the percent the CCU sees (153 mireds 100 %, 370 mireds 0 %), held to 0-100:
// a lamp reporting beyond its nominal range is at the nearest end of it.
int32_t MiredsToPercent(uint32_t mireds)
{
    const double percent = std::trunc((370.0 - mireds) * 100.0 / 217.0);
    return static_cast<int32_t>(std::clamp(percent, 0.0, 100.0));
}

// Percent (0-100) to mireds.
uint16_t PercentToMireds(uint32_t percent)
{
    return static_cast<uint16_t>(std::trunc(370.0 - percent * 217.0 / 100.0));
}

bool ValueMiredsPercent(const AttrRecord &record, double &value)
{
    double mireds = 0;
    if (!kTM_ValueU16(record, mireds))
        return false;
    value = MiredsToPercent(static_cast<uint32_t>(mireds));
    return true;
}

// ---- slot 1 ----

constexpr TmEndpointFold kFold = {21, 23, 1};

// Brightness channels (the record's endpoint below 20).
constexpr TmAttrRow kChannelAttrs[] = {
    {kClusterOnOff, 0x0000, "PowerSwitch", kTM_Value01, 1, true, kTM_Pid_LightPlainA, false, kFold},
    {kClusterLevel, kAttrLevel, "Brightness", kTM_ValueByte, 1, true, kTM_Pid_LightPlainA, false, kFold},
    {kClusterLevel, kAttrMinLevel, "LowBrightness", kTM_ValueU16, 1, true, kTM_Pid_LightPlainB, false, kFold},
    {kClusterLevel, kAttrMaxLevel, "HighBrightness", kTM_ValueU16, 1, true, kTM_Pid_LightPlainB, false, kFold},
    {kClusterLevel, kAttrTransitionTime, "FadeTime", kTM_ValueU16, 1, true, kTM_Pid_LightPlainTransition, false,
     kFold},
    // a fade in tenths outgrows a byte: taken in the record's own size
    {kClusterLevel, kAttrFadeTime, "FadeTime", kTM_ValueUnsigned, 1, true, kTM_Pid_LightPlainB, false, kFold},
    {kClusterColor, kAttrMireds, "ColorTemperature", ValueMiredsPercent, 1, true, kTM_Pid_LightPlainMireds, false,
     kFold},
    kTM_NoDisturbAttrRow,
};
// Colour-temperature channels (the record's own endpoint above 19): the same rows, the
// switch and the level being the channel's colour-temperature switch and value.
constexpr TmAttrRow kCtAttrs[] = {
    {kClusterOnOff, 0x0000, "ColorTempSwitch", kTM_Value01, 1, true, kTM_Pid_LightPlainA, false, kFold},
    {kClusterLevel, kAttrLevel, "ColorTemperature", kTM_ValueByte, 1, true, kTM_Pid_LightPlainA, false, kFold},
    kChannelAttrs[2], kChannelAttrs[3], kChannelAttrs[4], kChannelAttrs[5], kChannelAttrs[6], kChannelAttrs[7],
};

// ---- batches the model builds ----

// Appends a record, handing the batch on through the attribute update before it would
// fill (the append's own hand-on would bypass the model's environment).
void Put(AttrBatch &batch, uint8_t ep, uint16_t cluster, uint16_t attribute, uint8_t type, uint64_t value)
{
    if (batch.entry_count + 1u >= kAttrBatchRecords)
    {
        kZ3IgnoreResult(kTM_FeedAttributes(batch)); // logged where it failed
        batch.entry_count = 0;
    }
    kZ3IgnoreResult(kZSS_AttrAppendValue(batch, ep, cluster, attribute, type, value));
}

// Fade time in tenths of a second: 0x0008/0x0014 in two bytes (the panels count up
// to 25.5 s, more than a byte of tenths holds).
void PutFadeTenths(AttrBatch &batch, uint8_t ep, uint32_t tenths)
{
    Put(batch, ep, kClusterLevel, kAttrFadeTime, kZclUint16, tenths);
}

int32_t Flush(AttrBatch &batch)
{
    if (batch.entry_count == 0)
        return 0;
    const int32_t ret = kTM_FeedAttributes(batch);
    batch.entry_count = 0;
    return ret;
}

// ---- the private requests ----

// What a device answered to a waiting OOD request: its data bytes (status first).
struct OodAnswerBytes
{
    uint8_t bytes[kOodDataSize] = {};
    size_t  count               = 0;
};

// Sends an OOD request and waits for the answer. 0 with the answer's data; -909 when
// its first data byte (the device's status) is not 0 or absent; -999 for an answer
// from another device or for another opcode; -906 an answer that cannot be read; the
// send's error.
int32_t OodRequest(const LogicDevice &device, uint8_t channel, uint8_t opcode, std::span<const uint8_t> data,
                   int32_t wait_ms, OodAnswerBytes &answer)
{
    char    text[kZcbDriAnswerSize] = {};
    int32_t ret = kZSS_OodCmd(device.short_addr, kOodAnyId, channel, opcode, data, nullptr, text, wait_ms, false);
    if (ret != 0)
    {
        Z3LOG(9, "send message err(%d)!!\r\n", ret);
        return ret;
    }
    PayloadReader reader(text);
    uint8_t       status = 0, answer_channel = 0, answer_opcode = 0;
    uint16_t      short_addr = 0;
    reader.U8(status);
    reader.U16(short_addr);
    reader.U8(answer_channel);
    reader.U8(answer_opcode);
    reader.Bytes(answer.bytes, sizeof answer.bytes, answer.count);
    if (!reader.ok())
    {
        Z3LOG(9, "private answer of %04x cannot be read(%d)!!\r\n", device.short_addr, reader.error());
        return kZ3ErrFieldsMissing;
    }
    if (short_addr != device.short_addr || answer_opcode != opcode)
    {
        Z3LOG(9, "private answer for %04x/%02x, asked %04x/%02x!!\r\n", short_addr, answer_opcode,
              device.short_addr, opcode);
        return kZ3ErrFailed;
    }
    if (answer.count == 0 || answer.bytes[0] != 0)
    {
        Z3LOG(9, "private request %02x refused by %04x!!\r\n", opcode, device.short_addr);
        return kZ3ErrThread;
    }
    return 0;
}

// Minimum and maximum brightness as the panels report them (0xFF: none).
void PutMinMax(AttrBatch &batch, uint8_t ep, uint8_t low, uint8_t high)
{
    if (low != kLeave)
        Put(batch, ep, kClusterLevel, kAttrMinLevel, kZclUint16, low);
    if (high != kLeave)
        Put(batch, ep, kClusterLevel, kAttrMaxLevel, kZclUint16, high);
}

// The settings of a channel, laid out [x, low, high, fade] in an answer or a 0x36
// message: each byte that came and is not 0xFF is recorded.
void PutSettings(AttrBatch &batch, uint8_t ep, const TmReader &data)
{
    uint8_t low = kLeave, high = kLeave, fade = kLeave;
    data.At(1, low);
    data.At(2, high);
    PutMinMax(batch, ep, low, high);
    if (data.At(3, fade) && fade != kLeave)
        PutFadeTenths(batch, ep, fade * 10u);
}

} // namespace

int32_t TMDL_OodCmdSetFadeTime(const LogicDevice &device, uint8_t channel, uint8_t fade, int32_t wait_ms)
{
    OodAnswerBytes answer;
    const int32_t  ret = OodRequest(device, channel, kOpcodeFadeTime, std::span<const uint8_t>(&fade, 1), wait_ms,
                                    answer);
    if (ret != 0)
        return ret;
    AttrBatch batch = kZSS_NewBatch(device.short_addr);
    PutFadeTenths(batch, channel, fade * 10u);
    return Flush(batch);
}

int32_t TMDL_OodCmdSetCtSwitch(const LogicDevice &device, uint8_t channel, uint8_t on, int32_t wait_ms)
{
    const uint8_t  value = on != 0 ? 1 : 0;
    OodAnswerBytes answer;
    const int32_t  ret = OodRequest(device, channel, kOpcodeCtSwitch, std::span<const uint8_t>(&value, 1), wait_ms,
                                    answer);
    if (ret != 0)
        return ret;
    AttrBatch batch = kZSS_NewBatch(device.short_addr);
    Put(batch, static_cast<uint8_t>(channel + kCtEndpointOffset), kClusterOnOff, 0x0000, kZclBoolean, value);
    return Flush(batch);
}

int32_t TMDL_OodCmdSetMinMaxBrightness(const LogicDevice &device, uint8_t channel, uint8_t low, uint8_t high,
                                       int32_t wait_ms)
{
    const uint8_t  data[] = {low, high};
    OodAnswerBytes answer;
    const int32_t  ret = OodRequest(device, channel, kOpcodeMinMax, data, wait_ms, answer);
    if (ret != 0)
        return ret;
    Z3LOG(9, "TMDL_OodCmdSetMinMaxBrightness,ep(%d),min_brightness (%d),max_brightness(%d)!!\r\n", channel, low,
          high);
    AttrBatch batch = kZSS_NewBatch(device.short_addr);
    PutMinMax(batch, channel, low, high);
    return Flush(batch);
}

int32_t TMDL_OodCmdGetSettings(const LogicDevice &device, uint8_t channel, int32_t wait_ms)
{
    const uint8_t  zero = 0;
    OodAnswerBytes answer;
    const int32_t  ret = OodRequest(device, channel, kOpcodeSettings, std::span<const uint8_t>(&zero, 1), wait_ms,
                                    answer);
    if (ret != 0)
        return ret;
    AttrBatch batch = kZSS_NewBatch(device.short_addr);
    PutSettings(batch, channel, TmReader(std::span<const uint8_t>(answer.bytes, answer.count)));
    return Flush(batch);
}

namespace {

// ---- slot 2: the panels ----

bool AcceptPercent(double value) { return value >= 0 && value <= 100 && value == std::floor(value); }
bool AcceptLevel(double value) { return value >= 0 && value <= 254 && value == std::floor(value); }
// Fade time in tenths of a second, sent in whole seconds to the panels (a byte) or
// written as a 16-bit transition time.
bool AcceptFade(double value) { return value >= 0 && value <= 2550 && value == std::floor(value); }

int32_t SetLevel(TmCall &call, uint8_t endpoint, double value)
{
    return kZSS_MoveToLevel(call.device->short_addr, endpoint, static_cast<uint8_t>(value), kTmSetWaitMs, true,
                            {call.batch, call.pending});
}

int32_t SetOnOffNonZero(TmCall &call, uint8_t endpoint, double value)
{
    return kTM_SendOnOff(call, endpoint, value != 0 ? 0x01 : 0x00);
}

int32_t MoveToMireds(TmCall &call, uint8_t endpoint, double percent)
{
    const uint16_t mireds = PercentToMireds(static_cast<uint32_t>(percent));
    Z3LOG(2, "kTM_Service_DimmableLight,ColorTemperature(%d)\r\n", mireds);
    const uint8_t payload[] = {static_cast<uint8_t>(mireds), static_cast<uint8_t>(mireds >> 8), 0xFF, 0xFF};
    return kZSS_ColorCtrl(call.device->short_addr, endpoint, kOpcodeMoveToCt, payload, kTmSetWaitMs, true,
                          {call.batch, call.pending});
}

// "FadeTime": the transition time written, or the panel's fade request in seconds.
int32_t SetFade(TmCall &call, uint8_t endpoint, double value)
{
    if (endpoint == 1 && IsPid(kTM_Pid_LightTransitionWrite, *call.device))
    {
        ZssAttrValue plan{kAttrTransitionTime, kZclUint16, {}};
        const auto   tenths = static_cast<uint16_t>(value);
        plan.value[0]       = static_cast<uint8_t>(tenths >> 8);
        plan.value[1]       = static_cast<uint8_t>(tenths);
        return kZSS_WriteAttr(call.device->short_addr, endpoint, 1, kClusterLevel, plan, kTmSetWaitMs, true,
                              {call.batch, call.pending});
    }
    return TMDL_OodCmdSetFadeTime(*call.device, endpoint, static_cast<uint8_t>(value / 10));
}

// "ColorTemperature": a level on endpoint 21, or mireds on endpoint 1.
int32_t SetCtPlain(TmCall &call, uint8_t endpoint, double value)
{
    if (IsPid(kTM_Pid_LightCtByLevel, *call.device))
        return SetLevel(call, static_cast<uint8_t>(endpoint + kCtEndpointOffset), value);
    return MoveToMireds(call, endpoint, value);
}

// "ColorTemperature_n": mireds on endpoint n, or the raw level on endpoint n + 20.
int32_t SetCtChannel(TmCall &call, uint8_t endpoint, double value)
{
    if (IsPid(kTM_Pid_LightCtByMireds, *call.device))
        return MoveToMireds(call, endpoint, value);
    return SetLevel(call, static_cast<uint8_t>(endpoint + kCtEndpointOffset), value);
}

int32_t SetCtSwitch(TmCall &call, uint8_t endpoint, double value)
{
    return TMDL_OodCmdSetCtSwitch(*call.device, endpoint, value != 0 ? 1 : 0);
}

// Minimum and maximum go in one request: the service merges the two members of a
// channel into this one (an array [low, high], 255 for the one not given).
constexpr const char *kMinMaxMember = "\x01MinMax";

bool AcceptMinMax(const cJSON *item)
{
    if (cJSON_GetArraySize(item) != 2)
        return false;
    for (int i = 0; i < 2; ++i)
    {
        const cJSON *v = cJSON_GetArrayItem(item, i);
        if (!cJSON_IsNumber(v) || v->valuedouble != std::floor(v->valuedouble) ||
            !((v->valuedouble >= 0 && v->valuedouble <= 100) || v->valuedouble == kLeave))
            return false;
    }
    return true;
}

int32_t SetMinMax(TmCall &call, uint8_t endpoint, const cJSON *item)
{
    const auto low  = static_cast<uint8_t>(cJSON_GetArrayItem(item, 0)->valuedouble);
    const auto high = static_cast<uint8_t>(cJSON_GetArrayItem(item, 1)->valuedouble);
    return TMDL_OodCmdSetMinMaxBrightness(*call.device, endpoint, low, high);
}

// The set rows of one channel: the plain names on channel 1 (`plain`), the suffixed
// names on channel n.
struct ChannelNames
{
    const char *power, *brightness, *fade, *ct, *ct_switch, *minmax;
};

constexpr ChannelNames kNames[kChannels + 1] = {
    {"PowerSwitch", "Brightness", "FadeTime", "ColorTemperature", "ColorTempSwitch", "\x01MinMax"},
    {"PowerSwitch_1", "Brightness_1", "FadeTime_1", "ColorTemperature_1", "ColorTempSwitch_1", "\x01MinMax_1"},
    {"PowerSwitch_2", "Brightness_2", "FadeTime_2", "ColorTemperature_2", "ColorTempSwitch_2", "\x01MinMax_2"},
    {"PowerSwitch_3", "Brightness_3", "FadeTime_3", "ColorTemperature_3", "ColorTempSwitch_3", "\x01MinMax_3"},
    {"PowerSwitch_4", "Brightness_4", "FadeTime_4", "ColorTemperature_4", "ColorTempSwitch_4", "\x01MinMax_4"},
    {"PowerSwitch_5", "Brightness_5", "FadeTime_5", "ColorTemperature_5", "ColorTempSwitch_5", "\x01MinMax_5"},
    {"PowerSwitch_6", "Brightness_6", "FadeTime_6", "ColorTemperature_6", "ColorTempSwitch_6", "\x01MinMax_6"},
};

constexpr std::array<TmSetRow, 6> ChannelRows(size_t n)
{
    const ChannelNames &names = kNames[n];
    const auto          ep    = static_cast<uint8_t>(n == 0 ? 1 : n);
    return {{
        {names.power, ep, kTM_AcceptFlag, SetOnOffNonZero},
        {names.brightness, ep, AcceptPercent, SetLevel},
        {names.fade, ep, AcceptFade, SetFade},
        // the level-based channels take their raw level, 0-254; the rest percent (the
        // service checks those before the template)
        {names.ct, ep, n == 0 ? AcceptPercent : AcceptLevel, n == 0 ? SetCtPlain : SetCtChannel},
        {names.ct_switch, ep, kTM_AcceptFlag, SetCtSwitch},
        {names.minmax, ep, nullptr, nullptr, TmSetKind::kJson, AcceptMinMax, SetMinMax},
    }};
}

constexpr auto kSets = [] {
    std::array<TmSetRow, 6 * (kChannels + 1) + 1> rows{};
    size_t                                        i = 0;
    for (size_t n = 0; n <= kChannels; ++n)
    {
        for (const TmSetRow &row : ChannelRows(n))
            rows[i++] = row;
    }
    rows[i] = kTM_NoDisturbSetRow;
    return rows;
}();

constexpr TmGetRow kGets[] = {
    {"PowerSwitch", kTM_GetOnOff},
    {"Brightness",
     [](TmCall &call, uint8_t endpoint, const char *identifier, cJSON *replyData) {
         return kTM_ReadAttribute(call, endpoint, kClusterLevel, kAttrLevel, kTM_ValueByte, identifier, replyData);
     }},
    kTM_NoDisturbGetRow,
};
constexpr TmServicePlan kService = {kModel, kSets, kGets, nullptr};

// The params as the set rows take them: each channel's "LowBrightness"/"HighBrightness"
// merged into one member (255 for the one not given); a merged member the request
// itself carries is dropped. Null without memory.
JsonPtr MergeMinMax(const cJSON *params)
{
    JsonPtr merged(cJSON_Duplicate(params, true));
    if (!merged)
        return nullptr;
    for (size_t n = 0; n <= kChannels; ++n)
        cJSON_DeleteItemFromObjectCaseSensitive(merged.get(), kNames[n].minmax);
    for (size_t n = 0; n <= kChannels; ++n)
    {
        const std::string suffix = n == 0 ? "" : "_" + std::to_string(n);
        const std::string lowName = "LowBrightness" + suffix, highName = "HighBrightness" + suffix;
        cJSON *low  = cJSON_DetachItemFromObjectCaseSensitive(merged.get(), lowName.c_str());
        cJSON *high = cJSON_DetachItemFromObjectCaseSensitive(merged.get(), highName.c_str());
        JsonPtr owned_low(low), owned_high(high);
        const bool given_low = low != nullptr && !cJSON_IsNull(low), given_high = high != nullptr && !cJSON_IsNull(high);
        if (!given_low && !given_high)
            continue;
        cJSON *pair = cJSON_CreateArray();
        if (pair == nullptr)
            return nullptr;
        auto add = [&](cJSON *v, bool given) {
            // a value that is not a number is handed on as it is, for the row to refuse
            cJSON_AddItemToArray(pair, given ? cJSON_Duplicate(v, true) : cJSON_CreateNumber(kLeave));
        };
        add(low, given_low);
        add(high, given_high);
        cJSON_AddItemToObject(merged.get(), kNames[n].minmax, pair);
    }
    return merged;
}

// Mireds-based channels take percent: refused before anything is sent.
bool ChannelCtInRange(const LogicDevice &device, const cJSON *params)
{
    if (!IsPid(kTM_Pid_LightCtByMireds, device))
        return true;
    for (size_t n = 1; n <= kChannels; ++n)
    {
        const cJSON *v = cJSON_GetObjectItemCaseSensitive(params, kNames[n].ct);
        if (cJSON_IsNumber(v) && v->valuedouble > 100)
            return false;
    }
    return true;
}

// ---- slot 2: the TTS dimmer ----

bool InRange(const cJSON *item, double low, double high, uint8_t &out)
{
    if (!cJSON_IsNumber(item) || item->valuedouble < low || item->valuedouble > high ||
        item->valuedouble != std::floor(item->valuedouble))
        return false;
    out = static_cast<uint8_t>(item->valuedouble);
    return true;
}

int32_t TtsDimmerSet(LogicDevice &device, const cJSON *params)
{
    AttrBatch batch  = kZSS_NewBatch(device.short_addr);
    int32_t   result = 0;
    auto      note   = [&](int32_t ret) {
        if (ret != 0 && result == 0)
            result = ret;
    };
    uint8_t    brightness = 0;
    const bool level      = InRange(cJSON_GetObjectItemCaseSensitive(params, "Brightness"), 0, 100, brightness);
    if (level)
    {
        const uint8_t data[] = {0x00, brightness};
        const int32_t ret    = kTM_TtsSend(device, 1, kTtsLevel, data);
        note(ret);
        if (ret == 0)
            Put(batch, 1, kClusterLevel, kAttrLevel, kZclUint8, brightness);
    }
    const cJSON *power = cJSON_GetObjectItemCaseSensitive(params, "PowerSwitch");
    if (cJSON_IsNumber(power) || cJSON_IsBool(power))
    {
        const uint8_t on     = (cJSON_IsNumber(power) ? power->valuedouble != 0 : cJSON_IsTrue(power)) ? 1 : 0;
        const uint8_t data[] = {0x01, on, static_cast<uint8_t>(level ? 1 : 0), level ? brightness : uint8_t{127}};
        const int32_t ret    = kTM_TtsSend(device, 1, kTtsSwitch, data);
        note(ret);
        if (ret == 0)
            Put(batch, 1, kClusterOnOff, 0x0000, kZclBoolean, on);
    }
    uint8_t    fade = kLeave, low = kLeave, high = kLeave;
    const bool has_fade = InRange(cJSON_GetObjectItemCaseSensitive(params, "FadeTime"), 10, 50, fade);
    const bool has_low  = InRange(cJSON_GetObjectItemCaseSensitive(params, "LowBrightness"), 10, 90, low);
    const bool has_high = InRange(cJSON_GetObjectItemCaseSensitive(params, "HighBrightness"), 20, 100, high);
    if (has_fade || has_low || has_high)
    {
        const uint8_t data[] = {fade, low, high};
        const int32_t ret    = kTM_TtsSend(device, 1, kTtsSetSettings, data);
        note(ret);
        if (ret == 0)
        {
            if (has_fade)
                Put(batch, 1, kClusterLevel, kAttrFadeTime, kZclUint8, fade);
            PutMinMax(batch, 1, low, high);
        }
    }
    kZ3IgnoreResult(Flush(batch)); // logged where it failed
    return result;
}

// Answered from the cache of endpoint 1 alone: the dimmer is not asked.
int32_t TtsDimmerGet(const LogicDevice &device, const cJSON *params, cJSON *replyData)
{
    const cJSON *identifiers = cJSON_GetObjectItemCaseSensitive(params, "identifier");
    if (!cJSON_IsArray(identifiers))
        return kZ3ErrInvalidArg;
    const cJSON *cache  = cJSON_GetObjectItemCaseSensitive(device.prop.get(), "1");
    int32_t      result = 0;
    const cJSON *item   = nullptr;
    cJSON_ArrayForEach(item, identifiers)
    {
        const cJSON *cached =
            cJSON_IsString(item) ? cJSON_GetObjectItemCaseSensitive(cache, item->valuestring) : nullptr;
        if (!cJSON_IsNumber(cached))
        {
            result = kZ3ErrNoHandler;
            continue;
        }
        if (cJSON_GetObjectItemCaseSensitive(replyData, item->valuestring) == nullptr)
            cJSON_AddNumberToObject(replyData, item->valuestring, cached->valuedouble);
    }
    return result;
}

int32_t TtsDimmerService(LogicDevice &device, const char *method, const cJSON *params, cJSON *replyData)
{
    if (!cJSON_IsObject(params))
        return kZ3ErrMissingArg;
    if (strcmp(method, "thing.service.property.set") == 0)
        return TtsDimmerSet(device, params);
    if (strcmp(method, "thing.service.property.get") == 0)
        return TtsDimmerGet(device, params, replyData);
    return kZ3ErrNotSupported;
}

// ---- slot 3 ----

// The settings of channels queried after a status report, outside the message's
// thread (the answers come in on it).
void QuerySettingsLater(const LogicDevice &device, std::initializer_list<uint8_t> channels)
{
    LogicDevice target;
    target.ieee_addr  = device.ieee_addr;
    target.short_addr = device.short_addr;
    target.product_id = device.product_id;
    std::vector<uint8_t> list(channels);
    kZ3IgnoreResult(kTM_Defer([target, list]() {
        for (uint8_t channel : list)
            kZ3IgnoreResult(TMDL_OodCmdGetSettings(target, channel)); // logged where it failed
    }));
}

void PutSwitch(AttrBatch &batch, uint8_t ep, const TmReader &data, size_t i)
{
    uint8_t v = 0;
    if (data.At(i, v) && v <= 1)
        Put(batch, ep, kClusterOnOff, 0x0000, kZclBoolean, v);
}

void PutLevel(AttrBatch &batch, uint8_t ep, const TmReader &data, size_t i, bool skip_leave)
{
    uint8_t v = 0;
    if (data.At(i, v) && !(skip_leave && v == kLeave))
        Put(batch, ep, kClusterLevel, kAttrLevel, kZclUint8, v);
}

void PutNoDisturb(AttrBatch &batch, const TmReader &data, size_t i)
{
    uint8_t v = 0;
    if (data.At(i, v) && v <= 1)
        Put(batch, 1, kPrivateCluster, kPrivateAttrNoDisturb, kZclUint8, v);
}

// A colour temperature in percent, recorded as mireds; beyond 100 it is no value.
void PutPercentAsMireds(AttrBatch &batch, uint8_t ep, const TmReader &data, size_t i)
{
    uint8_t v = 0;
    if (data.At(i, v) && v <= 100)
        Put(batch, ep, kClusterColor, kAttrMireds, kZclUint16, PercentToMireds(v));
}

// Fade, low, high of a channel at data[f] (seconds), data[l], data[h] (0xFF: none).
void PutChannelSettings(AttrBatch &batch, uint8_t ep, const TmReader &data, size_t f, size_t l, size_t h)
{
    uint8_t fade = kLeave, low = kLeave, high = kLeave;
    if (data.At(f, fade) && fade != kLeave)
        PutFadeTenths(batch, ep, fade * 10u);
    data.At(l, low);
    data.At(h, high);
    PutMinMax(batch, ep, low, high);
}

// Three channels of four bytes [switch, level, ct level, ct switch] after data[0],
// then no-disturb, a timer and the settings of each channel.
void StatusThreeCh(AttrBatch &batch, const TmReader &data)
{
    for (uint8_t j = 1; j <= 3; ++j)
    {
        const size_t  b  = 4u * (j - 1);
        const auto    ct = static_cast<uint8_t>(j + kCtEndpointOffset);
        uint8_t       v  = 0;
        PutSwitch(batch, j, data, b + 1);
        PutLevel(batch, j, data, b + 2, true);
        PutLevel(batch, ct, data, b + 3, true);
        if (data.At(b + 4, v) && v != kLeave)
            Put(batch, ct, kClusterOnOff, 0x0000, kZclBoolean, v);
    }
    kZ3IgnoreResult(Flush(batch));
    PutNoDisturb(batch, data, 13);
    uint8_t hi = 0, lo = 0;
    if (data.At(14, hi) && data.At(15, lo) && !(hi == kLeave && lo == kLeave))
        Put(batch, 1, kPrivateCluster, kPrivateAttrTimer, kZclUint16, static_cast<uint16_t>(hi << 8 | lo));
    PutChannelSettings(batch, 1, data, 16, 19, 20);
    PutChannelSettings(batch, 2, data, 21, 22, 23);
    PutChannelSettings(batch, 3, data, 24, 25, 26);
}

// Four channels of three bytes [switch, level, ct percent] after data[0], then
// no-disturb; the settings are queried.
void StatusFourCh(const LogicDevice &device, AttrBatch &batch, const TmReader &data)
{
    for (uint8_t i = 1; i <= 4; ++i)
    {
        const size_t b = 3u * (i - 1);
        PutSwitch(batch, i, data, b + 1);
        PutLevel(batch, i, data, b + 2, false);
        PutPercentAsMireds(batch, i, data, b + 3);
    }
    PutNoDisturb(batch, data, 13);
    if (IsPid(kTM_Pid_LightOodFourChWide, device))
        QuerySettingsLater(device, {1, 2, 3, 4});
    else
        QuerySettingsLater(device, {1, 2});
}

void StatusCtA(AttrBatch &batch, const TmReader &data)
{
    PutSwitch(batch, 1, data, 1);
    PutLevel(batch, 1, data, 4, false);
    uint8_t hi = 0, lo = 0;
    if (data.At(5, hi) && data.At(6, lo))
        Put(batch, 1, kClusterColor, kAttrMireds, kZclUint16, static_cast<uint16_t>(hi << 8 | lo));
    if (data.At(7, hi) && data.At(8, lo))
        Put(batch, 1, kClusterLevel, kAttrTransitionTime, kZclUint16, static_cast<uint16_t>(hi << 8 | lo) / 100u);
}

void StatusCtB(const LogicDevice &device, AttrBatch &batch, const TmReader &data)
{
    PutSwitch(batch, 1, data, 1);
    PutLevel(batch, 1, data, 2, false);
    PutPercentAsMireds(batch, 1, data, 3);
    uint8_t flag = 0, mode = 0;
    if (data.At(5, mode) && (mode == 0 || (data.At(4, flag) && flag == 1)))
        PutNoDisturb(batch, data, 5);
    QuerySettingsLater(device, {1});
}

void StatusOther(const LogicDevice &device, AttrBatch &batch, const TmReader &data)
{
    PutSwitch(batch, 1, data, 1);
    PutLevel(batch, 1, data, 2, false);
    const bool ct_query = IsPid(kTM_Pid_LightOodCtQuery, device);
    const bool fade10   = IsPid(kTM_Pid_LightOodFade10, device);
    uint8_t    v        = 0;
    if (ct_query)
    {
        PutLevel(batch, 1 + kCtEndpointOffset, data, 3, true);
        if (data.At(4, v) && v != kLeave)
            Put(batch, 1, kClusterLevel, kAttrFadeTime, kZclUint16, v);
        if (data.At(5, v) && v != kLeave)
            Put(batch, 1 + kCtEndpointOffset, kClusterOnOff, 0x0000, kZclBoolean, v);
    }
    else if (fade10)
    {
        PutLevel(batch, 1 + kCtEndpointOffset, data, 3, true);
        if (data.At(5, v) && v != kLeave)
            PutFadeTenths(batch, 1, v * 10u);
    }
    if (fade10 && IsPid(kTM_Pid_LightPlainMireds, device))
        PutNoDisturb(batch, data, 4);
    else if (ct_query)
        PutNoDisturb(batch, data, 6);
    else
        PutNoDisturb(batch, data, 3);
    if (ct_query || (fade10 && IsPid(kTM_Pid_LightTransitionWrite, device)))
        QuerySettingsLater(device, {1});
}

int32_t Status(TmOodContext &context)
{
    const TmReader     data   = TmReader::Of(context.message);
    const LogicDevice &device = context.device;
    if (IsPid(kTM_Pid_LightOodThreeCh, device))
        StatusThreeCh(context.batch, data);
    else if (IsPid(kTM_Pid_LightOodFourCh, device))
        StatusFourCh(device, context.batch, data);
    else if (IsPid(kTM_Pid_LightOodCtA, device))
        StatusCtA(context.batch, data);
    else if (IsPid(kTM_Pid_LightOodCtB, device))
        StatusCtB(device, context.batch, data);
    else
        StatusOther(device, context.batch, data);
    const int32_t ret = Flush(context.batch);
    kZ3IgnoreResult(kTM_RefreshSnapshot(device.ieee_addr, 255)); // always 0
    return ret;
}

// The settings a panel sends of itself (or answers late): the message's channel.
int32_t Settings(TmOodContext &context)
{
    PutSettings(context.batch, context.message.channel, TmReader::Of(context.message));
    return Flush(context.batch);
}

constexpr TmOodHandler kOod[] = {
    kTM_OodRefreshRow,
    {kOodOpcodeStatus, Status},
    {kOpcodeSettings, Settings},
};

// ---- slot 4 ----

int32_t QueryTtsSettings(const LogicDevice &device, uint8_t channel)
{
    const uint8_t zero = 0;
    return kTM_TtsSend(device, channel, kTtsSettings, std::span<const uint8_t>(&zero, 1));
}

// State [switch, level] at payload[first]; the dimmer's settings are asked for after
// a status or its announcement.
int32_t TtsState(TmTtsContext &context, size_t first, bool query)
{
    const TmReader payload = TmReader::Of(context.message);
    const uint8_t  ep      = context.message.channel;
    PutSwitch(context.batch, ep, payload, first);
    PutLevel(context.batch, ep, payload, first + 1, false);
    const int32_t ret = Flush(context.batch);
    return query ? QueryTtsSettings(context.device, ep) : ret;
}

int32_t TtsStatus(TmTtsContext &context) { return TtsState(context, 0, true); }
int32_t TtsSwitchAnswer(TmTtsContext &context) { return TtsState(context, 1, false); }

int32_t TtsSettings(TmTtsContext &context)
{
    const TmReader payload = TmReader::Of(context.message);
    const uint8_t  ep      = context.message.channel;
    uint8_t        v = 0, low = kLeave, high = kLeave;
    if (payload.At(1, v))
        Put(context.batch, ep, kClusterLevel, kAttrFadeTime, kZclUint8, v);
    if (payload.At(2, low))
        Put(context.batch, ep, kClusterLevel, kAttrMinLevel, kZclUint16, low);
    if (payload.At(3, high))
        Put(context.batch, ep, kClusterLevel, kAttrMaxLevel, kZclUint16, high);
    return Flush(context.batch);
}

int32_t TtsSettingsTaken(TmTtsContext &context) { return QueryTtsSettings(context.device, context.message.channel); }

constexpr TmTtsHandler kTts[] = {
    {kTtsStatus, TtsStatus},           {kTtsAnnounce, TtsStatus},     {kTtsSwitch, TtsSwitchAnswer},
    {kTtsLevel, TtsSwitchAnswer},      {kTtsSettings, TtsSettings},   {kTtsSetSettings, TtsSettingsTaken},
};

// ---- slot 5 ----

constexpr const char *kSceneBases[] = {"PowerSwitch"};

} // namespace

int32_t kTM_AttrUpdate_DimmableLight(LogicDevice *device, const AttrRecord *record, SnapshotRef *out)
{
    if (record != nullptr && record->ep > 19)
        return kTM_AttrUpdateByTable(kModel, kCtAttrs, device, record, out);
    return kTM_AttrUpdateByTable(kModel, kChannelAttrs, device, record, out);
}

int32_t kTM_Service_DimmableLight(LogicDevice *device, const char *method, const cJSON *params, cJSON *replyData,
                                  PendingReply *pending)
{
    if (device == nullptr || method == nullptr || replyData == nullptr)
        return kZ3ErrMissingArg;
    if (IsPid(kTM_Pid_LightTtsDimmer, *device))
        return TtsDimmerService(*device, method, params, replyData);
    if (strcmp(method, "thing.service.property.set") != 0 || !cJSON_IsObject(params))
        return kTM_ServiceTemplate(kService, device, method, params, replyData, pending);
    if (!ChannelCtInRange(*device, params))
    {
        Z3LOG(8, "%s: property set refused, a channel colour temperature above 100\r\n", kModel);
        return kZ3ErrInvalidArg;
    }
    JsonPtr merged = MergeMinMax(params);
    if (!merged)
        return kZ3ErrNoMemory;
    return kTM_ServiceTemplate(kService, device, method, merged.get(), replyData, pending);
}

int32_t kTM_OodMsg_DimmableLight(LogicDevice *device, AttrBatch *batch, const OodMessage *message, OodMessage *reply)
{
    if (device != nullptr && batch != nullptr && message != nullptr && IsPid(kTM_Pid_LightTtsDimmer, *device))
        return kTM_OodRefresh(device); // the TTS dimmer's state comes by TTS: only posted again
    return kTM_OodDispatch(kOod, device, batch, message, reply);
}

int32_t kTM_TTSMsg_DimmableLight(LogicDevice *device, AttrBatch *batch, const TtsMessage *message, uint8_t *work)
{
    return kTM_TtsDispatch(kTts, device, batch, message, work);
}

int32_t kTM_SceneAction_DimmableLight(LogicDevice *device, const char *propertyName, uint8_t endpoint,
                                      const char *valueText, SceneExtField *out)
{
    if (propertyName == nullptr || out == nullptr)
        return kZ3ErrMissingArg;
    if (device != nullptr && IsPid(kTM_Pid_LightTtsDimmer, *device))
    {
        out->cluster_id = 0xFFFF;
        return 0;
    }
    if (strcmp(propertyName, "Brightness") == 0)
    {
        // a level, 0-254 (the scene stores what the device is moved to)
        char         *end   = nullptr;
        const long    level = valueText != nullptr ? strtol(valueText, &end, 10) : -1;
        if (valueText == nullptr || *valueText == '\0' || *end != '\0' || level < 0 || level > 254 ||
            strlen(valueText) > 16)
            return 0;
        out->endpoint   = endpoint;
        out->cluster_id = kClusterLevel;
        out->length     = 1;
        out->data[0]    = static_cast<uint8_t>(level);
        return 0;
    }
    return kTM_SceneActionOnOff(kSceneBases, true, propertyName, endpoint, valueText, out);
}
