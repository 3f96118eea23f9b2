// What the three gateway models share (air-conditioning, fresh-air and air-switch
// gateways): one Zigbee node fronting up to 64 sub-units, each its own endpoint.
//
//   endpoint 1        the bridge itself
//   endpoints 2..65   the sub-units; on the wire a unit is its endpoint - 1 (1..64)
//
// Each endpoint object of the property cache carries "epNum" (its number as text);
// a sub-unit is listed while the cache holds an object for it. Units come and go by
// presence bitmaps and status packages: online (event 8) and offline (event 9) both
// go through the service event queue, so the CCU hears them in the order they came.
// Every TTS payload a model sends starts with its own 16-bit request number.
#pragma once

#include <cstdint>
#include <span>

#include <cjson/cJSON.h>

#include "thingmodels/ThingModelTable.hpp"

enum class GwModel : uint8_t
{
    kAirCondition,
    kFreshAir,
    kAirSwitch,
};

constexpr uint8_t  kGwBridge         = 1;
constexpr uint8_t  kGwFirstUnit      = 2;
constexpr uint8_t  kGwLastUnit       = 65;
constexpr uint8_t  kGwWireNone       = 0xFF; // a request for every unit
constexpr uint8_t  kGwAllEndpoints   = 255;
constexpr uint16_t kGwOpStatusAll    = 0x0100;
constexpr size_t   kGwBitmapBytes    = 8;

// ---- request numbers ----

// The number the model's next request takes, and setting it (tests). Shared by the
// request, service, private-message and snapshot threads: taken atomically.
uint16_t kTM_GwSequence(GwModel model);
void     kTM_GwSetSequence(GwModel model, uint16_t next);

// A TTS package on channel 1, fire-and-forget, whose payload is the model's next
// request number (most significant first) followed by `rest`. 0, -201 or the driver's
// error.
int32_t kTM_GwSend(GwModel model, uint16_t short_addr, uint16_t opcode, std::span<const uint8_t> rest);

// ---- numbering ----

// The endpoint of a wire index received from the device: 1..64 give 2..65; false for
// any other index (never the bridge, never a wrapped number).
bool kTM_GwWireEndpoint(uint8_t wire, uint8_t &endpoint);
// A sub-unit endpoint named by the CCU (a number or a decimal text): 0 with `endpoint`
// 2..65; -201 for any other value or JSON type.
int32_t kTM_GwEndpointOf(const cJSON *item, uint8_t &endpoint);
// params' "epNum": absent is 0 with `present` false; otherwise as kTM_GwEndpointOf.
int32_t kTM_GwEpNum(const cJSON *params, bool &present, uint8_t &endpoint);
// A params member read as a number: a number, a boolean (0 or 1) or a decimal text.
// Absent is 0 with `present` false; another type or a text that is no number -201.
int32_t kTM_GwNumber(const cJSON *params, const char *name, bool &present, double &value);
// Reads the flag members (0 or 1 only, -201 otherwise).
int32_t kTM_GwFlag(const cJSON *params, const char *name, bool &present, uint8_t &value);

// True when the cache holds a (non-null) object for the endpoint.
bool kTM_GwListed(const LogicDevice &device, uint8_t endpoint);

// ---- slot 1 ----

// The common start of slot 1: -201 without device or record; endpoints outside 1..65
// create nothing (0). A new endpoint object gets "epNum" and the endpoint list is
// saved (the other units' objects stay in memory). The endpoint object, or null with
// `result` telling the slot's answer.
cJSON *kTM_GwAttrStart(GwModel model, const char *name, LogicDevice *device, const AttrRecord *record,
                       SnapshotRef *out, int32_t &result);

// ---- sub-units coming and going ----

// A unit seen present: nothing when it is listed; otherwise its status is asked for
// and event 8 queued. 0, -201 an endpoint outside 2..65, or the queue's refusal.
int32_t kTM_SubDeviceOnline(GwModel model, const LogicDevice &device, uint8_t endpoint);
// A unit seen absent: event 9 queued when it is listed. 0, -201, or the queue's
// refusal.
int32_t kTM_SubDeviceOffline(GwModel model, const LogicDevice &device, uint8_t endpoint);
// An online bitmap (four 16-bit words, most significant byte first; bit b of word w is
// endpoint 2 + 16w + b) at `offset` of the payload: every unit online or offline in
// endpoint order. The result of the step for endpoint 65; -201 when the bitmap did not
// arrive whole (nothing done).
int32_t kTM_GwPresence(GwModel model, const LogicDevice &device, std::span<const uint8_t> payload, size_t offset);

// ---- confirmations ----

// Appends a record, handing the batch on through the attribute update first when it
// would fill (the batch never reaches its last place, so no record leaves another way).
void kTM_GwAppend(AttrBatch &batch, uint8_t ep, uint16_t cluster, uint16_t attribute, uint8_t type, uint64_t value);
// Hands the batch on when it holds records. The attribute update's result, 0 for none.
int32_t kTM_GwFlush(AttrBatch &batch);

// ---- snapshots ----

// The snapshot members of one endpoint (a copy of its object), or for 255 the combined
// thing: "CombineDeviceFlag" 1, "EpTotal" and "eps" (a copy of every sub-unit object
// 2..65 in cache order; the bridge never). `total_extra` is added to the count of
// objects for "EpTotal". Reads the device it is handed (the caller's copy). The number
// of sub-unit objects in "eps" (0 for one endpoint).
int kTM_GwSnapshot(const char *name, const LogicDevice &device, uint8_t endpoint, cJSON *out, int total_extra);

// Slot 5 of the three models: no property is stored in a ZCL scene (out stays
// unsupported on the action's endpoint). 0; -200 without property name or out.
int32_t kTM_GwSceneAction(const char *propertyName, uint8_t endpoint, SceneExtField *out);
