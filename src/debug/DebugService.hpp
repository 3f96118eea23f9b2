// The debug service's transport: how a maintenance tool on the LAN (the debugger) finds
// the gateway, attaches to it and stays attached.
//
//   debugger                                   gateway
//   UDP search ------------------------------> 26665 (search texts: DebugSearch.hpp)
//   26666 <----------------------------------- UDP reply, to the searcher's address
//   PULL bound at <ip>:36665 <---------------- push: every post (as the CCU gets it),
//                                              heartbeats, replies to its requests
//   PUB bound at <ip>:36667 ------------------> subscribe "<gateway deviceCode>|":
//                                              requests, answered on the push channel
//
// A debugger can open the join window, remove devices and send raw coprocessor frames,
// so the search socket listens on 127.0.0.1 only, for a maintenance tool on the board
// itself; the gateway's debug flag ("--debug enable") opens it on every interface. A
// search is answered only when its "ip" is the address it came from: nobody can point
// the gateway's data stream at a third host.
//
// At most one debugger is attached. While attached the gateway posts its property
// snapshot every 11 s (the heartbeat); any message from the debugger clears the count
// of unanswered ones, and at the third period in a row without one the debugger is
// dropped. A search from another address does not displace a debugger that answers:
// only one that has left a heartbeat unanswered for half a period. Every attach and
// detach is logged as a warning with the debugger's address.
//
// Two workers:
//   kZ3DBGS_GatewayDiscoveryConsole      searches and the heartbeat
//   kZ3DBGS_GatewayCommunicationConsole  the debugger's messages to the intake (source 1)
// Both block while they have nothing to do (on the UDP socket until the next heartbeat,
// on the subscribe socket). The debugger's address is guarded by a lock that also
// covers opening and closing its channels; the sockets sit in the shared slots of an
// EnvelopeChannel, so closing one never races a send on it.
#pragma once

#include <cstdint>
#include <string>

constexpr uint16_t kDbgDiscoveryPort     = 26665;
constexpr uint16_t kDbgReplyPort         = 26666;
constexpr uint16_t kDbgUpstreamPort      = 36665;
constexpr uint16_t kDbgDownstreamPort    = 36667;
constexpr uint64_t kDbgHeartbeatPeriodMs = 11000; // 100 passes of about 110 ms
constexpr uint32_t kDbgHeartbeatMisses   = 3;     // the debugger is dropped at this miss
constexpr int32_t  kDbgAnnounceDelayMs   = 300;   // topology announcement after a search
constexpr uint32_t kDbgSocketRetryMs     = 2000;
// A heartbeat left unanswered this long lets a search from another address take over.
constexpr uint64_t kDbgDisplaceAfterMs = kDbgHeartbeatPeriodMs / 2;
// Where the search socket listens without the debug flag.
constexpr const char *kDbgLocalAddress = "127.0.0.1";

// Debug service start: starts both workers (0, or -909 when one cannot be started; both
// are attempted). Nothing is attached until a debugger searches. The search socket's
// address follows the gateway's debug flag (kZ3GWSS_DebugFlag) when it is opened.
int32_t kZ3DBGS_Init();
// Stops both workers, closes the discovery socket and both channels and forgets the
// debugger. 0, or -909 when a worker did not stop.
int32_t kZ3DBGS_Deinit();

// Sends one JSON envelope to the debugger as "<gateway deviceCode>|<json>" without
// blocking. 0 when no debugger is attached or its push channel cannot be opened (nothing
// sent) and after a send; -200 no text; -3 no message buffer; 152 nanomsg refused the
// send (the debugger is not reached).
int32_t kZ3DBGS_SendToDebugger(const char *json);

// Attached: a debugger address is set.
bool        kZ3DBGS_DebuggerAttached();
std::string kZ3DBGS_DebuggerAddress();
// Heartbeat periods without a message from the debugger, and the clock time
// (kClock_NowMs) of the next heartbeat (0 while detached).
uint32_t kZ3DBGS_HeartbeatMisses();
uint64_t kZ3DBGS_NextHeartbeatMs();

// One pass of each worker and when it wants the next one (kClock_NowMs time, or
// kWorkerIdle); the workers run them, driven-time tests call them through the pump.
void     kZ3DBGS_DiscoveryTick();
uint64_t kZ3DBGS_DiscoveryNextDue();
void     kZ3DBGS_CommunicationTick();
uint64_t kZ3DBGS_CommunicationNextDue();
bool     kZ3DBGS_DiscoveryRunning();
bool     kZ3DBGS_CommunicationRunning();

// Introspection for tests: the UDP socket is bound; the channels exist; established
// connections of the push channel (0 while the debugger's end is not reached).
bool     kZ3DBGS_DiscoveryListening();
bool     kZ3DBGS_HasUpstream();
bool     kZ3DBGS_HasDownstream();
uint64_t kZ3DBGS_UpstreamConnections();
