// Simulated Zigbee devices behind the coordinator, by family.
//
// Every device has what any Zigbee device shows an interviewer (addresses, endpoints,
// clusters) and the typed state of its family. Families are rows of one table keyed by
// the device's product type ("product_type" in the configuration): a row reads the
// family's state from the device's JSON object. The generic family keeps an attribute
// table; the families of the gateway's product types are added as rows beside it,
// each with its own state type in SimFamilyState.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <cjson/cJSON.h>

namespace zcbsim {

struct SimEndpoint
{
    uint8_t               id        = 1;
    uint16_t              profile   = 0x0104;
    uint16_t              device_id = 0;
    std::vector<uint16_t> in_clusters;
    std::vector<uint16_t> out_clusters;
};

struct SimAttribute
{
    uint8_t              ep        = 1;
    uint16_t             cluster   = 0;
    uint16_t             attribute = 0;
    uint8_t              type      = 0; // ZCL data type
    std::vector<uint8_t> value;        // most significant byte first
};

// The generic family: attribute values, as configured per endpoint.
struct GenericState
{
    std::vector<SimAttribute> attributes;
};

// The typed state of a device, one alternative per family.
using SimFamilyState = std::variant<GenericState>;

struct SimDevice
{
    uint64_t                 ieee         = 0;
    uint16_t                 short_addr   = 0;
    std::string              product_type = "generic";
    std::vector<SimEndpoint> endpoints;
    SimFamilyState           state;
    std::string              json; // the device's whole JSON object, unformatted
};

struct SimFamily
{
    std::string_view product_type;
    // Reads the family's state from the device's JSON object; false when it is malformed.
    bool (*read_state)(const cJSON *device, SimFamilyState &state);
};

// The family of a product type, or null when none simulates it.
const SimFamily *FindFamily(std::string_view product_type);

// Reads one device object of the configuration; false when it is malformed or its
// product type has no family.
bool ReadDevice(const cJSON *json, SimDevice &out);

// Hex members of the configuration: a text without prefix ("1A2B") or a JSON number.
// A missing member leaves `out` unchanged; false for any other kind.
bool ReadHexMember(const cJSON *item, uint64_t &out);
bool ReadIntMember(const cJSON *item, int64_t &out);

} // namespace zcbsim
