// libFuzzer target: attribute records as devices send them. The first input byte picks
// the form of the walk or the frame handler, the rest is the record bytes (or the
// payload text). Beyond the sanitizers' own checks: every record the walk hands on lies
// inside the input and follows the one before it, a batch never holds more than 16
// records and keeps each value exactly as it arrived, and a handler never forwards a
// batch with more than 16 records.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string_view>

#include "runtime/Log.hpp"
#include "runtime/Result.hpp"
#include "zigbee/Attributes.hpp"
#include "zigbee/StandardSupport.hpp"

namespace {

void Require(bool holds)
{
    if (!holds)
        abort();
}

size_t gForwarded = 0;

void CheckEvent(int32_t event, ServiceEventPayload &payload)
{
    if (event == kZssEvent_AttrUpdate)
    {
        const AttrBatch &batch = std::get<AttrBatch>(payload);
        Require(batch.entry_count >= 1 && batch.entry_count <= 16);
        ++gForwarded;
    }
}

void Prepare()
{
    static bool once = false;
    if (!once)
    {
        kLogSetThreshold(12);
        kZSS_SetEventHandler(CheckEvent);
        once = true;
    }
    kZSS_DuplicateReportClear();
}

void Walk(std::span<const uint8_t> bytes, ZssRecordForm form)
{
    const uint8_t *next  = bytes.data();
    size_t         count = 0;
    int32_t ret = kZSS_WalkRecords(bytes, form, [&](const ZssWalkedRecord &r) {
        ++count;
        if (!r.value.empty())
        {
            Require(r.value.data() >= next);
            Require(r.value.data() + r.value.size() <= bytes.data() + bytes.size());
            next = r.value.data() + r.value.size();
        }
        Require(r.status == 0 || r.value.empty());
    });
    Require(ret == 0 || ret == -201);

    AttrBatch batch{};
    ret = kZSS_ParseRecords(1, 0x0006, bytes, form, batch, form == ZssRecordForm::kReadAnswer);
    Require(ret == 0 || ret == -201 || ret == -907);
    Require(batch.entry_count <= 16 && batch.entry_count <= count);
    Require(ret != -907 || batch.entry_count == 16);
    size_t i = 0;
    kZSS_WalkRecords(bytes, form, [&](const ZssWalkedRecord &r) {
        if (i >= batch.entry_count || r.value.size() > sizeof batch.entries[0].value)
            return;
        if (batch.entries[i].attribute_id != r.attribute_id)
            return; // a record skipped by the batch (oversized value)
        Require(r.value.empty() || memcmp(batch.entries[i].value, r.value.data(), r.value.size()) == 0);
        Require(batch.entries[i].type == r.type && batch.entries[i].status == r.status);
        ++i;
    });
}

} // namespace

int RunAttrWalkInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    Prepare();
    const std::span<const uint8_t> bytes(data + 1, size - 1);
    const std::string_view         payload(reinterpret_cast<const char *>(data + 1), size - 1);
    switch (data[0] % 5)
    {
    case 0:
        Walk(bytes, ZssRecordForm::kReport);
        break;
    case 1:
        Walk(bytes, ZssRecordForm::kReadAnswer);
        break;
    case 2:
        kZ3IgnoreResult(kZSS_HandleAttrReport(payload));
        break;
    case 3:
        kZ3IgnoreResult(kZSS_HandleReadAttrAck(payload));
        break;
    default:
        kZ3IgnoreResult(kZSS_HandleClusterCmdNotify(payload));
        break;
    }
    while (kZSS_EventTetrieveTick() == 1)
    {
    }
    return 0;
}

#ifndef Z3_FUZZ_REPLAY
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) { return RunAttrWalkInput(data, size); }
#endif
