// Text utilities: see TextUtils.hpp.
#include "runtime/TextUtils.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string_view>

namespace {

// Any non-hex character counts as 0, so "1G" reads as 0x10.
int HexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return 0;
}

// Builds the value one nibble at a time, first digit most significant. Beyond 16 digits, the first
// digits are shifted out of the 64-bit value. Example: "1a" gives 0x1A.
uint64_t HexValue(std::string_view text)
{
    uint64_t value = 0;
    for (char c : text)
        value = (value << 4) | static_cast<uint64_t>(HexDigit(c));
    return value;
}

// Fields are counted by separators and kept NUL-terminated as they grow. So "a,,b" gives 3 with an
// empty middle field, and an empty text gives 1 empty field.
template <size_t FieldSize> int32_t SplitInto(const char *text, char (*fields)[FieldSize], char separator)
{
    int32_t count = 1;
    size_t  len   = 0;
    fields[0][0]  = '\0';
    for (const char *p = text; *p != '\0'; ++p)
    {
        if (*p == separator)
        {
            // The 16th separator would open a 17th field. The result is -1, with the first 16
            // fields already filled.
            if (count == 16)
                return -1;
            fields[count - 1][len] = '\0';
            ++count;
            len                  = 0;
            fields[count - 1][0] = '\0';
            continue;
        }
        // The +1 keeps room for the terminator: with FieldSize 64, the 64th character of a field
        // gives -2.
        if (len + 1 >= FieldSize)
            return -2;
        fields[count - 1][len++] = *p;
        fields[count - 1][len]   = '\0';
    }
    return count;
}

// The length of the well-formed UTF-8 character at the start of `text` (2 to 4 bytes),
// or 0 when it is not one: a lone continuation byte, an overlong form, a surrogate, a
// value past U+10FFFF, a character cut short, or a C1 control (U+0080 to U+009F).
size_t Utf8CharLength(std::string_view text)
{
    // Past the end, byte() yields 0, which is never a continuation byte. A character cut short
    // therefore gives 0 instead of a read beyond the text.
    auto byte = [&](size_t i) { return i < text.size() ? static_cast<unsigned char>(text[i]) : 0u; };
    auto cont = [&](size_t i, unsigned lo = 0x80, unsigned hi = 0xBF) { return byte(i) >= lo && byte(i) <= hi; };
    const unsigned lead = byte(0);
    if (lead == 0xC2)
        return cont(1, 0xA0) ? 2 : 0; // C2 80..9F are the C1 controls
    if (lead >= 0xC3 && lead <= 0xDF)
        return cont(1) ? 2 : 0;
    // E0 needs A0 or more to rule out overlong forms, ED stays below A0 to exclude surrogates, F0
    // needs 90 or more, and F4 stops at 8F so that nothing passes U+10FFFF.
    if (lead == 0xE0)
        return cont(1, 0xA0) && cont(2) ? 3 : 0;
    if ((lead >= 0xE1 && lead <= 0xEC) || lead == 0xEE || lead == 0xEF)
        return cont(1) && cont(2) ? 3 : 0;
    if (lead == 0xED)
        return cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;
    if (lead == 0xF0)
        return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
    if (lead >= 0xF1 && lead <= 0xF3)
        return cont(1) && cont(2) && cont(3) ? 4 : 0;
    if (lead == 0xF4)
        return cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
    // Lone continuation bytes 80..BF, the overlong leads C0 and C1, and the leads F5..FF end here.
    return 0;
}

} // namespace

