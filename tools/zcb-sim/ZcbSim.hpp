// Simulated coordinator coprocessor.
//
// Split by role:
//   SimLink         the link: transport (pseudo-terminal or in process), link
//                   acknowledgements, answers with their switches, the record of what
//                   the gateway wrote;
//   SimCoordinator  the coordinator: network identity and the network requests;
//   SimDevices      the devices behind it, one table of families keyed by product type,
//                   each with its typed state;
//   SimFrame        its own frame encoder and reader (never the gateway's codec).
// ZcbSim puts them together: one worker (WorkerRunner) reads what the gateway wrote,
// acknowledges and records each frame, runs the handler of its request identifier, and
// writes what is due. Delays are on the daemon's clock, so the same simulator runs
//   - in process, behind the serial adapter's link table: tests on driven time run its
//     steps in their own thread through the worker pump (StartInProcess);
//   - on a pseudo-terminal in real time: the zcb-sim program and the tests of the
//     program and of the serial port (Start).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "SimConfig.hpp"
#include "SimLink.hpp"
#include "runtime/Worker.hpp"

namespace zcbsim {

class ZcbSim;

// Answers one request. `request` has a valid CRC. Handlers run on the simulator's
// worker with no simulator lock held; they read and change state through the ZcbSim
// methods and reply with Answer/SendFrame.
using RequestHandler = std::function<void(ZcbSim &sim, const ReceivedFrame &request)>;

// The name the gateway opens to reach an in-process simulator.
constexpr const char *kInProcessPort = "zcb-sim:in-process";

class ZcbSim : public SimLink
{
public:
    ZcbSim();
    explicit ZcbSim(SimConfig config);
    ~ZcbSim();

    // Opens a new pseudo-terminal and starts the worker. 0; -101 no pty; -909 the
    // worker cannot be started; -902 already running.
    int32_t Start();
    // Plugs the simulator into the gateway's serial adapter as its link under the name
    // kInProcessPort and starts the worker (on driven time: registers it with the pump).
    // 0; -902 already running.
    int32_t StartInProcess();
    // Stops the worker and closes the transport (the pty's slave path disappears; the
    // adapter gets its tty link back). Idempotent.
    void Stop();
    bool Running() const;
    // What the gateway opens: the pty's slave ("/dev/pts/7") or kInProcessPort.
    const std::string &SlavePath() const { return PortPath(); }

    // ---- coordinator and devices ----
    SimConfig Config() const; // a snapshot
    void      SetConfig(SimConfig config);
    // Changes the state under the simulator's lock.
    void      Update(const std::function<void(SimConfig &config)> &change);
    void      SetPanId(uint16_t pan_id);
    void      SetIeee(uint64_t ieee);
    void      SetChannel(uint8_t channel);
    void      SetPower(int8_t power);
    void      SetFirmware(uint8_t firmware);
    uint16_t  PanId() const;
    bool      PermitJoin() const;
    void      AddDevice(SimDevice device);
    // A copy of the device with this short address; false when there is none.
    bool FindDevice(uint16_t short_addr, SimDevice &out) const;

    // Replaces or adds the handler of a request identifier (nullptr: acknowledge only).
    void SetHandler(uint32_t request_id, RequestHandler handler);

    // Worker steps run since the start (tests check that an idle simulator blocks).
    uint64_t Steps() const { return worker_.Ticks(); }

private:
    void     Step();
    uint64_t NextDue() const;
    int32_t  StartWorker(bool pty);

    mutable std::mutex                 mutex_;
    SimConfig                          config_;
    std::map<uint32_t, RequestHandler> handlers_;
    WorkerRunner                       worker_;
};

} // namespace zcbsim
