// Bounded readers: see FieldReader.hpp.
#include "runtime/FieldReader.hpp"

#include <charconv>
#include <cstring>

namespace {

// Maps one character to its value 0..15, and any non-hex character to -1, which every caller
// treats as a rejection.
int HexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Two hex digits at `text` as one byte; false when either is not a digit.
bool HexByte(const char *text, uint8_t &out)
{
    // Reads text[0] and text[1] without a length check, so the caller must guarantee two
    // characters. Bytes does this by checking the field length before its loop.
    int high = HexDigit(text[0]);
    int low  = HexDigit(text[1]);
    if (high < 0 || low < 0)
        return false;
    // For example, "3c" gives high 3 and low 12, which is 0x3c (60).
    out = static_cast<uint8_t>(high << 4 | low);
    return true;
}

} // namespace

bool kUtilsParseHex(std::string_view text, size_t max_digits, uint64_t &out)
{
    // Empty text is rejected, so "" never parses as 0. A max_digits above 16 is refused because a
    // 17th digit would shift bits out of 64.
    if (text.empty() || text.size() > max_digits || max_digits > 16)
        return false;
    uint64_t value = 0;
    for (char c : text)
    {
        int digit = HexDigit(c);
        if (digit < 0)
            return false;
        // For example, "1a" steps 0 to 1 to 0x1a (26). With at most 16 digits, no bit is ever
        // shifted out.
        value = value << 4 | static_cast<uint64_t>(digit);
    }
    // Written only on success, so a failed parse leaves the caller's value as it was.
    out = value;
    return true;
}

// ---- PayloadReader ----

PayloadReader::PayloadReader(std::string_view payload, char separator)
    : rest_(payload)
    , exhausted_(false)
    , separator_(separator)
{
}

// Keeps the first error code; later failures do not overwrite it. It always returns false, so
// callers can write `return Fail(...)`.
bool PayloadReader::Fail(int32_t error)
{
    if (error_ == 0)
        error_ = error;
    return false;
}

bool PayloadReader::Next(std::string_view &field)
{
    // Once an error is latched, every read fails without moving the cursor.
    if (error_ != 0)
        return false;
    // exhausted_ separates "last field taken" from "last field empty". "a:" yields "a", then "",
    // then -906.
    if (exhausted_)
        return Fail(-906);
    // For example, "0a1b:01" cuts at 4, giving field "0a1b" and rest "01". The next call finds no
    // separator, returns "01" and marks the reader exhausted.
    size_t cut = rest_.find(separator_);
    if (cut == std::string_view::npos)
    {
        field      = rest_;
        rest_      = {};
        exhausted_ = true;
    }
    else
    {
        field = rest_.substr(0, cut);
        rest_.remove_prefix(cut + 1);
    }
    return true;
}

bool PayloadReader::Hex(uint64_t &out, size_t max_digits)
{
    // The cursor is saved before Next so that a malformed field is put back rather than consumed.
    // A missing field needs no restore because Next changed nothing.
    std::string_view saved_rest = rest_;
    bool             saved_exh  = exhausted_;
    std::string_view field;
    if (!Next(field))
        return false;
    if (!kUtilsParseHex(field, max_digits, out))
    {
        rest_      = saved_rest;
        exhausted_ = saved_exh;
        return Fail(-201);
    }
    return true;
}

bool PayloadReader::U8(uint8_t &out)
{
    uint64_t value;
    // max_digits of 2 bounds the value to 0xff, so the narrowing cast loses nothing. U16 and U32
    // work the same way with 4 and 8 digits.
    if (!Hex(value, 2))
        return false;
    out = static_cast<uint8_t>(value);
    return true;
}

bool PayloadReader::U16(uint16_t &out)
{
    uint64_t value;
    if (!Hex(value, 4))
        return false;
    out = static_cast<uint16_t>(value);
    return true;
}

bool PayloadReader::U32(uint32_t &out)
{
    uint64_t value;
    if (!Hex(value, 8))
        return false;
    out = static_cast<uint32_t>(value);
    return true;
}

bool PayloadReader::U64(uint64_t &out)
{
    uint64_t value;
    if (!Hex(value, 16))
        return false;
    out = value;
    return true;
}

bool PayloadReader::Dec(int32_t &out)
{
    std::string_view saved_rest = rest_;
    bool             saved_exh  = exhausted_;
    std::string_view field;
    if (!Next(field))
        return false;
    int32_t     value = 0;
    const char *begin = field.data();
    const char *end   = field.data() + field.size();
    // from_chars rejects leading spaces and reports values outside int32_t as an error. The ptr !=
    // end test rejects trailing text such as "12x".
    auto [ptr, ec]    = std::from_chars(begin, end, value, 10);
    if (field.empty() || ec != std::errc() || ptr != end)
    {
        rest_      = saved_rest;
        exhausted_ = saved_exh;
        return Fail(-201);
    }
    out = value;
    return true;
}

// Fails only when no field is left or an error is latched; an empty field is accepted.
bool PayloadReader::Text(std::string_view &out) { return Next(out); }

