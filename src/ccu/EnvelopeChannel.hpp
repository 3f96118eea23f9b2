// A pair of nanomsg channels to one peer: an upstream push socket on which envelopes
// go out, and a downstream subscribe socket on which the peer's envelopes arrive. The
// CCU link uses one pair (ports 35567/35568), the debug transport another.
//
// Any thread may open, close and send; only the receive worker receives. Each socket
// sits in a shared slot: a user takes a reference under the pair's lock and works
// without it, so a socket closed by one thread is only released when the last user
// lets go. A socket id is therefore never used after nn_close, even when nanomsg
// hands the same id to a new socket.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "runtime/NnOwners.hpp"

// How much of a received message the traffic log shows, escaped (the log line holds
// 2047 characters).
constexpr size_t kReceivedTextLogChars = 1900;

// While the peer is away each socket tries again after 100 ms, then waits twice as long
// after every failed try, up to 1 s: an absent peer costs one connect attempt per
// socket a second instead of ten, and a peer that comes back is reached within a
// second.
constexpr int kChannelReconnectFirstMs = 100;
constexpr int kChannelReconnectCapMs   = 1000;

struct EnvelopeChannelConfig
{
    const char *label;           // "CCU" or "DBG", in the traffic log lines
    uint16_t    upstream_port;   // push: "tcp://<address>:<port>"
    uint16_t    downstream_port; // subscribe
    bool        zero_timeouts;   // NN_SNDTIMEO and NN_RCVTIMEO 0 on the push socket
    int32_t     send_error_level;
};

// A downstream socket with the subscription it holds.
struct DownstreamSocket
{
    NnSocket    socket;
    std::string subscription;
};

class EnvelopeChannel
{
public:
    explicit EnvelopeChannel(const EnvelopeChannelConfig &config) : config_(config) {}
    EnvelopeChannel(const EnvelopeChannel &)            = delete;
    EnvelopeChannel &operator=(const EnvelopeChannel &) = delete;

    // Replaces the push socket by one connected to the address. The socket id, or -1
    // (no push socket then) when it cannot be created or connected.
    int OpenUpstream(std::string_view address);
    // Replaces the subscribe socket by one subscribed to `subscription` and connected
    // to the address. The socket id or -1 (no subscribe socket then).
    int OpenDownstream(std::string_view address, std::string_view subscription);
    // Opens the push socket when there is none and the address is not empty. True when
    // a push socket exists afterwards.
    bool EnsureUpstream(std::string_view address);
    // The same for the subscribe socket (the receive worker's lazy open).
    bool EnsureDownstream(std::string_view address, std::string_view subscription);
    // Takes both sockets of `candidate` (which is left without any) in place of this
    // pair's own, which are closed once their last user lets go. No lazy open can slip
    // in between and replace an adopted socket.
    void Adopt(EnvelopeChannel &candidate);
    void CloseUpstream();
    void CloseDownstream();
    // Closes the subscribe socket only while it is still `expected` (after a receive
    // error on it, without closing a socket another thread has opened since).
    void CloseDownstreamIf(const std::shared_ptr<DownstreamSocket> &expected);
    void Close();

    bool HasUpstream() const;
    bool HasDownstream() const;
    // Established connections of the push socket (0 while the peer is not reached).
    uint64_t UpstreamConnections() const;

    // Sends "<topic>|<json>" without blocking, logged as "<<< LABEL[n].text".
    //   0; -100 no push socket; -3 no message buffer; 152 nanomsg refused the send.
    int32_t Send(std::string_view topic, std::string_view json);

    // The current subscribe socket, held for a receive; null when there is none.
    std::shared_ptr<DownstreamSocket> Downstream() const;
    // Moves the socket's subscription to `subscription` (receive worker only). False
    // when nanomsg refused it.
    static bool Resubscribe(DownstreamSocket &down, std::string_view subscription);
    // Takes one message without waiting: 1 with `out` filled, 0 when none is ready, or
    // -errno on a receive error.
    static int32_t ReceiveOne(const DownstreamSocket &down, std::string &out);
    // The descriptor that turns readable while a message can be received, or -1.
    static int ReceiveFd(const DownstreamSocket &down);
    // The reconnect pace of the push and the subscribe socket as nanomsg holds it
    // ({first, cap} in ms; {-1, -1} without a socket).
    struct ReconnectPace
    {
        int first = -1;
        int cap   = -1;
    };
    ReconnectPace UpstreamReconnectPace() const;
    ReconnectPace DownstreamReconnectPace() const;

    const EnvelopeChannelConfig &Config() const { return config_; }

private:
    std::string Url(std::string_view address, uint16_t port) const;

    EnvelopeChannelConfig             config_;
    mutable std::mutex                mutex_;      // guards the two slots; never held over a call
    std::mutex                        open_mutex_; // one lazy open or adoption at a time
    std::shared_ptr<NnSocket>         upstream_;
    std::shared_ptr<DownstreamSocket> downstream_;
};
