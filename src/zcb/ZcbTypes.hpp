// Record types shared by the coprocessor link and the modules above it: attribute
// values as the gateway holds them, and the reply state of a CCU request that waits
// for device confirmations. They live on the lowest floor that needs them, so the
// message driver does not depend on the Zigbee procedures that also use them.
#pragma once

#include <cstddef>
#include <cstdint>

#include <cjson/cJSON.h>

// Manufacturer code of the batches the gateway builds itself.
constexpr uint16_t kZorvaMfgCode = 0x1286;

// One attribute value.
struct AttrRecord
{
    uint8_t  ep;
    uint16_t cluster_id;
    uint16_t attribute_id;
    uint8_t  status;    // from read answers only; 0 otherwise
    uint8_t  type;      // ZCL data type
    uint8_t  value[64]; // most significant byte first
};

// Up to 16 values from one source device.
struct AttrBatch
{
    uint16_t   short_addr;
    uint8_t    direction; // 1: from the server side, and the gateway's own confirmations
    uint16_t   mfg_code;
    AttrRecord entries[16];
    uint8_t    entry_count;
};

constexpr size_t kPendingReplyEntries = 32;

struct PendingReplyEntry
{
    int32_t    wait_ms; // how long to wait for the answer, from the moment the reply is pushed
    uint8_t    seq;     // 255 once finished
    AttrRecord attr;    // the value the command sets, fed back when the device confirms it
};

// A CCU (or debugger) request whose reply waits for device confirmations. The driver
// takes a copy (kZZcbDri_ReplyPush); `reply` stays owned by the caller's record. The
// reply goes back where the request came from (`source`, as in the thing message).
struct PendingReply
{
    uint16_t          short_addr;
    uint8_t           entry_count;
    int32_t           result; // 0, or an error code set by the producer or by the driver
    PendingReplyEntry entries[kPendingReplyEntries];
    cJSON            *reply;
    int32_t           source; // where the reply goes: 0 the CCU, 1 the debugger, 2 both
};
