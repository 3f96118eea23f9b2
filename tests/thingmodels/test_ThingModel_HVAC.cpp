// The climate panel model: its classes by product id, the mode and wind tables, signed
// temperatures, the timer text; the TTS status packages of each class and the
// all-in-one's OOD status (whole and cut short); its service over the simulated
// coprocessor (TTS payloads with and without the request number, the all-in-one's
// writes and On/Off); and the linkage of panels grouped in multi-control, run from the
// deferred worker.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "runtime/Json.hpp"
#include "runtime/Result.hpp"
#include "runtime/Worker.hpp"
#include "SimDeviceRequests.hpp"
#include "zcb/ZcbMsg.hpp"
#include "support/ModelServiceKit.hpp"
#include "support/ModelTestSystem.hpp"
#include "support/ThingModelKit.hpp"
#include "thingmodels/ThingModelHooks.hpp"
#include "thingmodels/ThingModel_HVAC.hpp"
#include "zigbee/Attributes.hpp"
#include "zigbee/PrivateCluster.hpp"

namespace {

// Each constant is the first product id in its class's list. kOther is expected to map to
// HvacClass::kNone.
constexpr uint32_t kTwoA     = kTM_Pid_HvacTwoModeA[0];
constexpr uint32_t kTwoB     = kTM_Pid_HvacTwoModeB[0];
constexpr uint32_t kShort4   = kTM_Pid_HvacFourModeShort[0];
constexpr uint32_t kStrainer = kTM_Pid_HvacStrainer[0];
constexpr uint32_t kSeq4     = kTM_Pid_HvacFourModeSeq[0];
constexpr uint32_t kSeqFan   = kTM_Pid_HvacSeqFan[0];
constexpr uint32_t kAio      = kTM_Pid_HvacAllInOne[0];
constexpr uint32_t kOther    = 99999;

// If printing fails, PropText returns an empty string. The printed buffer is freed in both cases.
std::string PropText(const LogicDevice &device)
{
    char       *text = cJSON_PrintUnformatted(device.prop.get());
    std::string out  = text != nullptr ? text : "";
    cJSON_free(text);
    return out;
}

// ---- classes ----

TEST(HvacClasses, EveryClassByItsProductId)
{
    struct Case
    {
        uint32_t  pid;
        HvacClass cls;
    };
    // The entries at index 3 show that later ids in a class list map the same as the first.
    const Case cases[] = {{kTwoA, HvacClass::kTwoModeA},       {kTwoB, HvacClass::kTwoModeB},
                          {kShort4, HvacClass::kFourModeShort}, {kStrainer, HvacClass::kStrainer},
                          {kSeq4, HvacClass::kFourModeSeq},     {kTM_Pid_HvacFourModeSeq[3], HvacClass::kFourModeSeq},
                          {kSeqFan, HvacClass::kSeqFan},        {kAio, HvacClass::kAllInOne},
                          {kTM_Pid_HvacAllInOne[3], HvacClass::kAllInOne}, {kOther, HvacClass::kNone}};
    for (const Case &c : cases)
        EXPECT_EQ(kTM_HvacClassOf(c.pid), c.cls) << c.pid;
    // All four device types must route attribute updates and TTS messages to the same HVAC
    // handlers.
    for (const char *type : {"airConditioning", "fanCoil", "floorHeating", "freshAir"})
    {
        const ThingModelEntry *entry = kTM_FindEntry(type);
        ASSERT_NE(entry, nullptr) << type;
        EXPECT_EQ(entry->slots.attr_update, kTM_AttrUpdate_HVAC) << type;
        EXPECT_EQ(entry->slots.tts_msg, kTM_TTSMsg_HVAC) << type;
    }
}

// An unknown product still has its records cached: mode 4 becomes 0, wind 2 becomes 0, and 0x09C4
// (2500) becomes 25. A set fails, OOD and TTS are refused as another product's, and nothing is fed
// or recorded.
TEST(HvacClasses, UnknownProductStillMapsButServesNothing)
{
    ModelRecorder rec;
    LogicDevice   device = kTest_Device("fanCoil", kOther);
    const AttrCase steps[] = {
        {kTest_Record(1, 0x0006, 0x0000, 0x10, {1}), 3, R"({"1":{"PowerSwitch":1}})"},
        {kTest_Record(1, 0x0201, 0x001C, 0x30, {4}), 3, R"({"1":{"PowerSwitch":1,"WorkMode":0}})"},
        {kTest_Record(1, 0x0202, 0x0000, 0x30, {2}), 3, R"({"1":{"PowerSwitch":1,"WorkMode":0,"WindSpeed":0}})"},
        {kTest_Record(1, 0x0402, 0x0000, 0x29, {0x09, 0xC4}), 3,
         R"({"1":{"PowerSwitch":1,"WorkMode":0,"WindSpeed":0,"CurrentTemperature":25}})"},
    };
    kTest_RunAttrCases(kTM_AttrUpdate_HVAC, device, steps);

    JsonPtr params(cJSON_Parse(R"({"PowerSwitch":1})"));
    JsonPtr data(cJSON_CreateObject());
    EXPECT_EQ(kTM_Service_HVAC(&device, "thing.service.property.set", params.get(), data.get(), nullptr),
              kZ3ErrFailed);
    AttrBatch  batch = kZSS_NewBatch(device.short_addr);
    OodMessage reply;
    OodMessage ood   = kTest_OodMessage(0xCD, 1, {}, 2);
    EXPECT_EQ(kTM_OodMsg_HVAC(&device, &batch, &ood, &reply), kZ3ErrOtherProduct);
    TtsMessage tts = kTest_TtsMessage(0x0108, 1, {0, 1, 1, 0, 0xF5, 0, 0xC8, 1}, 8);
    uint8_t    work[kTtsWorkSize];
    EXPECT_EQ(kTM_TTSMsg_HVAC(&device, &batch, &tts, work), kZ3ErrOtherProduct);
    EXPECT_TRUE(rec.Lines().empty());
}

// ---- slot 1 ----

TEST(HvacTable, ModeAndWindByClassAndEndpoint)
{
    struct Case
    {
        uint32_t    pid;
        uint8_t     ep;
        uint16_t    cluster;
        uint16_t    attribute;
        uint8_t     value;
        const char *prop;
    };
    // For the all-in-one, keys carry an `_ep` suffix, and one raw value maps per endpoint: mode 4
    // becomes 2 on endpoint 1 and 0 on endpoint 2.
    const Case cases[] = {
        // 0xFCC0/0x1006
        {kTwoA, 1, 0xFCC0, 0x1006, 7, R"({"1":{"WorkMode":3}})"},            // G
        {kTwoB, 1, 0xFCC0, 0x1006, 7, R"({"1":{"WorkMode":0}})"},            // E2
        {kTwoB, 1, 0xFCC0, 0x1006, 2, R"({"1":{"WorkMode":1}})"},
        {kSeq4, 1, 0xFCC0, 0x1006, 8, R"({"1":{"WorkMode":4}})"},
        {kSeqFan, 1, 0xFCC0, 0x1006, 3, R"({"1":{"WorkMode":0}})"},
        // 0x0201/0x001C
        {kTwoA, 1, 0x0201, 0x001C, 3, R"({"1":{"WorkMode":0}})"},            // E2
        {kShort4, 1, 0x0201, 0x001C, 4, R"({"1":{"WorkMode":2}})"},          // G
        {kSeq4, 1, 0x0201, 0x001C, 7, R"({"1":{"WorkMode":3}})"},
        {kSeq4, 1, 0x0201, 0x001C, 5, R"({"1":{"WorkMode":0}})"},
        {kAio, 1, 0x0201, 0x001C, 4, R"({"1":{"WorkMode_1":2}})"},
        {kAio, 2, 0x0201, 0x001C, 4, R"({"2":{"WorkMode_2":0}})"},
        {kAio, 3, 0x0201, 0x001C, 2, R"({"3":{"WorkMode_3":1}})"},
        {kAio, 4, 0x0201, 0x001C, 3, R"({"4":{"WorkMode_4":0}})"},
        // 0x0202/0x0000
        {kTwoA, 1, 0x0202, 0x0000, 2, R"({"1":{"WindSpeed":0}})"},
        {kShort4, 1, 0x0202, 0x0000, 5, R"({"1":{"WindSpeed":0}})"},         // W4: auto
        {kShort4, 1, 0x0202, 0x0000, 3, R"({"1":{"WindSpeed":4}})"},
        {kStrainer, 1, 0x0202, 0x0000, 2, R"({"1":{"WindSpeed":2}})"},       // W3
        {kSeqFan, 1, 0x0202, 0x0000, 3, R"({"1":{"WindSpeed":3}})"},
        {kAio, 1, 0x0202, 0x0000, 1, R"({"1":{"WindSpeed_1":2}})"},
        {kAio, 2, 0x0202, 0x0000, 1, R"({"2":{"WindSpeed_2":0}})"},
        {kAio, 3, 0x0202, 0x0000, 1, R"({"3":{"WindSpeed_3":1}})"},
    };
    for (const Case &c : cases)
    {
        // Each case uses a fresh device, so each expected cache holds only that case's single
        // property.
        LogicDevice device = kTest_Device("airConditioning", c.pid);
        AttrRecord  record = kTest_Record(c.ep, c.cluster, c.attribute, 0x30, {c.value});
        SnapshotRef out{};
        EXPECT_EQ(kTM_AttrUpdate_HVAC(&device, &record, &out), 3) << c.prop;
        EXPECT_EQ(PropText(device), c.prop) << c.pid << " ep " << int(c.ep);
    }
}

TEST(HvacTable, PrivateAttributesAndTimerText)
{
    LogicDevice    device = kTest_Device("floorHeating", kSeq4);
    // Lock value 5 is cached as 1. Timer codes 25 and 20 become "02:30" and "02:00", but 23 is not
    // taken. Screensaver 1 is cached as 60, and 0x012C as 300. No-disturb 2 is not taken, and
    // 0x1009 is never cached.
    const AttrCase steps[] = {
        {kTest_Record(1, 0xFCC0, 0x1001, 0x10, {5}), 3, R"({"1":{"ChildLockState":1}})"},
        {kTest_Record(1, 0xFCC0, 0x1002, 0x20, {25}), 3, R"({"1":{"ChildLockState":1,"TimingOffTime":"02:30"}})"},
        {kTest_Record(1, 0xFCC0, 0x1002, 0x20, {20}), 3, R"({"1":{"ChildLockState":1,"TimingOffTime":"02:00"}})"},
        {kTest_Record(1, 0xFCC0, 0x1002, 0x20, {23}), 0, R"({"1":{"ChildLockState":1,"TimingOffTime":"02:00"}})"},
        {kTest_Record(1, 0xFCC0, 0x1004, 0x20, {1}), 3,
         R"({"1":{"ChildLockState":1,"TimingOffTime":"02:00","Screensaver":60}})"},
        {kTest_Record(1, 0xFCC0, 0x1005, 0x21, {0x01, 0x2C}), 3,
         R"({"1":{"ChildLockState":1,"TimingOffTime":"02:00","Screensaver":60,"StrainerAlarmTime":300}})"},
        {kTest_Record(1, 0xFCC0, 0x100C, 0x20, {2}), 0,
         R"({"1":{"ChildLockState":1,"TimingOffTime":"02:00","Screensaver":60,"StrainerAlarmTime":300}})"},
        {kTest_Record(1, 0xFCC0, 0x100C, 0x20, {1}), 3,
         R"({"1":{"ChildLockState":1,"TimingOffTime":"02:00","Screensaver":60,"StrainerAlarmTime":300,"NoDisturbMode":1}})"},
        {kTest_Record(1, 0xFCC0, 0x1009, 0x20, {1}), 0,
         R"({"1":{"ChildLockState":1,"TimingOffTime":"02:00","Screensaver":60,"StrainerAlarmTime":300,"NoDisturbMode":1}})"},
    };
    kTest_RunAttrCases(kTM_AttrUpdate_HVAC, device, steps);
}

// Temperatures are signed hundredths: 0xFF38 is -2.00 (not 653.36); 0x8000 is no value.
TEST(HvacTable, TemperaturesAreSigned)
{
    LogicDevice    device = kTest_Device("airConditioning", kSeq4);
    // 0x09C4 (2500) becomes 25. The no-value 0x8000 returns 0 and keeps the old -2. Attribute
    // 0x0001 of cluster 0x0402 is ignored.
    const AttrCase steps[] = {
        {kTest_Record(1, 0x0201, 0x0012, 0x29, {0x09, 0xC4}), 3, R"({"1":{"Temperature":25}})"},
        {kTest_Record(1, 0x0201, 0x0012, 0x29, {0xFF, 0x38}), 3, R"({"1":{"Temperature":-2}})"},
        {kTest_Record(1, 0x0201, 0x0000, 0x29, {0xFF, 0x38}), 3, R"({"1":{"Temperature":-2,"CurrentTemperature":-2}})"},
        {kTest_Record(1, 0x0201, 0x0000, 0x29, {0x80, 0x00}), 0, R"({"1":{"Temperature":-2,"CurrentTemperature":-2}})"},
        {kTest_Record(1, 0x0402, 0x0000, 0x29, {0x08, 0x98}), 3, R"({"1":{"Temperature":-2,"CurrentTemperature":22}})"},
        {kTest_Record(1, 0x0402, 0x0000, 0x29, {0xFF, 0x38}), 3, R"({"1":{"Temperature":-2,"CurrentTemperature":-2}})"},
        {kTest_Record(1, 0x0402, 0x0001, 0x29, {0x01, 0x00}), 0, R"({"1":{"Temperature":-2,"CurrentTemperature":-2}})"},
    };
    kTest_RunAttrCases(kTM_AttrUpdate_HVAC, device, steps);
}

TEST(HvacTimer, TextToCodeAndBack)
{
    struct Case
    {
        const char *text;
        bool        taken;
        uint8_t     code;
    };
    // The cases show a code of hours × 10 plus 5 for ":30": "01:30" gives 15, "12" gives 120 and
    // "1:" gives 10. "25:30" is the top code, 255, so "26:00" would pass 255 and is refused. An
    // empty text and ":" both give 0.
    const Case cases[] = {{"01:30", true, 15}, {"02:00", true, 20}, {"", true, 0},       {":", true, 0},
                          {"1:", true, 10},    {"12", true, 120},   {"25:30", true, 255}, {"99:99", false, 0},
                          {"26:00", false, 0}, {"a:b", false, 0},   {"1:2:3", false, 0},  {"-1:30", false, 0},
                          {"1234:0", false, 0}};
    for (const Case &c : cases)
    {
        // 77 is preset so that each taken case proves the call wrote the code.
        uint8_t code = 77;
        EXPECT_EQ(kTM_HvacTimerCode(c.text, code), c.taken) << c.text;
        if (c.taken)
        {
            EXPECT_EQ(code, c.code) << c.text;
        }
    }
    uint8_t untouched = 77;
    EXPECT_FALSE(kTM_HvacTimerCode(nullptr, untouched));
    EXPECT_EQ(kTM_HvacTimerText(15), "01:30");
    EXPECT_EQ(kTM_HvacTimerText(0), "00:00");
    EXPECT_EQ(kTM_HvacTimerText(255), "25:30");
}

TEST(HvacTable, SceneActionsUnsupported)
{
    // Both the plain and the suffixed all-in-one property are expected to yield 0xFFFF and 0,
    // which means no scene field.
    const SceneCase cases[] = {{kSeq4, "PowerSwitch", "1", 0xFFFF, 0}, {kAio, "PowerSwitch_2", "0", 0xFFFF, 0}};
    kTest_RunSceneCases(kTM_SceneAction_HVAC, "airConditioning", 2, cases);
    SceneExtField out;
    EXPECT_EQ(kTM_SceneAction_HVAC(nullptr, nullptr, 2, "1", &out), kZ3ErrMissingArg);
}

// ---- slot 3 ----

// The all-in-one status: every position of the three endpoints. Temperatures in tenths
// become hundredths; -20 tenths (0xFFEC) is -2.00 (0xFF38).
const std::vector<uint8_t> kAioStatus = {
    0x51, 0x52, 0x53,                   // data[0..2]: not read
    1, 3, 0x00, 0xF5, 0xFF, 0xEC, 2,    // ep 1: on, mode 3, set point 24.5, room -2.0, fan 2
    15, 1, 7, 3, 4, 0x01, 0x2C, 1,      // timer, lock, 0x1009, screensaver, 0x1003, strainer, no-disturb
    0x61, 0x62, 0x63, 0x64,             // data[18..21]
    1, 4, 0x00, 0xDC, 0x00, 0xC8,       // ep 2: on, mode 4, set point 22.0, room 20.0
    25, 1, 9, 2, 1,                     // timer, lock, 0x1009, screensaver, no-disturb
    0x71,                               // data[33]
    1, 2, 0x01, 0x04, 3,                // ep 3: on, mode 2, room 26.0, fan 3
    20, 1, 5, 4, 0x00, 0x64, 1,         // timer, lock, 0x1009, screensaver, strainer, no-disturb
};

// Set points in tenths are scaled to hundredths: ep 1's 0x00F5 (245) becomes 0x0992 (2450), and ep
// 3's room 0x0104 (260) becomes 0x0A28. Ep 2 has no fan byte, so it gets no 0202 record. The
// snapshot comes after all feeds. A payload cut short stops feeding where it ends.
TEST(HvacOod, AllInOneStatusWholeAndCut)
{
    const LogicDevice device = kTest_Device("airConditioning", kAio);
    const OodCase     cases[] = {
        {"status",
         0x00,
         kAioStatus,
         0,
         {"feed 1/0006/0000/10=01", "feed 1/0201/001C/30=03", "feed 1/0201/0012/29=0992", "feed 1/0201/0000/29=FF38",
          "feed 1/0202/0000/30=02", "feed 1/FCC0/1002/20=0F", "feed 1/FCC0/1001/10=01", "feed 1/FCC0/1009/20=07",
          "feed 1/FCC0/1004/20=03", "feed 1/FCC0/1003/30=04", "feed 1/FCC0/1005/21=012C", "feed 1/FCC0/100C/10=01",
          "feed 2/0006/0000/10=01", "feed 2/0201/001C/30=04", "feed 2/0201/0012/29=0898", "feed 2/0201/0000/29=07D0",
          "feed 2/FCC0/1002/20=19", "feed 2/FCC0/1001/10=01", "feed 2/FCC0/1009/20=09", "feed 2/FCC0/1004/20=02",
          "feed 2/FCC0/100C/10=01", "feed 3/0006/0000/10=01", "feed 3/0201/001C/30=02", "feed 3/0201/0000/29=0A28",
          "feed 3/0202/0000/30=03", "feed 3/FCC0/1002/20=14", "feed 3/FCC0/1001/10=01", "feed 3/FCC0/1009/20=05",
          "feed 3/FCC0/1004/20=04", "feed 3/FCC0/1005/21=0064", "feed 3/FCC0/100C/10=01",
          "snapshot 00158D0000A1B2C3/255"}},
        // a power byte other than 0 or 1 is not a state: nothing recorded for it
        {"status, odd power bytes",
         0x00,
         {0, 0, 0, 7, 3},
         0,
         {"feed 1/0201/001C/30=03", "snapshot 00158D0000A1B2C3/255"}},
        {"refresh", 0xCD, {}, 0, {"snapshot 00158D0000A1B2C3/255"}},
        {"other opcode", 0x05, {1, 2, 3}, 0, {}},
    };
    kTest_RunOodCases(kTM_OodMsg_HVAC, device, cases);
}

TEST(HvacOod, TtsPanelsRefreshOnStatusAndRefresh)
{
    // Only the snapshot is recorded for these panels: their status payload itself feeds nothing.
    for (uint32_t pid : {kTwoA, kTwoB, kShort4, kStrainer, kSeq4})
    {
        const LogicDevice device  = kTest_Device("fanCoil", pid);
        const OodCase     cases[] = {
            {"status", 0x00, {1, 2, 3}, 0, {"snapshot 00158D0000A1B2C3/255"}},
            {"refresh", 0xCD, {}, 0, {"snapshot 00158D0000A1B2C3/255"}},
            {"other opcode", 0x07, {1}, 0, {}},
        };
        kTest_RunOodCases(kTM_OodMsg_HVAC, device, cases);
    }
    const LogicDevice fan = kTest_Device("fanCoil", kSeqFan);
    // The sequential fan panel refuses even a refresh.
    const OodCase     refused[] = {{"seq fan", 0xCD, {}, kZ3ErrOtherProduct, {}}};
    kTest_RunOodCases(kTM_OodMsg_HVAC, fan, refused);
}

// ---- slot 4 ----

TEST(HvacTts, StatusPackagesPerClass)
{
    // power 1, mode code, set point 24.5, room -2.0, wind/timer bytes
    const std::vector<uint8_t> status = {0x55, 1, 4, 0x00, 0xF5, 0xFF, 0xEC, 2, 15};
    // The set point 0x00F5 (245 tenths) is fed as 0x0992, and the room value 0xFFEC (-20) as
    // 0xFF38 (-200). Byte 0 is skipped.
    const char *common[] = {"feed 1/0006/0000/10=01", "feed 1/0201/0012/29=0992", "feed 1/0201/0000/29=FF38"};
    {
        const LogicDevice device  = kTest_Device("airConditioning", kSeq4);
        // For the sequential four-mode panel, mode 4 is fed as 08, wind 2 as 03 and timer 15 as
        // 0x0F. The child lock from 0x0109 is fed with type 0x20.
        const TtsCase     cases[] = {
            {"status", 0x0108, status, 0,
             {common[0], "feed 1/0201/001C/30=08", common[1], common[2], "feed 1/0202/0000/30=03",
              "feed 1/FCC0/1002/20=0F"}},
            {"child lock", 0x0109, {0x55, 1}, 0, {"feed 1/FCC0/1001/20=01"}},
            {"other opcode", 0x000A, status, 0, {}},
        };
        kTest_RunTtsCases(kTM_TTSMsg_HVAC, device, cases);
    }
    {
        const LogicDevice device  = kTest_Device("airConditioning", kShort4);
        // The short four-mode panel maps mode 3 to 07, and its last byte, 15, is fed as 02 rather
        // than as the timer code.
        const TtsCase     cases[] = {
            {"status", 0x0108, {0x55, 1, 3, 0x00, 0xF5, 0xFF, 0xEC, 2, 15}, 0,
             {common[0], "feed 1/0201/001C/30=07", common[1], common[2], "feed 1/0202/0000/30=03",
              "feed 1/FCC0/1002/20=02"}},
        };
        kTest_RunTtsCases(kTM_TTSMsg_HVAC, device, cases);
    }
    for (uint32_t pid : {kTwoA, kTwoB})
    {
        const LogicDevice device  = kTest_Device("floorHeating", pid);
        // Two-mode panels have no wind byte, so the timer sits at byte 7 and there is no 0202
        // record.
        const TtsCase     cases[] = {
            {"status", 0x0108, {0x55, 1, 2, 0x00, 0xF5, 0xFF, 0xEC, 15}, 0,
             {common[0], "feed 1/0201/001C/30=01", common[1], common[2], "feed 1/FCC0/1002/20=0F"}},
        };
        kTest_RunTtsCases(kTM_TTSMsg_HVAC, device, cases);
    }
    {
        const LogicDevice device  = kTest_Device("freshAir", kStrainer);
        // The strainer package uses opcode 0x000A. Room temperature is at bytes 3–4 and goes to
        // 0x0402, and timer 25 becomes 0x19. The strainer time is 0x0100 minus 0x0010, giving
        // 0x00F0 (240). When the used time 0x0200 passes 0x0100, it is fed as 0.
        const TtsCase     cases[] = {
            {"status", 0x000A, {0x55, 1, 1, 0xFF, 0xEC, 25, 3, 0x00, 0x10, 0x01, 0x00}, 0,
             {common[0], "feed 1/0201/001C/30=02", "feed 1/0402/0000/29=FF38", "feed 1/FCC0/1002/20=19",
              "feed 1/0202/0000/30=03", "feed 1/FCC0/1005/21=00F0"}},
            {"strainer time used up", 0x000A, {0x55, 1, 1, 0xFF, 0xEC, 25, 3, 0x02, 0x00, 0x01, 0x00}, 0,
             {common[0], "feed 1/0201/001C/30=02", "feed 1/0402/0000/29=FF38", "feed 1/FCC0/1002/20=19",
              "feed 1/0202/0000/30=03", "feed 1/FCC0/1005/21=0000"}},
            {"child lock", 0x0109, {0x55, 1}, 0, {"feed 1/FCC0/1001/20=01"}},
            {"panel status is not the strainer's", 0x0108, status, 0, {}},
        };
        kTest_RunTtsCases(kTM_TTSMsg_HVAC, device, cases);
    }
    for (uint32_t pid : {kSeqFan, kAio})
    {
        const LogicDevice device  = kTest_Device("freshAir", pid);
        const TtsCase     cases[] = {{"not a TTS panel", 0x0108, status, kZ3ErrOtherProduct, {}}};
        kTest_RunTtsCases(kTM_TTSMsg_HVAC, device, cases);
    }
}

// ---- slot 2 over the simulated coprocessor ----

constexpr uint64_t kIeee  = 0x00158D0000C11A7EULL;
constexpr uint16_t kShort = 0x3c4d;


// The service runs against the simulated coprocessor. The TTS frames it sends and the
// confirmations fed back are both checked.
class HvacService : public ModelServiceTest
{
protected:
    // A set on a fresh copy of a panel of `pid`: the result, the TTS packages sent and
    // the confirmations fed back.
    struct SetCase
    {
        // This is a fresh panel's product id; each case builds its own device.
        uint32_t                 pid;
        const char              *params;
        // The expected return of the set.
        int32_t                  result;
        // The expected TTS packages, as "opcode payload" text, in the order sent.
        std::vector<std::string> tts;
        // The expected confirmation feeds, in order.
        std::vector<std::string> lines;
    };
    void RunSets(std::span<const SetCase> cases, uint16_t first_sequence)
    {
        for (const SetCase &c : cases)
        {
            // The device and its twin are rebuilt for every case, so no cache or simulator state
            // passes between cases.
            Place(kTest_Device("airConditioning", c.pid, kIeee, kShort), Twin("generic"));
            AddTwin();
            // The sequence is reset each time so that the numbers in `tts` are the same for every
            // case.
            kTM_HvacSetSequence(first_sequence);
            LogicDevice copy = device_;
            JsonPtr     params(cJSON_Parse(c.params));
            JsonPtr     data(cJSON_CreateObject());
            EXPECT_EQ(kTM_Service_HVAC(&copy, kSet, params.get(), data.get(), nullptr), c.result) << c.params;
            // Frames are gathered only after the worker goes idle, so requests finished off the
            // caller's thread are counted.
            kWorker_RunUntilIdle(2000);
            std::vector<std::string> tts;
            for (const std::string &frame : Sent())
                tts.push_back(kTest_TtsText(frame));
            EXPECT_EQ(tts, c.tts) << c.pid << " " << c.params;
            EXPECT_EQ(recorder_->Lines(), c.lines) << c.pid << " " << c.params;
            // every request takes a number, carried or not
            EXPECT_EQ(kTM_HvacSequence(), static_cast<uint16_t>(first_sequence + c.tts.size())) << c.params;
        }
    }
    // The old twin is removed before it is added again, so the simulator holds one device per
    // ieee. The join traffic is cleared afterwards so it is not counted as the set's traffic.
    void AddTwin()
    {
        sim_.RemoveDevice(twin_.ieee);
        sim_.AddDevice(twin_);
        zcbsim::InstallDeviceRequests(sim_);
        kWorker_RunUntilIdle(2000);
        sim_.ClearReceived();
        recorder_->Clear();
    }
};

TEST_F(HvacService, TtsSetsPerClassWithAndWithoutTheRequestNumber)
{
    // "Unknown" must be ignored without failing the set.
    const char *four = R"({"TimingOffTime":"01:30","ChildLockState":1,"WindSpeed":2,"Temperature":24.5,"WorkMode":3,)"
                       R"("PowerSwitch":1,"Unknown":5})";
    const std::vector<std::string> four_lines = {"feed 1/0006/0000/10=01", "feed 1/0201/001C/20=07",
                                                 "feed 1/0201/0012/29=0992", "feed 1/0202/0000/20=01",
                                                 "feed 1/FCC0/1001/10=01", "feed 1/FCC0/1002/20=0F"};
    // Packages go out in a fixed order: power 0100, mode 0101, set point 0102, wind 0103, lock
    // 010C, timer 0105. Sequential panels prefix the sequence FFFE, FFFF, 0000, 0001 and so on.
    // Set point 24.5 is sent as 0x00F5 and fed as 0x0992, and 25.5 is sent as 0xFF and fed as
    // 0x09F6. "01:30" is sent as 0x0F, and "1:" as 0x0A.
    const SetCase cases[] = {
        {kSeq4, four, 0,
         {"0100 FFFE01", "0101 FFFF03", "0102 000000F5", "0103 000104", "010C 00021F", "0105 00030F"}, four_lines},
        {kSeqFan, four, 0,
         {"0100 FFFE01", "0101 FFFF03", "0102 000000F5", "0103 000104", "010C 00021F", "0105 00030F"}, four_lines},
        {kShort4, four, 0, {"0100 01", "0101 03", "0102 00F5", "0103 04", "010C 1F", "0105 0F"}, four_lines},
        {kTwoA, R"({"PowerSwitch":0,"WorkMode":0,"Temperature":25.5,"TimingOffTime":"02:30","ChildLockState":0})", 0,
         {"0100 FFFE00", "0101 FFFF02", "0102 000000FF", "0105 000119", "010C 000200"},
         {"feed 1/0006/0000/10=00", "feed 1/0201/001C/20=01", "feed 1/0201/0012/29=09F6", "feed 1/FCC0/1002/20=19",
          "feed 1/FCC0/1001/10=00"}},
        {kTwoB, R"({"WorkMode":1})", 0, {"0101 FFFE01"}, {"feed 1/0201/001C/20=02"}},
        {kStrainer,
         R"({"ChildLockState":1,"TimingOffTime":"1:","StrainerAlarmTime":300,"WindSpeed":2,"WorkMode":0,"PowerSwitch":1})",
         0, {"0100 FFFE01", "0101 FFFF02", "0102 000002", "0103 000101012C00", "0105 00020A", "010C 00031F"},
         {"feed 1/0006/0000/10=01", "feed 1/0201/001C/20=0A", "feed 1/0202/0000/20=02", "feed 1/FCC0/1005/21=012C",
          "feed 1/FCC0/1002/20=0A", "feed 1/FCC0/1001/10=01"}},
        // FanMode 1 is no speed of a four-mode panel: 0 sent, 0 fed back
        {kShort4, R"({"WindSpeed":1})", 0, {"0103 00"}, {"feed 1/0202/0000/20=00"}},
    };
    // Starting at 0xFFFE, the third package carries 0x0000.
    RunSets(cases, 0xFFFE); // the number wraps
}

// A set point or timer the packages cannot carry is refused before anything is sent.
TEST_F(HvacService, ValuesThatDoNotFitAreRefused)
{
    // 327.67 is the largest set point that fits: it is sent as 0x0CCD (3277 tenths) and fed as
    // 0x7FFF (32767). 400 would be 40000 hundredths, beyond a signed 16-bit value. A strainer time
    // of 70000 exceeds 16 bits.
    const SetCase cases[] = {
        {kSeq4, R"({"Temperature":400})", kZ3ErrInvalidArg, {}, {}},
        {kSeq4, R"({"Temperature":-1})", kZ3ErrInvalidArg, {}, {}},
        {kShort4, R"({"PowerSwitch":1,"TimingOffTime":"99:99"})", kZ3ErrInvalidArg, {}, {}},
        {kStrainer, R"({"StrainerAlarmTime":70000})", kZ3ErrInvalidArg, {}, {}},
        // the lock byte is 31 for 1 only: 2 would unlock the panel and be cached as locked
        {kTwoA, R"({"ChildLockState":2})", kZ3ErrInvalidArg, {}, {}},
        {kSeq4, R"({"Temperature":327.67})", 0, {"0102 00050CCD"}, {"feed 1/0201/0012/29=7FFF"}},
    };
    RunSets(cases, 5);
}

TEST_F(HvacService, GetAnswersFromTheCache)
{
    LogicDevice device = kTest_Device("airConditioning", kAio, kIeee, kShort);
    // Only two of the three requested identifiers are cached.
    device.prop.reset(cJSON_Parse(R"({"1":{"WorkMode_1":2},"2":{"TimingOffTime_2":"01:30"}})"));
    JsonPtr params(cJSON_Parse(R"({"identifier":["WorkMode_1","TimingOffTime_2","WindSpeed_3"]})"));
    JsonPtr data(cJSON_CreateObject());
    EXPECT_EQ(kTM_Service_HVAC(&device, kGet, params.get(), data.get(), nullptr), kZ3Ok);
    char *text = cJSON_PrintUnformatted(data.get());
    // A get answers only identifiers found in the cache: WindSpeed_3 is left out and nothing is
    // sent.
    EXPECT_STREQ(text, R"({"WorkMode_1":2,"TimingOffTime_2":"01:30"})");
    cJSON_free(text);
    EXPECT_TRUE(Sent().empty());
    EXPECT_EQ(kTM_Service_HVAC(&device, "thing.service.other", params.get(), data.get(), nullptr),
              kZ3ErrNotSupported);
    // A set with a null data object is refused before its params are looked at.
    EXPECT_EQ(kTM_Service_HVAC(&device, kSet, params.get(), nullptr, nullptr), kZ3ErrMissingArg);
}

TEST_F(HvacService, AllInOneWritesPerEndpointAndDefersOnOff)
{
    Place(kTest_Device("airConditioning", kAio, kIeee, kShort), Twin("hvac-aio"));
    // This builds the write frame text for short address 3c4d, endpoint `ep` and `cluster`. The
    // record string follows in lowercase hex.
    auto write = [](int ep, const char *cluster, const char *record) {
        return std::string("<zvsper-dWriteAttrReq>{3c4d:0") + std::to_string(ep) + ":" + cluster + ":01:0000:" + record +
               "}";
    };
    // Per-endpoint keys become attribute writes on that endpoint. WorkMode_1 9 is written and fed
    // as 0xFF, and Temperature_2 -5 as 0xFE0C (-500 hundredths). A refused write (0x87) returns
    // kZ3ErrStatus and feeds nothing. PowerSwitch_2 goes out as a cluster command, not a write.
    // Null params succeed without sending anything.
    const ServiceCase cases[] = {
        {kSet, R"({"WorkMode_1":9})", Confirm(), kZ3Ok, 0, 0, "{}", {"feed 1/0201/001C/20=FF"},
         {write(1, "0201", "0004001c20ff")}},
        {kSet, R"({"Temperature_2":-5,"WindSpeed_3":2,"TimingOffTime_3":"01:30"})", Confirm(), kZ3Ok, 0, 0, "{}",
         {"feed 2/0201/0012/29=FE0C", "feed 3/0202/0000/20=02", "feed 3/FCC0/1002/20=0F"},
         {write(2, "0201", "0005001229fe0c"), write(3, "0202", "000400002002"), write(3, "fcc0", "00041002200f")}},
        {kSet, R"({"WorkMode_3":0})", Refuse(0x87), kZ3ErrStatus, 0, 0, "{}", {},
         {write(3, "fcc0", "00041006200a")}},
        {kSet, R"({"PowerSwitch_2":1})", Confirm(), kZ3Ok, 1, 200, "{}", {"confirmed 2/0006/0000/10=01"},
         {"<zvsper-dClusterCmdReq>{3c4d:02:0006:0000:00:01:01:0000:00}"}},
        {kSet, nullptr, Confirm(), kZ3Ok, 0, 0, "{}", {}, {}},
        {kSet, R"({"Temperature_1":400})", Confirm(), kZ3ErrInvalidArg, 0, 0, "{}", {}, {}},
    };
    RunServiceCases(cases, kTM_Service_HVAC);
}

// ---- linkage ----

// The linkage's environment: the deferred actions kept for the test to run, groups and
// devices from the test's tables, every frame sent to the simulator.
std::vector<std::function<void()>> gDeferred;
// Each inner vector is one multi-control group of (ieee, endpoint) members.
std::vector<std::vector<TmLinkMember>> gGroups;
// These are the devices the linkage can look up by ieee. Report() also updates these entries'
// caches in place.
std::vector<LogicDevice>           gListed;
// Every confirmation fed through the feed hook, as record text.
std::vector<std::string>           gFed;

// The action is kept instead of run, so the test decides when the linkage runs.
int32_t KeepDeferred(std::function<void()> action)
{
    gDeferred.push_back(std::move(action));
    return 0;
}
// Each entry of the batch is recorded, up to entry_count.
int32_t RecordFeed(const AttrBatch &batch)
{
    for (uint8_t i = 0; i < batch.entry_count; ++i)
        gFed.push_back(kTest_RecordText(batch.entries[i]));
    return 0;
}
// Every group containing (ieee, ep) is appended whole, the caller included. A member of two groups
// gets both groups, so duplicates are possible.
int32_t GroupMembers(uint64_t ieee, uint8_t ep, std::vector<TmLinkMember> &out)
{
    for (const auto &group : gGroups)
    {
        bool in = false;
        for (const TmLinkMember &m : group)
            in = in || (m.ieee_addr == ieee && m.endpoint == ep);
        if (in)
            out.insert(out.end(), group.begin(), group.end());
    }
    return 0;
}
// The first listed device with that ieee is copied out. kZ3ErrNotFound is returned when none
// matches.
int32_t FindListed(uint64_t ieee, LogicDevice *out)
{
    for (const LogicDevice &d : gListed)
    {
        if (d.ieee_addr == ieee)
        {
            *out = d;
            return 0;
        }
    }
    return kZ3ErrNotFound;
}

constexpr uint64_t kPanelA = 0x00158D00000000A1ULL, kPanelB = 0x00158D00000000B2ULL, kPanelC = 0x00158D00000000C3ULL;

class HvacLinkage : public ModelServiceTest
{
protected:
    // The globals are cleared and the linkage reset so that no group, device or pending action
    // carries over from an earlier test.
    void SetUp() override
    {
        ModelServiceTest::SetUp();
        gDeferred.clear();
        gGroups.clear();
        gListed.clear();
        gFed.clear();
        kTM_HvacLinkReset();
        // Deferred actions are kept for RunDeferred, and every feed is recorded into gFed.
        kTM_SetHooks({RecordFeed, nullptr, nullptr, KeepDeferred});
        kTM_SetHvacLinkHooks({GroupMembers, FindListed});
    }
    void TearDown() override
    {
        // The link hooks are cleared before the base teardown, so later tests never call into this
        // fixture's globals.
        kTM_SetHvacLinkHooks({});
        ModelServiceTest::TearDown();
    }
    // A listed panel with its twin in the simulator.
    void List(uint64_t ieee, uint16_t short_addr, uint32_t pid, const char *family)
    {
        // The cached copy lives in gListed, and the simulator twin gets the same ieee and short
        // address.
        gListed.push_back(kTest_Device("airConditioning", pid, ieee, short_addr));
        zcbsim::SimDevice twin = Twin(family);
        twin.ieee              = ieee;
        twin.short_addr        = short_addr;
        sim_.AddDevice(std::move(twin));
    }
    // A report on the listed panel `index`: slot 1's result. Nothing may be sent from
    // slot 1 itself.
    int32_t Report(size_t index, AttrRecord record)
    {
        SnapshotRef   out{};
        // The record is applied to the gListed entry itself, so a later FindListed sees its cache.
        const int32_t rc = kTM_AttrUpdate_HVAC(&gListed[index], &record, &out);
        kWorker_RunUntilIdle(2000);
        EXPECT_TRUE(Sent().empty()) << "slot 1 sent to a device";
        return rc;
    }
    // Runs what was deferred; the frames it sent, TTS shown as "short opcode payload".
    std::vector<std::string> RunDeferred()
    {
        std::vector<std::function<void()>> actions;
        // Swapping leaves any action queued while these run for the next call.
        actions.swap(gDeferred);
        for (auto &action : actions)
            action();
        kWorker_RunUntilIdle(2000);
        std::vector<std::string> out;
        for (const std::string &frame : Sent())
            out.push_back(frame.substr(frame.find('{') + 1, 4) + " " + kTest_TtsText(frame));
        return out;
    }
};

// Mode 4 from A (type 0x30) sets B with 0101 02; B is a short panel, so no number is sent. The
// confirmation is fed as type 0x20 value 04. When B then reports that same 04, nothing is
// deferred. B's own change to 3 sets A with sequence 0x0011 and 01.
TEST_F(HvacLinkage, TwoPanelsOnEndpointOneFollowEachOtherWithoutEcho)
{
    List(kPanelA, 0x0a01, kSeq4, "generic");
    List(kPanelB, 0x0b02, kShort4, "generic");
    List(kPanelC, 0x0c03, kSeq4, "generic");
    // A's endpoint 2 shares the group: the reporting device itself is never set.
    gGroups = {{{kPanelA, 1}, {kPanelB, 1}, {kPanelA, 2}}};
    kTM_HvacSetSequence(0x10);

    EXPECT_EQ(Report(0, kTest_Record(1, 0x0201, 0x001C, 0x30, {4})), 3);
    ASSERT_EQ(gDeferred.size(), 1u);
    EXPECT_EQ(RunDeferred(), (std::vector<std::string>{"0b02 0101 02"}));
    ASSERT_EQ(gFed, (std::vector<std::string>{"1/0201/001C/20=04"}));

    // B's confirmation comes back into its cache: that change is the linkage's own and
    // goes no further.
    EXPECT_EQ(Report(1, kTest_Record(1, 0x0201, 0x001C, 0x20, {4})), 3);
    EXPECT_TRUE(gDeferred.empty());
    // B's own later change links back to A.
    EXPECT_EQ(Report(1, kTest_Record(1, 0x0201, 0x001C, 0x20, {3})), 3);
    EXPECT_EQ(RunDeferred(), (std::vector<std::string>{"0a01 0101 001101"}));

    // The room temperature and non-members are not carried.
    EXPECT_EQ(Report(0, kTest_Record(1, 0x0201, 0x0000, 0x29, {0x09, 0x60})), 3);
    EXPECT_TRUE(RunDeferred().empty());
    EXPECT_EQ(Report(2, kTest_Record(1, 0x0201, 0x001C, 0x30, {3})), 3);
    EXPECT_TRUE(RunDeferred().empty());
}

// Mode 3 from A becomes a WorkMode write to the all-in-one's endpoint 2 and a 0101 package to the
// fan panel. The write takes no sequence number, so the fan package still carries 0000.
TEST_F(HvacLinkage, AllInOneAndSeqFanAreNotLinkedToEachOther)
{
    List(kPanelA, 0x0a01, kSeq4, "generic");
    List(kPanelB, 0x0b02, kAio, "hvac-aio");
    List(kPanelC, 0x0c03, kSeqFan, "generic");
    gGroups = {{{kPanelA, 1}, {kPanelB, 2}, {kPanelC, 1}}};

    // From a four-mode panel: WorkMode_2 on the all-in-one, WorkMode on the fan panel.
    kTM_HvacSetSequence(0);
    EXPECT_EQ(Report(0, kTest_Record(1, 0x0201, 0x001C, 0x30, {3})), 3);
    EXPECT_EQ(RunDeferred(),
              (std::vector<std::string>{"0b02 ? <zvsper-dWriteAttrReq>{0b02:02:0201:01:0000:0004001c2002}",
                                        "0c03 0101 000001"}));
    // From the all-in-one: the fan panel is skipped, the four-mode panel is set.
    gFed.clear();
    EXPECT_EQ(Report(1, kTest_Record(2, 0x0201, 0x0012, 0x29, {0x08, 0x98})), 3);
    // The all-in-one's set point 0x0898 (2200 hundredths) reaches A as 0x00DC (220 tenths), with
    // sequence 0001. The fan panel is skipped.
    EXPECT_EQ(RunDeferred(), (std::vector<std::string>{"0a01 0102 000100DC"}));
}

// A member's write answer that is withheld holds up only the deferred worker: slot 1
// returns at once (the report of another device is handled meanwhile).
TEST_F(HvacLinkage, SlotOneNeverWaitsForAMember)
{
    List(kPanelA, 0x0a01, kSeq4, "generic");
    List(kPanelB, 0x0b02, kAio, "hvac-aio");
    List(kPanelC, 0x0c03, kSeq4, "generic");
    gGroups = {{{kPanelA, 1}, {kPanelB, 1}}};
    // B never answers a write, so the deferred write to it stays pending.
    sim_.UpdateDevice(kPanelB, [](zcbsim::SimDevice &d) {
        zcbsim::SimAnswerRule rule;
        rule.silent = true;
        d.rules[kZcbMsg_dWriteAttrReq] = rule;
    });
    // 0x0992 is the set point 24.5. The report is deferred toward B, and slot 1 has still sent
    // nothing.
    EXPECT_EQ(Report(0, kTest_Record(1, 0x0201, 0x0012, 0x29, {0x09, 0x92})), 3);
    EXPECT_EQ(gDeferred.size(), 1u);
    // Another device's report, handled while the linkage has not run.
    EXPECT_EQ(Report(2, kTest_Record(1, 0x0006, 0x0000, 0x10, {1})), 3);
    // C's report went into C's cache while A's linkage was still pending.
    EXPECT_EQ(PropText(gListed[2]), R"({"1":{"PowerSwitch":1}})");
}

// ---- the whole system: linkage on the deferred worker ----

class HvacSystem : public devtest::ModelSystemTest
{
};

// A member's write that is never answered keeps only the deferred worker waiting (a
// second at most): meanwhile another device's report goes through the device list
// and into its cache at once.
TEST_F(HvacSystem, WithheldMemberWriteDoesNotHoldUpOtherReports)
{
    Join(kPanelA, 0x0a01, "airConditioning", kSeq4, Twin("generic"));
    // The all-in-one's twin never answers attribute writes.
    Join(kPanelB, 0x0b02, "airConditioning", kAio, Twin("hvac-aio", [](zcbsim::SimDevice &d) {
             d.rules[kZcbMsg_dWriteAttrReq].silent = true;
         }));
    Join(kPanelC, 0x0c03, "airConditioning", kSeq4, Twin("generic"));
    // The group links A's endpoint 1 with B's endpoint 1 and is saved through the database, so the
    // system's own group lookup finds it.
    MulticRecord group;
    snprintf(group.multic_id, sizeof group.multic_id, "%s", "climate");
    group.members[0] = {kPanelA, 1, 1, 1};
    group.members[1] = {kPanelB, 1, 1, 0};
    ASSERT_EQ(kZDB_SaveMultic(&group), kZ3Ok);
    Settle();
    sim_.ClearReceived();

    // A reports set point 0x0992, and the system defers linkage toward B.
    devtest::SendAttrReport(sim_, 0x0a01, 1, 0x0201, devtest::Report(0x0012, 0x29, {0x09, 0x92}), 1);
    // This waits until the write to B's endpoint 1 has reached the simulator; B will never answer
    // it.
    ASSERT_TRUE(kWorker_RunUntil(
        [&] {
            for (const auto &frame : sim_.Received())
            {
                if (frame.tag == "<zvsper-dWriteAttrReq>" && frame.payload.rfind("0b02:01:0201:", 0) == 0)
                    return true;
            }
            return false;
        },
        1000))
        << "the set point is written to the all-in-one's endpoint 1";
    const uint64_t reported = kClock_NowMs();
    // C's report comes while the write to B is still unanswered.
    devtest::SendAttrReport(sim_, 0x0c03, 1, 0x0006, devtest::Report(0x0000, 0x10, {1}), 2);
    ASSERT_TRUE(kWorker_RunUntil([&] { return Prop(kPanelC).find("PowerSwitch") != std::string::npos; }, 2000));
    // C's cache must be updated within 100 ms of its report, which is well before the deferred
    // write to B times out.
    EXPECT_LT(kClock_NowMs() - reported, 100u);
    // A's own report was cached as 24.5 (2450 hundredths).
    EXPECT_NE(Prop(kPanelA).find(R"("Temperature":24.5)"), std::string::npos);
}

} // namespace
