/*
 * Shared helpers for the console tools that take envelopes pushed by gateways: clock stamps, cJSON
 * printing and lookup, command-line parsing, script and log files, and nanomsg socket setup. A
 * tool binds a pull end and a publish end with BindEnds, then watches the descriptor from
 * ReceiveFd. It prints each received envelope with Described and records it with AppendLogLine.
 * Remember and TakeSeen share a caller-owned vector of recent msgtypes and methods, and LineReader
 * buffers raw reads until whole lines can be taken with Next.
 */
#include "ConsoleCommon.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <sstream>
#include <unistd.h>

#include <nanomsg/nn.h>
#include <nanomsg/pipeline.h>
#include <nanomsg/pubsub.h>

#include "runtime/Json.hpp"

namespace console {

uint64_t NowMs()
{
    using namespace std::chrono;
    return static_cast<uint64_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

uint64_t WallMs()
{
    using namespace std::chrono;
    return static_cast<uint64_t>(duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
}

std::string Stamp()
{
    uint64_t ms   = WallMs();
    // localtime_r needs whole seconds, so the milliseconds are printed apart: ms 45296789 gives
    // secs 45296 and the suffix ".789".
    time_t   secs = static_cast<time_t>(ms / 1000);
    tm       local{};
    localtime_r(&secs, &local);
    char text[32];
    snprintf(text, sizeof text, "%02d:%02d:%02d.%03u", local.tm_hour, local.tm_min, local.tm_sec,
             static_cast<unsigned>(ms % 1000));
    return text;
}

std::string Compact(const cJSON *item)
{
    if (item == nullptr)
        return "-";
    // cJSON_PrintUnformatted returns null when printing fails, which shows as "?".
    JsonText text(cJSON_PrintUnformatted(item));
    return text ? text.get() : "?";
}

const char *TextOf(const cJSON *object, const char *key)
{
    const cJSON *item = cJSON_GetObjectItem(object, key);
    // A missing key or a non-object gives a null item, which is not a string, so the result is "".
    // A returned text lives inside `object` and is valid only while `object` lives.
    return cJSON_IsString(item) ? item->valuestring : "";
}

bool IsDeviceCode(const std::string &text)
{
    if (text.size() != 16)
        return false;
    for (char c : text)
    {
        // The cast matters because isxdigit on a negative char is undefined; either letter case
        // passes.
        if (!isxdigit(static_cast<unsigned char>(c)))
            return false;
    }
    return true;
}

std::vector<std::string> Words(const std::string &line)
{
    std::vector<std::string> words;
    std::istringstream       in(line);
    std::string              w;
    while (in >> w)
        words.push_back(w);
    return words;
}

cJSON *ValueOf(const std::string &text)
{
    cJSON *value = cJSON_Parse(text.c_str());
    // Text that does not parse, such as hello, becomes the JSON string "hello", while 42 or
    // {"a":1} keep their JSON type. The caller owns the returned item.
    return value != nullptr ? value : cJSON_CreateString(text.c_str());
}

bool IsQuit(const std::string &line)
{
    std::vector<std::string> w = Words(line);
    // Only the first word counts, so "quit now" or "  exit" also end the session.
    return !w.empty() && (w[0] == "quit" || w[0] == "exit");
}

bool ReadScript(const char *tool, const char *path, std::vector<std::string> &commands)
{
    std::ifstream in(path);
    if (!in)
    {
        fprintf(stderr, "%s: cannot read %s\n", tool, path);
        return false;
    }
    // Lines are kept as read, including blank ones.
    for (std::string line; std::getline(in, line);)
        commands.push_back(line);
    return true;
}

bool BindEnds(const char *tool, const std::string &address, int pull_port, int pub_port, NnSocket &pull,
              NnSocket &pub, std::string &pull_url, std::string &pub_url)
{
    pull.reset(nn_socket(AF_SP, NN_PULL));
    pub.reset(nn_socket(AF_SP, NN_PUB));
    pull_url = "tcp://" + address + ":" + std::to_string(pull_port);
    pub_url  = "tcp://" + address + ":" + std::to_string(pub_port);
    // The || chain stops at the first failure, so nn_errno reports the call that failed.
    if (!pull || !pub || nn_bind(pull.get(), pull_url.c_str()) < 0 || nn_bind(pub.get(), pub_url.c_str()) < 0)
    {
        fprintf(stderr, "%s: cannot bind %s and %s: %s\n", tool, pull_url.c_str(), pub_url.c_str(),
                nn_strerror(nn_errno()));
        return false;
    }
    return true;
}

int ReceiveFd(const NnSocket &pull)
{
    int    rcv_fd = -1;
    size_t size   = sizeof rcv_fd;
    // When the option cannot be read, rcv_fd stays -1.
    nn_getsockopt(pull.get(), NN_SOL_SOCKET, NN_RCVFD, &rcv_fd, &size);
    return rcv_fd;
}

bool OpenLog(const char *tool, const std::string &path, std::ofstream &log)
{
    // Opening in append mode keeps the lines of earlier runs.
    log.open(path, std::ios::app);
    if (!log)
    {
        fprintf(stderr, "%s: cannot write %s\n", tool, path.c_str());
        return false;
    }
    return true;
}

void AppendLogLine(std::ofstream &log, const char *direction, const std::string &topic, const cJSON *envelope,
                   const std::string &text, const uint64_t *mono_us)
{
    // A log that failed to open makes this a no-op, so callers need not check it.
    if (!log)
        return;
    JsonPtr line(cJSON_CreateObject());
    cJSON_AddNumberToObject(line.get(), "time", static_cast<double>(WallMs()));
    if (mono_us != nullptr)
        cJSON_AddNumberToObject(line.get(), "mono_us", static_cast<double>(*mono_us));
    cJSON_AddStringToObject(line.get(), "dir", direction);
    cJSON_AddStringToObject(line.get(), "topic", topic.c_str());
    if (envelope != nullptr)
        cJSON_AddItemToObject(line.get(), "envelope", cJSON_Duplicate(envelope, 1));
    else
        cJSON_AddStringToObject(line.get(), "text", text.c_str());
    JsonText printed(cJSON_PrintUnformatted(line.get()));
    if (printed)
        log << printed.get() << '\n' << std::flush;
}

const char *CodeMeaning(int code)
{
    switch (code)
    {
    case 200:
        return "done";
    case 201:
        return "method not supported";
    case 202:
        return "bad parameters";
    case 203:
        return "no answer from the device";
    case 999:
        return "failed";
    default:
        return "";
    }
}

std::string Described(const cJSON *info, const cJSON *payload)
{
    const std::string method = TextOf(payload, "method");
    const cJSON      *params = cJSON_GetObjectItem(payload, "params");
    const cJSON      *code   = cJSON_GetObjectItem(payload, "code");
    std::string       out    = "[" + Stamp() + "] <<< " + (method.empty() ? "(reply)" : method) + " " +
                      TextOf(info, "msgtype") + "  " + TextOf(info, "productCode") + " " + TextOf(info, "deviceCode") +
                      "  msgId=" + TextOf(payload, "msgId") + "\n";
    if (params != nullptr)
        out += "    params: " + Compact(params) + "\n";
    if (code != nullptr)
    {
        // Only numeric codes get a meaning. For example, code 202 without data prints "code: 202
        // (bad parameters)  data: -".
        const char *meaning = cJSON_IsNumber(code) ? CodeMeaning(code->valueint) : "";
        out += "    code: " + Compact(code) + (meaning[0] != '\0' ? std::string(" (") + meaning + ")" : std::string()) +
               "  data: " + Compact(cJSON_GetObjectItem(payload, "data")) + "\n";
    }
    return out;
}

void Remember(std::vector<std::string> &seen, const std::string &msgtype, const std::string &method, size_t kept)
{
    seen.push_back(msgtype);
    seen.push_back(method);
    // The oldest entries are dropped: with kept 4 and four entries held, the push makes 6 and the
    // first 2 are erased.
    if (seen.size() > kept)
        seen.erase(seen.begin(), seen.begin() + static_cast<long>(seen.size() - kept));
}

bool TakeSeen(std::vector<std::string> &seen, const std::string &what)
{
    auto found = std::find(seen.begin(), seen.end(), what);
    if (found == seen.end())
        return false;
    // find takes the oldest match. Erasing it and all before it, as in [a,b,c,d] taking b leaving
    // [c,d], stops one envelope from satisfying two waits.
    seen.erase(seen.begin(), found + 1);
    return true;
}

bool LineReader::Fill(int fd)
{
    char    chunk[4096];
    // One read of up to 4096 bytes: 0 means end of input and a negative count means an error.
    ssize_t n = read(fd, chunk, sizeof chunk);
    if (n <= 0)
        return false;
    pending_.append(chunk, static_cast<size_t>(n));
    return true;
}

bool LineReader::Next(std::string &line)
{
    size_t nl = pending_.find('\n');
    if (nl == std::string::npos)
        return false;
    // Text after the last '\n' stays in pending_ until a later Fill completes it.
    line = pending_.substr(0, nl);
    pending_.erase(0, nl + 1);
    return true;
}

} // namespace console
