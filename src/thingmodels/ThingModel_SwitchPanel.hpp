// Switch panel ("switch"): one to four relay endpoints, each an On/Off server, and the
// private no-disturb setting; the panel also reports its state in OOD status messages.
//
// Properties: "PowerSwitch" (single-channel products, kTM_Pid_SwitchSingle) or
// "PowerSwitch_1" .. "PowerSwitch_4" (0 off, 1 on; 10 toggles on set), "NoDisturbMode".
#pragma once

#include "thingmodels/ThingModelTable.hpp"

int32_t kTM_AttrUpdate_SwitchPanel(LogicDevice *device, const AttrRecord *record, SnapshotRef *out);
int32_t kTM_Service_SwitchPanel(LogicDevice *device, const char *method, const cJSON *params, cJSON *replyData,
                                PendingReply *pending);
int32_t kTM_OodMsg_SwitchPanel(LogicDevice *device, AttrBatch *batch, const OodMessage *message, OodMessage *reply);
int32_t kTM_SceneAction_SwitchPanel(LogicDevice *device, const char *propertyName, uint8_t endpoint,
                                    const char *valueText, SceneExtField *out);
