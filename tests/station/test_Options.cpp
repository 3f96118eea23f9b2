// Command line parsing: defaults, each option, cuts to the field sizes, the mode and
// log-level mappings, unknown options.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <functional>
#include <iterator>
#include <string>
#include <syslog.h>
#include <vector>

#include "station/GatewayOptions.hpp"
#include "support/TestSupport.hpp"

// The record is handed to other modules as it stands: fields in this order and size.
static_assert(sizeof(GatewayOptions::db_path) == 256);
static_assert(sizeof(GatewayOptions::device_def_path) == 256);
static_assert(sizeof(GatewayOptions::gateway_config_path) == 256);
static_assert(sizeof(GatewayOptions::thingmodel_path) == 256);
static_assert(sizeof(GatewayOptions::ccu_ip) == 24);
static_assert(sizeof(GatewayOptions::uart_port) == 32);
static_assert(sizeof(GatewayOptions::net_blacklist) == 256);
// Both integer fields must be exactly 4 bytes wide.
static_assert(sizeof(GatewayOptions::device_capacity) == 4 && sizeof(GatewayOptions::debug_enable) == 4);
// The offset chain fixes the field order: db_path, device_capacity, device_def_path,
// gateway_config_path, thingmodel_path, ccu_ip, uart_port, net_blacklist, debug_enable.
static_assert(offsetof(GatewayOptions, db_path) < offsetof(GatewayOptions, device_capacity));
static_assert(offsetof(GatewayOptions, device_capacity) < offsetof(GatewayOptions, device_def_path));
static_assert(offsetof(GatewayOptions, device_def_path) < offsetof(GatewayOptions, gateway_config_path));
static_assert(offsetof(GatewayOptions, gateway_config_path) < offsetof(GatewayOptions, thingmodel_path));
static_assert(offsetof(GatewayOptions, thingmodel_path) < offsetof(GatewayOptions, ccu_ip));
static_assert(offsetof(GatewayOptions, ccu_ip) < offsetof(GatewayOptions, uart_port));
static_assert(offsetof(GatewayOptions, uart_port) < offsetof(GatewayOptions, net_blacklist));
static_assert(offsetof(GatewayOptions, net_blacklist) < offsetof(GatewayOptions, debug_enable));

