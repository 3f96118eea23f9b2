// The service station's state, shared by its three source files (workers in
// ServiceStation.cpp, requests in StationRequests.cpp, events in StationEvents.cpp).
// Not for other modules.
#pragma once

#include <atomic>
#include <cstdint>

#include "runtime/Log.hpp"
#include "runtime/Worker.hpp"
#include "station/ServiceStation.hpp"

struct StationHooks
{
    std::atomic<StationRequestFn>       add_scene{nullptr};
    std::atomic<StationRequestFn>       delete_scene{nullptr};
    std::atomic<StationRequestFn>       execute_scene{nullptr};
    std::atomic<StationRequestFn>       extend{nullptr};
    std::atomic<StationVirtualRemoveFn> virtual_remove{nullptr};
    std::atomic<StationMulticPushFn>    multic_push{nullptr};
};

// Owned by the module loop's thread (its tick and next_due), set before it starts.
struct StationLoopState
{
    uint64_t report_due = 0; // next periodic report
    uint64_t info_due   = 0; // next interface retry and status line
};

struct StationModuleState
{
    StationHooks          hooks;
    StationLoopState      loop;
    std::atomic<uint64_t> report_due_seen{0}; // a copy of loop.report_due for other threads
    LogFloodGate          refused_requests;   // requests refused for what the network sent
    WorkerRunner          incoming_worker;
    WorkerRunner          loop_worker;
};

StationModuleState &kStationState();
