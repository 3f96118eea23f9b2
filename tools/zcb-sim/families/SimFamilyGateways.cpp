// The bridge nodes: one router fronting sub-units, endpoint 1 serving 0000 0003 FCC0,
// everything else in TTS packages on channel 1 (SimGateways.hpp: units, wire indices,
// what makes a node act by itself). Every answer starts with the request's number
// ("seq", two bytes) where the request has one; power is 1 on, 2 off; in a set, 0xFF
// (0xFFFF for two bytes) leaves a value as it is. Presence is a bitmap of four 16-bit
// words, most significant byte first, bit b of word w for the unit on endpoint
// 2 + 16w + b.
//
// "acgateway", the air-conditioning bridge (model ZVAG4001):
//   0x0100 [seq]                  all units  -> 0x0100 [seq 00 count bitmap(8)]
//   0x0101 [seq wire]             one unit   -> 0x0101 [seq 00 record]
//   0x0102 [seq wire power mode wind set(2)] -> 0x0102 [seq 00 wire power mode wind set(2)]
//                                 (what was set), then 0x0104 [record] (its state now)
//   record: wire power mode wind 00 room(2) set(2), temperatures in tenths
//   a unit that is not there: 0x0000 [02]; a request cut short: 0x0000 [01]
//   a unit comes or goes: 0x0105 [count bitmap(8)]
//
// "freshairgateway", the fresh-air bridge (model ZVFG4101):
//   0x0100 [seq (kind)]           all units  -> 0x0100 [seq kind 00 count bitmap(8)]
//   0x0108 [seq wire]             one unit   -> 0x0108 [seq 01 block13]
//   0x0206 [seq 01 wire power wind mode ff ff ff] -> 0x0206 [seq 00 wire power wind
//                                 mode] (what was set), then 0x0208 [01 00 block12]
//   block13: wire power filter mode wind filter-time(2) pm25(2) co2(2) temp(2)
//   block12: wire flags wind mode co2(2) pm25(2) filter-time(2) temp(2), flags bit 0
//            on, bit 1 filter clean, bit 7 online
//   a unit that is not there: 0x0208 [01 00 wire 00 ff*10] (offline, no values)
//   a unit comes or goes: 0x000A [count 00 bitmap(8)]; every unit's state: 0x0208
//   [n 00 block12*n], six blocks to a package
//
// "breakergateway", the circuit-breaker bridge (model ZVBG4201):
//   0x0000 [00]                   overview   -> 0x0000 [n (a b c)*n] for the wire
//                                 indices 1 to n: a bit 7 online, bit 0 on; b bit 0
//                                 alarm 8; c bit k alarm k (1 to 7)
//   0x0100 [seq wire]             one breaker -> 0x0100 [seq 00 status] or, when it is
//                                 not there, its departure 0x0100 [seq 01 wire]
//   status: wire m F(2) on volts(6) amps(6) watts(6) temps(6) 00*8
//   0x0101 / 0x0102 [seq n wire*n] switch on / off -> the same opcode [seq 00 k
//                                 (wire state)*k] for the k breakers there; state 0
//                                 means done (0x0101: on, 0x0102: off)
//   0x0104 [seq wire overload(2) excess(2) enable break(2)] protection settings
//                                 -> 0x0103 [seq 00 wire 00 00 00 overload(2)
//                                 excess(2) enable break(2) line-volts(2) line-amps(2)]
//   a breaker comes: its status 0x0100 [00 00 00 status]; goes: 0x0100 [00 00 01 wire]
//
// The length byte of a node's next package lies when a test asks (SetGatewayLengthLie).
#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "SimCommands.hpp"
#include "SimGateways.hpp"
#include "SimPrivate.hpp"
#include "ZcbSim.hpp"

