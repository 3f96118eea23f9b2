// Slot 2 written as tables: the service template that runs property.set and
// property.get from a model's set and get rows, the shared handlers those rows name,
// and the On/Off scene action of slot 5.
#pragma once

#include <cstdint>
#include <span>

#include <cjson/cJSON.h>

#include "thingmodels/ThingModelCache.hpp"
#include "zcb/MsgDriver.hpp"

// How long a set waits for its confirmation, and a read for its answer.
constexpr int32_t kTmSetWaitMs  = 1000;
constexpr int32_t kTmReadWaitMs = 2000;

// What a model's set and get handlers work with.
struct TmCall
{
    LogicDevice  *device;
    PendingReply *pending; // may be null: commands then go without confirmation
    AttrBatch    *batch;   // fresh batch for confirmations of waiting commands
};

// Whether a property.set value (a number, or a boolean as 0 or 1) is one the property
// takes.
using TmAcceptFn = bool (*)(double value);
bool kTM_AcceptFlag(double value);        // 0 or 1
bool kTM_AcceptOnOffToggle(double value); // 0 off, 1 on, 10 toggle

// What a set row takes: a number (a boolean counts as 0 or 1), a text, or any JSON
// value but null.
enum class TmSetKind : uint8_t
{
    kNumber,
    kText,
    kJson,
};
using TmAcceptItemFn = bool (*)(const cJSON *value);

// property.set: a params member, in the model's fixed order, the values it takes and
// what it sends. A number row names `accept` and `send`; a text or JSON row
// `accept_item` (null: any value of its kind) and `send_item`. The endpoint is
// `endpoint`, or, when `endpoint_member` is set, that params member (a number or a
// decimal text) within endpoint_min..endpoint_max: gateway devices address their
// units so.
struct TmSetRow
{
    const char *property;
    uint8_t     endpoint;
    TmAcceptFn  accept;
    int32_t (*send)(TmCall &call, uint8_t endpoint, double value);
    TmSetKind      kind        = TmSetKind::kNumber;
    TmAcceptItemFn accept_item = nullptr;
    int32_t (*send_item)(TmCall &call, uint8_t endpoint, const cJSON *value) = nullptr;
    const char *endpoint_member = nullptr;
    uint8_t     endpoint_min    = 1;
    uint8_t     endpoint_max    = 240;
};
// property.get: a base name the model reads from the device (the identifier's
// endpoint, "1" when it has none), adding identifier = value to replyData.
struct TmGetRow
{
    const char *base;
    int32_t (*read)(TmCall &call, uint8_t endpoint, const char *identifier, cJSON *replyData);
};
struct TmServicePlan
{
    const char                *model;
    std::span<const TmSetRow> sets;
    std::span<const TmGetRow> gets;
    // The model's own methods; null: -202 for every other method.
    int32_t (*other)(TmCall &call, const char *method, const cJSON *params, cJSON *replyData);
};

// At most this many distinct identifiers of one property.get are answered.
constexpr size_t kTmGetIdentifiersMax = 32;

// The common slot 2.
// property.set: every member is checked before anything is sent. -201, with nothing
// sent, without a params object, for a member of the set table whose value is not one
// its row takes (or that is given twice, or whose endpoint member is missing or out of
// the row's range), or when no member names a property the model can set; other members are logged and skipped. Then each
// member is sent in the table's order; the result is the first failed command's (0
// when all were sent); confirmations collected in the fresh batch go through
// the attribute update (kTM_FeedAttributes).
// property.get: "identifier" must be an array (-201). Its texts are taken once each,
// at most kTmGetIdentifiersMax of them; each is answered from the cache or read from
// the device when its base name is in the get table. Once a read timed out (-2) the
// device is not asked again within the request. 0 when every identifier was answered;
// otherwise the first failure's code (-201 a malformed identifier or one beyond the
// limit, -908 one the model cannot read, or the read's error), the answered values
// still in replyData.
// Other methods: plan.other, or -202. -200 without device, method or replyData.
int32_t kTM_ServiceTemplate(const TmServicePlan &plan, LogicDevice *device, const char *method, const cJSON *params,
                            cJSON *replyData, PendingReply *pending);

// Shared set and get handlers.
// On/Off command, 1000 ms, deferred with the call's pending reply (fire-and-forget
// without one).
int32_t kTM_SendOnOff(TmCall &call, uint8_t endpoint, uint8_t command);
// Reads one attribute (2000 ms), feeds the answer through the attribute update (kTM_FeedAttributes) and adds
// identifier = the converted value. -304 refused or not in the answer; the read's error.
int32_t kTM_ReadAttribute(TmCall &call, uint8_t endpoint, uint16_t cluster, uint16_t attribute, TmConvertFn convert,
                          const char *identifier, cJSON *replyData);

// The On/Off property, ready-made: set 0 off, 1 on, and with `toggle` 10 toggles;
// get reads the OnOff attribute of the identifier's endpoint.
int32_t kTM_SetOnOff(TmCall &call, uint8_t endpoint, double value);
int32_t kTM_GetOnOff(TmCall &call, uint8_t endpoint, const char *identifier, cJSON *replyData);
constexpr TmSetRow kTM_OnOffSetRow(const char *property, uint8_t endpoint, bool toggle)
{
    return {property, endpoint, toggle ? kTM_AcceptOnOffToggle : kTM_AcceptFlag, kTM_SetOnOff};
}

// ---- slot 5: scene actions ----

// The On/Off scene action: the property's base name (before the first '_') must be one
// of `bases` and the value text a decimal number (strict: only 0 or 1 are taken);
// then out = {endpoint, 0x0006, 1, low byte of the number}. Anything else leaves out
// unsupported (cluster 0xFFFF). 0, or -200 without property name or out.
int32_t kTM_SceneActionOnOff(std::span<const char *const> bases, bool strict, const char *propertyName,
                             uint8_t endpoint, const char *valueText, SceneExtField *out);
