// Bounded readers for data that enters from outside: the colon-separated fields of a
// coprocessor frame payload, and the bytes those fields carry.
//
//   "0a1b:01:0006:0004:0100ff:3c:f00d"   (short, ep, cluster, byte array, SS, CCCC)
//    PayloadReader r(payload); r.U16(s); r.U8(ep); r.U16(c); r.Bytes(buf, n);
//
// Both readers latch their first error: a read that fails leaves its output untouched
// and the cursor where it was, and every later read fails as well, so a parser can run
// its reads in a row and check ok() once. Nothing is read past the input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

class PayloadReader
{
public:
    explicit PayloadReader(std::string_view payload, char separator = ':');

    // A hex field of 1 to 2, 4, 8 or 16 digits (no sign, no prefix).
    bool U8(uint8_t &out);
    bool U16(uint16_t &out);
    bool U32(uint32_t &out);
    bool U64(uint64_t &out);
    // A decimal field, optionally signed, within int32_t.
    bool Dec(int32_t &out);
    // The raw text of the next field (may be empty).
    bool Text(std::string_view &out);
    // A byte array field: four hex digits of count, then two per byte. The count must
    // match the digits that follow and fit `capacity`. `count` receives the bytes written.
    bool Bytes(uint8_t *out, size_t capacity, size_t &count);
    // A 16-bit array field: four hex digits of count, then four per element.
    bool U16Array(uint16_t *out, size_t capacity, size_t &count);
    // Skips `fields` fields.
    bool Skip(size_t fields = 1);

    // Fields not read yet (a received payload still ends with its SS and CCCC fields).
    size_t FieldsLeft() const;
    bool   ok() const { return error_ == 0; }
    // 0, -906 when a field was missing, -201 when a field was malformed.
    int32_t error() const { return error_; }

private:
    bool Next(std::string_view &field);
    bool Fail(int32_t error);
    bool Hex(uint64_t &out, size_t max_digits);

    std::string_view rest_;
    bool             exhausted_;
    char             separator_;
    int32_t          error_ = 0;
};

class ByteReader
{
public:
    explicit ByteReader(std::span<const uint8_t> bytes) : bytes_(bytes) {}

    bool U8(uint8_t &out);
    bool U16Le(uint16_t &out);
    bool U16Be(uint16_t &out);
    bool U32Le(uint32_t &out);
    bool U32Be(uint32_t &out);
    bool U64Le(uint64_t &out);
    // Copies exactly `count` bytes.
    bool Bytes(uint8_t *out, size_t count);
    // A view of the next `count` bytes (valid while the input is).
    bool View(std::span<const uint8_t> &out, size_t count);
    bool Skip(size_t count);

    size_t Remaining() const { return bytes_.size() - pos_; }
    size_t Position() const { return pos_; }
    bool   ok() const { return ok_; }

private:
    bool Take(size_t count, const uint8_t *&at);

    std::span<const uint8_t> bytes_;
    size_t                   pos_ = 0;
    bool                     ok_  = true;
};

// Hex helpers for texts from outside: exact, no partial reads.
// The value of 1..max_digits hex digits (case-insensitive); false for anything else.
bool kUtilsParseHex(std::string_view text, size_t max_digits, uint64_t &out);
