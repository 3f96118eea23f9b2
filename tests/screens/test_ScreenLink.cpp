// The wall screen link over real loopback sockets: screens join (window open and
// closed, over the real joining procedure), report states, are switched and told of
// removals; a ninth screen is closed; a vanished screen costs nothing; frames about
// Zigbee devices change nothing; discovery answers by its markers; both workers stop.
// The server and discovery passes run on the test's thread, between bounded waits for
// the sockets.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <cstring>
#include <functional>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "runtime/Clock.hpp"
#include "runtime/Json.hpp"
#include "runtime/OwnedFd.hpp"
#include "runtime/Result.hpp"
#include "runtime/Worker.hpp"
#include "screens/ScreenLink.hpp"
#include "thingmodels/ThingModel_VirtualDevice.hpp"
#include "zcb/MsgDriver.hpp"
#include "zigbee/Joining.hpp"
#include "zigbee/StandardSupport.hpp"

namespace {

// Addresses FindDevice tells apart: this one resolves as a "VirtualDevice" with short address
// kScreenShort, kZigbeeIeee as a "switch", and kStranger as nothing, so frames naming each take a
// different path through the link.
constexpr uint64_t kScreenIeee = 0x00AB00000000C0DEULL;
constexpr uint64_t kZigbeeIeee = 0x00158D0000A1B2C3ULL;
constexpr uint64_t kStranger   = 0x00AB00000000FFFFULL;
constexpr uint16_t kScreenShort = 0x0300;

// ---- what the link hands upward ----

struct Seen
{
    std::vector<AttrBatch> batches;
    std::vector<uint64_t>  snapshots;
    // Returned by IsJoining through the is_joining hook; a nonzero value makes discovery answer
    // the join search marker, and the discovery test sets it per case.
    int32_t                joining = 1;
};
// The hooks take no context argument, so they report through this global; SetUp replaces it with a
// fresh Seen before each test, which also puts joining back to 1.
Seen gSeen;

// Stands in for the device list: only the two known addresses resolve, each with its short address
// and type text (snprintf cuts the type to the field's size). Any other address gives
// kZ3ErrNotFound, and the frames test expects such a frame to reach no hook.
int32_t FindDevice(uint64_t ieee, ScreenDeviceInfo *out)
{
    const char *type = ieee == kScreenIeee ? "VirtualDevice" : ieee == kZigbeeIeee ? "switch" : nullptr;
    if (type == nullptr)
        return kZ3ErrNotFound;
    out->short_addr = ieee == kScreenIeee ? kScreenShort : 0x1111;
    snprintf(out->strPtype, sizeof out->strPtype, "%s", type);
    return kZ3Ok;
}
int32_t IsJoining() { return gSeen.joining; }
int32_t RecordBatch(const AttrBatch &batch)
{
    gSeen.batches.push_back(batch);
    return kZ3Ok;
}
int32_t RecordSnapshot(uint64_t ieee, uint8_t)
{
    gSeen.snapshots.push_back(ieee);
    return kZ3Ok;
}
// The link's own MAC text; the tests expect it back zero-padded to eight bytes, as
// 0x0000A1B2C3D4E5F6 in the removal frame and as 00:00:A1:B2:C3:D4:E5:F6 in discovery answers.
std::string Mac() { return "a1b2c3d4e5f6"; }
std::string Ip() { return "127.0.0.1"; }

// ---- a screen ----

ScreenFrame Frame(uint16_t opcode, uint8_t endpoint, std::vector<uint8_t> args, uint64_t mac = kScreenIeee)
{
    ScreenFrame f;
    f.mac      = mac;
    f.endpoint = endpoint;
    f.opcode   = opcode;
    f.args     = std::move(args);
    return f;
}

// Uses EXPECT rather than ASSERT because the function returns a value; on failure the test goes on
// with whatever bytes the encoder left.
std::vector<uint8_t> Encoded(const ScreenFrame &frame)
{
    std::vector<uint8_t> bytes;
    EXPECT_EQ(kTM_ScreenEncode(frame, bytes), kZ3Ok);
    return bytes;
}

// Most significant byte first: 0x00AB000000001234 gives 00 AB 00 00 00 00 12 34, the layout the
// join and snapshot arguments carry.
std::vector<uint8_t> Ieee(uint64_t ieee)
{
    std::vector<uint8_t> out;
    for (int shift = 56; shift >= 0; shift -= 8)
        out.push_back(static_cast<uint8_t>(ieee >> shift));
    return out;
}

// A test-side screen: a TCP client on loopback that sends encoded frames and reassembles what the
// gateway sends back.
class Screen
{
public:
    explicit Screen(uint16_t port)
    {
        fd_.reset(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in addr{};
        addr.sin_family      = AF_INET;
        addr.sin_port        = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // connect can succeed before the server has accepted, since the kernel completes it from
        // the listen backlog; the server only takes the connection on a later server pass, which
        // is why Connect pumps afterwards.
        connected_ = connect(fd_.get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
    }
    bool Connected() const { return connected_; }
    // MSG_NOSIGNAL turns a send to a closed peer into an error instead of SIGPIPE; a failed ASSERT
    // fails the test and returns from this function only.
    void Send(const std::vector<uint8_t> &bytes) { ASSERT_EQ(send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size())); }
    void Send(const ScreenFrame &frame) { Send(Encoded(frame)); }
    // Closes with a reset instead of an orderly end.
    void Abort()
    {
        // Linger on with a zero timeout makes the close below send a reset, so the server meets a
        // connection error rather than an orderly end of stream.
        linger hard{1, 0};
        setsockopt(fd_.get(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        fd_.reset();
    }
    void Close() { fd_.reset(); }
    // The frames received within the wait (the server is pumped meanwhile); -1 in
    // `eof` when the gateway closed the connection.
    std::vector<ScreenFrame> Receive(const std::function<void()> &pump, size_t want, bool *eof = nullptr)
    {
        // Each round runs pump first, since the server works on this same thread, then polls up to
        // 20 ms; 100 rounds bound the wait to about two seconds. A read of zero or an error counts
        // as the gateway closing. One read can hold several frames, so more than want may come
        // back.
        std::vector<ScreenFrame> got;
        for (int round = 0; round < 100 && got.size() < want; ++round)
        {
            pump();
            pollfd p{fd_.get(), POLLIN, 0};
            if (poll(&p, 1, 20) <= 0)
                continue;
            uint8_t buffer[512];
            ssize_t n = recv(fd_.get(), buffer, sizeof buffer, 0);
            if (n <= 0)
            {
                if (eof != nullptr)
                    *eof = true;
                break;
            }
            // raw_ keeps every byte received over the screen's life, so Raw().size() counts all
            // answers so far, not just this call's; stream_ holds a partial frame until its
            // remaining bytes arrive.
            raw_.insert(raw_.end(), buffer, buffer + n);
            stream_.Feed({buffer, static_cast<size_t>(n)}, [&](const ScreenFrame &f) { got.push_back(f); });
        }
        return got;
    }
    const std::vector<uint8_t> &Raw() const { return raw_; }

private:
    OwnedFd              fd_;
    bool                 connected_ = false;
    ScreenStream         stream_;
    std::vector<uint8_t> raw_;
};

// Runs the server and discovery passes by hand on the test's thread, with a driven clock and hooks
// that record into gSeen.
class ScreenLinkTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        kClock_Drive();
        kZSS_Reset();
        kZZcbDri_Reset();
        gSeen = Seen{};
        kTM_ScreenReset();
        // Ports 0 let the system choose free ports; the Bound calls report the ones actually
        // taken, and the single server and discovery passes below bind them, as the two ASSERTs
        // check.
        kTM_ScreenSetPorts({0, 0, INADDR_LOOPBACK});
        ScreenLinkHooks hooks = kTM_ScreenDefaultHooks();
        hooks.find_device     = FindDevice;
        hooks.is_joining      = IsJoining;
        hooks.attr_update     = RecordBatch;
        hooks.snapshot        = RecordSnapshot;
        hooks.mac_text        = Mac;
        hooks.ip_text         = Ip;
        kTM_ScreenSetHooks(hooks);
        // Broadcasts go to kTM_ScreenSendAll, so a frame the virtual device sends reaches every
        // connected screen.
        kTM_SetScreenBroadcast(kTM_ScreenSendAll);
        kTM_ScreenServerTick();
        kTM_ScreenDiscoveryTick();
        ASSERT_NE(kTM_ScreenTcpBound(), 0);
        ASSERT_NE(kTM_ScreenUdpBound(), 0);
    }
    void TearDown() override
    {
        // Resets the link, the joining state and the message driver as SetUp did, then returns to
        // the real clock for later tests.
        kTM_ScreenReset();
        kZSS_Reset();
        kZZcbDri_Reset();
        kClock_UseReal();
    }

    static void Pump() { kTM_ScreenServerTick(); }
    // Runs server passes until `done` holds, waiting for the sockets between them.
    static bool PumpUntil(const std::function<bool()> &done)
    {
        // done is checked after every pass and once more after the last wait, so a condition met
        // during the final wait still counts.
        for (int round = 0; round < 100; ++round)
        {
            kTM_ScreenServerTick();
            if (done())
                return true;
            kTM_ScreenServerWait(20);
        }
        return done();
    }
    std::unique_ptr<Screen> Connect()
    {
        auto          screen = std::make_unique<Screen>(kTM_ScreenTcpBound());
        // Counts accepted and turned-away connections together, so the wait ends whether the
        // server took this screen or refused it; the ninth-screen test relies on the refused case.
        const int32_t before = kTM_ScreenClientCount() + static_cast<int32_t>(kTM_ScreenCounts().turned_away);
        EXPECT_TRUE(screen->Connected());
        EXPECT_TRUE(PumpUntil([&] {
            return kTM_ScreenClientCount() + static_cast<int32_t>(kTM_ScreenCounts().turned_away) > before;
        }));
        return screen;
    }
};

// ---- joining ----

TEST_F(ScreenLinkTest, JoinIsAcceptedOnlyWithTheWindowOpen)
{
    // is_joining, attr_update and snapshot stay at their defaults, so kZSS_PermitJoining, not
    // gSeen.joining, decides whether the window is open.
    ScreenLinkHooks hooks = kTM_ScreenDefaultHooks();
    hooks.find_device     = FindDevice;
    hooks.mac_text        = Mac;
    hooks.ip_text         = Ip;
    kTM_ScreenSetHooks(hooks); // the real joining procedure
    auto screen = Connect();
    // The join arguments are the new device's eight-byte address followed by 0x04 0x56, which
    // become its short address 0x0456 and come back after the status byte in the answer.
    const ScreenFrame join = Frame(kScreenOpJoin, 1, [] {
        auto a = Ieee(0x00AB000000001234ULL);
        a.push_back(0x04);
        a.push_back(0x56);
        return a;
    }());

    // Closed: refused with status 0, nothing recorded.
    screen->Send(join);
    auto got = screen->Receive(Pump, 1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].opcode, kScreenOpJoin);
    EXPECT_EQ(got[0].args, (std::vector<uint8_t>{0, 0x04, 0x56}));
    EXPECT_EQ(kZSS_JoiningCount(), 0);

