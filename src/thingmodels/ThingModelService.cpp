// The service template of slot 2 and the shared set, get and scene-action handlers:
// see ThingModelService.hpp.
#include "thingmodels/ThingModelService.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

#include "runtime/Log.hpp"
#include "runtime/Result.hpp"
#include "thingmodels/ThingModelHooks.hpp"
#include "zigbee/Attributes.hpp"
#include "zigbee/StandardSupport.hpp"

namespace {

// SplitIdentifier refuses an identifier when it has more than kIdentifierFields fields separated
// by '_' or any field longer than kIdentifierField characters; a size exactly at either limit is
// still taken.
constexpr size_t  kIdentifierFields = 16;
constexpr size_t  kIdentifierField  = 63;

// Copies at most N-1 characters and always writes the terminator, so longer text is cut: a
// 40-character property name copied into name[33] keeps its first 32 characters.
template <size_t N> void CopyText(char (&field)[N], std::string_view text)
{
    const size_t n = std::min(text.size(), N - 1);
    memcpy(field, text.data(), n);
    field[n] = '\0';
}

// The value of a params member for a set handler: numbers, and booleans as 0 or 1.
bool MemberValue(const cJSON *item, double &value)
{
    if (cJSON_IsNumber(item))
    {
        value = item->valuedouble;
        return true;
    }
    if (cJSON_IsBool(item))
    {
        value = cJSON_IsTrue(item) ? 1 : 0;
        return true;
    }
    return false;
}

// Splits an identifier at '_' into base name and endpoint text; false when it has more
// than 16 fields or a field longer than 63 characters.
bool SplitIdentifier(std::string_view identifier, std::string_view &base, std::string_view &endpoint)
{
    // Fields are counted from one: "OnOff_2" gives base "OnOff" and endpoint "2", "OnOff" leaves
    // the endpoint empty, and "Power_2_x" takes the third field only for the count and length
    // checks.
    size_t fields = 0;
    size_t start  = 0;
    base          = {};
    endpoint      = {};
    while (true)
    {
        const size_t     cut   = identifier.find('_', start);
        // A length of npos takes the rest of the text, so the last field runs to the end;
        // otherwise the field ends just before the '_' at `cut`.
        std::string_view field = identifier.substr(start, cut == std::string_view::npos ? cut : cut - start);
        if (field.size() > kIdentifierField || ++fields > kIdentifierFields)
            return false;
        if (fields == 1)
            base = field;
        else if (fields == 2)
            endpoint = field;
        if (cut == std::string_view::npos)
            return true;
        start = cut + 1;
    }
}

// A decimal endpoint 1..254; false for anything else.
bool EndpointOf(std::string_view text, uint8_t &out)
{
    unsigned value = 0;
    // from_chars accepts neither whitespace nor a '+' sign, and the whole text must be used: "01"
    // gives 1, "255", "0", "2a" and the empty text are refused, and out-of-range text fails
    // through `ec`.
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || end != text.data() + text.size() || value < 1 || value > 254)
        return false;
    out = static_cast<uint8_t>(value);
    return true;
}

// Adds a cached property to the reply as it is stored.
void AnswerCached(cJSON *replyData, const char *identifier, const cJSON *cached)
{
    // Arrays and objects are not added. GetOne still returns after this call, so such a cached
    // identifier stays unanswered without any failure being recorded.
    if (cJSON_IsString(cached))
        cJSON_AddStringToObject(replyData, identifier, cached->valuestring);
    else if (cJSON_IsNumber(cached))
        cJSON_AddNumberToObject(replyData, identifier, cached->valuedouble);
    else if (cJSON_IsBool(cached))
        cJSON_AddNumberToObject(replyData, identifier, cJSON_IsTrue(cached) ? 1 : 0);
}

// The set table's row for a params member, or null.
const TmSetRow *SetRowOf(const TmServicePlan &plan, const char *name)
{
    // Linear search in which the first row with the name wins; a member without a name (a null
    // `name`) never matches.
    for (const TmSetRow &row : plan.sets)
    {
        if (name != nullptr && strcmp(row.property, name) == 0)
            return &row;
    }
    return nullptr;
}

// A member's value as its row takes it, and the endpoint it goes to.
struct SetValue
{
    // `given` marks a row already filled so that a second member of the same property is refused;
    // `number` serves number rows and `item` text or JSON rows, and `item` points into params,
    // which stays alive through the send phase.
    bool         given  = false;
    double       number = 0;
    const cJSON *item   = nullptr;
    uint8_t      endpoint = 0;
};

