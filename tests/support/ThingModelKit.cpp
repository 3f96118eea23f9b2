// The thing-model test kit: see ThingModelKit.hpp.
#include "support/ThingModelKit.hpp"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <mutex>
#include <utility>

#include "runtime/Json.hpp"
#include "runtime/Result.hpp"
#include "thingmodels/ThingModelHooks.hpp"
#include "zigbee/Attributes.hpp"
#include "zigbee/PrivateCluster.hpp"

namespace {

std::mutex               gMutex; // the hooks may be called from any worker
// Every line the hooks recorded, in the order they were called, shared by every ModelRecorder.
std::vector<std::string> gLines;

// Goes through ModelRecorder::Add so each hook takes the lock.
void Add(std::string line) { ModelRecorder::Add(std::move(line)); }

// Upper-case hex, two digits a byte: {0x0A, 0xFF} gives "0AFF".
std::string Hex(const uint8_t *bytes, size_t n)
{
    std::string text;
    char        two[3];
    for (size_t i = 0; i < n; ++i)
    {
        snprintf(two, sizeof two, "%02X", bytes[i]);
        text += two;
    }
    return text;
}

int32_t Feed(const AttrBatch &batch)
{
    // Bounded by both the batch's count and the array's capacity, so a count beyond capacity reads
    // nothing past the entries.
    for (uint8_t i = 0; i < batch.entry_count && i < std::size(batch.entries); ++i)
        Add("feed " + kTest_RecordText(batch.entries[i]));
    return 0;
}

int32_t Snapshot(uint64_t ieee_addr, uint8_t endpoint)
{
    char line[48];
    // IEEE address 1 on endpoint 2 gives "snapshot 0000000000000001/2".
    snprintf(line, sizeof line, "snapshot %016llX/%u", static_cast<unsigned long long>(ieee_addr), endpoint);
    Add(line);
    return 0;
}

int32_t Event(int32_t event, ServiceEventPayload payload)
{
    char line[64];
    // Only an alarm record adds its id, status and endpoint; any other payload records just the
    // event number.
    if (const auto *alarm = std::get_if<DeviceEventRecord>(&payload))
        snprintf(line, sizeof line, "event %d alarm %u=%04X ep %u", event, alarm->alarm_id, alarm->alarm_status,
                 alarm->endpoint);
    else
        snprintf(line, sizeof line, "event %d", event);
    Add(line);
    return 0;
}

int32_t Defer(std::function<void()>)
{
    // The function is recorded and never run, so deferred work does not happen within the test.
    Add("defer");
    return 0;
}

} // namespace

std::string kTest_RecordText(const AttrRecord &r)
{
    // A string shows its length byte and the characters it counts.
    size_t size = kZSS_AttrValueSize(r.type, std::span<const uint8_t>(r.value));
    // A size of zero, or one larger than the value buffer, falls back to showing the first 8
    // bytes.
    if (size == 0 || size > sizeof r.value)
        size = 8;
    char head[24];
    // Endpoint 1, cluster 0x0006, attribute 0, type 0x10 with a one-byte value 01 gives
    // "1/0006/0000/10=01".
    snprintf(head, sizeof head, "%u/%04X/%04X/%02X=", r.ep, r.cluster_id, r.attribute_id, r.type);
    return head + Hex(r.value, size);
}

LogicDevice kTest_Device(const char *productType, uint32_t pid, uint64_t ieee, uint16_t short_addr)
{
    // Endpoint 1 and an empty JSON object as properties; the product type is cut to fit its
    // buffer.
    LogicDevice d;
    d.ieee_addr  = ieee;
    d.short_addr = short_addr;
    d.endpoint   = 1;
    d.product_id = pid;
    snprintf(d.strPtype, sizeof d.strPtype, "%s", productType);
    d.prop.reset(cJSON_CreateObject());
    return d;
}

AttrRecord kTest_Record(uint8_t ep, uint16_t cluster, uint16_t attribute, uint8_t type, std::vector<uint8_t> value)
{
    // Value-initialised, so value bytes past the given vector stay zero; longer vectors are cut at
    // the buffer.
    AttrRecord r{};
    r.ep           = ep;
    r.cluster_id   = cluster;
    r.attribute_id = attribute;
    r.type         = type;
    for (size_t i = 0; i < value.size() && i < sizeof r.value; ++i)
        r.value[i] = value[i];
    return r;
}

