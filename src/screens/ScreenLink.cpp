// The wall screen link: see ScreenLink.hpp.
#include "screens/ScreenLink.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <string_view>
#include <sys/socket.h>
#include <vector>

#include "devices/DeviceManager.hpp"
#include "runtime/Clock.hpp"
#include "runtime/Json.hpp"
#include "runtime/HookSlot.hpp"
#include "runtime/Log.hpp"
#include "runtime/OwnedFd.hpp"
#include "runtime/Result.hpp"
#include "runtime/Sockets.hpp"
#include "runtime/TextUtils.hpp"
#include "runtime/Worker.hpp"
#include "identity/GatewayIdentity.hpp"
#include "thingmodels/ThingModel_VirtualDevice.hpp"
#include "zigbee/Attributes.hpp"
#include "zigbee/Joining.hpp"
#include "zigbee/StandardSupport.hpp"

namespace {

// Per-tick work limits: at most 16 accepts, and 4 reads per open client, so a burst of connections
// or one chatty screen cannot starve the other slots. Whatever is left stays readable, and
// kTM_ScreenServerNextDue then returns "now", so the next tick comes at once.
constexpr int      kAcceptsPerTick   = 16;
constexpr int      kReadsPerClient   = 4;
// At most 16 search datagrams per discovery tick. More wait in the socket, and
// kTM_ScreenDiscoveryNextDue schedules the next tick at once while the socket stays readable.
constexpr int      kDatagramsPerTick = 16;
// Tick periods handed to the two worker plans: the server every 10 ms, discovery every 100 ms.
constexpr uint32_t kServerTickMs     = 10;
constexpr uint32_t kDiscoveryTickMs  = 100;
// Product type a listed device must carry before a screen frame may act on it. It is compared over
// the whole strPtype field.
constexpr const char *kVirtualType   = "VirtualDevice";

// One slot of the client table. An empty fd marks the slot free: AcceptClients takes the first
// such slot, and CloseSlot and CloseAll empty it.
struct Client
{
    OwnedFd      fd;
    std::string  peer; // "address:port"
    // Reassembles frames across reads. It is reset whenever the slot is filled or emptied, so
    // bytes left from one connection never join the next one's.
    ScreenStream stream;
};

struct ServerState
{
    // The table: fd and peer under `mutex` (senders on any thread); the stream and the
    // reads belong to the server thread, the only one that opens and closes slots.
    std::mutex                                 mutex;
    std::array<Client, kScreenClientsMax>      clients;
    // Number of open slots, atomic so kTM_ScreenClientCount reads it without the mutex. It rises
    // only when a slot is filled and falls only when CloseSlot finds the slot open, so it matches
    // the table.
    std::atomic<int32_t>                       count{0};
    // The listening socket. While it is empty, a tick does nothing except try OpenListen again
    // once retry_at has passed.
    OwnedFd                                    listen;
    // Clock time in ms before which a failed open is not retried; 0 lets the first tick try at
    // once.
    uint64_t                                   retry_at = 0;
    // The port the listener actually got, read back with getsockname (it differs from the
    // configured port when that is 0); 0 while not listening. Discovery answers advertise this
    // port.
    std::atomic<uint16_t>                      bound{0};
    LogFloodGate                               full_gate;
    LogFloodGate                               refused_gate;
};

// The UDP search socket, with its own retry time, bound port and log gates, kept in the same way
// as the server's.
struct DiscoveryState
{
    OwnedFd               sock;
    uint64_t              retry_at = 0;
    std::atomic<uint16_t> bound{0};
    LogFloodGate          closed_gate;
    LogFloodGate          unsent_gate;
};

// Totals since start-up or the last kTM_ScreenReset. They are atomic, so kTM_ScreenCounts can read
// them from any thread while the workers add to them.
struct Counts
{
    std::atomic<uint64_t> frames{0}, refused{0}, bad_crc{0}, turned_away{0}, read_errors{0};
};

// Everything the link keeps. There is one instance, reached only through Link().
struct LinkState
{
    // The ports are behind a lock because kTM_ScreenSetPorts may run on any thread while the
    // workers read them through Ports().
    std::mutex      config_mutex; // ports
    ScreenLinkPorts ports;
    // Starts as the default hooks; kTM_ScreenSetHooks installs others and kTM_ScreenReset restores
    // the defaults.
    HookSlot<ScreenLinkHooks> hooks{kTM_ScreenDefaultHooks()};
    ServerState     server;
    DiscoveryState  discovery;
    Counts          counts;
    WorkerRunner    server_worker;
    WorkerRunner    discovery_worker;
};

// Function-local static: built on first use, and the language makes that first construction
// thread-safe.
LinkState &Link()
{
    static LinkState state;
    return state;
}

// Installed at start-up (or by a test) and read on every frame without a lock or a copy.
const ScreenLinkHooks &Hooks() { return Link().hooks.Get(); }

// Returns a copy taken under the lock, so a socket is opened with one consistent set. A change
// reaches only sockets opened after it.
ScreenLinkPorts Ports()
{
    std::lock_guard<std::mutex> lock(Link().config_mutex);
    return Link().ports;
}

std::string PeerText(const sockaddr_in &addr)
{
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &addr.sin_addr, text, sizeof text);
    return std::string(text) + ":" + std::to_string(ntohs(addr.sin_port));
}

