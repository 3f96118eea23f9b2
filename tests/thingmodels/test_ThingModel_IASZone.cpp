// The IAS zone sensors: zone status to each class's property with the tamper latch and
// the momentary reset, the battery rules, every class's private status message (with
// the truncation sweep), and the alarm module's service over the simulated
// coprocessor.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "runtime/Result.hpp"
#include "support/ModelServiceKit.hpp"
#include "support/ModelTestSystem.hpp"
#include "support/ThingModelKit.hpp"
#include "thingmodels/ThingModel_IASZone.hpp"

using namespace devtest;

// Tests how IAS zone sensor models turn zone status and battery records into each product class's
// properties, how each class reads its private status message into fed attribute lines and a
// snapshot, and how the alarm module's service sends frames and reads answers over the simulated
// coprocessor. Each table step gives a record, the expected result and the whole expected property
// text after it, so every step depends on the state the earlier steps left on the same device.
// Service tests rely on a fixture that places a device and twin first, and system tests join
// simulated sensors through the interview. The last test feeds every corpus file to
// RunSensorsInput and expects 0 from each.
int RunSensorsInput(const uint8_t *data, size_t size); // fuzz/fuzz_sensors.cpp

namespace {

constexpr uint64_t kIeee  = 0x00158D0000A1B2C3ULL;
constexpr uint16_t kShort = 0x5e6f;
// A product id in no class: attribute updates still set tamper, battery and no-disturb, while its
// private message gives kZ3ErrOtherProduct and feeds nothing.
constexpr uint32_t kOutsideEveryClass = 10599;

// Endpoint 1, cluster 0x0500, attribute 0x0002, high byte first, so Zone(0x0005) gives {0x00,
// 0x05}.
AttrRecord Zone(uint16_t status)
{
    return kTest_Record(1, 0x0500, 0x0002, 0x19, {static_cast<uint8_t>(status >> 8), static_cast<uint8_t>(status)});
}
// Voltage and Percent build one-byte records for attributes 0x0020 and 0x0021 of cluster 0x0001;
// the expectations halve a percentage, so Percent(150) becomes Battery 75.
AttrRecord Voltage(uint8_t v) { return kTest_Record(1, 0x0001, 0x0020, 0x20, {v}); }
AttrRecord Percent(uint8_t v) { return kTest_Record(1, 0x0001, 0x0021, 0x20, {v}); }

TEST(IASZoneTable, EachClassWritesItsPropertyFromItsBit)
{
    struct ClassCase
    {
        uint32_t    pid;
        const char *property;
        uint16_t    alarm; // the status whose bit is the class's
        uint16_t    other; // the other alarm bit: the property goes back to 0
        int32_t     back;  // ...posted, unless the record's reset already ended the moment
    };
    // Only the SOS and motion rows expect kZ3Ok on the second step; every other class posts the
    // return to 0.
    const ClassCase classes[] = {
        {10511, "SosState", 0x0002, 0x0001, kZ3Ok},
        {10514, "SosState", 0x0002, 0x0001, kZ3Ok},
        {10521, "MotionAlarmState", 0x0001, 0x0002, kZ3Ok},
        {10501, "WaterSensorState", 0x0001, 0x0002, kZ3PropertyChanged},
        {10531, "GasSensorState", 0x0001, 0x0002, kZ3PropertyChanged},
        {10541, "SmokeSensorState", 0x0001, 0x0002, kZ3PropertyChanged},
        {10551, "ContactState", 0x0001, 0x0002, kZ3PropertyChanged},
        {10561, "AlarmState", 0x0001, 0x0002, kZ3PropertyChanged},
    };
    // Each class gets a fresh device, so no property carries from one row into the next.
    for (const ClassCase &c : classes)
    {
        LogicDevice       device = kTest_Device("IASsensor", c.pid);
        // The whole expected text, e.g. {"1":{"ContactState":1}} for the contact row; steps holds
        // c_str pointers into on and off, which live until the end of the iteration.
        const std::string on     = std::string(R"({"1":{")") + c.property + R"(":1}})";
        const std::string off    = std::string(R"({"1":{")") + c.property + R"(":0}})";
        const AttrCase    steps[] = {
            {Zone(c.alarm), kZ3PropertyChanged, on.c_str()},
            {Zone(c.other), c.back, off.c_str()},
        };
        SCOPED_TRACE(c.property);
        kTest_RunAttrCases(kTM_AttrUpdate_IASZone, device, steps);
    }
}

TEST(IASZoneTable, TamperLatchesAndIsPostedOnItsOwn)
{
    LogicDevice    water   = kTest_Device("IASsensor", 10501);
    // After the tamper bit is set, DismantleState stays 1 even when a later status clears that
    // bit, and a repeat of 0x0004 changes nothing, so it returns kZ3Ok.
    const AttrCase steps[] = {
        {Zone(0x0000), kZ3PropertyChanged, R"({"1":{"WaterSensorState":0}})"},
        // the tamper bit alone changed: the CCU must hear of it
        {Zone(0x0004), kZ3PropertyChanged, R"({"1":{"WaterSensorState":0,"DismantleState":1}})"},
        {Zone(0x0005), kZ3PropertyChanged, R"({"1":{"WaterSensorState":1,"DismantleState":1}})"},
        {Zone(0x0000), kZ3PropertyChanged, R"({"1":{"WaterSensorState":0,"DismantleState":1}})"}, // latched
        {Zone(0x0004), kZ3Ok, R"({"1":{"WaterSensorState":0,"DismantleState":1}})"},
        // a status of one byte carries no flags byte: nothing is read from it
        {kTest_Record(1, 0x0500, 0x0002, 0x18, {0x01}), kZ3Ok, R"({"1":{"WaterSensorState":0,"DismantleState":1}})"},
    };
    kTest_RunAttrCases(kTM_AttrUpdate_IASZone, water, steps);

    // A product outside every class keeps the tamper latch, battery and no-disturb mode.
    LogicDevice    stranger = kTest_Device("IASsensor", kOutsideEveryClass);
    // Zone(0x0007) sets only DismantleState here, since no class bit maps to a property;
    // Percent(40) is halved to 20.
    const AttrCase others[] = {
        {Zone(0x0007), kZ3PropertyChanged, R"({"1":{"DismantleState":1}})"},
        {Percent(40), kZ3PropertyChanged, R"({"1":{"DismantleState":1,"Battery":20}})"},
        {kTest_Record(1, 0xFCC0, 0x100C, 0x20, {1}), kZ3PropertyChanged,
         R"({"1":{"DismantleState":1,"Battery":20,"NoDisturbMode":1}})"},
    };
    kTest_RunAttrCases(kTM_AttrUpdate_IASZone, stranger, others);
}

TEST(IASZoneTable, MomentaryAlarmsEndWithTheNextRecord)
{
    LogicDevice    sos     = kTest_Device("IASsensor", 10511);
    // Voltage(30) ends the SOS alarm without posting, and the following Zone(0x0002) posts the
    // alarm again as a new change.
    const AttrCase steps[] = {
        {Zone(0x0002), kZ3PropertyChanged, R"({"1":{"SosState":1}})"},
        // any record ends the moment; the end alone is not posted
        {Voltage(30), kZ3Ok, R"({"1":{"SosState":0}})"},
        {Zone(0x0002), kZ3PropertyChanged, R"({"1":{"SosState":1}})"},
    };
    kTest_RunAttrCases(kTM_AttrUpdate_IASZone, sos, steps);

    LogicDevice    motion  = kTest_Device("IASsensor", 10522);
    // Percent(200) both ends the motion alarm and gives Battery 100; that step posts because the
    // battery changed.
    const AttrCase moves[] = {
        {Zone(0x0001), kZ3PropertyChanged, R"({"1":{"MotionAlarmState":1}})"},
        {Percent(200), kZ3PropertyChanged, R"({"1":{"MotionAlarmState":0,"Battery":100}})"},
        {Zone(0x0001), kZ3PropertyChanged, R"({"1":{"MotionAlarmState":1,"Battery":100}})"},
        {Zone(0x0001), kZ3PropertyChanged, R"({"1":{"MotionAlarmState":1,"Battery":100}})"}, // reset, then set again
    };
    kTest_RunAttrCases(kTM_AttrUpdate_IASZone, motion, moves);
}

TEST(IASZoneTable, BatteryRules)
{
    // Voltage products: the voltage stands for a percentage; every taken report posts.
    LogicDevice    motion  = kTest_Device("IASsensor", 10521);
    // The voltages 27 to 31 give 1, 33, 66.5, 100 and 100 by the expectations, and Percent(201) is
    // refused, so Battery stays 75 with kZ3Ok.
    const AttrCase steps[] = {
        {Voltage(29), kZ3PropertyChanged, R"({"1":{"MotionAlarmState":0,"Battery":66.5}})"},
        {Voltage(27), kZ3PropertyChanged, R"({"1":{"MotionAlarmState":0,"Battery":1}})"},
        {Voltage(28), kZ3PropertyChanged, R"({"1":{"MotionAlarmState":0,"Battery":33}})"},
        {Voltage(30), kZ3PropertyChanged, R"({"1":{"MotionAlarmState":0,"Battery":100}})"},
        {Voltage(31), kZ3PropertyChanged, R"({"1":{"MotionAlarmState":0,"Battery":100}})"},
        {Percent(150), kZ3PropertyChanged, R"({"1":{"MotionAlarmState":0,"Battery":75}})"},
        {Percent(150), kZ3PropertyChanged, R"({"1":{"MotionAlarmState":0,"Battery":75}})"}, // same: posted
        {Percent(201), kZ3Ok, R"({"1":{"MotionAlarmState":0,"Battery":75}})"},              // no percentage
    };
    kTest_RunAttrCases(kTM_AttrUpdate_IASZone, motion, steps);

    // Other products ignore a voltage.
    LogicDevice    contact = kTest_Device("IASsensor", 10552);
    // Product 10552 leaves the properties at {"1":{}} on a voltage, but Percent(3) still gives
    // 1.5.
    const AttrCase ignored[] = {
        {Voltage(29), kZ3Ok, R"({"1":{}})"},
        {Percent(3), kZ3PropertyChanged, R"({"1":{"Battery":1.5}})"},
    };
    kTest_RunAttrCases(kTM_AttrUpdate_IASZone, contact, ignored);
}

TEST(IASZoneTable, SceneActionsAreUnsupported)
{
    const SceneCase cases[] = {{10501, "WaterSensorState", "1", 0xFFFF, 0}, {0, "SosState", "0", 0xFFFF, 0}};
    kTest_RunSceneCases(kTM_SceneAction_IASZone, "IASsensor", 1, cases);
    SceneExtField out;
    // With a null device and null field, the scene action returns kZ3ErrMissingArg instead of the
    // unsupported result of the table rows.
    EXPECT_EQ(kTM_SceneAction_IASZone(nullptr, nullptr, 1, "1", &out), kZ3ErrMissingArg);
}

// ---- slot 3 ----

const std::string kSnap = "snapshot 00158D0000A1B2C3/255";

// Runs the message cases on a fresh device of the given product, with the id in any failure trace.
void RunClass(uint32_t pid, std::span<const OodCase> cases)
{
    SCOPED_TRACE(pid);
    kTest_RunOodCases(kTM_OodMsg_IASZone, kTest_Device("IASsensor", pid), cases);
}

TEST(IASZoneOod, StatusOfEachClass)
{
    const std::string volts = "feed 1/0001/0020/20=1E"; // 3000 mV
    const OodCase sos[] = {
        {"sos", 0x00, {0x00, 0x1E, 0x64, 0x01, 0x01}, 0,
         {volts, "feed 1/0001/0021/20=64", "feed 1/0500/0002/19=0002", kSnap}},
        {"sos no battery", 0x00, {0x00, 0xFF, 0xFF, 0x00, 0x00}, 0, {"feed 1/0500/0002/19=0000", kSnap}},
        {"sos other opcode", 0x07, {0x00}, 0, {kSnap}},
    };
    RunClass(10511, sos);
    // Unlike 10511, product 10514 takes a two-byte voltage and posts no snapshot at all for an
    // opcode other than 0x00.
    const OodCase sos_voltage[] = {
        {"sos voltage", 0x00, {0x00, 0x00, 0x0B, 0xB8, 0x01}, 0, {volts, "feed 1/0500/0002/19=0040", kSnap}},
        {"sos voltage other opcode", 0x07, {0x00}, 0, {}},
    };
    RunClass(10514, sos_voltage);
    const OodCase water[] = {
        {"water", 0x00, {0x00, 0x01, 0x0B, 0xB8, 0x01}, 0, {"feed 1/0500/0002/19=0044", volts, kSnap}},
        // no voltage (0xFFFF) is not 655
        {"water no voltage", 0x00, {0x00, 0x00, 0xFF, 0xFF, 0xFF}, 0, {"feed 1/0500/0002/19=0000", kSnap}},
    };
    RunClass(10501, water);
    // The gas message feeds no attribute: only the snapshot follows.
    const OodCase gas[] = {{"gas", 0x00, {0x00, 0x01, 0x02}, 0, {kSnap}}};
    RunClass(10531, gas);
    // The smoke message carries the voltage low byte first (0xB8, 0x0B) and still yields the 3000
    // mV line; its 0x4B, 75, is doubled into 0x96, 150.
    const OodCase smoke[] = {
        {"smoke", 0x00, {0x00, 0x00, 0x01, 0x01, 0x00, 0xB8, 0x0B, 0x4B, 0x01}, 0,
         {"feed 1/0500/0002/19=0045", volts, "feed 1/0001/0021/20=96", kSnap}},
        // a percentage above 100 doubled would wrap (200 into 144): skipped
        {"smoke battery beyond 100", 0x00, {0x00, 0x00, 0x00, 0x00, 0x01, 0xB8, 0x0B, 0xC8, 0x00}, 0,
         {"feed 1/0500/0002/19=0008", volts, kSnap}},
    };
    RunClass(10541, smoke);
    const OodCase motion[] = {
        {"motion", 0x00, {0x00, 0x01, 0x0B, 0xB8, 0x01, 0x50}, 0,
         {"feed 1/0500/0002/19=0004", volts, "feed 1/FCC0/100C/20=01", "feed 1/0001/0021/20=50", kSnap}},
    };
    RunClass(10522, motion);
    // A state byte of 0x07 feeds no zone line, while the voltage is still fed.
    const OodCase contact[] = {
        {"contact", 0x00, {0x00, 0x01, 0x0B, 0xB8}, 0, {"feed 1/0500/0002/19=0001", volts, kSnap}},
        {"contact odd state", 0x00, {0x00, 0x07, 0x0B, 0xB8}, 0, {volts, kSnap}},
    };
    RunClass(10551, contact);
    const OodCase module[] = {
        {"alarm module", 0x00, {0x00, 0x01, 0x00, 0x01}, 0, {"feed 1/0500/0002/19=0001", "feed 1/FCC0/0010/20=01", kSnap}},
        {"alarm module refresh", 0xCD, {}, 0, {kSnap}},
    };
    RunClass(10561, module);
    // Any opcode, refresh included, gives kZ3ErrOtherProduct and neither feeds lines nor posts a
    // snapshot.
    const OodCase stranger[] = {
        {"status", 0x00, {0x00, 0x01, 0x0B, 0xB8}, kZ3ErrOtherProduct, {}},
        {"refresh", 0xCD, {}, kZ3ErrOtherProduct, {}},
        {"other", 0x07, {}, kZ3ErrOtherProduct, {}},
    };
    RunClass(kOutsideEveryClass, stranger);
}

// ---- slot 2: the alarm module ----

class AlarmModuleService : public ModelServiceTest
{
protected:
    // Every test in this fixture starts with alarm module 10561 placed with a water twin.
    void SetUp() override
    {
        ModelServiceTest::SetUp();
        Place(kTest_Device("IASsensor", 10561, kIeee, kShort), Twin("water"));
    }
};

// The frame each Get sends to ask the module for its status.
constexpr const char *kStatusAsk = "<zvsper-dOodCmdReq>{5e6f:ffffffff:01:00:000100}";

TEST_F(AlarmModuleService, ModuleTypeSetAndStatusGet)
{
    const char       *type1 = "<zvsper-dOodCmdReq>{5e6f:ffffffff:01:10:00020101}";
    const char       *type0 = "<zvsper-dOodCmdReq>{5e6f:ffffffff:01:10:00020001}";
    // A confirmed Set records the module type as a "confirmed" line; a silent module still returns
    // kZ3Ok here but stores nothing.
    const ServiceCase cases[] = {
        {kSet, R"({"ModuleType": 1})", OodData({0x00}), kZ3Ok, 1, 200, "{}", {"confirmed 1/FCC0/0010/20=01"}, {type1}},
        {kSet, R"({"ModuleType": 0})", Silent(), kZ3Ok, 1, 203, "{}", {}, {type0}},
        // module type data[1], alarm state data[3], as the module's own report
        {kGet, R"({"identifier":["AlarmState"]})", OodData({0x00, 0x01, 0x00, 0x05}), kZ3Ok, 0, 0,
         R"({"AlarmState":1})", {"feed 1/0500/0002/19=0001", "feed 1/FCC0/0010/20=01"}, {kStatusAsk}},
        {kGet, R"({"identifier":["ModuleType"]})", OodData({0x00, 0x00, 0x01, 0x00}), kZ3Ok, 0, 0,
         R"({"ModuleType":0})", {"feed 1/0500/0002/19=0000", "feed 1/FCC0/0010/20=00"}, {kStatusAsk}},
        // an answer without the state byte, or with no module type, is no answer
        {kGet, R"({"identifier":["ModuleType"]})", OodData({0x00, 0x01, 0x01}), kZ3ErrFieldsMissing, 0, 0, "{}", {},
         {kStatusAsk}},
        {kGet, R"({"identifier":["ModuleType"]})", OodData({0x00, 0x07, 0x01, 0x01}), kZ3ErrFieldsMissing, 0, 0, "{}",
         {}, {kStatusAsk}},
        {kGet, R"({"identifier":["AlarmState"]})", Silent(), kZ3ErrNoAnswer, 0, 0, "{}", {}, {kStatusAsk}},
    };
    RunServiceCases(cases, kTM_Service_IASZone);
}

TEST_F(AlarmModuleService, OtherSensorsHaveNoService)
{
    // Replacing the placed module with product 10501 makes both Set and Get return
    // kZ3ErrOtherProduct and send no frame.
    Place(kTest_Device("IASsensor", 10501, kIeee, kShort), Twin("water"));
    const ServiceCase cases[] = {
        {kSet, R"({"ModuleType": 1})", Confirm(), kZ3ErrOtherProduct, 0, 0, "{}", {}, {}},
        {kGet, R"({"identifier":["AlarmState"]})", Confirm(), kZ3ErrOtherProduct, 0, 0, "{}", {}, {}},
    };
    RunServiceCases(cases, kTM_Service_IASZone);
}

// ---- the simulated sensors on the whole system ----

class IasSystem : public ModelSystemTest
{
};

TEST_F(IasSystem, SmokeSensorReportsAndStatus)
{
    // The interview alone must assign product 10541 and the IASsensor type.
    JoinThroughInterview("smoke", kIeee, kShort);
    DeviceEntry entry;
    ASSERT_EQ(kZDM_FindByIeee(kIeee, &entry), 0);
    EXPECT_EQ(entry.product_id, 10541u);
    EXPECT_STREQ(entry.strPtype, "IASsensor");

    // Status 0x0005 sets both the smoke alarm and the tamper latch in one report.
    ASSERT_EQ(zcbsim::ReportSensorValue(sim_, kIeee, 0x0500, 0x0002, 0x19, {0x00, 0x05}), 0);
    Settle();
    EXPECT_EQ(Prop(kIeee), R"({"1":{"DismantleState":1,"SmokeSensorState":1}})");
    ASSERT_EQ(zcbsim::ReportSensorValue(sim_, kIeee, 0x0500, 0x0002, 0x19, {0x00, 0x00}), 0);
    // Clearing the zone leaves DismantleState latched, and 0x91, 145, is halved to 72.5.
    ASSERT_EQ(zcbsim::ReportSensorValue(sim_, kIeee, 0x0001, 0x0021, 0x20, {0x91}), 0);
    Settle();
    EXPECT_EQ(Prop(kIeee), R"({"1":{"DismantleState":1,"SmokeSensorState":0,"Battery":72.5}})");
    // Its status: the held zone (tamper now clear, the latch stays) and 145 half percent,
    // told as 72 whole: 144.
    ASSERT_EQ(zcbsim::ReportSensorValue(sim_, kIeee, 0x0500, 0x0002, 0x19, {0x00, 0x01}), 0);
    Settle();
    ASSERT_EQ(zcbsim::SendPrivateStatus(sim_, kIeee), 0);
    Settle();
    EXPECT_EQ(Prop(kIeee), R"({"1":{"DismantleState":1,"SmokeSensorState":1,"Battery":72}})");
}

TEST_F(IasSystem, EachClassStatusFromItsSimulatedSensor)
{
    const struct
    {
        const char *family;
        uint16_t    zone;
        const char *prop;
    } cases[] = {
        {"sos", 0x0002, R"({"1":{"SosState":1,"Battery":100}})"},
        {"motion", 0x0004, R"({"1":{"MotionAlarmState":0,"DismantleState":1,"Battery":100,"NoDisturbMode":0}})"},
        {"contact", 0x0001, R"({"1":{"ContactState":1,"Battery":100}})"},
        {"gas", 0x0001, R"({"1":{}})"}, // its status carries nothing: only posted
    };
    for (const auto &c : cases)
    {
        // A fresh system per family, so no earlier property or snapshot is counted again.
        Restart();
        JoinThroughInterview(c.family, kIeee, kShort);
        // Rewrites the simulated sensor's stored zone attribute, high byte first, so its private
        // status carries c.zone.
        sim_.UpdateDevice(kIeee, [&](zcbsim::SimDevice &d) {
            for (zcbsim::SimAttribute &a : d.attributes)
            {
                if (a.cluster == 0x0500 && a.attribute == 0x0002)
                    a.value = {static_cast<uint8_t>(c.zone >> 8), static_cast<uint8_t>(c.zone)};
            }
        });
        ASSERT_EQ(zcbsim::SendPrivateStatus(sim_, kIeee), 0) << c.family;
        Settle();
        EXPECT_EQ(Prop(kIeee), c.prop) << c.family;
        // Each status message must post exactly one snapshot with id 255, even when it changes no
        // property, as for gas.
        const std::vector<int> posted = Snapshots();
        EXPECT_EQ(std::count(posted.begin(), posted.end(), 255), 1) << c.family;
    }
}

// ---- the fuzz corpus: what sensors and sirens send, every input replayed ----

TEST(SensorsFuzzCorpus, ReplaysEveryInput)
{
    size_t files = 0;
    // The corpus directory comes from the Z3_SENSORS_CORPUS definition; each file is read whole as
    // binary bytes.
    for (const auto &entry : std::filesystem::directory_iterator(Z3_SENSORS_CORPUS))
    {
        std::ifstream        in(entry.path(), std::ios::binary);
        std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(RunSensorsInput(bytes.data(), bytes.size()), 0) << entry.path();
        ++files;
    }
    // Requiring at least 20 files makes an empty or wrong directory fail here instead of passing
    // with nothing replayed.
    EXPECT_GE(files, 20u);
}

} // namespace
