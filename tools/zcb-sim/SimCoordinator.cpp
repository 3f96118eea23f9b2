// The simulated coordinator: see SimCoordinator.hpp.
#include "SimCoordinator.hpp"

#include "SimDeviceRequests.hpp"
#include "ZcbSim.hpp"
#include "runtime/FieldReader.hpp"

namespace zcbsim {

namespace {

// "<zvsper-dLocalInfoV2Req>" and its first version: the coordinator's identity.
// Fields after the status: PAN id, an unused byte, IEEE address, channel and power in
// decimal, firmware byte, auxiliary byte and word.
RequestHandler LocalInfo(uint32_t answer_id)
{
    return [answer_id](ZcbSim &sim, const ReceivedFrame &request) {
        SimConfig c = sim.Config();
        sim.Answer(request, answer_id, [&](SimWriter &w) {
            w.U16(c.pan_id).U8(0).U64(c.ieee).Dec(c.channel).Dec(c.power);
            w.U8(c.firmware).U8(c.aux_byte).U32(c.aux_word);
        });
    };
}

// "<zvsper-dNetworkUpReq>": 8-bit option, 16-bit PAN id (0xffff: ours to choose),
// decimal channel (0: ours to choose), decimal power.
void NetworkUp(ZcbSim &sim, const ReceivedFrame &request)
{
    PayloadReader reader(request.payload);
    uint8_t       option  = 0;
    uint16_t      pan     = 0xFFFF;
    int32_t       channel = 0;
    int32_t       power   = 0;
    reader.U8(option);
    reader.U16(pan);
    reader.Dec(channel);
    reader.Dec(power);
    const bool fields = reader.ok();
    sim.Update([&](SimConfig &c) {
        if (!fields)
            pan = 0xFFFF;
        c.pan_id = (pan == 0 || pan == 0xFFFF) ? (c.form_pan_id != 0 ? c.form_pan_id : 0x5A7E) : pan;
        if (fields && channel >= 11 && channel <= 26)
            c.channel = static_cast<uint8_t>(channel);
        else if (c.channel < 11 || c.channel > 26)
            c.channel = 11;
        if (fields)
            c.power = static_cast<int8_t>(power);
    });
    sim.Answer(request, kZcbMsg_uNetworkUpAck, nullptr);
}

void NetworkDown(ZcbSim &sim, const ReceivedFrame &request)
{
    sim.Update([](SimConfig &c) {
        c.pan_id      = 0;
        c.permit_join = false;
    });
    sim.Answer(request, kZcbMsg_uNetworkDownAck, nullptr);
}

// "<zvsper-dChildRecordReq>": mode, short address, IEEE address. A direct child is
// answered 00:mode:short:IEEE; any other address 0x81 (no such child).
void ChildRecord(ZcbSim &sim, const ReceivedFrame &request)
{
    PayloadReader reader(request.payload);
    uint8_t       mode       = 0;
    uint16_t      short_addr = 0;
    uint64_t      ieee       = 0;
    reader.U8(mode);
    reader.U16(short_addr);
    reader.U64(ieee);
    if (!reader.ok())
        return;
    SimDevice  device;
    const bool found = sim.FindDevice(short_addr, device) && device.child;
    if (found && RuleOf(device, request.msg_id).silent)
        return;
    const uint8_t status = found ? AnswerStatus(sim, device, request.msg_id, kSimStatusSuccess)
                                 : kSimStatusNotFoundDevice;
    sim.Answer(
        request, kSimMsg_uChildRecordAck,
        [&](SimWriter &w) { w.U8(mode).U16(short_addr).U64(found ? device.ieee : 0); }, status);
}

// "<zvsper-dIeeeAddrReq>": short address. Answered 00:IEEE for the coordinator and every
// device in the network, 0x81 otherwise.
void IeeeAddress(ZcbSim &sim, const ReceivedFrame &request)
{
    PayloadReader reader(request.payload);
    uint16_t      short_addr = 0;
    if (!reader.U16(short_addr))
        return;
    SimDevice device;
    uint8_t   status = kSimStatusNotFoundDevice;
    uint64_t  ieee   = 0;
    if (short_addr == 0x0000)
    {
        status = kSimStatusSuccess;
        ieee   = sim.Config().ieee;
    }
    else if (sim.FindDevice(short_addr, device))
    {
        if (RuleOf(device, request.msg_id).silent)
            return;
        status = AnswerStatus(sim, device, request.msg_id, kSimStatusSuccess);
        ieee   = device.ieee;
    }
    sim.Answer(request, kSimMsg_uIeeeAddrAck, [&](SimWriter &w) { w.U64(ieee); }, status);
}

RequestHandler PermitJoin(bool on, uint32_t answer_id)
{
    return [on, answer_id](ZcbSim &sim, const ReceivedFrame &request) {
        sim.Update([on](SimConfig &c) { c.permit_join = on; });
        sim.Answer(request, answer_id, nullptr);
        if (on)
            (void)sim.JoinWaiting(); // after the answer: the frames go out in order
    };
}

} // namespace

bool ReadCoordinator(const cJSON *json, SimConfig &out)
{
    if (json == nullptr)
        return true;
    uint64_t ieee = out.ieee, pan = out.pan_id, firmware = out.firmware, aux_byte = out.aux_byte,
             aux_word = out.aux_word, form_pan = out.form_pan_id;
    int64_t channel = out.channel, power = out.power;
    if (!cJSON_IsObject(json) || !ReadHexMember(cJSON_GetObjectItem(json, "ieee"), ieee) ||
        !ReadHexMember(cJSON_GetObjectItem(json, "pan_id"), pan) ||
        !ReadHexMember(cJSON_GetObjectItem(json, "firmware"), firmware) ||
        !ReadHexMember(cJSON_GetObjectItem(json, "aux_byte"), aux_byte) ||
        !ReadHexMember(cJSON_GetObjectItem(json, "aux_word"), aux_word) ||
        !ReadHexMember(cJSON_GetObjectItem(json, "form_pan_id"), form_pan) ||
        !ReadIntMember(cJSON_GetObjectItem(json, "channel"), channel) ||
        !ReadIntMember(cJSON_GetObjectItem(json, "power"), power))
        return false;
    const cJSON *permit = cJSON_GetObjectItem(json, "permit_join");
    if (permit != nullptr)
    {
        if (!cJSON_IsBool(permit))
            return false;
        out.permit_join = cJSON_IsTrue(permit);
    }
    out.ieee        = ieee;
    out.pan_id      = static_cast<uint16_t>(pan);
    out.firmware    = static_cast<uint8_t>(firmware);
    out.aux_byte    = static_cast<uint8_t>(aux_byte);
    out.aux_word    = static_cast<uint32_t>(aux_word);
    out.form_pan_id = static_cast<uint16_t>(form_pan);
    out.channel     = static_cast<uint8_t>(channel);
    out.power       = static_cast<int8_t>(power);
    return true;
}

void InstallCoordinator(ZcbSim &sim)
{
    sim.SetHandler(kZcbMsg_dLocalInfoV2Req, LocalInfo(kZcbMsg_uLocalInfoV2Ack));
    sim.SetHandler(kZcbMsg_dLocalInfoReq, LocalInfo(kZcbMsg_uLocalInfoAck));
    sim.SetHandler(kZcbMsg_dNetworkUpReq, NetworkUp);
    sim.SetHandler(kZcbMsg_dNetworkDownReq, NetworkDown);
    sim.SetHandler(kZcbMsg_dPermitJoinOnReq, PermitJoin(true, kZcbMsg_uPermitJoinOnAck));
    sim.SetHandler(kZcbMsg_dPermitJoinOffReq, PermitJoin(false, kZcbMsg_uPermitJoinOffAck));
    sim.SetHandler(kSimMsg_dChildRecordReq, ChildRecord);
    sim.SetHandler(kSimMsg_dIeeeAddrReq, IeeeAddress);
    // Private-cluster broadcasts and the start-up setting need nothing beyond the link
    // acknowledgement (which a frame without sequence number does not get).
}

} // namespace zcbsim
