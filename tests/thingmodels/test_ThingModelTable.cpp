// The thing-model registry: its 21 product types in search order, the five slot
// lookups (empty until the models land, so callers answer -908), and the shared
// property-cache helpers.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "runtime/Json.hpp"
#include "runtime/Result.hpp"
#include "thingmodels/ThingModelHooks.hpp"
#include "thingmodels/ThingModelPrivate.hpp"
#include "thingmodels/ThingModelService.hpp"
#include "thingmodels/ThingModelTable.hpp"

namespace {

// The registry must list exactly these product types in this order, and every lookup on it is
// exact and case-sensitive.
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
    // ASSERT rather than EXPECT, so a size mismatch stops the test before the indexed loop reads
    // past either array.
    ASSERT_EQ(table.size(), std::size(expected));
    for (size_t i = 0; i < table.size(); ++i)
    {
        EXPECT_STREQ(table[i].productType, expected[i]) << i;
        // Comparing pointers rather than names also fails if an earlier row carries the same
        // product type, since the search would then return that row instead.
        EXPECT_EQ(kTM_FindEntry(expected[i]), &table[i]) << "the first match is the row itself";
    }
    EXPECT_EQ(kTM_FindEntry("doorlock"), nullptr) << "case-sensitive";
    EXPECT_EQ(kTM_FindEntry("Switch"), nullptr);
    // A trailing space is not trimmed, and the empty and null types below both answer null rather
    // than failing.
    EXPECT_EQ(kTM_FindEntry("switch "), nullptr);
    EXPECT_EQ(kTM_FindEntry(""), nullptr);
    EXPECT_EQ(kTM_FindEntry(nullptr), nullptr);
    // A 40-character type matches nothing even though rows compare 32 characters.
    EXPECT_EQ(kTM_FindEntry(std::string(40, 'x').c_str()), nullptr);
}

// Slot 1 is the attribute update, slot 2 the service, slot 3 the OOD message, slot 4 the TTS
// message and slot 5 the scene action, matching the five lookups in the order they are called
// here.
TEST(ThingModelTable, SlotsOfTheModelsThatLanded)
{
    // The models that landed have slots 1, 2, 3 and 5; rows whose model has not
    // landed, and unknown types, have no handler (the callers answer -908).
    for (const char *type : {"switch", "outlet", "Doorlock", "IASsensor", "Environmental", "siren", "curtain",
                             "actuator", "scene", "waterValve", "gasValve"})
    {
        EXPECT_NE(kTM_LookupAttrUpdate(type), nullptr) << type;
        EXPECT_NE(kTM_LookupService(type), nullptr) << type;
        EXPECT_NE(kTM_LookupOodMsg(type), nullptr) << type;
        // None of these eleven types fills the TTS slot; only the three gateway types below do.
        EXPECT_EQ(kTM_LookupTTSMsg(type), nullptr) << type;
        EXPECT_NE(kTM_LookupSceneAction(type), nullptr) << type;
    }
    // Different service handlers mean switch and outlet belong to separate models, unlike curtain
    // and actuator, which share one.
    EXPECT_NE(kTM_LookupService("switch"), kTM_LookupService("outlet"));
    // The wall screen's model has slots 1 and 2 only.
    EXPECT_NE(kTM_LookupAttrUpdate("VirtualDevice"), nullptr);
    EXPECT_NE(kTM_LookupService("VirtualDevice"), nullptr);
    EXPECT_EQ(kTM_LookupOodMsg("VirtualDevice"), nullptr);
    EXPECT_EQ(kTM_LookupTTSMsg("VirtualDevice"), nullptr);
    EXPECT_EQ(kTM_LookupSceneAction("VirtualDevice"), nullptr);
    EXPECT_EQ(kTM_LookupService("curtain"), kTM_LookupService("actuator")) << "one model, two product types";
    // The three gateway devices have all five slots, each model its own.
    for (const char *type : {"airConditioningGateway", "freshAirGateway", "airSwitchGateway"})
    {
        EXPECT_NE(kTM_LookupAttrUpdate(type), nullptr) << type;
        EXPECT_NE(kTM_LookupService(type), nullptr) << type;
        EXPECT_NE(kTM_LookupOodMsg(type), nullptr) << type;
        EXPECT_NE(kTM_LookupTTSMsg(type), nullptr) << type;
        EXPECT_NE(kTM_LookupSceneAction(type), nullptr) << type;
    }
    // Each pair of neighbouring gateways is compared, so each TTS handler differs from the one
    // listed before it.
    EXPECT_NE(kTM_LookupTTSMsg("airConditioningGateway"), kTM_LookupTTSMsg("freshAirGateway"));
    EXPECT_NE(kTM_LookupTTSMsg("freshAirGateway"), kTM_LookupTTSMsg("airSwitchGateway"));
    // The one-element loop keeps the same five-lookup shape as the blocks above.
    for (const char *type : {"unknownType"})
    {
        EXPECT_EQ(kTM_LookupAttrUpdate(type), nullptr) << type;
        EXPECT_EQ(kTM_LookupService(type), nullptr) << type;
        EXPECT_EQ(kTM_LookupOodMsg(type), nullptr) << type;
        EXPECT_EQ(kTM_LookupTTSMsg(type), nullptr) << type;
        EXPECT_EQ(kTM_LookupSceneAction(type), nullptr) << type;
    }
    // The siren's start and the door lock's open request are the operations that landed.
    ASSERT_EQ(kTM_Operations().size(), 2u);
    // Operations are keyed by product type and operation together, so the siren's operation is not
    // found under IASsensor, and the door lock does not answer the siren's operation.
    EXPECT_NE(kTM_LookupOperation("siren", TmOperation::kSirenStart), nullptr);
    EXPECT_EQ(kTM_LookupOperation("IASsensor", TmOperation::kSirenStart), nullptr);
    EXPECT_NE(kTM_LookupOperation("Doorlock", TmOperation::kDoorLockOpen), nullptr);
    EXPECT_EQ(kTM_LookupOperation("Doorlock", TmOperation::kSirenStart), nullptr);
}

