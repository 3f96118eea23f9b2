// The simulator kit: what a device family is built from, and the functions that make a
// device act by itself.
//
// A family is one file under families/ (SimFamilySwitch.cpp, SimFamilyPlug.cpp, ...):
// its profile, its state members, its row (SimFamily) and the registration of that row.
// Its request rows {request identifier, handler} name its own handlers or the kit's:
//
//   OnOffCommand     On/Off on the relays the row's `relay` gives, answered then reported
//   WriteAttributes  the row's writable held attributes and the family state's
//                    no-disturb flag, other attributes refused
//   HeldCommand      cluster commands over the device's held attributes (SimHeld.hpp)
//   TtsCommand       the row's TTS opcodes (`tts`), answered as the device's TTS-answer
//                    rules say (SimPrivate.hpp)
//   PrivateCommand   the row's private opcodes (`ood`), answered as the device's
//                    private-answer rules say (SimPrivate.hpp)
//
// A handler reads the request with the bounded readers, answers with ZcbSim::Answer or
// SendFrame and changes the device through ZcbSim::UpdateDevice.
//
// The functions that make a device act by itself (a gang pressed, a meter reading, an
// overload) are what the zcb-sim program's commands and the tests call; each returns
// 0, -900 when there is no such device, or -201 when the device cannot do it.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "SimDevices.hpp"
#include "SimPrivate.hpp"
#include "zcb/ZcbMsg.hpp"

