/*
 * Collects what the logging layer emits, drives a pseudo-terminal in place of the serial port, and
 * makes scratch directories. LogCapture swaps in a sink whose two callbacks append to
 * mutex-guarded lists, so workers on any thread can log while the test reads; its destructor puts
 * the default sink back and, on a failed test, prints the tail of what it kept. Pty opens a raw
 * pair with a non-blocking master, so Send retries on a full buffer and Receive returns whatever
 * arrives in short bursts.
 */
#include "support/TestSupport.hpp"

#include <cstdio>
#include <cstdlib>

#include <gtest/gtest.h>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include "runtime/Log.hpp"

LogCapture::LogCapture(int threshold)
{
    kLogSetThreshold(threshold);
    kLogUseColour(true); // the process default, whatever a test before left

    LogSink sink;
    sink.console = [this](std::string_view text) {
        std::lock_guard<std::mutex> lock(mutex_);
        console_.emplace_back(text);
    };
    sink.system = [this](int priority, const char *message) {
        std::lock_guard<std::mutex> lock(mutex_);
        entries_.push_back({priority, message});
    };
    kLogSetSink(std::move(sink));
}

LogCapture::~LogCapture()
{
    kLogResetSink();
    kLogUseColour(true);
    // A failed test shows what the system logged, so a rare failure can be read
    // from the CI output alone.
    if (::testing::Test::HasFailure())
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Only the last 300 messages are printed: with 450 kept, first is 150 and 300 lines
        // follow.
        size_t                      first = entries_.size() > 300 ? entries_.size() - 300 : 0;
        fprintf(stderr, "---- captured log (%zu messages, last %zu shown) ----\n", entries_.size(),
                entries_.size() - first);
        for (size_t i = first; i < entries_.size(); ++i)
            fprintf(stderr, "%s%s", entries_[i].message.c_str(),
                    entries_[i].message.empty() || entries_[i].message.back() != '\n' ? "\n" : "");
    }
    // Back to 0 whatever threshold the constructor was given.
    kLogSetThreshold(0);
}

std::vector<LogCapture::Entry> LogCapture::Entries() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_;
}

std::vector<std::string> LogCapture::ConsoleLines() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return console_;
}

bool LogCapture::Contains(std::string_view text) const { return Count(text) > 0; }

int LogCapture::Count(std::string_view text) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    int                         n = 0;
    for (const Entry &e : entries_)
    {
        if (e.message.find(text) != std::string::npos)
            ++n;
    }
    return n;
}

void LogCapture::Clear()
{
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.clear();
    console_.clear();
}

Pty::Pty()
{
    char name[256];
    // No pair means no test can run, so the process stops here.
    if (openpty(&master_, &slave_, name, nullptr, nullptr) != 0)
        abort();
    slave_path_ = name;
    struct termios tio;
    tcgetattr(slave_, &tio);
    // Raw mode turns off echo and line editing, so frames pass byte for byte.
    cfmakeraw(&tio);
    tcsetattr(slave_, TCSANOW, &tio);
    // A non-blocking master lets write and read return at once instead of stalling the test.
    fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
}

Pty::~Pty()
{
    CloseMaster();
    if (slave_ >= 0)
        close(slave_);
}

void Pty::Send(std::string_view text)
{
    size_t done = 0;
    while (done < text.size())
    {
        ssize_t n = write(master_, text.data() + done, text.size() - done);
        // A full buffer (or an error) waits up to 100 ms for room and retries; the loop ends only
        // once every byte is written.
        if (n <= 0)
        {
            struct pollfd pfd{master_, POLLOUT, 0};
            poll(&pfd, 1, 100);
            continue;
        }
        done += static_cast<size_t>(n);
    }
}

std::string Pty::Receive(int timeout_ms)
{
    std::string   out;
    struct pollfd pfd{master_, POLLIN, 0};
    // Nothing within timeout_ms gives an empty string.
    if (poll(&pfd, 1, timeout_ms) <= 0)
        return out;
    char buf[4096];
    for (;;)
    {
        ssize_t n = read(master_, buf, sizeof(buf));
        if (n <= 0)
            break;
        out.append(buf, static_cast<size_t>(n));
        // Keeps reading while more bytes follow within 5 ms of the last chunk, so one burst is
        // returned whole.
        if (poll(&pfd, 1, 5) <= 0)
            break;
    }
    return out;
}

void Pty::CloseMaster()
{
    if (master_ >= 0)
        close(master_);
    // Set to -1 so a second call, or the destructor after it, closes nothing.
    master_ = -1;
}

TempDir::TempDir()
{
    char templ[] = "/tmp/z3gw-test-XXXXXX";
    char *made   = mkdtemp(templ);
    if (made == nullptr)
        abort();
    path_ = made;
}

TempDir::~TempDir()
{
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of a destructor.
    std::filesystem::remove_all(path_, ec);
}

std::string kTest_ByteArray(const std::vector<uint8_t> &bytes)
{
    char        text[8];
    std::string out;
    // For {0xAB, 0x01} this gives "0002" and then "ab01", so "0002ab01", lower case.
    snprintf(text, sizeof text, "%04zx", bytes.size());
    out = text;
    for (uint8_t b : bytes)
    {
        snprintf(text, sizeof text, "%02x", b);
        out += text;
    }
    return out;
}
