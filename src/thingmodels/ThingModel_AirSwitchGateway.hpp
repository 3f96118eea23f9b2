// Air-switch gateway ("airSwitchGateway"): one node fronting up to 64 circuit breakers
// with load metering, each its own endpoint (2..65; the bridge is endpoint 1), driven
// and reported through TTS packages (ThingModel_GatewayCommon.hpp).
//
// Properties of a breaker: "PowerSwitch", "LoadAlarmState" (0 or 1), "AlarmType" (the
// alarm code), "OverloadCurrent" (two decimals), "ExcessiveTemperature" (one decimal),
// "SwitchEnable" (0 or 1), "BreakTime", "Voltage" (two decimals), "Current",
// "PhasePowerStats" (three objects {"Phase": "A" | "B" | "C", "Voltage", "Current",
// "Power", "Temperature"}, one decimal each), "epNum".
#pragma once

#include <array>
#include <cstdint>

#include "thingmodels/ThingModelTable.hpp"

// Every air-switch gateway: its snapshot is the combined thing of its breakers, and
// the device manager asks a new one for its overview.
constexpr auto kTM_Pid_AirSwitchGateway = std::to_array<uint32_t>({14201});

int32_t kTM_AttrUpdate_AirSwitchGateway(LogicDevice *device, const AttrRecord *record, SnapshotRef *out);
int32_t kTM_Service_AirSwitchGateway(LogicDevice *device, const char *method, const cJSON *params, cJSON *replyData,
                                     PendingReply *pending);
int32_t kTM_OodMsg_AirSwitchGateway(LogicDevice *device, AttrBatch *batch, const OodMessage *message,
                                    OodMessage *reply);
int32_t kTM_TTSMsg_AirSwitchGateway(LogicDevice *device, AttrBatch *batch, const TtsMessage *message, uint8_t *work);
int32_t kTM_SceneAction_AirSwitchGateway(LogicDevice *device, const char *propertyName, uint8_t endpoint,
                                         const char *valueText, SceneExtField *out);
bool    kTM_Snap_AirSwitchGateway(const LogicDevice &device, uint8_t endpoint, cJSON *out);

// The alarm code of a breaker's fault word `faults` in mode `mode`: for mode 2 the
// highest of the bits 13, 12, 11, 10, 7, 6, 5 that is set, otherwise the highest of
// the bits 8 down to 1; 0 when none is.
uint8_t kTM_AirSwitchAlarmCode(uint8_t mode, uint16_t faults);

// At most this many breakers are switched by one request.
constexpr size_t kTM_AirSwitchSwitchMax = 32;

constexpr TmModelSlots kTM_AirSwitchGateway = {kTM_AttrUpdate_AirSwitchGateway, kTM_Service_AirSwitchGateway,
                                               kTM_OodMsg_AirSwitchGateway, kTM_TTSMsg_AirSwitchGateway,
                                               kTM_SceneAction_AirSwitchGateway};
