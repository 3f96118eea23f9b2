// The lights (SimLights.hpp), each keeping its state as held attributes, so that the
// kit's handlers answer On/Off, Level and Colour commands and report what changed, and
// attribute reads are answered from what the light holds:
//
//   "dimmer3"      three-channel dimmer panel with colour temperature (router, model
//                  ZVLP0301): brightness channels on endpoints 1-6 (0006 0008), the
//                  colour-temperature channels of 1-3 on endpoints 21-23 (0006 0008,
//                  the level being the colour temperature). Private opcodes on
//                  channels 1-6: 0x00 status (three-channel layout), 0x14 colour-
//                  temperature switch [on], 0x15 fade [seconds], 0x16 minimum and
//                  maximum [low, high] (0xFF leaves one), 0x36 settings [00] answered
//                  [00 low high fade], 0xFE no-disturb [flag].
//   "ttsdimmer"    dimmer driven by TTS packages (router, model ZVLT0103), endpoint 1:
//                  0x0100 [01 on has-level level] and 0x0101 [00 level] answered
//                  [00 on level]; 0x0200 [00] answered [00 fade low high]; 0x0201
//                  [fade low high] (0xFF leaves one) answered [00]. At power-up it
//                  announces itself with 0x000A [on level].
//   "colorlight"   colour light with a white channel (router, model ZVCL0701): colour on
//                  endpoint 1 (0006 0008 0300: hue, saturation, mireds), white on
//                  endpoint 2 (0006 0008 0300); private 0x00 status (dual layout),
//                  0x1A colour program [02 mode ...] (the mode is held as 0xFCC0/0x001A
//                  and reported), 0xFE no-disturb; OnOffTransitionTime writable.
//   "colorlight1"  the same without the white channel (model ZVCL0702, single layout).
#include <algorithm>
#include <string>

#include "SimCommands.hpp"
#include "SimDeviceRequests.hpp"
#include "SimHeld.hpp"
#include "SimLights.hpp"
#include "ZcbSim.hpp"

