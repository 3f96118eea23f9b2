// Simulated coordinator coprocessor.
//
// Split by role:
//   SimLink         the link: transport (pseudo-terminal or in process), link
//                   acknowledgements, answers with their switches, the record of what
//                   the gateway wrote;
//   SimCoordinator  the coordinator: network identity and the network requests;
//   SimDevices      the devices behind it, families registered by product type, one
//                   file each (families/), built from the kit (SimCommands, SimPrivate,
//                   SimHeld, SimZcl); what every device does (SimDeviceRequests);
//   SimControl      the text commands of the zcb-sim program (join, leave, ...);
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
#include <string_view>
#include <vector>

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

    // ---- the serial device coming and going (pseudo-terminal only) ----
    // The path kept as a symlink to the current slave (the program's --link); Plug
    // points it at each new pseudo-terminal, Unplug removes it.
    void SetPortLink(std::string path);
    // The device vanishes: the worker stops, the pseudo-terminal closes (the gateway's
    // end hangs up), what was due to be written is dropped and the link path removed.
    // 0; -900 already unplugged or not on a pseudo-terminal.
    int32_t Unplug();
    // The device comes back: a fresh pseudo-terminal, the link path pointed at it (by
    // an atomic rename, so a reopen never finds half a link), the worker started again.
    // 0; -902 plugged; -101 no pty or the link cannot be made; -909 no worker.
    int32_t Plug();
    bool    Plugged() const;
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

    // ---- devices ----
    // A fresh device of the family (the configuration's profile of it, else the
    // family's own), addresses 0. False for an unknown product type.
    bool MakeDevice(std::string_view product_type, SimDevice &out) const;
    // Joins the device, only while the coprocessor is open for joining (after
    // "<zvsper-dPermitJoinOnReq>"): an IEEE address left 0 is drawn, and so is a short
    // address left 0 or held by another device; a device with the same IEEE address is
    // replaced. Then the join frames go out (SimDeviceRequests.hpp). `joined` receives
    // the device as it joined. 0; -904 not open for joining; -201 unknown family.
    int32_t JoinDevice(SimDevice device, SimDevice *joined = nullptr);
    int32_t JoinFamily(std::string_view product_type, uint64_t ieee = 0, uint16_t short_addr = 0,
                       SimDevice *joined = nullptr);
    // The device joins (as JoinDevice) right after the coprocessor is next opened for
    // joining, after the answer to that request. -201 unknown family.
    int32_t JoinWhenOpened(SimDevice device);
    // Joins the devices waiting for the coprocessor to open (the coordinator calls it
    // when it opened); the number that joined.
    size_t JoinWaiting();
    // The device announces itself again with a new short address (0: drawn). 0; -900.
    int32_t Reannounce(uint64_t ieee, uint16_t new_short = 0, uint16_t *taken = nullptr);
    // The device leaves the network on its own: the leave notification, and it is
    // forgotten. 0; -900.
    int32_t LeaveNetwork(uint64_t ieee);
    // Copies of devices (with what they hold: bindings, groups, scenes).
    bool                   FindDevice(uint16_t short_addr, SimDevice &out) const;
    bool                   FindDeviceByIeee(uint64_t ieee, SimDevice &out) const;
    std::vector<SimDevice> Devices() const;
    // Changes a device under the simulator's lock; false when there is none.
    bool UpdateDevice(uint64_t ieee, const std::function<void(SimDevice &device)> &change);
    bool RemoveDevice(uint64_t ieee);
    // How the device answers one request kind (SimAnswerRule); false when no device.
    bool SetDeviceRule(uint64_t ieee, uint32_t request_id, const SimAnswerRule &rule);
    // The device's next ZCL transaction number.
    uint8_t NextZclSeq(uint64_t ieee);

    // Replaces or adds the handler of a request identifier (nullptr: acknowledge only).
    void SetHandler(uint32_t request_id, RequestHandler handler);

    // Worker steps run since the start (tests check that an idle simulator blocks).
    uint64_t Steps() const { return worker_.Ticks(); }

private:
    void     Step();
    uint64_t NextDue() const;
    // Addresses nobody in the network holds (the simulator's lock held).
    uint64_t DrawIeeeLocked() const;
    uint16_t DrawShortLocked(uint64_t for_ieee) const;
    int32_t  StartWorker(bool pty);

    mutable std::mutex                 mutex_;
    std::string                        port_link_;
    bool                               unplugged_ = false; // by Unplug, until Plug
    SimConfig                          config_;
    std::map<uint32_t, RequestHandler> handlers_;
    WorkerRunner                       worker_;
};

} // namespace zcbsim