// The endpoint of a row whose params member names it: a number or a decimal text in
// the row's range.
bool EndpointMember(const TmSetRow &row, const cJSON *params, uint8_t &out)
{
    // A missing member, or a text that does not parse, leaves `value` at -1, which is below any
    // row's range and is therefore refused.
    const cJSON *member = cJSON_GetObjectItemCaseSensitive(params, row.endpoint_member);
    double       value  = -1;
    if (cJSON_IsNumber(member))
        value = member->valuedouble;
    else if (cJSON_IsString(member) && member->valuestring != nullptr)
    {
        const std::string_view text(member->valuestring);
        unsigned               parsed = 0;
        auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), parsed);
        if (ec == std::errc{} && end == text.data() + text.size() && !text.empty())
            value = parsed;
    }
    // The floor test refuses fractions such as 2.5, and also NaN because NaN never equals itself;
    // with the default range 1..240, both 0 and "241" are refused.
    if (value != std::floor(value) || value < row.endpoint_min || value > row.endpoint_max)
        return false;
    out = static_cast<uint8_t>(value);
    return true;
}

// Whether a member's value is one its row takes; `slot` gets it.
bool TakeValue(const TmSetRow &row, const cJSON *member, const cJSON *params, SetValue &slot)
{
    // A text row falls through into the JSON check, so its accept_item also applies; a refused
    // value may already have been written into `slot`, but the whole request is refused then
    // anyway.
    switch (row.kind)
    {
    case TmSetKind::kNumber:
        if (!MemberValue(member, slot.number) || !row.accept(slot.number))
            return false;
        break;
    case TmSetKind::kText:
        if (!cJSON_IsString(member) || member->valuestring == nullptr)
            return false;
        [[fallthrough]];
    case TmSetKind::kJson:
        if (row.accept_item != nullptr && !row.accept_item(member))
            return false;
        slot.item = member;
        break;
    }
    // The row's fixed endpoint is the default; when the row names an endpoint member,
    // EndpointMember overwrites it or refuses the value.
    slot.endpoint = row.endpoint;
    return row.endpoint_member == nullptr || EndpointMember(row, params, slot.endpoint);
}

int32_t PropertySet(const TmServicePlan &plan, TmCall &call, const cJSON *params)
{
    if (!cJSON_IsObject(params))
        return kZ3ErrInvalidArg;
    // Every member is judged before anything is sent: a request is carried out whole
    // or refused, whatever order its members come in.
    std::vector<SetValue> values(plan.sets.size());
    bool                  any = false;
    for (const cJSON *member = params->child; member != nullptr; member = member->next)
    {
        const TmSetRow *row = SetRowOf(plan, member->string);
        if (row == nullptr)
        {
            // (its name is the peer's text: not logged)
            Z3LOG(6, "%s: property set member that names no property it can set, skipped\r\n", plan.model);
            continue;
        }
        // A null member of a known row is skipped without being marked as given, so it counts
        // neither as a value nor as a duplicate; a params object holding only nulls is refused
        // below as having nothing to set.
        if (cJSON_IsNull(member))
            continue;
        // Pointer difference gives the row's index in plan.sets, which keeps `values` in the
        // table's order rather than in the order of params.
        SetValue  &slot  = values[static_cast<size_t>(row - plan.sets.data())];
        const bool twice = slot.given;
        if (twice || !TakeValue(*row, member, params, slot))
        {
            Z3LOG(8, "%s: property set refused, %s %s\r\n", plan.model, row->property,
                  twice ? "given twice" : "not a value it takes");
            return kZ3ErrInvalidArg;
        }
        slot.given = true;
        any        = true;
    }
    if (!any)
    {
        Z3LOG(8, "%s: property set refused, no property it can set\r\n", plan.model);
        return kZ3ErrInvalidArg;
    }
    int32_t result = kZ3Ok;
    // Every given row is sent even after an earlier send fails, and rows go in table order: for a
    // table {A, B}, params {B, A} sends A first.
    for (size_t i = 0; i < plan.sets.size(); ++i)
    {
        const SetValue &v   = values[i];
        const TmSetRow &row = plan.sets[i];
        if (!v.given)
            continue;
        const int32_t ret = row.kind == TmSetKind::kNumber ? row.send(call, v.endpoint, v.number)
                                                           : row.send_item(call, v.endpoint, v.item);
        if (ret != kZ3Ok && result == kZ3Ok)
            result = ret; // the first failure: a later success must not hide it
    }
    // Confirmations that deferred commands put into call.batch are fed once, after all sends; the
    // feed's result is ignored, so the return value reflects only the commands.
    if (call.batch->entry_count > 0)
        kZ3IgnoreResult(kTM_FeedAttributes(*call.batch)); // logged where it failed
    return result;
}

