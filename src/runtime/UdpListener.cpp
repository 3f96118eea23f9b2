// A UDP discovery listener: see UdpListener.hpp.
#include "runtime/UdpListener.hpp"

#include <algorithm>
#include <cerrno>
#include <poll.h>
#include <sys/socket.h>

#include "runtime/Log.hpp"
#include "runtime/Sockets.hpp"

// Returns true at once when the socket is already open. After a failure, calls before retry_at_
// return false without a system call. Example: with retry_ms 5000, a failure at now 1000 allows
// the next try from 6000.
bool UdpListener::Open(uint64_t now, uint32_t ipv4)
{
    if (fd_)
        return true;
    if (now < retry_at_)
        return false;
    UdpListenStep step;
    bool          reuse_failed = false;
    OwnedFd       sock         = kSocketUdpListen(config_.port, step, reuse_failed, ipv4);
    if (step == UdpListenStep::kNoSocket)
    {
        Z3LOG(9, "comm socket create failed!!\r\n");
        retry_at_ = now + config_.retry_ms;
        return false;
    }
    if (reuse_failed)
        Z3LOG(9, "socket SO_REUSEADDR set failed!!\r\n");
    if (step == UdpListenStep::kNoBind)
    {
        // An unbound socket would never hear a datagram: try again later instead.
        Z3LOG(9, "socket bind failed!!\r\n");
        retry_at_ = now + config_.retry_ms;
        return false;
    }
    // Set only once the socket is held, so Listening() never reports true for a socket still being
    // bound.
    fd_ = std::move(sock);
    listening_.store(true);
    return true;
}

bool UdpListener::Readable() const { return kSocketReadable(fd_.get()); }

long UdpListener::ReceiveOne(char (&buffer)[kMaxDatagram + 1], sockaddr_in &from)
{
    // Capped at kMaxDatagram so that limit + 1 bytes fit the buffer and buffer[n] stays in range.
    const size_t limit    = std::min(config_.max_bytes, kMaxDatagram);
    socklen_t    from_len = sizeof from;
    // One byte more than allowed is asked for, so an over-long datagram shows itself.
    ssize_t n = recvfrom(fd_.get(), buffer, limit + 1, MSG_DONTWAIT | MSG_TRUNC, reinterpret_cast<sockaddr *>(&from),
                         &from_len);
    if (n < 0)
    {
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
            Z3LOG(9, "discovery recving err(%d)!!", errno);
        // Receive ends its batch on -1, so an empty queue stops it.
        return -1;
    }
    // With MSG_TRUNC, recvfrom returns the datagram's full length even beyond the buffer. So a
    // 3000-byte datagram with max_bytes 1024 returns 3000 and is dropped.
    if (static_cast<size_t>(n) > limit)
    {
        Z3LOG(5, "%s datagram of %zd bytes ignored\r\n", config_.name, n);
        return 0;
    }
    buffer[n] = '\0';
    return n;
}

bool UdpListener::SendTo(std::string_view text, const sockaddr_in &to) const
{
    // False also when the socket is closed, since send to descriptor -1 fails.
    return sendto(fd_.get(), text.data(), text.size(), 0, reinterpret_cast<const sockaddr *>(&to), sizeof to) >= 0;
}

void UdpListener::IdleWait(int wake_fd, int timeout_ms) const
{
    // A timeout of -1 blocks until one descriptor turns readable.
    pollfd fds[2] = {{wake_fd, POLLIN, 0}, {fd_.get(), POLLIN, 0}};
    (void)poll(fds, 2, timeout_ms);
}

void UdpListener::Reset()
{
    fd_.reset();
    // Zero lets the next Open try at once.
    retry_at_ = 0;
    listening_.store(false);
}
