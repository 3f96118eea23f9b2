// libFuzzer target: what climate panels send. The first input byte picks the product
// (one of the seven classes, or none) and the message: a TTS package (status, child
// lock, or another opcode) with a length byte that may lie, the all-in-one's OOD status
// cut anywhere, or a switch-off timer text. Every record a handler hands on goes
// through the model's own attribute update, which may only answer 0 or 3; a timer
// text's code must read back as the text of that code.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "FuzzModelKit.hpp"
#include "runtime/Log.hpp"
#include "runtime/Result.hpp"
#include "thingmodels/ThingModelHooks.hpp"
#include "thingmodels/ThingModel_HVAC.hpp"
#include "zigbee/PrivateCluster.hpp"

namespace {

using fuzzkit::Require;

LogicDevice gDevice;

int32_t Feed(const AttrBatch &batch)
{
    Require(batch.entry_count <= std::size(batch.entries));
    for (uint8_t i = 0; i < batch.entry_count; ++i)
    {
        SnapshotRef   out{};
        const int32_t rc = kTM_AttrUpdate_HVAC(&gDevice, &batch.entries[i], &out);
        Require(rc == kZ3Ok || rc == kZ3PropertyChanged);
    }
    return 0;
}
int32_t Snapshot(uint64_t, uint8_t) { return 0; }
int32_t Defer(std::function<void()>) { return 0; }

constexpr uint32_t kPids[] = {kTM_Pid_HvacTwoModeA[0], kTM_Pid_HvacTwoModeB[0], kTM_Pid_HvacFourModeShort[0],
                              kTM_Pid_HvacStrainer[0], kTM_Pid_HvacFourModeSeq[0], kTM_Pid_HvacSeqFan[0],
                              kTM_Pid_HvacAllInOne[0], 99999};
constexpr uint16_t kOpcodes[] = {0x0108, 0x0109, 0x000A, 0x0100};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    kLogSetThreshold(12);
    kTM_SetHooks({Feed, Snapshot, nullptr, Defer});
    gDevice            = LogicDevice{};
    gDevice.product_id = kPids[data[0] & 7];
    snprintf(gDevice.strPtype, sizeof gDevice.strPtype, "%s", "airConditioning");
    const uint8_t *rest = data + 2;
    const size_t   left = size - 2;
    AttrBatch      batch{};
    switch ((data[0] >> 3) % 3)
    {
    case 0:
    {
        TtsMessage message;
        message.opcode      = kOpcodes[data[1] & 3];
        message.channel     = static_cast<uint8_t>(data[1] >> 2);
        message.length      = left > 0 ? rest[0] : 0; // may announce more than arrived
        message.payload_len = static_cast<uint8_t>(std::min<size_t>(left, kTtsPayloadMax));
        if (left > 0)
            memcpy(message.payload, rest, message.payload_len);
        uint8_t work[kTtsWorkSize];
        kZ3IgnoreResult(kTM_TTSMsg_HVAC(&gDevice, &batch, &message, work));
        break;
    }
    case 1:
    {
        OodMessage message;
        OodMessage reply;
        message.opcode   = data[1] & 1 ? kOodOpcodeStatus : data[1];
        message.channel  = 1;
        message.data_len = static_cast<uint8_t>(std::min<size_t>(left, kOodDataSize));
        memcpy(message.data, rest, message.data_len);
        kZ3IgnoreResult(kTM_OodMsg_HVAC(&gDevice, &batch, &message, &reply));
        break;
    }
    default:
    {
        const std::string text(reinterpret_cast<const char *>(rest), std::min<size_t>(left, 24));
        uint8_t           code = 0;
        if (kTM_HvacTimerCode(text.c_str(), code))
        {
            uint8_t again = 0;
            Require(kTM_HvacTimerCode(kTM_HvacTimerText(code).c_str(), again));
            Require(kTM_HvacTimerText(again) == kTM_HvacTimerText(code));
        }
        break;
    }
    }
    return 0;
}