// 0 when getsockname fails; callers store this value as the bound port.
uint16_t BoundPort(int fd)
{
    sockaddr_in addr{};
    socklen_t   len = sizeof addr;
    return getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) == 0 ? ntohs(addr.sin_port) : 0;
}

// The link MAC's six bytes from its 12 hex digits (zeros when unresolved).
std::array<uint8_t, 6> LinkMac()
{
    // Two hex digits per byte, e.g. "A1B2C3D4E5F6" gives A1 B2 C3 D4 E5 F6. A text of any other
    // length, or a pair sscanf cannot read, gives all zeros rather than a half-filled address.
    std::array<uint8_t, 6> mac{};
    const ScreenLinkHooks &hooks = Hooks();
    const std::string      text  = hooks.mac_text != nullptr ? hooks.mac_text() : std::string();
    if (text.size() != 12)
        return mac;
    for (size_t i = 0; i < mac.size(); ++i)
    {
        unsigned value = 0;
        if (sscanf(text.c_str() + 2 * i, "%2x", &value) != 1)
            return {};
        mac[i] = static_cast<uint8_t>(value);
    }
    return mac;
}

// Big-endian: the first byte is the most significant, e.g. 00 00 00 00 00 00 01 02 gives 0x0102.
// It reads 8 bytes, which the argument-length check in OnFrame guarantees for the opcodes using
// it.
uint64_t Be64(const uint8_t *p)
{
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i)
        v = v << 8 | p[i];
    return v;
}

// ---- sending ----

// All of `bytes` to one socket, or nothing counted: never blocks, never raises SIGPIPE.
bool SendTo(int fd, std::span<const uint8_t> bytes)
{
    // A partial send counts as a failure. MSG_DONTWAIT makes a full socket buffer fail at once
    // instead of stalling a caller that holds the server mutex.
    ssize_t n = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    return n == static_cast<ssize_t>(bytes.size());
}

// The frame is encoded before the lock is taken. The fd is checked under the mutex, so a slot
// closed in the meantime gives false instead of a send.
bool SendToSlot(int slot, const ScreenFrame &frame)
{
    std::vector<uint8_t> bytes;
    if (kTM_ScreenEncode(frame, bytes) != kZ3Ok)
        return false;
    ServerState                &s = Link().server;
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.clients[slot].fd && SendTo(s.clients[slot].fd.get(), bytes);
}

// ---- the server ----

void OpenListen(ServerState &s, uint64_t now)
{
    // Each failed step records its retry time and returns. The OwnedFd then closes the half-set-up
    // socket as it leaves scope. A failed socket creation waits kScreenSocketRetryMs; failures at
    // the later steps wait kScreenSetupRetryMs.
    const ScreenLinkPorts ports = Ports();
    OwnedFd               sock(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!sock)
    {
        Z3LOG(9, "comm socket create failed!!\r\n");
        s.retry_at = now + kScreenSocketRetryMs;
        return;
    }
    // SO_REUSEADDR lets the port be bound again right after a restart while old connections
    // linger.
    int one = 1;
    if (setsockopt(sock.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) < 0)
    {
        Z3LOG(9, "socket set failed!!\r\n");
        s.retry_at = now + kScreenSetupRetryMs;
        return;
    }
    sockaddr_in addr{};
    addr.sin_family      = AF_INET;
    addr.sin_port        = htons(ports.tcp_port);
    // A bind_ipv4 of 0 means all interfaces. The value is in host order, hence htonl.
    addr.sin_addr.s_addr = htonl(ports.bind_ipv4 != 0 ? ports.bind_ipv4 : INADDR_ANY);
    if (bind(sock.get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr) < 0)
    {
        Z3LOG(9, "socket bind failed!!\r\n");
        s.retry_at = now + kScreenSetupRetryMs;
        return;
    }
    if (listen(sock.get(), kScreenListenBacklog) < 0)
    {
        Z3LOG(9, "socket listen failed!!\r\n");
        s.retry_at = now + kScreenSetupRetryMs;
        return;
    }
    // The bound port is recorded before the socket is moved in, because `sock` is empty after the
    // move.
    s.bound.store(BoundPort(sock.get()));
    s.listen = std::move(sock);
    Z3LOG(2, "Listening on port: %d\n", s.bound.load());
}

