// Scene panel ("scene"): battery-powered panels whose keys recall CCU scenes.
//
// Properties (endpoint 1): "Battery" (percent, half-percent steps), "NoDisturbMode".
// A key press of a three-key panel is no property: it raises a scene recall (service
// event 6) with the scene number 1 to 3 (255 for a value the panel does not define).
#pragma once

#include <array>
#include <cstdint>

#include "thingmodels/ThingModelTable.hpp"

// ---- product ids of the scene panels ----

// Three keys whose presses arrive as On/Off reports (0x80, 0x81, 0x82).
constexpr auto kTM_Pid_ScenePanel3Key = std::to_array<uint32_t>({10703});
// The OOD status carries the battery level (data[6]); the others carry the no-disturb
// mode (data[1]).
constexpr auto kTM_Pid_ScenePanelBattery = std::to_array<uint32_t>({10701, 10702, 10703});

int32_t kTM_AttrUpdate_Scene(LogicDevice *device, const AttrRecord *record, SnapshotRef *out);
int32_t kTM_Service_Scene(LogicDevice *device, const char *method, const cJSON *params, cJSON *replyData,
                          PendingReply *pending);
int32_t kTM_OodMsg_Scene(LogicDevice *device, AttrBatch *batch, const OodMessage *message, OodMessage *reply);
int32_t kTM_SceneAction_Scene(LogicDevice *device, const char *propertyName, uint8_t endpoint, const char *valueText,
                              SceneExtField *out);

constexpr TmModelSlots kTM_Scene = {kTM_AttrUpdate_Scene, kTM_Service_Scene, kTM_OodMsg_Scene, nullptr,
                                    kTM_SceneAction_Scene};
