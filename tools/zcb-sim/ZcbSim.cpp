// Simulated coordinator coprocessor: see ZcbSim.hpp.
#include "ZcbSim.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>

#include "SimCoordinator.hpp"
#include "SimDeviceRequests.hpp"
#include "runtime/Clock.hpp"

namespace zcbsim {

// Delegates to the configuring constructor with a default SimConfig, so both constructors install
// the same handlers and hook.
ZcbSim::ZcbSim()
    : ZcbSim(SimConfig{})
{
}

ZcbSim::ZcbSim(SimConfig config)
    : config_(std::move(config))
{
    // Each install registers request handlers in handlers_ through SetHandler; a handler
    // registered later for the same request identifier replaces the earlier one.
    InstallCoordinator(*this);
    InstallDeviceRequests(*this);
    // Anything scheduled for output wakes the worker, so a frame queued from another thread does
    // not wait out the idle sleep.
    SetScheduledHook([this] { worker_.Wake(); });
}

ZcbSim::~ZcbSim()
{
    // The hook captures this and is cleared before the worker stops, so nothing scheduled during
    // teardown calls into worker_.
    SetScheduledHook(nullptr);
    Stop();
}

// Builds the worker's plan: a step at most every millisecond, with NextDue telling the runner when
// the next step is needed. Any failure of worker_.Start is reported as -909.
int32_t ZcbSim::StartWorker(bool pty)
{
    WorkerPlan plan;
    plan.name     = "zcb-sim";
    plan.tick_ms  = 1;
    plan.tick     = [this] { Step(); };
    plan.next_due = [this] { return NextDue(); };
    if (pty)
    {
        // On a pseudo-terminal the idle wait also polls the master, so bytes the gateway writes
        // end the wait as surely as a wake does.
        const int master = PtyFd();
        plan.idle_wait   = [master](int wake_fd, int timeout_ms) {
            struct pollfd fds[2] = {{master, POLLIN, 0}, {wake_fd, POLLIN, 0}};
            (void)poll(fds, 2, timeout_ms); // any outcome ends the wait; next_due decides
        };
    }
    return worker_.Start(std::move(plan)) == 0 ? 0 : -909;
}

int32_t ZcbSim::Start()
{
    if (worker_.Running())
        return -902;
    if (OpenPty() != 0)
        return -101;
    int32_t rc = StartWorker(true);
    // A worker that cannot start leaves no open pseudo-terminal behind.
    if (rc != 0)
        CloseTransport();
    return rc;
}

int32_t ZcbSim::StartInProcess()
{
    if (worker_.Running())
        return -902;
    // In process there is no descriptor to poll, so data handed over by the adapter wakes the
    // worker through this callback instead.
    OpenInProcess(kInProcessPort, [this] { worker_.Wake(); });
    int32_t rc = StartWorker(false);
    if (rc != 0)
        CloseTransport();
    return rc;
}

void ZcbSim::Stop()
{
    (void)worker_.Stop(); // a step never blocks for long; the bound is the runner's
    CloseTransport();
}

bool ZcbSim::Running() const { return worker_.Running(); }

void ZcbSim::SetPortLink(std::string path)
{
    std::lock_guard<std::mutex> lock(mutex_);
    port_link_ = std::move(path);
}

// The flag is set and the link path copied under the lock; the unlink and Stop run outside it.
// PtyFd() < 0 covers both an in-process simulator and one already stopped.
int32_t ZcbSim::Unplug()
{
    std::string link;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (unplugged_ || PtyFd() < 0)
            return -900;
        unplugged_ = true;
        link       = port_link_;
    }
    // The link goes first: a gateway reopening on the hang-up must find no device.
    if (!link.empty())
        unlink(link.c_str());
    // Stop closes the transport, which drops whatever output was still due.
    Stop();
    return 0;
}

// Plug is refused with -902 unless Unplug ran before it.
int32_t ZcbSim::Plug()
{
    std::string link;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!unplugged_)
            return -902;
        link = port_link_;
    }
    if (OpenPty() != 0)
        return -101;
    if (!link.empty())
    {
        // The new symlink is made beside the link and renamed over it. For a link "/tmp/zcb",
        // "/tmp/zcb.new" is pointed at the new slave and then renamed to "/tmp/zcb", replacing the
        // old one in one step.
        const std::string fresh = link + ".new";
        // A stale ".new" from an earlier failed attempt would make symlink fail, so it is removed
        // first.
        unlink(fresh.c_str());
        if (symlink(SlavePath().c_str(), fresh.c_str()) != 0 || rename(fresh.c_str(), link.c_str()) != 0)
        {
            unlink(fresh.c_str());
            CloseTransport();
            return -101;
        }
    }
    int32_t rc = StartWorker(true);
    if (rc != 0)
    {
        CloseTransport();
        return rc;
    }
    // unplugged_ is cleared only once every step has succeeded, so a failed Plug can be retried.
    std::lock_guard<std::mutex> lock(mutex_);
    unplugged_ = false;
    return 0;
}

