// Joining and interview, driven by calling the notification and answer handlers with
// frames built here and by running the joining passes directly: the steps, attempts,
// time-outs and lifetime of a record, identification against the device definition
// file (bad files included), the removal that tells unidentified devices to leave,
// and the untrusted-input rules of every interview answer.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "runtime/Clock.hpp"
#include "runtime/Result.hpp"
#include "support/TestSupport.hpp"
#include "zcb/MsgDriver.hpp"
#include "zcb/ZcbMsg.hpp"
#include "zigbee/Attributes.hpp"
#include "zigbee/InterviewIds.hpp"
#include "zigbee/Joining.hpp"
#include "zigbee/StandardSupport.hpp"

// The fuzz targets' entry points (fuzz/fuzz_interview.cpp, fuzz/fuzz_devicedef.cpp).
int RunInterviewInput(const uint8_t *data, size_t size);
// Each target returns 0 when its checks pass on one input; the corpus replay at the end expects
// exactly that for every stored file.
int RunDeviceDefInput(const uint8_t *data, size_t size);

namespace {

// The gateway address matches the IEEE address in the local-info text of SetUp, and bind requests
// carry it as their second IEEE field.
constexpr uint64_t kGatewayIeee = 0x00124B0001C0FFEEULL;
constexpr uint64_t kSwitchIeee  = 0x00158D0000A1B2C3ULL;
constexpr uint64_t kOtherIeee   = 0x00158D0000D4E5F6ULL;

// Fixture files are looked up under the directory the build defines as Z3_ZIGBEE_FIXTURES.
std::string Fixture(const char *name) { return std::string(Z3_ZIGBEE_FIXTURES) + "/" + name; }

// ---- events the procedures push ----

struct Seen
{
    int32_t             event;
    ServiceEventPayload record;
};
// Events pushed through RecordEvent collect here; SetUp clears it and TakeEvents hands it over.
std::vector<Seen> gSeen;

// The payload arrives by non-const reference and is moved into the list, leaving the caller's
// object moved-from.
void RecordEvent(int32_t event, ServiceEventPayload &payload) { gSeen.push_back({event, std::move(payload)}); }

std::vector<Seen> TakeEvents()
{
    // The loop ticks until the call returns something other than 1, so the events handed out by
    // those ticks are in gSeen before it is taken.
    while (kZSS_EventTetrieveTick() == 1)
    {
    }
    std::vector<Seen> out = std::move(gSeen);
    // Clearing after the move puts the moved-from vector back into a known empty state for the
    // next events.
    gSeen.clear();
    return out;
}

// ---- frames ----

// A received payload: the fields, then a sequence number and a CRC as the coprocessor
// would append them (the handlers never read those).
std::string Payload(std::initializer_list<std::string> fields)
{
    std::string text;
    for (const std::string &field : fields)
        text += field + ":";
    // Each field is followed by a colon, so Payload({"00", "1234"}) gives "00:1234:5a:abcd", the
    // last two being the sequence number and CRC the handlers skip.
    return text + "5a:abcd";
}

std::string Hex(const std::vector<uint8_t> &bytes)
{
    std::string text;
    char        two[3];
    for (uint8_t b : bytes)
    {
        // Two lowercase hex digits per byte; the three-character buffer holds them and the
        // terminator.
        snprintf(two, sizeof two, "%02x", b);
        text += two;
    }
    return text;
}

// A byte-array field: four digits of count, then the bytes.
std::string Array(const std::vector<uint8_t> &bytes)
{
    char count[5];
    // The count is the number of bytes, not digits, in four hex digits: Array({0xF2, 0x01}) gives
    // "0002f201".
    snprintf(count, sizeof count, "%04x", static_cast<unsigned>(bytes.size()));
    return count + Hex(bytes);
}

std::string Short(uint16_t s)
{
    char text[5];
    // Short addresses are four lowercase digits and IEEE addresses sixteen uppercase digits, the
    // forms the frames checked below use.
    snprintf(text, sizeof text, "%04x", s);
    return text;
}

std::string Ieee(uint64_t ieee)
{
    char text[17];
    snprintf(text, sizeof text, "%016llX", static_cast<unsigned long long>(ieee));
    return text;
}

// Read-answer record of a character string attribute (status 0, type 0x42).
std::vector<uint8_t> StringRecord(uint16_t attribute, const std::string &text)
{
    // The attribute id goes high byte first, then status 0, type 0x42 and the length byte:
    // StringRecord(0x0005, "ZVSW0301") starts 00 05 00 42 08.
    std::vector<uint8_t> r = {static_cast<uint8_t>(attribute >> 8), static_cast<uint8_t>(attribute), 0x00, 0x42,
                              static_cast<uint8_t>(text.size())};
    r.insert(r.end(), text.begin(), text.end());
    return r;
}

std::string ReadAnswer(uint16_t short_addr, uint16_t cluster, const std::vector<uint8_t> &records)
{
    // Status 00, the short address, endpoint 01 and the cluster come first, then the remaining
    // fixed fields and the record array.
    return Payload({"00", Short(short_addr), "01", Short(cluster), "01", "0000", Array(records)});
}

// The private identity as a report of 0xFCC0/0x0001 (octet string): software 1.2.3,
// hardware digits {1, 0}, private product number `pid`.
std::string PrivateReport(uint16_t short_addr, uint16_t pid, uint16_t opcode = 0x000B)
{
    // The first byte, 21, counts the bytes that follow; the opcode sits at bytes 8 and 9, the
    // software digits 0x31 0x32 0x33 at 12 to 14, the hardware digit count 2 at 17 and the product
    // number in the last two bytes.
    std::vector<uint8_t> value = {21,   0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, static_cast<uint8_t>(opcode >> 8),
                                  static_cast<uint8_t>(opcode), 0, 0xEE, 0x31, 0x32, 0x33, 0xEE, 0xEE, 2,
                                  0x31, 0x30, static_cast<uint8_t>(pid >> 8), static_cast<uint8_t>(pid)};
    // A report record has no status byte: attribute 0x0001 high byte first, then type 0x41, then
    // the octet string itself.
    std::vector<uint8_t> record = {0x00, 0x01, 0x41};
    record.insert(record.end(), value.begin(), value.end());
    // Unlike a read answer, the report starts with the short address rather than a status.
    return Payload({Short(short_addr), "01", "fcc0", "01", "0000", Array(record), "07"});
}

std::vector<std::string> FieldsOf(const std::string &frame)
{
    // Takes the text after the first '{', drops its last character (the closing brace) and splits
    // at each colon; out starts with one empty field, so "<x>{12:ab}" gives {"12", "ab"} and two
    // adjacent colons give an empty field.
    std::string              inner = frame.substr(frame.find('{') + 1);
    std::vector<std::string> out(1);
    for (char c : inner.substr(0, inner.size() - 1))
    {
        if (c == ':')
            out.emplace_back();
        else
            out.back() += c;
    }
    return out;
}

size_t CountOf(const std::vector<ZssSentFrame> &sent, uint32_t id)
{
    size_t n = 0;
    for (const ZssSentFrame &f : sent)
        n += f.msg_id == id ? 1 : 0;
    return n;
}

// The message ids of the match descriptor and bind requests as the sent-frame records carry them.
constexpr uint32_t kMatchDespReq = 53;
constexpr uint32_t kBindReq      = 45;

class JoiningTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Time is driven from here, so these tests move it with kClock_Advance; TearDown returns
        // to the real clock.
        kClock_Drive();
        kZSS_Reset();
        kZZcbDri_Reset();
        kZZcbMsg_ResetSeq(0);
        gSeen.clear();
        kZSS_SetEventHandler(RecordEvent);
        // The local-info answer gives the module the gateway's IEEE address, 00124B0001C0FFEE,
        // which the bind requests checked below name.
        ASSERT_EQ(kZSS_ParseLocalInfo("00:1a2b:00:00124B0001C0FFEE:20:8:21:00:00000000:05:abcd"), 0);
        // Each test starts from the good definition fixture; tests that need a broken or other
        // file set their own path.
        kZSS_SetDeviceDefPath(Fixture("devices_good.json").c_str());
    }
    void TearDown() override
    {
        kZSS_Reset();
        kZZcbDri_Reset();
        kClock_UseReal();
    }

    void OpenWindow(int seconds = 120)
    {
        // Join notifications add records only while the window is open, so every interview test
        // opens it first.
        kZSS_PermitJoining(seconds);
        ASSERT_EQ(kZSS_IsJoining(), 1);
    }

    // Join notification with status 1 and the device announce (capability byte).
    void JoinAndAnnounce(uint16_t short_addr, uint64_t ieee, uint8_t capability = 0x80)
    {
        // Status 1 in an open window adds a record for a new device; the announce then carries the
        // capability byte, 0x80 unless a test passes another.
        ASSERT_EQ(kZSS_HandleJoinedNotify(Payload({Short(short_addr), Ieee(ieee), "0000", "1"})), 0);
        char cap[3];
        snprintf(cap, sizeof cap, "%02x", capability);
        ASSERT_EQ(kZSS_HandleDevAnnounceNotify(Payload({Short(short_addr), Ieee(ieee), cap})), 0);
    }

    // A read answer through the attribute handler the dispatcher calls. Beyond the
    // identification it hands the values to the record's thing model: a record without
    // one (not identified yet, or a product type whose model takes no values) gives -908.
    // These tests judge the identification by the record, so both results are taken.
    void IdentityAnswer(uint16_t short_addr, uint16_t cluster, const std::vector<uint8_t> &records)
    {
        const int32_t ret = kZSS_HandleReadAttrAck(ReadAnswer(short_addr, cluster, records));
        EXPECT_TRUE(ret == 0 || ret == kZ3ErrNoHandler) << ret;
    }
    // The same for a report ("<zvsper-uAttrReport>" payload).
    void IdentityReport(const std::string &payload)
    {
        const int32_t ret = kZSS_HandleAttrReport(payload);
        EXPECT_TRUE(ret == 0 || ret == kZ3ErrNoHandler) << ret;
    }

    std::vector<ZssSentFrame> Pass()
    {
        std::vector<ZssSentFrame> sent;
        // One joining check; the frames it tried to send come back with their driver results,
        // refused ones included.
        kZSS_JoiningCheck(&sent);
        return sent;
    }

    JoiningDevice Record(uint16_t short_addr)
    {
        JoiningDevice r;
        // A record missing under the address fails the test here, and the default record is
        // returned.
        EXPECT_EQ(kZSS_JoiningFindByShort(short_addr, &r), 0);
        return r;
    }

    LogCapture log_;
};

