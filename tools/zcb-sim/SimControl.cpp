// The zcb-sim program's text commands: see SimControl.hpp.
#include "SimControl.hpp"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "SimCommands.hpp"
#include "SimGateways.hpp"
#include "SimLights.hpp"
#include "ZcbSim.hpp"
#include "runtime/FieldReader.hpp"

namespace zcbsim {

namespace {

// Splits on spaces, tabs, CR and LF, so "  join  switch3\r\n" gives ["join", "switch3"]. The views
// point into `line`, which must outlive the result.
std::vector<std::string_view> Words(std::string_view line)
{
    std::vector<std::string_view> words;
    size_t                        pos = 0;
    while (pos < line.size())
    {
        size_t start = line.find_first_not_of(" \t\r\n", pos);
        if (start == std::string_view::npos)
            break;
        size_t end = line.find_first_of(" \t\r\n", start);
        if (end == std::string_view::npos)
            end = line.size();
        words.push_back(line.substr(start, end - start));
        pos = end;
    }
    return words;
}

// The text is cut at 255 characters by snprintf.
std::string Format(const char *fmt, auto... args)
{
    char text[256];
    snprintf(text, sizeof text, fmt, args...);
    return text;
}

// Every failed command answers one line starting with "error: ", as successful ones start with
// "ok".
std::string Error(const std::string &what) { return "error: " + what + "\n"; }

// For example "3c4d 00124B0001C0FFEE switch3 -": short address in lower-case hex, IEEE address in
// upper case, "-" when the model is unknown.
std::string DeviceLine(const SimDevice &d)
{
    return Format("%04x %016llX %s %s", d.short_addr, static_cast<unsigned long long>(d.ieee), d.product_type.c_str(),
                  d.model_id.empty() ? "-" : d.model_id.c_str());
}

// A device named by its IEEE address (16 digits) or its short address.
bool FindNamed(const ZcbSim &sim, std::string_view name, SimDevice &out)
{
    // The text's length picks the kind: exactly 16 characters is an IEEE address, up to 4 a short
    // address, and 5 to 15 characters names no device.
    uint64_t value = 0;
    if (name.size() == 16 && kUtilsParseHex(name, 16, value))
        return sim.FindDeviceByIeee(value, out);
    if (name.size() <= 4 && kUtilsParseHex(name, 4, value))
        return sim.FindDevice(static_cast<uint16_t>(value), out);
    return false;
}

// The product types in the order Families() gives, separated by single spaces, for the
// unknown-family error.
std::string FamilyList()
{
    std::string names;
    for (const SimFamily *family : Families())
        names += (names.empty() ? "" : " ") + std::string(family->product_type);
    return names;
}

// Two to four words. An IEEE or short address left out is passed as 0; a short address must stay
// below 0xFFF8. JoinFamily's -201 means an unknown family and -904 a network not open for joining;
// any other failure is shown by its code.
std::string Join(ZcbSim &sim, const std::vector<std::string_view> &w)
{
    if (w.size() < 2 || w.size() > 4)
        return Error("usage: join FAMILY [IEEE [SHORT]]");
    uint64_t ieee = 0, short_addr = 0;
    if (w.size() >= 3 && (w[2].size() != 16 || !kUtilsParseHex(w[2], 16, ieee)))
        return Error("IEEE address must be 16 hex digits");
    if (w.size() == 4 && (!kUtilsParseHex(w[3], 4, short_addr) || short_addr >= 0xFFF8))
        return Error("short address must be 1 to 4 hex digits below fff8");
    SimDevice joined;
    int32_t   rc = sim.JoinFamily(w[1], ieee, static_cast<uint16_t>(short_addr), &joined);
    if (rc == -201)
        return Error("unknown family '" + std::string(w[1]) + "' (families: " + FamilyList() + ")");
    if (rc == -904)
        return Error("the network is not open for joining (open a join window on the gateway first)");
    if (rc != 0)
        return Error(Format("join failed (%d)", rc));
    return "ok joined " + DeviceLine(joined) + "\n";
}

// The device is found before it leaves so the reply can still show its line.
std::string Leave(ZcbSim &sim, const std::vector<std::string_view> &w)
{
    SimDevice device;
    if (w.size() != 2)
        return Error("usage: leave DEVICE");
    if (!FindNamed(sim, w[1], device))
        return Error("no device " + std::string(w[1]));
    sim.LeaveNetwork(device.ieee);
    return "ok left " + DeviceLine(device) + "\n";
}

// A short address left out is passed as 0. The address actually taken comes back in `taken` and
// replaces the old one in the reply line.
std::string Announce(ZcbSim &sim, const std::vector<std::string_view> &w)
{
    SimDevice device;
    uint64_t  short_addr = 0;
    if (w.size() < 2 || w.size() > 3)
        return Error("usage: announce DEVICE [SHORT]");
    if (!FindNamed(sim, w[1], device))
        return Error("no device " + std::string(w[1]));
    if (w.size() == 3 && (!kUtilsParseHex(w[2], 4, short_addr) || short_addr >= 0xFFF8))
        return Error("short address must be 1 to 4 hex digits below fff8");
    uint16_t taken = 0;
    sim.Reannounce(device.ieee, static_cast<uint16_t>(short_addr), &taken);
    device.short_addr = taken;
    return "ok announced " + DeviceLine(device) + "\n";
}

// The water-sensor change is tried first and the held-values IAS change only if that fails; the
// error is reported only when both refuse, for whatever reason.
std::string Zone(ZcbSim &sim, const std::vector<std::string_view> &w)
{
    SimDevice device;
    uint64_t  status = 0;
    if (w.size() != 3 || !kUtilsParseHex(w[2], 4, status))
        return Error("usage: zone DEVICE STATUS (STATUS: 1 to 4 hex digits)");
    if (!FindNamed(sim, w[1], device))
        return Error("no device " + std::string(w[1]));
    if (SendZoneStatusChange(sim, device.ieee, static_cast<uint16_t>(status)) != 0 &&
        SendIasZoneChange(sim, device.ieee, static_cast<uint16_t>(status)) != 0)
        return Error("not a water sensor: " + std::string(w[1]));
    return Format("ok zone status %04x from ", static_cast<unsigned>(status)) + DeviceLine(device) + "\n";
}

// ---- a device acting by itself ----

bool ParseDec(std::string_view text, int64_t min, int64_t max, int64_t &out)
{
    // Decimal only, and the whole text must be consumed: "0x10" or "12a" fails at the first
    // non-digit, an out-of-range value sets errno, and a value outside [min, max] is refused. More
    // than 20 characters cannot fit an int64 and is rejected before parsing.
    if (text.empty() || text.size() > 20)
        return false;
    std::string copy(text);
    char       *end = nullptr;
    errno           = 0;
    long long value = strtoll(copy.c_str(), &end, 10);
    if (errno != 0 || end != copy.c_str() + copy.size() || value < min || value > max)
        return false;
    out = value;
    return true;
}

// What a device's act answered: "ok <what> from DEVICE" or the error.
std::string Acted(int32_t rc, const std::string &what, const SimDevice &device, const char *cannot)
{
    // -201 becomes the caller's "cannot" message with the device line; any other failure, -900
    // included, is shown as "failed (code)".
    if (rc == -201)
        return Error(std::string(cannot) + ": " + DeviceLine(device));
    if (rc != 0)
        return Error(Format("failed (%d)", rc));
    return "ok " + what + " from " + DeviceLine(device) + "\n";
}

// "press" takes three words and toggles; "onoff" takes four and sets the value given. After
// success the relay is read back from a fresh copy of the device through the family's `relay`
// accessor, so the reply shows the reported state; it stays "?" without one.
std::string Relay(ZcbSim &sim, const std::vector<std::string_view> &w, bool press)
{
    SimDevice device;
    int64_t   ep = 0, value = 0;
    if (press ? w.size() != 3 : w.size() != 4)
        return Error(press ? "usage: press DEVICE EP" : "usage: onoff DEVICE EP 0|1");
    if (!FindNamed(sim, w[1], device))
        return Error("no device " + std::string(w[1]));
    if (!ParseDec(w[2], 1, 240, ep) || (!press && !ParseDec(w[3], 0, 1, value)))
        return Error("EP is an endpoint number, the value 0 or 1");
    const int32_t rc = press ? PressGang(sim, device.ieee, static_cast<uint8_t>(ep))
                             : SetRelay(sim, device.ieee, static_cast<uint8_t>(ep), static_cast<uint8_t>(value));
    SimDevice after;
    std::string state = "?";
    if (rc == 0 && sim.FindDeviceByIeee(device.ieee, after))
    {
        if (const SimFamily *family = FindFamily(after.product_type); family != nullptr && family->relay != nullptr)
            state = *family->relay(after, static_cast<uint8_t>(ep)) ? "on" : "off";
    }
    return Acted(rc, Format("ep %u %s reported", static_cast<unsigned>(ep), state.c_str()), device,
                 "no relay on that endpoint");
}

// The first word was already checked by the caller to be "energy" or "power". Energy is bounded by
// 0xFFFFFFFFFFFF because it is reported as uint48; power is bounded to int16.
std::string PlugReport(ZcbSim &sim, const std::vector<std::string_view> &w)
{
    SimDevice device;
    int64_t   value = 0;
    const bool energy = w[0] == "energy";
    if (w.size() != 3)
        return Error(energy ? "usage: energy DEVICE RAW" : "usage: power DEVICE W");
    if (!FindNamed(sim, w[1], device))
        return Error("no device " + std::string(w[1]));
    if (energy ? !ParseDec(w[2], 0, 0xFFFFFFFFFFFFLL, value) : !ParseDec(w[2], INT16_MIN, INT16_MAX, value))
        return Error(energy ? "RAW is 0 to 281474976710655 (0.001 kWh)" : "W is -32768 to 32767");
    const int32_t rc = energy ? ReportEnergy(sim, device.ieee, static_cast<uint64_t>(value))
                              : ReportPower(sim, device.ieee, static_cast<int16_t>(value));
    return Acted(rc, Format("%s %lld reported", energy ? "energy" : "power", static_cast<long long>(value)), device,
                 "not a plug");
}

// The status is up to 4 hex digits and is passed on unchanged as the overload data.
std::string Overload(ZcbSim &sim, const std::vector<std::string_view> &w)
{
    SimDevice device;
    uint64_t  status = 0;
    if (w.size() != 3 || !kUtilsParseHex(w[2], 4, status))
        return Error("usage: overload DEVICE STATUS (STATUS: 1 to 4 hex digits)");
    if (!FindNamed(sim, w[1], device))
        return Error("no device " + std::string(w[1]));
    return Acted(SendOverload(sim, device.ieee, static_cast<uint16_t>(status)),
                 Format("overload %04x", static_cast<unsigned>(status)), device, "not a plug");
}

// A door lock's own messages: "lock DEVICE time | opened KEY SKEW_S | keyadd KEY ROLE
// TYPE | keydel KEY ROLE | alarm KIND [VALUE]" (numbers in decimal).
std::string LockMessage(ZcbSim &sim, const std::vector<std::string_view> &w)
{
    // Words 3 to 5 are parsed into n[0..2] before the subcommand is checked: 0 to 65535 each,
    // except the skew of "opened" (word 4), which may be -100000000 to 100000000. For example
    // "lock 3c4d keyadd 5 1 2" gives n = {5, 1, 2}. "opened" always passes role 0 and type 1;
    // "alarm" without VALUE passes 0.
    const char *usage = "usage: lock DEVICE time | opened KEY SKEW_S | keyadd KEY ROLE TYPE | keydel KEY ROLE | "
                        "alarm KIND [VALUE]";
    SimDevice device;
    if (w.size() < 3)
        return Error(usage);
    if (!FindNamed(sim, w[1], device))
        return Error("no device " + std::string(w[1]));
    int64_t n[3] = {0, 0, 0};
    for (size_t i = 3; i < w.size() && i < 6; ++i)
    {
        const bool skew = w[2] == "opened" && i == 4;
        if (!ParseDec(w[i], skew ? -100000000 : 0, skew ? 100000000 : 0xFFFF, n[i - 3]))
            return Error(usage);
    }
    const auto key  = static_cast<uint16_t>(n[0]);
    const auto byte = [](int64_t v) { return static_cast<uint8_t>(v); };
    int32_t    rc   = -201;
    if (w[2] == "time" && w.size() == 3)
        rc = SendLockTimeRequest(sim, device.ieee);
    else if (w[2] == "opened" && w.size() == 5)
        rc = SendLockOpened(sim, device.ieee, key, 0, 1, static_cast<int32_t>(n[1]));
    else if (w[2] == "keyadd" && w.size() == 6)
        rc = SendLockKeyAdded(sim, device.ieee, key, byte(n[1]), byte(n[2]));
    else if (w[2] == "keydel" && w.size() == 5)
        rc = SendLockKeyDeleted(sim, device.ieee, key, byte(n[1]));
    else if (w[2] == "alarm" && (w.size() == 4 || w.size() == 5))
        rc = SendLockAlarm(sim, device.ieee, byte(n[0]), byte(n[1]));
    else
        return Error(usage);
    return Acted(rc, "lock " + std::string(w[2]) + " sent", device, "not a door lock");
}

// An earlier report of the device again: "repeat DEVICE [N]" (N 1 the last).
std::string Repeat(ZcbSim &sim, const std::vector<std::string_view> &w)
{
    // N is 1 to kSimReportsKept. The transaction number shown is read from the copy found before
    // the repeat, indexed from the end of its reports: with 3 kept and N 1, index 2. It is only
    // read when RepeatReport succeeded, which means that report exists.
    SimDevice device;
    int64_t   back = 1;
    if (w.size() < 2 || w.size() > 3 || (w.size() == 3 && !ParseDec(w[2], 1, kSimReportsKept, back)))
        return Error(Format("usage: repeat DEVICE [N] (N: 1 the last report to %zu)", kSimReportsKept));
    if (!FindNamed(sim, w[1], device))
        return Error("no device " + std::string(w[1]));
    const int32_t rc  = RepeatReport(sim, device.ieee, static_cast<size_t>(back));
    const uint8_t seq = rc == 0 ? device.reports[device.reports.size() - static_cast<size_t>(back)].zcl_seq : 0;
    return Acted(rc, Format("report %02x again", seq), device, "no such report sent yet");
}

// The lights: "light DEVICE EP WHAT VALUE", "lightstatus DEVICE LAYOUT",
// "ttsannounce DEVICE".
std::string Light(ZcbSim &sim, const std::vector<std::string_view> &w)
{
    // The word count depends on the command: 5 for "light", 3 for "lightstatus", 2 for
    // "ttsannounce". An unknown layout name never reaches SendLightStatus; it is answered as -201,
    // "no such layout".
    SimDevice device;
    const bool set = w[0] == "light", status = w[0] == "lightstatus";
    if (w.size() != (set ? 5u : status ? 3u : 2u))
        return Error(set      ? "usage: light DEVICE EP on|level|hue|sat|mireds VALUE"
                     : status ? "usage: lightstatus DEVICE three|four|cta|ctb|fade|ctquery|plain|single|dual"
                              : "usage: ttsannounce DEVICE");
    if (!FindNamed(sim, w[1], device))
        return Error("no device " + std::string(w[1]));
    if (status)
        return Acted(LightLayoutKnown(w[2]) ? SendLightStatus(sim, device.ieee, w[2]) : -201,
                     "light status " + std::string(w[2]), device, "no such layout");
    if (!set)
        return Acted(AnnounceTtsDimmer(sim, device.ieee), "announced", device, "not a TTS dimmer");
    int64_t ep = 0, value = 0;
    if (!ParseDec(w[2], 1, 240, ep) || !ParseDec(w[4], 0, 0xFFFF, value))
        return Error("EP is 1 to 240, VALUE 0 to 65535 (decimal)");
    return Acted(SetLightValue(sim, device.ieee, static_cast<uint8_t>(ep), w[3], static_cast<uint32_t>(value)),
                 Format("%s %lld on ep %lld reported", std::string(w[3]).c_str(), static_cast<long long>(value),
                        static_cast<long long>(ep)),
                 device, "no such light value there");
}

// The bridge nodes: "unit DEVICE EP online|offline", "presence DEVICE", "blocks DEVICE",
// "ttslength DEVICE long|ragged".
std::string Bridge(ZcbSim &sim, const std::vector<std::string_view> &w)
{
    // "unit" takes four words, "ttslength" three, "presence" and "blocks" two. The unit endpoint
    // range starts at 2 and ends at kGatewayMaxUnits + 1.
    const bool unit = w[0] == "unit", lie = w[0] == "ttslength";
    SimDevice  device;
    if (w.size() != (unit ? 4u : lie ? 3u : 2u))
        return Error(unit ? "usage: unit DEVICE EP online|offline"
                     : lie ? "usage: ttslength DEVICE long|ragged"
                           : "usage: " + std::string(w[0]) + " DEVICE");
    if (!FindNamed(sim, w[1], device))
        return Error("no device " + std::string(w[1]));
    if (unit)
    {
        int64_t ep = 0;
        if (!ParseDec(w[2], 2, kGatewayMaxUnits + 1, ep) || (w[3] != "online" && w[3] != "offline"))
            return Error("EP is a unit's endpoint, 2 to 65, then online or offline");
        return Acted(SetGatewayUnitOnline(sim, device.ieee, static_cast<uint8_t>(ep), w[3] == "online"),
                     Format("unit %lld %s", static_cast<long long>(ep), std::string(w[3]).c_str()), device,
                     "no such unit on a bridge node");
    }
    if (lie)
    {
        if (w[2] != "long" && w[2] != "ragged")
            return Error("usage: ttslength DEVICE long|ragged");
        return Acted(SetGatewayLengthLie(sim, device.ieee,
                                         w[2] == "long" ? GatewayLengthLie::kLong : GatewayLengthLie::kRagged),
                     "next length byte " + std::string(w[2]), device, "not a bridge node");
    }
    if (w[0] == "blocks")
        return Acted(SendFreshAirBlocks(sim, device.ieee), "unit blocks", device, "not a fresh-air bridge");
    // RunControlLine only sends "unit", "presence", "blocks" and "ttslength" here, so what is left
    // is "presence".
    return Acted(SendGatewayPresence(sim, device.ieee), "presence", device, "not a bridge node");
}

// state, status, refresh: one device, no arguments.
std::string DeviceAct(ZcbSim &sim, const std::vector<std::string_view> &w)
{
    // "state" only reads the device: the family's `describe` text goes on an indented second line,
    // and it is left out when the family has no describer or the text is empty. "refresh" is the
    // remaining case at the end.
    SimDevice device;
    if (w.size() != 2)
        return Error("usage: " + std::string(w[0]) + " DEVICE");
    if (!FindNamed(sim, w[1], device))
        return Error("no device " + std::string(w[1]));
    if (w[0] == "state")
    {
        const SimFamily *family = FindFamily(device.product_type);
        const std::string state =
            family != nullptr && family->describe != nullptr ? family->describe(device) : std::string();
        return "ok state of " + DeviceLine(device) + "\n" + (state.empty() ? "" : "  " + state + "\n");
    }
    if (w[0] == "status")
        return Acted(SendPrivateStatus(sim, device.ieee), "private status", device, "no private status");
    return Acted(SendRefreshRequest(sim, device.ieee), "refresh request", device, "no private messages");
}

// Maps a word of the "answer" command to the request identifier the answer rule is kept under.
struct RequestName
{
    std::string_view name;
    uint32_t         request_id;
};

constexpr RequestName kRequestNames[] = {
    {"command", kZcbMsg_dClusterCmdReq}, {"read", kZcbMsg_dReadAttrReq},  {"write", kZcbMsg_dWriteAttrReq},
    {"ood", kZcbMsg_dOodCmdReq},         {"bind", kSimMsg_dBindReq},      {"unbind", kSimMsg_dUnBindReq},
    {"leave", kZcbMsg_dLeaveReq},        {"match", kSimMsg_dMatchDespReq},
};

std::string AnswerRule(ZcbSim &sim, const std::vector<std::string_view> &w)
{
    SimDevice device;
    if (w.size() != 4)
        return Error("usage: answer DEVICE REQUEST normal|silent|STATUS");
    if (!FindNamed(sim, w[1], device))
        return Error("no device " + std::string(w[1]));
    const RequestName *request = nullptr;
    // The names are distinct, so at most one row matches; no match leaves the pointer null.
    for (const RequestName &r : kRequestNames)
        request = r.name == w[2] ? &r : request;
    if (request == nullptr)
        return Error("REQUEST is one of command read write ood bind unbind leave match");
    // "normal" leaves the rule as default-constructed, "silent" sets `silent`, and anything else
    // must be a status of 1 or 2 hex digits.
    SimAnswerRule rule;
    uint64_t      status = 0;
    if (w[3] == "silent")
        rule.silent = true;
    else if (w[3] != "normal")
    {
        if (!kUtilsParseHex(w[3], 2, status))
            return Error("HOW is normal, silent or a status of 1 or 2 hex digits");
        rule.status = static_cast<uint8_t>(status);
    }
    sim.SetDeviceRule(device.ieee, request->request_id, rule);
    return "ok " + std::string(w[2]) + " answered " + std::string(w[3]) + " by " + DeviceLine(device) + "\n";
}

// The link itself: the device vanishing and coming back, falling silent, answering late.
std::string LinkCommand(ZcbSim &sim, const std::vector<std::string_view> &w)
{
    // Each word must stand alone except "delay", which needs a millisecond value from 0 to 60000;
    // any other form falls through to the usage error.
    if (w[0] == "unplug" && w.size() == 1)
    {
        int32_t rc = sim.Unplug();
        return rc == 0 ? "ok unplugged\n" : Error(Format("not plugged (%d)", rc));
    }
    if (w[0] == "plug" && w.size() == 1)
    {
        int32_t rc = sim.Plug();
        return rc == 0 ? "ok plugged " + sim.SlavePath() + "\n" : Error(Format("plug failed (%d)", rc));
    }
    if ((w[0] == "mute" || w[0] == "unmute") && w.size() == 1)
    {
        // Muting withholds link acknowledgements and answers together, and unmuting restores both.
        const bool mute = w[0] == "mute";
        sim.SetWithholdLinkAcks(mute);
        sim.SetWithholdAnswers(mute);
        return mute ? "ok muted\n" : "ok unmuted\n";
    }
    int64_t ms = 0;
    if (w[0] == "delay" && w.size() == 2 && ParseDec(w[1], 0, 60000, ms))
    {
        sim.SetAnswerDelayMs(static_cast<uint32_t>(ms));
        return Format("ok answers delayed %lld ms\n", static_cast<long long>(ms));
    }
    return Error("usage: unplug | plug | mute | unmute | delay MS (0 to 60000)");
}

// Works on a copy of the device list; each device's bindings, groups and scenes follow its line,
// indented.
std::string Devices(const ZcbSim &sim)
{
    std::vector<SimDevice> devices = sim.Devices();
    std::string            out     = Format("ok %zu device(s)\n", devices.size());
    for (const SimDevice &d : devices)
    {
        out += DeviceLine(d) + "\n";
        for (const SimBinding &b : d.bindings)
            out += Format("  binding ep %u cluster %04x -> %016llX ep %u\n", b.src_ep, b.cluster,
                          static_cast<unsigned long long>(b.dst_ieee), b.dst_ep);
        for (const SimGroup &g : d.groups)
            out += Format("  group ep %u group %04x\n", g.ep, g.group);
        for (const SimScene &s : d.scenes)
            out += Format("  scene ep %u group %04x scene %02x\n", s.ep, s.group, s.scene);
    }
    return out;
}

std::string FamiliesText()
{
    std::string out = "ok families\n";
    for (const SimFamily *family : Families())
        out += "  " + std::string(family->product_type) + ": " + std::string(family->summary) + "\n";
    return out;
}

} // namespace

std::string ControlHelp()
{
    return "  join FAMILY [IEEE [SHORT]]  a device of the family joins (while the network is open\n"
           "                              for joining); addresses left out are drawn\n"
           "  leave DEVICE                the device leaves the network on its own\n"
           "  announce DEVICE [SHORT]     the device announces itself with a new short address\n"
           "  zone DEVICE STATUS          an IAS sensor's zone status change (STATUS hex)\n"
           "  press DEVICE EP             a gang pressed by hand: the relay toggles and is reported\n"
           "  onoff DEVICE EP 0|1         the relay set by hand and reported\n"
           "  energy DEVICE RAW           a plug's meter reading reported (decimal, 0.001 kWh)\n"
           "  power DEVICE W              a plug's active power reported (decimal watts)\n"
           "  overload DEVICE STATUS      a plug's overload message (STATUS hex)\n"
           "  lock DEVICE time|opened KEY SKEW_S|keyadd KEY ROLE TYPE|keydel KEY ROLE|alarm KIND [VALUE]\n"
           "                              a door lock's own messages (decimal numbers)\n"
           "  status DEVICE               the device's private status message\n"
           "  light DEVICE EP WHAT VALUE  a light changed by hand and reported (WHAT: on level hue sat\n"
           "                              mireds; VALUE decimal)\n"
           "  lightstatus DEVICE LAYOUT   a light's private status in a product's layout (three four\n"
           "                              cta ctb fade ctquery plain single dual)\n"
           "  ttsannounce DEVICE          the TTS dimmer powers up and announces its state\n"
           "  unit DEVICE EP online|offline  a bridge node's unit comes or goes; the node tells the gateway\n"
           "  presence DEVICE             a bridge node sends the presence of all its units\n"
           "  blocks DEVICE               a fresh-air bridge sends every unit's state (12-byte blocks)\n"
           "  ttslength DEVICE long|ragged  the length byte of a bridge node's next package lies: 0xff,\n"
           "                              or 7 more than came\n"
           "  refresh DEVICE              the device asks the gateway to post all it knows\n"
           "  repeat DEVICE [N]           the last (or N-th last) report again, same ZCL transaction number\n"
           "  answer DEVICE REQUEST HOW   HOW: normal, silent (neither acts nor answers) or a hex\n"
           "                              status; REQUEST: command read write ood bind unbind leave match\n"
           "  state DEVICE                the device's state (relays, meters, flags)\n"
           "  unplug / plug               the serial device vanishes (the pty closes, the link path\n"
           "                              goes) / comes back as a fresh pty at the same link path\n"
           "  mute / unmute               the coprocessor stops / resumes link acknowledgements and answers\n"
           "  delay MS                    every answer goes out MS milliseconds late (0: at once)\n"
           "  devices                     the devices and what they hold\n"
           "  families                    the device families\n"
           "  DEVICE: a 16-digit IEEE address or a short address (hex)\n";
}

// A blank line or one whose first word starts with "#" gets an empty reply, so command scripts can
// hold comments. Dispatch is by the first word only; "devices" and "families" with extra words
// fall through to the unknown-command error.
std::string RunControlLine(ZcbSim &sim, std::string_view line)
{
    std::vector<std::string_view> w = Words(line);
    if (w.empty() || w[0].starts_with("#"))
        return {};
    if (w[0] == "join")
        return Join(sim, w);
    if (w[0] == "leave")
        return Leave(sim, w);
    if (w[0] == "announce")
        return Announce(sim, w);
    if (w[0] == "zone")
        return Zone(sim, w);
    if (w[0] == "press" || w[0] == "onoff")
        return Relay(sim, w, w[0] == "press");
    if (w[0] == "energy" || w[0] == "power")
        return PlugReport(sim, w);
    if (w[0] == "overload")
        return Overload(sim, w);
    if (w[0] == "state" || w[0] == "status" || w[0] == "refresh")
        return DeviceAct(sim, w);
    if (w[0] == "repeat")
        return Repeat(sim, w);
    if (w[0] == "lock")
        return LockMessage(sim, w);
    if (w[0] == "light" || w[0] == "lightstatus" || w[0] == "ttsannounce")
        return Light(sim, w);
    if (w[0] == "answer")
        return AnswerRule(sim, w);
    if (w[0] == "unit" || w[0] == "presence" || w[0] == "blocks" || w[0] == "ttslength")
        return Bridge(sim, w);
    if (w[0] == "unplug" || w[0] == "plug" || w[0] == "mute" || w[0] == "unmute" || w[0] == "delay")
        return LinkCommand(sim, w);
    if (w[0] == "devices" && w.size() == 1)
        return Devices(sim);
    if (w[0] == "families" && w.size() == 1)
        return FamiliesText();
    if (w[0] == "help")
        return "ok commands\n" + ControlHelp();
    return Error("unknown command '" + std::string(w[0]) + "' (try help)");
}

} // namespace zcbsim
