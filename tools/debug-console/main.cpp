// debug-console: a debugger for the gateway's debug service, for installers, support and
// tests, by hand or by script.
//
// It binds the debugger's end of the debug service on its own address (UDP 26666 for
// search replies, pull on 36665 for what gateways push, publish on 36667 for what they
// should receive), searches for gateways (to 127.0.0.1 unless told otherwise; a
// broadcast address searches the LAN), which then attach to it; prints every envelope
// it receives; answers the gateways' heartbeats so that they keep it attached; and sends
// the debug methods as short commands.
//
// Commands come from -e arguments and --script files (run in order, then the console
// exits unless --stay), or from standard input when neither is given. One thread: a
// poll loop over standard input, the pull socket and the UDP socket; `search`, `wait`
// and `sleep` hold the command stream while the loop keeps receiving and answering.
#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdarg>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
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

// Binds the debugger's UDP reply socket and its nanomsg pull and publish ends on one address, then
// runs the commands through Execute while Poll keeps serving both sockets between and during them.
// Each received envelope passes through OnWire, which records its msgtype and method in seen_ for
// Wait, learns device product codes into products_ for Request, prints it, and answers gateway
// property posts through AnswerHeartbeat. Discovery acks set gateway_ and known_, which Request
// and SendEnvelope need. Every outgoing envelope is published as "deviceCode|json", with the
// addressed gateway's deviceCode as the topic. Open must succeed before anything else runs.
constexpr const char *kGatewayProduct  = "gateway_2";
// The default of Options::wanted; it is sent in searches as the deviceCode, and Run treats any
// other value as a gateway addressed from the start.
constexpr const char *kAnyGateway      = "ffffffffffffffff";
constexpr const char *kUploadMethod    = "extend.event.msgtts.upraw";
constexpr const char *kPropertyPost    = "thing.event.property.post";
// Searches are sent to this port on the target; acks come back to kReplyPort on the console's own
// address.
constexpr int         kSearchPort      = 26665;
constexpr int         kReplyPort       = 26666;
constexpr int         kPullPort        = 36665;
constexpr int         kPubPort         = 36667;
// Search resends at this interval, so the default 3000 ms search sends at most six datagrams, at
// 0, 500, 1000, 1500, 2000 and 2500 ms.
constexpr int         kSearchResendMs  = 500;
// Passed to console::Remember as the bound on seen_.
constexpr size_t      kSeenKept        = 4096;

// Raw coprocessor traffic as one printable line.
std::string Printable(const std::string &text)
{
    // Escapes CR, LF, other control bytes and DEL so that one message stays on one line. For
    // example, "AT\r\n" followed by byte 0x01 becomes AT\r\n\x01 as literal text. Bytes at or
    // above 0x80 pass through unchanged.
    std::string out;
    for (unsigned char c : text)
    {
        if (c == '\r')
            out += "\\r";
        else if (c == '\n')
            out += "\\n";
        else if (c < 0x20 || c == 0x7F)
        {
            // "\x7f" plus its terminator needs 5 bytes, so 8 is enough.
            char hex[8];
            snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        }
        else
            out += static_cast<char>(c);
    }
    return out;
}

// "k=v;k=v" after the first "|" of a discovery reply.
std::map<std::string, std::string> PairsOf(const std::string &datagram)
{
    // For example, "search_zv_gw_ack|deviceCode=ABC;result=ok" gives {deviceCode: ABC, result:
    // ok}. Fields without '=' are dropped, a repeated key keeps its last value, and a value keeps
    // any later '=' characters.
    std::map<std::string, std::string> pairs;
    size_t                             bar = datagram.find('|');
    // With no bar the datagram has no pairs, and the caller's lookups give empty strings.
    if (bar == std::string::npos)
        return pairs;
    std::istringstream in(datagram.substr(bar + 1));
    for (std::string field; std::getline(in, field, ';');)
    {
        size_t eq = field.find('=');
        if (eq != std::string::npos)
            pairs[field.substr(0, eq)] = field.substr(eq + 1);
    }
    return pairs;
}