bool PayloadReader::Bytes(uint8_t *out, size_t capacity, size_t &count)
{
    std::string_view saved_rest = rest_;
    bool             saved_exh  = exhausted_;
    std::string_view field;
    if (!Next(field))
        return false;
    uint64_t n = 0;
    // The length is checked before substr and before the loop, so each HexByte stays inside the
    // field. For example, "0002ab0f" has n=2 and length 4+4=8, giving 0xab and 0x0f.
    if (field.size() < 4 || !kUtilsParseHex(field.substr(0, 4), 4, n) || field.size() != 4 + 2 * n || n > capacity)
    {
        rest_      = saved_rest;
        exhausted_ = saved_exh;
        return Fail(-201);
    }
    for (size_t i = 0; i < n; ++i)
    {
        uint8_t byte;
        if (!HexByte(field.data() + 4 + 2 * i, byte))
        {
            rest_      = saved_rest;
            exhausted_ = saved_exh;
            return Fail(-201);
        }
        // A null out only validates and counts; capacity is still enforced.
        if (out != nullptr)
            out[i] = byte;
    }
    count = static_cast<size_t>(n);
    return true;
}

bool PayloadReader::U16Array(uint16_t *out, size_t capacity, size_t &count)
{
    std::string_view saved_rest = rest_;
    bool             saved_exh  = exhausted_;
    std::string_view field;
    if (!Next(field))
        return false;
    uint64_t n  = 0;
    // Uses the same layout as Bytes with four digits per element. For example, "0001beef" gives
    // one element, 0xbeef.
    bool     ok = field.size() >= 4 && kUtilsParseHex(field.substr(0, 4), 4, n) && field.size() == 4 + 4 * n &&
              n <= capacity;
    for (size_t i = 0; ok && i < n; ++i)
    {
        uint64_t element;
        ok = kUtilsParseHex(field.substr(4 + 4 * i, 4), 4, element);
        if (ok && out != nullptr)
            out[i] = static_cast<uint16_t>(element);
    }
    if (!ok)
    {
        rest_      = saved_rest;
        exhausted_ = saved_exh;
        return Fail(-201);
    }
    count = static_cast<size_t>(n);
    return true;
}

bool PayloadReader::Skip(size_t fields)
{
    // Skip(0) returns true without touching anything. A shortfall restores the cursor, but Next
    // has already latched -906.
    std::string_view saved_rest = rest_;
    bool             saved_exh  = exhausted_;
    for (size_t i = 0; i < fields; ++i)
    {
        std::string_view field;
        if (!Next(field))
        {
            rest_      = saved_rest;
            exhausted_ = saved_exh;
            return false;
        }
    }
    return true;
}

size_t PayloadReader::FieldsLeft() const
{
    // Counts separators plus one. A non-exhausted empty rest still counts 1 because one empty
    // field remains readable, and "01:02" gives 2.
    if (exhausted_)
        return 0;
    size_t n = 1;
    for (char c : rest_)
        n += c == separator_ ? 1 : 0;
    return n;
}

// ---- ByteReader ----

bool ByteReader::Take(size_t count, const uint8_t *&at)
{
    // Comparing against Remaining() rather than pos_ + count avoids overflow. Any failure latches
    // ok_, so every later read fails.
    if (!ok_ || count > Remaining())
    {
        ok_ = false;
        return false;
    }
    // The pointer aliases the input and is valid only while the input lives.
    at = bytes_.data() + pos_;
    pos_ += count;
    return true;
}

bool ByteReader::U8(uint8_t &out)
{
    const uint8_t *at;
    if (!Take(1, at))
        return false;
    out = at[0];
    return true;
}

bool ByteReader::U16Le(uint16_t &out)
{
    const uint8_t *at;
    if (!Take(2, at))
        return false;
    // For example, bytes 34 12 give 0x1234.
    out = static_cast<uint16_t>(at[0] | at[1] << 8);
    return true;
}

bool ByteReader::U16Be(uint16_t &out)
{
    const uint8_t *at;
    if (!Take(2, at))
        return false;
    // For example, bytes 12 34 give 0x1234.
    out = static_cast<uint16_t>(at[0] << 8 | at[1]);
    return true;
}

bool ByteReader::U32Le(uint32_t &out)
{
    const uint8_t *at;
    if (!Take(4, at))
        return false;
    // Each byte is widened to uint32_t before shifting, so at[3] << 24 cannot reach an int's sign
    // bit.
    out = static_cast<uint32_t>(at[0]) | static_cast<uint32_t>(at[1]) << 8 | static_cast<uint32_t>(at[2]) << 16 |
          static_cast<uint32_t>(at[3]) << 24;
    return true;
}

bool ByteReader::U32Be(uint32_t &out)
{
    const uint8_t *at;
    if (!Take(4, at))
        return false;
    out = static_cast<uint32_t>(at[0]) << 24 | static_cast<uint32_t>(at[1]) << 16 | static_cast<uint32_t>(at[2]) << 8 |
          static_cast<uint32_t>(at[3]);
    return true;
}

bool ByteReader::U64Le(uint64_t &out)
{
    const uint8_t *at;
    if (!Take(8, at))
        return false;
    uint64_t value = 0;
    // Walking from byte 7 down makes at[7] the most significant byte; bytes 01 00 00 00 00 00 00
    // 00 give 1.
    for (int i = 7; i >= 0; --i)
        value = value << 8 | at[i];
    out = value;
    return true;
}

bool ByteReader::Bytes(uint8_t *out, size_t count)
{
    const uint8_t *at;
    if (!Take(count, at))
        return false;
    // A zero count skips memcpy, so an empty read with a null out never reaches it.
    if (count > 0)
        memcpy(out, at, count);
    return true;
}

bool ByteReader::View(std::span<const uint8_t> &out, size_t count)
{
    const uint8_t *at;
    if (!Take(count, at))
        return false;
    // The span aliases the input; no bytes are copied.
    out = std::span<const uint8_t>(at, count);
    return true;
}

bool ByteReader::Skip(size_t count)
{
    const uint8_t *at;
    return Take(count, at);
}
