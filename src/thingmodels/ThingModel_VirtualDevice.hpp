// Virtual device ("VirtualDevice"): a wall screen on the LAN, presented to the CCU as a
// device whose relay channels are "PowerSwitch_1" and "PowerSwitch_2". The screen talks
// to the gateway over its own TCP link (screens/ScreenLink.hpp); this file holds the
// model's two slots and the binary frame both sides speak.
//
// Frame (multi-byte fields most significant byte first):
//   0  2  magic 0x44 0x55
//   2  8  MAC: the device's IEEE address (frames about the gateway: 00 00 + link MAC)
//  10  2  control field (the gateway sends 0x0010)
//  12  2  L: bytes after this field, checksum included (5 + argument bytes)
//  14  1  endpoint
//  15  2  opcode
//  17 L-5 arguments
//  12+L 2 CRC-16/CCITT-FALSE over bytes 0 .. 11+L
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "thingmodels/ThingModelTable.hpp"

constexpr uint8_t  kScreenMagic0        = 0x44;
constexpr uint8_t  kScreenMagic1        = 0x55;
constexpr size_t   kScreenHeaderBytes   = 14;  // magic, MAC, control, L
constexpr uint16_t kScreenMinLength     = 5;   // endpoint, opcode, checksum
constexpr size_t   kScreenMinFrameBytes = 20;  // the shortest frame a screen sends
constexpr size_t   kScreenFrameMax      = 512; // longer frames are refused unread
constexpr uint16_t kScreenArgsMax       = kScreenFrameMax - kScreenHeaderBytes - kScreenMinLength;
constexpr uint16_t kScreenControl       = 0x0010;

// Opcodes.
constexpr uint16_t kScreenOpState       = 0x0000; // screen: relay state; gateway: state query
constexpr uint16_t kScreenOpStateAlt    = 0x000A; // screen: relay state
constexpr uint16_t kScreenOpIdentity    = 0x000B; // both ways: identity request and answer
constexpr uint16_t kScreenOpRelayOn     = 0x0100;
constexpr uint16_t kScreenOpRelayOff    = 0x0101;
constexpr uint16_t kScreenOpSnapshot    = 0x0106;
constexpr uint16_t kScreenOpJoin        = 0x0107;
constexpr uint16_t kScreenOpRemove      = 0x010D;

struct ScreenFrame
{
    uint64_t             mac      = 0;
    uint16_t             control  = kScreenControl;
    uint8_t              endpoint = 0;
    uint16_t             opcode   = 0;
    std::vector<uint8_t> args;
};

// CRC-16/CCITT-FALSE, the checksum of the TTS packages too.
uint16_t kTM_ScreenCrc(std::span<const uint8_t> bytes);
// The frame's bytes (L = 5 + argument bytes). -201 when the arguments exceed
// kScreenArgsMax.
int32_t kTM_ScreenEncode(const ScreenFrame &frame, std::vector<uint8_t> &out);

// Why bytes were passed over.
struct ScreenParseCounts
{
    uint64_t frames    = 0;
    uint64_t bad_crc   = 0;
    uint64_t too_short = 0; // L below 5
    uint64_t oversize  = 0; // a frame longer than kScreenFrameMax
    uint64_t skipped   = 0; // bytes dropped while looking for a magic
};

// Reassembles the frames of one stream: bytes that arrive in pieces are kept (at most
// kScreenFrameMax - 1 of them) until their frame is complete. A bad checksum, an L
// below 5 or an oversize L skips the magic's two bytes and the scan goes on.
class ScreenStream
{
public:
    using FrameFn = std::function<void(const ScreenFrame &)>;

    // Feeds the bytes of one read; every complete frame goes to `on_frame` in order.
    void Feed(std::span<const uint8_t> bytes, const FrameFn &on_frame);
    void Reset() { pending_.clear(); }
    size_t                   Pending() const { return pending_.size(); }
    const ScreenParseCounts &Counts() const { return counts_; }

private:
    std::vector<uint8_t> pending_;
    ScreenParseCounts    counts_;
};

// The identity answer (opcode 0x000B): arguments[0] = n, n entries of 3 bytes whose
// first byte is an endpoint, the version digits at [3n + 2 .. 3n + 4] (low 4 bits each),
// the product id in the last two bytes, after the digits.
struct ScreenIdentity
{
    std::vector<uint8_t> endpoints;
    uint16_t             version    = 0;
    uint16_t             product_id = 0;
};
// 0, or -201 when the arguments are too short for what they announce.
int32_t kTM_ScreenParseIdentity(std::span<const uint8_t> args, ScreenIdentity &out);
// Arguments an opcode needs at least (0 for opcodes without a fixed minimum).
size_t kTM_ScreenMinArgs(uint16_t opcode);

// ---- the link to the screens, installed by the screen link ----

// Sends a frame to every connected screen. The number of screens it went to.
using TmScreenBroadcastFn = int32_t (*)(std::span<const uint8_t> frame);
void kTM_SetScreenBroadcast(TmScreenBroadcastFn fn);
// Builds and sends a frame to every screen: the number of screens reached, -908 with
// no link installed, -201 for arguments too long.
int32_t kTM_ScreenBroadcast(const ScreenFrame &frame);

// ---- the model ----

int32_t kTM_AttrUpdate_VirtualDevice(LogicDevice *device, const AttrRecord *record, SnapshotRef *out);
int32_t kTM_Service_VirtualDevice(LogicDevice *device, const char *method, const cJSON *params, cJSON *replyData,
                                  PendingReply *pending);

constexpr TmModelSlots kTM_VirtualDevice = {kTM_AttrUpdate_VirtualDevice, kTM_Service_VirtualDevice, nullptr,
                                            nullptr, nullptr};
