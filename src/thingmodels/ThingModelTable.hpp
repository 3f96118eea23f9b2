// Thing model registry: the 21 product types the gateway knows, each with the five
// handler slots of its thing model.
//
// How to add a product:
//   1. src/thingmodels/ThingModel_<Model>.hpp: the product-id sets of the model (one
//      section, std::to_array) and its slots constant kTM_<Model>.
//   2. src/thingmodels/ThingModel_<Model>.cpp: the tables (TmAttrRow, TmSetRow and
//      TmGetRow, TmOodHandler / TmTtsHandler) and the few functions truly its own;
//      ThingModel_SwitchPanel.cpp is the one to copy.
//   3. ThingModelTable.cpp: name kTM_<Model> in the rows of its product types; add a
//      kOperations row for an operation outside the slots, a snapshot row for a model
//      that builds its own snapshot.
//   4. tests/thingmodels/test_ThingModel_<Model>.cpp: tables of AttrCase, SceneCase,
//      OodCase and TtsCase run by tests/support/ThingModelKit.hpp (the truncation sweep
//      comes with the OOD and TTS cases), service cases run by ModelServiceTest
//      (tests/support/ModelServiceKit.hpp: the model over the driver and the simulated
//      coprocessor, against the recorder), and ModelSystemTest
//      (tests/support/ModelTestSystem.hpp) only where the whole system is the subject.
//   5. tools/zcb-sim/families/SimFamily<Name>.cpp: the simulated device, registered by
//      itself; its product in tools/device-def/zv_device_def.json.
//
// The rest of the gateway never looks inside a model. It finds the slot it needs by
// the device's product type (strPtype) and calls it; a product type without a row, or
// a row whose slot is empty, has no handler and the caller answers -908.
//
// The kit a model is written with, one role a header:
//   ThingModelCache.hpp    the property cache and slot 1 from attribute rows
//   ThingModelService.hpp  slot 2 from set and get rows, the shared set, get and
//                          scene-action handlers
//   ThingModelPrivate.hpp  the private-cluster pieces: no-disturb, deferred OOD
//                          request, TTS send, bounded reader, handler tables
//   ThingModelHooks.hpp    the environment: how a model reaches the rest of the
//                          gateway (installed by the start-up wiring)
//
// Who holds what: slot 1 runs with the device list (or the joining list) locked and
// writes the property cache of the entry it is handed; it never waits for a device.
// Slots 2 to 4 get the caller's own copy of the device (the service runner makes one
// under the list's lock and releases it before the slot runs), so they may wait for a
// device and read the copy's cache without a lock; what they learn goes back through
// the attribute update (kTM_FeedAttributes), that is through slot 1.
#pragma once


#include <array>
#include <cstdint>
#include <span>

#include <cjson/cJSON.h>

#include "records/LogicDevice.hpp"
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
// not wait for a device; device requests go through kTM_Defer.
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

// The five slots of one model; a model header exports them as one constant
// (kTM_<Model>) that every row of its product types names.
struct TmModelSlots
{
    TmAttrUpdateFn  attr_update;  // slot 1
    TmServiceFn     service;      // slot 2
    TmOodMsgFn      ood_msg;      // slot 3
    TmTtsMsgFn      tts_msg;      // slot 4
    TmSceneActionFn scene_action; // slot 5
};

struct ThingModelEntry
{
    char         productType[32];
    TmModelSlots slots;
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
// Runs the service slot of the device's product type on `device` (the caller's copy).
// -908 when the type has none; the slot's result.
int32_t kTM_CallService(LogicDevice &device, const char *method, const cJSON *params, cJSON *replyData,
                        PendingReply *pending);

// ---- model operations outside the five slots ----

// What the device manager and the station ask of a model besides its slots.
enum class TmOperation : uint8_t
{
    kSirenStart,         // every siren, when a smoke, water or gas alarm is raised
    kDoorLockOpen,       // the door lock's open request
    kWallScreenIdentity, // the wall screen's identity
};
// `device` is the caller's copy; `params` and `out` as the operation defines them,
// null where it takes or gives nothing.
using TmOperationFn = int32_t (*)(LogicDevice *device, const cJSON *params, cJSON *out);
struct TmOperationRow
{
    char          productType[32];
    TmOperation   operation;
    TmOperationFn run;
};
// The operations of the models that landed, by product type.
std::span<const TmOperationRow> kTM_Operations();
// The first row of `rows` for the product type (over 32 characters) and operation, or
// null.
TmOperationFn kTM_FindOperation(std::span<const TmOperationRow> rows, const char *productType,
                                TmOperation operation);
// kTM_FindOperation over kTM_Operations(): null while no landed model has it (the
// caller answers -908).
TmOperationFn kTM_LookupOperation(const char *productType, TmOperation operation);

// True when `pid` is one of `set` (a model's product-id set).
constexpr bool kTM_PidIn(std::span<const uint32_t> set, uint32_t pid)
{
    for (uint32_t member : set)
    {
        if (member == pid)
            return true;
    }
    return false;
}

// ---- snapshot builders ----

// Builds the snapshot members of endpoint `endpoint` (255: all) for the products whose
// model has a builder of its own (kTM_Snap_<Model>). True when one did; false for
// every other product, whose snapshot is its flattened property cache.
using TmSnapFn = bool (*)(const LogicDevice &device, uint8_t endpoint, cJSON *out);
bool kTM_ModelSnapshot(const LogicDevice &device, uint8_t endpoint, cJSON *out);
