// Thing model registry: the 21 product types the gateway knows, each with the five
// handler slots of its thing model, and the helpers every model shares.
//
// The rest of the gateway never looks inside a model. It finds the slot it needs by
// the device's product type (strPtype) and calls it; a product type without a row, or
// a row whose slot is empty, has no handler and the caller answers -908. The models
// land one file at a time and fill their rows; a row whose model has not landed keeps
// its slots empty.
//
// A model is mostly tables (ThingModel_SwitchPanel.cpp is the one to copy):
//   TmAttrRow     slot 1: (cluster, attribute) -> property name, converter, scale
//   TmSetRow      slot 2, property.set: property -> command, in the model's fixed order
//   TmGetRow      slot 2, property.get: base name -> read from the device
// and the shared pieces below carry the rest: the common start of slot 1, the Service
// template, the no-disturb property, the On/Off scene action, snapshot builders.
//
// Who holds what: slot 1 runs with the device list (or the joining list) locked and
// writes the property cache of the entry it is handed; it never waits for a device.
// Slots 2 to 4 get the caller's own copy of the device (kTM_RunService makes one under
// the list's lock and releases it before the slot runs), so they may wait for a device
// and read the copy's cache without a lock; what they learn goes back through
// AttrUpdateHandler, that is through slot 1.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>

#include <cjson/cJSON.h>

#include "devices/Database.hpp"
#include "zcb/MsgDriver.hpp"
#include "zcb/ZcbTypes.hpp"
#include "zigbee/ServiceEvents.hpp"

struct OodMessage; // the private-cluster messages of the private cluster support
struct TtsMessage;

// Out record of slot 5: what a scene action stores in the device's ZCL scene. The
// caller presets cluster_id to 0xFFFF; a model that leaves it declares the action
// unsupported.
struct SceneExtField
{
    uint8_t  endpoint   = 0;
    uint16_t cluster_id = 0xFFFF;
    uint8_t  length     = 0;
    uint8_t  data[16]   = {};
};

// Slot 1: one attribute record of the device. 3 when a cached property changed (out
// then names the endpoint to post), 0 when nothing changed or the record is not
// mapped, -201 without device or record. Runs with the device list locked: it must
// not wait for a device; device requests go through kZDM_Defer.
using TmAttrUpdateFn = int32_t (*)(LogicDevice *device, const AttrRecord *record, SnapshotRef *out);
// Slot 2: a CCU service call ("thing.service.property.set", ".get" or the model's own).
// `device` is the caller's copy; `pending` may be null (scene execution, linkage): the
// commands are then sent without waiting for a confirmation.
using TmServiceFn = int32_t (*)(LogicDevice *device, const char *method, const cJSON *params, cJSON *replyData,
                                PendingReply *pending);
// Slot 3: an incoming OOD message; 4 asks for `reply` to be sent to the device.
using TmOodMsgFn = int32_t (*)(LogicDevice *device, AttrBatch *batch, const OodMessage *message, OodMessage *reply);
// Slot 4: an incoming TTS package; `work` is a 393-byte scratch buffer.
using TmTtsMsgFn = int32_t (*)(LogicDevice *device, AttrBatch *batch, const TtsMessage *message, uint8_t *work);
// Slot 5: a scene action turned into a ZCL scene extension field.
using TmSceneActionFn = int32_t (*)(LogicDevice *device, const char *propertyName, uint8_t endpoint,
                                    const char *valueText, SceneExtField *out);
// The siren start of the siren model, called for every siren when a smoke, water or
// gas alarm is raised.
using TmSirenAlarmFn = int32_t (*)(LogicDevice *device);

struct ThingModelEntry
{
    char            productType[32];
    TmAttrUpdateFn  attr_update;  // slot 1
    TmServiceFn     service;      // slot 2
    TmOodMsgFn      ood_msg;      // slot 3
    TmTtsMsgFn      tts_msg;      // slot 4
    TmSceneActionFn scene_action; // slot 5
};

constexpr size_t kThingModelRows = 21;

// The rows in search order.
const std::array<ThingModelEntry, kThingModelRows> &kTM_Table();

