// Serial port adapter: see ZcbAdapter.hpp.
#include "zcb/ZcbAdapter.hpp"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <shared_mutex>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include "runtime/Clock.hpp"
#include "runtime/Log.hpp"

namespace {

constexpr const char *kDefaultPort = "/dev/ttyS0";
constexpr unsigned    kBaud        = 115200;
constexpr cc_t        kVtime       = 30; // 3 s; no effect on a non-blocking descriptor
constexpr cc_t        kVmin        = 0;

// ---- the tty link ----

// Speed step: 0, or the errno of the step that failed. A descriptor that is no terminal
// fails here too.
int ApplySpeed(int fd)
{
    struct termios tio;
    if (tcgetattr(fd, &tio) != 0)
        return errno;
    tcflush(fd, TCIOFLUSH);
    cfsetispeed(&tio, B115200);
    cfsetospeed(&tio, B115200);
    if (tcsetattr(fd, TCSANOW, &tio) != 0)
        return errno;
    tcflush(fd, TCIOFLUSH);
    return 0;
}

// Raw 8N1 step: 0, or the errno of the step that failed. Flags not named here
// (CRTSCTS among them) keep their values.
int ApplyRaw(int fd)
{
    struct termios tio;
    if (tcgetattr(fd, &tio) != 0)
        return errno;
    tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB);
    tio.c_cflag |= CS8 | CREAD | CLOCAL;
    tio.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY | ICRNL | INLCR | INPCK);
    tio.c_oflag &= ~static_cast<tcflag_t>(OPOST | ONLCR | OCRNL);
    tio.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ECHOE | ISIG);
    tio.c_cc[VTIME] = kVtime;
    tio.c_cc[VMIN]  = kVmin;
    tcflush(fd, TCIOFLUSH);
    if (tcsetattr(fd, TCSANOW, &tio) != 0)
        return errno;
    return 0;
}

// The port is retried every second while it cannot be opened (a board whose
// coprocessor is late, a wrong --uart-port): the operator reads why once, then a
// reminder a minute, and a line when it opens at last.
LogReminder gOpenFailure;

void ReportOpenFailure(const char *path, const char *what, int error)
{
    const char *reason = strerror(error);
    char        key[160];
    snprintf(key, sizeof(key), "%s %s: %s", what, path, reason);
    switch (gOpenFailure.Occurred(key))
    {
    case LogReminder::Say::kFirst:
        Z3LOG(9, "%s serial port %s: %s; retrying every second\n", what, path, reason);
        break;
    case LogReminder::Say::kReminder:
        Z3LOG(9, "%s serial port %s: %s; %llu attempts so far, retrying every second\n", what, path, reason,
              static_cast<unsigned long long>(gOpenFailure.Count()));
        break;
    case LogReminder::Say::kNothing:
        break;
    }
}

int TtyOpen(const char *path)
{
    int fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
    {
        ReportOpenFailure(path, "cannot open", errno);
        return -101;
    }
    // Both steps run even when the first fails; the port opens only if both held.
    int speed  = ApplySpeed(fd);
    int config = ApplyRaw(fd);
    if (speed != 0 || config != 0)
    {
        close(fd);
        ReportOpenFailure(path, "cannot configure", speed != 0 ? speed : config);
        return -101;
    }
    tcflush(fd, TCIOFLUSH);
    if (uint64_t failed = gOpenFailure.Clear(); failed != 0)
        Z3LOG(8, "serial port %s open after %llu failed attempts\n", path, static_cast<unsigned long long>(failed));
    return fd;
}

