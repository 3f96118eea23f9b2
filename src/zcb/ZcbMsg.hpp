// Coprocessor frame codec: the message catalogue, the frame builders and the burst
// decoder. The text utilities that read payload fields live in runtime/TextUtils.hpp.
//
//   <zvsper-dNetworkUpReq>{00:ffff:0:20:01:f8cd}
//   |------- tag --------|{ fields...  :SS:CCCC}
//
// SS is the 8-bit sequence number ("%02x"), CCCC the CRC-16/MODBUS ("%04x") of every
// payload character before it. Builders write into a ZcbFrameBuf, which refuses to
// grow past its capacity: a frame that does not fit is refused whole by
// kZZcbMsg_Finish. The decoder is a pure function of one burst: it hands each good
// frame, and each rejected piece with its kind, to the output given by the caller.
// kZZcbMsg_Parse is the named wrapper that logs and feeds the installed dispatch hook
// (the message driver's, installed by the start-up wiring).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "runtime/TextUtils.hpp"

constexpr size_t   kZcbMaxFrame     = 1023; // longest frame sent or accepted
constexpr size_t   kZcbPayloadSize  = 384;  // incoming payload buffer (383 characters)
constexpr size_t   kZcbTagSize      = 32;
constexpr uint8_t  kZcbNoSeq        = 255;
constexpr uint32_t kZcbCatalogueRows = 74;

// Catalogue identifiers used by name in the code.
enum ZcbMsgId : uint32_t
{
    kZcbMsg_dLinkAck            = 0,
    kZcbMsg_uLinkAck            = 1,
    kZcbMsg_dNetworkUpReq       = 2,
    kZcbMsg_uNetworkUpAck       = 3,
    kZcbMsg_dNetworkDownReq     = 4,
    kZcbMsg_uNetworkDownAck     = 5,
    kZcbMsg_dPermitJoinOnReq    = 6,
    kZcbMsg_uPermitJoinOnAck    = 7,
    kZcbMsg_dPermitJoinOffReq   = 8,
    kZcbMsg_uPermitJoinOffAck   = 9,
    kZcbMsg_dLocalInfoReq       = 10,
    kZcbMsg_uLocalInfoAck       = 11,
    kZcbMsg_dLocalInfoV2Req     = 12,
    kZcbMsg_uLocalInfoV2Ack     = 13,
    kZcbMsg_dLeaveReq           = 14,
    kZcbMsg_uLeaveAck           = 15,
    kZcbMsg_dClusterCmdReq      = 16,
    kZcbMsg_uClusterCmdAck      = 17,
    kZcbMsg_dReadAttrReq        = 18,
    kZcbMsg_uReadAttrAck        = 19,
    kZcbMsg_dWriteAttrReq       = 20,
    kZcbMsg_uWriteAttrAck       = 21,
    kZcbMsg_dOodCmdReq          = 22,
    kZcbMsg_uOodCmdAck          = 23,
    kZcbMsg_uOodCmdReq          = 24,
    kZcbMsg_dOodCmdAck          = 25,
    kZcbMsg_dTTSPackage         = 26,
    kZcbMsg_uTTSPackage         = 27,
    kZcbMsg_uActiveEpsAck       = 50,
    kZcbMsg_uSimpleDespAck      = 52,
    kZcbMsg_uMatchDespAck       = 54,
    kZcbMsg_uNodeDespAck        = 56,
    kZcbMsg_uJoinedNotify       = 61,
    kZcbMsg_uDevAnnounceNotify  = 62,
    kZcbMsg_uLeavedNotify       = 63,
    kZcbMsg_uClusterCmdNotify   = 64,
    kZcbMsg_uAttrReport         = 65,
    kZcbMsg_dG1SetReq           = 67,
    kZcbMsg_uMFGCodeSetAck      = 72,
    kZcbMsg_HexMsg              = 77,
    kZcbMsg_Invalid             = 78,
};

struct ZcbCatalogueRow
{
    uint32_t    id;
    const char *tag;
};
// The 74 rows, in lookup order.
extern const ZcbCatalogueRow kZcbCatalogue[kZcbCatalogueRows];

// One received frame, as handed to the driver's consumers.
struct ZcbIncomingMsg
{
    uint32_t msg_id;
    char     payload[kZcbPayloadSize]; // sequence number and CRC still at its end
    uint16_t seq;
    uint16_t crc;
};

// A frame under construction. Appenders never write past `capacity` characters;
// once something did not fit, `overflow` stays set and kZZcbMsg_Finish refuses it.
struct ZcbFrameBuf
{
    explicit ZcbFrameBuf(size_t cap = kZcbMaxFrame)
        : capacity(cap)
    {
        text.reserve(cap);
    }
    std::string text;
    size_t      capacity;
    bool        overflow = false;
    const char *c_str() const { return text.c_str(); }
};

// ---- catalogue and builders ----

