// The private cluster of the simulated devices: see SimPrivate.hpp.
#include "SimPrivate.hpp"

#include "SimDeviceRequests.hpp"
#include "ZcbSim.hpp"
#include "runtime/FieldReader.hpp"

namespace zcbsim {

namespace {

constexpr size_t kMaxBytes = 192;

void PutU16(std::vector<uint8_t> &out, uint16_t value)
{
    out.push_back(static_cast<uint8_t>(value >> 8));
    out.push_back(static_cast<uint8_t>(value));
}

} // namespace

// Computes CRC-16/CCITT-FALSE: start value 0xFFFF, polynomial 0x1021, bits taken most significant
// first, no reflection and no final XOR, so "123456789" gives 0x29B1.
uint16_t CrcCcittFalse(std::span<const uint8_t> bytes)
{
    uint16_t crc = 0xFFFF;
    for (uint8_t byte : bytes)
    {
        crc ^= static_cast<uint16_t>(byte << 8);
        for (int bit = 0; bit < 8; ++bit)
            crc = static_cast<uint16_t>(crc & 0x8000 ? (crc << 1) ^ 0x1021 : crc << 1);
    }
    return crc;
}

// Lays out a package as two magic bytes, a length byte, the version, seq, channel, opcode, data
// and a CRC; every multi-byte field is written high byte first by PutU16.
std::vector<uint8_t> EncodeTts(const SimTtsPackage &package)
{
    // Data beyond kTtsMaxData is cut off silently, so the length byte and the CRC always describe
    // what was actually written.
    const size_t         n = std::min(package.data.size(), priv::kTtsMaxData);
    // The length byte counts version, seq, channel and opcode (6 bytes) plus the data; with 2 data
    // bytes it is 8 and the whole package is 13 bytes.
    std::vector<uint8_t> out = {priv::kTtsMagic0, priv::kTtsMagic1, static_cast<uint8_t>(n + 6), priv::kTtsVersion};
    PutU16(out, package.seq);
    out.push_back(package.channel);
    PutU16(out, package.opcode);
    out.insert(out.end(), package.data.begin(), package.data.begin() + static_cast<long>(n));
    // The CRC covers everything from the version byte up to the end of the data, leaving out the
    // magic and length bytes.
    PutU16(out, CrcCcittFalse(std::span<const uint8_t>(out).subspan(3)));
    return out;
}

// Checks size, magic and version, length, then CRC in that order and returns the first failure;
// `out` is written only when every check passes.
SimTtsError DecodeTts(std::span<const uint8_t> bytes, SimTtsPackage &out)
{
    if (bytes.size() < priv::kTtsOverhead)
        return SimTtsError::kShort;
    if (bytes[0] != priv::kTtsMagic0 || bytes[1] != priv::kTtsMagic1 || bytes[3] != priv::kTtsVersion)
        return SimTtsError::kMagic;
    // The length byte plus the two magic bytes, itself and the two CRC bytes must equal the
    // package size: length 8 requires exactly 13 bytes.
    if (static_cast<size_t>(bytes[2]) + 5 != bytes.size())
        return SimTtsError::kLength;
    const size_t   crc_at = bytes.size() - 2;
    const uint16_t crc    = static_cast<uint16_t>(bytes[crc_at] << 8 | bytes[crc_at + 1]);
    if (CrcCcittFalse(bytes.subspan(3, crc_at - 3)) != crc)
        return SimTtsError::kCrc;
    out.seq     = static_cast<uint16_t>(bytes[4] << 8 | bytes[5]);
    out.channel = bytes[6];
    out.opcode  = static_cast<uint16_t>(bytes[7] << 8 | bytes[8]);
    out.data.assign(bytes.begin() + priv::kTtsHead, bytes.begin() + static_cast<long>(crc_at));
    return SimTtsError::kNone;
}

// Always returns true; an unreadable payload or withheld answers simply produce no answer to the
// request.
bool PrivateCommand(ZcbSim &sim, const SimDevice &device, const ReceivedFrame &request)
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
    if (!reader.ok() || sim.AnswersWithheldFor(request.msg_id))
        return true;
    const SimFamily       *family = FindFamily(device.product_type);
    // The per-opcode answer rule from SetPrivateAnswer decides whether the device stays silent,
    // acknowledges without fields, returns a fixed status byte, or runs the family's handler.
    const auto             rule   = device.private_answers.find(opcode);
    const SimPrivateAnswer answer = rule != device.private_answers.end() ? rule->second : SimPrivateAnswer{};
    const uint8_t          status = AnswerStatus(sim, device, request.msg_id, kSimStatusSuccess);
    if (answer.kind == SimPrivateAnswer::kSilent)
        return true;
    if (answer.kind == SimPrivateAnswer::kNoFields)
    {
        sim.Answer(request, kZcbMsg_uOodCmdAck, [](SimWriter &) {}, status);
        return true;
    }
    // The reply starts as the refusal byte, so an override status other than success, an unknown
    // family, a channel outside 1..ood_channels or an opcode without a row all answer with a
    // refusal.
    std::vector<uint8_t> reply = {priv::kRefused};
    if (answer.kind == SimPrivateAnswer::kStatus)
        reply = {answer.status};
    else if (status == kSimStatusSuccess && family != nullptr && channel >= 1 && channel <= family->ood_channels)
    {
        // Only the first row whose opcode matches runs; the handler fills `reply` from an emptied
        // vector.
        for (const SimOodRow &row : family->ood)
        {
            if (row.opcode != opcode)
                continue;
            reply.clear();
            row.handle(sim, device, channel, std::span<const uint8_t>(data, count), reply);
            break;
        }
    }
    sim.Answer(
        request, kZcbMsg_uOodCmdAck,
        [&](SimWriter &w) { w.U16(device.short_addr).U8(channel).U8(opcode).Bytes(reply.data(), reply.size()); },
        status);
    return true;
}

