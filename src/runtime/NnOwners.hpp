// Owners for nanomsg sockets and library-allocated messages, so that every socket is
// closed and every message freed exactly once on every path.
#pragma once

#include <utility>

#include <nanomsg/nn.h>

// One nanomsg socket; closed with its owner.
class NnSocket
{
public:
    NnSocket() = default;
    explicit NnSocket(int socket) noexcept : socket_(socket) {}
    NnSocket(const NnSocket &)            = delete;
    NnSocket &operator=(const NnSocket &) = delete;
    NnSocket(NnSocket &&other) noexcept : socket_(std::exchange(other.socket_, -1)) {}
    NnSocket &operator=(NnSocket &&other) noexcept
    {
        if (this != &other)
            reset(std::exchange(other.socket_, -1));
        return *this;
    }
    ~NnSocket() { reset(); }

    int  get() const noexcept { return socket_; }
    bool valid() const noexcept { return socket_ >= 0; }
    explicit operator bool() const noexcept { return valid(); }
    // Gives the socket up; the caller closes it.
    int release() noexcept { return std::exchange(socket_, -1); }
    // Closes the current socket (if any) and takes `socket`.
    void reset(int socket = -1) noexcept
    {
        int old = std::exchange(socket_, socket);
        if (old >= 0)
            nn_close(old);
    }

private:
    int socket_ = -1;
};

// A message buffer from nn_allocmsg or a zero-copy nn_recv; freed with its owner
// unless handed to nn_send (release()).
class NnMessage
{
public:
    NnMessage() = default;
    explicit NnMessage(void *buffer) noexcept : buffer_(buffer) {}
    NnMessage(const NnMessage &)            = delete;
    NnMessage &operator=(const NnMessage &) = delete;
    NnMessage(NnMessage &&other) noexcept : buffer_(std::exchange(other.buffer_, nullptr)) {}
    NnMessage &operator=(NnMessage &&other) noexcept
    {
        if (this != &other)
            reset(std::exchange(other.buffer_, nullptr));
        return *this;
    }
    ~NnMessage() { reset(); }

    void *get() const noexcept { return buffer_; }
    char *text() const noexcept { return static_cast<char *>(buffer_); }
    explicit operator bool() const noexcept { return buffer_ != nullptr; }
    // Address of the slot for nn_recv(..., NN_MSG, ...); the previous buffer is freed.
    void **receive_slot() noexcept
    {
        reset();
        return &buffer_;
    }
    // Gives the buffer up (nn_send with NN_MSG took it).
    void *release() noexcept { return std::exchange(buffer_, nullptr); }
    void  reset(void *buffer = nullptr) noexcept
    {
        void *old = std::exchange(buffer_, buffer);
        if (old != nullptr)
            nn_freemsg(old);
    }

private:
    void *buffer_ = nullptr;
};
