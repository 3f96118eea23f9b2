// Colour light ("colorDimmableLight"): an RGB light, on endpoint 1 (hue, saturation,
// level, colour temperature), with a white channel on endpoint 2 on the dual products.
// The cache keeps the raw ZCL values in the endpoint object "1" ("coloronoff",
// "whiteonoff", "level", "hue", "sat", "WhiteBrightness", "ColorTemperature" in mireds,
// "FadeTime", "Mode", "NoDisturbMode"); the CCU sees them converted by the model's
// snapshot builder: "PowerSwitch", "Brightness" and "WhiteBrightness" in percent,
// "RGBColor" {"Red", "Green", "Blue"}, "ColorTemperature" in percent, "Mode",
// "FadeTime", "NoDisturbMode". Modes 8 to 12 are colour programs the light plays.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "thingmodels/ThingModelTable.hpp"

// ---- product ids of the colour lights ----

// Colour and white channels (endpoints 1 and 2).
constexpr auto kTM_Pid_ColorLightDual = std::to_array<uint32_t>({20701});
// One colour channel.
constexpr auto kTM_Pid_ColorLightSingle = std::to_array<uint32_t>({20702});
// Every colour light: their snapshot is the model's.
constexpr auto kTM_Pid_ColorLight = std::to_array<uint32_t>({20701, 20702});

// Colour conversions, each channel 0-1. RGB from hue, saturation and lightness; the
// other way round.
struct TmRgb
{
    int32_t red, green, blue; // 0-255
};
struct TmHsl
{
    double h, s, l; // 0-1
};
TmRgb kTM_HslToRgb(double h, double s, double l);
TmHsl kTM_RgbToHsl(int32_t red, int32_t green, int32_t blue);

// The colour programs (OOD opcode 0x1A data) of modes 8 to 12; empty for any other.
std::span<const uint8_t> kTM_ColorProgram(int32_t mode);

int32_t kTM_AttrUpdate_ColorLight(LogicDevice *device, const AttrRecord *record, SnapshotRef *out);
int32_t kTM_Service_ColorLight(LogicDevice *device, const char *method, const cJSON *params, cJSON *replyData,
                               PendingReply *pending);
int32_t kTM_OodMsg_ColorLight(LogicDevice *device, AttrBatch *batch, const OodMessage *message, OodMessage *reply);
int32_t kTM_SceneAction_ColorLight(LogicDevice *device, const char *propertyName, uint8_t endpoint,
                                   const char *valueText, SceneExtField *out);
// The snapshot of a colour light from its cache (endpoint object "1", whatever
// `endpoint` asks). False when the object is missing.
bool kTM_Snap_ColorLight(const LogicDevice &device, uint8_t endpoint, cJSON *out);

// The slots every row of the model names.
constexpr TmModelSlots kTM_ColorLight = {kTM_AttrUpdate_ColorLight, kTM_Service_ColorLight, kTM_OodMsg_ColorLight,
                                         nullptr, kTM_SceneAction_ColorLight};
