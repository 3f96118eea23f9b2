// Private cluster: see PrivateCluster.hpp.
#include "zigbee/PrivateCluster.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "runtime/FieldReader.hpp"
#include "runtime/Log.hpp"
#include "runtime/Result.hpp"
#include "thingmodels/ThingModelTable.hpp"
#include "zcb/MsgDriver.hpp"
#include "zcb/ZcbMsg.hpp"
#include "zigbee/Attributes.hpp"
#include "zigbee/Joining.hpp"
#include "zigbee/StandardSupport.hpp"

namespace {

constexpr size_t  kFrameSize       = 1024;
constexpr size_t  kArrayBytesMax   = 192; // a byte array inside a 383-character payload
constexpr size_t  kTtsHeader       = 9;   // 44 55 len 10 seq(2) channel opcode(2)
constexpr size_t  kTtsOverhead     = kTtsHeader + 2;
constexpr uint8_t kTtsMagic0       = 0x44;
constexpr uint8_t kTtsMagic1       = 0x55;
constexpr uint8_t kTtsControl      = 0x10;
constexpr uint8_t kPrivateChannel  = 1;
constexpr uint8_t kPrivateEndpoint = 1;

struct PrivateState
{
    std::atomic<uint16_t>         tts_sequence{0};
    std::atomic<ZssDebugMirrorFn> mirror{nullptr};
};

PrivateState gPriv;

// Only unicast short addresses pass. Incoming frames from a broadcast address are refused, and
// requests to one never wait for an answer, since no single device would give it.
bool IsDeviceShort(uint16_t short_addr) { return short_addr < kBroadcastShortFirst; }

// The device a message came from: a copy of the listed device, else of the joining
// record. 0 or the lookup's error.
int32_t FindSender(uint16_t short_addr, LogicDevice &out)
{
    // A listed device wins over a joining record with the same short address. If the listed lookup
    // fails for any reason, the joining list is tried, and its error (-900 when none) is what the
    // caller sees.
    if (kZSS_FindListedByShort(short_addr, &out) == kZ3Ok)
        return kZ3Ok;
    JoiningDevice joining;
    int32_t       ret = kZSS_JoiningFindByShort(short_addr, &joining);
    if (ret == kZ3Ok)
        out = static_cast<LogicDevice &>(joining);
    return ret;
}

int32_t FormatError(const PayloadReader &reader)
{
    Z3LOG(9, "format err!!\r\n");
    // The reader can stop without recording an error code, for example when fields run out. In
    // that case the result is still an error: kZ3ErrFieldsMissing.
    return reader.error() != kZ3Ok ? reader.error() : kZ3ErrFieldsMissing;
}

// The data field (field 4) of an OOD answer, decoded whole: count, then data.
struct OodAnswer
{
    uint8_t  opcode = 0;
    uint8_t  bytes[kArrayBytesMax + 2];
    size_t   got    = 0;
};

int32_t ReadOodAnswer(const char *answer, OodAnswer &out)
{
    PayloadReader reader(answer);
    size_t        count = 0;
    // The answer's fields, in order, are status, short address, channel, opcode and the byte
    // array. Only the opcode and the array are kept.
    reader.Skip(3); // status, short address, channel
    reader.U8(out.opcode);
    reader.Bytes(out.bytes + 2, kArrayBytesMax, count);
    if (!reader.ok())
        return FormatError(reader);
    // Example: an answer array of 3 bytes gives bytes[0]=0x00, bytes[1]=0x03 and got=5. bytes[2]
    // is then the first data byte, which the callers treat as the device's status.
    out.bytes[0] = static_cast<uint8_t>(count >> 8);
    out.bytes[1] = static_cast<uint8_t>(count);
    out.got      = count + 2;
    return kZ3Ok;
}

} // namespace

// Unfilled data bytes read as 0xFF, not as zero.
OodMessage::OodMessage() { memset(data, 0xFF, sizeof data); }

std::span<const uint8_t> kTM_OodData(const OodMessage &message)
{
    // data_len is clamped so that an oversized value cannot send the span past the array.
    const size_t arrived = std::min<size_t>(message.data_len, kOodDataSize);
    if (arrived < 2)
        return {};
    // The stored count can exceed what arrived, because the incoming handler keeps the count as
    // sent but truncates the bytes. Example: data_len 10 with a count of 20 yields the 8 bytes
    // that are present.
    const size_t count = static_cast<size_t>(message.data[0] << 8 | message.data[1]);
    return std::span<const uint8_t>(message.data + 2, std::min(count, arrived - 2));
}

