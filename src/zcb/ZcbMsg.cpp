// Frame codec: see ZcbMsg.hpp.
#include "zcb/ZcbMsg.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "runtime/Log.hpp"

const ZcbCatalogueRow kZcbCatalogue[kZcbCatalogueRows] = {
    {0, "<zvsper-dLinkAck>"},
    {1, "<zvsper-uLinkAck>"},
    {2, "<zvsper-dNetworkUpReq>"},
    {3, "<zvsper-uNetworkUpAck>"},
    {4, "<zvsper-dNetworkDownReq>"},
    {5, "<zvsper-uNetworkDownAck>"},
    {6, "<zvsper-dPermitJoinOnReq>"},
    {7, "<zvsper-uPermitJoinOnAck>"},
    {8, "<zvsper-dPermitJoinOffReq>"},
    {9, "<zvsper-uPermitJoinOffAck>"},
    {10, "<zvsper-dLocalInfoReq>"},
    {11, "<zvsper-uLocalInfoAck>"},
    {12, "<zvsper-dLocalInfoV2Req>"},
    {13, "<zvsper-uLocalInfoV2Ack>"},
    {14, "<zvsper-dLeaveReq>"},
    {15, "<zvsper-uLeaveAck>"},
    {16, "<zvsper-dClusterCmdReq>"},
    {17, "<zvsper-uClusterCmdAck>"},
    {18, "<zvsper-dReadAttrReq>"},
    {19, "<zvsper-uReadAttrAck>"},
    {20, "<zvsper-dWriteAttrReq>"},
    {21, "<zvsper-uWriteAttrAck>"},
    {22, "<zvsper-dOodCmdReq>"},
    {23, "<zvsper-uOodCmdAck>"},
    {24, "<zvsper-uOodCmdReq>"},
    {25, "<zvsper-dOodCmdAck>"},
    {26, "<zvsper-dTTSPackage>"},
    {27, "<zvsper-uTTSPackage>"},
    {28, "<zvsper-dChildRecordReq>"},
    {29, "<zvsper-uChildRecordAck>"},
    {30, "<zvsper-dGroupsAddReq>"},
    {31, "<zvsper-uGroupsAddAck>"},
    {32, "<zvsper-dGroupsRemoveReq>"},
    {33, "<zvsper-uGroupsRemoveAck>"},
    {34, "<zvsper-dSceneAddReq>"},
    {35, "<zvsper-uSceneAddAck>"},
    {36, "<zvsper-dSceneRemoveReq>"},
    {37, "<zvsper-uSceneRemoveAck>"},
    {38, "<zvsper-dSceneRecallReq>"},
    {39, "<zvsper-dOtaNotifyReq>"},
    {40, "<zvsper-uOtaNotifyAck>"},
    {41, "<zvsper-uOtaStartNotify>"},
    {42, "<zvsper-uOtaBlockReq>"},
    {43, "<zvsper-dOtaBlockAck>"},
    {44, "<zvsper-uOtaCompletedNotify>"},
    {45, "<zvsper-dBindReq>"},
    {46, "<zvsper-uBindAck>"},
    {47, "<zvsper-dUnBindReq>"},
    {48, "<zvsper-uUnBindAck>"},
    {49, "<zvsper-dActiveEpsReq>"},
    {50, "<zvsper-uActiveEpsAck>"},
    {51, "<zvsper-dSimpleDespReq>"},
    {52, "<zvsper-uSimpleDespAck>"},
    {53, "<zvsper-dMatchDespReq>"},
    {54, "<zvsper-uMatchDespAck>"},
    {55, "<zvsper-dNodeDespReq>"},
    {56, "<zvsper-uNodeDespAck>"},
    {57, "<zvsper-dIeeeAddrReq>"},
    {58, "<zvsper-uIeeeAddrAck>"},
    {59, "<zvsper-dIpAddrReq>"},
    {60, "<zvsper-uIpAddrAck>"},
    {61, "<zvsper-uJoinedNotify>"},
    {62, "<zvsper-uDevAnnounceNotify>"},
    {63, "<zvsper-uLeavedNotify>"},
    {64, "<zvsper-uClusterCmdNotify>"},
    {65, "<zvsper-uAttrReport>"},
    {66, "<zvsper-uNwkStatusNotify>"},
    {67, "<zvsper-dG1SetReq>"},
    {68, "<zvsper-uG1SetAck>"},
    {69, "<zvsper-dZCSetReq>"},
    {70, "<zvsper-uZCSetAck>"},
    {71, "<zvsper-dMFGCodeSetReq>"},
    {72, "<zvsper-uMFGCodeSetAck>"},
    {77, "<HexMsg>"},
};

