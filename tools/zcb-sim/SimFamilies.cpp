// The device families: one row per product type with its interview profile, the
// configuration members of its state and the attribute values that state holds.
//
//   family    model      logical type   endpoints (server clusters / client clusters)
//   switch3   ZVSW0301   router         1,2,3: 0000 0003 0004 0005 0006 / 0019; 242 (green power)
//   plug      ZVPL0201   router         1: 0000 0006 0702 0B04
//   water     ZVWS0501   sleepy ED      1: 0000 0001 0500            (capability 0x80, battery)
//   siren     ZVSR0601   router         1: 0000 0502
//   generic   ZVGM0001   router         1: 0000 0003 0006 FCC0       (names its product privately)
//   stranger  ZVXX9999   router         1: 0000 0003 0006            (a model nobody knows)
//
// State members of a configuration object:
//   generic: "private_pid", "soft_ver" (three digits), "hard_ver" (two digits), hex
//   switch3: "on_off": [0|1, ...] per gang, "no_disturb": 0|1, "status_gangs": 3|4
//   plug:    "on_off": 0|1, "energy" (raw metering), "power" (W), "no_disturb": 0|1
//   water:   "zone_state", "zone_type", "zone_status", "zone_id", hex
//
// The switch and the plug also answer the no-disturb flag (0xFCC0/0x100C, uint8) on
// any of their endpoints; the descriptors do not list manufacturer clusters.
#include <algorithm>

#include "SimCommands.hpp"
#include "SimDevices.hpp"