// Filled by main from the command line; Console keeps its own copy, and the heartbeat command
// changes that copy at run time.
struct Options
{
    // Where SendSearch sends; it is checked as IPv4 on every send, not at startup.
    std::string              target  = "127.0.0.1";
    // Bound by Open for all three sockets and announced in every search as ip=, so the gateway
    // must be able to reach it.
    std::string              address = "127.0.0.1";
    std::string              wanted  = kAnyGateway;
    // Empty means no log file is opened.
    std::string              log_path;
    // -e commands and --script lines, in the order they appear on the command line.
    std::vector<std::string> commands;
    bool                     stay      = false;
    bool                     quiet     = false;
    // Cleared by --no-heartbeat or by "heartbeat off"; AnswerHeartbeat reads it on every post.
    bool                     heartbeat = true;
};

// Holds the three sockets and the session state for one debugging session. Everything runs on the
// calling thread, so the members need no locking.
class Console
{
public:
    // The constructor opens nothing; Run calls Open.
    explicit Console(Options options) : opt_(std::move(options)) {}

    int Run();

private:
    bool Open();
    void Poll(int timeout_ms);
    void ReceiveAll();
    void ReceiveReplies();
    void OnWire(const std::string &wire);
    void AnswerHeartbeat(const std::string &topic, const cJSON *info, const cJSON *payload);
    void Log(const char *direction, const std::string &topic, const cJSON *envelope, const std::string &text);
    void Print(const char *format, ...) __attribute__((format(printf, 2, 3)));

    // Commands: true to go on, false to stop the command stream (quit or failure).
    bool Execute(const std::string &line);
    // Forgets the current gateway and searches until an ack arrives or timeout_ms passes.
    bool Search(int timeout_ms);
    bool SendSearch();
    bool Request(const std::string &device, const std::string &method, cJSON *params);
    bool SendEnvelope(const cJSON *envelope);
    bool Wait(const std::string &what, int timeout_ms);
    void Help();

    Options                            opt_;
    OwnedFd                            udp_;
    NnSocket                           pull_;
    NnSocket                           pub_;
    std::ofstream                      log_;
    // Empty after an ack without a deviceCode or "gateway" with no argument; known_ still decides
    // whether requests are allowed.
    std::string                        gateway_;  // deviceCode the requests go to
    // Set by -g, by the gateway command and by the first ack after a search; Search clears it.
    bool                               known_ = false;
    // When Request addresses a device missing from this map, it uses productCode "0".
    std::map<std::string, std::string> products_; // deviceCode -> productCode from posts
    // Written by OnWire and consumed by Wait through console::TakeSeen.
    std::vector<std::string>           seen_;     // methods and msgtypes received, for wait
    // Incremented before each use, so the first request carries msgId 000000000001.
    unsigned                           msg_id_ = 0;
};

// Only this output is silenced by --quiet. Errors go to stderr, and Help and the gateway command
// use printf directly, so they still show.
void Console::Print(const char *format, ...)
{
    if (opt_.quiet)
        return;
    va_list args;
    va_start(args, format);
    vprintf(format, args);
    va_end(args);
    // Flushing every message lets a script reading the pipe see each line as soon as it is
    // printed.
    fflush(stdout);
}

