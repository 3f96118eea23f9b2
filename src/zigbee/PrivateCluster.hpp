// Private cluster: the product family's two exchanges beside standard ZCL.
//
// OOD commands: short opcode-addressed messages, both ways.
//   down "<zvsper-dOodCmdReq>"  short:id:channel:opcode:data
//   up   "<zvsper-uOodCmdReq>"  short:id:channel:opcode:data:last   -> slot 3 of the model,
//                                which may ask for "<zvsper-dOodCmdAck>" (result 4)
// TTS packages: framed, checksummed byte packages, both ways, in a byte-array field:
//
//   44 55 | n+6 | 10 | seq hi seq lo | channel | opcode hi opcode lo | data (n) | crc hi crc lo
//                 |<------------ CRC-16/CCITT-FALSE over these ------------->|
//
// One package sequence counter serves the whole process: each package sent takes the
// next number; each package received sets it to the received number + 1.
//
// Everything a device sends is read through bounded readers: OOD data keeps the
// count it arrived with and how many bytes actually came (models read through
// kTM_OodData, never past either); a TTS package is taken only when its length byte
// agrees with its bytes and its CRC holds (otherwise it is dropped with a log).
//
// Results: 0; -3; -201 malformed input; -900 (or the lookup's error) device unknown to
// the device manager and to the joining list; -906 fields missing; -907 no room in the
// PendingReply; -908 the product type has no private hook; -909 the device refused
// (non-zero status in its answer); -999 an answer for another opcode or record; or the
// driver's error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "zcb/ZcbTypes.hpp"

constexpr size_t   kOodDataSize        = 128;
constexpr size_t   kTtsPayloadMax      = 255 - 6;
constexpr size_t   kTtsWorkSize        = 393;
constexpr uint32_t kOodAnyId           = 0xFFFFFFFF;
constexpr uint16_t kPrivateCluster     = 0xFCC0;
constexpr uint16_t kPrivateAttrNoDisturb      = 0x100C;
constexpr uint8_t  kOodOpcodeStatus    = 0x00;
constexpr uint8_t  kOodOpcodeNoDisturb = 0xFE;
constexpr uint8_t  kOodOpcodeRefresh   = 0xCD;
constexpr uint8_t  kOodOpcodeJoinNotice = 0xFF;

// An OOD message. Incoming: `data` is the frame's byte array decoded whole (its two
// count bytes, most significant first, then the message bytes) and `data_len` the
// bytes of `data` that arrived. Reply: `data` holds the message bytes alone and
// `data_len` their number (the acknowledgement's encoding adds the count).
struct OodMessage
{
    uint32_t ood_id   = 0xFFFFFFFF;
    uint8_t  channel  = 0xFF;
    uint8_t  opcode   = 0xFF;
    uint8_t  data_len = 0;
    uint8_t  data[kOodDataSize];

    OodMessage();
};

// A TTS package as the models read it (checked before they see it).
struct TtsMessage
{
    uint8_t  length   = 0; // the package's length byte: payload length + 6
    uint16_t sequence = 0;
    uint8_t  channel  = 0; // the endpoint, to the models
    uint16_t opcode   = 0;
    uint8_t  payload_len = 0;
    uint8_t  payload[kTtsPayloadMax] = {};
};

// The message bytes of an incoming OOD message: those the count announces, cut to
// those that arrived.
std::span<const uint8_t> kTM_OodData(const OodMessage &message);

// ---- TTS packages ----

uint16_t kZSS_Crc16CcittFalse(std::span<const uint8_t> bytes);
// The package bytes, or empty when the data is longer than 249 bytes.
std::vector<uint8_t> kZSS_BuildTtsPackage(uint16_t sequence, uint8_t channel, uint16_t opcode,
                                          std::span<const uint8_t> data);
// Reads a package: header 44 55 and 10, a length byte that agrees with the bytes
// (exactly n + 11 of them), and a CRC that holds. 0, or -201 (nothing written).
int32_t kZSS_ReadTtsPackage(std::span<const uint8_t> bytes, TtsMessage &out);
// The package sequence counter: the number the next package takes, and setting it.
uint16_t kZSS_TtsSequence();
void     kZSS_SetTtsSequence(uint16_t next);
// The next package for a device with the next sequence number, as a frame ready to
// queue; the interview builds its query with it under its list lock and sends later.
// 0, -201 data too long or the frame does not fit.
int32_t kZSS_BuildTtsFrame(uint16_t short_addr, uint8_t channel, uint16_t opcode, std::span<const uint8_t> data,
                           std::string &frame, uint8_t &seq);
// Sends a package with the next sequence number ("<zvsper-dTTSPackage>", no answer
// buffer; wait_ms only places it in the queue). 0, -201, or the driver's error.
int32_t kZSS_TtsSend(uint16_t short_addr, uint8_t channel, uint16_t opcode, std::span<const uint8_t> data,
                     int32_t wait_ms);

// ---- OOD requests ----

// "<zvsper-dOodCmdReq>". `seq` (may be null) receives the sequence number. With an
// answer buffer (384 characters) and wait_ms > 0 waits for the answer (async only
// registers it for a PendingReply entry). The driver's result.
int32_t kZSS_OodCmd(uint16_t short_addr, uint32_t id, uint8_t channel, uint8_t opcode, std::span<const uint8_t> data,
                    uint8_t *seq, char *answer, int32_t wait_ms, bool async);
// kZSS_OodCmd, waiting for the answer, for data whose bytes from `secret_from` on are a
// secret (a password): the driver's log shows them as '*'. The same results.
int32_t kZSS_OodCmdMasked(uint16_t short_addr, uint32_t id, uint8_t channel, uint8_t opcode,
                          std::span<const uint8_t> data, size_t secret_from, char *answer, int32_t wait_ms);
// "<zvsper-dOodCmdAck>", queued without waiting.
int32_t kZSS_OodAck(uint16_t short_addr, uint32_t id, uint8_t channel, uint8_t opcode, std::span<const uint8_t> data,
                    uint8_t last);
// Sets the no-disturb flag (opcode 0xFE, one byte: 1 for any non-zero value). Waiting:
// the answer's first data byte must be 0 (-909), and with a record given the value is
// appended to it as 0xFCC0/0x100C on endpoint 1 (-999 for an answer to another
// opcode or a record of another device). Deferred (async with a PendingReply): one
// expected confirmation. Otherwise fire-and-forget.
int32_t kZSS_OodSetFlag(uint16_t short_addr, uint8_t value, int32_t wait_ms, bool async, AttrBatch *record,
                        PendingReply *pending);
// The status query (opcode 0x00, one byte 0), waiting up to wait_ms. The answer's data
// field decoded whole (its count first) goes to `out`, at most `capacity` bytes;
// `got` receives how many. 0; -909 refused, or no data byte; -906; the driver's error.
int32_t kZSS_OodGet(uint16_t short_addr, uint8_t *out, size_t capacity, size_t *got, int32_t wait_ms);

// ---- incoming (payload as received; routed by the standard support's dispatcher) ----

int32_t kZSS_HandleOodCmdReq(std::string_view payload);
int32_t kZSS_HandleTtsPackage(std::string_view payload);

// ---- the debug service's mirror ----

// Where the incoming private-cluster frames (and a few answers) are shown to the debug
// service as "tag{payload}". Until its module installs one, the text is only logged.
using ZssDebugMirrorFn = void (*)(const char *text);
void kZSS_SetDebugMirror(ZssDebugMirrorFn fn);
void kZSS_DebugMirror(const char *text);

// Returns the module to its fresh state (counter 0, no mirror).
void kZSS_PrivateClusterReset();