// ---- TTS packages ----

uint16_t kZSS_Crc16CcittFalse(std::span<const uint8_t> bytes)
{
    // This is CRC-16/CCITT-FALSE. It starts at 0xFFFF, uses polynomial 0x1021, works most
    // significant bit first and applies no final xor.
    uint16_t crc = 0xFFFF;
    for (uint8_t byte : bytes)
    {
        crc ^= static_cast<uint16_t>(byte << 8);
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 0x8000) ? static_cast<uint16_t>((crc << 1) ^ 0x1021) : static_cast<uint16_t>(crc << 1);
    }
    return crc;
}

std::vector<uint8_t> kZSS_BuildTtsPackage(uint16_t sequence, uint8_t channel, uint16_t opcode,
                                          std::span<const uint8_t> data)
{
    // An empty vector marks oversized data. kZSS_BuildTtsFrame checks the same limit before
    // calling.
    if (data.size() > kTtsPayloadMax)
        return {};
    // The length byte counts the control byte, sequence, channel, opcode and data. It leaves out
    // the two magic bytes, itself and the CRC. Example: 4 data bytes give length 10 and a package
    // of 9+4+2 = 15 bytes, which is length+5, the total kZSS_ReadTtsPackage expects.
    std::vector<uint8_t> p = {kTtsMagic0,
                              kTtsMagic1,
                              static_cast<uint8_t>(data.size() + 6),
                              kTtsControl,
                              static_cast<uint8_t>(sequence >> 8),
                              static_cast<uint8_t>(sequence),
                              channel,
                              static_cast<uint8_t>(opcode >> 8),
                              static_cast<uint8_t>(opcode)};
    p.insert(p.end(), data.begin(), data.end());
    // The CRC covers the package from the control byte to the end of the data, so the magic and
    // length bytes are outside it. It is appended big-endian.
    const uint16_t crc = kZSS_Crc16CcittFalse(std::span<const uint8_t>(p).subspan(3));
    p.push_back(static_cast<uint8_t>(crc >> 8));
    p.push_back(static_cast<uint8_t>(crc));
    return p;
}

int32_t kZSS_ReadTtsPackage(std::span<const uint8_t> bytes, TtsMessage &out)
{
    if (bytes.size() < kTtsOverhead || bytes[0] != kTtsMagic0 || bytes[1] != kTtsMagic1 || bytes[3] != kTtsControl)
    {
        Z3LOG(9, "TTS package malformed (%zu bytes)!!\r\n", bytes.size());
        return kZ3ErrInvalidArg;
    }
    const uint8_t length = bytes[2];
    // Requiring length >= 6 keeps n below from underflowing. The exact size match refuses both
    // truncated packages and packages with trailing bytes.
    if (length < 6 || bytes.size() != static_cast<size_t>(length) + 5)
    {
        Z3LOG(9, "TTS package length(%d) disagrees with its %zu bytes!!\r\n", length, bytes.size());
        return kZ3ErrInvalidArg;
    }
    const size_t   n        = length - 6u;
    // The CRC is recomputed over the same range the builder covers: control byte, sequence,
    // channel, opcode and n payload bytes.
    const uint16_t computed = kZSS_Crc16CcittFalse(bytes.subspan(3, 6 + n));
    const uint16_t received = static_cast<uint16_t>(bytes[kTtsHeader + n] << 8 | bytes[kTtsHeader + n + 1]);
    if (computed != received)
    {
        Z3LOG(9, "TTS package crc incorrect(%04x:%04x)!!\r\n", received, computed);
        return kZ3ErrInvalidArg;
    }
    // The message is built locally and assigned at the end, so out is left untouched on every
    // failure.
    TtsMessage message;
    message.length      = length;
    message.sequence    = static_cast<uint16_t>(bytes[4] << 8 | bytes[5]);
    message.channel     = bytes[6];
    message.opcode      = static_cast<uint16_t>(bytes[7] << 8 | bytes[8]);
    message.payload_len = static_cast<uint8_t>(n);
    std::copy(bytes.begin() + kTtsHeader, bytes.begin() + static_cast<std::ptrdiff_t>(kTtsHeader + n),
              message.payload);
    out = message;
    return kZ3Ok;
}