OodMessage kTest_OodMessage(uint8_t opcode, uint8_t channel, const std::vector<uint8_t> &bytes, size_t arrived,
                            uint8_t absent)
{
    OodMessage m;
    m.opcode  = opcode;
    m.channel = channel;
    // The message is the bytes behind a two-byte big-endian count. For bytes {0x10, 0x20}, arrived
    // 3, absent 0xFF: whole is 00 02 10 20, data holds 00 02 10 then 0xFF to the end, and data_len
    // is 3.
    std::vector<uint8_t> whole = {static_cast<uint8_t>(bytes.size() >> 8), static_cast<uint8_t>(bytes.size())};
    whole.insert(whole.end(), bytes.begin(), bytes.end());
    for (size_t i = 0; i < kOodDataSize; ++i)
        m.data[i] = i < arrived && i < whole.size() ? whole[i] : absent;
    m.data_len = static_cast<uint8_t>(std::min({arrived, whole.size(), kOodDataSize}));
    return m;
}

TtsMessage kTest_TtsMessage(uint16_t opcode, uint8_t channel, const std::vector<uint8_t> &payload, size_t arrived,
                            uint8_t absent, int length)
{
    TtsMessage   m;
    const size_t size = std::min(payload.size(), kTtsPayloadMax);
    // A negative length asks for the payload size plus 6: three payload bytes give 9. payload_len
    // is arrived capped at that size, and every later payload byte holds absent.
    m.length          = static_cast<uint8_t>(length >= 0 ? length : static_cast<int>(size + 6));
    m.channel         = channel;
    m.opcode          = opcode;
    m.payload_len     = static_cast<uint8_t>(std::min(arrived, size));
    for (size_t i = 0; i < kTtsPayloadMax; ++i)
        m.payload[i] = i < m.payload_len ? payload[i] : absent;
    return m;
}

void ModelRecorder::Add(std::string line)
{
    std::lock_guard<std::mutex> lock(gMutex);
    gLines.push_back(std::move(line));
}

// Starts with an empty list and routes the feed, snapshot, event and defer hooks into it.
ModelRecorder::ModelRecorder()
{
    Clear();
    kTM_SetHooks({Feed, Snapshot, Event, Defer});
}

// The hooks go back to their defaults; the recorded lines stay until the next Clear.
ModelRecorder::~ModelRecorder() { kTM_ResetHooks(); }

const std::vector<std::string> &ModelRecorder::Lines() const { return gLines; }

void ModelRecorder::Clear()
{
    std::lock_guard<std::mutex> lock(gMutex);
    gLines.clear();
}

namespace {

// What one run of a handler on a message of which `arrived` bytes came handed upward
// and answered, the bytes that did not come holding `absent`.
using SweepRun = std::function<std::vector<std::string>(size_t arrived, uint8_t absent)>;

// Every prefix of a message of `total` bytes: see kTest_OodTruncationSweep.
::testing::AssertionResult Sweep(const SweepRun &run, size_t total)
{
    // What the whole message hands on: a truncated one may hand on less, never a value
    // the whole message does not carry (a default standing in for an absent byte).
    const std::vector<std::string> whole = run(total, 0x00);
    // Each prefix length from nothing through the whole message, both ends included.
    for (size_t arrived = 0; arrived <= total; ++arrived)
    {
        const std::vector<std::string> low  = run(arrived, 0x00);
        const std::vector<std::string> high = run(arrived, 0x01);
        const std::vector<std::string> ones = run(arrived, 0xFF);
        // Three fills of the missing bytes must give identical results; any difference means the
        // handler read bytes that never arrived.
        if (low != high || low != ones)
        {
            std::string seen;
            for (const auto &set : {low, high, ones})
            {
                seen += "\n  [";
                for (const std::string &line : set)
                    seen += line + "; ";
                seen += "]";
            }
            return ::testing::AssertionFailure() << "with " << arrived << " of " << total
                                                 << " bytes, the absent bytes changed what was handed on:" << seen;
        }
        for (const std::string &line : low)
        {
            // Only feed and event lines carry values; result, reply, snapshot and defer lines may
            // differ from the whole message's.
            const bool value = line.rfind("feed ", 0) == 0 || line.rfind("event ", 0) == 0;
            if (value && std::find(whole.begin(), whole.end(), line) == whole.end())
                return ::testing::AssertionFailure() << "with " << arrived << " of " << total << " bytes, \""
                                                     << line
                                                     << "\" was handed on, which the whole message does not carry";
        }
    }
    // Every prefix handed on the same thing whatever filled the gap, and nothing the whole message
    // lacks.
    return ::testing::AssertionSuccess();
}

} // namespace

