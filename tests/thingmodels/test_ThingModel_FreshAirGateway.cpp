// The fresh-air gateway model: its cache, its presence bitmaps and status blocks
// (counted by the length byte and by the bytes that came), its set over the driver and
// the simulated coprocessor, and the combined snapshot.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "GatewayTestKit.hpp"
#include "runtime/Json.hpp"
#include "runtime/Result.hpp"
#include "support/ThingModelKit.hpp"
#include "thingmodels/ThingModel_FreshAirGateway.hpp"
#include "thingmodels/ThingModel_GatewayCommon.hpp"

using namespace gwtest;

namespace {

// Every device built in this file carries this product id and type, so every handler call here is
// given the fresh-air gateway identity.
constexpr uint32_t    kPid  = 14101;
constexpr const char *kType = "freshAirGateway";

// A null `prop` leaves the cache empty. A JSON text seeds the cache with the units the gateway
// already knows, and the online and offline events below depend on those units.
LogicDevice FreshAir(const char *prop = nullptr) { return Gateway(kType, kPid, prop); }

// Each record goes through attribute update in turn on one device, so the cache builds up from
// case to case. A result of 3 means the cache changed and 0 means it was left as it was.
TEST(FreshAirGateway, RecordsBecomeUnitProperties)
{
    LogicDevice    device  = FreshAir();
    // A power value of 3 is not taken and leaves PowerSwitch at 1. The private 0x100A record
    // overwrites the WindSpeed that 0x0202 wrote. 0xFF9C is -100 as a signed 16-bit value and is
    // cached as -10. A record for endpoint 70 changes nothing.
    const AttrCase cases[] = {
        {kTest_Record(2, 0x0006, 0x0000, 0x10, {1}), 3, R"({"2":{"epNum":"2","PowerSwitch":1}})"},
        {kTest_Record(2, 0x0006, 0x0000, 0x10, {3}), 0, R"({"2":{"epNum":"2","PowerSwitch":1}})"},
        {kTest_Record(2, 0x0202, 0x0000, 0x30, {3}), 3, R"({"2":{"epNum":"2","PowerSwitch":1,"WindSpeed":3}})"},
        {kTest_Record(2, 0xFCC0, 0x100A, 0x20, {2}), 3, R"({"2":{"epNum":"2","PowerSwitch":1,"WindSpeed":2}})"},
        // below zero the temperature is signed
        {kTest_Record(2, 0x0402, 0x0000, 0x29, {0xFF, 0x9C}), 3,
         R"({"2":{"epNum":"2","PowerSwitch":1,"WindSpeed":2,"CurrentTemperature":-10}})"},
        {kTest_Record(2, 0xFCC0, 0x1006, 0x30, {11}), 3,
         R"({"2":{"epNum":"2","PowerSwitch":1,"WindSpeed":2,"CurrentTemperature":-10,"WorkMode":11}})"},
        {kTest_Record(2, 0xFCC0, 0x100D, 0x10, {1}), 3,
         R"({"2":{"epNum":"2","PowerSwitch":1,"WindSpeed":2,"CurrentTemperature":-10,"WorkMode":11,)"
         R"("FilterStatus":1}})"},
        {kTest_Record(70, 0x0006, 0x0000, 0x10, {1}), 0,
         R"({"2":{"epNum":"2","PowerSwitch":1,"WindSpeed":2,"CurrentTemperature":-10,"WorkMode":11,)"
         R"("FilterStatus":1}})"},
    };
    kTest_RunAttrCases(kTM_AttrUpdate_FreshAirGateway, device, cases);
}

// A 13-byte status block.
std::vector<uint8_t> Block13(uint8_t wire, uint8_t power, uint8_t filter, uint8_t mode, uint8_t wind,
                             uint16_t temperature)
{
    // The wire index is byte 0, followed by power, filter, mode and wind. The fixed bytes put
    // 0x0005 and 0x0010 where 1005 and 042A are read, and 0xFFFF at bytes 9–10, which no feed
    // shows. The temperature is big-endian in the last two bytes, so 250 gives 0x00, 0xFA.
    return {wire, power, filter, mode, wind, 0x00, 0x05, 0x00, 0x10, 0xFF, 0xFF,
            static_cast<uint8_t>(temperature >> 8), static_cast<uint8_t>(temperature)};
}

// These lines are what Block13(1, 1, 2, 6, 2, 250) feeds: wire index 1 lands on unit 2. Power 1
// becomes 01, filter 2 becomes 01, mode 6 becomes 0x0B and wind 2 stays 02. Both fixed words and
// the temperature 0x00FA follow.
const std::vector<std::string> kUnit2Lines = {"feed 2/0006/0000/10=01", "feed 2/FCC0/100D/10=01",
                                              "feed 2/FCC0/1006/30=0B", "feed 2/0202/0000/30=02",
                                              "feed 2/FCC0/1005/21=0005", "feed 2/042A/0000/21=0010",
                                              "feed 2/0402/0000/29=00FA"};

// `lines` is taken by value, so the caller's vector, such as kUnit2Lines, is left unchanged.
std::vector<std::string> With(std::vector<std::string> lines, std::initializer_list<std::string> more)
{
    lines.insert(lines.end(), more);
    return lines;
}

// The number of blocks read is the smaller of what the length byte allows, (length - 9) / 13, and
// what the payload holds after its 3-byte head. For example, 22 gives 13 / 13 = 1 block, 35 gives
// 2, and 8 gives none.
TEST(FreshAirGateway, ThirteenByteBlocksAsManyAsTheLengthAndTheBytesHold)
{
    // Only unit 2 is cached, so unit 3 needs an online event before its records, and unit 2 gets
    // none.
    LogicDevice    device = FreshAir(R"({"2":{"epNum":"2"}})");
    const auto     unit2  = Block13(1, 1, 2, 6, 2, 250);
    // Wire index 2 is unit 3. Power 2 is fed as 00, filter 1 as 00 and mode 8 as 0x09. Wind 9
    // yields no 0202 record, as unit3_lines shows.
    const auto     unit3  = Block13(2, 2, 1, 8, 9, 0xFF38);
    const auto     head   = std::vector<uint8_t>{0, 0, 0};
    const std::vector<std::string> unit3_lines = {"feed 3/0006/0000/10=00", "feed 3/FCC0/100D/10=00",
                                                  "feed 3/FCC0/1006/30=09", "feed 3/FCC0/1005/21=0005",
                                                  "feed 3/042A/0000/21=0010", "feed 3/0402/0000/29=FF38"};
    // Wire indices 10 to 16 map to units 11 to 17. Power, filter and wind are 0 and the
    // temperature is 0xFFFF, and none of these produce a record.
    std::vector<uint8_t> seven = head;
    for (int i = 0; i < 7; ++i)
        seven = Concat({seven, Block13(static_cast<uint8_t>(10 + i), 0, 0, 0, 0, 0xFFFF)});
    // Units 11.. come online, then their records: mode 0 and the two fields that are set.
    auto units_from_11 = [](int count) {
        std::vector<std::string> lines;
        for (int ep = 11; ep < 11 + count; ++ep)
            lines.push_back("event 8 ep " + std::to_string(ep));
        for (int ep = 11; ep < 11 + count; ++ep)
        {
            for (const char *record : {"/FCC0/1006/30=00", "/FCC0/1005/21=0005", "/042A/0000/21=0010"})
                lines.push_back("feed " + std::to_string(ep) + record);
        }
        return lines;
    };
    // Every online event comes before any record: unit 3's event leads, and unit 2's lines and
    // then unit 3's lines follow it.
    std::vector<std::string> two = With({"event 8 ep 3"}, {});
    two.insert(two.end(), kUnit2Lines.begin(), kUnit2Lines.end());
    two.insert(two.end(), unit3_lines.begin(), unit3_lines.end());
    // With no length byte given, the seven-block payload still yields only six units. Wire indices
    // 0, 65 and 255 yield nothing at all.
    const GwTtsCase cases[] = {
        {"one block", 0x0108, Concat({head, unit2}), 0, kUnit2Lines},
        {"length byte 22: one block", 0x0108, Concat({head, unit2, unit3}), 0, kUnit2Lines, 22},
        {"length byte 35: two", 0x0108, Concat({head, unit2, unit3}), 0, two, 35},
        // A length byte that announces more than came reads only what came.
        {"length byte 200, one block came", 0x0108, Concat({head, unit2}), 0, kUnit2Lines, 200},
        // (78 - 9) / 13: the last three bytes of a sixth block would be the CRC
        {"length byte 78: five blocks", 0x0108, seven, 0, units_from_11(5), 78},
        {"length byte 87: six blocks", 0x0108, seven, 0, units_from_11(6), 87},
        {"seven blocks: six", 0x0108, seven, 0, units_from_11(6)},
        {"length byte 8: none", 0x0108, Concat({head, unit2}), 0, {}, 8},
        {"wire indices outside the units", 0x0108,
         Concat({head, Block13(0, 1, 1, 1, 1, 1), Block13(65, 1, 1, 1, 1, 1), Block13(255, 1, 1, 1, 1, 1)}), 0, {}},
    };
    RunGwTtsCases(kTM_TTSMsg_FreshAirGateway, device, cases);
}

// The head is a count byte and a zero. Byte 1 of each block holds flags: 0x80 marks the unit
// present and 0x01 marks it on. An absent unit that is cached gets offline event 9 and no records.
// The count is capped by the blocks that came, and an empty payload is an invalid argument.
TEST(FreshAirGateway, TwelveByteBlocksWithPresenceFlags)
{
    LogicDevice device = FreshAir(R"({"2":{"epNum":"2"},"4":{"epNum":"4"}})");
    // unit 3: on, filter bit set, present; wind 2, mode 7; temperature 20.0
    const std::vector<uint8_t> unit3 = {2, 0x83, 2, 7, 0x00, 0x00, 0xFF, 0xFF, 0x00, 0x03, 0x00, 0xC8};
    // unit 4: gone, whatever else the block says
    const std::vector<uint8_t> unit4 = {3, 0x01, 1, 1, 0x00, 0x07, 0x00, 0x07, 0x00, 0x07, 0x00, 0x07};
    // unit 2: off and present: no wind nor mode
    const std::vector<uint8_t> unit2 = {1, 0x80, 3, 6, 0x00, 0x09, 0x00, 0x00, 0xFF, 0xFF, 0x80, 0x00};
    // The flag byte 0x83 feeds filter 00, while 0x80 feeds filter 01. In unit 3, wind 2 is fed as
    // 03 and mode 7 as 0x0C. Unit 2's bytes 4–5, 0x0009, become 040D, and its 0x8000 temperature
    // is still fed.
    const GwTtsCase cases[] = {
        {"three blocks", 0x0208, Concat({{3, 0}, unit3, unit4, unit2}), 0,
         {"event 8 ep 3", "event 9 ep 4", "feed 3/0006/0000/10=01", "feed 3/FCC0/100D/10=00", "feed 3/0202/0000/30=03",
          "feed 3/FCC0/1006/30=0C", "feed 3/FCC0/1005/21=0003", "feed 3/0402/0000/29=00C8", "feed 2/0006/0000/10=00",
          "feed 2/FCC0/100D/10=01", "feed 2/040D/0000/21=0009", "feed 2/0402/0000/29=8000"}},
        {"count above what came", 0x0208, Concat({{9, 0}, unit3}), 0,
         {"event 8 ep 3", "feed 3/0006/0000/10=01", "feed 3/FCC0/100D/10=00", "feed 3/0202/0000/30=03",
          "feed 3/FCC0/1006/30=0C", "feed 3/FCC0/1005/21=0003", "feed 3/0402/0000/29=00C8"}},
        {"no blocks", 0x0208, {0, 0}, 0, {}},
        {"nothing", 0x0208, {}, kZ3ErrInvalidArg, {}},
    };
    RunGwTtsCases(kTM_TTSMsg_FreshAirGateway, device, cases);
}

// Opcodes 0x0000 and 0x000A put the bitmap after 2 head bytes, while 0x0100 puts it after 5. Unit
// 2 is set and already cached, so it gets no event. Unit 5 is cached but unset, so it goes
// offline, and 17, 18 and 65 come online. Opcode 0x0301 is ignored.
TEST(FreshAirGateway, PresenceBitmapsAtTheirOffsets)
{
    LogicDevice     device  = FreshAir(R"({"2":{"epNum":"2"},"5":{}})");
    const auto      bitmap  = Bitmap({2, 17, 18, 65});
    const std::vector<std::string> lines = {"event 9 ep 5", "event 8 ep 17", "event 8 ep 18", "event 8 ep 65"};
    const GwTtsCase cases[] = {
        {"0x0000", 0x0000, Concat({{0, 0}, bitmap}), 0, lines},
        {"0x000A", 0x000A, Concat({{0, 0}, bitmap}), 0, lines},
        {"0x0100", 0x0100, Concat({{0, 0, 0, 0, 0}, bitmap}), 0, lines},
        {"other", 0x0301, Concat({{0, 0}, bitmap}), 0, {}},
    };
    RunGwTtsCases(kTM_TTSMsg_FreshAirGateway, device, cases);
}

// EpTotal counts all three cached endpoints, but "eps" lists only 2 and 3. CombineDeviceFlag is 1.
TEST(FreshAirGateway, CombinedSnapshotCountsTheBridgeToo)
{
    LogicDevice device = FreshAir(R"({"1":{"epNum":"1"},"2":{"epNum":"2","PowerSwitch":1},"3":{"epNum":"3"}})");
    JsonPtr     out(cJSON_CreateObject());
    ASSERT_TRUE(kTM_ModelSnapshot(device, 255, out.get()));
    JsonText text(cJSON_PrintUnformatted(out.get()));
    EXPECT_STREQ(text.get(),
                 R"({"CombineDeviceFlag":1,"EpTotal":3,"eps":[{"epNum":"2","PowerSwitch":1},{"epNum":"3"}]})");
}

// The fixture binds the fresh-air model, its service and its attribute update to a gateway whose
// unit 4 starts at WindSpeed 1.
class FreshAirService : public GatewayServiceTest
{
protected:
    void RunSets(std::span<const SetCase> cases)
    {
        GatewayServiceTest::RunSets(GwModel::kFreshAir, kTM_Service_TTSFreshAirGateway, kTM_AttrUpdate_FreshAirGateway,
                                    FreshAir(R"({"4":{"epNum":"4","WindSpeed":1}})"), cases);
    }
};

// The 0x0206 payload is 01 02 01, then the unit byte (unit 4 is 03, and FF when there is no
// epNum), power (1 is 01, 0 is 02, FF when not set), wind, mode (6 is 06), and four FF bytes. Only
// power and wind are fed back. WindSpeed 4 is sent as FF and fed nowhere. Units 1 and 66, mode 256
// or -1, power 7 and null params are all refused.
TEST_F(FreshAirService, SetConfirmsTheSpeedThatWasSet)
{
    const SetCase cases[] = {
        {kSet, R"({"epNum":"4","WindSpeed":2})", 0, {"0206 01020103FF02FFFFFFFF"}, {"feed 4/0202/0000/20=02"},
         R"({"4":{"epNum":"4","WindSpeed":2}})"},
        {kSet, R"({"epNum":4,"PowerSwitch":0,"WindSpeed":3,"WorkMode":6})", 0, {"0206 01020103020306FFFFFF"},
         {"feed 4/0006/0000/10=00", "feed 4/0202/0000/20=03"}, R"({"4":{"epNum":"4","WindSpeed":3,"PowerSwitch":0}})"},
        {kSet, R"({"epNum":"4","PowerSwitch":"1","WindSpeed":4})", 0, {"0206 0102010301FFFFFFFFFF"},
         {"feed 4/0006/0000/10=01"}},
        {kSet, R"({"WindSpeed":1})", 0, {"0206 010201FFFF01FFFFFFFF"}, {}},
        {kSet, R"({"epNum":"1","WindSpeed":1})", kZ3ErrInvalidArg, {}, {}},
        {kSet, R"({"epNum":"66","WindSpeed":1})", kZ3ErrInvalidArg, {}, {}},
        {kSet, R"({"epNum":"4","WorkMode":256})", kZ3ErrInvalidArg, {}, {}},
        {kSet, R"({"epNum":"4","WorkMode":-1})", kZ3ErrInvalidArg, {}, {}},
        {kSet, R"({"epNum":"4","PowerSwitch":7})", kZ3ErrInvalidArg, {}, {}},
        {kSet, nullptr, kZ3ErrInvalidArg, {}, {}},
        {kGet, R"({"identifier":["WindSpeed"]})", 0, {}, {}},
        {"thing.service.other", R"({})", kZ3ErrNotSupported, {}, {}},
    };
    RunSets(cases);
}

// The OOD status request (opcode 0x00) sends TTS 0x0100 with the gateway's sequence 0x0A0B and
// records a snapshot. The later online call for unit 9 takes the next number, 0x0A0C, and carries
// 08 in its payload.
TEST_F(FreshAirService, OodStatusAsksForEveryUnit)
{
    PlaceGateway(FreshAir());
    kTM_GwSetSequence(GwModel::kFreshAir, 0x0A0B);
    GwRecorder  recorder;
    // The handler is given a copy so its cache writes do not touch the placed device_.
    LogicDevice copy  = device_;
    AttrBatch   batch = kZSS_NewBatch(kShort);
    OodMessage  in    = kTest_OodMessage(0x00, 1, {}, 2);
    OodMessage  reply;
    EXPECT_EQ(kTM_OodMsg_FreshAirGateway(&copy, &batch, &in, &reply), 0);
    EXPECT_EQ(SentTts(), std::vector<std::string>{"0100 0A0B10"});
    EXPECT_EQ(recorder.Lines(), std::vector<std::string>{"snapshot 255"});
    EXPECT_EQ(kTM_SubDeviceOnline(GwModel::kFreshAir, copy, 9), 0);
    EXPECT_EQ(SentTts(), std::vector<std::string>{"0108 0A0C08"});
}

} // namespace