    // Open: status 1, a joining record; the joining pass asks every screen for the
    // identity, whose answer makes the device's endpoints.
    kZSS_PermitJoining(120);
    screen->Send(join);
    got = screen->Receive(Pump, 1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].args, (std::vector<uint8_t>{1, 0x04, 0x56}));
    EXPECT_EQ(got[0].mac, kScreenIeee) << "the request's MAC";
    EXPECT_EQ(got[0].endpoint, 1);
    EXPECT_EQ(screen->Raw().size(), 44u) << "two 22-byte answers";
    JoiningDevice record;
    ASSERT_EQ(kZSS_JoiningFindByShort(0x0456, &record), kZ3Ok);
    EXPECT_STREQ(record.strPtype, "VirtualDevice");

    // Each receive round advances the driven clock by 100 ms and runs one joining pass until the
    // identity request arrives, addressed to the joining device rather than to the screen that
    // relayed the join.
    kZSS_SetVirtualDeviceHandover(kTM_VirtualIdentityRequest);
    got = screen->Receive(
        [] {
            kClock_Advance(100);
            kZSS_JoiningCheck(); // a pass of the joining procedure
        },
        1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].opcode, kScreenOpIdentity);
    EXPECT_EQ(got[0].mac, 0x00AB000000001234ULL);

    // n = 2 endpoints, a byte, version 1.2.3, product id 0x5141.
    screen->Send(Frame(kScreenOpIdentity, 0, {2, 1, 0, 0, 2, 0, 0, 0, 1, 2, 3, 0x51, 0x41}, 0x00AB000000001234ULL));
    ASSERT_TRUE(PumpUntil([] {
        JoiningDevice r;
        return kZSS_JoiningFindByShort(0x0456, &r) == kZ3Ok && r.step == kJoinStep_Done;
    }));
    ASSERT_EQ(kZSS_JoiningFindByShort(0x0456, &record), kZ3Ok);
    // Version bytes 1, 2, 3 become soft_ver 0x123 and the last two bytes 0x51 0x41 the product id
    // 0x5141; the record gets one empty object per endpoint, "1" and "2".
    EXPECT_EQ(record.product_id, 0x5141u);
    EXPECT_EQ(record.soft_ver, 0x123);
    JsonPtr expected(cJSON_Parse(R"({"1":{},"2":{}})"));
    EXPECT_TRUE(cJSON_Compare(record.prop.get(), expected.get(), true));
    // Clears the handover so no later test sends identity requests through it.
    kZSS_SetVirtualDeviceHandover(nullptr);
}

