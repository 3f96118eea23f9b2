// Air-conditioning gateway ("airConditioningGateway"): one node fronting up to 64
// indoor units, each its own endpoint (2..65; the bridge is endpoint 1), driven and
// reported through TTS packages (ThingModel_GatewayCommon.hpp).
//
// Properties of a unit: "PowerSwitch" (0 off, 1 on), "WorkMode" (0..4), "WindSpeed"
// (0 auto, 2 low, 3 medium, 4 high), "Temperature" (set point, two decimals),
// "CurrentTemperature" (two decimals), "ChildLockState", "TimingOffTime" ("hh:mm"),
// "StrainerAlarmTime", "NoDisturbMode", "epNum".
#pragma once

#include <array>
#include <cstdint>

#include "thingmodels/ThingModelTable.hpp"

// Every air-conditioning gateway: its snapshot is the combined thing of its units,
// and the device manager asks a new one for the status of all its units.
constexpr auto kTM_Pid_AcGateway = std::to_array<uint32_t>({14001});

int32_t kTM_AttrUpdate_AirConditionGateway(LogicDevice *device, const AttrRecord *record, SnapshotRef *out);
int32_t kTM_Service_AirConditionGateway(LogicDevice *device, const char *method, const cJSON *params,
                                        cJSON *replyData, PendingReply *pending);
int32_t kTM_OodMsg_AirConditionGateway(LogicDevice *device, AttrBatch *batch, const OodMessage *message,
                                       OodMessage *reply);
int32_t kTM_TTSMsg_AirConditionGateway(LogicDevice *device, AttrBatch *batch, const TtsMessage *message,
                                       uint8_t *work);
int32_t kTM_SceneAction_AirConditionGateway(LogicDevice *device, const char *propertyName, uint8_t endpoint,
                                            const char *valueText, SceneExtField *out);
bool    kTM_Snap_AirConditionGateway(const LogicDevice &device, uint8_t endpoint, cJSON *out);

// The status request for every unit (TTS 0x0100 with the model's request number), sent
// to a gateway the device manager has just listed. The send's result.
int32_t kTM_AcGwStatusRequest(uint16_t short_addr);

constexpr TmModelSlots kTM_AirConditionGateway = {
    kTM_AttrUpdate_AirConditionGateway, kTM_Service_AirConditionGateway, kTM_OodMsg_AirConditionGateway,
    kTM_TTSMsg_AirConditionGateway, kTM_SceneAction_AirConditionGateway};