// The tag of an identifier, or "null".
const char *kZZcbMsg_TagOf(uint32_t id);
// The identifier of an exact tag, or kZcbMsg_Invalid.
uint32_t kZZcbMsg_IdOf(std::string_view tag);
// The identifier of the tag a frame text starts with ("<tag>{..."), or kZcbMsg_Invalid.
uint32_t kZZcbMsg_IdOfFrame(std::string_view frame);
// True for the answers: the "u" rows whose name ends in "Ack", the link
// acknowledgement excepted (it answers the link, not a request).
bool kZZcbMsg_IsAnswer(uint32_t id);
// The one answer a request expects: the next catalogue row when it is an answer
// ("<zvsper-dLeaveReq>" 14 is answered by "<zvsper-uLeaveAck>" 15), else
// kZcbMsg_Invalid (any answer may do).
uint32_t kZZcbMsg_AnswerOf(uint32_t request_id);
// Clears the buffer and writes "<tag>{"; -201 for identifier 78.
int32_t kZZcbMsg_Begin(uint32_t id, ZcbFrameBuf &buf);
int32_t kZZcbMsg_PutU8(ZcbFrameBuf &buf, uint8_t value, bool separator);
int32_t kZZcbMsg_PutU16(ZcbFrameBuf &buf, uint16_t value, bool separator);
int32_t kZZcbMsg_PutU32(ZcbFrameBuf &buf, uint32_t value, bool separator);
int32_t kZZcbMsg_PutU64(ZcbFrameBuf &buf, uint64_t value, bool separator);
int32_t kZZcbMsg_PutDec(ZcbFrameBuf &buf, int32_t value, bool separator);
int32_t kZZcbMsg_PutText(ZcbFrameBuf &buf, std::string_view text, bool separator);
int32_t kZZcbMsg_PutBytes(ZcbFrameBuf &buf, const uint8_t *bytes, uint16_t count, bool separator);
int32_t kZZcbMsg_PutU16Array(ZcbFrameBuf &buf, const uint16_t *values, uint16_t count, bool separator);
int32_t kZZcbMsg_PutU32Array(ZcbFrameBuf &buf, const uint32_t *values, uint16_t count, bool separator);
// Checks the tag (-303 otherwise, buffer unchanged); with a sequence slot draws a number
// when it holds 255, stores it back and appends it; appends the CRC and "}". -201 when
// the frame did not fit its buffer: the buffer is then emptied, so no partial frame
// can be sent by mistake.
int32_t kZZcbMsg_Finish(uint32_t id, ZcbFrameBuf &buf, uint8_t *seq_slot);
// The next sequence number: 0 .. 254, then 0 again.
uint8_t kZZcbMsg_NextSeq();
// Sets the counter (tests start from a known number).
void kZZcbMsg_ResetSeq(uint8_t next);

// ---- decoder ----

// Why a piece of a burst was not handed on as a frame.
enum class ZcbReject : uint8_t
{
    kTooLong,        // 1024 characters without an end; scanning resumes after them
    kUnterminated,   // white space, a NUL or the end of the burst before the "}"
    kNoBrace,        // a complete frame without ">{"
    kUnknownTag,     // a tag that is no catalogue row
    kEmptyPayload,   // "<tag>{}"
    kBadCrc,         // the CRC written at the end does not hold
    kPayloadTooLong, // 384 payload characters or more: dropped, never cut (a cut payload
                     // would hand consumers wrong fields)
};
// A short name of the kind, for logs and test messages.
const char *kZZcbMsg_RejectName(ZcbReject kind);

struct ZcbRejected
{
    ZcbReject        kind;
    std::string_view piece;        // the rejected text (a complete frame without its "}")
    uint16_t         received_crc; // kBadCrc only
    uint16_t         computed_crc; // kBadCrc only
};

// Where the decoder's results go. `frame` receives each good frame and answers 1 when it
// counts as dispatched; `rejected` (may be null) each piece that was dropped.
struct ZcbDecodeOutput
{
    int (*frame)(const ZcbIncomingMsg &msg, void *context);
    void (*rejected)(const ZcbRejected &piece, void *context);
    void *context;
};

// Scans one read burst for frames, checks tag and CRC and hands the results to `out`,
// in the order they stand in the burst. Returns the sum of the frame answers. A NUL
// ends the burst. Logs nothing and keeps no state.
//  - a frame runs from "<zvsper" to "}"; white space, a NUL or the end of the burst
//    before the "}" discards it (a frame split across two bursts is lost);
//  - 1024 characters without "}" are too long, scanning resumes after them;
//  - the tag must equal a catalogue tag;
//  - a payload of 384 characters or more is dropped.
int32_t kZZcbMsg_Decode(std::string_view burst, const ZcbDecodeOutput &out);

// ---- parser: the decoder with the driver's dispatch ----

// Receives each good frame; answers 1 when the frame counts as dispatched (link
// acknowledgements do not). Without a hook (nullptr) every good frame but a link
// acknowledgement counts and goes nowhere.
using ZcbDispatchFn = int (*)(const ZcbIncomingMsg &msg, void *context);
void kZZcbMsg_SetDispatch(ZcbDispatchFn fn, void *context);

// Decodes one burst, logs each frame and each rejection as the log readers expect, and
// hands the good frames to the dispatch hook. The number dispatched, -200 for a null
// text.
int32_t kZZcbMsg_Parse(const char *text);
int32_t kZZcbMsg_Parse(std::string_view text);

// Returns the codec to its fresh state: sequence counter 0, no dispatch hook.
void kZZcbMsg_Reset();
