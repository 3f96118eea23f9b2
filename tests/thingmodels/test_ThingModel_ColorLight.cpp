// The colour light model: raw values kept in the endpoint object "1", the snapshot
// builder's conversions, HSL and RGB both ways, the OOD status layouts whole and
// truncated, the scene action; and on driven time with the simulated coprocessor:
// property set in its order (RGB to hue and saturation, the dual light's white
// channel, the colour programs byte for byte), the range checks, fire-and-forget
// without a pending reply, property get in the units the snapshot posts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "runtime/Json.hpp"
#include "LightTestKit.hpp"
#include "SimLights.hpp"
#include "support/ModelTestSystem.hpp"
#include "support/ThingModelKit.hpp"
#include "thingmodels/ThingModel_ColorLight.hpp"
#include "zigbee/Attributes.hpp"
#include "zigbee/PrivateCluster.hpp"

using namespace devtest;

namespace {

constexpr uint64_t kIeee   = 0x00158D0000A1B2C3ULL;
constexpr uint16_t kShort  = 0x1a2b;
const uint32_t     kDual   = kTM_Pid_ColorLightDual[0];
const uint32_t     kSingle = kTM_Pid_ColorLightSingle[0];
constexpr uint32_t kOther  = 20799; // a colour light of neither layout

AttrRecord Record(uint8_t ep, uint16_t cluster, uint16_t attribute, uint8_t type, std::vector<uint8_t> value)
{
    return kTest_Record(ep, cluster, attribute, type, std::move(value));
}

// Runs the snapshot builder into a fresh JSON object and returns it printed without spaces, so
// whole snapshots compare as strings. When built is given, it receives the builder's result,
// because a failed build still prints "{}".
std::string Snapshot(const LogicDevice &device, bool *built = nullptr)
{
    JsonPtr    out(cJSON_CreateObject());
    const bool ok = kTM_ModelSnapshot(device, 1, out.get());
    if (built != nullptr)
        *built = ok;
    JsonText text(cJSON_PrintUnformatted(out.get()));
    return text.get();
}

// Each step feeds one attribute record into the same device, so each expected cache includes every
// earlier step. Every value is stored raw under "1", whichever endpoint it came from. Endpoint 2
// supplies the white channel's on/off and its level as "whiteonoff" and "WhiteBrightness". A step
// that changes the cache returns 3, and a step that changes nothing returns 0.
TEST(ColorLightTable, EveryValueKeptRawInEndpointOne)
{
    // A level from endpoint 3 still lands in "level", replacing 127 with 100. A fade time from
    // endpoint 2 and an on/off value of 2 return 0 and leave the cache as it was.
    const AttrCase steps[] = {
        {Record(1, 0x0006, 0x0000, 0x10, {1}), 3, R"({"1":{"coloronoff":1}})", 1},
        {Record(2, 0x0006, 0x0000, 0x10, {0}), 3, R"({"1":{"coloronoff":1,"whiteonoff":0}})", 1},
        {Record(2, 0x0008, 0x0000, 0x20, {200}), 3, R"({"1":{"coloronoff":1,"whiteonoff":0,"WhiteBrightness":200}})", 1},
        {Record(1, 0x0008, 0x0000, 0x20, {127}), 3,
         R"({"1":{"coloronoff":1,"whiteonoff":0,"WhiteBrightness":200,"level":127}})", 1},
        {Record(3, 0x0008, 0x0000, 0x20, {100}), 3,
         R"({"1":{"coloronoff":1,"whiteonoff":0,"WhiteBrightness":200,"level":100}})", 1},
        {Record(1, 0x0300, 0x0000, 0x20, {0}), 3,
         R"({"1":{"coloronoff":1,"whiteonoff":0,"WhiteBrightness":200,"level":100,"hue":0}})", 1},
        {Record(2, 0x0300, 0x0001, 0x20, {254}), 3,
         R"({"1":{"coloronoff":1,"whiteonoff":0,"WhiteBrightness":200,"level":100,"hue":0,"sat":254}})", 1},
        {Record(1, 0x0300, 0x0007, 0x21, {0, 250}), 3,
         R"({"1":{"coloronoff":1,"whiteonoff":0,"WhiteBrightness":200,"level":100,"hue":0,"sat":254,)"
         R"("ColorTemperature":250}})",
         1},
        {Record(1, 0x0008, 0x0010, 0x21, {0, 5}), 3,
         R"({"1":{"coloronoff":1,"whiteonoff":0,"WhiteBrightness":200,"level":100,"hue":0,"sat":254,)"
         R"("ColorTemperature":250,"FadeTime":5}})",
         1},
        {Record(2, 0x0008, 0x0010, 0x21, {0, 9}), 0,
         R"({"1":{"coloronoff":1,"whiteonoff":0,"WhiteBrightness":200,"level":100,"hue":0,"sat":254,)"
         R"("ColorTemperature":250,"FadeTime":5}})",
         1},
        {Record(1, 0xFCC0, 0x001A, 0x20, {9}), 3,
         R"({"1":{"coloronoff":1,"whiteonoff":0,"WhiteBrightness":200,"level":100,"hue":0,"sat":254,)"
         R"("ColorTemperature":250,"FadeTime":5,"Mode":9}})",
         1},
        {Record(1, 0xFCC0, 0x100C, 0x20, {1}), 3,
         R"({"1":{"coloronoff":1,"whiteonoff":0,"WhiteBrightness":200,"level":100,"hue":0,"sat":254,)"
         R"("ColorTemperature":250,"FadeTime":5,"Mode":9,"NoDisturbMode":1}})",
         1},
        {Record(1, 0x0006, 0x0000, 0x10, {2}), 0,
         R"({"1":{"coloronoff":1,"whiteonoff":0,"WhiteBrightness":200,"level":100,"hue":0,"sat":254,)"
         R"("ColorTemperature":250,"FadeTime":5,"Mode":9,"NoDisturbMode":1}})",
         1},
    };
    // Built with the dual layout, so the white channel's endpoint-2 values are kept.
    LogicDevice device = kTest_Device("colorDimmableLight", kDual, kIeee, kShort);
    // The snapshot below works out as follows. Level 100 gives Brightness 100*100/254, about 39.
    // White 200 gives 79. Hue 0, saturation 254 and lightness 100/254 (about 0.394) give red
    // 2*0.394*255, about 201. PowerSwitch is 1 because the colour channel is on. Colour
    // temperature 250 gives 55, which fits the table below, where 153 gives 100 and 370 gives 0.
    kTest_RunAttrCases(kTM_AttrUpdate_ColorLight, device, steps);
    // The CCU sees them converted.
    EXPECT_EQ(Snapshot(device), R"({"PowerSwitch":1,"Brightness":39,"RGBColor":{"Red":201,"Green":0,"Blue":0},)"
                                R"("WhiteBrightness":79,"Mode":9,"FadeTime":5,"ColorTemperature":55,)"
                                R"("NoDisturbMode":1})");
}

// Each case replaces a fresh device's cache with the parsed property object. It then checks both
// the printed snapshot and whether the builder reported success.
TEST(ColorLightTable, SnapshotConversions)
{
    // built is the result expected from kTM_ModelSnapshot; it is false only for a cache without
    // endpoint "1" or for a product outside both layouts.
    struct Case
    {
        uint32_t    pid;
        const char *prop;
        const char *snapshot;
        bool        built;
    };
    // On the dual light, level maps to percent of 254: 127 gives 50 and 254 gives 100. PowerSwitch
    // is 1 if either channel is on. On the single light, level and colour temperature values of
    // 100 or less pass as percent. A colour needs hue, saturation and level all present.
    const Case cases[] = {
        {kDual, R"({"1":{"level":127}})", R"({"Brightness":50})", true},
        {kDual, R"({"1":{"level":254}})", R"({"Brightness":100})", true},
        {kDual, R"({"1":{"level":0}})", R"({"Brightness":0})", true},
        {kDual, R"({"1":{"hue":0,"sat":254,"level":127,"coloronoff":0,"whiteonoff":1}})",
         R"({"PowerSwitch":1,"Brightness":50,"RGBColor":{"Red":255,"Green":0,"Blue":0}})", true},
        {kDual, R"({"1":{"coloronoff":0,"whiteonoff":0}})", R"({"PowerSwitch":0})", true},
        {kSingle, R"({"1":{"coloronoff":1,"level":50,"hue":0,"sat":0}})",
         R"({"PowerSwitch":1,"Brightness":50,"RGBColor":{"Red":50,"Green":50,"Blue":50}})", true},
        {kSingle, R"({"1":{"hue":3,"sat":4}})", "{}", true}, // no level: no colour
        {kSingle, R"({"1":{"ColorTemperature":153}})", R"({"ColorTemperature":100})", true},
        {kSingle, R"({"1":{"ColorTemperature":370}})", R"({"ColorTemperature":0})", true},
        {kSingle, R"({"1":{"ColorTemperature":500}})", R"({"ColorTemperature":0})", true},
        {kSingle, R"({"1":{"ColorTemperature":100}})", R"({"ColorTemperature":100})", true},
        // a cache read back from the database holds anything: out of range is no value
        {kDual, R"({"1":{"level":1e300,"hue":0,"sat":254,"WhiteBrightness":-1,"coloronoff":7}})", "{}", true},
        {kSingle, R"({"1":{"ColorTemperature":70000,"Mode":"x","FadeTime":1e20,"NoDisturbMode":2}})", "{}", true},
        {kSingle, R"({"2":{"level":3}})", "{}", false},
        {kOther, R"({"1":{"level":3}})", "{}", false}, // not a colour light of the table: flattened elsewhere
    };
    for (const Case &c : cases)
    {
        LogicDevice device = kTest_Device("colorDimmableLight", c.pid, kIeee, kShort);
        // reset drops the joined cache, so the builder sees only this case's object.
        device.prop.reset(cJSON_Parse(c.prop));
        bool built = false;
        EXPECT_EQ(Snapshot(device, &built), c.snapshot) << c.prop;
        EXPECT_EQ(built, c.built) << c.prop;
    }
}

TEST(ColorLightTable, HslAndRgb)
{
    // The cases the light's makers give.
    EXPECT_EQ(kTM_HslToRgb(0, 1, 127.0 / 254).red, 255);
    // Worked values for 255,128,128: lightness is (255+128)/2/255, about 0.751. Since lightness is
    // above one half, saturation is (1-0.502)/(2-1-0.502), which is 1.
    const TmHsl pink = kTM_RgbToHsl(255, 128, 128);
    EXPECT_NEAR(pink.l, 0.751, 0.001);
    EXPECT_DOUBLE_EQ(pink.s, 1.0) << "light colours keep full saturation";
    EXPECT_DOUBLE_EQ(pink.h, 0.0);

    struct Rgb
    {
        int r, g, b;
    };
    // The list covers primaries, secondaries, black, white, two greys and uneven mixes, where
    // rounding is most likely to show.
    const Rgb colours[] = {{255, 0, 0},     {0, 255, 0},   {0, 0, 255},     {255, 255, 0}, {0, 255, 255},
                           {255, 0, 255},   {0, 0, 0},     {255, 255, 255}, {128, 128, 128}, {17, 17, 17},
                           {255, 128, 128}, {12, 200, 99}, {250, 1, 130}};
    for (const Rgb &c : colours)
    {
        // Puts the colour into any failure message from this iteration.
        SCOPED_TRACE(testing::Message() << c.r << "," << c.g << "," << c.b);
        // Both ways in full precision: within one step.
        const TmHsl hsl = kTM_RgbToHsl(c.r, c.g, c.b);
        const TmRgb back = kTM_HslToRgb(hsl.h, hsl.s, hsl.l);
        EXPECT_LE(std::abs(back.red - c.r), 1);
        EXPECT_LE(std::abs(back.green - c.g), 1);
        EXPECT_LE(std::abs(back.blue - c.b), 1);
        // For a grey, saturation is exactly 0, so hue plays no part and the channel comes back
        // exact.
        if (c.r == c.g && c.g == c.b)
        {
            EXPECT_EQ(hsl.s, 0.0) << "grey has no saturation";
            EXPECT_EQ(back.red, c.r);
        }
        // Through the light's bytes (hue, saturation, level in 254 steps): a hue step
        // moves a channel by up to 6 * 255 / 508, about 3.
        auto       raw = [](double x) { return std::trunc(0.5 + x * 254) / 254; };
        const TmRgb dev = kTM_HslToRgb(raw(hsl.h), raw(hsl.s), raw(hsl.l));
        EXPECT_LE(std::abs(dev.red - c.r), 3);
        EXPECT_LE(std::abs(dev.green - c.g), 3);
        EXPECT_LE(std::abs(dev.blue - c.b), 3);
    }
}

// Each case runs alone on a device of its own product, so the status layout is chosen by the
// product id only. The expected feeds show the field order of each layout. The dual layout carries
// both switches, hue, saturation, the colour level, and the white level on endpoint 2. A switch
// byte other than 0 or 1 is skipped, but the hue after it still goes in. A payload that stops
// early feeds only what it holds. kOther gets the snapshot alone. Opcode 0xCD yields nothing.
TEST(ColorLightTable, OodStatusLayoutsWholeAndTruncated)
{
    // Short alias so the expected feed lines fit the table.
    const auto f = Feed;
    struct Case
    {
        uint32_t pid;
        OodCase  ood;
    };
    const std::vector<Case> cases = {
        {kSingle,
         {"single",
          0x00,
          {0x00, 0xEE, 1, 10, 20, 30, 0x01, 0x2C, 0x0B, 0xB8},
          0,
          {f(1, 0x0006, 0, 0x10, "01"), f(1, 0x0300, 0, 0x20, "0A"), f(1, 0x0300, 1, 0x20, "14"),
           f(1, 0x0008, 0, 0x20, "1E"), f(1, 0x0300, 7, 0x21, "012C"), f(1, 0x0008, 0x0010, 0x21, "001E"),
           kSnapshot}}},
        {kDual,
         {"dual",
          0x00,
          {0x00, 1, 0, 10, 20, 30, 40},
          0,
          {f(1, 0x0006, 0, 0x10, "01"), f(2, 0x0006, 0, 0x10, "00"), f(1, 0x0300, 0, 0x20, "0A"),
           f(1, 0x0300, 1, 0x20, "14"), f(1, 0x0008, 0, 0x20, "1E"), f(2, 0x0008, 0, 0x20, "28"), kSnapshot}}},
        {kDual, {"dual, switches not 0 or 1", 0x00, {0x00, 5, 0xFF, 10}, 0,
                 {f(1, 0x0300, 0, 0x20, "0A"), kSnapshot}}},
        {kOther, {"another light: posted again", 0x00, {0x00, 1, 1, 10}, 0, {kSnapshot}}},
        {kDual, {"another opcode", 0xCD, {0x00}, 0, {}}},
    };
    for (const Case &c : cases)
    {
        const LogicDevice device = kTest_Device("colorDimmableLight", c.pid, kIeee, kShort);
        kTest_RunOodCases(kTM_OodMsg_ColorLight, device, std::span<const OodCase>(&c.ood, 1));
    }
}

// Each case gives the action's name and value, then the expected cluster and value; 0xFFFF with 0
// marks a refused action. Brightness 50 becomes 50*254/100 = 127 on the dual light but stays 50 on
// the single one. PowerSwitch_1 is accepted while Brightness_1 is not. RGBColor has no scene
// action.
TEST(ColorLightTable, SceneActions)
{
    const SceneCase cases[] = {
        {kDual, "PowerSwitch", "1", 0x0006, 1},   {kDual, "PowerSwitch_1", "0", 0x0006, 0},
        {kDual, "PowerSwitch", "3", 0xFFFF, 0},   {kDual, "Brightness", "50", 0x0008, 127},
        {kDual, "Brightness", "100", 0x0008, 254}, {kSingle, "Brightness", "50", 0x0008, 50},
        {kDual, "Brightness", "101", 0xFFFF, 0},  {kDual, "Brightness", "", 0xFFFF, 0},
        {kDual, "Brightness_1", "50", 0xFFFF, 0}, {kDual, "RGBColor", "1", 0xFFFF, 0},
    };
    kTest_RunSceneCases(kTM_SceneAction_ColorLight, "colorDimmableLight", 1, cases);
    SceneExtField out;
    // With no device at all the action returns -200 before reading anything else.
    EXPECT_EQ(kTM_SceneAction_ColorLight(nullptr, nullptr, 1, "1", &out), -200);
}

// ---- on the whole road ----

// The colour programs as the light's makers list them.
const char *const kPrograms[] = {
    "02 08 00 ff 32 00 0e 27 ff 32 00 0e 17 ff 32 00 0e 85 ff 32 00 0e 74 e2 2f 00 0e aa ff 32 00 0e d4 ff 32 00 10",
    "02 09 00 ff 32 32 0e 27 ff 32 32 0e 17 ff 32 32 0e 85 ff 32 32 0e 74 e2 2f 32 0e aa ff 32 32 0e d4 ff 32 32 10",
    "02 0a 47 ff 32 00 08 00 00 00 00 08 77 ff 31 00 08 00 00 00 00 08 47 ff 32 00 08 00 00 00 00 08 77 ff 31 00 08 00 00 00 00 08 47 ff 32 00 08 00 00 00 00 08 47 ff 32 00 08 00 00 00 00 0c",
    "02 0b 00 ff 32 00 08 00 00 00 00 08 27 ff 32 00 08 00 00 00 00 08 85 ff 32 00 08 00 00 00 00 08 74 e2 2f 00 08 00 00 00 00 08 d4 ff 32 00 08 00 00 00 00 08 b0 ff 38 00 08 00 00 00 00 0c",
    "02 0c 00 ff 32 00 02 00 00 00 00 0e 27 ff 32 00 02 00 00 00 00 0e 85 ff 32 00 02 00 00 00 00 0e 74 e2 2f 00 02 00 00 00 00 0e d4 ff 32 00 02 00 00 00 00 0e b0 ff 38 00 02 00 00 00 00 12",
};

// Strips the spaces from a program listing, leaving two hex characters per byte to match the sent
// line.
std::string Squeeze(std::string text)
{
    text.erase(std::remove(text.begin(), text.end(), ' '), text.end());
    return text;
}

class ColorLightTest : public LightSystemTest
{
protected:
    // Joins with the given cache and a simulated light holding hue 0, saturation 254, level 127,
    // colour off on endpoint 1 and white on on endpoint 2. The get test shows these are the values
    // that attribute reads return. The simulator is then set to answer cluster commands and
    // attribute reads.
    void JoinLight(uint32_t pid, const char *prop = "{}")
    {
        Join(kIeee, kShort, "colorDimmableLight", pid,
             GenericDevice(0, 0,
                           {{1, 0x0300, 0x0000, 0x20, {0}},
                            {1, 0x0300, 0x0001, 0x20, {254}},
                            {1, 0x0008, 0x0000, 0x20, {127}},
                            {2, 0x0006, 0x0000, 0x10, {1}},
                            {1, 0x0006, 0x0000, 0x10, {0}}}),
             prop);
        AnswerClusterCommands(sim_);
        AnswerAttributes(sim_);
    }

};

// Red sends hue 0 with saturation 0xfe, then the level 0x7f (127). A missing or out-of-range
// channel counts as 255, so 255,0,255 gives hue 300/360*254, about 211.7, sent as 0xd4. Colour
// temperature 100 goes out as 0x0099 (153) and 0 goes out as 0x0172 (370), low byte first.
// whiteBrightness 100 becomes 0xfe on endpoint 2. The fourth case goes out in a fixed order:
// colour level, fade time, colour temperature, white level.
TEST_F(ColorLightTest, SetConvertsAndGoesInItsOrder)
{
    // The cached raw WhiteBrightness 100 is the level (0x64) that PowerSwitch 1 restores on the
    // white channel.
    JoinLight(kDual, R"({"1":{"WhiteBrightness":100}})");
    const SetCase cases[] = {
        {R"({"RGBColor": {"Red": 255, "Green": 0, "Blue": 0}})",
         0,
         3,
         {"cmd 01/0300/06/000400feffff", "cmd 01/0008/00/00057fffff0000"}},
        // a channel missing or out of range is full
        {R"({"RGBColor": {"Red": "x", "Green": 0, "Blue": 256}})",
         0,
         3,
         {"cmd 01/0300/06/0004d4feffff", "cmd 01/0008/00/00057fffff0000"}},
        // on: the white channel comes back at its level; off: both channels
        {R"({"PowerSwitch": 1})", 0, 2, {"cmd 01/0006/01/0000", "cmd 02/0008/00/000564ffff0000"}},
        {R"({"PowerSwitch": 0})", 0, 2, {"cmd 01/0006/00/0000", "cmd 02/0006/00/0000"}},
        {R"({"whiteBrightness": 100, "ColorTemperature": 100, "FadeTime": 10, "Brightness": 50})",
         0,
         4,
         {"cmd 01/0008/00/00057fffff0000", "write 01/0008/0005001021000a", "cmd 01/0300/0a/00049900ffff",
          "cmd 02/0008/00/0005feffff0000"}},
        {R"({"WhiteBrightness": 0})", 0, 1, {"cmd 02/0008/00/000500ffff0000"}},
        {R"({"ColorTemperature": 0})", 0, 1, {"cmd 01/0300/0a/00047201ffff"}},
        // refused whole, nothing sent
        {R"({"ColorTemperature": 200, "PowerSwitch": 1})", -201, 0, {}},
        {R"({"ColorTemperature": -1})", -201, 0, {}},
        {R"({"Brightness": 101})", -201, 0, {}},
        {R"({"FadeTime": 101})", -201, 0, {}},
        {R"({"RGBColor": "red"})", -201, 0, {}},
        {R"({"RGBColor": [255, 0, 0]})", -201, 0, {}},
        {R"({"RGBColor": 16711680})", -201, 0, {}},
        {R"({"RGBColor": true})", -201, 0, {}},
        {R"({"RGBColor": null})", -201, 0, {}},
        {R"({"Mode": 7.5})", -201, 0, {}},
        {R"({"Mode": 5})", 0, 0, {}}, // no program: only kept
    };
    // A refused case sends nothing, even when another key in it, such as PowerSwitch, is valid.
    RunSetCases(cases);
    // Only Mode 5 was added to the joined cache. The other sets, made without a pending reply,
    // left the cached values untouched.
    EXPECT_EQ(Prop(kIeee), R"({"1":{"WhiteBrightness":100,"Mode":5}})");
}

TEST_F(ColorLightTest, ColourProgramsByteForByte)
{
    JoinLight(kSingle);
    // Modes 8 to 12 index kPrograms from 0.
    for (int mode = 8; mode <= 12; ++mode)
    {
        const std::string program = Squeeze(kPrograms[mode - 8]);
        char              count[5];
        // The byte count goes out as four hex digits, so a 60-byte program gives "003c". The
        // buffer of 5 holds those digits and the terminator.
        snprintf(count, sizeof count, "%04zx", program.size() / 2);
        // by property.set, the mode kept as well; by setMode, the program only
        for (const char *method : {"thing.service.property.set", "thing.service.setMode"})
        {
            // Clears what the simulator received, so Sent holds only this call's request.
            sim_.ClearReceived();
            const std::string params = "{\"Mode\": " + std::to_string(mode) + "}";
            EXPECT_EQ(Service(kIeee, method, params.c_str(), nullptr), 0) << method << mode;
            // Lets driven time carry the request out before the comparison.
            Settle();
            EXPECT_EQ(Sent(), std::vector<std::string>{"ood 01/1a/" + std::string(count) + program}) << method << mode;
        }
    }
    // setMode does not keep the mode, so the cache holds 12 from the last property.set.
    EXPECT_EQ(Prop(kIeee), R"({"1":{"Mode":12}})");
    // Only modes that have a program are accepted by setMode, and a missing Mode is refused the
    // same way. An unknown service gets -202.
    EXPECT_EQ(Service(kIeee, "thing.service.setMode", R"({"Mode": 5})", nullptr), -201);
    EXPECT_EQ(Service(kIeee, "thing.service.setMode", R"({})", nullptr), -201);
    EXPECT_EQ(Service(kIeee, "thing.service.other", R"({})", nullptr), -202);
}

TEST_F(ColorLightTest, WithoutAPendingReplySetIsSentFireAndForget)
{
    JoinLight(kSingle);
    // Checks that a set made with no pending reply is still sent.
    ExpectSetWithoutPendingReplySent();
    // With one, the reply waits for the light and the cache learns the confirmed values.
    Pending pending(0);
    ASSERT_EQ(Service(kIeee, "thing.service.property.set", R"({"RGBColor": {"Red": 0, "Green": 0, "Blue": 255}})",
                      &pending.record),
              0);
    EXPECT_EQ(ReplyCode(pending), 200);
    Settle();
    // the single light takes percent: hue 169 -> 66, saturation 254 -> 100, level 127 -> 50
    EXPECT_EQ(Prop(kIeee), R"({"1":{"hue":66,"sat":100,"level":50}})");
}

TEST_F(ColorLightTest, GetAnswersInTheUnitsPosted)
{
    // The cache holds white 127, which reads as 50, and colour temperature 250, which reads as 55.
    // Both, and Mode, are answered without any read. Colour off forces a read of the white channel
    // for PowerSwitch.
    JoinLight(kDual, R"({"1":{"WhiteBrightness":127,"ColorTemperature":250,"coloronoff":0,"Mode":9}})");
    struct Case
    {
        const char *params;
        int32_t     result;
        const char *data;
        // reads is the number of read requests the simulator must have received for the case.
        size_t      reads;
    };
    const Case cases[] = {
        {R"({"identifier":["whiteBrightness","WhiteBrightness"]})", 0, R"({"whiteBrightness":50,"WhiteBrightness":50})",
         0},
        {R"({"identifier":["ColorTemperature","Mode"]})", 0, R"({"ColorTemperature":55,"Mode":9})", 0},
        // colour off, the white channel asked: on
        {R"({"identifier":["PowerSwitch"]})", 0, R"({"PowerSwitch":1})", 1},
        {R"({"identifier":["RGBColor"]})", 0, R"({"RGBColor":{"Red":255,"Green":0,"Blue":0}})", 3},
        {R"({"identifier":["Brightness"]})", 0, R"({"Brightness":50})", 0}, // the level the reads taught
        {R"({"identifier":["Unknown","Mode"]})", -908, R"({"Mode":9})", 0},
        {R"({"identifier":"Mode"})", -201, "{}", 0},
    };
    for (const Case &c : cases)
    {
        // Counting starts afresh, so reads covers this case only.
        sim_.ClearReceived();
        std::string data;
        EXPECT_EQ(Service(kIeee, "thing.service.property.get", c.params, nullptr, &data), c.result) << c.params;
        EXPECT_EQ(data, c.data) << c.params;
        EXPECT_EQ(sim_.CountDelivered(kZcbMsg_dReadAttrReq), c.reads) << c.params;
        // Settles between cases, so late answers from one case do not reach the next.
        Settle();
    }
    // No cache at all: nothing to answer from.
    Restart();
    Join(kIeee, kShort, "colorDimmableLight", kDual, GenericDevice(0, 0, {}), "{}");
    EXPECT_EQ(Service(kIeee, "thing.service.property.get", R"({"identifier":["Mode"]})", nullptr), -900);
}

} // namespace

