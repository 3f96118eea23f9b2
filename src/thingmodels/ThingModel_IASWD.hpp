// Sirens ("siren", IAS warning devices). The gateway keeps the siren's volume and alarm
// duration, saved with the device so that they outlive a restart, and starts the siren
// itself when another sensor raises a smoke, water or gas alarm (kTM_SirenAlarm, the
// device manager's kSirenStart operation).
//
// Properties (endpoint objects): "AlarmState" (0 or 1), "Volume" (siren level 0 to 3;
// 3 until the device or the CCU sets it), "AlarmDuration" (seconds; 180 when never
// set), "Battery" (percent).
#pragma once

#include <array>
#include <cstdint>

#include "thingmodels/ThingModelTable.hpp"

// The siren's start when nothing was set: level 3 for 180 s.
constexpr uint8_t  kTM_SirenDefaultVolume   = 3;
constexpr uint16_t kTM_SirenDefaultDuration = 180;

int32_t kTM_AttrUpdate_IASWD(LogicDevice *device, const AttrRecord *record, SnapshotRef *out);
int32_t kTM_Service_IASWD(LogicDevice *device, const char *method, const cJSON *params, cJSON *replyData,
                          PendingReply *pending);
int32_t kTM_OodMsg_IASWD(LogicDevice *device, AttrBatch *batch, const OodMessage *message, OodMessage *reply);
int32_t kTM_SceneAction_IASWD(LogicDevice *device, const char *propertyName, uint8_t endpoint,
                              const char *valueText, SceneExtField *out);

// Starts the siren (`device` the caller's copy) with its cached volume and duration,
// without waiting for its answer, then feeds AlarmState 1. 0, or -908 when the cached
// Volume or AlarmDuration is missing (the siren is started all the same with the
// default); -201 without device. The kSirenStart operation (params and out unused).
int32_t kTM_SirenAlarm(LogicDevice *device, const cJSON *params, cJSON *out);
// Saves the device with only its "Volume" and "AlarmDuration" in every endpoint object.
int32_t kTM_SaveSirenSettings(const LogicDevice *device);

// The slots every row of the model names.
constexpr TmModelSlots kTM_IASWD = {kTM_AttrUpdate_IASWD, kTM_Service_IASWD, kTM_OodMsg_IASWD, nullptr,
                                    kTM_SceneAction_IASWD};