namespace {

// Puts "z3gwd" in front as argv[0] and ends argv with a null pointer. argc counts the program name
// but not the terminator. The pointers point into args, which is not changed after this loop, so
// they stay valid through the call.
GatewayCommandLine Parse(std::vector<std::string> args)
{
    args.insert(args.begin(), "z3gwd");
    std::vector<char *> argv;
    for (std::string &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    return kZ3GWSS_ParseCommandLine(static_cast<int>(args.size()), argv.data());
}

GatewayOptions Defaults()
{
    GatewayOptions o;
    kZ3GWSS_DefaultOptions(o);
    return o;
}

// Compares the whole record byte for byte, including bytes past each string's terminator. Expected
// and actual must therefore both start from DefaultOptions for a match to be meaningful.
bool SameOptions(const GatewayOptions &a, const GatewayOptions &b) { return memcmp(&a, &b, sizeof(a)) == 0; }

// With no arguments every field takes its built-in default, mode is 0, the level argument is 1,
// and nothing is logged.
TEST(OptionsTest, NoArgumentsGiveTheDefaults)
{
    LogCapture               log;
    GatewayCommandLine       cl = Parse({});
    const GatewayOptions    &o  = cl.options;
    EXPECT_STREQ("/usr/zv/zv_z3gw.db", o.db_path);
    EXPECT_STREQ("/usr/zv/zv_device_def.json", o.device_def_path);
    EXPECT_STREQ("/data/zv/zv_gw_cfg.json", o.gateway_config_path);
    EXPECT_STREQ("/usr/zv/tsl/", o.thingmodel_path);
    EXPECT_STREQ("/dev/ttyS0", o.uart_port);
    EXPECT_STREQ("", o.ccu_ip);
    EXPECT_STREQ("", o.net_blacklist);
    EXPECT_EQ(512, o.device_capacity);
    EXPECT_EQ(0, o.debug_enable);
    EXPECT_EQ(0, cl.station_mode);
    EXPECT_EQ(1, cl.log_level_argument);
    // Level argument 1 maps to threshold 8, as the mapping table below also checks.
    EXPECT_EQ(8, kZ3GWSS_LogThresholdOf(cl.log_level_argument));
    EXPECT_TRUE(log.Entries().empty());
}

// Each case changes the defaults in one way; the check names what must differ.
TEST(OptionsTest, EachOptionCase)
{
    // 300 characters, longer than any 256-byte path field, so every path cut can be seen.
    const std::string long_path = "/" + std::string(299, 'p');
    struct Case
    {
        std::vector<std::string>                      args;
        // Edits a default record into the expected one. An empty lambda means the options must
        // stay at the defaults.
        std::function<void(GatewayOptions &)>         expect;
        int32_t                                       mode;
        int32_t                                       level;
    };
    // Capacity text that is not a number gives 0. Only the exact word "enable" sets debug, and a
    // later "--debug off" clears it. The thingmodel path gains a closing "/" unless it is empty.
    // -m leaves the options unchanged. -r keeps 0 to 4, turns other values into 0, and accepts an
    // attached argument.
    const Case cases[] = {
        {{"--device-def", "/etc/def.json"}, [](GatewayOptions &o) { strcpy(o.device_def_path, "/etc/def.json"); }, 0, 1},
        {{"--device-capacity", "100"}, [](GatewayOptions &o) { o.device_capacity = 100; }, 0, 1},
        {{"--device-capacity", "0"}, [](GatewayOptions &o) { o.device_capacity = 0; }, 0, 1},
        {{"--device-capacity", "abc"}, [](GatewayOptions &o) { o.device_capacity = 0; }, 0, 1},
        {{"--db", "/tmp/a.db"}, [](GatewayOptions &o) { strcpy(o.db_path, "/tmp/a.db"); }, 0, 1},
        {{"--db=/tmp/b.db"}, [](GatewayOptions &o) { strcpy(o.db_path, "/tmp/b.db"); }, 0, 1},
        {{"--ccu-ip", "192.168.1.20"}, [](GatewayOptions &o) { strcpy(o.ccu_ip, "192.168.1.20"); }, 0, 1},
        {{"--uart-port", "/dev/ttyUSB0"}, [](GatewayOptions &o) { strcpy(o.uart_port, "/dev/ttyUSB0"); }, 0, 1},
        {{"--debug", "enable"}, [](GatewayOptions &o) { o.debug_enable = 1; }, 0, 1},
        {{"--debug", "enabled"}, [](GatewayOptions &) {}, 0, 1},
        {{"--debug", "on"}, [](GatewayOptions &) {}, 0, 1},
        {{"--debug", "enable", "--debug", "off"}, [](GatewayOptions &) {}, 0, 1},
        {{"--thingmodel-path", "/opt/tm"}, [](GatewayOptions &o) { strcpy(o.thingmodel_path, "/opt/tm/"); }, 0, 1},
        {{"--thingmodel-path", "/opt/tm/"}, [](GatewayOptions &o) { strcpy(o.thingmodel_path, "/opt/tm/"); }, 0, 1},
        {{"--thingmodel-path", ""}, [](GatewayOptions &o) { o.thingmodel_path[0] = '\0'; }, 0, 1},
        {{"--net-blacklist", "eth0;wlan0"}, [](GatewayOptions &o) { strcpy(o.net_blacklist, "eth0;wlan0"); }, 0, 1},
        {{"--gateway-config", "/tmp/c.json"}, [](GatewayOptions &o) { strcpy(o.gateway_config_path, "/tmp/c.json"); }, 0, 1},
        {{"-m", "whatever"}, [](GatewayOptions &) {}, 0, 1},
        {{"-r", "2"}, [](GatewayOptions &) {}, 2, 1},
        {{"-r", "4"}, [](GatewayOptions &) {}, 4, 1},
        {{"-r", "5"}, [](GatewayOptions &) {}, 0, 1},
        {{"-r", "7"}, [](GatewayOptions &) {}, 0, 1},
        {{"-r", "-1"}, [](GatewayOptions &) {}, 0, 1},
        {{"-r3"}, [](GatewayOptions &) {}, 3, 1},
        {{"-l", "0"}, [](GatewayOptions &) {}, 0, 0},
        {{"-l", "9"}, [](GatewayOptions &) {}, 0, 9},
        // Field cuts: at most size - 1 characters.
        {{"--db", long_path}, [&](GatewayOptions &o) { strcpy(o.db_path, long_path.substr(0, 255).c_str()); }, 0, 1},
        {{"--ccu-ip", std::string(40, '1')}, [](GatewayOptions &o) { strcpy(o.ccu_ip, std::string(23, '1').c_str()); }, 0, 1},
        {{"--uart-port", "/dev/" + std::string(40, 't')},
         [](GatewayOptions &o) { strcpy(o.uart_port, ("/dev/" + std::string(26, 't')).c_str()); }, 0, 1},
        // A long directory keeps its closing "/" inside the field.
        {{"--thingmodel-path", long_path},
         [&](GatewayOptions &o) { strcpy(o.thingmodel_path, (long_path.substr(0, 254) + "/").c_str()); }, 0, 1},
        // Unknown options and a missing argument are skipped; parsing goes on.
        {{"--bogus", "-z", "--db", "/tmp/after.db"}, [](GatewayOptions &o) { strcpy(o.db_path, "/tmp/after.db"); }, 0, 1},
        {{"--no-such=1", "-l", "2", "-x"}, [](GatewayOptions &) {}, 0, 2},
        {{"-l", "3", "--db"}, [](GatewayOptions &) {}, 0, 3},
        {{"stray", "-r", "1"}, [](GatewayOptions &) {}, 1, 1},
    };
    for (const Case &c : cases)
    {
        // Each argument is cut to 20 characters so the 300-character path does not flood failure
        // messages.
        std::string label;
        for (const std::string &a : c.args)
            label += a.substr(0, 20) + " ";
        LogCapture         log(12); // keep getopt's own diagnostics the only noise
        GatewayCommandLine cl       = Parse(c.args);
        // Fresh defaults for each case, so one case's edits cannot carry into the next.
        GatewayOptions     expected = Defaults();
        c.expect(expected);
        EXPECT_TRUE(SameOptions(expected, cl.options)) << label;
        EXPECT_EQ(c.mode, cl.station_mode) << label;
        EXPECT_EQ(c.level, cl.log_level_argument) << label;
    }
}

TEST(OptionsTest, LogLevelAndModeMappings)
{
    // Level arguments 0, 1 and 2 map to distinct thresholds. Every other sample, at 3 and above or
    // below 0, maps to 1.
    const std::pair<int32_t, int32_t> thresholds[] = {{0, 12}, {1, 8}, {2, 7}, {3, 1}, {4, 1}, {9, 1}, {-1, 1}, {-100, 1}};
    for (const auto &[argument, threshold] : thresholds)
        EXPECT_EQ(threshold, kZ3GWSS_LogThresholdOf(argument)) << argument;
    // Station modes 0 to 4 pass through unchanged, and anything else, negative or large, becomes
    // 0.
    const std::pair<int32_t, int32_t> modes[] = {{0, 0}, {1, 1}, {2, 2}, {3, 3}, {4, 4}, {5, 0}, {7, 0}, {-1, 0}, {1000, 0}};
    for (const auto &[given, mode] : modes)
        EXPECT_EQ(mode, kZ3GWSS_StationModeOf(given)) << given;
}

// ApplyOptionDefaults puts 512 back when capacity is at or below 0, which covers "0", unparsable
// "abc" and "-4". Positive values are kept as given.
TEST(OptionsTest, DefaultsReappliedToEmptyFieldsAndCapacity)
{
    struct Case
    {
        std::vector<std::string> args;
        int32_t                  capacity;
    };
    const Case cases[] = {
        {{"--device-capacity", "0"}, 512},
        {{"--device-capacity", "abc"}, 512},
        {{"--device-capacity", "-4"}, 512},
        {{"--device-capacity", "1"}, 1},
        {{"--device-capacity", "2048"}, 2048},
    };
    for (const Case &c : cases)
    {
        LogCapture         log(12);
        GatewayCommandLine cl = Parse(c.args);
        kZ3GWSS_ApplyOptionDefaults(cl.options);
        EXPECT_EQ(c.capacity, cl.options.device_capacity) << c.args[1];
    }

    // An all-zero record has every string empty and capacity 0. ccu_ip and net_blacklist are
    // filled to show that non-empty fields are left alone while every other field gets its
    // default.
    GatewayOptions empty;
    memset(&empty, 0, sizeof(empty));
    strcpy(empty.ccu_ip, "10.0.0.9");
    strcpy(empty.net_blacklist, "eth1");
    kZ3GWSS_ApplyOptionDefaults(empty);
    GatewayOptions expected = Defaults();
    strcpy(expected.ccu_ip, "10.0.0.9");
    strcpy(expected.net_blacklist, "eth1");
    EXPECT_TRUE(SameOptions(expected, empty));
}

// Each option is logged as "<flag>: value\r\n" in command line order. -m is logged too, though it
// changes nothing. Exactly four entries means parsing logs nothing else.
TEST(OptionsTest, EachOptionIsLoggedBeforeItIsApplied)
{
    LogCapture         log; // the built-in threshold 0: everything prints
    GatewayCommandLine cl = Parse({"-l", "3", "--db", "/tmp/x.db", "-m", "m1", "--gateway-config", "/tmp/g.json"});
    EXPECT_EQ(3, cl.log_level_argument);
    std::vector<LogCapture::Entry> entries = log.Entries();
    ASSERT_EQ(4u, entries.size());
    EXPECT_EQ("<-l>: 3\r\n", entries[0].message);
    EXPECT_EQ("<--db>: /tmp/x.db\r\n", entries[1].message);
    EXPECT_EQ("<-m>: m1\r\n", entries[2].message);
    EXPECT_EQ("<--gateway-config>: /tmp/g.json\r\n", entries[3].message);
}

// A stale or mistyped option is named in a warning and skipped; the rest of the line
// still applies, so an old init script keeps starting the gateway.
TEST(OptionsTest, IgnoredOptionsAreNamedInAWarning)
{
    struct Case
    {
        std::vector<std::string> args;
        std::vector<std::string> warnings; // in order
        const char              *db;       // db_path afterwards
    };
    // Long options accept a unique prefix such as "--uart". "--no-such=1" is named without its
    // "=1". In the cluster "-qxl2", q and x are each warned about, and l takes "2" as its
    // argument.
    const Case cases[] = {
        {{"--bogus", "--db", "/tmp/a.db"}, {"option --bogus ignored: not recognised\r\n"}, "/tmp/a.db"},
        {{"--no-such=1", "-z"},
         {"option --no-such ignored: not recognised\r\n", "option -z ignored: not recognised\r\n"},
         kDefaultDbPath},
        {{"-l", "3", "--db"}, {"option --db ignored: it needs an argument\r\n"}, kDefaultDbPath},
        {{"-r"}, {"option -r ignored: it needs an argument\r\n"}, kDefaultDbPath},
        {{"--d", "/tmp/b.db"}, {"option --d ignored: not recognised\r\n"}, kDefaultDbPath}, // ambiguous prefix
        {{"--uart", "/dev/ttyS1", "--db", "/tmp/c.db"}, {}, "/tmp/c.db"},                    // unique prefix
        {{"-qxl2"}, {"option -q ignored: not recognised\r\n", "option -x ignored: not recognised\r\n"},
         kDefaultDbPath},
    };
    for (const Case &c : cases)
    {
        std::string label;
        for (const std::string &a : c.args)
            label += a + " ";
        LogCapture         log;
        GatewayCommandLine cl = Parse(c.args);
        std::vector<std::string> warnings;
        for (const LogCapture::Entry &e : log.Entries())
        {
            if (e.priority == LOG_WARNING)
                warnings.push_back(e.message);
        }
        EXPECT_EQ(c.warnings, warnings) << label;
        // The ignored count equals the number of warnings, one per skipped option.
        EXPECT_EQ(static_cast<int32_t>(c.warnings.size()), cl.ignored) << label;
        EXPECT_STREQ(c.db, cl.options.db_path) << label;
        // Ignored options never stop the gateway from running.
        EXPECT_EQ(CommandLineAction::kRun, cl.action) << label;
    }
}

// Help wins over version in either order and over unknown options that follow it. Version alone,
// even after other options, gives kVersion.
TEST(OptionsTest, HelpAndVersionAreActions)
{
    struct Case
    {
        std::vector<std::string> args;
        CommandLineAction        action;
    };
    const Case cases[] = {
        {{}, CommandLineAction::kRun},
        {{"-h"}, CommandLineAction::kHelp},
        {{"--help"}, CommandLineAction::kHelp},
        {{"--db", "/tmp/a.db", "--help", "--bogus"}, CommandLineAction::kHelp},
        {{"--version"}, CommandLineAction::kVersion},
        {{"--version", "-h"}, CommandLineAction::kHelp},
        {{"-l", "2", "--version"}, CommandLineAction::kVersion},
    };
    for (const Case &c : cases)
    {
        LogCapture log(12);
        EXPECT_EQ(c.action, Parse(c.args).action) << (c.args.empty() ? "(none)" : c.args[0]);
    }
}

// Every option on one line of its own, with its default where it has one.
TEST(OptionsTest, UsageTextListsEveryOptionWithItsDefault)
{
    // Each option row begins with a newline, two spaces and a dash. Counting "\n  -" therefore
    // counts rows, and the total must equal the table's fourteen entries.
    const std::string usage = kZ3GWSS_UsageText("z3gwd");
    EXPECT_EQ(0u, usage.find("Usage: z3gwd [OPTION]...\n"));
    const std::pair<const char *, std::string> rows[] = {
        {"--device-def PATH", kDefaultDeviceDefPath},
        {"--device-capacity N", std::to_string(kDefaultDeviceCapacity)},
        {"--db PATH", kDefaultDbPath},
        {"--ccu-ip ADDRESS", ""},
        {"--uart-port DEVICE", kDefaultUartPort},
        {"--debug WORD", "off"},
        {"--thingmodel-path DIR", kDefaultThingModelPath},
        {"--net-blacklist LIST", "none"},
        {"--gateway-config PATH", kDefaultGatewayConfigPath},
        {"-r MODE", "0"},
        {"-l LEVEL", std::to_string(kDefaultLogLevelArgument)},
        {"-m ARG", ""},
        {"-h, --help", ""},
        {"--version", ""},
    };
    size_t lines = 0;
    // at is advanced past each hit so the next search starts after it instead of finding the same
    // row again.
    for (size_t at = 0; (at = usage.find("\n  -", at)) != std::string::npos; ++at)
        ++lines;
    EXPECT_EQ(std::size(rows), lines) << usage;
    for (const auto &[flags, fallback] : rows)
    {
        // The leading newline and two spaces anchor the match at the start of a row, and the
        // trailing space stops one flag from matching a longer one.
        const size_t start = usage.find(std::string("\n  ") + flags + " ");
        ASSERT_NE(std::string::npos, start) << flags << "\n" << usage;
        // Cuts the row from just after its newline up to the next newline.
        const std::string line = usage.substr(start + 1, usage.find('\n', start + 1) - start - 1);
        if (!fallback.empty())
            EXPECT_NE(std::string::npos, line.find("(default " + fallback + ")")) << line;
        // Rows are capped at 110 characters. Rows with an empty fallback are not checked for a
        // default.
        EXPECT_LE(line.size(), 110u) << line;
    }
    EXPECT_EQ("z3gwd 0.1.8\n", kZ3GWSS_VersionBanner());
}

TEST(OptionsTest, RepeatedParsingStartsOver)
{
    LogCapture log(12);
    EXPECT_STREQ("/tmp/1.db", Parse({"--db", "/tmp/1.db"}).options.db_path);
    // With no arguments, db_path is back to its default: options from an earlier call are not
    // carried over.
    EXPECT_STREQ("/usr/zv/zv_z3gw.db", Parse({}).options.db_path);
    // A short option cluster left half-read must not leak into the next parse.
    EXPECT_EQ(2, Parse({"-r2"}).station_mode);
    EXPECT_EQ(1, Parse({"-l", "1"}).log_level_argument);
    // The mode read from "-r2" earlier must not remain; with no arguments it is 0 again.
    EXPECT_EQ(0, Parse({}).station_mode);
}

} // namespace
