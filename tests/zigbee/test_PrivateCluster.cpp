// Private cluster on driven time, against the real message driver and the simulated
// coprocessor in process: TTS packages built and read (golden bytes, every corrupted
// byte refused, seeded round trips), the package sequence counter, OOD requests and
// answers, incoming OOD commands handed to the device's model, and the debug mirror.
#include <gtest/gtest.h>

#include <random>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "devices/DeviceManager.hpp"
#include "runtime/Result.hpp"
#include "thingmodels/ThingModelPrivate.hpp"
#include "support/ModelTestSystem.hpp"
#include "zigbee/Attributes.hpp"
#include "zigbee/Joining.hpp"
#include "zigbee/PrivateCluster.hpp"
#include "zigbee/StandardSupport.hpp"

using namespace devtest;

int RunTtsInput(const uint8_t *data, size_t size); // fuzz/ target, replayed below

namespace {

constexpr uint16_t kDevice = 0x2b3c;

const std::vector<uint8_t> kGolden = {0x44, 0x55, 0x07, 0x10, 0x00, 0x05, 0x01, 0x00, 0x0B, 0x00, 0x4F, 0xAC};

TEST(TtsPackage, GoldenBytes)
{
    const uint8_t zero = 0;
    EXPECT_EQ(kZSS_BuildTtsPackage(0x0005, 1, 0x000B, std::span<const uint8_t>(&zero, 1)), kGolden);
    const uint8_t check[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    EXPECT_EQ(kZSS_Crc16CcittFalse(check), 0x29B1) << "the CCITT-FALSE check value";
    EXPECT_TRUE(kZSS_BuildTtsPackage(0, 1, 0, std::vector<uint8_t>(250)).empty());
    EXPECT_EQ(kZSS_BuildTtsPackage(0, 1, 0, std::vector<uint8_t>(249)).size(), 260u);

    TtsMessage m;
    ASSERT_EQ(kZSS_ReadTtsPackage(kGolden, m), 0);
    EXPECT_EQ(m.length, 7);
    EXPECT_EQ(m.sequence, 5);
    EXPECT_EQ(m.channel, 1);
    EXPECT_EQ(m.opcode, 0x000B);
    EXPECT_EQ(m.payload_len, 1);
    EXPECT_EQ(m.payload[0], 0);
}

TEST(TtsPackage, EveryCorruptionIsRefused)
{
    // Any changed byte breaks the header, the length or the CRC.
    for (size_t i = 0; i < kGolden.size(); ++i)
    {
        std::vector<uint8_t> bad = kGolden;
        bad[i] ^= 0x5A;
        TtsMessage m;
        m.opcode = 0x7777;
        EXPECT_EQ(kZSS_ReadTtsPackage(bad, m), kZ3ErrInvalidArg) << i;
        EXPECT_EQ(m.opcode, 0x7777) << "nothing written";
    }
    // Cut anywhere, or with a byte more: the length disagrees with the bytes.
    for (size_t n = 0; n < kGolden.size(); ++n)
    {
        TtsMessage m;
        EXPECT_EQ(kZSS_ReadTtsPackage(std::span<const uint8_t>(kGolden.data(), n), m), kZ3ErrInvalidArg) << n;
    }
    std::vector<uint8_t> longer = kGolden;
    longer.push_back(0);
    TtsMessage m;
    EXPECT_EQ(kZSS_ReadTtsPackage(longer, m), kZ3ErrInvalidArg);
}

TEST(TtsPackage, SeededRoundTrips)
{
    std::mt19937 rng(20260101);
    for (int i = 0; i < 500; ++i)
    {
        std::vector<uint8_t> data(rng() % 250);
        for (uint8_t &b : data)
            b = static_cast<uint8_t>(rng());
        const uint16_t seq = static_cast<uint16_t>(rng()), opcode = static_cast<uint16_t>(rng());
        const uint8_t  channel = static_cast<uint8_t>(rng());
        TtsMessage     m;
        ASSERT_EQ(kZSS_ReadTtsPackage(kZSS_BuildTtsPackage(seq, channel, opcode, data), m), 0) << i;
        EXPECT_EQ(m.sequence, seq);
        EXPECT_EQ(m.channel, channel);
        EXPECT_EQ(m.opcode, opcode);
        ASSERT_EQ(m.payload_len, data.size());
        EXPECT_TRUE(std::equal(data.begin(), data.end(), m.payload));
    }
}

TEST(OodData, ReadOnlyWhatArrived)
{
    OodMessage m;
    EXPECT_TRUE(kTM_OodData(m).empty()) << "nothing arrived";
    m.data[0] = 0x00;
    m.data[1] = 0xC8; // counts 200 bytes...
    m.data_len = 10;  // ...8 came
    EXPECT_EQ(kTM_OodData(m).size(), 8u);
    uint8_t b = 0;
    EXPECT_TRUE(kTM_OodByte(m, 7, b));
    EXPECT_FALSE(kTM_OodByte(m, 8, b));
    m.data[1]  = 3; // counts 3, more came
    EXPECT_EQ(kTM_OodData(m).size(), 3u);
}

class PrivateClusterTest : public SystemFixture
{
protected:
    void SetUp() override
    {
        SystemFixture::SetUp();
        ASSERT_EQ(kZSS_StartTasks(), 0);
        ASSERT_EQ(StartDriver(), 0);
    }

    std::vector<std::string> LastOodFields() { return Fields(sim_.DeliveredOf(kZcbMsg_dOodCmdReq).back().payload); }

    LogCapture log_;
};

TEST_F(PrivateClusterTest, IncomingPackageSetsTheCounterAndBadOnesAreDropped)
{
    const std::vector<uint8_t> in = kZSS_BuildTtsPackage(0x0100, 1, 0x0000, std::vector<uint8_t>{0x42});
    std::vector<uint8_t>       bad = in;
    bad.back() ^= 1;
    kZSS_SetTtsSequence(7);
    EXPECT_EQ(kZSS_HandleTtsPackage(Payload({Hex(kDevice, 4), Array(bad)})), kZ3ErrInvalidArg);
    EXPECT_TRUE(log_.Contains("TTS package crc incorrect("));
    EXPECT_EQ(kZSS_TtsSequence(), 7) << "a dropped package leaves the counter alone";

    // A good package from a device nobody knows: the counter follows it, the lookup fails.
    EXPECT_EQ(kZSS_HandleTtsPackage(Payload({Hex(kDevice, 4), Array(in)})), kZ3ErrNotFound);
    EXPECT_TRUE(log_.Contains("TTS[]: length(7), seq(0100), channel(01), opcode(0000), value(42)\n"));
    EXPECT_EQ(kZSS_TtsSequence(), 0x0101);
    ASSERT_EQ(kZSS_TtsSend(kDevice, 1, 0x000B, std::vector<uint8_t>{0}, 0), 0);
    ASSERT_TRUE(sim_.WaitForDelivered(kZcbMsg_dTTSPackage, 1, std::chrono::milliseconds(1000)));
    const auto f = Fields(sim_.DeliveredOf(kZcbMsg_dTTSPackage)[0].payload);
    EXPECT_EQ(f[0], "2b3c");
    EXPECT_EQ(f[1].substr(0, 16), "000c445507100101") << "12 bytes, sequence 0x0101";
    EXPECT_EQ(kZSS_TtsSequence(), 0x0102);

    // Both kinds are mirrored to the debug service by the dispatcher.
    std::vector<std::string> mirrored;
    static std::vector<std::string> *sink;
    sink = &mirrored;
    kZSS_SetDebugMirror([](const char *text) { sink->emplace_back(text); });
    ZcbIncomingMsg msg{};
    msg.msg_id = kZcbMsg_uTTSPackage;
    snprintf(msg.payload, sizeof msg.payload, "%s", Payload({Hex(kDevice, 4), Array(bad)}).c_str());
    kZSS_MsgDispatch(msg);
    ASSERT_EQ(mirrored.size(), 1u);
    EXPECT_EQ(mirrored[0], std::string("<zvsper-uTTSPackage>{") + msg.payload + "}");
}

TEST_F(PrivateClusterTest, SetFlagAndStatusQuery)
{
    // The set: one data byte, 1 for any non-zero value.
    AnswerOod(sim_, {0x00});
    AttrBatch record = kZSS_NewBatch(kDevice);
    EXPECT_EQ(kZSS_OodSetFlag(kDevice, 7, 1000, false, &record, nullptr), 0);
    EXPECT_EQ(LastOodFields()[0], "2b3c");
    EXPECT_EQ(LastOodFields()[1], "ffffffff");
    EXPECT_EQ(LastOodFields()[2], "01");
    EXPECT_EQ(LastOodFields()[3], "fe");
    EXPECT_EQ(LastOodFields()[4], "000101");
    ASSERT_EQ(record.entry_count, 1);
    EXPECT_EQ(record.entries[0].ep, 1);
    EXPECT_EQ(record.entries[0].cluster_id, 0xFCC0);
    EXPECT_EQ(record.entries[0].attribute_id, 0x100C);
    EXPECT_EQ(record.entries[0].type, 0x20);
    EXPECT_EQ(record.entries[0].value[0], 1);

    AttrBatch other = kZSS_NewBatch(0x1111);
    EXPECT_EQ(kZSS_OodSetFlag(kDevice, 0, 1000, false, &other, nullptr), kZ3ErrFailed) << "a record of another device";
    Pending pending(kDevice);
    EXPECT_EQ(kZSS_OodSetFlag(kDevice, 1, 1000, true, nullptr, &pending.record), 0);
    ASSERT_EQ(pending.record.entry_count, 1);
    EXPECT_EQ(pending.record.entries[0].attr.attribute_id, 0x100C);
    EXPECT_EQ(pending.record.entries[0].wait_ms, 1000);

    AnswerOod(sim_, {0x01});
    EXPECT_EQ(kZSS_OodSetFlag(kDevice, 1, 1000, false, &record, nullptr), kZ3ErrThread) << "the device refused";
    EXPECT_EQ(record.entry_count, 1);
    AnswerOod(sim_, {});
    EXPECT_EQ(kZSS_OodSetFlag(kDevice, 1, 1000, false, &record, nullptr), kZ3ErrThread) << "no status byte";

    // The status query hands back the data as the device counted it, bounded by the buffer.
    AnswerOod(sim_, {0x00, 0x05, 0x01});
    uint8_t out[8] = {};
    size_t  got    = 0;
    EXPECT_EQ(kZSS_OodGet(kDevice, out, sizeof out, &got, 2000), 0);
    EXPECT_EQ(LastOodFields()[3], "00");
    EXPECT_EQ(LastOodFields()[4], "000100");
    ASSERT_EQ(got, 5u);
    EXPECT_EQ(std::vector<uint8_t>(out, out + 5), (std::vector<uint8_t>{0x00, 0x03, 0x00, 0x05, 0x01}));
    EXPECT_EQ(kZSS_OodGet(kDevice, out, 4, &got, 2000), 0);
    EXPECT_EQ(got, 4u);
    AnswerOod(sim_, {0x02, 0x01});
    EXPECT_EQ(kZSS_OodGet(kDevice, out, sizeof out, &got, 2000), kZ3ErrThread);
    EXPECT_EQ(got, 0u);
    sim_.SetWithholdAnswers(true);
    EXPECT_EQ(kZSS_OodGet(kDevice, out, sizeof out, &got, 500), kZ3ErrNoAnswer);
}

TEST_F(PrivateClusterTest, AcknowledgementFrame)
{
    const uint8_t data[] = {0x00, 0x2A};
    ASSERT_EQ(kZSS_OodAck(kDevice, kOodAnyId, 2, 0x35, data, 1), 0);
    ASSERT_TRUE(sim_.WaitForDelivered(kZcbMsg_dOodCmdAck, 1, std::chrono::milliseconds(1000)));
    const auto f = Fields(sim_.DeliveredOf(kZcbMsg_dOodCmdAck)[0].payload);
    EXPECT_EQ(std::vector<std::string>(f.begin(), f.begin() + 6),
              (std::vector<std::string>{"2b3c", "ffffffff", "02", "35", "0002002a", "01"}));
}

TEST_F(PrivateClusterTest, IncomingCommandGoesToTheModelOfTheDevice)
{
    struct Case
    {
        const char *what;
        std::string payload;
        int32_t     result;
    };
    const Case cases[] = {
        {"device unknown to both lists", Payload({Hex(kDevice, 4), "ffffffff", "01", "00", Array({0, 1}), "01"}),
         kZ3ErrNotFound},
        {"fields missing", "2b3c:ffffffff", kZ3ErrFieldsMissing},
        {"a broadcast sender", Payload({"ffff", "ffffffff", "01", "00", Array({0}), "01"}), kZ3ErrInvalidArg},
    };
    for (const Case &c : cases)
        EXPECT_EQ(kZSS_HandleOodCmdReq(c.payload), c.result) << c.what;

    // A listed switch: its status report reaches the switch model, which feeds the
    // device manager; nothing is sent back for a result other than 4.
    LogicDevice device;
    device.ieee_addr  = 0x00158D00000000AAULL;
    device.short_addr = kDevice;
    device.product_id = 10301;
    snprintf(device.strPtype, sizeof device.strPtype, "switch");
    ASSERT_EQ(kZDM_AddOrUpdate(device), 0);
    ASSERT_EQ(kZSS_HandleOodCmdReq(Payload({Hex(kDevice, 4), "ffffffff", "01", "00", Array({0x00, 0x01}), "01"})),
              0);
    ASSERT_TRUE(kWorker_RunUntil(
        [&] {
            DeviceEntry entry;
            return kZDM_FindByShort(kDevice, &entry) == 0 &&
                   cJSON_GetObjectItem(cJSON_GetObjectItem(entry.prop.get(), "1"), "PowerSwitch_1") != nullptr;
        },
        2000));
    EXPECT_TRUE(log_.Contains("OOD-INCOMING MSG: shortaddr(2b3c), channel(1), opcode(00)\n"));
    kWorker_RunFor(500);
    EXPECT_EQ(sim_.CountDelivered(kZcbMsg_dOodCmdAck), 0u);

    // A product type without a private hook.
    snprintf(device.strPtype, sizeof device.strPtype, "VirtualDevice");
    device.short_addr = 0x4444;
    device.ieee_addr  = 0x00158D00000000BBULL;
    ASSERT_EQ(kZDM_AddOrUpdate(device), 0);
    EXPECT_EQ(kZSS_HandleOodCmdReq(Payload({"4444", "ffffffff", "01", "00", Array({0}), "01"})), kZ3ErrNoHandler);
    // The switch has no TTS hook: a good package from it reaches the lookup and stops there.
    const std::vector<uint8_t> package = kZSS_BuildTtsPackage(9, 1, 0x0001, std::vector<uint8_t>{1});
    EXPECT_EQ(kZSS_HandleTtsPackage(Payload({Hex(kDevice, 4), Array(package)})), kZ3ErrNoHandler);
    EXPECT_EQ(kZSS_TtsSequence(), 10);
}

// The device manager is reached through the hooks the wiring installs: a recorder
// stands in for it here.
std::vector<uint16_t> gTouched;

int32_t FindScreen(uint16_t short_addr, LogicDevice *out)
{
    if (short_addr != kDevice)
        return kZ3ErrNotFound;
    out->short_addr = short_addr;
    snprintf(out->strPtype, sizeof out->strPtype, "VirtualDevice");
    return kZ3Ok;
}

int32_t RecordTouch(uint16_t short_addr)
{
    gTouched.push_back(short_addr);
    return kZ3Ok;
}

TEST_F(PrivateClusterTest, ListedDevicesAreReachedThroughTheInstalledHooks)
{
    const std::string ood = Payload({Hex(kDevice, 4), "ffffffff", "01", "00", Array({0}), "01"});
    gTouched.clear();
    kZSS_SetListedDeviceHooks(FindScreen, RecordTouch);
    // The sender is found through the hook (a wall screen has no private handler) and its
    // message is marked.
    EXPECT_EQ(kZSS_HandleOodCmdReq(ood), kZ3ErrNoHandler);
    EXPECT_EQ(gTouched, std::vector<uint16_t>{kDevice});
    LogicDevice device;
    EXPECT_EQ(kZSS_FindListedByShort(0x4444, &device), kZ3ErrNotFound);

    // Without hooks nothing is listed: the sender is looked for in the joining list
    // alone, and the lookups answer that nobody handles them, leaving the record alone.
    kZSS_SetListedDeviceHooks(nullptr, nullptr);
    EXPECT_EQ(kZSS_HandleOodCmdReq(ood), kZ3ErrNotFound);
    device.short_addr = 0x1111;
    EXPECT_EQ(kZSS_FindListedByShort(kDevice, &device), kZ3ErrNoHandler);
    EXPECT_EQ(device.short_addr, 0x1111);
    EXPECT_EQ(kZSS_TouchListed(kDevice), kZ3ErrNoHandler);
    EXPECT_EQ(gTouched.size(), 1u);

    // A reset forgets installed hooks.
    kZSS_SetListedDeviceHooks(FindScreen, RecordTouch);
    kZSS_Reset();
    EXPECT_EQ(kZSS_FindListedByShort(kDevice, &device), kZ3ErrNoHandler);
    EXPECT_EQ(kZSS_TouchListed(kDevice), kZ3ErrNoHandler);
}

TEST_F(PrivateClusterTest, JoinNoticeIsAnOodBroadcast)
{
    kZSS_PermitJoining(300);
    ASSERT_TRUE(sim_.WaitForDelivered(kZcbMsg_dOodCmdReq, 1, std::chrono::milliseconds(1000)));
    const auto f = Fields(sim_.DeliveredOf(kZcbMsg_dOodCmdReq)[0].payload);
    EXPECT_EQ(std::vector<std::string>(f.begin(), f.begin() + 5),
              (std::vector<std::string>{"ffff", "ffffffff", "00", "ff", "00012c"}));
    kZSS_PermitJoining(0);
}

// ---- fuzz corpus ----

// Every kept fuzz input runs through the target's checks (which abort on a violation).
TEST(PrivateClusterFuzzCorpus, ReplaysEveryInput)
{
    size_t files = 0;
    for (const auto &entry : std::filesystem::directory_iterator(Z3_TTS_CORPUS))
    {
        std::ifstream        in(entry.path(), std::ios::binary);
        std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(RunTtsInput(bytes.data(), bytes.size()), 0) << entry.path();
        ++files;
    }
    EXPECT_GE(files, 6u);
    kZSS_Reset();
}

} // namespace
