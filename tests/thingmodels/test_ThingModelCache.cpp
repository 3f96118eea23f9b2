// Slot 1 from attribute rows: the converters at their boundaries, and the row options
// (always posted, endpoint fold, bit and divisor, several properties from one record,
// text properties) on a small table of rows, checked against the property cache they
// leave.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "runtime/Json.hpp"
#include "support/ThingModelKit.hpp"
#include "thingmodels/ThingModelCache.hpp"

namespace {

// The cache is rendered unformatted, so each expectation compares exact JSON text, including key
// order.
std::string Text(const cJSON *json)
{
    JsonText text(cJSON_PrintUnformatted(json));
    return text.get();
}

// A converter reads a record's value bytes, most significant first, into a double and answers
// whether it took the value. The cases it refuses are a boolean other than 0 or 1, the signed
// 16-bit 0x8000, and float infinity and NaN. The value is checked only when taken, so a refused
// case makes no claim about what the converter left behind.
TEST(ThingModelCache, ConvertersTakeOnlyTheirValues)
{
    struct Case
    {
        const char          *name;
        TmConvertFn          convert;
        uint8_t              type;
        std::vector<uint8_t> bytes;
        bool                 taken;
        double               value;
    };
    // Traced boundaries: "s16 min valid" shows 0x8001 (-32767) is the lowest value taken, one
    // above the refused 0x8000. "u48" is 2^40 + 2 = 1099511627778. "unsigned by type u24" takes
    // three bytes because of type 0x22 and leaves the fourth byte the record carries.
    const Case cases[] = {
        {"bool 0", kTM_Value01, 0x10, {0x00}, true, 0},
        {"bool 1", kTM_Value01, 0x10, {0x01}, true, 1},
        {"bool 2", kTM_Value01, 0x10, {0x02}, false, 0},
        {"byte ff", kTM_ValueByte, 0x20, {0xFF}, true, 255},
        {"u16", kTM_ValueU16, 0x21, {0x12, 0x34}, true, 0x1234},
        {"s16 -1", kTM_ValueS16, 0x29, {0xFF, 0xFF}, true, -1},
        {"s16 min valid", kTM_ValueS16, 0x29, {0x80, 0x01}, true, -32767},
        {"s16 max", kTM_ValueS16, 0x29, {0x7F, 0xFF}, true, 32767},
        {"s16 invalid", kTM_ValueS16, 0x29, {0x80, 0x00}, false, 0},
        {"u32", kTM_ValueU32, 0x23, {0xFF, 0xFF, 0xFF, 0xFE}, true, 4294967294.0},
        {"u48", kTM_ValueU48, 0x25, {0x01, 0x00, 0x00, 0x00, 0x00, 0x02}, true, 1099511627778.0},
        {"float 21.5", kTM_ValueFloat, 0x39, {0x41, 0xAC, 0x00, 0x00}, true, 21.5},
        {"float -0.25", kTM_ValueFloat, 0x39, {0xBE, 0x80, 0x00, 0x00}, true, -0.25},
        {"float inf", kTM_ValueFloat, 0x39, {0x7F, 0x80, 0x00, 0x00}, false, 0},
        {"float nan", kTM_ValueFloat, 0x39, {0x7F, 0xC0, 0x00, 0x00}, false, 0},
        {"unsigned by type u24", kTM_ValueUnsigned, 0x22, {0x01, 0x02, 0x03, 0xFF}, true, 0x010203},
        {"energy", kTM_ValueEnergy, 0x25, {0, 0, 0, 0, 0x30, 0x39}, true, 12.34},
    };
    for (const Case &c : cases)
    {
        const AttrRecord record = kTest_Record(1, 0, 0, c.type, c.bytes);
        // The seed is a value no case expects, so a converter that answers true without writing
        // fails the check.
        double           value  = -12345;
        EXPECT_EQ(c.convert(record, value), c.taken) << c.name;
        if (c.taken)
        {
            EXPECT_DOUBLE_EQ(value, c.value) << c.name;
        }
    }
}

// A shape picks one bit, counted from the least significant, and then divides; an empty shape,
// with its defaults, takes the whole value. Traced on 266 = 0x010A: bit 1 gives 1, bit 2 gives 0
// and bit 8 gives 1. No bit with a divisor of 10 gives 26.6. Bit 3 is 1, and 1 divided by 4 gives
// 0.25.
TEST(ThingModelCache, ValueShapeTakesABitThenDivides)
{
    const AttrRecord record = kTest_Record(1, 0, 0, 0x21, {0x01, 0x0A}); // 266 = 0b1_0000_1010
    struct Case
    {
        TmValueShape shape;
        double       value;
    };
    const Case cases[] = {
        {{}, 266}, {{1, 0}, 1}, {{2, 0}, 0}, {{8, 0}, 1}, {{-1, 10}, 26.6}, {{3, 4}, 0.25},
    };
    for (const Case &c : cases)
    {
        double value = 0;
        ASSERT_TRUE(kTM_RowValue(kTM_ValueU16, c.shape, record, value));
        EXPECT_DOUBLE_EQ(value, c.value) << int(c.shape.bit) << "/" << c.shape.divide;
    }
    // The shape cannot turn a refusal into a value: the converter's refusal of 0x8000 comes
    // through, and a missing converter is a refusal too.
    double value = 0;
    EXPECT_FALSE(kTM_RowValue(kTM_ValueS16, {}, kTest_Record(1, 0, 0, 0x29, {0x80, 0x00}), value));
    EXPECT_FALSE(kTM_RowValue(nullptr, {}, record, value));
}

// Parts are extra properties written from the same record, each through its own converter and
// shape; here bit 1 of the byte is Fault and bit 2 is Lock.
constexpr TmAttrPart kStatusBits[] = {
    {"Fault", kTM_ValueByte, 1, {1, 0}},
    {"Lock", kTM_ValueByte, 1, {2, 0}},
};
// Rows are matched by cluster and attribute. PowerSwitch folds endpoints 21..23 onto channels
// 1..3, Temperature divides by 100, Alarm is posted on every record, and Running carries the
// status-bit parts above.
constexpr TmAttrRow kRows[]      = {
    {0x0006, 0x0000, "PowerSwitch", kTM_Value01, 1, true, {}, false, {21, 23, 1}},
    {0x0402, 0x0000, "Temperature", kTM_ValueS16, 10, false, {}, false, {}, {-1, 100}},
    {0x0500, 0x0002, "Alarm", kTM_ValueByte, 1, false, {}, true, {}, {0, 0}},
    {0x0201, 0x0029, "Running", kTM_ValueByte, 1, false, {}, false, {}, {}, kStatusBits},
};

// The steps run in order on one device, and each expects the whole cache after it, so every
// expectation carries what earlier steps left. A step returns 3 where the cache changed and 0
// where it did not. out.endpoint names the endpoint the change is posted on, even when nothing
// changed.
TEST(ThingModelCache, RowsFoldPostAlwaysAndWriteSeveralProperties)
{
    struct Step
    {
        AttrRecord  record;
        int32_t     result;
        uint8_t     posted_ep;
        const char *prop; // the cache afterwards
    };
    // Traced: endpoint 22 posts on 2 under "PowerSwitch_2", and the same value then arriving on
    // endpoint 2 is equal, so it returns 0. 0xF830 is -2000, giving -20.00. 0xF82F is -2001,
    // giving -20.01, which equals -20.0 at one decimal, so it returns 0 and the cache keeps -20.
    const Step steps[] = {
        // endpoints 21-23 are channels 1-3; 1-3 and 24 stay as they come
        {kTest_Record(22, 0x0006, 0x0000, 0x10, {1}), 3, 2, R"({"2":{"PowerSwitch_2":1}})"},
        {kTest_Record(2, 0x0006, 0x0000, 0x10, {1}), 0, 2, R"({"2":{"PowerSwitch_2":1}})"},
        {kTest_Record(24, 0x0006, 0x0000, 0x10, {0}), 3, 24, R"({"2":{"PowerSwitch_2":1},"24":{"PowerSwitch_24":0}})"},
        // signed, hundredths compared at one decimal; 0x8000 skipped
        {kTest_Record(1, 0x0402, 0x0000, 0x29, {0xF8, 0x30}), 3, 1,
         R"({"2":{"PowerSwitch_2":1},"24":{"PowerSwitch_24":0},"1":{"Temperature":-20}})"},
        {kTest_Record(1, 0x0402, 0x0000, 0x29, {0xF8, 0x2F}), 0, 1,
         R"({"2":{"PowerSwitch_2":1},"24":{"PowerSwitch_24":0},"1":{"Temperature":-20}})"},
        {kTest_Record(1, 0x0402, 0x0000, 0x29, {0x80, 0x00}), 0, 1,
         R"({"2":{"PowerSwitch_2":1},"24":{"PowerSwitch_24":0},"1":{"Temperature":-20}})"},
    };
    LogicDevice device;
    device.ieee_addr = 0x1122;
    // The cache starts as an empty object, and each property lands under its endpoint's number as
    // a text key.
    device.prop.reset(cJSON_CreateObject());
    for (const Step &s : steps)
    {
        SnapshotRef out;
        EXPECT_EQ(kTM_AttrUpdateByTable("Rows", kRows, &device, &s.record, &out), s.result) << s.prop;
        EXPECT_EQ(out.endpoint, s.posted_ep) << s.prop;
        EXPECT_EQ(Text(device.prop.get()), s.prop);
    }

    // An always-posted row tells every record, equal or not.
    LogicDevice alarm;
    // A separate device keeps the Alarm check out of the cache built above; passing null for out
    // shows the update runs without a snapshot reference.
    alarm.prop.reset(cJSON_CreateObject());
    const AttrRecord zone = kTest_Record(1, 0x0500, 0x0002, 0x19, {0x01});
    // The same record twice: both return 3, because an always-posted row skips the equality test.
    EXPECT_EQ(kTM_AttrUpdateByTable("Rows", kRows, &alarm, &zone, nullptr), 3);
    EXPECT_EQ(kTM_AttrUpdateByTable("Rows", kRows, &alarm, &zone, nullptr), 3);
    EXPECT_EQ(Text(alarm.prop.get()), R"({"1":{"Alarm":1}})");
}

TEST(ThingModelCache, OneRecordWritesEveryPartAndChangesWhenAnyDid)
{
    struct Step
    {
        uint8_t     status;
        int32_t     result;
        const char *prop;
    };
    // Running takes the whole byte. The first 0x00 returns 3 because all three properties are new,
    // and repeating it returns 0. 0x04 sets only Lock (bit 2), and 0x06 adds Fault (bit 1).
    const Step steps[] = {
        {0x00, 3, R"({"1":{"Running":0,"Fault":0,"Lock":0}})"},
        {0x00, 0, R"({"1":{"Running":0,"Fault":0,"Lock":0}})"},
        {0x04, 3, R"({"1":{"Running":4,"Fault":0,"Lock":1}})"},
        {0x06, 3, R"({"1":{"Running":6,"Fault":1,"Lock":1}})"},
        {0x06, 0, R"({"1":{"Running":6,"Fault":1,"Lock":1}})"},
    };
    LogicDevice device;
    device.prop.reset(cJSON_CreateObject());
    for (const Step &s : steps)
    {
        const AttrRecord record = kTest_Record(1, 0x0201, 0x0029, 0x19, {s.status});
        EXPECT_EQ(kTM_AttrUpdateByTable("Rows", kRows, &device, &record, nullptr), s.result) << int(s.status);
        EXPECT_EQ(Text(device.prop.get()), s.prop);
    }
    // A change seen only by a part still counts: the main property stays equal.
    static constexpr TmAttrPart kOnlyBit[] = {{"Bit0", kTM_ValueByte, 1, {0, 0}}};
    // High takes bit 7, which is 0 for both 0x00 and 0x01, so only Bit0 moves between the two
    // updates. The second update must still return 3; the first returns 3 because both properties
    // are new.
    static constexpr TmAttrRow  kMasked[]  = {
        {0x0201, 0x0029, "High", kTM_ValueByte, 1, false, {}, false, {}, {7, 0}, kOnlyBit},
    };
    LogicDevice masked;
    masked.prop.reset(cJSON_CreateObject());
    for (uint8_t v : {0x00, 0x01})
    {
        const AttrRecord record = kTest_Record(1, 0x0201, 0x0029, 0x19, {v});
        EXPECT_EQ(kTM_AttrUpdateByTable("Rows", kMasked, &masked, &record, nullptr), 3) << int(v);
    }
    EXPECT_EQ(Text(masked.prop.get()), R"({"1":{"High":0,"Bit0":1}})");
}

// A character string: its length byte, then its characters.
AttrRecord CharString(uint8_t ep, uint16_t attribute, std::vector<uint8_t> value, uint8_t type = 0x42)
{
    // The cluster is fixed at 0xFCC0 and the type defaults to 0x42; callers pass another type to
    // see it refused.
    return kTest_Record(ep, 0xFCC0, attribute, type, std::move(value));
}

// The reader takes at most the announced length and ignores bytes beyond it, stops early at a NUL,
// and answers false in three cases. These are a length that passes the bytes that came, the length
// byte 0xFF, and a type other than 0x42, such as 0x41.
TEST(ThingModelCache, CharStringTextIsBoundedByItsLengthAndTheRecord)
{
    struct Case
    {
        const char          *name;
        uint8_t              type;
        std::vector<uint8_t> bytes;
        bool                 taken;
        std::string          text;
    };
    // The 64 bytes are one length byte plus 63 characters. Announcing 63 takes them all; the copy
    // announcing 64 with only 63 present is refused.
    std::vector<uint8_t> full(64, 'x'); // the longest a record carries: 63 characters
    full[0] = 63;
    std::vector<uint8_t> cut = full;    // announces one character more than came
    cut[0]                   = 64;
    const Case cases[] = {
        {"two of three", 0x42, {2, 'a', 'b', 'c'}, true, "ab"},
        {"empty", 0x42, {0, 'a'}, true, ""},
        {"stops at NUL", 0x42, {3, 'a', 0, 'b'}, true, "a"},
        {"longest", 0x42, full, true, std::string(63, 'x')},
        {"cut", 0x42, cut, false, ""},
        {"invalid length", 0x42, {0xFF, 'a'}, false, ""},
        {"octet string", 0x41, {1, 'a'}, false, ""},
    };
    for (const Case &c : cases)
    {
        // The seed shows whether a taken case overwrote the text; refused cases are not checked.
        std::string text = "untouched";
        EXPECT_EQ(kTM_TextCharString(kTest_Record(1, 0, 0, c.type, c.bytes), text), c.taken) << c.name;
        if (c.taken)
        {
            EXPECT_EQ(text, c.text) << c.name;
        }
    }
}

// These rows have no number converter and read text through kTM_TextCharString. TimerText folds
// endpoints 21..23 like PowerSwitch and is compared before posting, while Notice is posted on
// every record.
constexpr TmAttrRow kTextRows[] = {
    {0xFCC0, 0x0101, "TimerText", nullptr, 1, true, {}, false, {21, 23, 1}, {}, {}, kTM_TextCharString},
    {0xFCC0, 0x0102, "Notice", nullptr, 1, false, {}, true, {}, {}, {}, kTM_TextCharString},
};

TEST(ThingModelCache, TextRowsWriteTheirTextComparedOrAlways)
{
    struct Step
    {
        AttrRecord  record;
        int32_t     result;
        uint8_t     posted_ep;
        const char *prop; // the cache afterwards
    };
    // Traced: the '!' past length 5 is not read, so "08:30" arrives again, is equal and returns 0.
    // "08:3" is a prefix of the old text yet differs, so it returns 3. Refused records leave the
    // cache alone and return 0, while out.endpoint still reads 2.
    const Step steps[] = {
        // folded and suffixed as a number row
        {CharString(22, 0x0101, {5, '0', '8', ':', '3', '0'}), 3, 2, R"({"2":{"TimerText_2":"08:30"}})"},
        {CharString(2, 0x0101, {5, '0', '8', ':', '3', '0', '!'}), 0, 2, R"({"2":{"TimerText_2":"08:30"}})"},
        // a shorter text the old one starts with is a change
        {CharString(2, 0x0101, {4, '0', '8', ':', '3'}), 3, 2, R"({"2":{"TimerText_2":"08:3"}})"},
        {CharString(2, 0x0101, {0}), 3, 2, R"({"2":{"TimerText_2":""}})"},
        // refused: nothing written, nothing posted
        {CharString(2, 0x0101, {0xFF, 'a'}), 0, 2, R"({"2":{"TimerText_2":""}})"},
        {CharString(2, 0x0101, {70, 'a', 'b'}), 0, 2, R"({"2":{"TimerText_2":""}})"},
        {CharString(2, 0x0101, {1, 'a'}, 0x20), 0, 2, R"({"2":{"TimerText_2":""}})"},
        // always: every text taken is posted, equal or not
        {CharString(1, 0x0102, {2, 'h', 'i'}), 3, 1, R"({"2":{"TimerText_2":""},"1":{"Notice":"hi"}})"},
        {CharString(1, 0x0102, {2, 'h', 'i'}), 3, 1, R"({"2":{"TimerText_2":""},"1":{"Notice":"hi"}})"},
        {CharString(1, 0x0102, {0xFF}), 0, 1, R"({"2":{"TimerText_2":""},"1":{"Notice":"hi"}})"},
    };
    LogicDevice device = kTest_Device("text", 1);
    for (const Step &s : steps)
    {
        SnapshotRef out;
        EXPECT_EQ(kTM_AttrUpdateByTable("Texts", kTextRows, &device, &s.record, &out), s.result) << s.prop;
        EXPECT_EQ(out.endpoint, s.posted_ep) << s.prop;
        EXPECT_EQ(Text(device.prop.get()), s.prop);
    }
    // A number in the cache under the text's name is replaced by the text.
    LogicDevice numbered = kTest_Device("text", 1);
    // A number 5 seeded under "Notice" differs from the text "5", so the update returns 3 and the
    // key now holds a string.
    cJSON_AddNumberToObject(cJSON_AddObjectToObject(numbered.prop.get(), "1"), "Notice", 5);
    const AttrRecord notice = CharString(1, 0x0102, {1, '5'});
    EXPECT_EQ(kTM_AttrUpdateByTable("Texts", kTextRows, &numbered, &notice, nullptr), 3);
    EXPECT_EQ(Text(numbered.prop.get()), R"({"1":{"Notice":"5"}})");
}

} // namespace
