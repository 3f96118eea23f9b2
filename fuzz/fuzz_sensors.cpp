// libFuzzer target: what sensors and sirens send, through their thing models. The first
// input byte picks the model and the road (an OOD message of a product class, or one
// attribute record), the next ones the product class, the opcode or the record's
// cluster, attribute and type; the rest are the message's or the value's bytes. A
// scene action takes its name and value text from the input. Every record a message
// hands on is fed back through the model's attribute slot, as the gateway does; after
// each input the property cache must hold only finite numbers, batteries from 0 to 100
// and concentrations from 0 below 65535.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <cjson/cJSON.h>

#include "FuzzModelKit.hpp"
#include "runtime/Log.hpp"
#include "runtime/Result.hpp"
#include "thingmodels/ThingModelHooks.hpp"
#include "thingmodels/ThingModel_Environmental.hpp"
#include "thingmodels/ThingModel_IASWD.hpp"
#include "thingmodels/ThingModel_IASZone.hpp"
#include "zigbee/Attributes.hpp"
#include "zigbee/PrivateCluster.hpp"

namespace {

using fuzzkit::Require;

struct Model
{
    const char     *type;
    TmModelSlots    slots;
    const uint32_t *pids;
    size_t          count;
};

constexpr uint32_t kIasPids[] = {10511, 10514, 10521, 10522, 10501, 10502, 10531, 10541, 10551, 10561, 10599};
constexpr uint32_t kEnvPids[] = {10571, 10572, 10581, 10599};
constexpr uint32_t kWdPids[]  = {10601};
const Model        kModels[]  = {
    {"IASsensor", kTM_IASZone, kIasPids, std::size(kIasPids)},
    {"Environmental", kTM_Environmental, kEnvPids, std::size(kEnvPids)},
    {"siren", kTM_IASWD, kWdPids, std::size(kWdPids)},
};

LogicDevice  *gDevice = nullptr;
TmAttrUpdateFn gSlot  = nullptr;

int32_t Feed(const AttrBatch &batch)
{
    Require(batch.entry_count <= kAttrBatchRecords);
    for (uint8_t i = 0; i < batch.entry_count; ++i)
    {
        SnapshotRef out{};
        const int32_t ret = gSlot(gDevice, &batch.entries[i], &out);
        Require(ret == kZ3Ok || ret == kZ3PropertyChanged);
    }
    return 0;
}
int32_t Refresh(uint64_t, uint8_t) { return 0; }

void CheckCache(const cJSON *prop)
{
    if (prop == nullptr)
        return;
    for (const cJSON *ep = prop->child; ep != nullptr; ep = ep->next)
    {
        for (const cJSON *p = ep->child; p != nullptr; p = p->next)
        {
            if (!cJSON_IsNumber(p))
                continue;
            const double v = p->valuedouble;
            Require(std::isfinite(v));
            const std::string name = p->string;
            if (name == "Battery")
                Require(v >= 0 && v <= 100);
            if (name == "CO2" || name == "PM2.5" || name == "HCHO" || name == "Pollution")
                Require(v >= 0 && v < 65535);
            if (name.find("State") != std::string::npos || name == "NoDisturbMode" || name == "ModuleType")
                Require(v == 0 || v == 1);
        }
    }
}

} // namespace

int RunSensorsInput(const uint8_t *data, size_t size)
{
    if (size < 3)
        return 0;
    kLogSetThreshold(12);
    const Model &model = kModels[data[0] % std::size(kModels)];
    const int    road  = (data[0] / std::size(kModels)) % 3;
    LogicDevice  device;
    device.ieee_addr  = 0x00158D0000A1B2C3ULL;
    device.short_addr = 0x1a2b;
    device.product_id = model.pids[data[1] % model.count];
    snprintf(device.strPtype, sizeof device.strPtype, "%s", model.type);
    gDevice = &device;
    gSlot   = model.slots.attr_update;
    TmHooks hooks;
    hooks.feed_attributes  = Feed;
    hooks.refresh_snapshot = Refresh;
    kTM_SetHooks(hooks);

    const uint8_t *rest = data + 2;
    const size_t   left = size - 2;
    if (road == 0)
    {
        // An OOD message: opcode, then the bytes as they came (the count may lie).
        OodMessage message;
        message.opcode   = rest[0];
        message.channel  = 1;
        const size_t n   = std::min(left - 1, sizeof message.data);
        memcpy(message.data, rest + 1, n);
        message.data_len = static_cast<uint8_t>(n);
        AttrBatch  batch = kZSS_NewBatch(device.short_addr);
        OodMessage reply;
        kZ3IgnoreResult(model.slots.ood_msg(&device, &batch, &message, &reply));
    }
    else if (road == 1)
    {
        // Records: cluster, attribute, type, then value bytes, repeated.
        size_t at = 0;
        while (left - at >= 5)
        {
            AttrRecord record{};
            record.ep           = 1;
            record.cluster_id   = static_cast<uint16_t>(rest[at] << 8 | rest[at + 1]);
            record.attribute_id = static_cast<uint16_t>(rest[at + 2] << 8 | rest[at + 3]);
            record.type         = rest[at + 4];
            at += 5;
            const size_t n = std::min<size_t>({left - at, sizeof record.value, 8});
            memcpy(record.value, rest + at, n);
            at += n;
            SnapshotRef out{};
            const int32_t ret = model.slots.attr_update(&device, &record, &out);
            Require(ret == kZ3Ok || ret == kZ3PropertyChanged);
        }
    }
    else
    {
        // A scene action: name and value text split at the first zero byte.
        const std::string text(reinterpret_cast<const char *>(rest), left);
        const size_t      split = text.find('\0');
        const std::string name  = text.substr(0, split);
        const std::string value = split == std::string::npos ? "" : text.substr(split + 1);
        SceneExtField     out;
        Require(model.slots.scene_action(&device, name.c_str(), 1, value.c_str(), &out) == kZ3Ok);
        Require(out.cluster_id == 0xFFFF);
    }
    CheckCache(device.prop.get());
    kTM_ResetHooks();
    gDevice = nullptr;
    return 0;
}

#ifndef Z3_FUZZ_REPLAY
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) { return RunSensorsInput(data, size); }
#endif
