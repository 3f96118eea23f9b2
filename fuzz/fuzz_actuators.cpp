// libFuzzer target: what the curtains, valves and scene panels are sent. The first input
// byte picks the kind (OOD status of the curtain, the water valve, the scene panel or
// the gas valve; a scene action; an attribute record), the second the product (every
// variant) and, for the last two kinds, the model. The models' environment is a
// checker: each record handed on must be a well-formed record of the device, and an
// OOD handler may hand on only what the bytes that arrived carry (the same input with
// the bytes past the end changed must hand on the same). A scene action stores nothing
// or one byte the device takes; an attribute record writes finite numbers in range,
// and the same record again changes nothing.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include <cjson/cJSON.h>

#include "runtime/Log.hpp"
#include "runtime/Result.hpp"
#include "thingmodels/ThingModelHooks.hpp"
#include "thingmodels/ThingModel_Curtain.hpp"
#include "thingmodels/ThingModel_GasValve.hpp"
#include "thingmodels/ThingModel_Scene.hpp"
#include "thingmodels/ThingModel_WaterValve.hpp"
#include "FuzzModelKit.hpp"
#include "zigbee/Attributes.hpp"
#include "zigbee/PrivateCluster.hpp"

namespace {

constexpr uint16_t kShort = 0x1a2b;

using fuzzkit::Require;

std::vector<std::string> gFed;

int32_t Feed(const AttrBatch &batch)
{
    Require(batch.short_addr == kShort && batch.entry_count <= kAttrBatchRecords);
    for (uint8_t i = 0; i < batch.entry_count; ++i)
    {
        const AttrRecord &r = batch.entries[i];
        Require(r.ep == 1 || r.ep == 2);
        gFed.push_back(fuzzkit::RecordText(r));
    }
    return 0;
}
int32_t Snapshot(uint64_t, uint8_t endpoint)
{
    Require(endpoint == 255);
    return 0;
}
int32_t Event(int32_t, ServiceEventPayload) { return 0; }
int32_t Defer(std::function<void()>) { return 0; }

struct Model
{
    const char     *type;
    TmAttrUpdateFn  attr;
    TmOodMsgFn      ood;
    TmSceneActionFn scene;
};
constexpr Model kModels[] = {
    {"curtain", kTM_AttrUpdate_Curtain, kTM_OodMsg_Curtain, kTM_SceneAction_Curtain},
    {"waterValve", kTM_AttrUpdate_WaterValve, kTM_OodMsg_WaterValve, kTM_SceneAction_WaterValve},
    {"scene", kTM_AttrUpdate_Scene, kTM_OodMsg_Scene, kTM_SceneAction_Scene},
    {"gasValve", kTM_AttrUpdate_GasValve, kTM_OodMsg_GasValve, kTM_SceneAction_GasValve},
};
// One product of every variant: plain panel, two-channel panel, motor; the valves;
// battery, three-key and plain scene panels.
constexpr uint32_t kPids[] = {10801, 10821, 10811, 10951, 10901, 10701, 10703, 10799};

LogicDevice Device(const char *type, uint32_t pid) { return fuzzkit::Device(type, pid, kShort); }

// [opcode, channel, count bytes and data as they came]; `absent` fills the rest.
std::vector<std::string> RunOod(TmOodMsgFn slot, const LogicDevice &device, std::span<const uint8_t> in,
                                uint8_t absent)
{
    gFed.clear();
    fuzzkit::RunOodSlot(slot, device, in, absent, kOodOpcodeRefresh);
    return gFed;
}

// "name\0value": the scene action stores nothing, or one byte the device takes.
void RunScene(const Model &model, const LogicDevice &device, std::span<const uint8_t> in)
{
    const std::string text(reinterpret_cast<const char *>(in.data()), in.size());
    const size_t      cut   = text.find('\0');
    const std::string name  = text.substr(0, std::min<size_t>(cut, 40));
    const std::string value = cut == std::string::npos ? "" : text.substr(cut + 1, 20);
    LogicDevice       copy  = device;
    SceneExtField     out;
    const uint8_t     ep = in.empty() ? 1 : in[0];
    Require(model.scene(&copy, name.c_str(), ep, value.c_str(), &out) == kZ3Ok);
    if (out.cluster_id == 0xFFFF)
        return;
    Require(out.length == 1 && out.endpoint == ep);
    if (out.cluster_id == kClusterOnOff)
        Require(out.data[0] <= 1);
    else
        Require(out.cluster_id == kClusterCovering && out.data[0] <= 100);
}

// [ep, cluster hi lo, attribute hi lo, type, value...]: slot 1 answers 0, 3 or -201 and
// writes numbers only.
void RunAttr(const Model &model, const LogicDevice &device, std::span<const uint8_t> in)
{
    if (in.size() < 6)
        return;
    AttrRecord record{};
    record.ep           = in[0];
    record.cluster_id   = static_cast<uint16_t>(in[1] << 8 | in[2]);
    record.attribute_id = static_cast<uint16_t>(in[3] << 8 | in[4]);
    record.type         = in[5];
    memcpy(record.value, in.data() + 6, std::min(in.size() - 6, sizeof record.value));
    LogicDevice copy = device;
    gFed.clear();
    for (int round = 0; round < 2; ++round)
    {
        const int32_t ret = model.attr(&copy, &record, nullptr);
        Require(ret == kZ3Ok || ret == kZ3PropertyChanged || ret == kZ3ErrInvalidArg);
        if (round == 1)
            Require(ret == kZ3Ok); // the same record again changes nothing
    }
    const cJSON *endpoint = nullptr;
    cJSON_ArrayForEach(endpoint, copy.prop.get())
    {
        const cJSON *property = nullptr;
        cJSON_ArrayForEach(property, endpoint)
        {
            Require(cJSON_IsNumber(property) && std::isfinite(property->valuedouble) && property->valuedouble >= 0 &&
                    property->valuedouble <= 65535);
        }
    }
}

int gKind = -1;

} // namespace

int RunActuatorsInput(const uint8_t *data, size_t size)
{
    if (size < 4)
        return 0;
    kLogSetThreshold(12);
    kTM_SetHooks({Feed, Snapshot, Event, Defer});
    const std::span<const uint8_t> in(data + 2, size - 2);
    const int                      kind = gKind >= 0 ? gKind : data[0] % 6;
    // The OOD kinds name their model; the others take it from the second byte, whose
    // rest then picks the product.
    const size_t      pick   = kind < 4 ? data[1] : data[1] / std::size(kModels);
    const Model      &model  = kModels[kind < 4 ? kind : data[1] % std::size(kModels)];
    const LogicDevice device = Device(model.type, kPids[pick % std::size(kPids)]);
    switch (kind)
    {
    case 0:
    case 1:
    case 2:
    case 3:
        Require(RunOod(model.ood, device, in, 0x00) == RunOod(model.ood, device, in, 0xFF));
        break;
    case 4:
        RunScene(model, device, in);
        break;
    default:
        RunAttr(model, device, in);
        break;
    }
    kTM_ResetHooks();
    return 0;
}

#ifndef Z3_FUZZ_REPLAY
extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    gKind = fuzzkit::KindFromEnv("FUZZ_ACTUATORS_KIND", 6);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) { return RunActuatorsInput(data, size); }
#endif
