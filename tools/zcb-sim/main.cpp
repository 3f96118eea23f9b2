// zcb-sim: serves the simulated coordinator coprocessor on a pseudo-terminal.
//
// Prints the slave device name on the first line of standard output (and, with
// --link, makes a symlink to it), then serves until SIGINT or SIGTERM. The gateway
// is pointed at the slave, e.g. `z3gwd --uart-port /dev/pts/7`.
//
// Commands (SimControl.hpp: join a device of a family, make one leave, ...) are read
// one per line from standard input and, with --control, from a FIFO that the program
// creates; each reply goes to standard output. The end of standard input ends only
// that source. With --join-on-permit, the devices named join as soon as the gateway
// opens the network for joining, so that a join window opened from the CCU shows them.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <getopt.h>
#include <memory>
#include <mutex>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <string>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "SimControl.hpp"
#include "ZcbSim.hpp"

namespace {

void Usage(const char *program)
{
    fprintf(stderr,
            "usage: %s [options]\n"
            "  -c, --config FILE     devices and coordinator in JSON\n"
            "  -L, --link PATH       symlink PATH to the pseudo-terminal's slave\n"
            "      --pan-id HEX      PAN id (0: no network)\n"
            "      --ieee HEX        coordinator IEEE address\n"
            "      --channel N       channel\n"
            "      --power N         transmit power\n"
            "      --firmware HEX    firmware byte\n"
            "  -C, --control PATH    also read commands from a FIFO created at PATH\n"
            "  -J, --join-on-permit FAMILY[@IEEE]\n"
            "                        a device of the family joins when the gateway next opens\n"
            "                        the network for joining (repeatable; IEEE: 16 hex digits)\n"
            "  -v, --verbose         print every frame in and out on standard error\n"
            "  -T, --frame-times FILE\n"
            "                        write a line per frame in and out to FILE: CLOCK_MONOTONIC\n"
            "                        microseconds, \"<-\" or \"->\", the frame (\"->\": just before\n"
            "                        it is written to the gateway)\n"
            "commands (standard input, or the FIFO: echo 'join switch3' > PATH):\n%s",
            program, zcbsim::ControlHelp().c_str());
}

// Lines from one descriptor: what came so far is cut at each newline.
struct LineSource
{
    int         fd = -1;
    std::string partial;
};

// Reads what is there and runs every whole line. False at the end of the input.
bool Serve(LineSource &source, zcbsim::ZcbSim &sim)
{
    char    buffer[1024];
    ssize_t n = read(source.fd, buffer, sizeof buffer);
    if (n == 0)
        return false;
    if (n < 0)
        return errno == EAGAIN || errno == EINTR;
    source.partial.append(buffer, static_cast<size_t>(n));
    size_t end;
    while ((end = source.partial.find('\n')) != std::string::npos)
    {
        std::string reply = zcbsim::RunControlLine(sim, std::string_view(source.partial).substr(0, end));
        source.partial.erase(0, end + 1);
        fputs(reply.c_str(), stdout);
        fflush(stdout);
    }
    if (source.partial.size() > 4096)
        source.partial.clear(); // no command is that long
    return true;
}

// A FIFO at `path` (an old FIFO is replaced, never another kind of file), opened for
// reading and writing so that it never reads an end when a writer closes.
int OpenControl(const std::string &path)
{
    struct stat st;
    if (lstat(path.c_str(), &st) == 0)
    {
        if (!S_ISFIFO(st.st_mode))
        {
            errno = EEXIST;
            return -1;
        }
        unlink(path.c_str());
    }
    if (mkfifo(path.c_str(), 0600) != 0)
        return -1;
    return open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
}

bool ParseHex(const char *text, uint64_t &out)
{
    char *end = nullptr;
    errno     = 0;
    out       = strtoull(text, &end, 16);
    return errno == 0 && end != text && *end == '\0';
}

bool ParseDec(const char *text, long &out)
{
    char *end = nullptr;
    errno     = 0;
    out       = strtol(text, &end, 10);
    return errno == 0 && end != text && *end == '\0';
}

} // namespace