namespace {

TEST_F(ColorLightTest, ColourLightOfTheSimulatorJoinsObeysAndReports)
{
    // The interview alone picks the product, and the checks below show it is the dual layout.
    JoinThroughInterview("colorlight", kIeee, kShort);
    DeviceEntry entry;
    ASSERT_EQ(kZDM_FindByIeee(kIeee, &entry), 0);
    EXPECT_EQ(entry.product_id, kDual);
    EXPECT_STREQ(entry.strPtype, "colorDimmableLight");

    // Red: the reply waits for the light's confirmations; the light reports what it
    // became and the cache keeps the raw values in "1".
    Pending pending(0);
    ASSERT_EQ(Service(kIeee, "thing.service.property.set", R"({"RGBColor": {"Red": 255, "Green": 0, "Blue": 0}})",
                      &pending.record),
              0);
    EXPECT_EQ(ReplyCode(pending), 200);
    Settle();
    // These are raw values from the light's own reports; the snapshot turns level 127 back into
    // 50.
    EXPECT_EQ(Prop(kIeee), R"({"1":{"hue":0,"sat":254,"level":127}})");
    ASSERT_TRUE(kZDM_FindByIeee(kIeee, &entry) == 0);
    EXPECT_EQ(Snapshot(entry), R"({"Brightness":50,"RGBColor":{"Red":255,"Green":0,"Blue":0}})");

    // A colour program: the light plays it and says which mode it is in.
    events_.clear();
    ASSERT_EQ(Service(kIeee, "thing.service.setMode", R"({"Mode": 9})", nullptr), 0);
    // Runs driven time until Mode 9 appears in the cache, with 2000 as the bound passed to
    // RunUntil.
    ASSERT_TRUE(kWorker_RunUntil([&] { return Prop(kIeee).find(R"("Mode":9)") != std::string::npos; }, 2000));

    // Its private status (dual layout) and the white channel switched by hand.
    ASSERT_EQ(zcbsim::SetLightValue(sim_, kIeee, 2, "on", 1), 0);
    ASSERT_EQ(zcbsim::SendLightStatus(sim_, kIeee, "dual"), 0);
    Settle();
    ASSERT_TRUE(kZDM_FindByIeee(kIeee, &entry) == 0);
    EXPECT_EQ(Snapshot(entry), R"({"PowerSwitch":1,"Brightness":50,"RGBColor":{"Red":255,"Green":0,"Blue":0},)"
                               R"("WhiteBrightness":50,"Mode":9})");
}

} // namespace

int RunLightsInput(const uint8_t *data, size_t size); // fuzz/ target, replayed below

namespace {

// Reads every corpus file whole in binary and expects 0 from the fuzz target for each. The minimum
// file count keeps an empty or wrong directory from passing.
TEST(LightsFuzzCorpus, ReplaysEveryInput)
{
    size_t files = 0;
    for (const auto &entry : std::filesystem::directory_iterator(Z3_LIGHTS_CORPUS))
    {
        std::ifstream        in(entry.path(), std::ios::binary);
        std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(RunLightsInput(bytes.data(), bytes.size()), 0) << entry.path();
        ++files;
    }
    EXPECT_GE(files, 20u);
}

} // namespace
