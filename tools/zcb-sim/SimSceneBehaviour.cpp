// Scene recall and bound pairs of the simulated devices: see SimSceneBehaviour.hpp.
#include "SimSceneBehaviour.hpp"

#include <algorithm>

#include "SimDeviceRequests.hpp"
#include "ZcbSim.hpp"
#include "runtime/FieldReader.hpp"

namespace zcbsim {

using namespace zcl;

namespace {

// Addresses at or above this reach every device.
constexpr uint16_t kFirstBroadcast    = 0xFFF8;
constexpr uint8_t  kAnyEndpoint       = 255;
// Bounds the nesting of FollowBindings.
constexpr int      kMaxFollowDepth    = 8; // bindings in a ring end long before this
// Scenes whose extension exceeds this are skipped by Recall.
constexpr size_t   kMaxExtensionBytes = 192;

// The switch's gang n is its n-th application endpoint.
uint8_t *OnOffSlot(SimDevice &device, uint8_t ep)
{
    if (auto *s = std::get_if<SwitchState>(&device.state))
    {
        size_t gang = 0;
        for (const SimEndpoint &e : device.endpoints)
        {
            if (e.profile != kProfileHomeAutomation)
                continue;
            if (e.id == ep)
                return gang < s->on_off.size() ? &s->on_off[gang] : nullptr;
            ++gang;
        }
        return nullptr;
    }
    if (auto *p = std::get_if<PlugState>(&device.state))
        return FindEndpoint(device, ep) != nullptr ? &p->on_off : nullptr;
    return nullptr;
}

// Applies the value; true when the state changed (and the device's copy in `after`).
bool ApplyOnOff(ZcbSim &sim, uint64_t ieee, uint8_t ep, uint8_t value, SimDevice &after, bool &found)
{
    // `found` is false and nothing changes when the endpoint has no slot; `after` is written only
    // when found.
    bool changed = false;
    found        = false;
    sim.UpdateDevice(ieee, [&](SimDevice &d) {
        uint8_t *slot = OnOffSlot(d, ep);
        if (slot == nullptr)
            return;
        found   = true;
        changed = *slot != value;
        *slot   = value;
        after   = d;
    });
    return changed;
}

void ReportOnOff(ZcbSim &sim, const SimDevice &device, uint8_t ep, uint8_t value)
{
    SendAttrReport(sim, device, ep, kClusterOnOff, {SimAttribute{ep, kClusterOnOff, kAttrOnOff, kTypeBoolean, {value}}});
}

// Thread-local, so each thread counts its own nesting.
thread_local int gFollowDepth = 0; // how deep the following reports nest

// One ZCL scene's extension field sets: cluster (least significant byte first), length,
// data; a set that runs past the end ends the walk.
void ApplyScene(ZcbSim &sim, const SimDevice &device, const SimScene &scene)
{
    const std::vector<uint8_t> &ext = scene.extension;
    size_t                      pos = 0;
    while (pos + 3 <= ext.size())
    {
        const uint16_t cluster = static_cast<uint16_t>(ext[pos] | ext[pos + 1] << 8);
        const size_t   length  = ext[pos + 2];
        if (pos + 3 + length > ext.size())
            break;
        if (cluster == kClusterOnOff && length >= 1)
        {
            const uint8_t value = ext[pos + 3] != 0 ? 1 : 0;
            SimDevice     after;
            bool          found = false;
            if (ApplyOnOff(sim, device.ieee, scene.ep, value, after, found))
                ReportOnOff(sim, after, scene.ep, value);
        }
        pos += 3 + length;
    }
}

void Recall(ZcbSim &sim, const ReceivedFrame &request)
{
    // A payload that cannot be read is dropped; a recall is never answered.
    PayloadReader reader(request.payload);
    uint16_t      address = 0, group = 0, transition = 0;
    uint8_t       ep = 0, scene_id = 0;
    reader.U16(address);
    reader.U8(ep);
    reader.U16(group);
    reader.U8(scene_id);
    reader.U16(transition);
    if (!reader.ok())
        return;
    std::vector<SimDevice> targets;
    if (address >= kFirstBroadcast)
        targets = sim.Devices();
    else if (SimDevice device; sim.FindDevice(address, device))
        targets.push_back(std::move(device));
    for (const SimDevice &device : targets)
    {
        for (const SimScene &scene : device.scenes)
        {
            // The device must be in the requested group on the scene's own endpoint, and the
            // scene's group and id must match the request.
            const bool member = std::find(device.groups.begin(), device.groups.end(), SimGroup{scene.ep, group}) !=
                                device.groups.end();
            if (scene.group == group && scene.scene == scene_id && member && (ep == kAnyEndpoint || ep == scene.ep) &&
                scene.extension.size() <= kMaxExtensionBytes)
                ApplyScene(sim, device, scene);
        }
    }
}

} // namespace

void InstallSceneBehaviour(ZcbSim &sim) { sim.SetHandler(kSimMsg_dSceneRecallReq, Recall); }

void FollowBindings(ZcbSim &sim, const SimDevice &device, uint8_t ep, uint16_t cluster,
                    const std::vector<SimAttribute> &records)
{
    // Only On/Off reports are followed, and none beyond the nesting limit.
    if (cluster != kClusterOnOff || gFollowDepth >= kMaxFollowDepth)
        return;
    const SimAttribute *on_off = nullptr;
    // The last On/Off record with a value wins, and its last byte decides on or off.
    for (const SimAttribute &r : records)
    {
        if (r.attribute == kAttrOnOff && !r.value.empty())
            on_off = &r;
    }
    SimDevice source;
    // Bindings are read from the stored device, not from the caller's copy.
    if (on_off == nullptr || !sim.FindDeviceByIeee(device.ieee, source))
        return;
    const uint8_t value = on_off->value.back() != 0 ? 1 : 0;
    // Held raised while the targets change and report, so any report this loop causes is counted
    // one level deeper.
    ++gFollowDepth;
    for (const SimBinding &b : source.bindings)
    {
        if (b.src_ep != ep || b.cluster != kClusterOnOff)
            continue;
        SimDevice after;
        bool      found = false;
        // A target already at the value does not report, which ends bindings both ways after one
        // round.
        if (ApplyOnOff(sim, b.dst_ieee, b.dst_ep, value, after, found))
            ReportOnOff(sim, after, b.dst_ep, value);
    }
    --gFollowDepth;
}

bool ReadOnOff(const SimDevice &device, uint8_t ep, uint8_t &value)
{
    // Copied because OnOffSlot needs a mutable device.
    SimDevice copy = device;
    uint8_t  *slot = OnOffSlot(copy, ep);
    if (slot == nullptr)
        return false;
    value = *slot;
    return true;
}

int32_t PressOnOff(ZcbSim &sim, uint64_t ieee, uint8_t ep, uint8_t value)
{
    SimDevice device;
    if (!sim.FindDeviceByIeee(ieee, device))
        return -900;
    SimDevice after;
    bool      found   = false;
    // Any non-zero value becomes 1; unchanged state sends no report.
    bool      changed = ApplyOnOff(sim, ieee, ep, value != 0 ? 1 : 0, after, found);
    if (!found)
        return -201;
    if (changed)
        ReportOnOff(sim, after, ep, value != 0 ? 1 : 0);
    return 0;
}

} // namespace zcbsim
