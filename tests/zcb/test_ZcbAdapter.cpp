// Serial port adapter on a real pseudo-terminal: line settings, path handling,
// non-blocking reads, whole writes, reopening after the device node goes away (at most
// once a second, on the driven clock), and a descriptor never used after its close.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <poll.h>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

#include "runtime/Clock.hpp"
#include "support/TestSupport.hpp"
#include "zcb/ZcbAdapter.hpp"

namespace {

int CountOpenFds()
{
    int n = 0;
    for ([[maybe_unused]] const auto &entry : std::filesystem::directory_iterator("/proc/self/fd"))
        ++n;
    return n;
}

// Waits (bounded) until the adapter's port has something to read.
bool WaitReadable(int timeout_ms)
{
    OwnedFd       fd = kZZcbA_Uart_PollFd();
    struct pollfd pfd{fd.get(), POLLIN, 0};
    return fd.valid() && poll(&pfd, 1, timeout_ms) > 0;
}

std::string ReadAll()
{
    std::string out;
    uint8_t     buf[256];
    while (WaitReadable(out.empty() ? 1000 : 20))
    {
        int32_t n = kZZcbA_Uart_Read(buf, sizeof(buf));
        if (n <= 0)
            break;
        out.append(reinterpret_cast<char *>(buf), static_cast<size_t>(n));
    }
    return out;
}

int32_t WriteText(std::string_view text)
{
    return kZZcbA_Uart_Write(reinterpret_cast<const uint8_t *>(text.data()), text.size());
}

class ZcbAdapterTest : public ::testing::Test
{
protected:
    // Every test gives a path before the first open: the empty default is the
    // machine's real console port, which a test must never reconfigure.
    void SetUp() override { kZZcbA_Uart_Reset(); }
    void TearDown() override
    {
        kZZcbA_Uart_Reset();
        kClock_UseReal();
    }
    LogCapture log_;
};

TEST_F(ZcbAdapterTest, OpensRaw115200With8N1)
{
    Pty pty;
    int probe = open(pty.SlavePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(probe, 0);
    // Start from a cooked line so every bit the adapter must clear is set.
    struct termios cooked;
    ASSERT_EQ(0, tcgetattr(probe, &cooked));
    cfsetispeed(&cooked, B9600);
    cfsetospeed(&cooked, B9600);
    cooked.c_cflag |= CRTSCTS | CSTOPB;
    cooked.c_iflag |= IXON | IXOFF | IXANY | ICRNL | INLCR | INPCK | IGNPAR;
    cooked.c_oflag |= OPOST | ONLCR | OCRNL;
    cooked.c_lflag |= ICANON | ECHO | ECHOE | ISIG | ECHOK;
    cooked.c_cc[VTIME] = 0;
    cooked.c_cc[VMIN]  = 1;
    ASSERT_EQ(0, tcsetattr(probe, TCSANOW, &cooked));

    ASSERT_EQ(0, kZZcbA_Uart_Init(pty.SlavePath().c_str(), true));
    EXPECT_TRUE(kZZcbA_Uart_IsOpen());

    struct termios tio;
    ASSERT_EQ(0, tcgetattr(probe, &tio));
    close(probe);
    EXPECT_EQ(B115200, cfgetispeed(&tio));
    EXPECT_EQ(B115200, cfgetospeed(&tio));
    EXPECT_EQ(static_cast<tcflag_t>(CS8), tio.c_cflag & CSIZE);
    EXPECT_EQ(0u, tio.c_cflag & (PARENB | CSTOPB));
    EXPECT_EQ(static_cast<tcflag_t>(CREAD | CLOCAL), tio.c_cflag & (CREAD | CLOCAL));
    EXPECT_EQ(0u, tio.c_iflag & (IXON | IXOFF | IXANY | ICRNL | INLCR | INPCK));
    EXPECT_EQ(0u, tio.c_oflag & (OPOST | ONLCR | OCRNL));
    EXPECT_EQ(0u, tio.c_lflag & (ICANON | ECHO | ECHOE | ISIG));
    EXPECT_EQ(30, tio.c_cc[VTIME]);
    EXPECT_EQ(0, tio.c_cc[VMIN]);
    // Flags the adapter does not name keep their values, hardware flow control included.
    EXPECT_NE(0u, tio.c_cflag & CRTSCTS);
    EXPECT_NE(0u, tio.c_iflag & IGNPAR);
    EXPECT_NE(0u, tio.c_lflag & ECHOK);

    EXPECT_TRUE(log_.Contains("Opening serial device '" + pty.SlavePath() + "' at baud rate 115200bps\n"));
    EXPECT_EQ(1, log_.Count("++++ kZZcbA_Uart_Reopen = 0\r\n"));
}

// A pseudo-terminal has no line to pace writes for; a closed port has none either. (A
// real serial device, 11520 bytes/s, is not opened by a test.)
TEST_F(ZcbAdapterTest, APseudoTerminalHasNoLineRate)
{
    Pty pty;
    EXPECT_EQ(0u, kZZcbA_Uart_LineRate());
    ASSERT_EQ(0, kZZcbA_Uart_Init(pty.SlavePath().c_str(), true));
    EXPECT_EQ(0u, kZZcbA_Uart_LineRate());
    ASSERT_EQ(0, kZZcbA_Uart_Close());
    EXPECT_EQ(0u, kZZcbA_Uart_LineRate());
}

TEST_F(ZcbAdapterTest, PathIsCutTo31Characters)
{
    struct Row
    {
        size_t length;
        size_t stored;
    } rows[] = {{40, 31}, {32, 31}, {31, 31}, {30, 30}, {1, 1}};
    for (const Row &row : rows)
    {
        std::string path = "/nonexistent/" + std::string(row.length - 1, 'p');
        path             = path.substr(0, row.length);
        ASSERT_EQ(0, kZZcbA_Uart_Init(path.c_str(), false));
        EXPECT_EQ(path.substr(0, row.stored), kZZcbA_Uart_Path()) << row.length;
        EXPECT_FALSE(kZZcbA_Uart_IsOpen()) << "open_now unset must not open";
    }
    // The cut path is what a reopen tries, also when given straight to the reopen.
    std::string forty = "/nonexistent/" + std::string(27, 'q');
    log_.Clear();
    EXPECT_EQ(-101, kZZcbA_Uart_Reopen(forty.c_str()));
    EXPECT_EQ(forty.substr(0, 31), kZZcbA_Uart_Path());
    EXPECT_TRUE(log_.Contains("Opening serial device '" + forty.substr(0, 31) + "' at baud rate"));
}

// The empty path opens "/dev/ttyS0". Here that is the machine's console, so the child
// process runs in its own mount namespace with a pseudo-terminal bound over it.
TEST_F(ZcbAdapterTest, EmptyPathOpensTtyS0)
{
    Pty   pty;
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0)
    {
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount(pty.SlavePath().c_str(), "/dev/ttyS0", nullptr, MS_BIND, nullptr) != 0)
            _exit(77);
        if (kZZcbA_Uart_Init("", true) != 0)
            _exit(1);
        if (kZZcbA_Uart_Path() != "/dev/ttyS0")
            _exit(2);
        if (WriteText("via ttyS0") != 0)
            _exit(3);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77)
        GTEST_SKIP() << "no mount namespace here; /dev/ttyS0 is not touched";
    ASSERT_EQ(0, WEXITSTATUS(status));
    EXPECT_EQ("via ttyS0", pty.Receive(1000));
}

