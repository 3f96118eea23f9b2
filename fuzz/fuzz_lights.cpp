// libFuzzer target: what the lights are sent and asked. The first input byte picks
// the dimmable light's OOD handler, its TTS handler, the colour light's OOD handler,
// or "RGBColor" of any JSON type (property set and the snapshot builder). The second
// picks the product (one of every layout). The models' environment is a checker: each
// record handed on must be a well-formed record of the device, and an OOD or TTS
// handler may hand on only what the bytes that arrived carry (the same input with the
// bytes past the end changed must hand on the same).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include <cjson/cJSON.h>

#include "runtime/Json.hpp"
#include "runtime/Log.hpp"
#include "runtime/Result.hpp"
#include "thingmodels/ThingModelHooks.hpp"
#include "thingmodels/ThingModel_ColorLight.hpp"
#include "thingmodels/ThingModel_DimmableLight.hpp"
#include "FuzzModelKit.hpp"
#include "zigbee/Attributes.hpp"
#include "zigbee/PrivateCluster.hpp"

namespace {

constexpr uint16_t kShort = 0x1a2b;

using fuzzkit::Require;

// What the handlers handed on, one text a record.
std::vector<std::string> gFed;

int32_t Feed(const AttrBatch &batch)
{
    Require(batch.short_addr == kShort && batch.entry_count <= kAttrBatchRecords);
    for (uint8_t i = 0; i < batch.entry_count; ++i)
    {
        const AttrRecord &r = batch.entries[i];
        gFed.push_back(fuzzkit::RecordText(r));
    }
    return 0;
}
int32_t Snapshot(uint64_t, uint8_t) { return 0; }
int32_t Event(int32_t, ServiceEventPayload) { return 0; }
int32_t Defer(std::function<void()>) { return 0; } // the settings queries are not run

constexpr uint32_t kDimmers[] = {20101, 20102, 20103, 20104, 20105, 20106, 20301, 20302, 20401, 20402, 20601};
constexpr uint32_t kColours[] = {20701, 20702, 20799};

LogicDevice Device(const char *type, uint32_t pid) { return fuzzkit::Device(type, pid, kShort); }

// An OOD message of the input: [opcode, channel, count bytes and data as they came];
// `absent` fills what did not come.
std::vector<std::string> RunOod(TmOodMsgFn slot, const LogicDevice &device, std::span<const uint8_t> in,
                                uint8_t absent)
{
    gFed.clear();
    fuzzkit::RunOodSlot(slot, device, in, absent, 0x36);
    return gFed;
}

std::vector<std::string> RunTts(const LogicDevice &device, std::span<const uint8_t> in, uint8_t absent)
{
    gFed.clear();
    constexpr uint16_t kOpcodes[] = {0x0000, 0x000A, 0x0100, 0x0101, 0x0200, 0x0201};
    TtsMessage message;
    message.opcode  = in[0] < 6 * 40 ? kOpcodes[in[0] % 6] : static_cast<uint16_t>(in[0] << 8 | in[1]);
    message.channel = in[1];
    const size_t n  = std::min(in.size() - 2, sizeof message.payload);
    memset(message.payload, absent, sizeof message.payload);
    memcpy(message.payload, in.data() + 2, n);
    message.payload_len = static_cast<uint8_t>(n);
    message.length      = static_cast<uint8_t>(n + 6);
    LogicDevice copy  = device;
    AttrBatch   batch = kZSS_NewBatch(kShort);
    uint8_t     work[kTtsWorkSize];
    const int32_t ret = kTM_TTSMsg_DimmableLight(&copy, &batch, &message, work);
    Require(ret == 0 || ret < 0);
    return gFed;
}

void RunRgb(uint32_t pid, std::span<const uint8_t> in)
{
    const std::string text(reinterpret_cast<const char *>(in.data()), in.size());
    JsonPtr           value(cJSON_Parse(text.c_str()));
    if (!value)
        return;
    // as the CCU's "RGBColor"
    JsonPtr params(cJSON_CreateObject());
    cJSON_AddItemToObject(params.get(), "RGBColor", cJSON_Duplicate(value.get(), true));
    JsonPtr     reply(cJSON_CreateObject());
    LogicDevice device = Device("colorDimmableLight", pid);
    const int32_t ret =
        kTM_Service_ColorLight(&device, "thing.service.property.set", params.get(), reply.get(), nullptr);
    if (!cJSON_IsObject(value.get()))
        Require(ret == kZ3ErrInvalidArg);
    // as what the cache holds
    device.prop.reset(cJSON_CreateObject());
    cJSON_AddItemToObject(device.prop.get(), "1", cJSON_Duplicate(value.get(), true));
    JsonPtr out(cJSON_CreateObject());
    kZ3IgnoreResult(kTM_Snap_ColorLight(device, 1, out.get()) ? kZ3Ok : kZ3ErrNotFound);
    const cJSON *rgb = cJSON_GetObjectItem(out.get(), "RGBColor");
    for (const char *channel : {"Red", "Green", "Blue"})
    {
        const cJSON *c = cJSON_GetObjectItem(rgb, channel);
        Require(rgb == nullptr || (cJSON_IsNumber(c) && c->valuedouble >= 0 && c->valuedouble <= 255));
    }
}

} // namespace

namespace {

// FUZZ_LIGHTS_KIND=0..3 keeps a run on one of the four (the first byte then only picks
// nothing), so each gets a run of its own.
int gKind = -1;

} // namespace

int RunLightsInput(const uint8_t *data, size_t size)
{
    if (size < 4)
        return 0;
    kLogSetThreshold(12);
    kTM_SetHooks({Feed, Snapshot, Event, Defer});
    const std::span<const uint8_t> in(data + 2, size - 2);
    switch (gKind >= 0 ? gKind : data[0] % 4)
    {
    case 0:
    {
        const LogicDevice device = Device("lightPanel", kDimmers[data[1] % std::size(kDimmers)]);
        Require(RunOod(kTM_OodMsg_DimmableLight, device, in, 0x00) ==
                RunOod(kTM_OodMsg_DimmableLight, device, in, 0xFF));
        break;
    }
    case 1:
    {
        const LogicDevice device = Device("lightPanel", kDimmers[data[1] % std::size(kDimmers)]);
        Require(RunTts(device, in, 0x00) == RunTts(device, in, 0xFF));
        break;
    }
    case 2:
    {
        const LogicDevice device = Device("colorDimmableLight", kColours[data[1] % std::size(kColours)]);
        Require(RunOod(kTM_OodMsg_ColorLight, device, in, 0x00) == RunOod(kTM_OodMsg_ColorLight, device, in, 0xFF));
        break;
    }
    default:
        RunRgb(kColours[data[1] % std::size(kColours)], in);
        break;
    }
    kTM_ResetHooks();
    return 0;
}

#ifndef Z3_FUZZ_REPLAY
extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    gKind = fuzzkit::KindFromEnv("FUZZ_LIGHTS_KIND", 4);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) { return RunLightsInput(data, size); }
#endif
