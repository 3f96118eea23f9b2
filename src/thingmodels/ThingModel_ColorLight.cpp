// Colour light: see ThingModel_ColorLight.hpp. The cache holds what the light reports,
// raw; the snapshot builder and property.get convert it to what the CCU speaks.
#include "thingmodels/ThingModel_ColorLight.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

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

// Model name handed both to the table-driven attribute update and to the service plan kService.
constexpr const char *kModel = "ColorLight";

constexpr uint16_t kAttrLevel          = 0x0000;
constexpr uint16_t kAttrTransitionTime = 0x0010;
// Hue reuses the id 0x0000 that level and on/off also use; every use pairs the id with its
// cluster, and the cluster is what tells them apart.
constexpr uint16_t kAttrHue            = 0x0000;
constexpr uint16_t kAttrSat            = 0x0001;
constexpr uint16_t kAttrMireds         = 0x0007;
constexpr uint16_t kPrivateAttrMode    = 0x001A;
constexpr uint8_t  kOpcodeProgram      = 0x1A;
constexpr uint8_t  kOpcodeMoveToHueSat = 0x06;
constexpr uint8_t  kOpcodeMoveToCt     = 0x0A;
// Every cached value, whichever endpoint it came from, is stored under this endpoint's object "1"
// (see kTM_AttrUpdate_ColorLight).
constexpr uint8_t  kColorEp            = 1;
// The white channel is used only on dual lights. It has its own on/off and level, but it shares
// the colour channel's cache object.
constexpr uint8_t  kWhiteEp            = 2;

// ---- colour programs: sent unchanged ----

constexpr uint8_t kMode8[] = {0x02, 0x08, 0x00, 0xff, 0x32, 0x00, 0x0e, 0x27, 0xff, 0x32, 0x00, 0x0e, 0x17,
                              0xff, 0x32, 0x00, 0x0e, 0x85, 0xff, 0x32, 0x00, 0x0e, 0x74, 0xe2, 0x2f, 0x00,
                              0x0e, 0xaa, 0xff, 0x32, 0x00, 0x0e, 0xd4, 0xff, 0x32, 0x00, 0x10};
constexpr uint8_t kMode9[] = {0x02, 0x09, 0x00, 0xff, 0x32, 0x32, 0x0e, 0x27, 0xff, 0x32, 0x32, 0x0e, 0x17,
                              0xff, 0x32, 0x32, 0x0e, 0x85, 0xff, 0x32, 0x32, 0x0e, 0x74, 0xe2, 0x2f, 0x32,
                              0x0e, 0xaa, 0xff, 0x32, 0x32, 0x0e, 0xd4, 0xff, 0x32, 0x32, 0x10};
constexpr uint8_t kMode10[] = {0x02, 0x0a, 0x47, 0xff, 0x32, 0x00, 0x08, 0x00, 0x00, 0x00, 0x00, 0x08, 0x77,
                               0xff, 0x31, 0x00, 0x08, 0x00, 0x00, 0x00, 0x00, 0x08, 0x47, 0xff, 0x32, 0x00,
                               0x08, 0x00, 0x00, 0x00, 0x00, 0x08, 0x77, 0xff, 0x31, 0x00, 0x08, 0x00, 0x00,
                               0x00, 0x00, 0x08, 0x47, 0xff, 0x32, 0x00, 0x08, 0x00, 0x00, 0x00, 0x00, 0x08,
                               0x47, 0xff, 0x32, 0x00, 0x08, 0x00, 0x00, 0x00, 0x00, 0x0c};
constexpr uint8_t kMode11[] = {0x02, 0x0b, 0x00, 0xff, 0x32, 0x00, 0x08, 0x00, 0x00, 0x00, 0x00, 0x08, 0x27,
                               0xff, 0x32, 0x00, 0x08, 0x00, 0x00, 0x00, 0x00, 0x08, 0x85, 0xff, 0x32, 0x00,
                               0x08, 0x00, 0x00, 0x00, 0x00, 0x08, 0x74, 0xe2, 0x2f, 0x00, 0x08, 0x00, 0x00,
                               0x00, 0x00, 0x08, 0xd4, 0xff, 0x32, 0x00, 0x08, 0x00, 0x00, 0x00, 0x00, 0x08,
                               0xb0, 0xff, 0x38, 0x00, 0x08, 0x00, 0x00, 0x00, 0x00, 0x0c};
constexpr uint8_t kMode12[] = {0x02, 0x0c, 0x00, 0xff, 0x32, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x0e, 0x27,
                               0xff, 0x32, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x0e, 0x85, 0xff, 0x32, 0x00,
                               0x02, 0x00, 0x00, 0x00, 0x00, 0x0e, 0x74, 0xe2, 0x2f, 0x00, 0x02, 0x00, 0x00,
                               0x00, 0x00, 0x0e, 0xd4, 0xff, 0x32, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x0e,
                               0xb0, 0xff, 0x38, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x12};