// Two handlers with distinct addresses, so a lookup's result shows which row it came from; their
// return values are never read.
int32_t OpA(LogicDevice *, const cJSON *, cJSON *) { return 1; }
int32_t OpB(LogicDevice *, const cJSON *, cJSON *) { return 2; }

TEST(ThingModelTable, OperationsAreFoundByProductTypeAndOperation)
{
    // The table is passed in, so the search can be tested apart from the registry's own two rows;
    // the third row repeats the first row's key with the other handler.
    static constexpr TmOperationRow kRows[] = {
        {"siren", TmOperation::kSirenStart, OpA},
        {"Doorlock", TmOperation::kDoorLockOpen, OpB},
        {"siren", TmOperation::kSirenStart, OpB}, // a later duplicate is never reached
    };
    // OpA rather than OpB shows the search stops at the first row whose type and operation both
    // match.
    EXPECT_EQ(kTM_FindOperation(kRows, "siren", TmOperation::kSirenStart), &OpA);
    EXPECT_EQ(kTM_FindOperation(kRows, "Doorlock", TmOperation::kDoorLockOpen), &OpB);
    EXPECT_EQ(kTM_FindOperation(kRows, "Doorlock", TmOperation::kSirenStart), nullptr);
    // Right type, wrong operation: no match.
    EXPECT_EQ(kTM_FindOperation(kRows, "siren", TmOperation::kWallScreenIdentity), nullptr);
    EXPECT_EQ(kTM_FindOperation(kRows, "Siren", TmOperation::kSirenStart), nullptr) << "case-sensitive";
    // A prefix of a type does not match, so types are compared whole.
    EXPECT_EQ(kTM_FindOperation(kRows, "sire", TmOperation::kSirenStart), nullptr);
    EXPECT_EQ(kTM_FindOperation(kRows, nullptr, TmOperation::kSirenStart), nullptr);
    // An empty table answers null.
    EXPECT_EQ(kTM_FindOperation({}, "siren", TmOperation::kSirenStart), nullptr);
}