TEST_F(ScreenLinkTest, JoinWithAListedZigbeeDevicesAddressIsRefused)
{
    ScreenLinkHooks hooks = kTM_ScreenDefaultHooks();
    hooks.find_device     = FindDevice;
    hooks.mac_text        = Mac;
    kTM_ScreenSetHooks(hooks);
    kZSS_PermitJoining(120);
    auto screen = Connect();
    auto args   = Ieee(kZigbeeIeee);
    args.push_back(0x07);
    args.push_back(0x77);
    screen->Send(Frame(kScreenOpJoin, 1, args));
    auto got = screen->Receive(Pump, 1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].args[0], 0);
    EXPECT_EQ(kZSS_JoiningCount(), 0);
}

// ---- frames from the screens ----

TEST_F(ScreenLinkTest, FramesActOnlyOnVirtualDevices)
{
    auto screen = Connect();
    struct Case
    {
        const char          *what;
        std::vector<uint8_t> bytes;
        size_t               batches;
        size_t               snapshots;
    };
    auto short_state = Encoded(Frame(kScreenOpState, 1, {}));
    const Case cases[] = {
        {"state of a screen relay", Encoded(Frame(kScreenOpStateAlt, 2, {1})), 1, 0},
        {"state of a Zigbee device", Encoded(Frame(kScreenOpState, 1, {1}, kZigbeeIeee)), 0, 0},
        {"state of an unknown device", Encoded(Frame(kScreenOpState, 1, {1}, kStranger)), 0, 0},
        {"state without its argument", short_state, 0, 0},
        {"state out of range", Encoded(Frame(kScreenOpState, 1, {2})), 0, 0},
        {"snapshot of a screen", Encoded(Frame(kScreenOpSnapshot, 0, Ieee(kScreenIeee))), 0, 1},
        {"snapshot of a Zigbee device", Encoded(Frame(kScreenOpSnapshot, 0, Ieee(kZigbeeIeee))), 0, 0},
        {"snapshot without its address", Encoded(Frame(kScreenOpSnapshot, 0, {0, 0, 0})), 0, 0},
        {"identity too short", Encoded(Frame(kScreenOpIdentity, 0, {3, 1, 0, 0})), 0, 0},
        {"an opcode screens do not send", Encoded(Frame(kScreenOpRelayOn, 1, {0})), 0, 0},
    };
    // Each case waits for the frames counter to rise, so the frame was parsed before the hook
    // counts are read; a case reaching no hook is then a refusal, not a frame still in transit.
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.what);
        gSeen.batches.clear();
        gSeen.snapshots.clear();
        const uint64_t frames = kTM_ScreenCounts().frames;
        screen->Send(c.bytes);
        ASSERT_TRUE(PumpUntil([&] { return kTM_ScreenCounts().frames > frames; }));
        EXPECT_EQ(gSeen.batches.size(), c.batches);
        EXPECT_EQ(gSeen.snapshots.size(), c.snapshots);
    }
    // The relay state went to the attribute update as the screen's On/Off record.
    screen->Send(Encoded(Frame(kScreenOpState, 2, {1})));
    ASSERT_TRUE(PumpUntil([] { return !gSeen.batches.empty(); }));
    // The recorded batch: kScreenShort from FindDevice, the frame's endpoint 2, On/Off cluster
    // 0x0006 attribute 0 with type 0x10, the Zigbee Cluster Library boolean type, and value 1.
    const AttrBatch &b = gSeen.batches[0];
    EXPECT_EQ(b.short_addr, kScreenShort);
    ASSERT_EQ(b.entry_count, 1);
    EXPECT_EQ(b.entries[0].ep, 2);
    EXPECT_EQ(b.entries[0].cluster_id, 0x0006);
    EXPECT_EQ(b.entries[0].attribute_id, 0x0000);
    EXPECT_EQ(b.entries[0].type, 0x10);
    EXPECT_EQ(b.entries[0].value[0], 1);
}

