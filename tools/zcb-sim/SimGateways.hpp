// The simulated bridge nodes (families/SimFamilyGateways.cpp): one Zigbee node fronting
// sub-units (indoor air-conditioning units, fresh-air units or circuit breakers), all
// spoken to through TTS packages on channel 1. A unit is addressed on the wire by its
// index, its endpoint minus 1 (1 to 64; endpoint 1 is the node itself). Each node
// answers every request with its own package and, when a unit comes or goes, tells
// the gateway by itself; a test can make the length byte of its next package lie.
//
// Configuration members of a device object of these families:
//   "units": N (1 to 64: units on the wire indices 1 to N, default 3) or [endpoint, ...]
//            (2 to 65: exactly these), every unit online;
//   "offline": [endpoint, ...] units that are wired but do not answer yet.
//
// The functions below return 0, -900 when there is no such device, or -201 when the
// device cannot do it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

namespace zcbsim {

class ZcbSim;

constexpr uint8_t kGatewayMaxUnits    = 64;
constexpr uint8_t kGatewayDefaultUnits = 3;

// One sub-unit as its product keeps it. Only the members of the node's own product are
// used; the rest keep their defaults.
struct GatewayUnit
{
    uint8_t wire   = 1;
    bool    online = true;
    bool    on     = false;
    // Air conditioning: the device's mode code (1 to 5) and wind code (0 auto, 1 low,
    // 3 medium, 5 high), room temperature and set point in tenths of a degree.
    uint8_t mode      = 3;
    uint8_t wind      = 0;
    int16_t room      = 255;
    int16_t set_point = 260;
    // Fresh air: mode byte, wind 1 to 3, filter 1 clean / 2 to change, the three
    // measured values it reports (filter hours, PM2.5, CO2) and its temperature in tenths.
    uint8_t  fresh_mode  = 1;
    uint8_t  fresh_wind  = 1;
    uint8_t  filter      = 1;
    uint16_t filter_time = 120;
    uint16_t pm25        = 12;
    uint16_t co2         = 450;
    int16_t  fresh_temp  = 215;
    // Circuit breaker: alarm kind m and flags F, the phase values as the breaker sends
    // them (volts and amps in tenths of the unit the gateway keeps, watts, temperatures),
    // the protection settings and the line values.
    uint8_t                 alarm_kind  = 1;
    uint16_t                alarm_flags = 0;
    std::array<uint16_t, 3> volts       = {22050, 22100, 21980};
    std::array<uint16_t, 3> amps        = {52, 48, 50};
    std::array<uint16_t, 3> watts       = {110, 105, 108};
    std::array<uint16_t, 3> temps       = {250, 252, 249};
    uint16_t                overload    = 3200; // hundredths of an ampere
    uint16_t                excess      = 700;  // tenths of a degree
    uint8_t                 enable      = 1;
    uint16_t                break_time  = 30;
    uint16_t                line_volts  = 22000; // hundredths of a volt
    uint16_t                line_amps   = 5;
};

// How the length byte of the node's next package lies (then it tells the truth again).
enum class GatewayLengthLie : uint8_t
{
    kNone,
    kLong,   // 0xFF: far more bytes than came
    kRagged, // 7 more than came: no whole number of 12- or 13-byte blocks, and the CRC
             // and what follows it read as data
};

struct GatewayState
{
    std::vector<GatewayUnit> units; // by wire index, ascending
    GatewayLengthLie         lie = GatewayLengthLie::kNone;
};

// A unit comes online (`online`) or goes offline. The node tells the gateway by itself:
// the air-conditioning node its presence package (0x0105), the fresh-air node its
// presence package (0x000A), the breaker node the unit's status or departure (0x0100).
// -201: no such unit, or not a bridge node.
int32_t SetGatewayUnitOnline(ZcbSim &sim, uint64_t ieee, uint8_t endpoint, bool online);
// The node sends the presence of all its units by itself: the air-conditioning node
// 0x0105, the fresh-air node 0x000A, the breaker node its overview 0x000A.
int32_t SendGatewayPresence(ZcbSim &sim, uint64_t ieee);
// The fresh-air node sends the state of every unit in 12-byte blocks (0x0208), six to a
// package. -201: not a fresh-air node.
int32_t SendFreshAirBlocks(ZcbSim &sim, uint64_t ieee);
// The length byte of the node's next package lies as `lie` says.
int32_t SetGatewayLengthLie(ZcbSim &sim, uint64_t ieee, GatewayLengthLie lie);

} // namespace zcbsim