bool Console::Open()
{
    // Non-blocking, so ReceiveReplies drains the socket and stops when recvfrom finds nothing
    // left.
    udp_.reset(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port   = htons(kReplyPort);
    // SO_BROADCAST is required for sendto to a broadcast target; without it a LAN search fails to
    // send.
    int one         = 1;
    if (!udp_ || inet_pton(AF_INET, opt_.address.c_str(), &addr.sin_addr) != 1 ||
        setsockopt(udp_.get(), SOL_SOCKET, SO_BROADCAST, &one, sizeof one) < 0 ||
        bind(udp_.get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr) < 0)
    {
        fprintf(stderr, "debug-console: cannot listen for search replies on %s UDP %d: %s\n", opt_.address.c_str(),
                kReplyPort, strerror(errno));
        return false;
    }
    std::string pull_url, pub_url;
    // A failure here is reported inside console::BindEnds; the URLs it fills in are only printed
    // below.
    if (!console::BindEnds("debug-console", opt_.address, kPullPort, kPubPort, pull_, pub_, pull_url, pub_url))
        return false;
    // The log opens only after all sockets are bound, so a bad log path still ends Open with
    // false.
    if (!opt_.log_path.empty() && !console::OpenLog("debug-console", opt_.log_path, log_))
        return false;
    Print("debug-console: receiving on %s, publishing on %s, searching %s\n", pull_url.c_str(), pub_url.c_str(),
          opt_.target.c_str());
    return true;
}

// A single point for log lines, so callers don't pass log_ themselves.
void Console::Log(const char *direction, const std::string &topic, const cJSON *envelope, const std::string &text)
{
    console::AppendLogLine(log_, direction, topic, envelope, text);
}

// The wire is "topic|json". Without a bar, the whole message is parsed as JSON and the topic is
// empty.
void Console::OnWire(const std::string &wire)
{
    size_t      bar   = wire.find('|');
    std::string topic = bar == std::string::npos ? std::string() : wire.substr(0, bar);
    // Only the first bar splits, so bars inside the JSON are kept.
    JsonPtr     envelope(cJSON_Parse(bar == std::string::npos ? wire.c_str() : wire.c_str() + bar + 1));
    // Logging before the parse check records messages that are not JSON as well.
    Log("rx", topic, envelope.get(), wire);
    if (!envelope)
    {
        Print("[%s] <<< (not JSON, %zu bytes) %s\n", Stamp().c_str(), wire.size(), Printable(wire).c_str());
        return;
    }
    // cJSON_GetObjectItem gives null for a missing key or a null parent, so an envelope without
    // payload still flows through to the TextOf lookups.
    const cJSON *info    = cJSON_GetObjectItem(envelope.get(), "info");
    const cJSON *payload = cJSON_GetObjectItem(envelope.get(), "payload");
    const cJSON *params  = cJSON_GetObjectItem(payload, "params");
    std::string  msgtype = TextOf(info, "msgtype");
    std::string  method  = TextOf(payload, "method");
    // Both names are recorded, so "wait" matches either an info msgtype or a payload method.
    console::Remember(seen_, msgtype, method, kSeenKept);
    // Device product codes, learned from what the gateway posts.
    if (TextOf(params, "deviceCode")[0] != '\0' && TextOf(params, "productCode")[0] != '\0')
        products_[TextOf(params, "deviceCode")] = TextOf(params, "productCode");

    // Raw uploads are shown as one escaped line of their msg text instead of the general
    // description.
    if (method == kUploadMethod)
        Print("[%s] <<< raw: %s\n", Stamp().c_str(), Printable(TextOf(params, "msg")).c_str());
    else
        Print("%s", console::Described(info, payload).c_str());
    // Only property posts whose info productCode is the gateway's are answered; posts about
    // devices are only printed and learned.
    if (method == kPropertyPost && strcmp(TextOf(info, "productCode"), kGatewayProduct) == 0)
        AnswerHeartbeat(topic, info, payload);
}

// The gateway posts its property snapshot as its heartbeat; any message from the
// debugger keeps it attached, and the reply to the post is the natural one.
void Console::AnswerHeartbeat(const std::string &topic, const cJSON *info, const cJSON *payload)
{
    // Posts are still printed and recorded when answering is off; only the reply is skipped.
    if (!opt_.heartbeat)
        return;
    JsonPtr reply(cJSON_CreateObject());
    cJSON  *reply_info    = cJSON_AddObjectToObject(reply.get(), "info");
    cJSON  *reply_payload = cJSON_AddObjectToObject(reply.get(), "payload");
    // The reply's msgtype is the post's msgtype with "_reply" appended, for example "X" becomes
    // "X_reply". The product and device codes are copied from the post.
    cJSON_AddStringToObject(reply_info, "msgtype", (std::string(TextOf(info, "msgtype")) + "_reply").c_str());
    cJSON_AddStringToObject(reply_info, "productCode", TextOf(info, "productCode"));
    cJSON_AddStringToObject(reply_info, "deviceCode", TextOf(info, "deviceCode"));
    // The reply echoes the post's msgId, with an empty data object and code 200.
    cJSON_AddStringToObject(reply_payload, "msgId", TextOf(payload, "msgId"));
    cJSON_AddObjectToObject(reply_payload, "data");
    cJSON_AddNumberToObject(reply_payload, "code", 200);
    JsonText text(cJSON_Print(reply.get()));
    // The reply goes back on the topic the post arrived with, not on gateway_, so it works before
    // any gateway is known.
    std::string wire = topic + "|" + text.get();
    Log("tx", topic, reply.get(), "");
    // A failed answer is only reported; the next post gets a fresh try.
    if (nn_send(pub_.get(), wire.data(), wire.size(), 0) < 0)
        fprintf(stderr, "debug-console: heartbeat answer not sent: %s\n", nn_strerror(nn_errno()));
}

// Reads until nn_recv fails; with NN_DONTWAIT that includes the queue being empty, so one readable
// event serves every queued message.
void Console::ReceiveAll()
{
    for (;;)
    {
        // A fresh holder each pass owns the buffer that nanomsg allocates because of NN_MSG.
        NnMessage message;
        int       n = nn_recv(pull_.get(), message.receive_slot(), NN_MSG, NN_DONTWAIT);
        // Any error, EAGAIN included, ends this drain; the next poll tries again.
        if (n < 0)
            return;
        OnWire(std::string(message.text(), static_cast<size_t>(n)));
    }
}

// Drains every queued datagram. Each one is logged with its sender, and only discovery acks are
// acted on.
void Console::ReceiveReplies()
{
    for (;;)
    {
        // At most 1024 bytes are read; the extra byte is spare, since the text is built with an
        // explicit length.
        char        buffer[1025];
        sockaddr_in from{};
        socklen_t   from_len = sizeof from;
        ssize_t     n        = recvfrom(udp_.get(), buffer, sizeof buffer - 1, 0, reinterpret_cast<sockaddr *>(&from),
                                        &from_len);
        // Both an empty socket and a zero-length datagram end the drain.
        if (n <= 0)
            return;
        std::string text(buffer, static_cast<size_t>(n));
        char        peer[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &from.sin_addr, peer, sizeof peer);
        Log("disc-rx", peer, nullptr, text);
        // The prefix must sit at offset 0; any other datagram stays only in the log.
        if (text.rfind("search_zv_gw_ack|", 0) != 0)
            continue;
        std::map<std::string, std::string> pairs = PairsOf(text);
        const std::string                 &code  = pairs["deviceCode"];
        Print("[%s] gateway %s at %s attached (%s)\n", Stamp().c_str(), code.empty() ? "(no deviceCode yet)" : code.c_str(),
              peer, pairs["result"].c_str());
        // Only the first ack after Search cleared known_ picks the gateway; later ones are
        // printed. An ack without deviceCode still sets known_ with an empty gateway_.
        if (!known_)
        {
            gateway_ = code;
            known_   = true;
        }
    }
}

// Waits up to timeout_ms (-1: until something happens) and serves what arrived.
void Console::Poll(int timeout_ms)
{
    // Standard input is not polled here, so commands stay queued while search, wait or sleep run.
    pollfd fds[2] = {{console::ReceiveFd(pull_), POLLIN, 0}, {udp_.get(), POLLIN, 0}};
    // The return value is ignored. On timeout or error no revents are set, nothing is served, and
    // the callers recheck their deadlines.
    poll(fds, 2, timeout_ms);
    if (fds[0].revents & POLLIN)
        ReceiveAll();
    if (fds[1].revents & POLLIN)
        ReceiveReplies();
}

// Sends one search datagram to the target's search port.
bool Console::SendSearch()
{
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port   = htons(kSearchPort);
    // An address that is not IPv4 makes the whole search fail instead of retrying.
    if (inet_pton(AF_INET, opt_.target.c_str(), &to.sin_addr) != 1)
    {
        fprintf(stderr, "debug-console: %s is not an IPv4 address\n", opt_.target.c_str());
        return false;
    }
    std::string text = "search_zv_gw|deviceCode=" + opt_.wanted + ";ip=" + opt_.address;
    Log("disc-tx", opt_.target, nullptr, text);
    if (sendto(udp_.get(), text.data(), text.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to) < 0)
    {
        fprintf(stderr, "debug-console: search not sent: %s\n", strerror(errno));
        return false;
    }
    return true;
}

// Resends every kSearchResendMs and keeps serving traffic until an ack sets known_. Returns false
// at the deadline or when a send fails.
bool Console::Search(int timeout_ms)
{
    // Clearing known_ makes the next ack replace gateway_, even one set by -g or the gateway
    // command.
    known_                  = false;
    const uint64_t deadline = NowMs() + static_cast<uint64_t>(timeout_ms);
    // Starting at 0 makes the first pass send at once.
    uint64_t       next     = 0;
    while (!known_)
    {
        uint64_t now = NowMs();
        if (now >= deadline)
        {
            fprintf(stderr, "debug-console: no gateway answered the search\n");
            return false;
        }
        if (now >= next)
        {
            if (!SendSearch())
                return false;
            next = now + kSearchResendMs;
        }
        // Sleeps only until the next resend or the deadline. With 3000 ms starting at t=0, it
        // polls 500 ms, sends at 500, and so on, failing at 3000. A timeout of 0, or a non-numeric
        // one, which atoi turns into 0, fails before sending.
        Poll(static_cast<int>(std::min(deadline, next) - now));
    }
    return true;
}

// Publishes any envelope under gateway_ as the topic. The send command reaches this without the
// known_ check that Request makes.
bool Console::SendEnvelope(const cJSON *envelope)
{
    JsonText    text(cJSON_Print(envelope));
    // cJSON_Print produces formatted JSON that spans several lines; the receiver gets it as one
    // message.
    std::string wire = gateway_ + "|" + text.get();
    Log("tx", gateway_, envelope, "");
    if (nn_send(pub_.get(), wire.data(), wire.size(), 0) < 0)
    {
        fprintf(stderr, "debug-console: send failed: %s\n", nn_strerror(nn_errno()));
        return false;
    }
    return true;
}

// Builds and publishes one request envelope. An empty device means the gateway itself with its own
// product code.
bool Console::Request(const std::string &device, const std::string &method, cJSON *params)
{
    // Ownership of params is taken first, so it is freed on every return, including the early one
    // below.
    JsonPtr owned(params);
    if (!known_)
    {
        fprintf(stderr, "debug-console: no gateway yet (search first, or --gateway)\n");
        return false;
    }
    // Defaults address the gateway itself.
    std::string product = kGatewayProduct, code = gateway_;
    // A given device is addressed directly; its product code comes from earlier posts, or "0" if
    // none has named it yet.
    if (!device.empty())
    {
        code       = device;
        auto known = products_.find(device);
        product    = known != products_.end() ? known->second : "0";
    }
    // The msgtype is the method with dots turned to slashes behind a leading slash:
    // "extend.service.snap.get" becomes "/extend/service/snap/get".
    std::string topic = "/" + method;
    for (char &c : topic)
        c = c == '.' ? '/' : c;
    char msg_id[16], now[24];
    // Zero-padded to 12 digits; an unsigned value has at most 10 digits, so 16 bytes always fit.
    snprintf(msg_id, sizeof msg_id, "%012u", ++msg_id_);
    // Wall-clock milliseconds as a decimal string, which fits in 24 bytes.
    snprintf(now, sizeof now, "%llu", static_cast<unsigned long long>(WallMs()));

    JsonPtr envelope(cJSON_CreateObject());
    cJSON  *info    = cJSON_AddObjectToObject(envelope.get(), "info");
    cJSON  *payload = cJSON_AddObjectToObject(envelope.get(), "payload");
    cJSON_AddStringToObject(info, "msgtype", topic.c_str());
    cJSON_AddStringToObject(info, "productCode", product.c_str());
    cJSON_AddStringToObject(info, "deviceCode", code.c_str());
    cJSON_AddStringToObject(payload, "msgId", msg_id);
    cJSON_AddStringToObject(payload, "version", "1.0");
    // Releasing hands params to the envelope, which then frees it.
    cJSON_AddItemToObject(payload, "params", owned.release());
    cJSON_AddStringToObject(payload, "time", now);
    cJSON_AddStringToObject(payload, "method", method.c_str());
    Print("[%s] >>> %s  %s %s  msgId=%s\n", Stamp().c_str(), method.c_str(), product.c_str(), code.c_str(), msg_id);
    return SendEnvelope(envelope.get());
}

// Returns true once a message whose method or msgtype equals what has been seen, serving traffic
// meanwhile.
bool Console::Wait(const std::string &what, int timeout_ms)
{
    const uint64_t deadline = NowMs() + static_cast<uint64_t>(timeout_ms);
    for (;;)
    {
        // Checking before polling lets a message that arrived earlier, for example during sleep or
        // a previous command, satisfy the wait at once.
        if (console::TakeSeen(seen_, what))
            return true;
        uint64_t now = NowMs();
        if (now >= deadline)
        {
            fprintf(stderr, "debug-console: timed out waiting for %s\n", what.c_str());
            return false;
        }
        // Polls only for the remaining time; if the match arrives early, the loop runs again and
        // TakeSeen returns true.
        Poll(static_cast<int>(deadline - now));
    }
}

// Uses printf, so help shows even with --quiet.
void Console::Help()
{
    printf("commands (DEVICE: a 16-digit deviceCode; numbers as the gateway reads them):\n"
           "  search [MS]                                  search until a gateway answers (default 3000 ms)\n"
           "  gateway [CODE]                               show or set the gateway addressed\n"
           "  snap [DEVICE]                                snapshot of the gateway (with its devices) or a device\n"
           "  attr get DEVICE EP CLUSTER ATTR [SERVER]     read an attribute (hex CLUSTER/ATTR, SERVER 1)\n"
           "  attr set DEVICE EP CLUSTER ATTR TYPE VALUE [SERVER]\n"
           "                                               write one (hex TYPE and VALUE bytes)\n"
           "  cmd DEVICE EP CLUSTER CMD [PAYLOAD|-] [MODE [GROUP]]\n"
           "                                               cluster command; MODE 0 unicast, 1 broadcast, 2 group\n"
           "  raw FRAME                                    one coprocessor frame, sent as it is\n"
           "  scenes | scene ID | multics | multic ID      stored scenes and multi-control groups\n"
           "  tts 1|0                                      mirror the raw serial traffic (1) or stop (0)\n"
           "  send JSON                                    an envelope written in JSON\n"
           "  wait METHOD|MSGTYPE [MS]                     wait for an envelope (default 10000 ms)\n"
           "  sleep MS                                     keep receiving for MS milliseconds\n"
           "  heartbeat on|off                             answer the gateway's heartbeats (default on)\n"
           "  quit\n");
    fflush(stdout);
}

// Returns false only for quit and for failures, so that a script stops there. Run tells the two
// apart with console::IsQuit.
bool Console::Execute(const std::string &line)
{
    // The words decide the command, but send reads the raw line so that its JSON keeps its spaces.
    std::vector<std::string> w = Words(line);
    // Blank lines and lines whose first word starts with '#' are skipped as comments.
    if (w.empty() || w[0][0] == '#')
        return true;
    const std::string &cmd = w[0];
    // Gives the word at index i, or the fallback when the line is shorter; "search" alone gives
    // "3000".
    auto arg = [&](size_t i, const std::string &fallback) { return i < w.size() ? w[i] : fallback; };
    // Every value goes out as a JSON string; the gateway does the number parsing.
    auto text_params = [](std::initializer_list<std::pair<const char *, std::string>> members) {
        cJSON *params = cJSON_CreateObject();
        for (const auto &[key, value] : members)
            cJSON_AddStringToObject(params, key, value.c_str());
        return params;
    };
    // Returning false makes a malformed command stop a script like any other failure.
    auto usage = [&](const char *form) {
        fprintf(stderr, "debug-console: usage: %s\n", form);
        return false;
    };

    // quit and exit return false without printing anything; Run exits 0 for them.
    if (cmd == "quit" || cmd == "exit")
        return false;
    if (cmd == "help")
    {
        Help();
        return true;
    }
    if (cmd == "search")
        return Search(atoi(arg(1, "3000").c_str()));
    if (cmd == "gateway")
    {
        // The code is taken without validation and marks the gateway known, so requests can go out
        // without a search.
        if (w.size() > 1)
        {
            gateway_ = w[1];
            known_   = true;
        }
        printf("gateway: %s\n", known_ ? gateway_.c_str() : "(none yet)");
        fflush(stdout);
        return true;
    }
    if (cmd == "sleep")
    {
        // Polls repeatedly with the remaining time until the moment passes; "sleep" with no
        // argument, or with 0, returns at once.
        const uint64_t until = NowMs() + static_cast<uint64_t>(atoi(arg(1, "0").c_str()));
        for (uint64_t now = NowMs(); now < until; now = NowMs())
            Poll(static_cast<int>(until - now));
        return true;
    }
    if (cmd == "wait")
        return w.size() > 1 ? Wait(w[1], atoi(arg(2, "10000").c_str())) : usage("wait METHOD|MSGTYPE [MS]");
    if (cmd == "heartbeat")
    {
        // Anything but "off", including a missing argument, turns answering on.
        opt_.heartbeat = arg(1, "on") != "off";
        return true;
    }
    if (cmd == "snap")
    {
        std::string device = w.size() > 1 ? w[1] : "";
        // No device snaps the gateway; a device must pass IsDeviceCode.
        if (!device.empty() && !IsDeviceCode(device))
            return usage("snap [DEVICE]");
        return Request(device, "extend.service.snap.get", cJSON_CreateObject());
    }
    if (cmd == "attr" && arg(1, "") == "get")
    {
        // Needs at least six words: attr, get, DEVICE, EP, CLUSTER and ATTR. The optional seventh
        // word is SERVER, default "1".
        if (w.size() < 6 || !IsDeviceCode(w[2]))
            return usage("attr get DEVICE EP CLUSTER ATTR [SERVER]");
        return Request(w[2], "extend.service.attr.get",
                       text_params({{"endpoint", w[3]}, {"server", arg(6, "1")}, {"cluster", w[4]}, {"attribute", w[5]}}));
    }
    if (cmd == "attr" && arg(1, "") == "set")
    {
        // Needs eight words; the ninth, if given, is SERVER.
        if (w.size() < 8 || !IsDeviceCode(w[2]))
            return usage("attr set DEVICE EP CLUSTER ATTR TYPE VALUE [SERVER]");
        return Request(w[2], "extend.service.attr.set",
                       text_params({{"endpoint", w[3]},
                                    {"server", arg(8, "1")},
                                    {"cluster", w[4]},
                                    {"attribute", w[5]},
                                    {"value_type", w[6]},
                                    {"value", w[7]}}));
    }
    if (cmd == "cmd")
    {
        if (w.size() < 5 || !IsDeviceCode(w[1]))
            return usage("cmd DEVICE EP CLUSTER CMD [PAYLOAD|-] [MODE [GROUP]]");
        // "-" stands for no payload, so that MODE and GROUP can still be given. For example, "cmd
        // D 1 0006 01 - 2 5" sends an empty payload, deliveryMode 2 and groupId 5. server is
        // always "1" here.
        std::string payload = arg(5, "-");
        return Request(w[1], "extend.service.cluster.cmd",
                       text_params({{"endpoint", w[2]},
                                    {"server", "1"},
                                    {"cluster", w[3]},
                                    {"cmdId", w[4]},
                                    {"deliveryMode", arg(6, "0")},
                                    {"groupId", arg(7, "0")},
                                    {"payload", payload == "-" ? "" : payload}}));
    }
    if (cmd == "raw")
    {
        if (w.size() != 2)
            return usage("raw FRAME");
        // Exactly one word, so the frame cannot contain spaces.
        return Request("", "extend.service.msgtts.downraw", text_params({{"msg", w[1]}}));
    }
    if (cmd == "scenes")
        return Request("", "extend.service.getSceneAbstract", cJSON_CreateObject());
    if (cmd == "scene")
        return w.size() == 2 ? Request("", "extend.service.getSceneRecord", text_params({{"sceneId", w[1]}}))
                             : usage("scene ID");
    if (cmd == "multics")
        return Request("", "extend.service.getMultiCAbstract", cJSON_CreateObject());
    if (cmd == "multic")
        return w.size() == 2 ? Request("", "extend.service.getMultiCRecord", text_params({{"multicId", w[1]}}))
                             : usage("multic ID");
    if (cmd == "tts")
    {
        // Only "0" and "1" are accepted; ValueOf then builds the JSON value for the mode.
        if (w.size() != 2 || (w[1] != "0" && w[1] != "1"))
            return usage("tts 1|0");
        cJSON *params = cJSON_CreateObject();
        cJSON_AddItemToObject(params, "ext_ZcbTTSMode", ValueOf(w[1]));
        return Request("", "thing.service.property.set", params);
    }
    if (cmd == "send")
    {
        // The first "send" in the line is the command word, so rest is everything after it, spaces
        // included. The envelope goes out unchanged under gateway_.
        std::string rest = line.substr(line.find(cmd) + cmd.size());
        JsonPtr     envelope(cJSON_Parse(rest.c_str()));
        if (!envelope)
        {
            fprintf(stderr, "debug-console: not JSON: %s\n", rest.c_str());
            return false;
        }
        return SendEnvelope(envelope.get());
    }
    // An unknown command is reported but returns true, so a script goes on.
    fprintf(stderr, "debug-console: unknown command %s (try help)\n", cmd.c_str());
    return true;
}

// Returns 0 after quit, after the command list, or at standard-input EOF. Returns 1 when a listed
// command fails, and 2 when Open fails.
int Console::Run()
{
    // 2 matches the code main returns for bad options.
    if (!Open())
        return 2;
    // A -g code is addressed from the start without a search.
    if (opt_.wanted != kAnyGateway)
    {
        gateway_ = opt_.wanted;
        known_   = true;
    }
    if (!opt_.commands.empty())
    {
        for (const std::string &line : opt_.commands)
        {
            if (!Execute(line))
            {
                // The first failure ends the run, skipping later commands and --stay.
                return console::IsQuit(line) ? 0 : 1;
            }
        }
    }
    else
    {
        console::LineReader input;
        for (bool open = true; open;)
        {
            // Interactive mode adds standard input to the poll, so typed commands and network
            // traffic are served as they come.
            pollfd fds[3] = {{STDIN_FILENO, POLLIN, 0}, {console::ReceiveFd(pull_), POLLIN, 0}, {udp_.get(), POLLIN, 0}};
            poll(fds, 3, -1);
            if (fds[1].revents & POLLIN)
                ReceiveAll();
            if (fds[2].revents & POLLIN)
                ReceiveReplies();
            // POLLHUP counts, so that EOF reaches Fill and ends the loop.
            if ((fds[0].revents & (POLLIN | POLLHUP)) == 0)
                continue;
            // When Fill returns false the loop ends; with --stay the console keeps serving,
            // otherwise it exits 0.
            if (!input.Fill(STDIN_FILENO))
                break;
            for (std::string line; input.Next(line);)
            {
                // A failed command is reported and the console goes on; quit ends it.
                if (!Execute(line) && console::IsQuit(line))
                    return 0;
            }
        }
    }
    // Serves traffic and answers heartbeats until the process is killed.
    while (opt_.stay)
        Poll(-1);
    return 0;
}

// Prints to stderr, also for --help.
void Usage(const char *program)
{
    fprintf(stderr,
            "usage: %s [options] [-e COMMAND]...\n"
            "  -t, --target ADDR    where searches go (default 127.0.0.1; a broadcast address searches the LAN)\n"
            "  -a, --address ADDR   this console's address: bound, and named to the gateways (default 127.0.0.1)\n"
            "  -g, --gateway CODE   search for this gateway only, and address it (default: any)\n"
            "  -o, --log FILE       append every envelope and datagram received and sent as JSON lines\n"
            "  -e, --exec COMMAND   run a command (repeatable; see 'help')\n"
            "  -f, --script FILE    run the commands of FILE, one per line\n"
            "  -s, --stay           keep serving (and answering heartbeats) after the commands\n"
            "  -q, --quiet          print nothing but errors\n"
            "      --no-heartbeat   never answer heartbeats (the gateway drops the console after about 33 s)\n"
            "Without -e or -f, commands are read from standard input.\n",
            program);
}

} // namespace

