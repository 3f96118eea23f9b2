// Envelope channel pair: see EnvelopeChannel.hpp.
#include "ccu/EnvelopeChannel.hpp"

#include <cerrno>
#include <cstring>
#include <poll.h>

#include <nanomsg/pipeline.h>
#include <nanomsg/pubsub.h>

#include "runtime/Log.hpp"
#include "runtime/Result.hpp"

namespace {

// Sets the socket's reconnect back-off before its endpoint is added (nanomsg reads it
// when the endpoint is created). A failure is logged; nanomsg's default pace then stays.
void SetReconnectBackoff(int socket)
{
    // The two options are set on a socket that has no endpoint yet, since the callers connect only
    // afterwards.
    int first = kChannelReconnectFirstMs, cap = kChannelReconnectCapMs;
    if (nn_setsockopt(socket, NN_SOL_SOCKET, NN_RECONNECT_IVL, &first, sizeof first) < 0 ||
        nn_setsockopt(socket, NN_SOL_SOCKET, NN_RECONNECT_IVL_MAX, &cap, sizeof cap) < 0)
        Z3LOG(8, "reconnect back-off not set(%d)\r\n", nn_errno());
}

} // namespace

std::string EnvelopeChannel::Url(std::string_view address, uint16_t port) const
{
    return "tcp://" + std::string(address) + ":" + std::to_string(port);
}

// The new socket is fully built before it takes the slot. On any failure, CloseUpstream also drops
// the current socket, while `socket` closes the half-built one as it leaves scope.
int EnvelopeChannel::OpenUpstream(std::string_view address)
{
    std::string url = Url(address, config_.upstream_port);
    NnSocket    socket(nn_socket(AF_SP, NN_PUSH));
    if (!socket)
    {
        Z3LOG(9, "nn_socket open failed(%d)!!\r\n", nn_errno());
        CloseUpstream();
        return -1;
    }
    SetReconnectBackoff(socket.get());
    // The empty address is tested only after the socket exists, so an empty address still drops
    // the current push socket through the failure path.
    if (address.empty() || nn_connect(socket.get(), url.c_str()) < 0)
    {
        Z3LOG(9, "Connect to US-URL(%s) failed!!\r\n", url.c_str());
        CloseUpstream();
        return -1;
    }
    Z3LOG(3, "Connect to US-URL(%s) SUCC.\r\n", url.c_str());
    // A failure here is only logged, and the socket is installed anyway.
    if (config_.zero_timeouts)
    {
        int zero = 0;
        if (nn_setsockopt(socket.get(), NN_SOL_SOCKET, NN_SNDTIMEO, &zero, sizeof zero) < 0 ||
            nn_setsockopt(socket.get(), NN_SOL_SOCKET, NN_RCVTIMEO, &zero, sizeof zero) < 0)
            Z3LOG(9, "!!!!!!!set failed!!!!!!!\n");
    }
    int  id = socket.get();
    // The socket is wrapped in a shared_ptr so that senders holding a copy keep it open after it
    // has been replaced.
    auto fresh = std::make_shared<NnSocket>(std::move(socket));
    std::shared_ptr<NnSocket> old;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        old       = std::move(upstream_);
        upstream_ = std::move(fresh);
    }
    return id; // `old` is closed here, outside the lock, unless a sender still holds it
}

int EnvelopeChannel::OpenDownstream(std::string_view address, std::string_view subscription)
{
    std::string url  = Url(address, config_.downstream_port);
    auto        down = std::make_shared<DownstreamSocket>();
    down->socket.reset(nn_socket(AF_SP, NN_SUB));
    if (!down->socket)
    {
        Z3LOG(9, "nn_socket open failed(%d)!!\r\n", nn_errno());
        CloseDownstream();
        return -1;
    }
    // nanomsg matches subscriptions by prefix, and an empty subscription receives everything.
    // Subscribing before the connect filters from the very first message.
    if (nn_setsockopt(down->socket.get(), NN_SUB, NN_SUB_SUBSCRIBE, subscription.data(), subscription.size()) < 0)
    {
        Z3LOG(9, "nn_setsockopt for NN_SUB_SUBSCRIBE failed!!\r\n");
        CloseDownstream();
        return -1;
    }
    // The copy kept here is what Resubscribe compares against and later unsubscribes.
    down->subscription = subscription;
    SetReconnectBackoff(down->socket.get());
    if (address.empty() || nn_connect(down->socket.get(), url.c_str()) < 0)
    {
        Z3LOG(9, "Connect to DS-URL(%s) failed!!\r\n", url.c_str());
        CloseDownstream();
        return -1;
    }
    Z3LOG(3, "Connect to DS-URL(%s) SUCC.\r\n", url.c_str());
    int                               id = down->socket.get();
    std::shared_ptr<DownstreamSocket> old;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        old         = std::move(downstream_);
        downstream_ = std::move(down);
    }
    return id;
}

