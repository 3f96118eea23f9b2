// libFuzzer target: what the air-conditioning, fresh-air and air-switch gateways are
// sent and send. The first input byte picks the model (three) and the kind: a TTS
// package (any opcode of the model or another, a length byte that may lie, a payload
// cut anywhere), a CCU set or get whose "epNum", "epNums" or value member is any JSON
// value of the input's text, or an OOD message. The device's cache starts with the
// units the second byte lists. FUZZ_GATEWAYS_KIND=0, 1 or 2 keeps a run to one model's
// packages, 3 to the sets, gets and OOD messages.
//
// The models' environment is a checker: every record handed on names a unit (2..65)
// and is well-formed, and goes through the model's own slot 1, which may only answer
// 0 or 3 and leaves no endpoint object outside 1..65; online and offline events name a
// unit of the device; a TTS handler hands on only what the bytes that arrived carry
// (the same package with other bytes past its end hands on the same); a set whose unit
// is not 2..65 is refused with nothing handed on.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include <cjson/cJSON.h>

#include "FuzzModelKit.hpp"
#include "runtime/Json.hpp"
#include "runtime/Log.hpp"
#include "runtime/Result.hpp"
#include "thingmodels/ThingModelHooks.hpp"
#include "thingmodels/ThingModel_AirConditionGateway.hpp"
#include "thingmodels/ThingModel_AirSwitchGateway.hpp"
#include "thingmodels/ThingModel_FreshAirGateway.hpp"
#include "zcb/MsgDriver.hpp"
#include "zigbee/Attributes.hpp"
#include "zigbee/PrivateCluster.hpp"

