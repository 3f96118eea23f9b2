// Costs of the scene requests on the service station's request thread, at the limits a
// CCU may send: an add/update of 127 actions on listed switches (read, judge each
// action through its thing model, one replacing transaction, the mapping), an execute
// that queues 127 delayed actions, and a ZCL id choice with 128 scenes mapped and the
// removal table full. Real SQLite file in /tmp; no device is talked to.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "devices/Database.hpp"
#include "devices/DeviceManager.hpp"
#include "runtime/Json.hpp"
#include "runtime/Log.hpp"
#include "scenes/LinkageTasks.hpp"
#include "scenes/SceneManager.hpp"

namespace {

constexpr const char *kDbPath  = "/tmp/bench_scenes.db";
constexpr uint64_t    kFirst   = 0x00158D0000000000ULL;
constexpr int         kDevices = 43; // three gangs each: 129 endpoints

void Setup()
{
    kLogSetThreshold(12);
    kZSM_Reset();
    kZDM_Reset();
    std::remove(kDbPath);
    kZDB_Init(kDbPath, 512);
    for (int i = 0; i < kDevices; ++i)
    {
        LogicDevice d;
        d.ieee_addr  = kFirst + static_cast<uint64_t>(i);
        d.short_addr = static_cast<uint16_t>(0x1000 + i);
        d.endpoint   = 1;
        d.product_id = 10301;
        snprintf(d.strPtype, sizeof d.strPtype, "switch");
        d.prop.reset(cJSON_CreateObject());
        kZDM_AddOrUpdate(d);
    }
}

void Teardown()
{
    kZSM_Reset();
    kZDM_Reset();
    kZDB_Deinit();
    std::remove(kDbPath);
}

// 127 actions over the switches' gangs, each with a delay when `delayed`.
ThingMessage SceneRequest(bool delayed)
{
    std::string actions;
    for (int i = 0; i < kZsmActionMax; ++i)
    {
        char one[200];
        snprintf(one, sizeof one,
                 R"(%s{"deviceCode":"%016llX","epNum":%d,"propertyName":"PowerSwitch_%d","propertyValue":%d,"delay":%d})",
                 i == 0 ? "" : ",", static_cast<unsigned long long>(kFirst + static_cast<uint64_t>(i / 3)), i % 3 + 1,
                 i % 3 + 1, i % 2, delayed ? 5 : 0);
        actions += one;
    }
    ThingMessage message;
    message.params.reset(cJSON_Parse((R"({"sceneId":"bench","actions":[)" + actions + "]}").c_str()));
    return message;
}

void BM_AddScene127(benchmark::State &state)
{
    Setup();
    const ThingMessage message = SceneRequest(false);
    JsonPtr            data(cJSON_CreateObject());
    for (auto _ : state)
        benchmark::DoNotOptimize(kZSM_AddScene(&message, data.get()));
    Teardown();
}
BENCHMARK(BM_AddScene127)->Unit(benchmark::kMicrosecond);

void BM_ExecuteScene127Delayed(benchmark::State &state)
{
    Setup();
    const ThingMessage add = SceneRequest(true);
    JsonPtr            data(cJSON_CreateObject());
    kZSM_AddScene(&add, data.get());
    ThingMessage execute;
    execute.params.reset(cJSON_Parse(R"({"sceneId":"bench"})"));
    for (auto _ : state)
    {
        benchmark::DoNotOptimize(kZSM_ExecuteScene(&execute, data.get()));
        state.PauseTiming();
        kZSM_Stop(); // empties the delayed-action list (no worker runs)
        state.ResumeTiming();
    }
    Teardown();
}
BENCHMARK(BM_ExecuteScene127Delayed)->Unit(benchmark::kMicrosecond);

void BM_AllocZclIdFullTables(benchmark::State &state)
{
    Setup();
    SceneRecord record;
    record.actions[0] = SceneAction{0, kFirst, 1, "PowerSwitch_1", "1", 0, kZsmPerformStore};
    for (int i = 0; i < kZsmSceneMapMax; ++i)
    {
        snprintf(record.scene_id, sizeof record.scene_id, "s%d", i);
        record.zcl_scene_id = i % 2 == 0 ? kZSM_AllocInterSceneId(record.scene_id) : 0;
        kZSM_UpdateSceneMapping(record);
    }
    for (int i = 0; i < kZsmRemovalTableSize; ++i)
        kZSM_QueueSceneRemoval(kFirst + static_cast<uint64_t>(i), 1, static_cast<uint8_t>(i % 128 + 1));
    for (auto _ : state)
        benchmark::DoNotOptimize(kZSM_AllocInterSceneId("another"));
    Teardown();
}
BENCHMARK(BM_AllocZclIdFullTables);

} // namespace

BENCHMARK_MAIN();