namespace {

struct CodecState
{
    std::atomic<uint8_t>       next_seq{0};
    std::atomic<ZcbDispatchFn> dispatch{nullptr};
    std::atomic<void *>        context{nullptr};
};

CodecState gCodec;

void Append(ZcbFrameBuf &buf, std::string_view piece)
{
    if (buf.overflow || buf.text.size() + piece.size() > buf.capacity)
    {
        buf.overflow = true;
        return;
    }
    buf.text.append(piece);
}

template <typename... Args> void AppendF(ZcbFrameBuf &buf, const char *fmt, Args... args)
{
    char piece[32];
    int  n = snprintf(piece, sizeof(piece), fmt, args...);
    Append(buf, std::string_view(piece, n < 0 ? 0 : static_cast<size_t>(n)));
}

void Separator(ZcbFrameBuf &buf, bool separator)
{
    if (separator)
        Append(buf, ":");
}

// Hex digits of a received frame's sequence and CRC fields; other characters read as 0,
// so a mangled field makes the CRC comparison fail rather than the parse.
uint64_t HexValue(std::string_view text)
{
    uint64_t value = 0;
    for (char c : text)
    {
        int digit = 0;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        value = (value << 4) | static_cast<uint64_t>(digit);
    }
    return value;
}

bool EndsFrame(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '}' || c == '\0'; }

void Reject(const ZcbDecodeOutput &out, ZcbReject kind, std::string_view piece, uint16_t received = 0,
            uint16_t computed = 0)
{
    if (out.rejected != nullptr)
        out.rejected(ZcbRejected{kind, piece, received, computed}, out.context);
}

// Checks one complete frame (text up to, not including, its closing brace) and hands
// it on. The frame's answer, 0 when rejected.
int DecodeFrame(std::string_view frame, const ZcbDecodeOutput &out)
{
    size_t open = frame.find(">{");
    if (open == std::string_view::npos)
    {
        Reject(out, ZcbReject::kNoBrace, frame);
        return 0;
    }
    std::string_view tag = frame.substr(0, open + 1);
    // Only a whole catalogue tag is accepted: a broken frame head glued before a good
    // one ("<zvsper-u<zvsper-uLinkAck>{...}") loses both.
    uint32_t id = tag.size() < kZcbTagSize ? kZZcbMsg_IdOf(tag) : kZcbMsg_Invalid;
    if (id == kZcbMsg_Invalid)
    {
        Reject(out, ZcbReject::kUnknownTag, frame);
        return 0;
    }

    std::string_view payload = frame.substr(open + 2);
    size_t           k       = payload.size();
    if (k == 0)
    {
        Reject(out, ZcbReject::kEmptyPayload, frame);
        return 0;
    }
    uint16_t seq      = 0;
    uint16_t received = 0;
    if (k >= 7)
    {
        seq      = static_cast<uint16_t>(HexValue(payload.substr(k - 7, 2)));
        received = static_cast<uint16_t>(HexValue(payload.substr(k - 4, 4)));
    }
    uint16_t computed = 0;
    if (k >= 5)
        computed = kUtilsCrc16Modbus(reinterpret_cast<const uint8_t *>(payload.data()), k - 4);
    if (received != computed)
    {
        Reject(out, ZcbReject::kBadCrc, frame, received, computed);
        return 0;
    }
    if (k >= kZcbPayloadSize)
    {
        Reject(out, ZcbReject::kPayloadTooLong, frame);
        return 0;
    }

    ZcbIncomingMsg msg;
    msg.msg_id = id;
    memcpy(msg.payload, payload.data(), k);
    msg.payload[k] = '\0';
    msg.seq        = seq;
    msg.crc        = received;
    return out.frame != nullptr ? out.frame(msg, out.context) : 0;
}

// ---- the named parser's logging and dispatch ----

int ParseFrame(const ZcbIncomingMsg &msg, void *)
{
    Z3LOG(5, "--MSG length (%d)------\r\n", static_cast<int>(strlen(kZZcbMsg_TagOf(msg.msg_id)) + strlen(msg.payload) + 2));
    Z3LOG(6, "MSG-INCOMING: key(%s), payload(%s)\r\n", kZZcbMsg_TagOf(msg.msg_id), msg.payload);
    ZcbDispatchFn dispatch = gCodec.dispatch.load();
    if (dispatch == nullptr)
        return msg.msg_id == kZcbMsg_uLinkAck ? 0 : 1;
    return dispatch(msg, gCodec.context.load()) != 0 ? 1 : 0;
}

void ParseRejected(const ZcbRejected &piece, void *)
{
    switch (piece.kind)
    {
    case ZcbReject::kTooLong:
        Z3LOG(9, "this message is too long!\r\n");
        return;
    case ZcbReject::kUnterminated:
        return;
    default:
        break;
    }
    // A complete frame: its length counts the closing brace.
    Z3LOG(5, "--MSG length (%d)------\r\n", static_cast<int>(piece.piece.size() + 1));
    if (piece.kind == ZcbReject::kBadCrc)
        Z3LOG(9, "crc16 incorrect(%04x:%04x)\r\n", piece.received_crc, piece.computed_crc);
    else if (piece.kind == ZcbReject::kPayloadTooLong)
        Z3LOG(9, "payload too long(%d), frame dropped\r\n",
              static_cast<int>(piece.piece.size() - piece.piece.find(">{") - 2));
}

} // namespace