// The expected result is 3 when the member is written and 0 when it is unchanged. Values are
// compared after scaling and truncating, for example 21.34 and 21.37 at scale 10 both give 213,
// while 21.41 gives 214.
TEST(ThingModelHelpers, SetNumberPropertyComparesAtItsScale)
{
    JsonPtr ep(cJSON_CreateObject());
    // One call and its expected result; all the steps share the one object, so each step sees what
    // the steps before it left.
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
    // The value is streamed into the failure message so a failing step can be found.
    for (const Step &s : steps)
        EXPECT_EQ(SetNumberProperty(ep.get(), s.name, s.value, s.scale, s.compare), s.result) << s.name << s.value;
    JsonText text(cJSON_PrintUnformatted(ep.get()));
    // Power still reads -2.9 after the -2.1 step, so an unchanged result leaves the stored value
    // as it was. The members also keep the order in which they were first added.
    EXPECT_STREQ(text.get(), R"({"Temp":21.41,"Power":-2.9})") << "replaced members keep their names";
    // A null target and a target that is not an object, such as an array, are both refused with
    // kZ3ErrInvalidArg.
    EXPECT_EQ(SetNumberProperty(nullptr, "X", 1, 1, true), kZ3ErrInvalidArg);
    JsonPtr array(cJSON_CreateArray());
    EXPECT_EQ(SetNumberProperty(array.get(), "X", 1, 1, true), kZ3ErrInvalidArg);
}

// Unlike the number helper, texts are compared whole, so a text that is a prefix of the other, in
// either direction, still counts as a change.
TEST(ThingModelHelpers, SetStringPropertyDetectsEveryChange)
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
        {"1.2.3-beta", true, 0}, // equal: unchanged
        {"1.2.3", true, 3},      // a prefix of the old text is a new text
        {"1.2.3-rc", true, 3},   // the old text is a prefix of the new one
        {"1.2.3-rc", false, 3},  // no compare: always written
        {"", true, 3},           // emptied
        {"", true, 0},
        {"1.2.4", true, 3},
    };
    for (const Step &s : steps)
    {
        EXPECT_EQ(SetStringProperty(ep.get(), "Version", s.text, s.compare), s.result) << "'" << s.text << "'";
        // After every step the stored text equals the step's text, including the empty text.
        EXPECT_STREQ(cJSON_GetObjectItem(ep.get(), "Version")->valuestring, s.text) << "'" << s.text << "'";
    }
    JsonText text(cJSON_PrintUnformatted(ep.get()));
    EXPECT_STREQ(text.get(), R"({"Version":"1.2.4"})");
    // A null text is refused, as is a null target.
    EXPECT_EQ(SetStringProperty(ep.get(), "Version", nullptr, true), kZ3ErrInvalidArg);
    EXPECT_EQ(SetStringProperty(nullptr, "Version", "x", true), kZ3ErrInvalidArg);
}

TEST(ThingModelHelpers, PropertyNamesAndSnapshotBuilders)
{
    static constexpr uint32_t kPlain[] = {7};
    // The last field lists the product ids whose property name is written without an endpoint
    // suffix. Here only product 7 is listed, so product 8 gets "_3" appended for endpoint 3.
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
        // False means the model has no builder for this product id, and the output object is left
        // untouched; the check on the array size below confirms that nothing was added to it.
        EXPECT_FALSE(kTM_ModelSnapshot(device, 255, out.get()));
    }
    EXPECT_EQ(cJSON_GetArraySize(out.get()), 0);
    // The gateway devices build theirs: the combined thing of their units.
    for (uint32_t pid : {14001u, 14101u, 14201u})
    {
        device.product_id = pid;
        JsonPtr combined(cJSON_CreateObject());
        // Each gateway id fills a fresh object, so finding the flag proves that this id's builder
        // wrote it.
        EXPECT_TRUE(kTM_ModelSnapshot(device, 255, combined.get())) << pid;
        EXPECT_NE(cJSON_GetObjectItemCaseSensitive(combined.get(), "CombineDeviceFlag"), nullptr) << pid;
    }
}

// ---- the environment: what the models hand upward goes to the installed hooks ----

std::vector<std::string> gUpward;