// ---- untrusted answers ----

TEST_F(JoiningTest, InterviewAnswersAreRefusedWithoutReadingPastThem)
{
    OpenWindow();
    JoinAndAnnounce(0x1234, kSwitchIeee);
    using Handler = int32_t (*)(std::string_view);
    struct Case
    {
        const char *what;
        Handler     handler;
        std::string payload;
        int32_t     result;
    };
    // Each answer is refused before anything is stored: counts claiming more bytes or digits than
    // follow, half cluster ids, broadcast short addresses (ffff, fffc) and malformed IEEE fields
    // give kZ3ErrInvalidArg, and answers cut before a needed field give kZ3ErrFieldsMissing.
    const Case cases[] = {
        {"endpoint array count beyond its bytes", kZSS_HandleActiveEpsAck, Payload({"00", "1234", "00050102"}), kZ3ErrInvalidArg},
        {"endpoint array cut inside a byte", kZSS_HandleActiveEpsAck, Payload({"00", "1234", "00010"}), kZ3ErrInvalidArg},
        {"byte array count beyond its digits", kZSS_HandleActiveEpsAck, Payload({"00", "1234", "0009010203"}), kZ3ErrInvalidArg},
        {"broadcast short address", kZSS_HandleActiveEpsAck, Payload({"00", "ffff", Array({0x01})}), kZ3ErrInvalidArg},
        {"server array count beyond its bytes", kZSS_HandleSimpleDespAck,
         Payload({"00", "1234", "01", "0104", "0000", "000600000006", Array({0, 0})}), kZ3ErrInvalidArg},
        {"server list with half a cluster id", kZSS_HandleSimpleDespAck,
         Payload({"00", "1234", "01", "0104", "0000", Array({0x00, 0x06, 0x00}), Array({})}), kZ3ErrInvalidArg},
        {"client list with half a cluster id", kZSS_HandleSimpleDespAck,
         Payload({"00", "1234", "01", "0104", "0000", Array({0, 6}), Array({0x00, 0x19, 0x00})}), kZ3ErrInvalidArg},
        {"descriptor cut before its client list", kZSS_HandleSimpleDespAck,
         "00:1234:01:0104:0000:00020006", kZ3ErrFieldsMissing},
        {"refused status", kZSS_HandleSimpleDespAck, Payload({"86", "1234"}), kZ3ErrStatus},
        {"node descriptor of a broadcast address", kZSS_HandleNodeDespAck, Payload({"00", "fffc", "01", "1286"}),
         kZ3ErrInvalidArg},
        {"node descriptor without manufacturer", kZSS_HandleNodeDespAck, "00:1234:01", kZ3ErrFieldsMissing},
        {"match answer of an unknown device", kZSS_HandleMatchDespAck, Payload({"00", "4321"}), kZ3ErrNotFound},
        {"join of a broadcast address", kZSS_HandleJoinedNotify, Payload({"ffff", Ieee(kOtherIeee), "0000", "1"}),
         kZ3ErrInvalidArg},
        {"join of IEEE address 0", kZSS_HandleJoinedNotify, Payload({"4321", Ieee(0), "0000", "1"}), kZ3ErrInvalidArg},
        {"join without status", kZSS_HandleJoinedNotify, "4321:" + Ieee(kOtherIeee), kZ3ErrFieldsMissing},
        {"IEEE field of 17 digits", kZSS_HandleJoinedNotify, Payload({"4321", "100158D0000D4E5F6", "0000", "1"}),
         kZ3ErrInvalidArg},
        {"leave of the all-ones address", kZSS_HandleLeavedNotify, Payload({"4321", "FFFFFFFFFFFFFFFF", "0000"}),
         kZ3ErrInvalidArg},
        {"announce not hex", kZSS_HandleDevAnnounceNotify, Payload({"12g4", Ieee(kOtherIeee), "8e"}), kZ3ErrInvalidArg},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.handler(c.payload), c.result) << c.what;

    // 0xFFFF in the first slot marks an empty cluster list, the same end marker the descriptor
    // test expects after its last cluster.
    JoiningDevice r = Record(0x1234);
    EXPECT_EQ(r.endpoint, 0) << "nothing was taken from a refused answer";
    EXPECT_EQ(r.server_clusters[0], 0xFFFF);
    // Only 0x1234 joined; the refused joins of 0x4321 and 0xffff left no record.
    EXPECT_EQ(kZSS_JoiningCount(), 1) << "refused joins add nothing";
    // The all-ones leave was refused, so no leave event was pushed.
    EXPECT_TRUE(TakeEvents().empty()) << "a refused leave deletes nothing";
}

TEST_F(JoiningTest, ModelIdentifierLongerThanItsFieldIsRefused)
{
    struct Case
    {
        std::vector<uint8_t> text; // as on the wire: length byte first
        int32_t              result;
        const char          *model;
    };
    // Builds the string as it arrives: a length byte, then the characters.
    auto str = [](const std::string &s) {
        std::vector<uint8_t> v = {static_cast<uint8_t>(s.size())};
        v.insert(v.end(), s.begin(), s.end());
        return v;
    };
    std::vector<uint8_t> claims_more = str("ZVSW0301");
    // The length byte claims 40 characters while only 8 follow.
    claims_more[0]                   = 40;
    // 32 characters are accepted and 33 refused; a 16-digit identifier starting 5A76 is decoded,
    // its next two digit pairs giving the versions and the last eight, upper-cased, the model, so
    // lower-case digits give the same model.
    const Case cases[] = {
        {str("ZVSW0301"), 0, "ZVSW0301"},
        {str(std::string(31, 'M')), 0, "MMMMMMMMMMMMMMMMMMMMMMMMMMMMMMM"},
        {str(std::string(32, 'M')), 0, "MMMMMMMMMMMMMMMMMMMMMMMMMMMMMMMM"}, // the ZCL maximum
        {str(std::string(33, 'M')), kZ3ErrInvalidArg, ""},
        {str(std::string(200, 'M')), kZ3ErrInvalidArg, ""},
        {claims_more, kZ3ErrInvalidArg, ""},
        {{}, kZ3ErrInvalidArg, ""},
        {str("5A7612340A0B0C0D"), 0, "0A0B0C0D"},
        {str("5a7612340a0b0c0d"), 0, "0A0B0C0D"},
        {str("5A7612340A0B0C"), kZ3ErrInvalidArg, ""},   // identity block cut short
        {str("5A7612340A0B0C0"), kZ3ErrInvalidArg, ""},  // odd number of digits
        {str("5A7612340A0B0CZZ"), kZ3ErrInvalidArg, ""}, // not hex
        {str("5A76"), kZ3ErrInvalidArg, ""},
    };
    for (const Case &c : cases)
    {
        // Each case parses into a fresh identity, and a refused case must leave model_id empty.
        ZssModelIdentity id;
        EXPECT_EQ(kZSS_ParseModelIdentifier(c.text, id), c.result) << c.text.size();
        EXPECT_STREQ(id.model_id, c.model);
    }
    ZssModelIdentity encoded;
    ASSERT_EQ(kZSS_ParseModelIdentifier(str("5A7612340A0B0C0D"), encoded), 0);
    EXPECT_EQ(encoded.soft_ver, 0x12);
    EXPECT_EQ(encoded.hard_ver, 0x34);
    ZssModelIdentity plain;
    ASSERT_EQ(kZSS_ParseModelIdentifier(str("ZVPL0201"), plain), 0);
    // An identifier not in the 5A76 form takes the versions 0x99 and 0x10.
    EXPECT_EQ(plain.soft_ver, 0x99) << "default versions";
    EXPECT_EQ(plain.hard_ver, 0x10);
    ZssModelIdentity generic;
    // An identifier from kGenericModelIds is flagged generic; the interview then asks over the
    // private cluster.
    ASSERT_EQ(kZSS_ParseModelIdentifier(str(std::string(kGenericModelIds[1])), generic), 0);
    EXPECT_TRUE(generic.generic);
}