void AcceptClients(ServerState &s)
{
    for (int i = 0; i < kAcceptsPerTick; ++i)
    {
        sockaddr_in from{};
        socklen_t   len = sizeof from;
        // accept4 sets non-blocking and close-on-exec on the new socket itself, so no separate
        // fcntl step is needed.
        OwnedFd     fd(accept4(s.listen.get(), reinterpret_cast<sockaddr *>(&from), &len, SOCK_NONBLOCK | SOCK_CLOEXEC));
        if (!fd)
            return; // EAGAIN, or an aborted connection: nothing more to take now
        // The peer text is built before the lock is taken, to keep the locked section short.
        const std::string peer = PeerText(from);
        Z3LOG(2, "new connection client_sock_fd = %d\n", fd.get());
        std::lock_guard<std::mutex> lock(s.mutex);
        auto free_slot = std::find_if(s.clients.begin(), s.clients.end(), [](const Client &c) { return !c.fd; });
        if (free_slot == s.clients.end())
        {
            // Closed at once (fd's owner ends here): left open and unread it would hold
            // a descriptor and its peer for ever.
            ++Link().counts.turned_away;
            Z3LOG_FLOOD(s.full_gate, 9, "server is full, client joined failed %s (%llu so far)\n", peer.c_str());
            continue;
        }
        // The slot's stream is reset on reuse, so the new connection starts framing from a clean
        // state.
        free_slot->fd   = std::move(fd);
        free_slot->peer = peer;
        free_slot->stream.Reset();
        s.count.fetch_add(1);
        Z3LOG(4, "new client(%d)connect success %s\n", static_cast<int>(free_slot - s.clients.begin()), peer.c_str());
    }
}

// Does nothing for a slot that is already empty, so a second close never lowers `count` twice.
void CloseSlot(ServerState &s, int slot)
{
    std::lock_guard<std::mutex> lock(s.mutex);
    if (!s.clients[slot].fd)
        return;
    s.clients[slot].fd.reset();
    s.clients[slot].stream.Reset();
    s.clients[slot].peer.clear();
    s.count.fetch_sub(1);
}

// Every refusal is counted; only its log line is held back by the flood gate.
void Refuse(const std::string &peer, const ScreenFrame &frame, const char *why)
{
    ++Link().counts.refused;
    Z3LOG_FLOOD(Link().server.refused_gate, 8, "screen %s frame 0x%04x for %016llX refused: %s (%llu so far)\r\n",
                peer.c_str(), frame.opcode, static_cast<unsigned long long>(frame.mac), why);
}

// The listed virtual device of an IEEE address; false (and the frame refused) for an
// unknown address or any other product.
bool FindVirtual(const ScreenLinkHooks &hooks, uint64_t ieee, const std::string &peer, const ScreenFrame &frame,
                 ScreenDeviceInfo &info)
{
    // A missing find_device hook is treated like an unknown address.
    if (hooks.find_device == nullptr || hooks.find_device(ieee, &info) != kZ3Ok)
    {
        Refuse(peer, frame, "no such device");
        return false;
    }
    // strncmp is bounded by the field's size, so a field without a terminator is never read past.
    if (strncmp(info.strPtype, kVirtualType, sizeof info.strPtype) != 0)
    {
        Refuse(peer, frame, "not a virtual device");
        return false;
    }
    return true;
}

// Relay state in args[0] must be 0 or 1, and the endpoint 1..240. For example, state 1 on endpoint
// 2 becomes OnOff attribute 0x0000 = true for endpoint 2 at the device's short address, handed to
// attr_update. A refused update is only logged.
void OnState(const ScreenLinkHooks &hooks, const std::string &peer, const ScreenFrame &frame)
{
    const uint8_t state = frame.args[0];
    if (state > 1 || frame.endpoint == 0 || frame.endpoint > 240)
    {
        Refuse(peer, frame, "no relay state");
        return;
    }
    ScreenDeviceInfo info;
    if (!FindVirtual(hooks, frame.mac, peer, frame, info))
        return;
    AttrBatch batch = kZSS_NewBatch(info.short_addr);
    kZ3IgnoreResult(kZSS_AttrAppendValue(batch, frame.endpoint, kClusterOnOff, 0x0000, kZclBoolean, state));
    // Without an attr_update hook, rc is kZ3ErrNoHandler and the update is logged as not taken.
    if (int32_t rc = hooks.attr_update ? hooks.attr_update(batch) : kZ3ErrNoHandler; rc < 0)
        Z3LOG(8, "screen relay state of %016llX not taken(%d)\r\n", static_cast<unsigned long long>(frame.mac), rc);
}

