// The dimmable light model: its attribute rows per product set (endpoint folding of
// the colour-temperature channels, suffixes, mireds to percent), the OOD status
// layouts of every set whole and truncated, the settings message, the TTS dimmer's
// packages, the scene action; and on driven time with the simulated coprocessor:
// property set in its order with deferred replies and without a pending reply (scene
// execution), the range of the colour temperature, the private requests and their
// answers, the TTS dimmer's own service road.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "LightTestKit.hpp"
#include "SimLights.hpp"
#include "support/ModelTestSystem.hpp"
#include "support/ThingModelKit.hpp"
#include "thingmodels/ThingModel_DimmableLight.hpp"
#include "zigbee/Attributes.hpp"
#include "zigbee/PrivateCluster.hpp"

using namespace devtest;

namespace {

// The one light that every test here builds or joins; its short address also keys each attribute
// batch made with kZSS_NewBatch.
constexpr uint64_t kIeee  = 0x00158D0000A1B2C3ULL;
constexpr uint16_t kShort = 0x1a2b;

const uint32_t kFade10Write = 20101; // plain A and B, fade in data[5], transition written
const uint32_t kFade10Mired = 20102; // the fade-10 product that is also mireds-plain
// Set members come from the model's own product tables at index 0, so these cases follow the sets
// as they are defined; the literal ids are products that the rows expect inside or outside
// particular sets.
const uint32_t kTts         = kTM_Pid_LightTtsDimmer[0];
const uint32_t kCtQuery     = kTM_Pid_LightOodCtQuery[0]; // plain A only, level-based colour temperature
const uint32_t kCtA         = kTM_Pid_LightOodCtA[0];
const uint32_t kCtB         = kTM_Pid_LightOodCtB[0];
const uint32_t kThreeCh     = 20301;
const uint32_t kThreeChMir  = kTM_Pid_LightCtByMireds[0];
const uint32_t kFourCh      = 20401;
const uint32_t kFourChWide  = kTM_Pid_LightOodFourChWide[0];
const uint32_t kTwoCh       = 20601; // in no set: the default layout, suffixed names

// Each row feeds one attribute record to the update handler, for a fresh device of the row's
// product. It checks the handler's return, the device's properties afterwards and the channel the
// row expects posted. For a folded colour-temperature endpoint, that channel is the one it folds
// onto.
TEST(DimmableLightTable, SlotOnePerProductSet)
{
    struct Case
    {
        uint32_t             pid;
        uint8_t              ep;
        uint16_t             cluster, attribute;
        uint8_t              type;
        std::vector<uint8_t> value;
        // Return of the update handler: 3 where a property is written, 0 where the record is
        // dropped. A dropped row still expects its channel's object, left empty, and that channel
        // posted.
        int32_t              result;
        const char          *prop;
        // The channel whose snapshot the row expects posted.
        uint8_t              posted;
    };
    // Endpoints 21, 22 and 23 fold onto channels 1, 2 and 3. A type 0x21 value is read high byte
    // first, so {0x01, 0x2C} is 300. Mireds become percent between 370 (0x0172) as 0 and 153 as
    // 100, held to that range. 250 gives 55, which fits (370-250)*100/217 = 55.3. 500 and 0xFFFF
    // give 0, and 100 gives 100. A switch byte of 2, a no-disturb byte of 2 and the metering
    // record are dropped.
    const Case cases[] = {
        {kFade10Write, 1, 0x0006, 0x0000, 0x10, {1}, 3, R"({"1":{"PowerSwitch":1}})", 1},
        {kFade10Write, 1, 0x0006, 0x0000, 0x10, {2}, 0, R"({"1":{}})", 1},
        {kThreeCh, 2, 0x0006, 0x0000, 0x10, {0}, 3, R"({"2":{"PowerSwitch_2":0}})", 2},
        {kFade10Write, 1, 0x0008, 0x0000, 0x20, {200}, 3, R"({"1":{"Brightness":200}})", 1},
        {kThreeCh, 3, 0x0008, 0x0000, 0x20, {9}, 3, R"({"3":{"Brightness_3":9}})", 3},
        // colour-temperature channels: folded onto their channel, named by the raw endpoint
        {kThreeCh, 22, 0x0008, 0x0000, 0x20, {254}, 3, R"({"2":{"ColorTemperature_2":254}})", 2},
        {kThreeCh, 21, 0x0006, 0x0000, 0x10, {1}, 3, R"({"1":{"ColorTempSwitch_1":1}})", 1},
        {kThreeCh, 23, 0x0008, 0x0005, 0x21, {0, 7}, 3, R"({"3":{"LowBrightness_3":7}})", 3},
        {kFade10Write, 21, 0x0008, 0x0000, 0x20, {40}, 3, R"({"1":{"ColorTemperature":40}})", 1},
        {kFade10Write, 21, 0x0006, 0x0000, 0x10, {0}, 3, R"({"1":{"ColorTempSwitch":0}})", 1},
        {kCtQuery, 21, 0x0008, 0x0000, 0x20, {40}, 3, R"({"1":{"ColorTemperature":40}})", 1},
        // LowBrightness, HighBrightness and the fade byte: plain on set B only
        {kFade10Write, 1, 0x0008, 0x0005, 0x21, {0, 10}, 3, R"({"1":{"LowBrightness":10}})", 1},
        {kCtQuery, 1, 0x0008, 0x0005, 0x21, {0, 10}, 3, R"({"1":{"LowBrightness_1":10}})", 1},
        {kFade10Write, 1, 0x0008, 0x0006, 0x21, {0, 90}, 3, R"({"1":{"HighBrightness":90}})", 1},
        {kFade10Write, 1, 0x0008, 0x0014, 0x20, {30}, 3, R"({"1":{"FadeTime":30}})", 1},
        {kFade10Write, 1, 0x0008, 0x0014, 0x21, {0x01, 0x2C}, 3, R"({"1":{"FadeTime":300}})", 1},
        {kThreeCh, 2, 0x0008, 0x0014, 0x20, {30}, 3, R"({"2":{"FadeTime_2":30}})", 2},
        // OnOffTransitionTime: plain on the transition set only
        {kCtA, 1, 0x0008, 0x0010, 0x21, {0, 15}, 3, R"({"1":{"FadeTime":15}})", 1},
        {kFade10Write, 1, 0x0008, 0x0010, 0x21, {0, 15}, 3, R"({"1":{"FadeTime_1":15}})", 1},
        // mireds to percent, held to 0-100
        {kFade10Mired, 1, 0x0300, 0x0007, 0x21, {0, 153}, 3, R"({"1":{"ColorTemperature":100}})", 1},
        {kFade10Mired, 1, 0x0300, 0x0007, 0x21, {0x01, 0x72}, 3, R"({"1":{"ColorTemperature":0}})", 1},
        {kFade10Mired, 1, 0x0300, 0x0007, 0x21, {0, 250}, 3, R"({"1":{"ColorTemperature":55}})", 1},
        {kFade10Mired, 1, 0x0300, 0x0007, 0x21, {0x01, 0xF4}, 3, R"({"1":{"ColorTemperature":0}})", 1},
        {kFade10Mired, 1, 0x0300, 0x0007, 0x21, {0, 100}, 3, R"({"1":{"ColorTemperature":100}})", 1},
        {kFade10Mired, 1, 0x0300, 0x0007, 0x21, {0xFF, 0xFF}, 3, R"({"1":{"ColorTemperature":0}})", 1},
        {kThreeChMir, 1, 0x0300, 0x0007, 0x21, {0, 250}, 3, R"({"1":{"ColorTemperature_1":55}})", 1},
        {kTwoCh, 1, 0xFCC0, 0x100C, 0x20, {1}, 3, R"({"1":{"NoDisturbMode":1}})", 1},
        {kTwoCh, 1, 0xFCC0, 0x100C, 0x20, {2}, 0, R"({"1":{}})", 1},
        {kTwoCh, 1, 0x0702, 0x0000, 0x25, {0, 0, 0, 0, 0, 1}, 0, R"({"1":{}})", 1},
    };
    // Every row gets a new device, so no property left by an earlier row can make a later one
    // pass; the trace names the failing row.
    for (const Case &c : cases)
    {
        SCOPED_TRACE(testing::Message() << "pid " << c.pid << " ep " << int(c.ep) << " " << std::hex << c.cluster
                                        << "/" << c.attribute);
        LogicDevice    device = kTest_Device("lightPanel", c.pid, kIeee, kShort);
        // Wrapped as a one-row table so that the shared runner does the feeding and the checks.
        const AttrCase one[]  = {{kTest_Record(c.ep, c.cluster, c.attribute, c.type, c.value), c.result, c.prop,
                                  c.posted}};
        kTest_RunAttrCases(kTM_AttrUpdate_DimmableLight, device, one);
    }
}

// Each case pairs a product with one private message: opcode, data led by a status byte, expected
// return, and the ordered lines the handler records (feeds in hex, the snapshot last). A value
// byte of 0xFF brings no feed for its field, and the 0xEE bytes in several rows bring none either.
TEST(DimmableLightTable, OodStatusLayoutsWholeAndTruncated)
{
    // Short alias so that the expected feed lists fit the rows.
    const auto f = Feed;
    struct Case
    {
        uint32_t pid;
        OodCase  ood;
    };
    // In the three-channel layout, four bytes per channel follow the status: switch, level, colour
    // level and colour switch. Channel 2's colour level of 0xFF feeds nothing. Each fade byte is
    // fed times ten: 3 becomes 0x001E. The four-channel layout turns percent into mireds, 100 into
    // 0x0099 and 0 into 0x0172; channel 4's 101 feeds nothing. Tunable white A takes 0x0BB8 (3000)
    // as transition 0x001E (30). The query layout passes its fade of 4 unscaled as 0x0004.
    const std::vector<Case> cases = {
        {kThreeCh,
         {"three channels",
          0x00,
          {0x00, 1, 50, 100, 1, 0, 60, 0xFF, 0, 1, 70, 80, 1, 1, 0x12, 0x34, 3, 0xEE, 0xEE, 10, 90, 2, 11, 91, 1, 12,
           92},
          0,
          {f(1, 0x0006, 0, 0x10, "01"), f(1, 0x0008, 0, 0x20, "32"), f(21, 0x0008, 0, 0x20, "64"),
           f(21, 0x0006, 0, 0x10, "01"), f(2, 0x0006, 0, 0x10, "00"), f(2, 0x0008, 0, 0x20, "3C"),
           f(22, 0x0006, 0, 0x10, "00"), f(3, 0x0006, 0, 0x10, "01"), f(3, 0x0008, 0, 0x20, "46"),
           f(23, 0x0008, 0, 0x20, "50"), f(23, 0x0006, 0, 0x10, "01"), f(1, 0xFCC0, 0x100C, 0x20, "01"),
           f(1, 0xFCC0, 0x1004, 0x21, "1234"), f(1, 0x0008, 0x0014, 0x21, "001E"),
           f(1, 0x0008, 0x0005, 0x21, "000A"), f(1, 0x0008, 0x0006, 0x21, "005A"),
           f(2, 0x0008, 0x0014, 0x21, "0014"), f(2, 0x0008, 0x0005, 0x21, "000B"),
           f(2, 0x0008, 0x0006, 0x21, "005B"), f(3, 0x0008, 0x0014, 0x21, "000A"),
           f(3, 0x0008, 0x0005, 0x21, "000C"), f(3, 0x0008, 0x0006, 0x21, "005C"), kSnapshot}}},
        {kFourCh,
         {"four channels",
          0x00,
          {0x00, 1, 10, 100, 0, 20, 0, 1, 30, 0xFF, 0, 40, 101, 0},
          0,
          {"defer", f(1, 0x0006, 0, 0x10, "01"), f(1, 0x0008, 0, 0x20, "0A"), f(1, 0x0300, 7, 0x21, "0099"),
           f(2, 0x0006, 0, 0x10, "00"), f(2, 0x0008, 0, 0x20, "14"), f(2, 0x0300, 7, 0x21, "0172"),
           f(3, 0x0006, 0, 0x10, "01"), f(3, 0x0008, 0, 0x20, "1E"), f(4, 0x0006, 0, 0x10, "00"),
           f(4, 0x0008, 0, 0x20, "28"), f(1, 0xFCC0, 0x100C, 0x20, "00"), kSnapshot}}},
        {kCtA,
         {"tunable white A",
          0x00,
          {0x00, 1, 0xEE, 0xEE, 200, 0x00, 0xFA, 0x0B, 0xB8},
          0,
          {f(1, 0x0006, 0, 0x10, "01"), f(1, 0x0008, 0, 0x20, "C8"), f(1, 0x0300, 7, 0x21, "00FA"),
           f(1, 0x0008, 0x0010, 0x21, "001E"), kSnapshot}}},
        {kCtB,
         {"tunable white B",
          0x00,
          {0x00, 0, 128, 50, 1, 1},
          0,
          {"defer", f(1, 0x0006, 0, 0x10, "00"), f(1, 0x0008, 0, 0x20, "80"), f(1, 0x0300, 7, 0x21, "0105"),
           f(1, 0xFCC0, 0x100C, 0x20, "01"), kSnapshot}}},
        {kCtQuery,
         {"colour-temperature query",
          0x00,
          {0x00, 1, 77, 33, 4, 1, 0},
          0,
          {"defer", f(1, 0x0006, 0, 0x10, "01"), f(1, 0x0008, 0, 0x20, "4D"), f(21, 0x0008, 0, 0x20, "21"),
           f(1, 0x0008, 0x0014, 0x21, "0004"), f(21, 0x0006, 0, 0x10, "01"), f(1, 0xFCC0, 0x100C, 0x20, "00"),
           kSnapshot}}},
        {kFade10Write,
         {"fade in data[5], settings asked",
          0x00,
          {0x00, 1, 99, 1, 0xEE, 4},
          0,
          {"defer", f(1, 0x0006, 0, 0x10, "01"), f(1, 0x0008, 0, 0x20, "63"), f(21, 0x0008, 0, 0x20, "01"),
           f(1, 0x0008, 0x0014, 0x21, "0028"), f(1, 0xFCC0, 0x100C, 0x20, "01"), kSnapshot}}},
        {kFade10Mired,
         {"fade in data[5], no-disturb in data[4]",
          0x00,
          {0x00, 0, 98, 0xFF, 1, 2},
          0,
          {f(1, 0x0006, 0, 0x10, "00"), f(1, 0x0008, 0, 0x20, "62"), f(1, 0x0008, 0x0014, 0x21, "0014"),
           f(1, 0xFCC0, 0x100C, 0x20, "01"), kSnapshot}}},
        {kTwoCh,
         {"other products",
          0x00,
          {0x00, 1, 97, 0},
          0,
          {f(1, 0x0006, 0, 0x10, "01"), f(1, 0x0008, 0, 0x20, "61"), f(1, 0xFCC0, 0x100C, 0x20, "00"), kSnapshot}}},
        {kTwoCh,
         {"settings of channel 2",
          0x36,
          {0x00, 15, 85, 3},
          0,
          {f(2, 0x0008, 0x0005, 0x21, "000F"), f(2, 0x0008, 0x0006, 0x21, "0055"),
           f(2, 0x0008, 0x0014, 0x21, "001E")},
          2}},
        {kTwoCh, {"settings without values", 0x36, {0x00, 0xFF, 0xFF, 0xFF}, 0, {}, 1}},
        {kTwoCh, {"refresh", 0xCD, {0x00}, 0, {kSnapshot}}},
        {kTwoCh, {"other opcode", 0x42, {0x00, 1}, 0, {}}},
        {kTts, {"TTS dimmer: posted again only", 0x00, {0x00, 1, 50}, 0, {kSnapshot}}},
    };
    // The settings reply, opcode 0x36, reads low, high and fade in that order: 15, 85 and 3 become
    // 0x000F, 0x0055 and 0x001E on channel 2, while an all-0xFF reply feeds nothing. Each case
    // runs alone against a new device.
    for (const Case &c : cases)
    {
        const LogicDevice device = kTest_Device("lightPanel", c.pid, kIeee, kShort);
        kTest_RunOodCases(kTM_OodMsg_DimmableLight, device, std::span<const OodCase>(&c.ood, 1));
    }
}

// A TTS package from the dimmer, as the private cluster hands it on.
TtsMessage Package(uint16_t opcode, std::vector<uint8_t> payload, uint8_t channel = 1)
{
    TtsMessage m;
    m.opcode      = opcode;
    m.channel     = channel;
    // The length counts the payload plus six, while payload_len counts only the payload bytes that
    // the handler is allowed to read.
    m.length      = static_cast<uint8_t>(payload.size() + 6);
    m.payload_len = static_cast<uint8_t>(payload.size());
    // The copy relies on callers keeping the payload within m.payload; the longest payload used
    // here is four bytes.
    std::copy(payload.begin(), payload.end(), m.payload);
    return m;
}

// Channel 2 is packed into each message, so every feed lands on endpoint 2, and the first payload
// byte brings no feed. 0x0100 carries switch and level; 0x0101 feeds whichever of the two is
// valid. 0x0200 carries the fade as a single unscaled byte (20 stays 0x14), then low and high, and
// feeds stop where the bytes end. An empty or unknown package feeds nothing.
TEST(DimmableLightTable, TtsPackagesOnlyTheBytesThatCame)
{
    struct Case
    {
        uint16_t                 opcode;
        std::vector<uint8_t>     payload;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {0x0100, {0x01, 1, 60}, {Feed(2, 0x0006, 0, 0x10, "01"), Feed(2, 0x0008, 0, 0x20, "3C")}},
        {0x0101, {0x00, 0}, {Feed(2, 0x0006, 0, 0x10, "00")}},  // no level byte came
        {0x0101, {0x00, 7, 60}, {Feed(2, 0x0008, 0, 0x20, "3C")}}, // 7 is no switch state
        {0x0100, {}, {}},
        {0x0200, {0x00, 20, 10, 90},
         {Feed(2, 0x0008, 0x0014, 0x20, "14"), Feed(2, 0x0008, 0x0005, 0x21, "000A"),
          Feed(2, 0x0008, 0x0006, 0x21, "005A")}},
        {0x0200, {0x00, 20}, {Feed(2, 0x0008, 0x0014, 0x20, "14")}},
        {0x0333, {1, 2, 3}, {}},
    };
    for (const Case &c : cases)
    {
        // A new recorder for each case, so Lines() holds only this case's feeds.
        ModelRecorder recorder;
        LogicDevice   device = kTest_Device("lightPanel", kTts, kIeee, kShort);
        AttrBatch     batch  = kZSS_NewBatch(kShort);
        TtsMessage    in     = Package(c.opcode, c.payload, 2);
        // what lies past the payload must not be read
        std::fill(in.payload + c.payload.size(), in.payload + sizeof in.payload, 0x01);
        uint8_t work[kTtsWorkSize];
        // The handler returns 0 for every package, empty and unknown ones included, so only the
        // recorded lines tell the cases apart.
        EXPECT_EQ(kTM_TTSMsg_DimmableLight(&device, &batch, &in, work), 0) << c.opcode;
        EXPECT_EQ(recorder.Lines(), c.lines) << c.opcode << " of " << c.payload.size();
    }
}

// Each row gives a product, a property and its text value, then the cluster and value the action
// must yield; 0xFFFF marks a refusal. On the three-channel product, brightness 200 passes while
// 255, -1 and non-numeric text are refused. A switch value of 5, Brightness_2, FadeTime and
// anything for the TTS dimmer are refused too.
TEST(DimmableLightTable, SceneActions)
{
    const SceneCase cases[] = {
        {kThreeCh, "PowerSwitch_2", "1", 0x0006, 1}, {kThreeCh, "PowerSwitch", "0", 0x0006, 0},
        {kThreeCh, "PowerSwitch_2", "5", 0xFFFF, 0}, {kThreeCh, "Brightness", "200", 0x0008, 200},
        {kThreeCh, "Brightness", "255", 0xFFFF, 0},  {kThreeCh, "Brightness", "-1", 0xFFFF, 0},
        {kThreeCh, "Brightness", "x", 0xFFFF, 0},    {kThreeCh, "Brightness_2", "50", 0xFFFF, 0},
        {kThreeCh, "FadeTime", "5", 0xFFFF, 0},      {kTts, "PowerSwitch", "1", 0xFFFF, 0},
        {kTts, "Brightness", "10", 0xFFFF, 0},
    };
    kTest_RunSceneCases(kTM_SceneAction_DimmableLight, "lightPanel", 3, cases);
    SceneExtField out;
    // Null pointers for the first two arguments give -200.
    EXPECT_EQ(kTM_SceneAction_DimmableLight(nullptr, nullptr, 1, "1", &out), -200);
}

// ---- on the whole road ----

class DimmableLightTest : public LightSystemTest
{
protected:
    // Joins the light with the given cached properties, then lets the simulator answer the
    // gateway's cluster commands and attribute requests, whose answers confirm the pending replies
    // in the set tests.
    void JoinLight(uint32_t pid, const char *prop = "{}")
    {
        Join(kIeee, kShort, "lightPanel", pid, GenericDevice(0, 0, {}), prop);
        AnswerClusterCommands(sim_);
        AnswerAttributes(sim_);
    }

};

TEST_F(DimmableLightTest, SetGoesInItsOrderAndWaitsForTheLight)
{
    JoinLight(kThreeChMir);
    // Every private request, shown as an ood frame below, is answered with status 0, so the value
    // it carried is stored.
    AnswerOod(sim_, {0x00});
    // Percent becomes mireds: ColorTemperature 100 goes as 0x0099 and ColorTemperature_3 0 as
    // 0x0172. LowBrightness_2 20 goes as private opcode 0x16 with 0x14, plus 0xff for the
    // untouched high value. FadeTime 35 goes as 3, in whole tens, and comes back stored as 30. One
    // bad member, such as a colour temperature of 200, refuses the whole set with -201.
    const SetCase cases[] = {
        // members in any order, sent in the model's: switch, brightness, fade, colour
        // temperature, its switch, minimum and maximum, then channel by channel
        {R"({"LowBrightness_2": 20, "ColorTemperature": 100, "Brightness": 50, "PowerSwitch": 1})",
         0,
         3,
         {"cmd 01/0006/01/0000", "cmd 01/0008/00/000532ffff0000", "cmd 01/0300/0a/00049900ffff",
          "ood 02/16/000214ff"}},
        {R"({"FadeTime": 35, "ColorTempSwitch": 1, "HighBrightness": 90})",
         0,
         0,
         {"ood 01/15/000103", "ood 01/14/000101", "ood 01/16/0002ff5a"}},
        {R"({"ColorTemperature_3": 0, "PowerSwitch_2": 0, "Brightness_4": 100})",
         0,
         3,
         {"cmd 02/0006/00/0000", "cmd 03/0300/0a/00047201ffff", "cmd 04/0008/00/000564ffff0000"}},
        // refused whole, nothing sent
        {R"({"ColorTemperature": 200, "PowerSwitch": 1})", -201, 0, {}},
        {R"({"ColorTemperature": -1})", -201, 0, {}},
        {R"({"ColorTemperature_2": 101})", -201, 0, {}}, // mireds-based channels take percent
        {R"({"Brightness": 101})", -201, 0, {}},
        {R"({"LowBrightness": 101, "PowerSwitch": 1})", -201, 0, {}},
        {R"({"HighBrightness": "x"})", -201, 0, {}},
        {R"({"\u0001MinMax": [1, 2]})", -201, 0, {}}, // the merged member is the model's own
    };
    RunSetCases(cases);
    // The private requests' answers went the usual road.
    EXPECT_EQ(Prop(kIeee), R"({"2":{"LowBrightness_2":20},)"
                           R"("1":{"FadeTime_1":30,"ColorTempSwitch_1":1,"HighBrightness_1":90}})");
}

TEST_F(DimmableLightTest, WithoutAPendingReplySetIsSentFireAndForget)
{
    // This product writes its fade as the level cluster's attribute 0x0010, so FadeTime 20 goes
    // out as 0x0014 with type 0x21.
    JoinLight(kFade10Write);
    ExpectSetWithoutPendingReplySent();
    // A reply that waits: confirmed by the light's answers.
    sim_.ClearReceived();
    // A reply record that waits: its two entries are the switch command and the attribute write,
    // and the simulator's answers complete it with 200.
    Pending pending(0);
    ASSERT_EQ(Service(kIeee, "thing.service.property.set", R"({"PowerSwitch": 0, "FadeTime": 20})", &pending.record),
              0);
    EXPECT_EQ(pending.record.entry_count, 2u) << "the switch and the written transition time";
    EXPECT_EQ(ReplyCode(pending), 200);
    EXPECT_EQ(Sent(), (std::vector<std::string>{"cmd 01/0006/00/0000", "write 01/0008/00050010210014"}));
}

// Each case restarts, so no property stored from a previous answer remains. Status 0 stores
// FadeTime_1 as 50; status 1, or an answer with no bytes, fails with -909 and stores nothing.
TEST_F(DimmableLightTest, PrivateRequestsJudgeTheAnswer)
{
    struct Case
    {
        std::vector<uint8_t> answer;
        int32_t              result;
        const char          *prop;
    };
    const Case cases[] = {
        {{0x00}, 0, R"({"1":{"FadeTime_1":50}})"},
        {{0x01}, -909, "{}"},
        {{}, -909, "{}"},
    };
    for (const Case &c : cases)
    {
        Restart();
        JoinLight(kTwoCh);
        AnswerOod(sim_, c.answer);
        Pending pending(0);
        EXPECT_EQ(Service(kIeee, "thing.service.property.set", R"({"FadeTime_1": 50})", &pending.record), c.result);
        Settle();
        EXPECT_EQ(Prop(kIeee), c.prop);
    }
    // An answer for another opcode is not this request's.
    Restart();
    JoinLight(kTwoCh);
    // This handler answers every private request with opcode 0x99, so the settings query finds no
    // answer to itself and returns -999.
    sim_.SetHandler(kZcbMsg_dOodCmdReq, [](ZcbSim &s, const ReceivedFrame &request) {
        s.Answer(request, kZcbMsg_uOodCmdAck, [](SimWriter &w) {
            const uint8_t ok = 0;
            w.U16(kShort).U8(1).U8(0x99).Bytes(&ok, 1);
        });
    });
    LogicDevice device = kTest_Device("lightPanel", kTwoCh, kIeee, kShort);
    EXPECT_EQ(TMDL_OodCmdGetSettings(device, 1), -999);
    // The settings query's answer: [status, low, high, fade].
    AnswerOod(sim_, {0x00, 12, 88, 2});
    // Channel 2's fade byte of 2 is stored as 20, ten times the byte.
    EXPECT_EQ(TMDL_OodCmdGetSettings(device, 2), 0);
    Settle();
    EXPECT_EQ(Prop(kIeee), R"({"2":{"LowBrightness_2":12,"HighBrightness_2":88,"FadeTime_2":20}})");
}

// The TTS dimmer is set only through packages. The cases run in order on one device, so each
// starts from the state the previous one left.
TEST_F(DimmableLightTest, TtsDimmerServiceUsesPackages)
{
    JoinLight(kTts, R"({"1":{"Brightness":40}})");
    struct Case
    {
        const char              *params;
        std::vector<std::string> packages; // opcode and data of each package, in order
    };
    // FadeTime 20 with HighBrightness 90 makes one package: fade 0x14, 0xff for the untouched low
    // value, then high 0x5a. FadeTime 60 on its own sends no package and is not stored, yet the
    // call returns 0. Brightness 30 with PowerSwitch 1 makes a 0x0101 level package, followed by a
    // 0x0100 package.
    const Case cases[] = {
        {R"({"FadeTime": 20, "HighBrightness": 90})", {"0201:14ff5a"}},
        {R"({"FadeTime": 60})", {}},
        {R"({"Brightness": 30, "PowerSwitch": 1})", {"0101:001e", "0100:0101011e"}},
        {R"({"PowerSwitch": 0})", {"0100:0100007f"}},
    };
    for (const Case &c : cases)
    {
        sim_.ClearReceived();
        EXPECT_EQ(Service(kIeee, "thing.service.property.set", c.params, nullptr), 0) << c.params;
        Settle();
        std::vector<std::string> got;
        for (const ReceivedFrame &frame : sim_.DeliveredOf(kZcbMsg_dTTSPackage))
        {
            // short:[count package]: the package's opcode and data
            const std::string package = Fields(frame.payload)[1].substr(4);
            const size_t      n       = package.size() / 2;
            got.push_back(package.substr(14, 4) + ":" + package.substr(18, (n - 11) * 2));
        }
        EXPECT_EQ(got, c.packages) << c.params;
    }
    Settle();
    // FadeTime stays 20, HighBrightness 90 is stored, and the last switch value of 0 replaced the
    // earlier 1.
    EXPECT_EQ(Prop(kIeee), R"({"1":{"Brightness":30,"FadeTime":20,"HighBrightness":90,"PowerSwitch":0}})");
    std::string data;
    // Get answers from the cached properties: LowBrightness was never cached, so it gives -908,
    // and no attribute read goes to the dimmer.
    EXPECT_EQ(Service(kIeee, "thing.service.property.get", R"({"identifier":["Brightness","FadeTime"]})", nullptr,
                      &data),
              0);
    EXPECT_EQ(data, R"({"Brightness":30,"FadeTime":20})");
    EXPECT_EQ(Service(kIeee, "thing.service.property.get", R"({"identifier":["LowBrightness"]})", nullptr, &data),
              -908);
    EXPECT_EQ(sim_.CountDelivered(kZcbMsg_dReadAttrReq), 0u) << "the dimmer is not asked";
    // Null parameters give -200.
    EXPECT_EQ(Service(kIeee, "thing.service.property.set", nullptr, nullptr), -200);
}

} // namespace

