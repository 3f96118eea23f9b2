// The first whole gateway: z3gwd, the zcb-sim program on a pseudo-terminal and the
// ccu-console tool as the CCU, each a process of its own, on the real clock. The CCU
// sees the gateway announce itself, opens the join window (the coprocessor gets the
// permit-join request), renames the gateway, and after being killed and started again
// still gets the gateway's next post.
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

#ifndef Z3GWD_PATH
#error "Z3GWD_PATH must name the daemon binary"
#endif
#ifndef ZCB_SIM_PATH
#error "ZCB_SIM_PATH must name the zcb-sim binary"
#endif
#ifndef CCU_CONSOLE_PATH
#error "CCU_CONSOLE_PATH must name the ccu-console binary"
#endif
#ifndef DEVICE_DEF_PATH
#error "DEVICE_DEF_PATH must name the sample device definition file"
#endif

namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr const char *kGatewayCode = "00124B0001C0FFEE"; // zcb-sim's coordinator
constexpr auto        kBound       = std::chrono::seconds(20);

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

    bool Started() const { return pid_ > 0; }
    bool Running()
    {
        int status = 0;
        return pid_ > 0 && waitpid(pid_, &status, WNOHANG) == 0;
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

std::string ReadFile(const std::string &path)
{
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool WaitFor(const std::function<bool()> &done, std::chrono::milliseconds bound = kBound)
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

// The envelopes a ccu-console received, from its JSON-lines log.
std::vector<JsonPtr> Received(const std::string &log_path)
{
    std::vector<JsonPtr> envelopes;
    std::ifstream        in(log_path);
    for (std::string line; std::getline(in, line);)
    {
        JsonPtr      entry(cJSON_Parse(line.c_str()));
        const cJSON *dir = cJSON_GetObjectItem(entry.get(), "dir");
        cJSON       *env = cJSON_GetObjectItem(entry.get(), "envelope");
        if (cJSON_IsString(dir) && strcmp(dir->valuestring, "rx") == 0 && env != nullptr)
            envelopes.emplace_back(cJSON_Duplicate(env, 1));
    }
    return envelopes;
}

std::string Text(const cJSON *envelope, const char *object, const char *key)
{
    const cJSON *item = cJSON_GetObjectItem(cJSON_GetObjectItem(envelope, object), key);
    return cJSON_IsString(item) ? item->valuestring : std::string();
}

// Waits until the console's log holds an envelope for which `match` holds.
bool WaitForEnvelope(const std::string &log_path, const std::function<bool(const cJSON *)> &match)
{
    return WaitFor([&] {
        for (const JsonPtr &e : Received(log_path))
        {
            if (match(e.get()))
                return true;
        }
        return false;
    });
}

bool IsReplyWithCode(const cJSON *e, const char *msgtype, int code)
{
    const cJSON *c = cJSON_GetObjectItem(cJSON_GetObjectItem(e, "payload"), "code");
    return Text(e, "info", "msgtype") == msgtype && cJSON_IsNumber(c) && c->valueint == code;
}

bool IsGatewayPostNamed(const cJSON *e, const char *name)
{
    const cJSON *params = cJSON_GetObjectItem(cJSON_GetObjectItem(e, "payload"), "params");
    const cJSON *n      = cJSON_GetObjectItem(params, "name");
    return Text(e, "payload", "method") == "thing.event.property.post" && Text(e, "info", "deviceCode") == kGatewayCode &&
           cJSON_IsString(n) && strcmp(n->valuestring, name) == 0;
}

// A ccu-console reading commands from the test; started again while the ports are still
// being released by the one before.
std::unique_ptr<Process> StartConsole(const TempDir &dir, const std::string &log, bool know_gateway)
{
    std::vector<std::string> args = {CCU_CONSOLE_PATH, "--log", log};
    if (know_gateway)
        args.insert(args.end(), {"--gateway", kGatewayCode});
    std::unique_ptr<Process> console;
    bool up = WaitFor([&] {
        console = std::make_unique<Process>(args, dir.File("ccu-console.out"), true);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        return console->Running();
    });
    return up ? std::move(console) : nullptr;
}

TEST(GatewayTest, CcuSeesTheGatewayOpensTheWindowRenamesItAndComesBack)
{
    TempDir     dir;
    std::string tty = dir.File("ttyZCB"), sim_trace = dir.File("zcb-sim.out"), gw_out = dir.File("z3gwd.out");
    std::string first_log = dir.File("ccu-1.jsonl"), second_log = dir.File("ccu-2.jsonl");

    Process sim({ZCB_SIM_PATH, "--link", tty, "-v"}, sim_trace);
    ASSERT_TRUE(WaitFor([&] { return access(tty.c_str(), F_OK) == 0; })) << ReadFile(sim_trace);
    std::unique_ptr<Process> ccu = StartConsole(dir, first_log, false);
    ASSERT_TRUE(ccu) << ReadFile(dir.File("ccu-console.out"));
    Process gateway({Z3GWD_PATH, "--uart-port", tty, "--db", dir.File("zv_z3gw.db"), "--device-def", DEVICE_DEF_PATH,
                     "--gateway-config", dir.File("zv_gw_cfg.json"), "--thingmodel-path", dir.File("tsl"), "-r", "0",
                     "-l", "3"},
                    gw_out);

    // The announcement, about a second after start.
    EXPECT_TRUE(WaitForEnvelope(first_log, [](const cJSON *e) {
        const cJSON *scene = cJSON_GetObjectItem(cJSON_GetObjectItem(cJSON_GetObjectItem(e, "payload"), "params"),
                                                 "sceneSupport");
        return Text(e, "payload", "method") == "thing.topo.add" && Text(e, "info", "deviceCode") == kGatewayCode &&
               cJSON_IsString(scene) && strcmp(scene->valuestring, "1") == 0;
    })) << ReadFile(gw_out);

    // The join window: answered, and the coprocessor is asked to permit joining.
    ASSERT_TRUE(ccu->Write("connected 10000"));
    ASSERT_TRUE(ccu->Write("join 1"));
    EXPECT_TRUE(WaitForEnvelope(first_log, [](const cJSON *e) {
        return IsReplyWithCode(e, "/thing/service/property/set_reply", 200);
    })) << ReadFile(gw_out);
    EXPECT_TRUE(WaitFor([&] { return ReadFile(sim_trace).find("<- <zvsper-dPermitJoinOnReq>") != std::string::npos; }))
        << ReadFile(sim_trace);

    // A gateway property set: answered, then posted.
    ASSERT_TRUE(ccu->Write("set name=Kitchen"));
    EXPECT_TRUE(WaitForEnvelope(first_log, [](const cJSON *e) { return IsGatewayPostNamed(e, "Kitchen"); }))
        << ReadFile(gw_out);

    // The CCU goes away and comes back: the gateway's channels reconnect by themselves.
    ccu->Kill();
    ccu = StartConsole(dir, second_log, true);
    ASSERT_TRUE(ccu) << ReadFile(dir.File("ccu-console.out"));
    ASSERT_TRUE(ccu->Write("connected 10000"));
    ASSERT_TRUE(ccu->Write("set name=Hall"));
    EXPECT_TRUE(WaitForEnvelope(second_log, [](const cJSON *e) {
        return IsReplyWithCode(e, "/thing/service/property/set_reply", 200);
    })) << ReadFile(gw_out);
    EXPECT_TRUE(WaitForEnvelope(second_log, [](const cJSON *e) { return IsGatewayPostNamed(e, "Hall"); }))
        << ReadFile(gw_out);
    EXPECT_TRUE(gateway.Running()) << ReadFile(gw_out);
}

} // namespace