uint16_t kZSS_TtsSequence() { return gPriv.tts_sequence.load(); }

void kZSS_SetTtsSequence(uint16_t next) { gPriv.tts_sequence.store(next); }

int32_t kZSS_BuildTtsFrame(uint16_t short_addr, uint8_t channel, uint16_t opcode, std::span<const uint8_t> data,
                           std::string &frame, uint8_t &seq)
{
    if (data.size() > kTtsPayloadMax)
        return kZ3ErrInvalidArg;
    // fetch_add hands out the current number and advances the counter, so concurrent senders get
    // distinct sequences. The uint16_t counter wraps from 0xFFFF to 0.
    const std::vector<uint8_t> package =
        kZSS_BuildTtsPackage(gPriv.tts_sequence.fetch_add(1), channel, opcode, data);
    ZcbFrameBuf buf(kFrameSize);
    // seq stays kZcbNoSeq unless kZZcbMsg_Finish draws one.
    seq = kZcbNoSeq;
    kZZcbMsg_Begin(kZcbMsg_dTTSPackage, buf);
    kZZcbMsg_PutU16(buf, short_addr, true);
    kZZcbMsg_PutBytes(buf, package.data(), static_cast<uint16_t>(package.size()), true);
    int32_t ret = kZZcbMsg_Finish(kZcbMsg_dTTSPackage, buf, &seq);
    if (ret != kZ3Ok)
        return ret;
    // frame is replaced only on success, so a failed build leaves the caller's string as it was.
    frame = std::move(buf.text);
    return kZ3Ok;
}

int32_t kZSS_TtsSend(uint16_t short_addr, uint8_t channel, uint16_t opcode, std::span<const uint8_t> data,
                     int32_t wait_ms)
{
    std::string frame;
    uint8_t     seq = kZcbNoSeq;
    int32_t     ret = kZSS_BuildTtsFrame(short_addr, channel, opcode, data, frame, seq);
    if (ret != kZ3Ok)
        return ret;
    // No answer buffer is given. wait_ms only reaches the driver, and the result is the driver's
    // result for the send.
    ret = kZZcbDri_MsgSend(frame.c_str(), seq, nullptr, wait_ms, false);
    if (ret != kZ3Ok)
        Z3LOG(9, "send message err(%d)!!\r\n", ret);
    return ret;
}

// ---- OOD requests ----

namespace {

// The OOD request frame; `array_at` (when given) is where its byte array starts: four
// digits of count, then two per byte.
int32_t OodFrame(uint16_t short_addr, uint32_t id, uint8_t channel, uint8_t opcode, std::span<const uint8_t> data,
                 ZcbFrameBuf &buf, uint8_t &drawn, size_t *array_at = nullptr)
{
    // The limit is checked before anything is written to buf.
    if (data.size() > kOodDataSize)
        return kZ3ErrInvalidArg;
    kZZcbMsg_Begin(kZcbMsg_dOodCmdReq, buf);
    kZZcbMsg_PutU16(buf, short_addr, true);
    kZZcbMsg_PutU32(buf, id, true);
    kZZcbMsg_PutU8(buf, channel, true);
    kZZcbMsg_PutU8(buf, opcode, true);
    // array_at is the text length just before the byte array. Per this function's comment, the
    // array is then four count digits followed by two characters per byte.
    if (array_at != nullptr)
        *array_at = strlen(buf.c_str());
    kZZcbMsg_PutBytes(buf, data.data(), static_cast<uint16_t>(data.size()), true);
    return kZZcbMsg_Finish(kZcbMsg_dOodCmdReq, buf, &drawn);
}

} // namespace

int32_t kZSS_OodCmd(uint16_t short_addr, uint32_t id, uint8_t channel, uint8_t opcode, std::span<const uint8_t> data,
                    uint8_t *seq, char *answer, int32_t wait_ms, bool async)
{
    ZcbFrameBuf buf(kFrameSize);
    uint8_t     drawn = kZcbNoSeq;
    int32_t     ret   = OodFrame(short_addr, id, channel, opcode, data, buf, drawn);
    if (ret != kZ3Ok)
        return ret;
    if (seq != nullptr)
        *seq = drawn;
    // Waiting needs a unicast target, an answer buffer and a positive wait. Otherwise the request
    // is sent without collecting an answer, and async is dropped.
    const bool waits = IsDeviceShort(short_addr) && answer != nullptr && wait_ms > 0;
    return kZZcbDri_MsgSend(buf.c_str(), drawn, waits ? answer : nullptr, wait_ms, waits && async);
}