// Pins each program's length, so an edit that grows or shrinks a table fails to compile instead of
// sending a frame of another size.
static_assert(sizeof kMode8 == 37 && sizeof kMode9 == 37 && sizeof kMode10 == 62 && sizeof kMode11 == 62 &&
              sizeof kMode12 == 62);

// Single and dual are told apart only by product id. For a pid in neither list, SetPower sends
// nothing, Status decodes nothing, and every other path treats the light as non-dual.
bool IsDual(const LogicDevice &device) { return kTM_PidIn(kTM_Pid_ColorLightDual, device.product_id); }
bool IsSingle(const LogicDevice &device) { return kTM_PidIn(kTM_Pid_ColorLightSingle, device.product_id); }

// A raw level (0-254) in percent, rounded.
int32_t LevelPercent(int32_t level) { return (level * 1000 / 254 + 5) / 10; }
// Percent (0-100) to a raw level, rounded.
uint8_t PercentLevel(int32_t percent) { return static_cast<uint8_t>((percent * 254 + 50) / 100); }
// Mireds to percent, held to 0-100 (a lamp beyond its nominal range is at its end).
int32_t MiredsPercent(double mireds)
{
    // Worked values: 153 mireds gives 217*100/217 = 100; 370 gives 0; 260 gives 110*100/217 =
    // 50.69, truncated to 50; 500 goes negative and is held at 0. This is the inverse of
    // SetColorTemperature's mapping.
    return static_cast<int32_t>(std::clamp(std::trunc((370.0 - mireds) * 100.0 / 217.0), 0.0, 100.0));
}

// ---- slot 1 ----

// The colour channel (endpoint 1), the white channel (2), and any other endpoint.
constexpr TmAttrRow kColorAttrs[] = {
    {kClusterOnOff, 0x0000, "coloronoff", kTM_Value01, 1, false, {}},
    {kClusterLevel, kAttrLevel, "level", kTM_ValueByte, 1, false, {}},
    {kClusterLevel, kAttrTransitionTime, "FadeTime", kTM_ValueU16, 1, false, {}},
    {kClusterColor, kAttrHue, "hue", kTM_ValueByte, 1, false, {}},
    {kClusterColor, kAttrSat, "sat", kTM_ValueByte, 1, false, {}},
    {kClusterColor, kAttrMireds, "ColorTemperature", kTM_ValueU16, 1, false, {}},
    {kPrivateCluster, kPrivateAttrMode, "Mode", kTM_ValueByte, 1, false, {}},
    kTM_NoDisturbAttrRow,
};
// On/off and level are renamed so they don't collide with the colour channel's values in the
// shared cache object. Rows 3 to 7 of kColorAttrs (hue, sat, ColorTemperature, Mode, the
// no-disturb row) are borrowed by index, so reordering kColorAttrs changes this table and the
// next.
constexpr TmAttrRow kWhiteAttrs[] = {
    {kClusterOnOff, 0x0000, "whiteonoff", kTM_Value01, 1, false, {}},
    {kClusterLevel, kAttrLevel, "WhiteBrightness", kTM_ValueByte, 1, false, {}},
    kColorAttrs[3], kColorAttrs[4], kColorAttrs[5], kColorAttrs[6], kColorAttrs[7],
};
// Has no on/off or transition-time row. Level, hue, sat, ColorTemperature, Mode and no-disturb are
// kept under the colour channel's names.
constexpr TmAttrRow kOtherAttrs[] = {
    kColorAttrs[1], kColorAttrs[3], kColorAttrs[4], kColorAttrs[5], kColorAttrs[6], kColorAttrs[7],
};

// ---- cache ----

const cJSON *Cache(const LogicDevice &device) { return cJSON_GetObjectItemCaseSensitive(device.prop.get(), "1"); }

// The raw values and their ranges: the cache comes back from the database as it was
// stored, so a value out of its range is no value.
struct CachedName
{
    const char *name;
    // Highest accepted value; the lowest is always 0.
    double      max;
};
// Only names listed here ever count as cached. A property missing from this list is refused by
// Cached even if the database holds it, so a new cached property needs a row here.
constexpr CachedName kCachedNames[] = {
    {"coloronoff", 1},   {"whiteonoff", 1},       {"level", 255},          {"hue", 255},
    {"sat", 255},        {"WhiteBrightness", 255}, {"ColorTemperature", 65535}, {"FadeTime", 65535},
    {"Mode", 255},       {"NoDisturbMode", 1},
};

// True only when the item is a number, its name is listed, and 0 <= value <= max; value is
// untouched otherwise. For example, "level" stored as 300 or -1 is no value, and 12.7 reads as 12.
bool Cached(const cJSON *cache, const char *name, double &value)
{
    const cJSON *item = cJSON_GetObjectItemCaseSensitive(cache, name);
    if (!cJSON_IsNumber(item))
        return false;
    for (const CachedName &known : kCachedNames)
    {
        if (strcmp(known.name, name) == 0 && item->valuedouble >= 0 && item->valuedouble <= known.max)
        {
            value = std::trunc(item->valuedouble);
            return true;
        }
    }
    return false;
}

