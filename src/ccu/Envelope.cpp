// JSON envelope: see Envelope.hpp.
#include "ccu/Envelope.hpp"
#include "runtime/Result.hpp"

#include <atomic>
#include <cstdio>
#include <cstring>

#include "runtime/Clock.hpp"

namespace {

// Counts every number ever handed out; the msgId is the count modulo 2147483647, so
// concurrent senders never share a number without a compare-and-swap loop.
std::atomic<uint64_t> gMsgCount{0};

bool AddText(cJSON *object, const char *key, const char *text)
{
    cJSON *item = cJSON_CreateString(text != nullptr ? text : "");
    if (item == nullptr)
        return false;
    cJSON_AddItemToObject(object, key, item);
    return true;
}

bool AddCopy(cJSON *object, const char *key, const cJSON *tree)
{
    cJSON *item = tree != nullptr ? cJSON_Duplicate(tree, 1) : cJSON_CreateObject();
    if (item == nullptr)
        return false;
    cJSON_AddItemToObject(object, key, item);
    return true;
}

bool AddInfo(cJSON *root, const char *msgtype, const char *productCode, const char *deviceCode)
{
    cJSON *info = cJSON_CreateObject();
    if (info == nullptr)
        return false;
    cJSON_AddItemToObject(root, "info", info);
    return AddText(info, "msgtype", msgtype) && AddText(info, "productCode", productCode) &&
           AddText(info, "deviceCode", deviceCode);
}

// Reads a text member: absent or null leaves the field empty; a string is copied (cut);
// anything else is a wrong type.
bool ReadText(const cJSON *object, const char *key, char *field, size_t size)
{
    const cJSON *item = cJSON_GetObjectItem(object, key);
    if (item == nullptr || cJSON_IsNull(item))
        return true;
    if (!cJSON_IsString(item) || item->valuestring == nullptr)
        return false;
    kZ3CCUS_CopyField(field, size, item->valuestring);
    return true;
}

// A present, non-null member, or null.
const cJSON *Member(const cJSON *object, const char *key)
{
    const cJSON *item = cJSON_GetObjectItem(object, key);
    return (item == nullptr || cJSON_IsNull(item)) ? nullptr : item;
}

bool EndsWith(std::string_view text, std::string_view tail)
{
    return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

} // namespace

uint32_t kZ3CCUS_NextMsgId() { return static_cast<uint32_t>((gMsgCount.fetch_add(1) + 1) % kMsgIdModulus); }

void kZ3CCUS_SetLastMsgId(uint32_t last) { gMsgCount.store(last % kMsgIdModulus); }

namespace {

// The post's envelope with params copied in, or (by_reference) referring to the
// caller's tree, which must then outlive the envelope.
JsonPtr BuildPost(const char *topic, const char *productCode, const char *deviceCode, const cJSON *params,
                  const char *method, bool by_reference)
{
    JsonPtr root(cJSON_CreateObject());
    if (!root || !AddInfo(root.get(), topic, productCode, deviceCode))
        return nullptr;
    cJSON *payload = cJSON_CreateObject();
    if (payload == nullptr)
        return nullptr;
    cJSON_AddItemToObject(root.get(), "payload", payload);

    char msg_id[16];
    snprintf(msg_id, sizeof msg_id, "%012u", kZ3CCUS_NextMsgId());
    char time_text[24];
    snprintf(time_text, sizeof time_text, "%llu", static_cast<unsigned long long>(kClock_WallMs()));
    if (!AddText(payload, "msgId", msg_id) || !AddText(payload, "version", kEnvelopeVersion))
        return nullptr;
    const bool params_added =
        by_reference && params != nullptr
            ? cJSON_AddItemReferenceToObject(payload, "params", const_cast<cJSON *>(params)) != 0
            : AddCopy(payload, "params", params);
    if (!params_added || !AddText(payload, "time", time_text) || !AddText(payload, "method", method))
        return nullptr;
    return root;
}

} // namespace

JsonPtr kZ3CCUS_BuildPost(const char *topic, const char *productCode, const char *deviceCode, const cJSON *params,
                          const char *method)
{
    return BuildPost(topic, productCode, deviceCode, params, method, false);
}

std::string kZ3CCUS_PrintPost(const char *topic, const char *productCode, const char *deviceCode, const cJSON *params,
                              const char *method)
{
    // Printed at once, so the params need not be copied into the envelope.
    JsonPtr envelope = BuildPost(topic, productCode, deviceCode, params, method, true);
    return kZ3CCUS_PrintEnvelope(envelope.get());
}

JsonPtr kZ3CCUS_BuildReply(const ThingMessage &request, const cJSON *data, int32_t code)
{
    std::string msgtype = std::string(request.msgtype) + "_reply";
    JsonPtr     root(cJSON_CreateObject());
    if (!root || !AddInfo(root.get(), msgtype.c_str(), request.productCode, request.deviceCode))
        return nullptr;
    cJSON *payload = cJSON_CreateObject();
    if (payload == nullptr)
        return nullptr;
    cJSON_AddItemToObject(root.get(), "payload", payload);
    cJSON *code_item = cJSON_CreateNumber(code);
    if (!AddText(payload, "msgId", request.msgId) || !AddCopy(payload, "data", data) || code_item == nullptr)
    {
        cJSON_Delete(code_item);
        return nullptr;
    }
    cJSON_AddItemToObject(payload, "code", code_item);
    return root;
}

int32_t kZ3CCUS_ReplyCodeOf(int32_t result)
{
    switch (result)
    {
    case 0:
        return 200;
    case kZ3ErrNotSupported:
        return 201;
    case kZ3ErrInvalidArg:
        return 202;
    default:
        return 999;
    }
}

std::string kZ3CCUS_PrintEnvelope(const cJSON *envelope)
{
    if (envelope == nullptr)
        return {};
    JsonText text(cJSON_Print(envelope));
    return text ? std::string(text.get()) : std::string();
}

void kZ3CCUS_CopyField(char *field, size_t size, std::string_view text)
{
    if (field == nullptr || size == 0)
        return;
    size_t n = text.size();
    if (n > size - 1)
    {
        n = size - 1;
        // Step back over continuation bytes so that a character is kept whole or not at
        // all (the cut text is echoed to the peer in replies and must stay UTF-8).
        size_t keep = n;
        while (keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80)
            --keep;
        if (keep < n && keep > 0 && n - keep < 4)
            n = keep;
    }
    memcpy(field, text.data(), n);
    field[n] = '\0';
}

int32_t kZ3CCUS_ParseEnvelope(std::string_view text, int32_t source, ThingMessage &out)
{
    out = ThingMessage{};
    size_t nul = text.find('\0');
    if (nul != std::string_view::npos)
        text = text.substr(0, nul);

    // cJSON wants a terminated copy; the terminator is counted in the length so that
    // trailing garbage after the document is refused.
    std::string copy(text);
    JsonPtr     root(cJSON_ParseWithLengthOpts(copy.c_str(), copy.size() + 1, nullptr, 1));
    if (!root || cJSON_IsNull(root.get()) || !cJSON_IsObject(root.get()))
        return kZ3ErrJson;

    const cJSON *info    = Member(root.get(), "info");
    const cJSON *payload = Member(root.get(), "payload");
    if (info == nullptr || payload == nullptr)
        return kZ3ErrEnvelopeMember;
    if (!cJSON_IsObject(info) || !cJSON_IsObject(payload))
        return kZ3ErrJson;

    const cJSON *msgtype = Member(info, "msgtype");
    if (!ReadText(info, "msgtype", out.msgtype, sizeof out.msgtype) ||
        !ReadText(info, "productCode", out.productCode, sizeof out.productCode) ||
        !ReadText(info, "deviceCode", out.deviceCode, sizeof out.deviceCode) ||
        !ReadText(payload, "msgId", out.msgId, sizeof out.msgId))
    {
        out = ThingMessage{};
        return kZ3ErrJson;
    }
    // Judged on the whole text: a long reply topic cut to its field stays a reply.
    out.is_request = (msgtype != nullptr && EndsWith(msgtype->valuestring, "_reply")) ? 0 : 1;
    out.source     = source;

    const cJSON *params = Member(payload, "params");
    const cJSON *code   = Member(payload, "code");
    if (!ReadText(payload, "version", out.version, sizeof out.version) ||
        !ReadText(payload, "method", out.method, sizeof out.method) ||
        !ReadText(payload, "time", out.time, sizeof out.time) || (params != nullptr && !cJSON_IsObject(params)) ||
        (code != nullptr && !cJSON_IsNumber(code)))
    {
        // A request the peer can tell its answer of keeps its header, to be answered 202;
        // anything else is dropped.
        if (out.is_request == 1 && out.msgtype[0] != '\0' && out.msgId[0] != '\0')
        {
            out.version[0] = out.method[0] = out.time[0] = '\0';
            out.malformed                                = true;
            return kZ3ErrInvalidArg;
        }
        out = ThingMessage{};
        return kZ3ErrJson;
    }
    if (params != nullptr)
    {
        out.params.reset(cJSON_Duplicate(params, 1));
        if (!out.params)
        {
            out = ThingMessage{};
            return kZ3ErrNoMemory;
        }
    }
    if (code != nullptr)
        out.code = code->valueint; // cJSON clamps to the int range
    return kZ3Ok;
}

bool kZ3CCUS_SplitWire(std::string_view wire, std::string_view &topic, std::string_view &json)
{
    size_t bar = wire.find('|');
    if (bar == std::string_view::npos)
        return false;
    topic = wire.substr(0, bar);
    json  = wire.substr(bar + 1);
    return true;
}
