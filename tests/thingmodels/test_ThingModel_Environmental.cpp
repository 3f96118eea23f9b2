// The environment sensors: the attribute map (signed temperatures, the illuminance
// logarithm, single floats and the uint16 form of a concentration, values that are no
// number), and the three classes' private status messages with the lux and float
// encoding.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "runtime/Result.hpp"
#include "runtime/Json.hpp"
#include "support/ModelTestSystem.hpp"
#include "support/TestSupport.hpp"
#include "support/ThingModelKit.hpp"
#include "thingmodels/ThingModel_Environmental.hpp"
#include "zigbee/Attributes.hpp"
#include "zigbee/PrivateCluster.hpp"

using namespace devtest;

namespace {

constexpr uint32_t kLevel = 10571;
constexpr uint32_t kLux   = 10572;
constexpr uint32_t kAir   = 10581;

AttrRecord Single(uint16_t cluster, float value)
{
    uint32_t bits = 0;
    // Copies the float's bit pattern into an integer and emits it most significant byte first, so
    // 100.0f becomes 42 C8 00 00, the same bytes the status test at the end feeds back as PM2.5.
    memcpy(&bits, &value, sizeof bits);
    return kTest_Record(1, cluster, 0x0000, 0x39,
                        {static_cast<uint8_t>(bits >> 24), static_cast<uint8_t>(bits >> 16),
                         static_cast<uint8_t>(bits >> 8), static_cast<uint8_t>(bits)});
}

TEST(EnvironmentalTable, MeasurementsToProperties)
{
    // Every case runs on this one device in order, so each expected JSON holds all properties
    // stored so far; the middle number is 3 where a property changes and 0 where nothing changes.
    LogicDevice    device  = kTest_Device("Environmental", kAir);
    const AttrCase steps[] = {
        {kTest_Record(1, 0x0402, 0x0000, 0x29, {0xFF, 0x38}), 3, R"({"1":{"Temperature":-2}})"},
        {kTest_Record(1, 0x0402, 0x0000, 0x29, {0xFF, 0x38}), 0, R"({"1":{"Temperature":-2}})"},
        {kTest_Record(1, 0x0402, 0x0000, 0x29, {0x80, 0x00}), 0, R"({"1":{"Temperature":-2}})"}, // no value
        {kTest_Record(1, 0x0405, 0x0000, 0x21, {0x17, 0x70}), 3, R"({"1":{"Temperature":-2,"Humidity":60}})"},
        {kTest_Record(1, 0x0405, 0x0000, 0x21, {0xFF, 0xFF}), 0, R"({"1":{"Temperature":-2,"Humidity":60}})"},
        {kTest_Record(1, 0x0400, 0x0000, 0x21, {0x00, 0x01}), 3,
         R"({"1":{"Temperature":-2,"Humidity":60,"Illuminance":1}})"},
        {kTest_Record(1, 0x0400, 0x0000, 0x21, {0x27, 0x11}), 3, // raw 10001
         R"({"1":{"Temperature":-2,"Humidity":60,"Illuminance":10}})"},
        {kTest_Record(1, 0x0400, 0x0000, 0x21, {0xFF, 0xFF}), 0,
         R"({"1":{"Temperature":-2,"Humidity":60,"Illuminance":10}})"},
        {kTest_Record(1, 0x0400, 0x0000, 0x21, {0x00, 0x00}), 3,
         R"({"1":{"Temperature":-2,"Humidity":60,"Illuminance":0}})"},
        {kTest_Record(1, 0x0001, 0x0021, 0x20, {0x85}), 3,
         R"({"1":{"Temperature":-2,"Humidity":60,"Illuminance":0,"Battery":66.5}})"},
        {kTest_Record(1, 0x0001, 0x0021, 0x20, {0xC9}), 0, // no percentage
         R"({"1":{"Temperature":-2,"Humidity":60,"Illuminance":0,"Battery":66.5}})"},
        {kTest_Record(1, 0xFCC0, 0x0001, 0x20, {4}), 3,
         R"({"1":{"Temperature":-2,"Humidity":60,"Illuminance":0,"Battery":66.5,"IlluminanceLevel":4}})"},
    };
    kTest_RunAttrCases(kTM_AttrUpdate_Environmental, device, steps);
}

TEST(EnvironmentalTable, ConcentrationsFromFloatsAndTheirUint16Form)
{
    const float nan  = std::numeric_limits<float>::quiet_NaN();
    const float inf  = std::numeric_limits<float>::infinity();
    LogicDevice device = kTest_Device("Environmental", kAir);
    const AttrCase steps[] = {
        {kTest_Record(1, 0x042A, 0x0000, 0x21, {0x00, 0x23}), 3, R"({"1":{"PM2.5":35}})"},
        {Single(0x040D, 412.5f), 3, R"({"1":{"PM2.5":35,"CO2":412.5}})"},
        {Single(0x040D, 412.9f), 0, R"({"1":{"PM2.5":35,"CO2":412.5}})"}, // compared as integers
        {Single(0x042B, 0.0125f), 3, R"({"1":{"PM2.5":35,"CO2":412.5,"HCHO":0.012500000186264515}})"},
        {Single(0xFE01, 0.5f), 3, R"({"1":{"PM2.5":35,"CO2":412.5,"HCHO":0.012500000186264515,"Pollution":0.5}})"},
    };
    kTest_RunAttrCases(kTM_AttrUpdate_Environmental, device, steps);

    // Values that are no concentration change nothing: not a number, infinite, the
    // sensors' 65535, beyond it, negative.
    const std::string before = R"({"1":{"PM2.5":35,"CO2":412.5,"HCHO":0.012500000186264515,"Pollution":0.5}})";
    // For each of the four concentration clusters: eight float forms of no concentration plus the
    // uint16 0xFFFF, each expected to return kZ3Ok and leave the JSON as before.
    std::vector<AttrCase> refused;
    for (uint16_t cluster : {0x040D, 0x042A, 0x042B, 0xFE01})
    {
        for (float bad : {nan, -nan, inf, -inf, 65535.0f, 65535.5f, 1e30f, -3.0f})
            refused.push_back({Single(cluster, bad), kZ3Ok, before.c_str()});
        refused.push_back({kTest_Record(1, cluster, 0x0000, 0x21, {0xFF, 0xFF}), kZ3Ok, before.c_str()});
    }
    kTest_RunAttrCases(kTM_AttrUpdate_Environmental, device, refused);
}

TEST(EnvironmentalTable, LuxToMeasuredValue)
{
    const struct
    {
        uint16_t lux;
        uint16_t measured;
    } cases[] = {{0, 0}, {1, 1}, {10, 10001}, {100, 20001}, {65535, 48165}};
    for (const auto &c : cases)
        EXPECT_EQ(kTM_LuxToMeasured(c.lux), c.measured) << c.lux;
}

TEST(EnvironmentalTable, ServiceAndSceneTakeNothing)
{
    LogicDevice device = kTest_Device("Environmental", kAir);
    JsonPtr     reply(cJSON_CreateObject());
    // property.set and an unknown service name both return kZ3Ok and add nothing to the reply; a
    // null service name or a null reply returns kZ3ErrMissingArg.
    EXPECT_EQ(kTM_Service_Environmental(&device, "thing.service.property.set", nullptr, reply.get(), nullptr), kZ3Ok);
    EXPECT_EQ(kTM_Service_Environmental(&device, "thing.service.x", nullptr, reply.get(), nullptr), kZ3Ok);
    EXPECT_EQ(cJSON_GetArraySize(reply.get()), 0);
    EXPECT_EQ(kTM_Service_Environmental(&device, nullptr, nullptr, reply.get(), nullptr), kZ3ErrMissingArg);
    EXPECT_EQ(kTM_Service_Environmental(&device, "thing.service.property.get", nullptr, nullptr, nullptr),
              kZ3ErrMissingArg);
    const SceneCase cases[] = {{kAir, "Temperature", "1", 0xFFFF, 0}};
    // Runs the scene action on one case for Temperature on endpoint 1.
    kTest_RunSceneCases(kTM_SceneAction_Environmental, "Environmental", 1, cases);
}

// Each status message that is handled ends its expected output with this snapshot line, after all
// its feeds.
const std::string kSnap = "snapshot 00158D0000A1B2C3/255";

TEST(EnvironmentalOod, LevelSensor)
{
    // Status layout here: a lead byte, temperature, humidity and raw illuminance (two bytes each),
    // one level byte, a two-byte voltage and a percentage byte; 0x0BB8 (3000) is fed as voltage
    // 0x1E (30) and 0x50 goes to attribute 0x0021 unchanged.
    const OodCase cases[] = {
        // -2.00 degrees (FF38) is a temperature, not an absent one
        {"status", 0x00, {0x00, 0xFF, 0x38, 0x17, 0x70, 0x27, 0x11, 0x03, 0x0B, 0xB8, 0x50}, 0,
         {"feed 1/0402/0000/29=FF38", "feed 1/0405/0000/21=1770", "feed 1/0400/0000/21=2711",
          "feed 1/FCC0/0001/20=03", "feed 1/0001/0020/20=1E", "feed 1/0001/0021/20=50", kSnap}},
        {"status of absent fields", 0x00, {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, 0,
         {kSnap}},
        {"level", 0x01, {0x02}, 0, {"feed 1/FCC0/0001/20=02"}},
        {"no level", 0x01, {0xFF}, 0, {}},
        {"other", 0x05, {0x02}, 0, {}},
    };
    kTest_RunOodCases(kTM_OodMsg_Environmental, kTest_Device("Environmental", kLevel), cases);
}

TEST(EnvironmentalOod, LuxSensor)
{
    const OodCase cases[] = {
        {"status", 0x00, {0x00, 0x09, 0xC4, 0x13, 0x88, 0x00, 0x64}, 0,
         {"feed 1/0402/0000/29=09C4", "feed 1/0405/0000/21=1388", "feed 1/0400/0000/21=4E21", kSnap}},
        {"dark", 0x00, {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00}, 0, {"feed 1/0400/0000/21=0000", kSnap}},
        {"level is not its message", 0x01, {0x02}, 0, {}},
    };
    kTest_RunOodCases(kTM_OodMsg_Environmental, kTest_Device("Environmental", kLux), cases);
}

TEST(EnvironmentalOod, AirQualityFloats)
{
    // All fields start as 0xFF so only the bytes set below are present; humidity (3-4) and bytes
    // 9-12 stay absent.
    std::vector<uint8_t> status(25, 0xFF);
    status[0] = 0x00;
    status[1] = 0x09, status[2] = 0xC4;   // 25.00 degrees
    status[5] = 0x00, status[6] = 0x0A;   // 10 lux
    status[7] = 0x00, status[8] = 0x64;   // PM2.5 100
    status[13] = 0x01, status[14] = 0x90; // CO2 400
    status[15] = 0x00, status[16] = 0xFF; // HCHO 255: a low byte of 0xFF is a value
    status[17] = 0x01, status[18] = 0x00; // no-disturb mode 1
    status[23] = 0x00, status[24] = 0x07; // TVOC 7
    const OodCase cases[] = {
        {"status", 0x00, status, 0,
         {"feed 1/0402/0000/29=09C4", "feed 1/0400/0000/21=2711", "feed 1/042A/0000/39=42C80000",
          "feed 1/040D/0000/39=43C80000", "feed 1/042B/0000/39=437F0000", "feed 1/FE01/0000/39=40E00000",
          "feed 1/FCC0/100C/20=01", kSnap}},
    };
    kTest_RunOodCases(kTM_OodMsg_Environmental, kTest_Device("Environmental", kAir), cases);

    // The float is logged with its bytes, and stored as the number it stands for.
    LogCapture log;
    ModelRecorder recorder;
    LogicDevice device = kTest_Device("Environmental", kAir);
    AttrBatch   batch  = kZSS_NewBatch(device.short_addr);
    // A message is built directly from the same status bytes to check the log line and what the
    // stored value becomes.
    OodMessage  in     = kTest_OodMessage(0x00, 1, status, status.size() + 2);
    ASSERT_EQ(kTM_OodMsg_Environmental(&device, &batch, &in, nullptr), kZ3Ok);
    EXPECT_TRUE(log.Contains("pm2.5 float(100.000000), HEX(42)(c8)(00)(00)"));
    const AttrRecord pm = kTest_Record(1, 0x042A, 0x0000, 0x39, {0x42, 0xC8, 0x00, 0x00});
    // Feeding the logged bytes back as an attribute stores 100, the value the float stands for.
    EXPECT_EQ(kTM_AttrUpdate_Environmental(&device, &pm, nullptr), kZ3PropertyChanged);
    EXPECT_EQ(cJSON_GetObjectItem(cJSON_GetObjectItem(device.prop.get(), "1"), "PM2.5")->valuedouble, 100);
}

// ---- the simulated sensors on the whole system ----

class EnvSystem : public ModelSystemTest
{
};

constexpr uint64_t kIeee  = 0x00158D0000ABCDEFULL;
constexpr uint16_t kShort = 0x4d5e;

// Runs on the simulated sensor: after the interview the device must carry the air-quality product
// id.
TEST_F(EnvSystem, AirQualitySensorReportsAndStatus)
{
    JoinThroughInterview("env-air", kIeee, kShort);
    DeviceEntry entry;
    ASSERT_EQ(kZDM_FindByIeee(kIeee, &entry), 0);
    EXPECT_EQ(entry.product_id, kAir);

    // A negative temperature, and floats that are no number.
    ASSERT_EQ(zcbsim::ReportSensorValue(sim_, kIeee, 0x0402, 0x0000, 0x29, {0xFF, 0x38}), 0);
    // NaN and infinity reports leave no property, while 12.0f is stored as HCHO 12.
    ASSERT_EQ(zcbsim::ReportSensorValue(sim_, kIeee, 0x042A, 0x0000, 0x39, {0x7F, 0xC0, 0x00, 0x00}), 0); // NaN
    ASSERT_EQ(zcbsim::ReportSensorValue(sim_, kIeee, 0x040D, 0x0000, 0x39, {0x7F, 0x80, 0x00, 0x00}), 0); // inf
    ASSERT_EQ(zcbsim::ReportSensorValue(sim_, kIeee, 0x042B, 0x0000, 0x39, {0x41, 0x40, 0x00, 0x00}), 0); // 12
    Settle();
    EXPECT_EQ(Prop(kIeee), R"({"1":{"Temperature":-2,"HCHO":12}})");

    // Its status: -2.00 degrees, 45.50 percent, 100 lux, and the concentrations it has
    // (the NaN and the infinity are none: 0xFFFF, skipped).
    ASSERT_EQ(zcbsim::SendPrivateStatus(sim_, kIeee), 0);
    Settle();
    EXPECT_EQ(Prop(kIeee),
              R"({"1":{"Temperature":-2,"HCHO":12,"Humidity":45.5,"Illuminance":100,"Pollution":7,"NoDisturbMode":0}})");
    const std::vector<int> posted = Snapshots();
    // Exactly one snapshot for endpoint 255 is posted after the status.
    EXPECT_EQ(std::count(posted.begin(), posted.end(), 255), 1);
}

TEST_F(EnvSystem, LuxSensorStatus)
{
    JoinThroughInterview("env-lux", kIeee, kShort);
    ASSERT_EQ(zcbsim::SendPrivateStatus(sim_, kIeee), 0);
    Settle();
    // This sensor's status gives -2.5 degrees, 45.5 percent and 100 lux.
    EXPECT_EQ(Prop(kIeee), R"({"1":{"Temperature":-2.5,"Humidity":45.5,"Illuminance":100}})");
}

} // namespace