TEST_F(ZcbAdapterTest, ReadNeverWaitsAndWritesWholeFrames)
{
    Pty pty;
    // Not opened by the init: the first read opens it.
    ASSERT_EQ(0, kZZcbA_Uart_Init(pty.SlavePath().c_str(), false));
    EXPECT_FALSE(kZZcbA_Uart_IsOpen());

    uint8_t buf[64];
    auto    start = std::chrono::steady_clock::now();
    EXPECT_EQ(0, kZZcbA_Uart_Read(buf, sizeof(buf)));
    EXPECT_EQ(0, kZZcbA_Uart_Read(buf, sizeof(buf)));
    auto spent = std::chrono::steady_clock::now() - start;
    EXPECT_LT(spent, std::chrono::milliseconds(500)) << "VTIME is 3 s: a blocking read would show here";
    EXPECT_TRUE(kZZcbA_Uart_IsOpen());

    pty.Send("<zvsper-uLinkAck>{00:1234}\r\n");
    EXPECT_EQ("<zvsper-uLinkAck>{00:1234}\r\n", ReadAll()) << "no CR/LF translation on input";

    const std::string frame = "<zvsper-dLocalInfoV2Req>{00:dce5}\n";
    EXPECT_EQ(0, WriteText(frame));
    EXPECT_EQ(frame, pty.Receive(1000)) << "no output processing";
    EXPECT_EQ(0, kZZcbA_Uart_Write(buf, 0));

    EXPECT_EQ(0, kZZcbA_Uart_Close());
    EXPECT_FALSE(kZZcbA_Uart_IsOpen());
    EXPECT_EQ(0, kZZcbA_Uart_Close());
}

