// The escaping of network text for the log: what passes, what is escaped, and the cut
// of a long text, which never splits an escape or a character.
#include <gtest/gtest.h>

#include <string>

#include "runtime/TextUtils.hpp"

namespace {

TEST(EscapeText, ControlCharactersAndBrokenUtf8AreEscaped)
{
    struct Case
    {
        std::string in, out;
    };
    const Case cases[] = {
        {"search_zv_gw|deviceCode=FF;ip=1.2.3.4", "search_zv_gw|deviceCode=FF;ip=1.2.3.4"},
        {"", ""},
        {"a\r\nb\tc", "a\\r\\nb\\tc"},                                          // a forged second line
        {"\x1b[2J\x1b]0;x\x07", "\\x1B[2J\\x1B]0;x\\x07"},                      // terminal controls
        {std::string("nul\0after", 9), "nul\\x00after"},                        // a NUL hides nothing
        {"back\\slash", "back\\\\slash"},                                       // escapes stay unambiguous
        {"\x7f", "\\x7F"},                                                      // DEL
        {"K\xc3\xbc" "che \xe5\xae\xa2\xe5\x8e\x85 \xf0\x9f\x98\x80", "K\xc3\xbc" "che \xe5\xae\xa2\xe5\x8e\x85 \xf0\x9f\x98\x80"}, // UTF-8 stays
        {"\xc2\x9b" "31m", "\\xC2\\x9B31m"},                                    // C1 control (CSI) in UTF-8
        {"\xc2\xa0", "\xc2\xa0"},                                               // the first character after C1
        {"\x80\xbf", "\\x80\\xBF"},                                             // lone continuation bytes
        {"\xc0\xaf", "\\xC0\\xAF"},                                             // overlong "/"
        {"\xed\xa0\x80", "\\xED\\xA0\\x80"},                                    // a surrogate
        {"\xf4\x90\x80\x80", "\\xF4\\x90\\x80\\x80"},                           // past U+10FFFF
        {"\xe5\xae", "\\xE5\\xAE"},                                             // a character cut short
        {"\xff\xfe", "\\xFF\\xFE"},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(c.out, kUtilsEscapeText(c.in));
    }
}

TEST(EscapeText, LongTextIsCutAtAWholePiece)
{
    struct Case
    {
        std::string in;
        size_t      max;
        std::string out;
    };
    const Case cases[] = {
        {"abcdef", 6, "abcdef"},          // exactly fits: no mark
        {"abcdefg", 6, "abcdef..."},
        {"abcd\n", 5, "abcd..."},         // "\n" would need two
        {"abc\x01", 6, "abc..."},         // "\x01" would need four
        {"ab\xe5\xae\xa2", 4, "ab..."},   // a character is kept whole or not at all
        {"ab\xe5\xae\xa2", 5, "ab\xe5\xae\xa2"},
        {"x", 0, "..."},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(c.out, kUtilsEscapeText(c.in, c.max));
    }
    // A datagram of 1024 control bytes is bounded by the default.
    std::string escaped = kUtilsEscapeText(std::string(1024, '\x01'));
    EXPECT_EQ(kEscapeDefaultMaxChars + 3, escaped.size());
    EXPECT_EQ("...", escaped.substr(escaped.size() - 3));
}

} // namespace
