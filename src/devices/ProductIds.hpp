// Product-id constants of the product family, in one place and named by role.
//
// Devices are told apart by the model identifier they report (Basic cluster), by the
// private product number they answer over the private cluster, and, once identified,
// by the numeric product id ("b_pid") of their entry in the device definition file.
// These tables select the special handling of the device manager and of scenes; the
// interview's own tables are in zigbee/InterviewIds.hpp. The product-id sets of a
// thing model live beside that model.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "thingmodels/ThingModel_AirConditionGateway.hpp"
#include "thingmodels/ThingModel_AirSwitchGateway.hpp"

// Gateways asked for the state of all their units when first listed. The
// air-conditioning gateway's request is its model's (kTM_AcGwStatusRequest), so that
// one counter numbers every request that gateway gets.
inline constexpr const auto &kZDM_Pid_TtsSeqProbe = kTM_Pid_AcGateway;
// Product ids that get a private TTS message with opcode 0x0000 and the byte 0x00 (the
// air-switch gateway's overview request) when they are first listed.
inline constexpr const auto &kZDM_Pid_TtsZeroProbe = kTM_Pid_AirSwitchGateway;

// ---- scenes ----

// Lights that switch on along with a scene action on any other property: the action's
// property set also carries "PowerSwitch" 1.
constexpr std::array<uint32_t, 4> kZSM_Pid_PowerOnScene = {11001, 11002, 11101, 11102};
// The same for multi-channel dimmers, whose power member is "PowerSwitch_<endpoint>".
constexpr std::array<uint32_t, 2> kZSM_Pid_PowerOnSceneEp = {11201, 11202};

// True when `pid` is one of `set`.
template <size_t N> constexpr bool kPidIn(const std::array<uint32_t, N> &set, uint32_t pid)
{
    for (uint32_t member : set)
    {
        if (member == pid)
            return true;
    }
    return false;
}