// One property.get: its failures keep the first one's code.
struct GetRun
{
    int32_t result        = kZ3Ok;
    bool    device_silent = false; // a read of this request timed out

    void Fail(int32_t code)
    {
        if (result == kZ3Ok)
            result = code;
    }
};

// Answers one identifier from the cache or from the device.
void GetOne(const TmServicePlan &plan, TmCall &call, GetRun &run, const char *identifier, cJSON *replyData)
{
    std::string_view base, ep_text;
    if (!SplitIdentifier(identifier, base, ep_text))
    {
        Z3LOG(8, "%s: property get identifier malformed, not answered\r\n", plan.model);
        run.Fail(kZ3ErrInvalidArg);
        return;
    }
    // An identifier without an endpoint reads the cache object "1" and, when it reaches the
    // device, endpoint 1.
    if (ep_text.empty())
        ep_text = "1";
    const std::string key(ep_text);
    // The cache is keyed by the full identifier under its endpoint's object; a device without
    // cached properties gives a null object and so a null `cached`, which falls through to the
    // device read.
    const cJSON *endpoint_object = cJSON_GetObjectItemCaseSensitive(call.device->prop.get(), key.c_str());
    const cJSON *cached          = cJSON_GetObjectItemCaseSensitive(endpoint_object, identifier);
    if (cached != nullptr && !cJSON_IsNull(cached))
    {
        AnswerCached(replyData, identifier, cached);
        return;
    }
    uint8_t         ep  = 0;
    const TmGetRow *row = nullptr;
    // The loop does not stop at a match, so when two rows share a base name the last one is used.
    for (const TmGetRow &candidate : plan.gets)
    {
        if (base == candidate.base)
            row = &candidate;
    }
    // The endpoint text is checked only for device reads: "OnOff_0" is answered if it is cached,
    // and otherwise fails here with the missing-handler code.
    if (row == nullptr || !EndpointOf(ep_text, ep))
    {
        run.Fail(kZ3ErrNoHandler);
        return;
    }
    if (run.device_silent)
    {
        // One time-out per request: the device was given its chance.
        run.Fail(kZ3ErrNoAnswer);
        return;
    }
    const int32_t ret = row->read(call, ep, identifier, replyData);
    // A time-out marks the device silent, so each remaining identifier of this request fails at
    // once instead of waiting again.
    if (ret == kZ3ErrNoAnswer)
        run.device_silent = true;
    if (ret != kZ3Ok)
        run.Fail(ret);
}

int32_t PropertyGet(const TmServicePlan &plan, TmCall &call, const cJSON *params, cJSON *replyData)
{
    const cJSON *identifiers = cJSON_IsObject(params) ? cJSON_GetObjectItemCaseSensitive(params, "identifier") : nullptr;
    if (!cJSON_IsArray(identifiers))
        return kZ3ErrInvalidArg;
    GetRun                        run;
    // `taken` holds views into the request's own strings, which stay valid while params lives;
    // repeated identifiers are skipped before the limit check and do not count toward it.
    std::vector<std::string_view> taken;
    size_t                        beyond = 0;
    const cJSON                  *item   = nullptr;
    cJSON_ArrayForEach(item, identifiers)
    {
        if (!cJSON_IsString(item) || item->valuestring == nullptr)
        {
            run.Fail(kZ3ErrInvalidArg);
            continue;
        }
        const std::string_view identifier(item->valuestring);
        if (std::find(taken.begin(), taken.end(), identifier) != taken.end())
            continue; // asked and answered once
        // The 33rd distinct identifier and every later one are refused and counted, but those
        // already taken are still answered.
        if (taken.size() == kTmGetIdentifiersMax)
        {
            ++beyond;
            run.Fail(kZ3ErrInvalidArg);
            continue;
        }
        taken.push_back(identifier);
        GetOne(plan, call, run, item->valuestring, replyData);
    }
    if (beyond > 0)
        Z3LOG(8, "%s: property get of more than %zu identifiers, %zu not taken\r\n", plan.model,
              kTmGetIdentifiersMax, beyond);
    return run.result;
}

} // namespace

