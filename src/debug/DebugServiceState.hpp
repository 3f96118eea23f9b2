// The debug service's state, shared by its source files (channels, binding and the
// receive worker in DebugTransport.cpp, discovery and heartbeat in DebugDiscovery.cpp).
// Not for other modules.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "ccu/ChannelReceiver.hpp"
#include "ccu/EnvelopeChannel.hpp"
#include "debug/DebugService.hpp"
#include "runtime/Log.hpp"
#include "debug/DebugSearch.hpp"
#include "runtime/UdpListener.hpp"
#include "runtime/Worker.hpp"

// Owned by the discovery worker's thread (its tick and next_due).
struct DbgDiscoveryState
{
    UdpListener       listener{{"debugger", kDbgDiscoveryPort, kDbgSocketRetryMs, kDbgSearchMaxBytes, 16}};
    uint64_t          last_tick = 0;
    LogFloodGate      refused_gate; // searches refused for their ip or a busy gateway
    LogFloodGate      unsent_gate;  // replies the network did not take
};

// The debugger as the receive side sees it (DebugTransport.cpp).
extern const ChannelPeer kDbgChannelPeer;

struct DebugServiceState
{
    EnvelopeChannel channel{{"DBG", kDbgUpstreamPort, kDbgDownstreamPort, false, 9}};

    // The debugger's address (empty: detached). The lock also spans opening and closing
    // the channels for a change of address, so a lazy open by a sender never connects
    // to an address that has just been given up. Never held over a send or a receive.
    std::mutex  binding_mutex;
    std::string address;

    std::atomic<uint32_t> misses{0};        // counted by discovery, cleared by the receiver
    std::atomic<uint64_t> heartbeat_due{0}; // 0 while detached

    WorkerRunner      discovery_worker;
    WorkerRunner      receive_worker;
    DbgDiscoveryState discovery;
    ChannelReceiver   receiver{channel, kDbgChannelPeer};
};

DebugServiceState &kDbgState();

enum class DbgAttach
{
    kAttached, // a new address: channels to it replace any others, heartbeat restarted
    kAlready,  // it was the address already: nothing changed
    kRefused,  // another debugger is attached and not silent: it stays
};
// Attaches to the debugger at `ip`, searched from `searcher`. Another debugger attached
// is displaced only once it has left a heartbeat unanswered for kDbgDisplaceAfterMs.
DbgAttach kDbgAttach(const std::string &ip, const std::string &searcher);
// Drops the debugger (if any) and closes both channels, logging `why`.
void kDbgDetach(const char *why);
// The subscription of the subscribe channel: the gateway deviceCode and "|".
std::string kDbgDownstreamTopic();

WorkerPlan kDbgDiscoveryWorkerPlan();
WorkerPlan kDbgReceiveWorkerPlan();
// Closes the discovery socket and forgets its timers.
void kDbgDiscoveryReset();