TEST_F(JoiningTest, PrivateIdentityIsReadWithinItsBytes)
{
    // Byte 0 counts the bytes after it; the item count at byte 10 is 0, the software digits '1'
    // '2' '3' at 12 to 14 give 0x123, the hardware digit count at 17 takes '1' '0' as 0x10, and
    // the last two bytes give pid 0x0301.
    std::vector<uint8_t> good = {21, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x0B, 0, 0, 0x31, 0x32, 0x33, 0, 0, 2, 0x31, 0x30,
                                 0x03, 0x01};
    ZssPrivateIdentity id;
    ASSERT_EQ(kZSS_ParsePrivateIdentity(good, id), 0);
    EXPECT_EQ(id.pid, 0x0301);
    EXPECT_EQ(id.soft_ver, 0x123);
    EXPECT_EQ(id.hard_ver, 0x10);

    // One item of three bytes inserted at byte 12 pushes everything after it three places, and the
    // length byte grows from 21 to 24 to match.
    std::vector<uint8_t> shifted = good; // n = 1 item of 3 bytes moves the rest by 3
    shifted[10]                  = 1;
    shifted.insert(shifted.begin() + 12, {0xAA, 0xBB, 0xCC});
    shifted[0] = 24;
    ASSERT_EQ(kZSS_ParsePrivateIdentity(shifted, id), 0);
    EXPECT_EQ(id.pid, 0x0301);
    EXPECT_EQ(id.soft_ver, 0x123);

    // Every prefix, with its length byte set to the bytes that remain, is refused: with cut 10 the
    // length byte is 9 and the string ends before the item count.
    for (size_t cut = 1; cut < good.size(); ++cut)
    {
        std::vector<uint8_t> shorter(good.begin(), good.begin() + static_cast<long>(cut));
        shorter[0] = static_cast<uint8_t>(cut - 1);
        EXPECT_EQ(kZSS_ParsePrivateIdentity(shorter, id), kZ3ErrInvalidArg) << cut;
    }
    std::vector<uint8_t> many = good;
    many[10]                  = 200; // items that would run far past the string
    EXPECT_EQ(kZSS_ParsePrivateIdentity(many, id), kZ3ErrInvalidArg);
    std::vector<uint8_t> digits = good;
    // Four hardware digits would take the two product-number bytes as digits and leave nothing for
    // the product number.
    digits[17]                  = 4;
    EXPECT_EQ(kZSS_ParsePrivateIdentity(digits, id), kZ3ErrInvalidArg);
}

// ---- the list rules ----

TEST_F(JoiningTest, JoinNotificationsOnlyDuringAWindow)
{
    const std::string join = Payload({"1234", Ieee(kSwitchIeee), "0000", "1"});
    // Outside a window the notification is accepted with 0 but adds no record.
    EXPECT_EQ(kZSS_HandleJoinedNotify(join), 0);
    EXPECT_EQ(kZSS_JoiningCount(), 0) << "no window";

    OpenWindow();
    EXPECT_EQ(kZSS_HandleJoinedNotify(Payload({"1234", Ieee(kSwitchIeee), "0000", "2"})), 0);
    EXPECT_EQ(kZSS_HandleJoinedNotify(Payload({"1234", Ieee(kSwitchIeee), "0000", "0"})), 0);
    EXPECT_EQ(kZSS_JoiningCount(), 0) << "status 2, and an unknown device with status 0";

    EXPECT_EQ(kZSS_HandleJoinedNotify(join), 0);
    EXPECT_EQ(kZSS_JoiningCount(), 1);
    // Status 0 for an IEEE address already in the list moves that record to short address 0x5678
    // instead of adding one.
    EXPECT_EQ(kZSS_HandleJoinedNotify(Payload({"5678", Ieee(kSwitchIeee), "0000", "0"})), 0);
    EXPECT_EQ(kZSS_JoiningCount(), 1);
    EXPECT_EQ(Record(0x5678).ieee_addr, kSwitchIeee) << "a known device takes its new short address";
    EXPECT_TRUE(log_.Contains("Z3 Update Dev(00158D0000A1B2C3, 5678) is exist, start Joining...\n"));

    // A duplicate short or IEEE address is dropped with result 0, not an error; IEEE address 0 is
    // refused.
    EXPECT_EQ(kZSS_JoiningAdd(0x5678, kOtherIeee, 0), 0) << "same short address: dropped";
    EXPECT_EQ(kZSS_JoiningAdd(0x9999, kSwitchIeee, 0), 0) << "same IEEE address: dropped";
    EXPECT_EQ(kZSS_JoiningCount(), 1);
    EXPECT_EQ(kZSS_JoiningAdd(0x9999, 0, 0), kZ3ErrInvalidArg);

    JoiningDevice r = Record(0x5678);
    // A fresh record is unclassified, has product id 0xFFFFFFFF and profile 0x0104, countdown 5,
    // lifetime 300, and empty JSON objects for endpoints and properties.
    EXPECT_EQ(r.classify, kClassifyUnknown);
    EXPECT_EQ(r.product_id, 0xFFFFFFFFu);
    EXPECT_EQ(r.profile_id, 0x0104);
    EXPECT_EQ(r.countdown, 5);
    EXPECT_EQ(r.lifetime, 300);
    EXPECT_TRUE(cJSON_IsObject(r.eps.get()) && cJSON_IsObject(r.prop.get()));
}

// A device that takes a short address another record still holds gets it; the stale
// record goes, so answers to that address reach one record only.
TEST_F(JoiningTest, MovedRecordTakesItsAddressFromAStaleOne)
{
    struct Case
    {
        const char *what;
        int32_t (*move)(uint16_t short_addr, uint64_t ieee);
    };
    const Case cases[] = {
        {"join notification",
         [](uint16_t s, uint64_t ieee) { return kZSS_HandleJoinedNotify(Payload({Short(s), Ieee(ieee), "0000", "0"})); }},
        {"device announce",
         [](uint16_t s, uint64_t ieee) { return kZSS_HandleDevAnnounceNotify(Payload({Short(s), Ieee(ieee), "8e"})); }},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.what);
        kZSS_JoiningClear();
        OpenWindow();
        ASSERT_EQ(kZSS_JoiningAdd(0x1234, kSwitchIeee, 0), 0);
        ASSERT_EQ(kZSS_JoiningAdd(0x5678, kOtherIeee, 0), 0);
        // Moving kOtherIeee to 0x1234, which kSwitchIeee's record holds, leaves one record: the
        // one for kOtherIeee, now at 0x1234.
        ASSERT_EQ(c.move(0x1234, kOtherIeee), 0);
        EXPECT_EQ(kZSS_JoiningCount(), 1);
        EXPECT_EQ(Record(0x1234).ieee_addr, kOtherIeee);
        // Nothing is left under 0x5678, the address kOtherIeee had before.
        EXPECT_EQ(kZSS_JoiningFindByShort(0x5678, nullptr), kZ3ErrNotFound);
        EXPECT_FALSE(kZSS_JoiningHolds(0x5678, kSwitchIeee)) << "the stale record is gone";
        // Repeating the same move changes nothing and still leaves one record.
        ASSERT_EQ(c.move(0x1234, kOtherIeee), 0) << "the same address again";
        EXPECT_EQ(kZSS_JoiningCount(), 1);
    }
}

TEST_F(JoiningTest, ListHoldsAtMost512Records)
{
    OpenWindow();
    for (uint16_t i = 0; i < kJoiningCapacity; ++i)
        ASSERT_EQ(kZSS_JoiningAdd(static_cast<uint16_t>(0x1000 + i), 0x00158D0000000000ULL + i, 0), 0);
    EXPECT_EQ(kZSS_JoiningAdd(0x0F00, kOtherIeee, 0), kZ3ErrTableFull);
    EXPECT_TRUE(log_.Contains("Joining list is full!!\n"));
}

