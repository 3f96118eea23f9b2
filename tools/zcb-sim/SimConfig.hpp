// The simulated coprocessor's configuration: the coordinator and the devices behind it.
//
// JSON (every member optional):
//
//   { "coordinator": { "ieee": "00124B0001C0FFEE", "pan_id": "1A2B", "channel": 20,
//                      "power": 8, "firmware": "21", "aux_byte": "00",
//                      "aux_word": "00000000", "permit_join": false,
//                      "form_pan_id": "5A7E" },
//     "devices": [ { "ieee": "...", "short_addr": "3C4D", "product_type": "generic",
//                    "endpoints": [ { "id": 1, "profile": "0104", "device_id": "0100",
//                                     "in_clusters": ["0000", "0006"],
//                                     "out_clusters": ["0019"],
//                                     "attributes": [ { "cluster": "0006",
//                                       "attribute": "0000", "type": "10",
//                                       "value": "01" } ] } ] } ] }
//
// Hex members are texts without prefix; "value" is the attribute value's bytes, most
// significant first. "product_type" picks the device's family (default "generic"); the
// family reads the members it knows from the device object, whose whole text is kept.
#pragma once

#include <cstdint>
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
    std::vector<SimDevice> devices;
};

// Reads a JSON configuration text into `out` (members left out keep their values).
// 0; -302 not parseable or a member of the wrong kind.
int32_t ParseConfig(std::string_view json_text, SimConfig &out);
// The same from a file: 0; -101 the file cannot be read; -302.
int32_t LoadConfigFile(const std::string &path, SimConfig &out);

} // namespace zcbsim
