// The smart plug's own request handlers.
//
// None yet: its interview, bindings, groups and scenes are what every device does
// (SimDeviceRequests.cpp), and its On/Off, metering and active power attributes are read
// from its state (PlugState). The plug's command behaviour (On/Off commands answered and
// reported, metering reports) comes here as a table of rows {request id, handler},
// returned below.
#include "SimCommands.hpp"

namespace zcbsim {

std::span<const SimCommand> PlugCommands() { return {}; }

} // namespace zcbsim
