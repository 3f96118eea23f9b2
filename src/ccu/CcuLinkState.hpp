// The CCU link's state, shared by its two source files (channels and receive worker in
// CcuLink.cpp, discovery in CcuDiscovery.cpp). Not for other modules.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "ccu/CcuLink.hpp"
#include "ccu/ChannelReceiver.hpp"
#include "ccu/EnvelopeChannel.hpp"
#include "runtime/Log.hpp"
#include "ccu/DiscoveryText.hpp"
#include "runtime/UdpListener.hpp"
#include "runtime/Worker.hpp"

constexpr EnvelopeChannelConfig kCcuChannelConfig{"CCU", kCcuUpstreamPort, kCcuDownstreamPort, true, 3};

struct CcuDiscoveryState
{
    UdpListener listener{{"discovery", kCcuDiscoveryListenPort, kCcuSocketRetryMs, kDiscoveryMaxDatagram, 16}};
    uint64_t    last_tick   = 0; // polls are paced from here (a due time must not move with "now")
    uint64_t    last_search = 0;

    // A CCU found by a reply: its own channels, opened beside the live ones and adopted
    // only once its push channel connects (discovery worker's thread only). One at a
    // time: replies meanwhile are not acted on.
    EnvelopeChannel candidate{kCcuChannelConfig};
    bool        pending = false;
    std::string pending_id;
    std::string pending_address;
    int32_t     pending_port     = 0;
    uint64_t    pending_deadline = 0;

    // Co-located start could not schedule the announcement (coordinator not known yet).
    std::atomic<bool> announce_owed{false};

    std::string           search_ip   = kCcuSearchBroadcastIp; // kept over a deinit
    uint16_t              search_port = kCcuDiscoverySearchPort;
    std::atomic<uint64_t> searches{0};
    LogFloodGate          unconnected_gate; // candidates that never connected
};

// The CCU as the receive side sees it (CcuLink.cpp).
extern const ChannelPeer kCcuChannelPeer;

struct CcuLinkState
{
    EnvelopeChannel   channel{kCcuChannelConfig};
    WorkerRunner      discovery_worker;
    WorkerRunner      receive_worker;
    CcuDiscoveryState discovery;
    ChannelReceiver   receiver{channel, kCcuChannelPeer};
};

CcuLinkState &kCcuLinkState();

// Worker plans (CcuDiscovery.cpp / CcuLink.cpp).
WorkerPlan kCcuDiscoveryWorkerPlan();
WorkerPlan kCcuReceiveWorkerPlan();
// Closes the discovery socket and the candidate's channels and forgets the counters.
void kCcuDiscoveryReset();
