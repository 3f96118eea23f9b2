// A received thing message: one envelope of the CCU or the debugger in fixed fields,
// as the channels' intake queues it and the request handler, scenes and the debug
// methods read it. Plain data below all of them, so that none needs the channels'
// headers for it.
#pragma once

#include <cstdint>

#include "runtime/Json.hpp"

// Where a message came from, and where its reply goes.
enum ThingMessageSource : int32_t
{
    kSourceCcu      = 0,
    kSourceDebugger = 1,
    kSourceBoth     = 2,
};

// One received envelope in fixed fields. Copies are deep (params included).
struct ThingMessage
{
    char      msgtype[64]     = {};
    char      productCode[16] = {};
    char      deviceCode[24]  = {};
    char      msgId[64]       = {};
    char      version[8]      = {};
    OwnedJson params;           // a copy of payload.params, or none
    int32_t   code            = 0;
    char      method[64]      = {};
    char      time[16]        = {};
    int32_t   is_request      = 1; // 0 when msgtype ends with "_reply"
    int32_t   source          = kSourceCcu;
    // A request whose header was read but whose other members have the wrong JSON type:
    // it carries only its header (no params) and is answered 202 without being routed.
    bool malformed = false;
};
