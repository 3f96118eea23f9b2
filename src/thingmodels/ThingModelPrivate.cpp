// Private-cluster helpers of the models: see ThingModelPrivate.hpp.
#include "thingmodels/ThingModelPrivate.hpp"

#include "runtime/Log.hpp"
#include "thingmodels/ThingModelHooks.hpp"
#include "runtime/Result.hpp"
#include "zigbee/Attributes.hpp"
#include "zigbee/PrivateCluster.hpp"

#include <algorithm>

int32_t kTM_NoDisturbSet(TmCall &call, uint8_t /*endpoint*/, double value)
{
    // Any nonzero value sets the flag to 1. The endpoint is ignored, and `call.pending` is passed
    // so the reply can be tracked.
    return kZSS_OodSetFlag(call.device->short_addr, value != 0 ? 1 : 0, kTmSetWaitMs, true, nullptr, call.pending);
}

int32_t kTM_NoDisturbGet(TmCall &call, uint8_t endpoint, const char *identifier, cJSON *replyData)
{
    // The buffer holds two count bytes followed by up to kOodDataSize bytes of data.
    uint8_t data[2 + kOodDataSize];
    size_t  got = 0;
    int32_t ret = kZSS_OodGet(call.device->short_addr, data, sizeof data, &got, kTmReadWaitMs);
    if (ret != kZ3Ok)
        return ret;
    // The count is big-endian in the first two bytes. Example: got 5 and data {0, 3, x, y, 1} give
    // count 3, and 2 + 3 ≤ 5, so the mode is data[4] = 1. A count of 0, or one larger than what
    // arrived, is refused.
    const size_t count = got >= 2 ? static_cast<size_t>(data[0] << 8 | data[1]) : 0;
    if (count == 0 || 2 + count > got)
    {
        Z3LOG(9, "status of %04x counts %zu bytes, %zu came!!\r\n", call.device->short_addr, count,
              got >= 2 ? got - 2 : 0);
        return kZ3ErrThread;
    }
    const uint8_t mode = data[2 + count - 1];
    if (mode > 1)
    {
        Z3LOG(8, "status of %04x carries no no-disturb mode(%u)\r\n", call.device->short_addr, mode);
        return kZ3ErrThread;
    }
    // The mode goes through the normal attribute road, so the property cache and posts follow. The
    // reply still carries the mode whatever the feed returns.
    AttrBatch batch = kZSS_NewBatch(call.device->short_addr);
    kZ3IgnoreResult(kZSS_AttrAppendValue(batch, endpoint, kPrivateCluster, kPrivateAttrNoDisturb, kZclUint8, mode));
    kZ3IgnoreResult(kTM_FeedAttributes(batch));
    cJSON_AddNumberToObject(replyData, identifier, mode);
    return kZ3Ok;
}

int32_t kTM_NoDisturbGetEp1(TmCall &call, uint8_t, const char *identifier, cJSON *replyData)
{
    // This variant always reads into endpoint 1, whatever endpoint it is called with.
    return kTM_NoDisturbGet(call, 1, identifier, replyData);
}

bool kTM_OodByte(const OodMessage &message, size_t i, uint8_t &out) { return TmReader::Of(message).At(i, out); }

int32_t kTM_OodRefresh(const LogicDevice *device)
{
    return kTM_RefreshSnapshot(device->ieee_addr, 255);
}

int32_t kTM_OodStatusDone(const LogicDevice *device, AttrBatch *batch)
{
    // The feed's result is returned. The snapshot of every endpoint (255) is refreshed in either
    // case.
    int32_t ret = kTM_FeedAttributes(*batch);
    kZ3IgnoreResult(kTM_RefreshSnapshot(device->ieee_addr, 255)); // always 0
    return ret;
}

// ---- requests ----

int32_t kTM_OodDeferred(TmCall &call, uint8_t channel, uint8_t opcode, std::span<const uint8_t> data,
                        const AttrRecord &confirm, int32_t wait_ms)
{
    PendingReply *pending = call.pending;
    // A full table is refused before anything is sent, so no command goes out whose reply could
    // not be recorded.
    if (pending != nullptr && pending->entry_count >= kPendingReplyEntries)
        return kZ3ErrTableFull;
    char    answer[kZcbDriAnswerSize] = {};
    uint8_t seq                       = kZcbNoSeq;
    // Without `pending` there is no answer buffer and the wait is 0. With it, the returned
    // sequence number is recorded together with the record to confirm.
    int32_t ret = kZSS_OodCmd(call.device->short_addr, kOodAnyId, channel, opcode, data, &seq,
                              pending != nullptr ? answer : nullptr, pending != nullptr ? wait_ms : 0,
                              pending != nullptr);
    if (ret != kZ3Ok || pending == nullptr)
        return ret;
    return kZSS_PendingAppend(*pending, wait_ms, seq, confirm);
}

