// The z3gwd process from the outside, on the real clock: what it answers to --help,
// --version and options it does not know; what a person reads at the default log level
// when the serial port, the database folder, the catalogue or the configuration folder
// is missing (once each, plain text, "\n" line ends); and the orderly stop on SIGTERM
// or SIGINT, also in the middle of a burst of reports, which keeps every save the CCU
// was told about and leaves a sound database.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include <cjson/cJSON.h>

#include "support/ProductProcessTest.hpp"

namespace {

using namespace processes;
using namespace std::chrono_literals;

constexpr const char *kSwitch      = "00158D0000000301";
// A stop takes milliseconds (the figure is printed); the bound only tells a hang from a
// slow machine, so it is not the 2 s goal itself: sanitizer builds on a loaded machine
// are many times slower. It is above the daemon's own alarm for a hung stop.
constexpr auto        kStopBound   = 70s;

// What a shell command printed, or "(failed) ..." when it failed.
std::string Shell(const std::string &command)
{
    std::string out;
    FILE       *pipe = popen(command.c_str(), "r");
    if (pipe == nullptr)
        return "(failed)";
    char buffer[512];
    while (fgets(buffer, sizeof buffer, pipe) != nullptr)
        out += buffer;
    return pclose(pipe) == 0 ? out : "(failed) " + out;
}

size_t Occurrences(const std::string &text, const std::string &part)
{
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
        ++n;
    return n;
}

// Runs z3gwd with a command line that ends it at once; its exit status and output.
std::pair<int, std::string> RunToEnd(const TempDir &dir, const std::vector<std::string> &args)
{
    std::vector<std::string> argv = {Z3GWD_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    static int        run = 0;
    const std::string out = dir.File("z3gwd-" + std::to_string(++run) + ".out");
    Process           daemon(argv, out);
    const int         status = daemon.Wait(kStopBound);
    return {status, ReadFile(out)};
}

TEST(DaemonCommandLineTest, HelpAndVersionPrintAndExit)
{
    TempDir dir;
    struct Case
    {
        std::vector<std::string> args;
        std::string              starts;
    };
    const Case cases[] = {
        {{"--help"}, std::string("Usage: ") + Z3GWD_PATH + " [OPTION]...\n"},
        {{"-h", "--bogus", "--uart-port", "/dev/z3gw-no-such-tty"}, "Usage: "},
        {{"--version"}, "z3gwd 0.1.8\n"},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.args[0]);
        const auto [status, out] = RunToEnd(dir, c.args);
        EXPECT_EQ(0, status) << out;
        EXPECT_EQ(0u, out.find(c.starts)) << out;
        EXPECT_EQ(std::string::npos, out.find("CPU Arch")) << "the gateway did not start";
        if (c.args[0] == "--version")
        {
            EXPECT_EQ(c.starts, out);
            continue;
        }
        for (const char *option : {"--device-def PATH", "--device-capacity N", "--db PATH", "--ccu-ip ADDRESS",
                                   "--uart-port DEVICE", "--debug WORD", "--thingmodel-path DIR", "--net-blacklist LIST",
                                   "--gateway-config PATH", "-r MODE", "-l LEVEL", "-m ARG", "--version"})
            EXPECT_EQ(1u, Occurrences(out, std::string("\n  ") + option + " ")) << option;
    }
}

// A daemon with none of what it needs: the port, the database folder, the catalogue and
// the configuration folder are missing, and the command line carries stale options.
class DaemonLifecycleTest : public ::testing::Test
{
protected:
    std::vector<std::string> Args(const std::vector<std::string> &extra) const
    {
        std::vector<std::string> args = {Z3GWD_PATH,
                                         "--uart-port", "/dev/z3gw-no-such-tty",
                                         "--db", dir_.File("no-db-dir/zv_z3gw.db"),
                                         "--device-def", dir_.File("no-def.json"),
                                         "--gateway-config", dir_.File("no-cfg-dir/zv_gw_cfg.json"),
                                         "--thingmodel-path", dir_.File("tsl")};
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    }
    TempDir dir_;
};

// At the default log level each problem is one line naming what to fix; the port is
// not reported again while it keeps failing every second; no colour codes and no
// carriage returns reach a file.
TEST_F(DaemonLifecycleTest, MissingPiecesAreSaidOnceInPlainLines)
{
    const std::string out = dir_.File("z3gwd.out");
    Process           daemon(Args({"--bogus", "1", "-x", "-r", "3"}), out);
    ASSERT_TRUE(daemon.Started());
    const std::string port_line =
        "cannot open serial port /dev/z3gw-no-such-tty: No such file or directory; retrying every second\n";
    ASSERT_TRUE(WaitFor([&] { return ReadFile(out).find(port_line) != std::string::npos; }, 10s)) << ReadFile(out);
    std::this_thread::sleep_for(3500ms); // three more attempts on the port
    ASSERT_TRUE(daemon.Running()) << ReadFile(out);
    const std::string text = ReadFile(out);
    const std::string once[] = {
        "option --bogus ignored: not recognised\n",
        "option -x ignored: not recognised\n",
        port_line,
        "database folder " + dir_.File("no-db-dir") + " does not exist; devices and settings are not stored\n",
        "product catalogue " + dir_.File("no-def.json") +
            " cannot be read: No such file or directory; joining devices cannot be identified\n",
        "configuration folder " + dir_.File("no-cfg-dir") + " cannot be written: No such file or directory; " +
            dir_.File("no-cfg-dir/zv_gw_cfg.json") + " not updated\n",
    };
    for (const std::string &line : once)
        EXPECT_EQ(1u, Occurrences(text, "] " + line)) << line << "\n" << text;
    EXPECT_EQ(1u, Occurrences(text, "serial port /dev/z3gw-no-such-tty")) << text;
    EXPECT_EQ(std::string::npos, text.find("Z3 msg recv err")) << text;
    EXPECT_EQ(std::string::npos, text.find("load gw info failed")) << text;
    EXPECT_EQ(std::string::npos, text.find('\r')) << text;
    EXPECT_EQ(std::string::npos, text.find('\033')) << text;
    // The applied options are named as typed.
    EXPECT_NE(std::string::npos, text.find("] <--uart-port>: /dev/z3gw-no-such-tty\n")) << text;
    EXPECT_NE(std::string::npos, text.find("] <-r>: 3\n")) << text;

    const auto asked = SteadyClock::now();
    ASSERT_TRUE(daemon.Signal(SIGINT));
    EXPECT_EQ(0, daemon.Wait(kStopBound)) << ReadFile(out);
    std::cerr << "stop took "
              << std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - asked).count() << " ms\n";
    // At the default level the stop is one line.
    const std::string stop = ReadFile(out).substr(text.size());
    EXPECT_EQ(1u, Occurrences(stop, "\n")) << stop;
    EXPECT_EQ(1u, Occurrences(stop, "] z3gwd stopped on SIGINT in ")) << stop;
}