// Each of the four shared endings, namely feed, snapshot, event and defer, must go only through
// the installed hook and must return whatever that hook returns.
TEST(ThingModelHooks, TheSharedEndingsGoThroughTheInstalledHooks)
{
    gUpward.clear();
    // The hooks are given in the order feed, snapshot, event, defer; each one logs its call to
    // gUpward.
    kTM_SetHooks({
        [](const AttrBatch &batch) {
            gUpward.push_back("feed " + std::to_string(batch.entry_count));
            // The result 7 lets the test see that kTM_OodStatusDone passes the feed hook's result
            // through.
            return 7;
        },
        [](uint64_t ieee, uint8_t ep) {
            gUpward.push_back("snapshot " + std::to_string(ieee) + "/" + std::to_string(ep));
            return 0;
        },
        [](int32_t event, ServiceEventPayload) {
            gUpward.push_back("event " + std::to_string(event));
            return 0;
        },
        [](std::function<void()> action) {
            gUpward.push_back("defer");
            action();
            return 0;
        },
    });
    LogicDevice device;
    device.ieee_addr = 42;
    AttrBatch batch{};
    batch.entry_count = 2;
    EXPECT_EQ(kTM_OodStatusDone(&device, &batch), 7) << "the attribute update's result";
    EXPECT_EQ(kTM_OodRefresh(&device), 0);
    EXPECT_EQ(kTM_PushEvent(9, std::monostate{}), 0);
    bool ran = false;
    EXPECT_EQ(kTM_Defer([&] { ran = true; }), 0);
    EXPECT_TRUE(ran);
    // Between them, kTM_OodStatusDone and kTM_OodRefresh log one feed of two entries and two
    // snapshots of device 42 at endpoint 255, in that order.
    const std::vector<std::string> expected = {"feed 2", "snapshot 42/255", "snapshot 42/255", "event 9", "defer"};
    EXPECT_EQ(gUpward, expected);

    // With the hooks reset, every ending answers kZ3ErrNoHandler and logs nothing.
    kTM_ResetHooks();
    gUpward.clear();
    EXPECT_EQ(kTM_OodStatusDone(&device, &batch), kZ3ErrNoHandler);
    EXPECT_EQ(kTM_RefreshSnapshot(42, 1), kZ3ErrNoHandler);
    EXPECT_EQ(kTM_PushEvent(9, std::monostate{}), kZ3ErrNoHandler);
    EXPECT_EQ(kTM_Defer([&] { ran = false; }), kZ3ErrNoHandler);
    // ran is still true from the earlier defer, so the new action, which would clear it, was never
    // run.
    EXPECT_TRUE(ran) << "nothing runs without a hook";
    EXPECT_TRUE(gUpward.empty());
}

// ---- the Service template, with a model of scripted commands and reads ----

// What the scripted model was asked to do, in order ("set PowerSwitch_2=1", "read
// Level_3"), and what its commands and reads answer.
struct Script
{
    // One line per handler call, in call order, read back through Calls().
    std::vector<std::string> calls;
    std::vector<int32_t>     set_results;  // by call; 0 once used up
    std::vector<int32_t>     read_results; // by read; 0 once used up
    // These counters index set_results and read_results and are advanced on every call.
    size_t                   sets  = 0;
    size_t                   reads = 0;
};
// Global, since the handlers are plain functions; RunScripted replaces it at the start of each
// run, which resets the calls and counters.
Script gScript;

// The value is logged as an int, so 10.0 appears as "set 2=10" and true is expected to arrive as
// 1.
int32_t ScriptedSet(TmCall &, uint8_t endpoint, double value)
{
    gScript.calls.push_back("set " + std::to_string(endpoint) + "=" + std::to_string(static_cast<int>(value)));
    // Post-increment: the first command takes set_results[0], and any call beyond the list answers
    // 0.
    const size_t i = gScript.sets++;
    return i < gScript.set_results.size() ? gScript.set_results[i] : 0;
}

int32_t ScriptedRead(TmCall &, uint8_t endpoint, const char *identifier, cJSON *replyData)
{
    gScript.calls.push_back(std::string("read ") + identifier);
    const size_t  i  = gScript.reads++;
    // On success the read stores the endpoint as the value, so reading Level_3 yields
    // {"Level_3":3} in the reply data; a failed read adds nothing.
    const int32_t rc = i < gScript.read_results.size() ? gScript.read_results[i] : 0;
    if (rc == 0)
        cJSON_AddNumberToObject(replyData, identifier, endpoint);
    return rc;
}

