// The simulator kit: TTS packages (golden bytes, round trips, every prefix and every
// corrupt byte), the private opcodes answered as a test asks, what a device sends over
// the private cluster by itself, the handlers over held attributes (On/Off, level,
// colour, window covering, warning, writes) each followed by a report, and a family
// that registers itself from this file. Requests go through the gateway's own message
// driver, on driven time, in process.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "SimCommands.hpp"
#include "SimControl.hpp"
#include "SimHeld.hpp"
#include "runtime/Clock.hpp"
#include "support/SystemFixture.hpp"
#include "support/TestSupport.hpp"
#include "zcb/MsgDriver.hpp"
#include "zcb/ZcbMsg.hpp"

namespace {

using namespace zcbsim;

// ---- a family of this file: a light, a curtain and a siren in one device ----

void MakeKitDevice(SimDevice &d)
{
    // The product type is the name the fixture, FindFamily and JoinFamily look this family up by,
    // and the model string is the one a joined device reports (JoinFamily test below).
    Profile(d, "kit-test", "ZVKT0001", kRouter, kCapRouter, kPowerMains);
    // Only endpoint 1 exists, so the requests aimed at endpoint 2 further down find no held
    // attribute and come back with status 86.
    d.endpoints  = {Ep(1, 0x0102, {0x0000, 0x0006, 0x0008, 0x0102, 0x0300, 0x0502})};
    d.state      = HeldState{};
    // Ten held values, the count the join test checks. The 0xFCC0 entries 1001, 1002 and 1003 are
    // where a warning command lands and what its report carries. The covering value 50 is what a
    // fresh fixture reads back as 0x32.
    d.attributes = {
        Value(1, 0x0006, 0x0000, zcl::kTypeBoolean, 0, 1),  Value(1, 0x0006, 0x4001, zcl::kTypeUint16, 100, 2),
        Value(1, 0x0008, 0x0000, zcl::kTypeUint8, 10, 1),   Value(1, 0x0300, 0x0000, zcl::kTypeUint8, 0, 1),
        Value(1, 0x0300, 0x0001, zcl::kTypeUint8, 0, 1),    Value(1, 0x0300, 0x0007, zcl::kTypeUint16, 250, 2),
        Value(1, 0x0102, 0x0008, zcl::kTypeUint8, 50, 1),   Value(1, 0xFCC0, 0x1001, zcl::kTypeEnum8, 0, 1),
        Value(1, 0xFCC0, 0x1002, zcl::kTypeUint8, 3, 1),    Value(1, 0xFCC0, 0x1003, zcl::kTypeUint16, 180, 2),
    };
}

// Opcode 0x15 on channels 1 to 3: answered [00 channel first-byte].
void Echo(ZcbSim &, const SimDevice &, uint8_t channel, std::span<const uint8_t> data, std::vector<uint8_t> &reply)
{
    // Worked case from the private-opcode test: data [aa] on channel 2 yields [00 02 aa], seen
    // there as length 0003 then 0002aa. Empty data puts 0xEE in the third place instead of reading
    // past the span.
    reply = {priv::kAccepted, channel, data.empty() ? uint8_t{0xEE} : data[0]};
}

// TTS opcode 0x0200: answered [14 0a 5a channel].
void Settings(ZcbSim &, const SimDevice &, uint8_t channel, std::span<const uint8_t>, std::vector<uint8_t> &reply)
{
    // Three fixed bytes, then the channel the package came in on. A package on channel 3 is
    // answered with data 14 0a 5a 03.
    reply = {0x14, 0x0A, 0x5A, channel};
}

// The request messages this family handles, each paired with the handler that builds the device's
// answer.
constexpr SimCommand kKitCommands[] = {
    {kZcbMsg_dClusterCmdReq, HeldCommand},
    {kZcbMsg_dWriteAttrReq, WriteAttributes},
    {kZcbMsg_dOodCmdReq, PrivateCommand},
    {kZcbMsg_dTTSPackage, TtsCommand},
};
// Only opcode 0x0200 has a row, so the TTS test's package with opcode 0x0300 draws no package
// back.
constexpr SimTtsRow kKitTts[] = {{0x0200, Settings}};
// The clusters whose commands change held attributes. A command for any other cluster, such as
// 0x0001 in the held-attribute test, gets no answer at all.
constexpr std::span<const SimEffect> kKitEffects[] = {kOnOffEffects, kLevelEffects, kColourEffects, kCoveringEffects,
                                                      kWarningEffects};
// Cluster 0x0006 attribute 0x4001 is writable up to 6000. The write test shows 600 (0x0258)
// accepted and 6001 (0x1771) refused with 87.
constexpr SimWritable kKitWritable[] = {{0x0006, 0x4001, 6000}};
// With ood_channels at 3, opcode 0x15 answers on channels 1 to 3. On channel 4 the answer's data
// is the single status byte 01 rather than the echo.
constexpr SimOodRow   kKitPrivate[]  = {{0x15, Echo}};

constexpr SimFamily kKitFamily = {
    .product_type = "kit-test",
    .summary      = "a family of the kit's tests",
    .rank         = 1000,
    .make         = MakeKitDevice,
    .commands     = kKitCommands,
    .ood          = kKitPrivate,
    .ood_channels = 3,
    .tts          = kKitTts,
    .effects      = kKitEffects,
    .writable     = kKitWritable,
};
// Constructing this object at static initialisation adds the family to the registry, which is how
// FindFamily and Families see it without any call from the tests.
const SimFamilyRegistration kKitRegistered{kKitFamily};

// Registered under a product type already taken (after the first, in this file's
// order): left out.
constexpr SimFamily kImpostor = {.product_type = "kit-test", .summary = "not the kit's", .rank = 1,
                                 .make = MakeKitDevice};
// The test expects FindFamily("kit-test") to still return kKitFamily with rank 1000, and kit-test
// to appear once in Families(), so this second registration must not replace or join the first.
const SimFamilyRegistration kImpostorRegistered{kImpostor};

// ---- the gateway's side ----

constexpr uint64_t kKitIeee    = 0x00158D00000C0DE1ULL;
// Address of the "switch3" device the fixture adds at short 0x1A2B; the private-opcode cases that
// read no_disturb go to it.
constexpr uint64_t kSwitchIeee = 0x00158D0000A1B2C3ULL;

// Hex text to bytes, with spaces ignored: "4455 06" gives 44 55 06. The loop needs two digits per
// step, so a trailing odd digit is dropped, and a non-hex pair makes std::stoul throw.
std::vector<uint8_t> Bytes(std::string hex)
{
    std::erase(hex, ' ');
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// Each test starts with two devices in sim_: the kit device at short 0x0C0D and a switch3 at
// 0x1A2B. The tests drive them through the base fixture's Ask and Frames.
class ZcbSimKitTest : public SimFramesFixture
{
protected:
    void SetUp() override
    {
        SimFramesFixture::SetUp();
        // If the base setup failed, sim_ cannot be relied on, so no devices are added.
        if (HasFatalFailure())
            return;
        // One SimDevice object serves both devices. The second MakeDevice refills it before its
        // addresses are set again, and AddDevice is handed it each time.
        SimDevice device;
        ASSERT_TRUE(sim_.MakeDevice("kit-test", device));
        device.ieee       = kKitIeee;
        // 0x0C0D is the "0c0d" at the front of every kit request and every frame expected below.
        device.short_addr = 0x0C0D;
        sim_.AddDevice(device);
        ASSERT_TRUE(sim_.MakeDevice("switch3", device));
        device.ieee       = kSwitchIeee;
        device.short_addr = 0x1A2B;
        sim_.AddDevice(device);
    }

    // The current number held on the kit's endpoint 1 for this cluster and attribute, taken from a
    // fresh lookup after each step. 0xDEAD stands for "not held", so a missing attribute fails the
    // comparison instead of passing as 0.
    uint64_t Held(uint16_t cluster, uint16_t attribute)
    {
        SimDevice device;
        EXPECT_TRUE(sim_.FindDeviceByIeee(kKitIeee, device));
        const SimAttribute *held = FindHeld(device, 1, cluster, attribute);
        return held != nullptr ? HeldNumber(*held) : 0xDEAD;
    }

    LogCapture log_{8};
};

// ---- TTS packages ----

TEST(ZcbSimTts, GoldenPackagesAndTheCrcCheckValue)
{
    // CRC-16/CCITT-FALSE of "123456789" is 29B1.
    const std::string check = "123456789";
    // The span views the string's characters as bytes, with no terminator included.
    EXPECT_EQ(CrcCcittFalse(std::span(reinterpret_cast<const uint8_t *>(check.data()), check.size())), 0x29B1);
    // The identification query: data [00], channel 1, opcode 000B, sequence 0005; the CRC
    // over 10 00 05 01 00 0B 00.
    EXPECT_EQ(EncodeTts({0x0005, 1, 0x000B, {0x00}}), Bytes("4455 07 10 0005 01 000B 00 4FAC"));
    // No data at all: the length byte is 6.
    EXPECT_EQ(EncodeTts({0x0000, 1, 0x0000, {}}), Bytes("4455 06 10 0000 01 0000 23A4"));
    // The golden package decoded back: each field comes out as it was encoded, with the length
    // byte 07 covering six header bytes plus one data byte.
    SimTtsPackage read;
    ASSERT_EQ(DecodeTts(Bytes("4455 07 10 0005 01 000B 00 4FAC"), read), SimTtsError::kNone);
    EXPECT_EQ(read.seq, 0x0005);
    EXPECT_EQ(read.channel, 1);
    EXPECT_EQ(read.opcode, 0x000B);
    EXPECT_EQ(read.data, std::vector<uint8_t>{0x00});
}

// For each case, the encode/decode round trip must be exact. Every shorter prefix must fail to
// decode, and so must every single-bit change.
TEST(ZcbSimTts, RoundTripsEveryPrefixAndEveryCorruptByte)
{
    // The longest data a package may carry; anything longer is cut, as checked at the end of this
    // test.
    std::vector<uint8_t> longest(priv::kTtsMaxData);
    for (size_t i = 0; i < longest.size(); ++i)
        longest[i] = static_cast<uint8_t>(i * 7);
    // Empty data, all-ones header fields, and data that repeats the magic and marker bytes 44 55
    // 10, which must come back as plain data. The last case is the longest data.
    const SimTtsPackage cases[] = {
        {0x0000, 1, 0x0000, {}},
        {0x0101, 6, 0x0201, {0x14, 0xFF, 0x5A}},
        {0xFFFF, 0xFF, 0xFFFF, {0x44, 0x55, 0x10}},
        {0x1234, 2, 0x0100, longest},
    };
    for (const SimTtsPackage &c : cases)
    {
        const std::vector<uint8_t> bytes = EncodeTts(c);
        // From the golden package, 12 bytes with one data byte, the fixed overhead is 11: magic 2,
        // length 1, marker 1, sequence 2, channel 1, opcode 2, CRC 2.
        ASSERT_EQ(bytes.size(), c.data.size() + priv::kTtsOverhead);
        SimTtsPackage back;
        ASSERT_EQ(DecodeTts(bytes, back), SimTtsError::kNone) << c.opcode;
        EXPECT_EQ(back.seq, c.seq);
        EXPECT_EQ(back.channel, c.channel);
        EXPECT_EQ(back.opcode, c.opcode);
        EXPECT_EQ(back.data, c.data);
        // Every cut from 0 bytes up to one short of the whole package must be refused, and the
        // output must keep its 7s: a failed decode writes nothing.
        for (size_t cut = 0; cut < bytes.size(); ++cut)
        {
            SimTtsPackage none{7, 7, 7, {7}};
            EXPECT_NE(DecodeTts(std::span(bytes).first(cut), none), SimTtsError::kNone) << cut;
            EXPECT_EQ(none.seq, 7) << "nothing read from a cut package";
        }
        // Flipping the low bit of any single byte must be caught by the magic, the length or the
        // CRC check.
        for (size_t at = 0; at < bytes.size(); ++at)
        {
            std::vector<uint8_t> bad = bytes;
            bad[at] ^= 0x01;
            EXPECT_NE(DecodeTts(bad, back), SimTtsError::kNone) << at;
        }
    }
    std::vector<uint8_t> more = longest;
    more.push_back(0xAA);
    // One byte more than the maximum still encodes to the maximum size, so the extra byte is
    // dropped rather than refused.
    EXPECT_EQ(EncodeTts({0, 1, 0, more}).size(), priv::kTtsMaxData + priv::kTtsOverhead) << "data beyond 249 cut";
    SimTtsPackage ignored;
    // A wrong first magic byte and a wrong marker byte both count as kMagic. A length byte of 07
    // over six real bytes is kLength, and only the last CRC byte wrong is kCrc.
    EXPECT_EQ(DecodeTts(Bytes("4456 06 10 0000 01 0000 23A4"), ignored), SimTtsError::kMagic);
    EXPECT_EQ(DecodeTts(Bytes("4455 06 11 0000 01 0000 23A4"), ignored), SimTtsError::kMagic);
    EXPECT_EQ(DecodeTts(Bytes("4455 07 10 0000 01 0000 23A4"), ignored), SimTtsError::kLength);
    EXPECT_EQ(DecodeTts(Bytes("4455 06 10 0000 01 0000 23A5"), ignored), SimTtsError::kCrc);
}

// ---- the private cluster ----

TEST_F(ZcbSimKitTest, PrivateOpcodesAnswerAsTheTestAsks)
{
    // Cases run in order on one fixture, so the switch's no_disturb carries from one case to the
    // next. Answers read status:short:channel:opcode, then a two-byte data length and the data.
    struct Case
    {
        const char      *label;
        uint8_t          opcode;
        SimPrivateAnswer answer;
        const char      *request; // short:id:channel:opcode:data
        const char      *expected;
        uint8_t          no_disturb; // afterwards
    };
    // Traced: data 01 on opcode FE sets no_disturb and answers 00. A configured status 05 is
    // answered but leaves no_disturb at 1 despite data 00. kNoFields answers only the status,
    // kSilent answers nothing, and the default {} restores the row, which clears it.
    const Case cases[] = {
        {"the row: status", 0x00, {}, "1a2b:ffffffff:01:00:000100", "00:1a2b:01:00:000500 000000 00", 0},
        {"the row: no-disturb set", 0xFE, {}, "1a2b:ffffffff:01:fe:000101", "00:1a2b:01:fe:000100", 1},
        {"an error status, nothing changes", 0xFE, {SimPrivateAnswer::kStatus, 0x05}, "1a2b:ffffffff:01:fe:000100",
         "00:1a2b:01:fe:000105", 1},
        {"an answer without fields", 0xFE, {SimPrivateAnswer::kNoFields, 0}, "1a2b:ffffffff:01:fe:000100", "00", 1},
        {"none", 0xFE, {SimPrivateAnswer::kSilent, 0}, "1a2b:ffffffff:01:fe:000100", "", 1},
        {"the row again", 0xFE, {}, "1a2b:ffffffff:01:fe:000100", "00:1a2b:01:fe:000100", 0},
        {"an error status for an opcode without a row", 0x42, {SimPrivateAnswer::kStatus, 0x09},
         "1a2b:ffffffff:01:42:0000", "00:1a2b:01:42:000109", 0},
        {"a family's opcode on its second channel", 0x15, {}, "0c0d:ffffffff:02:15:0001aa", "00:0c0d:02:15:00030002aa",
         0},
        {"and on a channel beyond its last", 0x15, {}, "0c0d:ffffffff:04:15:0001aa", "00:0c0d:04:15:000101", 0},
    };
    for (const Case &c : cases)
    {
        // Both devices get this case's answer for the opcode, so a setting from the previous case
        // never leaks into this one.
        for (uint64_t ieee : {kSwitchIeee, kKitIeee})
            ASSERT_EQ(SetPrivateAnswer(sim_, ieee, c.opcode, c.answer), 0);
        std::string expected = c.expected;
        std::erase(expected, ' ');
        EXPECT_EQ(Ask(kZcbMsg_dOodCmdReq, c.request), expected) << c.label;
        SimDevice device;
        ASSERT_TRUE(sim_.FindDeviceByIeee(kSwitchIeee, device));
        // std::get throws if the switch's state is not SwitchState, so this also checks the kind
        // of state the switch3 family holds.
        EXPECT_EQ(std::get<SwitchState>(device.state).no_disturb, c.no_disturb) << c.label;
    }
    // A device address that no device has is refused with -900.
    EXPECT_EQ(SetPrivateAnswer(sim_, 42, 0x00, {}), -900);
}

// Frames the kit device sends unasked: one private command, three TTS packages and one cluster
// notify, read back in the order sent.
TEST_F(ZcbSimKitTest, DevicesSendOodOnAnyChannelTtsPackagesAndClusterCommands)
{
    // The last argument 0 is what appears as the trailing 00 of the first expected frame.
    EXPECT_EQ(SendOod(sim_, kKitIeee, 3, 0x36, {0xAA, 0xBB}, 0), 0);
    EXPECT_EQ(SendOod(sim_, 42, 1, 0x00, {}), -900);
    EXPECT_EQ(SendTts(sim_, kKitIeee, 2, 0x0100, {0x01, 0x00}), 0);
    EXPECT_EQ(SendTts(sim_, kKitIeee, 2, 0x0100, {}), 0);
    // Sent with its own sequence number 0005; the byte-for-byte golden package is the fourth
    // expected frame.
    EXPECT_EQ(SendTtsPackage(sim_, kKitIeee, {0x0005, 1, 0x000B, {0x00}}), 0);
    EXPECT_EQ(SendTts(sim_, 42, 1, 0, {}), -900);
    SimDevice device;
    ASSERT_TRUE(sim_.FindDeviceByIeee(kKitIeee, device));
    const uint8_t recall[] = {0x01, 0x00, 0xF3};
    SendClusterNotify(sim_, device, 1, 0x0005, zcl::kFrameClusterSpecific, 0x05, recall);

    // Each TTS frame is the package length, then the package: 000d is 13 bytes, the 11 of overhead
    // plus 2 data bytes, and 000b is 11 bytes with no data. The two numbered packages take
    // sequence 0000 and 0001 from the device's counter.
    std::vector<std::string> expected = {
        "<zvsper-uOodCmdReq>{0c0d:ffffffff:03:36:0002aabb:00}",
        "<zvsper-uTTSPackage>{0c0d:" + std::string("000d") + "445508100000020100 0100" + "%}",
        "<zvsper-uTTSPackage>{0c0d:000b445506100001020100%}",
        "<zvsper-uTTSPackage>{0c0d:000c4455071000050100 0b00 4fac}",
        "<zvsper-uClusterCmdNotify>{0c0d:01:01:0005:0000:01:01:05:00030100f3}",
    };
    // The CRCs of the two numbered packages, from the encoder the golden test pins.
    const std::vector<uint8_t> first  = EncodeTts({0x0000, 2, 0x0100, {0x01, 0x00}});
    // The same fields the device used for its second package, so the CRC computed here is the one
    // it must have sent.
    const std::vector<uint8_t> second = EncodeTts({0x0001, 2, 0x0100, {}});
    char                       crc[8];
    // The CRC is the last two bytes of the package, written in the order they were sent, as 4FAC
    // ends the golden package. It replaces the % placeholder.
    snprintf(crc, sizeof crc, "%02x%02x", first[first.size() - 2], first.back());
    expected[1].replace(expected[1].find('%'), 1, crc);
    snprintf(crc, sizeof crc, "%02x%02x", second[second.size() - 2], second.back());
    expected[2].replace(expected[2].find('%'), 1, crc);
    for (std::string &frame : expected)
        std::erase(frame, ' ');
    EXPECT_EQ(Frames(), expected);
    ASSERT_TRUE(sim_.FindDeviceByIeee(kKitIeee, device));
    // Two numbered packages raised the counter from 0 to 2, and the package with its own number
    // 0005 did not change it.
    EXPECT_EQ(device.tts_seq, 2) << "a package with its own number leaves the counter";
}


// The device answers a TTS request with a package of its own, never a direct answer frame. Its
// sequence numbers come from the device's counter, so 0000, 0001 and 0002 are taken by the three
// cases that answer; silent or dropped cases take none.
TEST_F(ZcbSimKitTest, TtsOpcodesAnswerAsTheTestAsks)
{
    struct Case
    {
        const char              *label;
        SimPrivateAnswer         answer; // for opcode 0200
        std::vector<uint8_t>     package;
        std::vector<std::string> frames; // the device's packages, read back
    };
    std::vector<uint8_t> corrupt = EncodeTts({0x0009, 3, 0x0200, {0x00}});
    // Flipping the low bit of the last CRC byte leaves everything else valid, so only the CRC
    // check can reject it.
    corrupt.back() ^= 0x01;
    const Case cases[] = {
        {"the row, on the request's channel", {}, EncodeTts({0x0009, 3, 0x0200, {0x00}}),
         {kTest_ByteArray(EncodeTts({0x0000, 3, 0x0200, {0x14, 0x0A, 0x5A, 0x03}}))}},
        {"an error status", {SimPrivateAnswer::kStatus, 0x05}, EncodeTts({0x000A, 1, 0x0200, {0x00}}),
         {kTest_ByteArray(EncodeTts({0x0001, 1, 0x0200, {0x05}}))}},
        {"an answer without fields: no data", {SimPrivateAnswer::kNoFields, 0}, EncodeTts({0x000B, 1, 0x0200, {}}),
         {kTest_ByteArray(EncodeTts({0x0002, 1, 0x0200, {}}))}},
        {"none", {SimPrivateAnswer::kSilent, 0}, EncodeTts({0x000C, 1, 0x0200, {0x00}}), {}},
        {"a package with a wrong CRC is dropped", {}, corrupt, {}},
        {"an opcode without a row", {}, EncodeTts({0x000D, 1, 0x0300, {0x00}}), {}},
    };
    for (const Case &c : cases)
    {
        // Resetting the 0x0200 answer each case keeps one case's setting from reaching the next.
        ASSERT_EQ(SetTtsAnswer(sim_, kKitIeee, 0x0200, c.answer), 0);
        EXPECT_EQ(Ask(kZcbMsg_dTTSPackage, "0c0d:" + kTest_ByteArray(c.package)), "") << c.label << ": no answer frame";
        std::vector<std::string> expected;
        for (const std::string &bytes : c.frames)
            expected.push_back("<zvsper-uTTSPackage>{0c0d:" + bytes + "}");
        EXPECT_EQ(Frames(), expected) << c.label;
    }
    EXPECT_EQ(SetTtsAnswer(sim_, 42, 0x0200, {}), -900);
}

// ---- held attributes ----

TEST_F(ZcbSimKitTest, CommandsOverHeldAttributesAreAnsweredThenReported)
{
    // Cases share one fixture: the held value after each case is where the next one starts. The
    // last field of each report rises by one for every report sent across all cases.
    struct Case
    {
        const char              *label;
        const char              *request; // short:ep:cluster:0000:00:01:command:payload:mode
        const char              *answer;
        std::vector<std::string> reports;
        uint16_t                 cluster, attribute;
        uint64_t                 value; // held afterwards
    };
    // Traced, move to level 200: payload 0003 c8 0a00 is three bytes, with level 0xc8 and
    // transition time 0a00. The report 0004 0000 20 c8 carries attribute 0000 as a uint8 of 200.
    // Colour temperature payload 7201 is little-endian 0x0172, which is 370, and its report shows
    // it as 0172.
    const Case cases[] = {
        {"on", "0c0d:01:0006:0000:00:01:01:0000:00", "00:0c0d:01:0006",
         {"<zvsper-uAttrReport>{0c0d:01:0006:01:0000:000400001001:00}"}, 0x0006, 0x0000, 1},
        {"toggle", "0c0d:01:0006:0000:00:01:02:0000:00", "00:0c0d:01:0006",
         {"<zvsper-uAttrReport>{0c0d:01:0006:01:0000:000400001000:01}"}, 0x0006, 0x0000, 0},
        {"move to level 200", "0c0d:01:0008:0000:00:01:00:0003c80a00:00", "00:0c0d:01:0008",
         {"<zvsper-uAttrReport>{0c0d:01:0008:01:0000:0004000020c8:02}"}, 0x0008, 0x0000, 200},
        {"move to level with On/Off: both reported", "0c0d:01:0008:0000:00:01:04:0003400000:00", "00:0c0d:01:0008",
         {"<zvsper-uAttrReport>{0c0d:01:0006:01:0000:000400001001:03}",
          "<zvsper-uAttrReport>{0c0d:01:0008:01:0000:000400002040:04}"},
         0x0006, 0x0000, 1},
        {"level 255 is above the bound", "0c0d:01:0008:0000:00:01:00:0003ff0000:00", "87:0c0d:01:0008", {}, 0x0008,
         0x0000, 0x40},
        {"a level without its transition time", "0c0d:01:0008:0000:00:01:00:000140:00", "80:0c0d:01:0008", {}, 0x0008,
         0x0000, 0x40},
        {"move to hue and saturation", "0c0d:01:0300:0000:00:01:06:00042a800a00:00", "00:0c0d:01:0300",
         {"<zvsper-uAttrReport>{0c0d:01:0300:01:0000:00080000202a00012080:05}"}, 0x0300, 0x0001, 0x80},
        {"move to colour temperature 370 mireds", "0c0d:01:0300:0000:00:01:0a:000472010000:00", "00:0c0d:01:0300",
         {"<zvsper-uAttrReport>{0c0d:01:0300:01:0000:0005000721 0172:06}"}, 0x0300, 0x0007, 370},
        {"move to colour: x and y are not held", "0c0d:01:0300:0000:00:01:07:0006010002000000:00",
         "86:0c0d:01:0300", {}, 0x0300, 0x0007, 370},
        {"a colour command the kit does not know", "0c0d:01:0300:0000:00:01:4c:0000:00", "81:0c0d:01:0300", {},
         0x0300, 0x0007, 370},
        {"curtain down", "0c0d:01:0102:0000:00:01:01:0000:00", "00:0c0d:01:0102",
         {"<zvsper-uAttrReport>{0c0d:01:0102:01:0000:0004000820 64:07}"}, 0x0102, 0x0008, 100},
        {"curtain to 30 %", "0c0d:01:0102:0000:00:01:05:00011e:00", "00:0c0d:01:0102",
         {"<zvsper-uAttrReport>{0c0d:01:0102:01:0000:00040008201e:08}"}, 0x0102, 0x0008, 30},
        {"curtain stopped: where it is, reported", "0c0d:01:0102:0000:00:01:02:0000:00", "00:0c0d:01:0102",
         {"<zvsper-uAttrReport>{0c0d:01:0102:01:0000:00040008201e:09}"}, 0x0102, 0x0008, 30},
        {"curtain to 101 %", "0c0d:01:0102:0000:00:01:05:000165:00", "87:0c0d:01:0102", {}, 0x0102, 0x0008, 30},
        {"start warning: mode 2, strobe, level 1, 300 s", "0c0d:01:0502:0000:00:01:00:0005252c010000:00",
         "00:0c0d:01:0502",
         {"<zvsper-uAttrReport>{0c0d:01:fcc0:01:1286:000d 1001 30 01 1002 20 01 1003 21 012c:0a}"}, 0xFCC0, 0x1003,
         300},
        {"stop warning", "0c0d:01:0502:0000:00:01:00:00050000000000:00", "00:0c0d:01:0502",
         {"<zvsper-uAttrReport>{0c0d:01:fcc0:01:1286:000d 1001 30 00 1002 20 00 1003 21 0000:0b}"}, 0xFCC0, 0x1001,
         0},
        {"an endpoint without those attributes", "0c0d:02:0008:0000:00:01:00:0003100000:00", "86:0c0d:02:0008", {},
         0x0008, 0x0000, 0x40},
        {"a cluster without effects: not the kit's", "0c0d:01:0001:0000:00:01:00:0000:00", "", {}, 0x0008, 0x0000,
         0x40},
    };
    // Refused cases answer with a non-zero status and send no report, so the expected held value
    // stays what the last accepted case left, 0x40 for the level.
    for (const Case &c : cases)
    {
        EXPECT_EQ(Ask(kZcbMsg_dClusterCmdReq, c.request), c.answer) << c.label;
        // After only 30 ms nothing may have been reported yet; the report shows up in the Frames()
        // call that follows.
        EXPECT_TRUE(Frames(30).empty()) << c.label << ": the report follows 50 ms after the command";
        std::vector<std::string> reports = c.reports;
        for (std::string &r : reports)
            std::erase(r, ' ');
        EXPECT_EQ(Frames(), reports) << c.label;
        EXPECT_EQ(Held(c.cluster, c.attribute), c.value) << c.label;
    }

    // Refused by rule or withheld: nothing changes, nothing is reported.
    ASSERT_TRUE(sim_.SetDeviceRule(kKitIeee, kZcbMsg_dClusterCmdReq, {0x01, std::nullopt, false}));
    EXPECT_EQ(Ask(kZcbMsg_dClusterCmdReq, "0c0d:01:0008:0000:00:01:00:0003100000:00"), "01:0c0d:01:0008");
    // An empty rule clears the one above before answers are withheld.
    ASSERT_TRUE(sim_.SetDeviceRule(kKitIeee, kZcbMsg_dClusterCmdReq, {}));
    sim_.SetWithholdAnswersFor(kZcbMsg_dClusterCmdReq, true);
    // A withheld answer leaves Ask with nothing, and the command still changes nothing and reports
    // nothing.
    EXPECT_EQ(Ask(kZcbMsg_dClusterCmdReq, "0c0d:01:0008:0000:00:01:00:0003100000:00"), "");
    EXPECT_TRUE(Frames().empty());
    EXPECT_EQ(Held(0x0008, 0x0000), 0x40u);
}

TEST_F(ZcbSimKitTest, WritesOfHeldAttributesAreAnsweredThenReported)
{
    struct Case
    {
        const char              *request; // short:ep:cluster:01:mfg:records
        const char              *answer;
        std::vector<std::string> reports;
        uint64_t                 trip; // 0x0006/0x4001 afterwards
    };
    // Records are length, attribute, type and value: 0005 4001 21 0258 writes 600 as a uint16.
    // Refusals in order: 6001 is above the bound (87), a uint8 type for a uint16 attribute (8d),
    // the non-writable On/Off attribute (88), an attribute not held (86), endpoint 2 (86), and a
    // uint16 with one data byte (80).
    const Case cases[] = {
        {"0c0d:01:0006:01:0000:0005 4001 21 0258", "00:0c0d:01:0006:01:0000",
         {"<zvsper-uAttrReport>{0c0d:01:0006:01:0000:0005400121 0258:00}"}, 600},
        {"0c0d:01:0006:01:0000:0005 4001 21 1771", "87:0c0d:01:0006:01:0000", {}, 600},
        {"0c0d:01:0006:01:0000:0004 4001 20 10", "8d:0c0d:01:0006:01:0000", {}, 600},
        {"0c0d:01:0006:01:0000:0004 0000 10 01", "88:0c0d:01:0006:01:0000", {}, 600},
        {"0c0d:01:0006:01:0000:0005 4002 21 0001", "86:0c0d:01:0006:01:0000", {}, 600},
        {"0c0d:02:0006:01:0000:0005 4001 21 0001", "86:0c0d:02:0006:01:0000", {}, 600},
        {"0c0d:01:0006:01:0000:0004 4001 21 00", "80:0c0d:01:0006:01:0000", {}, 600},
    };
    // After the first case each refusal must leave 600 held and send no report.
    for (const Case &c : cases)
    {
        EXPECT_EQ(Ask(kZcbMsg_dWriteAttrReq, c.request), c.answer) << c.request;
        std::vector<std::string> reports = c.reports;
        for (std::string &r : reports)
            std::erase(r, ' ');
        EXPECT_EQ(Frames(), reports) << c.request;
        EXPECT_EQ(Held(0x0006, 0x4001), c.trip) << c.request;
    }
}

// ---- families ----

TEST_F(ZcbSimKitTest, AFamilyRegistersItselfFromItsOwnFile)
{
    // The pointer must be this file's kKitFamily itself, not a copy and not the impostor that
    // shares its product type.
    const SimFamily *family = FindFamily("kit-test");
    ASSERT_NE(family, nullptr);
    EXPECT_EQ(family, &kKitFamily);
    EXPECT_EQ(FindFamily("kit-test")->rank, 1000) << "the first of a product type stays";
    std::vector<std::string> names;
    for (const SimFamily *f : Families())
        names.emplace_back(f->product_type);
    // Exactly thirty names, with kit-test once and last, after the families registered elsewhere;
    // the impostor does not appear.
    EXPECT_EQ(names, (std::vector<std::string>{"switch3", "plug", "water", "sos", "motion", "smoke", "gas", "contact",
                                               "env-lux", "env-air", "siren", "generic", "stranger", "dimmer3",
                                               "ttsdimmer", "colorlight", "colorlight1", "hvac-aio", "hvac-panel",
                                               "doorlock", "curtain2", "curtain1", "curtainmotor", "gasvalve",
                                               "watervalve", "scenepanel3", "acgateway", "freshairgateway",
                                               "breakergateway", "kit-test"}));
    EXPECT_NE(RunControlLine(sim_, "families").find("  kit-test: a family of the kit's tests\n"), std::string::npos);
    // It joins like any other, and its held values answer reads.
    EXPECT_EQ(Ask(kZcbMsg_dReadAttrReq, "0c0d:01:0102:01:0000:00010008"), "00:0c0d:01:0102:01:0000:00050008002032");
    // The network is opened first, so the JoinFamily call below joins with status 0.
    EXPECT_EQ(Ask(kZcbMsg_dPermitJoinOnReq, "").substr(0, 2), "00");
    SimDevice joined;
    ASSERT_EQ(sim_.JoinFamily("kit-test", 0, 0, &joined), 0);
    EXPECT_EQ(joined.model_id, "ZVKT0001");
    // The joined device carries all ten attributes MakeKitDevice holds.
    EXPECT_EQ(joined.attributes.size(), 10u);
}

} // namespace