int32_t TtyRead(int fd, uint8_t *buffer, size_t capacity)
{
    struct pollfd pfd{fd, POLLIN, 0};
    int           ready = poll(&pfd, 1, 0);
    if (ready < 0)
        return errno == EINTR ? 0 : -1;
    if (ready == 0)
        return 0;
    ssize_t n = read(fd, buffer, capacity);
    if (n > 0)
        return static_cast<int32_t>(n);
    if (n < 0)
        return (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) ? 0 : -1;
    // End of file on a hung-up line (device gone, pty master closed): answering 0 would
    // make it look idle for ever, while the caller reopens on a negative result.
    return (pfd.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0 ? -1 : 0;
}

int32_t TtyWrite(int fd, const uint8_t *bytes, size_t length)
{
    ssize_t n = write(fd, bytes, length);
    return n < 0 ? -1 : static_cast<int32_t>(n);
}

void TtyClose(int fd) { close(fd); }

int TtyPollFd(int fd) { return fd; }

constexpr ZcbLinkOps kTtyLink = {"tty", TtyOpen, TtyRead, TtyWrite, TtyClose, TtyPollFd};

// ---- adapter state ----

struct AdapterState
{
    // Shared: a read, write or poll uses the handle. Exclusive: the handle changes.
    std::shared_mutex      mutex;
    const ZcbLinkOps      *link                            = &kTtyLink;
    char                   device_path[kZcbDevicePathSize] = {};
    int                    handle                          = -1;
    bool                   attempted                       = false; // an open was tried
    uint64_t               attempted_at                    = 0;     // clock time of that try
    std::atomic<void (*)()> change_hook{nullptr};
    // Bytes per second the open port's line carries; 0: no line to pace for.
    std::atomic<uint32_t> line_rate{0};
};

AdapterState gUart;

// The line rate of an open tty: a pseudo-terminal has no line (its bytes move as fast
// as the other side reads them), a serial device carries kBaud 8N1, ten bits a byte.
uint32_t TtyLineRate(int fd)
{
    struct stat st{};
    if (fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode))
        return 0;
    const unsigned int dev_major = major(st.st_rdev);
    const bool         pty_slave = (dev_major >= 136 && dev_major <= 143) || dev_major == 3;
    return pty_slave ? 0 : kBaud / 10;
}

void NotifyChange()
{
    void (*hook)() = gUart.change_hook.load();
    if (hook != nullptr)
        hook();
}

void CloseLocked()
{
    if (gUart.handle >= 0)
        gUart.link->close(gUart.handle);
    gUart.handle = -1;
    gUart.line_rate.store(0);
}

void StorePathLocked(const char *path)
{
    if (path != nullptr)
        snprintf(gUart.device_path, sizeof(gUart.device_path), "%s", path);
}

int32_t ReopenLocked(const char *path)
{
    CloseLocked();
    StorePathLocked(path);
    if (gUart.device_path[0] == '\0')
        StorePathLocked(kDefaultPort);

    Z3LOG(4, "Opening serial device '%s' at baud rate %ubps\n", gUart.device_path, kBaud);
    gUart.attempted    = true;
    gUart.attempted_at = kClock_NowMs();
    int     handle     = gUart.link->open(gUart.device_path);
    int32_t result     = handle >= 0 ? 0 : -101;
    gUart.handle       = handle >= 0 ? handle : -1;
    gUart.line_rate.store(handle >= 0 && gUart.link == &kTtyLink ? TtyLineRate(handle) : 0);
    Z3LOG(6, "++++ kZZcbA_Uart_Reopen = %d\r\n", result);
    return result;
}

// Opens the stored path for a read or write that found the port closed, unless
// another task opened it meanwhile or the last attempt is too recent. True when open.
bool AutoReopen()
{
    bool tried = false;
    bool open  = false;
    {
        std::unique_lock<std::shared_mutex> lock(gUart.mutex);
        if (gUart.handle < 0 &&
            (!gUart.attempted || kClock_NowMs() - gUart.attempted_at >= kZcbReopenPaceMs))
        {
            ReopenLocked(nullptr);
            tried = true;
        }
        open = gUart.handle >= 0;
    }
    if (tried)
        NotifyChange();
    return open;
}

} // namespace

const ZcbLinkOps *kZZcbA_TtyLink() { return &kTtyLink; }