// Switch and Mode both use endpoint 1, so only the order of the log lines tells them apart;
// commands are expected in the order of this table, not the order of the params.
constexpr TmSetRow kScriptSets[] = {
    {"Switch", 1, kTM_AcceptOnOffToggle, ScriptedSet},
    {"Switch_2", 2, kTM_AcceptOnOffToggle, ScriptedSet},
    {"Mode", 1, kTM_AcceptFlag, ScriptedSet},
};
// One get row answers "Level" and every "Level_<n>" identifier through ScriptedRead.
constexpr TmGetRow      kScriptGets[] = {{"Level", ScriptedRead}};
constexpr TmServicePlan kScriptPlan   = {"Scripted", kScriptSets, kScriptGets, nullptr};

struct ServiceOutcome
{
    int32_t     result;
    std::string data;
};

// Each run starts from a fresh Script and device and returns the result with the reply data
// printed compactly; a null params_json passes null params.
ServiceOutcome RunScripted(const char *method, const char *params_json, Script script = {},
                           const TmServicePlan &plan = kScriptPlan)
{
    gScript = std::move(script);
    LogicDevice device;
    device.short_addr = 0x1234;
    // Endpoint 1's Level and Name are cached; endpoint 2 holds Level_2 as null, which the get
    // tests expect to be read from the device, and there are no cached endpoints beyond 2.
    device.prop.reset(cJSON_Parse(R"({"1":{"Level":7,"Name":"hall"},"2":{"Level_2":null}})"));
    JsonPtr       params(params_json != nullptr ? cJSON_Parse(params_json) : nullptr);
    JsonPtr       data(cJSON_CreateObject());
    const int32_t result = kTM_ServiceTemplate(plan, &device, method, params.get(), data.get(), nullptr);
    JsonText      text(cJSON_PrintUnformatted(data.get()));
    return {result, text.get()};
}

std::string Calls()
{
    std::string out;
    for (const std::string &c : gScript.calls)
        out += (out.empty() ? "" : ", ") + c;
    return out;
}

TEST(ThingModelService, SetChecksEveryMemberBeforeSendingAnything)
{
    struct Case
    {
        const char *params;
        int32_t     result;
        const char *sent; // in the table's order
    };
    // A single refused value, wherever it stands, cancels the whole request. For example, in
    // {"Switch_2":1,"Mode":2}, Switch_2 is valid but Mode 2 fails kTM_AcceptFlag, so nothing is
    // sent. A null member counts as absent, and a duplicate member is refused.
    const Case cases[] = {
        // a wrong value refuses the whole request, wherever it stands
        {R"({"Switch":"on","Switch_2":1})", kZ3ErrInvalidArg, ""},
        {R"({"Switch_2":1,"Switch":"on"})", kZ3ErrInvalidArg, ""},
        {R"({"Switch_2":1,"Mode":2})", kZ3ErrInvalidArg, ""},
        {R"({"Mode":2,"Switch_2":1})", kZ3ErrInvalidArg, ""},
        {R"({"Switch":1,"Switch_2":7,"Mode":0})", kZ3ErrInvalidArg, ""},
        {R"({"Switch":0.5})", kZ3ErrInvalidArg, ""},
        {R"({"Switch":-1})", kZ3ErrInvalidArg, ""},
        {R"({"Switch":[1]})", kZ3ErrInvalidArg, ""},
        {R"({"Switch":{"on":1}})", kZ3ErrInvalidArg, ""},
        {R"({"Switch":"1"})", kZ3ErrInvalidArg, ""},
        {R"({"Switch":1,"Switch":0})", kZ3ErrInvalidArg, ""}, // given twice
        // nothing it can set
        {R"({})", kZ3ErrInvalidArg, ""},
        {R"({"Other":1})", kZ3ErrInvalidArg, ""},
        {R"({"Switch_3":1})", kZ3ErrInvalidArg, ""},
        {R"({"switch":1})", kZ3ErrInvalidArg, ""}, // names are case-sensitive
        {R"({"Switch":null,"Mode":null})", kZ3ErrInvalidArg, ""},
        // unknown members beside known ones are skipped, whatever their type
        {R"({"Other":"x","Switch_2":1})", 0, "set 2=1"},
        {R"({"Switch_2":1,"Other":[{}]})", 0, "set 2=1"},
        {R"({"Switch":null,"Switch_2":0})", 0, "set 2=0"},
        // taken values, sent in the table's order
        {R"({"Mode":1,"Switch_2":10,"Switch":0})", 0, "set 1=0, set 2=10, set 1=1"},
        {R"({"Switch":true,"Mode":false})", 0, "set 1=1, set 1=0"},
    };
    for (const Case &c : cases)
    {
        const ServiceOutcome out = RunScripted("thing.service.property.set", c.params);
        EXPECT_EQ(out.result, c.result) << c.params;
        EXPECT_EQ(Calls(), c.sent) << c.params;
        // A set never writes into the reply data.
        EXPECT_EQ(out.data, "{}") << c.params;
    }
    // Params that are not an object are refused before anything is sent.
    for (const char *params : {"[1]", "\"Switch\"", "1"})
    {
        EXPECT_EQ(RunScripted("thing.service.property.set", params).result, kZ3ErrInvalidArg) << params;
        EXPECT_EQ(Calls(), "") << params;
    }
    EXPECT_EQ(RunScripted("thing.service.property.set", nullptr).result, kZ3ErrInvalidArg);
}