TEST_F(ScreenLinkTest, FramesSplitAcrossReadsAndAfterABadChecksumArrive)
{
    auto screen = Connect();
    auto good   = Encoded(Frame(kScreenOpState, 1, {1}));
    auto bad    = good;
    // Inverting one byte makes the frame fail its checksum; the first 7 bytes of a good frame
    // follow at once, so the link has to drop the bad frame, count it in bad_crc and keep the
    // partial one until its remaining bytes arrive.
    bad[19] ^= 0xFF;
    screen->Send(bad);
    screen->Send(std::vector<uint8_t>(good.begin(), good.begin() + 7));
    ASSERT_TRUE(PumpUntil([] { return kTM_ScreenCounts().bad_crc == 1; }));
    EXPECT_TRUE(gSeen.batches.empty());
    screen->Send(std::vector<uint8_t>(good.begin() + 7, good.end()));
    ASSERT_TRUE(PumpUntil([] { return gSeen.batches.size() == 1; }));
}

// ---- frames to the screens ----

TEST_F(ScreenLinkTest, RelaySetGoesToEveryScreen)
{
    std::vector<std::unique_ptr<Screen>> screens;
    for (int i = 0; i < 3; ++i)
        screens.push_back(Connect());
    // The property set of PowerSwitch_2 = 0 is expected to yield one RelayOff frame for endpoint 2
    // on each of the three screens; 20 raw bytes per screen shows each received exactly one frame.
    LogicDevice device;
    device.ieee_addr = kScreenIeee;
    snprintf(device.strPtype, sizeof device.strPtype, "VirtualDevice");
    JsonPtr params(cJSON_Parse(R"({"PowerSwitch_2":0})"));
    JsonPtr reply(cJSON_CreateObject());
    ASSERT_EQ(kTM_Service_VirtualDevice(&device, "thing.service.property.set", params.get(), reply.get(), nullptr),
              kZ3Ok);
    for (auto &screen : screens)
    {
        auto got = screen->Receive(Pump, 1);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].opcode, kScreenOpRelayOff);
        EXPECT_EQ(got[0].endpoint, 2);
        EXPECT_EQ(got[0].mac, kScreenIeee);
        EXPECT_EQ(screen->Raw().size(), 20u);
    }
}

