// The zcb-sim program's text commands: see SimControl.hpp.
#include "SimControl.hpp"

#include <cstdio>
#include <vector>

#include "SimCommands.hpp"
#include "ZcbSim.hpp"
#include "runtime/FieldReader.hpp"

namespace zcbsim {

namespace {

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

std::string Format(const char *fmt, auto... args)
{
    char text[256];
    snprintf(text, sizeof text, fmt, args...);
    return text;
}

std::string Error(const std::string &what) { return "error: " + what + "\n"; }

std::string DeviceLine(const SimDevice &d)
{
    return Format("%04x %016llX %s %s", d.short_addr, static_cast<unsigned long long>(d.ieee), d.product_type.c_str(),
                  d.model_id.empty() ? "-" : d.model_id.c_str());
}

// A device named by its IEEE address (16 digits) or its short address.
bool FindNamed(const ZcbSim &sim, std::string_view name, SimDevice &out)
{
    uint64_t value = 0;
    if (name.size() == 16 && kUtilsParseHex(name, 16, value))
        return sim.FindDeviceByIeee(value, out);
    if (name.size() <= 4 && kUtilsParseHex(name, 4, value))
        return sim.FindDevice(static_cast<uint16_t>(value), out);
    return false;
}

std::string FamilyList()
{
    std::string names;
    for (const SimFamily &family : Families())
        names += (names.empty() ? "" : " ") + std::string(family.product_type);
    return names;
}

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

std::string Zone(ZcbSim &sim, const std::vector<std::string_view> &w)
{
    SimDevice device;
    uint64_t  status = 0;
    if (w.size() != 3 || !kUtilsParseHex(w[2], 4, status))
        return Error("usage: zone DEVICE STATUS (STATUS: 1 to 4 hex digits)");
    if (!FindNamed(sim, w[1], device))
        return Error("no device " + std::string(w[1]));
    if (SendZoneStatusChange(sim, device.ieee, static_cast<uint16_t>(status)) != 0)
        return Error("not a water sensor: " + std::string(w[1]));
    return Format("ok zone status %04x from ", static_cast<unsigned>(status)) + DeviceLine(device) + "\n";
}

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
    for (const SimFamily &family : Families())
        out += "  " + std::string(family.product_type) + ": " + std::string(family.summary) + "\n";
    return out;
}

} // namespace

std::string ControlHelp()
{
    return "  join FAMILY [IEEE [SHORT]]  a device of the family joins (while the network is open\n"
           "                              for joining); addresses left out are drawn\n"
           "  leave DEVICE                the device leaves the network on its own\n"
           "  announce DEVICE [SHORT]     the device announces itself with a new short address\n"
           "  zone DEVICE STATUS          a water sensor's zone status change (STATUS hex)\n"
           "  devices                     the devices and what they hold\n"
           "  families                    the device families\n"
           "  DEVICE: a 16-digit IEEE address or a short address (hex)\n";
}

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
    if (w[0] == "devices" && w.size() == 1)
        return Devices(sim);
    if (w[0] == "families" && w.size() == 1)
        return FamiliesText();
    if (w[0] == "help")
        return "ok commands\n" + ControlHelp();
    return Error("unknown command '" + std::string(w[0]) + "' (try help)");
}

} // namespace zcbsim
