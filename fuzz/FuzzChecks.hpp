// Properties the frame codec must keep for any input, shared by the libFuzzer targets
// (which abort on a broken one) and the corpus replay test (which reports it). A
// compiled library (z3gw_fuzz_checks) that both link.
//
// CheckParse: every frame handed on is a catalogue tag, a payload of 1..383 characters
// without frame ends, found verbatim ("<tag>{payload}") in the input, whose sequence
// number and CRC are the ones written at its end and whose CRC holds; the result counts
// exactly the frames that are not link acknowledgements; the pure decoder hands on the
// same frames as the named parser, and every piece it rejects stands in the input with
// a reason that holds; and parsing "A\nB" dispatches what parsing A and then B does (a
// line end is a hard frame boundary).
//
// CheckUtils: the hex, split and builder utilities against simple reference models,
// and every frame the builders finish parses back to the payload they wrote.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "zcb/ZcbMsg.hpp"

namespace zcbfuzz {

struct SeenFrame
{
    uint32_t    id;
    std::string payload;
    uint16_t    seq;
    uint16_t    crc;
    bool        operator==(const SeenFrame &) const = default;
};

struct ParseRun
{
    std::string_view       input;
    std::vector<SeenFrame> frames;
    std::string            failure;
};

// The dispatch hook that checks each frame against the input in `context` (a ParseRun).
int WatchHook(const ZcbIncomingMsg &msg, void *context);
// Parses `text` with the watching hook; appends what was dispatched to `frames`.
int32_t WatchedParse(std::string_view text, std::vector<SeenFrame> &frames, std::string &failure);

// The empty string when every property held, else the first one that broke.
std::string CheckParse(const uint8_t *data, size_t size);
std::string CheckUtils(const uint8_t *data, size_t size);

// Every log statement is formatted (so its arguments are exercised) and then dropped.
void QuietLog();

} // namespace zcbfuzz
