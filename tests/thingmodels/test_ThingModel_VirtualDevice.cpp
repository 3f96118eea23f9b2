// The wall screen's model: the frame codec (checksum, round trip, the stream that
// resynchronises on the magic and keeps a frame split across reads), the identity
// answer's layout, slot 1 (relay states to PowerSwitch_n) and slot 2 against a
// recording link (relay sets and queries to every screen, the no-disturb mode from the
// cache).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/Json.hpp"
#include "runtime/Result.hpp"
#include "support/ThingModelKit.hpp"
#include "thingmodels/ThingModel_VirtualDevice.hpp"


namespace {

// Exercises the screen frame codec and the VirtualDevice model. ScreenFrame values are encoded
// with kTM_ScreenEncode and decoded by feeding the bytes, in any split, into a ScreenStream, whose
// callback delivers each complete frame and whose Counts and Pending expose the refused candidates
// and the bytes still held. Slot 2 tests swap the screen broadcast for a recorder in the globals
// below, then decode what was sent through a fresh stream to compare endpoints and opcodes.
constexpr uint64_t kScreenIeee = 0x1122334455667788ULL;

// Builds a frame with the given fields and leaves control at its default, which the encoder is
// expected to fill.
ScreenFrame Frame(uint16_t opcode, uint8_t endpoint, std::vector<uint8_t> args, uint64_t mac = kScreenIeee)
{
    ScreenFrame f;
    f.mac      = mac;
    f.endpoint = endpoint;
    f.opcode   = opcode;
    f.args     = std::move(args);
    return f;
}

// Fails the test through EXPECT_EQ if encoding is refused, and returns whatever bytes were
// produced.
std::vector<uint8_t> Bytes(const ScreenFrame &frame)
{
    std::vector<uint8_t> out;
    EXPECT_EQ(kTM_ScreenEncode(frame, out), kZ3Ok);
    return out;
}

// Each read goes to the same stream in order, so a frame split across reads must be joined by the
// stream's own buffer.
std::vector<ScreenFrame> FeedAll(ScreenStream &stream, const std::vector<std::vector<uint8_t>> &reads)
{
    std::vector<ScreenFrame> got;
    for (const auto &read : reads)
        stream.Feed(read, [&](const ScreenFrame &f) { got.push_back(f); });
    return got;
}

// Concatenates the parts in order, used to put garbage or refused candidates around good frames.
std::vector<uint8_t> Join(std::initializer_list<std::vector<uint8_t>> parts)
{
    std::vector<uint8_t> out;
    for (const auto &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

TEST(ScreenFrame, ChecksumIsCcittFalse)
{
    const std::string check = "123456789";
    // 0x29B1 is the standard check value of CRC-16/CCITT-FALSE over the ASCII digits 1 to 9.
    EXPECT_EQ(kTM_ScreenCrc({reinterpret_cast<const uint8_t *>(check.data()), check.size()}), 0x29B1);
}

TEST(ScreenFrame, EncodesTheLayoutAndRoundTrips)
{
    const std::vector<uint8_t> bytes = Bytes(Frame(kScreenOpRelayOff, 2, {0x00}));
    // Expected layout: the two magic bytes, the MAC most significant byte first, a two-byte
    // control word, then L = 6. L counts the endpoint, the two opcode bytes, the one argument and
    // the checksum, so 14 header bytes plus 6 give the 20 checked.
    const std::vector<uint8_t> head  = {0x44, 0x55, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                        0x88, 0x00, 0x10, 0x00, 0x06, 0x02, 0x01, 0x01, 0x00};
    ASSERT_EQ(bytes.size(), 20u);
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 18), head);
    // The checksum covers all 18 bytes before it and is stored high byte first.
    const uint16_t crc = kTM_ScreenCrc({bytes.data(), 18});
    EXPECT_EQ(bytes[18], crc >> 8);
    EXPECT_EQ(bytes[19], crc & 0xFF);

    ScreenStream             stream;
    std::vector<ScreenFrame> got = FeedAll(stream, {bytes});
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].mac, kScreenIeee);
    EXPECT_EQ(got[0].control, kScreenControl);
    EXPECT_EQ(got[0].endpoint, 2);
    EXPECT_EQ(got[0].opcode, kScreenOpRelayOff);
    EXPECT_EQ(got[0].args, std::vector<uint8_t>{0x00});
    EXPECT_EQ(stream.Pending(), 0u);

    std::vector<uint8_t> unused;
    // One argument more than kScreenArgsMax is refused rather than truncated.
    EXPECT_EQ(kTM_ScreenEncode(Frame(1, 1, std::vector<uint8_t>(kScreenArgsMax + 1)), unused), kZ3ErrInvalidArg);
}