// Each endpoint the screen reports becomes an empty object named by its number, e.g. endpoints 1
// and 3 give {"1":{},"3":{}}. This is passed with the version and product id to virtual_joined.
// kZ3ErrRefused is logged as "not a joining screen"; any other failure as "not joining".
void OnIdentity(const ScreenLinkHooks &hooks, const std::string &peer, const ScreenFrame &frame)
{
    ScreenIdentity identity;
    if (kTM_ScreenParseIdentity(frame.args, identity) != kZ3Ok)
    {
        Refuse(peer, frame, "identity too short");
        return;
    }
    JsonPtr prop(cJSON_CreateObject());
    // If the object cannot be allocated, the frame is dropped without a refusal being counted.
    if (!prop)
        return;
    for (uint8_t ep : identity.endpoints)
        cJSON_AddItemToObject(prop.get(), std::to_string(ep).c_str(), cJSON_CreateObject());
    int32_t rc = hooks.virtual_joined ? hooks.virtual_joined(frame.mac, identity.version, identity.product_id, prop.get())
                                      : kZ3ErrNoHandler;
    if (rc != kZ3Ok)
        Refuse(peer, frame, rc == kZ3ErrRefused ? "not a joining screen" : "not joining");
}

// The device address comes from the first 8 argument bytes, not from frame.mac. The snapshot is
// asked for with endpoint 255.
void OnSnapshot(const ScreenLinkHooks &hooks, const std::string &peer, const ScreenFrame &frame)
{
    const uint64_t   ieee = Be64(frame.args.data());
    ScreenDeviceInfo info;
    if (!FindVirtual(hooks, ieee, peer, frame, info))
        return;
    if (hooks.snapshot != nullptr)
        kZ3IgnoreResult(hooks.snapshot(ieee, 255)); // logged by the device manager
}

// args[0..7] hold the IEEE address and args[8..9] the short address, most significant byte first
// (0x12, 0x34 gives 0x1234). An answer is always sent: 1 or 0 for accepted or refused, then the
// two short-address bytes echoed back.
void OnJoin(const ScreenLinkHooks &hooks, int slot, const std::string &peer, const ScreenFrame &frame)
{
    const uint64_t ieee       = Be64(frame.args.data());
    const uint16_t short_addr = static_cast<uint16_t>(frame.args[8] << 8 | frame.args[9]);
    // A listed Zigbee device's address is not the screen's to take.
    ScreenDeviceInfo listed;
    // A listed device of another product type is refused without virtual_join ever being called.
    // An address that is not listed at all may join.
    const bool       other_product = hooks.find_device != nullptr && hooks.find_device(ieee, &listed) == kZ3Ok &&
                               strncmp(listed.strPtype, kVirtualType, sizeof listed.strPtype) != 0;
    const int32_t rc = other_product ? kZ3ErrRefused
                       : hooks.virtual_join ? hooks.virtual_join(short_addr, ieee)
                                            : kZ3ErrNoHandler;
    if (rc != kZ3Ok)
        Refuse(peer, frame, "join refused");
    ScreenFrame answer;
    answer.mac      = frame.mac;
    answer.endpoint = frame.endpoint;
    answer.opcode   = kScreenOpJoin;
    answer.args     = {static_cast<uint8_t>(rc == kZ3Ok ? 1 : 0), frame.args[8], frame.args[9]};
    if (!SendToSlot(slot, answer))
        Z3LOG(8, "join answer to screen %s not sent\r\n", peer.c_str());
}