int32_t kZSS_OodCmdMasked(uint16_t short_addr, uint32_t id, uint8_t channel, uint8_t opcode,
                          std::span<const uint8_t> data, size_t secret_from, char *answer, int32_t wait_ms)
{
    // Masking only applies to a request that is answered, so every other combination is refused
    // before a frame is built.
    if (answer == nullptr || wait_ms <= 0 || !IsDeviceShort(short_addr))
        return kZ3ErrInvalidArg;
    ZcbFrameBuf buf(kFrameSize);
    uint8_t     drawn    = kZcbNoSeq;
    size_t      array_at = 0;
    int32_t     ret      = OodFrame(short_addr, id, channel, opcode, data, buf, drawn, &array_at);
    if (ret != kZ3Ok)
        return ret;
    // Example: 10 data bytes, secret_from 6 and array_at 40 give a span starting at text offset 56
    // that is 8 characters long, covering the hex of the last 4 bytes. If secret_from is not
    // inside the data, the span is empty.
    const size_t secret = secret_from < data.size() ? data.size() - secret_from : 0;
    return kZZcbDri_MsgSendMasked(buf.c_str(), drawn, answer, wait_ms, array_at + 4 + 2 * secret_from, 2 * secret);
}

int32_t kZSS_OodAck(uint16_t short_addr, uint32_t id, uint8_t channel, uint8_t opcode, std::span<const uint8_t> data,
                    uint8_t last)
{
    if (data.size() > kOodDataSize)
        return kZ3ErrInvalidArg;
    ZcbFrameBuf buf(kFrameSize);
    uint8_t     seq = kZcbNoSeq;
    kZZcbMsg_Begin(kZcbMsg_dOodCmdAck, buf);
    kZZcbMsg_PutU16(buf, short_addr, true);
    kZZcbMsg_PutU32(buf, id, true);
    kZZcbMsg_PutU8(buf, channel, true);
    kZZcbMsg_PutU8(buf, opcode, true);
    kZZcbMsg_PutBytes(buf, data.data(), static_cast<uint16_t>(data.size()), true);
    kZZcbMsg_PutU8(buf, last, true);
    int32_t ret = kZZcbMsg_Finish(kZcbMsg_dOodCmdAck, buf, &seq);
    if (ret != kZ3Ok)
        return ret;
    // The ack is sent once with no wait. last is echoed after the data.
    return kZZcbDri_MsgSend(buf.c_str(), seq, nullptr, 0, false);
}