namespace {

TEST_F(DimmableLightTest, DimmerPanelOfTheSimulatorJoinsObeysAndReports)
{
    // The simulator's "dimmer3" panel interviews as the three-channel product, so endpoint folding
    // is exercised on a real join.
    JoinThroughInterview("dimmer3", kIeee, kShort);
    DeviceEntry entry;
    ASSERT_EQ(kZDM_FindByIeee(kIeee, &entry), 0);
    EXPECT_EQ(entry.product_id, kThreeCh);

    // Channel 2 dimmed: confirmed, then reported by the panel.
    Pending pending(0);
    ASSERT_EQ(Service(kIeee, "thing.service.property.set", R"({"Brightness_2": 50, "PowerSwitch_2": 1})",
                      &pending.record),
              0);
    EXPECT_EQ(ReplyCode(pending), 200);
    Settle();
    EXPECT_NE(Prop(kIeee).find(R"("2":{"PowerSwitch_2":1,"Brightness_2":50})"), std::string::npos) << Prop(kIeee);

    // The colour temperature of channel 3 turned by hand: endpoint 23, kept with channel 3.
    events_.clear();
    // The level change on endpoint 23 is posted as channel 3 alone and stored as
    // ColorTemperature_3.
    ASSERT_EQ(zcbsim::SetLightValue(sim_, kIeee, 23, "level", 200), 0);
    ASSERT_TRUE(kWorker_RunUntil([&] { return !Snapshots().empty(); }, 2000));
    Settle();
    EXPECT_EQ(Snapshots(), std::vector<int>{3});
    EXPECT_NE(Prop(kIeee).find(R"("3":{"ColorTemperature_3":200})"), std::string::npos) << Prop(kIeee);

    // The private requests, answered by the panel.
    EXPECT_EQ(Service(kIeee, "thing.service.property.set", R"({"FadeTime_1": 40, "LowBrightness_1": 5})", nullptr),
              0);
    Settle();
    EXPECT_NE(Prop(kIeee).find(R"("FadeTime_1":40,"LowBrightness_1":5)"), std::string::npos) << Prop(kIeee);

    // Its status in the three-channel layout: every channel and its settings.
    events_.clear();
    // A full three-channel status feeds every channel and its settings, yet posts the snapshot for
    // 255 exactly once.
    ASSERT_EQ(zcbsim::SendLightStatus(sim_, kIeee, "three"), 0);
    Settle();
    EXPECT_NE(Prop(kIeee).find(R"("HighBrightness_3":100)"), std::string::npos) << Prop(kIeee);
    EXPECT_NE(Prop(kIeee).find(R"("ColorTemperature_1":254)"), std::string::npos) << Prop(kIeee);
    const std::vector<int> posted = Snapshots();
    EXPECT_EQ(std::count(posted.begin(), posted.end(), 255), 1);
}

TEST_F(DimmableLightTest, TtsDimmerOfTheSimulatorAnnouncesItselfAndObeys)
{
    // The "ttsdimmer" twin interviews as the TTS product.
    JoinThroughInterview("ttsdimmer", kIeee, kShort);
    DeviceEntry entry;
    ASSERT_EQ(kZDM_FindByIeee(kIeee, &entry), 0);
    EXPECT_EQ(entry.product_id, kTts);

    // Powered up: its state, then its settings at the gateway's question.
    ASSERT_EQ(zcbsim::AnnounceTtsDimmer(sim_, kIeee), 0);
    // The announcement brings the dimmer's state and then its settings, so the wait ends once
    // HighBrightness, one of the settings, is stored.
    ASSERT_TRUE(kWorker_RunUntil([&] { return Prop(kIeee).find("HighBrightness") != std::string::npos; }, 3000));
    Settle();
    EXPECT_EQ(Prop(kIeee),
              R"({"1":{"PowerSwitch":0,"Brightness":254,"FadeTime":20,"LowBrightness":10,"HighBrightness":100}})");

    // Dimmed and switched by packages; its answers confirm.
    EXPECT_EQ(Service(kIeee, "thing.service.property.set", R"({"Brightness": 30, "PowerSwitch": 1})", nullptr), 0);
    Settle();
    EXPECT_EQ(Prop(kIeee),
              R"({"1":{"PowerSwitch":1,"Brightness":30,"FadeTime":20,"LowBrightness":10,"HighBrightness":100}})");
    // LowBrightness also goes by package, and is stored once the dimmer's answer confirms it.
    EXPECT_EQ(Service(kIeee, "thing.service.property.set", R"({"LowBrightness": 15})", nullptr), 0);
    Settle();
    EXPECT_NE(Prop(kIeee).find(R"("LowBrightness":15)"), std::string::npos) << Prop(kIeee);
}

} // namespace