// The first row whose product type equals `productType` over 32 characters, or null.
const ThingModelEntry *kTM_FindEntry(const char *productType);
// The five slot lookups: the slot of the first matching row, or null (the caller
// answers -908).
TmAttrUpdateFn  kTM_LookupAttrUpdate(const char *productType);
TmServiceFn     kTM_LookupService(const char *productType);
TmOodMsgFn      kTM_LookupOodMsg(const char *productType);
TmTtsMsgFn      kTM_LookupTTSMsg(const char *productType);
TmSceneActionFn kTM_LookupSceneAction(const char *productType);
// The siren model's start, or null while that model is not built.
TmSirenAlarmFn kTM_LookupSirenAlarm();

// ---- helpers shared by the models ----

// Writes `value` under `name` in an endpoint object of the property cache. 3 when the
// member was added or replaced; 0 when `compare` is set and trunc(value * s) equals
// trunc(old * s) (s = scale, or 1 for 0), nothing written; -201 when endpointObject is
// not an object or name is missing; -3 without memory.
int32_t SetNumberProperty(cJSON *endpointObject, const char *name, double value, int32_t scale, bool compare);
// The same for a text; with `compare`, only an equal old text counts as unchanged.
int32_t SetStringProperty(cJSON *endpointObject, const char *name, const char *text, bool compare);
// Saves the device with a prop that keeps every endpoint key but has every endpoint
// object emptied. The database's result.
int32_t ClearPropertyCache(const LogicDevice *device);

// ---- slot 1: attribute records to properties ----

// The property value of a record; false when its value is outside the accepted range.
using TmConvertFn = bool (*)(const AttrRecord &record, double &value);
bool kTM_Value01(const AttrRecord &record, double &value);       // 0 or 1, from one byte
bool kTM_ValueByte(const AttrRecord &record, double &value);     // value[0], any
bool kTM_ValueU16(const AttrRecord &record, double &value);      // value[0] * 256 + value[1]
bool kTM_ValueUnsigned(const AttrRecord &record, double &value); // the type's bytes, big-endian
bool kTM_ValueEnergy(const AttrRecord &record, double &value);   // floor(raw / 10) / 100

struct TmAttrRow
{
    uint16_t                  cluster;
    uint16_t                  attribute;
    const char               *property; // base name
    TmConvertFn               convert;
    int32_t                   scale;      // the precision compared: 1, 10, 100
    bool                      suffixed;   // "%s_%d" of the name and the record's endpoint...
    std::span<const uint32_t> plain_pids; // ...except for these products
};

// The property name of a row for the device and endpoint ("PowerSwitch_2").
std::string kTM_PropertyName(const TmAttrRow &row, const LogicDevice &device, uint8_t endpoint);
// The common start of every slot 1: -201 without device or record, the log line, `out`
// set to the device and the record's endpoint, and the record's endpoint object of the
// property cache (created when missing). Null when the slot is done (`result` says
// with what).
cJSON *kTM_AttrUpdateStart(const char *model, LogicDevice *device, const AttrRecord *record, SnapshotRef *out,
                           int32_t &result);
// A whole slot 1 from a table: 3 when the row's property changed, 0 when the record is
// not in the table, its value is not accepted, or nothing changed; -201.
int32_t kTM_AttrUpdateByTable(const char *model, std::span<const TmAttrRow> rows, LogicDevice *device,
                              const AttrRecord *record, SnapshotRef *out);

// ---- slot 2: the Service template ----

// What a model's set and get handlers work with.
struct TmCall
{
    LogicDevice  *device;
    PendingReply *pending; // may be null: commands then go without confirmation
    AttrBatch    *batch;   // fresh batch for confirmations of waiting commands
};

// Whether a property.set value (a number, or a boolean as 0 or 1) is one the property
// takes.
using TmAcceptFn = bool (*)(double value);
bool kTM_AcceptFlag(double value);        // 0 or 1
bool kTM_AcceptOnOffToggle(double value); // 0 off, 1 on, 10 toggle

// property.set: a params member, in the model's fixed order, the values it takes and
// what it sends.
struct TmSetRow
{
    const char *property;
    uint8_t     endpoint;
    TmAcceptFn  accept;
    int32_t (*send)(TmCall &call, uint8_t endpoint, double value);
};
// property.get: a base name the model reads from the device (the identifier's
// endpoint, "1" when it has none), adding identifier = value to replyData.
struct TmGetRow
{
    const char *base;
    int32_t (*read)(TmCall &call, uint8_t endpoint, const char *identifier, cJSON *replyData);
};
struct TmServicePlan
{
    const char                *model;
    std::span<const TmSetRow> sets;
    std::span<const TmGetRow> gets;
    // The model's own methods; null: -202 for every other method.
    int32_t (*other)(TmCall &call, const char *method, const cJSON *params, cJSON *replyData);
};

