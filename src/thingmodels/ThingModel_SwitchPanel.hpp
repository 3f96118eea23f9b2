// Switch panel ("switch"): one to four relay endpoints, each an On/Off server, and the
// private no-disturb setting; the panel also reports its state in OOD status messages.
//
// Properties: "PowerSwitch" (single-channel products, kTM_Pid_SwitchSingle) or
// "PowerSwitch_1" .. "PowerSwitch_4" (0 off, 1 on; 10 toggles on set), "NoDisturbMode".
#pragma once

#include <array>
#include <cstdint>

#include "thingmodels/ThingModelTable.hpp"

// ---- product ids of the switch panel ----

// One relay: the property is "PowerSwitch", without endpoint suffix.
constexpr auto kTM_Pid_SwitchSingle =
    std::to_array<uint32_t>({10101, 10102, 10103, 10104, 10111, 10112, 10113, 10114});
// No scene stored: every scene action is unsupported.
constexpr auto kTM_Pid_SwitchNoScene = std::to_array<uint32_t>({10121, 10122, 10123});
// The OOD status report carries four endpoint bytes.
constexpr auto kTM_Pid_SwitchOodFourEp = std::to_array<uint32_t>({10401, 10402, 10403, 10404, 10411, 10412});

int32_t kTM_AttrUpdate_SwitchPanel(LogicDevice *device, const AttrRecord *record, SnapshotRef *out);
int32_t kTM_Service_SwitchPanel(LogicDevice *device, const char *method, const cJSON *params, cJSON *replyData,
                                PendingReply *pending);
int32_t kTM_OodMsg_SwitchPanel(LogicDevice *device, AttrBatch *batch, const OodMessage *message, OodMessage *reply);
int32_t kTM_SceneAction_SwitchPanel(LogicDevice *device, const char *propertyName, uint8_t endpoint,
                                    const char *valueText, SceneExtField *out);

// The slots every row of the model names.
constexpr TmModelSlots kTM_SwitchPanel = {kTM_AttrUpdate_SwitchPanel, kTM_Service_SwitchPanel,
                                          kTM_OodMsg_SwitchPanel, nullptr, kTM_SceneAction_SwitchPanel};
