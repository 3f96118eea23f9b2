// The simulated coprocessor's configuration: the coordinator, the profiles of the
// device families and the devices already in the network.
//
// JSON (every member optional):
//
//   { "coordinator": { "ieee": "00124B0001C0FFEE", "pan_id": "1A2B", "channel": 20,
//                      "power": 8, "firmware": "21", "aux_byte": "00",
//                      "aux_word": "00000000", "permit_join": false,
//                      "form_pan_id": "5A7E" },
//     "families": { "generic": { "private_pid": "0201" },
//                   "switch3": { "model_id": "ZVSW0302" } },
//     "devices": [ { "ieee": "...", "short_addr": "3C4D", "product_type": "switch3",
//                    "endpoints": [ { "id": 1, "profile": "0104", "device_id": "0100",
//                                     "in_clusters": ["0000", "0006"],
//                                     "out_clusters": ["0019"],
//                                     "attributes": [ { "cluster": "0006",
//                                       "attribute": "0000", "type": "10",
//                                       "value": "01" } ] } ] } ] }
//
// Hex members are texts without prefix; "value" is the attribute value's bytes, most
// significant first (a string's characters without its length byte). "product_type"
// picks the device's family (default "generic"); the device starts from the family's
// profile, as changed under "families", and its own members change that (see
// SimDevices.hpp for the members). The devices listed are in the network from the
// start; others join when told to (ZcbSim::JoinFamily, the program's "join" command).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "SimDevices.hpp"

namespace zcbsim {

struct SimConfig
{
    uint64_t               ieee        = 0x00124B0001C0FFEEULL;
    uint16_t               pan_id      = 0x1A2B; // 0: no network
    uint8_t                channel     = 20;
    int8_t                 power       = 8;
    uint8_t                firmware    = 0x21;
    uint8_t                aux_byte    = 0;
    uint32_t               aux_word    = 0;
    bool                   permit_join = false;
    uint16_t               form_pan_id = 0x5A7E; // PAN id taken when asked to form with 0xffff
    std::map<std::string, SimDevice, std::less<>> profiles; // by product type: changed profiles
    std::vector<SimDevice> devices;
    // Devices that join the next time the coprocessor is opened for joining (then
    // forgotten here): the demo's devices join during the window the CCU opens.
    std::vector<SimDevice> join_on_permit;
};

// A fresh device of a family: the profile under `config.profiles`, else the family's
// own; addresses 0. False for an unknown product type.
bool MakeDevice(const SimConfig &config, std::string_view product_type, SimDevice &out);

// Reads a JSON configuration text into `out` (members left out keep their values).
// 0; -302 not parseable or a member of the wrong kind.
int32_t ParseConfig(std::string_view json_text, SimConfig &out);
// The same from a file: 0; -101 the file cannot be read; -302.
int32_t LoadConfigFile(const std::string &path, SimConfig &out);

} // namespace zcbsim