TEST(ScreenFrame, TwoFramesInOneReadAndGarbageAround)
{
    const auto a = Bytes(Frame(kScreenOpState, 1, {1}));
    const auto b = Bytes(Frame(kScreenOpJoin, 3, {1, 2, 3, 4, 5, 6, 7, 8, 0x12, 0x34}));
    ScreenStream stream;
    // The leading 0x44 is followed by 0x13 instead of the second magic byte, so it is skipped. The
    // trailing 0xFF 0x55 hold no magic start, so nothing stays pending.
    auto got = FeedAll(stream, {Join({{0x00, 0x44, 0x13}, a, b, {0xFF, 0x55}})});
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].opcode, kScreenOpState);
    EXPECT_EQ(got[1].opcode, kScreenOpJoin);
    EXPECT_EQ(got[1].args.size(), 10u);
    EXPECT_EQ(stream.Counts().frames, 2u);
    EXPECT_EQ(stream.Pending(), 0u) << "no magic in the trailing bytes";
}

TEST(ScreenFrame, FrameSplitAtEveryPointIsKept)
{
    const auto a = Bytes(Frame(kScreenOpState, 2, {0}));
    const auto b = Bytes(Frame(kScreenOpIdentity, 0, {2, 1, 0, 0, 2, 0, 0, 0, 1, 2, 3, 0x51, 0x41}));
    const auto both = Join({a, b});
    // The cut runs from 0 to the full size, so empty first and last reads are covered, as well as
    // cuts inside the magic, the length and the checksum.
    for (size_t cut = 0; cut <= both.size(); ++cut)
    {
        SCOPED_TRACE(cut);
        ScreenStream stream;
        auto got = FeedAll(stream, {std::vector<uint8_t>(both.begin(), both.begin() + cut),
                                    std::vector<uint8_t>(both.begin() + cut, both.end())});
        ASSERT_EQ(got.size(), 2u);
        EXPECT_EQ(got[0].endpoint, 2);
        EXPECT_EQ(got[1].opcode, kScreenOpIdentity);
    }
    // Byte by byte too.
    ScreenStream             stream;
    std::vector<ScreenFrame> got;
    // Single-byte reads force the stream to hold a partial frame across every feed.
    for (uint8_t byte : both)
        stream.Feed({&byte, 1}, [&](const ScreenFrame &f) { got.push_back(f); });
    EXPECT_EQ(got.size(), 2u);
}

TEST(ScreenFrame, RefusedCandidatesResynchroniseOnTheNextMagic)
{
    const auto good = Bytes(Frame(kScreenOpState, 1, {1}));
    auto       bad_crc = good;
    // Flipping one bit of the checksum's low byte makes the candidate fail its check.
    bad_crc.back() ^= 0x01;
    auto short_l = good;
    short_l[12] = 0x00;
    short_l[13] = 0x04; // L = 4: less than endpoint, opcode and checksum
    auto huge_l = good;
    // L = 0xFFFF is above what a frame may announce, so the candidate is refused at once instead
    // of being waited for.
    huge_l[12] = 0xFF;
    huge_l[13] = 0xFF;
    struct Case
    {
        const char          *what;
        std::vector<uint8_t> lead;
        uint64_t ScreenParseCounts::*count;
    };
    const Case cases[] = {
        {"bad checksum", bad_crc, &ScreenParseCounts::bad_crc},
        {"L below 5", short_l, &ScreenParseCounts::too_short},
        {"oversize L", huge_l, &ScreenParseCounts::oversize},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.what);
        ScreenStream stream;
        // The good frame is found right behind each refused candidate, so a refusal must resume
        // the search at a later magic instead of discarding the announced length. Each refusal
        // bumps only its own counter once.
        auto         got = FeedAll(stream, {Join({c.lead, good})});
        ASSERT_EQ(got.size(), 1u) << "the good frame behind it is found";
        EXPECT_EQ(got[0].args, std::vector<uint8_t>{1});
        EXPECT_EQ(stream.Counts().*c.count, 1u);
        EXPECT_EQ(stream.Counts().frames, 1u);
    }
}