TEST_F(ScreenLinkTest, RemovalSendsItsFrameWithTheTrueLength)
{
    // With no screen connected, the removal reports kZ3ErrFull.
    EXPECT_EQ(kTM_VirtualRemove(kScreenShort), kZ3ErrFull) << "no screen to tell";
    auto screen = Connect();
    ASSERT_EQ(kTM_VirtualRemove(kScreenShort), kZ3Ok);
    auto got = screen->Receive(Pump, 1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].opcode, kScreenOpRemove);
    // The frame carries the gateway's own MAC from the Mac hook, and its arguments end with the
    // removed short address 0x0300 as 0x03 0x00.
    EXPECT_EQ(got[0].mac, 0x0000A1B2C3D4E5F6ULL);
    EXPECT_EQ(got[0].endpoint, 0);
    EXPECT_EQ(got[0].args, (std::vector<uint8_t>{0, 0, 0, 0, 0, 0, 0x03, 0x00}));
    ASSERT_EQ(screen->Raw().size(), 27u);
    // Bytes 12 and 13 hold the length, high byte first: 27 bytes in all less the 14 up to the end
    // of the length field leaves 13.
    EXPECT_EQ(screen->Raw()[12], 0x00);
    EXPECT_EQ(screen->Raw()[13], 13) << "the bytes that follow the length field";
}

// ---- connections ----