// ---- slot 2: set ----

bool AcceptPercent(double value) { return value >= 0 && value <= 100 && value == std::floor(value); }
// Used for Mode: any whole byte passes, though only 8 to 12 have a program.
bool AcceptByte(double value) { return value >= 0 && value <= 255 && value == std::floor(value); }

// Every command sent for one call confirms into that call's batch and pending reply.
ZssConfirm Confirm(TmCall &call) { return {call.batch, call.pending}; }

int32_t OnOff(TmCall &call, uint8_t ep, uint8_t command) { return kTM_SendOnOff(call, ep, command); }

// Single lights switch the colour endpoint only. On dual lights, off switches both channels, and
// on switches colour and restores the cached white level. The endpoint argument is ignored.
int32_t SetPower(TmCall &call, uint8_t, double value)
{
    const LogicDevice &device = *call.device;
    if (IsSingle(device))
        return OnOff(call, kColorEp, value != 0 ? 0x01 : 0x00);
    if (!IsDual(device))
        return 0;
    if (value == 0)
    {
        const int32_t color = OnOff(call, kColorEp, 0x00);
        const int32_t white = OnOff(call, kWhiteEp, 0x00);
        // Both commands are always sent; the colour channel's error wins, and white's shows only
        // when colour succeeded.
        return color != 0 ? color : white;
    }
    int32_t ret   = OnOff(call, kColorEp, 0x01);
    double  white = 0;
    // With no valid cached white level, turning on leaves the white channel as it is.
    if (Cached(Cache(device), "WhiteBrightness", white))
    {
        // the white channel comes back at the brightness it had
        const int32_t level = kZSS_MoveToLevel(device.short_addr, kWhiteEp, static_cast<uint8_t>(white),
                                               kTmSetWaitMs, true, Confirm(call));
        ret = ret != 0 ? ret : level;
    }
    return ret;
}

// A colour channel of "RGBColor": a number 0-255, else 255.
int32_t Channel(const cJSON *color, const char *name)
{
    // A missing, non-number, out-of-range or NaN channel becomes 255, so {} is (255, 255, 255) and
    // {"Red": 0} is (0, 255, 255).
    const cJSON *item = cJSON_GetObjectItemCaseSensitive(color, name);
    if (!cJSON_IsNumber(item) || !(item->valuedouble >= 0 && item->valuedouble <= 255))
        return 255;
    return static_cast<int32_t>(item->valuedouble);
}

// Any object passes; each channel is checked on its own in Channel.
bool AcceptRgb(const cJSON *item) { return cJSON_IsObject(item); }

int32_t SetRgb(TmCall &call, uint8_t, const cJSON *color)
{
    // Pure red (255, 0, 0) gives h 0, s 1, l 0.5.
    const TmHsl hsl = kTM_RgbToHsl(Channel(color, "Red"), Channel(color, "Green"), Channel(color, "Blue"));
    // Maps 0..1 onto 0..254 with rounding: red becomes hue 0, sat 254, level trunc(127.5) = 127.
    auto        raw = [](double x) { return static_cast<uint8_t>(std::trunc(0.5 + x * 254)); };
    uint8_t     hue = raw(hsl.h), sat = raw(hsl.s), level = raw(hsl.l);
    // Non-dual lights take percent: 254 becomes 254*100/254 = 100, and 127 becomes 50.
    if (!IsDual(*call.device))
    {
        auto percent = [](uint8_t x) { return static_cast<uint8_t>(x * 100 / 254); };
        hue          = percent(hue);
        sat          = percent(sat);
        level        = percent(level);
    }
    // Hue and saturation fill the first two bytes; the trailing 0xFF bytes are sent as they stand.
    const uint8_t payload[] = {hue, sat, 0xFF, 0xFF};
    const int32_t color_ret = kZSS_ColorCtrl(call.device->short_addr, kColorEp, kOpcodeMoveToHueSat, payload,
                                             kTmSetWaitMs, true, Confirm(call));
    const int32_t level_ret =
        kZSS_MoveToLevel(call.device->short_addr, kColorEp, level, kTmSetWaitMs, true, Confirm(call));
    // Both commands are sent; the colour command's error is reported first.
    return color_ret != 0 ? color_ret : level_ret;
}

int32_t SetBrightness(TmCall &call, uint8_t, double value)
{
    // AcceptPercent has already held value to a whole 0..100. Dual lights get a raw level: 50
    // gives (12700+50)/100 = 127, and 100 gives 254. Single lights get the percent itself.
    const auto    percent = static_cast<int32_t>(value);
    const uint8_t level   = IsDual(*call.device) ? PercentLevel(percent) : static_cast<uint8_t>(percent);
    return kZSS_MoveToLevel(call.device->short_addr, kColorEp, level, kTmSetWaitMs, true, Confirm(call));
}

