// The zcb-sim program as a process, in real time: it serves a pseudo-terminal, takes
// commands from standard input and from its control FIFO, and a device joins only
// after the gateway opened the network for joining; with --frame-times it stamps every
// frame in and out on CLOCK_MONOTONIC.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <poll.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

#include "support/TestSupport.hpp"
#include "zcb/ZcbMsg.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// Frames handed to Collect by the message parser; ReadFramesUntil clears it before each parse.
std::vector<ZcbIncomingMsg> gFrames;

int Collect(const ZcbIncomingMsg &msg, void *)
{
    gFrames.push_back(msg);
    return 1;
}

class ZcbSimProgramTest : public ::testing::Test
{
protected:
    // Starts the simulator as a child with pipes on its standard input and output. It reads the
    // pty path the program prints first, opens that pty raw, and routes the parser's output into
    // gFrames.
    void SetUp() override
    {
        fifo_  = dir_.File("zcb-sim.ctl");
        times_ = dir_.File("frames.txt");
        int in[2], out[2];
        ASSERT_EQ(pipe(in), 0);
        ASSERT_EQ(pipe(out), 0);
        pid_ = fork();
        ASSERT_GE(pid_, 0);
        if (pid_ == 0)
        {
            // In the child, the pipe ends become standard input and output, and all four original
            // descriptors are closed, so only the duplicates stay open.
            dup2(in[0], STDIN_FILENO);
            dup2(out[1], STDOUT_FILENO);
            for (int fd : {in[0], in[1], out[0], out[1]})
                close(fd);
            execl(Z3_ZCB_SIM, Z3_ZCB_SIM, "--control", fifo_.c_str(), "--frame-times", times_.c_str(),
                  static_cast<char *>(nullptr));
            // Reached only when execl fails; 127 is the usual exit status for a program that could
            // not be run.
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        stdin_  = in[1];
        stdout_ = out[0];
        // Non-blocking, so ReadLine's read after poll never stalls on a partial line.
        fcntl(stdout_, F_SETFL, O_NONBLOCK);
        // The program's first line names the pty slave; up to 5 s is allowed for the process to
        // start.
        std::string slave = ReadLine(5000);
        ASSERT_EQ(slave.rfind("/dev/pts/", 0), 0u) << slave;
        pty_ = open(slave.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        ASSERT_GE(pty_, 0);
        struct termios tio;
        tcgetattr(pty_, &tio);
        // Raw mode keeps the terminal line discipline from echoing or translating bytes, so frames
        // pass through unchanged.
        cfmakeraw(&tio);
        tcsetattr(pty_, TCSANOW, &tio);
        kZZcbMsg_SetDispatch(Collect, nullptr);
    }

    void TearDown() override
    {
        kZZcbMsg_SetDispatch(nullptr, nullptr);
        for (int fd : {pty_, stdin_, stdout_})
        {
            if (fd >= 0)
                close(fd);
        }
        // Only a child that was not already reaped by a test is killed and waited for, which
        // leaves no zombie behind.
        if (pid_ > 0 && !exited_)
        {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }

    // One line of the program's standard output ("" when none came in time).
    std::string ReadLine(int timeout_ms)
    {
        // Bytes read past the first newline stay in out_ for the next call, so lines split across
        // reads come out whole.
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
        for (;;)
        {
            size_t end = out_.find('\n');
            if (end != std::string::npos)
            {
                std::string line = out_.substr(0, end);
                out_.erase(0, end + 1);
                return line;
            }
            const int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
            if (left <= 0)
                return {};
            struct pollfd pfd{stdout_, POLLIN, 0};
            // A poll timeout or error loops back to the deadline check instead of reading.
            if (poll(&pfd, 1, left) <= 0)
                continue;
            char    buf[512];
            ssize_t n = read(stdout_, buf, sizeof buf);
            // End of file or a read error ends the wait with "" at once.
            if (n <= 0)
                return {};
            out_.append(buf, static_cast<size_t>(n));
        }
    }

    // Reads from the pty until a frame with this identifier was parsed; the identifiers
    // parsed on the way.
    std::vector<uint32_t> ReadFramesUntil(uint32_t id, int timeout_ms = 5000)
    {
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
        while (Clock::now() < deadline)
        {
            struct pollfd pfd{pty_, POLLIN, 0};
            if (poll(&pfd, 1, 20) > 0)
            {
                char    buf[4096];
                ssize_t n = read(pty_, buf, sizeof buf);
                if (n > 0)
                    raw_.append(buf, static_cast<size_t>(n));
            }
            // Cleared before parsing, so ids holds only the frames this parse of raw_ yields.
            gFrames.clear();
            kZZcbMsg_Parse(raw_);
            std::vector<uint32_t> ids;
            for (const ZcbIncomingMsg &msg : gFrames)
                ids.push_back(msg.msg_id);
            if (std::find(ids.begin(), ids.end(), id) != ids.end())
            {
                // Once the frame is found, the buffer is emptied so the next call starts fresh,
                // which also drops anything that came after it.
                raw_.clear();
                return ids;
            }
        }
        return {};
    }

    void Send(int fd, const std::string &text)
    {
        ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }

    void Command(const std::string &line)
    {
        // A non-blocking open for writing fails unless the program has the FIFO open for reading,
        // so the assertion also shows it is listening.
        int fd = open(fifo_.c_str(), O_WRONLY | O_NONBLOCK);
        ASSERT_GE(fd, 0) << fifo_;
        Send(fd, line + "\n");
        close(fd);
    }

    LogCapture  log_; // the parser's trace stays out of the test output
    TempDir     dir_;
    std::string fifo_, times_;
    pid_t       pid_    = -1;
    bool        exited_ = false;
    int         stdin_ = -1, stdout_ = -1, pty_ = -1;
    std::string out_, raw_;
};

TEST_F(ZcbSimProgramTest, JoinsAndLeavesOnCommand)
{
    struct stat st;
    ASSERT_EQ(stat(fifo_.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));

    // Joining is refused while the network is closed, and the refusal is written to standard
    // output.
    Command("join switch3 00158D0000A1B2C3 1a2b");
    EXPECT_EQ(ReadLine(5000).rfind("error: the network is not open for joining", 0), 0u);

    // The gateway opens the network: the link acknowledgement and the answer come back.
    ZcbFrameBuf buf;
    // Any sequence number serves; the frame only has to parse on the program's side.
    uint8_t     seq = 7;
    kZZcbMsg_Begin(kZcbMsg_dPermitJoinOnReq, buf);
    kZZcbMsg_Finish(kZcbMsg_dPermitJoinOnReq, buf, &seq);
    Send(pty_, buf.text);
    EXPECT_FALSE(ReadFramesUntil(kZcbMsg_uPermitJoinOnAck).empty());

    Command("join switch3 00158D0000A1B2C3 1a2b");
    // After permit join the same command succeeds, and the ok line echoes the short address, IEEE
    // address, product type and model.
    EXPECT_EQ(ReadLine(5000), "ok joined 1a2b 00158D0000A1B2C3 switch3 ZVSW0301");
    std::vector<uint32_t> joined = ReadFramesUntil(kZcbMsg_uDevAnnounceNotify);
    // The join is reported on the pty as this exact sequence of frames, ending with the device
    // announcement.
    EXPECT_EQ(joined, (std::vector<uint32_t>{kZcbMsg_uJoinedNotify, kZcbMsg_uActiveEpsAck, kZcbMsg_uSimpleDespAck,
                                             kZcbMsg_uSimpleDespAck, kZcbMsg_uSimpleDespAck, kZcbMsg_uNodeDespAck,
                                             kZcbMsg_uDevAnnounceNotify}));

    // The same commands on standard input.
    Send(stdin_, "devices\n");
    EXPECT_EQ(ReadLine(5000), "ok 1 device(s)");
    EXPECT_EQ(ReadLine(5000), "1a2b 00158D0000A1B2C3 switch3 ZVSW0301");
    Send(stdin_, "leave 1a2b\n");
    EXPECT_EQ(ReadLine(5000), "ok left 1a2b 00158D0000A1B2C3 switch3 ZVSW0301");
    EXPECT_EQ(ReadFramesUntil(kZcbMsg_uLeavedNotify), (std::vector<uint32_t>{kZcbMsg_uLeavedNotify}));

    // The end of standard input leaves the FIFO working; SIGTERM ends the program and
    // removes the FIFO.
    close(stdin_);
    // Marked closed so TearDown does not close the descriptor a second time.
    stdin_ = -1;
    Command("families");
    EXPECT_EQ(ReadLine(5000), "ok families");
    ASSERT_EQ(kill(pid_, SIGTERM), 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid_, &status, 0), pid_);
    exited_ = true;
    // SIGTERM is expected to end the program normally with status 0, not by the signal.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_NE(stat(fifo_.c_str(), &st), 0) << "the FIFO is removed";
}

// Microseconds on CLOCK_MONOTONIC, the clock the program stamps frames with, so the stamps can be
// compared with the bounds taken here.
uint64_t MonoUs()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000ULL + static_cast<uint64_t>(now.tv_nsec / 1000);
}

TEST_F(ZcbSimProgramTest, StampsEveryFrameOnTheMonotonicClock)
{
    ZcbFrameBuf buf;
    uint8_t     seq = 9;
    kZZcbMsg_Begin(kZcbMsg_dPermitJoinOnReq, buf);
    kZZcbMsg_Finish(kZcbMsg_dPermitJoinOnReq, buf, &seq);
    // Taken just before sending, so the first stamp can be no earlier than this.
    const uint64_t before = MonoUs();
    Send(pty_, buf.text);
    ASSERT_FALSE(ReadFramesUntil(kZcbMsg_uPermitJoinOnAck).empty());
    // Taken after the answer was read, so every stamp, including the answer's, must be no later.
    const uint64_t after = MonoUs();

    // One line per frame: stamp, direction, the frame as it went over the line; the
    // request first, then the link acknowledgement and the answer the program wrote.
    struct Line
    {
        uint64_t    us;
        std::string dir, frame;
    };
    std::vector<Line> lines;
    // Each line is read as stamp, direction and frame, split on whitespace.
    std::ifstream     in(times_);
    for (std::string text; std::getline(in, text);)
    {
        std::istringstream words(text);
        Line               line;
        words >> line.us >> line.dir >> line.frame;
        lines.push_back(line);
    }
    // The request in, then the link acknowledgement and the permit-join answer out, and nothing
    // else.
    ASSERT_EQ(3u, lines.size());
    EXPECT_EQ("<-", lines[0].dir);
    EXPECT_EQ(buf.text, lines[0].frame);
    EXPECT_EQ("->", lines[1].dir);
    EXPECT_EQ(0u, lines[1].frame.rfind(kZZcbMsg_TagOf(kZcbMsg_uLinkAck), 0)) << lines[1].frame;
    EXPECT_EQ("->", lines[2].dir);
    EXPECT_EQ(0u, lines[2].frame.rfind(kZZcbMsg_TagOf(kZcbMsg_uPermitJoinOnAck), 0)) << lines[2].frame;
    // Stamps must not go backwards from one line to the next, and all must lie between before and
    // after.
    for (size_t i = 0; i < lines.size(); ++i)
    {
        EXPECT_GE(lines[i].us, i == 0 ? before : lines[i - 1].us) << i;
        EXPECT_LE(lines[i].us, after) << i;
    }
}

} // namespace
