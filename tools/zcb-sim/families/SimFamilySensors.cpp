// Battery sensors whose values live in held attributes (HeldState): the IAS zone
// sensors "sos", "motion", "smoke", "gas", "contact" (sleepy end devices serving 0000
// 0001 0500) and the environment sensors "env-lux" (0000 0001 0400 0402 0405) and
// "env-air" (the same and 040D 042A 042B FE01). Each answers the private status query
// with its product's layout, built from what it holds:
//
//   sos      00 volts pct 01 sos
//   motion   00 tamper mv_hi mv_lo flag pct
//   smoke    00 00 alarm tamper test mv_lo mv_hi pct/2 low
//   gas      00
//   contact  00 open mv_hi mv_lo
//   env-lux  00 t_hi t_lo h_hi h_lo lux_hi lux_lo
//   env-air  env-lux's, then PM2.5 at 7-8, CO2 at 13-14, HCHO at 15-16, no-disturb
//            at 17 (present: 18 = 0), TVOC at 23-24 (FF where the sensor has nothing)
//
// (volts in 100 mV, mv in millivolts, pct the held half percent; the zone bits from the
// held zone status: alarm 0x01, sos 0x02, tamper 0x04, test 0x08, low battery 0x40.)
// The environment sensors' concentrations are held as single floats, sent in the
// status as the integers they round to (0xFFFF for a value that is none).
//
// What a sensor does by itself: ReportSensorValue (any held value, any bytes: a
// negative temperature, a float that is not a number) and SendIasZoneChange (the
// zone status change notification).
#include <bit>
#include <cmath>
#include <cstring>

#include "SimCommands.hpp"
#include "SimDeviceRequests.hpp"
#include "ZcbSim.hpp"

