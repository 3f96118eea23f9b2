// Text utilities for the hexadecimal fields of coprocessor payloads and the stored
// address texts: hex to number and bytes, bytes to hex, field splitting at a separator,
// and the CRC-16/MODBUS that guards every frame.
//
// They live here, below every module, so that the database and the device code read
// their address texts without depending on the frame codec. New parsers of untrusted
// input use the bounded readers of FieldReader.hpp instead; these keep the fixed
// operations and their results for the callers that rely on them. The escaping of text
// from the network for the log lives here as well, below every module that logs it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// CRC-16/MODBUS (reflected 0xA001, initial 0xFFFF, no final XOR); 0xFFFF for length 0
// or no bytes.
uint16_t kUtilsCrc16Modbus(const uint8_t *bytes, size_t length);
// The value of `digits` hex digits, at most 16 (text length rounded up to even when
// digits <= 0). Short text reads as left-padded with zeros, long text from its first
// `digits` characters (only those are read). Characters other than hex digits read as 0.
uint64_t kUtilsHexToInt(const char *text, int32_t digits);
// Two characters per byte; number of bytes written, -1 for a null argument.
int32_t kUtilsHexToBytes(const char *text, uint8_t *out, size_t capacity);
// "%02x" per byte while three characters of capacity remain; returns out.
char *kUtilsBytesToHex(const uint8_t *bytes, size_t count, char *out, size_t capacity);
// Splits at the separator into at most 16 fields of 63 characters: the field count,
// -1 at a 17th field, -2 when a field reaches 64 characters, 0 for a null text.
int32_t kUtilsSplitFields(const char *text, char fields[16][64], char separator);
// The same with fields of 383 characters; 0 for a null or empty text.
int32_t kUtilsSplitFields384(const char *text, char fields[16][384], char separator);

// Text from the network as the log shows it: one line that no terminal or log reader
// takes for anything but characters. Printable ASCII and well-formed UTF-8 stay as
// they are; a backslash is doubled; CR, LF and TAB become \r, \n and \t; every other
// control character (C0, DEL, and the C1 controls written in UTF-8) and every byte that
// is not part of a well-formed UTF-8 character becomes \xHH. The result holds at most
// `max_chars` characters of escaped text (an escape or a character is never split); a
// text cut there ends in "..." beyond them.
constexpr size_t kEscapeDefaultMaxChars = 1024;
std::string kUtilsEscapeText(std::string_view text, size_t max_chars = kEscapeDefaultMaxChars);
