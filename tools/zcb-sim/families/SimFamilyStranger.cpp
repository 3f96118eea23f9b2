// "stranger": a model identifier not in the definition file (router, model ZVXX9999),
// endpoint 1 serving 0000 0003 0006; it does nothing of its own.
#include "SimCommands.hpp"

namespace zcbsim {

namespace {

void Make(SimDevice &d)
{
    Profile(d, "stranger", "ZVXX9999", kRouter, kCapRouter, kPowerMains);
    d.endpoints = {Ep(1, 0x0100, {0x0000, 0x0003, 0x0006})};
    d.state     = StrangerState{};
}

constexpr SimFamily kFamily = {
    .product_type = "stranger",
    .summary      = "a model identifier not in the definition file (router)",
    .rank         = 60,
    .make         = Make,
};

const SimFamilyRegistration kRegistered{kFamily};

} // namespace

} // namespace zcbsim
