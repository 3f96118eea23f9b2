// Costs of the device paths at the list sizes the gateway allows: lookups and
// attribute updates with 512 listed devices, a joining pass over 512 records, the
// product lookup over a 200-product definition file, and one joined-device event
// through the service event queue.
#include <benchmark/benchmark.h>

#include <string>

#include "devices/DeviceManager.hpp"
#include "runtime/Json.hpp"
#include "runtime/Log.hpp"
#include "zcb/MsgDriver.hpp"
#include "zigbee/Joining.hpp"
#include "zigbee/StandardSupport.hpp"

namespace {

// Builds listed switch number i, with IEEE and short address both offset by i: i = 5 gives short
// address 0x1005. Every device gets the same type, endpoint entry and three gang properties,
// parsed from fixed JSON.
LogicDevice Device(uint16_t i)
{
    LogicDevice d;
    d.ieee_addr  = 0x00158D0000000000ULL + i;
    d.short_addr = static_cast<uint16_t>(0x1000 + i);
    d.endpoint   = 1;
    snprintf(d.strPtype, sizeof d.strPtype, "switch");
    d.eps.reset(cJSON_Parse(R"({"1":{"zid":0,"zone_type":0}})"));
    d.prop.reset(cJSON_Parse(R"({"1":{"PowerSwitch_1":1},"2":{"PowerSwitch_2":0},"3":{"PowerSwitch_3":1}})"));
    return d;
}

// Empties the device list and refills it with Device(0) to Device(n-1), so every benchmark starts
// from exactly n entries with short addresses 0x1000 to 0x1000+n-1.
void ListDevices(int n)
{
    kLogSetThreshold(12);
    kZDM_Reset();
    for (int i = 0; i < n; ++i)
    {
        LogicDevice d = Device(static_cast<uint16_t>(i));
        kZDM_AddOrUpdate(d);
    }
}

void BM_FindByShort(benchmark::State &state)
{
    ListDevices(static_cast<int>(state.range(0)));
    // The short address of the last device added: with 512 devices this is 0x11FF.
    const uint16_t last = static_cast<uint16_t>(0x1000 + state.range(0) - 1);
    DeviceEntry    entry;
    for (auto _ : state)
        benchmark::DoNotOptimize(kZDM_FindByShort(last, &entry));
    // Emptied after timing, so the next benchmark does not inherit these 512 entries.
    kZDM_Reset();
}
BENCHMARK(BM_FindByShort)->Arg(512);

void BM_AttrUpdateBatch(benchmark::State &state)
{
    ListDevices(static_cast<int>(state.range(0)));
    AttrBatch batch{};
    batch.short_addr  = static_cast<uint16_t>(0x1000 + state.range(0) - 1);
    batch.entry_count = 16;
    for (auto _ : state)
    {
        // A fresh payload each pass, because the handler takes it by non-const reference and every
        // pass must see the same input.
        ServiceEventPayload record = batch;
        benchmark::DoNotOptimize(kZDM_HandleServiceEvent(kZssEvent_AttrUpdate, record));
    }
    kZDM_Reset();
}
BENCHMARK(BM_AttrUpdateBatch)->Arg(512);

void BM_JoiningPass(benchmark::State &state)
{
    kLogSetThreshold(12);
    kZSS_Reset();
    const int n = static_cast<int>(state.range(0));
    int       passes = 0;
    for (auto _ : state)
    {
        // Passes 0, 250, 500 and so on refill the joining list with n records, outside the timed
        // part. The timed checks therefore always work on a list that was refilled to n records at
        // a fixed interval, whatever the checks do to it in between.
        if (passes++ % 250 == 0)
        {
            state.PauseTiming();
            kZSS_JoiningClear();
            for (int i = 0; i < n; ++i)
                kZSS_JoiningAdd(static_cast<uint16_t>(0x1000 + i), 0x00158D0000000000ULL + i, 0);
            state.ResumeTiming();
        }
        kZSS_JoiningCheck();
    }
    kZSS_Reset();
}
BENCHMARK(BM_JoiningPass)->Arg(512);

void BM_ProductLookup(benchmark::State &state)
{
    kLogSetThreshold(12);
    JsonPtr   devices(cJSON_CreateArray());
    const int n = static_cast<int>(state.range(0));
    for (int i = 0; i < n; ++i)
    {
        std::string product = R"({"pid":"ZVXX)" + std::to_string(1000 + i) +
                              R"(","b_pid":)" + std::to_string(20000 + i) +
                              R"(,"productType":"switch","type":"ZR","eps":[{"ep":"1:2:3","zid":"0000","zone_type":"0000"}]})";
        cJSON_AddItemToArray(devices.get(), cJSON_Parse(product.c_str()));
    }
    // The model of the last product in the array: with n = 200 this is "ZVXX1199", the pid of the
    // final entry.
    const std::string model = "ZVXX" + std::to_string(1000 + n - 1);
    for (auto _ : state)
    {
        // Built anew on each pass, so every lookup starts from the same record.
        JoiningDevice record = kZSS_NewJoiningDevice(0x1234, 0x00158D0000A1B2C3ULL, 1);
        snprintf(record.model_id, sizeof record.model_id, "%s", model.c_str());
        benchmark::DoNotOptimize(kZSS_ProductLookup(devices.get(), record));
    }
}
BENCHMARK(BM_ProductLookup)->Arg(200);

void BM_JoinedEventThroughTheQueue(benchmark::State &state)
{
    kLogSetThreshold(12);
    kZSS_Reset();
    // The handler only keeps the record's address alive, so the timing covers the queue itself and
    // not any handling work.
    kZSS_SetEventHandler([](int32_t, ServiceEventPayload &record) { benchmark::DoNotOptimize(&record); });
    for (auto _ : state)
    {
        // Each push is paired with one retrieval tick, so the timing covers one event going in and
        // coming out.
        Z3SS_PushEvent(kZssEvent_Joined, Device(7));
        kZSS_EventTetrieveTick();
    }
    kZSS_Reset();
}
BENCHMARK(BM_JoinedEventThroughTheQueue);

} // namespace

BENCHMARK_MAIN();
