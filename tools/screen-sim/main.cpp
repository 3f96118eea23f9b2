// screen-sim: a wall screen for tests. It searches for the gateway by UDP (sent to the
// one address it is given, never broadcast), connects to the TCP port the answer names,
// asks to join, answers the gateway's identity request, reports its relay states and
// switches its relays as the gateway says, printing every frame it receives:
//
//   recv op=0100 ep=2 mac=00AB00000000C0DE args=00
//
// Commands on standard input: "state <ep> <0|1>" (switch a relay locally and report
// it), "join" (ask again), "quit".
//
// Fault modes (--fault, repeatable): split (every frame in two writes), badcrc (a frame
// with a broken checksum before each), shortlen (a frame with L < 5 before each),
// garbage (random bytes before each), abrupt (reset the connection after the join
// answer), ninth (hold eight more connections open first).
#include <algorithm>
#include <arpa/inet.h>
#include <cstdarg>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <getopt.h>
#include <map>
#include <netinet/in.h>
#include <poll.h>
#include <random>
#include <set>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "runtime/OwnedFd.hpp"
#include "thingmodels/ThingModel_VirtualDevice.hpp"

namespace {

// Plays one screen against the gateway: Discover finds the TCP port over UDP unless one is given,
// Connect opens the connection, and main's loop calls Poll every 50 ms, resends Join every 2 s
// until the gateway accepts, and reports every relay each report_ms once the identity request has
// been answered. Outgoing frames are built in Send, encoded by kTM_ScreenEncode and written by
// Write. Incoming bytes go through ScreenStream, which hands each complete frame to OnFrame.
// relays_ is the state that identity answers, reports, gateway relay commands and the "state"
// command all share. The fault set changes Connect, Send, Write and the join answer.
struct Options
{
    // Used both for the UDP search and for the TCP connection.
    std::string           gateway        = "127.0.0.1";
    uint16_t              discovery_port = 10000;
    uint16_t              tcp_port       = 0; // 0: from the discovery answer
    // Sent as the frame mac, as the first 8 bytes of the join, and used as the random seed.
    uint64_t              ieee           = 0x00AB00000000C0DEULL;
    uint16_t              short_addr     = 0x0456;
    // main clamps this to 1..8; endpoints are numbered from 1.
    int                   endpoints      = 2;
    uint16_t              pid            = 20801;
    // main keeps only the low 4 bits of each part of --version.
    uint8_t               version[3]     = {1, 0, 0};
    // main enforces at least 100 ms.
    int                   report_ms      = 1000;
    // The one deadline covers discovery and the whole run; main enforces at least 1 s.
    int                   duration_s     = 600;
    std::set<std::string> faults;
};

// Uses the steady clock, so wall-clock changes cannot move the deadlines.
uint64_t NowMs()
{
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

// Each message gets its own line and is flushed at once, so a test reading the pipe sees it
// immediately.
void Say(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void Say(const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    vprintf(fmt, args);
    va_end(args);
    printf("\n");
    fflush(stdout);
}

// The IEEE address in big-endian order: 0x00AB00000000C0DE gives 00 AB 00 00 00 00 C0 DE.
std::vector<uint8_t> Ieee(uint64_t ieee)
{
    std::vector<uint8_t> out;
    for (int shift = 56; shift >= 0; shift -= 8)
        out.push_back(static_cast<uint8_t>(ieee >> shift));
    return out;
}

// A single connection to the gateway, plus the relay states it reports.
class Screen
{
public:
    // Seeding from the low 32 bits of the IEEE address makes the garbage bytes repeat from run to
    // run for the same address.
    explicit Screen(const Options &o) : o_(o), random_(static_cast<uint32_t>(o.ieee))
    {
        // Every relay starts off (0).
        for (int ep = 1; ep <= o.endpoints; ++ep)
            relays_[static_cast<uint8_t>(ep)] = 0;
    }

    // Searches until the gateway answers (the join marker is answered only while its
    // window is open). False at the deadline.
    bool Discover(uint64_t deadline)
    {
        // A fixed --tcp-port skips discovery entirely.
        if (o_.tcp_port != 0)
        {
            port_ = o_.tcp_port;
            return true;
        }
        // The socket stays blocking; poll below bounds each wait.
        OwnedFd     udp(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        sockaddr_in to = Address(o_.discovery_port);
        // The search is resent every 500 ms until the deadline.
        const std::string search = "!search_power_on_screen_gw|!search_screen_gw|";
        while (NowMs() < deadline)
        {
            sendto(udp.get(), search.data(), search.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
            pollfd p{udp.get(), POLLIN, 0};
            // Within each 500 ms window, polls in 100 ms slices so the window ends on time; a poll
            // error ends the window early.
            const uint64_t until = NowMs() + 500;
            while (NowMs() < until && poll(&p, 1, 100) >= 0)
            {
                if (!(p.revents & POLLIN))
                    continue;
                char    text[1025];
                ssize_t n = recv(udp.get(), text, sizeof text - 1, 0);
                if (n <= 0)
                    continue;
                // At most 1024 bytes are read, leaving room for the terminator that strstr needs.
                text[n] = '\0';
                Say("discovery %s", text);
                // The port is read after "tcp_port=" in the ack. atoi stops at the first
                // non-digit, so "tcp_port=5000;x=1" gives 5000.
                const char *ack = strstr(text, "!search_screen_gw_ack|");
                const char *port = ack != nullptr ? strstr(ack, "tcp_port=") : nullptr;
                if (port != nullptr)
                {
                    port_ = static_cast<uint16_t>(atoi(port + 9));
                    // An ack whose port parses as 0 ends discovery with false instead of searching
                    // on.
                    return port_ != 0;
                }
            }
        }
        return false;
    }

    bool Connect()
    {
        // The "ninth" fault opens eight connections first and keeps them in held_ for the screen's
        // lifetime, so the main connection is the ninth. Failed ones are closed at once by their
        // OwnedFd.
        if (o_.faults.count("ninth"))
        {
            for (int i = 0; i < 8; ++i)
            {
                OwnedFd extra(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
                sockaddr_in to = Address(port_);
                if (connect(extra.get(), reinterpret_cast<sockaddr *>(&to), sizeof to) == 0)
                    held_.push_back(std::move(extra));
            }
            Say("holding %zu extra connections", held_.size());
        }
        // The main connection; any earlier one is closed by reset.
        fd_.reset(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in to = Address(port_);
        if (connect(fd_.get(), reinterpret_cast<sockaddr *>(&to), sizeof to) != 0)
        {
            Say("connect failed: %s", strerror(errno));
            return false;
        }
        Say("connected port=%u", port_);
        return true;
    }

    // The join carries 10 bytes on endpoint 1: the IEEE address big-endian, then the short address
    // high byte first, for example ... C0 DE 04 56.
    void Join()
    {
        auto args = Ieee(o_.ieee);
        args.push_back(static_cast<uint8_t>(o_.short_addr >> 8));
        args.push_back(static_cast<uint8_t>(o_.short_addr));
        Send(kScreenOpJoin, 1, args);
    }

    // One state frame per endpoint, in endpoint order.
    void ReportAll()
    {
        for (auto [ep, state] : relays_)
            Send(kScreenOpStateAlt, ep, {state});
    }

    // Also used for endpoints the gateway never set; the "state" command can add a new endpoint
    // here.
    void SetRelay(uint8_t ep, uint8_t state)
    {
        relays_[ep] = state;
        Send(kScreenOpStateAlt, ep, {state});
    }

    // One pass: reads what arrived and answers it. False when the gateway closed.
    bool Poll(int timeout_ms)
    {
        pollfd p[2] = {{fd_.get(), POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
        // On timeout or poll error the session goes on.
        if (poll(p, 2, timeout_ms) <= 0)
            return true;
        // Standard input is served before the socket; a command may send frames before incoming
        // ones are read.
        if (p[1].revents & (POLLIN | POLLHUP))
            Command();
        if (!(p[0].revents & (POLLIN | POLLHUP | POLLERR)))
            return true;
        uint8_t buffer[1024];
        ssize_t n = recv(fd_.get(), buffer, sizeof buffer, 0);
        // Both an orderly close and an error end the session; main then exits 0.
        if (n <= 0)
        {
            Say("closed by the gateway");
            return false;
        }
        // Feed may call OnFrame several times for one read. The abrupt fault resets fd_ inside it,
        // and the return below then reports the session closed.
        stream_.Feed({buffer, static_cast<size_t>(n)}, [&](const ScreenFrame &f) { OnFrame(f); });
        return fd_.valid();
    }

    bool Joined() const { return joined_; }
    bool Identified() const { return identified_; }
    bool Quit() const { return quit_; }

private:
    sockaddr_in Address(uint16_t port) const
    {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port   = htons(port);
        inet_pton(AF_INET, o_.gateway.c_str(), &a.sin_addr);
        return a;
    }

    // Sends are best-effort; MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE.
    void Write(const std::vector<uint8_t> &bytes)
    {
        // After the abrupt reset nothing more is written.
        if (!fd_)
            return;
        // Splits a frame into two writes 30 ms apart: a 20-byte frame goes as 10 then 10 bytes.
        if (o_.faults.count("split") && bytes.size() > 1)
        {
            const size_t half = bytes.size() / 2;
            (void)!send(fd_.get(), bytes.data(), half, MSG_NOSIGNAL);
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            (void)!send(fd_.get(), bytes.data() + half, bytes.size() - half, MSG_NOSIGNAL);
            return;
        }
        (void)!send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    }

    // The faulty frames are written before the real one, in this order: badcrc, shortlen, garbage.
    void Send(uint16_t opcode, uint8_t ep, const std::vector<uint8_t> &args)
    {
        ScreenFrame f;
        f.mac      = o_.ieee;
        f.endpoint = ep;
        f.opcode   = opcode;
        f.args     = args;
        std::vector<uint8_t> bytes;
        // If encoding fails, nothing is sent and nothing is printed.
        if (kTM_ScreenEncode(f, bytes) != 0)
            return;
        // A copy whose last byte is XORed with 0x5A, so it differs from the encoded value.
        if (o_.faults.count("badcrc"))
        {
            auto bad = bytes;
            bad.back() ^= 0x5A;
            Write(bad);
        }
        // A copy with bytes 12 and 13 set to 00 03.
        if (o_.faults.count("shortlen"))
        {
            auto bad = bytes;
            bad[12] = 0;
            bad[13] = 3;
            Write(bad);
        }
        // 17 bytes from the seeded generator.
        if (o_.faults.count("garbage"))
        {
            std::vector<uint8_t> junk(17);
            for (uint8_t &b : junk)
                b = static_cast<uint8_t>(random_());
            Write(junk);
        }
        // The real frame always follows, so every fault still delivers the valid frame.
        Write(bytes);
        Say("sent op=%04X ep=%u", opcode, ep);
    }

    // Prints each frame, then acts on the opcodes the screen knows; others are only printed.
    void OnFrame(const ScreenFrame &f)
    {
        std::string args;
        for (uint8_t b : f.args)
        {
            char hex[3];
            snprintf(hex, sizeof hex, "%02X", b);
            args += hex;
        }
        Say("recv op=%04X ep=%u mac=%016llX args=%s", f.opcode, f.endpoint, static_cast<unsigned long long>(f.mac),
            args.c_str());
        switch (f.opcode)
        {
        case kScreenOpJoin:
            // Joined only when the first argument byte is 1; an empty answer counts as refused.
            joined_ = !f.args.empty() && f.args[0] == 1;
            Say(joined_ ? "joined" : "join refused");
            // SO_LINGER with a zero timeout makes the close send a reset instead of a normal
            // shutdown.
            if (o_.faults.count("abrupt"))
            {
                linger hard{1, 0};
                setsockopt(fd_.get(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
                fd_.reset();
                Say("connection reset");
            }
            break;
        // Only a request carrying this screen's mac is answered, and answering is what starts the
        // periodic reports.
        case kScreenOpIdentity:
            if (f.mac == o_.ieee)
            {
                // Count, then per endpoint: ep 00 00, then 00, the three version parts and the pid
                // high byte first. With two endpoints, 1.0.0 and pid 20801 this is 02 01 00 00 02
                // 00 00 00 01 00 00 51 41.
                std::vector<uint8_t> a = {static_cast<uint8_t>(relays_.size())};
                for (auto [ep, state] : relays_)
                    a.insert(a.end(), {ep, 0x00, 0x00});
                a.insert(a.end(), {0x00, o_.version[0], o_.version[1], o_.version[2]});
                a.push_back(static_cast<uint8_t>(o_.pid >> 8));
                a.push_back(static_cast<uint8_t>(o_.pid));
                Send(kScreenOpIdentity, 0, a);
                identified_ = true;
            }
            break;
        // Only endpoints the screen has are switched; each switch is reported back.
        case kScreenOpRelayOn:
        case kScreenOpRelayOff:
            if (f.mac == o_.ieee && relays_.count(f.endpoint))
                SetRelay(f.endpoint, f.opcode == kScreenOpRelayOn ? 1 : 0);
            break;
        // A state query is answered with the stored state, without changing it.
        case kScreenOpState:
            if (f.mac == o_.ieee && relays_.count(f.endpoint))
                Send(kScreenOpStateAlt, f.endpoint, {relays_[f.endpoint]});
            break;
        // Removal is only printed; the connection and the loop go on.
        case kScreenOpRemove:
            Say("removed");
            break;
        default:
            break;
        }
    }

    // Reads one line per readable event.
    void Command()
    {
        char line[256];
        if (fgets(line, sizeof line, stdin) == nullptr)
        {
            // Clearing EOF leaves standard input usable for later commands.
            clearerr(stdin);
            return;
        }
        unsigned ep = 0, state = 0;
        // Endpoint must be below 256 and state 0 or 1; other values fall through to the prefix
        // checks and then to "unknown command".
        if (sscanf(line, "state %u %u", &ep, &state) == 2 && ep < 256 && state <= 1)
        {
            SetRelay(static_cast<uint8_t>(ep), static_cast<uint8_t>(state));
            Say("ok state %u %u", ep, state);
        }
        else if (strncmp(line, "join", 4) == 0)
            Join();
        else if (strncmp(line, "quit", 4) == 0)
            quit_ = true;
        else
            Say("unknown command");
    }

    // A reference, so the Options must outlive the Screen; main's local does.
    const Options                &o_;
    std::minstd_rand              random_;
    uint16_t                      port_ = 0;
    OwnedFd                       fd_;
    // Kept only so that those connections stay open.
    std::vector<OwnedFd>          held_;
    ScreenStream                  stream_;
    // Endpoint to state (0 or 1), ordered by endpoint.
    std::map<uint8_t, uint8_t>    relays_;
    bool                          joined_     = false;
    bool                          identified_ = false;
    bool                          quit_       = false;
};

void Usage()
{
    printf("usage: screen-sim [--gateway IP] [--discovery-port N] [--tcp-port N] [--ieee HEX] [--short HEX]\n"
           "                  [--endpoints N] [--pid N] [--version A.B.C] [--report-ms N] [--duration S]\n"
           "                  [--fault split|badcrc|shortlen|garbage|abrupt|ninth]...\n");
}

} // namespace

// Parses the options, then runs discovery, the connection and the join, and then the loop until
// the deadline, quit or close.
int main(int argc, char *argv[])
{
    Options             o;
    const struct option longs[] = {
        {"gateway", required_argument, nullptr, 'g'},  {"discovery-port", required_argument, nullptr, 'd'},
        {"tcp-port", required_argument, nullptr, 't'}, {"ieee", required_argument, nullptr, 'i'},
        {"short", required_argument, nullptr, 's'},    {"endpoints", required_argument, nullptr, 'e'},
        {"pid", required_argument, nullptr, 'p'},      {"version", required_argument, nullptr, 'v'},
        {"report-ms", required_argument, nullptr, 'r'}, {"duration", required_argument, nullptr, 'D'},
        {"fault", required_argument, nullptr, 'f'},    {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0}};
    int c;
    // The only short option is h; the other long options return their own characters.
    while ((c = getopt_long(argc, argv, "h", longs, nullptr)) != -1)
    {
        switch (c)
        {
        case 'g': o.gateway = optarg; break;
        case 'd': o.discovery_port = static_cast<uint16_t>(atoi(optarg)); break;
        case 't': o.tcp_port = static_cast<uint16_t>(atoi(optarg)); break;
        // Hexadecimal with or without 0x; text that does not parse gives 0.
        case 'i': o.ieee = strtoull(optarg, nullptr, 16); break;
        case 's': o.short_addr = static_cast<uint16_t>(strtoul(optarg, nullptr, 16)); break;
        case 'e': o.endpoints = std::max(1, std::min(8, atoi(optarg))); break;
        case 'p': o.pid = static_cast<uint16_t>(atoi(optarg)); break;
        case 'v':
        {
            unsigned a = 0, b = 0, d = 0;
            // A version that is not three dot-separated numbers leaves the default 1.0.0.
            if (sscanf(optarg, "%u.%u.%u", &a, &b, &d) == 3)
            {
                o.version[0] = static_cast<uint8_t>(a & 0x0F);
                o.version[1] = static_cast<uint8_t>(b & 0x0F);
                o.version[2] = static_cast<uint8_t>(d & 0x0F);
            }
            break;
        }
        case 'r': o.report_ms = std::max(100, atoi(optarg)); break;
        case 'D': o.duration_s = std::max(1, atoi(optarg)); break;
        case 'f': o.faults.insert(optarg); break;
        default: Usage(); return c == 'h' ? 0 : 2;
        }
    }

    Screen         screen(o);
    // One deadline for discovery and the session.
    const uint64_t end = NowMs() + static_cast<uint64_t>(o.duration_s) * 1000;
    if (!screen.Discover(end))
    {
        Say("no gateway found");
        return 1;
    }
    if (!screen.Connect())
        return 1;
    screen.Join();
    // next_report starts at 0, so the first report goes out right after the identity answer; the
    // first join retry comes after 2 s.
    uint64_t next_report = 0, next_join = NowMs() + 2000;
    while (NowMs() < end && !screen.Quit())
    {
        // A closed connection ends the program with 0, like quit and the deadline.
        if (!screen.Poll(50))
            return 0;
        const uint64_t now = NowMs();
        if (!screen.Joined() && now >= next_join)
        {
            screen.Join(); // the window may open later
            next_join = now + 2000;
        }
        // Reports wait for the identity answer even when the join already succeeded.
        if (screen.Identified() && now >= next_report)
        {
            screen.ReportAll();
            next_report = now + static_cast<uint64_t>(o.report_ms);
        }
    }
    return 0;
}
