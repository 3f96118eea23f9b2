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

} // namespace
