// The wall screen link: how screens on the LAN find the gateway, connect to it and
// join as virtual devices (product type "VirtualDevice").
//
//   screen                                      gateway
//   UDP "!search_power_on_screen_gw|" -------->  10000: always answered
//   UDP "!search_screen_gw|" ------------------>  10000: answered while a join window is open
//   TCP connect ------------------------------->  9103: at most 8 screens; a ninth is closed
//   frames (ThingModel_VirtualDevice.hpp) <---->  join, identity, relay states, snapshot
//
// Two workers on the shared runner:
//   KTM_VirtualDeviceCommunicationConsole  the TCP server: accepts, reads, parses, acts
//   KTM_VirtualDeviceDiscoveryConsole      the UDP responder
//
// The link listens on the LAN by design, so what a screen may do is narrow: state,
// identity and snapshot frames act only on devices of product type "VirtualDevice"; a
// join is accepted only while the join window is open and for addresses no other
// device holds; everything else is dropped without side effects, and refusals are
// logged rate-limited with the peer's address.
//
// The client table is guarded by one lock: other threads send (relay commands, the
// identity request, removals) while the server thread accepts and closes. Sends never
// block and never raise SIGPIPE; a screen whose connection broke is closed when its
// next read ends or fails. Each screen's stream is reassembled, so a frame split
// across reads is kept (up to one frame's worth of bytes).
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include <cjson/cJSON.h>

#include "screens/ScreenDiscoveryText.hpp"
#include "zcb/ZcbTypes.hpp"

constexpr uint16_t kScreenTcpPort         = 9103;
constexpr uint16_t kScreenDiscoveryPort   = 10000;
constexpr int      kScreenClientsMax      = 8;
constexpr size_t   kScreenReadBytes       = 1024;
constexpr int      kScreenListenBacklog   = 5;
constexpr uint32_t kScreenSocketRetryMs   = 2000; // after a socket could not be created
constexpr uint32_t kScreenSetupRetryMs    = 1000; // after any other set-up failure

// Where the link listens. Tests give port 0 (an ephemeral port, read back below) and
// the loopback address.
struct ScreenLinkPorts
{
    uint16_t tcp_port  = kScreenTcpPort;
    uint16_t udp_port  = kScreenDiscoveryPort;
    uint32_t bind_ipv4 = 0; // host byte order; 0: every address
};
// Takes effect the next time a socket is opened (at start).
void            kTM_ScreenSetPorts(const ScreenLinkPorts &ports);
ScreenLinkPorts kTM_ScreenPorts();
// The ports actually bound (0 while not listening).
uint16_t kTM_ScreenTcpBound();
uint16_t kTM_ScreenUdpBound();

// What the link needs from the rest of the gateway. The defaults are the device
// manager, the joining procedure, the attribute update and the gateway identity; a
// test replaces them.
struct ScreenDeviceInfo
{
    uint16_t short_addr = 0;
    char     strPtype[32] = {};
};
struct ScreenLinkHooks
{
    int32_t (*find_device)(uint64_t ieee_addr, ScreenDeviceInfo *out); // 0 or -900
    int32_t (*is_joining)();                                           // 1 while a window is open
    int32_t (*virtual_join)(uint16_t short_addr, uint64_t ieee_addr);
    int32_t (*virtual_joined)(uint64_t ieee_addr, uint16_t version, uint32_t product_id, const cJSON *prop);
    int32_t (*attr_update)(const AttrBatch &batch);
    int32_t (*snapshot)(uint64_t ieee_addr, uint8_t endpoint);
    std::string (*mac_text)(); // 12 hex digits of the link MAC
    std::string (*ip_text)();  // the link IPv4 address text
};
ScreenLinkHooks kTM_ScreenDefaultHooks();
void            kTM_ScreenSetHooks(const ScreenLinkHooks &hooks);

// Starts both workers and connects the virtual device model to the screens. 0, or -909
// when a worker cannot be started (both are attempted).
int32_t KTM_VirtualDeviceInit();
// Stops both workers, closes every socket and disconnects the model. 0, or -909 when a
// worker did not stop.
int32_t KTM_VirtualDeviceDeinit();

// The joining procedure asks a screen for its identity (0x000B to every screen).
void kTM_VirtualIdentityRequest(uint64_t ieee_addr);
// The CCU removed a virtual device: 0x010D to every screen. 0, or -901 when no screen
// is connected.
int32_t kTM_VirtualRemove(uint16_t short_addr);
// Sends encoded frame bytes to every connected screen in slot order; the number of
// screens that took all of it.
int32_t kTM_ScreenSendAll(std::span<const uint8_t> frame);

// One pass of each worker and when it wants the next one; driven tests call them.
void     kTM_ScreenServerTick();
uint64_t kTM_ScreenServerNextDue();
void     kTM_ScreenDiscoveryTick();
uint64_t kTM_ScreenDiscoveryNextDue();
// Blocks up to timeout_ms until a socket of the server (or of discovery) is readable.
void kTM_ScreenServerWait(int timeout_ms);
void kTM_ScreenDiscoveryWait(int timeout_ms);

// Introspection for tests.
int32_t kTM_ScreenClientCount();
bool    kTM_ScreenServerRunning();
bool    kTM_ScreenDiscoveryRunning();
struct ScreenLinkCounts
{
    uint64_t frames       = 0; // frames with a good checksum
    uint64_t refused      = 0; // frames dropped: too short, unknown or non-virtual device
    uint64_t bad_crc      = 0;
    uint64_t turned_away  = 0; // connections closed because the table was full
    uint64_t read_errors  = 0;
};
ScreenLinkCounts kTM_ScreenCounts();
// Back to the fresh state (sockets closed, counts cleared, default ports and hooks).
void kTM_ScreenReset();