// At most this many distinct identifiers of one property.get are answered.
constexpr size_t kTmGetIdentifiersMax = 32;

// The common slot 2.
// property.set: every member is checked before anything is sent. -201, with nothing
// sent, without a params object, for a member of the set table whose value is not a
// number or boolean the row accepts (or that is given twice), or when no member names
// a property the model can set; other members are logged and skipped. Then each
// member is sent in the table's order; the result is the first failed command's (0
// when all were sent); confirmations collected in the fresh batch go through
// AttrUpdateHandler.
// property.get: "identifier" must be an array (-201). Its texts are taken once each,
// at most kTmGetIdentifiersMax of them; each is answered from the cache or read from
// the device when its base name is in the get table. Once a read timed out (-2) the
// device is not asked again within the request. 0 when every identifier was answered;
// otherwise the first failure's code (-201 a malformed identifier or one beyond the
// limit, -908 one the model cannot read, or the read's error), the answered values
// still in replyData.
// Other methods: plan.other, or -202. -200 without device, method or replyData.
int32_t kTM_ServiceTemplate(const TmServicePlan &plan, LogicDevice *device, const char *method, const cJSON *params,
                            cJSON *replyData, PendingReply *pending);
// Runs the service slot of a listed device on a copy of its entry made under the list's
// lock, after setting pending's short address and clearing its entries. -900 not
// listed; -908 no service slot; -200 no method; or the slot's result.
int32_t kTM_RunService(uint64_t ieee_addr, const char *method, const cJSON *params, cJSON *replyData,
                       PendingReply *pending);

// Shared set and get handlers.
// On/Off command, 1000 ms, deferred with the call's pending reply (fire-and-forget
// without one).
int32_t kTM_SendOnOff(TmCall &call, uint8_t endpoint, uint8_t command);
// Reads one attribute (2000 ms), feeds the answer through AttrUpdateHandler and adds
// identifier = the converted value. -304 refused or not in the answer; the read's error.
int32_t kTM_ReadAttribute(TmCall &call, uint8_t endpoint, uint16_t cluster, uint16_t attribute, TmConvertFn convert,
                          const char *identifier, cJSON *replyData);
// "NoDisturbMode": set (0xFE, 1000 ms, deferred) and get (status query, 2000 ms; the
// mode is the last data byte the device counted, read only when it was returned; 0 or
// 1 is fed back on `endpoint` and answered; above 1 is no mode: -909, unanswered).
int32_t kTM_NoDisturbSet(TmCall &call, uint8_t endpoint, double value);
int32_t kTM_NoDisturbGet(TmCall &call, uint8_t endpoint, const char *identifier, cJSON *replyData);

// ---- slot 3: private messages ----

// Byte i of the message bytes of an OOD message (after its count), when it arrived.
bool kTM_OodByte(const OodMessage &message, size_t i, uint8_t &out);
// Opcode 0xCD, a refresh: the snapshot of every endpoint is posted. 0.
int32_t kTM_OodRefresh(const LogicDevice *device);
// The end of a status report: the records the model put in `batch` go through
// AttrUpdateHandler, then the snapshot of every endpoint is posted. AttrUpdateHandler's
// result.
int32_t kTM_OodStatusDone(const LogicDevice *device, AttrBatch *batch);

// ---- slot 5: scene actions ----

// The On/Off scene action: the property's base name (before the first '_') must be one
// of `bases` and the value text a decimal number (strict: only 0 or 1 are taken);
// then out = {endpoint, 0x0006, 1, low byte of the number}. Anything else leaves out
// unsupported (cluster 0xFFFF). 0, or -200 without property name or out.
int32_t kTM_SceneActionOnOff(std::span<const char *const> bases, bool strict, const char *propertyName,
                             uint8_t endpoint, const char *valueText, SceneExtField *out);

// ---- snapshot builders ----

// Builds the snapshot members of endpoint `endpoint` (255: all) for the products whose
// model has a builder of its own (kTM_Snap_<Model>). True when one did; false for
// every other product, whose snapshot is its flattened property cache.
using TmSnapFn = bool (*)(const LogicDevice &device, uint8_t endpoint, cJSON *out);
bool kTM_ModelSnapshot(const LogicDevice &device, uint8_t endpoint, cJSON *out);
