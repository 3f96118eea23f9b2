// The request handlers of each device family, one file per family:
//
//   SimSwitchCommands.cpp   "switch3"   On/Off commands per gang, private status and no-disturb
//   SimPlugCommands.cpp     "plug"      On/Off, metering and active power, meter reset, overload
//   SimWaterCommands.cpp    "water"     the zone status change notification it sends
//   SimSirenCommands.cpp    "siren"     accepts start warning (IAS WD 0x0502, command 0x00)
//   SimGenericCommands.cpp  "generic"   answers the private identification package
//   SimRelayCommands.cpp    what the families with relays share (below)
//
// A row {request identifier, handler} takes that request for the family's devices
// before the behaviour every device shares (SimDeviceRequests.cpp). A handler reads the
// request with the bounded readers, answers with ZcbSim::Answer or SendFrame and
// changes the device through ZcbSim::UpdateDevice. A later family adds its file, its
// rows and, where it has them, its private-cluster opcodes (SimOodRow).
//
// The functions that make a device act by itself (a gang pressed, a meter reading, an
// overload) are what the zcb-sim program's commands and the tests call; each returns
// 0, -900 when there is no such device, or -201 when the device cannot do it.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "SimDevices.hpp"

namespace zcbsim {

std::span<const SimCommand> SwitchCommands();
std::span<const SimCommand> PlugCommands();
std::span<const SimCommand> WaterCommands();
std::span<const SimCommand> SirenCommands();
std::span<const SimCommand> GenericCommands();
std::span<const SimCommand> NoCommands();

// ---- the families' relays, private status and descriptions (SimFamilies.cpp rows) ----

uint8_t             *SwitchRelay(SimDevice &device, uint8_t ep);
uint8_t             *PlugRelay(SimDevice &device, uint8_t ep);
std::vector<uint8_t> SwitchStatus(const SimDevice &device);
std::vector<uint8_t> PlugStatus(const SimDevice &device);
std::string          SwitchDescription(const SimDevice &device);
std::string          PlugDescription(const SimDevice &device);

// ---- shared by the families with relays (SimRelayCommands.cpp) ----

// "<zvsper-dClusterCmdReq>" on On/Off (0x0006): 00 off, 01 on, 02 toggle. Answered
// "<zvsper-uClusterCmdAck>" status:short:ep:cluster with 00, 0x86 for an endpoint without
// a relay, 0x81 for another command; after a plain 00 the relay changes and the device
// reports it (0x0006/0x0000) report_delay_ms later. A device whose answers are withheld
// hears nothing: no answer, no change. False for another cluster.
bool OnOffCommand(ZcbSim &sim, const SimDevice &device, const ReceivedFrame &request);
// "<zvsper-dWriteAttrReq>": the no-disturb flag (0xFCC0/0x100C, uint8 0 or 1; another
// type 0x8D, another value 0x87) is written; an attribute the device holds otherwise is
// read-only (0x88), any other is unsupported (0x86), a record cut short malformed
// (0x80). Answered "<zvsper-uWriteAttrAck>" status:short:ep:cluster:01:mfg.
bool WriteAttributes(ZcbSim &sim, const SimDevice &device, const ReceivedFrame &request);

// One private-cluster opcode a family answers on channel 1: fills `reply` (the answer's
// data, its first byte the device's status) and changes the device.
struct SimOodRow
{
    uint8_t opcode;
    void (*handle)(ZcbSim &sim, const SimDevice &device, std::span<const uint8_t> data, std::vector<uint8_t> &reply);
};
// "<zvsper-dOodCmdReq>": short, id, channel, opcode, data. Answered "<zvsper-uOodCmdAck>"
// status:short:channel:opcode:data by the row of the opcode; another channel or opcode
// is refused with the data [01]. A device whose answers are withheld hears nothing.
bool PrivateCommand(ZcbSim &sim, const SimDevice &device, const ReceivedFrame &request,
                    std::span<const SimOodRow> rows);
// The rows every family with a private status has: 0x00 status query (the family's
// status layout), 0xFE no-disturb set (data [f]; answered [00]).
void PrivateStatusQuery(ZcbSim &sim, const SimDevice &device, std::span<const uint8_t> data,
                        std::vector<uint8_t> &reply);
void PrivateNoDisturbSet(ZcbSim &sim, const SimDevice &device, std::span<const uint8_t> data,
                         std::vector<uint8_t> &reply);

// Sets the relay of an endpoint and reports it (0x0006/0x0000, boolean) after
// `delay_ms`, with a fresh ZCL transaction number. `value` 2 toggles. -201: no relay
// there.
int32_t SetRelay(ZcbSim &sim, uint64_t ieee, uint8_t ep, uint8_t value, uint32_t delay_ms = 0);
// A gang pressed by hand: the relay toggles and is reported at once.
int32_t PressGang(ZcbSim &sim, uint64_t ieee, uint8_t ep);
// The device sends "<zvsper-uOodCmdReq>" short:ffffffff:01:opcode:[data]:01.
int32_t SendPrivateMessage(ZcbSim &sim, uint64_t ieee, uint8_t opcode, const std::vector<uint8_t> &data);
// Its private status (opcode 0x00, the family's layout); -201 for a family without one.
int32_t SendPrivateStatus(ZcbSim &sim, uint64_t ieee);
// A refresh request (opcode 0xCD, no data): the gateway posts every endpoint.
int32_t SendRefreshRequest(ZcbSim &sim, uint64_t ieee);
// An earlier attribute report again, with its own ZCL transaction number: `back` 1 the
// last, 2 the one before, up to kSimReportsKept. -201: no such report.
int32_t RepeatReport(ZcbSim &sim, uint64_t ieee, size_t back = 1);

// ---- plug ----

// The meter reading (raw, 0.001 kWh, 48 bits) reported as 0x0702/0x0000 uint48.
int32_t ReportEnergy(ZcbSim &sim, uint64_t ieee, uint64_t raw);
// The active power (W) reported as 0x0B04/0x050B int16.
int32_t ReportPower(ZcbSim &sim, uint64_t ieee, int16_t watts);
// An overload: "<zvsper-uOodCmdReq>" opcode 0x03, data [hi, lo] of `status`.
int32_t SendOverload(ZcbSim &sim, uint64_t ieee, uint16_t status);

// ---- water ----

// A water sensor's IAS zone status change notification (0x0500, command 0x00) with this
// zone status; the device's state keeps it. 0; -900 no such device; -201 not a water
// sensor.
int32_t SendZoneStatusChange(ZcbSim &sim, uint64_t ieee, uint16_t zone_status);

} // namespace zcbsim