const char *kZZcbMsg_TagOf(uint32_t id)
{
    for (const ZcbCatalogueRow &row : kZcbCatalogue)
    {
        if (row.id == id)
            return row.tag;
    }
    return "null";
}

uint32_t kZZcbMsg_IdOf(std::string_view tag)
{
    for (const ZcbCatalogueRow &row : kZcbCatalogue)
    {
        if (tag == row.tag)
            return row.id;
    }
    return kZcbMsg_Invalid;
}

uint32_t kZZcbMsg_IdOfFrame(std::string_view frame)
{
    size_t close = frame.find('>');
    if (close == std::string_view::npos)
        return kZcbMsg_Invalid;
    return kZZcbMsg_IdOf(frame.substr(0, close + 1));
}

bool kZZcbMsg_IsAnswer(uint32_t id)
{
    if (id == kZcbMsg_uLinkAck)
        return false;
    std::string_view tag = kZZcbMsg_TagOf(id);
    return tag.starts_with("<zvsper-u") && tag.ends_with("Ack>");
}

uint32_t kZZcbMsg_AnswerOf(uint32_t request_id)
{
    std::string_view tag = kZZcbMsg_TagOf(request_id);
    if (!tag.starts_with("<zvsper-d") || request_id >= kZcbMsg_Invalid)
        return kZcbMsg_Invalid;
    return kZZcbMsg_IsAnswer(request_id + 1) ? request_id + 1 : kZcbMsg_Invalid;
}

int32_t kZZcbMsg_Begin(uint32_t id, ZcbFrameBuf &buf)
{
    if (id == kZcbMsg_Invalid)
        return -201;
    buf.text.clear();
    buf.overflow = false;
    Append(buf, kZZcbMsg_TagOf(id));
    Append(buf, "{");
    return 0;
}

int32_t kZZcbMsg_PutU8(ZcbFrameBuf &buf, uint8_t value, bool separator)
{
    AppendF(buf, "%02x", value);
    Separator(buf, separator);
    return 0;
}

int32_t kZZcbMsg_PutU16(ZcbFrameBuf &buf, uint16_t value, bool separator)
{
    AppendF(buf, "%04x", value);
    Separator(buf, separator);
    return 0;
}

int32_t kZZcbMsg_PutU32(ZcbFrameBuf &buf, uint32_t value, bool separator)
{
    AppendF(buf, "%08" PRIx32, value);
    Separator(buf, separator);
    return 0;
}

int32_t kZZcbMsg_PutU64(ZcbFrameBuf &buf, uint64_t value, bool separator)
{
    AppendF(buf, "%016llX", static_cast<unsigned long long>(value));
    Separator(buf, separator);
    return 0;
}

int32_t kZZcbMsg_PutDec(ZcbFrameBuf &buf, int32_t value, bool separator)
{
    AppendF(buf, "%d", value);
    Separator(buf, separator);
    return 0;
}

int32_t kZZcbMsg_PutText(ZcbFrameBuf &buf, std::string_view text, bool separator)
{
    Append(buf, text);
    Separator(buf, separator);
    return 0;
}

int32_t kZZcbMsg_PutBytes(ZcbFrameBuf &buf, const uint8_t *bytes, uint16_t count, bool separator)
{
    if (bytes == nullptr)
        count = 0;
    AppendF(buf, "%04x", count);
    for (uint16_t i = 0; i < count; ++i)
        AppendF(buf, "%02x", bytes[i]);
    Separator(buf, separator);
    return 0;
}

int32_t kZZcbMsg_PutU16Array(ZcbFrameBuf &buf, const uint16_t *values, uint16_t count, bool separator)
{
    if (values == nullptr)
        count = 0;
    AppendF(buf, "%04x", count);
    for (uint16_t i = 0; i < count; ++i)
        AppendF(buf, "%04x", values[i]);
    Separator(buf, separator);
    return 0;
}

