// A UDP discovery listener, one piece for every discovery worker (the CCU's replies,
// the debugger's searches, and the wall screens' next): a non-blocking socket bound to
// one port, opened again after a pause when it cannot be had, read in bounded batches
// of bounded datagrams, and waited on beside the worker's wake descriptor.
//
// Owned by one worker's thread; only Listening() may be read from others.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <netinet/in.h>
#include <string_view>

#include "runtime/OwnedFd.hpp"

struct UdpListenerConfig
{
    const char *name;        // in the log line of an over-long datagram ("discovery", "debugger")
    uint16_t    port;        // bound on every address, or on `ipv4` alone
    uint32_t    retry_ms;    // pause before opening again when the socket cannot be had
    size_t      max_bytes;   // longer datagrams are dropped (and logged)
    int         per_tick;    // datagrams read per Receive at most
};

class UdpListener
{
public:
    explicit UdpListener(const UdpListenerConfig &config) : config_(config) {}
    UdpListener(const UdpListener &)            = delete;
    UdpListener &operator=(const UdpListener &) = delete;

    // Opens the socket unless it is open or the pause after a failure still runs (then
    // false). ipv4: 0 for every address, else one IPv4 address in host byte order.
    bool Open(uint64_t now, uint32_t ipv4 = 0);
    bool IsOpen() const { return static_cast<bool>(fd_); }
    // kClock_NowMs time the next Open may try (0 before any failure).
    uint64_t RetryAt() const { return retry_at_; }
    // Whether a datagram waits.
    bool Readable() const;
    // Hands each waiting datagram (NUL-terminated at text[length]) to handle, up to
    // per_tick of them; over-long and empty ones are dropped.
    template <typename Handle> void Receive(Handle &&handle)
    {
        char buffer[kMaxDatagram + 1];
        for (int i = 0; i < config_.per_tick; ++i)
        {
            sockaddr_in from{};
            const long  n = ReceiveOne(buffer, from);
            if (n < 0)
                return;
            if (n > 0)
                handle(static_cast<const char *>(buffer), static_cast<size_t>(n), from);
        }
    }
    // Sends a datagram from the listening socket: false when it was not sent.
    bool SendTo(std::string_view text, const sockaddr_in &to) const;
    // Blocks until wake_fd or the socket turns readable, or timeout_ms passes.
    void IdleWait(int wake_fd, int timeout_ms) const;
    bool Listening() const { return listening_.load(); }
    // Closed, no pause.
    void Reset();

    static constexpr size_t kMaxDatagram = 2048;

private:
    // One datagram: its length, 0 for one dropped, -1 when none waits (or on an error,
    // which is logged).
    long ReceiveOne(char (&buffer)[kMaxDatagram + 1], sockaddr_in &from);

    UdpListenerConfig config_;
    OwnedFd           fd_;
    uint64_t          retry_at_ = 0;
    std::atomic<bool> listening_{false};
};