TEST(ScreenFrame, AMagicInsideOtherBytesDoesNotHoldBackTheFramesBehindIt)
{
    // A stray magic announcing 300 bytes, then a whole frame: the frame is taken now.
    const std::vector<uint8_t> stray = {0x44, 0x55, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x10, 0x01, 0x2C};
    const auto                 good  = Bytes(Frame(kScreenOpState, 1, {1}));
    ScreenStream               stream;
    // The good frame is delivered although the stray's 300 bytes never arrive, and afterwards
    // nothing stays pending, so the stray candidate is dropped.
    auto                       got = FeedAll(stream, {Join({stray, good})});
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(stream.Pending(), 0u);
}

TEST(ScreenFrame, WaitingBytesStayBounded)
{
    // A candidate announcing the longest frame holds its bytes until they are there;
    // a flood without a magic holds nothing.
    ScreenStream stream;
    // L is set so that the 14 header bytes plus L equal kScreenFrameMax.
    std::vector<uint8_t> head = {0x44, 0x55, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x10,
                                 static_cast<uint8_t>((kScreenFrameMax - kScreenHeaderBytes) >> 8),
                                 static_cast<uint8_t>(kScreenFrameMax - kScreenHeaderBytes)};
    auto got = FeedAll(stream, {head, std::vector<uint8_t>(kScreenFrameMax - kScreenHeaderBytes - 1, 0x00)});
    EXPECT_TRUE(got.empty());
    // 14 header bytes plus L - 1 body bytes leave the candidate one byte short, so kScreenFrameMax
    // - 1 bytes are held.
    EXPECT_EQ(stream.Pending(), kScreenFrameMax - 1);
    // The first zero completes the candidate with a bad checksum. The rest hold no magic, so the
    // buffer empties.
    got = FeedAll(stream, {std::vector<uint8_t>(4096, 0x00)});
    EXPECT_TRUE(got.empty());
    EXPECT_EQ(stream.Counts().bad_crc, 1u);
    EXPECT_EQ(stream.Pending(), 0u);
    // Of 100 bytes of 0x44, none is followed by 0x55, so only the last is kept as a possible magic
    // start.
    got = FeedAll(stream, {std::vector<uint8_t>(100, 0x44)});
    EXPECT_EQ(stream.Pending(), 1u) << "only a last byte that may start a magic";
}

TEST(ScreenFrame, IdentityLayoutAndItsMinimum)
{
    // n = 2: entries (1,x,x) (2,x,x), one byte, digits 1 2 3, product id 0x5141.
    const std::vector<uint8_t> args = {2, 1, 9, 9, 2, 9, 9, 0xEE, 0xF1, 0xF2, 0xF3, 0x51, 0x41};
    ScreenIdentity             id;
    ASSERT_EQ(kTM_ScreenParseIdentity(args, id), kZ3Ok);
    EXPECT_EQ(id.endpoints, (std::vector<uint8_t>{1, 2}));
    EXPECT_EQ(id.version, 0x123);
    EXPECT_EQ(id.product_id, 0x5141);
    // Every shorter prefix, including the empty one, is refused.
    for (size_t n = 0; n < args.size(); ++n)
        EXPECT_EQ(kTM_ScreenParseIdentity({args.data(), n}, id), kZ3ErrInvalidArg) << n;
    // n = 200 would need far more bytes than the ten given, so the answer is refused.
    const std::vector<uint8_t> announces_many = {200, 1, 0, 0, 0, 1, 2, 3, 0, 1};
    EXPECT_EQ(kTM_ScreenParseIdentity(announces_many, id), kZ3ErrInvalidArg);
}

// ---- slot 1 ----

