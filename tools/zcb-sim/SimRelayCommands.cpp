// What the families with relays share (SimCommands.hpp): On/Off commands answered and
// reported, attribute writes, the private-cluster requests and messages, and the
// device acting by itself (a gang pressed, a report repeated).
#include <variant>

#include "SimCommands.hpp"
#include "SimDeviceRequests.hpp"
#include "ZcbSim.hpp"
#include "runtime/FieldReader.hpp"

namespace zcbsim {

namespace {

constexpr uint16_t kClusterOnOff       = 0x0006;
constexpr uint16_t kAttrOnOff          = 0x0000;
constexpr uint16_t kClusterPrivate     = 0xFCC0;
constexpr uint16_t kAttrNoDisturb      = 0x100C;
constexpr uint8_t  kTypeBoolean        = 0x10;
constexpr uint8_t  kTypeUint8          = 0x20;
constexpr uint8_t  kCommandToggle      = 0x02;
constexpr uint8_t  kStatusUnsupCommand = 0x81; // ZCL: unsupported cluster command
constexpr uint8_t  kStatusInvalidValue = 0x87; // ZCL
constexpr uint8_t  kStatusReadOnly     = 0x88; // ZCL
constexpr uint8_t  kStatusInvalidType  = 0x8D; // ZCL
constexpr uint8_t  kPrivateChannel     = 1;
constexpr uint8_t  kOodAccepted        = 0x00;
constexpr uint8_t  kOodRefused         = 0x01;
constexpr uint32_t kOodAnyId           = 0xFFFFFFFF;
constexpr uint8_t  kOpcodeStatus       = 0x00;
constexpr uint8_t  kOpcodeRefresh      = 0xCD;
constexpr uint8_t  kLastMessage        = 1;
constexpr size_t   kMaxBytes           = 192;

// The no-disturb flag of a family state that has one.
uint8_t *NoDisturbOf(SimDevice &device)
{
    return std::visit(
        [](auto &state) -> uint8_t * {
            if constexpr (requires { state.no_disturb; })
                return &state.no_disturb;
            else
                return nullptr;
        },
        device.state);
}

uint8_t *RelayOf(SimDevice &device, uint8_t ep)
{
    const SimFamily *family = FindFamily(device.product_type);
    return family != nullptr && family->relay != nullptr ? family->relay(device, ep) : nullptr;
}

// Bytes a value of a ZCL type takes in a record (0: a type the devices do not write).
size_t TypeSize(uint8_t type)
{
    if (type >= 0x08 && type <= 0x0F)
        return type - 0x07u;
    if (type >= 0x18 && type <= 0x1F)
        return type - 0x17u;
    if (type >= 0x20 && type <= 0x27)
        return type - 0x1Fu;
    if (type >= 0x28 && type <= 0x2F)
        return type - 0x27u;
    switch (type)
    {
    case 0x10:
    case 0x30:
        return 1;
    case 0x31:
    case 0x38:
        return 2;
    case 0x39:
        return 4;
    case 0x3A:
        return 8;
    default:
        return 0;
    }
}

} // namespace

bool OnOffCommand(ZcbSim &sim, const SimDevice &device, const ReceivedFrame &request)
{
    // short, ep, cluster, 16-bit 0, 8-bit 0, 8-bit 1, command, payload, delivery mode
    PayloadReader reader(request.payload);
    uint16_t      short_addr = 0, cluster = 0, zero16 = 0;
    uint8_t       ep = 0, zero8 = 0, specific = 0, command = 0;
    uint8_t       payload[kMaxBytes];
    size_t        count = 0;
    reader.U16(short_addr);
    reader.U8(ep);
    reader.U16(cluster);
    reader.U16(zero16);
    reader.U8(zero8);
    reader.U8(specific);
    reader.U8(command);
    reader.Bytes(payload, sizeof payload, count);
    if (!reader.ok() || cluster != kClusterOnOff)
        return false;
    if (sim.AnswersWithheldFor(request.msg_id))
        return true; // lost on the way: the device neither acts nor answers
    SimDevice     probe     = device;
    const bool    has_relay = RelayOf(probe, ep) != nullptr;
    const uint8_t own       = !has_relay                ? kSimStatusUnsupAttribute
                              : command > kCommandToggle ? kStatusUnsupCommand
                                                         : kSimStatusSuccess;
    const uint8_t status    = AnswerStatus(sim, device, request.msg_id, own);
    sim.Answer(
        request, kZcbMsg_uClusterCmdAck, [&](SimWriter &w) { w.U16(device.short_addr).U8(ep).U16(cluster); }, status);
    if (status == kSimStatusSuccess && own == kSimStatusSuccess)
        (void)SetRelay(sim, device.ieee, ep, command, device.report_delay_ms); // the relay is there
    return true;
}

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
    reader.Bytes(bytes, sizeof bytes, count);
    if (!reader.ok())
        return true; // a malformed request reaches no device
    if (sim.AnswersWithheldFor(request.msg_id))
        return true;
    uint8_t              own = count == 0 ? kSimStatusMalformed : kSimStatusSuccess;
    std::vector<uint8_t> no_disturb; // accepted values, in order
    ByteReader           records(std::span<const uint8_t>(bytes, count));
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
        SimAttribute held;
        if (cluster == kClusterPrivate && id == kAttrNoDisturb)
        {
            own = type != kTypeUint8 ? kStatusInvalidType : value[0] > 1 ? kStatusInvalidValue : kSimStatusSuccess;
            no_disturb.push_back(value[0]);
        }
        else
            own = FindAttribute(device, ep, cluster, id, held) ? kStatusReadOnly : kSimStatusUnsupAttribute;
    }
    const uint8_t status = AnswerStatus(sim, device, request.msg_id, own);
    if (status == kSimStatusSuccess && own == kSimStatusSuccess && !no_disturb.empty())
    {
        sim.UpdateDevice(device.ieee, [&](SimDevice &d) {
            if (uint8_t *flag = NoDisturbOf(d); flag != nullptr)
                *flag = no_disturb.back();
        });
    }
    sim.Answer(
        request, kZcbMsg_uWriteAttrAck,
        [&](SimWriter &w) { w.U16(device.short_addr).U8(ep).U16(cluster).U8(1).U16(mfg); }, status);
    return true;
}

