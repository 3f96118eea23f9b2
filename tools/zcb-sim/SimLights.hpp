// The simulated lights (families/SimFamilyLight.cpp): a dimmer panel, a TTS-driven
// dimmer and colour lights, all keeping their state as held attributes (SimHeld.hpp),
// and what makes them act by themselves. Each returns 0, -900 when there is no such
// device, or -201 when the device cannot do it.
#pragma once

#include <cstdint>
#include <string_view>

namespace zcbsim {

class ZcbSim;

// The private status layouts the light products send (OOD opcode 0x00), built from
// what the device holds (0xFF for what it lacks):
//   three    00 | sw lvl ctlvl ctsw x3 | nd | timer(2) | fade x x low high | fade low high x2
//   four     00 | sw lvl ct% x4 | nd
//   cta      00 sw ff ff lvl mireds(2) transition-hundredths(2)
//   ctb      00 sw lvl ct% 00 nd
//   fade     00 sw lvl ctlvl nd fade
//   ctquery  00 sw lvl ctlvl fade ctsw nd
//   plain    00 sw lvl nd
//   single   00 ff sw hue sat lvl mireds(2) transition-hundredths(2)
//   dual     00 colour-sw white-sw hue sat lvl white-lvl
// False for another name.
bool LightLayoutKnown(std::string_view layout);
// The device sends its status in `layout`. -201 for an unknown layout.
int32_t SendLightStatus(ZcbSim &sim, uint64_t ieee, std::string_view layout);

// A light changed by hand: `what` is on (0/1), level (0-254), hue, sat (0-254) or
// mireds (0-65279), on endpoint `ep`; the device holds it and reports it. -201 when the
// device holds no such value there or the value is out of range.
int32_t SetLightValue(ZcbSim &sim, uint64_t ieee, uint8_t ep, std::string_view what, uint32_t value);

// The TTS dimmer powers up: it announces its state (TTS 0x000A [on, level]).
int32_t AnnounceTtsDimmer(ZcbSim &sim, uint64_t ieee);

} // namespace zcbsim
