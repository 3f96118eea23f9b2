// The whole gateway as processes, on the real clock: z3gwd, the zcb-sim program on a
// pseudo-terminal and a console tool, each a child process of the test whose output
// goes to a file, the test writing their commands to their standard input. What the CCU
// received and sent is read back from ccu-console's JSON-lines log.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <cjson/cJSON.h>

#include "runtime/Json.hpp"
#include "runtime/OwnedFd.hpp"
#include "support/TestSupport.hpp"

namespace processes {

using SteadyClock = std::chrono::steady_clock;

constexpr auto kBound = std::chrono::seconds(20);

// A child process whose output goes to a file, optionally fed on its standard input;
// killed with the test.
class Process
{
public:
    Process(const std::vector<std::string> &args, const std::string &output, bool with_stdin = false)
    {
        int fds[2] = {-1, -1};
        if (with_stdin && pipe(fds) != 0)
            return;
        pid_ = fork();
        if (pid_ == 0)
        {
            if (with_stdin)
            {
                dup2(fds[0], STDIN_FILENO);
                close(fds[0]);
                close(fds[1]);
            }
            else
            {
                int devnull = open("/dev/null", O_RDONLY);
                dup2(devnull, STDIN_FILENO);
            }
            int out = open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            dup2(out, STDOUT_FILENO);
            dup2(out, STDERR_FILENO);
            std::vector<char *> argv;
            for (const std::string &a : args)
                argv.push_back(const_cast<char *>(a.c_str()));
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
        if (with_stdin)
        {
            close(fds[0]);
            stdin_.reset(fds[1]);
        }
    }
    ~Process() { Kill(); }
    Process(const Process &)            = delete;
    Process &operator=(const Process &) = delete;

    bool Started() const { return pid_ > 0; }
    bool Running()
    {
        int status = 0;
        return pid_ > 0 && waitpid(pid_, &status, WNOHANG) == 0;
    }
    // Sends a signal (a stop, as an operator or a service manager would).
    bool Signal(int signal_number) { return pid_ > 0 && kill(pid_, signal_number) == 0; }
    // The exit status once it ended within the bound, else -1 (also when a signal ended it).
    int Wait(std::chrono::milliseconds bound)
    {
        const auto deadline = SteadyClock::now() + bound;
        while (pid_ > 0 && SteadyClock::now() < deadline)
        {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_)
            {
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return -1;
    }
    bool Write(const std::string &line)
    {
        std::string text = line + "\n";
        return write(stdin_.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size());
    }
    void Kill()
    {
        if (pid_ <= 0)
            return;
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    pid_t   pid_ = -1;
    OwnedFd stdin_;
};

inline std::string ReadFile(const std::string &path)
{
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The last 6000 bytes of a file, for a failure's message.
inline std::string Tail(const std::string &path)
{
    std::string text = ReadFile(path);
    return text.size() > 6000 ? text.substr(text.size() - 6000) : text;
}

inline bool WaitFor(const std::function<bool()> &done, std::chrono::milliseconds bound = kBound)
{
    const auto deadline = SteadyClock::now() + bound;
    while (!done())
    {
        if (SteadyClock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// Milliseconds of the wall clock, as the console stamps its log lines.
inline uint64_t WallMs()
{
    using namespace std::chrono;
    return static_cast<uint64_t>(duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
}

// One line of the console's log: which way, when (wall clock ms), the envelope.
struct Logged
{
    bool     received;
    uint64_t time_ms;
    JsonPtr  envelope;
};

inline std::vector<Logged> ConsoleLog(const std::string &log_path)
{
    std::vector<Logged> out;
    std::ifstream       in(log_path);
    for (std::string line; std::getline(in, line);)
    {
        JsonPtr      entry(cJSON_Parse(line.c_str()));
        const cJSON *dir  = cJSON_GetObjectItem(entry.get(), "dir");
        const cJSON *time = cJSON_GetObjectItem(entry.get(), "time");
        cJSON       *env  = cJSON_GetObjectItem(entry.get(), "envelope");
        if (!cJSON_IsString(dir) || !cJSON_IsNumber(time) || env == nullptr)
            continue;
        out.push_back({strcmp(dir->valuestring, "rx") == 0, static_cast<uint64_t>(time->valuedouble),
                       JsonPtr(cJSON_Duplicate(env, 1))});
    }
    return out;
}

inline std::string Text(const cJSON *envelope, const char *object, const char *key)
{
    const cJSON *item = cJSON_GetObjectItem(cJSON_GetObjectItem(envelope, object), key);
    return cJSON_IsString(item) ? item->valuestring : std::string();
}

inline const cJSON *Params(const cJSON *envelope)
{
    return cJSON_GetObjectItem(cJSON_GetObjectItem(envelope, "payload"), "params");
}

// The reply code of an envelope, or -1.
inline int Code(const cJSON *envelope)
{
    const cJSON *code = cJSON_GetObjectItem(cJSON_GetObjectItem(envelope, "payload"), "code");
    return cJSON_IsNumber(code) ? code->valueint : -1;
}

// The received envelopes for which `match` holds, in order.
inline std::vector<const Logged *> Matching(const std::vector<Logged> &log,
                                            const std::function<bool(const cJSON *)> &match)
{
    std::vector<const Logged *> out;
    for (const Logged &l : log)
    {
        if (l.received && match(l.envelope.get()))
            out.push_back(&l);
    }
    return out;
}

// Waits until the console's log holds at least `count` received envelopes for which
// `match` holds; the time of the `count`-th, or 0 when none came in time.
inline uint64_t WaitForEnvelope(const std::string &log_path, const std::function<bool(const cJSON *)> &match,
                                size_t count = 1, std::chrono::milliseconds bound = kBound)
{
    uint64_t at = 0;
    WaitFor(
        [&] {
            std::vector<Logged>         log   = ConsoleLog(log_path);
            std::vector<const Logged *> found = Matching(log, match);
            if (found.size() < count)
                return false;
            at = found[count - 1]->time_ms;
            return true;
        },
        bound);
    return at;
}

// The msgId of the last request the console sent.
inline std::string LastSentMsgId(const std::string &log_path)
{
    std::vector<Logged> log = ConsoleLog(log_path);
    for (auto it = log.rbegin(); it != log.rend(); ++it)
    {
        if (!it->received)
            return Text(it->envelope.get(), "payload", "msgId");
    }
    return "";
}

// What the CCU got back for one request it sent.
struct Reply
{
    int         code    = -1; // -1: no reply in time
    uint64_t    sent_ms = 0;
    uint64_t    at_ms   = 0;
    std::string data;
};

// Writes a console command that sends one request, and waits for the reply to it.
inline Reply Request(Process &console, const std::string &log_path, const std::string &command,
                     std::chrono::milliseconds bound = std::chrono::seconds(10))
{
    const std::string before = LastSentMsgId(log_path);
    Reply             reply;
    if (!console.Write(command))
        return reply;
    std::string id;
    if (!WaitFor([&] { return (id = LastSentMsgId(log_path)) != before && !id.empty(); }, std::chrono::seconds(5)))
        return reply;
    WaitFor(
        [&] {
            for (const Logged &l : ConsoleLog(log_path))
            {
                if (Text(l.envelope.get(), "payload", "msgId") != id)
                    continue;
                if (!l.received)
                    reply.sent_ms = l.time_ms;
                else if (Text(l.envelope.get(), "info", "msgtype").ends_with("_reply"))
                {
                    reply.code  = Code(l.envelope.get());
                    reply.at_ms = l.time_ms;
                    JsonText data(cJSON_PrintUnformatted(
                        cJSON_GetObjectItem(cJSON_GetObjectItem(l.envelope.get(), "payload"), "data")));
                    reply.data = data ? data.get() : "";
                    return true;
                }
            }
            return false;
        },
        bound);
    return reply;
}

// A ccu-console (the binary `program`) reading commands from the test, logging to `log`;
// started again while the ports are still being released by the one before.
inline std::unique_ptr<Process> StartConsole(const std::string &program, const TempDir &dir, const std::string &log,
                                             const std::vector<std::string> &extra = {})
{
    std::vector<std::string> args = {program, "--log", log};
    args.insert(args.end(), extra.begin(), extra.end());
    std::unique_ptr<Process> console;
    bool up = WaitFor([&] {
        console = std::make_unique<Process>(args, dir.File("ccu-console.out"), true);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        return console->Running();
    });
    return up ? std::move(console) : nullptr;
}

} // namespace processes