::testing::AssertionResult kTest_OodTruncationSweep(TmOodMsgFn handler, const LogicDevice &device, uint8_t opcode,
                                                    const std::vector<uint8_t> &bytes)
{
    ModelRecorder recorder;
    auto          run = [&](size_t arrived, uint8_t absent) {
        // Each run starts with no lines, so one run's output is compared alone.
        recorder.Clear();
        // A copy per run, so no run's changes to the device reach the next.
        LogicDevice copy  = device;
        AttrBatch   batch = kZSS_NewBatch(device.short_addr);
        OodMessage  in    = kTest_OodMessage(opcode, 1, bytes, arrived, absent);
        OodMessage  reply;
        const int32_t ret = handler(&copy, &batch, &in, &reply);
        std::vector<std::string> seen = recorder.Lines();
        seen.push_back("result " + std::to_string(ret));
        // The reply is part of what was handed on only when the handler asked for it to be sent.
        if (ret == kZ3SendPrivateReply)
            seen.push_back("reply " + std::to_string(reply.opcode) + " " + Hex(reply.data, reply.data_len));
        return seen;
    };
    // Two more than the bytes, for the count kTest_OodMessage puts in front.
    return Sweep(run, bytes.size() + 2);
}

::testing::AssertionResult kTest_TtsTruncationSweep(TmTtsMsgFn handler, const LogicDevice &device, uint16_t opcode,
                                                    const std::vector<uint8_t> &payload)
{
    ModelRecorder recorder;
    auto          run = [&](size_t arrived, uint8_t absent) {
        recorder.Clear();
        LogicDevice copy  = device;
        AttrBatch   batch = kZSS_NewBatch(device.short_addr);
        TtsMessage  in    = kTest_TtsMessage(opcode, 1, payload, arrived, absent);
        std::vector<uint8_t> work(kTtsWorkSize, absent); // scratch is no source of values either
        const int32_t            ret  = handler(&copy, &batch, &in, work.data());
        std::vector<std::string> seen = recorder.Lines();
        seen.push_back("result " + std::to_string(ret));
        return seen;
    };
    // Capped as kTest_TtsMessage caps the payload, so no prefix length exceeds what it can hold.
    return Sweep(run, std::min(payload.size(), kTtsPayloadMax));
}

// ---- case runners ----

namespace {

std::string PropText(const LogicDevice &device)
{
    // No properties, or a print that yields nothing, compares as "".
    if (!device.prop)
        return "";
    JsonText text(cJSON_PrintUnformatted(device.prop.get()));
    return text ? text.get() : "";
}

} // namespace

void kTest_RunAttrCases(TmAttrUpdateFn slot, LogicDevice &device, std::span<const AttrCase> cases)
{
    // The same device runs through every case in order, so a case's expected prop is the whole
    // property text after it and the ones before.
    for (const AttrCase &c : cases)
    {
        SnapshotRef out{};
        EXPECT_EQ(slot(&device, &c.record, &out), c.result) << c.prop;
        EXPECT_EQ(PropText(device), c.prop);
        EXPECT_EQ(out.ieee_addr, device.ieee_addr) << c.prop;
        // A case's posted_ep of 0 expects the post on the record's own endpoint.
        EXPECT_EQ(out.endpoint, c.posted_ep != 0 ? c.posted_ep : c.record.ep) << c.prop;
    }
}

