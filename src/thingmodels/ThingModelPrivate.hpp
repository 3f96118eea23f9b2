// The private-cluster pieces the models share: the no-disturb property both ways,
// the bytes of an OOD message, and the common endings of an OOD handler.
#pragma once

#include <cstddef>
#include <cstdint>

#include "thingmodels/ThingModelService.hpp"
#include "zigbee/PrivateCluster.hpp"

// "NoDisturbMode": set (0xFE, 1000 ms, deferred) and get (status query, 2000 ms; the
// mode is the last data byte the device counted, read only when it was returned; 0 or
// 1 is fed back on `endpoint` and answered; above 1 is no mode: -909, unanswered).
int32_t kTM_NoDisturbSet(TmCall &call, uint8_t endpoint, double value);
int32_t kTM_NoDisturbGet(TmCall &call, uint8_t endpoint, const char *identifier, cJSON *replyData);
// The get of the models whose mode lives on endpoint 1, whatever the identifier says.
int32_t kTM_NoDisturbGetEp1(TmCall &call, uint8_t endpoint, const char *identifier, cJSON *replyData);

// The no-disturb property, ready-made: its attribute, set and get rows.
constexpr TmAttrRow kTM_NoDisturbAttrRow = {kPrivateCluster, kPrivateAttrNoDisturb, "NoDisturbMode", kTM_Value01, 1,
                                            false, {}};
constexpr TmSetRow  kTM_NoDisturbSetRow  = {"NoDisturbMode", 1, kTM_AcceptFlag, kTM_NoDisturbSet};
constexpr TmGetRow  kTM_NoDisturbGetRow  = {"NoDisturbMode", kTM_NoDisturbGetEp1};

// ---- slot 3: private messages ----

// Byte i of the message bytes of an OOD message (after its count), when it arrived.
bool kTM_OodByte(const OodMessage &message, size_t i, uint8_t &out);
// Opcode 0xCD, a refresh: the snapshot of every endpoint is posted. 0.
int32_t kTM_OodRefresh(const LogicDevice *device);
// The end of a status report: the records the model put in `batch` go through
// the attribute update, then the snapshot of every endpoint is posted. The attribute
// update's result.
int32_t kTM_OodStatusDone(const LogicDevice *device, AttrBatch *batch);
