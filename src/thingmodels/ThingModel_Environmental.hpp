// Environment sensors ("Environmental"): temperature, humidity, illuminance and
// air-quality sensors, the latter telling PM2.5, CO2, formaldehyde and TVOC as
// single-precision floats; the sensors also report their state in OOD status messages.
//
// Properties (endpoint objects, no suffix): "Temperature", "Humidity" (two decimals),
// "Illuminance" (lux), "IlluminanceLevel", "CO2", "PM2.5", "HCHO", "Pollution" (TVOC),
// "Battery" (percent), "NoDisturbMode". Nothing is set: every service call answers 0.
#pragma once

#include <array>
#include <cstdint>

#include "thingmodels/ThingModelTable.hpp"

// ---- product ids of the environment sensors ----

// Reports an illuminance level (private attribute) beside temperature and humidity.
constexpr auto kTM_Pid_EnvLevelSensor = std::to_array<uint32_t>({10571});
// Temperature, humidity and illuminance in lux.
constexpr auto kTM_Pid_EnvLuxSensor   = std::to_array<uint32_t>({10572});
constexpr auto kTM_Pid_EnvAirQuality  = std::to_array<uint32_t>({10581, 10582, 10583});

int32_t kTM_AttrUpdate_Environmental(LogicDevice *device, const AttrRecord *record, SnapshotRef *out);
int32_t kTM_Service_Environmental(LogicDevice *device, const char *method, const cJSON *params, cJSON *replyData,
                                  PendingReply *pending);
int32_t kTM_OodMsg_Environmental(LogicDevice *device, AttrBatch *batch, const OodMessage *message,
                                 OodMessage *reply);
int32_t kTM_SceneAction_Environmental(LogicDevice *device, const char *propertyName, uint8_t endpoint,
                                      const char *valueText, SceneExtField *out);

// The slots every row of the model names.
constexpr TmModelSlots kTM_Environmental = {kTM_AttrUpdate_Environmental, kTM_Service_Environmental,
                                            kTM_OodMsg_Environmental, nullptr, kTM_SceneAction_Environmental};

// A concentration as the sensors tell it: a single float, or a uint16 record standing
// for the float of its value. False for a value that is not finite, negative, or at
// 65535 or above (the sensors' "no value" and beyond).
bool kTM_ValueConcentration(const AttrRecord &record, double &value);
// Illuminance MeasuredValue to lux: 0 for 0, trunc(10^((raw - 1) / 10000)); false for
// 0xFFFF (no value).
bool kTM_ValueIlluminance(const AttrRecord &record, double &value);
// Lux to MeasuredValue: trunc(1 + 10000 * log10(lux)), 0 for 0.
uint16_t kTM_LuxToMeasured(uint16_t lux);