namespace zcbsim {

// ---- building a family (SimFamilyKit.cpp) ----

// A Home Automation endpoint (or of `profile`) with its server and client clusters.
SimEndpoint Ep(uint8_t id, uint16_t device_id, std::vector<uint16_t> in, std::vector<uint16_t> out = {},
               uint16_t profile = zcl::kProfileHomeAutomation);
// The node descriptor's part of the profile and the product type; the manufacturer
// code is the product family's.
void Profile(SimDevice &device, const char *type, const char *model, uint8_t logical, uint8_t capability,
             uint8_t power_source);
constexpr uint8_t kRouter       = 1;
constexpr uint8_t kEndDevice    = 2;
constexpr uint8_t kCapRouter    = 0x8E; // full-function, mains, receiver on when idle
constexpr uint8_t kCapSleepy    = 0x80;
constexpr uint8_t kPowerMains   = 1;
constexpr uint8_t kPowerBattery = 3;
// An attribute value of `bytes` bytes, most significant first.
SimAttribute Value(uint8_t ep, uint16_t cluster, uint16_t attribute, uint8_t type, uint64_t value, size_t bytes);
// The no-disturb flag (0xFCC0/0x100C, uint8) of a family that keeps one, on any
// endpoint; false for another attribute.
bool NoDisturbAttribute(uint8_t ep, uint16_t cluster, uint16_t attribute, uint8_t flag, SimAttribute &out);

// ---- the kit's request handlers (SimRelayCommands.cpp) ----

// "<zvsper-dClusterCmdReq>" on On/Off (0x0006): 00 off, 01 on, 02 toggle. Answered
// "<zvsper-uClusterCmdAck>" status:short:ep:cluster with 00, 0x86 for an endpoint without
// a relay, 0x81 for another command; after a plain 00 the relay changes and the device
// reports it (0x0006/0x0000) report_delay_ms later. A device whose answers are withheld
// hears nothing: no answer, no change. False for another cluster.
bool OnOffCommand(ZcbSim &sim, const SimDevice &device, const ReceivedFrame &request);
// "<zvsper-dWriteAttrReq>": a held attribute the family lists as writable (SimHeld.hpp)
// and the no-disturb flag of a family state (0xFCC0/0x100C, uint8 0 or 1; another type
// 0x8D, another value 0x87) are written; an attribute the device has otherwise is
// read-only (0x88), any other is unsupported (0x86), a record cut short malformed
// (0x80); the first record refused refuses the request. Answered
// "<zvsper-uWriteAttrAck>" status:short:ep:cluster:01:mfg; held attributes written are
// then reported (SimHeld.hpp), a family state's flag is not.
bool WriteAttributes(ZcbSim &sim, const SimDevice &device, const ReceivedFrame &request);
// The rows every family with a private status has: 0x00 status query (the family's
// status layout), 0xFE no-disturb set (data [f]; answered [00]).
void PrivateStatusQuery(ZcbSim &sim, const SimDevice &device, uint8_t channel, std::span<const uint8_t> data,
                        std::vector<uint8_t> &reply);
void PrivateNoDisturbSet(ZcbSim &sim, const SimDevice &device, uint8_t channel, std::span<const uint8_t> data,
                         std::vector<uint8_t> &reply);

// The request rows of a family with relays and private opcodes (the switch, the plug).
inline constexpr SimCommand kRelayFamilyCommands[] = {
    {kZcbMsg_dClusterCmdReq, OnOffCommand},
    {kZcbMsg_dWriteAttrReq, WriteAttributes},
    {kZcbMsg_dOodCmdReq, PrivateCommand},
};

// The row of a family answering `commands`, with private opcodes and a status layout.
constexpr SimFamily PrivateFamily(std::string_view type, std::string_view summary, int rank,
                                  void (*make)(SimDevice &), std::span<const SimCommand> commands,
                                  std::span<const SimOodRow> ood, std::vector<uint8_t> (*status)(const SimDevice &),
                                  std::string (*describe)(const SimDevice &) = nullptr)
{
    return SimFamily{.product_type   = type,
                     .summary        = summary,
                     .rank           = rank,
                     .make           = make,
                     .commands       = commands,
                     .ood            = ood,
                     .private_status = status,
                     .describe       = describe};
}

// The request rows of a family keeping its state as held attributes (the lights, the
// curtain panels, the valves): cluster commands and writes over the row's tables
// (SimHeld.hpp), and private opcodes.
inline constexpr SimCommand kHeldFamilyCommands[] = {
    {kZcbMsg_dClusterCmdReq, HeldCommand},
    {kZcbMsg_dWriteAttrReq, WriteAttributes},
    {kZcbMsg_dOodCmdReq, PrivateCommand},
};

// The row of such a family, answering with kHeldFamilyCommands; private opcodes on
// channels 1 to `ood_channels`.
constexpr SimFamily HeldFamily(std::string_view type, std::string_view summary, int rank, void (*make)(SimDevice &),
                               std::span<const SimOodRow> ood, std::span<const std::span<const SimEffect>> effects,
                               std::span<const SimWritable> writable,
                               std::vector<uint8_t> (*status)(const SimDevice &),
                               std::string (*describe)(const SimDevice &), uint8_t ood_channels = 1)
{
    SimFamily family    = PrivateFamily(type, summary, rank, make, kHeldFamilyCommands, ood, status, describe);
    family.ood_channels = ood_channels;
    family.effects      = effects;
    family.writable     = writable;
    return family;
}

// ---- a device acting by itself ----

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

// ---- plug (families/SimFamilyPlug.cpp) ----

// The meter reading (raw, 0.001 kWh, 48 bits) reported as 0x0702/0x0000 uint48.
int32_t ReportEnergy(ZcbSim &sim, uint64_t ieee, uint64_t raw);
// The active power (W) reported as 0x0B04/0x050B int16.
int32_t ReportPower(ZcbSim &sim, uint64_t ieee, int16_t watts);
// An overload: "<zvsper-uOodCmdReq>" opcode 0x03, data [hi, lo] of `status`.
int32_t SendOverload(ZcbSim &sim, uint64_t ieee, uint16_t status);

// ---- door lock (families/SimFamilyDoorLock.cpp) ----

// The lock's private messages; each 0, -900 no such device, -201 not a lock.
// The time request (0x23, no data).
int32_t SendLockTimeRequest(ZcbSim &sim, uint64_t ieee);
// Lock opened (0x30) by `key`, with battery 80 % and the lock's clock `skew_s` seconds
// off the clock's wall time, as local time.
int32_t SendLockOpened(ZcbSim &sim, uint64_t ieee, uint16_t key, uint8_t role, uint8_t type, int32_t skew_s);
// Key added (0x32) and key deleted (0x33).
int32_t SendLockKeyAdded(ZcbSim &sim, uint64_t ieee, uint16_t key, uint8_t role, uint8_t type);
int32_t SendLockKeyDeleted(ZcbSim &sim, uint64_t ieee, uint16_t key, uint8_t role);
// An alarm (0x3F): kind 1 doorbell, 2 tamper, 8 low battery (value: battery / 2).
int32_t SendLockAlarm(ZcbSim &sim, uint64_t ieee, uint8_t kind, uint8_t value);

// ---- water (families/SimFamilyWater.cpp) ----

// A water sensor's IAS zone status change notification (0x0500, command 0x00) with this
// zone status; the device's state keeps it. 0; -900 no such device; -201 not a water
// sensor.
int32_t SendZoneStatusChange(ZcbSim &sim, uint64_t ieee, uint16_t zone_status);

// ---- sensors with held values (families/SimFamilySensors.cpp) ----

// Holds the value (any type, any bytes: a negative temperature, a float that is not a
// number) and reports it from endpoint 1. -201: not a family of held values.
int32_t ReportSensorValue(ZcbSim &sim, uint64_t ieee, uint16_t cluster, uint16_t attribute, uint8_t type,
                          const std::vector<uint8_t> &value);
// An IAS sensor of held values: the zone status held and told in a zone status change
// notification (0x0500, command 0x00). -201: no zone status held.
int32_t SendIasZoneChange(ZcbSim &sim, uint64_t ieee, uint16_t zone_status);

} // namespace zcbsim