// The driver's reader reopens after a failed read; the node may be back by then or
// only later. A symlink stands for the device node that disappears and returns. The
// clock is driven so that the once-a-second pacing of automatic reopens is exact.
TEST_F(ZcbAdapterTest, ReopensWhenTheDeviceNodeComesBack)
{
    kClock_Drive();
    TempDir     dir;
    std::string node = dir.File("ttyZCB");
    auto        first = std::make_unique<Pty>();
    ASSERT_EQ(0, symlink(first->SlavePath().c_str(), node.c_str()));
    ASSERT_EQ(0, kZZcbA_Uart_Init(node.c_str(), true));
    ASSERT_EQ(0, WriteText("one"));
    EXPECT_EQ("one", first->Receive(1000));

    // The device goes away: the open descriptor reports the hang-up.
    first.reset();
    ASSERT_EQ(0, unlink(node.c_str()));
    uint8_t buf[64];
    EXPECT_LT(kZZcbA_Uart_Read(buf, sizeof(buf)), 0);
    EXPECT_EQ(-999, WriteText("lost"));

    // Reopening fails while the node is missing; reads then report a closed port, and
    // within a second of that attempt they do not try again.
    log_.Clear();
    EXPECT_EQ(-101, kZZcbA_Uart_Reopen(nullptr));
    EXPECT_FALSE(kZZcbA_Uart_IsOpen());
    EXPECT_TRUE(log_.Contains("cannot open serial port " + node + ": No such file or directory; retrying every second\n"));
    EXPECT_EQ(-1, kZZcbA_Uart_Read(buf, sizeof(buf)));
    EXPECT_EQ(1, log_.Count("++++ kZZcbA_Uart_Reopen = -101\r\n"));
    kClock_Advance(kZcbReopenPaceMs);
    EXPECT_EQ(-1, kZZcbA_Uart_Read(buf, sizeof(buf)));
    EXPECT_EQ(2, log_.Count("++++ kZZcbA_Uart_Reopen = -101\r\n"));

    // The node is back (another pty): a second later the read path reopens it by itself.
    Pty second;
    ASSERT_EQ(0, symlink(second.SlavePath().c_str(), node.c_str()));
    log_.Clear();
    EXPECT_EQ(-1, kZZcbA_Uart_Read(buf, sizeof(buf)));
    kClock_Advance(kZcbReopenPaceMs);
    EXPECT_EQ(0, kZZcbA_Uart_Read(buf, sizeof(buf)));
    EXPECT_TRUE(kZZcbA_Uart_IsOpen());
    EXPECT_EQ(1, log_.Count("++++ kZZcbA_Uart_Reopen = 0\r\n"));
    second.Send("two");
    EXPECT_EQ("two", ReadAll());
    EXPECT_EQ(0, WriteText("three"));
    EXPECT_EQ("three", second.Receive(1000));

    // And the write path does the same after a close.
    kZZcbA_Uart_Close();
    Pty third;
    ASSERT_EQ(0, unlink(node.c_str()));
    ASSERT_EQ(0, symlink(third.SlavePath().c_str(), node.c_str()));
    log_.Clear();
    kClock_Advance(kZcbReopenPaceMs);
    EXPECT_EQ(0, WriteText("four"));
    EXPECT_EQ("four", third.Receive(1000));
    EXPECT_EQ(1, log_.Count("02\r\n"));
    EXPECT_EQ(1, log_.Count("++++ kZZcbA_Uart_Reopen = 0\r\n"));
}

// A missing device node is tried at most once a second, however often the driver
// writes or reads: every write still fails at once with -999 and logs "02"; the reason
// is logged once.
TEST_F(ZcbAdapterTest, AMissingNodeIsTriedAtMostOnceASecond)
{
    kClock_Drive();
    ASSERT_EQ(0, kZZcbA_Uart_Init("/nonexistent/ttyZCB", false));
    struct Step
    {
        uint64_t advance_ms;
        int      reopens; // attempts so far
    } steps[] = {{0, 1}, {0, 1}, {500, 1}, {499, 1}, {1, 2}, {0, 2}, {5000, 3}};
    int writes = 0;
    for (const Step &step : steps)
    {
        kClock_Advance(step.advance_ms);
        EXPECT_EQ(-999, WriteText("frame"));
        ++writes;
        EXPECT_EQ(step.reopens, log_.Count("++++ kZZcbA_Uart_Reopen = -101\r\n")) << "write " << writes;
        EXPECT_EQ(1, log_.Count("cannot open serial port /nonexistent/ttyZCB: No such file or directory; retrying "
                                "every second\n"));
        EXPECT_EQ(writes, log_.Count("02\r\n"));
    }
    EXPECT_EQ(0, kZZcbA_Uart_Write(nullptr, 0)) << "an empty write on a closed port succeeds";
    uint8_t buf[8];
    EXPECT_EQ(-1, kZZcbA_Uart_Read(buf, sizeof(buf)));
    EXPECT_EQ(3, log_.Count("++++ kZZcbA_Uart_Reopen = -101\r\n")) << "reads are paced alike";
    // An explicit reopen always tries, and counts as the latest attempt.
    EXPECT_EQ(-101, kZZcbA_Uart_Reopen(nullptr));
    EXPECT_EQ(4, log_.Count("++++ kZZcbA_Uart_Reopen = -101\r\n"));
    kClock_Advance(kZcbReopenPaceMs - 1);
    EXPECT_EQ(-1, kZZcbA_Uart_Read(buf, sizeof(buf)));
    EXPECT_EQ(4, log_.Count("++++ kZZcbA_Uart_Reopen = -101\r\n"));
}

