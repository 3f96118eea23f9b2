// Gas valve manipulator ("gasValve"): a motor that turns the valve of a gas pipe. For
// safety it can only be closed remotely: "thing.service.closeGasValve" is the one
// request that acts, and nothing maps a property onto opening it.
//
// Properties: "NoDisturbMode" (endpoint 1).
#pragma once

#include <cstdint>

#include "thingmodels/ThingModelTable.hpp"

int32_t kTM_AttrUpdate_GasValve(LogicDevice *device, const AttrRecord *record, SnapshotRef *out);
// "thing.service.closeGasValve": On/Off Off to endpoint 1 (2000 ms), deferred with the
// pending reply, which expects 0x0006/0x0000 to become 0; its result. Every other
// method, property.set and property.get included, does nothing and answers 0. -200
// without device, method or replyData.
int32_t kTM_Service_GasValve(LogicDevice *device, const char *method, const cJSON *params, cJSON *replyData,
                             PendingReply *pending);
int32_t kTM_OodMsg_GasValve(LogicDevice *device, AttrBatch *batch, const OodMessage *message, OodMessage *reply);
int32_t kTM_SceneAction_GasValve(LogicDevice *device, const char *propertyName, uint8_t endpoint,
                                 const char *valueText, SceneExtField *out);

constexpr TmModelSlots kTM_GasValve = {kTM_AttrUpdate_GasValve, kTM_Service_GasValve, kTM_OodMsg_GasValve, nullptr,
                                       kTM_SceneAction_GasValve};