namespace zcbsim {

namespace {

constexpr uint16_t kProfileHomeAutomation = 0x0104;
constexpr uint16_t kProfileGreenPower     = 0xA1E0;

SimEndpoint Ep(uint8_t id, uint16_t device_id, std::vector<uint16_t> in, std::vector<uint16_t> out = {},
               uint16_t profile = kProfileHomeAutomation)
{
    return SimEndpoint{id, profile, device_id, std::move(in), std::move(out)};
}

void Profile(SimDevice &d, const char *type, const char *model, uint8_t logical, uint8_t capability,
             uint8_t power_source)
{
    d.product_type = type;
    d.model_id     = model;
    d.logical_type = logical;
    d.mfg_code     = 0x1286;
    d.capability   = capability;
    d.power_source = power_source;
}

constexpr uint8_t kRouter          = 1;
constexpr uint8_t kEndDevice       = 2;
constexpr uint8_t kCapRouter       = 0x8E; // full-function, mains, receiver on when idle
constexpr uint8_t kCapSleepy       = 0x80;
constexpr uint8_t kPowerMains      = 1;
constexpr uint8_t kPowerBattery    = 3;
// ZCL data type identifiers for the values built below; each must agree with the byte count passed
// to Value: 1 for boolean, uint8 and enum8, 2 for bitmap16, int16 and enum16, 6 for uint48.
constexpr uint8_t kTypeBoolean     = 0x10;
constexpr uint8_t kTypeUint8       = 0x20;
constexpr uint8_t kTypeBitmap16    = 0x19;
constexpr uint8_t kTypeInt16       = 0x29;
constexpr uint8_t kTypeUint48      = 0x25;
constexpr uint8_t kTypeEnum8       = 0x30;
constexpr uint8_t kTypeEnum16      = 0x31;

// Writes value big-endian into exactly bytes bytes, most significant first: 0x0102 with bytes 2
// gives {0x01, 0x02}, while with bytes 1 it gives {0x02}, since higher bits are dropped.
SimAttribute Value(uint8_t ep, uint16_t cluster, uint16_t attribute, uint8_t type, uint64_t value, size_t bytes)
{
    SimAttribute out{ep, cluster, attribute, type, {}};
    // i-- > 0 counts from bytes - 1 down to 0 and produces nothing when bytes is 0.
    for (size_t i = bytes; i-- > 0;)
        out.value.push_back(static_cast<uint8_t>(value >> (8 * i)));
    return out;
}

// Used by families with nothing to configure or serve: NoState accepts any object and leaves the
// state as it was, and NoAttribute answers no read.
bool NoState(const cJSON *, SimFamilyState &) { return true; }
bool NoAttribute(const SimDevice &, uint8_t, uint16_t, uint16_t, SimAttribute &) { return false; }

// ---- generic ----

void MakeGeneric(SimDevice &d)
{
    Profile(d, "generic", "ZVGM0001", kRouter, kCapRouter, kPowerMains);
    d.endpoints = {Ep(1, 0x0100, {0x0000, 0x0003, 0x0006, 0xFCC0})};
    d.state     = GenericState{};
}

bool ReadGeneric(const cJSON *object, SimFamilyState &state)
{
    // Works on a copy, so the stored state changes only when every member parses; std::get throws
    // std::bad_variant_access unless MakeGeneric (or another GenericState) was stored first.
    GenericState s = std::get<GenericState>(state);
    // Each local starts at the current value, and the limits passed fit the field widths: 0xFFFF
    // and 0xFFF go into uint16_t fields, 0xFF into a uint8_t.
    uint64_t     pid = s.private_pid, soft = s.soft_ver, hard = s.hard_ver;
    if (!ReadHexMember(cJSON_GetObjectItem(object, "private_pid"), 0xFFFF, pid) ||
        !ReadHexMember(cJSON_GetObjectItem(object, "soft_ver"), 0xFFF, soft) ||
        !ReadHexMember(cJSON_GetObjectItem(object, "hard_ver"), 0xFF, hard))
        return false;
    s.private_pid = static_cast<uint16_t>(pid);
    s.soft_ver    = static_cast<uint16_t>(soft);
    s.hard_ver    = static_cast<uint16_t>(hard);
    state         = s;
    return true;
}

// ---- switch3 ----

void MakeSwitch(SimDevice &d)
{
    Profile(d, "switch3", "ZVSW0301", kRouter, kCapRouter, kPowerMains);
    const std::vector<uint16_t> in = {0x0000, 0x0003, 0x0004, 0x0005, 0x0006};
    // Three identical gang endpoints, plus endpoint 242 on the green-power profile with no server
    // clusters and one client cluster.
    d.endpoints = {Ep(1, 0x0100, in, {0x0019}), Ep(2, 0x0100, in, {0x0019}), Ep(3, 0x0100, in, {0x0019}),
                   Ep(242, 0x0061, {}, {0x0021}, kProfileGreenPower)};
    d.state = SwitchState{};
}

bool ReadSwitch(const cJSON *object, SimFamilyState &state)
{
    // As in the other readers, edits go to a copy, and state is assigned only after every check
    // passes.
    SwitchState  s    = std::get<SwitchState>(state);
    const cJSON *list = cJSON_GetObjectItem(object, "on_off");
    // An absent on_off keeps the previous list; a present one must be an array and replaces the
    // list wholesale, so its length sets the number of entries stored: [1,0] leaves two.
    if (list != nullptr)
    {
        if (!cJSON_IsArray(list))
            return false;
        s.on_off.clear();
        const cJSON *item = nullptr;
        cJSON_ArrayForEach(item, list)
        {
            // Only the numbers 0 and 1 are accepted; any other entry rejects the whole object, and
            // the stored state stays untouched.
            if (!cJSON_IsNumber(item) || (item->valueint != 0 && item->valueint != 1))
                return false;
            s.on_off.push_back(static_cast<uint8_t>(item->valueint));
        }
    }
    uint64_t flag = s.no_disturb;
    // The 3-or-4 check runs on gangs after ReadIntMember, whatever value it ends with.
    int64_t  gangs = s.status_gangs;
    if (!ReadHexMember(cJSON_GetObjectItem(object, "no_disturb"), 1, flag) ||
        !ReadIntMember(cJSON_GetObjectItem(object, "status_gangs"), gangs) || (gangs != 3 && gangs != 4))
        return false;
    s.no_disturb   = static_cast<uint8_t>(flag);
    s.status_gangs = static_cast<uint8_t>(gangs);
    state          = s;
    return true;
}

// The no-disturb flag of a family that keeps one.
bool NoDisturbAttribute(uint8_t ep, uint16_t cluster, uint16_t attribute, uint8_t flag, SimAttribute &out)
{
    // Answers only cluster 0xFCC0 attribute 0x100C, on whatever endpoint was asked, as one uint8
    // byte holding flag; false lets the caller try its own attributes.
    if (cluster != 0xFCC0 || attribute != 0x100C)
        return false;
    out = Value(ep, cluster, attribute, kTypeUint8, flag, 1);
    return true;
}

bool SwitchAttribute(const SimDevice &d, uint8_t ep, uint16_t cluster, uint16_t attribute, SimAttribute &out)
{
    const SwitchState &s = std::get<SwitchState>(d.state);
    // The flag is checked first, so it is answered on every endpoint, including ones with no
    // relay.
    if (NoDisturbAttribute(ep, cluster, attribute, s.no_disturb, out))
        return true;
    if (cluster != 0x0006 || attribute != 0x0000)
        return false;
    // SwitchRelay runs on a copy, so the const device is never handed to it; relay points into
    // probe and is read while probe is still alive.
    SimDevice      probe = d;
    const uint8_t *relay = SwitchRelay(probe, ep);
    // A null relay, for an endpoint SwitchRelay does not map, means no on/off answer.
    if (relay == nullptr)
        return false;
    out = Value(ep, cluster, attribute, kTypeBoolean, *relay, 1);
    return true;
}

// ---- plug ----

void MakePlug(SimDevice &d)
{
    Profile(d, "plug", "ZVPL0201", kRouter, kCapRouter, kPowerMains);
    d.endpoints = {Ep(1, 0x0051, {0x0000, 0x0006, 0x0702, 0x0B04})};
    d.state     = PlugState{};
}

bool ReadPlug(const cJSON *object, SimFamilyState &state)
{
    PlugState s = std::get<PlugState>(state);
    uint64_t  on = s.on_off, energy = s.energy, flag = s.no_disturb;
    int64_t   power = s.power;
    // energy is capped at 48 bits, the six bytes it is encoded in, and power must fit int16_t:
    // 40000 is rejected, while -5 is kept.
    if (!ReadHexMember(cJSON_GetObjectItem(object, "on_off"), 1, on) ||
        !ReadHexMember(cJSON_GetObjectItem(object, "no_disturb"), 1, flag) ||
        !ReadHexMember(cJSON_GetObjectItem(object, "energy"), 0xFFFFFFFFFFFFULL, energy) ||
        !ReadIntMember(cJSON_GetObjectItem(object, "power"), power) || power < INT16_MIN || power > INT16_MAX)
        return false;
    s.on_off     = static_cast<uint8_t>(on);
    s.no_disturb = static_cast<uint8_t>(flag);
    s.energy = energy;
    s.power  = static_cast<int16_t>(power);
    state    = s;
    return true;
}

bool PlugAttribute(const SimDevice &d, uint8_t ep, uint16_t cluster, uint16_t attribute, SimAttribute &out)
{
    // The int16 power is sent as its two's-complement pattern in two bytes: -5 becomes 0xFFFB,
    // sent as FF FB.
    const PlugState &s = std::get<PlugState>(d.state);
    if (NoDisturbAttribute(ep, cluster, attribute, s.no_disturb, out))
        return true;
    // This is the same copy as in SwitchAttribute; PlugRelay is only asked whether ep has a relay,
    // and an endpoint without one answers nothing but the no-disturb flag.
    SimDevice probe = d;
    if (PlugRelay(probe, ep) == nullptr)
        return false; // the relay's endpoint carries the meters too
    if (cluster == 0x0006 && attribute == 0x0000)
        out = Value(ep, cluster, attribute, kTypeBoolean, s.on_off, 1);
    else if (cluster == 0x0702 && attribute == 0x0000)
        out = Value(ep, cluster, attribute, kTypeUint48, s.energy, 6);
    else if (cluster == 0x0B04 && attribute == 0x050B)
        out = Value(ep, cluster, attribute, kTypeInt16, static_cast<uint16_t>(s.power), 2);
    else
        return false;
    return true;
}

// ---- water ----

void MakeWater(SimDevice &d)
{
    Profile(d, "water", "ZVWS0501", kEndDevice, kCapSleepy, kPowerBattery);
    d.endpoints = {Ep(1, 0x0402, {0x0000, 0x0001, 0x0500})};
    d.state     = WaterState{};
}

bool ReadWater(const cJSON *object, SimFamilyState &state)
{
    WaterState s = std::get<WaterState>(state);
    uint64_t   zone_state = s.zone_state, zone_type = s.zone_type, zone_status = s.zone_status, zone_id = s.zone_id;
    if (!ReadHexMember(cJSON_GetObjectItem(object, "zone_state"), 0xFF, zone_state) ||
        !ReadHexMember(cJSON_GetObjectItem(object, "zone_type"), 0xFFFF, zone_type) ||
        !ReadHexMember(cJSON_GetObjectItem(object, "zone_status"), 0xFFFF, zone_status) ||
        !ReadHexMember(cJSON_GetObjectItem(object, "zone_id"), 0xFF, zone_id))
        return false;
    s.zone_state  = static_cast<uint8_t>(zone_state);
    s.zone_type   = static_cast<uint16_t>(zone_type);
    s.zone_status = static_cast<uint16_t>(zone_status);
    s.zone_id     = static_cast<uint8_t>(zone_id);
    state         = s;
    return true;
}

bool WaterAttribute(const SimDevice &d, uint8_t ep, uint16_t cluster, uint16_t attribute, SimAttribute &out)
{
    const WaterState &s = std::get<WaterState>(d.state);
    // Only the IAS zone cluster is served; every other cluster returns false here.
    if (cluster != 0x0500)
        return false;
    // Zone state, type and status each go out with the width and ZCL type of their field; any
    // other attribute gets no answer.
    switch (attribute)
    {
    case 0x0000:
        out = Value(ep, cluster, attribute, kTypeEnum8, s.zone_state, 1);
        return true;
    case 0x0001:
        out = Value(ep, cluster, attribute, kTypeEnum16, s.zone_type, 2);
        return true;
    case 0x0002:
        out = Value(ep, cluster, attribute, kTypeBitmap16, s.zone_status, 2);
        return true;
    default:
        return false;
    }
}

// ---- siren, stranger ----

void MakeSiren(SimDevice &d)
{
    Profile(d, "siren", "ZVSR0601", kRouter, kCapRouter, kPowerMains);
    // The single endpoint carries the IAS warning cluster; with NoState and NoAttribute in its
    // row, the siren has no configuration and answers no reads.
    d.endpoints = {Ep(1, 0x0403, {0x0000, 0x0502})};
    d.state     = SirenState{};
}

void MakeStranger(SimDevice &d)
{
    Profile(d, "stranger", "ZVXX9999", kRouter, kCapRouter, kPowerMains);
    d.endpoints = {Ep(1, 0x0100, {0x0000, 0x0003, 0x0006})};
    d.state     = StrangerState{};
}

// An empty string, for the families with no description text.
std::string NoDescription(const SimDevice &) { return {}; }

// One row per family; the last three slots hold the relay lookup, the status function and the
// description function, and only the switch and the plug fill the first two of those, so the
// others carry nullptr there and a caller must test before calling.
const SimFamily kFamilies[] = {
    {"switch3", "three-gang wall switch (router)", MakeSwitch, ReadSwitch, SwitchAttribute, SwitchCommands,
     SwitchRelay, SwitchStatus, SwitchDescription},
    {"plug", "smart plug with metering (router)", MakePlug, ReadPlug, PlugAttribute, PlugCommands, PlugRelay,
     PlugStatus, PlugDescription},
    {"water", "IAS water sensor (sleepy end device)", MakeWater, ReadWater, WaterAttribute, WaterCommands, nullptr,
     nullptr, NoDescription},
    {"siren", "siren, IAS warning device (router)", MakeSiren, NoState, NoAttribute, SirenCommands, nullptr, nullptr,
     NoDescription},
    {"generic", "generic module, product told over the private cluster (router)", MakeGeneric, ReadGeneric,
     NoAttribute, GenericCommands, nullptr, nullptr, NoDescription},
    {"stranger", "a model identifier not in the definition file (router)", MakeStranger, NoState, NoAttribute,
     NoCommands, nullptr, nullptr, NoDescription},
};

} // namespace

// A view of the static table, valid for the whole run and in the order of kFamilies.
std::span<const SimFamily> Families() { return kFamilies; }

// An empty command list, used by the stranger row.
std::span<const SimCommand> NoCommands() { return {}; }

} // namespace zcbsim
