// e2e_bench: the gateway measured as it runs, three processes on one machine.
//
// z3gwd is pointed at a zcb-sim pseudo-terminal holding N smart plugs that the gateway
// already stored, and pushes to a ccu-console acting as the CCU. Both tools stamp what
// they write and receive on CLOCK_MONOTONIC (zcb-sim --frame-times, the console's
// "mono_us"), so the time from a report frame on the serial side to the property post
// on the CCU side is measured across processes on one clock. The driver paces the
// reports itself through zcb-sim's control FIFO ("power DEVICE W", one plug after the
// other, so no endpoint gets two reports within the gateway's 200 ms coalescing delay:
// every report must give its own post).
//
// The pseudo-terminal between zcb-sim and z3gwd has no line rate: nothing paces the
// bytes on it, so the property sets show what the gateway itself can answer; "link
// pace" is the report rate a 115200-baud line would carry, driven by this program.
//
// Prints one table (see docs/performance.md for what each row means). Holds the
// machine-wide port lock (/tmp/z3gw-ports.lock) for the whole run. --short runs every
// phase for a few seconds (the test script's form: figures printed, nothing judged).
#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sqlite3.h>
#include <sstream>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <cjson/cJSON.h>

#include "runtime/Json.hpp"

namespace {

// Subtracted from every measured latency, because a post follows its report by at least this
// delay.
constexpr uint64_t kCoalesceUs      = 200000;   // the gateway's property post delay
// Subtracted in StartUpMs from the time between launch and the gateway's announcement.
constexpr uint64_t kAnnounceDelayUs = 1000000;  // the gateway's own announcement delay
// 115200 bits/s at 10 bits per byte (start bit, 8 data bits, stop bit) gives 11520 bytes/s.
// Divided by the mean report frame size, this gives the link-pace report rate.
constexpr double   kLinkBytesPerS   = 11520.0;  // 115200 baud, 8N1
// Plug i has IEEE kPlugIeeeBase+i and short address kPlugShortBase+i in MakeDatabase, SimConfig
// and Load alike; Evaluate maps both back to i.
constexpr uint64_t kPlugIeeeBase    = 0x00158D00000C0000ULL;
constexpr uint16_t kPlugShortBase   = 0x1000;
// The plug joined in the template run. MakeDatabase clones its stored row for every plug.
constexpr uint64_t kTemplateIeee    = 0x00158D00000B0001ULL;

// Microseconds on CLOCK_MONOTONIC, the clock both tools stamp their logs with, so these values
// compare directly with the logged ones.
uint64_t MonoUs()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000ULL + static_cast<uint64_t>(now.tv_nsec / 1000);
}

// Sleeps to an absolute deadline. clock_nanosleep returns the error number itself, so a signal
// only restarts the wait with the same deadline and never shortens it.
void SleepUntilUs(uint64_t mono_us)
{
    timespec at{};
    at.tv_sec  = static_cast<time_t>(mono_us / 1000000ULL);
    at.tv_nsec = static_cast<long>((mono_us % 1000000ULL) * 1000ULL);
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR)
    {
    }
}

void SleepMs(uint64_t ms) { SleepUntilUs(MonoUs() + ms * 1000); }

// Polls done every 20 ms until it holds or bound_ms has passed, and returns whether it held. done
// runs at least once. A done that takes time itself, like the console launch in Setup, makes each
// round longer.
bool WaitFor(const std::function<bool()> &done, uint64_t bound_ms)
{
    const uint64_t deadline = MonoUs() + bound_ms * 1000;
    while (!done())
    {
        if (MonoUs() >= deadline)
            return false;
        SleepMs(20);
    }
    return true;
}

// 16 upper-case hex digits with zero padding: the IEEE form used in the SQL, in zcb-sim commands
// and in matching posts against plugs.
std::string Hex16(uint64_t v)
{
    char text[20];
    snprintf(text, sizeof text, "%016" PRIX64, v);
    return text;
}