TEST_F(JoiningTest, ActiveEndpointsSkipGreenPower)
{
    OpenWindow();
    JoinAndAnnounce(0x1234, kSwitchIeee);
    // 0xF2 is skipped as green power, so endpoint 1 is the first usable one.
    EXPECT_EQ(kZSS_HandleActiveEpsAck(Payload({"00", "1234", Array({0xF2, 0x01})})), 0);
    EXPECT_EQ(Record(0x1234).endpoint, 1);
    EXPECT_EQ(kZSS_HandleActiveEpsAck(Payload({"00", "1234", Array({0x03})})), 0);
    EXPECT_EQ(Record(0x1234).endpoint, 1) << "the first usable endpoint stays";
}

// Descriptor answers written by hand in the frame's text form: each list is one byte
// array, its own count and then its bytes, with no second count inside.
TEST_F(JoiningTest, DescriptorAnswersAreOneCountedByteArrayEach)
{
    OpenWindow();
    JoinAndAnnounce(0x5a3c, kSwitchIeee);
    JoinAndAnnounce(0x5a3d, kOtherIeee);
    // The hand-written CRCs must pass the decoder; the endpoint array "0002f201" counts two bytes,
    // the server list "000a" counts ten bytes, five cluster ids, and the client list is the empty
    // "0000".
    const char *burst = "<zvsper-uActiveEpsAck>{00:5a3c:0002f201:06:1b21}"
                        "<zvsper-uSimpleDespAck>{00:5a3c:01:0104:0100:000a00060000000300040005:0000:07:13e6}";
    // The callback hands each decoded message to the module's dispatcher.
    const ZcbDecodeOutput out{[](const ZcbIncomingMsg &msg, void *) {
                                  kZSS_MsgDispatch(msg);
                                  return 1;
                              },
                              nullptr, nullptr};
    ASSERT_EQ(kZZcbMsg_Decode(burst, out), 2) << "both frames pass their CRC";
    EXPECT_FALSE(log_.Contains("msg process err"));

    JoiningDevice r = Record(0x5a3c);
    EXPECT_EQ(r.endpoint, 1) << "green power skipped";
    const uint16_t servers[] = {0x0006, 0x0000, 0x0003, 0x0004, 0x0005, 0xFFFF};
    for (size_t i = 0; i < std::size(servers); ++i)
        EXPECT_EQ(r.server_clusters[i], servers[i]) << i;
    EXPECT_EQ(r.client_clusters[0], 0xFFFF) << "an empty client list";

    // Answers naming another address change nothing of this record.
    EXPECT_EQ(kZSS_HandleSimpleDespAck("00:5a3e:01:0104:0100:00020008:0000:08:0000"), kZ3ErrNotFound);
    EXPECT_EQ(kZSS_HandleActiveEpsAck("00:5a3e:000102:09:0000"), kZ3ErrNotFound);
    EXPECT_EQ(Record(0x5a3d).server_clusters[0], 0xFFFF);
    EXPECT_EQ(Record(0x5a3d).endpoint, 0);

    // Identified, it is bound for On/Off, the first server cluster.
    (void)Pass();
    ASSERT_EQ(kZSS_HandleReadAttrAck(ReadAnswer(0x5a3c, 0x0000, StringRecord(0x0005, "ZVSW0301"))), 0);
    std::vector<ZssSentFrame> sent = Pass();
    ASSERT_EQ(CountOf(sent, kBindReq), 1u);
    // Field 5 of the bind request is the cluster: 0006, the first server cluster; the others
    // listed bring no bind request.
    EXPECT_EQ(FieldsOf(sent[0].frame)[5], "0006");
}

TEST_F(JoiningTest, AnnouncesOfDevicesNotInterviewedAndLeavesBecomeEvents)
{
    // With no window and no record, the announce becomes an association event and the leave a
    // leave event.
    EXPECT_EQ(kZSS_HandleDevAnnounceNotify(Payload({"2345", Ieee(kSwitchIeee), "8e"})), 0);
    EXPECT_EQ(kZSS_HandleLeavedNotify(Payload({"2345", Ieee(kSwitchIeee), "0000"})), 0);
    OpenWindow();
    EXPECT_EQ(kZSS_HandleLeavedNotify(Payload({"3456", Ieee(kOtherIeee), "0000"})), 0);
    EXPECT_EQ(kZSS_HandleDevAnnounceNotify(Payload({"2345", Ieee(kSwitchIeee), "8e"})), 0)
        << "in a window, a device not being interviewed is a listed one with a new address";
    // The interviewed device's announce advances its record and pushes no event.
    JoinAndAnnounce(0x4567, kOtherIeee);
    EXPECT_EQ(Record(0x4567).step, kJoinStep_ReadIdentity) << "one being interviewed moves on";

    // The events arrive in call order, announce, leave, leave, announce, so 0 and 3 are
    // associations (event 2) and 1 and 2 leaves (event 3).
    std::vector<Seen> events = TakeEvents();
    ASSERT_EQ(events.size(), 4u) << "the interviewed device's announce is no event";
    for (size_t i : {0u, 3u})
    {
        EXPECT_EQ(events[i].event, 2);
        const auto &assoc = std::get<AssociationRecord>(events[i].record);
        EXPECT_EQ(assoc.ieee_addr, kSwitchIeee);
        EXPECT_EQ(assoc.short_addr, 0x2345);
    }
    for (size_t i : {1u, 2u})
    {
        EXPECT_EQ(events[i].event, 3);
        const auto &leave = std::get<LeaveRecord>(events[i].record);
        // A leave of a device without a record carries endpoint 255 and an empty model.
        EXPECT_EQ(leave.endpoint, 255);
        EXPECT_STREQ(leave.model_id, "");
    }
    EXPECT_EQ(std::get<LeaveRecord>(events[2].record).ieee_addr, kOtherIeee);
    EXPECT_EQ(std::get<LeaveRecord>(events[2].record).short_addr, 0x3456);
}

// ---- a whole interview ----

TEST_F(JoiningTest, IdentifiedDeviceIsBoundAndReportedTwoPassesAfterTheAnswer)
{
    OpenWindow();
    ASSERT_EQ(kZSS_HandleJoinedNotify(Payload({"1234", Ieee(kSwitchIeee), "0000", "1"})), 0);
    ASSERT_EQ(kZSS_HandleActiveEpsAck(Payload({"00", "1234", Array({0x01})})), 0);
    // Server clusters 0000, 0006 and 0005 and client cluster 0019, each list one counted array of
    // two-byte ids.
    ASSERT_EQ(kZSS_HandleSimpleDespAck(Payload(
                  {"00", "1234", "01", "0104", "0100",
                   Array({0x00, 0x00, 0x00, 0x06, 0x00, 0x05}), Array({0x00, 0x19})})),
              0);
    // The node descriptor's last field, 1286, becomes the manufacturer code of the reported
    // device.
    ASSERT_EQ(kZSS_HandleNodeDespAck(Payload({"00", "1234", "01", "1286"})), 0);
    ASSERT_EQ(kZSS_HandleDevAnnounceNotify(Payload({"1234", Ieee(kSwitchIeee), "8e"})), 0);

    // The first pass after the announce sends one read of the Basic cluster on endpoint 01.
    std::vector<ZssSentFrame> sent = Pass();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].msg_id, kZcbMsg_dReadAttrReq);
    EXPECT_EQ(sent[0].result, 0) << "queued with the driver";
    std::vector<std::string> f = FieldsOf(sent[0].frame);
    EXPECT_EQ(f[0], "1234");
    EXPECT_EQ(f[1], "01") << "the interview endpoint";
    EXPECT_EQ(f[2], "0000") << "Basic cluster";
    // The attribute list is a counted array: count 0001, then id 0005.
    EXPECT_EQ(f[5], "00010005") << "ModelIdentifier only without the debug option";

    ASSERT_EQ(kZSS_HandleReadAttrAck(ReadAnswer(0x1234, 0x0000, StringRecord(0x0005, "ZVSW0301"))), 0);
    JoiningDevice r = Record(0x1234);
    EXPECT_EQ(r.classify, kClassifyKnown);
    EXPECT_EQ(r.product_id, 10301u) << "the object without b_pid was passed over";
    EXPECT_STREQ(r.strPtype, "switch");

    sent = Pass();
    // The second pass sends one bind; clusters 0000 and 0005 bring no request.
    ASSERT_EQ(sent.size(), 1u) << "one bind request: On/Off is the only reportable cluster";
    EXPECT_EQ(sent[0].msg_id, kBindReq);
    f = FieldsOf(sent[0].frame);
    EXPECT_EQ(f[0], "1234");
    EXPECT_EQ(f[1], "01");
    EXPECT_EQ(f[2], "01");
    EXPECT_EQ(f[3], Ieee(kSwitchIeee));
    EXPECT_EQ(f[4], Ieee(kGatewayIeee));
    EXPECT_EQ(f[5], "0006");
    EXPECT_TRUE(TakeEvents().empty());

    // The third pass sends nothing and pushes the report (event 1), after which the record is
    // removed.
    sent = Pass();
    EXPECT_TRUE(sent.empty());
    EXPECT_EQ(kZSS_JoiningCount(), 0) << "reported and removed";
    std::vector<Seen> events = TakeEvents();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].event, 1);
    const LogicDevice &d = std::get<LogicDevice>(events[0].record);
    EXPECT_EQ(d.ieee_addr, kSwitchIeee);
    EXPECT_EQ(d.short_addr, 0x1234);
    EXPECT_EQ(d.endpoint, 1);
    EXPECT_EQ(d.device_type, 1) << "\"ZR\" from the product object";
    EXPECT_EQ(d.mfg_code, 0x1286);
    EXPECT_EQ(d.product_id, 10301u);
    EXPECT_STREQ(d.strPtype, "switch");
    EXPECT_STREQ(d.model_id, "ZVSW0301");
    EXPECT_EQ(d.soft_ver, 0x99);
    EXPECT_EQ(d.hard_ver, 0x10);
    EXPECT_EQ(d.server_clusters[2], 0x0005);
    EXPECT_EQ(d.client_clusters[0], 0x0019);
    ASSERT_NE(d.eps.get(), nullptr);
    // The product's "ep" value "1:2:3" makes a key for each endpoint, so key "3" exists though the
    // device answered only endpoint 1.
    EXPECT_NE(cJSON_GetObjectItem(d.eps.get(), "3"), nullptr) << "\"ep\": \"1:2:3\"";
    EXPECT_TRUE(log_.Contains("Join devive info [ZVSW0301:10301:1]\r\n"));
}