// A failed command does not stop the ones after it; the request answers the first failure's code.
TEST(ThingModelService, SetAnswersTheFirstFailedCommand)
{
    struct Case
    {
        std::vector<int32_t> results; // of the commands, in order
        int32_t              result;
    };
    const Case cases[] = {
        {{0, 0, 0}, 0},
        {{kZ3ErrTableFull, 0, 0}, kZ3ErrTableFull}, // not hidden by the commands sent after it
        {{0, kZ3ErrNoMemory, kZ3ErrTableFull}, kZ3ErrNoMemory},
        {{0, 0, kZ3ErrStatus}, kZ3ErrStatus},
    };
    for (const Case &c : cases)
    {
        Script script;
        // Each case fails a different command of the three; results beyond a failure show that
        // later failures do not replace the first.
        script.set_results = c.results;
        const ServiceOutcome out =
            RunScripted("thing.service.property.set", R"({"Switch":1,"Switch_2":1,"Mode":1})", script);
        EXPECT_EQ(out.result, c.result);
        EXPECT_EQ(Calls(), "set 1=1, set 2=1, set 1=1") << "every command is still sent";
    }
}

// Text, JSON and unit-addressed rows: what they send is the value as printed.
int32_t ScriptedItem(TmCall &, uint8_t endpoint, const cJSON *value)
{
    // The value is printed compactly, so a text is logged with its quotes and JSON as written.
    JsonText text(cJSON_PrintUnformatted(value));
    gScript.calls.push_back("item " + std::to_string(endpoint) + "=" + text.get());
    return 0;
}

// Accepts texts of at most six characters: "123456" passes and "1234567" is refused.
bool ShortText(const cJSON *value) { return strlen(value->valuestring) <= 6; }

// The full row form adds the kind, a value check, an item sender, and the param member naming the
// endpoint with its inclusive range. UnitSwitch takes its endpoint from "unit", as a whole number
// or numeric text from 2 to 65. Plain is never given by these cases.
constexpr TmSetRow kValueSets[] = {
    {"Password", 1, nullptr, nullptr, TmSetKind::kText, ShortText, ScriptedItem},
    {"Color", 2, nullptr, nullptr, TmSetKind::kJson, nullptr, ScriptedItem},
    {"UnitSwitch", 0, kTM_AcceptFlag, ScriptedSet, TmSetKind::kNumber, nullptr, nullptr, "unit", 2, 65},
    kTM_OnOffSetRow("Plain", 3, false),
};
// No get rows, so this plan serves sets only.
constexpr TmServicePlan kValuePlan = {"Values", kValueSets, {}, nullptr};

