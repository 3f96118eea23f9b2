// ccu-console: a CCU stand-in for trying and testing the gateway by hand or by script.
//
// It binds the two CCU endpoints (pull on 35567 for what the gateway sends, publish on
// 35568 for what the gateway should receive), prints every envelope it receives, keeps
// them as JSON lines in a file, sends requests written as short commands or as JSON,
// and can answer the gateway's LAN discovery search. Each log line carries the wall
// time ("time", ms) and CLOCK_MONOTONIC ("mono_us", taken when the envelope came off the
// socket or went onto it), so that a benchmark can line it up with another process's
// monotonic stamps.
//
// Commands come from -e arguments and --script files (run in order, then the console
// exits unless --stay), or from standard input when neither is given. One thread: a
// poll loop over standard input, the pull socket and the discovery socket; `wait` and
// `sleep` hold the command stream while the loop keeps receiving.
#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <strings.h>
#include <fstream>
#include <getopt.h>
#include <map>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include <cjson/cJSON.h>
#include <nanomsg/nn.h>
#include <nanomsg/pipeline.h>
#include <nanomsg/pubsub.h>

#include "ConsoleCommon.hpp"
#include "runtime/NnOwners.hpp"
#include "runtime/Json.hpp"
#include "runtime/OwnedFd.hpp"

namespace {

using console::Compact;
using console::IsDeviceCode;
using console::NowMs;
using console::Stamp;
using console::TextOf;
using console::ValueOf;
using console::WallMs;
using console::Words;

constexpr const char *kGatewayProduct = "gateway_2";
// Envelopes whose info.productCode equals this value are left out of products_ by Learn, and
// SendRequest puts it in info.productCode whenever it addresses the gateway itself.
constexpr size_t      kSeenKept       = 4096; // methods and msgtypes remembered for `wait`

// Returns CLOCK_MONOTONIC in microseconds; for example, 5 s and 250000 ns give 5000250. This is
// the clock stored in the logs' "mono_us" and used to time setload answers.
uint64_t MonoUs()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000ULL + static_cast<uint64_t>(now.tv_nsec / 1000);
}

// True only for exactly four hex digits in either case, such as "0301" or "aB9f". DeviceNamed and
// ShortNameRefused match such a word against the last four characters of the known deviceCodes.
bool IsShortName(const std::string &text)
{
    return text.size() == 4 && std::all_of(text.begin(), text.end(), [](char c) { return isxdigit(static_cast<unsigned char>(c)); });
}

// Command-line settings. Fields that Console changes later, such as gateway when it is learned or
// set, and quiet during setload, are kept here too.
struct Options
{
    std::string              address   = "127.0.0.1";
    // The port the gateway pushes to, which this console binds as its pull end. AnswerDiscovery
    // also advertises it as "port".
    int                      push_port = 35567;
    // The port the console publishes on, which the gateway subscribes to.
    int                      pub_port  = 35568;
    std::string              log_path;
    std::string              learn_path;
    std::string              gateway;
    bool                     answer_discovery = false;
    std::string              ccu_id           = "CCU_CONSOLE00001";
    // When empty, the discovery answer gives address instead.
    std::string              discovery_ip;
    int                      discovery_port = 25556;
    // Discovery answers go to the searcher's IP address but to this port, not to the port the
    // search came from.
    int                      reply_port     = 25555;
    // Lines from -e and --script, in command-line order. If this list is empty, Run reads standard
    // input instead.
    std::vector<std::string> commands;
    bool                     stay  = false;
    bool                     quiet = false;
};

// Holds the console's sockets and what it has learned. Every method runs on the one thread, and
// Poll is the only place where received envelopes and discovery searches are served.
class Console
{
public:
    explicit Console(Options options) : opt_(std::move(options)) {}

    int Run();

private:
    // Binds both nanomsg ends, then the optional UDP discovery socket, then loads --learn and
    // opens the --log file. The first failure returns false, and Run turns that into exit status
    // 2.
    bool Open();
    // Services at most one poll round. Callers that wait for something loop around it until their
    // own condition or deadline is met.
    void Poll(int timeout_ms);
    // Drains every message already queued on the pull socket without blocking.
    void ReceiveAll();
    // Handles one received "topic|json" string: logging, learning the gateway and devices,
    // matching setload answers, and printing.
    void OnWire(const std::string &wire);
    // What an envelope tells of the devices: announced ones with their product codes,
    // removed ones forgotten.
    void Learn(const cJSON *info, const cJSON *payload);
    // Learns from the envelopes received in an earlier run's log (--learn).
    bool LearnFrom(const std::string &path);
    // Reads one UDP datagram and answers it when it is a CCU search.
    void AnswerDiscovery();
    // Appends one JSON line to the log.
    void Log(const char *direction, const std::string &topic, const cJSON *envelope, const std::string &raw);

