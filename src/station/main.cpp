// z3gwd entry point: parse the command line, bring the modules up, park the main thread
// until SIGTERM or SIGINT, then stop everything in order and exit.
//
// The signal handler only records the signal and writes a byte to a pipe that the main
// thread waits on; the stopping itself runs on the main thread. A second signal during
// the stop ends the process at once, and a stop that hangs is ended by an alarm.
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <syslog.h>
#include <unistd.h>

#include "runtime/Clock.hpp"
#include "runtime/CommonUtils.hpp"
#include "runtime/Log.hpp"
#include "runtime/Result.hpp"
#include "runtime/OwnedFd.hpp"
#include "station/GatewayOptions.hpp"
#include "station/StationStartUp.hpp"

namespace {

// Above the sum of the workers' stop bounds (about 40 s, were every worker to use its
// whole bound), so only a hung stop meets it; a working stop takes milliseconds.
// A supervisor's own stop time-out is usually longer (90 s).
constexpr unsigned kStopAlarmS = 60;

std::atomic<int> gStopSignal{0};
std::atomic<int> gWakeFd{-1};

extern "C" void OnStopSignal(int signal_number)
{
    if (gStopSignal.exchange(signal_number) != 0)
        _exit(128 + signal_number); // asked twice: the person wants out now
    const int saved = errno;
    const int fd    = gWakeFd.load();
    if (fd >= 0)
    {
        const char byte = 1;
        [[maybe_unused]] ssize_t n = write(fd, &byte, 1);
    }
    errno = saved;
}

// Makes the pipe the handler wakes the main thread through (without it the main thread
// looks at the flag once a second) and installs the handler for SIGTERM and SIGINT.
void InstallStopSignals(OwnedFd &wake_read, OwnedFd &wake_write)
{
    int fds[2] = {-1, -1};
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0)
    {
        wake_read.reset(fds[0]);
        wake_write.reset(fds[1]);
        gWakeFd.store(fds[1]);
    }
    else
    {
        Z3LOG(8, "stop pipe not made(%d): a stop signal is seen within a second\r\n", errno);
    }
    struct sigaction action = {};
    action.sa_handler       = OnStopSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    // Fails only for an invalid signal number or action.
    (void)sigaction(SIGTERM, &action, nullptr);
    (void)sigaction(SIGINT, &action, nullptr);
}

void WaitForStopSignal(const OwnedFd &wake_read)
{
    while (gStopSignal.load() == 0)
    {
        struct pollfd pfd{wake_read.get(), POLLIN, 0};
        poll(&pfd, wake_read.valid() ? 1 : 0, 1000);
    }
}

} // namespace

int main(int argc, char *argv[])
{
    openlog("Rozezezid_ccu", LOG_PID | LOG_CONS, LOG_USER);
    // Colour sequences only for a person at a terminal, never into a file or a pipe.
    kLogUseColour(isatty(STDOUT_FILENO) == 1);

    // Looked at quietly first: --help and --version print their text alone.
    const int32_t built_in = kLogThreshold();
    kLogSetThreshold(12);
    const CommandLineAction action = kZ3GWSS_ParseCommandLine(argc, argv).action;
    kLogSetThreshold(built_in);
    if (action != CommandLineAction::kRun)
    {
        std::string text = action == CommandLineAction::kHelp ? kZ3GWSS_UsageText(argv[0]) : kZ3GWSS_VersionBanner();
        fputs(text.c_str(), stdout);
        return fflush(stdout) == 0 ? 0 : 1;
    }
    // Logged at the built-in threshold: -l takes effect only inside start-up.
    GatewayCommandLine cl = kZ3GWSS_ParseCommandLine(argc, argv);

    // Before any worker exists: a signal during start-up is acted on once it is over.
    OwnedFd wake_read, wake_write;
    InstallStopSignals(wake_read, wake_write);

    int32_t big_endian = kUtilsIsBigEndian();
    Z3LOG(7, "CPU Arch %s-Endian, value(%d)!!!\r\n", big_endian ? "Big" : "Little", big_endian);

    int32_t rc = kZ3GWSS_StartUp(cl.options, cl.station_mode, cl.log_level_argument);
    if (rc != kZ3Ok)
        Z3LOG(9, "Z3 gateway sevice station module init failed(%d)!!\r\n", rc);

    WaitForStopSignal(wake_read);

    const int      signal_number = gStopSignal.load();
    const uint64_t asked_at      = kClock_NowMs();
    Z3LOG(4, "stopping on %s\r\n", signal_number == SIGINT ? "SIGINT" : "SIGTERM");
    alarm(kStopAlarmS);
    // Each worker says it exited, as a warning: unusual while the gateway runs, expected
    // now. At the default level a stop shows only errors and the line below.
    const int32_t threshold = kLogThreshold();
    if (threshold == kZ3GWSS_LogThresholdOf(kDefaultLogLevelArgument))
        kLogSetThreshold(threshold + 1);
    const int32_t stopped = kZ3GWSS_Shutdown();
    kLogSetThreshold(threshold);
    Z3LOG(8, "z3gwd stopped on %s in %llu ms%s\r\n", signal_number == SIGINT ? "SIGINT" : "SIGTERM",
          static_cast<unsigned long long>(kClock_NowMs() - asked_at),
          stopped == 0 ? "" : ", a worker did not end in time");
    fflush(stdout);
    closelog();
    // Static destructors are skipped: a worker that outlived its bound may still run.
    _exit(stopped == 0 ? 0 : 1);
}