// Runs on the server thread, inside the stream's Feed. kTM_ScreenMinArgs returns 0 for opcodes
// that are not handled, and otherwise the minimum argument count. That check is what lets every
// handler index args directly.
void OnFrame(int slot, const std::string &peer, const ScreenFrame &frame)
{
    ++Link().counts.frames;
    // The logged length adds kScreenMinLength back to the argument count, to show the frame's full
    // length.
    Z3LOG(2, "msg mac(%016llX) control field(0X%04X) length(0x%04zx) opcode(0x%04x) \r\n",
          static_cast<unsigned long long>(frame.mac), frame.control, frame.args.size() + kScreenMinLength,
          frame.opcode);
    const size_t need = kTM_ScreenMinArgs(frame.opcode);
    if (need == 0)
        return; // not an opcode a screen sends: ignored
    if (frame.args.size() < need)
    {
        Refuse(peer, frame, "arguments too short");
        return;
    }
    const ScreenLinkHooks &hooks = Hooks();
    switch (frame.opcode)
    {
    case kScreenOpState:
    case kScreenOpStateAlt:
        OnState(hooks, peer, frame);
        break;
    case kScreenOpIdentity:
        OnIdentity(hooks, peer, frame);
        break;
    case kScreenOpSnapshot:
        OnSnapshot(hooks, peer, frame);
        break;
    case kScreenOpJoin:
        OnJoin(hooks, slot, peer, frame);
        break;
    default:
        break;
    }
}

// Reads what a screen sent; closes its slot at the end of its stream or on an error.
void ReadClient(ServerState &s, int slot)
{
    Client &c = s.clients[slot];
    // The loop also ends when the slot has been closed (c.fd empty).
    for (int i = 0; i < kReadsPerClient && c.fd; ++i)
    {
        uint8_t buffer[kScreenReadBytes];
        ssize_t n = recv(c.fd.get(), buffer, sizeof buffer, MSG_DONTWAIT);
        if (n > 0)
        {
            // Each stream counts its own CRC failures. Only the growth during this read is added
            // to the link's total, so totals survive the stream being reset.
            const uint64_t bad_before = c.stream.Counts().bad_crc;
            // Copied once per read and shared by every frame handler that this read triggers.
            const std::string peer    = c.peer;
            c.stream.Feed(std::span<const uint8_t>(buffer, static_cast<size_t>(n)),
                          [&](const ScreenFrame &frame) { OnFrame(slot, peer, frame); });
            Link().counts.bad_crc += c.stream.Counts().bad_crc - bad_before;
            continue;
        }
        if (n == 0)
        {
            Z3LOG(2, "client(%d) exit.\n", slot);
            CloseSlot(s, slot);
            return;
        }
        // Nothing more to read, or an interrupted call: the slot stays open and the next tick
        // reads again. Any other error closes the slot.
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
            return;
        ++Link().counts.read_errors;
        Z3LOG(8, "msg recive from client(%d) failed.\n", slot);
        CloseSlot(s, slot);
        return;
    }
}

// The listening socket first, then each open client. It reads the table without the mutex, so it
// is called only on the server thread, the only thread that opens or closes slots.
std::vector<pollfd> ServerPollSet()
{
    ServerState        &s = Link().server;
    std::vector<pollfd> fds;
    if (s.listen)
        fds.push_back({s.listen.get(), POLLIN, 0});
    for (const Client &c : s.clients) // the server thread's own fields: it alone closes them
    {
        if (c.fd)
            fds.push_back({c.fd.get(), POLLIN, 0});
    }
    return fds;
}

// ---- discovery ----

void OpenDiscovery(DiscoveryState &d, uint64_t now)
{
    // kSocketUdpListen reports how far it got through `step`. A failed SO_REUSEADDR is only
    // logged; the socket is still used once bound.
    const ScreenLinkPorts ports = Ports();
    UdpListenStep         step;
    bool                  reuse_failed = false;
    OwnedFd               sock = kSocketUdpListen(ports.udp_port, step, reuse_failed, ports.bind_ipv4);
    if (step == UdpListenStep::kNoSocket)
    {
        Z3LOG(9, "comm socket create failed!!\r\n");
        d.retry_at = now + kScreenSocketRetryMs;
        return;
    }
    if (reuse_failed)
        Z3LOG(9, "socket SO_REUSEADDR set failed!!\r\n");
    if (step == UdpListenStep::kNoBind)
    {
        Z3LOG(9, "socket bind failed!!\r\n");
        d.retry_at = now + kScreenSetupRetryMs;
        return;
    }
    d.bound.store(BoundPort(sock.get()));
    d.sock = std::move(sock);
    Z3LOG(2, "screen discovery on port %d\n", d.bound.load());
}