int32_t kTM_TtsSend(const LogicDevice &device, uint8_t channel, uint16_t opcode, std::span<const uint8_t> data)
{
    return kZSS_TtsSend(device.short_addr, channel, opcode, data, kTmSetWaitMs);
}

// ---- the reader ----

TmReader TmReader::Of(const OodMessage &message) { return TmReader(kTM_OodData(message)); }

TmReader TmReader::Of(const TtsMessage &message)
{
    // The length is clamped to the payload array, so a larger payload_len cannot make the reader
    // reach beyond it.
    return TmReader(std::span<const uint8_t>(message.payload, std::min<size_t>(message.payload_len,
                                                                               sizeof message.payload)));
}

bool TmReader::Has(size_t count)
{
    // A failure is sticky: once a read falls short, every later Has fails. Comparing against size
    // - pos_ avoids overflowing pos_ + count, and pos_ never exceeds the size.
    if (ok_ && count <= bytes_.size() - pos_)
        return true;
    ok_ = false;
    return false;
}

bool TmReader::U8(uint8_t &out)
{
    if (!Has(1))
        return false;
    out = bytes_[pos_++];
    return true;
}

bool TmReader::U16(uint16_t &out)
{
    if (!Has(2))
        return false;
    // The two bytes are read big-endian.
    out = static_cast<uint16_t>(bytes_[pos_] << 8 | bytes_[pos_ + 1]);
    pos_ += 2;
    return true;
}

bool TmReader::U32(uint32_t &out)
{
    if (!Has(4))
        return false;
    uint32_t value = 0;
    for (size_t i = 0; i < 4; ++i)
        value = value << 8 | bytes_[pos_ + i];
    out = value;
    pos_ += 4;
    return true;
}

bool TmReader::Skip(size_t count)
{
    if (!Has(count))
        return false;
    pos_ += count;
    return true;
}

std::span<const uint8_t> TmReader::Take(size_t count)
{
    if (!ok_)
        return {};
    // A short Take returns the bytes that remain and marks the reader failed, so the caller must
    // check it.
    const size_t n    = std::min(count, bytes_.size() - pos_);
    auto         part = bytes_.subspan(pos_, n);
    pos_ += n;
    if (n < count)
        ok_ = false;
    return part;
}

bool TmReader::At(size_t index, uint8_t &out) const
{
    // At reads an absolute index and uses neither the position nor the failure flag.
    if (index >= bytes_.size())
        return false;
    out = bytes_[index];
    return true;
}

// ---- handler tables ----

int32_t kTM_OodDispatch(std::span<const TmOodHandler> rows, LogicDevice *device, AttrBatch *batch,
                        const OodMessage *message, OodMessage *reply)
{
    if (device == nullptr || batch == nullptr || message == nullptr)
        return kZ3ErrInvalidArg;
    for (const TmOodHandler &row : rows)
    {
        // The first row with the message's opcode handles it. An opcode with no row returns kZ3Ok
        // and does nothing.
        if (row.opcode == message->opcode)
        {
            TmOodContext context{*device, *batch, *message, reply};
            return row.handle(context);
        }
    }
    return kZ3Ok;
}

int32_t kTM_TtsDispatch(std::span<const TmTtsHandler> rows, LogicDevice *device, AttrBatch *batch,
                        const TtsMessage *message, uint8_t *work)
{
    if (device == nullptr || batch == nullptr || message == nullptr)
        return kZ3ErrInvalidArg;
    for (const TmTtsHandler &row : rows)
    {
        // Dispatch works the same way as for OOD messages, and `work` is passed through to the
        // handler unchanged.
        if (row.opcode == message->opcode)
        {
            TmTtsContext context{*device, *batch, *message, work};
            return row.handle(context);
        }
    }
    return kZ3Ok;
}

// This is a table handler that re-posts the snapshot of every endpoint of the device.
int32_t kTM_OodRefreshHandler(TmOodContext &context) { return kTM_OodRefresh(&context.device); }
