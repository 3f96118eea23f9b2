// A product end to end: z3gwd, the zcb-sim program (the test's devices waiting to join)
// and ccu-console as the CCU, each a process of its own in a fresh directory, on the
// real clock with generous bounds. A test names its simulated devices and any extra
// arguments for zcb-sim or z3gwd; its own steps stay in its file.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

#include <cjson/cJSON.h>

#include "support/Processes.hpp"

#ifndef Z3GWD_PATH
#error "Z3GWD_PATH must name the daemon binary"
#endif
#ifndef ZCB_SIM_PATH
#error "ZCB_SIM_PATH must name the zcb-sim binary"
#endif
#ifndef CCU_CONSOLE_PATH
#error "CCU_CONSOLE_PATH must name the ccu-console binary"
#endif
#ifndef DEVICE_DEF_PATH
#error "DEVICE_DEF_PATH must name the sample device definition file"
#endif

namespace processes {

constexpr const char *kGatewayCode = "00124B0001C0FFEE"; // zcb-sim's coordinator

// One device zcb-sim keeps waiting to join: its family ("plug", "colorlight", ...) and
// its IEEE address.
struct SimDevice
{
    std::string family;
    std::string ieee;
};

class ProductProcessTest : public ::testing::Test
{
protected:
    explicit ProductProcessTest(std::vector<SimDevice> devices, std::vector<std::string> sim_extra = {},
                                std::vector<std::string> gateway_extra = {})
        : devices_(std::move(devices)), sim_extra_(std::move(sim_extra)), gateway_extra_(std::move(gateway_extra))
    {
    }

    void SetUp() override
    {
        std::vector<std::string> sim_args = {ZCB_SIM_PATH, "--link", tty_, "-v"};
        for (const SimDevice &d : devices_)
        {
            sim_args.push_back("-J");
            sim_args.push_back(d.family + "@" + d.ieee);
        }
        sim_args.insert(sim_args.end(), sim_extra_.begin(), sim_extra_.end());
        sim_ = std::make_unique<Process>(sim_args, sim_out_, true);
        ASSERT_TRUE(WaitFor([&] { return access(tty_.c_str(), F_OK) == 0; })) << ReadFile(sim_out_);
        ccu_ = StartConsole(CCU_CONSOLE_PATH, dir_, log_, {"--gateway", kGatewayCode});
        ASSERT_TRUE(ccu_) << ReadFile(dir_.File("ccu-console.out"));
        StartGateway();
    }

    // Also a restart: the same directory, so the same database and configuration.
    // -l 3: every statement, each frame the gateway writes among them.
    void StartGateway()
    {
        std::vector<std::string> args = {Z3GWD_PATH,       "--uart-port",        tty_,
                                         "--db",           db_, "--device-def",
                                         DEVICE_DEF_PATH,  "--gateway-config",   dir_.File("zv_gw_cfg.json"),
                                         "--thingmodel-path", dir_.File("tsl"), "-r",
                                         "0",              "-l",                 "3"};
        args.insert(args.end(), gateway_extra_.begin(), gateway_extra_.end());
        gateway_ = std::make_unique<Process>(args, gw_out_);
    }

    // What the processes said, for a failure's message.
    std::string Outputs()
    {
        return "---- z3gwd ----\n" + Tail(gw_out_) + "\n---- zcb-sim ----\n" + Tail(sim_out_) +
               "\n---- ccu-console ----\n" + Tail(dir_.File("ccu-console.out"));
    }

    // A console command that sends one request, and the reply to it.
    Reply Request(const std::string &command, std::chrono::milliseconds bound = std::chrono::seconds(10))
    {
        return processes::Request(*ccu_, log_, command, bound);
    }

    static bool ParamIs(const cJSON *envelope, const char *key, const char *value)
    {
        const cJSON *item = cJSON_GetObjectItem(Params(envelope), key);
        return cJSON_IsString(item) && strcmp(item->valuestring, value) == 0;
    }

    // A post of the device whose params carry `property` as the number `value`.
    static std::function<bool(const cJSON *)> PostOf(const char *device, const char *property, double value)
    {
        return [=](const cJSON *e) {
            const cJSON *item = cJSON_GetObjectItem(Params(e), property);
            return Text(e, "payload", "method") == "thing.event.property.post" &&
                   Text(e, "info", "deviceCode") == device && cJSON_IsNumber(item) && item->valuedouble == value;
        };
    }

    // Whether zcb-sim's output holds `text` at least `times` times within 5 s.
    bool SimSaid(const std::string &text, size_t times = 1)
    {
        return WaitFor(
            [&] {
                const std::string out = ReadFile(sim_out_);
                size_t            n   = 0;
                for (size_t at = out.find(text); at != std::string::npos; at = out.find(text, at + 1))
                    ++n;
                return n >= times;
            },
            std::chrono::seconds(5));
    }

    TempDir                  dir_;
    std::string              tty_     = dir_.File("ttyZCB");
    std::string              sim_out_ = dir_.File("zcb-sim.out");
    std::string              gw_out_  = dir_.File("z3gwd.out");
    std::string              log_     = dir_.File("ccu.jsonl");
    std::string              db_      = dir_.File("zv_z3gw.db"); // a test may place it elsewhere before SetUp
    std::unique_ptr<Process> sim_, ccu_, gateway_;

private:
    std::vector<SimDevice>   devices_;
    std::vector<std::string> sim_extra_, gateway_extra_;
};

} // namespace processes