// Answers go back to the sender's address and port. A failed send is logged through the gate and
// not retried.
void Answer(DiscoveryState &d, const std::string &answer, const sockaddr_in &to)
{
    Z3LOG(2, "szOut:%s\n", answer.c_str());
    Z3LOG(2, "udp send ip:%s\n", PeerText(to).c_str());
    if (sendto(d.sock.get(), answer.data(), answer.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr *>(&to),
               sizeof to) < 0)
    {
        const int err = errno;
        Z3LOG_FLOOD(d.unsent_gate, 8, "screen search answer not sent: %s (%llu so far)\r\n", strerror(err));
    }
}

void HandleSearch(DiscoveryState &d, std::string_view text, const sockaddr_in &from)
{
    Z3LOG(2, "lan recmsg: %s\n", kUtilsEscapeText(text).c_str());
    const ScreenLinkHooks &hooks   = Hooks();
    const bool            joining = hooks.is_joining != nullptr && hooks.is_joining() != 0;
    const uint16_t        bound   = Link().server.bound.load();
    const std::vector<std::string> answers = kTM_ScreenDiscoveryAnswers(
        text, joining, LinkMac(), hooks.ip_text ? hooks.ip_text() : std::string("0.0.0.0"),
        bound != 0 ? bound : Ports().tcp_port);
    for (const std::string &answer : answers)
        Answer(d, answer, from);
    if (!joining && text.find(kScreenSearchJoin) != std::string_view::npos)
        Z3LOG_FLOOD(d.closed_gate, 5, "screen search from %s unanswered: no join window (%llu so far)\r\n",
                    PeerText(from).c_str());
}

// ---- default hooks ----

int32_t FindListed(uint64_t ieee_addr, ScreenDeviceInfo *out)
{
    // The two fields, read in place: no copy of the entry's trees per frame.
    return kZDM_ReadByIeee(
        ieee_addr,
        [](const LogicDevice &entry, void *context) -> int32_t {
            // Copies just the short address and type. The type is terminated explicitly, so a full
            // field still gives a C string.
            if (auto *info = static_cast<ScreenDeviceInfo *>(context); info != nullptr)
            {
                info->short_addr = entry.short_addr;
                memcpy(info->strPtype, entry.strPtype, sizeof info->strPtype);
                info->strPtype[sizeof info->strPtype - 1] = '\0';
            }
            return kZ3Ok;
        },
        out);
}

// Adapts DeviceSnapShotUpdate to the snapshot hook's signature.
int32_t Snapshot(uint64_t ieee_addr, uint8_t endpoint) { return DeviceSnapShotUpdate(ieee_addr, endpoint); }

WorkerPlan ServerPlan()
{
    WorkerPlan plan;
    plan.name      = "KTM_VirtualDeviceCommunicationConsole";
    plan.tick_ms   = kServerTickMs;
    plan.tick      = kTM_ScreenServerTick;
    plan.next_due  = kTM_ScreenServerNextDue;
    // Waits on the open sockets plus the worker's wake_fd, so new data or a stop request ends the
    // wait before the timeout.
    plan.idle_wait = [](int wake_fd, int timeout_ms) {
        std::vector<pollfd> fds = ServerPollSet();
        fds.push_back({wake_fd, POLLIN, 0});
        (void)poll(fds.data(), fds.size(), timeout_ms);
    };
    plan.on_start = [] { Z3LOG(4, "virtual device communication console started\n"); };
    return plan;
}

WorkerPlan DiscoveryPlan()
{
    WorkerPlan plan;
    plan.name      = "KTM_VirtualDeviceDiscoveryConsole";
    plan.tick_ms   = kDiscoveryTickMs;
    plan.tick      = kTM_ScreenDiscoveryTick;
    plan.next_due  = kTM_ScreenDiscoveryNextDue;
    plan.idle_wait = [](int wake_fd, int timeout_ms) {
        // Wakes on a search datagram or on the worker's wake_fd, whichever comes first.
        pollfd fds[2] = {{wake_fd, POLLIN, 0}, {Link().discovery.sock.get(), POLLIN, 0}};
        (void)poll(fds, 2, timeout_ms);
    };
    plan.on_start = [] { Z3LOG(4, "virtual device discovery console started\n"); };
    return plan;
}

// Client slots are cleared under the mutex, so a sender on another thread sees each slot either
// open or empty. The retry times go to 0, so the next ticks reopen at once.
void CloseAll()
{
    LinkState &l = Link();
    {
        std::lock_guard<std::mutex> lock(l.server.mutex);
        for (Client &c : l.server.clients)
        {
            c.fd.reset();
            c.stream.Reset();
            c.peer.clear();
        }
        l.server.count.store(0);
    }
    l.server.listen.reset();
    l.server.bound.store(0);
    l.server.retry_at = 0;
    l.discovery.sock.reset();
    l.discovery.bound.store(0);
    l.discovery.retry_at = 0;
}

} // namespace