int32_t SetFade(TmCall &call, uint8_t, double value)
{
    ZssAttrValue plan{kAttrTransitionTime, kZclUint16, {}};
    plan.value[1] = static_cast<uint8_t>(value); // 0-100: the high byte stays 0
    return kZSS_WriteAttr(call.device->short_addr, kColorEp, 1, kClusterLevel, plan, kTmSetWaitMs, true,
                          Confirm(call));
}

int32_t SetColorTemperature(TmCall &call, uint8_t, double value)
{
    // Percent to mireds: 50 gives 370 - 10900/100 = 261, 100 gives 370 - 217 = 153, 0 gives 370.
    const auto    mireds    = static_cast<uint16_t>(370 - (static_cast<int32_t>(value) * 217 + 50) / 100);
    // Low byte first: 261 = 0x0105 is sent as 0x05, 0x01.
    const uint8_t payload[] = {static_cast<uint8_t>(mireds), static_cast<uint8_t>(mireds >> 8), 0xFF, 0xFF};
    return kZSS_ColorCtrl(call.device->short_addr, kColorEp, kOpcodeMoveToCt, payload, kTmSetWaitMs, true,
                          Confirm(call));
}

int32_t SetWhite(TmCall &call, uint8_t, double value)
{
    // Always converted to a raw level, with no single-light branch; both spellings of the white
    // brightness property end here.
    return kZSS_MoveToLevel(call.device->short_addr, kWhiteEp, PercentLevel(static_cast<int32_t>(value)),
                            kTmSetWaitMs, true, Confirm(call));
}

// A colour program, sent without waiting: the light takes it or not, it says nothing.
int32_t SendProgram(const LogicDevice &device, int32_t mode)
{
    const std::span<const uint8_t> program = kTM_ColorProgram(mode);
    // Modes other than 8 to 12 have no program: nothing is sent and 0 is returned as success.
    if (program.empty())
        return 0;
    return kZSS_OodCmd(device.short_addr, kOodAnyId, 1, kOpcodeProgram, program, nullptr, nullptr, 0, false);
}

int32_t SetMode(TmCall &call, uint8_t, double value)
{
    const auto    mode = static_cast<int32_t>(value);
    const int32_t ret  = SendProgram(*call.device, mode);
    // the mode is the CCU's: kept whatever the light does with it
    if (kZSS_AttrAppendValue(*call.batch, kColorEp, kPrivateCluster, kPrivateAttrMode, kZclUint8,
                             static_cast<uint8_t>(mode)) != 0)
        return kZ3ErrNoMemory;
    // A failed append outranks the send's result; otherwise the program's result is returned (0
    // when no program exists for the mode).
    return ret;
}

// Both spellings of the white brightness property map to SetWhite on the white endpoint. RGBColor
// is the only row taking a JSON value, with its own acceptor and setter.
constexpr TmSetRow kSets[] = {
    {"PowerSwitch", kColorEp, kTM_AcceptFlag, SetPower},
    {"RGBColor", kColorEp, nullptr, nullptr, TmSetKind::kJson, AcceptRgb, SetRgb},
    {"Brightness", kColorEp, AcceptPercent, SetBrightness},
    {"FadeTime", kColorEp, AcceptPercent, SetFade},
    {"ColorTemperature", kColorEp, AcceptPercent, SetColorTemperature},
    {"whiteBrightness", kWhiteEp, AcceptPercent, SetWhite},
    {"WhiteBrightness", kWhiteEp, AcceptPercent, SetWhite},
    {"Mode", kColorEp, AcceptByte, SetMode},
};

// "thing.service.setMode": the program of mode 8 to 12 alone.
int32_t OtherMethod(TmCall &call, const char *method, const cJSON *params, cJSON *)
{
    // Any other method name reaching this point is refused with kZ3ErrNotSupported.
    if (strcmp(method, "thing.service.setMode") != 0)
        return kZ3ErrNotSupported;
    const cJSON *mode = cJSON_GetObjectItemCaseSensitive(params, "Mode");
    // The lookup casts first, so 8.5 finds mode 8's program, and the floor check then rejects it.
    // Only whole 8 to 12 are sent, and unlike SetMode nothing is recorded.
    if (!cJSON_IsNumber(mode) || kTM_ColorProgram(static_cast<int32_t>(mode->valuedouble)).empty() ||
        mode->valuedouble != std::floor(mode->valuedouble))
        return kZ3ErrInvalidArg;
    return SendProgram(*call.device, static_cast<int32_t>(mode->valuedouble));
}

// Ties the model name, the set table and OtherMethod together for kTM_ServiceTemplate.
constexpr TmServicePlan kService = {kModel, kSets, {}, OtherMethod};

// ---- slot 2: get ----