namespace zcbsim {

namespace {

constexpr uint8_t  kOn             = 1;
constexpr uint8_t  kOff            = 2;
constexpr uint8_t  kLeave          = 0xFF;
constexpr uint16_t kLeave16        = 0xFFFF;
constexpr uint8_t  kErrShort       = 0x01;
constexpr uint8_t  kErrNoUnit      = 0x02;
constexpr uint8_t  kRaggedExtra    = 7;
constexpr size_t   kBlocksPerPackage = 6;

// ---- what the three nodes share ----

GatewayState *StateIn(SimDevice &device) { return std::get_if<GatewayState>(&device.state); }

const GatewayState &StateOf(const SimDevice &device)
{
    static const GatewayState kNone;
    const GatewayState       *state = std::get_if<GatewayState>(&device.state);
    return state != nullptr ? *state : kNone;
}

GatewayUnit *UnitAt(GatewayState &state, uint8_t wire)
{
    for (GatewayUnit &unit : state.units)
    {
        if (unit.wire == wire)
            return &unit;
    }
    return nullptr;
}

// The unit on this wire index when it is there to answer, or null.
const GatewayUnit *OnlineUnit(const SimDevice &device, uint8_t wire)
{
    for (const GatewayUnit &unit : StateOf(device).units)
    {
        if (unit.wire == wire && unit.online)
            return &unit;
    }
    return nullptr;
}

void Put16(std::vector<uint8_t> &out, uint16_t value)
{
    out.push_back(static_cast<uint8_t>(value >> 8));
    out.push_back(static_cast<uint8_t>(value));
}

// The request's number, as the answer starts with it.
std::vector<uint8_t> SeqOf(std::span<const uint8_t> request)
{
    return {request.size() > 0 ? request[0] : uint8_t{0}, request.size() > 1 ? request[1] : uint8_t{0}};
}

uint8_t OnlineCount(const GatewayState &state)
{
    return static_cast<uint8_t>(std::count_if(state.units.begin(), state.units.end(),
                                              [](const GatewayUnit &u) { return u.online; }));
}

void PutBitmap(std::vector<uint8_t> &out, const GatewayState &state)
{
    uint16_t words[4] = {};
    for (const GatewayUnit &unit : state.units)
    {
        if (unit.online && unit.wire >= 1 && unit.wire <= kGatewayMaxUnits)
            words[(unit.wire - 1) / 16] |= static_cast<uint16_t>(1u << ((unit.wire - 1) % 16));
    }
    for (uint16_t word : words)
        Put16(out, word);
}

// The node sends a package on channel 1 numbered by its own counter, its length byte
// lying once when a test asked for it.
int32_t SendPackage(ZcbSim &sim, uint64_t ieee, uint16_t opcode, const std::vector<uint8_t> &data)
{
    SimTtsPackage    package{0, priv::kChannel, opcode, data};
    GatewayLengthLie lie        = GatewayLengthLie::kNone;
    uint16_t         short_addr = 0;
    const bool       found      = sim.UpdateDevice(ieee, [&](SimDevice &d) {
        package.seq = d.tts_seq++;
        short_addr  = d.short_addr;
        if (GatewayState *state = StateIn(d))
            lie = std::exchange(state->lie, GatewayLengthLie::kNone);
    });
    if (!found)
        return -900;
    std::vector<uint8_t> bytes = EncodeTts(package);
    if (lie == GatewayLengthLie::kLong)
        bytes[2] = 0xFF;
    else if (lie == GatewayLengthLie::kRagged)
        bytes[2] = static_cast<uint8_t>(std::min(0xFF, bytes[2] + kRaggedExtra));
    sim.SendFrame(kZcbMsg_uTTSPackage, [&](SimWriter &w) { w.U16(short_addr).Bytes(bytes.data(), bytes.size()); });
    return 0;
}

// Changes one unit of the node; the unit as it is afterwards, or nothing when the unit
// is not there to answer.
std::optional<GatewayUnit> ChangeUnit(ZcbSim &sim, uint64_t ieee, uint8_t wire,
                                      const std::function<void(GatewayUnit &unit)> &change)
{
    std::optional<GatewayUnit> after;
    sim.UpdateDevice(ieee, [&](SimDevice &d) {
        GatewayState *state = StateIn(d);
        GatewayUnit  *unit  = state != nullptr ? UnitAt(*state, wire) : nullptr;
        if (unit == nullptr || !unit->online)
            return;
        change(*unit);
        after = *unit;
    });
    return after;
}

void MakeNode(SimDevice &d, const char *type, const char *model)
{
    Profile(d, type, model, kRouter, kCapRouter, kPowerMains);
    d.endpoints = {Ep(1, 0x0007, {zcl::kClusterBasic, 0x0003, priv::kCluster})};
    GatewayState state;
    for (uint8_t wire = 1; wire <= kGatewayDefaultUnits; ++wire)
        state.units.push_back(GatewayUnit{.wire = wire});
    d.state = state;
}

// An endpoint list member: numbers 2 to 65, each once.
bool ReadEndpoints(const cJSON *list, std::vector<uint8_t> &wires)
{
    if (!cJSON_IsArray(list))
        return false;
    const cJSON *item = nullptr;
    cJSON_ArrayForEach(item, list)
    {
        if (!cJSON_IsNumber(item) || item->valuedouble < 2 || item->valuedouble > kGatewayMaxUnits + 1 ||
            item->valuedouble != item->valueint)
            return false;
        const uint8_t wire = static_cast<uint8_t>(item->valueint - 1);
        if (std::find(wires.begin(), wires.end(), wire) != wires.end())
            return false;
        wires.push_back(wire);
    }
    return true;
}

bool ReadState(const cJSON *object, SimFamilyState &state)
{
    GatewayState s     = std::get<GatewayState>(state);
    const cJSON *units = cJSON_GetObjectItem(object, "units");
    if (units != nullptr)
    {
        std::vector<uint8_t> wires;
        if (cJSON_IsNumber(units))
        {
            if (units->valuedouble < 1 || units->valuedouble > kGatewayMaxUnits ||
                units->valuedouble != units->valueint)
                return false;
            for (int wire = 1; wire <= units->valueint; ++wire)
                wires.push_back(static_cast<uint8_t>(wire));
        }
        else if (!ReadEndpoints(units, wires))
            return false;
        std::sort(wires.begin(), wires.end());
        s.units.clear();
        for (uint8_t wire : wires)
            s.units.push_back(GatewayUnit{.wire = wire});
    }
    const cJSON *offline = cJSON_GetObjectItem(object, "offline");
    if (offline != nullptr)
    {
        std::vector<uint8_t> wires;
        if (!ReadEndpoints(offline, wires))
            return false;
        for (uint8_t wire : wires)
        {
            GatewayUnit *unit = UnitAt(s, wire);
            if (unit == nullptr)
                return false;
            unit->online = false;
        }
    }
    state = s;
    return true;
}

std::string Describe(const SimDevice &device)
{
    std::string text = "units";
    for (const GatewayUnit &unit : StateOf(device).units)
        text += " " + std::to_string(unit.wire + 1) + ":" + (!unit.online ? "offline" : unit.on ? "on" : "off");
    return text;
}

// Its private status message (OOD 0x00, sent when a test asks): the accepted byte
// alone, which the gateway answers by asking for the units.
std::vector<uint8_t> NodeStatus(const SimDevice &) { return {priv::kAccepted}; }

constexpr SimCommand kCommands[] = {
    {kZcbMsg_dTTSPackage, TtsCommand},
};

// Reads "[seq wire ...]" requests: the wire index, or nothing for a request cut short.
std::optional<uint8_t> WireOf(std::span<const uint8_t> request, size_t at = 2)
{
    return request.size() > at ? std::optional<uint8_t>(request[at]) : std::nullopt;
}

// ---- air conditioning ----

std::vector<uint8_t> AcRecord(const GatewayUnit &u)
{
    std::vector<uint8_t> out = {u.wire, u.on ? kOn : kOff, u.mode, u.wind, 0x00};
    Put16(out, static_cast<uint16_t>(u.room));
    Put16(out, static_cast<uint16_t>(u.set_point));
    return out;
}

void AcError(ZcbSim &sim, const SimDevice &device, uint8_t code)
{
    (void)SendPackage(sim, device.ieee, 0x0000, {code});
}

void AcPresence(ZcbSim &sim, const SimDevice &device, uint8_t, std::span<const uint8_t> request,
                std::vector<uint8_t> &)
{
    std::vector<uint8_t> out = SeqOf(request);
    out.push_back(0x00);
    out.push_back(OnlineCount(StateOf(device)));
    PutBitmap(out, StateOf(device));
    (void)SendPackage(sim, device.ieee, 0x0100, out);
}

void AcUnitStatus(ZcbSim &sim, const SimDevice &device, uint8_t, std::span<const uint8_t> request,
                  std::vector<uint8_t> &)
{
    const std::optional<uint8_t> wire = WireOf(request);
    if (!wire)
        return AcError(sim, device, kErrShort);
    const GatewayUnit *unit = OnlineUnit(device, *wire);
    if (unit == nullptr)
        return AcError(sim, device, kErrNoUnit);
    std::vector<uint8_t> out = SeqOf(request);
    out.push_back(0x00);
    const std::vector<uint8_t> record = AcRecord(*unit);
    out.insert(out.end(), record.begin(), record.end());
    (void)SendPackage(sim, device.ieee, 0x0101, out);
}

void AcSet(ZcbSim &sim, const SimDevice &device, uint8_t, std::span<const uint8_t> request, std::vector<uint8_t> &)
{
    if (request.size() < 8)
        return AcError(sim, device, kErrShort);
    const uint8_t  power = request[3], mode = request[4], wind = request[5];
    const uint16_t set   = static_cast<uint16_t>(request[6] << 8 | request[7]);
    const std::optional<GatewayUnit> after = ChangeUnit(sim, device.ieee, request[2], [&](GatewayUnit &u) {
        if (power == kOn || power == kOff)
            u.on = power == kOn;
        if (mode >= 1 && mode <= 5)
            u.mode = mode;
        if (wind <= 5)
            u.wind = wind;
        if (set != kLeave16)
            u.set_point = static_cast<int16_t>(set);
    });
    if (!after)
        return AcError(sim, device, kErrNoUnit);
    std::vector<uint8_t> echo = SeqOf(request);
    echo.push_back(0x00);
    echo.insert(echo.end(), request.begin() + 2, request.begin() + 8);
    (void)SendPackage(sim, device.ieee, 0x0102, echo);
    (void)SendPackage(sim, device.ieee, 0x0104, AcRecord(*after));
}

void MakeAc(SimDevice &d) { MakeNode(d, "acgateway", "ZVAG4001"); }

constexpr SimTtsRow kAcTts[] = {{0x0100, AcPresence}, {0x0101, AcUnitStatus}, {0x0102, AcSet}};

const SimFamily kAcFamily = {
    .product_type   = "acgateway",
    .summary        = "air-conditioning bridge with its indoor units (router)",
    .rank           = 110,
    .make           = MakeAc,
    .read_state     = ReadState,
    .commands       = kCommands,
    .tts            = kAcTts,
    .private_status = NodeStatus,
    .describe       = Describe,
};
const SimFamilyRegistration kAcRegistered{kAcFamily};

// ---- fresh air ----

std::vector<uint8_t> FreshBlock13(const GatewayUnit &u)
{
    std::vector<uint8_t> out = {u.wire, u.on ? kOn : kOff, u.filter, u.fresh_mode, u.fresh_wind};
    Put16(out, u.filter_time);
    Put16(out, u.pm25);
    Put16(out, u.co2);
    Put16(out, static_cast<uint16_t>(u.fresh_temp));
    return out;
}

std::vector<uint8_t> FreshBlock12(const GatewayUnit &u)
{
    const uint8_t flags = static_cast<uint8_t>((u.on ? 0x01 : 0) | (u.filter == 1 ? 0x02 : 0) | (u.online ? 0x80 : 0));
    std::vector<uint8_t> out = {u.wire, flags, u.fresh_wind, u.fresh_mode};
    Put16(out, u.co2);
    Put16(out, u.pm25);
    Put16(out, u.filter_time);
    Put16(out, static_cast<uint16_t>(u.fresh_temp));
    return out;
}

// One unit's 12-byte block in a package of its own: [01 00 block].
void FreshOneBlock(ZcbSim &sim, uint64_t ieee, const GatewayUnit &unit)
{
    std::vector<uint8_t> out = {1, 0x00};
    const std::vector<uint8_t> block = FreshBlock12(unit);
    out.insert(out.end(), block.begin(), block.end());
    (void)SendPackage(sim, ieee, 0x0208, out);
}

// A unit that is not there: its block with every flag clear (offline, off) and no
// values (0xFF).
void FreshGone(ZcbSim &sim, uint64_t ieee, uint8_t wire)
{
    std::vector<uint8_t> out = {1, 0x00, wire, 0x00};
    out.insert(out.end(), 10, 0xFF);
    (void)SendPackage(sim, ieee, 0x0208, out);
}

void FreshPresence(ZcbSim &sim, const SimDevice &device, uint8_t, std::span<const uint8_t> request,
                   std::vector<uint8_t> &)
{
    std::vector<uint8_t> out = SeqOf(request);
    out.push_back(request.size() > 2 ? request[2] : uint8_t{0x00});
    out.push_back(0x00);
    out.push_back(OnlineCount(StateOf(device)));
    PutBitmap(out, StateOf(device));
    (void)SendPackage(sim, device.ieee, 0x0100, out);
}

void FreshUnitStatus(ZcbSim &sim, const SimDevice &device, uint8_t, std::span<const uint8_t> request,
                     std::vector<uint8_t> &)
{
    const std::optional<uint8_t> wire = WireOf(request);
    if (!wire)
        return;
    const GatewayUnit *unit = OnlineUnit(device, *wire);
    if (unit == nullptr)
        return FreshGone(sim, device.ieee, *wire);
    std::vector<uint8_t> out = SeqOf(request);
    out.push_back(1);
    const std::vector<uint8_t> block = FreshBlock13(*unit);
    out.insert(out.end(), block.begin(), block.end());
    (void)SendPackage(sim, device.ieee, 0x0108, out);
}

void FreshSet(ZcbSim &sim, const SimDevice &device, uint8_t, std::span<const uint8_t> request,
              std::vector<uint8_t> &)
{
    if (request.size() < 7)
        return;
    const uint8_t wire = request[3], power = request[4], wind = request[5], mode = request[6];
    const std::optional<GatewayUnit> after = ChangeUnit(sim, device.ieee, wire, [&](GatewayUnit &u) {
        if (power == kOn || power == kOff)
            u.on = power == kOn;
        if (wind >= 1 && wind <= 3)
            u.fresh_wind = wind;
        if (mode != kLeave)
            u.fresh_mode = mode;
    });
    if (!after)
        return FreshGone(sim, device.ieee, wire);
    std::vector<uint8_t> echo = SeqOf(request);
    echo.insert(echo.end(), {0x00, wire, power, wind, mode});
    (void)SendPackage(sim, device.ieee, 0x0206, echo);
    FreshOneBlock(sim, device.ieee, *after);
}

void MakeFresh(SimDevice &d) { MakeNode(d, "freshairgateway", "ZVFG4101"); }

constexpr SimTtsRow kFreshTts[] = {{0x0100, FreshPresence}, {0x0108, FreshUnitStatus}, {0x0206, FreshSet}};

const SimFamily kFreshFamily = {
    .product_type   = "freshairgateway",
    .summary        = "fresh-air bridge with its units (router)",
    .rank           = 111,
    .make           = MakeFresh,
    .read_state     = ReadState,
    .commands       = kCommands,
    .tts            = kFreshTts,
    .private_status = NodeStatus,
    .describe       = Describe,
};
const SimFamilyRegistration kFreshRegistered{kFreshFamily};

// ---- circuit breakers ----

// The alarm code the gateway derives from m and F: for m 2 the highest of bits 13, 12,
// 11, 10, 7, 6, 5 set in F, otherwise the highest of bits 8 down to 1; 0 when none.
uint8_t AlarmCode(const GatewayUnit &u)
{
    static constexpr uint8_t kKind2[]  = {13, 12, 11, 10, 7, 6, 5};
    static constexpr uint8_t kOthers[] = {8, 7, 6, 5, 4, 3, 2, 1};
    const std::span<const uint8_t> bits = u.alarm_kind == 2 ? std::span<const uint8_t>(kKind2)
                                                            : std::span<const uint8_t>(kOthers);
    for (uint8_t bit : bits)
    {
        if (u.alarm_flags & (1u << bit))
            return bit;
    }
    return 0;
}

std::vector<uint8_t> BreakerStatus(const GatewayUnit &u)
{
    std::vector<uint8_t> out = {u.wire, u.alarm_kind};
    Put16(out, u.alarm_flags);
    out.push_back(u.on ? 1 : 0);
    for (const auto *values : {&u.volts, &u.amps, &u.watts, &u.temps})
    {
        for (uint16_t v : *values)
            Put16(out, v);
    }
    out.insert(out.end(), 8, 0x00);
    return out;
}

void BreakerDeparture(ZcbSim &sim, uint64_t ieee, std::vector<uint8_t> seq, uint8_t wire)
{
    seq.insert(seq.end(), {0x01, wire});
    (void)SendPackage(sim, ieee, 0x0100, seq);
}

void BreakerSendStatus(ZcbSim &sim, uint64_t ieee, std::vector<uint8_t> seq, const GatewayUnit &unit)
{
    seq.push_back(0x00);
    const std::vector<uint8_t> status = BreakerStatus(unit);
    seq.insert(seq.end(), status.begin(), status.end());
    (void)SendPackage(sim, ieee, 0x0100, seq);
}

std::vector<uint8_t> BreakerOverview(const GatewayState &state)
{
    uint8_t n = 0;
    for (const GatewayUnit &unit : state.units)
        n = std::max(n, unit.wire);
    std::vector<uint8_t> out = {n};
    for (uint8_t wire = 1; wire <= n; ++wire)
    {
        uint8_t a = 0, b = 0, c = 0;
        for (const GatewayUnit &unit : state.units)
        {
            if (unit.wire != wire || !unit.online)
                continue;
            const uint8_t code = AlarmCode(unit);
            a = static_cast<uint8_t>(0x80 | (unit.on ? 1 : 0));
            b = code == 8 ? 1 : 0;
            c = code >= 1 && code <= 7 ? static_cast<uint8_t>(1u << code) : 0;
        }
        out.insert(out.end(), {a, b, c});
    }
    return out;
}

void BreakerOverviewRow(ZcbSim &sim, const SimDevice &device, uint8_t, std::span<const uint8_t>,
                        std::vector<uint8_t> &)
{
    (void)SendPackage(sim, device.ieee, 0x0000, BreakerOverview(StateOf(device)));
}

void BreakerUnitStatus(ZcbSim &sim, const SimDevice &device, uint8_t, std::span<const uint8_t> request,
                       std::vector<uint8_t> &)
{
    const std::optional<uint8_t> wire = WireOf(request);
    if (!wire)
        return;
    const GatewayUnit *unit = OnlineUnit(device, *wire);
    if (unit == nullptr)
        return BreakerDeparture(sim, device.ieee, SeqOf(request), *wire);
    BreakerSendStatus(sim, device.ieee, SeqOf(request), *unit);
}

void BreakerSwitch(ZcbSim &sim, const SimDevice &device, std::span<const uint8_t> request, uint16_t opcode)
{
    if (request.size() < 3)
        return;
    const bool   on    = opcode == 0x0101;
    const size_t count = std::min<size_t>(request[2], request.size() - 3);
    std::vector<uint8_t> pairs;
    for (size_t i = 0; i < count; ++i)
    {
        const uint8_t wire = request[3 + i];
        if (ChangeUnit(sim, device.ieee, wire, [&](GatewayUnit &u) { u.on = on; }))
            pairs.insert(pairs.end(), {wire, 0x00});
    }
    std::vector<uint8_t> out = SeqOf(request);
    out.insert(out.end(), {0x00, static_cast<uint8_t>(pairs.size() / 2)});
    out.insert(out.end(), pairs.begin(), pairs.end());
    (void)SendPackage(sim, device.ieee, opcode, out);
}

void BreakerOn(ZcbSim &sim, const SimDevice &device, uint8_t, std::span<const uint8_t> request,
               std::vector<uint8_t> &)
{
    BreakerSwitch(sim, device, request, 0x0101);
}

void BreakerOff(ZcbSim &sim, const SimDevice &device, uint8_t, std::span<const uint8_t> request,
                std::vector<uint8_t> &)
{
    BreakerSwitch(sim, device, request, 0x0102);
}

void BreakerProtection(ZcbSim &sim, const SimDevice &device, uint8_t, std::span<const uint8_t> request,
                       std::vector<uint8_t> &)
{
    if (request.size() < 10)
        return;
    const auto word = [&](size_t at) { return static_cast<uint16_t>(request[at] << 8 | request[at + 1]); };
    const std::optional<GatewayUnit> after = ChangeUnit(sim, device.ieee, request[2], [&](GatewayUnit &u) {
        if (word(3) != kLeave16)
            u.overload = word(3);
        if (word(5) != kLeave16)
            u.excess = word(5);
        if (request[7] != kLeave)
            u.enable = request[7];
        if (word(8) != kLeave16)
            u.break_time = word(8);
    });
    if (!after)
        return BreakerDeparture(sim, device.ieee, SeqOf(request), request[2]);
    std::vector<uint8_t> out = SeqOf(request);
    out.insert(out.end(), {0x00, after->wire, 0x00, 0x00, 0x00});
    Put16(out, after->overload);
    Put16(out, after->excess);
    out.push_back(after->enable);
    Put16(out, after->break_time);
    Put16(out, after->line_volts);
    Put16(out, after->line_amps);
    (void)SendPackage(sim, device.ieee, 0x0103, out);
}

void MakeBreaker(SimDevice &d) { MakeNode(d, "breakergateway", "ZVBG4201"); }

constexpr SimTtsRow kBreakerTts[] = {
    {0x0000, BreakerOverviewRow}, {0x0100, BreakerUnitStatus}, {0x0101, BreakerOn},
    {0x0102, BreakerOff},         {0x0104, BreakerProtection},
};

const SimFamily kBreakerFamily = {
    .product_type   = "breakergateway",
    .summary        = "circuit-breaker bridge with its metered breakers (router)",
    .rank           = 112,
    .make           = MakeBreaker,
    .read_state     = ReadState,
    .commands       = kCommands,
    .tts            = kBreakerTts,
    .private_status = NodeStatus,
    .describe       = Describe,
};
const SimFamilyRegistration kBreakerRegistered{kBreakerFamily};

// The family of a bridge node, or null.
const SimFamily *BridgeOf(const SimDevice &device)
{
    for (const SimFamily *family : {&kAcFamily, &kFreshFamily, &kBreakerFamily})
    {
        if (device.product_type == family->product_type && std::holds_alternative<GatewayState>(device.state))
            return family;
    }
    return nullptr;
}

// The presence package a node sends by itself.
void SendPresence(ZcbSim &sim, const SimDevice &device)
{
    const GatewayState &state = StateOf(device);
    const SimFamily    *family = BridgeOf(device);
    if (family == &kAcFamily)
    {
        std::vector<uint8_t> out = {OnlineCount(state)};
        PutBitmap(out, state);
        (void)SendPackage(sim, device.ieee, 0x0105, out);
    }
    else if (family == &kFreshFamily)
    {
        std::vector<uint8_t> out = {OnlineCount(state), 0x00};
        PutBitmap(out, state);
        (void)SendPackage(sim, device.ieee, 0x000A, out);
    }
    else if (family == &kBreakerFamily)
        (void)SendPackage(sim, device.ieee, 0x000A, BreakerOverview(state));
}

} // namespace

int32_t SetGatewayUnitOnline(ZcbSim &sim, uint64_t ieee, uint8_t endpoint, bool online)
{
    SimDevice device;
    if (!sim.FindDeviceByIeee(ieee, device))
        return -900;
    if (BridgeOf(device) == nullptr || endpoint < 2 || endpoint > kGatewayMaxUnits + 1)
        return -201;
    const uint8_t              wire = static_cast<uint8_t>(endpoint - 1);
    std::optional<GatewayUnit> unit;
    sim.UpdateDevice(ieee, [&](SimDevice &d) {
        GatewayUnit *u = UnitAt(*StateIn(d), wire);
        if (u == nullptr)
            return;
        u->online = online;
        unit      = *u;
        device    = d;
    });
    if (!unit)
        return -201;
    if (BridgeOf(device) == &kBreakerFamily)
    {
        if (online)
            BreakerSendStatus(sim, ieee, {0x00, 0x00}, *unit);
        else
            BreakerDeparture(sim, ieee, {0x00, 0x00}, wire);
    }
    else
        SendPresence(sim, device);
    return 0;
}

int32_t SendGatewayPresence(ZcbSim &sim, uint64_t ieee)
{
    SimDevice device;
    if (!sim.FindDeviceByIeee(ieee, device))
        return -900;
    if (BridgeOf(device) == nullptr)
        return -201;
    SendPresence(sim, device);
    return 0;
}

int32_t SendFreshAirBlocks(ZcbSim &sim, uint64_t ieee)
{
    SimDevice device;
    if (!sim.FindDeviceByIeee(ieee, device))
        return -900;
    if (BridgeOf(device) != &kFreshFamily)
        return -201;
    const std::vector<GatewayUnit> &units = StateOf(device).units;
    for (size_t first = 0; first < units.size(); first += kBlocksPerPackage)
    {
        const size_t         n   = std::min(kBlocksPerPackage, units.size() - first);
        std::vector<uint8_t> out = {static_cast<uint8_t>(n), 0x00};
        for (size_t i = first; i < first + n; ++i)
        {
            const std::vector<uint8_t> block = FreshBlock12(units[i]);
            out.insert(out.end(), block.begin(), block.end());
        }
        (void)SendPackage(sim, ieee, 0x0208, out);
    }
    return 0;
}

int32_t SetGatewayLengthLie(ZcbSim &sim, uint64_t ieee, GatewayLengthLie lie)
{
    SimDevice device;
    if (!sim.FindDeviceByIeee(ieee, device))
        return -900;
    if (BridgeOf(device) == nullptr)
        return -201;
    sim.UpdateDevice(ieee, [&](SimDevice &d) { StateIn(d)->lie = lie; });
    return 0;
}

} // namespace zcbsim