// A ModelIdentifier of the ZCL maximum, 32 characters, is identified whole and kept
// whole; a product code that differs only in its 32nd character is another product.
TEST_F(JoiningTest, ModelIdentifierOfThirtyTwoCharactersIsIdentified)
{
    OpenWindow();
    JoinAndAnnounce(0x1234, kSwitchIeee);
    JoinAndAnnounce(0x5678, kOtherIeee);
    (void)Pass();
    // Exactly 32 characters, the longest identifier the parse accepts.
    const std::string full = "ZV-MODULE-IDENTIFIER-32-CHARS-AB";
    ASSERT_EQ(full.size(), 32u);
    ASSERT_EQ(kZSS_HandleReadAttrAck(ReadAnswer(0x1234, 0x0000, StringRecord(0x0005, full))), 0);
    JoiningDevice r = Record(0x1234);
    EXPECT_EQ(r.classify, kClassifyKnown);
    EXPECT_EQ(r.product_id, 13201u);
    EXPECT_EQ(std::string(r.model_id), full);

    // The same first 31 characters with a different last one: kept whole in model_id but matching
    // no product.
    const std::string other = full.substr(0, 31) + "X";
    IdentityAnswer(0x5678, 0x0000, StringRecord(0x0005, other));
    EXPECT_EQ(Record(0x5678).classify, kClassifyUnknown);
    EXPECT_EQ(std::string(Record(0x5678).model_id), other);
}

TEST_F(JoiningTest, UnansweredReadsFallBackToMatchDescriptorRequests)
{
    struct Case
    {
        uint8_t  capability;
        unsigned first_wait;  // passes between the attempts of the identity read
        unsigned retry_wait;  // passes between match descriptor requests after that
    };
    // Capability 0x80 waits 8 passes and then 16, capability 0x8e 15 and then 30.
    const Case cases[] = {{0x80, 8, 16}, {0x8e, 15, 30}};
    for (const Case &c : cases)
    {
        kZSS_JoiningClear();
        OpenWindow();
        JoinAndAnnounce(0x1234, kSwitchIeee, c.capability);
        std::vector<unsigned> reads, matches;
        // The loop runs 1 + 2·first + 2·retry passes, enough for both reads and three match
        // requests: 49 for 0x80, 91 for 0x8e.
        for (unsigned pass = 1; pass <= 1 + 2 * c.first_wait + 2 * c.retry_wait; ++pass)
        {
            for (const ZssSentFrame &f : Pass())
                (f.msg_id == kMatchDespReq ? matches : reads).push_back(pass);
        }
        // For 0x80 the reads go out on passes 1 and 9 and the match requests on 17, 25 and 41; for
        // 0x8e on 1 and 16, then 31, 46 and 76.
        EXPECT_EQ(reads, (std::vector<unsigned>{1, 1 + c.first_wait})) << int(c.capability);
        // Third attempt: step 1 at once, then every retry wait (the first after the old step time-out).
        EXPECT_EQ(matches, (std::vector<unsigned>{1 + 2 * c.first_wait, 1 + 3 * c.first_wait,
                                                  1 + 3 * c.first_wait + c.retry_wait}))
            << int(c.capability);

        // A successful match answer returns the record to the identity read on the next pass.
        EXPECT_EQ(kZSS_HandleMatchDespAck(Payload({"00", "1234"})), 0);
        std::vector<ZssSentFrame> sent = Pass();
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].msg_id, kZcbMsg_dReadAttrReq) << "back to the identity read";
        EXPECT_EQ(FieldsOf(sent[0].frame)[1], "00") << "on endpoint 0 after a match answer";
        // Emptying the driver queue keeps the first case's frames from staying for the second.
        kZZcbDri_Reset();
    }
}

TEST_F(JoiningTest, GenericModuleIsAskedOverThePrivateCluster)
{
    OpenWindow();
    JoinAndAnnounce(0x1234, kSwitchIeee);
    (void)Pass();
    // A generic identifier classifies the record private, not known, until the private identity
    // arrives.
    IdentityAnswer(0x1234, 0x0000, StringRecord(0x0005, std::string(kGenericModelIds[0])));
    EXPECT_EQ(Record(0x1234).classify, kClassifyPrivate);

    // Sequence 5 appears in the package as its bytes 00 05.
    kZSS_SetTtsSequence(5);
    std::vector<ZssSentFrame> sent = Pass();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].msg_id, kZcbMsg_dTTSPackage);
    // Field 1 is the package as a counted array: 000c for its twelve bytes, the same bytes
    // kZSS_BuildTtsPackage(0x0005, 1, 0x000B, {0}) gives.
    EXPECT_EQ(FieldsOf(sent[0].frame)[1], "000c" + Hex({0x44, 0x55, 0x07, 0x10, 0x00, 0x05, 0x01, 0x00, 0x0B, 0x00,
                                                        0x4F, 0xAC}));
    // Seven silent passes and the eighth sends again, so the package goes out once every eight
    // passes for capability 0x80.
    for (int i = 0; i < 7; ++i)
        EXPECT_TRUE(Pass().empty());
    EXPECT_EQ(CountOf(Pass(), kZcbMsg_dTTSPackage), 1u) << "once per step time-out";

    // Product number 0x7777 matches no product: it is logged and the record stays private.
    IdentityReport(PrivateReport(0x1234, 0x7777));
    EXPECT_TRUE(log_.Contains("unsupport private device!!\r\n"));
    EXPECT_EQ(Record(0x1234).classify, kClassifyPrivate);

    // Product number 0x0301 identifies ZVSW0301 and takes the versions from the private identity:
    // digits 1.2.3 as 0x123, hardware 0x10.
    EXPECT_EQ(kZSS_HandleAttrReport(PrivateReport(0x1234, 0x0301)), 0);
    JoiningDevice r = Record(0x1234);
    EXPECT_EQ(r.classify, kClassifyKnown);
    EXPECT_STREQ(r.model_id, "ZVSW0301");
    EXPECT_EQ(r.soft_ver, 0x123);
    EXPECT_EQ(r.hard_ver, 0x10);
    EXPECT_EQ(r.product_id, 10301u);
}

