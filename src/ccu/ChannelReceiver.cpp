// The receive side of an envelope channel pair: see ChannelReceiver.hpp.
#include "ccu/ChannelReceiver.hpp"

#include <algorithm>
#include <poll.h>

#include "runtime/Clock.hpp"
#include "runtime/Log.hpp"
#include "runtime/Sockets.hpp"
#include "runtime/Worker.hpp"

uint32_t ChannelReceiver::NextPauseMs() const
{
    return pause_ms_ == 0 ? peer_.retry_ms : std::min(pause_ms_ * 2, std::max(kChannelRetryCapMs, peer_.retry_ms));
}

void ChannelReceiver::Pause(uint64_t now)
{
    pause_ms_ = NextPauseMs();
    retry_at_ = now + pause_ms_;
}

void ChannelReceiver::Fail(const std::shared_ptr<DownstreamSocket> &down, uint64_t now)
{
    channel_.CloseDownstreamIf(down);
    Pause(now);
}

void ChannelReceiver::Tick()
{
    const uint64_t now  = kClock_NowMs();
    auto           down = channel_.Downstream();
    last_tick_          = now;
    bool opened = false; // this pass opened the socket: it has not proven itself yet
    if (!down)
    {
        if (peer_.bound())
        {
            if (now < retry_at_)
                return;
            if (!peer_.open())
                Pause(now);
            down   = channel_.Downstream();
            opened = true;
        }
        if (!down)
        {
            if (peer_.lost != nullptr)
                peer_.lost();
            return;
        }
    }

    const std::string topic = peer_.topic();
    if (down->subscription != topic)
    {
        if (!EnvelopeChannel::Resubscribe(*down, topic))
        {
            // Opened again after a pause, subscribed to the new topic from the start.
            Fail(down, now);
            return;
        }
        Z3LOG(3, "%s subscription now %s\r\n", peer_.name, topic.c_str());
    }

    std::string text;
    for (int i = 0; i < kChannelReceiveBatch; ++i)
    {
        int32_t rc = EnvelopeChannel::ReceiveOne(*down, text);
        if (rc == 0)
            break;
        if (rc < 0)
        {
            // One failed receive must not end the peer's requests for good.
            Z3LOG(peer_.error_level, "nn recv err(%d:%d)!!\r\n", -1, -rc);
            Fail(down, now);
            break;
        }
        if (!text.empty())
            peer_.deliver(text);
    }
    if (!opened && channel_.Downstream() == down)
        pause_ms_ = 0; // a whole pass on a socket that was there before: it works
}

uint64_t ChannelReceiver::NextDue() const
{
    const uint64_t now  = kClock_NowMs();
    auto           down = channel_.Downstream();
    if (!down)
        return peer_.bound() ? std::max(now, retry_at_) : kWorkerIdle;
    int fd = EnvelopeChannel::ReceiveFd(*down);
    if (fd < 0 || kSocketReadable(fd))
        return now;
    if (down->subscription != peer_.topic())
        return now;
    return peer_.coordinator_unknown() ? last_tick_ + kChannelTopicCheckMs : kWorkerIdle;
}

void ChannelReceiver::IdleWait(int wake_fd, int timeout_ms) const
{
    // The reference keeps the socket (and so its descriptor) alive through the poll even
    // if another thread replaces it meanwhile; that thread wakes the worker.
    std::shared_ptr<DownstreamSocket> down = channel_.Downstream();
    pollfd fds[2] = {{wake_fd, POLLIN, 0}, {down ? EnvelopeChannel::ReceiveFd(*down) : -1, POLLIN, 0}};
    (void)poll(fds, 2, timeout_ms);
}

void ChannelReceiver::Reset()
{
    retry_at_  = 0;
    last_tick_ = 0;
    pause_ms_  = 0;
}
