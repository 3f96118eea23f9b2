/*
 * Two socket helpers. One is a zero-timeout poll that tests whether a read would block. The other
 * creates a non-blocking, close-on-exec UDP socket and binds it, reporting each failure through
 * out-parameters rather than a log line.
 */
#include "runtime/Sockets.hpp"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

bool kSocketReadable(int fd)
{
    if (fd < 0)
        return false;
    pollfd p{fd, POLLIN, 0};
    // A timeout of 0 returns at once, and a poll error (-1) reads as not readable.
    return poll(&p, 1, 0) > 0 && (p.revents & POLLIN) != 0;
}

OwnedFd kSocketUdpListen(uint16_t port, UdpListenStep &step, bool &reuse_failed, uint32_t ipv4)
{
    reuse_failed = false;
    OwnedFd sock(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!sock)
    {
        step = UdpListenStep::kNoSocket;
        return OwnedFd();
    }
    int one      = 1;
    // A failure here is only recorded; the bind is still tried.
    reuse_failed = setsockopt(sock.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) < 0;
    sockaddr_in addr{};
    addr.sin_family      = AF_INET;
    addr.sin_port        = htons(port);
    addr.sin_addr.s_addr = htonl(ipv4 != 0 ? ipv4 : INADDR_ANY);
    // On a failed bind, `sock` leaves scope and its destructor closes the descriptor.
    if (bind(sock.get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr) < 0)
    {
        step = UdpListenStep::kNoBind;
        return OwnedFd();
    }
    step = UdpListenStep::kOpen;
    return sock;
}
