// Pieces the console tools share. Each message a helper prints on its own is prefixed
// with the tool's name, given as `tool`.
#pragma once

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include <cjson/cJSON.h>

#include "runtime/NnOwners.hpp"

namespace console {

// Milliseconds of the steady clock (deadlines) and of the wall clock (log lines).
uint64_t NowMs();
uint64_t WallMs();
// The local time of day, "hh:mm:ss.mmm", for printed lines.
std::string Stamp();

// An item as one line of JSON; "-" for none.
std::string Compact(const cJSON *item);
// A string member, or "" when absent or not a string.
const char *TextOf(const cJSON *object, const char *key);
bool        IsDeviceCode(const std::string &text);
std::vector<std::string> Words(const std::string &line);
// A value written on the command line: JSON when it reads as JSON, else a text.
cJSON *ValueOf(const std::string &text);
// Whether a command line is "quit" or "exit".
bool IsQuit(const std::string &line);

// Appends the lines of a script file to `commands`; false (told on stderr) when the file
// cannot be read.
bool ReadScript(const char *tool, const char *path, std::vector<std::string> &commands);

// Binds the pull end (what gateways push) and the publish end on `address`; false (told
// on stderr) when either cannot be bound.
bool BindEnds(const char *tool, const std::string &address, int pull_port, int pub_port, NnSocket &pull,
              NnSocket &pub, std::string &pull_url, std::string &pub_url);
// The descriptor that becomes readable when the pull end holds a message.
int ReceiveFd(const NnSocket &pull);

// Opens the JSON-lines log for appending; false (told on stderr) when it cannot be written.
bool OpenLog(const char *tool, const std::string &path, std::ofstream &log);
// One log line: the wall time, the monotonic time when given, the direction ("rx" or
// "tx"), the topic, and the envelope (or the raw text when there is none).
void AppendLogLine(std::ofstream &log, const char *direction, const std::string &topic, const cJSON *envelope,
                   const std::string &text, const uint64_t *mono_us = nullptr);

// What a reply code means to the CCU ("done", "bad parameters", ...); "" for a code
// the gateway does not answer.
const char *CodeMeaning(int code);

// A received envelope as printed: a stamped summary line, then its params and its code,
// with its meaning, and data when it has them.
std::string Described(const cJSON *info, const cJSON *payload);

// The methods and msgtypes received, for `wait`: the last `kept` are remembered, and a
// wait takes what it found and all before it, so that a later wait needs a later envelope.
void Remember(std::vector<std::string> &seen, const std::string &msgtype, const std::string &method, size_t kept);
bool TakeSeen(std::vector<std::string> &seen, const std::string &what);

// Command lines read from a descriptor as they come.
class LineReader
{
public:
    // Reads what is there; false at end of input or on an error.
    bool Fill(int fd);
    // The next whole line, without its '\n'.
    bool Next(std::string &line);

private:
    std::string pending_;
};

} // namespace console