namespace zcbsim {

using namespace zcl;

namespace {

constexpr uint8_t  kCtOffset          = 20;
constexpr uint16_t kAttrMinLevel      = 0x0005;
constexpr uint16_t kAttrMaxLevel      = 0x0006;
constexpr uint16_t kAttrTransition    = 0x0010;
constexpr uint16_t kAttrFade          = 0x0014;
constexpr uint16_t kAttrMode          = 0x001A;
constexpr uint8_t  kOpcodeCtSwitch    = 0x14;
constexpr uint8_t  kOpcodeFade        = 0x15;
constexpr uint8_t  kOpcodeMinMax      = 0x16;
constexpr uint8_t  kOpcodeSettings    = 0x36;
constexpr uint8_t  kOpcodeProgram     = 0x1A;
constexpr uint16_t kTtsAnnounce       = 0x000A;
constexpr uint16_t kTtsSwitch         = 0x0100;
constexpr uint16_t kTtsLevel          = 0x0101;
constexpr uint16_t kTtsSettings       = 0x0200;
constexpr uint16_t kTtsSetSettings    = 0x0201;
constexpr uint8_t  kNone              = 0xFF;

// ---- status layouts ----

// A colour temperature channel's level (0-254) in percent; 0xFF when there is none.
uint8_t CtPercent(const SimDevice &d, uint8_t channel)
{
    // Reads the level held on the colour-temperature endpoint of the channel and scales it from
    // 0-254 to a percentage, so 127 gives 127*100/254 = 50 and 254 gives 100. A level equal to
    // 0xFF is passed on unchanged as 0xFF.
    const uint64_t level = HeldOr(d, static_cast<uint8_t>(channel + kCtOffset), kClusterLevel, kAttrCurrentLevel);
    return level == kNone ? kNone : static_cast<uint8_t>(level * 100 / 254);
}

// Writes the low 16 bits of the value, most significant byte first. For example, 1000 gives 03 E8.
void PutU16(std::vector<uint8_t> &out, uint64_t value)
{
    out.push_back(static_cast<uint8_t>(value >> 8));
    out.push_back(static_cast<uint8_t>(value));
}

// Builds the private status payload for a named layout. It starts with the 0x00 byte and appends
// each layout's fields read from held attributes. An unknown name gives an empty vector, and
// LightLayoutKnown and SendLightStatus both rely on that.
std::vector<uint8_t> Layout(const SimDevice &d, std::string_view layout)
{
    auto sw    = [&](uint8_t ep) { return HeldByte(d, ep, kClusterOnOff, kAttrOnOff); };
    auto level = [&](uint8_t ep) { return HeldByte(d, ep, kClusterLevel, kAttrCurrentLevel); };
    auto fade  = [&](uint8_t ep) { return HeldByte(d, ep, kClusterLevel, kAttrFade); };
    auto low   = [&](uint8_t ep) { return HeldByte(d, ep, kClusterLevel, kAttrMinLevel); };
    auto high  = [&](uint8_t ep) { return HeldByte(d, ep, kClusterLevel, kAttrMaxLevel); };
    const uint8_t nd     = HeldByte(d, 1, priv::kCluster, priv::kAttrNoDisturb);
    // The colour temperature defaults to 0xFFFF when it is not held.
    const uint64_t mired = HeldOr(d, 1, kClusterColour, kAttrColourTemperature, 0xFFFF);
    // The transition time is multiplied by 100 before it is sent. For example, a held 10 goes out
    // as 1000, and 700 would give 70000, which the "cta" and "single" layouts clamp to 0xFFFF.
    const uint64_t trans = HeldOr(d, 1, kClusterLevel, kAttrTransition, 0) * 100;
    std::vector<uint8_t> out = {0x00};
    // Three-channel layout, 27 bytes in all. It has four bytes per channel, then no-disturb with
    // two 0xFF fillers, then channel 1's fade, two fillers, low and high, then fade, low and high
    // for channels 2 and 3.
    if (layout == "three")
    {
        for (uint8_t j = 1; j <= 3; ++j)
        {
            // Channel j's colour-temperature half lives on endpoint j + 20, so channel 1 maps to
            // endpoint 21.
            const auto ct = static_cast<uint8_t>(j + kCtOffset);
            out.insert(out.end(), {sw(j), level(j), level(ct), sw(ct)});
        }
        out.insert(out.end(), {nd, kNone, kNone});
        out.insert(out.end(), {fade(1), kNone, kNone, low(1), high(1)});
        for (uint8_t j = 2; j <= 3; ++j)
            out.insert(out.end(), {fade(j), low(j), high(j)});
    }
    else if (layout == "four")
    {
        // Four channels of switch, level and colour-temperature percent, then no-disturb: 14
        // bytes.
        for (uint8_t i = 1; i <= 4; ++i)
            out.insert(out.end(), {sw(i), level(i), CtPercent(d, i)});
        out.push_back(nd);
    }
    else if (layout == "cta")
    {
        out.insert(out.end(), {sw(1), kNone, kNone, level(1)});
        PutU16(out, mired);
        PutU16(out, std::min<uint64_t>(trans, 0xFFFF));
    }
    else if (layout == "ctb")
        out.insert(out.end(), {sw(1), level(1), CtPercent(d, 1), 0x00, nd});
    else if (layout == "fade")
        out.insert(out.end(), {sw(1), level(1), level(1 + kCtOffset), nd, fade(1)});
    else if (layout == "ctquery")
        out.insert(out.end(), {sw(1), level(1), level(1 + kCtOffset), fade(1), sw(1 + kCtOffset), nd});
    else if (layout == "plain")
        out.insert(out.end(), {sw(1), level(1), nd});
    else if (layout == "single")
    {
        // A leading 0xFF, then switch, hue, saturation and level of endpoint 1, then the mireds
        // and the scaled transition as two 16-bit fields.
        out.insert(out.end(), {kNone, sw(1), HeldByte(d, 1, kClusterColour, kAttrHue),
                               HeldByte(d, 1, kClusterColour, kAttrSaturation), level(1)});
        PutU16(out, mired);
        PutU16(out, std::min<uint64_t>(trans, 0xFFFF));
    }
    else if (layout == "dual")
        out.insert(out.end(), {sw(1), sw(2), HeldByte(d, 1, kClusterColour, kAttrHue),
                               HeldByte(d, 1, kClusterColour, kAttrSaturation), level(1), level(2)});
    else
        return {};
    return out;
}

// These bind the fixed layouts used as the families' private status builders.
std::vector<uint8_t> ThreeChannelStatus(const SimDevice &d) { return Layout(d, "three"); }
std::vector<uint8_t> DualStatus(const SimDevice &d) { return Layout(d, "dual"); }
std::vector<uint8_t> SingleStatus(const SimDevice &d) { return Layout(d, "single"); }

// ---- private opcodes ----

void CtSwitch(ZcbSim &sim, const SimDevice &device, uint8_t channel, std::span<const uint8_t> data,
              std::vector<uint8_t> &reply)
{
    // The switch acts on the paired colour-temperature endpoint, not on the channel itself.
    const auto ct = static_cast<uint8_t>(channel + kCtOffset);
    // Accepted only for exactly one byte of 0 or 1. The change is attempted only when the data has
    // that shape, and its result also decides acceptance.
    AcceptIf(reply,
             data.size() == 1 && data[0] <= 1 && ChangeHeld(sim, device.ieee, ct, kClusterOnOff, kAttrOnOff, data[0]));
}

void Fade(ZcbSim &sim, const SimDevice &device, uint8_t channel, std::span<const uint8_t> data,
          std::vector<uint8_t> &reply)
{
    AcceptIf(reply,
             data.size() == 1 && ChangeHeld(sim, device.ieee, channel, kClusterLevel, kAttrFade, data[0], false));
}

void MinMax(ZcbSim &sim, const SimDevice &device, uint8_t channel, std::span<const uint8_t> data,
            std::vector<uint8_t> &reply)
{
    // Needs exactly two bytes and a channel that holds a minimum level. In the dimmer only
    // endpoints 1-6 hold one; the colour-temperature endpoints do not.
    bool ok = data.size() == 2 && HeldOr(device, channel, kClusterLevel, kAttrMinLevel) != kNone;
    // A byte of 0xFF leaves that bound as it is. For example, [10 FF] changes only the minimum.
    if (ok && data[0] != kNone)
        ChangeHeld(sim, device.ieee, channel, kClusterLevel, kAttrMinLevel, data[0], false);
    if (ok && data[1] != kNone)
        ChangeHeld(sim, device.ieee, channel, kClusterLevel, kAttrMaxLevel, data[1], false);
    // Acceptance depends only on the data's shape and the held minimum, not on whether the changes
    // succeeded.
    AcceptIf(reply, ok);
}

void Settings(ZcbSim &, const SimDevice &device, uint8_t channel, std::span<const uint8_t>,
              std::vector<uint8_t> &reply)
{
    // Channels without the settings attributes are refused.
    if (HeldOr(device, channel, kClusterLevel, kAttrMinLevel) == kNone)
    {
        reply = {priv::kRefused};
        return;
    }
    // The reply carries the accepted status followed by low, high and fade.
    reply = {priv::kAccepted, HeldByte(device, channel, kClusterLevel, kAttrMinLevel),
             HeldByte(device, channel, kClusterLevel, kAttrMaxLevel),
             HeldByte(device, channel, kClusterLevel, kAttrFade)};
}

// A colour program: [02 mode ...]; the light plays it and says which.
void Program(ZcbSim &sim, const SimDevice &device, uint8_t, std::span<const uint8_t> data,
             std::vector<uint8_t> &reply)
{
    // Only the second byte, the mode, is used; the first is not examined. The mode is always held
    // on endpoint 1 whatever channel the request names.
    AcceptIf(reply, data.size() >= 2 && ChangeHeld(sim, device.ieee, 1, priv::kCluster, kAttrMode, data[1]));
}

// These map private opcodes to handlers; the dimmer's table routes the status query through the
// shared status handler.
constexpr SimOodRow kDimmerPrivate[] = {
    {priv::kOpcodeStatus, PrivateStatusQuery}, {kOpcodeCtSwitch, CtSwitch}, {kOpcodeFade, Fade},
    {kOpcodeMinMax, MinMax},                   {kOpcodeSettings, Settings}, {priv::kOpcodeNoDisturb, HeldNoDisturb},
};
constexpr SimOodRow kColourPrivate[] = {
    {priv::kOpcodeStatus, PrivateStatusQuery},
    {kOpcodeProgram, Program},
    {priv::kOpcodeNoDisturb, HeldNoDisturb},
};

// ---- TTS opcodes ----

void TtsState(const SimDevice &d, std::vector<uint8_t> &reply)
{
    // Answers [00 on level] from endpoint 1.
    reply = {0x00, HeldByte(d, 1, kClusterOnOff, kAttrOnOff), HeldByte(d, 1, kClusterLevel, kAttrCurrentLevel)};
}

void TtsSwitch(ZcbSim &sim, const SimDevice &device, uint8_t, std::span<const uint8_t> data,
               std::vector<uint8_t> &reply)
{
    // Requires [01 on has-level level] with an on flag of 0 or 1. Otherwise the reply is left
    // untouched, so nothing is answered.
    if (data.size() < 4 || data[1] > 1)
        return; // not answered
    ChangeHeld(sim, device.ieee, 1, kClusterOnOff, kAttrOnOff, data[1], false);
    // The level changes only when the has-level byte is 1, and it is capped at 254, so 255 is
    // stored as 254.
    if (data[2] == 1)
        ChangeHeld(sim, device.ieee, 1, kClusterLevel, kAttrCurrentLevel, std::min<uint8_t>(data[3], 254), false);
    // The reply is built from the device looked up again after the changes, so it carries the new
    // values rather than those in the passed-in device.
    SimDevice after;
    sim.FindDeviceByIeee(device.ieee, after);
    TtsState(after, reply);
}

void TtsLevel(ZcbSim &sim, const SimDevice &device, uint8_t, std::span<const uint8_t> data,
              std::vector<uint8_t> &reply)
{
    if (data.size() < 2)
        return;
    // The level is the second byte of [00 level] and is capped at 254.
    ChangeHeld(sim, device.ieee, 1, kClusterLevel, kAttrCurrentLevel, std::min<uint8_t>(data[1], 254), false);
    SimDevice after;
    sim.FindDeviceByIeee(device.ieee, after);
    TtsState(after, reply);
}

void TtsSettings(ZcbSim &, const SimDevice &device, uint8_t, std::span<const uint8_t>, std::vector<uint8_t> &reply)
{
    // Answers [00 fade low high] from endpoint 1.
    reply = {0x00, HeldByte(device, 1, kClusterLevel, kAttrFade), HeldByte(device, 1, kClusterLevel, kAttrMinLevel),
             HeldByte(device, 1, kClusterLevel, kAttrMaxLevel)};
}

void TtsSetSettings(ZcbSim &sim, const SimDevice &device, uint8_t, std::span<const uint8_t> data,
                    std::vector<uint8_t> &reply)
{
    // Fewer than three bytes leave no reply.
    if (data.size() < 3)
        return;
    // The data bytes map in order to fade, minimum and maximum, and any 0xFF byte keeps the held
    // value.
    const uint16_t attributes[] = {kAttrFade, kAttrMinLevel, kAttrMaxLevel};
    for (size_t i = 0; i < 3; ++i)
    {
        if (data[i] != kNone)
            ChangeHeld(sim, device.ieee, 1, kClusterLevel, attributes[i], data[i], false);
    }
    // The reply is [00] whether or not each change succeeded.
    reply = {0x00};
}

// These map TTS opcodes to their handlers; the announce opcode 0x000A is only ever sent, never
// handled.
constexpr SimTtsRow kTtsRows[] = {
    {kTtsSwitch, TtsSwitch},
    {kTtsLevel, TtsLevel},
    {kTtsSettings, TtsSettings},
    {kTtsSetSettings, TtsSetSettings},
};

// ---- families ----

constexpr std::span<const SimEffect> kLightEffects[] = {kOnOffEffects, kLevelEffects, kColourEffects};
// The transition time is the only attribute the colour families accept writes for.
constexpr SimWritable kLightWritable[] = {{kClusterLevel, kAttrTransition, 0xFFFF}};

// TTS packages and private requests are both dispatched to the shared handlers.
constexpr SimCommand kTtsCommands[] = {
    {kZcbMsg_dTTSPackage, TtsCommand},
    {kZcbMsg_dOodCmdReq, PrivateCommand},
};

// Each channel starts off at level 254. With settings it also holds a minimum of 1, a maximum of
// 100 (both as uint16) and a fade of 1.
void HoldChannel(SimDevice &d, uint8_t ep, bool settings)
{
    HoldValue(d, ep, kClusterOnOff, kAttrOnOff, kTypeBoolean, 0, 1);
    HoldValue(d, ep, kClusterLevel, kAttrCurrentLevel, kTypeUint8, 254, 1);
    if (!settings)
        return;
    HoldValue(d, ep, kClusterLevel, kAttrMinLevel, kTypeUint16, 1, 2);
    HoldValue(d, ep, kClusterLevel, kAttrMaxLevel, kTypeUint16, 100, 2);
    HoldValue(d, ep, kClusterLevel, kAttrFade, kTypeUint8, 1, 1);
}

void MakeDimmer(SimDevice &d)
{
    Profile(d, "dimmer3", "ZVLP0301", kRouter, kCapRouter, kPowerMains);
    // Both lists are emptied first so that only the entries added here exist.
    d.endpoints.clear();
    d.attributes.clear();
    // Endpoints 1-6 are full dimming channels with settings.
    for (uint8_t ep = 1; ep <= 6; ++ep)
    {
        d.endpoints.push_back(Ep(ep, 0x0101, {0x0000, 0x0003, 0x0004, 0x0005, 0x0006, 0x0008, priv::kCluster}));
        HoldChannel(d, ep, true);
    }
    // Endpoints 21-23 carry only on/off and level, the level standing for colour temperature.
    for (uint8_t ep = 1 + kCtOffset; ep <= 3 + kCtOffset; ++ep)
    {
        d.endpoints.push_back(Ep(ep, 0x0101, {0x0006, 0x0008}));
        HoldChannel(d, ep, false);
    }
    // No-disturb is held once, on endpoint 1, and every layout reads it from there.
    HoldValue(d, 1, priv::kCluster, priv::kAttrNoDisturb, kTypeUint8, 0, 1);
    d.state = HeldState{};
}

void MakeTtsDimmer(SimDevice &d)
{
    Profile(d, "ttsdimmer", "ZVLT0103", kRouter, kCapRouter, kPowerMains);
    d.endpoints  = {Ep(1, 0x0101, {0x0000, 0x0003, 0x0006, 0x0008, priv::kCluster})};
    d.attributes = {};
    // The channel is held without the default settings, so that this dimmer's own minimum 10,
    // maximum 100 and fade 20 are added next.
    HoldChannel(d, 1, false);
    HoldValue(d, 1, kClusterLevel, kAttrMinLevel, kTypeUint16, 10, 2);
    HoldValue(d, 1, kClusterLevel, kAttrMaxLevel, kTypeUint16, 100, 2);
    HoldValue(d, 1, kClusterLevel, kAttrFade, kTypeUint8, 20, 1);
    d.state = HeldState{};
}

void HoldColour(SimDevice &d, uint8_t ep)
{
    // A colour endpoint starts off at level 127 with hue 0, saturation 0 and 250 mireds.
    HoldValue(d, ep, kClusterOnOff, kAttrOnOff, kTypeBoolean, 0, 1);
    HoldValue(d, ep, kClusterLevel, kAttrCurrentLevel, kTypeUint8, 127, 1);
    HoldValue(d, ep, kClusterColour, kAttrHue, kTypeUint8, 0, 1);
    HoldValue(d, ep, kClusterColour, kAttrSaturation, kTypeUint8, 0, 1);
    HoldValue(d, ep, kClusterColour, kAttrColourTemperature, kTypeUint16, 250, 2);
}

void MakeColour(SimDevice &d, const char *type, const char *model, bool white)
{
    Profile(d, type, model, kRouter, kCapRouter, kPowerMains);
    d.endpoints  = {Ep(1, 0x0102, {0x0000, 0x0003, 0x0004, 0x0005, 0x0006, 0x0008, 0x0300, priv::kCluster})};
    d.attributes = {};
    HoldColour(d, 1);
    // The transition, programme mode and no-disturb are held only on endpoint 1, even when a white
    // endpoint follows.
    HoldValue(d, 1, kClusterLevel, kAttrTransition, kTypeUint16, 0, 2);
    HoldValue(d, 1, priv::kCluster, kAttrMode, kTypeUint8, 0, 1);
    HoldValue(d, 1, priv::kCluster, priv::kAttrNoDisturb, kTypeUint8, 0, 1);
    if (white)
    {
        // The white channel on endpoint 2 gets its own on/off, level and colour attributes.
        d.endpoints.push_back(Ep(2, 0x010C, {0x0006, 0x0008, 0x0300}));
        HoldColour(d, 2);
    }
    d.state = HeldState{};
}

void MakeDual(SimDevice &d) { MakeColour(d, "colorlight", "ZVCL0701", true); }
void MakeSingle(SimDevice &d) { MakeColour(d, "colorlight1", "ZVCL0702", false); }

// Lists each endpoint that holds on/off as "id:on/level", joined by commas, for example "lights
// 1:on/200, 2:off/127". The level is the value held as Level attribute 0x0000.
std::string Describe(const SimDevice &d)
{
    std::string text;
    for (const SimEndpoint &e : d.endpoints)
    {
        const uint64_t on = HeldOr(d, e.id, kClusterOnOff, kAttrOnOff), level = HeldOr(d, e.id, kClusterLevel, 0);
        // Endpoints whose on/off lookup gives 0xFF are left out.
        if (on == kNone)
            continue;
        text += (text.empty() ? "" : ", ") + std::to_string(e.id) + ":" + (on ? "on" : "off") + "/" +
                std::to_string(level);
    }
    return "lights " + text;
}

constexpr SimFamily kDimmer =
    HeldFamily("dimmer3", "three-channel dimmer panel with colour temperature (router)", 70, MakeDimmer,
               kDimmerPrivate, kLightEffects, {}, ThreeChannelStatus, Describe, 6);
constexpr SimFamily kTtsDimmer = {
    .product_type = "ttsdimmer",
    .summary      = "dimmer driven by TTS packages (router)",
    .rank         = 71,
    .make         = MakeTtsDimmer,
    .commands     = kTtsCommands,
    .tts          = kTtsRows,
    .describe     = Describe,
};
constexpr SimFamily kColourDual   = HeldFamily("colorlight", "colour light with a white channel (router)", 72, MakeDual,
                                               kColourPrivate, kLightEffects, kLightWritable, DualStatus, Describe);
constexpr SimFamily kColourSingle = HeldFamily("colorlight1", "colour light (router)", 73, MakeSingle, kColourPrivate,
                                               kLightEffects, kLightWritable, SingleStatus, Describe);

const SimFamilyRegistration kRegisteredDimmer{kDimmer};
const SimFamilyRegistration kRegisteredTtsDimmer{kTtsDimmer};
const SimFamilyRegistration kRegisteredColourDual{kColourDual};
const SimFamilyRegistration kRegisteredColourSingle{kColourSingle};

} // namespace

// Every named layout yields at least its leading 0x00 byte, so a non-empty result from an empty
// device means the name is known.
bool LightLayoutKnown(std::string_view layout) { return !Layout(SimDevice{}, layout).empty(); }

int32_t SendLightStatus(ZcbSim &sim, uint64_t ieee, std::string_view layout)
{
    SimDevice device;
    // -900 means no device has that IEEE address.
    if (!sim.FindDeviceByIeee(ieee, device))
        return -900;
    const std::vector<uint8_t> data = Layout(device, layout);
    // -201 means the layout name is unknown.
    if (data.empty())
        return -201;
    return SendPrivateMessage(sim, ieee, priv::kOpcodeStatus, data);
}

int32_t SetLightValue(ZcbSim &sim, uint64_t ieee, uint8_t ep, std::string_view what, uint32_t value)
{
    SimDevice device;
    if (!sim.FindDeviceByIeee(ieee, device))
        return -900;
    struct Row
    {
        std::string_view name;
        uint16_t         cluster, attribute;
        uint32_t         max;
    };
    // These rows map a value name to the attribute it sets and the largest value allowed, so
    // "level" 300 or "mireds" above 0xFEFF is rejected.
    constexpr Row kRows[] = {
        {"on", kClusterOnOff, kAttrOnOff, 1},
        {"level", kClusterLevel, kAttrCurrentLevel, 254},
        {"hue", kClusterColour, kAttrHue, 254},
        {"sat", kClusterColour, kAttrSaturation, 254},
        {"mireds", kClusterColour, kAttrColourTemperature, 0xFEFF},
    };
    for (const Row &row : kRows)
    {
        // A value above the row's maximum, or a failed change, gives -201, as does a name that
        // matches no row.
        if (row.name == what)
            return value <= row.max && ChangeHeld(sim, ieee, ep, row.cluster, row.attribute, value) ? 0 : -201;
    }
    return -201;
}

int32_t AnnounceTtsDimmer(ZcbSim &sim, uint64_t ieee)
{
    SimDevice device;
    if (!sim.FindDeviceByIeee(ieee, device))
        return -900;
    // Only the TTS dimmer announces itself.
    if (device.product_type != "ttsdimmer")
        return -201;
    std::vector<uint8_t> state;
    TtsState(device, state);
    // Drops the leading 00 of the state reply, so the announcement carries just [on level].
    state.erase(state.begin()); // [on, level]
    return SendTts(sim, ieee, priv::kChannel, kTtsAnnounce, state);
}

} // namespace zcbsim
