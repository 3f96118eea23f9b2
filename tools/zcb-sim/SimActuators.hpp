// The simulated curtains, valves and scene panels (families/SimFamilyActuators.cpp), all
// keeping their state as held attributes (SimHeld.hpp), and what makes them act by
// themselves. Each returns 0, -900 when there is no such device, or -201 when the
// device cannot do it.
#pragma once

#include <cstdint>

namespace zcbsim {

class ZcbSim;

// How far a motorised curtain travels per report, and how often it reports.
constexpr uint8_t  kCurtainStepPercent = 10;
constexpr uint32_t kCurtainStepMs      = 200;

// The motor is moved by hand to `percent` (0-100): it travels there, reporting every
// step as a go-to command does.
int32_t MoveCurtainMotor(ZcbSim &sim, uint64_t ieee, uint8_t percent);
// A scene panel's key pressed (1 to 3): the three-key panel reports On/Off 0x80 + key - 1.
int32_t PressSceneKey(ZcbSim &sim, uint64_t ieee, uint8_t key);
// A battery reading (BatteryPercentageRemaining, half percent) held and reported.
int32_t ReportBatteryLevel(ZcbSim &sim, uint64_t ieee, uint8_t half_percent);

} // namespace zcbsim
