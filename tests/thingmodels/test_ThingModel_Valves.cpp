// The gas and water valves: attribute tables, OOD handling whole and truncated, scene
// actions; their services against the recorder over the simulated valves (the gas
// valve only ever closes; the water valve's power memory through OOD with its own
// expected confirmation).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/Result.hpp"
#include "support/ModelServiceKit.hpp"
#include "support/ThingModelKit.hpp"
#include "thingmodels/ThingModel_GasValve.hpp"
#include "thingmodels/ThingModel_WaterValve.hpp"

namespace {

// Checks the gas and water valve models against fixed tables and runs each table against a single
// LogicDevice, so later attribute and OOD rows build on the properties that earlier rows left.
// Service tests run each case through ModelServiceTest over a placed device and its twin,
// comparing the reply code, the recorded feed lines and the commands sent. The command constants
// are matched verbatim against what the models send.
constexpr uint64_t kIeee  = 0x00158D0000A1B2C3ULL;
constexpr uint16_t kShort = 0x1a2b;
constexpr uint32_t kGas   = 10901;
constexpr uint32_t kWater = 10951;

constexpr const char *kRefresh = "snapshot 00158D0000A1B2C3/255";
constexpr const char *kOff     = "<zvsper-dClusterCmdReq>{1a2b:01:0006:0000:00:01:00:0000:00}";
constexpr const char *kOn      = "<zvsper-dClusterCmdReq>{1a2b:01:0006:0000:00:01:01:0000:00}";

// Every record here comes from endpoint 1 and carries a single value byte.
AttrRecord Record(uint16_t cluster, uint16_t attribute, uint8_t type, uint8_t value)
{
    return kTest_Record(1, cluster, attribute, type, {value});
}

TEST(GasValveModel, OnlyTheNoDisturbModeIsAProperty)
{
    // The expected return is 3 where a record changes the properties and 0 where it leaves them
    // alone. The on/off state is no gas valve property, and NoDisturbMode 2 is out of range, so
    // the earlier 1 stays.
    const AttrCase steps[] = {
        {Record(0x0006, 0x0000, 0x10, 1), 0, R"({"1":{}})"},
        {Record(0xFCC0, 0x100C, 0x20, 1), 3, R"({"1":{"NoDisturbMode":1}})"},
        {Record(0xFCC0, 0x100C, 0x20, 2), 0, R"({"1":{"NoDisturbMode":1}})"},
    };
    LogicDevice device = kTest_Device("gasValve", kGas, kIeee, kShort);
    kTest_RunAttrCases(kTM_AttrUpdate_GasValve, device, steps);

    // Whatever the command byte or payload, the gas valve feeds no attribute and only asks for a
    // refresh snapshot.
    const OodCase ood[] = {
        {"status", 0x00, {0x00, 0x01, 0x01}, kZ3Ok, {kRefresh}},
        {"refresh", 0xCD, {}, kZ3Ok, {kRefresh}},
        {"any other", 0x42, {0x00}, kZ3Ok, {kRefresh}},
    };
    kTest_RunOodCases(kTM_OodMsg_GasValve, device, ood);

    const SceneCase scenes[] = {{kGas, "PowerSwitch", "0", 0xFFFF, 0}, {kGas, "NoDisturbMode", "1", 0xFFFF, 0}};
    kTest_RunSceneCases(kTM_SceneAction_GasValve, "gasValve", 1, scenes);
    SceneExtField out;
    // Endpoint 3 is asked for, yet the scene field comes back for endpoint 1.
    EXPECT_EQ(kTM_SceneAction_GasValve(&device, "PowerSwitch", 3, "0", &out), kZ3Ok);
    EXPECT_EQ(out.endpoint, 1);
    // A missing property name is refused with kZ3ErrMissingArg.
    EXPECT_EQ(kTM_SceneAction_GasValve(&device, nullptr, 3, "0", &out), kZ3ErrMissingArg);
}

class GasValveService : public ModelServiceTest
{
protected:
    void SetUp() override
    {
        ModelServiceTest::SetUp();
        Place(kTest_Device("gasValve", kGas, kIeee, kShort), Twin("gasvalve"));
    }
};

TEST_F(GasValveService, OnlyCloseActs)
{
    const char       *close   = "thing.service.closeGasValve";
    // A close always sends the off command, and the valve's answer picks the code: confirmed gives
    // 200 and feeds the off state, refused gives 999, silent gives 203. Run as a scene, nothing is
    // waited for. Neither a set nor an open sends anything, so the valve is never switched on.
    const ServiceCase cases[] = {
        {close, nullptr, Confirm(), kZ3Ok, 1, 200, "{}", {"confirmed 1/0006/0000/10=00"}, {kOff}},
        {close, nullptr, Refuse(0x01), kZ3Ok, 1, 999, "{}", {}, {kOff}},
        {close, nullptr, Silent(), kZ3Ok, 1, 203, "{}", {}, {kOff}},
        {close, nullptr, Confirm(), kZ3Ok, 0, 0, "{}", {}, {kOff}, false}, // scene execution: nothing waited for
        // nothing opens it: no property maps onto On
        {kSet, R"({"PowerSwitch": 1})", Confirm(), kZ3Ok, 0, 0, "{}", {}, {}},
        {kSet, R"({"PowerSwitch": 0, "NoDisturbMode": 1})", Confirm(), kZ3Ok, 0, 0, "{}", {}, {}},
        {kGet, R"({"identifier":["PowerSwitch"]})", Confirm(), kZ3Ok, 0, 0, "{}", {}, {}},
        {"thing.service.openGasValve", "{}", Confirm(), kZ3Ok, 0, 0, "{}", {}, {}},
    };
    RunServiceCases(cases);
    LogicDevice device = kTest_Device("gasValve", kGas, kIeee, kShort);
    // With every pointer null the service refuses with kZ3ErrMissingArg instead of acting.
    EXPECT_EQ(kTM_Service_GasValve(&device, nullptr, nullptr, nullptr, nullptr), kZ3ErrMissingArg);
}

TEST(WaterValveModel, TableOodAndScenes)
{
    // Unlike the gas valve, the on/off state is a property here. Out-of-range values, 2 for
    // PowerSwitch and 9 for PowerMemory, return 0 and leave the earlier properties in place.
    const AttrCase steps[] = {
        {Record(0x0006, 0x0000, 0x10, 1), 3, R"({"1":{"PowerSwitch":1}})"},
        {Record(0x0006, 0x0000, 0x10, 2), 0, R"({"1":{"PowerSwitch":1}})"},
        {Record(0xFCC0, 0xFFFD, 0x20, 1), 3, R"({"1":{"PowerSwitch":1,"PowerMemory":1}})"},
        {Record(0xFCC0, 0xFFFD, 0x20, 9), 0, R"({"1":{"PowerSwitch":1,"PowerMemory":1}})"},
        {Record(0xFCC0, 0x100C, 0x20, 0), 3, R"({"1":{"PowerSwitch":1,"PowerMemory":1,"NoDisturbMode":0}})"},
    };
    LogicDevice device = kTest_Device("waterValve", kWater, kIeee, kShort);
    kTest_RunAttrCases(kTM_AttrUpdate_WaterValve, device, steps);

    // A status payload of 00 01 00 01 feeds its second byte as on/off, its third as no-disturb and
    // its fourth as power memory, then refreshes. With all of them out of range, only the refresh
    // remains. Command bytes 0xCD and 0xFD forward nothing.
    const OodCase ood[] = {
        {"status", 0x00, {0x00, 0x01, 0x00, 0x01}, kZ3Ok,
         {"feed 1/0006/0000/10=01", "feed 1/FCC0/100C/20=00", "feed 1/FCC0/FFFD/20=01", kRefresh}},
        {"values out of range", 0x00, {0x00, 0x02, 0x05, 0xFF}, kZ3Ok, {kRefresh}},
        {"refresh is not the valve's", 0xCD, {}, kZ3Ok, {}},
        {"other", 0xFD, {0x00, 0x01}, kZ3Ok, {}},
    };
    kTest_RunOodCases(kTM_OodMsg_WaterValve, device, ood);

    const SceneCase scenes[] = {{kWater, "PowerSwitch", "1", 0xFFFF, 0}};
    kTest_RunSceneCases(kTM_SceneAction_WaterValve, "waterValve", 1, scenes);
}

class WaterValveService : public ModelServiceTest
{
protected:
    void SetUp() override
    {
        ModelServiceTest::SetUp();
        Place(kTest_Device("waterValve", kWater, kIeee, kShort), Twin("watervalve"));
    }
};

// Power memory and no-disturb mode go out as OOD command requests, while PowerSwitch reuses the
// cluster commands above.
constexpr const char *kMemory1    = "<zvsper-dOodCmdReq>{1a2b:ffffffff:01:fd:000101}";
constexpr const char *kMemory0    = "<zvsper-dOodCmdReq>{1a2b:ffffffff:01:fd:000100}";
constexpr const char *kNoDisturb1 = "<zvsper-dOodCmdReq>{1a2b:ffffffff:01:fe:000101}";

TEST_F(WaterValveService, PowerMemoryThroughOodWithItsOwnConfirmation)
{
    // Several properties go out in a fixed order (PowerSwitch, PowerMemory, NoDisturbMode)
    // whatever order the request lists them in. A single invalid value refuses the whole set
    // before anything is sent. PowerMemory cannot be read, and a gas valve service on the water
    // valve is refused as not supported.
    const ServiceCase cases[] = {
        {kSet, R"({"PowerMemory": 1})", Confirm(), kZ3Ok, 1, 200, "{}", {"confirmed 1/FCC0/FFFD/20=01"}, {kMemory1}},
        {kSet, R"({"PowerMemory": 1})", Refuse(0x01), kZ3Ok, 1, 999, "{}", {}, {kMemory1}},
        {kSet, R"({"PowerMemory": 1})", Silent(), kZ3Ok, 1, 203, "{}", {}, {kMemory1}},
        {kSet, R"({"PowerMemory": 0})", Confirm(), kZ3Ok, 0, 0, "{}", {}, {kMemory0}, false},
        // in the table's order, each with its confirmation
        {kSet, R"({"NoDisturbMode": 1, "PowerMemory": 0, "PowerSwitch": 0})", Confirm(), kZ3Ok, 3, 200, "{}",
         {"confirmed 1/0006/0000/10=00", "confirmed 1/FCC0/FFFD/20=00", "confirmed 1/FCC0/100C/20=01"},
         {kOff, kMemory0, kNoDisturb1}},
        {kSet, R"({"PowerSwitch": 1})", Confirm(), kZ3Ok, 1, 200, "{}", {"confirmed 1/0006/0000/10=01"}, {kOn}},
        {kSet, R"({"PowerSwitch": 5})", Confirm(), kZ3ErrInvalidArg, 0, 0, "{}", {}, {}},
        {kSet, R"({"PowerMemory": 2, "PowerSwitch": 1})", Confirm(), kZ3ErrInvalidArg, 0, 0, "{}", {}, {}},
        {kGet, R"({"identifier":["PowerSwitch"]})", Confirm(), kZ3Ok, 0, 0, R"({"PowerSwitch":1})",
         {"feed 1/0006/0000/10=01"}, {"<zvsper-dReadAttrReq>{1a2b:01:0006:01:0000:00010000}"}},
        {kGet, R"({"identifier":["PowerMemory"]})", Confirm(), kZ3ErrNoHandler, 0, 0, "{}", {}, {}},
        {"thing.service.closeGasValve", "{}", Confirm(), kZ3ErrNotSupported, 0, 0, "{}", {}, {}},
    };
    RunServiceCases(cases);
}

} // namespace
