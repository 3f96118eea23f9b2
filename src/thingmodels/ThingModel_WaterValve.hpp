// Water valve ("waterValve"): a valve on the main water pipe with a power-memory setting
// (whether it returns to its last state after a power cut).
//
// Properties (endpoint 1): "PowerSwitch" (0 closed, 1 open), "PowerMemory" (0 or 1),
// "NoDisturbMode".
#pragma once

#include <cstdint>

#include "thingmodels/ThingModelTable.hpp"

int32_t kTM_AttrUpdate_WaterValve(LogicDevice *device, const AttrRecord *record, SnapshotRef *out);
int32_t kTM_Service_WaterValve(LogicDevice *device, const char *method, const cJSON *params, cJSON *replyData,
                               PendingReply *pending);
int32_t kTM_OodMsg_WaterValve(LogicDevice *device, AttrBatch *batch, const OodMessage *message, OodMessage *reply);
int32_t kTM_SceneAction_WaterValve(LogicDevice *device, const char *propertyName, uint8_t endpoint,
                                   const char *valueText, SceneExtField *out);

constexpr TmModelSlots kTM_WaterValve = {kTM_AttrUpdate_WaterValve, kTM_Service_WaterValve, kTM_OodMsg_WaterValve,
                                         nullptr, kTM_SceneAction_WaterValve};