TEST_F(ScreenLinkTest, ANinthScreenIsClosed)
{
    std::vector<std::unique_ptr<Screen>> screens;
    // kScreenClientsMax screens fill every slot; the next connects at the socket level but is then
    // closed and counted in turned_away.
    for (int i = 0; i < kScreenClientsMax; ++i)
        screens.push_back(Connect());
    EXPECT_EQ(kTM_ScreenClientCount(), kScreenClientsMax);
    auto ninth = Connect();
    EXPECT_EQ(kTM_ScreenCounts().turned_away, 1u);
    bool eof = false;
    // With eof passed, the gateway's close is seen directly rather than inferred from silence.
    ninth->Receive(Pump, 1, &eof);
    EXPECT_TRUE(eof) << "closed, not left open and unread";
    EXPECT_EQ(kTM_ScreenClientCount(), kScreenClientsMax);

    // A screen that leaves frees its slot for the next.
    screens[3]->Close();
    // The closed screen is only noticed on a server pass, so the count is awaited before the next
    // connection takes the freed slot.
    ASSERT_TRUE(PumpUntil([] { return kTM_ScreenClientCount() == kScreenClientsMax - 1; }));
    auto next = Connect();
    EXPECT_EQ(kTM_ScreenClientCount(), kScreenClientsMax);
}

TEST_F(ScreenLinkTest, AVanishedScreenCostsNothing)
{
    auto gone   = Connect();
    auto staying = Connect();
    // Three bytes of a frame left unfinished, then a reset, so the server holds a partial frame
    // when it meets the connection error.
    gone->Send(std::vector<uint8_t>{0x44, 0x55, 0x00}); // half a frame
    gone->Abort();
    // Sends to a peer that reset the connection: no signal ends the process.
    for (int i = 0; i < 3; ++i)
        kZ3IgnoreResult(kTM_ScreenSendAll(Encoded(Frame(kScreenOpState, 1, {0}))));
    // Once a pass has seen the reset, only the staying screen remains, and kTM_ScreenSendAll
    // returns 1 with that single screen left.
    ASSERT_TRUE(PumpUntil([] { return kTM_ScreenClientCount() == 1; }));
    EXPECT_EQ(kTM_ScreenSendAll(Encoded(Frame(kScreenOpState, 1, {0}))), 1);
    // The slot is closed, not kept for a read error to be reported for ever.
    const uint64_t errors = kTM_ScreenCounts().read_errors;
    for (int i = 0; i < 5; ++i)
        Pump();
    EXPECT_EQ(kTM_ScreenCounts().read_errors, errors);
    // The staying screen receives the three broadcasts sent around the reset plus the one after
    // it, four frames in all.
    auto got = staying->Receive(Pump, 4);
    EXPECT_EQ(got.size(), 4u);
}

// ---- discovery ----

std::vector<std::string> Search(const std::string &text)
{
    // Sends one datagram to the discovery port, then runs a discovery pass before each poll of up
    // to 20 ms; the first three rounds always go on so the pass has time to answer, after that the
    // first silent poll ends the search, at most 10 rounds.
    OwnedFd     fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in to{};
    to.sin_family      = AF_INET;
    to.sin_port        = htons(kTM_ScreenUdpBound());
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(sendto(fd.get(), text.data(), text.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to),
              static_cast<ssize_t>(text.size()));
    std::vector<std::string> answers;
    for (int round = 0; round < 10; ++round)
    {
        kTM_ScreenDiscoveryTick();
        pollfd p{fd.get(), POLLIN, 0};
        if (poll(&p, 1, 20) <= 0)
        {
            if (round > 2)
                break; // sent and handled: nothing more comes
            continue;
        }
        char    buffer[512];
        ssize_t n = recv(fd.get(), buffer, sizeof buffer, 0);
        // Each datagram is one answer, kept in arrival order, so the cases compare order as well.
        if (n > 0)
            answers.emplace_back(buffer, static_cast<size_t>(n));
    }
    return answers;
}