int32_t kZZcbMsg_PutU32Array(ZcbFrameBuf &buf, const uint32_t *values, uint16_t count, bool separator)
{
    if (values == nullptr)
        count = 0;
    AppendF(buf, "%04x", count);
    for (uint16_t i = 0; i < count; ++i)
        AppendF(buf, "%08" PRIx32, values[i]);
    Separator(buf, separator);
    return 0;
}

int32_t kZZcbMsg_Finish(uint32_t id, ZcbFrameBuf &buf, uint8_t *seq_slot)
{
    // Sequence "SS:" (3) + CRC (4) + brace (1) must fit, or the frame is refused whole;
    // nothing half-built is left behind for a caller that ignores the result.
    const size_t tail = (seq_slot != nullptr ? 3 : 0) + 5;
    if (buf.overflow || buf.text.size() + tail > buf.capacity)
    {
        Z3LOG(9, "frame does not fit its buffer(%zu), refused\r\n", buf.capacity);
        buf.overflow = true;
        buf.text.clear();
        return -201;
    }
    const char *tag = kZZcbMsg_TagOf(id);
    size_t      len = strlen(tag);
    if (buf.text.size() <= len || buf.text.compare(0, len, tag) != 0)
        return -303;
    if (seq_slot != nullptr)
    {
        if (*seq_slot == kZcbNoSeq)
            *seq_slot = kZZcbMsg_NextSeq();
        AppendF(buf, "%02x:", *seq_slot);
    }
    uint16_t crc = kUtilsCrc16Modbus(reinterpret_cast<const uint8_t *>(buf.text.data()) + len + 1,
                                     buf.text.size() - len - 1);
    AppendF(buf, "%04x}", crc);
    return 0;
}

uint8_t kZZcbMsg_NextSeq()
{
    uint8_t current = gCodec.next_seq.load();
    uint8_t next;
    do
    {
        next = static_cast<uint8_t>(current + 1);
        if (next == kZcbNoSeq)
            next = 0;
    } while (!gCodec.next_seq.compare_exchange_weak(current, next));
    return current;
}

void kZZcbMsg_ResetSeq(uint8_t next) { gCodec.next_seq.store(next == kZcbNoSeq ? 0 : next); }

void kZZcbMsg_SetDispatch(ZcbDispatchFn fn, void *context)
{
    gCodec.context.store(context);
    gCodec.dispatch.store(fn);
}

void kZZcbMsg_Reset()
{
    kZZcbMsg_SetDispatch(nullptr, nullptr);
    kZZcbMsg_ResetSeq(0);
}

const char *kZZcbMsg_RejectName(ZcbReject kind)
{
    switch (kind)
    {
    case ZcbReject::kTooLong:
        return "too long";
    case ZcbReject::kUnterminated:
        return "unterminated";
    case ZcbReject::kNoBrace:
        return "no payload brace";
    case ZcbReject::kUnknownTag:
        return "unknown tag";
    case ZcbReject::kEmptyPayload:
        return "empty payload";
    case ZcbReject::kBadCrc:
        return "bad CRC";
    case ZcbReject::kPayloadTooLong:
        return "payload too long";
    }
    return "unknown";
}

int32_t kZZcbMsg_Decode(std::string_view text, const ZcbDecodeOutput &out)
{
    constexpr std::string_view kStart = "<zvsper";
    constexpr size_t           kLimit = kZcbMaxFrame + 1;

    size_t nul = text.find('\0');
    if (nul != std::string_view::npos)
        text = text.substr(0, nul);

    int32_t dispatched = 0;
    size_t  pos        = 0;
    while (pos < text.size())
    {
        size_t start = text.find(kStart, pos);
        if (start == std::string_view::npos)
            break;
        size_t end = start;
        while (end < text.size() && end - start < kLimit && !EndsFrame(text[end]))
            ++end;
        if (end - start >= kLimit)
        {
            Reject(out, ZcbReject::kTooLong, text.substr(start, kLimit));
            pos = start + kLimit;
            continue;
        }
        if (end >= text.size() || text[end] != '}')
        {
            Reject(out, ZcbReject::kUnterminated, text.substr(start, end - start));
            pos = end + 1; // a frame split across bursts is lost
            continue;
        }
        dispatched += DecodeFrame(text.substr(start, end - start), out);
        pos = end + 1;
    }
    return dispatched;
}

int32_t kZZcbMsg_Parse(const char *text)
{
    if (text == nullptr)
        return -200;
    return kZZcbMsg_Parse(std::string_view(text));
}

int32_t kZZcbMsg_Parse(std::string_view text)
{
    return kZZcbMsg_Decode(text, ZcbDecodeOutput{ParseFrame, ParseRejected, nullptr});
}