TEST_F(JoiningTest, EncodedModelAndEnrolledZoneNeedNoBindings)
{
    OpenWindow();
    JoinAndAnnounce(0x2222, kOtherIeee);
    (void)Pass();
    std::vector<uint8_t> records = StringRecord(0x0005, "5A7612340A0B0C0D");
    IdentityAnswer(0x2222, 0x0000, records);
    // An enrolled zone marks the record bound, so no bind request is sent for it.
    std::vector<uint8_t> zone = {0x00, 0x00, 0x00, 0x30, 0x01}; // ZoneState, enum8, enrolled
    IdentityAnswer(0x2222, 0x0500, zone);
    EXPECT_TRUE(log_.Contains("ZoneState: 01\n"));
    // The pass that would send bind requests reports the device at once.
    EXPECT_TRUE(Pass().empty()) << "bound already: straight to reporting";
    std::vector<Seen> events = TakeEvents();
    ASSERT_EQ(events.size(), 1u);
    const LogicDevice &d = std::get<LogicDevice>(events[0].record);
    EXPECT_STREQ(d.model_id, "0A0B0C0D");
    EXPECT_EQ(d.soft_ver, 0x12);
    // The versions come from the encoded identifier; device_type 2 comes from the product's type.
    EXPECT_EQ(d.hard_ver, 0x34);
    EXPECT_EQ(d.device_type, 2);
}

TEST_F(JoiningTest, RecordWithoutAnnounceLeavesAfterSixtySeconds)
{
    OpenWindow(300);
    // A join notification without an announce: the interview never starts and no frame goes out.
    ASSERT_EQ(kZSS_HandleJoinedNotify(Payload({"1234", Ieee(kSwitchIeee), "0000", "1"})), 0);
    // Passes 1 to 299 send nothing and keep the record; pass 300, its lifetime, removes it with no
    // leave request and no event.
    for (int pass = 1; pass < 300; ++pass)
        ASSERT_TRUE(Pass().empty()) << pass;
    EXPECT_EQ(kZSS_JoiningCount(), 1);
    EXPECT_TRUE(Pass().empty());
    EXPECT_EQ(kZSS_JoiningCount(), 0) << "gone after 300 passes, without a leave request";
    EXPECT_TRUE(TakeEvents().empty());
}

TEST_F(JoiningTest, ClosingTheWindowTellsUnidentifiedDevicesToLeave)
{
    OpenWindow();
    JoinAndAnnounce(0x1234, kSwitchIeee);
    JoinAndAnnounce(0x5678, kOtherIeee);
    // Closing the window with neither record identified makes the removal pass tell both to leave.
    kZSS_PermitJoining(0);
    ASSERT_EQ(kZSS_IsJoining(), 0);

    // Driver queue full: both requests are refused and both records stay.
    kZZcbDri_Reset();
    int32_t queued = 0;
    // queued counts the local-info frames the queue took before refusing one.
    while (kZZcbDri_MsgSend("<zvsper-dLocalInfoV2Req>{00:dce5}", kZcbNoSeq, nullptr, 0, false) == 0)
        ++queued;
    std::vector<ZssSentFrame> refused;
    // Each refused leave request keeps its record, so the next removal pass tries again.
    kZSS_JoiningRemoval(&refused);
    ASSERT_EQ(refused.size(), 2u);
    EXPECT_NE(refused[0].result, 0);
    EXPECT_EQ(kZSS_JoiningCount(), 2) << "told again on the next pass";

    kZZcbDri_Reset();
    std::vector<ZssSentFrame> sent;
    // With room, both leave requests are queued, short address and IEEE address as their first
    // fields, and both records are removed.
    kZSS_JoiningRemoval(&sent);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(CountOf(sent, kZcbMsg_dLeaveReq), 2u);
    EXPECT_EQ(FieldsOf(sent[0].frame)[0], "1234");
    EXPECT_EQ(FieldsOf(sent[0].frame)[1], Ieee(kSwitchIeee));
    EXPECT_EQ(FieldsOf(sent[1].frame)[1], Ieee(kOtherIeee));
    EXPECT_EQ(kZSS_JoiningCount(), 0);
    // The two leave requests are the only frames pending.
    EXPECT_EQ(kZZcbDri_PendingCount(), 2);
}

TEST_F(JoiningTest, ClosingTheWindowKeepsAndReportsIdentifiedDevices)
{
    // Three records when the window closes: identified with its bindings still due,
    // identified and bound, and one never identified.
    OpenWindow();
    const uint64_t kBoundIeee = 0x00158D0000070809ULL;
    for (auto [short_addr, ieee] : {std::pair{uint16_t{0x1234}, kSwitchIeee}, std::pair{uint16_t{0x2345}, kBoundIeee},
                                    std::pair{uint16_t{0x5678}, kOtherIeee}})
    {
        JoinAndAnnounce(short_addr, ieee);
        // Each device gets servers 0000 and 0006 and no clients, so an identified one owes one
        // bind for 0006.
        ASSERT_EQ(kZSS_HandleSimpleDespAck(
                      Payload({"00", Short(short_addr), "01", "0104", "0100", Array({0x00, 0x00, 0x00, 0x06}),
                               Array({})})),
                  0);
    }
    (void)Pass();
    for (uint16_t short_addr : {0x1234, 0x2345})
        ASSERT_EQ(kZSS_HandleReadAttrAck(ReadAnswer(short_addr, 0x0000, StringRecord(0x0005, "ZVSW0301"))), 0);
    std::vector<uint8_t> enrolled = {0x00, 0x00, 0x00, 0x30, 0x01};
    // The enrolled zone marks 0x2345 bound, while 0x1234 still owes its bind.
    ASSERT_EQ(kZSS_HandleReadAttrAck(ReadAnswer(0x2345, 0x0500, enrolled)), 0);
    EXPECT_EQ(Record(0x1234).bound, 0);
    EXPECT_EQ(Record(0x2345).bound, 1);
    kZSS_PermitJoining(0);
    ASSERT_EQ(kZSS_IsJoining(), 0);

    std::vector<ZssSentFrame> sent;
    // Removal sends the owed bind for 0x1234, a leave only for 0x5678, and removes all three
    // records.
    kZSS_JoiningRemoval(&sent);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].msg_id, kBindReq) << "the bindings still due";
    EXPECT_EQ(FieldsOf(sent[0].frame)[0], "1234");
    EXPECT_EQ(FieldsOf(sent[0].frame)[5], "0006");
    EXPECT_EQ(sent[1].msg_id, kZcbMsg_dLeaveReq) << "only for the unidentified device";
    EXPECT_EQ(FieldsOf(sent[1].frame)[1], Ieee(kOtherIeee));
    EXPECT_EQ(kZSS_JoiningCount(), 0);

    std::vector<Seen> events = TakeEvents();
    // 0x2345 is reported first, owing nothing; 0x1234 follows once its bind was queued.
    ASSERT_EQ(events.size(), 2u);
    for (size_t i = 0; i < events.size(); ++i)
    {
        EXPECT_EQ(events[i].event, 1);
        const LogicDevice &d = std::get<LogicDevice>(events[i].record);
        EXPECT_EQ(d.ieee_addr, i == 0 ? kBoundIeee : kSwitchIeee) << "the other once its bindings were queued";
        EXPECT_EQ(d.product_id, 10301u);
        EXPECT_STREQ(d.strPtype, "switch");
    }
}

// Bindings count as done only once the driver took their frames: a refused queue keeps
// the record in its binding step, and the joining check (or, with the window closed,
// the removal pass) sends them again before the device is reported.
TEST_F(JoiningTest, BindingsRefusedByTheQueueAreSentAgain)
{
    // Local-info frames go in until the driver refuses one, leaving no room for the bind.
    auto fill_queue = [] {
        while (kZZcbDri_MsgSend("<zvsper-dLocalInfoV2Req>{00:dce5}", kZcbNoSeq, nullptr, 0, false) == 0)
        {
        }
    };
    // Runs once with the window open (joining check) and once with it closed (removal pass).
    for (bool close_window : {false, true})
    {
        SCOPED_TRACE(close_window ? "removal pass" : "joining check");
        kZSS_JoiningClear();
        kZZcbDri_Reset();
        OpenWindow();
        JoinAndAnnounce(0x1234, kSwitchIeee);
        ASSERT_EQ(kZSS_HandleSimpleDespAck(
                      Payload({"00", "1234", "01", "0104", "0100", Array({0x00, 0x00, 0x00, 0x06}), Array({})})),
                  0);
        (void)Pass();
        ASSERT_EQ(kZSS_HandleReadAttrAck(ReadAnswer(0x1234, 0x0000, StringRecord(0x0005, "ZVSW0301"))), 0);
        ASSERT_EQ(Record(0x1234).classify, kClassifyKnown);
        if (close_window)
            kZSS_PermitJoining(0);

        fill_queue();
        std::vector<ZssSentFrame> refused;
        if (close_window)
            kZSS_JoiningRemoval(&refused);
        else
            refused = Pass();
        ASSERT_EQ(CountOf(refused, kBindReq), 1u);
        EXPECT_NE(refused[0].result, 0);
        // A refused frame leaves bound at 0 and nothing is reported.
        EXPECT_EQ(Record(0x1234).bound, 0) << "nothing was queued";
        EXPECT_TRUE(TakeEvents().empty());

        kZZcbDri_Reset();
        std::vector<ZssSentFrame> sent;
        // Up to 20 passes, stopping once a bind was sent, since the retry need not come on the
        // very next pass.
        for (int pass = 0; pass < 20 && CountOf(sent, kBindReq) == 0; ++pass)
        {
            std::vector<ZssSentFrame> more;
            if (close_window)
                kZSS_JoiningRemoval(&more);
            else
                more = Pass();
            sent.insert(sent.end(), more.begin(), more.end());
        }
        ASSERT_EQ(CountOf(sent, kBindReq), 1u) << "sent again";
        EXPECT_EQ(sent.back().result, 0);
        // With the joining check the report comes one pass after the bind; with the removal pass
        // it comes in the same call.
        if (!close_window)
        {
            EXPECT_EQ(Record(0x1234).bound, 1);
            (void)Pass();
        }
        std::vector<Seen> events = TakeEvents();
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].event, 1);
        EXPECT_EQ(kZSS_JoiningCount(), 0);
    }
}