namespace zcbsim {

using namespace zcl;

namespace {

// The clusters the sensors serve beside the kit's (SimZcl.hpp).
constexpr uint16_t kPower       = 0x0001;
constexpr uint16_t kVoltage     = 0x0020;
constexpr uint16_t kPercent     = 0x0021;
constexpr uint16_t kIlluminance = 0x0400;
constexpr uint16_t kTemperature = 0x0402;
constexpr uint16_t kHumidity    = 0x0405;
constexpr uint16_t kCo2         = 0x040D;
constexpr uint16_t kPm25        = 0x042A;
constexpr uint16_t kHcho        = 0x042B;
constexpr uint16_t kTvoc        = 0xFE01;
constexpr uint8_t  kSingle      = 0x39;

SimAttribute Single(uint16_t cluster, float value)
{
    return Value(1, cluster, 0x0000, kSingle, std::bit_cast<uint32_t>(value), 4);
}

uint64_t Held(const SimDevice &d, uint16_t cluster, uint16_t attribute)
{
    for (const SimAttribute &a : d.attributes)
    {
        if (a.cluster == cluster && a.attribute == attribute)
        {
            uint64_t v = 0;
            for (uint8_t byte : a.value)
                v = v << 8 | byte;
            return v;
        }
    }
    return 0;
}

uint8_t Byte(uint64_t v) { return static_cast<uint8_t>(v); }

void IasProfile(SimDevice &d, const char *type, const char *model, uint16_t zone_type)
{
    Profile(d, type, model, kEndDevice, kCapSleepy, kPowerBattery);
    d.endpoints  = {Ep(1, 0x0402, {0x0000, kPower, kClusterIasZone})};
    d.attributes = {Value(1, kPower, kVoltage, kTypeUint8, 30, 1), Value(1, kPower, kPercent, kTypeUint8, 200, 1),
                    Value(1, kClusterIasZone, kAttrZoneType, kTypeEnum16, zone_type, 2),
                    Value(1, kClusterIasZone, kAttrZoneStatus, kTypeBitmap16, 0, 2)};
    d.state      = HeldState{};
}

void MakeSos(SimDevice &d) { IasProfile(d, "sos", "ZVSO0511", 0x002C); }
void MakeMotion(SimDevice &d) { IasProfile(d, "motion", "ZVMS0521", 0x000D); }
void MakeSmoke(SimDevice &d) { IasProfile(d, "smoke", "ZVSM0541", 0x0028); }
void MakeGas(SimDevice &d) { IasProfile(d, "gas", "ZVGS0531", 0x002B); }
void MakeContact(SimDevice &d) { IasProfile(d, "contact", "ZVCS0551", 0x0015); }

struct Ias
{
    uint8_t  zone, volts, pct;
    uint16_t mv;
    explicit Ias(const SimDevice &d)
        : zone(Byte(Held(d, kClusterIasZone, kAttrZoneStatus))), volts(Byte(Held(d, kPower, kVoltage))),
          pct(Byte(Held(d, kPower, kPercent))), mv(static_cast<uint16_t>(volts * 100))
    {
    }
    uint8_t Bit(uint8_t mask) const { return (zone & mask) != 0 ? 1 : 0; }
};

std::vector<uint8_t> SosStatus(const SimDevice &d)
{
    const Ias s(d);
    return {0x00, s.volts, s.pct, 0x01, s.Bit(0x02)};
}
std::vector<uint8_t> MotionStatus(const SimDevice &d)
{
    const Ias s(d);
    return {0x00, s.Bit(0x04), Byte(s.mv >> 8), Byte(s.mv), 0x00, s.pct};
}
std::vector<uint8_t> SmokeStatus(const SimDevice &d)
{
    const Ias s(d);
    return {0x00, 0x00, s.Bit(0x01), s.Bit(0x04), s.Bit(0x08), Byte(s.mv), Byte(s.mv >> 8),
            static_cast<uint8_t>(s.pct / 2), s.Bit(0x40)};
}
std::vector<uint8_t> GasStatus(const SimDevice &) { return {0x00}; }
std::vector<uint8_t> ContactStatus(const SimDevice &d)
{
    const Ias s(d);
    return {0x00, s.Bit(0x01), Byte(s.mv >> 8), Byte(s.mv)};
}

// ---- environment ----

void EnvProfile(SimDevice &d, const char *type, const char *model, bool air)
{
    Profile(d, type, model, kEndDevice, kCapSleepy, kPowerBattery);
    std::vector<uint16_t> clusters = {0x0000, kPower, kIlluminance, kTemperature, kHumidity};
    d.attributes = {Value(1, kTemperature, 0, kTypeInt16, static_cast<uint16_t>(-250), 2), // -2.50 degrees
                    Value(1, kHumidity, 0, kTypeUint16, 4550, 2), Value(1, kIlluminance, 0, kTypeUint16, 20001, 2),
                    Value(1, kPower, kPercent, kTypeUint8, 180, 1)};
    if (air)
    {
        clusters.insert(clusters.end(), {kCo2, kPm25, kHcho, kTvoc});
        d.attributes.insert(d.attributes.end(), {Single(kPm25, 35), Single(kCo2, 410), Single(kHcho, 12),
                                                 Single(kTvoc, 7)});
    }
    d.endpoints = {Ep(1, 0x0302, clusters)};
    d.state     = HeldState{};
}

void MakeEnvLux(SimDevice &d) { EnvProfile(d, "env-lux", "ZVTH0572", false); }
void MakeEnvAir(SimDevice &d) { EnvProfile(d, "env-air", "ZVAQ0581", true); }

void Push16(std::vector<uint8_t> &out, uint16_t v)
{
    out.push_back(Byte(v >> 8));
    out.push_back(Byte(v));
}

// The held float as the integer the status carries; 0xFFFF when it is none.
uint16_t Rounded(const SimDevice &d, uint16_t cluster)
{
    const float v = std::bit_cast<float>(static_cast<uint32_t>(Held(d, cluster, 0)));
    return std::isfinite(v) && v >= 0 && v < 65535 ? static_cast<uint16_t>(std::lround(v)) : 0xFFFF;
}

std::vector<uint8_t> EnvLuxStatus(const SimDevice &d)
{
    std::vector<uint8_t> out = {0x00};
    Push16(out, static_cast<uint16_t>(Held(d, kTemperature, 0)));
    Push16(out, static_cast<uint16_t>(Held(d, kHumidity, 0)));
    const double measured = static_cast<double>(Held(d, kIlluminance, 0));
    Push16(out, measured == 0 ? 0 : static_cast<uint16_t>(std::lround(std::pow(10.0, (measured - 1) / 10000))));
    return out;
}

std::vector<uint8_t> EnvAirStatus(const SimDevice &d)
{
    std::vector<uint8_t> out = EnvLuxStatus(d);
    out.resize(25, 0xFF);
    const uint16_t pm = Rounded(d, kPm25), co2 = Rounded(d, kCo2), hcho = Rounded(d, kHcho), tvoc = Rounded(d, kTvoc);
    out[7] = Byte(pm >> 8), out[8] = Byte(pm);
    out[13] = Byte(co2 >> 8), out[14] = Byte(co2);
    out[15] = Byte(hcho >> 8), out[16] = Byte(hcho);
    out[17] = 0x00, out[18] = 0x00;
    out[23] = Byte(tvoc >> 8), out[24] = Byte(tvoc);
    return out;
}

constexpr SimOodRow kPrivate[] = {
    {priv::kOpcodeStatus, PrivateStatusQuery},
};
constexpr SimCommand kCommands[] = {
    {kZcbMsg_dOodCmdReq, PrivateCommand},
};

constexpr SimFamily Family(std::string_view type, std::string_view summary, int rank, void (*make)(SimDevice &),
                           std::vector<uint8_t> (*status)(const SimDevice &))
{
    return PrivateFamily(type, summary, rank, make, kCommands, kPrivate, status);
}

constexpr SimFamily kSos     = Family("sos", "IAS SOS button (sleepy end device)", 31, MakeSos, SosStatus);
constexpr SimFamily kMotion  = Family("motion", "IAS motion sensor (sleepy end device)", 32, MakeMotion, MotionStatus);
constexpr SimFamily kSmoke   = Family("smoke", "IAS smoke sensor (sleepy end device)", 33, MakeSmoke, SmokeStatus);
constexpr SimFamily kGas     = Family("gas", "IAS gas sensor (sleepy end device)", 34, MakeGas, GasStatus);
constexpr SimFamily kContact = Family("contact", "IAS door contact (sleepy end device)", 35, MakeContact, ContactStatus);
constexpr SimFamily kEnvLux  = Family("env-lux", "temperature, humidity and lux sensor", 36, MakeEnvLux, EnvLuxStatus);
constexpr SimFamily kEnvAir  = Family("env-air", "air-quality sensor", 37, MakeEnvAir, EnvAirStatus);

const SimFamilyRegistration kRegisteredSos{kSos};
const SimFamilyRegistration kRegisteredMotion{kMotion};
const SimFamilyRegistration kRegisteredSmoke{kSmoke};
const SimFamilyRegistration kRegisteredGas{kGas};
const SimFamilyRegistration kRegisteredContact{kContact};
const SimFamilyRegistration kRegisteredEnvLux{kEnvLux};
const SimFamilyRegistration kRegisteredEnvAir{kEnvAir};

} // namespace

int32_t ReportSensorValue(ZcbSim &sim, uint64_t ieee, uint16_t cluster, uint16_t attribute, uint8_t type,
                          const std::vector<uint8_t> &value)
{
    SimDevice after;
    bool      held = false;
    if (!sim.UpdateDevice(ieee, [&](SimDevice &d) {
            if (!std::holds_alternative<HeldState>(d.state))
                return;
            held = true;
            for (SimAttribute &a : d.attributes)
            {
                if (a.cluster == cluster && a.attribute == attribute)
                {
                    a.type  = type;
                    a.value = value;
                    after   = d;
                    return;
                }
            }
            d.attributes.push_back(SimAttribute{1, cluster, attribute, type, value});
            after = d;
        }))
        return -900;
    if (!held)
        return -201;
    SendAttrReport(sim, after, 1, cluster, {SimAttribute{1, cluster, attribute, type, value}});
    return 0;
}

int32_t SendIasZoneChange(ZcbSim &sim, uint64_t ieee, uint16_t zone_status)
{
    SimDevice device;
    if (!sim.FindDeviceByIeee(ieee, device))
        return -900;
    if (!std::holds_alternative<HeldState>(device.state) || FindEndpoint(device, 1) == nullptr)
        return -201;
    bool ias = false;
    sim.UpdateDevice(ieee, [&](SimDevice &d) {
        for (SimAttribute &a : d.attributes)
        {
            if (a.cluster == kClusterIasZone && a.attribute == kAttrZoneStatus)
            {
                a.value = {Byte(zone_status >> 8), Byte(zone_status)};
                ias     = true;
            }
        }
    });
    if (!ias)
        return -201;
    // Zone status (least significant byte first), extended status, zone id, delay (2).
    const uint8_t payload[] = {Byte(zone_status), Byte(zone_status >> 8), 0, 0x15, 0, 0};
    SendClusterNotify(sim, device, 1, kClusterIasZone, kFrameClusterSpecific, kZoneStatusChange, payload);
    return 0;
}

} // namespace zcbsim
