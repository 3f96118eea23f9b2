// Message driver: the only place where coprocessor frames meet threads.
//
// It reads the serial stream in bursts and cuts it into frames, tracks the
// coprocessor's link acknowledgements, writes each frame up to three times until one is
// acknowledged, lets a caller wait for the answer to its request, hands every other
// frame to one consumer, completes deferred CCU replies when device answers arrive, and
// probes a coprocessor that has been silent for three minutes.
//
// Four workers (WorkerRunner), each a one-tick function that never sleeps, paced at
// 2 ms while it has work and blocked while it has none:
//   monitor   gathers a burst one read per tick (a burst ends with a read whose data
//             ends a frame, or 3 empty reads after the last data; a burst cut at its
//             4095-byte limit keeps the frame it cut for the next burst); idle, it
//             waits for the port to turn readable;
//   sender    scans the pending list and writes, in the same tick, every frame whose
//             turn it is as far as the line allows (see below); idle, it sleeps until a
//             frame is queued, a link acknowledgement arrives or is due to be given up,
//             the line is free again, or the probe is due;
//   retrieve  hands one incoming frame per tick to the consumer;
//   access    completes pending replies; it wakes for an answer or a deadline.
// Every wait (answers, link acknowledgements, the probe, reply entries) is a deadline
// on the daemon's clock, so tests run the driver on driven time.
//
// Answer slots, one per sequence number. A request that waits for its answer records
// the answer it expects: the catalogue row after the request when that row is an
// answer ("<zvsper-dLeaveReq>" expects "<zvsper-uLeaveAck>"), otherwise any answer (a
// "u" frame whose name ends in "Ack"). Only that frame completes the slot; link
// acknowledgements, notifications, reports and cluster commands go to the consumer
// whatever their number. An answer also proves that its request arrived, so it stops
// further writes of it. Every way a wait ends frees the slot: the answer, the
// caller's time-out (waiting and asynchronous requests), the time-out of the pending
// reply entry that reads it, or the request running out of writes. An answer that
// comes after its slot was freed is delivered to the consumer like any unsolicited
// frame.
//
// Pacing by the line. A frame's link acknowledgement wait starts when it is written,
// so the sender writes no faster than the serial line carries the bytes (the adapter's
// line rate: 115200 baud 8N1 for a serial device); otherwise a burst of frames would sit
// in the kernel's buffer while their waits run out. A pseudo-terminal has no line: the
// sender then writes every frame whose turn it is at once. Frames leave in scan order.
//
// A frame runs out of writes after three attempts without a link acknowledgement (a
// failed write counts as an attempt); it is then dropped with a log, and whoever
// waits for its answer learns it at once: -2 when the writes went out but were never
// acknowledged, -999 when the last write failed.
#pragma once

#include <cstdint>

#include <cjson/cJSON.h>

#include "zcb/ZcbMsg.hpp"
#include "zcb/ZcbTypes.hpp"

constexpr int32_t  kZcbDriTickMs         = 2;      // pace of every driver worker with work
constexpr int32_t  kZcbDriRetryWaitMs    = 160;    // wait for a link acknowledgement (80 scans)
constexpr uint64_t kZcbDriProbeSilenceMs = 180000; // silence before a link probe (90000 scans)
constexpr uint64_t kZcbDriReadPauseMs    = 1000;   // pause after a failed read
constexpr size_t   kZcbDriAnswerSize     = 384;

// One outgoing frame handed to the driver.
struct ZcbOutFrame
{
    char     frame[kZcbMaxFrame + 1];
    uint8_t  seq;
    int32_t  tries;         // writes left: 3 (kZZcbDri_MsgSend), 1 (posts and the probe)
    int32_t  retry_wait_ms; // how long a write waits for its link acknowledgement
    uint64_t retry_at_ms;   // clock time that wait ends; 0 while no write waits
    int32_t  length;        // bytes to write; 0: the text length
    uint16_t mask_at;       // characters [mask_at, mask_at + mask_len) are secret: the
    uint16_t mask_len;      // log shows '*' in their place (0: nothing secret)
};

using ZcbConsumerFn = void (*)(const ZcbIncomingMsg &msg);