TEST(ThingModelService, SetRowsTakeTextsJsonAndEndpointsFromTheParams)
{
    struct Case
    {
        const char *params;
        int32_t     result;
        const char *sent;
    };
    // The cases show table order too: Password is sent before Color, whatever order the params
    // use. A single refused row, such as an over-long Password or UnitSwitch 2 failing
    // kTM_AcceptFlag, cancels the valid rows beside it.
    const Case cases[] = {
        {R"({"Password":"123456"})", 0, R"(item 1="123456")"},
        {R"({"Password":"1234567"})", kZ3ErrInvalidArg, ""}, // the row's own check
        {R"({"Password":123456})", kZ3ErrInvalidArg, ""},    // a text row takes only texts
        {R"({"Color":{"r":1,"g":2}})", 0, R"(item 2={"r":1,"g":2})"},
        {R"({"Color":[1,2]})", 0, "item 2=[1,2]"},
        {R"({"Color":"red"})", 0, R"(item 2="red")"},
        {R"({"Color":{},"Password":"x"})", 0, R"(item 1="x", item 2={})"},
        {R"({"UnitSwitch":1,"unit":2})", 0, "set 2=1"},
        {R"({"UnitSwitch":0,"unit":"65"})", 0, "set 65=0"},
        {R"({"unit":40,"UnitSwitch":1})", 0, "set 40=1"}, // wherever the endpoint stands
        {R"({"UnitSwitch":1,"unit":1})", kZ3ErrInvalidArg, ""},       // below the row's range
        {R"({"UnitSwitch":1,"unit":66})", kZ3ErrInvalidArg, ""},      // above it
        {R"({"UnitSwitch":1,"unit":2.5})", kZ3ErrInvalidArg, ""},
        {R"({"UnitSwitch":1,"unit":"2x"})", kZ3ErrInvalidArg, ""},
        {R"({"UnitSwitch":1,"unit":""})", kZ3ErrInvalidArg, ""},
        {R"({"UnitSwitch":1})", kZ3ErrInvalidArg, ""}, // no endpoint at all
        {R"({"UnitSwitch":1,"unit":3,"Password":"toolongpw"})", kZ3ErrInvalidArg, ""},
        {R"({"UnitSwitch":2,"unit":3})", kZ3ErrInvalidArg, ""},
    };
    for (const Case &c : cases)
    {
        const ServiceOutcome out = RunScripted("thing.service.property.set", c.params, {}, kValuePlan);
        EXPECT_EQ(out.result, c.result) << c.params;
        EXPECT_EQ(Calls(), c.sent) << c.params;
    }
}

// Cached identifiers are answered without a read, while others go to the device. The result is the
// first failure's code, and every answer obtained is kept in the data.
TEST(ThingModelService, GetAnswers200OnlyWhenEveryIdentifierWasAnswered)
{
    struct Case
    {
        const char          *params;
        std::vector<int32_t> reads; // the device's answers, in order
        int32_t              result;
        const char          *data;
        const char          *calls;
    };
    // Level_2, Level_3 and Level_x fall outside the cache, so they go to a read; "Other" has no
    // get row; and an identifier of 17 underscore-separated fields is refused.
    const Case cases[] = {
        {R"({"identifier":["Level"]})", {}, 0, R"({"Level":7})", ""}, // cached
        {R"({"identifier":["Level_3"]})", {}, 0, R"({"Level_3":3})", "read Level_3"},
        {R"({"identifier":["Level","Name"]})", {}, 0, R"({"Level":7,"Name":"hall"})", ""},
        {R"({"identifier":[]})", {}, 0, "{}", ""},
        // the first failure's code, the answered values kept
        {R"({"identifier":["Other","Level"]})", {}, kZ3ErrNoHandler, R"({"Level":7})", ""},
        {R"({"identifier":["Level","Other_2"]})", {}, kZ3ErrNoHandler, R"({"Level":7})", ""},
        {R"({"identifier":["Level_2","Level_3"]})", {kZ3ErrStatus}, kZ3ErrStatus, R"({"Level_3":3})", "read Level_2, read Level_3"},
        {R"({"identifier":["Level_2","Other"]})", {kZ3ErrStatus}, kZ3ErrStatus, "{}", "read Level_2"},
        {R"({"identifier":["Level_0"]})", {}, kZ3ErrNoHandler, "{}", ""},   // no endpoint 0
        {R"({"identifier":["Level_x"]})", {}, kZ3ErrNoHandler, "{}", ""},
        // malformed identifiers
        {R"({"identifier":[5,"Level"]})", {}, kZ3ErrInvalidArg, R"({"Level":7})", ""},
        {R"({"identifier":["Level",null,{}]})", {}, kZ3ErrInvalidArg, R"({"Level":7})", ""},
        {R"({"identifier":["a_b_c_d_e_f_g_h_i_j_k_l_m_n_o_p_q"]})", {}, kZ3ErrInvalidArg, "{}", ""}, // 17 fields
        {R"({"identifier":"Level"})", {}, kZ3ErrInvalidArg, "{}", ""},
        {R"({"identifier":null})", {}, kZ3ErrInvalidArg, "{}", ""},
        {R"({"Identifier":["Level"]})", {}, kZ3ErrInvalidArg, "{}", ""},
        {R"({})", {}, kZ3ErrInvalidArg, "{}", ""},
        // identifiers are asked once each
        {R"({"identifier":["Level_3","Level_3","Level","Level_3"]})", {}, 0, R"({"Level_3":3,"Level":7})",
         "read Level_3"},
    };
    for (const Case &c : cases)
    {
        Script script;
        script.read_results      = c.reads;
        const ServiceOutcome out = RunScripted("thing.service.property.get", c.params, script);
        EXPECT_EQ(out.result, c.result) << c.params;
        EXPECT_EQ(out.data, c.data) << c.params;
        EXPECT_EQ(Calls(), c.calls) << c.params;
    }
    // Null params and params that are not an object are refused.
    EXPECT_EQ(RunScripted("thing.service.property.get", nullptr).result, kZ3ErrInvalidArg);
    EXPECT_EQ(RunScripted("thing.service.property.get", "[]").result, kZ3ErrInvalidArg);
}

