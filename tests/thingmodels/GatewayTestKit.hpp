// What the gateway device tests share: an environment that shows the endpoint of the
// online and offline events ("event 8 ep 3"), a TTS case runner over it (with the
// kit's truncation sweep), the TTS packages the coprocessor got as "opcode payload",
// and a device whose cache is fed back through the model's own slot 1, so a set can be
// followed to the properties it leaves.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <span>
#include <string>
#include <vector>

#include "runtime/Json.hpp"
#include "runtime/Result.hpp"
#include "runtime/Worker.hpp"
#include "SimDeviceRequests.hpp"
#include "support/ModelServiceKit.hpp"
#include "support/ModelTestSystem.hpp"
#include "support/ThingModelKit.hpp"
#include "thingmodels/ThingModel_GatewayCommon.hpp"
#include "thingmodels/ThingModelHooks.hpp"
#include "zigbee/Attributes.hpp"
#include "zigbee/PrivateCluster.hpp"

namespace gwtest {

using devtest::Concat;

constexpr uint64_t kIeee  = 0x00158D0000AC6A7EULL;
constexpr uint16_t kShort = 0x6a7e;

// A device of `type` and `pid` whose cache is `prop` (JSON text; null: empty).
inline LogicDevice Gateway(const char *type, uint32_t pid, const char *prop = nullptr)
{
    LogicDevice device = kTest_Device(type, pid, kIeee, kShort);
    if (prop != nullptr)
        device.prop.reset(cJSON_Parse(prop));
    return device;
}

inline std::string PropText(const LogicDevice &device)
{
    JsonText text(cJSON_PrintUnformatted(device.prop.get()));
    return text ? text.get() : "";
}

// Where fed records go besides the lines: slot 1 of the model on this device.
inline TmAttrUpdateFn gApplySlot   = nullptr;
inline LogicDevice   *gApplyDevice = nullptr;

inline int32_t Feed(const AttrBatch &batch)
{
    for (uint8_t i = 0; i < batch.entry_count && i < std::size(batch.entries); ++i)
    {
        ModelRecorder::Add("feed " + kTest_RecordText(batch.entries[i]));
        if (gApplySlot != nullptr && gApplyDevice != nullptr)
        {
            SnapshotRef out{};
            kZ3IgnoreResult(gApplySlot(gApplyDevice, &batch.entries[i], &out));
        }
    }
    return kZ3Ok;
}

inline int32_t Snapshot(uint64_t, uint8_t endpoint)
{
    ModelRecorder::Add("snapshot " + std::to_string(endpoint));
    return kZ3Ok;
}

inline int32_t Event(int32_t event, ServiceEventPayload payload)
{
    std::string line = "event " + std::to_string(event);
    if (const auto *record = std::get_if<OfflineRecord>(&payload))
    {
        line += " ep " + std::to_string(record->endpoint);
        if (record->ieee_addr != kIeee)
            line += " of another device";
    }
    ModelRecorder::Add(line);
    return kZ3Ok;
}

inline int32_t Defer(std::function<void()> action)
{
    ModelRecorder::Add("defer");
    action();
    return kZ3Ok;
}

// While it lives: the recorder with the hooks above; fed records applied through
// `slot` to `device` when given.
class GwRecorder
{
public:
    explicit GwRecorder(TmAttrUpdateFn slot = nullptr, LogicDevice *device = nullptr)
    {
        gApplySlot   = slot;
        gApplyDevice = device;
        kTM_SetHooks({Feed, Snapshot, Event, Defer});
    }
    ~GwRecorder()
    {
        gApplySlot   = nullptr;
        gApplyDevice = nullptr;
    }
    const std::vector<std::string> &Lines() const { return recorder_.Lines(); }
    void                            Clear() { recorder_.Clear(); }

private:
    ModelRecorder recorder_;
};

// A package of the gateway: the result and the lines handed upward; then every prefix
// of its payload through the truncation sweep.
struct GwTtsCase
{
    const char              *name;
    uint16_t                 opcode;
    std::vector<uint8_t>     payload;
    int32_t                  result;
    std::vector<std::string> lines;
    int                      length = -1; // the length byte, when it lies
};
inline void RunGwTtsCases(TmTtsMsgFn slot, const LogicDevice &device, std::span<const GwTtsCase> cases)
{
    for (const GwTtsCase &c : cases)
    {
        {
            GwRecorder           recorder;
            LogicDevice          copy  = device;
            AttrBatch            batch = kZSS_NewBatch(device.short_addr);
            TtsMessage           in    = kTest_TtsMessage(c.opcode, 1, c.payload, c.payload.size(), 0xFF, c.length);
            std::vector<uint8_t> work(kTtsWorkSize, 0);
            EXPECT_EQ(slot(&copy, &batch, &in, work.data()), c.result) << c.name;
            EXPECT_EQ(recorder.Lines(), c.lines) << c.name;
        }
        if (c.length < 0)
        {
            EXPECT_TRUE(kTest_TtsTruncationSweep(slot, device, c.opcode, c.payload)) << c.name;
        }
    }
}


// An online bitmap of the endpoints given (2..65), as the four words go on the wire.
inline std::vector<uint8_t> Bitmap(std::initializer_list<int> endpoints)
{
    std::vector<uint8_t> bytes(8, 0);
    for (int ep : endpoints)
    {
        const int bit  = ep - 2;
        const int word = bit / 16;
        bytes[2 * word + (bit % 16 >= 8 ? 0 : 1)] |= static_cast<uint8_t>(1u << (bit % 8));
    }
    return bytes;
}

// A gateway's service over the driver and the simulated coprocessor: each case on a
// fresh copy of the device, its request numbers starting at kFirstSequence; the
// packages the coprocessor got, the lines handed upward and, when given, the cache the
// confirmations leave (fed through the model's own slot 1).
class GatewayServiceTest : public ModelServiceTest
{
protected:
    static constexpr uint16_t kFirstSequence = 0x0102;

