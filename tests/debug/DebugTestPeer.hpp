// The debugger's end of the debug service on a loopback address (127.0.0.1 unless
// told otherwise), for the tests that bind the debugger's fixed ports
// (test_daemon_*.cpp): a UDP socket that sends searches to the gateway's discovery port
// and hears the replies on 26666, a pull socket bound where the gateway pushes (36665)
// and a publish socket bound where it subscribes (36667).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <vector>

#include <nanomsg/nn.h>
#include <nanomsg/pipeline.h>
#include <nanomsg/pubsub.h>

#include "runtime/NnOwners.hpp"
#include "debug/DebugService.hpp"
#include "runtime/OwnedFd.hpp"

namespace dbgtest {

inline std::string SearchText(const std::string &code, const std::string &ip = "127.0.0.1")
{
    return "search_zv_gw|deviceCode=" + code + ";ip=" + ip;
}

class DebuggerPeer
{
public:
    explicit DebuggerPeer(bool channels = true, const std::string &address = "127.0.0.1") : address_(address)
    {
        udp_.reset(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port   = htons(kDbgReplyPort);
        bound_ = udp_ && inet_pton(AF_INET, address.c_str(), &addr.sin_addr) == 1 &&
                 bind(udp_.get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
        if (channels)
        {
            pull_.reset(nn_socket(AF_SP, NN_PULL));
            pub_.reset(nn_socket(AF_SP, NN_PUB));
            bound_ = bound_ && pull_ && pub_ &&
                     nn_bind(pull_.get(), ("tcp://" + address + ":" + std::to_string(kDbgUpstreamPort)).c_str()) >= 0 &&
                     nn_bind(pub_.get(), ("tcp://" + address + ":" + std::to_string(kDbgDownstreamPort)).c_str()) >= 0;
        }
    }

    const std::string &Address() const { return address_; }

    bool Bound() const { return bound_; }

    // One datagram, from this peer's address, to the gateway's discovery port at `to_ip`.
    void Search(const std::string &text, const char *to_ip = "127.0.0.1")
    {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port   = htons(kDbgDiscoveryPort);
        if (inet_pton(AF_INET, to_ip, &to.sin_addr) == 1)
            (void)sendto(udp_.get(), text.data(), text.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
    }

    // The replies that arrived within wait_ms (the first wait; later ones only if there).
    std::vector<std::string> Replies(int wait_ms)
    {
        std::vector<std::string> got;
        for (int timeout = wait_ms;; timeout = 0)
        {
            pollfd p{udp_.get(), POLLIN, 0};
            if (poll(&p, 1, timeout) <= 0)
                return got;
            char    buffer[2048];
            ssize_t n = recv(udp_.get(), buffer, sizeof buffer, 0);
            if (n > 0)
                got.emplace_back(buffer, static_cast<size_t>(n));
        }
    }

    // The next message the gateway pushed, or "" when none came within the bound.
    std::string Receive(int bound_ms)
    {
        int timeout = bound_ms;
        nn_setsockopt(pull_.get(), NN_SOL_SOCKET, NN_RCVTIMEO, &timeout, sizeof timeout);
        NnMessage message;
        int       n = nn_recv(pull_.get(), message.receive_slot(), NN_MSG, 0);
        return n < 0 ? std::string() : std::string(message.text(), static_cast<size_t>(n));
    }

    bool Publish(const std::string &wire) { return nn_send(pub_.get(), wire.data(), wire.size(), 0) >= 0; }

private:
    std::string address_;
    OwnedFd     udp_;
    NnSocket pull_;
    NnSocket pub_;
    bool     bound_ = false;
};

} // namespace dbgtest