// Each input character becomes one whole piece: itself, a two-character escape, or a
// four-character \xHH. Pieces are appended while they fit within max_chars; the first that does
// not fit ends the output with "...". Example: max_chars 3 and "ab\n" give "ab...", since the
// two-character "\n" would make 4.
std::string kUtilsEscapeText(std::string_view text, size_t max_chars)
{
    std::string out;
    // The extra 3 is for the "..." that a cut appends beyond max_chars.
    out.reserve(std::min(text.size(), max_chars) + 3);
    // Appends one piece, or reports that it no longer fits.
    auto put = [&](std::string_view piece) {
        if (out.size() + piece.size() > max_chars)
            return false;
        out.append(piece);
        return true;
    };
    for (size_t i = 0; i < text.size();)
    {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        char                escaped[5];
        std::string_view    piece;
        size_t              taken = 1;
        if (c == '\\')
            piece = "\\\\";
        else if (c == '\r')
            piece = "\\r";
        else if (c == '\n')
            piece = "\\n";
        else if (c == '\t')
            piece = "\\t";
        else if (c >= 0x20 && c < 0x7F)
            piece = text.substr(i, 1);
        else if (c >= 0x80 && (taken = Utf8CharLength(text.substr(i))) != 0)
            piece = text.substr(i, taken);
        else
        {
            // Utf8CharLength may have left taken at 0, which would keep i from ever advancing.
            taken = 1;
            // Five bytes hold the backslash, the x, two hex digits and the terminator.
            snprintf(escaped, sizeof escaped, "\\x%02X", c);
            piece = escaped;
        }
        if (!put(piece))
        {
            out.append("...");
            break;
        }
        i += taken;
    }
    return out;
}

// Each byte is XORed into the low byte, then the CRC is shifted right eight times, XORing 0xA001
// whenever a 1 is shifted out.
uint16_t kUtilsCrc16Modbus(const uint8_t *bytes, size_t length)
{
    uint16_t crc = 0xFFFF;
    if (bytes == nullptr)
        return crc;
    for (size_t i = 0; i < length; ++i)
    {
        crc ^= bytes[i];
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001) : static_cast<uint16_t>(crc >> 1);
    }
    return crc;
}

uint64_t kUtilsHexToInt(const char *text, int32_t digits)
{
    if (text == nullptr)
        return 0;
    // With a digit count only that many characters are read (no terminator needed).
    size_t len = digits > 0 ? strnlen(text, std::min<size_t>(static_cast<size_t>(digits), 16)) : strlen(text);
    // With digits <= 0, the length rounds up to even: "abc" gives n = 4 and reads as 0xABC. With
    // digits 4, "12345" reads "1234" as 0x1234.
    size_t n   = std::min<size_t>(digits > 0 ? static_cast<size_t>(digits) : (len + 1) / 2 * 2, 16);
    // Shorter text reads as if left-padded with zeros; longer text from its first n digits.
    return HexValue(std::string_view(text, std::min(len, n)));
}

int32_t kUtilsHexToBytes(const char *text, uint8_t *out, size_t capacity)
{
    if (text == nullptr || out == nullptr)
        return -1;
    size_t len     = strlen(text);
    size_t written = 0;
    for (size_t i = 0; i < len && written < capacity; i += 2)
    {
        // An odd trailing character becomes a byte of its own, so "abc" gives 0xAB and 0x0C.
        size_t take    = (i + 1 < len) ? 2 : 1;
        out[written++] = static_cast<uint8_t>(HexValue(std::string_view(text + i, take)));
    }
    return static_cast<int32_t>(written);
}

char *kUtilsBytesToHex(const uint8_t *bytes, size_t count, char *out, size_t capacity)
{
    if (out == nullptr || capacity == 0)
        return out;
    out[0]     = '\0';
    size_t pos = 0;
    // Three characters of room cover two digits plus the terminator snprintf writes, so capacity 5
    // holds two bytes. Null bytes or a count of 0 leave an empty text.
    for (size_t i = 0; bytes != nullptr && i < count && capacity - pos >= 3; ++i)
    {
        snprintf(out + pos, 3, "%02x", bytes[i]);
        pos += 2;
    }
    return out;
}

int32_t kUtilsSplitFields(const char *text, char fields[16][64], char separator)
{
    if (text == nullptr || fields == nullptr)
        return 0;
    // Unlike the 384 variant, an empty text here yields 1 (one empty field), not 0.
    return SplitInto<64>(text, fields, separator);
}

int32_t kUtilsSplitFields384(const char *text, char fields[16][384], char separator)
{
    if (text == nullptr || fields == nullptr || text[0] == '\0')
        return 0;
    return SplitInto<384>(text, fields, separator);
}
