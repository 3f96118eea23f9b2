// The receive side of an envelope channel pair, one piece for every peer that talks to
// the gateway in envelopes (the CCU, the debugger): the subscribe socket opened lazily
// to the bound peer, its subscription moved when the gateway's deviceCode changes, a
// bounded batch of messages per tick, and a pause before opening again after any
// failure, so a worker never ends over a broken socket. The pause starts at the peer's
// retry_ms and doubles with every failure in a row up to kChannelRetryCapMs: a socket
// that cannot be had costs one attempt a second, and one that can be had again is
// opened within a second.
//
// The peer's side is a table of plain functions; the receiver keeps only its own two
// times (receive worker's thread only).
#pragma once

#include <cstdint>
#include <string>

#include "ccu/EnvelopeChannel.hpp"

struct ChannelPeer
{
    const char *name;        // in the log lines ("CCU", "debugger")
    uint32_t    retry_ms;    // first pause before opening again after a failure
    int32_t     error_level; // of a receive error's log line
    // Whether a peer is bound, so that a subscribe socket is worth opening.
    bool (*bound)();
    // Opens the subscribe socket to the bound peer when there is none. False when the
    // attempt failed (the receiver then pauses).
    bool (*open)();
    // The subscription the socket must hold now (the deviceCode and "|").
    std::string (*topic)();
    // Whether the coordinator is still unknown (the topic is then watched each second).
    bool (*coordinator_unknown)();
    // One message received (not empty).
    void (*deliver)(const std::string &text);
    // Called when the peer has no subscribe socket after a tick's attempt (or none is
    // bound); may be null.
    void (*lost)();
};

class ChannelReceiver
{
public:
    ChannelReceiver(EnvelopeChannel &channel, const ChannelPeer &peer) : channel_(channel), peer_(peer) {}
    ChannelReceiver(const ChannelReceiver &)            = delete;
    ChannelReceiver &operator=(const ChannelReceiver &) = delete;

    // One pass: open, resubscribe or receive up to kChannelReceiveBatch messages.
    void Tick();
    // When the next pass is due (kClock_NowMs time, or kWorkerIdle: a bind, a detach or
    // a readable socket wakes the worker).
    uint64_t NextDue() const;
    // Blocks until the wake descriptor or the subscribe socket turns readable, or
    // timeout_ms passes (the worker runner's idle wait).
    void IdleWait(int wake_fd, int timeout_ms) const;
    // The pause that follows the next failure (ms).
    uint32_t NextPauseMs() const;
    // Forgets the pause and the last pass (module reset).
    void Reset();

private:
    // The socket went bad: closed (unless replaced meanwhile) and opened after a pause.
    void Fail(const std::shared_ptr<DownstreamSocket> &down, uint64_t now);
    // No socket can be had now: the next attempt after the pause, which then doubles.
    void Pause(uint64_t now);

    EnvelopeChannel &channel_;
    ChannelPeer      peer_;
    uint64_t         retry_at_  = 0;
    uint64_t         last_tick_ = 0;
    uint32_t         pause_ms_  = 0; // the last pause; 0 after a pass without failure
};

constexpr int      kChannelReceiveBatch = 32;   // messages per tick, so a flood still lets stop in
constexpr uint32_t kChannelTopicCheckMs = 1000; // while the coordinator is unknown
constexpr uint32_t kChannelRetryCapMs   = 1000; // longest pause between attempts
