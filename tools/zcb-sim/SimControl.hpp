// The zcb-sim program's text commands, one per line (from standard input or the
// control FIFO), and their replies.
//
//   join FAMILY [IEEE [SHORT]]   a device of the family joins (the coprocessor must be
//                                open for joining); addresses left out are drawn
//   leave DEVICE                 the device leaves the network on its own
//   announce DEVICE [SHORT]      the device announces itself with a new short address
//   zone DEVICE STATUS           a water sensor's zone status change (STATUS hex)
//   press DEVICE EP              a gang pressed by hand: the relay toggles and is reported
//   onoff DEVICE EP 0|1          the relay set by hand and reported
//   energy DEVICE RAW            a plug's meter reading (decimal, 0.001 kWh) reported
//   power DEVICE W               a plug's active power (decimal watts) reported
//   overload DEVICE STATUS       a plug's overload message (STATUS hex)
//   status DEVICE                the device's private status message
//   unit DEVICE EP online|offline  a bridge node's unit comes or goes (SimGateways.hpp)
//   presence DEVICE              a bridge node sends the presence of all its units
//   blocks DEVICE                a fresh-air bridge sends every unit's state
//   ttslength DEVICE long|ragged the length byte of a bridge node's next package lies
//   refresh DEVICE               the device asks the gateway to post all it knows
//   repeat DEVICE [N]            the last report (N: the N-th last) again, with its own
//                                ZCL transaction number
//   answer DEVICE REQUEST HOW    how the device answers a kind of request: HOW is
//                                normal, silent (neither acts nor answers) or a hex status;
//                                REQUEST one of command, read, write, ood, bind, unbind,
//                                leave, match
//   state DEVICE                 the device's state (relays, meters, flags)
//   unplug / plug                the serial device vanishes (pty closed, link path
//                                removed) / comes back as a fresh pty at the link path
//   mute / unmute                no link acknowledgements and no answers / both again
//   delay MS                     every answer written MS milliseconds late
//   devices                      the devices and what they hold
//   families                     the device families
//   help
//
// DEVICE is a 16-digit IEEE address or a short address of 1 to 4 hex digits. A reply is
// one or more lines, each ending in "\n"; the first starts with "ok" or "error:".
// Empty lines and lines starting with '#' get no reply.
#pragma once

#include <string>
#include <string_view>

namespace zcbsim {

class ZcbSim;

std::string RunControlLine(ZcbSim &sim, std::string_view line);
// The command list above, as printed by "help" and the program's --help.
std::string ControlHelp();

} // namespace zcbsim
