// The thing-model registry: its 21 product types in search order, the five slot
// lookups (empty until the models land, so callers answer -908), and the shared
// property-cache helpers.
#include <gtest/gtest.h>

#include <string>

#include "runtime/Json.hpp"
#include "thingmodels/ThingModelTable.hpp"

namespace {

TEST(ThingModelTable, TwentyOneTypesInSearchOrder)
{
    const char *expected[] = {"switch",        "curtain",       "actuator",
                              "outlet",        "lightPanel",    "airConditioning",
                              "fanCoil",       "floorHeating",  "freshAir",
                              "IASsensor",     "Environmental", "colorDimmableLight",
                              "scene",         "waterValve",    "gasValve",
                              "siren",         "Doorlock",      "airConditioningGateway",
                              "freshAirGateway", "airSwitchGateway", "VirtualDevice"};
    const auto &table = kTM_Table();
    ASSERT_EQ(table.size(), std::size(expected));
    for (size_t i = 0; i < table.size(); ++i)
    {
        EXPECT_STREQ(table[i].productType, expected[i]) << i;
        EXPECT_EQ(kTM_FindEntry(expected[i]), &table[i]) << "the first match is the row itself";
    }
    EXPECT_EQ(kTM_FindEntry("doorlock"), nullptr) << "case-sensitive";
    EXPECT_EQ(kTM_FindEntry("Switch"), nullptr);
    EXPECT_EQ(kTM_FindEntry("switch "), nullptr);
    EXPECT_EQ(kTM_FindEntry(""), nullptr);
    EXPECT_EQ(kTM_FindEntry(nullptr), nullptr);
    // A 40-character type matches nothing even though rows compare 32 characters.
    EXPECT_EQ(kTM_FindEntry(std::string(40, 'x').c_str()), nullptr);
}

TEST(ThingModelTable, SlotsOfTheModelsThatLanded)
{
    // The switch panel and the plug have slots 1, 2, 3 and 5; rows whose model has not
    // landed, and unknown types, have no handler (the callers answer -908).
    for (const char *type : {"switch", "outlet"})
    {
        EXPECT_NE(kTM_LookupAttrUpdate(type), nullptr) << type;
        EXPECT_NE(kTM_LookupService(type), nullptr) << type;
        EXPECT_NE(kTM_LookupOodMsg(type), nullptr) << type;
        EXPECT_EQ(kTM_LookupTTSMsg(type), nullptr) << type;
        EXPECT_NE(kTM_LookupSceneAction(type), nullptr) << type;
    }
    EXPECT_NE(kTM_LookupService("switch"), kTM_LookupService("outlet"));
    for (const char *type : {"curtain", "siren", "VirtualDevice", "unknownType"})
    {
        EXPECT_EQ(kTM_LookupAttrUpdate(type), nullptr) << type;
        EXPECT_EQ(kTM_LookupService(type), nullptr) << type;
        EXPECT_EQ(kTM_LookupOodMsg(type), nullptr) << type;
        EXPECT_EQ(kTM_LookupTTSMsg(type), nullptr) << type;
        EXPECT_EQ(kTM_LookupSceneAction(type), nullptr) << type;
    }
    EXPECT_EQ(kTM_LookupSirenAlarm(), nullptr);
}

TEST(ThingModelHelpers, SetNumberPropertyComparesAtItsScale)
{
    JsonPtr ep(cJSON_CreateObject());
    struct Step
    {
        const char *name;
        double      value;
        int32_t     scale;
        bool        compare;
        int32_t     result;
    };
    const Step steps[] = {
        {"Temp", 21.34, 10, true, 3},  // new member
        {"Temp", 21.37, 10, true, 0},  // the same at one decimal
        {"Temp", 21.41, 10, true, 3},
        {"Temp", 21.41, 0, true, 0},   // scale 0 counts as 1
        {"Temp", 21.41, 1, false, 3},  // no compare: always written
        {"Power", -2.9, 1, true, 3},
        {"Power", -2.1, 1, true, 0},   // truncated toward zero: both -2
    };
    for (const Step &s : steps)
        EXPECT_EQ(SetNumberProperty(ep.get(), s.name, s.value, s.scale, s.compare), s.result) << s.name << s.value;
    JsonText text(cJSON_PrintUnformatted(ep.get()));
    EXPECT_STREQ(text.get(), R"({"Temp":21.41,"Power":-2.9})") << "replaced members keep their names";
    EXPECT_EQ(SetNumberProperty(nullptr, "X", 1, 1, true), -201);
    JsonPtr array(cJSON_CreateArray());
    EXPECT_EQ(SetNumberProperty(array.get(), "X", 1, 1, true), -201);
}

TEST(ThingModelHelpers, SetStringPropertyTakesAPrefixAsUnchanged)
{
    JsonPtr ep(cJSON_CreateObject());
    struct Step
    {
        const char *text;
        bool        compare;
        int32_t     result;
    };
    const Step steps[] = {
        {"1.2.3-beta", true, 3}, // new member
        {"1.2.3", true, 0},      // the old text starts with the new one
        {"1.2.4", true, 3},
        {"1.2.4", false, 3},     // no compare: always written
        {"", true, 0},           // an empty text is a prefix of anything
    };
    for (const Step &s : steps)
        EXPECT_EQ(SetStringProperty(ep.get(), "Version", s.text, s.compare), s.result) << s.text;
    JsonText text(cJSON_PrintUnformatted(ep.get()));
    EXPECT_STREQ(text.get(), R"({"Version":"1.2.4"})");
    EXPECT_EQ(SetStringProperty(ep.get(), "Version", nullptr, true), -201);
    EXPECT_EQ(SetStringProperty(nullptr, "Version", "x", true), -201);
}

TEST(ThingModelHelpers, PropertyNamesAndSnapshotBuilders)
{
    static constexpr uint32_t kPlain[] = {7};
    const TmAttrRow           row{0x0006, 0x0000, "PowerSwitch", kTM_Value01, 1, true, kPlain};
    LogicDevice               device;
    device.product_id = 8;
    EXPECT_EQ(kTM_PropertyName(row, device, 3), "PowerSwitch_3");
    device.product_id = 7;
    EXPECT_EQ(kTM_PropertyName(row, device, 3), "PowerSwitch");
    // The switch panel and the plug have no builder of their own: their snapshot is the
    // flattened cache.
    JsonPtr out(cJSON_CreateObject());
    for (uint32_t pid : {10301u, 10201u})
    {
        device.product_id = pid;
        EXPECT_FALSE(kTM_ModelSnapshot(device, 255, out.get()));
    }
    EXPECT_EQ(cJSON_GetArraySize(out.get()), 0);
}

} // namespace
