// The logic device record: what the Zigbee procedures build while interviewing a
// device, what the device manager lists, what the thing models read and write, and
// what the database stores as one row of z3_logic_devices.
//
// It lives below all of them so that none has to include another's header for it:
// plain data, no operations.
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/Json.hpp"

// A ZCL ModelIdentifier has at most 32 characters; the field keeps them all and a NUL.
constexpr size_t kModelIdSize = 33;

// One row of z3_logic_devices. The cluster lists travel in memory only; a record read
// from the database has them all 0.
struct LogicDevice
{
    uint64_t  ieee_addr          = 0;
    uint8_t   endpoint           = 0;
    uint16_t  short_addr         = 0;
    OwnedJson eps;  // endpoint descriptions, or none
    OwnedJson prop; // property cache, or none
    uint16_t  soft_ver           = 0;
    uint16_t  hard_ver           = 0;
    uint16_t  classify           = 0;
    char      model_id[kModelIdSize] = {};
    char      strPtype[32]       = {};
    uint32_t  product_id         = 0;
    uint16_t  profile_id         = 0;
    uint8_t   device_type        = 0;
    uint16_t  mfg_code           = 0;
    uint8_t   power_source       = 0;
    uint16_t  client_clusters[8] = {}; // 0xFFFF marks an empty slot
    uint16_t  server_clusters[16] = {};
};
