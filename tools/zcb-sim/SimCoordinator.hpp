// The simulated coordinator: its network identity and the requests that manage the
// network (local information, forming and leaving a network, permit joining: the
// devices waiting for the coprocessor to open join right after its answer), and the
// address look-ups it answers for the devices it holds: "<zvsper-dChildRecordReq>"
// (00:mode:short:IEEE for a direct child, 0x81 otherwise) and "<zvsper-dIeeeAddrReq>"
// (00:IEEE, 0x81 for an unknown address). Each can be silenced or refused with the
// link's switches, or per device with its answer rule.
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
