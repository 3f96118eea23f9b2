// The simulated coordinator: its network identity and the requests that manage the
// network (local information, forming and leaving a network, permit joining).
#pragma once

#include <cjson/cJSON.h>

namespace zcbsim {

struct SimConfig;
class ZcbSim;

// Reads the "coordinator" object into `out`; members left out keep their values. False
// when a member has the wrong kind.
bool ReadCoordinator(const cJSON *json, SimConfig &out);
// Installs the coordinator's request handlers.
void InstallCoordinator(ZcbSim &sim);

} // namespace zcbsim
