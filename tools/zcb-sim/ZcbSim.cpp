// Simulated coordinator coprocessor: see ZcbSim.hpp.
#include "ZcbSim.hpp"

#include <poll.h>

#include "SimCoordinator.hpp"
#include "runtime/Clock.hpp"

namespace zcbsim {

ZcbSim::ZcbSim()
    : ZcbSim(SimConfig{})
{
}

ZcbSim::ZcbSim(SimConfig config)
    : config_(std::move(config))
{
    InstallCoordinator(*this);
    SetScheduledHook([this] { worker_.Wake(); });
}

ZcbSim::~ZcbSim()
{
    SetScheduledHook(nullptr);
    Stop();
}

int32_t ZcbSim::StartWorker(bool pty)
{
    WorkerSpec spec;
    spec.name     = "zcb-sim";
    spec.tick_ms  = 1;
    spec.tick     = [this] { Step(); };
    spec.next_due = [this] { return NextDue(); };
    if (pty)
    {
        const int master = PtyFd();
        spec.idle_wait   = [master](int wake_fd, int timeout_ms) {
            struct pollfd fds[2] = {{master, POLLIN, 0}, {wake_fd, POLLIN, 0}};
            (void)poll(fds, 2, timeout_ms); // any outcome ends the wait; next_due decides
        };
    }
    return worker_.Start(std::move(spec)) == 0 ? 0 : -909;
}

int32_t ZcbSim::Start()
{
    if (worker_.Running())
        return -902;
    if (OpenPty() != 0)
        return -101;
    int32_t rc = StartWorker(true);
    if (rc != 0)
        CloseTransport();
    return rc;
}

int32_t ZcbSim::StartInProcess()
{
    if (worker_.Running())
        return -902;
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
            AcknowledgeLink(frame);
            if (!frame.crc_ok)
                continue;
            RequestHandler handler;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                auto                        it = handlers_.find(frame.msg_id);
                if (it != handlers_.end())
                    handler = it->second;
            }
            if (handler)
                handler(*this, frame);
        }
    }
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

void ZcbSim::SetHandler(uint32_t request_id, RequestHandler handler)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (handler)
        handlers_[request_id] = std::move(handler);
    else
        handlers_.erase(request_id);
}

} // namespace zcbsim
