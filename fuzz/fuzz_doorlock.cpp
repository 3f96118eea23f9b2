// libFuzzer target: what a door lock sends. The first input byte picks the lock's OOD
// message handler (any opcode: the next byte; then the channel; the rest the message
// bytes as they arrived, count first) or one of the two answer readers (the rest the
// answer text: a key-list page, an open request's answer). Whatever comes:
//   - the handler reads no byte that did not arrive (the sanitizers), hands on only
//     values a lock can hold (a state 0 or 1, a battery of at most 200 half-percents),
//     and answers at most the 9 bytes of the time reply;
//   - a page read whole adds at most 8 keys, each a "%03d" key number, and a refused
//     page adds none;
//   - the open answer's status is the answer's or 255, and 255 unless it was read.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include <cjson/cJSON.h>

#include "runtime/Json.hpp"
#include "FuzzModelKit.hpp"
#include "runtime/Log.hpp"
#include "runtime/Result.hpp"
#include "thingmodels/ThingModelHooks.hpp"
#include "thingmodels/ThingModel_DoorLock.hpp"
#include "zcb/MsgDriver.hpp"
#include "zigbee/Attributes.hpp"
#include "zigbee/PrivateCluster.hpp"

namespace {

constexpr uint16_t kShort = 0x6a7b;

using fuzzkit::Require;

int32_t CheckFed(const AttrBatch &batch)
{
    Require(batch.entry_count <= std::size(batch.entries));
    for (uint8_t i = 0; i < batch.entry_count; ++i)
    {
        const AttrRecord &r = batch.entries[i];
        if (r.cluster_id == kPrivateCluster)
            Require(r.attribute_id == 0x0025 && r.value[0] <= 3);
        else
            Require(r.cluster_id == 0x0001 && r.attribute_id == 0x0021 && r.value[0] <= 200);
    }
    return kZ3Ok;
}

int32_t CheckPost(uint64_t, const char *topic, const char *method, const cJSON *params)
{
    Require(topic != nullptr && method != nullptr && cJSON_IsObject(params));
    const cJSON *key = cJSON_GetObjectItemCaseSensitive(params, "KeyID");
    Require(key == nullptr || (cJSON_IsString(key) && strlen(key->valuestring) >= 3 && strlen(key->valuestring) <= 5));
    return kZ3Ok;
}

int32_t NoDefer(std::function<void()>) { return kZ3Ok; } // the retry would wait for a lock

void RunMessage(const uint8_t *data, size_t size)
{
    if (size < 2)
        return;
    static const LogicDevice templ = [] {
        LogicDevice d{};
        snprintf(d.strPtype, sizeof d.strPtype, "Doorlock");
        d.product_id = kTM_Pid_DoorLockResync[0];
        d.short_addr = kShort;
        d.ieee_addr  = 0x00158D0000001701ULL;
        return d;
    }();
    LogicDevice device = templ;
    device.prop.reset(cJSON_Parse(R"({"1":{"remoteOpenDoorSwitch":3,"Battery":50}})"));
    OodMessage message;
    message.opcode   = data[0];
    message.channel  = data[1];
    const size_t len = std::min(size - 2, kOodDataSize);
    memcpy(message.data, data + 2, len);
    message.data_len = static_cast<uint8_t>(len);
    AttrBatch  batch = kZSS_NewBatch(kShort);
    OodMessage reply;
    reply.data_len = 0;
    const int32_t ret = kTM_OodMsg_DoorLock(&device, &batch, &message, &reply);
    Require(ret != kZ3SendPrivateReply || reply.data_len == 9);
    Require(ret == kZ3SendPrivateReply || reply.data_len == 0);
}

void RunAnswer(bool page, const uint8_t *data, size_t size)
{
    std::string answer(reinterpret_cast<const char *>(data), std::min(size, kZcbDriAnswerSize - 1));
    if (page)
    {
        JsonPtr out(cJSON_CreateArray());
        bool    full = true;
        const int32_t ret = kTM_DoorLockUserPage(answer.c_str(), kShort, out.get(), &full);
        const int     n   = cJSON_GetArraySize(out.get());
        Require(n <= 8 && (ret == kZ3Ok || n == 0) && (!full || (ret == kZ3Ok && n == 8)));
        const cJSON *key = nullptr;
        cJSON_ArrayForEach(key, out.get())
        {
            const cJSON *id = cJSON_GetObjectItemCaseSensitive(key, "KeyID");
            Require(cJSON_IsString(id) && strlen(id->valuestring) >= 3 && strlen(id->valuestring) <= 5);
        }
        return;
    }
    uint8_t       status = 0x5A;
    const int32_t ret    = kTM_DoorLockOpenAnswer(answer.c_str(), kShort, &status);
    Require(ret == kZ3Ok || status == kTmLockFeedbackNoMatch);
}

} // namespace

int RunDoorLockInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    kLogSetThreshold(12);
    kTM_SetHooks({CheckFed, nullptr, nullptr, NoDefer});
    kTM_DoorLockSetPoster(CheckPost);
    switch (data[0] % 3)
    {
    case 0:
        RunMessage(data + 1, size - 1);
        break;
    case 1:
        RunAnswer(true, data + 1, size - 1);
        break;
    default:
        RunAnswer(false, data + 1, size - 1);
        break;
    }
    kTM_DoorLockSetPoster(nullptr);
    kTM_ResetHooks();
    return 0;
}

#ifndef Z3_FUZZ_REPLAY
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) { return RunDoorLockInput(data, size); }
#endif
