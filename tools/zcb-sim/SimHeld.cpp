// The kit's handlers over held attributes: see SimHeld.hpp.
#include "SimHeld.hpp"

#include <algorithm>
#include <map>

#include "SimCommands.hpp"
#include "SimDeviceRequests.hpp"
#include "ZcbSim.hpp"

namespace zcbsim {

namespace {

// The value an effect gives the attribute it changes; false when the payload is short.
bool EffectValue(const SimEffect &effect, std::span<const uint8_t> payload, const SimAttribute &held, uint64_t &out)
{
    // Only kPayload reads the payload. Fixed, toggled and kept values succeed even on an empty
    // payload, because they return before the bounds check below.
    switch (effect.source)
    {
    case SimEffect::kFixed:
        out = effect.value;
        return true;
    case SimEffect::kToggle:
        // Any non-zero held value toggles to 0, and 0 toggles to 1. For example, a held 0x02
        // becomes 0.
        out = HeldNumber(held) == 0 ? 1 : 0;
        return true;
    case SimEffect::kKeep:
        out = HeldNumber(held);
        return true;
    case SimEffect::kPayload:
        break;
    }
    // Every byte from offset to offset+size-1 must lie inside the payload. Otherwise HeldCommand
    // answers 0x80.
    if (static_cast<size_t>(effect.offset) + effect.size > payload.size())
        return false;
    uint64_t value = 0;
    // Walks from the last byte down, so the bytes are read least significant first. For example,
    // payload 34 12 at offset 0, size 2 gives 0x1234.
    for (size_t i = effect.size; i-- > 0;)
        value = value << 8 | payload[effect.offset + i];
    // Start warning byte 0x25 gives 2 with shift 4, mask 0x0F (the mode) and 1 with shift 0, mask
    // 0x03 (the level).
    value = value >> effect.shift & effect.mask;
    // With `nonzero` any non-zero field becomes 1. For example, a level of 0x80 drives On/Off to
    // 1.
    out   = effect.nonzero ? value != 0 : value;
    return true;
}

} // namespace

SimAttribute *FindHeld(SimDevice &device, uint8_t ep, uint16_t cluster, uint16_t attribute)
{
    // A linear search where the first match wins. HoldValue appends without checking, so a second
    // entry with the same key is never found.
    for (SimAttribute &a : device.attributes)
    {
        if (a.ep == ep && a.cluster == cluster && a.attribute == attribute)
            return &a;
    }
    return nullptr;
}

uint64_t HeldNumber(const SimAttribute &attribute)
{
    uint64_t value = 0;
    // Reads most significant byte first and takes at most the first 8 bytes. For example, [01 2C]
    // gives 300, and an empty value gives 0.
    for (size_t i = 0; i < attribute.value.size() && i < 8; ++i)
        value = value << 8 | attribute.value[i];
    return value;
}

void SetHeldNumber(SimAttribute &attribute, uint64_t value)
{
    // Fills from the last byte backwards and keeps the attribute's width, dropping higher bits.
    // For example, 300 in one byte is stored as 0x2C.
    for (size_t i = attribute.value.size(); i-- > 0; value >>= 8)
        attribute.value[i] = static_cast<uint8_t>(value);
}

void ReportHeld(ZcbSim &sim, const SimDevice &after, uint8_t ep,
                const std::map<uint16_t, std::vector<SimAttribute>> &changed)
{
    // Sends one report per cluster in ascending cluster order, each delayed by the device's
    // report_delay_ms.
    for (const auto &[cluster, records] : changed)
        SendAttrReport(sim, after, ep, cluster, records, after.report_delay_ms);
}

void HoldValue(SimDevice &device, uint8_t ep, uint16_t cluster, uint16_t attribute, uint8_t type, uint64_t value,
               size_t bytes)
{
    device.attributes.push_back(Value(ep, cluster, attribute, type, value, bytes));
}

uint64_t HeldOr(const SimDevice &device, uint8_t ep, uint16_t cluster, uint16_t attribute, uint64_t missing)
{
    for (const SimAttribute &a : device.attributes)
    {
        if (a.ep == ep && a.cluster == cluster && a.attribute == attribute)
            return HeldNumber(a);
    }
    return missing;
}

uint8_t HeldByte(const SimDevice &device, uint8_t ep, uint16_t cluster, uint16_t attribute)
{
    // A missing attribute gives 0xFF, and a held 300 is clamped to 0xFF, so the two cannot be told
    // apart.
    return static_cast<uint8_t>(std::min<uint64_t>(HeldOr(device, ep, cluster, attribute, 0xFF), 0xFF));
}

bool ChangeHeld(ZcbSim &sim, uint64_t ieee, uint8_t ep, uint16_t cluster, uint16_t attribute, uint64_t value,
                bool report, std::optional<uint32_t> delay_ms)
{
    SimDevice    after;
    SimAttribute changed;
    bool         held = false;
    // Changes the device inside UpdateDevice and copies out the record and the whole device. The
    // report is then built from these copies after UpdateDevice returns.
    sim.UpdateDevice(ieee, [&](SimDevice &d) {
        if (SimAttribute *a = FindHeld(d, ep, cluster, attribute); a != nullptr)
        {
            SetHeldNumber(*a, value);
            changed = *a;
            held    = true;
        }
        after = d;
    });
    if (held && report)
        SendAttrReport(sim, after, ep, cluster, {changed}, delay_ms.value_or(after.report_delay_ms));
    return held;
}

void AcceptIf(std::vector<uint8_t> &reply, bool ok) { reply = {ok ? priv::kAccepted : priv::kRefused}; }

void HeldNoDisturb(ZcbSim &sim, const SimDevice &device, uint8_t, std::span<const uint8_t> data,
                   std::vector<uint8_t> &reply)
{
    // The && stops early, so ChangeHeld only runs for exactly one byte of 0 or 1. Any other
    // payload changes nothing and is refused.
    AcceptIf(reply, data.size() == 1 && data[0] <= 1 &&
                        ChangeHeld(sim, device.ieee, 1, priv::kCluster, priv::kAttrNoDisturb, data[0], false));
}

bool HeldCommand(ZcbSim &sim, const SimDevice &device, const ReceivedFrame &request)
{
    SimClusterRequest asked;
    const SimFamily  *family = FindFamily(device.product_type);
    if (!ReadClusterRequest(request, asked) || family == nullptr)
        return false;
    const uint8_t  ep = asked.ep, command = asked.command;
    const uint16_t cluster = asked.cluster;
    std::vector<const SimEffect *> matching;
    bool                           cluster_known = false;
    // cluster_known turns true if any effect in any table names the cluster, whatever its command.
    // matching keeps every effect for this cluster and command, in table order.
    for (std::span<const SimEffect> table : family->effects)
    {
        for (const SimEffect &effect : table)
        {
            cluster_known = cluster_known || effect.cluster == cluster;
            if (effect.cluster == cluster && effect.command == command)
                matching.push_back(&effect);
        }
    }
    // A cluster with no effects is reported as not handled, and nothing is answered.
    if (!cluster_known)
        return false;
    // A withheld request still counts as handled, but neither the state nor the answer changes.
    if (sim.AnswersWithheldFor(request.msg_id))
        return true; // lost on the way: the device neither acts nor answers
    const std::span<const uint8_t> payload(asked.payload);
    // Effects are applied to a copy, so a failure part-way through leaves the device untouched.
    SimDevice                      after = device;
    std::map<uint16_t, std::vector<SimAttribute>> changed; // by cluster, in the state after
    // With no matching effect the status is 0x81. With matches it stays 0x86 until an effect finds
    // its attribute held.
    uint8_t own = matching.empty() ? zcl::kStatusUnsupCommand : kSimStatusUnsupAttribute;
    for (const SimEffect *effect : matching)
    {
        const uint16_t target = effect->target != 0 ? effect->target : cluster;
        SimAttribute  *held   = FindHeld(after, ep, target, effect->attribute);
        // Payload length is checked before whether the attribute is held. A short payload is
        // therefore 0x80 even when nothing would change.
        if (payload.size() < effect->payload_min)
        {
            own = kSimStatusMalformed;
            break;
        }
        uint64_t value = 0;
        if (held == nullptr)
            continue;
        if (!EffectValue(*effect, payload, *held, value))
        {
            own = kSimStatusMalformed;
            break;
        }
        // One out-of-range value refuses the whole command with 0x87, even if earlier effects
        // succeeded.
        if (value > effect->max)
        {
            own = zcl::kStatusInvalidValue;
            break;
        }
        own = kSimStatusSuccess;
        // Written into the copy at once, so a later toggle or keep effect on the same attribute
        // sees the new value.
        SetHeldNumber(*held, value);
        // Drops an earlier record of the same attribute, so each attribute is reported once with
        // its final value.
        std::erase_if(changed[target], [&](const SimAttribute &a) { return a.attribute == held->attribute; });
        changed[target].push_back(*held);
    }
    const uint8_t status = AnswerStatus(sim, device, request.msg_id, own);
    sim.Answer(
        request, kZcbMsg_uClusterCmdAck, [&](SimWriter &w) { w.U16(device.short_addr).U8(ep).U16(cluster); }, status);
    // State changes and the report only happen when both the device's own result and the status
    // actually answered are success. A forced error status therefore leaves the device as it was.
    if (status != kSimStatusSuccess || own != kSimStatusSuccess)
        return true;
    // Copies only the changed values back onto the live device, so other state changed since the
    // copy was taken is kept. An attribute that is no longer held is skipped.
    sim.UpdateDevice(device.ieee, [&](SimDevice &d) {
        for (const auto &[target, records] : changed)
        {
            for (const SimAttribute &record : records)
            {
                if (SimAttribute *held = FindHeld(d, ep, target, record.attribute); held != nullptr)
                    held->value = record.value;
            }
        }
        after = d;
    });
    // Reports from the device as it stands after the update.
    ReportHeld(sim, after, ep, changed);
    return true;
}

} // namespace zcbsim