    // Commands: true to go on, false to stop the command stream (quit or failure).
    bool Execute(const std::string &line);
    // The deviceCode a command names: 16 hex digits, or the last four digits of one the
    // gateway announced. Empty when the word names no device.
    std::string DeviceNamed(const std::string &word) const;
    // A short name (four hex digits) that names no announced device, or more than one:
    // told on stderr, so that the request is not sent to the gateway instead.
    bool ShortNameRefused(const std::string &word) const;
    void        ListDevices();
    // Builds an envelope around params and takes ownership of params in every case, including
    // failure. It publishes on the gateway topic whether the request targets the gateway or a
    // device.
    bool SendRequest(const std::string &device, const char *topic, const char *method, cJSON *params);
    bool SendWire(const std::string &wire);
    // Blocks the command stream, but not reception, until a method or msgtype named by what has
    // been seen, or until the timeout.
    bool Wait(const std::string &what, int timeout_ms);
    // setload: property sets kept `in_flight` at a time until `count` are answered.
    bool SetLoad(const std::vector<std::string> &w);
    // Waits until the publish socket has at least one connection, which is when a gateway has
    // subscribed.
    bool WaitConnected(int timeout_ms);
    void Help();

    Options                            opt_;
    NnSocket                           pull_;
    NnSocket                           pub_;
    OwnedFd                            discovery_;
    std::ofstream                      log_;
    std::map<std::string, std::string> products_; // deviceCode -> productCode learned from posts
    // Bounded to kSeenKept entries by console::Remember and consumed by console::TakeSeen in Wait.
    std::vector<std::string>           seen_;     // methods and msgtypes received, for wait
    bool                               stdin_open_ = true;
    // Incremented before each use, so the first msgId sent is "000000000001". SetLoad relies on
    // that to know each msgId ahead of time.
    unsigned                           msg_id_     = 0;
    // Set by ReceiveAll just before OnWire. The rx log line and the setload answer time both use
    // this stamp instead of the time of handling.
    uint64_t                           rx_mono_us_ = 0; // when the envelope being handled arrived
    // Non-empty only while SetLoad runs. OnWire treats envelopes without a method as answers and
    // removes the matching msgId from this map.
    std::map<std::string, uint64_t>    awaited_;        // setload: msgId -> MonoUs() when sent
    std::vector<uint64_t>              answer_us_;      // setload: time to each answer
    // Keyed by the reply's numeric "code", or by -1 when the reply has none.
    std::map<int, size_t>              answer_codes_;   // setload: answers by code
    int                                status_     = 0;
};