// Wires the link to the device list, Zigbee join support, attribute handling and the gateway's
// identity texts.
ScreenLinkHooks kTM_ScreenDefaultHooks()
{
    ScreenLinkHooks hooks;
    hooks.find_device    = FindListed;
    hooks.is_joining     = kZSS_IsJoining;
    hooks.virtual_join   = kZSS_VirtualJoin;
    hooks.virtual_joined = kZSS_VirtualJoined;
    hooks.attr_update    = AttrUpdateHandler;
    hooks.snapshot       = Snapshot;
    hooks.mac_text       = kZ3GWSS_MacText;
    hooks.ip_text        = kZ3GWSS_IpAddressText;
    return hooks;
}

void kTM_ScreenSetHooks(const ScreenLinkHooks &hooks) { Link().hooks.Install(hooks); }

// New ports reach only sockets opened afterwards; sockets already open are not reopened.
void kTM_ScreenSetPorts(const ScreenLinkPorts &ports)
{
    std::lock_guard<std::mutex> lock(Link().config_mutex);
    Link().ports = ports;
}

ScreenLinkPorts kTM_ScreenPorts() { return Ports(); }
uint16_t        kTM_ScreenTcpBound() { return Link().server.bound.load(); }
uint16_t        kTM_ScreenUdpBound() { return Link().discovery.bound.load(); }

// Retries the listener when due. Once listening, it accepts new screens, then reads every open
// slot in order.
void kTM_ScreenServerTick()
{
    ServerState   &s   = Link().server;
    const uint64_t now = kClock_NowMs();
    if (!s.listen && now >= s.retry_at)
        OpenListen(s, now);
    if (!s.listen)
        return;
    AcceptClients(s);
    for (int slot = 0; slot < kScreenClientsMax; ++slot)
    {
        if (s.clients[slot].fd)
            ReadClient(s, slot);
    }
}

// Not listening: the retry time, or now once it has passed. Any socket readable: now. Otherwise
// kWorkerIdle, leaving the waiting to idle_wait.
uint64_t kTM_ScreenServerNextDue()
{
    ServerState   &s   = Link().server;
    const uint64_t now = kClock_NowMs();
    if (!s.listen)
        return std::max(now, s.retry_at);
    for (const pollfd &p : ServerPollSet())
    {
        if (kSocketReadable(p.fd))
            return now;
    }
    return kWorkerIdle;
}

// Like the plan's idle_wait, but without the wake descriptor.
void kTM_ScreenServerWait(int timeout_ms)
{
    std::vector<pollfd> fds = ServerPollSet();
    (void)poll(fds.data(), fds.size(), timeout_ms);
}

void kTM_ScreenDiscoveryTick()
{
    DiscoveryState &d   = Link().discovery;
    const uint64_t  now = kClock_NowMs();
    if (!d.sock && now >= d.retry_at)
        OpenDiscovery(d, now);
    if (!d.sock)
        return;
    for (int i = 0; i < kDatagramsPerTick; ++i)
    {
        char        buffer[kScreenReadBytes];
        sockaddr_in from{};
        socklen_t   len = sizeof from;
        ssize_t n = recvfrom(d.sock.get(), buffer, sizeof buffer, MSG_DONTWAIT, reinterpret_cast<sockaddr *>(&from),
                             &len);
        if (n < 0)
        {
            // Any other error is logged, and the tick still ends; the next tick reads again.
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
                Z3LOG(8, "read error....\n");
            return;
        }
        // The text is its bytes, never read up to a NUL that a full datagram lacks.
        HandleSearch(d, std::string_view(buffer, static_cast<size_t>(n)), from);
    }
}

uint64_t kTM_ScreenDiscoveryNextDue()
{
    DiscoveryState &d   = Link().discovery;
    const uint64_t  now = kClock_NowMs();
    if (!d.sock)
        return std::max(now, d.retry_at);
    return kSocketReadable(d.sock.get()) ? now : kWorkerIdle;
}

void kTM_ScreenDiscoveryWait(int timeout_ms)
{
    pollfd p{Link().discovery.sock.get(), POLLIN, 0};
    (void)poll(&p, 1, timeout_ms);
}

// Returns how many clients took the whole frame. The mutex is held across all sends, which is
// acceptable only because each send never blocks.
int32_t kTM_ScreenSendAll(std::span<const uint8_t> frame)
{
    ServerState                &s = Link().server;
    int32_t                     reached = 0;
    std::lock_guard<std::mutex> lock(s.mutex);
    for (Client &c : s.clients)
    {
        if (c.fd && SendTo(c.fd.get(), frame))
            ++reached;
    }
    return reached;
}