void kTest_RunSceneCases(TmSceneActionFn slot, const char *productType, uint8_t endpoint,
                         std::span<const SceneCase> cases)
{
    for (const SceneCase &c : cases)
    {
        // A fresh device per case; a pid of 0 hands the slot no device at all.
        LogicDevice   device = kTest_Device(productType, c.pid);
        SceneExtField out;
        EXPECT_EQ(slot(c.pid != 0 ? &device : nullptr, c.name, endpoint, c.value, &out), 0) << c.name << c.value;
        EXPECT_EQ(out.cluster_id, c.cluster) << c.name << "=" << c.value;
        // Endpoint, length and data are checked only when the case expects a cluster other than
        // 0xFFFF.
        if (c.cluster != 0xFFFF)
        {
            EXPECT_EQ(out.endpoint, endpoint) << c.name << "=" << c.value;
            EXPECT_EQ(out.length, 1) << c.name << "=" << c.value;
            EXPECT_EQ(out.data[0], c.data) << c.name << "=" << c.value;
        }
    }
}

void kTest_RunOodCases(TmOodMsgFn slot, const LogicDevice &device, std::span<const OodCase> cases)
{
    for (const OodCase &c : cases)
    {
        {
            ModelRecorder recorder;
            LogicDevice   copy  = device;
            AttrBatch     batch = kZSS_NewBatch(device.short_addr);
            // The whole message: its bytes plus the two-byte count.
            OodMessage    in    = kTest_OodMessage(c.opcode, c.channel, c.bytes, c.bytes.size() + 2);
            OodMessage    reply;
            EXPECT_EQ(slot(&copy, &batch, &in, &reply), c.result) << c.name;
            EXPECT_EQ(recorder.Lines(), c.lines) << c.name;
        }
        EXPECT_TRUE(kTest_OodTruncationSweep(slot, device, c.opcode, c.bytes)) << c.name;
    }
}

void kTest_RunTtsCases(TmTtsMsgFn slot, const LogicDevice &device, std::span<const TtsCase> cases)
{
    for (const TtsCase &c : cases)
    {
        {
            ModelRecorder        recorder;
            LogicDevice          copy  = device;
            AttrBatch            batch = kZSS_NewBatch(device.short_addr);
            // The whole payload arrived, with a zeroed work area.
            TtsMessage           in    = kTest_TtsMessage(c.opcode, c.channel, c.payload, c.payload.size());
            std::vector<uint8_t> work(kTtsWorkSize, 0);
            EXPECT_EQ(slot(&copy, &batch, &in, work.data()), c.result) << c.name;
            EXPECT_EQ(recorder.Lines(), c.lines) << c.name;
        }
        EXPECT_TRUE(kTest_TtsTruncationSweep(slot, device, c.opcode, c.payload)) << c.name;
    }
}

std::string kTest_TtsText(const std::string &frame)
{
    const std::string tag = "<zvsper-dTTSPackage>{";
    if (frame.rfind(tag, 0) != 0)
        return "? " + frame;
    const size_t colon = frame.find(':');
    // The frame must start with the tag and hold at least six characters from its first colon on.
    if (colon == std::string::npos || frame.size() < colon + 6)
        return "? " + frame;
    std::vector<uint8_t> bytes;
    // Hex pairs are read from the fifth character past the colon until a '}' or ':', or fewer than
    // two characters remain.
    for (size_t i = colon + 5; i + 1 < frame.size() && frame[i] != '}' && frame[i] != ':'; i += 2)
        bytes.push_back(static_cast<uint8_t>(std::stoul(frame.substr(i, 2), nullptr, 16)));
    TtsMessage message;
    if (kZSS_ReadTtsPackage(bytes, message) != kZ3Ok)
        return "? " + frame;
    char text[8];
    // Opcode 0x0102 with payload {0xAA} gives "0102 AA"; anything unreadable comes back as "? "
    // and the frame.
    snprintf(text, sizeof text, "%04X ", message.opcode);
    std::string out = text;
    for (uint8_t i = 0; i < message.payload_len; ++i)
    {
        snprintf(text, sizeof text, "%02X", message.payload[i]);
        out += text;
    }
    return out;
}