// Parses the options into Options, then hands them to a Console, whose Run result is the exit
// status.
int main(int argc, char **argv)
{
    enum
    {
        // 256 is beyond every single-character option, so this long-only option cannot collide
        // with one.
        kOptNoHeartbeat = 256,
    };
    const option long_options[] = {
        {"target", required_argument, nullptr, 't'},   {"address", required_argument, nullptr, 'a'},
        {"gateway", required_argument, nullptr, 'g'},  {"log", required_argument, nullptr, 'o'},
        {"exec", required_argument, nullptr, 'e'},     {"script", required_argument, nullptr, 'f'},
        {"stay", no_argument, nullptr, 's'},           {"quiet", no_argument, nullptr, 'q'},
        {"no-heartbeat", no_argument, nullptr, kOptNoHeartbeat}, {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };
    Options opt;
    int     c;
    while ((c = getopt_long(argc, argv, "t:a:g:o:e:f:sqh", long_options, nullptr)) != -1)
    {
        switch (c)
        {
        case 't':
            opt.target = optarg;
            break;
        case 'a':
            opt.address = optarg;
            break;
        case 'g':
            opt.wanted = optarg;
            break;
        case 'o':
            opt.log_path = optarg;
            break;
        case 'e':
            opt.commands.emplace_back(optarg);
            break;
        case 'f':
            // Script lines are read while the options are parsed, so they interleave with -e
            // commands in command-line order. An unreadable file exits with 2.
            if (!console::ReadScript("debug-console", optarg, opt.commands))
                return 2;
            break;
        case 's':
            opt.stay = true;
            break;
        case 'q':
            opt.quiet = true;
            break;
        case kOptNoHeartbeat:
            opt.heartbeat = false;
            break;
        // Reached by unknown options, missing arguments and -h; only -h exits 0.
        default:
            Usage(argv[0]);
            return c == 'h' ? 0 : 2;
        }
    }
    // Line buffering lets a pipe see each line as it is printed even without the explicit flushes.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    Console console(std::move(opt));
    return console.Run();
}
