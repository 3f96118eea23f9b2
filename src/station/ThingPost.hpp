// The post primitive: one thing message built into an envelope and sent, to the CCU
// and, as a copy, to the debugger. Every post of the gateway ends here, at once or
// when the delayed list lets it leave.
#pragma once

#include <cstdint>
#include <initializer_list>

#include <cjson/cJSON.h>

#include "runtime/Result.hpp"

// Where post now sends its second copy (the debug transport); 0 and nothing sent
// while none is installed.
using DebugSendFn = int32_t (*)(const char *json);
void kZ3GWSS_SetDebugSender(DebugSendFn send);
// Sends a JSON text on the debug channel (replies to the debugger): the sender's
// result; -200 no text; empty (nothing sent) while no sender is installed.
Z3SendResult kZ3GWSS_SendToDebugger(const char *json);

// Builds the envelope (next msgId, "1.0", a copy of params, the time, the method),
// sends it to the CCU and then to the debugger. The result is the CCU send's (0, -100
// no channel, 152 refused, ...); the debugger's copy does not change it, its failures
// are only logged. -200 a missing (null) argument; -201 an empty text; -3 no memory.
int32_t kZ3GWSS_PostNow(const char *topic, const char *productCode, const char *deviceCode, const cJSON *params,
                        const char *method);

// -200 when a text is missing, else `empty_code` when one is empty, else 0.
int32_t kZ3GWSS_CheckTexts(std::initializer_list<const char *> texts, int32_t empty_code);

// No debug sender (tests start clean).
void kZ3GWSS_PostReset();