namespace {

using fuzzkit::Require;

constexpr uint16_t kShort = 0x1a2b;
constexpr uint64_t kIeee  = 0x00158D0000A1B2C3ULL;

struct Model
{
    const char     *type;
    uint32_t        pid;
    TmAttrUpdateFn  attr;
    TmServiceFn     service;
    TmOodMsgFn      ood;
    TmTtsMsgFn      tts;
    uint16_t        opcodes[6];
};
const Model kModels[] = {
    {"airConditioningGateway", kTM_Pid_AcGateway[0], kTM_AttrUpdate_AirConditionGateway,
     kTM_Service_AirConditionGateway, kTM_OodMsg_AirConditionGateway, kTM_TTSMsg_AirConditionGateway,
     {0x0000, 0x0100, 0x0105, 0x0101, 0x0104, 0x0102}},
    {"freshAirGateway", kTM_Pid_FreshAirGateway[0], kTM_AttrUpdate_FreshAirGateway, kTM_Service_TTSFreshAirGateway,
     kTM_OodMsg_FreshAirGateway, kTM_TTSMsg_FreshAirGateway, {0x0000, 0x000A, 0x0100, 0x0108, 0x0208, 0x0206}},
    {"airSwitchGateway", kTM_Pid_AirSwitchGateway[0], kTM_AttrUpdate_AirSwitchGateway, kTM_Service_AirSwitchGateway,
     kTM_OodMsg_AirSwitchGateway, kTM_TTSMsg_AirSwitchGateway, {0x0000, 0x000A, 0x0100, 0x0101, 0x0102, 0x0103}},
};

const Model             *gModel = nullptr;
int                      gKind  = -1; // 0..2: that model's packages only; 3: sets, gets and OOD
LogicDevice              gCache; // where the fed records land
std::vector<std::string> gSeen;

int32_t Feed(const AttrBatch &batch)
{
    Require(batch.short_addr == kShort && batch.entry_count < std::size(batch.entries));
    for (uint8_t i = 0; i < batch.entry_count; ++i)
    {
        const AttrRecord &r = batch.entries[i];
        Require(r.ep >= 2 && r.ep <= 65);
        gSeen.push_back("feed " + fuzzkit::RecordText(r));
        SnapshotRef   out{};
        const int32_t rc = gModel->attr(&gCache, &r, &out);
        Require(rc == kZ3Ok || rc == kZ3PropertyChanged);
    }
    return 0;
}
int32_t Snapshot(uint64_t ieee, uint8_t endpoint)
{
    Require(ieee == kIeee && endpoint == 255);
    return 0;
}
int32_t Event(int32_t event, ServiceEventPayload payload)
{
    const auto *record = std::get_if<OfflineRecord>(&payload);
    Require((event == kZssEvent_Online || event == kZssEvent_Offline) && record != nullptr);
    Require(record->ieee_addr == kIeee && record->endpoint >= 2 && record->endpoint <= 65);
    gSeen.push_back("event " + std::to_string(event) + " " + std::to_string(record->endpoint));
    return 0;
}
int32_t Defer(std::function<void()>) { return 0; }

// A device whose cache lists the units the bits of `units` name (2..9).
LogicDevice Device(const Model &model, uint8_t units)
{
    LogicDevice device = fuzzkit::Device(model.type, model.pid, kShort);
    device.ieee_addr   = kIeee;
    for (int b = 0; b < 8; ++b)
    {
        if ((units >> b & 1) != 0)
        {
            cJSON *ep = cJSON_AddObjectToObject(device.prop.get(), std::to_string(b + 2).c_str());
            cJSON_AddStringToObject(ep, "epNum", std::to_string(b + 2).c_str());
        }
    }
    return device;
}

// Every endpoint object of the cache is the bridge's or a unit's.
void CheckCache(const LogicDevice &device)
{
    for (const cJSON *ep = device.prop ? device.prop->child : nullptr; ep != nullptr; ep = ep->next)
    {
        Require(ep->string != nullptr);
        const long number = strtol(ep->string, nullptr, 10);
        Require(number >= 1 && number <= 65);
    }
}

std::vector<std::string> RunTts(const LogicDevice &device, uint16_t opcode, std::span<const uint8_t> in,
                                uint8_t absent)
{
    gSeen.clear();
    gCache = device;
    TtsMessage message;
    message.opcode      = opcode;
    message.channel     = 1;
    message.length      = in.empty() ? 0 : in[0]; // may announce more or less than came
    const auto payload  = in.empty() ? in : in.subspan(1);
    message.payload_len = static_cast<uint8_t>(std::min(payload.size(), kTtsPayloadMax));
    memset(message.payload, absent, sizeof message.payload);
    if (message.payload_len > 0)
        memcpy(message.payload, payload.data(), message.payload_len);
    LogicDevice   copy  = device;
    AttrBatch     batch = kZSS_NewBatch(kShort);
    uint8_t       work[kTtsWorkSize];
    memset(work, absent, sizeof work);
    const int32_t ret = gModel->tts(&copy, &batch, &message, work);
    Require(ret == 0 || ret < 0);
    CheckCache(gCache);
    gSeen.push_back("result " + std::to_string(ret));
    return gSeen;
}

// Whether the CCU's unit is one the gateway has, judged here on its own terms.
bool UnitOk(const cJSON *item)
{
    if (cJSON_IsNumber(item))
        return std::isfinite(item->valuedouble) && item->valuedouble == std::floor(item->valuedouble) &&
               item->valuedouble >= 2 && item->valuedouble <= 65;
    if (!cJSON_IsString(item) || item->valuestring == nullptr)
        return false;
    const std::string text = item->valuestring;
    if (text.empty() || text.size() > 3 || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    const long value = strtol(text.c_str(), nullptr, 10);
    return value >= 2 && value <= 65;
}

constexpr const char *kMembers[] = {"epNum",        "epNums",          "PowerSwitch",          "Temperature",
                                    "WorkMode",     "WindSpeed",       "OverloadCurrent",      "ExcessiveTemperature",
                                    "SwitchEnable", "BreakTime"};

void RunService(const LogicDevice &device, uint8_t pick, std::span<const uint8_t> in)
{
    gSeen.clear();
    gCache = device;
    const std::string text(reinterpret_cast<const char *>(in.data()), in.size());
    JsonPtr           value(cJSON_Parse(text.c_str()));
    if (!value)
        value.reset(cJSON_CreateString(text.c_str()));
    JsonPtr     params(cJSON_CreateObject());
    const char *member = kMembers[pick % std::size(kMembers)];
    cJSON_AddItemToObject(params.get(), member, cJSON_Duplicate(value.get(), true));
    if (pick & 0x10 && strcmp(member, "epNum") != 0)
        cJSON_AddStringToObject(params.get(), "epNum", "3");
    if (pick & 0x20 && strcmp(member, "PowerSwitch") != 0)
        cJSON_AddNumberToObject(params.get(), "PowerSwitch", 1);
    const bool  get    = (pick & 0x40) != 0;
    JsonPtr     reply(cJSON_CreateObject());
    LogicDevice copy   = device;
    const int32_t ret  = gModel->service(&copy, get ? "thing.service.property.get" : "thing.service.property.set",
                                         params.get(), reply.get(), nullptr);
    Require(ret <= 0);
    CheckCache(gCache);
    if (get)
        return;
    const cJSON *ep   = cJSON_GetObjectItemCaseSensitive(params.get(), "epNum");
    const cJSON *eps  = cJSON_GetObjectItemCaseSensitive(params.get(), "epNums");
    bool         bad  = ep != nullptr && !UnitOk(ep);
    if (eps != nullptr && gModel->service == kTM_Service_AirSwitchGateway)
    {
        bad = !cJSON_IsArray(eps);
        for (const cJSON *item = cJSON_IsArray(eps) ? eps->child : nullptr; item != nullptr; item = item->next)
            bad = bad || !UnitOk(item);
    }
    if (bad)
        Require(ret == kZ3ErrInvalidArg && gSeen.empty());
}

} // namespace

int RunGatewaysInput(const uint8_t *data, size_t size)
{
    if (size < 3)
        return 0;
    kLogSetThreshold(12);
    kZZcbDri_Reset(); // nothing waits in the queue: every send is taken
    kTM_SetHooks({Feed, Snapshot, Event, Defer});
    const int model = gKind >= 0 && gKind < 3 ? gKind : data[0] % 3;
    const int kind  = gKind < 0 ? data[0] / 3 % 3 : gKind < 3 ? 0 : 1 + data[0] / 3 % 2;
    gModel                          = &kModels[model];
    const LogicDevice        device = Device(*gModel, data[1]);
    const std::span<const uint8_t> in(data + 3, size - 3);
    switch (kind)
    {
    case 0:
    {
        const uint16_t opcode = data[2] < 0xF0 ? gModel->opcodes[data[2] % 6] : static_cast<uint16_t>(data[2] << 4);
        Require(RunTts(device, opcode, in, 0x00) == RunTts(device, opcode, in, 0xFF));
        break;
    }
    case 1:
        RunService(device, data[2], in);
        break;
    default:
    {
        gSeen.clear();
        gCache = device;
        fuzzkit::RunOodSlot(gModel->ood, device, std::span<const uint8_t>(data + 1, size - 1), data[2], 0x05);
        Require(gSeen.empty());
        break;
    }
    }
    kTM_ResetHooks();
    gCache = LogicDevice{};
    return 0;
}

#ifndef Z3_FUZZ_REPLAY
extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    gKind = fuzzkit::KindFromEnv("FUZZ_GATEWAYS_KIND", 4);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) { return RunGatewaysInput(data, size); }
#endif
