// Dimmable light ("lightPanel"): dimmer panels and tunable-white lights with up to six
// brightness channels (endpoints 1-6). Channels 1-3 may carry a colour-temperature
// channel, answering on endpoints 21-23: its records are kept with the channel they
// belong to (cache key and posted endpoint 1-3) under the colour-temperature names.
// The panels also speak the private cluster: fade time, minimum and maximum
// brightness and the colour-temperature switch are OOD requests, their state comes in
// OOD status reports; one dimmer is driven by TTS packages altogether.
//
// Properties: "PowerSwitch", "Brightness" (0-100), "ColorTemperature" (0-100, or the
// raw level 0-254 of a level-based colour-temperature channel), "ColorTempSwitch",
// "FadeTime", "LowBrightness", "HighBrightness", each with the channel suffix
// ("Brightness_2") except on the products of the set that names it plainly;
// "NoDisturbMode".
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "thingmodels/ThingModelTable.hpp"

// ---- product ids of the dimmable lights ----

// "PowerSwitch", "ColorTempSwitch", "Brightness" and the level-based
// "ColorTemperature" without suffix.
constexpr auto kTM_Pid_LightPlainA = std::to_array<uint32_t>({20101, 20102, 20103, 20104, 20105, 20106});
// "LowBrightness", "HighBrightness" and "FadeTime" (0x0008/0x0014) without suffix.
constexpr auto kTM_Pid_LightPlainB = std::to_array<uint32_t>({20101, 20102, 20103, 20105, 20106});
// "FadeTime" from OnOffTransitionTime without suffix.
constexpr auto kTM_Pid_LightPlainTransition = std::to_array<uint32_t>({20105});
// "ColorTemperature" from Color Control (mireds) without suffix.
constexpr auto kTM_Pid_LightPlainMireds = std::to_array<uint32_t>({20102, 20105, 20106});
// FadeTime is set by writing OnOffTransitionTime.
constexpr auto kTM_Pid_LightTransitionWrite = std::to_array<uint32_t>({20101});
// Driven by TTS packages (its own service path).
constexpr auto kTM_Pid_LightTtsDimmer = std::to_array<uint32_t>({20103});
// "ColorTemperature" set as a level on endpoint 21.
constexpr auto kTM_Pid_LightCtByLevel = std::to_array<uint32_t>({20104});
// Channel colour temperatures set with move-to-colour-temperature.
constexpr auto kTM_Pid_LightCtByMireds = std::to_array<uint32_t>({20302});
// OOD status: three 4-byte channel blocks.
constexpr auto kTM_Pid_LightOodThreeCh = std::to_array<uint32_t>({20301, 20302});
// OOD status with a colour-temperature channel, followed by a settings query.
constexpr auto kTM_Pid_LightOodCtQuery = std::to_array<uint32_t>({20104});
// OOD status with the fade byte in data[5].
constexpr auto kTM_Pid_LightOodFade10 = std::to_array<uint32_t>({20101, 20102});
// OOD status: four 3-byte channel blocks; the wide ones have channels 3 and 4 queried
// too.
constexpr auto kTM_Pid_LightOodFourCh     = std::to_array<uint32_t>({20401, 20402});
constexpr auto kTM_Pid_LightOodFourChWide = std::to_array<uint32_t>({20402});
// Single-channel tunable-white status layouts.
constexpr auto kTM_Pid_LightOodCtA = std::to_array<uint32_t>({20105});
constexpr auto kTM_Pid_LightOodCtB = std::to_array<uint32_t>({20106});

// The private requests of the panels (synchronous, 1000 ms unless said). Each confirms
// by an answer whose first data byte is 0 (else -909); an answer from another device
// or for another opcode is -999; what is confirmed goes through the attribute update.
// Fade time in seconds (0x15), recorded as tenths on 0x0008/0x0014.
int32_t TMDL_OodCmdSetFadeTime(const LogicDevice &device, uint8_t channel, uint8_t fade, int32_t wait_ms = 2000);
// The colour-temperature switch (0x14), recorded on endpoint channel + 20.
int32_t TMDL_OodCmdSetCtSwitch(const LogicDevice &device, uint8_t channel, uint8_t on, int32_t wait_ms = 1000);
// Minimum and maximum brightness (0x16; 255 leaves one as it is).
int32_t TMDL_OodCmdSetMinMaxBrightness(const LogicDevice &device, uint8_t channel, uint8_t low, uint8_t high,
                                       int32_t wait_ms = 1000);
// The settings query (0x36): minimum, maximum and fade time of a channel.
int32_t TMDL_OodCmdGetSettings(const LogicDevice &device, uint8_t channel, int32_t wait_ms = 2000);

int32_t kTM_AttrUpdate_DimmableLight(LogicDevice *device, const AttrRecord *record, SnapshotRef *out);
int32_t kTM_Service_DimmableLight(LogicDevice *device, const char *method, const cJSON *params, cJSON *replyData,
                                  PendingReply *pending);
int32_t kTM_OodMsg_DimmableLight(LogicDevice *device, AttrBatch *batch, const OodMessage *message,
                                 OodMessage *reply);
int32_t kTM_TTSMsg_DimmableLight(LogicDevice *device, AttrBatch *batch, const TtsMessage *message, uint8_t *work);
int32_t kTM_SceneAction_DimmableLight(LogicDevice *device, const char *propertyName, uint8_t endpoint,
                                      const char *valueText, SceneExtField *out);

// The slots every row of the model names.
constexpr TmModelSlots kTM_DimmableLight = {kTM_AttrUpdate_DimmableLight, kTM_Service_DimmableLight,
                                            kTM_OodMsg_DimmableLight, kTM_TTSMsg_DimmableLight,
                                            kTM_SceneAction_DimmableLight};