bool PrivateCommand(ZcbSim &sim, const SimDevice &device, const ReceivedFrame &request,
                    std::span<const SimOodRow> rows)
{
    // short, id, channel, opcode, data
    PayloadReader reader(request.payload);
    uint16_t      short_addr = 0;
    uint32_t      id         = 0;
    uint8_t       channel = 0, opcode = 0;
    uint8_t       data[kMaxBytes];
    size_t        count = 0;
    reader.U16(short_addr);
    reader.U32(id);
    reader.U8(channel);
    reader.U8(opcode);
    reader.Bytes(data, sizeof data, count);
    if (!reader.ok())
        return true;
    if (sim.AnswersWithheldFor(request.msg_id))
        return true;
    const uint8_t        status = AnswerStatus(sim, device, request.msg_id, kSimStatusSuccess);
    std::vector<uint8_t> reply  = {kOodRefused};
    if (status == kSimStatusSuccess && channel == kPrivateChannel)
    {
        for (const SimOodRow &row : rows)
        {
            if (row.opcode != opcode)
                continue;
            reply.clear();
            row.handle(sim, device, std::span<const uint8_t>(data, count), reply);
            break;
        }
    }
    sim.Answer(
        request, kZcbMsg_uOodCmdAck,
        [&](SimWriter &w) { w.U16(device.short_addr).U8(channel).U8(opcode).Bytes(reply.data(), reply.size()); },
        status);
    return true;
}

void PrivateStatusQuery(ZcbSim &, const SimDevice &device, std::span<const uint8_t>, std::vector<uint8_t> &reply)
{
    const SimFamily *family = FindFamily(device.product_type);
    if (family != nullptr && family->private_status != nullptr)
        reply = family->private_status(device);
    else
        reply = {kOodRefused};
}

void PrivateNoDisturbSet(ZcbSim &sim, const SimDevice &device, std::span<const uint8_t> data,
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
    reply = {kept ? kOodAccepted : kOodRefused};
}

int32_t SetRelay(ZcbSim &sim, uint64_t ieee, uint8_t ep, uint8_t value, uint32_t delay_ms)
{
    SimDevice after;
    bool      has_relay = false;
    if (!sim.UpdateDevice(ieee, [&](SimDevice &d) {
            uint8_t *relay = RelayOf(d, ep);
            if (relay == nullptr)
                return;
            has_relay = true;
            *relay    = value == kCommandToggle ? static_cast<uint8_t>(*relay == 0) : static_cast<uint8_t>(value != 0);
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
    SimDevice probe = after;
    SendAttrReport(sim, after, ep, kClusterOnOff, {SimAttribute{ep, kClusterOnOff, kAttrOnOff, kTypeBoolean,
                                                                {*RelayOf(probe, ep)}}},
                   delay_ms);
    return 0;
}

int32_t PressGang(ZcbSim &sim, uint64_t ieee, uint8_t ep) { return SetRelay(sim, ieee, ep, kCommandToggle); }

int32_t SendPrivateMessage(ZcbSim &sim, uint64_t ieee, uint8_t opcode, const std::vector<uint8_t> &data)
{
    SimDevice device;
    if (!sim.FindDeviceByIeee(ieee, device))
        return -900;
    // short, id, channel, opcode, data, last
    sim.SendFrame(kZcbMsg_uOodCmdReq, [&](SimWriter &w) {
        w.U16(device.short_addr).U32(kOodAnyId).U8(kPrivateChannel).U8(opcode);
        w.Bytes(data.data(), data.size()).U8(kLastMessage);
    });
    return 0;
}

int32_t SendPrivateStatus(ZcbSim &sim, uint64_t ieee)
{
    SimDevice device;
    if (!sim.FindDeviceByIeee(ieee, device))
        return -900;
    const SimFamily *family = FindFamily(device.product_type);
    if (family == nullptr || family->private_status == nullptr)
        return -201;
    return SendPrivateMessage(sim, ieee, kOpcodeStatus, family->private_status(device));
}

int32_t SendRefreshRequest(ZcbSim &sim, uint64_t ieee)
{
    SimDevice device;
    if (!sim.FindDeviceByIeee(ieee, device))
        return -900;
    const SimFamily *family = FindFamily(device.product_type);
    if (family == nullptr || family->private_status == nullptr)
        return -201;
    return SendPrivateMessage(sim, ieee, kOpcodeRefresh, {});
}

int32_t RepeatReport(ZcbSim &sim, uint64_t ieee, size_t back)
{
    SimDevice device;
    if (!sim.FindDeviceByIeee(ieee, device))
        return -900;
    if (back == 0 || back > device.reports.size())
        return -201;
    const SimReport &report = device.reports[device.reports.size() - back];
    SendReportFrame(sim, device, report.ep, report.cluster, report.records, report.zcl_seq);
    return 0;
}

} // namespace zcbsim