    struct SetCase
    {
        const char              *method;
        const char              *params;
        int32_t                  result;
        std::vector<std::string> tts;
        std::vector<std::string> lines;
        const char              *prop = nullptr;
    };

    // The device placed, with a twin the simulator answers for; nothing recorded yet.
    void PlaceGateway(const LogicDevice &device)
    {
        Place(device, Twin("generic"));
        sim_.RemoveDevice(twin_.ieee);
        sim_.AddDevice(twin_);
        zcbsim::InstallDeviceRequests(sim_);
        kWorker_RunUntilIdle(2000);
        sim_.ClearReceived();
    }

    // The packages the coprocessor got since the last call.
    std::vector<std::string> SentTts()
    {
        kWorker_RunUntilIdle(2000);
        std::vector<std::string> tts;
        for (const std::string &frame : Sent())
            tts.push_back(kTest_TtsText(frame));
        return tts;
    }

    void RunSets(GwModel model, TmServiceFn service, TmAttrUpdateFn attr, const LogicDevice &device,
                 std::span<const SetCase> cases)
    {
        for (const SetCase &c : cases)
        {
            PlaceGateway(device);
            kTM_GwSetSequence(model, kFirstSequence);
            LogicDevice copy  = device_;
            LogicDevice cache = device_;
            GwRecorder  recorder(attr, &cache);
            JsonPtr     params(cJSON_Parse(c.params != nullptr ? c.params : ""));
            JsonPtr     data(cJSON_CreateObject());
            EXPECT_EQ(service(&copy, c.method, params.get(), data.get(), nullptr), c.result) << c.params;
            EXPECT_EQ(SentTts(), c.tts) << c.params;
            EXPECT_EQ(recorder.Lines(), c.lines) << c.params;
            EXPECT_EQ(kTM_GwSequence(model), kFirstSequence + c.tts.size()) << c.params;
            if (c.prop != nullptr)
            {
                EXPECT_EQ(PropText(cache), c.prop) << c.params;
            }
            JsonText reply(cJSON_PrintUnformatted(data.get()));
            EXPECT_STREQ(reply.get(), "{}") << c.params;
        }
    }
};

} // namespace gwtest