// The whole file, or an empty string when it cannot be opened.
std::string ReadFile(const std::string &path)
{
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Children still running, killed when the driver gives up.
std::vector<pid_t> &Children()
{
    // A function-local static, so Fail can reach it from anywhere. Process adds each pid it forks
    // and removes it once the child is reaped.
    static std::vector<pid_t> pids;
    return pids;
}

// Kills every child still listed before exiting with status 1, so no simulator, console or gateway
// outlives the driver.
[[noreturn]] void Fail(const std::string &why)
{
    fprintf(stderr, "e2e_bench: %s\n", why.c_str());
    for (pid_t pid : Children())
        kill(pid, SIGKILL);
    exit(1);
}

// ---- child processes ----

class Process
{
public:
    // Forks and runs args[0] with stdout and stderr appended to output. With with_stdin, the
    // parent keeps the write end of a pipe for Write; otherwise the child reads /dev/null.
    Process(const std::vector<std::string> &args, const std::string &output, bool with_stdin)
    {
        int fds[2] = {-1, -1};
        // O_CLOEXEC keeps both pipe ends out of later children. dup2 onto stdin clears the flag on
        // the copy, so this child keeps only fd 0.
        if (with_stdin && pipe2(fds, O_CLOEXEC) != 0)
            Fail("pipe");
        pid_ = fork();
        if (pid_ == 0)
        {
            if (with_stdin)
                dup2(fds[0], STDIN_FILENO);
            else
                dup2(open("/dev/null", O_RDONLY), STDIN_FILENO);
            int out = open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            dup2(out, STDOUT_FILENO);
            dup2(out, STDERR_FILENO);
            std::vector<char *> argv;
            for (const std::string &a : args)
                argv.push_back(const_cast<char *>(a.c_str()));
            argv.push_back(nullptr);
            // execv does not search PATH, so args[0] must be a path. If the exec fails, _exit(127)
            // ends the child without running the parent's exit handlers or flushing its stdio
            // buffers.
            execv(argv[0], argv.data());
            _exit(127);
        }
        // Stamped in the parent just after fork. StartUpMs measures from this time.
        launched_us_ = MonoUs();
        Children().push_back(pid_);
        if (with_stdin)
        {
            // The parent closes its read end, so the child sees end of input once Stop closes
            // stdin_.
            close(fds[0]);
            stdin_ = fds[1];
        }
    }
    // Destruction always kills with SIGKILL. Callers wanting an orderly end call Stop(SIGTERM)
    // first, as Setup does for the simulator.
    ~Process() { Stop(SIGKILL); }
    Process(const Process &)            = delete;
    Process &operator=(const Process &) = delete;

    pid_t    Pid() const { return pid_; }
    uint64_t LaunchedUs() const { return launched_us_; }
    // Also reaps: once waitpid reports the exit, the child is gone, and later calls fail with -1,
    // which also reads as not running.
    bool     Running()
    {
        int status = 0;
        return pid_ > 0 && waitpid(pid_, &status, WNOHANG) == 0;
    }
    bool Write(const std::string &line)
    {
        std::string text = line + "\n";
        return write(stdin_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    }
    // Closes stdin first, then sends sig. Any signal other than SIGKILL gets 2 s before SIGKILL
    // follows. The child is then reaped and taken off Children, and pid_ becomes -1, so a second
    // Stop or the destructor returns early.
    void Stop(int sig)
    {
        if (stdin_ >= 0)
            close(stdin_);
        stdin_ = -1;
        if (pid_ <= 0)
            return;
        kill(pid_, sig);
        if (sig != SIGKILL && !WaitFor([&] { return !Running(); }, 2000))
            kill(pid_, SIGKILL);
        // If Running already reaped the child inside WaitFor, this call simply returns an error.
        waitpid(pid_, nullptr, 0);
        std::erase(Children(), pid_);
        pid_ = -1;
    }

private:
    pid_t    pid_         = -1;
    int      stdin_       = -1;
    uint64_t launched_us_ = 0;
};

// ---- /proc readings ----

// CPU time of every thread of the process, in ns (scheduler statistics: finer than the
// clock ticks of /proc/PID/stat, which cannot show 0.1 % of a core over half a minute).
uint64_t CpuNs(pid_t pid)
{
    // The first field of each thread's schedstat is its time on the CPU in ns. Threads that ended
    // earlier are no longer listed and drop out. The result is 0 when the process is gone.
    uint64_t    total = 0;
    std::string dir   = "/proc/" + std::to_string(pid) + "/task";
    DIR        *d     = opendir(dir.c_str());
    if (d == nullptr)
        return 0;
    while (dirent *e = readdir(d))
    {
        // Skips "." and "..", the only entries starting with a dot.
        if (e->d_name[0] == '.')
            continue;
        std::ifstream in(dir + "/" + e->d_name + "/schedstat");
        uint64_t      ns = 0;
        if (in >> ns)
            total += ns;
    }
    closedir(d);
    return total;
}

// CPU time of each thread by its name, in ns.
std::map<std::string, uint64_t> CpuByThread(pid_t pid)
{
    std::map<std::string, uint64_t> out;
    std::string                     dir = "/proc/" + std::to_string(pid) + "/task";
    DIR                            *d   = opendir(dir.c_str());
    if (d == nullptr)
        return out;
    while (dirent *e = readdir(d))
    {
        if (e->d_name[0] == '.')
            continue;
        std::ifstream in(dir + "/" + e->d_name + "/schedstat");
        std::ifstream comm(dir + "/" + e->d_name + "/comm");
        uint64_t      ns = 0;
        std::string   name;
        // Threads sharing a comm name are summed under that name. A thread counts only when both
        // of its files could be read.
        if (in >> ns && std::getline(comm, name))
            out[name] += ns;
    }
    closedir(d);
    return out;
}

struct Memory
{
    long rss_kb = 0;
    long hwm_kb = 0;
};

// Reads kB figures from lines such as "VmRSS:    1234 kB": atol skips the spaces and stops at "
// kB". A missing line leaves 0.
Memory MemoryOf(pid_t pid)
{
    Memory        m;
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
    {
        if (line.rfind("VmRSS:", 0) == 0)
            m.rss_kb = atol(line.c_str() + 6);
        else if (line.rfind("VmHWM:", 0) == 0)
            m.hwm_kb = atol(line.c_str() + 6);
    }
    return m;
}

// Percent of one core used by the process over `seconds`.
double CpuPercentOver(pid_t pid, double seconds, const std::function<void()> &during = nullptr)
{
    // The window lasts `seconds`, or, when `during` is given, as long as during runs, with seconds
    // ignored. For example, 30 ms of CPU over a 30 s window gives 100 * 30e6 / 30e9 = 0.1 %.
    const uint64_t cpu0 = CpuNs(pid);
    const uint64_t t0   = MonoUs();
    if (during)
        during();
    else
        SleepUntilUs(t0 + static_cast<uint64_t>(seconds * 1e6));
    const uint64_t cpu1 = CpuNs(pid);
    const uint64_t t1   = MonoUs();
    return 100.0 * static_cast<double>(cpu1 - cpu0) / (static_cast<double>(t1 - t0) * 1000.0);
}

// Percent of one core each thread used between `before` (taken at `from_us`) and now.
std::vector<std::pair<std::string, double>> ThreadShares(pid_t pid, const std::map<std::string, uint64_t> &before,
                                                         uint64_t from_us)
{
    std::vector<std::pair<std::string, double>> out;
    // The window runs from from_us to now, so callers take `before` and from_us together, as main
    // does.
    const double window_ns = static_cast<double>(MonoUs() - from_us) * 1000.0;
    for (const auto &[name, ns] : CpuByThread(pid))
    {
        auto         was  = before.find(name);
        // A thread missing from `before` counts all its time. Threads with no new time are left
        // out.
        const double used = static_cast<double>(ns - (was != before.end() ? was->second : 0));
        if (used > 0)
            out.emplace_back(name, 100.0 * used / window_ns);
    }
    return out;
}

// ---- logs written by the tools, read as they grow ----

class Tail
{
public:
    explicit Tail(std::string path) : path_(std::move(path)) {}
    // Calls fn for each complete new line.
    void Read(const std::function<void(const std::string &)> &fn)
    {
        // Reopens the file on every call and seeks past what earlier calls consumed. A missing
        // file gives nothing and keeps the offset.
        std::ifstream in(path_);
        if (!in)
            return;
        in.seekg(static_cast<std::streamoff>(offset_));
        std::string chunk((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        size_t      start = 0;
        for (size_t nl; (nl = chunk.find('\n', start)) != std::string::npos; start = nl + 1)
            fn(chunk.substr(start, nl - start));
        // start is one past the last newline found, or 0 when there was none, so a trailing
        // partial line is read again once it is complete.
        offset_ += start;
    }

private:
    std::string path_;
    size_t      offset_ = 0;
};

// One envelope the console received.
struct Received
{
    uint64_t    mono_us;
    std::string method;
    std::string info_device;
    std::string params_device;
    std::string params_product;
    double      power = -1; // params "Power" when present
};

// One frame zcb-sim wrote to the gateway.
struct Written
{
    uint64_t    mono_us;
    uint16_t    short_addr;
    uint8_t     ep;
    size_t      bytes;
};

class ConsoleLog
{
public:
    explicit ConsoleLog(const std::string &path) : tail_(path) {}
    // Parses each new line as JSON and keeps only "rx" entries with a numeric mono_us and an
    // envelope. A line that does not parse gives a null entry and fails these checks. The returned
    // vector holds everything received so far and keeps growing.
    const std::vector<Received> &Update()
    {
        tail_.Read([&](const std::string &line) {
            JsonPtr      entry(cJSON_Parse(line.c_str()));
            const cJSON *dir  = cJSON_GetObjectItem(entry.get(), "dir");
            const cJSON *mono = cJSON_GetObjectItem(entry.get(), "mono_us");
            const cJSON *env  = cJSON_GetObjectItem(entry.get(), "envelope");
            if (!cJSON_IsString(dir) || strcmp(dir->valuestring, "rx") != 0 || !cJSON_IsNumber(mono) || env == nullptr)
                return;
            const cJSON *info    = cJSON_GetObjectItem(env, "info");
            const cJSON *payload = cJSON_GetObjectItem(env, "payload");
            const cJSON *params  = cJSON_GetObjectItem(payload, "params");
            // A missing key or a non-string value gives an empty string. cJSON_GetObjectItem
            // returns NULL for a NULL object, so a missing info, payload or params object also
            // ends in empty strings.
            auto         text    = [](const cJSON *o, const char *k) {
                const cJSON *i = cJSON_GetObjectItem(o, k);
                return cJSON_IsString(i) ? std::string(i->valuestring) : std::string();
            };
            Received r{static_cast<uint64_t>(mono->valuedouble), text(payload, "method"), text(info, "deviceCode"),
                       text(params, "deviceCode"), text(params, "productCode")};
            const cJSON *power = cJSON_GetObjectItem(params, "Power");
            if (cJSON_IsNumber(power))
                r.power = power->valuedouble;
            all_.push_back(std::move(r));
        });
        return all_;
    }
    // The time of the first envelope for which match holds, or 0.
    uint64_t First(const std::function<bool(const Received &)> &match)
    {
        for (const Received &r : Update())
        {
            if (match(r))
                return r.mono_us;
        }
        return 0;
    }

private:
    Tail                  tail_;
    std::vector<Received> all_;
};

class FrameLog
{
public:
    explicit FrameLog(const std::string &path) : tail_(path) {}
    // Keeps only uAttrReport frames. The short address and endpoint come from the first two hex
    // fields after the brace: "{1003:01:..." gives short address 0x1003, endpoint 1.
    const std::vector<Written> &Update()
    {
        tail_.Read([&](const std::string &line) {
            // "<mono_us> -> <zvsper-uAttrReport>{SHORT:EP:...}"
            const size_t tag = line.find(" -> <zvsper-uAttrReport>{");
            if (tag == std::string::npos)
                return;
            const size_t body = line.find('{', tag);
            unsigned     short_addr = 0, ep = 0;
            if (sscanf(line.c_str() + body + 1, "%4x:%2x", &short_addr, &ep) != 2)
                return;
            // The leading number is the frame's mono_us stamp. The tag position is that of " -> ",
            // so size - tag - 4 counts the bytes from '<' to the end of the line.
            reports_.push_back({strtoull(line.c_str(), nullptr, 10), static_cast<uint16_t>(short_addr),
                                static_cast<uint8_t>(ep), line.size() - tag - 4});
        });
        return reports_;
    }

private:
    Tail                 tail_;
    std::vector<Written> reports_;
};

// ---- the stored devices ----

// The database the gateway wrote for one joined plug, with the row cloned for `count`
// plugs at kPlugIeeeBase + i, short address kPlugShortBase + i.
void MakeDatabase(const std::string &template_db, const std::string &path, size_t count)
{
    // Copied through the shell. The paths come from mkdtemp and fixed names, so they hold no
    // spaces.
    if (system(("cp " + template_db + " " + path).c_str()) != 0)
        Fail("cannot copy the template database");
    sqlite3 *db = nullptr;
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK)
        Fail("cannot open " + path);
    std::unique_ptr<sqlite3, decltype(&sqlite3_close)> owner(db, sqlite3_close);
    auto exec = [&](const std::string &sql) {
        char *err = nullptr;
        if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK)
            Fail("SQL failed: " + sql + ": " + (err ? err : "?"));
    };
    exec("BEGIN");
    // All in one transaction: the template row is kept in a temporary table and the real table is
    // emptied. For each plug, the copy's ieee_addr and ip_addr (the short address as four hex
    // digits) are rewritten and it is inserted. With count 0 the table ends up empty.
    exec("CREATE TEMP TABLE one AS SELECT * FROM z3_logic_devices WHERE ieee_addr = '" + Hex16(kTemplateIeee) + "'");
    exec("DELETE FROM z3_logic_devices");
    for (size_t i = 0; i < count; ++i)
    {
        char short_text[8];
        snprintf(short_text, sizeof short_text, "%04X", static_cast<unsigned>(kPlugShortBase + i));
        exec("UPDATE one SET ieee_addr = '" + Hex16(kPlugIeeeBase + i) + "', ip_addr = '" + short_text + "'");
        exec("INSERT INTO z3_logic_devices SELECT * FROM one");
    }
    exec("COMMIT");
}

// The simulator's device list, with the same addresses as MakeDatabase. Count 2 gives two plug
// entries: IEEE ...0C0000 with short address 1000, and ...0C0001 with 1001.
std::string SimConfig(size_t count)
{
    std::string out = "{\"devices\":[";
    for (size_t i = 0; i < count; ++i)
    {
        char entry[160];
        snprintf(entry, sizeof entry, "%s{\"ieee\":\"%s\",\"short_addr\":\"%04X\",\"product_type\":\"plug\"}",
                 i ? "," : "", Hex16(kPlugIeeeBase + i).c_str(), static_cast<unsigned>(kPlugShortBase + i));
        out += entry;
    }
    return out + "]}";
}

// ---- one run of the three processes ----

struct Paths
{
    std::string gateway, sim, console, device_def;
};

class Setup
{
public:
    Setup(const Paths &paths, const std::string &dir, const std::string &db, const std::string &sim_config,
          const std::vector<std::string> &sim_extra = {})
        : dir_(dir), console_log_(dir + "/ccu.jsonl"), frames_(dir + "/frames.txt")
    {
        // Written before zcb-sim starts, because its -c option names this file.
        std::ofstream(dir + "/sim.json") << sim_config;
        std::vector<std::string> sim_args = {paths.sim,     "-L", dir + "/tty", "-C", dir + "/sim.ctl", "-c",
                                             dir + "/sim.json", "-T", dir + "/frames.txt"};
        sim_args.insert(sim_args.end(), sim_extra.begin(), sim_extra.end());
        sim_ = std::make_unique<Process>(sim_args, dir + "/sim.out", false);
        // Waits up to 10 s for the dir/tty path to exist, which is taken as zcb-sim being ready.
        // Otherwise it fails and shows the simulator's output.
        if (!WaitFor([&] { return access((dir + "/tty").c_str(), F_OK) == 0; }, 10000))
            Fail("zcb-sim did not start: " + ReadFile(dir + "/sim.out"));
        // Opening a FIFO write-only blocks until a reader has it open, so this also waits for
        // zcb-sim to open its control FIFO.
        control_ = open((dir + "/sim.ctl").c_str(), O_WRONLY | O_CLOEXEC);
        if (control_ < 0)
            Fail("cannot open zcb-sim's control FIFO");
        // The console binds the CCU's ports; a console just ended may still hold them.
        bool up = WaitFor(
            [&] {
                // Each round launches a new console and gives it 300 ms. If it has already exited,
                // the next round relaunches it, for up to 20 s. Assigning to console_ destroys the
                // previous Process, which kills and reaps it.
                console_ = std::make_unique<Process>(
                    std::vector<std::string>{paths.console, "-q", "-o", dir + "/ccu.jsonl"}, dir + "/ccu.out", true);
                SleepMs(300);
                return console_->Running();
            },
            20000);
        if (!up)
            Fail("ccu-console did not start: " + ReadFile(dir + "/ccu.out"));
        // The gateway starts last, once the simulator's port and the listening console both exist.
        // Its options are passed as they stand.
        gateway_ = std::make_unique<Process>(
            std::vector<std::string>{paths.gateway, "--uart-port", dir + "/tty", "--db", db, "--device-def",
                                     paths.device_def, "--gateway-config", dir + "/zv_gw_cfg.json",
                                     "--thingmodel-path", dir + "/tsl/", "-r", "0"},
            dir + "/z3gwd.out", false);
    }
    // Closes the control FIFO, kills the gateway and then the console, and finally gives the
    // simulator a SIGTERM with up to 2 s to exit.
    ~Setup()
    {
        if (control_ >= 0)
            close(control_);
        gateway_.reset();
        console_.reset();
        if (sim_)
            sim_->Stop(SIGTERM);
    }

    // Launch to the gateway's own announcement, minus its delay (µs); -1 when none came.
    double StartUpMs()
    {
        // Waits up to 20 s for the topo add with product "gateway_2". A post at launch + 1,045,000
        // µs gives (1,045,000 - 1,000,000) / 1000 = 45.0 ms.
        uint64_t at = 0;
        WaitFor(
            [&] {
                at = console_log_.First([](const Received &r) {
                    return r.method == "thing.topo.add" && r.params_product == "gateway_2";
                });
                return at != 0;
            },
            20000);
        if (at == 0)
            return -1;
        return (static_cast<double>(at - gateway_->LaunchedUs()) - kAnnounceDelayUs) / 1000.0;
    }

    bool SimCommand(const std::string &line)
    {
        // Appends the newline. A short write counts as a failure. main ignores SIGPIPE, so a
        // reader that went away gives false instead of ending the driver.
        std::string text = line + "\n";
        return write(control_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    }

    Process    &Gateway() { return *gateway_; }
    Process    &Console() { return *console_; }
    ConsoleLog &Log() { return console_log_; }
    FrameLog   &Frames() { return frames_; }
    const std::string &Dir() const { return dir_; }

private:
    std::string              dir_;
    std::unique_ptr<Process> sim_, console_, gateway_;
    int                      control_ = -1;
    ConsoleLog               console_log_;
    FrameLog                 frames_;
};

// The template database: the gateway stores one plug that joined through the CCU.
std::string MakeTemplate(const Paths &paths, const std::string &root)
{
    // The template run starts zcb-sim with an empty device config and the extra "-J plug@IEEE"
    // option, then writes "join" to the console. It waits up to 30 s for that plug's topo add,
    // then 1.5 s more. run's destructor stops all three processes before the database path is
    // returned.
    const std::string dir = root + "/tpl";
    mkdir(dir.c_str(), 0755);
    const std::string db = dir + "/z3gw.db";
    Setup             run(paths, dir, db, "{}", {"-J", "plug@" + Hex16(kTemplateIeee)});
    if (run.StartUpMs() < 0)
        Fail("the gateway did not announce itself (template run); see " + dir);
    run.Console().Write("join");
    const uint64_t added = [&] {
        uint64_t at = 0;
        WaitFor(
            [&] {
                at = run.Log().First([](const Received &r) {
                    return r.method == "thing.topo.add" && r.params_device == Hex16(kTemplateIeee);
                });
                return at != 0;
            },
            30000);
        return at;
    }();
    if (added == 0)
        Fail("the template plug did not join; see " + dir);
    SleepMs(1500); // its property cache settles and is stored
    return db;
}

// ---- latency ----

struct Phase
{
    std::string name;
    double      rate     = 0; // reports per second
    size_t      reports  = 0;
    size_t      posts    = 0; // matched
    size_t      lost     = 0;
    size_t      wrong    = 0; // a post carrying another value than its report
    std::vector<double> latency_ms; // beyond the coalescing delay
    double      cpu_percent = -1;
    uint64_t    start_us = 0, end_us = 0;
};

// Nearest rank on a sorted copy: the index is q*(size-1) rounded. With 10 values, q = 0.99 gives
// 8.91 + 0.5, so index 9, the largest. An empty vector gives -1, which the table prints as -1.00.
double Quantile(std::vector<double> v, double q)
{
    if (v.empty())
        return -1;
    std::sort(v.begin(), v.end());
    return v[static_cast<size_t>(q * static_cast<double>(v.size() - 1) + 0.5)];
}

class Load
{
public:
    Load(Setup &run, size_t devices) : run_(run), devices_(devices) {}

    // Sends reports at `rate` for `seconds`, the plugs in turn; every report carries a
    // fresh value. Returns when the last one is sent.
    void Drive(Phase &phase, double rate, double seconds)
    {
        // Rounded count: 1 report/s for 20 s gives 20 reports. The period is truncated to whole
        // µs. Sends are planned on absolute times from the start, so late wake-ups do not add up;
        // when behind, the next sends go out at once.
        const size_t   count  = static_cast<size_t>(rate * seconds + 0.5);
        const uint64_t period = static_cast<uint64_t>(1e6 / rate);
        phase.rate            = rate;
        phase.start_us        = MonoUs();
        uint64_t next         = phase.start_us;
        for (size_t i = 0; i < count; ++i, next += period)
        {
            SleepUntilUs(next);
            // next_device_ and sent_ carry over from phase to phase, so the plug rotation and the
            // values 1 to 30000 continue without restarting.
            const size_t device = next_device_++ % devices_;
            const int    value  = static_cast<int>(1 + (sent_++ % 30000));
            // Records when each value was sent to each plug. Evaluate keeps the ones inside the
            // phase, in order, to compare with the posts.
            values_[device].push_back({MonoUs(), value});
            if (!run_.SimCommand("power " + Hex16(kPlugIeeeBase + device) + " " + std::to_string(value)))
                Fail("zcb-sim control FIFO refused a command");
        }
        phase.end_us = MonoUs();
    }

    // Matches each report frame written in the phase with the device's next post.
    void Evaluate(Phase &phase)
    {
        // Waits 1.5 s so the last reports' posts can arrive before the logs are read.
        SleepMs(1500); // the last posts are 200 ms away, plus what the gateway takes
        const std::vector<Written>  &frames = run_.Frames().Update();
        const std::vector<Received> &posts  = run_.Log().Update();
        std::map<size_t, std::vector<const Written *>>  by_device;
        std::map<size_t, std::vector<const Received *>> posts_by_device;
        for (const Written &w : frames)
        {
            // Takes frames from the phase start up to 0.5 s after its end, grouped by plug index.
            // Frames below kPlugShortBase are ignored.
            if (w.mono_us >= phase.start_us && w.mono_us <= phase.end_us + 500000 && w.short_addr >= kPlugShortBase)
                by_device[w.short_addr - kPlugShortBase].push_back(&w);
        }
        for (const Received &r : posts)
        {
            // Ignores posts from before the phase. The info deviceCode is parsed as hex, and only
            // IEEEs of the driven plugs are kept.
            if (r.method != "thing.event.property.post" || r.mono_us < phase.start_us)
                continue;
            uint64_t ieee = strtoull(r.info_device.c_str(), nullptr, 16);
            if (ieee >= kPlugIeeeBase && ieee < kPlugIeeeBase + devices_)
                posts_by_device[ieee - kPlugIeeeBase].push_back(&r);
        }
        for (auto &[device, written] : by_device)
        {
            // The values sent to this device in the phase, in order.
            std::vector<int> sent;
            for (const auto &[at, value] : values_[device])
            {
                if (at >= phase.start_us && at <= phase.end_us)
                    sent.push_back(value);
            }
            const std::vector<const Received *> &got = posts_by_device[device];
            size_t                               p   = 0;
            // For frame k, the matching post is the first one at or after the frame and before the
            // plug's next frame; with none, the report is lost. The last frame's window has no
            // end. p only moves forward, so a post matches at most one frame.
            for (size_t k = 0; k < written.size(); ++k)
            {
                ++phase.reports;
                const uint64_t t    = written[k]->mono_us;
                const uint64_t next = k + 1 < written.size() ? written[k + 1]->mono_us : UINT64_MAX;
                while (p < got.size() && got[p]->mono_us < t)
                    ++p;
                if (p == got.size() || got[p]->mono_us >= next)
                {
                    ++phase.lost;
                    continue;
                }
                ++phase.posts;
                // Post time minus frame time minus 200 ms: a post 203,500 µs after its frame gives
                // 3.5 ms.
                phase.latency_ms.push_back((static_cast<double>(got[p]->mono_us - t) - kCoalesceUs) / 1000.0);
                // Compares the post for the k-th frame with the k-th value sent to that plug in
                // the phase, and accepts an exact match or a factor of 100 either way. Frames past
                // the number of values sent are not checked.
                if (k < sent.size() && got[p]->power != sent[k] && got[p]->power * 100 != sent[k] &&
                    got[p]->power != sent[k] * 100.0)
                    ++phase.wrong;
                ++p;
            }
        }
    }

    // Bytes of one report frame as written, from what was sent so far.
    double FrameBytes()
    {
        // The mean over every report frame logged so far, not only the last phase's, or 0 when
        // there are none.
        const std::vector<Written> &frames = run_.Frames().Update();
        if (frames.empty())
            return 0;
        double sum = 0;
        for (const Written &w : frames)
            sum += static_cast<double>(w.bytes);
        return sum / static_cast<double>(frames.size());
    }

private:
    Setup                                             &run_;
    size_t                                             devices_;
    size_t                                             next_device_ = 0;
    size_t                                             sent_        = 0;
    // The (send time, value) pairs for each plug index, over all phases.
    std::map<size_t, std::vector<std::pair<uint64_t, int>>> values_;
};

// ---- the table ----

struct Figures
{
    std::vector<std::pair<size_t, double>> start_up_ms; // devices, ms
    std::vector<std::pair<size_t, Memory>> memory;      // devices, after settling
    // Left at -1 until measured.
    double                                 idle_cpu_0   = -1;
    double                                 idle_cpu_n   = -1;
    double                                 idle_cpu_no_ccu = -1; // 0 devices, no console running
    std::vector<Phase>                     phases;
    double                                 frame_bytes  = 0;
    double                                 soak_s       = 0;
    long                                   soak_rss_min = 0, soak_rss_max = 0, soak_hwm = 0;
    std::string                            setload;
    std::vector<std::pair<std::string, double>> pace_threads; // percent of one core by thread at link pace
    std::vector<std::pair<std::string, double>> set_threads;  // the same during the property sets
    size_t                                 devices      = 0;
};

void PrintTable(const Figures &f, FILE *out)
{
    // A Markdown table. The goal column is printed text only; nothing here is compared against it.
    fprintf(out, "| figure | value | goal |\n|---|---|---|\n");
    for (const Phase &p : f.phases)
    {
        // The printed p99 goal is 2 ms at link pace and 5 ms for the other phases.
        const bool at_pace = p.name == "link pace";
        fprintf(out,
                "| latency beyond the 200 ms delay, %s (%.1f reports/s): p50 / p99 / max | %.2f / %.2f / %.2f ms "
                "(%zu reports) | p99 <= %s ms |\n",
                p.name.c_str(), p.rate, Quantile(p.latency_ms, 0.5), Quantile(p.latency_ms, 0.99),
                Quantile(p.latency_ms, 1.0), p.reports, at_pace ? "2" : "5");
    }
    for (const Phase &p : f.phases)
        fprintf(out, "| reports lost beyond the coalescing, %s | %zu of %zu (wrong value: %zu) | 0 |\n", p.name.c_str(),
                p.lost, p.reports, p.wrong);
    fprintf(out, "| z3gwd CPU idle, 0 devices | %.3f %% of one core | <= 0.01 %% |\n", f.idle_cpu_0);
    fprintf(out, "| z3gwd CPU idle, 0 devices, no CCU listening | %.3f %% of one core | <= 0.01 %% |\n",
            f.idle_cpu_no_ccu);
    fprintf(out, "| z3gwd CPU idle, %zu devices | %.3f %% of one core | <= 0.01 %% |\n", f.devices, f.idle_cpu_n);
    for (const Phase &p : f.phases)
    {
        // Only phases with a measured CPU figure get a row; main measures it at link pace only.
        if (p.cpu_percent >= 0)
            fprintf(out, "| z3gwd CPU at %s (%.1f reports/s, %.0f-byte frames) | %.2f %% of one core | <= 1.5 %% |\n",
                    p.name.c_str(), p.rate, f.frame_bytes, p.cpu_percent);
    }
    auto by_thread = [&](const std::vector<std::pair<std::string, double>> &threads, const char *when) {
        if (threads.empty())
            return;
        std::string parts;
        for (const auto &[name, percent] : threads)
        {
            char part[64];
            snprintf(part, sizeof part, "%s%s %.2f", parts.empty() ? "" : ", ", name.c_str(), percent);
            parts += part;
        }
        fprintf(out, "| z3gwd CPU %s by thread (%% of one core) | %s | |\n", when, parts.c_str());
    };
    by_thread(f.pace_threads, "at link pace");
    for (const auto &[n, m] : f.memory)
        fprintf(out, "| z3gwd VmRSS / VmHWM, %zu stored devices | %.2f / %.2f MB | <= 6 MB (512) |\n", n,
                m.rss_kb / 1024.0, m.hwm_kb / 1024.0);
    // The soak row appears only when a soak ran.
    if (f.soak_s > 0)
        fprintf(out, "| VmRSS over a %.0f s soak at link pace (min / max), VmHWM after | %.2f / %.2f MB, %.2f MB | flat |\n",
                f.soak_s, f.soak_rss_min / 1024.0, f.soak_rss_max / 1024.0, f.soak_hwm / 1024.0);
    for (const auto &[n, ms] : f.start_up_ms)
        fprintf(out, "| start-up beyond the 1 s announcement delay, %zu stored devices | %.1f ms | <= 200 ms |\n", n, ms);
    fprintf(out, "| property sets answered, 8 in flight | %s | >= 1000/s |\n", f.setload.c_str());
    by_thread(f.set_threads, "during the property sets");
}

} // namespace

int main(int argc, char **argv)
{
    size_t      devices = 512;
    double      soak_s  = 150;
    double      idle_s  = 30;
    double      pace_s  = 30;
    double      slow_s  = 20; // the 1 report/s phase; the 20 reports/s phase runs 3/4 of it
    size_t      sets    = 2000;
    std::string gateway = Z3GWD_PATH;
    std::string table_path;
    bool        keep = false;
    // Options are taken in order, so --short sets several values and options after it override
    // them.
    for (int i = 1; i < argc; ++i)
    {
        std::string a = argv[i];
        // Consumes the next argument as this option's value, or fails when there is none.
        auto        next = [&]() -> const char * {
            if (i + 1 >= argc)
                Fail("missing value after " + a);
            return argv[++i];
        };
        if (a == "--devices")
            devices = static_cast<size_t>(atol(next()));
        else if (a == "--soak")
            soak_s = atof(next());
        else if (a == "--idle")
            idle_s = atof(next());
        else if (a == "--pace")
            pace_s = atof(next());
        else if (a == "--sets")
            sets = static_cast<size_t>(atol(next()));
        else if (a == "--gateway")
            gateway = next();
        else if (a == "--short")
        {
            devices = 64;
            soak_s  = 0;
            idle_s  = 3;
            pace_s  = 3;
            slow_s  = 4;
            sets    = 300;
        }
        else if (a == "--table")
            table_path = next();
        else if (a == "--keep")
            keep = true;
        else
        {
            fprintf(stderr,
                    "usage: %s [--devices N (512)] [--idle S (30)] [--pace S (30)] [--soak S (150, 0: none)]\n"
                    "          [--sets N (2000)] [--gateway Z3GWD (the one built here)] [--short] [--table FILE]\n"
                    "          [--keep]\n"
                    "  --short: 64 devices, 3 s idle windows and link pace, 4 s and 3 s slow phases, no soak,\n"
                    "           300 sets (options after it override it)\n",
                    argv[0]);
            // Prints the usage, then exits 0 for --help and 2 for any other unknown option.
            return a == "--help" ? 0 : 2;
        }
    }
    if (devices < 16 || devices > 4000)
        Fail("--devices wants 16 to 4000");
    if (sets < 8)
        Fail("--sets wants at least 8");
    // Writes to a console pipe or FIFO whose reader is gone then return an error instead of ending
    // the driver.
    signal(SIGPIPE, SIG_IGN);

    const Paths paths{gateway, ZCB_SIM_PATH, CCU_CONSOLE_PATH, DEVICE_DEF_PATH};
    if (access(gateway.c_str(), X_OK) != 0)
        Fail("no gateway program at " + gateway);
    // flock waits while another holder keeps the lock. The descriptor is never closed, so the lock
    // lasts until this process exits, through Fail as well.
    int         lock = open("/tmp/z3gw-ports.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (lock < 0 || flock(lock, LOCK_EX) != 0)
        Fail("cannot take /tmp/z3gw-ports.lock");
    // The serial port option holds 31 characters: the run directories have short names.
    char root_template[] = "/tmp/z3e.XXXXXX";
    // mkdtemp replaces the six X characters. The longest port path, such as
    // "/tmp/z3e.XXXXXX/n4000/tty", is then 25 characters.
    if (mkdtemp(root_template) == nullptr)
        Fail("mkdtemp");
    const std::string root = root_template;
    fprintf(stderr, "e2e_bench: working in %s\n", root.c_str());

    Figures f;
    f.devices                    = devices;
    const std::string template_db = MakeTemplate(paths, root);

    // Three runs with 0, 50 and `devices` stored plugs. All of them record start-up and memory;
    // only runs with n equal to devices go on to the load phases.
    const std::vector<size_t> sizes = {0, 50, devices};
    for (size_t n : sizes)
    {
        const std::string dir = root + "/n" + std::to_string(n);
        mkdir(dir.c_str(), 0755);
        const std::string db = dir + "/z3gw.db";
        MakeDatabase(template_db, db, n);
        Setup        run(paths, dir, db, SimConfig(n));
        const double start_up = run.StartUpMs();
        if (start_up < 0)
            Fail("the gateway did not announce itself; see " + dir);
        f.start_up_ms.emplace_back(n, start_up);
        fprintf(stderr, "e2e_bench: %zu devices: start-up %.1f ms beyond the delay\n", n, start_up);
        // Waits 5 s before reading memory, so the figure is taken after start-up.
        SleepMs(5000); // the start-up reads and posts are over
        f.memory.emplace_back(n, MemoryOf(run.Gateway().Pid()));
        // With 0 plugs, idle CPU is measured first with the console and then again 2 s after
        // stopping it. The console is not restarted, since this run ends here.
        if (n == 0)
        {
            f.idle_cpu_0 = CpuPercentOver(run.Gateway().Pid(), idle_s);
            // The CCU goes away: what the gateway spends while nobody listens.
            run.Console().Stop(SIGTERM);
            SleepMs(2000);
            f.idle_cpu_no_ccu = CpuPercentOver(run.Gateway().Pid(), idle_s);
            fprintf(stderr, "e2e_bench: idle CPU with no CCU listening %.3f %%\n", f.idle_cpu_no_ccu);
        }
        if (n != devices)
            continue;

        f.idle_cpu_n = CpuPercentOver(run.Gateway().Pid(), idle_s);
        fprintf(stderr, "e2e_bench: idle CPU %.3f %% (0 devices), %.3f %% (%zu devices)\n", f.idle_cpu_0,
                f.idle_cpu_n, devices);
        Load  load(run, n);
        Phase one;
        one.name = "1 report/s";
        load.Drive(one, 1, slow_s);
        load.Evaluate(one);
        f.frame_bytes = load.FrameBytes();
        Phase twenty;
        twenty.name = "20 reports/s";
        // 20 reports/s for three quarters of slow_s: the default 20 s gives 15 s, or 300 reports.
        load.Drive(twenty, 20, slow_s * 0.75);
        load.Evaluate(twenty);
        Phase pace;
        pace.name = "link pace";
        // Uses the mean frame size measured after the 1 report/s phase: 40-byte frames would give
        // 11520 / 40 = 288 reports/s.
        const double link_rate = kLinkBytesPerS / f.frame_bytes;
        const auto threads_before = CpuByThread(run.Gateway().Pid());
        const uint64_t pace_from = MonoUs();
        // The load runs inside the CPU window, so the window covers the driving exactly. The
        // thread snapshot and pace_from are taken just before it.
        pace.cpu_percent = CpuPercentOver(run.Gateway().Pid(), 0, [&] { load.Drive(pace, link_rate, pace_s); });
        f.pace_threads   = ThreadShares(run.Gateway().Pid(), threads_before, pace_from);
        load.Evaluate(pace);
        f.phases = {one, twenty, pace};
        fprintf(stderr, "e2e_bench: link pace %.1f reports/s: CPU %.2f %%, lost %zu of %zu\n", link_rate,
                pace.cpu_percent, pace.lost, pace.reports);

        if (soak_s > 0)
        {
            f.soak_s       = soak_s;
            f.soak_rss_min = LONG_MAX;
            // The soak is cut into 10 s slices, the last one shorter: soak_s = 25 gives 10, 10 and
            // 5 s. Memory is sampled after each slice; these slices are never evaluated. soak_hwm
            // keeps the last reading.
            for (double done = 0; done < soak_s; done += 10)
            {
                Phase soak;
                soak.name = "soak";
                load.Drive(soak, link_rate, std::min(10.0, soak_s - done));
                Memory m       = MemoryOf(run.Gateway().Pid());
                f.soak_rss_min = std::min(f.soak_rss_min, m.rss_kb);
                f.soak_rss_max = std::max(f.soak_rss_max, m.rss_kb);
                f.soak_hwm     = m.hwm_kb;
                fprintf(stderr, "e2e_bench: soak %.0f s: VmRSS %ld kB VmHWM %ld kB\n", done + 10, m.rss_kb, m.hwm_kb);
            }
            SleepMs(1000);
        }

        // Property sets: 8 in flight, each to another plug, every plug confirming at once.
        std::string command = "setload " + std::to_string(sets) + " 8 PowerSwitch";
        // At most 64 plugs are listed after the count, the 8 in flight and the property name.
        for (size_t i = 0; i < std::min<size_t>(n, 64); ++i)
            command += " " + Hex16(kPlugIeeeBase + i);
        const auto     set_threads_before = CpuByThread(run.Gateway().Pid());
        const uint64_t sets_from          = MonoUs();
        run.Console().Write(command);
        std::string result;
        // Waits up to 90 s for a complete "setload:" line in the console's output. substr(9) then
        // drops "setload: " for the table.
        WaitFor(
            [&] {
                std::string out = ReadFile(dir + "/ccu.out");
                size_t      at  = out.find("setload:");
                if (at == std::string::npos || out.find('\n', at) == std::string::npos)
                    return false;
                result = out.substr(at, out.find('\n', at) - at);
                return true;
            },
            90000);
        f.set_threads = ThreadShares(run.Gateway().Pid(), set_threads_before, sets_from);
        f.setload     = result.empty() ? "no answer" : result.substr(9);
        // What the sets cost on the line towards the coprocessor.
        {
            size_t        frames = 0, bytes = 0;
            std::ifstream in(dir + "/frames.txt");
            for (std::string line; std::getline(in, line);)
            {
                // Counts frames the gateway wrote towards zcb-sim ("<-") from the start of the
                // sets. The bytes are counted from '<' as in FrameLog. For example, 2000 sets with
                // 100000 bytes give 50 bytes per set and 11520 * 2000 / 100000 = 230 sets/s.
                const size_t arrow = line.find(" <- <zvsper");
                if (arrow == std::string::npos || strtoull(line.c_str(), nullptr, 10) < sets_from)
                    continue;
                ++frames;
                bytes += line.size() - arrow - 4;
            }
            char text[160];
            snprintf(text, sizeof text, "; the gateway wrote %zu frames, %.1f bytes per set: the line carries %.0f sets/s",
                     frames, static_cast<double>(bytes) / static_cast<double>(sets),
                     kLinkBytesPerS * static_cast<double>(sets) / static_cast<double>(bytes ? bytes : 1));
            f.setload += text;
        }
        fprintf(stderr, "e2e_bench: %s\n", result.c_str());
    }

    // The table always goes to stdout, and also to --table FILE when that file opens; if it does
    // not open, nothing is reported.
    PrintTable(f, stdout);
    if (!table_path.empty())
    {
        FILE *out = fopen(table_path.c_str(), "w");
        if (out != nullptr)
        {
            PrintTable(f, out);
            fclose(out);
        }
    }
    // Removes the working directory unless --keep was given. Runs that end through Fail exit
    // before this and leave it in place.
    if (!keep)
    {
        if (system(("rm -rf " + root).c_str()) != 0)
            fprintf(stderr, "e2e_bench: could not remove %s\n", root.c_str());
    }
    return 0;
}