// One attribute read from the light, fed back through the attribute update. 0 with
// the value; -304 refused or absent; the read's error.
int32_t ReadRaw(const LogicDevice &device, uint8_t ep, uint16_t cluster, uint16_t attribute, double &value)
{
    AttrBatch     read = kZSS_NewBatch(device.short_addr);
    const int32_t ret  = kZSS_ReadAttrs(device.short_addr, ep, 1, cluster, &attribute, 1, &read, kTmReadWaitMs);
    if (ret != 0)
        return ret;
    // Bounded both by the reported count and by the record array's capacity.
    for (uint8_t i = 0; i < read.entry_count && i < kAttrBatchRecords; ++i)
    {
        const AttrRecord &record = read.entries[i];
        // Skips records for other attributes, records with a failed status, and values that don't
        // read as unsigned.
        if (record.attribute_id != attribute || record.status != 0 || !kTM_ValueUnsigned(record, value))
            continue;
        // Keeps the read's header but narrows it to the matched record, so only this attribute is
        // fed to the cache.
        AttrBatch answer   = read;
        answer.entries[0]  = record;
        answer.entry_count = 1;
        kZ3IgnoreResult(kTM_FeedAttributes(answer)); // the cache learns it by the usual road
        return 0;
    }
    Z3LOG(9, "read of %04x/%04x refused by %04x!!\r\n", cluster, attribute, device.short_addr);
    return kZ3ErrStatus;
}

// A cached raw value, or the light's answer.
int32_t CachedOrRead(const LogicDevice &device, const char *name, uint8_t ep, uint16_t cluster, uint16_t attribute,
                     double &value)
{
    // A valid cached value costs no traffic; a missing or out-of-range one falls through to a read
    // of the light.
    if (Cached(Cache(device), name, value))
        return 0;
    return ReadRaw(device, ep, cluster, attribute, value);
}

// Answers one identifier in the units the snapshot posts. 0 when answered.
int32_t GetOne(const LogicDevice &device, const char *identifier, const cJSON *snapshot, cJSON *replyData)
{
    // Decides which channels PowerSwitch combines and which endpoint ColorTemperature is read
    // from.
    const bool dual = IsDual(device);
    if (strcmp(identifier, "PowerSwitch") == 0)
    {
        double  color = 0, white = 0;
        // On if either channel is on; single lights read only colour, and white stays 0. A failed
        // colour read stops before white is asked.
        int32_t ret = CachedOrRead(device, "coloronoff", kColorEp, kClusterOnOff, 0x0000, color);
        if (ret == 0 && dual)
            ret = CachedOrRead(device, "whiteonoff", kWhiteEp, kClusterOnOff, 0x0000, white);
        if (ret == 0)
            cJSON_AddNumberToObject(replyData, identifier, color == 1 || white == 1 ? 1 : 0);
        return ret;
    }
    if (strcmp(identifier, "whiteBrightness") == 0 || strcmp(identifier, "WhiteBrightness") == 0)
    {
        double        level = 0;
        const int32_t ret   = CachedOrRead(device, "WhiteBrightness", kWhiteEp, kClusterLevel, kAttrLevel, level);
        if (ret == 0)
            cJSON_AddNumberToObject(replyData, identifier, LevelPercent(static_cast<int32_t>(level)));
        return ret;
    }
    if (strcmp(identifier, "ColorTemperature") == 0)
    {
        double        mireds = 0;
        // Dual lights are read on the white endpoint, single lights on the colour endpoint.
        const int32_t ret    = CachedOrRead(device, "ColorTemperature", dual ? kWhiteEp : kColorEp, kClusterColor,
                                            kAttrMireds, mireds);
        if (ret == 0)
            cJSON_AddNumberToObject(replyData, identifier, MiredsPercent(mireds));
        return ret;
    }
    if (strcmp(identifier, "RGBColor") == 0)
    {
        double  hue = 0, sat = 0, level = 0;
        // Reads stop at the first failure. Values already read were fed to the cache, even when
        // RGBColor as a whole fails.
        int32_t ret = CachedOrRead(device, "hue", kColorEp, kClusterColor, kAttrHue, hue);
        if (ret == 0)
            ret = CachedOrRead(device, "sat", kColorEp, kClusterColor, kAttrSat, sat);
        if (ret == 0)
            ret = CachedOrRead(device, "level", kColorEp, kClusterLevel, kAttrLevel, level);
        if (ret != 0)
            return ret;
        // Raw 0..254 to 0..1: hue 0, sat 254, level 127 gives h 0, s 1, l 0.5, which is red (255,
        // 0, 0).
        const TmRgb rgb   = kTM_HslToRgb(hue / 254, sat / 254, level / 254);
        cJSON      *color = cJSON_AddObjectToObject(replyData, identifier);
        if (color == nullptr)
            return kZ3ErrNoMemory;
        cJSON_AddNumberToObject(color, "Red", rgb.red);
        cJSON_AddNumberToObject(color, "Green", rgb.green);
        cJSON_AddNumberToObject(color, "Blue", rgb.blue);
        return 0;
    }
    // the rest as posted, from the cache alone
    const cJSON *posted = cJSON_GetObjectItemCaseSensitive(snapshot, identifier);
    // An identifier not in the snapshot gives kZ3ErrNoHandler: an unknown name, or Brightness with
    // no cached level.
    if (!cJSON_IsNumber(posted))
        return kZ3ErrNoHandler;
    cJSON_AddNumberToObject(replyData, identifier, posted->valuedouble);
    return 0;
}

