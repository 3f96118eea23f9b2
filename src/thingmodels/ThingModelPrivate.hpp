// The private-cluster pieces the models share: the no-disturb property both ways, a
// deferred OOD request, the TTS send, a bounded reader over OOD data and TTS payloads,
// and OOD and TTS handler tables keyed by opcode with their common endings.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "thingmodels/ThingModelService.hpp"
#include "zigbee/PrivateCluster.hpp"

// "NoDisturbMode": set (0xFE, 1000 ms, deferred) and get (status query, 2000 ms; the
// mode is the last data byte the device counted, read only when it was returned; 0 or
// 1 is fed back on `endpoint` and answered; above 1 is no mode: -909, unanswered).
int32_t kTM_NoDisturbSet(TmCall &call, uint8_t endpoint, double value);
int32_t kTM_NoDisturbGet(TmCall &call, uint8_t endpoint, const char *identifier, cJSON *replyData);
// The get of the models whose mode lives on endpoint 1, whatever the identifier says.
int32_t kTM_NoDisturbGetEp1(TmCall &call, uint8_t endpoint, const char *identifier, cJSON *replyData);

// The no-disturb property, ready-made: its attribute, set and get rows.
constexpr TmAttrRow kTM_NoDisturbAttrRow = {kPrivateCluster, kPrivateAttrNoDisturb, "NoDisturbMode", kTM_Value01, 1,
                                            false, {}};
constexpr TmSetRow  kTM_NoDisturbSetRow  = {"NoDisturbMode", 1, kTM_AcceptFlag, kTM_NoDisturbSet};
constexpr TmGetRow  kTM_NoDisturbGetRow  = {"NoDisturbMode", kTM_NoDisturbGetEp1};

// ---- slot 3: private messages ----

// Byte i of the message bytes of an OOD message (after its count), when it arrived.
bool kTM_OodByte(const OodMessage &message, size_t i, uint8_t &out);
// Opcode 0xCD, a refresh: the snapshot of every endpoint is posted. 0.
int32_t kTM_OodRefresh(const LogicDevice *device);
// The end of a status report: the records the model put in `batch` go through
// the attribute update, then the snapshot of every endpoint is posted. The attribute
// update's result.
int32_t kTM_OodStatusDone(const LogicDevice *device, AttrBatch *batch);

// ---- requests ----

// An OOD command whose confirmation comes as `confirm` (its endpoint, cluster,
// attribute and type; the value the device confirms) in the call's pending reply. With
// a pending reply: -907 when it has no room (nothing sent), else the command is sent
// without waiting and the confirmation expected within wait_ms. Without one: sent,
// nothing expected. The send's or the append's result.
int32_t kTM_OodDeferred(TmCall &call, uint8_t channel, uint8_t opcode, std::span<const uint8_t> data,
                        const AttrRecord &confirm, int32_t wait_ms = kTmSetWaitMs);
// A TTS package to the device with the next number of the process's package counter
// (taken atomically, so concurrent sends never share a number). 0, -201 data longer
// than a package holds, or the driver's error.
int32_t kTM_TtsSend(const LogicDevice &device, uint8_t channel, uint16_t opcode, std::span<const uint8_t> data);

// ---- reading what a device sent ----

// A cursor over the bytes of an OOD message or a TTS payload that arrived. A read takes
// bytes only while they are present: one that would go past the end takes nothing,
// leaves its output untouched and latches the error, after which every read fails.
class TmReader
{
public:
    explicit TmReader(std::span<const uint8_t> bytes) : bytes_(bytes) {}
    // The message bytes the count announces, cut to those that arrived.
    static TmReader Of(const OodMessage &message);
    // The payload, cut to the package's buffer.
    static TmReader Of(const TtsMessage &message);

    bool U8(uint8_t &out);
    bool U16(uint16_t &out); // most significant first
    bool U32(uint32_t &out); // most significant first
    bool Skip(size_t count);
    // The next `count` bytes (a count read from the data): all of them when they
    // arrived, else only those that did, with the error latched.
    std::span<const uint8_t> Take(size_t count);
    // Byte `index` from the start, when it arrived; the cursor does not move and no
    // error is latched.
    bool At(size_t index, uint8_t &out) const;

    size_t Size() const { return bytes_.size(); }
    size_t Remaining() const { return ok_ ? bytes_.size() - pos_ : 0; }
    bool   ok() const { return ok_; }

private:
    bool Has(size_t count);

    std::span<const uint8_t> bytes_;
    size_t                   pos_ = 0;
    bool                     ok_  = true;
};

// ---- handler tables ----

struct TmOodContext
{
    LogicDevice      &device;
    AttrBatch        &batch; // records for the attribute update (kTM_OodStatusDone)
    const OodMessage &message;
    OodMessage       *reply; // filled when the handler answers 4
};
struct TmOodHandler
{
    uint8_t opcode;
    int32_t (*handle)(TmOodContext &context);
};
struct TmTtsContext
{
    LogicDevice      &device;
    AttrBatch        &batch;
    const TtsMessage &message;
    uint8_t          *work; // kTtsWorkSize bytes of scratch
};
struct TmTtsHandler
{
    uint16_t opcode;
    int32_t (*handle)(TmTtsContext &context);
};

// A whole slot 3 from a table: the row of the message's opcode handles it; 0 for an
// opcode without a row; -201 without device, batch or message.
int32_t kTM_OodDispatch(std::span<const TmOodHandler> rows, LogicDevice *device, AttrBatch *batch,
                        const OodMessage *message, OodMessage *reply);
// A whole slot 4 from a table, the same way.
int32_t kTM_TtsDispatch(std::span<const TmTtsHandler> rows, LogicDevice *device, AttrBatch *batch,
                        const TtsMessage *message, uint8_t *work);

// The refresh row (opcode 0xCD) every model with OOD messages has.
int32_t kTM_OodRefreshHandler(TmOodContext &context);
constexpr TmOodHandler kTM_OodRefreshRow = {kOodOpcodeRefresh, kTM_OodRefreshHandler};