// Exact comparisons: 1.0 and true (as 1) pass, while 0.5 and 2 are refused.
bool kTM_AcceptFlag(double value) { return value == 0 || value == 1; }
bool kTM_AcceptOnOffToggle(double value) { return value == 0 || value == 1 || value == 10; }
int32_t kTM_ServiceTemplate(const TmServicePlan &plan, LogicDevice *device, const char *method, const cJSON *params,
                            cJSON *replyData, PendingReply *pending)
{
    if (device == nullptr || method == nullptr || replyData == nullptr)
        return kZ3ErrMissingArg;
    // The batch lives on this stack frame and is fresh for each request, so confirmations of one
    // request never mix with another's.
    AttrBatch batch = kZSS_NewBatch(device->short_addr);
    TmCall    call{device, pending, &batch};
    if (strcmp(method, "thing.service.property.set") == 0)
        return PropertySet(plan, call, params);
    if (strcmp(method, "thing.service.property.get") == 0)
        return PropertyGet(plan, call, params, replyData);
    return plan.other != nullptr ? plan.other(call, method, params, replyData) : kZ3ErrNotSupported;
}

int32_t kTM_SendOnOff(TmCall &call, uint8_t endpoint, uint8_t command)
{
    return kZSS_OnOff(call.device->short_addr, endpoint, command, kTmSetWaitMs, true, {call.batch, call.pending});
}

int32_t kTM_SetOnOff(TmCall &call, uint8_t endpoint, double value)
{
    // 0 maps to command 0x00, 10 to 0x02, and any other value to 0x01; the row's accept function
    // has already limited the values to 0/1 or 0/1/10.
    const uint8_t command = value == 0 ? 0x00 : value == 10 ? 0x02 : 0x01;
    return kTM_SendOnOff(call, endpoint, command);
}

int32_t kTM_GetOnOff(TmCall &call, uint8_t endpoint, const char *identifier, cJSON *replyData)
{
    return kTM_ReadAttribute(call, endpoint, kClusterOnOff, 0x0000, kTM_ValueByte, identifier, replyData);
}

int32_t kTM_ReadAttribute(TmCall &call, uint8_t endpoint, uint16_t cluster, uint16_t attribute, TmConvertFn convert,
                          const char *identifier, cJSON *replyData)
{
    // The read uses its own batch, so its records never land in call.batch among the confirmations
    // of a set.
    AttrBatch read = kZSS_NewBatch(call.device->short_addr);
    int32_t   ret  = kZSS_ReadAttrs(call.device->short_addr, endpoint, 1, cluster, &attribute, 1, &read, kTmReadWaitMs);
    if (ret != kZ3Ok)
        return ret;
    // The first record for the requested attribute decides: a nonzero status or a failed
    // conversion gives -304, and records of other attributes are passed over.
    for (uint8_t i = 0; i < read.entry_count; ++i)
    {
        const AttrRecord &record = read.entries[i];
        if (record.attribute_id != attribute)
            continue;
        double value = 0;
        if (record.status != 0 || !convert(record, value))
            break;
        // A copy that holds only the matching record, so no other record of the answer is fed.
        AttrBatch answer   = read;
        answer.entries[0]  = record;
        answer.entry_count = 1;
        kZ3IgnoreResult(kTM_FeedAttributes(answer)); // the cache and the CCU learn it by the usual road
        cJSON_AddNumberToObject(replyData, identifier, value);
        return kZ3Ok;
    }
    Z3LOG(9, "read of %04x/%04x refused by %04x!!\r\n", cluster, attribute, call.device->short_addr);
    return kZ3ErrStatus;
}

// ---- slot 5 ----

int32_t kTM_SceneActionOnOff(std::span<const char *const> bases, bool strict, const char *propertyName,
                             uint8_t endpoint, const char *valueText, SceneExtField *out)
{
    if (propertyName == nullptr || out == nullptr)
        return kZ3ErrMissingArg;
    char name[33];
    CopyText(name, propertyName);
    const std::string_view full(name);
    // The base runs up to the first '_', or is the whole (possibly cut) name when it has no '_'.
    const std::string_view base = full.substr(0, full.find('_'));
    bool                   known = false;
    for (const char *candidate : bases)
        known = known || base == candidate;
    if (!known || valueText == nullptr)
        return kZ3Ok;
    char text[17];
    // The value text is cut to 16 characters before parsing, so a longer number is parsed from its
    // first 16 characters only.
    CopyText(text, valueText);
    const std::string_view digits(text);
    long long              number = 0;
    // Signed parsing takes "-1", which outside strict mode yields the byte 0xFF; "256" yields 0x00
    // because only the low byte is kept.
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
    if (ec != std::errc{} || end != digits.data() + digits.size() || digits.empty())
        return kZ3Ok;
    // Every early return leaves `out` unwritten while still returning 0.
    if (strict && number != 0 && number != 1)
        return kZ3Ok;
    out->endpoint   = endpoint;
    // 0x0006 is the ZCL On/Off cluster.
    out->cluster_id = 0x0006;
    out->length     = 1;
    out->data[0]    = static_cast<uint8_t>(number & 0xFF);
    return kZ3Ok;
}
