// IAS zone sensors ("IASsensor"): SOS buttons, motion, water, gas, smoke and contact
// sensors and the alarm module. The zone status becomes the class's alarm property and
// the tamper latch, battery reports a percentage; the sensors also report their state
// in OOD status messages. Alarm events are the device manager's: only the properties
// are kept here.
//
// Properties (endpoint objects, no suffix): the class property ("SosState",
// "MotionAlarmState", "WaterSensorState", "GasSensorState", "SmokeSensorState",
// "ContactState", "AlarmState"; 0 or 1), "DismantleState" (1 once a tamper bit was
// seen), "Battery" (0 to 100 in steps of 0.5), "NoDisturbMode", and on the alarm module
// "ModuleType" (0 or 1, the one property a CCU sets).
#pragma once

#include <array>
#include <cstdint>

#include "thingmodels/ThingModelTable.hpp"

// ---- product ids of the IAS zone sensors ----

constexpr auto kTM_Pid_IasSos        = std::to_array<uint32_t>({10511, 10512, 10513});
// The SOS button whose battery comes as a voltage (an SOS button too).
constexpr auto kTM_Pid_IasSosVoltage = std::to_array<uint32_t>({10514});
constexpr auto kTM_Pid_IasMotion     = std::to_array<uint32_t>({10521, 10522, 10523, 10524});
constexpr auto kTM_Pid_IasWater      = std::to_array<uint32_t>({10501, 10502});
constexpr auto kTM_Pid_IasGas        = std::to_array<uint32_t>({10531, 10532, 10533, 10534});
constexpr auto kTM_Pid_IasSmoke      = std::to_array<uint32_t>({10541, 10542, 10543, 10544});
constexpr auto kTM_Pid_IasContact    = std::to_array<uint32_t>({10551, 10552, 10553});
constexpr auto kTM_Pid_IasAlarmModule = std::to_array<uint32_t>({10561});
// Products whose BatteryVoltage stands for the battery percentage: one motion sensor,
// one contact, the voltage SOS button and one water sensor.
constexpr auto kTM_Pid_IasBatteryVoltage = std::to_array<uint32_t>({10521, 10551, 10514, 10502});

int32_t kTM_AttrUpdate_IASZone(LogicDevice *device, const AttrRecord *record, SnapshotRef *out);
int32_t kTM_Service_IASZone(LogicDevice *device, const char *method, const cJSON *params, cJSON *replyData,
                            PendingReply *pending);
int32_t kTM_OodMsg_IASZone(LogicDevice *device, AttrBatch *batch, const OodMessage *message, OodMessage *reply);
int32_t kTM_SceneAction_IASZone(LogicDevice *device, const char *propertyName, uint8_t endpoint,
                                const char *valueText, SceneExtField *out);

// The slots every row of the model names.
constexpr TmModelSlots kTM_IASZone = {kTM_AttrUpdate_IASZone, kTM_Service_IASZone, kTM_OodMsg_IASZone, nullptr,
                                      kTM_SceneAction_IASZone};

// The battery percentage records the sensors send (BatteryPercentageRemaining, in half
// percent): a byte above 200 is no percentage and changes nothing. Shared with the
// siren, whose battery is told the same way.
constexpr uint8_t kTM_BatteryHalfPercentMax = 200;
// Writes "Battery" from a BatteryPercentageRemaining record: 3 for every value taken
// (the percentage is posted on every report), 0 for a value above 200.
int32_t kTM_BatteryPercentUpdate(cJSON *endpointObject, const AttrRecord &record);
// Appends BatteryPercentageRemaining from a device byte in whole percent (the byte
// doubled), when the byte is a percentage (100 at most).
void kTM_AppendBatteryPercent(AttrBatch &batch, uint8_t percent);
// Appends BatteryVoltage (units of 100 mV) from a device's millivolts, when they fit
// the attribute's byte.
void kTM_AppendBatteryMillivolts(AttrBatch &batch, uint16_t millivolts);