int main(int argc, char **argv)
{
    enum
    {
        kOptPan = 256,
        kOptIeee,
        kOptChannel,
        kOptPower,
        kOptFirmware
    };
    static const struct option kOptions[] = {
        {"config", required_argument, nullptr, 'c'},   {"link", required_argument, nullptr, 'L'},
        {"pan-id", required_argument, nullptr, kOptPan}, {"ieee", required_argument, nullptr, kOptIeee},
        {"channel", required_argument, nullptr, kOptChannel}, {"power", required_argument, nullptr, kOptPower},
        {"firmware", required_argument, nullptr, kOptFirmware}, {"verbose", no_argument, nullptr, 'v'},
        {"frame-times", required_argument, nullptr, 'T'},
        {"control", required_argument, nullptr, 'C'},   {"join-on-permit", required_argument, nullptr, 'J'},
        {"help", no_argument, nullptr, 'h'},           {nullptr, 0, nullptr, 0},
    };

    zcbsim::SimConfig config;
    std::string       link;
    std::string       control;
    bool              verbose = false;
    std::string       frame_times;
    // Command-line values override the file, whatever their order.
    std::string config_path;
    struct Override
    {
        int         option;
        const char *value;
    };
    std::vector<Override> overrides;
    std::vector<std::string> join_on_permit;

    int opt;
    while ((opt = getopt_long(argc, argv, "c:L:C:J:T:vh", kOptions, nullptr)) != -1)
    {
        switch (opt)
        {
        case 'J':
            join_on_permit.emplace_back(optarg);
            break;
        case 'c':
            config_path = optarg;
            break;
        case 'L':
            link = optarg;
            break;
        case 'C':
            control = optarg;
            break;
        case 'v':
            verbose = true;
            break;
        case 'T':
            frame_times = optarg;
            break;
        case kOptPan:
        case kOptIeee:
        case kOptChannel:
        case kOptPower:
        case kOptFirmware:
            overrides.push_back({opt, optarg});
            break;
        default:
            Usage(argv[0]);
            return opt == 'h' ? 0 : 2;
        }
    }

    if (!config_path.empty())
    {
        int32_t rc = zcbsim::LoadConfigFile(config_path, config);
        if (rc != 0)
        {
            fprintf(stderr, "zcb-sim: cannot use %s (%d)\n", config_path.c_str(), rc);
            return 1;
        }
    }
    for (const Override &o : overrides)
    {
        uint64_t hex = 0;
        long     dec = 0;
        bool     ok  = false;
        switch (o.option)
        {
        case kOptPan:
            ok = ParseHex(o.value, hex) && hex <= 0xFFFF;
            config.pan_id = static_cast<uint16_t>(hex);
            break;
        case kOptIeee:
            ok = ParseHex(o.value, hex);
            config.ieee = hex;
            break;
        case kOptFirmware:
            ok = ParseHex(o.value, hex) && hex <= 0xFF;
            config.firmware = static_cast<uint8_t>(hex);
            break;
        case kOptChannel:
            ok = ParseDec(o.value, dec) && dec >= 0 && dec <= 26;
            config.channel = static_cast<uint8_t>(dec);
            break;
        case kOptPower:
            ok = ParseDec(o.value, dec) && dec >= -128 && dec <= 127;
            config.power = static_cast<int8_t>(dec);
            break;
        }
        if (!ok)
        {
            fprintf(stderr, "zcb-sim: bad value '%s'\n", o.value);
            return 2;
        }
    }

    for (const std::string &plan : join_on_permit)
    {
        const size_t      at     = plan.find('@');
        const std::string family = plan.substr(0, at);
        zcbsim::SimDevice device;
        uint64_t          ieee = 0;
        if (!zcbsim::MakeDevice(config, family, device) ||
            (at != std::string::npos && (plan.size() - at - 1 != 16 || !ParseHex(plan.c_str() + at + 1, ieee))))
        {
            fprintf(stderr, "zcb-sim: bad --join-on-permit '%s' (FAMILY[@IEEE], IEEE 16 hex digits)\n", plan.c_str());
            return 2;
        }
        device.ieee = ieee; // 0: drawn when it joins
        config.join_on_permit.push_back(std::move(device));
    }

    // Started in the background of an interactive shell, a read of the terminal would
    // stop the program: it fails instead, and standard input is then left alone.
    signal(SIGTTIN, SIG_IGN);
    // Signals are taken synchronously by this thread; the worker never sees them.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    zcbsim::ZcbSim sim(config);
    // Frame times let a benchmark measure, across processes, how long the gateway takes
    // from a frame on the wire to what it sends upstream.
    std::shared_ptr<FILE> times;
    if (!frame_times.empty())
    {
        times.reset(fopen(frame_times.c_str(), "we"), [](FILE *f) {
            if (f != nullptr)
                fclose(f);
        });
        if (!times)
        {
            fprintf(stderr, "zcb-sim: cannot write %s: %s\n", frame_times.c_str(), strerror(errno));
            return 1;
        }
    }
    if (verbose || times)
    {
        auto times_lock = std::make_shared<std::mutex>();
        sim.SetTraceSink([verbose, times, times_lock](const std::string &line) {
            if (times)
            {
                timespec now{};
                clock_gettime(CLOCK_MONOTONIC, &now);
                const unsigned long long us =
                    static_cast<unsigned long long>(now.tv_sec) * 1000000ULL + static_cast<unsigned long long>(now.tv_nsec / 1000);
                std::lock_guard<std::mutex> lock(*times_lock);
                fprintf(times.get(), "%llu %s\n", us, line.c_str());
                fflush(times.get());
            }
            if (verbose)
                fprintf(stderr, "%s\n", line.c_str());
        });
    }
    if (sim.Start() != 0)
    {
        fprintf(stderr, "zcb-sim: cannot open a pseudo-terminal\n");
        return 1;
    }
    if (!link.empty())
    {
        // Replace an old link, never a file.
        struct stat st;
        if (lstat(link.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
            unlink(link.c_str());
        if (symlink(sim.SlavePath().c_str(), link.c_str()) != 0)
        {
            fprintf(stderr, "zcb-sim: cannot link %s: %s\n", link.c_str(), strerror(errno));
            return 1;
        }
    }
    sim.SetPortLink(link); // unplug and plug move it
    LineSource fifo;
    if (!control.empty() && (fifo.fd = OpenControl(control)) < 0)
    {
        fprintf(stderr, "zcb-sim: cannot make the control FIFO %s: %s\n", control.c_str(), strerror(errno));
        if (!link.empty())
            unlink(link.c_str());
        return 1;
    }
    printf("%s\n", sim.SlavePath().c_str());
    fflush(stdout);

    LineSource input;
    input.fd       = STDIN_FILENO;
    int signal_fd  = signalfd(-1, &signals, SFD_CLOEXEC);
    for (bool running = true; running;)
    {
        struct pollfd fds[3] = {{signal_fd, POLLIN, 0}, {input.fd, POLLIN, 0}, {fifo.fd, POLLIN, 0}};
        if (poll(fds, 3, -1) < 0 && errno != EINTR)
            break;
        if ((fds[0].revents & POLLIN) != 0)
            running = false;
        if ((fds[1].revents & (POLLIN | POLLHUP)) != 0 && !Serve(input, sim))
            input.fd = -1; // standard input ended: the FIFO and the signals remain
        if ((fds[2].revents & POLLIN) != 0)
            Serve(fifo, sim);
    }
    sim.Stop();
    if (!link.empty())
        unlink(link.c_str());
    if (fifo.fd >= 0)
    {
        close(fifo.fd);
        unlink(control.c_str());
    }
    return 0;
}