// A node that opens but is no terminal: the speed step and the raw step both fail,
// the open fails as a whole and no descriptor stays open.
TEST_F(ZcbAdapterTest, ANodeThatCannotBeConfiguredIsNotKeptOpen)
{
    int before = CountOpenFds();
    EXPECT_EQ(-101, kZZcbA_Uart_Init("/dev/null", true));
    EXPECT_FALSE(kZZcbA_Uart_IsOpen());
    EXPECT_EQ(before, CountOpenFds());
    EXPECT_TRUE(log_.Contains("cannot configure serial port /dev/null: Inappropriate ioctl for device; retrying every "
                              "second\n"));
    EXPECT_EQ(1, log_.Count("++++ kZZcbA_Uart_Reopen = -101\r\n"));
}

// A port that stays missing is retried every second, but a person reads why once, then
// a reminder a minute with the attempts so far, and one line when it opens at last. A
// new reason, or a failure after the port was open again, is reported at once.
TEST_F(ZcbAdapterTest, AnOpenFailureIsReportedOnceThenOnceAMinute)
{
    kClock_Drive();
    TempDir           dir;
    const std::string node  = dir.File("ttyZCB");
    const std::string first = "cannot open serial port " + node + ": No such file or directory; retrying every second\n";
    const auto reminders = [&] { return log_.Count("cannot open serial port " + node + ": No such file or directory; "); };
    ASSERT_EQ(0, kZZcbA_Uart_Init(node.c_str(), false));
    struct Step
    {
        uint64_t advance_ms;
        int      firsts;
        int      lines; // first and reminders
    } steps[] = {
        {0, 1, 1},     {1000, 1, 1}, {57999, 1, 1}, {1000, 1, 1}, // 59 s after the first
        {1000, 1, 2},                                            // 60 s: the reminder
        {1000, 1, 2},  {58000, 1, 2}, {1000, 1, 3},             // and the next a minute later
    };
    uint8_t buf[8];
    int     attempts = 0;
    for (const Step &step : steps)
    {
        kClock_Advance(step.advance_ms);
        EXPECT_EQ(-1, kZZcbA_Uart_Read(buf, sizeof(buf)));
        ++attempts;
        EXPECT_EQ(step.firsts, log_.Count(first)) << "attempt " << attempts;
        EXPECT_EQ(step.lines, reminders()) << "attempt " << attempts;
    }
    EXPECT_TRUE(log_.Contains("No such file or directory; 8 attempts so far, retrying every second\n"));
    EXPECT_EQ(9, log_.Count("++++ kZZcbA_Uart_Reopen = -101\r\n") + 1) << "each second was still tried";

    // Another reason: said at once.
    ASSERT_EQ(0, symlink("/dev/null", node.c_str()));
    kClock_Advance(kZcbReopenPaceMs);
    EXPECT_EQ(-1, kZZcbA_Uart_Read(buf, sizeof(buf)));
    EXPECT_EQ(1, log_.Count("cannot configure serial port " + node + ": Inappropriate ioctl for device; retrying "
                            "every second\n"));

    // Open at last: one line with the failed attempts of the last reason.
    Pty pty;
    ASSERT_EQ(0, unlink(node.c_str()));
    ASSERT_EQ(0, symlink(pty.SlavePath().c_str(), node.c_str()));
    kClock_Advance(kZcbReopenPaceMs);
    EXPECT_EQ(0, kZZcbA_Uart_Read(buf, sizeof(buf)));
    EXPECT_TRUE(kZZcbA_Uart_IsOpen());
    EXPECT_EQ(1, log_.Count("serial port " + node + " open after 1 failed attempts\n"));

    // Gone again later: a fresh first line, not a reminder.
    log_.Clear();
    ASSERT_EQ(0, kZZcbA_Uart_Close());
    ASSERT_EQ(0, unlink(node.c_str()));
    kClock_Advance(kZcbReopenPaceMs);
    EXPECT_EQ(-1, kZZcbA_Uart_Read(buf, sizeof(buf)));
    EXPECT_EQ(1, log_.Count(first));
    EXPECT_EQ(1, reminders());
    // An open that never failed says nothing about recovering.
    ASSERT_EQ(0, symlink(pty.SlavePath().c_str(), node.c_str()));
    EXPECT_EQ(0, kZZcbA_Uart_Reopen(nullptr));
    kZZcbA_Uart_Close();
    log_.Clear();
    EXPECT_EQ(0, kZZcbA_Uart_Reopen(nullptr));
    EXPECT_FALSE(log_.Contains(" open after "));
}