int32_t kZSS_OodSetFlag(uint16_t short_addr, uint8_t value, int32_t wait_ms, bool async, AttrBatch *record,
                        PendingReply *pending)
{
    // Any nonzero value is sent, and recorded, as 1.
    const uint8_t flag     = value != 0 ? 1 : 0;
    // There are three modes. Deferred (async with a pending table and a wait) registers the answer
    // for later. Waiting (synchronous with a wait) reads the answer here. With neither, the
    // request is only sent.
    const bool    deferred = async && pending != nullptr && wait_ms > 0;
    const bool    waiting  = !async && wait_ms > 0;
    // The pending table's capacity is checked before sending, so no request goes out whose answer
    // could not be tracked.
    if (deferred && pending->entry_count >= kPendingReplyEntries)
    {
        Z3LOG(9, "pending reply of %04x is full(%d): request refused!!\r\n", pending->short_addr, kZ3ErrTableFull);
        return kZ3ErrTableFull;
    }
    char    answer[kZcbDriAnswerSize] = {};
    uint8_t seq                       = kZcbNoSeq;
    int32_t ret = kZSS_OodCmd(short_addr, kOodAnyId, kPrivateChannel, kOodOpcodeNoDisturb,
                              std::span<const uint8_t>(&flag, 1), &seq, deferred || waiting ? answer : nullptr,
                              deferred || waiting ? wait_ms : 0, deferred);
    if (ret != kZ3Ok)
    {
        Z3LOG(9, "send message err(%d)!!\r\n", ret);
        return ret;
    }
    AttrRecord attr{};
    attr.ep           = kPrivateEndpoint;
    attr.cluster_id   = kPrivateCluster;
    attr.attribute_id = kPrivateAttrNoDisturb;
    attr.type         = kZclUint8;
    attr.value[0]     = flag;
    if (deferred)
        return kZSS_PendingAppend(*pending, wait_ms, seq, attr);
    if (!waiting)
        return kZ3Ok;
    OodAnswer got;
    if (int32_t read = ReadOodAnswer(answer, got); read != kZ3Ok)
        return read;
    // Fewer than 3 bytes means the answer carried no status byte. A nonzero status means the
    // device refused the flag.
    if (got.got < 3 || got.bytes[2] != 0)
    {
        Z3LOG(9, "no-disturb set refused by %04x!!\r\n", short_addr);
        return kZ3ErrThread;
    }
    if (record == nullptr)
        return kZ3Ok;
    // The answer must be for the no-disturb opcode, and the batch must belong to the same device,
    // before the attribute is added to it.
    if (got.opcode != kOodOpcodeNoDisturb || record->short_addr != short_addr)
        return kZ3ErrFailed;
    return kZSS_AttrAppend(*record, attr.ep, attr.cluster_id, attr.attribute_id, attr.type,
                           std::span<const uint8_t>(&flag, 1));
}

int32_t kZSS_OodGet(uint16_t short_addr, uint8_t *out, size_t capacity, size_t *got, int32_t wait_ms)
{
    // *got is zeroed first so that it reads 0 after any failure.
    if (got != nullptr)
        *got = 0;
    const uint8_t zero                      = 0;
    char          answer[kZcbDriAnswerSize] = {};
    int32_t       ret = kZSS_OodCmd(short_addr, kOodAnyId, kPrivateChannel, kOodOpcodeStatus,
                                    std::span<const uint8_t>(&zero, 1), nullptr, answer, wait_ms, false);
    if (ret != kZ3Ok)
    {
        Z3LOG(9, "send message err(%d)!!\r\n", ret);
        return ret;
    }
    // The request is still sent when wait_ms <= 0, but there is then no answer to return.
    if (wait_ms <= 0)
        return kZ3ErrThread; // nothing to read without an answer
    OodAnswer reply;
    if (int32_t read = ReadOodAnswer(answer, reply); read != kZ3Ok)
        return read;
    if (reply.got < 3 || reply.bytes[2] != 0)
    {
        Z3LOG(9, "status query refused by %04x!!\r\n", short_addr);
        return kZ3ErrThread;
    }
    // The copy starts at the two count bytes, so out[2] is the device's status. Example: a 3-byte
    // reply with capacity 4 copies 00 03 and the first two data bytes.
    const size_t n = out != nullptr ? std::min(capacity, reply.got) : 0;
    if (n > 0)
        memcpy(out, reply.bytes, n);
    if (got != nullptr)
        *got = n;
    return kZ3Ok;
}

// ---- incoming ----