TEST_F(JoiningTest, ModuleLoopRunsTheCheckThenTheRemoval)
{
    OpenWindow(2);
    ASSERT_EQ(kZSS_HandleJoinedNotify(Payload({"1234", Ieee(kSwitchIeee), "0000", "1"})), 0);
    EXPECT_TRUE(kZSS_ModuleLoopHasWork());
    // Each tick advances 100 ms, so twenty ticks make the 2 s window and close it, while the
    // record stays.
    for (int tick = 0; tick < 20; ++tick)
    {
        kClock_Advance(100);
        kZSS_ModuleLoopTick();
    }
    EXPECT_EQ(kZSS_IsJoining(), 0) << "a 2 s window is 20 ticks";
    EXPECT_EQ(kZSS_JoiningCount(), 1);
    // The next two ticks run the closed window's removal pass, which removes the unidentified
    // record.
    for (int tick = 0; tick < 2; ++tick)
    {
        kClock_Advance(100);
        kZSS_ModuleLoopTick();
    }
    EXPECT_EQ(kZSS_JoiningCount(), 0) << "the closed window's removal pass";
}

TEST_F(JoiningTest, VirtualDeviceIsReportedOnceItToldItsIdentity)
{
    // Without a window a virtual join returns kZ3ErrRefused and adds nothing.
    EXPECT_EQ(kZSS_VirtualJoin(0x0101, kOtherIeee), kZ3ErrRefused) << "no window: refused, not accepted";
    EXPECT_EQ(kZSS_JoiningCount(), 0) << "no window";
    OpenWindow();
    ASSERT_EQ(kZSS_VirtualJoin(0x0101, kOtherIeee), 0);
    JoiningDevice r = Record(0x0101);
    EXPECT_EQ(r.step, kJoinStep_Virtual);
    EXPECT_STREQ(r.strPtype, "VirtualDevice");
    (void)Pass();
    // An identity for an IEEE address with no virtual record gives kZ3ErrNotFound.
    EXPECT_EQ(kZSS_VirtualJoined(kSwitchIeee, 0x101, 1, nullptr), kZ3ErrNotFound);
    JsonPtr prop(cJSON_Parse(R"({"1":{"PowerSwitch":1}})"));
    // The IEEE address, version 0x101 (reported as soft_ver), product 20801 and the properties.
    ASSERT_EQ(kZSS_VirtualJoined(kOtherIeee, 0x101, 20801, prop.get()), 0);
    (void)Pass();
    std::vector<Seen> events = TakeEvents();
    ASSERT_EQ(events.size(), 1u);
    const LogicDevice &d = std::get<LogicDevice>(events[0].record);
    EXPECT_EQ(d.product_id, 20801u);
    EXPECT_EQ(d.soft_ver, 0x101);
    EXPECT_NE(cJSON_GetObjectItem(d.prop.get(), "1"), nullptr);
}

// The one listed device FindListedStub knows; the screen test sets its addresses.
LogicDevice gListed;

int32_t FindListedStub(uint16_t short_addr, LogicDevice *out)
{
    // Only gListed's short address is found; the IEEE address is the only field copied out, and a
    // null out is allowed.
    if (short_addr != gListed.short_addr)
        return kZ3ErrNotFound;
    if (out != nullptr)
        out->ieee_addr = gListed.ieee_addr;
    return kZ3Ok;
}

// A screen on the LAN chooses its addresses: it never takes over a Zigbee device
// being interviewed, nor an address a joining or listed device holds.
TEST_F(JoiningTest, ScreensCannotTakeZigbeeRecordsOrAddresses)
{
    constexpr uint64_t kScreenA = 0x00AB000000000001ULL;
    constexpr uint64_t kScreenB = 0x00AB000000000002ULL;
    OpenWindow();
    gListed.short_addr = 0x2222;
    gListed.ieee_addr  = kSwitchIeee;
    // The hook makes 0x2222 a listed device's address for the module's checks; the second hook is
    // left null.
    kZSS_SetListedDeviceHooks(FindListedStub, nullptr);
    ASSERT_EQ(kZSS_JoiningAdd(0x1234, kOtherIeee, 0), 0); // a Zigbee device joining

    EXPECT_EQ(kZSS_VirtualJoin(0x0300, kOtherIeee), kZ3ErrRefused) << "a Zigbee device's IEEE address";
    EXPECT_EQ(Record(0x1234).ieee_addr, kOtherIeee) << "its record kept its address";
    EXPECT_EQ(kZSS_VirtualJoin(0x1234, kScreenA), kZ3ErrRefused) << "a joining device's short address";
    EXPECT_EQ(kZSS_VirtualJoin(0x2222, kScreenA), kZ3ErrRefused) << "a listed device's short address";
    EXPECT_EQ(kZSS_JoiningCount(), 1);
    JsonPtr prop(cJSON_Parse(R"({"1":{}})"));
    EXPECT_EQ(kZSS_VirtualJoined(kOtherIeee, 0x101, 1, prop.get()), kZ3ErrRefused) << "an identity frame for it";
    EXPECT_EQ(Record(0x1234).step, kJoinStep_WaitAnnounce) << "the Zigbee interview is untouched";

    // A free short address with a new IEEE address is accepted.
    ASSERT_EQ(kZSS_VirtualJoin(0x0300, kScreenA), 0);
    EXPECT_EQ(kZSS_VirtualJoin(0x0300, kScreenB), kZ3ErrRefused) << "another screen's address";
    EXPECT_EQ(kZSS_VirtualJoin(0x0301, kScreenA), 0) << "a screen moves to a free address";
    EXPECT_EQ(Record(0x0301).ieee_addr, kScreenA);
    // The hooks are module state; clearing them keeps later tests from seeing gListed.
    kZSS_SetListedDeviceHooks(nullptr, nullptr);
}

// ---- the definition file ----

TEST_F(JoiningTest, BrokenDefinitionFilesLeaveDevicesUnidentified)
{
    struct Case
    {
        const char *file;
        const char *logged;
    };
    // Each broken file logs its own message; for wrong_types.json the listed text is one that must
    // not appear.
    const Case cases[] = {
        {"no_such_file.json", "is not exist!\r\n"},
        {"not_json.json", "<ERR>: Json Parse err!!\n"},
        {"no_devices.json", "get JsonItem(devices) err!!\n"},
        {"empty_devices.json", "product list is empty!!\r\n"},
        {"missing_keys.json", "product obj(productType) isn`t exsit!!\r\n"},
        {"wrong_types.json", "Join devive info"},
    };
    for (const Case &c : cases)
    {
        kZSS_JoiningClear();
        log_.Clear();
        kZSS_SetDeviceDefPath(Fixture(c.file).c_str());
        OpenWindow();
        // Opening the window loads the file, and a bad file does not keep it shut.
        EXPECT_EQ(kZSS_IsJoining(), 1) << c.file << ": the window opens all the same";
        JoinAndAnnounce(0x1234, kSwitchIeee);
        (void)Pass();
        IdentityAnswer(0x1234, 0x0000, StringRecord(0x0005, "ZVSW0301"));
        EXPECT_EQ(Record(0x1234).classify, kClassifyUnknown) << c.file;
        // For wrong_types.json the text must be absent.
        if (std::string(c.file) == "wrong_types.json")
            EXPECT_FALSE(log_.Contains(c.logged)) << c.file;
        else
            EXPECT_TRUE(log_.Contains(c.logged)) << c.file;
    }
}