bool ZcbSim::Plugged() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return !unplugged_;
}

// 0 asks for an immediate step while input waits. Otherwise it returns the time of the next queued
// frame, and UINT64_MAX (nothing queued) becomes kWorkerIdle.
uint64_t ZcbSim::NextDue() const
{
    if (InputWaiting())
        return 0;
    uint64_t due = NextOutgoingMs();
    return due == UINT64_MAX ? kWorkerIdle : due;
}

void ZcbSim::Step()
{
    std::string bytes = ReadInput();
    if (!bytes.empty())
    {
        for (const ReceivedFrame &frame : Receive(bytes))
        {
            // Every frame is acknowledged on the link, a bad CRC included; only frames with a
            // valid CRC reach a handler.
            AcknowledgeLink(frame);
            if (!frame.crc_ok)
                continue;
            RequestHandler handler;
            {
                // The handler is copied under the lock and run without it. Handlers call ZcbSim
                // methods that take the non-recursive mutex_, and running them under the lock
                // would deadlock.
                std::lock_guard<std::mutex> lock(mutex_);
                auto                        it = handlers_.find(frame.msg_id);
                if (it != handlers_.end())
                    handler = it->second;
            }
            if (handler)
                handler(*this, frame);
        }
    }
    // Runs after the handlers, so answers they just queued with no delay go out in this same step.
    FlushDue();
}

SimConfig ZcbSim::Config() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return config_;
}

void ZcbSim::SetConfig(SimConfig config)
{
    std::lock_guard<std::mutex> lock(mutex_);
    config_ = std::move(config);
}

// `change` runs under mutex_, so it must not call ZcbSim methods that lock.
void ZcbSim::Update(const std::function<void(SimConfig &config)> &change)
{
    std::lock_guard<std::mutex> lock(mutex_);
    change(config_);
}

void ZcbSim::SetPanId(uint16_t pan_id)
{
    Update([=](SimConfig &c) { c.pan_id = pan_id; });
}

void ZcbSim::SetIeee(uint64_t ieee)
{
    Update([=](SimConfig &c) { c.ieee = ieee; });
}

void ZcbSim::SetChannel(uint8_t channel)
{
    Update([=](SimConfig &c) { c.channel = channel; });
}

void ZcbSim::SetPower(int8_t power)
{
    Update([=](SimConfig &c) { c.power = power; });
}

void ZcbSim::SetFirmware(uint8_t firmware)
{
    Update([=](SimConfig &c) { c.firmware = firmware; });
}

uint16_t ZcbSim::PanId() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return config_.pan_id;
}

bool ZcbSim::PermitJoin() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return config_.permit_join;
}

void ZcbSim::AddDevice(SimDevice device)
{
    std::lock_guard<std::mutex> lock(mutex_);
    config_.devices.push_back(std::move(device));
}

// Returns a copy of the first device with that short address; later changes to it do not reach the
// simulator.
bool ZcbSim::FindDevice(uint16_t short_addr, SimDevice &out) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    for (const SimDevice &device : config_.devices)
    {
        if (device.short_addr == short_addr)
        {
            out = device;
            return true;
        }
    }
    return false;
}

bool ZcbSim::FindDeviceByIeee(uint64_t ieee, SimDevice &out) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    for (const SimDevice &device : config_.devices)
    {
        if (device.ieee == ieee)
        {
            out = device;
            return true;
        }
    }
    return false;
}

std::vector<SimDevice> ZcbSim::Devices() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return config_.devices;
}

// Changes only the first device with that IEEE address.
bool ZcbSim::UpdateDevice(uint64_t ieee, const std::function<void(SimDevice &device)> &change)
{
    std::lock_guard<std::mutex> lock(mutex_);
    for (SimDevice &device : config_.devices)
    {
        if (device.ieee == ieee)
        {
            change(device);
            return true;
        }
    }
    return false;
}

bool ZcbSim::RemoveDevice(uint64_t ieee)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Removes every device with that IEEE address; true when at least one was removed.
    return std::erase_if(config_.devices, [ieee](const SimDevice &d) { return d.ieee == ieee; }) > 0;
}

bool ZcbSim::SetDeviceRule(uint64_t ieee, uint32_t request_id, const SimAnswerRule &rule)
{
    return UpdateDevice(ieee, [&](SimDevice &device) { device.rules[request_id] = rule; });
}

uint8_t ZcbSim::NextZclSeq(uint64_t ieee)
{
    uint8_t seq = 0;
    // Post-increment returns the current number and advances it, wrapping from 255 to 0. An
    // unknown device yields 0 and nothing changes.
    UpdateDevice(ieee, [&](SimDevice &device) { seq = device.zcl_seq++; });
    return seq;
}

bool ZcbSim::MakeDevice(std::string_view product_type, SimDevice &out) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return zcbsim::MakeDevice(config_, product_type, out);
}

