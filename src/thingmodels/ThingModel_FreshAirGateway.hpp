// Fresh-air gateway ("freshAirGateway"): one node fronting up to 64 fresh-air units,
// each its own endpoint (2..65; the bridge is endpoint 1), reported in status blocks
// of TTS packages (ThingModel_GatewayCommon.hpp).
//
// Properties of a unit: "PowerSwitch" (0 or 1), "WindSpeed", "CurrentTemperature"
// (one decimal), "WorkMode", "FilterStatus", "epNum".
#pragma once

#include <array>
#include <cstdint>

#include "thingmodels/ThingModelTable.hpp"

// Every fresh-air gateway: its snapshot is the combined thing of its units.
constexpr auto kTM_Pid_FreshAirGateway = std::to_array<uint32_t>({14101});

int32_t kTM_AttrUpdate_FreshAirGateway(LogicDevice *device, const AttrRecord *record, SnapshotRef *out);
int32_t kTM_Service_TTSFreshAirGateway(LogicDevice *device, const char *method, const cJSON *params,
                                       cJSON *replyData, PendingReply *pending);
int32_t kTM_OodMsg_FreshAirGateway(LogicDevice *device, AttrBatch *batch, const OodMessage *message,
                                   OodMessage *reply);
int32_t kTM_TTSMsg_FreshAirGateway(LogicDevice *device, AttrBatch *batch, const TtsMessage *message, uint8_t *work);
int32_t kTM_SceneAction_FreshAirGateway(LogicDevice *device, const char *propertyName, uint8_t endpoint,
                                        const char *valueText, SceneExtField *out);
bool    kTM_Snap_FreshAirGateway(const LogicDevice &device, uint8_t endpoint, cJSON *out);

constexpr TmModelSlots kTM_FreshAirGateway = {kTM_AttrUpdate_FreshAirGateway, kTM_Service_TTSFreshAirGateway,
                                              kTM_OodMsg_FreshAirGateway, kTM_TTSMsg_FreshAirGateway,
                                              kTM_SceneAction_FreshAirGateway};
