// Bounded payload and byte readers: every malformed or missing field is refused
// without moving, and the first error sticks.
#include <cstring>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "runtime/FieldReader.hpp"

namespace {

// The payload is colon-separated text fields and each reader consumes exactly one, so the call
// order must match the field order. Hex is read in either letter case, so "1a2B" gives 0x1a2b.
TEST(PayloadReaderTest, ReadsTypedFieldsInOrder)
{
    PayloadReader r("00:1a2B:01:DEADbeef:00124B0001C0FFEE:-20:0003a1b2c3:0002ffff0006:hello:3c:f00d");
    uint8_t       status = 0xff, ep = 0;
    uint16_t      shrt = 0;
    uint32_t      word = 0;
    uint64_t      ieee = 0;
    int32_t       dec  = 0;
    // A Bytes field starts with a four-hex-digit count, then the data. "0003a1b2c3" gives three
    // bytes, so nbytes is 3 and bytes[2] is 0xc3. The capacity of 8 is only an upper bound.
    uint8_t       bytes[8];
    // U16Array uses the same count-then-data layout: "0002ffff0006" is a count of 2, then 0xffff
    // and 0x0006.
    uint16_t      words[4];
    size_t        nbytes = 0, nwords = 0;
    std::string_view text;
    EXPECT_TRUE(r.U8(status) && r.U16(shrt) && r.U8(ep) && r.U32(word) && r.U64(ieee) && r.Dec(dec) &&
                r.Bytes(bytes, sizeof bytes, nbytes) && r.U16Array(words, 4, nwords) && r.Text(text));
    EXPECT_EQ(0, status);
    EXPECT_EQ(0x1a2b, shrt);
    EXPECT_EQ(1, ep);
    EXPECT_EQ(0xdeadbeefu, word);
    EXPECT_EQ(0x00124B0001C0FFEEULL, ieee);
    EXPECT_EQ(-20, dec);
    ASSERT_EQ(3u, nbytes);
    EXPECT_EQ(0xc3, bytes[2]);
    ASSERT_EQ(2u, nwords);
    EXPECT_EQ(0x0006, words[1]);
    EXPECT_EQ("hello", text);
    // Two fields, "3c" and "f00d", are still unread after the text, and Skip(2) passes over both
    // without parsing them.
    EXPECT_EQ(2u, r.FieldsLeft());
    EXPECT_TRUE(r.Skip(2));
    EXPECT_EQ(0u, r.FieldsLeft());
    // Reading past the last field fails with -906 and leaves the destination unchanged.
    EXPECT_FALSE(r.U8(ep));
    EXPECT_EQ(-906, r.error());
    EXPECT_EQ(1, ep); // untouched
}

TEST(PayloadReaderTest, MalformedFieldsAreRefusedAndTheErrorSticks)
{
    struct Case
    {
        const char *payload;
        int         which; // 0 U8, 1 U16, 2 Bytes(cap 4), 3 Dec, 4 U16Array(cap 2)
    };
    // Each payload holds one bad field. The loop appends ":01" so that a valid field follows it,
    // which lets the test check that the cursor stays on the bad field and that the valid one is
    // refused too.
    const Case cases[] = {
        {"", 0},           // an empty field is no number
        {"123", 0},        // three digits for a byte
        {"0x1f", 1},       // no prefixes
        {"12g4", 1},       // not hex
        {"0003a1b2", 2},   // count says 3, two bytes follow
        {"0005a1b2c3d4e5", 2}, // more than the capacity
        {"000", 2},        // no count
        {"0001zz", 2},     // not hex
        {"12a", 3},        // not decimal
        {"99999999999", 3}, // beyond int32_t
        {"00030001", 4},   // count past the elements
    };
    for (const Case &c : cases)
    {
        const std::string payload = std::string(c.payload) + ":01";
        PayloadReader     r(payload);
        uint8_t       u8  = 7;
        uint16_t      u16 = 7;
        int32_t       dec = 7;
        uint8_t       bytes[4];
        uint16_t      words[2];
        size_t        n  = 99;
        bool          ok = true;
        switch (c.which)
        {
        case 0: ok = r.U8(u8); break;
        case 1: ok = r.U16(u16); break;
        case 2: ok = r.Bytes(bytes, sizeof bytes, n); break;
        case 3: ok = r.Dec(dec); break;
        case 4: ok = r.U16Array(words, 2, n); break;
        }
        // Every case fails with -201 and writes no output, since all outputs stay at their preset
        // 7 or 99. The error latches, so even the good ":01" field can no longer be read.
        EXPECT_FALSE(ok) << c.payload;
        EXPECT_EQ(-201, r.error()) << c.payload;
        EXPECT_EQ(7, u8);
        EXPECT_EQ(7, u16);
        EXPECT_EQ(7, dec);
        EXPECT_EQ(99u, n);
        EXPECT_EQ(2u, r.FieldsLeft()) << "the cursor did not move: " << c.payload;
        EXPECT_FALSE(r.U8(u8)) << "a later read fails too: " << c.payload;
    }
}

TEST(ByteReaderTest, ReadsBothByteOrdersAndNeverPastTheEnd)
{
    // Bytes 34 12 read little-endian and 12 34 read big-endian both give 0x1234. Bytes 78 56 34 12
    // read little-endian give 0x12345678, which leaves only 0xaa.
    const uint8_t data[] = {0x34, 0x12, 0x12, 0x34, 0x78, 0x56, 0x34, 0x12, 0xaa};
    ByteReader    r(data);
    uint16_t      le = 0, be = 0;
    uint32_t      word = 0;
    uint8_t       last = 0;
    EXPECT_TRUE(r.U16Le(le) && r.U16Be(be) && r.U32Le(word));
    EXPECT_EQ(0x1234, le);
    EXPECT_EQ(0x1234, be);
    EXPECT_EQ(0x12345678u, word);
    uint8_t two[2] = {};
    // Asking for two bytes when one is left fails without consuming anything, so Remaining stays
    // 1. The failure latches, so even U8, which would fit, is refused and leaves last at 0.
    EXPECT_FALSE(r.Bytes(two, 2)); // one byte left
    EXPECT_FALSE(r.ok());
    EXPECT_FALSE(r.U8(last)); // latched
    EXPECT_EQ(0, last);
    EXPECT_EQ(1u, r.Remaining());
}

} // namespace