uint64_t ZcbSim::DrawIeeeLocked() const
{
    // Addresses under an organisation prefix, as radio modules carry them.
    for (;;)
    {
        // Random bits are placed under the fixed 0x00158D prefix. The draw repeats until the
        // address matches neither the coordinator nor any device.
        uint64_t ieee = 0x00158D0000000000ULL | static_cast<uint64_t>(kClock_Random(1u << 24)) << 8 |
                        kClock_Random(256);
        bool taken = ieee == config_.ieee;
        for (const SimDevice &device : config_.devices)
            taken = taken || device.ieee == ieee;
        if (!taken)
            return ieee;
    }
}

uint16_t ZcbSim::DrawShortLocked(uint64_t for_ieee) const
{
    for (;;)
    {
        // 0x0000 is the coordinator, 0xFFF8 and above are broadcast addresses.
        uint16_t short_addr = static_cast<uint16_t>(1 + kClock_Random(0xFFF7));
        bool     taken      = false;
        for (const SimDevice &device : config_.devices)
            taken = taken || (device.short_addr == short_addr && device.ieee != for_ieee);
        if (!taken)
            return short_addr;
    }
}

int32_t ZcbSim::JoinDevice(SimDevice device, SimDevice *joined)
{
    // The family is checked before the lock is taken, so an unknown family gives -201 even while
    // joining is closed.
    if (FindFamily(device.product_type) == nullptr)
        return -201;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!config_.permit_join)
            return -904;
        // 0 and all ones are the two values treated as an IEEE address to draw.
        if (device.ieee == 0 || device.ieee == ~0ULL)
            device.ieee = DrawIeeeLocked();
        bool short_taken = device.short_addr == 0 || device.short_addr >= 0xFFF8;
        for (const SimDevice &other : config_.devices)
            short_taken = short_taken || (other.short_addr == device.short_addr && other.ieee != device.ieee);
        if (short_taken)
            device.short_addr = DrawShortLocked(device.ieee);
        // Erasing the old entry and appending the new one replaces a device with the same IEEE
        // address and moves it to the end of the list.
        std::erase_if(config_.devices, [&](const SimDevice &d) { return d.ieee == device.ieee; });
        config_.devices.push_back(device);
    }
    if (joined != nullptr)
        *joined = device;
    // Sent after the lock is released, since the join frames are built through ZcbSim calls that
    // lock.
    SendJoinSequence(*this, device);
    return 0;
}

int32_t ZcbSim::JoinFamily(std::string_view product_type, uint64_t ieee, uint16_t short_addr, SimDevice *joined)
{
    SimDevice device;
    if (!MakeDevice(product_type, device))
        return -201;
    device.ieee       = ieee;
    device.short_addr = short_addr;
    return JoinDevice(std::move(device), joined);
}

int32_t ZcbSim::JoinWhenOpened(SimDevice device)
{
    if (FindFamily(device.product_type) == nullptr)
        return -201;
    std::lock_guard<std::mutex> lock(mutex_);
    config_.join_on_permit.push_back(std::move(device));
    return 0;
}

size_t ZcbSim::JoinWaiting()
{
    std::vector<SimDevice> waiting;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The queue is swapped out under the lock so that JoinDevice, which locks, runs unlocked.
        // A device that fails to join, for example when joining has closed again, is dropped
        // rather than queued again.
        waiting.swap(config_.join_on_permit);
    }
    size_t joined = 0;
    for (SimDevice &device : waiting)
        joined += JoinDevice(std::move(device)) == 0 ? 1 : 0;
    return joined;
}

int32_t ZcbSim::Reannounce(uint64_t ieee, uint16_t new_short, uint16_t *taken)
{
    SimDevice device;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        SimDevice                  *found = nullptr;
        // No break, so `found` is the last device with that IEEE address.
        for (SimDevice &d : config_.devices)
        {
            if (d.ieee == ieee)
                found = &d;
        }
        if (found == nullptr)
            return -900;
        // The clash rule is the same as JoinDevice's: 0, a broadcast address or another device's
        // address makes a fresh address be drawn.
        bool clash = new_short == 0 || new_short >= 0xFFF8;
        for (const SimDevice &other : config_.devices)
            clash = clash || (other.short_addr == new_short && other.ieee != ieee);
        found->short_addr = clash ? DrawShortLocked(ieee) : new_short;
        device            = *found;
    }
    if (taken != nullptr)
        *taken = device.short_addr;
    SendAnnounce(*this, device);
    return 0;
}

int32_t ZcbSim::LeaveNetwork(uint64_t ieee)
{
    SimDevice device;
    // The copy is taken before removal so the leave notification still carries the device's
    // addresses.
    if (!FindDeviceByIeee(ieee, device))
        return -900;
    RemoveDevice(ieee);
    SendLeaveNotify(*this, device);
    return 0;
}

void ZcbSim::SetHandler(uint32_t request_id, RequestHandler handler)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // An empty handler removes the entry; Step then only acknowledges frames with that request
    // identifier.
    if (handler)
        handlers_[request_id] = std::move(handler);
    else
        handlers_.erase(request_id);
}

} // namespace zcbsim
