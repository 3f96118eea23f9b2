// Command line parsing for the daemon: see GatewayOptions.hpp.
#include "station/GatewayOptions.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <getopt.h>
#include <string_view>

#include "runtime/Log.hpp"
#include "identity/GatewayIdentity.hpp"

namespace {

// Long option codes, in the order of the option table.
enum LongOption : int
{
    kOptDeviceDef      = 1,
    kOptDeviceCapacity = 2,
    kOptDb             = 3,
    kOptCcuIp          = 4,
    kOptUartPort       = 5,
    kOptDebug          = 6,
    kOptThingModelPath = 7,
    kOptNetBlacklist   = 8,
    kOptGatewayConfig  = 9,
    kOptVersion        = 10,
    kOptHelp           = 'h',
};

constexpr struct option kLongOptions[] = {
    {"device-def", required_argument, nullptr, kOptDeviceDef},
    {"device-capacity", required_argument, nullptr, kOptDeviceCapacity},
    {"db", required_argument, nullptr, kOptDb},
    {"ccu-ip", required_argument, nullptr, kOptCcuIp},
    {"uart-port", required_argument, nullptr, kOptUartPort},
    {"debug", required_argument, nullptr, kOptDebug},
    {"thingmodel-path", required_argument, nullptr, kOptThingModelPath},
    {"net-blacklist", required_argument, nullptr, kOptNetBlacklist},
    {"gateway-config", required_argument, nullptr, kOptGatewayConfig},
    {"help", no_argument, nullptr, kOptHelp},
    {"version", no_argument, nullptr, kOptVersion},
    {nullptr, 0, nullptr, 0},
};

// The leading ':' makes getopt quiet and tells a missing argument (':') from an
// unknown option ('?'): the parser reports both itself, naming the option.
constexpr const char *kShortOptions = ":m:r:l:h";

// One line of the usage text per option, in the order shown.
struct OptionDoc
{
    const char *flags;    // as typed
    const char *argument; // placeholder, or "" for a flag
    const char *effect;
    const char *fallback; // the default, or nullptr when there is none to show
};

constexpr OptionDoc kOptionDocs[] = {
    {"--device-def", "PATH", "product catalogue (device definition file)", kDefaultDeviceDefPath},
    {"--device-capacity", "N", "most devices kept", "512"},
    {"--db", "PATH", "database file; its folder must exist", kDefaultDbPath},
    {"--ccu-ip", "ADDRESS", "CCU address", "none: local or found by discovery"},
    {"--uart-port", "DEVICE", "serial port of the Zigbee coprocessor", kDefaultUartPort},
    {"--debug", "WORD", "\"enable\" offers the debug service on the LAN", "off"},
    {"--thingmodel-path", "DIR", "thing model folder", kDefaultThingModelPath},
    {"--net-blacklist", "LIST", "network interfaces never used, separated by ';'", "none"},
    {"--gateway-config", "PATH", "configuration file written at start", kDefaultGatewayConfigPath},
    {"-r", "MODE", "station mode: 0, 2 CCU on this host; 1, 3, 4 CCU on the LAN", "0"},
    {"-l", "LEVEL", "log level: 0 silent, 1 warnings, 2 notices, 3 everything", "1"},
    {"-m", "ARG", "accepted and ignored", nullptr},
    {"-h, --help", "", "print this text and exit", nullptr},
    {"--version", "", "print the version and exit", nullptr},
};

// The option's name as typed, for the log: "--db" or "-l".
std::string OptionName(int code)
{
    for (const struct option &o : kLongOptions)
    {
        if (o.name != nullptr && o.val == code && code != kOptHelp)
            return std::string("--") + o.name;
    }
    return std::string("-") + static_cast<char>(code);
}

// The option getopt refused, as the user typed it (an "=value" cut off).
std::string RefusedName(int argc, char *argv[])
{
    if (optopt != 0)
        return OptionName(optopt);
    if (optind < 1 || optind > argc || argv[optind - 1] == nullptr)
        return "?";
    std::string_view typed = argv[optind - 1];
    return std::string(typed.substr(0, typed.find('=')));
}

// Copies text into a fixed field, cut to the field's size minus one.
template <size_t N> void CopyField(char (&field)[N], std::string_view text)
{
    size_t n = text.size() < N - 1 ? text.size() : N - 1;
    memcpy(field, text.data(), n);
    field[n] = '\0';
}

// A directory argument ends with "/": one is appended when missing, and a long
// argument is cut one character shorter so that the "/" still fits. An empty
// argument stays empty (start-up then restores the default).
template <size_t N> void CopyDirectoryField(char (&field)[N], std::string_view text)
{
    CopyField(field, text);
    size_t len = strlen(field);
    if (len == 0 || field[len - 1] == '/')
        return;
    if (len == N - 1)
        --len;
    field[len]     = '/';
    field[len + 1] = '\0';
}

} // namespace

