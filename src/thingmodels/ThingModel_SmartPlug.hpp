// Smart plug ("outlet"): one relay, an energy meter, an active-power measurement and
// the private no-disturb setting, all on endpoint 1; the plug also reports its state
// and overloads in OOD messages.
//
// Properties: "PowerSwitch" (0 off, 1 on), "Electric" (energy, two decimals; a set
// below 0.001 resets the meter, the one value a set takes), "Power" (active power),
// "NoDisturbMode".
#pragma once

#include <array>
#include <cstdint>

#include "thingmodels/ThingModelTable.hpp"

int32_t kTM_AttrUpdate_SmartPlug(LogicDevice *device, const AttrRecord *record, SnapshotRef *out);
int32_t kTM_Service_SmartPlug(LogicDevice *device, const char *method, const cJSON *params, cJSON *replyData,
                              PendingReply *pending);
int32_t kTM_OodMsg_SmartPlug(LogicDevice *device, AttrBatch *batch, const OodMessage *message, OodMessage *reply);
int32_t kTM_SceneAction_SmartPlug(LogicDevice *device, const char *propertyName, uint8_t endpoint,
                                  const char *valueText, SceneExtField *out);

// The slots every row of the model names.
constexpr TmModelSlots kTM_SmartPlug = {kTM_AttrUpdate_SmartPlug, kTM_Service_SmartPlug, kTM_OodMsg_SmartPlug,
                                        nullptr, kTM_SceneAction_SmartPlug};