bool Console::Open()
{
    std::string pull_url, pub_url;
    if (!console::BindEnds("ccu-console", opt_.address, opt_.push_port, opt_.pub_port, pull_, pub_, pull_url, pub_url))
        return false;
    if (opt_.answer_discovery)
    {
        // SOCK_NONBLOCK lets AnswerDiscovery call recvfrom only after poll reports input, and
        // never stall the loop. SO_REUSEADDR is set before bind.
        discovery_.reset(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        int one = 1;
        setsockopt(discovery_.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in addr{};
        addr.sin_family      = AF_INET;
        addr.sin_port        = htons(static_cast<uint16_t>(opt_.discovery_port));
        addr.sin_addr.s_addr = htonl(INADDR_ANY);
        // The bind is skipped when socket() failed, and errno still explains either failure.
        if (!discovery_ || bind(discovery_.get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr) < 0)
        {
            fprintf(stderr, "ccu-console: cannot listen for searches on UDP %d: %s\n", opt_.discovery_port,
                    strerror(errno));
            return false;
        }
    }
    // Learning runs before the log is opened. A --learn file that is also the --log file is
    // therefore read before this run appends to it.
    if (!opt_.learn_path.empty() && !LearnFrom(opt_.learn_path))
        return false;
    if (!opt_.log_path.empty() && !console::OpenLog("ccu-console", opt_.log_path, log_))
        return false;
    if (!opt_.quiet)
        printf("ccu-console: receiving on %s, publishing on %s%s\n", pull_url.c_str(), pub_url.c_str(),
               opt_.answer_discovery ? ", answering discovery" : "");
    // Flushed even when quiet, so output is in order before any command runs.
    fflush(stdout);
    return true;
}

void Console::Log(const char *direction, const std::string &topic, const cJSON *envelope, const std::string &raw)
{
    // Received envelopes carry the arrival stamp taken in ReceiveAll, and sent ones are stamped at
    // the moment of logging, just before the send.
    const uint64_t mono_us = strcmp(direction, "rx") == 0 ? rx_mono_us_ : MonoUs();
    console::AppendLogLine(log_, direction, topic, envelope, raw, &mono_us);
}

void Console::OnWire(const std::string &wire)
{
    // A wire without '|' has an empty topic and is parsed as JSON whole.
    size_t      bar   = wire.find('|');
    std::string topic = bar == std::string::npos ? std::string() : wire.substr(0, bar);
    std::string json  = bar == std::string::npos ? wire : wire.substr(bar + 1);
    JsonPtr     envelope(cJSON_Parse(json.c_str()));
    // Logged before the parse result is checked, so the log keeps the raw text even when it is not
    // JSON.
    Log("rx", topic, envelope.get(), wire);
    if (!envelope)
    {
        printf("[%s] <<< (not JSON, %zu bytes) %s\n", Stamp().c_str(), wire.size(), wire.c_str());
        fflush(stdout);
        return;
    }
    // The first post whose topic is a full deviceCode, other than the excluded all-zero one,
    // becomes the addressed gateway. This happens only when none was given with --gateway or the
    // gateway command.
    if (opt_.gateway.empty() && IsDeviceCode(topic) && topic != "0000000000000000")
    {
        opt_.gateway = topic;
        if (!opt_.quiet)
            printf("ccu-console: gateway %s\n", topic.c_str());
    }
    const cJSON *info    = cJSON_GetObjectItem(envelope.get(), "info");
    const cJSON *payload = cJSON_GetObjectItem(envelope.get(), "payload");
    std::string  msgtype = TextOf(info, "msgtype");
    std::string  method  = TextOf(payload, "method");
    Learn(info, payload);
    // A reply is recognised by having no method. It is timed from the MonoUs stamp that SetLoad
    // stored under its msgId.
    if (!awaited_.empty() && method.empty())
    {
        auto sent = awaited_.find(TextOf(payload, "msgId"));
        if (sent != awaited_.end())
        {
            const cJSON *code = cJSON_GetObjectItem(payload, "code");
            answer_us_.push_back(rx_mono_us_ - sent->second);
            ++answer_codes_[cJSON_IsNumber(code) ? code->valueint : -1];
            awaited_.erase(sent);
        }
    }
    // Remembered after the setload matching, so a reply also satisfies a later `wait` for its
    // msgtype.
    console::Remember(seen_, msgtype, method, kSeenKept);

    if (!opt_.quiet)
    {
        fputs(console::Described(info, payload).c_str(), stdout);
        fflush(stdout);
    }
}

// TextOf's results are tested for an empty first character, so absent fields count as empty here.
// A thing.topo.delete drops params.deviceCode. Other posts naming both codes record the device's
// productCode, and an envelope's info records its sender unless that sender carries the gateway
// product code.
void Console::Learn(const cJSON *info, const cJSON *payload)
{
    const cJSON *params = cJSON_GetObjectItem(payload, "params");
    const char  *dev    = TextOf(params, "deviceCode");
    const char  *pc     = TextOf(params, "productCode");
    if (strcmp(TextOf(payload, "method"), "thing.topo.delete") == 0)
        products_.erase(dev);
    else if (dev[0] != '\0' && pc[0] != '\0')
        products_[dev] = pc;
    if (TextOf(info, "deviceCode")[0] != '\0' && strcmp(TextOf(info, "productCode"), kGatewayProduct) != 0)
        products_[TextOf(info, "deviceCode")] = TextOf(info, "productCode");
}

// Reads a log of JSON lines. Only entries with "dir" equal to "rx" that hold an "envelope" are
// replayed, in file order, so later deletions undo earlier announcements. Lines that are not JSON
// are skipped without complaint.
bool Console::LearnFrom(const std::string &path)
{
    std::ifstream in(path);
    if (!in)
    {
        fprintf(stderr, "ccu-console: cannot read %s\n", path.c_str());
        return false;
    }
    size_t learned = 0;
    for (std::string line; std::getline(in, line);)
    {
        JsonPtr      entry(cJSON_Parse(line.c_str()));
        const cJSON *envelope = cJSON_GetObjectItem(entry.get(), "envelope");
        if (strcmp(TextOf(entry.get(), "dir"), "rx") != 0 || envelope == nullptr)
            continue;
        Learn(cJSON_GetObjectItem(envelope, "info"), cJSON_GetObjectItem(envelope, "payload"));
        ++learned;
    }
    if (!opt_.quiet)
        printf("ccu-console: %zu device(s) known from %zu envelope(s) of %s\n",
               products_.size() - products_.count(opt_.gateway), learned, path.c_str());
    return true;
}

void Console::ReceiveAll()
{
    // Stops on the first failed non-blocking receive, which is normally the empty queue.
    for (;;)
    {
        NnMessage message;
        int       n = nn_recv(pull_.get(), message.receive_slot(), NN_MSG, NN_DONTWAIT);
        if (n < 0)
            return;
        rx_mono_us_ = MonoUs();
        OnWire(std::string(message.text(), static_cast<size_t>(n)));
    }
}

void Console::AnswerDiscovery()
{
    // One byte is kept free so that the datagram can be NUL-terminated for the prefix test.
    char        buffer[1025];
    sockaddr_in from{};
    socklen_t   from_len = sizeof from;
    ssize_t     n = recvfrom(discovery_.get(), buffer, sizeof buffer - 1, 0, reinterpret_cast<sockaddr *>(&from),
                             &from_len);
    if (n <= 0)
        return;
    buffer[n] = '\0';
    // Anything not starting with the 14-character prefix "search_zv_ccu|" is ignored silently.
    if (strncmp(buffer, "search_zv_ccu|", 14) != 0)
        return;
    std::string ip = opt_.discovery_ip.empty() ? opt_.address : opt_.discovery_ip;
    std::string answer =
        "search_zv_ccu_ack|deviceCode=" + opt_.ccu_id + ";ip=" + ip + ";port=" + std::to_string(opt_.push_port);
    // The reply keeps the searcher's address but replaces its source port with reply_port.
    from.sin_port = htons(static_cast<uint16_t>(opt_.reply_port));
    sendto(discovery_.get(), answer.data(), answer.size(), 0, reinterpret_cast<sockaddr *>(&from), sizeof from);
    char peer[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &from.sin_addr, peer, sizeof peer);
    if (!opt_.quiet)
        printf("[%s] discovery search from %s answered: %s\n", Stamp().c_str(), peer, answer.c_str());
    fflush(stdout);
}

// Waits up to timeout_ms (-1: until something happens) and serves what arrived.
void Console::Poll(int timeout_ms)
{
    // When discovery is off, the slot holds -1, which poll ignores, so the same array works in
    // both modes.
    pollfd fds[2] = {{console::ReceiveFd(pull_), POLLIN, 0}, {discovery_ ? discovery_.get() : -1, POLLIN, 0}};
    // The result is not checked. On a timeout or EINTR both revents stay zero and nothing is
    // served.
    poll(fds, 2, timeout_ms);
    if (fds[0].revents & POLLIN)
        ReceiveAll();
    if (fds[1].revents & POLLIN)
        AnswerDiscovery();
}

bool Console::SendWire(const std::string &wire)
{
    // A blocking send. Its failure is reported and becomes the failure of the command that sent
    // it.
    if (nn_send(pub_.get(), wire.data(), wire.size(), 0) < 0)
    {
        fprintf(stderr, "ccu-console: send failed: %s\n", nn_strerror(nn_errno()));
        return false;
    }
    return true;
}

bool Console::SendRequest(const std::string &device, const char *topic, const char *method, cJSON *params)
{
    // Takes ownership at once, so the early return below also frees params.
    JsonPtr owned_params(params);
    if (opt_.gateway.empty())
    {
        fprintf(stderr, "ccu-console: gateway deviceCode not known yet (use --gateway or wait for a post)\n");
        return false;
    }
    std::string product = kGatewayProduct, code = opt_.gateway;
    if (!device.empty())
    {
        code        = device;
        auto known  = products_.find(device);
        // A device never announced is addressed with productCode "0".
        product     = known != products_.end() ? known->second : "0";
    }
    char msg_id[16], now[24];
    // Twelve zero-padded digits, such as 42 giving "000000000042". A 32-bit unsigned has at most
    // 10 digits, so the 16-byte buffer is enough.
    snprintf(msg_id, sizeof msg_id, "%012u", ++msg_id_);
    snprintf(now, sizeof now, "%llu", static_cast<unsigned long long>(WallMs()));

    JsonPtr envelope(cJSON_CreateObject());
    cJSON  *info    = cJSON_AddObjectToObject(envelope.get(), "info");
    cJSON  *payload = cJSON_AddObjectToObject(envelope.get(), "payload");
    cJSON_AddStringToObject(info, "msgtype", topic);
    cJSON_AddStringToObject(info, "productCode", product.c_str());
    cJSON_AddStringToObject(info, "deviceCode", code.c_str());
    cJSON_AddStringToObject(payload, "msgId", msg_id);
    cJSON_AddStringToObject(payload, "version", "1.0");
    // release hands params to the envelope, which deletes it together with everything else.
    cJSON_AddItemToObject(payload, "params", owned_params.release());
    cJSON_AddStringToObject(payload, "time", now);
    cJSON_AddStringToObject(payload, "method", method);
    JsonText text(cJSON_Print(envelope.get()));
    // The tx log line has no raw text, since the envelope itself is logged.
    Log("tx", opt_.gateway, envelope.get(), "");
    if (!opt_.quiet)
    {
        printf("[%s] >>> %s  %s %s  msgId=%s\n", Stamp().c_str(), method, product.c_str(), code.c_str(), msg_id);
        fflush(stdout);
    }
    // The topic is always the gateway's deviceCode, and the target device is named only in
    // info.deviceCode.
    return SendWire(opt_.gateway + "|" + text.get());
}

bool Console::Wait(const std::string &what, int timeout_ms)
{
    // A negative timeout from atoi wraps through the unsigned cast, which puts the deadline far in
    // the future.
    const uint64_t deadline = NowMs() + static_cast<uint64_t>(timeout_ms);
    for (;;)
    {
        // Checked before each poll, so an envelope remembered before the wait began satisfies it
        // at once.
        if (console::TakeSeen(seen_, what))
            return true;
        uint64_t now = NowMs();
        if (now >= deadline)
        {
            fprintf(stderr, "ccu-console: timed out waiting for %s\n", what.c_str());
            return false;
        }
        // The poll timeout is the time remaining, so the loop wakes no later than the deadline.
        Poll(static_cast<int>(deadline - now));
    }
}

bool Console::SetLoad(const std::vector<std::string> &w)
{
    // setload COUNT IN_FLIGHT KEY DEVICE...: each set switches KEY of the next device
    // (in turn) to the opposite of what this command last set there.
    if (w.size() < 5 || atoi(w[1].c_str()) < 1 || atoi(w[2].c_str()) < 1)
    {
        fprintf(stderr, "ccu-console: usage: setload COUNT IN_FLIGHT KEY DEVICE...\n");
        return false;
    }
    const size_t             count = static_cast<size_t>(atoi(w[1].c_str()));
    const size_t             in_flight = static_cast<size_t>(atoi(w[2].c_str()));
    std::vector<std::string> devices;
    for (size_t i = 4; i < w.size(); ++i)
    {
        // Every device must resolve before anything is sent, and one unknown word sends nothing.
        std::string named = DeviceNamed(w[i]);
        if (named.empty())
        {
            fprintf(stderr, "ccu-console: setload: no device %s\n", w[i].c_str());
            return false;
        }
        devices.push_back(named);
    }
    // Starts empty on each setload, so the first set to each device sends 1. With two devices A
    // and B and COUNT 4, the values are A=1, B=1, A=0, B=0.
    std::map<std::string, int> last;
    awaited_.clear();
    answer_us_.clear();
    answer_codes_.clear();
    const bool     quiet = opt_.quiet;
    // Per-message printing is suppressed for the run and restored on both exits below. Only the
    // summary line is printed.
    opt_.quiet           = true;
    const uint64_t start = MonoUs();
    // Sixty seconds from start, however large COUNT is. Unanswered sets at that point make the
    // command fail.
    const uint64_t deadline = NowMs() + 60000;
    size_t         sent     = 0;
    while (answer_us_.size() < count && NowMs() < deadline)
    {
        // Tops the window back up to IN_FLIGHT outstanding sets after each poll round has removed
        // the answered ones.
        while (sent < count && awaited_.size() < in_flight)
        {
            const std::string &device = devices[sent % devices.size()];
            int               &value  = last[device];
            value                     = value == 1 ? 0 : 1;
            cJSON *params             = cJSON_CreateObject();
            cJSON_AddNumberToObject(params, w[3].c_str(), value);
            char msg_id[16];
            // Predicts the msgId that SendRequest will produce by pre-incrementing msg_id_, so the
            // entry is stamped before sending under the key the reply will carry.
            snprintf(msg_id, sizeof msg_id, "%012u", msg_id_ + 1);
            awaited_[msg_id] = MonoUs();
            if (!SendRequest(device, "/thing/service/property/set", "thing.service.property.set", params))
            {
                opt_.quiet = quiet;
                return false;
            }
            ++sent;
        }
        // The 100 ms cap lets the deadline be rechecked even when no answers come.
        Poll(100);
    }
    const uint64_t elapsed_us = MonoUs() - start;
    opt_.quiet                = quiet;
    std::vector<uint64_t> sorted = answer_us_;
    std::sort(sorted.begin(), sorted.end());
    // Nearest-rank by truncation. For example, with 100 answers p50 reads index 49 and p99 reads
    // index 98, from 0.99*99 = 98.01. at(1.0) is the maximum. Values are in ms.
    auto at = [&](double q) { return sorted.empty() ? 0.0 : sorted[static_cast<size_t>(q * static_cast<double>(sorted.size() - 1))] / 1000.0; };
    std::string codes;
    for (const auto &[code, n] : answer_codes_)
        codes += " " + std::to_string(code) + ":" + std::to_string(n);
    printf("setload: %zu sent %zu answered in %.1f ms = %.1f/s; answer ms p50 %.2f p99 %.2f max %.2f; codes%s\n",
           sent, answer_us_.size(), elapsed_us / 1000.0,
           elapsed_us > 0 ? static_cast<double>(answer_us_.size()) * 1e6 / static_cast<double>(elapsed_us) : 0.0,
           at(0.5), at(0.99), at(1.0), codes.c_str());
    fflush(stdout);
    awaited_.clear();
    // Cleared so that later replies are no longer matched. Success needs all COUNT answers.
    return answer_us_.size() == count;
}

bool Console::WaitConnected(int timeout_ms)
{
    const uint64_t deadline = NowMs() + static_cast<uint64_t>(timeout_ms);
    // The publish end's connection count is polled between receive rounds.
    while (nn_get_statistic(pub_.get(), NN_STAT_CURRENT_CONNECTIONS) == 0)
    {
        uint64_t now = NowMs();
        if (now >= deadline)
        {
            fprintf(stderr, "ccu-console: no gateway connected\n");
            return false;
        }
        // Slices of at most 20 ms, so a new connection is noticed quickly while envelopes are
        // still received.
        Poll(static_cast<int>(std::min<uint64_t>(deadline - now, 20)));
    }
    return true;
}

void Console::Help()
{
    printf("commands:\n"
           "  join [1|0]                      open (1) or close (0) the join window\n"
           "  get [DEVICE] KEY...             property get of the gateway or a device\n"
           "  set [DEVICE] KEY=VALUE...       property set (VALUE read as JSON when it is JSON)\n"
           "  devices                         the devices the gateway announced and has not removed\n"
           "  remove DEVICE...                remove devices (thing.topo.change, changeType 1)\n"
           "  send JSON                       send an envelope written in JSON\n"
           "  raw TEXT                        send TEXT as it is (topic and '|' included)\n"
           "  gateway [CODE]                  show or set the gateway deviceCode addressed\n"
           "  wait METHOD|MSGTYPE [MS]        wait for an envelope (default 10000 ms)\n"
           "  connected [MS]                  wait until a gateway subscribes\n"
           "  sleep MS                        keep receiving for MS milliseconds\n"
           "  setload COUNT IN_FLIGHT KEY DEVICE...\n"
           "                                  COUNT property sets of KEY, 0 and 1 in turn, to the\n"
           "                                  devices in turn, IN_FLIGHT at a time; prints the rate\n"
           "  quit\n"
           "DEVICE is a 16-digit deviceCode, or its last four digits once the gateway announced\n"
           "it (see devices; four digits that name no such device are refused); without one the\n"
           "gateway is addressed. Replies show their code: 200 done, 201 method not supported,\n"
           "202 bad parameters, 203 no answer from the device, 999 failed.\n"
           "Example: set 0301 PowerSwitch_2=1   get 0301 PowerSwitch_2 NoDisturbMode\n");
    fflush(stdout);
}

// A full 16-digit code is returned as given, even when never announced. A short name resolves only
// when exactly one announced code ends in it, compared case-insensitively.
std::string Console::DeviceNamed(const std::string &word) const
{
    if (IsDeviceCode(word))
        return word;
    if (!IsShortName(word))
        return {};
    std::string found;
    for (const auto &[code, product] : products_)
    {
        // Offset 12 gives the last four characters of a 16-character deviceCode.
        if (strcasecmp(code.c_str() + 12, word.c_str()) != 0)
            continue;
        if (!found.empty())
            return {}; // two devices end alike: the whole code is needed
        found = code;
    }
    return found;
}

bool Console::ShortNameRefused(const std::string &word) const
{
    // Words that are not four hex digits, and short names that resolve, pass untouched. Only a
    // short name with no match or with several is refused, and the count of matches decides which
    // message is shown.
    if (!IsShortName(word) || !DeviceNamed(word).empty())
        return false;
    size_t matches = 0;
    for (const auto &[code, product] : products_)
        matches += strcasecmp(code.c_str() + 12, word.c_str()) == 0 ? 1 : 0;
    if (matches == 0)
        fprintf(stderr, "ccu-console: no announced device ends in %s (devices lists them; give the whole deviceCode "
                        "of another)\n", word.c_str());
    else
        fprintf(stderr, "ccu-console: %zu announced devices end in %s: give the whole deviceCode\n", matches,
                word.c_str());
    return true;
}

void Console::ListDevices()
{
    size_t count = 0;
    for (const auto &[code, product] : products_)
    {
        // The gateway may have been learned like a device, but it is not listed or counted.
        if (code == opt_.gateway)
            continue;
        printf("  %s  productCode %s  (short name %s)\n", code.c_str(), product.c_str(), code.c_str() + 12);
        ++count;
    }
    printf("%zu device(s) announced\n", count);
    fflush(stdout);
}

bool Console::Execute(const std::string &line)
{
    std::vector<std::string> w = Words(line);
    // Blank lines and lines whose first word starts with '#' are no-ops, so scripts can carry
    // comments.
    if (w.empty() || w[0][0] == '#')
        return true;
    const std::string &cmd = w[0];
    auto               arg = [&](size_t i, const std::string &fallback) { return i < w.size() ? w[i] : fallback; };
    // A false return stops scripts, and Run tells quit apart from failure with console::IsQuit.
    if (cmd == "quit" || cmd == "exit")
        return false;
    if (cmd == "help")
    {
        Help();
        return true;
    }
    if (cmd == "gateway")
    {
        if (w.size() > 1)
            opt_.gateway = w[1];
        printf("gateway: %s\n", opt_.gateway.empty() ? "(unknown)" : opt_.gateway.c_str());
        fflush(stdout);
        return true;
    }
    if (cmd == "sleep")
    {
        uint64_t until = NowMs() + static_cast<uint64_t>(atoi(arg(1, "0").c_str()));
        // Polls until the wall deadline, so envelopes and discovery searches keep being served
        // during the sleep.
        for (uint64_t now = NowMs(); now < until; now = NowMs())
            Poll(static_cast<int>(until - now));
        return true;
    }
    if (cmd == "wait")
        return w.size() > 1 && Wait(w[1], atoi(arg(2, "10000").c_str()));
    if (cmd == "setload")
        return SetLoad(w);
    if (cmd == "connected")
        return WaitConnected(atoi(arg(1, "10000").c_str()));
    if (cmd == "join")
    {
        cJSON *params = cJSON_CreateObject();
        // Any argument is read with atoi, and a missing one opens the window with 1.
        cJSON_AddNumberToObject(params, "NetChannelState", atoi(arg(1, "1").c_str()));
        return SendRequest("", "/thing/service/property/set", "thing.service.property.set", params);
    }
    if (cmd == "devices")
    {
        ListDevices();
        return true;
    }
    if (cmd == "get" || cmd == "set")
    {
        // An unresolved short name in the first word stops the command before anything is sent,
        // even when it was meant as a key.
        if (w.size() > 1 && ShortNameRefused(w[1]))
            return false;
        size_t      first  = 1;
        // The first word names a device only when more words follow. "get 0301" on its own
        // therefore asks the gateway for the key "0301".
        std::string device = w.size() > 2 ? DeviceNamed(w[1]) : "";
        if (!device.empty())
            first = 2;
        cJSON *params = cJSON_CreateObject();
        // A device's get names its properties in "identifier"; the gateway's takes keys.
        cJSON *identifiers = nullptr;
        // Only a device's get uses the "identifier" array. A gateway get puts each key in with an
        // empty string value.
        if (cmd == "get" && !device.empty())
            identifiers = cJSON_AddArrayToObject(params, "identifier");
        for (size_t i = first; i < w.size(); ++i)
        {
            if (identifiers != nullptr)
            {
                cJSON_AddItemToArray(identifiers, cJSON_CreateString(w[i].c_str()));
                continue;
            }
            if (cmd == "get")
            {
                cJSON_AddStringToObject(params, w[i].c_str(), "");
                continue;
            }
            size_t eq = w[i].find('=');
            if (eq == std::string::npos)
            {
                fprintf(stderr, "ccu-console: set wants KEY=VALUE, not %s\n", w[i].c_str());
                // params is deleted here because SendRequest, which would take it, is never
                // reached.
                cJSON_Delete(params);
                return false;
            }
            // ValueOf turns the text after the first '=' into the JSON value.
            cJSON_AddItemToObject(params, w[i].substr(0, eq).c_str(), ValueOf(w[i].substr(eq + 1)));
        }
        if (cmd == "get")
            return SendRequest(device, "/thing/service/property/get", "thing.service.property.get", params);
        return SendRequest(device, "/thing/service/property/set", "thing.service.property.set", params);
    }
    if (cmd == "remove")
    {
        cJSON *params  = cJSON_CreateObject();
        cJSON *devices = cJSON_CreateArray();
        cJSON_AddNumberToObject(params, "changeType", 1);
        for (size_t i = 1; i < w.size(); ++i)
        {
            if (ShortNameRefused(w[i]))
            {
                cJSON_Delete(params);
                cJSON_Delete(devices);
                return false;
            }
            const std::string named = DeviceNamed(w[i]);
            cJSON            *entry = cJSON_CreateObject();
            // Words that resolve are replaced by their full code, and others are passed on as they
            // were written.
            cJSON_AddStringToObject(entry, "deviceCode", named.empty() ? w[i].c_str() : named.c_str());
            cJSON_AddItemToArray(devices, entry);
        }
        cJSON_AddItemToObject(params, "devices", devices);
        return SendRequest("", "/thing/topo/change", "thing.topo.change", params);
    }
    if (cmd == "send" || cmd == "raw")
    {
        // The rest of the line after the command word, with leading blanks removed, keeps its
        // inner spacing and '|' characters.
        std::string rest = line.substr(line.find(cmd) + cmd.size());
        rest.erase(0, rest.find_first_not_of(" \t"));
        if (cmd == "raw")
            return SendWire(rest);
        JsonPtr envelope(cJSON_Parse(rest.c_str()));
        if (!envelope)
        {
            fprintf(stderr, "ccu-console: not JSON: %s\n", rest.c_str());
            return false;
        }
        // A send envelope is re-printed from the parse and published on the current gateway topic,
        // whatever its info says.
        Log("tx", opt_.gateway, envelope.get(), "");
        JsonText text(cJSON_Print(envelope.get()));
        return SendWire(opt_.gateway + "|" + text.get());
    }
    // An unknown command is reported but returns true, so scripts go on.
    fprintf(stderr, "ccu-console: unknown command %s (try help)\n", cmd.c_str());
    return true;
}

int Console::Run()
{
    if (!Open())
        return 2;
    // Standard input is read only when no -e or -f commands were given.
    bool scripted = !opt_.commands.empty();
    for (const std::string &line : opt_.commands)
    {
        if (!Execute(line))
        {
            // Quitting from a script exits with 0, and a failed command exits with 1.
            return console::IsQuit(line) ? 0 : 1;
        }
    }
    if (!scripted)
    {
        console::LineReader input;
        while (stdin_open_)
        {
            pollfd fds[3] = {{STDIN_FILENO, POLLIN, 0},
                             {console::ReceiveFd(pull_), POLLIN, 0},
                             {discovery_ ? discovery_.get() : -1, POLLIN, 0}};
            poll(fds, 3, -1);
            if (fds[1].revents & POLLIN)
                ReceiveAll();
            if (fds[2].revents & POLLIN)
                AnswerDiscovery();
            // POLLHUP is included so that end of input is seen even without readable data.
            if (fds[0].revents & (POLLIN | POLLHUP))
            {
                // When standard input ends, the loop stops and the program either exits or, with
                // --stay, goes on serving.
                if (!input.Fill(STDIN_FILENO))
                {
                    stdin_open_ = false;
                    break;
                }
                for (std::string line; input.Next(line);)
                {
                    // In interactive use a failed command does not end the session. Only a false
                    // return from a line containing quit or exit does.
                    if (!Execute(line) && (line.find("quit") != std::string::npos || line.find("exit") != std::string::npos))
                        return status_;
                }
            }
        }
    }
    // With --stay, serves envelopes and searches until the process is killed.
    while (opt_.stay)
        Poll(-1);
    return status_;
}

void Usage(const char *program)
{
    fprintf(stderr,
            "usage: %s [options] [-e COMMAND]...\n"
            "  -a, --address ADDR      address to bind (default 127.0.0.1)\n"
            "      --push-port N       port the gateway pushes to (default 35567)\n"
            "      --pub-port N        port the gateway subscribes to (default 35568)\n"
            "  -g, --gateway CODE      gateway deviceCode to address (default: learned from its posts)\n"
            "  -o, --log FILE          append every envelope received and sent as JSON lines\n"
            "      --learn FILE        know the devices announced (and not removed) in such a log\n"
            "  -d, --answer-discovery  answer the gateway's discovery search (UDP 25556)\n"
            "      --ccu-id ID         CCU id given in the answer (default CCU_CONSOLE00001)\n"
            "      --discovery-ip IP   address given in the answer (default: --address)\n"
            "  -e, --exec COMMAND      run a command (repeatable; see 'help')\n"
            "  -f, --script FILE       run the commands of FILE, one per line\n"
            "  -s, --stay              keep serving after the commands until killed\n"
            "  -q, --quiet             print nothing but errors\n"
            "Without -e or -f, commands are read from standard input.\n",
            program);
}

} // namespace

int main(int argc, char **argv)
{
    enum
    {
        // Long-only options start at 256 so they cannot collide with the single-character codes
        // that getopt_long returns.
        kOptPushPort = 256,
        kOptPubPort,
        kOptCcuId,
        kOptDiscoveryIp,
        kOptLearn,
    };
    const option long_options[] = {
        {"address", required_argument, nullptr, 'a'},
        {"push-port", required_argument, nullptr, kOptPushPort},
        {"pub-port", required_argument, nullptr, kOptPubPort},
        {"gateway", required_argument, nullptr, 'g'},
        {"log", required_argument, nullptr, 'o'},
        {"learn", required_argument, nullptr, kOptLearn},
        {"answer-discovery", no_argument, nullptr, 'd'},
        {"ccu-id", required_argument, nullptr, kOptCcuId},
        {"discovery-ip", required_argument, nullptr, kOptDiscoveryIp},
        {"exec", required_argument, nullptr, 'e'},
        {"script", required_argument, nullptr, 'f'},
        {"stay", no_argument, nullptr, 's'},
        {"quiet", no_argument, nullptr, 'q'},
        {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };
    Options opt;
    int     c;
    while ((c = getopt_long(argc, argv, "a:g:o:de:f:sqh", long_options, nullptr)) != -1)
    {
        switch (c)
        {
        case 'a':
            opt.address = optarg;
            break;
        case kOptPushPort:
            opt.push_port = atoi(optarg);
            break;
        case kOptPubPort:
            opt.pub_port = atoi(optarg);
            break;
        case 'g':
            opt.gateway = optarg;
            break;
        case 'o':
            opt.log_path = optarg;
            break;
        case kOptLearn:
            opt.learn_path = optarg;
            break;
        case 'd':
            opt.answer_discovery = true;
            break;
        case kOptCcuId:
            opt.ccu_id = optarg;
            break;
        case kOptDiscoveryIp:
            opt.discovery_ip = optarg;
            break;
        case 'e':
            opt.commands.emplace_back(optarg);
            break;
        case 'f':
            // Script lines are appended where -f appears, so -e and -f commands run in
            // command-line order.
            if (!console::ReadScript("ccu-console", optarg, opt.commands))
                return 2;
            break;
        case 's':
            opt.stay = true;
            break;
        case 'q':
            opt.quiet = true;
            break;
        default:
            Usage(argv[0]);
            // --help prints usage and exits with 0. Unknown options print usage and exit with 2.
            return c == 'h' ? 0 : 2;
        }
    }
    // Line-buffered stdout keeps printed envelopes timely when output goes to a pipe or file.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    Console console(std::move(opt));
    return console.Run();
}