int32_t PropertyGet(const LogicDevice &device, const cJSON *params, cJSON *replyData)
{
    const cJSON *identifiers = cJSON_GetObjectItemCaseSensitive(params, "identifier");
    if (!cJSON_IsArray(identifiers))
        return kZ3ErrInvalidArg;
    // Built once per request and shared by every identifier that GetOne answers from it.
    JsonPtr snapshot(cJSON_CreateObject());
    if (!snapshot)
        return kZ3ErrNoMemory;
    // (the caller made sure the cache is there: the builder cannot refuse)
    kZ3IgnoreResult(kTM_Snap_ColorLight(device, 1, snapshot.get()) ? kZ3Ok : kZ3ErrNotFound);
    int32_t      result  = 0;
    size_t       taken   = 0;
    bool         silent  = false;
    const cJSON *item    = nullptr;
    cJSON_ArrayForEach(item, identifiers)
    {
        // Non-strings are invalid. Only strings count toward kTmGetIdentifiersMax, and every
        // string past it is refused too, while the loop goes on.
        if (!cJSON_IsString(item) || item->valuestring == nullptr || ++taken > kTmGetIdentifiersMax)
        {
            result = result != 0 ? result : kZ3ErrInvalidArg;
            continue;
        }
        // Duplicates are answered once; the two spellings of white brightness are separate keys
        // and each is answered.
        if (cJSON_GetObjectItemCaseSensitive(replyData, item->valuestring) != nullptr)
            continue; // asked and answered once
        // Once the light has failed to answer, every later unanswered identifier gets
        // kZ3ErrNoAnswer without another read.
        if (silent)
        {
            result = result != 0 ? result : kZ3ErrNoAnswer;
            continue; // the light had its chance in this request
        }
        const int32_t ret = GetOne(device, item->valuestring, snapshot.get(), replyData);
        // Once set, silent stays set, because GetOne is not called again in this request.
        silent            = ret == kZ3ErrNoAnswer;
        // The first error is kept; identifiers already answered stay in replyData.
        if (ret != 0 && result == 0)
            result = ret;
    }
    return result;
}

// ---- slot 3 ----

void Put(AttrBatch &batch, uint8_t ep, uint16_t cluster, uint16_t attribute, uint8_t type, uint64_t value)
{
    // A failed append is ignored, so a value that does not fit the batch is dropped.
    kZ3IgnoreResult(kZSS_AttrAppendValue(batch, ep, cluster, attribute, type, value));
}

// The status report. Single: [x, x, switch, hue, sat, level, mireds(2), transition in
// hundredths(2)]; dual: [x, colour switch, white switch, hue, sat, level, white level].
// A byte that did not arrive is not recorded.
int32_t Status(TmOodContext &context)
{
    const TmReader data   = TmReader::Of(context.message);
    AttrBatch     &batch  = context.batch;
    const bool     single = IsSingle(context.device);
    const bool     dual   = IsDual(context.device);
    uint8_t        v = 0, lo = 0;
    if (single || dual)
    {
        // Dual only: byte 1 is the colour switch; values above 1 are not recorded.
        if (dual && data.At(1, v) && v <= 1)
            Put(batch, kColorEp, kClusterOnOff, 0x0000, kZclBoolean, v);
        // Byte 2 is the colour switch on single lights and the white switch on dual lights.
        if (data.At(2, v) && v <= 1)
            Put(batch, single ? kColorEp : kWhiteEp, kClusterOnOff, 0x0000, kZclBoolean, v);
        if (data.At(3, v))
            Put(batch, kColorEp, kClusterColor, kAttrHue, kZclUint8, v);
        if (data.At(4, v))
            Put(batch, kColorEp, kClusterColor, kAttrSat, kZclUint8, v);
        if (data.At(5, v))
            Put(batch, kColorEp, kClusterLevel, kAttrLevel, kZclUint8, v);
    }
    if (single)
    {
        // High byte first: 0x01, 0x05 is stored as 261 mireds.
        if (data.At(6, v) && data.At(7, lo))
            Put(batch, kColorEp, kClusterColor, kAttrMireds, kZclUint16, static_cast<uint16_t>(v << 8 | lo));
        // High byte first, then divided by 100 with the remainder dropped: 0x01, 0xF4 (500) is
        // stored as 5, and 0x00, 0x63 (99) as 0.
        if (data.At(8, v) && data.At(9, lo))
            Put(batch, kColorEp, kClusterLevel, kAttrTransitionTime, kZclUint16,
                static_cast<uint16_t>(v << 8 | lo) / 100u);
    }
    // On dual lights byte 6 is the white channel's raw level.
    if (dual && data.At(6, v))
        Put(batch, kWhiteEp, kClusterLevel, kAttrLevel, kZclUint8, v);
    // Feeds only when something was decoded; an empty or short report returns 0.
    const int32_t ret = batch.entry_count > 0 ? kTM_FeedAttributes(batch) : 0;
    // The snapshot is refreshed even when nothing was fed.
    kZ3IgnoreResult(kTM_RefreshSnapshot(context.device.ieee_addr, 255)); // always 0
    return ret;
}

