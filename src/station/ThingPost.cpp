// The post primitive: see ThingPost.hpp.
#include "station/ThingPost.hpp"

#include <atomic>
#include <string>

#include "ccu/CcuLink.hpp"
#include "ccu/Envelope.hpp"
#include "runtime/Json.hpp"
#include "runtime/Result.hpp"

namespace {

std::atomic<DebugSendFn> gDebugSend{nullptr};

} // namespace

int32_t kZ3GWSS_CheckTexts(std::initializer_list<const char *> texts, int32_t empty_code)
{
    for (const char *t : texts)
    {
        if (t == nullptr)
            return kZ3ErrMissingArg;
    }
    for (const char *t : texts)
    {
        if (t[0] == '\0')
            return empty_code;
    }
    return kZ3Ok;
}

void kZ3GWSS_SetDebugSender(DebugSendFn send) { gDebugSend.store(send); }

Z3SendResult kZ3GWSS_SendToDebugger(const char *json)
{
    if (json == nullptr)
        return kZ3ErrMissingArg;
    DebugSendFn debug = gDebugSend.load();
    if (debug == nullptr)
        return std::nullopt;
    return debug(json);
}

int32_t kZ3GWSS_PostNow(const char *topic, const char *productCode, const char *deviceCode, const cJSON *params,
                        const char *method)
{
    int32_t rc = kZ3GWSS_CheckTexts({topic, productCode, deviceCode, method}, kZ3ErrInvalidArg);
    if (rc != kZ3Ok)
        return rc;
    if (params == nullptr)
        return kZ3ErrMissingArg;
    std::string text = kZ3CCUS_PrintPost(topic, productCode, deviceCode, params, method);
    if (text.empty())
        return kZ3ErrNoMemory;
    // The CCU is who the post is for: its send is the result. The debugger's copy is a
    // courtesy; its failures are logged by the debug transport.
    const int32_t sent  = kZ3CCUS_SendToCcu(text.c_str());
    DebugSendFn   debug = gDebugSend.load();
    if (debug != nullptr)
        kZ3IgnoreResult(debug(text.c_str()));
    return sent;
}

void kZ3GWSS_PostReset() { gDebugSend.store(nullptr); }