TEST(ThingModelService, ASilentDeviceCostsOneReadPerGet)
{
    // The third read times out: the device is not asked again in this request; the
    // cached identifier after it is still answered.
    Script script;
    // Five scripted answers, but the log shows only three reads, so the answers after the timeout
    // are never used.
    script.read_results      = {0, 0, kZ3ErrNoAnswer, 0, 0};
    const ServiceOutcome out = RunScripted(
        "thing.service.property.get",
        R"({"identifier":["Level_2","Level_3","Level_4","Level_5","Level","Level_6","Other"]})", script);
    EXPECT_EQ(out.result, kZ3ErrNoAnswer);
    // Level_4 timed out and Level_5 and Level_6 were never asked, so only the two reads before the
    // timeout and the cached Level appear.
    EXPECT_EQ(out.data, R"({"Level_2":2,"Level_3":3,"Level":7})");
    EXPECT_EQ(Calls(), "read Level_2, read Level_3, read Level_4");

    // The next request asks the device again.
    script.read_results = {0};
    EXPECT_EQ(RunScripted("thing.service.property.get", R"({"identifier":["Level_5"]})", script).result, 0);
    EXPECT_EQ(Calls(), "read Level_5");
}

// At most 32 distinct identifiers are allowed, and repeats do not count toward that limit. Past
// it, the request fails, but the first 32 are still read and answered.
TEST(ThingModelService, GetTakesAtMost32Identifiers)
{
    struct Case
    {
        size_t  distinct;
        size_t  repeats; // each identifier given this many times
        int32_t result;
        size_t  reads;
    };
    // For example, 32 identifiers given 3 times each make 96 entries, but only 32 distinct ones,
    // so the request passes.
    const Case cases[] = {{31, 1, 0, 31}, {32, 1, 0, 32}, {32, 3, 0, 32}, {33, 1, kZ3ErrInvalidArg, 32}, {500, 2, kZ3ErrInvalidArg, 32}};
    for (const Case &c : cases)
    {
        std::string params = R"({"identifier":[)";
        for (size_t r = 0; r < c.repeats; ++r)
        {
            for (size_t i = 0; i < c.distinct; ++i)
                params += (params.back() == '[' ? "\"" : ",\"") + ("Level_" + std::to_string(10 + i)) + "\"";
        }
        params += "]}";
        const ServiceOutcome out = RunScripted("thing.service.property.get", params.c_str());
        EXPECT_EQ(out.result, c.result) << c.distinct << " x" << c.repeats;
        // gScript counts the reads, and no read_results are scripted, so every read answers 0.
        EXPECT_EQ(gScript.reads, c.reads) << c.distinct << " x" << c.repeats;
        JsonPtr data(cJSON_Parse(out.data.c_str()));
        // Every read succeeded, so the data holds exactly one member per read.
        EXPECT_EQ(static_cast<size_t>(cJSON_GetArraySize(data.get())), c.reads) << "the answered ones are in data";
    }
}

} // namespace