TEST(VirtualDeviceTable, RelayStatesAreEndpointProperties)
{
    // Each endpoint's on/off state becomes PowerSwitch_n under that endpoint's key. A repeated
    // value, an out-of-range 2 and the 0x0008 cluster all return 0 and change nothing.
    const AttrCase steps[] = {
        {kTest_Record(1, 0x0006, 0x0000, 0x10, {1}), 3, R"({"1":{"PowerSwitch_1":1}})"},
        {kTest_Record(2, 0x0006, 0x0000, 0x10, {0}), 3, R"({"1":{"PowerSwitch_1":1},"2":{"PowerSwitch_2":0}})"},
        {kTest_Record(2, 0x0006, 0x0000, 0x10, {0}), 0, R"({"1":{"PowerSwitch_1":1},"2":{"PowerSwitch_2":0}})"},
        {kTest_Record(1, 0x0006, 0x0000, 0x10, {2}), 0, R"({"1":{"PowerSwitch_1":1},"2":{"PowerSwitch_2":0}})"},
        {kTest_Record(1, 0x0008, 0x0000, 0x20, {2}), 0, R"({"1":{"PowerSwitch_1":1},"2":{"PowerSwitch_2":0}})"},
    };
    LogicDevice device = kTest_Device("VirtualDevice", 0x5141, kScreenIeee);
    kTest_RunAttrCases(kTM_AttrUpdate_VirtualDevice, device, steps);
}

// ---- slot 2 against a recording link ----

std::vector<std::vector<uint8_t>> gSent;
// gReached is what the recording link reports as the number of screens reached; SetUp restores 2
// before every test.
int32_t                           gReached = 2;

// Records a copy of each broadcast frame, so SentFrames can decode it after the call.
int32_t RecordBroadcast(std::span<const uint8_t> frame)
{
    gSent.emplace_back(frame.begin(), frame.end());
    return gReached;
}

class VirtualDeviceService : public ::testing::Test
{
protected:
    void SetUp() override
    {
        gSent.clear();
        gReached = 2;
        kTM_SetScreenBroadcast(RecordBroadcast);
        device_ = kTest_Device("VirtualDevice", 0x5141, kScreenIeee);
        // Endpoint 1 caches PowerSwitch_1 and NoDisturbMode, while endpoint 2 caches nothing, so a
        // get can be answered either from the cache or by a query.
        device_.prop = OwnedJson(cJSON_Parse(R"({"1":{"PowerSwitch_1":1,"NoDisturbMode":1},"2":{}})"));
    }
    // Uninstalling the recorder keeps later tests from broadcasting into these globals.
    void TearDown() override { kTM_SetScreenBroadcast(nullptr); }

    int32_t Call(const char *method, const char *params)
    {
        // Params that are absent or not JSON reach the service as null, and every call gets a
        // fresh empty reply object.
        JsonPtr p(params ? cJSON_Parse(params) : nullptr);
        reply_.reset(cJSON_CreateObject());
        return kTM_Service_VirtualDevice(&device_, method, p.get(), reply_.get(), nullptr);
    }
    std::vector<ScreenFrame> SentFrames()
    {
        // Each recorded broadcast is fed as its own read, so a frame that is not whole would not
        // be returned.
        ScreenStream stream;
        std::vector<ScreenFrame> got;
        for (const auto &bytes : gSent)
            stream.Feed(bytes, [&](const ScreenFrame &f) { got.push_back(f); });
        return got;
    }

    LogicDevice device_;
    JsonPtr     reply_;
};

TEST_F(VirtualDeviceService, SetSendsRelayFramesInOrder)
{
    struct Case
    {
        const char                                  *params;
        int32_t                                      result;
        std::vector<std::pair<uint8_t, uint16_t>>    frames; // endpoint, opcode
    };
    // Relays are sent by endpoint, 1 before 2, whatever the key order, and true counts as 1. Null
    // values, the unnumbered PowerSwitch and unknown keys are skipped. A string or 10 refuses the
    // whole set before any frame, as do an array or no params.
    const Case cases[] = {
        {R"({"PowerSwitch_2":0})", kZ3Ok, {{2, kScreenOpRelayOff}}},
        {R"({"PowerSwitch_2":1,"PowerSwitch_1":true})", kZ3Ok, {{1, kScreenOpRelayOn}, {2, kScreenOpRelayOn}}},
        {R"({"PowerSwitch_1":null,"PowerSwitch":1,"Other":3})", kZ3Ok, {}},
        {R"({"PowerSwitch_1":1,"PowerSwitch_2":"1"})", kZ3ErrInvalidArg, {}},
        {R"({"PowerSwitch_1":1,"PowerSwitch_2":10})", kZ3ErrInvalidArg, {}},
        {R"([1])", kZ3ErrInvalidArg, {}},
        {nullptr, kZ3ErrInvalidArg, {}},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.params ? c.params : "no params");
        gSent.clear();
        EXPECT_EQ(Call("thing.service.property.set", c.params), c.result);
        auto frames = SentFrames();
        ASSERT_EQ(frames.size(), c.frames.size());
        for (size_t i = 0; i < frames.size(); ++i)
        {
            EXPECT_EQ(frames[i].mac, kScreenIeee);
            EXPECT_EQ(frames[i].endpoint, c.frames[i].first);
            EXPECT_EQ(frames[i].opcode, c.frames[i].second);
            EXPECT_EQ(frames[i].args, std::vector<uint8_t>{0});
            // Every relay frame carries one zero argument and so encodes to the 20 bytes of the
            // layout test.
            EXPECT_EQ(gSent[i].size(), 20u);
        }
    }
}

