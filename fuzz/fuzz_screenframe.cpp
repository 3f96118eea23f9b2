// libFuzzer target: the wall screen link's byte stream, cut into reads as the input's
// first bytes say, and each frame's arguments as an identity answer.
//
// Properties, for any bytes and any cutting:
//   - every frame handed out encodes back to bytes found in the stream (the checksum
//     held and L counted what followed it);
//   - the bytes kept between reads stay below one frame's worth;
//   - the frames counted are the frames handed out;
//   - an accepted identity lists only endpoints 1..255 once each and a 12-bit version.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "thingmodels/ThingModel_VirtualDevice.hpp"

namespace {

void Require(bool holds, const char *what)
{
    if (!holds)
    {
        fprintf(stderr, "screen stream property broken: %s\n", what);
        abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    // Byte 0 seeds the read sizes (1..64 bytes, or everything at once for 0).
    const uint8_t seed  = data[0];
    const uint8_t *body = data + 1;
    const size_t   n    = size - 1;

    ScreenStream stream;
    uint64_t     handed = 0;
    size_t       pos    = 0;
    uint32_t     state  = seed;
    while (pos < n)
    {
        size_t chunk = n - pos;
        if (seed != 0)
        {
            state = state * 1103515245u + 12345u;
            chunk = std::min<size_t>(chunk, 1 + (state >> 16) % 64);
        }
        stream.Feed({body + pos, chunk}, [&](const ScreenFrame &frame) {
            ++handed;
            std::vector<uint8_t> bytes;
            Require(kTM_ScreenEncode(frame, bytes) == 0, "a frame handed out does not encode");
            Require(std::search(body, body + n, bytes.begin(), bytes.end()) != body + n,
                    "a frame handed out is not in the stream");
            ScreenIdentity identity;
            if (kTM_ScreenParseIdentity(frame.args, identity) == 0)
            {
                Require(identity.version <= 0xFFF, "version");
                for (size_t i = 0; i < identity.endpoints.size(); ++i)
                {
                    Require(identity.endpoints[i] != 0, "endpoint 0");
                    for (size_t j = i + 1; j < identity.endpoints.size(); ++j)
                        Require(identity.endpoints[i] != identity.endpoints[j], "endpoint twice");
                }
            }
        });
        Require(stream.Pending() < kScreenFrameMax, "bytes kept beyond one frame");
        pos += chunk;
    }
    Require(stream.Counts().frames == handed, "frames counted and handed out differ");
    return 0;
}