// A stop asked while start-up is still trying the missing coprocessor is kept and acted
// on when start-up is over: still an orderly stop with exit status 0.
TEST_F(DaemonLifecycleTest, AStopDuringStartUpWaitsForIt)
{
    const std::string out = dir_.File("z3gwd.out");
    Process           daemon(Args({}), out);
    ASSERT_TRUE(WaitFor([&] { return ReadFile(out).find("CPU Arch") != std::string::npos; }, 10s)) << ReadFile(out);
    ASSERT_TRUE(daemon.Signal(SIGTERM));
    EXPECT_EQ(0, daemon.Wait(10s)) << ReadFile(out);
    const std::string text = ReadFile(out);
    EXPECT_NE(std::string::npos, text.find("configuration folder ")) << "start-up ran to its end\n" << text;
    EXPECT_EQ(1u, Occurrences(text, "] z3gwd stopped on SIGTERM in ")) << text;
}

// The whole gateway as processes: a switch joined, a burst of its reports coming in,
// gateway renames the CCU gets answered meanwhile, then SIGTERM. The daemon exits 0
// (the time it took is printed), says so in one line, and the file holds the last name
// the CCU was told was saved, the switch, and passes the integrity check.
TEST(DaemonStopTest, SigtermDuringABurstKeepsEveryAcknowledgedSave)
{
    TempDir           dir;
    const std::string tty = dir.File("ttyZCB"), sim_out = dir.File("zcb-sim.out"), gw_out = dir.File("z3gwd.out");
    const std::string log = dir.File("ccu.jsonl"), db = dir.File("zv_z3gw.db");
    const auto        outputs = [&] {
        return "---- z3gwd ----\n" + Tail(gw_out) + "\n---- zcb-sim ----\n" + Tail(sim_out) + "\n---- ccu-console ----\n" +
               Tail(dir.File("ccu-console.out"));
    };

    Process sim({ZCB_SIM_PATH, "--link", tty, "-J", std::string("switch3@") + kSwitch}, sim_out, true);
    ASSERT_TRUE(WaitFor([&] { return access(tty.c_str(), F_OK) == 0; })) << ReadFile(sim_out);
    std::unique_ptr<Process> ccu = StartConsole(CCU_CONSOLE_PATH, dir, log, {"--gateway", kGatewayCode});
    ASSERT_TRUE(ccu) << ReadFile(dir.File("ccu-console.out"));
    Process gateway({Z3GWD_PATH, "--uart-port", tty, "--db", db, "--device-def", DEVICE_DEF_PATH, "--gateway-config",
                     dir.File("zv_gw_cfg.json"), "--thingmodel-path", dir.File("tsl"), "-r", "0"},
                    gw_out);
    ASSERT_TRUE(ccu->Write("connected 10000"));
    ASSERT_NE(WaitForEnvelope(log, [](const cJSON *e) {
        return Text(e, "payload", "method") == "thing.topo.add" && Text(e, "info", "deviceCode") == kGatewayCode &&
               cJSON_IsString(cJSON_GetObjectItem(Params(e), "sceneSupport"));
    }), 0u) << outputs();

    // The switch joins and is announced (stored before it is announced).
    Reply window;
    for (int attempt = 0; attempt < 5 && window.code == -1; ++attempt)
        window = Request(*ccu, log, "join 1", 3s);
    ASSERT_EQ(200, window.code) << outputs();
    ASSERT_NE(WaitForEnvelope(log, [](const cJSON *e) {
        const cJSON *code = cJSON_GetObjectItem(Params(e), "deviceCode");
        return Text(e, "payload", "method") == "thing.topo.add" && cJSON_IsString(code) &&
               std::string(code->valuestring) == kSwitch;
    }, 1, 30s), 0u) << outputs();

    // The burst, and renames acknowledged while it runs. The simulator says "reported"
    // for each report it sent; the gateway runs at its default log level, as on a board.
    std::string burst;
    for (int i = 0; i < 600; ++i)
        burst += std::string("onoff ") + kSwitch + " " + std::to_string(1 + i % 3) + (i % 2 == 0 ? " 1\n" : " 0\n");
    const auto sent = [&] { return Occurrences(ReadFile(sim_out), " reported from "); };
    ASSERT_TRUE(sim.Write(burst));
    ASSERT_TRUE(WaitFor([&] { return sent() > 0; })) << outputs();
    std::string acknowledged;
    for (int i = 0; i < 3; ++i)
    {
        const std::string name = "stop" + std::to_string(i);
        if (Request(*ccu, log, "set name=" + name).code == 200)
            acknowledged = name;
    }
    ASSERT_FALSE(acknowledged.empty()) << outputs();
    // More reports behind them, and the stop as soon as they flow: it lands in the middle
    // of a burst (how far in depends on the machine's speed, so it is printed, not checked).
    const size_t before_more = sent();
    ASSERT_TRUE(sim.Write(burst + burst + burst + burst));
    ASSERT_TRUE(WaitFor([&] { return sent() > before_more; })) << outputs();

    const auto asked = SteadyClock::now();
    ASSERT_TRUE(gateway.Signal(SIGTERM));
    const size_t sent_before = sent();
    EXPECT_EQ(0, gateway.Wait(kStopBound)) << outputs();
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - asked);
    const std::string text = ReadFile(gw_out);
    std::cerr << "reports sent when the stop was asked: " << sent_before << " of 3000, stop took " << took.count()
              << " ms\n";
    EXPECT_EQ(1u, Occurrences(text, "] z3gwd stopped on SIGTERM in ")) << outputs();
    EXPECT_EQ(std::string::npos, text.find("did not stop")) << outputs();
    EXPECT_EQ(std::string::npos, text.find("Sanitizer")) << outputs();

    EXPECT_EQ("ok\n", Shell("sqlite3 '" + db + "' 'PRAGMA integrity_check'"));
    EXPECT_EQ(acknowledged + "\n", Shell("sqlite3 '" + db + "' 'SELECT gw_name FROM gw_info'"));
    EXPECT_NE(std::string::npos, Shell("sqlite3 '" + db + "' 'SELECT ieee_addr FROM z3_logic_devices'").find(kSwitch));
    EXPECT_NE(0, access((db + "-journal").c_str(), F_OK)) << "no transaction left open";
}

} // namespace