// The status report is the only opcode with a handler here.
constexpr TmOodHandler kOod[] = {
    {kOodOpcodeStatus, Status},
};

// PowerSwitch scene actions go to kTM_SceneActionOnOff; Brightness is handled in
// kTM_SceneAction_ColorLight itself.
constexpr const char *kSceneBases[] = {"PowerSwitch"};

// HSL helper: one channel at hue offset t.
double HueChannel(double p, double q, double t)
{
    // Wraps t into 0..1 once; callers pass h and h ± 1/3 with h in 0..1.
    if (t < 0)
        t += 1;
    if (t > 1)
        t -= 1;
    // Four pieces: rising through the first sixth, q up to one half, falling to two thirds, then
    // p.
    if (6 * t < 1)
        return p + (q - p) * 6 * t;
    if (2 * t < 1)
        return q;
    if (3 * t < 2)
        return p + (q - p) * (4 - 6 * t);
    return p;
}

} // namespace

TmRgb kTM_HslToRgb(double h, double s, double l)
{
    // With s of 0 every channel equals l, a grey.
    double r = l, g = l, b = l;
    if (s != 0)
    {
        // For red (h 0, s 1, l 0.5): q = 0.5 + 1 - 0.5 = 1, p = 0, so r is q = 1, g is p = 0, and
        // b wraps to 2/3 and is p = 0.
        const double q = l < 0.5 ? l * (1 + s) : l + s - l * s;
        const double p = 2 * l - q;
        r              = HueChannel(p, q, h + 1.0 / 3);
        g              = HueChannel(p, q, h);
        b              = HueChannel(p, q, h - 1.0 / 3);
    }
    // Rounds and clamps to 0..255: 1 gives trunc(255.5) = 255, and 0.5 gives 128.
    auto    out = [](double x) { return static_cast<int32_t>(std::clamp(std::trunc(0.5 + x * 255), 0.0, 255.0)); };
    TmRgb   rgb{out(r), out(g), out(b)};
    Z3LOG(2, "(%.5f, %.5f, %.5f) hsl_to_rgb (%d, %d, %d).\n", h, s, l, rgb.red, rgb.green, rgb.blue);
    return rgb;
}

TmHsl kTM_RgbToHsl(int32_t red, int32_t green, int32_t blue)
{
    const double r = red / 255.0, g = green / 255.0, b = blue / 255.0;
    const double max = std::max({r, g, b}), min = std::min({r, g, b});
    // Lightness is the mean of the extremes; a grey (max == min) keeps hue and saturation at 0.
    TmHsl        hsl{0, 0, (max + min) / 2};
    if (max != min)
    {
        const double d = max - min;
        // For red: l 0.5, d 1, s = 1/(1+0) = 1.
        hsl.s          = hsl.l <= 0.5 ? d / (max + min) : d / (2 - max - min);
        // Picks the sector of the largest channel. Adding 6 when g < b keeps the hue from going
        // negative, and dividing by 6 brings it to 0..1.
        if (max == r)
            hsl.h = (g - b) / d + (g < b ? 6 : 0);
        else if (max == g)
            hsl.h = (b - r) / d + 2;
        else
            hsl.h = (r - g) / d + 4;
        hsl.h /= 6;
    }
    Z3LOG(2, "(%d, %d, %d) rgb_to_hsl (%.5f, %.5f, %.5f).\n", red, green, blue, hsl.h, hsl.s, hsl.l);
    return hsl;
}

// Only 8 to 12 have a program; every other mode gets an empty span, which callers read as "send
// nothing".
std::span<const uint8_t> kTM_ColorProgram(int32_t mode)
{
    switch (mode)
    {
    case 8: return kMode8;
    case 9: return kMode9;
    case 10: return kMode10;
    case 11: return kMode11;
    case 12: return kMode12;
    default: return {};
    }
}

int32_t kTM_AttrUpdate_ColorLight(LogicDevice *device, const AttrRecord *record, SnapshotRef *out)
{
    if (record == nullptr)
        return kTM_AttrUpdateByTable(kModel, kColorAttrs, device, record, out);
    // every value lives in the endpoint object "1", the white channel's under its own
    // names; the post is of that endpoint
    AttrRecord one = *record;
    // The endpoint is rewritten so every value lands in object "1"; which table is used depends on
    // the original endpoint.
    one.ep         = kColorEp;
    if (record->ep == kColorEp)
        return kTM_AttrUpdateByTable(kModel, kColorAttrs, device, &one, out);
    if (record->ep == kWhiteEp)
        return kTM_AttrUpdateByTable(kModel, kWhiteAttrs, device, &one, out);
    return kTM_AttrUpdateByTable(kModel, kOtherAttrs, device, &one, out);
}