void kZZcbA_SetLink(const ZcbLinkOps *link)
{
    {
        std::unique_lock<std::shared_mutex> lock(gUart.mutex);
        CloseLocked();
        gUart.link      = link != nullptr ? link : &kTtyLink;
        gUart.attempted = false;
    }
    NotifyChange();
}

int32_t kZZcbA_Uart_Reopen(const char *path)
{
    int32_t result;
    {
        std::unique_lock<std::shared_mutex> lock(gUart.mutex);
        result = ReopenLocked(path);
    }
    NotifyChange();
    return result;
}

int32_t kZZcbA_Uart_Init(const char *path, bool open_now)
{
    if (open_now)
        return kZZcbA_Uart_Reopen(path);
    std::unique_lock<std::shared_mutex> lock(gUart.mutex);
    StorePathLocked(path);
    return 0;
}

int32_t kZZcbA_Uart_Read(uint8_t *buffer, size_t capacity)
{
    for (int pass = 0; pass < 2; ++pass)
    {
        {
            std::shared_lock<std::shared_mutex> lock(gUart.mutex);
            if (gUart.handle >= 0)
                return gUart.link->read(gUart.handle, buffer, capacity);
        }
        if (pass == 0 && !AutoReopen())
            return -1;
    }
    return -1; // closed again before the read
}

int32_t kZZcbA_Uart_Write(const uint8_t *bytes, size_t length)
{
    for (int pass = 0; pass < 2; ++pass)
    {
        {
            std::shared_lock<std::shared_mutex> lock(gUart.mutex);
            if (gUart.handle >= 0)
            {
                int32_t n = gUart.link->write(gUart.handle, bytes, length);
                return (n >= 0 && static_cast<size_t>(n) == length) ? 0 : -999;
            }
        }
        if (pass == 0)
        {
            // Not an error yet: the reopen below reports a port that cannot be opened.
            Z3LOG(5, "02\r\n");
            if (!AutoReopen())
                return length == 0 ? 0 : -999;
        }
    }
    return length == 0 ? 0 : -999;
}

int32_t kZZcbA_Uart_Close()
{
    {
        std::unique_lock<std::shared_mutex> lock(gUart.mutex);
        CloseLocked();
    }
    NotifyChange();
    return 0;
}

bool kZZcbA_Uart_Readable()
{
    std::shared_lock<std::shared_mutex> lock(gUart.mutex);
    if (gUart.handle < 0)
        return false;
    struct pollfd pfd{gUart.link->poll_fd(gUart.handle), POLLIN, 0};
    return pfd.fd >= 0 && poll(&pfd, 1, 0) > 0;
}

OwnedFd kZZcbA_Uart_PollFd()
{
    std::shared_lock<std::shared_mutex> lock(gUart.mutex);
    if (gUart.handle < 0)
        return OwnedFd();
    int fd = gUart.link->poll_fd(gUart.handle);
    return OwnedFd(fd >= 0 ? fcntl(fd, F_DUPFD_CLOEXEC, 0) : -1);
}

bool kZZcbA_Uart_IsOpen()
{
    std::shared_lock<std::shared_mutex> lock(gUart.mutex);
    return gUart.handle >= 0;
}

void kZZcbA_SetChangeHook(void (*hook)()) { gUart.change_hook.store(hook); }

uint32_t kZZcbA_Uart_LineRate() { return gUart.line_rate.load(); }

std::string kZZcbA_Uart_Path()
{
    std::shared_lock<std::shared_mutex> lock(gUart.mutex);
    return gUart.device_path;
}

void kZZcbA_Uart_Reset()
{
    gUart.change_hook.store(nullptr);
    std::unique_lock<std::shared_mutex> lock(gUart.mutex);
    CloseLocked();
    gUart.link           = &kTtyLink;
    gUart.device_path[0] = '\0';
    gUart.attempted      = false;
    gUart.attempted_at   = 0;
    gOpenFailure.Clear(); // a fresh start: the next failure is reported as new
}