// A package that fails to decode is dropped without an answer; a reply is sent as a new TTS
// package from the device, not as an answer carrying the request's sequence number.
bool TtsCommand(ZcbSim &sim, const SimDevice &device, const ReceivedFrame &request)
{
    // short, package
    PayloadReader reader(request.payload);
    uint16_t      short_addr = 0;
    uint8_t       bytes[priv::kTtsMaxData + priv::kTtsOverhead];
    size_t        count = 0;
    SimTtsPackage asked;
    reader.U16(short_addr);
    reader.Bytes(bytes, sizeof bytes, count);
    if (!reader.ok() || sim.AnswersWithheldFor(request.msg_id) ||
        DecodeTts(std::span<const uint8_t>(bytes, count), asked) != SimTtsError::kNone)
        return true; // the device drops what it cannot read
    const SimFamily       *family = FindFamily(device.product_type);
    const auto             rule   = device.tts_answers.find(asked.opcode);
    const SimPrivateAnswer answer = rule != device.tts_answers.end() ? rule->second : SimPrivateAnswer{};
    std::vector<uint8_t>   reply;
    switch (answer.kind)
    {
    case SimPrivateAnswer::kSilent:
        return true;
    case SimPrivateAnswer::kNoFields:
        break;
    case SimPrivateAnswer::kStatus:
        reply = {answer.status};
        break;
    // Every row with a matching opcode runs against the same reply vector; an empty reply after
    // all of them means the device stays silent.
    case SimPrivateAnswer::kRow:
        if (AnswerStatus(sim, device, request.msg_id, kSimStatusSuccess) != kSimStatusSuccess || family == nullptr)
            return true;
        for (const SimTtsRow &row : family->tts)
        {
            if (row.opcode == asked.opcode)
                row.handle(sim, device, asked.channel, asked.data, reply);
        }
        if (reply.empty())
            return true;
        break;
    }
    (void)SendTts(sim, device.ieee, asked.channel, asked.opcode, reply); // the device is there
    return true;
}

// Replaces any earlier rule for the opcode; -900 means no device has this IEEE address.
int32_t SetTtsAnswer(ZcbSim &sim, uint64_t ieee, uint16_t opcode, SimPrivateAnswer answer)
{
    return sim.UpdateDevice(ieee, [&](SimDevice &d) { d.tts_answers[opcode] = answer; }) ? 0 : -900;
}

int32_t SetPrivateAnswer(ZcbSim &sim, uint64_t ieee, uint8_t opcode, SimPrivateAnswer answer)
{
    return sim.UpdateDevice(ieee, [&](SimDevice &d) { d.private_answers[opcode] = answer; }) ? 0 : -900;
}

// Sends an unsolicited private-cluster frame from the device with the kAnyId identifier; the frame
// takes the simulator's own sequence counter.
int32_t SendOod(ZcbSim &sim, uint64_t ieee, uint8_t channel, uint8_t opcode, const std::vector<uint8_t> &data,
                uint8_t last)
{
    SimDevice device;
    if (!sim.FindDeviceByIeee(ieee, device))
        return -900;
    sim.SendFrame(kZcbMsg_uOodCmdReq, [&](SimWriter &w) {
        w.U16(device.short_addr).U32(priv::kAnyId).U8(channel).U8(opcode);
        w.Bytes(data.data(), data.size()).U8(last);
    });
    return 0;
}

int32_t SendTts(ZcbSim &sim, uint64_t ieee, uint8_t channel, uint16_t opcode, const std::vector<uint8_t> &data)
{
    SimTtsPackage package{0, channel, opcode, data};
    // The sequence number is taken and advanced under UpdateDevice, so successive packages from
    // one device get successive numbers.
    if (!sim.UpdateDevice(ieee, [&](SimDevice &d) { package.seq = d.tts_seq++; }))
        return -900;
    return SendTtsPackage(sim, ieee, package);
}

// Sends the package exactly as given, with its own sequence number, without touching the device's
// counter.
int32_t SendTtsPackage(ZcbSim &sim, uint64_t ieee, const SimTtsPackage &package)
{
    SimDevice device;
    if (!sim.FindDeviceByIeee(ieee, device))
        return -900;
    const std::vector<uint8_t> bytes = EncodeTts(package);
    sim.SendFrame(kZcbMsg_uTTSPackage,
                  [&](SimWriter &w) { w.U16(device.short_addr).Bytes(bytes.data(), bytes.size()); });
    return 0;
}

// Writes a cluster command notification as coming from the device's server side, followed by the
// frame type, command and payload bytes.
void SendClusterNotify(ZcbSim &sim, const SimDevice &device, uint8_t ep, uint16_t cluster, uint8_t frame_type,
                       uint8_t command, std::span<const uint8_t> payload, uint16_t mfg)
{
    sim.SendFrame(kZcbMsg_uClusterCmdNotify, [&](SimWriter &w) {
        w.U16(device.short_addr).U8(ep).U8(1).U16(cluster).U16(mfg).U8(zcl::kDirectionFromServer);
        w.U8(frame_type).U8(command).Bytes(payload.data(), payload.size());
    });
}

} // namespace zcbsim