bool EnvelopeChannel::EnsureUpstream(std::string_view address)
{
    // The lock spans the check and the open so that two senders finding no socket do
    // not both open one; nn_socket and nn_connect do not wait for the peer.
    std::lock_guard<std::mutex> lock(open_mutex_);
    // HasUpstream takes mutex_ while open_mutex_ is held. Adopt takes the two locks in the same
    // order.
    if (HasUpstream())
        return true;
    if (address.empty())
        return false;
    return OpenUpstream(address) >= 0;
}

bool EnvelopeChannel::EnsureDownstream(std::string_view address, std::string_view subscription)
{
    std::lock_guard<std::mutex> lock(open_mutex_);
    if (HasDownstream())
        return true;
    if (address.empty())
        return false;
    return OpenDownstream(address, subscription) >= 0;
}

void EnvelopeChannel::Adopt(EnvelopeChannel &candidate)
{
    // The candidate's lock is released before this pair's locks are taken, so the mutex_ of two
    // channels is never held at once.
    std::shared_ptr<NnSocket>         up;
    std::shared_ptr<DownstreamSocket> down;
    {
        std::lock_guard<std::mutex> lock(candidate.mutex_);
        up   = std::move(candidate.upstream_);
        down = std::move(candidate.downstream_);
    }
    std::lock_guard<std::mutex> open_lock(open_mutex_);
    std::lock_guard<std::mutex> lock(mutex_);
    // The swap leaves the old sockets in the locals. They are destroyed at the closing brace,
    // after the guards declared later have unlocked.
    upstream_.swap(up);
    downstream_.swap(down);
} // the sockets given up are released here, after both locks

void EnvelopeChannel::CloseUpstream()
{
    // `old` is declared before the guard, so it is destroyed after the unlock, and nn_close never
    // runs under mutex_.
    std::shared_ptr<NnSocket> old;
    std::lock_guard<std::mutex> lock(mutex_);
    old.swap(upstream_);
}

void EnvelopeChannel::CloseDownstream()
{
    std::shared_ptr<DownstreamSocket> old;
    std::lock_guard<std::mutex>       lock(mutex_);
    old.swap(downstream_);
}

void EnvelopeChannel::CloseDownstreamIf(const std::shared_ptr<DownstreamSocket> &expected)
{
    std::shared_ptr<DownstreamSocket> old;
    std::lock_guard<std::mutex>       lock(mutex_);
    // The slot is compared by pointer identity. A socket reopened by another thread is a different
    // object and survives.
    if (downstream_ == expected)
        old.swap(downstream_);
}

void EnvelopeChannel::Close()
{
    CloseDownstream();
    CloseUpstream();
}

bool EnvelopeChannel::HasUpstream() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return upstream_ != nullptr;
}

bool EnvelopeChannel::HasDownstream() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return downstream_ != nullptr;
}

uint64_t EnvelopeChannel::UpstreamConnections() const
{
    std::shared_ptr<NnSocket> up;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        up = upstream_;
    }
    if (!up)
        return 0;
    uint64_t count = nn_get_statistic(up->get(), NN_STAT_CURRENT_CONNECTIONS);
    // nanomsg reports a failed statistic as (uint64_t)-1, which is shown here as 0.
    return count == static_cast<uint64_t>(-1) ? 0 : count;
}

namespace {

EnvelopeChannel::ReconnectPace PaceOf(int socket)
{
    EnvelopeChannel::ReconnectPace pace;
    size_t                         size = sizeof pace.first;
    if (nn_getsockopt(socket, NN_SOL_SOCKET, NN_RECONNECT_IVL, &pace.first, &size) < 0)
        pace.first = -1;
    size = sizeof pace.cap;
    if (nn_getsockopt(socket, NN_SOL_SOCKET, NN_RECONNECT_IVL_MAX, &pace.cap, &size) < 0)
        pace.cap = -1;
    return pace;
}

} // namespace

