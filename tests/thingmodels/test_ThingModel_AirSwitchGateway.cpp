// The air-switch gateway model: its cache with the phase step, the alarm code, its
// packages (overview, status, switching results, settings), its two sets over the
// driver and the simulated coprocessor, and the combined snapshot.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "GatewayTestKit.hpp"
#include "runtime/Json.hpp"
#include "runtime/Result.hpp"
#include "support/ThingModelKit.hpp"
#include "thingmodels/ThingModel_AirSwitchGateway.hpp"
#include "thingmodels/ThingModel_GatewayCommon.hpp"

using namespace gwtest;

namespace {

// Drives the air-switch gateway model: records into its cache, with a per-phase statistics array
// on units, the alarm code derived from a mode and a fault word, every package type the
// coprocessor sends, its two sets (switching a list of breakers and one breaker's protection
// settings) and the combined snapshot. Cache checks compare printed JSON, package checks compare
// recorded feeds and presence events, and set checks compare sent packages and confirmed records.
// Endpoint 1 is the bridge; units are 2 to 65, each sent as wire index endpoint minus one.
constexpr uint32_t    kPid  = 14201;
constexpr const char *kType = "airSwitchGateway";

LogicDevice AirSwitch(const char *prop = nullptr) { return Gateway(kType, kPid, prop); }

// The empty A, B and C phase array that unit objects carry in the cache.
constexpr const char *kEmptyPhases = R"("PhasePowerStats":[{"Phase":"A"},{"Phase":"B"},{"Phase":"C"}])";

std::string Unit2(const std::string &members, const std::string &phases)
{
    // Places the members ahead of PhasePowerStats, the order in which the cache prints them.
    return R"({"2":{"epNum":"2",)" + members + R"("PhasePowerStats":)" + phases + "}}";
}

TEST(AirSwitchGateway, PhaseStepFillsThePhasesWithoutAPostOfItsOwn)
{
    const std::string on      = R"("PowerSwitch":1,)";
    const std::string props[] = {
        Unit2(on, R"([{"Phase":"A"},{"Phase":"B"},{"Phase":"C"}])"),
        Unit2(on, R"([{"Phase":"A","Voltage":220.5},{"Phase":"B"},{"Phase":"C"}])"),
        Unit2(on, R"([{"Phase":"A","Voltage":220.5},{"Phase":"B","Power":7500},{"Phase":"C"}])"),
        Unit2(on, R"([{"Phase":"A","Voltage":220.5},{"Phase":"B","Power":7500},{"Phase":"C","Temperature":-10}])"),
        R"({"2":{"epNum":"2","PowerSwitch":1,"PhasePowerStats":[{"Phase":"A","Voltage":220.5},)"
        R"({"Phase":"B","Power":7500},{"Phase":"C","Temperature":-10}],"OverloadCurrent":12.5}})",
    };
    LogicDevice    device  = AirSwitch();
    // Only PowerSwitch and OverloadCurrent return 3; phase records return 0 but still fill their
    // phase. Traced: 0x089D = 2205 tenths gives phase A Voltage 220.5, 0x000124F8 = 75000 tenths
    // gives phase B Power 7500, signed 0xFF9C = -100 gives phase C Temperature -10, and 0x04E2 =
    // 1250 hundredths gives 12.5.
    const AttrCase cases[] = {
        {kTest_Record(2, 0x0006, 0x0000, 0x10, {1}), 3, props[0].c_str()},
        {kTest_Record(2, 0x0B04, 0x0505, 0x21, {0x08, 0x9D}), 0, props[1].c_str()},
        // 7.5 kW on one phase: more than 16 bits of tenths
        {kTest_Record(2, 0x0B04, 0x090B, 0x23, {0x00, 0x01, 0x24, 0xF8}), 0, props[2].c_str()},
        {kTest_Record(2, 0x0B04, 0x0720, 0x29, {0xFF, 0x9C}), 0, props[3].c_str()},
        {kTest_Record(2, 0x0B04, 0x0802, 0x21, {0x04, 0xE2}), 3, props[4].c_str()},
    };
    kTest_RunAttrCases(kTM_AttrUpdate_AirSwitchGateway, device, cases);
}

TEST(AirSwitchGateway, BreakerPropertiesAndNoPhasesOnTheBridge)
{
    LogicDevice    device  = AirSwitch();
    // The bridge gets no phase array: 0x02BC = 700 tenths gives ExcessiveTemperature 70, 0x5622 =
    // 22050 hundredths on 0x0A00 gives Voltage 220.5, and 0x0901 is ignored with 0.
    const AttrCase cases[] = {
        {kTest_Record(1, 0x0006, 0x0000, 0x10, {1}), 3, R"({"1":{"epNum":"1","PowerSwitch":1}})"},
        {kTest_Record(1, 0xFCC0, 0x8000, 0x30, {5}), 3, R"({"1":{"epNum":"1","PowerSwitch":1,"AlarmType":5}})"},
        {kTest_Record(1, 0xFCC0, 0x9000, 0x10, {1}), 3,
         R"({"1":{"epNum":"1","PowerSwitch":1,"AlarmType":5,"LoadAlarmState":1}})"},
        {kTest_Record(1, 0x0B04, 0x0900, 0x21, {0x02, 0xBC}), 3,
         R"({"1":{"epNum":"1","PowerSwitch":1,"AlarmType":5,"LoadAlarmState":1,"ExcessiveTemperature":70}})"},
        {kTest_Record(1, 0x0B04, 0x0901, 0x10, {2}), 0,
         R"({"1":{"epNum":"1","PowerSwitch":1,"AlarmType":5,"LoadAlarmState":1,"ExcessiveTemperature":70}})"},
        {kTest_Record(1, 0x0B04, 0x0A00, 0x21, {0x56, 0x22}), 3,
         R"({"1":{"epNum":"1","PowerSwitch":1,"AlarmType":5,"LoadAlarmState":1,"ExcessiveTemperature":70,)"
         R"("Voltage":220.5}})"},
    };
    kTest_RunAttrCases(kTM_AttrUpdate_AirSwitchGateway, device, cases);
}

TEST(AirSwitchGateway, AlarmCode)
{
    struct Case
    {
        uint8_t  mode;
        uint16_t faults;
        uint8_t  code;
    };
    // The code depends on the mode as well as the faults: 0x0100 gives 8 in mode 1 but 0 in mode
    // 2, mode 0 still gives 6 for 0x0040, and mode 3 gives 0.
    const Case cases[] = {
        {1, 0x0030, 5},  {2, 0x0420, 10}, {1, 0x0000, 0}, {2, 0x0000, 0}, {2, 0x2000, 13}, {2, 0x3C00, 13},
        {2, 0x0100, 0},  {2, 0x001F, 0},  {1, 0x0100, 8}, {1, 0x01FE, 8}, {1, 0x0002, 1},  {1, 0x0001, 0},
        {1, 0x8000, 0},  {0, 0x0040, 6},  {3, 0x0200, 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(kTM_AirSwitchAlarmCode(c.mode, c.faults), c.code) << int(c.mode) << " " << c.faults;
}

std::vector<uint8_t> Status(uint8_t wire, uint8_t mode, uint16_t faults, uint8_t on)
{
    // A status with state byte 0: wire, mode, big-endian fault word and on byte, twelve big-endian
    // 16-bit readings, then eight filler bytes, 40 in all.
    std::vector<uint8_t> p = {0, 0, 0, wire, mode, static_cast<uint8_t>(faults >> 8), static_cast<uint8_t>(faults), on};
    for (uint16_t v : {2205, 2210, 2199, 100, 105, 0, 3000, 10000, 0, 250, 0xFFFF, 0xFF9C})
    {
        p.push_back(static_cast<uint8_t>(v >> 8));
        p.push_back(static_cast<uint8_t>(v));
    }
    p.insert(p.end(), 8, 0x5A);
    return p;
}

TEST(AirSwitchGateway, StatusOfOneBreaker)
{
    LogicDevice                    device = AirSwitch(R"({"2":{"epNum":"2"}})");
    // Traced from Status: voltages and currents are divided by ten (2205 gives 0x00DC = 220, 105
    // gives 10), powers multiplied by ten into 32 bits (3000 gives 0x7530), 250 passes as is, the
    // 0xFFFF reading is dropped and 0xFF9C becomes the temperature.
    const std::vector<std::string> phases = {
        "feed 2/0B04/0505/21=00DC", "feed 2/0B04/0508/21=000A", "feed 2/0B04/050B/23=00007530",
        "feed 2/0B04/0520/29=00FA", "feed 2/0B04/0905/21=00DD", "feed 2/0B04/0908/21=000A",
        "feed 2/0B04/090B/23=000186A0", "feed 2/0B04/0A05/21=00DB", "feed 2/0B04/0A08/21=0000",
        "feed 2/0B04/0A0B/23=00000000", "feed 2/0B04/0720/29=FF9C"};
    auto with = [&](std::vector<std::string> head) {
        head.insert(head.end(), phases.begin(), phases.end());
        return head;
    };
    // 31 bytes end inside the readings.
    auto cut = Status(1, 1, 0, 1);
    cut.resize(31);
    // Faults 0x0030 in mode 1 record AlarmType 5, as kTM_AirSwitchAlarmCode gives, with
    // LoadAlarmState 1; with no fault only LoadAlarmState 0 is recorded, and an on byte of 0xFF
    // adds no PowerSwitch. State 1 is a departure: wire 1 is listed endpoint 2 and goes offline,
    // wire 7 is unlisted and raises nothing; state 2 does nothing.
    const GwTtsCase cases[] = {
        {"faults in mode 1", 0x0100, Status(1, 1, 0x0030, 1), 0,
         with({"feed 2/FCC0/8000/30=05", "feed 2/FCC0/9000/10=01", "feed 2/0006/0000/10=01"})},
        {"no fault, state unknown", 0x0100, Status(1, 2, 0x0000, 0xFF), 0, with({"feed 2/FCC0/9000/10=00"})},
        {"departure of a listed breaker", 0x0100, {0, 0, 1, 1}, 0, {"event 9 ep 2"}},
        {"departure of an unlisted one", 0x0100, {0, 0, 1, 7}, 0, {}},
        {"another state", 0x0100, {0, 0, 2, 1}, 0, {}},
        {"status cut short", 0x0100, cut, kZ3ErrInvalidArg, {}},
        {"wire index 0", 0x0100, Status(0, 1, 0x0030, 1), 0, {}},
        {"wire index 255", 0x0100, Status(255, 1, 0x0030, 1), 0, {}},
    };
    RunGwTtsCases(kTM_TTSMsg_AirSwitchGateway, device, cases);
}

TEST(AirSwitchGateway, OverviewSwitchingAndSettings)
{
    LogicDevice     device  = AirSwitch(R"({"2":{"epNum":"2"},"4":{"epNum":"4"}})");
    // Overview entries are three bytes, entry i being endpoint i+2: 0x80 in the first byte marks
    // the unit present and its low bit the power, and the next two bytes hold the fault word for
    // the alarm code. Endpoint 3 is unlisted and present so it comes online, endpoint 4 listed and
    // absent so it goes offline, and events come ahead of records.
    const GwTtsCase cases[] = {
        {"overview", 0x0000, {3, 0x81, 0x00, 0x00, 0x80, 0x01, 0x00, 0x01, 0x00, 0x00}, 0,
         {"event 8 ep 3", "event 9 ep 4", "feed 2/0006/0000/10=01", "feed 2/FCC0/8000/20=00",
          "feed 3/0006/0000/10=00", "feed 3/FCC0/8000/20=08"}},
        {"overview again", 0x000A, {2, 0x81, 0x00, 0x24, 0x81, 0x00, 0x01}, 0,
         {"event 8 ep 3", "feed 2/0006/0000/10=01", "feed 2/FCC0/8000/20=05", "feed 3/0006/0000/10=01",
          "feed 3/FCC0/8000/20=00"}},
        // A count of 255 reads only the units that came.
        {"count beyond the package", 0x0000, {255, 0x81, 0x00, 0x00}, 0,
         {"feed 2/0006/0000/10=01", "feed 2/FCC0/8000/20=00"}},
        {"empty", 0x0000, {}, kZ3ErrInvalidArg, {}},
        {"switched, 0 is on", 0x0101, {0, 0, 0, 2, 1, 0, 4, 1}, 0,
         {"feed 2/0006/0000/10=01", "feed 5/0006/0000/10=00"}},
        {"switched, non-zero is on", 0x0102, {0, 0, 0, 2, 1, 0, 4, 1}, 0,
         {"feed 2/0006/0000/10=00", "feed 5/0006/0000/10=01"}},
        {"switched, count beyond the package and bad wire indices", 0x0101, {0, 0, 0, 200, 0, 0, 255, 0, 64, 0}, 0,
         {"feed 65/0006/0000/10=01"}},
        {"settings", 0x0103, {0, 0, 3, 1, 0, 0, 0, 0x01, 0xF4, 0x02, 0x58, 1, 0x00, 0x1E, 0x56, 0x22, 0x00, 0x0A}, 0,
         {"feed 2/0B04/0802/21=01F4", "feed 2/0B04/0900/21=0258", "feed 2/0B04/0901/10=01", "feed 2/0B04/0902/21=001E",
          "feed 2/0B04/0A00/21=5622", "feed 2/0B04/0A01/21=000A"}},
        {"settings without the temperature", 0x0103,
         {0, 0, 3, 1, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x1E, 0xFF, 0xFF, 0x00, 0x0A}, 0,
         {"feed 2/0B04/0A01/21=000A"}},
        {"other", 0x0200, {1, 2, 3}, 0, {}},
    };
    // Switching results hold a count and (wire, result) pairs after three bytes; under 0x0101 a
    // result of 0 records on, under 0x0102 a non-zero one does. A count of 200 stops at the data's
    // end, and wires 0 and 255 are skipped. Settings values pass unchanged; all-ones fields are
    // left out.
    RunGwTtsCases(kTM_TTSMsg_AirSwitchGateway, device, cases);
}

TEST(AirSwitchGateway, OverviewCountStopsAtTheLastUnit)
{
    // 70 units announced and sent: only 2..65 exist; the bridge never goes offline.
    std::vector<uint8_t> payload = {70};
    // Even entries are present and off and odd ones absent, each with fault word 0x0002; only the
    // first 64 map to endpoints 2..65.
    for (int i = 0; i < 70; ++i)
        payload.insert(payload.end(), {static_cast<uint8_t>(i % 2 == 0 ? 0x80 : 0x00), 0x00, 0x02});
    LogicDevice device = AirSwitch(R"({"1":{"epNum":"1"}})");
    for (int ep = 2; ep <= 65; ++ep)
        cJSON_AddObjectToObject(device.prop.get(), std::to_string(ep).c_str());
    GwRecorder           recorder;
    LogicDevice          copy  = device;
    AttrBatch            batch = kZSS_NewBatch(kShort);
    TtsMessage           in    = kTest_TtsMessage(0x0000, 1, payload, payload.size());
    std::vector<uint8_t> work(kTtsWorkSize, 0);
    EXPECT_EQ(kTM_TTSMsg_AirSwitchGateway(&copy, &batch, &in, work.data()), 0);
    size_t offline = 0, feeds = 0;
    for (const std::string &line : recorder.Lines())
    {
        offline += line.rfind("event 9 ep ", 0) == 0 ? 1 : 0;
        feeds += line.rfind("feed ", 0) == 0 ? 1 : 0;
        EXPECT_NE(line, "event 9 ep 1") << "endpoint 1 is the bridge";
        EXPECT_NE(line.rfind("event 9 ep 0", 0), 0u) << line;
        EXPECT_NE(line.rfind("feed 0/", 0), 0u) << line;
        EXPECT_NE(line.rfind("feed 1/", 0), 0u) << line;
        EXPECT_NE(line.rfind("feed 66/", 0), 0u) << line;
    }
    // Present units are even endpoints 2..64 and absent ones odd endpoints 3..65, so 32 offline
    // events.
    EXPECT_EQ(offline, 32u);
    EXPECT_EQ(feeds, 64u) << "two records for each of the 32 present units";
    EXPECT_EQ(std::count(recorder.Lines().begin(), recorder.Lines().end(), "event 9 ep 65"), 1);
    EXPECT_EQ(std::count(recorder.Lines().begin(), recorder.Lines().end(), "feed 64/FCC0/8000/20=01"), 1);
}

TEST(AirSwitchGateway, CombinedSnapshotCountsTheBridgeToo)
{
    // EpTotal counts the bridge as well, while eps lists only units 2 and 3 in cache order.
    LogicDevice device = AirSwitch(R"({"2":{"epNum":"2"},"1":{"epNum":"1"},"3":{}})");
    JsonPtr     out(cJSON_CreateObject());
    ASSERT_TRUE(kTM_ModelSnapshot(device, 255, out.get()));
    JsonText text(cJSON_PrintUnformatted(out.get()));
    EXPECT_STREQ(text.get(), R"({"CombineDeviceFlag":1,"EpTotal":3,"eps":[{"epNum":"2"},{}]})");
}

class AirSwitchService : public GatewayServiceTest
{
protected:
    void RunSets(std::span<const SetCase> cases)
    {
        GatewayServiceTest::RunSets(GwModel::kAirSwitch, kTM_Service_AirSwitchGateway, kTM_AttrUpdate_AirSwitchGateway,
                                    AirSwitch(R"({"3":{"epNum":"3"}})"), cases);
    }
};

std::string EpNums(int first, int count)
{
    // Builds a JSON array of count consecutive endpoints, such as [2,3,4] for (2, 3).
    std::string text = "[";
    for (int i = 0; i < count; ++i)
        text += (i > 0 ? "," : "") + std::to_string(first + i);
    return text + "]";
}

TEST_F(AirSwitchService, SwitchingManyBreakers)
{
    const std::string twenty       = R"({"PowerSwitch":1,"epNums":)" + EpNums(2, 20) + "}";
    const std::string forty        = R"({"PowerSwitch":0,"epNums":)" + EpNums(2, 40) + "}";
    // Packages open with 0x0101 to switch on or 0x0102 to switch off, then two bytes, the breaker
    // count (0x14 = 20, 0x20 = 32) and one wire index each; the loops append those indices and
    // their confirmations.
    std::string       twenty_wire  = "0101 010214";
    std::string       forty_wire   = "0102 010220";
    std::vector<std::string> twenty_lines, forty_lines;
    for (int ep = 2; ep < 22; ++ep)
    {
        char hex[3];
        snprintf(hex, sizeof hex, "%02X", ep - 1);
        twenty_wire += hex;
        twenty_lines.push_back("feed " + std::to_string(ep) + "/0006/0000/10=01");
    }
    // Of the 40 requested, only the first 32 (endpoints 2..33) are sent and confirmed.
    for (int ep = 2; ep < 34; ++ep)
    {
        char hex[3];
        snprintf(hex, sizeof hex, "%02X", ep - 1);
        forty_wire += hex;
        forty_lines.push_back("feed " + std::to_string(ep) + "/0006/0000/10=00");
    }
    // Numbers and numeric texts both work; without PowerSwitch 0x0101 is sent and nothing
    // confirmed, and an empty list sends count 0. One bad entry, a non-array epNums or PowerSwitch
    // 256 refuses the whole request before sending.
    const SetCase cases[] = {
        {kSet, R"({"epNums":[2,5],"PowerSwitch":0})", 0, {"0102 0102020104"},
         {"feed 2/0006/0000/10=00", "feed 5/0006/0000/10=00"}},
        {kSet, R"({"epNums":[2,"5"],"PowerSwitch":"1"})", 0, {"0101 0102020104"},
         {"feed 2/0006/0000/10=01", "feed 5/0006/0000/10=01"}},
        {kSet, R"({"epNums":[65]})", 0, {"0101 01020140"}, {}},
        {kSet, R"({"epNums":[]})", 0, {"0101 010200"}, {}},
        // 20 confirmations do not fit one batch: they go on in two
        {kSet, twenty.c_str(), 0, {twenty_wire}, twenty_lines},
        // at most 32 breakers a request
        {kSet, forty.c_str(), 0, {forty_wire}, forty_lines},
        {kSet, R"({"epNums":[1],"PowerSwitch":1})", kZ3ErrInvalidArg, {}, {}},
        {kSet, R"({"epNums":[2,66],"PowerSwitch":1})", kZ3ErrInvalidArg, {}, {}},
        {kSet, R"({"epNums":[2,0],"PowerSwitch":1})", kZ3ErrInvalidArg, {}, {}},
        {kSet, R"({"epNums":[2,2.5]})", kZ3ErrInvalidArg, {}, {}},
        {kSet, R"({"epNums":[2,null]})", kZ3ErrInvalidArg, {}, {}},
        {kSet, R"({"epNums":[[2]]})", kZ3ErrInvalidArg, {}, {}},
        {kSet, R"({"epNums":"2"})", kZ3ErrInvalidArg, {}, {}},
        {kSet, R"({"epNums":{"a":2}})", kZ3ErrInvalidArg, {}, {}},
        {kSet, R"({"epNums":[2],"PowerSwitch":256})", kZ3ErrInvalidArg, {}, {}},
    };
    RunSets(cases);
}

TEST_F(AirSwitchService, ProtectionSettingsOfOneBreaker)
{
    const std::string all = R"({"3":{"epNum":"3","OverloadCurrent":12.5,)" + std::string(kEmptyPhases) +
                            R"(,"ExcessiveTemperature":70,"SwitchEnable":1,"BreakTime":30}})";
    // After two bytes the package holds wire index, OverloadCurrent in hundredths (12.5 gives
    // 0x04E2), ExcessiveTemperature in tenths (70 gives 0x02BC), SwitchEnable and BreakTime,
    // big-endian, with all-ones bytes for anything missing. BreakTime 65535 is still sent and
    // confirmed; without epNum the wire is FF and nothing is confirmed. 655.36 is 65536
    // hundredths, past 16 bits.
    const SetCase cases[] = {
        {kSet, R"({"epNum":"3","OverloadCurrent":12.5,"ExcessiveTemperature":70,"SwitchEnable":1,"BreakTime":30})", 0,
         {"0104 01020204E202BC01001E"},
         {"feed 3/0B04/0802/21=04E2", "feed 3/0B04/0900/21=02BC", "feed 3/0B04/0901/10=01", "feed 3/0B04/0902/21=001E"},
         all.c_str()},
        {kSet, R"({"epNum":"3","BreakTime":65535})", 0, {"0104 010202FFFFFFFFFFFFFF"}, {"feed 3/0B04/0902/21=FFFF"}},
        {kSet, R"({"SwitchEnable":"0"})", 0, {"0104 0102FFFFFFFFFF00FFFF"}, {}},
        {kSet, R"({"epNum":"3","OverloadCurrent":655.36})", kZ3ErrInvalidArg, {}, {}},
        {kSet, R"({"epNum":"3","ExcessiveTemperature":-1})", kZ3ErrInvalidArg, {}, {}},
        {kSet, R"({"epNum":"3","BreakTime":65536})", kZ3ErrInvalidArg, {}, {}},
        {kSet, R"({"epNum":"3","SwitchEnable":2})", kZ3ErrInvalidArg, {}, {}},
        {kSet, R"({"epNum":"1","SwitchEnable":1})", kZ3ErrInvalidArg, {}, {}},
        {kSet, R"({"epNum":{},"SwitchEnable":1})", kZ3ErrInvalidArg, {}, {}},
        {kSet, nullptr, kZ3ErrInvalidArg, {}, {}},
        {kGet, R"({"propertyIdentifier":"Voltage","epNum":"3"})", 0, {}, {}},
        {"thing.service.other", R"({})", kZ3ErrNotSupported, {}, {}},
    };
    // A get returns 0 and sends nothing.
    RunSets(cases);
}

TEST_F(AirSwitchService, OodStatusAndTheSnapshotAskTheBreakers)
{
    PlaceGateway(AirSwitch(R"({"2":{"epNum":"2"},"3":{"epNum":"3"}})"));
    kTM_GwSetSequence(GwModel::kAirSwitch, 0x0200);
    GwRecorder  recorder;
    LogicDevice copy  = device_;
    AttrBatch   batch = kZSS_NewBatch(kShort);
    OodMessage  in    = kTest_OodMessage(0x00, 1, {}, 2);
    OodMessage  reply;
    // The OOD status message sends the overview request without taking a request number and posts
    // a combined snapshot.
    EXPECT_EQ(kTM_OodMsg_AirSwitchGateway(&copy, &batch, &in, &reply), 0);
    EXPECT_EQ(SentTts(), std::vector<std::string>{"0000 00"}) << "no request number";
    EXPECT_EQ(recorder.Lines(), std::vector<std::string>{"snapshot 255"});
    JsonPtr snapshot(cJSON_CreateObject());
    // The full snapshot sends one status request per listed breaker, taking 0x0200 and 0x0201;
    // sorting ignores the send order.
    EXPECT_TRUE(kTM_Snap_AirSwitchGateway(copy, 255, snapshot.get()));
    std::vector<std::string> tts = SentTts();
    std::sort(tts.begin(), tts.end());
    EXPECT_EQ(tts, (std::vector<std::string>{"0100 020011", "0100 020111"})) << "one request per breaker";
    EXPECT_TRUE(kTM_Snap_AirSwitchGateway(copy, 2, snapshot.get()));
    EXPECT_TRUE(SentTts().empty()) << "one endpoint's snapshot asks nothing";
}

} // namespace