int32_t kTM_Service_ColorLight(LogicDevice *device, const char *method, const cJSON *params, cJSON *replyData,
                               PendingReply *pending)
{
    // params is not checked here; when it is null, PropertyGet finds no identifier array and
    // returns kZ3ErrInvalidArg.
    if (device == nullptr || method == nullptr || replyData == nullptr)
        return kZ3ErrMissingArg;
    if (strcmp(method, "thing.service.property.get") == 0)
    {
        // The cache object is required first, which is why PropertyGet can ignore the snapshot
        // builder's result.
        if (Cache(*device) == nullptr)
            return kZ3ErrNotFound;
        return PropertyGet(*device, params, replyData);
    }
    return kTM_ServiceTemplate(kService, device, method, params, replyData, pending);
}

int32_t kTM_OodMsg_ColorLight(LogicDevice *device, AttrBatch *batch, const OodMessage *message, OodMessage *reply)
{
    // Only the status report has a handler in kOod.
    return kTM_OodDispatch(kOod, device, batch, message, reply);
}

int32_t kTM_SceneAction_ColorLight(LogicDevice *device, const char *propertyName, uint8_t endpoint,
                                   const char *valueText, SceneExtField *out)
{
    if (propertyName == nullptr || out == nullptr)
        return kZ3ErrMissingArg;
    if (strcmp(propertyName, "Brightness") == 0)
    {
        // percent, as the CCU sets it
        char      *end     = nullptr;
        // A null value or one longer than 16 characters leaves percent at -1 and end null, so it
        // is refused.
        const long percent = valueText != nullptr && strlen(valueText) <= 16 ? strtol(valueText, &end, 10) : -1;
        // A refused value returns 0 with out left untouched.
        if (end == nullptr || end == valueText || *end != '\0' || percent < 0 || percent > 100)
            return 0;
        out->endpoint   = endpoint;
        out->cluster_id = kClusterLevel;
        out->length     = 1;
        // Dual lights get a raw level ("50" gives 127); single lights get the percent unchanged.
        out->data[0] = device != nullptr && IsDual(*device) ? PercentLevel(static_cast<int32_t>(percent))
                                                            : static_cast<uint8_t>(percent);
        return 0;
    }
    // Every other property goes to the on/off helper with kSceneBases.
    return kTM_SceneActionOnOff(kSceneBases, true, propertyName, endpoint, valueText, out);
}

bool kTM_Snap_ColorLight(const LogicDevice &device, uint8_t, cJSON *out)
{
    // The cache must be an object; the endpoint argument is ignored, since everything lives in
    // object "1".
    const cJSON *cache = Cache(device);
    if (!cJSON_IsObject(cache) || out == nullptr)
        return false;
    const bool dual = IsDual(device);
    double     color = 0, white = 0, level = 0, hue = 0, sat = 0, v = 0;
    const bool has_color = Cached(cache, "coloronoff", color);
    const bool has_white = Cached(cache, "whiteonoff", white);
    // On dual lights PowerSwitch is 1 if either cached switch is on. Neither being cached posts no
    // PowerSwitch.
    if (dual && (has_color || has_white))
        cJSON_AddNumberToObject(out, "PowerSwitch", color == 1 || white == 1 ? 1 : 0);
    else if (!dual && has_color)
        cJSON_AddNumberToObject(out, "PowerSwitch", color);
    const bool has_level = Cached(cache, "level", level);
    if (has_level)
        cJSON_AddNumberToObject(out, "Brightness", dual ? LevelPercent(static_cast<int32_t>(level)) : level);
    // RGBColor is posted only when level, hue and sat are all cached.
    if (has_level && Cached(cache, "hue", hue) && Cached(cache, "sat", sat))
    {
        const TmRgb rgb = kTM_HslToRgb(hue / 254, sat / 254, level / 254);
        cJSON      *rgb_item = cJSON_AddObjectToObject(out, "RGBColor");
        cJSON_AddNumberToObject(rgb_item, "Red", rgb.red);
        cJSON_AddNumberToObject(rgb_item, "Green", rgb.green);
        cJSON_AddNumberToObject(rgb_item, "Blue", rgb.blue);
    }
    if (Cached(cache, "WhiteBrightness", v))
        cJSON_AddNumberToObject(out, "WhiteBrightness", LevelPercent(static_cast<int32_t>(v)));
    if (Cached(cache, "Mode", v))
        cJSON_AddNumberToObject(out, "Mode", v);
    if (Cached(cache, "FadeTime", v))
        cJSON_AddNumberToObject(out, "FadeTime", v);
    if (Cached(cache, "ColorTemperature", v))
        cJSON_AddNumberToObject(out, "ColorTemperature", MiredsPercent(v));
    if (Cached(cache, "NoDisturbMode", v))
        cJSON_AddNumberToObject(out, "NoDisturbMode", v);
    // True whenever the cache object exists, even if no property was added.
    return true;
}
