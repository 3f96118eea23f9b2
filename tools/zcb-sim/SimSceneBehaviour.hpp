// What the simulated devices do with the ZCL scenes and bindings they hold, so that a
// scene recall and a bound pair can be watched end to end:
//
//   - a recall ("<zvsper-dSceneRecallReq>", address:ep:group:scene:transition; no answer)
//     to the broadcast address reaches every device, to a short address that device;
//     each endpoint that is in the group and holds the scene (endpoint 255: any
//     endpoint) applies its extension field sets and reports what changed. Understood
//     fields: On/Off (cluster 0x0006, first data byte, 0 off, anything else on) on the
//     switch gangs and the plug;
//   - a device that reports its On/Off attribute (SendAttrReport) makes every device it
//     holds an On/Off binding towards (same source endpoint) take the value on the
//     bound endpoint and report it in turn; a device already at the value stays quiet,
//     so bindings both ways end after one round.
#pragma once

#include <cstdint>
#include <vector>

#include "SimDevices.hpp"

namespace zcbsim {

class ZcbSim;

// Installs the recall handler (replacing the shared row's acknowledge-only handling).
void InstallSceneBehaviour(ZcbSim &sim);

// Called after `device` sent an attribute report of `cluster` from `ep`.
void FollowBindings(ZcbSim &sim, const SimDevice &device, uint8_t ep, uint16_t cluster,
                    const std::vector<SimAttribute> &records);

// The On/Off state of a switch gang or the plug; false for anything else.
bool ReadOnOff(const SimDevice &device, uint8_t ep, uint8_t &value);
// Sets it as a press on the device would, and reports it when it changed (the bound
// devices follow). 0; -900 no such device; -201 no On/Off on that endpoint.
int32_t PressOnOff(ZcbSim &sim, uint64_t ieee, uint8_t ep, uint8_t value);

} // namespace zcbsim