TEST_F(JoiningTest, MissingListIsLoggedAtTheIdentification)
{
    kZSS_SetDeviceDefPath(Fixture("no_such_file.json").c_str());
    OpenWindow();
    JoinAndAnnounce(0x1234, kSwitchIeee);
    // With no file the list is missing when the identity answer arrives, and that is logged then.
    IdentityAnswer(0x1234, 0x0000, StringRecord(0x0005, "ZVSW0301"));
    EXPECT_TRUE(log_.Contains("Get g_cJSONlsZorvaProductList failed!!!!\r\n"));
    // 0x4321 is not being interviewed: the answer still returns 0, the failed lookup is logged,
    // and its values go out as one event 4.
    EXPECT_EQ(kZSS_HandleReadAttrAck(ReadAnswer(0x4321, 0x0000, StringRecord(0x0005, "ZVSW0301"))), 0);
    EXPECT_TRUE(log_.Contains("Get JoiningDevice By ShortAddr err[-900]!\n"));
    std::vector<Seen> events = TakeEvents();
    ASSERT_EQ(events.size(), 1u) << "a device not being interviewed: its values go to the device manager";
    EXPECT_EQ(events[0].event, 4);
}

TEST_F(JoiningTest, ProductLookupFillsTheRecordOnlyFromACompleteMatch)
{
    struct Case
    {
        const char *devices;
        const char *model;
        int32_t     result;
        uint32_t    product_id;
        uint8_t     device_type;
        const char *eps; // unformatted, or null for the fresh empty object
    };
    // Types map ZSED to 3, router 4, ZED 2 and ZR 1; "eps" copies zid and zone_type, given as hex
    // text, to each endpoint of "ep": "0015" gives 21 and "0028" gives 40 for endpoints 1 and 2.
    const Case cases[] = {
        {R"([{"pid":"A1","b_pid":7,"productType":"outlet","type":"ZSED"}])", "A1", 0, 7, 3, nullptr},
        {R"([{"pid":"A1","b_pid":7,"productType":"outlet","type":"router"}])", "A1", 0, 7, 4, nullptr},
        {R"([{"pid":"A1","b_pid":7,"productType":"IASsensor","type":"ZED",)"
         R"("eps":[{"ep":"1:2","zid":"0015","zone_type":"0028"}]}])",
         "A1", 0, 7, 2, R"({"1":{"zid":21,"zone_type":40},"2":{"zid":21,"zone_type":40}})"},
        {R"([{"pid":"A1","b_pid":7,"type":"ZR"},{"pid":"A1","b_pid":8,"productType":"switch","type":"ZR"}])", "A1",
         0, 8, 1, nullptr},
        {R"([{"pid":"A1","b_pid":7,"type":"ZR"}])", "A1", kZ3ErrNotFound, 0xFFFFFFFF, 0xFF, nullptr},
        {R"([{"pid":"B2","b_pid":7,"productType":"switch","type":"ZR"}])", "A1", kZ3ErrFieldsMissing, 0xFFFFFFFF, 0xFF, nullptr},
        {R"([{"b_pid":7}])", "A1", kZ3ErrNotFound, 0xFFFFFFFF, 0xFF, nullptr},
        {R"([{"pid":5}])", "A1", kZ3ErrRefused, 0xFFFFFFFF, 0xFF, nullptr},
        {R"([{"pid":"A1","b_pid":"7","productType":"switch","type":"ZR"}])", "A1", kZ3ErrFieldsMissing, 0xFFFFFFFF, 0xFF, nullptr},
        {R"([{"pid":"A1","b_pid":7,"productType":"switch","type":"ZR","eps":"1"}])", "A1", kZ3ErrRefused, 0xFFFFFFFF, 0xFF,
         nullptr},
        {R"([])", "A1", -1, 0xFFFFFFFF, 0xFF, nullptr},
        {R"({"pid":"A1"})", "A1", kZ3ErrJson, 0xFFFFFFFF, 0xFF, nullptr},
    };
    // An object without productType is passed over when a later one with the same pid is complete;
    // another pid gives kZ3ErrFieldsMissing, a numeric pid or a string eps kZ3ErrRefused, an empty
    // array -1 and a non-array kZ3ErrJson.
    for (const Case &c : cases)
    {
        JsonPtr       devices(cJSON_Parse(c.devices));
        JoiningDevice r = kZSS_NewJoiningDevice(0x1234, kSwitchIeee, 1);
        // snprintf copies the model into the record, cut to the field's size.
        snprintf(r.model_id, sizeof r.model_id, "%s", c.model);
        // A failed lookup leaves product id 0xFFFFFFFF, device type 0xFF and the fresh record's
        // empty eps object.
        EXPECT_EQ(kZSS_ProductLookup(devices.get(), r), c.result) << c.devices;
        EXPECT_EQ(r.product_id, c.product_id) << c.devices;
        EXPECT_EQ(r.device_type, c.device_type) << c.devices;
        JsonText eps(cJSON_PrintUnformatted(r.eps.get()));
        EXPECT_STREQ(eps.get(), c.eps != nullptr ? c.eps : "{}") << c.devices;
    }
}

// The demo's definition file identifies each of its products.
TEST_F(JoiningTest, SampleDefinitionFileIdentifiesItsProducts)
{
    // The demo file's path comes from the build as Z3_SAMPLE_DEVICE_DEF.
    kZSS_SetDeviceDefPath(Z3_SAMPLE_DEVICE_DEF);
    OpenWindow();
    // Opening the window loads the list, which logs its success.
    EXPECT_TRUE(log_.Contains("get ZorvaProductList success!!!\r\n"));
    struct Case
    {
        const char *model;
        const char *type;
        uint32_t    product_id;
    };
    const Case cases[] = {{"ZVSW0301", "switch", 10301}, {"ZVPL0201", "outlet", 10201},
                          {"ZVWS0501", "IASsensor", 10501}, {"ZVSR0601", "siren", 10601}};
    uint16_t short_addr = 0x1000;
    for (const Case &c : cases)
    {
        ++short_addr;
        // Each product gets its own short and IEEE address, from 0x1001 on.
        JoinAndAnnounce(short_addr, 0x00158D0000000000ULL + short_addr);
        IdentityAnswer(short_addr, 0x0000, StringRecord(0x0005, c.model));
        JoiningDevice r = Record(short_addr);
        EXPECT_EQ(r.classify, kClassifyKnown) << c.model;
        EXPECT_STREQ(r.strPtype, c.type);
        EXPECT_EQ(r.product_id, c.product_id);
    }
}

// ---- small pieces ----

TEST(JoiningPieces, TtsPackageAndVersionText)
{
    const uint8_t        zero = 0;
    // Arguments 0x0005, 1, opcode 0x000B and one zero byte give the twelve bytes below.
    std::vector<uint8_t> package = kZSS_BuildTtsPackage(0x0005, 1, 0x000B, std::span<const uint8_t>(&zero, 1));
    EXPECT_EQ(package, (std::vector<uint8_t>{0x44, 0x55, 0x07, 0x10, 0x00, 0x05, 0x01, 0x00, 0x0B, 0x00, 0x4F, 0xAC}));
    std::vector<uint8_t> too_long(250, 0);
    // 250 payload bytes are too many and give an empty package.
    EXPECT_TRUE(kZSS_BuildTtsPackage(0, 1, 0, too_long).empty());
    // The three low nibbles, high to low, become the three numbers: 0x123 gives 1.2.3 and 0xFFF
    // 15.15.15, and 0x1099 keeps 0x099, giving 0.9.9.
    EXPECT_EQ(kZSS_VersionText(0x123), "1.2.3");
    EXPECT_EQ(kZSS_VersionText(0xFFF), "15.15.15");
    EXPECT_EQ(kZSS_VersionText(0x1099), "0.9.9") << "only the 12 low bits";
}

// ---- fuzz corpora ----

// Every kept fuzz input runs through the target's checks (which abort on a violation).
TEST(JoiningFuzzCorpus, ReplaysEveryInput)
{
    struct Corpus
    {
        const char *dir;
        int (*run)(const uint8_t *, size_t);
    };
    const Corpus corpora[] = {{Z3_INTERVIEW_CORPUS, RunInterviewInput}, {Z3_DEVICEDEF_CORPUS, RunDeviceDefInput}};
    for (const Corpus &c : corpora)
    {
        size_t files = 0;
        // Each file in the corpus directory is read whole as bytes and run once.
        for (const auto &entry : std::filesystem::directory_iterator(c.dir))
        {
            std::ifstream        in(entry.path(), std::ios::binary);
            std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            EXPECT_EQ(c.run(bytes.data(), bytes.size()), 0) << entry.path();
            ++files;
        }
        // Each corpus must hold at least six inputs.
        EXPECT_GE(files, 6u) << c.dir;
    }
    // The module and the driver are reset after the replay, as the fixture's TearDown does for its
    // tests.
    kZSS_Reset();
    kZZcbDri_Reset();
}

} // namespace
