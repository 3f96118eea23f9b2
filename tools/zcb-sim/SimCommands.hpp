// The request handlers of each device family, one file per family:
//
//   SimSwitchCommands.cpp   "switch3"   (none yet: On/Off, reports, private status come here)
//   SimPlugCommands.cpp     "plug"      (none yet: On/Off, metering, reports come here)
//   SimWaterCommands.cpp    "water"     the zone status change notification it sends
//   SimSirenCommands.cpp    "siren"     accepts start warning (IAS WD 0x0502, command 0x00)
//   SimGenericCommands.cpp  "generic"   answers the private identification package
//
// A row {request identifier, handler} takes that request for the family's devices
// before the behaviour every device shares (SimDeviceRequests.cpp). A handler reads the
// request with the bounded readers, answers with ZcbSim::Answer or SendFrame and
// changes the device through ZcbSim::UpdateDevice.
#pragma once

#include <cstdint>
#include <span>

#include "SimDevices.hpp"

namespace zcbsim {

std::span<const SimCommand> SwitchCommands();
std::span<const SimCommand> PlugCommands();
std::span<const SimCommand> WaterCommands();
std::span<const SimCommand> SirenCommands();
std::span<const SimCommand> GenericCommands();
std::span<const SimCommand> NoCommands();

// A water sensor's IAS zone status change notification (0x0500, command 0x00) with this
// zone status; the device's state keeps it. 0; -900 no such device; -201 not a water
// sensor.
int32_t SendZoneStatusChange(ZcbSim &sim, uint64_t ieee, uint16_t zone_status);

} // namespace zcbsim
