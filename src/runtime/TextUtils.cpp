// Text utilities: see TextUtils.hpp.
#include "runtime/TextUtils.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string_view>

namespace {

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

uint64_t HexValue(std::string_view text)
{
    uint64_t value = 0;
    for (char c : text)
        value = (value << 4) | static_cast<uint64_t>(HexDigit(c));
    return value;
}

template <size_t FieldSize> int32_t SplitInto(const char *text, char (*fields)[FieldSize], char separator)
{
    int32_t count = 1;
    size_t  len   = 0;
    fields[0][0]  = '\0';
    for (const char *p = text; *p != '\0'; ++p)
    {
        if (*p == separator)
        {
            if (count == 16)
                return -1;
            fields[count - 1][len] = '\0';
            ++count;
            len                  = 0;
            fields[count - 1][0] = '\0';
            continue;
        }
        if (len + 1 >= FieldSize)
            return -2;
        fields[count - 1][len++] = *p;
        fields[count - 1][len]   = '\0';
    }
    return count;
}

} // namespace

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
    return SplitInto<64>(text, fields, separator);
}

int32_t kUtilsSplitFields384(const char *text, char fields[16][384], char separator)
{
    if (text == nullptr || fields == nullptr || text[0] == '\0')
        return 0;
    return SplitInto<384>(text, fields, separator);
}