TEST_F(ZcbAdapterTest, NeverMoreThanOneDescriptor)
{
    kClock_Drive(); // each round opens again a second after the last attempt
    Pty pty;
    ASSERT_EQ(0, kZZcbA_Uart_Init(pty.SlavePath().c_str(), true));
    int open_fds = CountOpenFds();
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(0, kZZcbA_Uart_Reopen(nullptr));
    EXPECT_EQ(open_fds, CountOpenFds());

    // Reader and writer finding the port closed at the same time open it once.
    for (int round = 0; round < 200; ++round)
    {
        kZZcbA_Uart_Close();
        kClock_Advance(kZcbReopenPaceMs);
        log_.Clear();
        std::atomic<int> ready{0};
        auto             together = [&ready] {
            ready.fetch_add(1);
            while (ready.load() < 2)
            {
            }
        };
        int32_t     read_rc = -5;
        std::thread reader([&] {
            uint8_t buf[16];
            together();
            read_rc = kZZcbA_Uart_Read(buf, sizeof(buf));
        });
        together();
        EXPECT_EQ(0, WriteText("x"));
        reader.join();
        EXPECT_GE(read_rc, 0);
        ASSERT_EQ(1, log_.Count("++++ kZZcbA_Uart_Reopen = 0\r\n")) << "round " << round;
        ASSERT_EQ(open_fds, CountOpenFds()) << "round " << round;
    }
}

// A descriptor is never used after its close (its number could already belong to
// another file): a close waits for a write that is using it, and a write that starts
// after the close finds the port closed. A link whose write holds until released shows
// the order.
struct LatchLink
{
    static inline std::atomic<int>  in_write{0};
    static inline std::atomic<bool> release{false};
    static inline std::atomic<int>  writes_after_close{0};
    static inline std::atomic<bool> closed{false};

    static int     Open(const char *) { return 7; }
    static int32_t Read(int, uint8_t *, size_t) { return 0; }
    static int32_t Write(int, const uint8_t *, size_t length)
    {
        if (closed.load())
            writes_after_close.fetch_add(1);
        in_write.store(1);
        while (!release.load())
            std::this_thread::yield();
        in_write.store(0);
        return static_cast<int32_t>(length);
    }
    static void Close(int) { closed.store(true); }
    static int  PollFd(int) { return -1; }
};
constexpr ZcbLinkOps kLatchOps = {"latch", LatchLink::Open, LatchLink::Read, LatchLink::Write, LatchLink::Close,
                                  LatchLink::PollFd};

TEST_F(ZcbAdapterTest, CloseWaitsForAWriteInProgress)
{
    kZZcbA_SetLink(&kLatchOps);
    ASSERT_EQ(0, kZZcbA_Uart_Init("latch", true));
    std::thread writer([] { EXPECT_EQ(0, kZZcbA_Uart_Write(reinterpret_cast<const uint8_t *>("ab"), 2)); });
    while (LatchLink::in_write.load() == 0)
        std::this_thread::yield();
    std::atomic<bool> close_done{false};
    std::thread       closer([&] {
        kZZcbA_Uart_Close();
        close_done.store(true);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50)); // a close that did not wait would be done by now
    EXPECT_FALSE(close_done.load());
    EXPECT_FALSE(LatchLink::closed.load());
    LatchLink::release.store(true);
    writer.join();
    closer.join();
    EXPECT_TRUE(LatchLink::closed.load());
    EXPECT_EQ(0, LatchLink::writes_after_close.load());
    // After the close a write finds the port closed (and tries to open it again).
    EXPECT_FALSE(kZZcbA_Uart_IsOpen());
}

} // namespace
