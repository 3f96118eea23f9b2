// Socket pieces the network modules share. They log nothing: the callers log, so that a
// message names the module it came from.
#pragma once

#include <cstdint>

#include "runtime/OwnedFd.hpp"

// Whether a read on fd would not block (false for no descriptor).
bool kSocketReadable(int fd);

// How far opening a UDP listener got.
enum class UdpListenStep
{
    kOpen,          // bound and ready
    kNoSocket,      // the socket could not be created
    kNoBind,        // it could not be bound
};

// A non-blocking UDP socket bound to `port` on every address (or only on the IPv4
// address `ipv4`, in host byte order, when it is not 0), or empty (with `step` telling
// why). `reuse_failed` is set when SO_REUSEADDR could not be set, which does not stop
// the bind.
OwnedFd kSocketUdpListen(uint16_t port, UdpListenStep &step, bool &reuse_failed, uint32_t ipv4 = 0);