TEST_F(VirtualDeviceService, ASwitchThatReachesNoScreenIsNotReportedDone)
{
    // A broadcast that reaches no screen is refused with kZ3ErrFull instead of reporting the
    // switch as done.
    gReached = 0;
    EXPECT_EQ(Call("thing.service.property.set", R"({"PowerSwitch_1":1})"), kZ3ErrFull);
    // Without a broadcast link installed the set answers kZ3ErrNoHandler.
    kTM_SetScreenBroadcast(nullptr);
    EXPECT_EQ(Call("thing.service.property.set", R"({"PowerSwitch_1":1})"), kZ3ErrNoHandler);
}

TEST_F(VirtualDeviceService, GetQueriesTheScreensAndAnswersTheCache)
{
    ASSERT_EQ(Call("thing.service.property.get", R"({"identifier":["PowerSwitch_1","PowerSwitch_2"]})"), kZ3Ok);
    // The cached relay is answered; the other is asked of the screens, whose state
    // frame brings it later.
    auto frames = SentFrames();
    // Only the uncached PowerSwitch_2 is queried, with a state frame to endpoint 2. The reply
    // holds just the cached value.
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].opcode, kScreenOpState);
    EXPECT_EQ(frames[0].endpoint, 2);
    EXPECT_EQ(frames[0].mac, kScreenIeee);
    JsonPtr expected(cJSON_Parse(R"({"PowerSwitch_1":1})"));
    EXPECT_TRUE(cJSON_Compare(reply_.get(), expected.get(), true)) << cJSON_PrintUnformatted(reply_.get());
}

TEST_F(VirtualDeviceService, NoDisturbModeComesFromTheCacheWithoutAZigbeeQuery)
{
    // No coprocessor is attached here: a Zigbee query would fail, not answer 1.
    ASSERT_EQ(Call("thing.service.property.get", R"({"identifier":["NoDisturbMode"]})"), kZ3Ok);
    // NoDisturbMode is answered from the cached properties without sending any frame.
    EXPECT_TRUE(gSent.empty());
    JsonPtr expected(cJSON_Parse(R"({"NoDisturbMode":1})"));
    EXPECT_TRUE(cJSON_Compare(reply_.get(), expected.get(), true)) << cJSON_PrintUnformatted(reply_.get());
    // Once the cache lacks NoDisturbMode, the get answers kZ3ErrNotFound.
    device_.prop = OwnedJson(cJSON_Parse(R"({"1":{}})"));
    EXPECT_EQ(Call("thing.service.property.get", R"({"identifier":["NoDisturbMode"]})"), kZ3ErrNotFound);
}

TEST_F(VirtualDeviceService, OtherMethodsAndMissingArguments)
{
    EXPECT_EQ(Call("thing.service.reboot", "{}"), kZ3ErrNotSupported);
    JsonPtr reply(cJSON_CreateObject());
    // A null device or a null method is refused with kZ3ErrMissingArg before anything is
    // broadcast.
    EXPECT_EQ(kTM_Service_VirtualDevice(nullptr, "thing.service.property.set", nullptr, reply.get(), nullptr),
              kZ3ErrMissingArg);
    EXPECT_EQ(kTM_Service_VirtualDevice(&device_, nullptr, nullptr, reply.get(), nullptr), kZ3ErrMissingArg);
    EXPECT_TRUE(gSent.empty());
}

} // namespace
