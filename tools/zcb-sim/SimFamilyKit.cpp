// What family files build their rows from: see SimCommands.hpp.
#include "SimCommands.hpp"

namespace zcbsim {

// Builds an endpoint descriptor; profile is the last parameter here but the second field of
// SimEndpoint.
SimEndpoint Ep(uint8_t id, uint16_t device_id, std::vector<uint16_t> in, std::vector<uint16_t> out,
               uint16_t profile)
{
    return SimEndpoint{id, profile, device_id, std::move(in), std::move(out)};
}

void Profile(SimDevice &device, const char *type, const char *model, uint8_t logical, uint8_t capability,
             uint8_t power_source)
{
    device.product_type = type;
    device.model_id     = model;
    device.logical_type = logical;
    device.mfg_code     = 0x1286;
    device.capability   = capability;
    device.power_source = power_source;
}

// Big-endian, most significant byte first, exactly bytes long: 0x1234 with bytes 2 gives {0x12,
// 0x34}, and bits above bytes*8 are dropped.
SimAttribute Value(uint8_t ep, uint16_t cluster, uint16_t attribute, uint8_t type, uint64_t value, size_t bytes)
{
    SimAttribute out{ep, cluster, attribute, type, {}};
    for (size_t i = bytes; i-- > 0;)
        out.value.push_back(static_cast<uint8_t>(value >> (8 * i)));
    return out;
}

// Serves only the private no-disturb attribute, on any endpoint; false lets the caller fall back
// to its family's own attributes.
bool NoDisturbAttribute(uint8_t ep, uint16_t cluster, uint16_t attribute, uint8_t flag, SimAttribute &out)
{
    if (cluster != priv::kCluster || attribute != priv::kAttrNoDisturb)
        return false;
    out = Value(ep, cluster, attribute, zcl::kTypeUint8, flag, 1);
    return true;
}

} // namespace zcbsim
