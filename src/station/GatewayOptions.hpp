// The daemon's start-up options: the command line parsed into one record plus the two
// values that live beside it (station mode and log-level argument).
//
// The record is filled once on the main thread and copied into the service station at
// start-up; every module reads that copy and nothing writes it afterwards.
#pragma once

#include <cstdint>
#include <string>

#include "identity/GatewayOptions.hpp"

// What the command line asks of the process: run the gateway, or print a text and end.
enum class CommandLineAction : int32_t
{
    kRun,
    kHelp,    // -h or --help anywhere on the line
    kVersion, // --version (help wins when both are given)
};

// The command line as the entry point hands it to the start-up.
struct GatewayCommandLine
{
    GatewayOptions    options;
    int32_t           station_mode;       // 0..4
    int32_t           log_level_argument; // the -l value as given (mapped by kZ3GWSS_LogThresholdOf)
    CommandLineAction action;
    int32_t           ignored; // options reported as ignored (unknown, or missing their argument)
};

// Parses argv with getopt_long ("m:r:l:h", the nine long options with codes 1..9, and
// --help, --version) and logs each applied option by name as "<--db>: %s\r\n" at
// level 6. Text arguments are cut to their field. An unknown option, or one missing its
// argument, is logged at level 8 by name as ignored, counted in `ignored`, and skipped,
// so an old init script with a stale option still starts the gateway. Safe to call
// repeatedly: getopt is restarted on every call. getopt_long may reorder argv.
GatewayCommandLine kZ3GWSS_ParseCommandLine(int argc, char *argv[]);

// The text printed for --help: a synopsis line, then one line per option with its
// argument, default and effect. `program` is the name shown in the synopsis.
std::string kZ3GWSS_UsageText(const char *program);
// The text printed for --version: "z3gwd <service version>" and a line ending.
std::string kZ3GWSS_VersionBanner();

// Any mode outside 0..4 becomes 0.
int32_t kZ3GWSS_StationModeOf(int32_t mode);
// Log-level argument to logging threshold: 0 -> 12, 1 -> 8, 2 -> 7, anything else -> 1.
int32_t kZ3GWSS_LogThresholdOf(int32_t log_level_argument);
// Gives empty path fields their defaults and a capacity below 1 the default 512.
void kZ3GWSS_ApplyOptionDefaults(GatewayOptions &options);
