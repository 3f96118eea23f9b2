// The simulator's own frame encoder and reader.
//
// The simulated coprocessor writes its frames with this small encoder and checks the
// gateway's frames with this reader, never with the gateway's codec: a wrong encoder or
// catalogue on either side then shows up as a mismatch instead of hiding behind a
// decoder that shares its mistake. Golden frames (tests/zcb) keep both honest.
//
//   SimWriter w(kZcbMsg_uLeaveAck);
//   w.U8(0).U16(0x3c4d);
//   w.Finish(0x21)   ->  "<zvsper-uLeaveAck>{00:3c4d:21:xxxx}"
//
// Only the catalogue identifiers (ZcbMsgId) are shared with the gateway: they are the
// names both sides use for the rows; the tags behind them are the simulator's own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace zcbsim {

constexpr uint32_t kNoSuchRow = 78;

// The tag of a catalogue identifier, or "" when there is none.
std::string_view TagOf(uint32_t id);
// The identifier of an exact tag, or kNoSuchRow.
uint32_t IdOf(std::string_view tag);
// CRC-16/MODBUS of the bytes.
uint16_t Crc16(std::string_view bytes);

// Builds one frame: tag, "{", fields each followed by ":", then the sequence number,
// the CRC and "}".
class SimWriter
{
public:
    explicit SimWriter(uint32_t id);

    SimWriter &U8(uint8_t value);
    SimWriter &U16(uint16_t value);
    SimWriter &U32(uint32_t value);
    SimWriter &U64(uint64_t value); // sixteen upper-case digits, as IEEE addresses are written
    SimWriter &Dec(int32_t value);
    SimWriter &Text(std::string_view text);
    SimWriter &Bytes(const uint8_t *bytes, size_t count); // "%04x" count, then "%02x" per byte

    // The whole frame with "SS:" and the CRC; empty when the identifier has no tag.
    std::string Finish(uint8_t seq) const;

private:
    SimWriter &Field(const char *fmt, unsigned long long value);

    std::string tag_;
    std::string body_;
};

// A frame as the simulator read it from the gateway.
struct SimReadFrame
{
    std::string tag;     // up to and including ">"; empty when there is no ">{"
    uint32_t    id;      // kNoSuchRow when the tag is unknown
    std::string payload; // between the braces
    int         seq;     // 0..255, or -1 for a frame without sequence number and CRC
    bool        crc_ok;  // false: the real coprocessor drops it without acknowledgement
};

// Reads one whole frame "<tag>{payload}".
SimReadFrame ReadFrame(std::string_view text);

} // namespace zcbsim
