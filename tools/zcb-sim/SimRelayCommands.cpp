// What the families with relays share (SimCommands.hpp): On/Off commands answered and
// reported, attribute writes, the common private opcodes, and the device acting by
// itself (a gang pressed, a report repeated).
#include <map>
#include <variant>

#include "SimCommands.hpp"
#include "SimDeviceRequests.hpp"
#include "ZcbSim.hpp"
#include "runtime/FieldReader.hpp"

namespace zcbsim {

using namespace zcl;

namespace {

// Capacity of the record buffer in WriteAttributes; it is the limit handed to reader.Bytes, so a
// request's records are read into at most this many bytes.
constexpr size_t kMaxBytes = 192;

// The no-disturb flag of a family state that has one.
uint8_t *NoDisturbOf(SimDevice &device)
{
    // Checks at compile time whether the active state type has a no_disturb member, and returns
    // null for states without one. The pointer points into `device`, so it is only good while that
    // device object lives and is not reassigned.
    return std::visit(
        [](auto &state) -> uint8_t * {
            if constexpr (requires { state.no_disturb; })
                return &state.no_disturb;
            else
                return nullptr;
        },
        device.state);
}

// Linear search of the family's writable table; the first row matching both cluster and attribute
// wins, and a null family finds nothing.
const SimWritable *WritableRow(const SimFamily *family, uint16_t cluster, uint16_t attribute)
{
    if (family == nullptr)
        return nullptr;
    for (const SimWritable &row : family->writable)
    {
        if (row.cluster == cluster && row.attribute == attribute)
            return &row;
    }
    return nullptr;
}

// Takes a mutable device because the family's relay hook returns a pointer into its state, so
// callers holding a const device probe a copy.
uint8_t *RelayOf(SimDevice &device, uint8_t ep)
{
    const SimFamily *family = FindFamily(device.product_type);
    return family != nullptr && family->relay != nullptr ? family->relay(device, ep) : nullptr;
}

} // namespace

// Returns false only when the frame is not an On/Off cluster request; every other path, including
// a malformed or withheld one, returns true.
bool OnOffCommand(ZcbSim &sim, const SimDevice &device, const ReceivedFrame &request)
{
    SimClusterRequest command;
    if (!ReadClusterRequest(request, command) || command.cluster != kClusterOnOff)
        return false;
    const uint8_t ep = command.ep;
    if (sim.AnswersWithheldFor(request.msg_id))
        return true; // lost on the way: the device neither acts nor answers
    // A copy only because RelayOf needs a mutable device; the copy is probed and then dropped.
    SimDevice     probe     = device;
    const bool    has_relay = RelayOf(probe, ep) != nullptr;
    // The device's own verdict: no relay on the endpoint gives unsupported attribute, a command
    // above Toggle gives unsupported command, and anything else is success.
    const uint8_t own       = !has_relay                ? kSimStatusUnsupAttribute
                              : command.command > kOnOffToggle ? kStatusUnsupCommand
                                                         : kSimStatusSuccess;
    // `own` is kept apart from the status that goes out, so that a non-success answer leaves the
    // relay alone even when the device itself would have accepted.
    const uint8_t status    = AnswerStatus(sim, device, request.msg_id, own);
    sim.Answer(
        request, kZcbMsg_uClusterCmdAck,
        [&](SimWriter &w) { w.U16(device.short_addr).U8(ep).U16(kClusterOnOff); }, status);
    // Runs after the acknowledge, so the gateway sees the answer before the delayed report; the
    // result is dropped because the relay was found just above.
    if (status == kSimStatusSuccess && own == kSimStatusSuccess)
        (void)SetRelay(sim, device.ieee, ep, command.command, device.report_delay_ms); // the relay is there
    return true;
}

// Records are checked in order and the first failure stops the loop. Changes are stored only when
// every record and the answer status succeed, so a request takes effect all or nothing, then is
// acknowledged and reported.
bool WriteAttributes(ZcbSim &sim, const SimDevice &device, const ReceivedFrame &request)
{
    // short, ep, cluster, direction, manufacturer code, records [id(2) type value]
    PayloadReader reader(request.payload);
    uint16_t      short_addr = 0, cluster = 0, mfg = 0;
    uint8_t       ep = 0, direction = 0;
    uint8_t       bytes[kMaxBytes];
    size_t        count = 0;
    reader.U16(short_addr);
    reader.U8(ep);
    reader.U16(cluster);
    reader.U8(direction);
    reader.U16(mfg);
    // Takes the remaining payload as the records; `count` is how many bytes came, and zero makes
    // the request malformed below.
    reader.Bytes(bytes, sizeof bytes, count);
    if (!reader.ok())
        return true; // a malformed request reaches no device
    if (sim.AnswersWithheldFor(request.msg_id))
        return true;
    const SimFamily     *family = FindFamily(device.product_type);
    // A working copy whose held attributes are overwritten while records are checked; when the
    // write takes, it is replaced by the stored device for the report.
    SimDevice            after  = device;
    std::map<uint16_t, std::vector<SimAttribute>> written; // held attributes, by cluster
    uint8_t              own = count == 0 ? kSimStatusMalformed : kSimStatusSuccess;
    std::vector<uint8_t> no_disturb; // accepted values, in order
    ByteReader           records(std::span<const uint8_t>(bytes, count));
    // Record ids are read big-endian; a type whose TypeSize is 0 is treated as malformed, since
    // its value length cannot be known.
    while (own == kSimStatusSuccess && records.Remaining() > 0)
    {
        uint16_t id   = 0;
        uint8_t  type = 0;
        std::span<const uint8_t> value;
        if (!records.U16Be(id) || !records.U8(type) || TypeSize(type) == 0 || !records.View(value, TypeSize(type)))
        {
            own = kSimStatusMalformed;
            break;
        }
        SimAttribute        held;
        const SimWritable *row    = WritableRow(family, cluster, id);
        // An attribute is writable only when the family lists it and the device holds it on this
        // endpoint.
        SimAttribute      *target = row != nullptr ? FindHeld(after, ep, cluster, id) : nullptr;
        if (target != nullptr)
        {
            SimAttribute proposed = *target;
            proposed.value.assign(value.begin(), value.end());
            // The type must equal the held type, and the new value read as a number must not
            // exceed the row's max.
            own = type != target->type ? kStatusInvalidType
                  : HeldNumber(proposed) > row->max ? kStatusInvalidValue
                                                    : kSimStatusSuccess;
            *target = proposed;
            // A repeated id in one request keeps only its latest value, so it is reported once.
            std::erase_if(written[cluster], [&](const SimAttribute &a) { return a.attribute == id; });
            written[cluster].push_back(proposed);
        }
        else if (cluster == priv::kCluster && id == priv::kAttrNoDisturb)
        {
            // Only 0 or 1 as a uint8 is accepted; value[0] exists because TypeSize was non-zero.
            own = type != kTypeUint8 ? kStatusInvalidType : value[0] > 1 ? kStatusInvalidValue : kSimStatusSuccess;
            no_disturb.push_back(value[0]);
        }
        else
            own = FindAttribute(device, ep, cluster, id, held) ? kStatusReadOnly : kSimStatusUnsupAttribute;
    }
    const uint8_t status = AnswerStatus(sim, device, request.msg_id, own);
    const bool    took   = status == kSimStatusSuccess && own == kSimStatusSuccess;
    if (took && (!no_disturb.empty() || !written.empty()))
    {
        // Applied to the stored device rather than to `after`, and the last no-disturb value
        // written wins.
        sim.UpdateDevice(device.ieee, [&](SimDevice &d) {
            if (uint8_t *flag = NoDisturbOf(d); flag != nullptr && !no_disturb.empty())
                *flag = no_disturb.back();
            for (const auto &[written_cluster, values] : written)
            {
                for (const SimAttribute &v : values)
                {
                    if (SimAttribute *held = FindHeld(d, ep, written_cluster, v.attribute); held != nullptr)
                        held->value = v.value;
                }
            }
            after = d;
        });
    }
    // The acknowledge goes out whatever the outcome, carrying `status`.
    sim.Answer(
        request, kZcbMsg_uWriteAttrAck,
        [&](SimWriter &w) { w.U16(device.short_addr).U8(ep).U16(cluster).U8(1).U16(mfg); }, status);
    if (took)
        ReportHeld(sim, after, ep, written); // the no-disturb flag of a family state is not reported
    return true;
}

void PrivateStatusQuery(ZcbSim &, const SimDevice &device, uint8_t, std::span<const uint8_t>,
                        std::vector<uint8_t> &reply)
{
    const SimFamily *family = FindFamily(device.product_type);
    if (family != nullptr && family->private_status != nullptr)
        reply = family->private_status(device);
    else
        reply = {priv::kRefused};
}

// Accepts exactly one byte of 0 or 1; bad data, a state without the flag or a device UpdateDevice
// cannot find all leave `kept` false and answer refused.
void PrivateNoDisturbSet(ZcbSim &sim, const SimDevice &device, uint8_t, std::span<const uint8_t> data,
                         std::vector<uint8_t> &reply)
{
    bool kept = false;
    if (data.size() == 1 && data[0] <= 1)
    {
        sim.UpdateDevice(device.ieee, [&](SimDevice &d) {
            if (uint8_t *flag = NoDisturbOf(d); flag != nullptr)
            {
                *flag = data[0];
                kept  = true;
            }
        });
    }
    reply = {kept ? priv::kAccepted : priv::kRefused};
}

// -900 when UpdateDevice finds no such device, -201 when the endpoint has no relay. Toggle flips 0
// to 1 and any non-zero to 0; any other non-zero value sets 1, e.g. 5 becomes 1.
int32_t SetRelay(ZcbSim &sim, uint64_t ieee, uint8_t ep, uint8_t value, uint32_t delay_ms)
{
    SimDevice after;
    bool      has_relay = false;
    if (!sim.UpdateDevice(ieee, [&](SimDevice &d) {
            uint8_t *relay = RelayOf(d, ep);
            if (relay == nullptr)
                return;
            has_relay = true;
            *relay    = value == kOnOffToggle ? static_cast<uint8_t>(*relay == 0) : static_cast<uint8_t>(value != 0);
            // A configured value of the same attribute follows, so that reads tell the truth.
            for (SimAttribute &a : d.attributes)
            {
                if (a.ep == ep && a.cluster == kClusterOnOff && a.attribute == kAttrOnOff)
                    a.value = {*relay};
            }
            after = d;
        }))
        return -900;
    if (!has_relay)
        return -201;
    // The report is always sent, even when the relay already held the value.
    SimDevice probe = after;
    SendAttrReport(sim, after, ep, kClusterOnOff, {SimAttribute{ep, kClusterOnOff, kAttrOnOff, kTypeBoolean,
                                                                {*RelayOf(probe, ep)}}},
                   delay_ms);
    return 0;
}

// A press toggles, leaving the delay to SetRelay's default.
int32_t PressGang(ZcbSim &sim, uint64_t ieee, uint8_t ep) { return SetRelay(sim, ieee, ep, kOnOffToggle); }

int32_t SendPrivateMessage(ZcbSim &sim, uint64_t ieee, uint8_t opcode, const std::vector<uint8_t> &data)
{
    return SendOod(sim, ieee, priv::kChannel, opcode, data);
}

int32_t SendPrivateStatus(ZcbSim &sim, uint64_t ieee)
{
    SimDevice device;
    if (!sim.FindDeviceByIeee(ieee, device))
        return -900;
    const SimFamily *family = FindFamily(device.product_type);
    if (family == nullptr || family->private_status == nullptr)
        return -201;
    // Sends the family's private status bytes unprompted, over the private channel.
    return SendPrivateMessage(sim, ieee, priv::kOpcodeStatus, family->private_status(device));
}

int32_t SendRefreshRequest(ZcbSim &sim, uint64_t ieee)
{
    SimDevice device;
    if (!sim.FindDeviceByIeee(ieee, device))
        return -900;
    const SimFamily *family = FindFamily(device.product_type);
    // Needs a family with a private status even though the refresh carries no data.
    if (family == nullptr || family->private_status == nullptr)
        return -201;
    return SendPrivateMessage(sim, ieee, priv::kOpcodeRefresh, {});
}

int32_t RepeatReport(ZcbSim &sim, uint64_t ieee, size_t back)
{
    SimDevice device;
    if (!sim.FindDeviceByIeee(ieee, device))
        return -900;
    // `back` counts from the newest report: with three held, back 1 re-sends index 2 and back 3
    // index 0.
    if (back == 0 || back > device.reports.size())
        return -201;
    const SimReport &report = device.reports[device.reports.size() - back];
    // Re-sent with its original ZCL sequence number.
    SendReportFrame(sim, device, report.ep, report.cluster, report.records, report.zcl_seq);
    return 0;
}

} // namespace zcbsim
