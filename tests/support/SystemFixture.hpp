// The system under test on driven time: every module back to its fresh state, top
// down, before and after each test; the message driver talking to the simulated
// coprocessor in process, with no pseudo-terminal and no thread.
//
//   class MyTest : public SystemFixture { ... };
//   TEST_F(MyTest, X) { ASSERT_EQ(0, StartDriver(Consume)); ... kWorker_RunUntil(...); }
//
// Each new module adds one line to kTest_ResetSystem.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ZcbSim.hpp"
#include "zcb/MsgDriver.hpp"

// Where LAN-mode CCU searches go in tests: a loopback port nobody answers on.
constexpr uint16_t kTestSearchPort = 45557;

// Returns every module to its fresh state, top down, and the clock to driven time at
// its start instant.
void kTest_ResetSystem();

// Starts `sim` in process and the message driver on it (its four workers registered
// with the pump), with `consumer` as the driver's consumer when given. The driver's
// result (0 when the port opened).
int32_t kTest_StartDrivenLink(zcbsim::ZcbSim &sim, ZcbConsumerFn consumer = nullptr);

class SystemFixture : public ::testing::Test
{
protected:
    // Driven clock, every module fresh, the start-up wiring installed.
    void SetUp() override;
    // Every module fresh again, the simulator stopped, the real clock back.
    void TearDown() override;

    // kTest_StartDrivenLink with this fixture's simulator.
    int32_t StartDriver(ZcbConsumerFn consumer = nullptr) { return kTest_StartDrivenLink(sim_, consumer); }

    zcbsim::ZcbSim sim_;
};

// The system with the driver on the simulator and its unsolicited frames collected:
// for tests that speak to simulated devices frame by frame.
class SimFramesFixture : public SystemFixture
{
protected:
    // The driver started, collecting every unsolicited frame.
    void SetUp() override;

    // Sends a request with these fields (spaces dropped) and waits for its answer: the
    // answer's fields, or "" when none came.
    std::string Ask(uint32_t id, std::string fields);
    // The unsolicited frames that came within `ms`, shown as "tag{fields}", and forgotten.
    std::vector<std::string> Frames(uint64_t ms = 100);
    // "tag{fields}" of a received frame, without its sequence number and CRC.
    static std::string Shown(const ZcbIncomingMsg &msg);
};