TEST_F(ScreenLinkTest, DiscoveryAnswersByItsMarkers)
{
    const std::string port      = std::to_string(kTM_ScreenTcpBound());
    // The expected answers carry the MAC from Mac as eight colon-separated bytes, the IP from Ip
    // and the TCP port actually bound.
    const std::string power_on  = "!search_power_on_screen_gw|mac=00:00:A1:B2:C3:D4:E5:F6;ip=127.0.0.1;tcp_port=" + port + "$";
    const std::string join_ack  = "!search_screen_gw_ack|mac=00:00:A1:B2:C3:D4:E5:F6;ip=127.0.0.1;tcp_port=" + port + "$";
    // The marker fills the last bytes of a 1024-byte datagram, so it is answered only if the whole
    // datagram is read; the 1024 '!' case is a full-size datagram with no marker.
    std::string       long_text = std::string(1024 - strlen(kScreenSearchPowerOn), 'x') + kScreenSearchPowerOn;
    ASSERT_EQ(long_text.size(), 1024u);
    struct Case
    {
        std::string              text;
        int32_t                  joining;
        std::vector<std::string> answers;
    };
    // The power-on marker is answered whatever gSeen.joining holds, the search marker only while
    // it is nonzero; both in one datagram get both answers, power-on first.
    const Case cases[] = {
        {"!search_power_on_screen_gw|", 0, {power_on}},
        {"!search_screen_gw|", 0, {}},
        {"!search_screen_gw|", 1, {join_ack}},
        {"!search_power_on_screen_gw|!search_screen_gw|", 1, {power_on, join_ack}},
        {"!search_power_on_screen_gw|!search_screen_gw|", 0, {power_on}},
        {"hello", 1, {}},
        {long_text, 0, {power_on}},
        {std::string(1024, '!'), 1, {}},
    };
    for (const Case &c : cases)
    {
        // Only the first 60 characters go into the trace, which keeps the 1024-byte cases
        // readable.
        SCOPED_TRACE(c.text.substr(0, 60));
        gSeen.joining = c.joining;
        EXPECT_EQ(Search(c.text), c.answers);
    }
}

// ---- threads ----

// Senders on other threads while screens come and go (meaningful under
// ThreadSanitizer; elsewhere it shows that no send lands on a closed slot's descriptor).
TEST_F(ScreenLinkTest, SendsWhileScreensConnectAndDisconnect)
{
    std::atomic<bool> stop{false};
    std::thread       sender([&] {
        const auto frame = Encoded(Frame(kScreenOpState, 1, {0}));
        while (!stop.load())
        {
            kZ3IgnoreResult(kTM_ScreenSendAll(frame));
            kTM_VirtualIdentityRequest(kScreenIeee);
        }
    });
    for (int i = 0; i < 30; ++i)
    {
        auto screen = Connect();
        if (i % 2 == 0)
            screen->Abort();
        else
            screen->Close();
        ASSERT_TRUE(PumpUntil([] { return kTM_ScreenClientCount() == 0; }));
    }
    stop.store(true);
    sender.join();
}

TEST(ScreenLinkWorkers, StartAndStopCleanlyOnTheSharedRunner)
{
    kClock_Drive();
    kTM_ScreenReset();
    kTM_ScreenSetPorts({0, 0, INADDR_LOOPBACK});
    const int32_t workers = kWorker_RegisteredCount();
    ASSERT_EQ(KTM_VirtualDeviceInit(), kZ3Ok);
    // Init adds exactly two workers, and both the server and discovery report running.
    EXPECT_EQ(kWorker_RegisteredCount(), workers + 2);
    EXPECT_TRUE(kTM_ScreenServerRunning());
    EXPECT_TRUE(kTM_ScreenDiscoveryRunning());
    // The workers' passes bind the ports, so the runner is driven until both are known.
    ASSERT_TRUE(kWorker_RunUntil([] { return kTM_ScreenTcpBound() != 0 && kTM_ScreenUdpBound() != 0; }, 1000));
    const uint16_t port = kTM_ScreenTcpBound();
    Screen         screen(port);
    ASSERT_TRUE(screen.Connected());
    EXPECT_TRUE(kWorker_RunUntil([] { return kTM_ScreenClientCount() == 1; }, 1000));
    // Deinit removes both workers, drops the connected screen and closes the listening socket, so
    // a later connect to the same port fails.
    EXPECT_EQ(KTM_VirtualDeviceDeinit(), kZ3Ok);
    EXPECT_EQ(kWorker_RegisteredCount(), workers);
    EXPECT_FALSE(kTM_ScreenServerRunning());
    EXPECT_FALSE(kTM_ScreenDiscoveryRunning());
    EXPECT_EQ(kTM_ScreenClientCount(), 0);
    Screen late(port);
    EXPECT_FALSE(late.Connected()) << "the listening socket is closed";
    kTM_ScreenReset();
    kClock_UseReal();
}

} // namespace
