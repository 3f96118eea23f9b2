// libFuzzer target: private-cluster messages as devices send them. The first input byte
// picks the TTS package reader or one of the two incoming handlers (payload text). A
// package the reader takes must be exactly the package the gateway would build from
// what was read (so its length and CRC held); a refused one leaves the output alone.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string_view>
#include <vector>

#include "runtime/Log.hpp"
#include "runtime/Result.hpp"
#include "zigbee/PrivateCluster.hpp"
#include "zigbee/StandardSupport.hpp"

namespace {

void Require(bool holds)
{
    if (!holds)
        abort();
}

} // namespace

int RunTtsInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    kLogSetThreshold(12);
    const std::span<const uint8_t> bytes(data + 1, size - 1);
    const std::string_view         payload(reinterpret_cast<const char *>(data + 1), size - 1);
    switch (data[0] % 3)
    {
    case 0:
    {
        TtsMessage message;
        message.opcode = 0xA5A5;
        if (kZSS_ReadTtsPackage(bytes, message) != 0)
        {
            Require(message.opcode == 0xA5A5 && message.payload_len == 0);
            break;
        }
        Require(message.length == message.payload_len + 6u);
        const std::vector<uint8_t> rebuilt =
            kZSS_BuildTtsPackage(message.sequence, message.channel, message.opcode,
                                 std::span<const uint8_t>(message.payload, message.payload_len));
        Require(rebuilt.size() == bytes.size() && std::equal(rebuilt.begin(), rebuilt.end(), bytes.begin()));
        break;
    }
    case 1:
        kZ3IgnoreResult(kZSS_HandleTtsPackage(payload));
        break;
    default:
        kZ3IgnoreResult(kZSS_HandleOodCmdReq(payload));
        break;
    }
    while (kZSS_EventTetrieveTick() == 1)
    {
    }
    return 0;
}

#ifndef Z3_FUZZ_REPLAY
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) { return RunTtsInput(data, size); }
#endif