int32_t kZSS_HandleOodCmdReq(std::string_view payload)
{
    PayloadReader reader(payload);
    uint16_t      short_addr = 0;
    OodMessage    message;
    uint8_t       bytes[kArrayBytesMax];
    size_t        count = 0;
    uint8_t       last  = 0;
    // The fields are read in the order the request carries them: short address, id, channel,
    // opcode, byte array, then the last flag that the ack echoes.
    reader.U16(short_addr);
    reader.U32(message.ood_id);
    reader.U8(message.channel);
    reader.U8(message.opcode);
    reader.Bytes(bytes, sizeof bytes, count);
    reader.U8(last);
    if (!reader.ok())
        return FormatError(reader);
    if (!IsDeviceShort(short_addr))
        return kZ3ErrInvalidArg;
    // The result is ignored because a device still joining is not listed, yet its message is
    // handled.
    kZ3IgnoreResult(kZSS_TouchListed(short_addr));
    // The count as it arrived, then as many bytes as fit; data_len says how many came.
    message.data[0]  = static_cast<uint8_t>(count >> 8);
    message.data[1]  = static_cast<uint8_t>(count);
    // Example: count 200 with a smaller kOodDataSize keeps kOodDataSize-2 bytes. The count field
    // still says 200, and kTM_OodData trims it back to what data_len covers.
    const size_t kept = std::min(count, kOodDataSize - 2);
    memcpy(message.data + 2, bytes, kept);
    message.data_len = static_cast<uint8_t>(kept + 2);
    Z3LOG(2, "OOD-INCOMING MSG: shortaddr(%04x), channel(%d), opcode(%02x)\n", short_addr, message.channel,
          message.opcode);

    LogicDevice device;
    if (int32_t found = FindSender(short_addr, device); found != kZ3Ok)
        return found;
    TmOodMsgFn hook = kTM_LookupOodMsg(device.strPtype);
    if (hook == nullptr)
        return kZ3ErrNoHandler;
    AttrBatch  batch = kZSS_NewBatch(short_addr);
    OodMessage reply;
    // A hook that asks for a reply without filling one gets an empty ack.
    reply.data_len = 0;
    int32_t ret    = hook(&device, &batch, &message, &reply);
    // Only kZ3SendPrivateReply produces an ack. Any other hook result, including 0, is returned as
    // is.
    if (ret != kZ3SendPrivateReply)
        return ret;
    const size_t reply_len = std::min<size_t>(reply.data_len, kOodDataSize);
    return kZSS_OodAck(short_addr, kOodAnyId, message.channel, message.opcode,
                       std::span<const uint8_t>(reply.data, reply_len), last);
}

int32_t kZSS_HandleTtsPackage(std::string_view payload)
{
    PayloadReader reader(payload);
    uint16_t      short_addr = 0;
    uint8_t       bytes[kArrayBytesMax];
    size_t        count = 0;
    reader.U16(short_addr);
    reader.Bytes(bytes, sizeof bytes, count);
    if (!reader.ok())
        return FormatError(reader);
    if (!IsDeviceShort(short_addr))
        return kZ3ErrInvalidArg;
    kZ3IgnoreResult(kZSS_TouchListed(short_addr));
    // An empty array is accepted and does nothing beyond touching the listed device.
    if (count == 0)
        return kZ3Ok;
    TtsMessage message;
    if (int32_t ret = kZSS_ReadTtsPackage(std::span<const uint8_t>(bytes, count), message); ret != kZ3Ok)
    {
        Z3LOG(9, "TTS package from %04x dropped!!\r\n", short_addr);
        return ret;
    }
    Z3LOG(2, "TTS[]: length(%d), seq(%04x), channel(%02x), opcode(%04x), value(%02x)\n", message.length,
          message.sequence, message.channel, message.opcode, message.payload_len > 0 ? message.payload[0] : 0);
    // The next outgoing package continues from the device's sequence number. This happens before
    // the sender lookup, so a package from an unknown short address still moves it on.
    kZSS_SetTtsSequence(static_cast<uint16_t>(message.sequence + 1));

    LogicDevice device;
    if (int32_t found = FindSender(short_addr, device); found != kZ3Ok)
        return found;
    TmTtsMsgFn hook = kTM_LookupTTSMsg(device.strPtype);
    if (hook == nullptr)
        return kZ3ErrNoHandler;
    AttrBatch batch = kZSS_NewBatch(short_addr);
    // The hook gets a zeroed scratch area of kTtsWorkSize bytes on each call.
    uint8_t   work[kTtsWorkSize] = {};
    return hook(&device, &batch, &message, work);
}

// ---- debug mirror ----

void kZSS_SetDebugMirror(ZssDebugMirrorFn fn) { gPriv.mirror.store(fn); }

void kZSS_DebugMirror(const char *text)
{
    ZssDebugMirrorFn fn = gPriv.mirror.load();
    // A null text is passed on, or logged, as an empty string. Without a hook the text is only
    // logged and dropped.
    if (fn == nullptr)
    {
        Z3LOG(1, "debug mirror not installed: dropped %s\r\n", text != nullptr ? text : "");
        return;
    }
    fn(text != nullptr ? text : "");
}

void kZSS_PrivateClusterReset()
{
    // The sequence restarts at 0 and the mirror hook is cleared, so kZSS_DebugMirror only logs
    // until a new hook is set.
    gPriv.tts_sequence.store(0);
    gPriv.mirror.store(nullptr);
}
