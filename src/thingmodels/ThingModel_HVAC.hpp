// Climate panels ("airConditioning", "fanCoil", "floorHeating", "freshAir"): wall
// panels for an air conditioner, a fan coil, floor heating or a fresh-air unit, and an
// all-in-one panel with one endpoint per function (1 air conditioning, 2 floor heating,
// 3 fresh air). The product id selects one of seven classes, which decides how a set
// reaches the device (TTS packages with or without the request number, or attribute
// writes) and how its status comes back (attribute reports, TTS status packages, the
// all-in-one's OOD status).
//
// Properties: "PowerSwitch", "WorkMode", "WindSpeed", "Temperature" (set point),
// "CurrentTemperature", "ChildLockState", "TimingOffTime" ("hh:mm" in half hours),
// "Screensaver" (seconds), "StrainerAlarmTime", "NoDisturbMode"; all-in-one names carry
// the endpoint ("WorkMode_2").
//
// Panels grouped in multi-control follow each other: a settable property a panel
// changes is set on the group's other panels, from the deferred worker.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "thingmodels/ThingModelTable.hpp"

// ---- product ids by class ----
constexpr auto kTM_Pid_HvacTwoModeA     = std::to_array<uint32_t>({13001});
constexpr auto kTM_Pid_HvacTwoModeB     = std::to_array<uint32_t>({13002});
constexpr auto kTM_Pid_HvacFourModeShort = std::to_array<uint32_t>({13003});
constexpr auto kTM_Pid_HvacStrainer     = std::to_array<uint32_t>({13004});
constexpr auto kTM_Pid_HvacFourModeSeq  = std::to_array<uint32_t>({13011, 13012, 13013, 13014});
constexpr auto kTM_Pid_HvacSeqFan       = std::to_array<uint32_t>({13021});
constexpr auto kTM_Pid_HvacAllInOne     = std::to_array<uint32_t>({13031, 13032, 13033, 13034});

enum class HvacClass : uint8_t
{
    kNone, // a product id of no class
    kTwoModeA,
    kTwoModeB,
    kFourModeShort,
    kStrainer,
    kFourModeSeq,
    kSeqFan,
    kAllInOne,
};
HvacClass kTM_HvacClassOf(uint32_t pid);

// The switch-off timer: "hh:mm" to the device's code (hours * 10 + minutes / 6), false
// for a text that is not two decimal fields or whose code does not fit a byte; and a
// reported code back to its text ("%02d:%02d", minutes 30 for a code ending in 5).
bool        kTM_HvacTimerCode(const char *text, uint8_t &code);
std::string kTM_HvacTimerText(uint8_t code);

// The request number the next TTS request takes (every request takes one, whether its
// payload carries it or not), and setting it.
uint16_t kTM_HvacSequence();
void     kTM_HvacSetSequence(uint16_t next);

// ---- linkage: how the model reaches multi-control and the device list ----

struct TmLinkMember
{
    uint64_t ieee_addr = 0;
    uint8_t  endpoint  = 0;
};
struct TmHvacLinkHooks
{
    // The members of every multi-control group holding (ieee_addr, endpoint), the
    // asking pair included. 0 or the store's error.
    int32_t (*members)(uint64_t ieee_addr, uint8_t endpoint, std::vector<TmLinkMember> &out) = nullptr;
    // A copy of the listed device of an IEEE address: 0, or -900.
    int32_t (*find)(uint64_t ieee_addr, LogicDevice *out) = nullptr;
};
// Installs the hooks (atomically, each); null members: no linkage.
void kTM_SetHvacLinkHooks(const TmHvacLinkHooks &hooks);
// The linkage the deferred worker runs for a change of `property` (its cached value
// `value`) on (ieee_addr, endpoint) of a product `pid`: the property set on every other
// device of its groups. The number of members set.
int32_t kTM_HvacLink(uint64_t ieee_addr, uint32_t pid, uint8_t endpoint, const std::string &property,
                     const cJSON *value);
// Forgets the changes linkage caused and has not yet seen come back (tests).
void kTM_HvacLinkReset();

int32_t kTM_AttrUpdate_HVAC(LogicDevice *device, const AttrRecord *record, SnapshotRef *out);
int32_t kTM_Service_HVAC(LogicDevice *device, const char *method, const cJSON *params, cJSON *replyData,
                         PendingReply *pending);
int32_t kTM_OodMsg_HVAC(LogicDevice *device, AttrBatch *batch, const OodMessage *message, OodMessage *reply);
int32_t kTM_TTSMsg_HVAC(LogicDevice *device, AttrBatch *batch, const TtsMessage *message, uint8_t *work);
int32_t kTM_SceneAction_HVAC(LogicDevice *device, const char *propertyName, uint8_t endpoint, const char *valueText,
                             SceneExtField *out);

constexpr TmModelSlots kTM_HVAC = {kTM_AttrUpdate_HVAC, kTM_Service_HVAC, kTM_OodMsg_HVAC, kTM_TTSMsg_HVAC,
                                   kTM_SceneAction_HVAC};
