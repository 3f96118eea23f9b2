// Service station start-up: brings up every module of the daemon in a fixed order and
// keeps the settings that the rest of the system reads afterwards.
//
// No module failure stops start-up: each step logs its own failure and the next step
// runs, so the daemon keeps working with whatever came up. Only the virtual device
// link's result and the station's own threads decide the start-up result.
#pragma once

#include <cstdint>
#include <span>

#include "runtime/CommonUtils.hpp"
#include "identity/GatewayIdentity.hpp"
#include "station/GatewayOptions.hpp"

constexpr int32_t kStartUpStepCount = 17;

// Settings written during start-up and read afterwards. The gateway's identity (name,
// interface, deviceCode, version text, CCU binding) lives in GatewayIdentity, whose
// fields change after start-up and are shared under its lock.
struct StationState
{
    GatewayOptions options;            // the copy every module reads, defaults re-applied
    int32_t        station_mode;       // 0..4
    int32_t        log_level_argument; // the -l value as given
    int32_t        debug_enable;
    int32_t        startup_result;
    int32_t        step_results[kStartUpStepCount]; // what each step returned, for diagnosis
};

// The station state; read-only for everyone but start-up and the state's owners.
const StationState &kZ3GWSS_State();
// Returns the state to its fresh, pre-start-up contents (tests start clean with it).
void kZ3GWSS_ResetState();

// One step of the start-up sequence.
struct StartUpStep
{
    const char *name;
    int32_t (*run)(StationState &state);
};
// The seventeen steps in the order start-up runs them.
std::span<const StartUpStep> kZ3GWSS_StartUpSteps();

// Reads the product catalogue once to tell a person at start that it is missing or
// unreadable (one level 9 line naming the file and why): 0, -101 when the file cannot
// be opened, -302 when it is not JSON with a "devices" list.
int32_t kZ3GWSS_CheckProductCatalogue(const char *path);

// Runs the start-up sequence with the parsed command line. Returns 0, the virtual
// device link's start-up result, or -909 when a station thread cannot be created.
int32_t kZ3GWSS_StartUp(const GatewayOptions &options, int32_t station_mode, int32_t log_level_argument);

// The orderly stop, on the main thread after a stop signal: stops every worker, each
// within its runner's bound, from the CCU side down to the coprocessor (so a request
// still in hand can get its answer), closing the CCU and debug channels and the serial
// port, then closes the database once its open transaction, if any, has finished. Safe
// after a partial start-up and when called twice. 0, or -909 when a worker did not end
// within its bound (it is then left running and the database is closed all the same).
int32_t kZ3GWSS_Shutdown();