EnvelopeChannel::ReconnectPace EnvelopeChannel::UpstreamReconnectPace() const
{
    std::shared_ptr<NnSocket> up;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        up = upstream_;
    }
    return up ? PaceOf(up->get()) : ReconnectPace{};
}

EnvelopeChannel::ReconnectPace EnvelopeChannel::DownstreamReconnectPace() const
{
    std::shared_ptr<DownstreamSocket> down = Downstream();
    return down ? PaceOf(down->socket.get()) : ReconnectPace{};
}

int32_t EnvelopeChannel::Send(std::string_view topic, std::string_view json)
{
    // The slot is copied under the lock and the send runs without it. A concurrent close then only
    // empties the slot, and `up` keeps the socket alive until this call returns.
    std::shared_ptr<NnSocket> up;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        up = upstream_;
    }
    if (!up)
        return kZ3ErrNoCcuChannel;

    // The buffer holds exactly the text: a zero-copy send takes the buffer's whole size
    // as the message, and the peer gets no terminator.
    size_t    length = topic.size() + 1 + json.size();
    NnMessage message(nn_allocmsg(length, 0));
    if (!message)
    {
        Z3LOG(9, "nn malloc err!!\r\n");
        return kZ3ErrNoMemory;
    }
    char *text = message.text();
    memcpy(text, topic.data(), topic.size());
    text[topic.size()] = '|';
    memcpy(text + topic.size() + 1, json.data(), json.size());
    // %.*s bounds the print, since the buffer has no terminator.
    Z3LOG(2, "\r\n<<< %s[%zu].%.*s\r\n", config_.label, length, static_cast<int>(length), text);

    void *buffer = message.get();
    // Passing the buffer's address with NN_MSG hands the message to nanomsg without a copy. With
    // NN_DONTWAIT, a send that cannot be queued at once fails instead of blocking.
    if (nn_send(up->get(), &buffer, NN_MSG, NN_DONTWAIT) < 0)
    {
        int err = nn_errno();
        Z3LOG(config_.send_error_level, "nn_send failed with error code %d, str=%s \n", err, nn_strerror(err));
        return 152;
    }
    message.release(); // nanomsg owns the buffer once it is sent
    return kZ3Ok;
}

std::shared_ptr<DownstreamSocket> EnvelopeChannel::Downstream() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return downstream_;
}

bool EnvelopeChannel::Resubscribe(DownstreamSocket &down, std::string_view subscription)
{
    // An exact match needs no change, which avoids subscribing twice to the same topic.
    if (down.subscription == subscription)
        return true;
    if (nn_setsockopt(down.socket.get(), NN_SUB, NN_SUB_SUBSCRIBE, subscription.data(), subscription.size()) < 0)
    {
        Z3LOG(9, "nn_setsockopt for NN_SUB_SUBSCRIBE failed!!\r\n");
        return false;
    }
    // The old topic goes only once the new one holds, so nothing addressed to either
    // is missed in between.
    nn_setsockopt(down.socket.get(), NN_SUB, NN_SUB_UNSUBSCRIBE, down.subscription.data(),
                  down.subscription.size());
    down.subscription = subscription;
    return true;
}

int32_t EnvelopeChannel::ReceiveOne(const DownstreamSocket &down, std::string &out)
{
    NnMessage message;
    // nanomsg allocates the buffer and stores it through receive_slot. `message` then owns it and
    // frees it when it leaves scope.
    int       length = nn_recv(down.socket.get(), message.receive_slot(), NN_MSG, NN_DONTWAIT);
    if (length < 0)
    {
        int err = nn_errno();
        // 0 for EAGAIN means only "nothing ready". A caller seeing another value can drop this
        // socket with CloseDownstreamIf.
        return err == EAGAIN ? 0 : -err;
    }
    // Exactly `length` bytes are copied, since the message carries no terminator.
    out.assign(message.text(), static_cast<size_t>(length));
    return 1;
}

int EnvelopeChannel::ReceiveFd(const DownstreamSocket &down)
{
    // The descriptor is meant only for poll and readiness. Messages themselves are taken with
    // ReceiveOne.
    int    fd   = -1;
    size_t size = sizeof fd;
    if (nn_getsockopt(down.socket.get(), NN_SOL_SOCKET, NN_RCVFD, &fd, &size) < 0)
        return -1;
    return fd;
}
