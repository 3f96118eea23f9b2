// The three-gang switch's own request handlers.
//
// None yet: its interview, bindings, groups and scenes are what every device does
// (SimDeviceRequests.cpp), and its On/Off attribute (0x0006/0x0000) per gang is read
// from its state (SwitchState). The switch's command behaviour (On/Off commands
// answered and reported, the private-cluster status) comes here as a table of rows
// {request id, handler}, returned below.
#include "SimCommands.hpp"

namespace zcbsim {

std::span<const SimCommand> SwitchCommands() { return {}; }

} // namespace zcbsim
