// The intake: received envelope texts become queued thing messages for the request
// handler. Shared by the CCU receive path and the debugger's.
//
// The incoming queue holds at most 128 messages from the CCU and, in a share of their
// own, at most 32 from the debugger, so that neither peer can crowd the other out.
// The consumer takes from the two in turn while both have messages. The intake never
// waits: when a message's share is full it is dropped and logged, so a flood from a
// peer cannot stall the receive thread that calls it.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "ccu/Envelope.hpp"

constexpr int32_t kIncomingQueueCapacity = 128; // CCU messages (and those of source 2)
constexpr int32_t kDebuggerQueueShare    = 32;  // debugger messages

// Parses an envelope and queues it (at the tail of its source's share). A request
// whose header is readable but whose other members have the wrong type is queued
// marked malformed, to be answered 202.
//   0; -200 no text; -302 not JSON, JSON null or a member of the wrong type; -301 no
//   "info" or no "payload"; -3 no memory; -901 the share is full (message dropped).
int32_t kZ3CCUS_Intake(const char *json, int32_t source);
int32_t kZ3CCUS_Intake(std::string_view json, int32_t source);
// A wire message "<topic>|<json>": the text after the first "|" goes to the intake.
// -302 (dropped) when there is no "|".
int32_t kZ3CCUS_IntakeWire(std::string_view wire, int32_t source);

// The consumer side (the request handler): the oldest message of a share, the shares
// taking turns; -900 when both are empty.
int32_t kZ3CCUS_PopThingMessage(ThingMessage &out);
// Messages waiting, in both shares.
int32_t kZ3CCUS_IncomingCount();
// Called after every message queued (the consumer wakes its worker there), on the
// producer's thread and outside the queue's lock. A call already under way may finish
// after the hook was replaced: what it uses must outlive that.
void kZ3CCUS_SetIncomingWake(std::function<void()> wake);
// Messages dropped because their share was full, since the last reset.
uint64_t kZ3CCUS_IntakeDropped();

// Empties both shares, forgets the wake hook and the drop count.
void kZ3CCUS_IntakeReset();
