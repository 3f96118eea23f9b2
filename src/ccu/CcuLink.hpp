// The CCU link: which CCU the gateway reports to, and the two nanomsg channels to it.
//
// Co-located mode binds to the CCU on this host ("CCU_000000000000" at 127.0.0.1) for
// good. LAN mode searches by UDP broadcast every 2 s while unbound and binds to the
// first CCU whose reply is usable and whose push channel connects; a send that finds no
// channel drops a LAN binding, which makes the search start again.
//
// Two workers:
//   kZ3CCUS_GatewayDiscoveryConsole      the search and its replies (10 ms pace)
//   kZ3CCUS_GatewayCommunicationConsole  receives the CCU's messages for the intake
// Both block while they have nothing to do: discovery on its UDP socket until the next
// search, the receive worker on the subscribe socket's readiness. The receive worker
// survives receive errors (it reopens its socket), and moves its subscription to the
// gateway's deviceCode when the coordinator becomes known after start-up.
#pragma once

#include <cstdint>
#include <string>

constexpr uint16_t kCcuUpstreamPort        = 35567;
constexpr uint16_t kCcuDownstreamPort      = 35568;
constexpr uint16_t kCcuDiscoveryListenPort = 25555;
constexpr uint16_t kCcuDiscoverySearchPort = 25556;
constexpr uint32_t kCcuSearchPeriodMs      = 2000;
constexpr const char *kCcuSearchBroadcastIp = "255.255.255.255";
constexpr uint32_t kCcuSocketRetryMs       = 2000;
// How long a newly found CCU's push channel may take to connect before the gateway
// announces itself; without a connection the announcement would be lost.
constexpr uint32_t kCcuConnectWaitMs       = 3000;

// CCU link start. Co-located: binds to the co-located CCU. Opens both channels when the
// binding has an id and an address, starts both workers, and in co-located mode posts
// the gateway's topology announcement 1000 ms later. 0, or -909 when a worker cannot
// be started (both are attempted).
int32_t kZ3CCUS_Init(bool co_located);
// Stops both workers and closes both channels and the discovery socket; the binding
// (kept in the gateway identity) is left as it is. 0, or -909 when a worker did not stop.
int32_t kZ3CCUS_Deinit();

// Replace the channel with one to the address: the socket id, or -1 (then none).
// The subscription is "%016llX|" of the gateway's IEEE address.
int kZ3CCUS_OpenUpstream(const char *address);
int kZ3CCUS_OpenDownstream(const char *address);
bool     kZ3CCUS_HasUpstream();
bool     kZ3CCUS_HasDownstream();
uint64_t kZ3CCUS_UpstreamConnections();
// The subscription the downstream channel should hold now.
std::string kZ3CCUS_DownstreamTopic();

// Sends one JSON envelope to the CCU as "%016llX|<json>" without blocking.
//   0; -200 no text; -100 no push channel can be had (outside the co-located binding
//   the binding is then dropped and both channels closed, so that discovery searches
//   again); -3 no message buffer; 152 nanomsg refused the send.
int32_t kZ3CCUS_SendToCcu(const char *json);

// One pass of each worker and when it wants the next one (kClock_NowMs time, or
// kWorkerIdle); the workers run them, driven-time tests call them through the pump.
void     kZ3CCUS_DiscoveryTick();
uint64_t kZ3CCUS_DiscoveryNextDue();
void     kZ3CCUS_CommunicationTick();
uint64_t kZ3CCUS_CommunicationNextDue();
bool     kZ3CCUS_DiscoveryRunning();
bool     kZ3CCUS_CommunicationRunning();
// Ends an idle wait of the worker (after the binding or the channels changed).
void kZ3CCUS_WakeDiscovery();
void kZ3CCUS_WakeCommunication();

// Where searches go: 255.255.255.255:25556 unless a test sends them to loopback. The
// setting outlives kZ3CCUS_Deinit; a null ip restores the broadcast destination.
void kZ3CCUS_SetSearchDestination(const char *ip, uint16_t port);
// Discovery introspection: the listening socket is open; searches sent since start.
bool     kZ3CCUS_DiscoveryListening();
uint64_t kZ3CCUS_SearchesSent();