// Broadcast with endpoint 0 and one argument byte 0x00. The log level is raised when no screen was
// reached.
void kTM_VirtualIdentityRequest(uint64_t ieee_addr)
{
    ScreenFrame frame;
    frame.mac      = ieee_addr;
    frame.endpoint = 0;
    frame.opcode   = kScreenOpIdentity;
    frame.args     = {0x00};
    const int32_t reached = kTM_ScreenBroadcast(frame);
    Z3LOG(reached > 0 ? 2 : 7, "identity request of %016llX sent to %d screen(s)\r\n",
          static_cast<unsigned long long>(ieee_addr), reached);
}

int32_t kTM_VirtualRemove(uint16_t short_addr)
{
    // The frame's mac is the link MAC's six bytes as one 48-bit number, most significant byte
    // first.
    const std::array<uint8_t, 6> mac = LinkMac();
    ScreenFrame                  frame;
    for (uint8_t b : mac)
        frame.mac = frame.mac << 8 | b;
    frame.endpoint = 0;
    frame.opcode   = kScreenOpRemove;
    // Four zero bytes, then the short address as a 32-bit number; the length field
    // counts the 13 bytes that truly follow it.
    frame.args = {0, 0, 0, 0, 0, 0, static_cast<uint8_t>(short_addr >> 8), static_cast<uint8_t>(short_addr)};
    const int32_t reached = kTM_ScreenBroadcast(frame);
    // A negative broadcast result is passed through; reaching no screen gives kZ3ErrFull.
    if (reached < 0)
        return reached;
    return reached == 0 ? kZ3ErrFull : kZ3Ok;
}

// The broadcast sender is installed before the workers start. Both starts are tried even if the
// first fails, and either failure gives kZ3ErrThread.
int32_t KTM_VirtualDeviceInit()
{
    LinkState &l  = Link();
    int32_t    rc = kZ3Ok;
    kTM_SetScreenBroadcast(kTM_ScreenSendAll);
    if (int32_t err = l.server_worker.Start(ServerPlan()); err != kZ3Ok)
    {
        Z3LOG(9, "create thread(KTM_VirtualDeviceCommunicationConsole) failed(%d)!!\r\n", err);
        rc = kZ3ErrThread;
    }
    if (int32_t err = l.discovery_worker.Start(DiscoveryPlan()); err != kZ3Ok)
    {
        Z3LOG(9, "create thread(KTM_VirtualDeviceDiscoveryConsole) failed(%d)!!\r\n", err);
        rc = kZ3ErrThread;
    }
    return rc;
}

// The broadcast sender is removed after the stops. Sockets are closed only when both workers
// stopped, since a running worker still uses its socket.
int32_t KTM_VirtualDeviceDeinit()
{
    LinkState &l  = Link();
    int32_t    rc = kZ3Ok;
    if (l.server_worker.Stop() != kZ3Ok)
        rc = kZ3ErrThread;
    if (l.discovery_worker.Stop() != kZ3Ok)
        rc = kZ3ErrThread;
    kTM_SetScreenBroadcast(nullptr);
    if (rc == kZ3Ok) // a worker still running keeps its sockets
        CloseAll();
    return rc;
}

int32_t kTM_ScreenClientCount() { return Link().server.count.load(); }
bool    kTM_ScreenServerRunning() { return Link().server_worker.Running(); }
bool    kTM_ScreenDiscoveryRunning() { return Link().discovery_worker.Running(); }

ScreenLinkCounts kTM_ScreenCounts()
{
    const Counts &c = Link().counts;
    return {c.frames.load(), c.refused.load(), c.bad_crc.load(), c.turned_away.load(), c.read_errors.load()};
}

// Returns the link to its start-up state: sockets closed, counts zeroed, log gates reset, ports
// emptied and the default hooks restored.
void kTM_ScreenReset()
{
    LinkState &l = Link();
    CloseAll();
    kTM_SetScreenBroadcast(nullptr);
    l.counts.frames = l.counts.refused = l.counts.bad_crc = l.counts.turned_away = l.counts.read_errors = 0;
    l.server.full_gate.Reset();
    l.server.refused_gate.Reset();
    l.discovery.closed_gate.Reset();
    l.discovery.unsent_gate.Reset();
    kTM_ScreenSetPorts({});
    l.hooks.Reset(kTM_ScreenDefaultHooks());
}