GatewayCommandLine kZ3GWSS_ParseCommandLine(int argc, char *argv[])
{
    GatewayCommandLine cl{};
    kZ3GWSS_DefaultOptions(cl.options);
    cl.station_mode       = 0;
    cl.log_level_argument = kDefaultLogLevelArgument;

    cl.action             = CommandLineAction::kRun;
    cl.ignored            = 0;

    GatewayOptions &o = cl.options;
    optind            = 0; // 0 makes glibc's getopt start over, internal state included
    opterr            = 0;
    int code;
    while ((code = getopt_long(argc, argv, kShortOptions, kLongOptions, nullptr)) != -1)
    {
        if (code == '?' || code == ':')
        {
            ++cl.ignored;
            Z3LOG(8, "option %s ignored: %s\r\n", RefusedName(argc, argv).c_str(),
                  code == ':' ? "it needs an argument" : "not recognised");
            continue;
        }
        if (code == kOptHelp)
        {
            cl.action = CommandLineAction::kHelp;
            continue;
        }
        if (code == kOptVersion)
        {
            if (cl.action == CommandLineAction::kRun)
                cl.action = CommandLineAction::kVersion;
            continue;
        }
        const char *arg = optarg != nullptr ? optarg : "";
        Z3LOG(6, "<%s>: %s\r\n", OptionName(code).c_str(), arg);
        switch (code)
        {
        case kOptDeviceDef:
            CopyField(o.device_def_path, arg);
            break;
        case kOptDeviceCapacity:
            o.device_capacity = atoi(arg);
            break;
        case kOptDb:
            CopyField(o.db_path, arg);
            break;
        case kOptCcuIp:
            CopyField(o.ccu_ip, arg);
            break;
        case kOptUartPort:
            CopyField(o.uart_port, arg);
            break;
        case kOptDebug:
            o.debug_enable = strcmp(arg, "enable") == 0 ? 1 : 0;
            break;
        case kOptThingModelPath:
            CopyDirectoryField(o.thingmodel_path, arg);
            break;
        case kOptNetBlacklist:
            CopyField(o.net_blacklist, arg);
            break;
        case kOptGatewayConfig:
            CopyField(o.gateway_config_path, arg);
            break;
        case 'r':
            cl.station_mode = kZ3GWSS_StationModeOf(atoi(arg));
            break;
        case 'l':
            cl.log_level_argument = atoi(arg);
            break;
        case 'm':
        default:
            break;
        }
    }
    return cl;
}

std::string kZ3GWSS_UsageText(const char *program)
{
    std::string text = std::string("Usage: ") + (program != nullptr ? program : "z3gwd") + " [OPTION]...\n" +
                       "Zigbee 3.0 gateway daemon. Unknown options are reported and ignored.\n\n";
    for (const OptionDoc &d : kOptionDocs)
    {
        char flags[40];
        snprintf(flags, sizeof(flags), "%s%s%s", d.flags, d.argument[0] != '\0' ? " " : "", d.argument);
        char line[256];
        if (d.fallback != nullptr)
            snprintf(line, sizeof(line), "  %-26s %s (default %s)\n", flags, d.effect, d.fallback);
        else
            snprintf(line, sizeof(line), "  %-26s %s\n", flags, d.effect);
        text += line;
    }
    return text;
}

std::string kZ3GWSS_VersionBanner() { return std::string("z3gwd ") + kServiceVersion + "\n"; }

int32_t kZ3GWSS_StationModeOf(int32_t mode) { return (mode >= 0 && mode <= kStationModeMax) ? mode : 0; }

int32_t kZ3GWSS_LogThresholdOf(int32_t log_level_argument)
{
    switch (log_level_argument)
    {
    case 0:
        return 12;
    case 1:
        return 8;
    case 2:
        return 7;
    default:
        return 1;
    }
}

void kZ3GWSS_ApplyOptionDefaults(GatewayOptions &o)
{
    if (o.device_def_path[0] == '\0')
        CopyField(o.device_def_path, kDefaultDeviceDefPath);
    if (o.thingmodel_path[0] == '\0')
        CopyField(o.thingmodel_path, kDefaultThingModelPath);
    if (o.db_path[0] == '\0')
        CopyField(o.db_path, kDefaultDbPath);
    if (o.uart_port[0] == '\0')
        CopyField(o.uart_port, kDefaultUartPort);
    if (o.gateway_config_path[0] == '\0')
        CopyField(o.gateway_config_path, kDefaultGatewayConfigPath);
    // Only 0 is named as "unset", but a negative capacity would leave a device list
    // that can hold nothing, so it gets the default as well.
    if (o.device_capacity < 1)
        o.device_capacity = kDefaultDeviceCapacity;
}
