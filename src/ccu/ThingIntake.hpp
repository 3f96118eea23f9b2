// The intake: received envelope texts become queued thing messages for the request
// handler. Shared by the CCU receive path and the debugger's.
//
// The incoming queue holds at most 128 messages. The intake never waits: when the queue
// is full the message is dropped and logged, so a flood from a peer cannot stall the
// receive thread that calls it.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "ccu/Envelope.hpp"

constexpr int32_t kIncomingQueueCapacity = 128;

// Parses an envelope and queues it (at the tail) with its source.
//   0; -200 no text; -302 not JSON, JSON null or a member of the wrong type; -301 no
//   "info" or no "payload"; -3 no memory; -901 the queue is full (message dropped).
int32_t kZ3CCUS_Intake(const char *json, int32_t source);
int32_t kZ3CCUS_Intake(std::string_view json, int32_t source);
// A wire message "<topic>|<json>": the text after the first "|" goes to the intake.
// -302 (dropped) when there is no "|".
int32_t kZ3CCUS_IntakeWire(std::string_view wire, int32_t source);

// The consumer side (the request handler): -900 when the queue is empty.
int32_t kZ3CCUS_PopThingMessage(ThingMessage &out);
int32_t kZ3CCUS_IncomingCount();
// Called after every message queued (the consumer wakes its worker there), on the
// producer's thread and outside the queue's lock. A call already under way may finish
// after the hook was replaced: what it uses must outlive that.
void kZ3CCUS_SetIncomingWake(std::function<void()> wake);
// Messages dropped because the queue was full, since the last reset.
uint64_t kZ3CCUS_IntakeDropped();

// Empties the queue, forgets the wake hook and the drop count.
void kZ3CCUS_IntakeReset();