// Stores the consumer (nullptr keeps the installed one), runs kZZcbA_Uart_Init and
// starts the four workers (each only if not running). Returns the adapter's result.
int32_t kZZcbDri_Init(const char *device_path, ZcbConsumerFn consumer, bool open_now);
// Stops the monitor, sender and retrieve workers, closes the port, empties the pending
// list and the incoming queue. The access worker and the pending replies are left
// alone. 0, or -909 when a worker did not stop within 1 s.
int32_t kZZcbDri_Deinit();
// Queues a frame with 3 writes, at the head of the pending list when timeout_ms is not
// 0. With an answer buffer (384 characters), a positive timeout and a real sequence
// number, registers the answer slot before queuing and waits for the answer up to
// timeout/20 steps of 20 ms (at least one); on driven time the wait runs the other
// workers. async only registers the slot (the buffer must still be given, and is not
// written) for a pending reply entry to read, and returns; the slot frees itself after
// timeout_ms. 0; -2 no answer in time (or the frame was never acknowledged); -999 the
// frame could not be written; -200 no frame; -201 frame of 1024 characters or more;
// -907 list full; -3.
int32_t kZZcbDri_MsgSend(const char *frame, uint8_t seq, char *answer, int32_t timeout_ms, bool async);
// kZZcbDri_MsgSend (waiting, not async) for a frame that carries a secret (a password):
// the log line of its write shows '*' for the `mask_len` characters from `mask_at`.
// The same results.
int32_t kZZcbDri_MsgSendMasked(const char *frame, uint8_t seq, char *answer, int32_t timeout_ms, size_t mask_at,
                               size_t mask_len);
// Queues a frame without sequence number, written once. 0; -200; -201; -907; -3.
int32_t kZZcbDri_MsgPost(const char *frame);
// Stores a copy of the pending reply (its reply document duplicated); each entry waits
// wait_ms from now. An entry answered with status 0 feeds its value to the attribute
// update hook; a non-zero status makes the result -304 and feeds nothing; a time-out
// makes it -2. The reply goes out when every entry is finished, its "code" 200 (0),
// 201 (-202), 202 (-201), 203 (-2) or 999, to the reply's source: the CCU's sender
// for 0 and 2, the debugger's for 1 and 2. 0 or the list's error.
int32_t kZZcbDri_ReplyPush(const PendingReply &reply);

// Dispatch of one checked incoming frame (the codec's hook). 1 when counted.
int kZZcbDri_Dispatch(const ZcbIncomingMsg &msg, void *context);

// Hooks to the modules above the driver, installed by the start-up wiring. Until they
// are, completed replies and confirmed attributes are only logged.
using DriverReplySendFn  = int32_t (*)(const char *json_text);  // upstream CCU or debugger send
using DriverAttrUpdateFn = int32_t (*)(const AttrBatch &batch); // AttrUpdateHandler
using DriverUploadFn     = void (*)(const char *text);          // debug raw-traffic upload
void kZZcbDri_SetConsumer(ZcbConsumerFn consumer);
void kZZcbDri_SetReplySender(DriverReplySendFn fn);
// Where replies to the debugger's requests go (source 1 and 2).
void kZZcbDri_SetDebugReplySender(DriverReplySendFn fn);
void kZZcbDri_SetAttrUpdateHandler(DriverAttrUpdateFn fn);
void kZZcbDri_SetUploadPost(DriverUploadFn fn);
// The gateway setting that mirrors every raw burst to the debug service.
void kZZcbDri_SetTtsMode(int32_t mode);

// Returns the driver to its fresh state: all four workers stopped, tables, lists and
// queues empty, consumer and hooks cleared, the port closed (tests start clean).
void kZZcbDri_Reset();

// ---- introspection and control, for tests and measurements ----

// Acknowledgement entry of a sequence number: 0 idle, 1 written and waiting for its
// link acknowledgement, 2 link-acknowledged, 3 the write failed.
uint8_t kZZcbDri_AckState(uint8_t seq);
// Answer slot state of a sequence number: 0 idle, 1 waiting, 2 answered, 3 given up.
uint8_t kZZcbDri_SlotState(uint8_t seq);
int32_t kZZcbDri_PendingCount();
int32_t kZZcbDri_IncomingCount();
int32_t kZZcbDri_ReplyCount();
// Clock time of the next link probe; setting it lets a test reach the probe quickly.
uint64_t kZZcbDri_ProbeDueMs();
void     kZZcbDri_SetProbeDueMs(uint64_t due_ms);
// Ticks each worker ran since it started (shows whether an idle driver blocks).
uint64_t kZZcbDri_WorkerTicks();
// Bytes per second the sender paces its writes to; negative (the default): the adapter's
// line rate, 0: no pacing (tests and measurements set a line on an in-process link).
void kZZcbDri_SetLineRate(int32_t bytes_per_s);
// true (default): idle workers block. false: every worker ticks at its fixed pace even
// when idle (the baseline for idle CPU measurements).
void kZZcbDri_SetIdleBlocking(bool on);
