// Slot 2 of a model against the recorder: the service called on a device built with
// kTest_Device, with only what a device command needs beneath it: the message driver on
// driven time and the simulated coprocessor in process, whose twin of the device
// answers as each case says. What the model hands upward is recorded (ModelRecorder),
// and so is what the driver hands upward for a confirmed command ("confirmed
// 2/0006/0000/10=01"); no device manager, no database, no station. ModelSystemTest
// (ModelTestSystem.hpp) is for tests whose subject is the whole road.
//
//   class PlugServiceTest : public ModelServiceTest {};
//   TEST_F(PlugServiceTest, Set)
//   {
//       Place(kTest_Device("outlet", 10201), Twin("plug"));
//       const ServiceCase cases[] = {{kSet, R"({"PowerSwitch": 1})", Confirm(), 0, 1, 200, "{}", {...}, {...}}};
//       RunServiceCases(cases);
//   }
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "SimDevices.hpp"
#include "support/SystemFixture.hpp"
#include "support/ThingModelKit.hpp"

class ModelServiceTest : public SystemFixture
{
public:
    static constexpr const char *kSet = "thing.service.property.set";
    static constexpr const char *kGet = "thing.service.property.get";

    // How the twin answers every request of a case: ZCL commands, attribute reads and
    // writes (a refusal carries `status`), and OOD commands (a refusal is the data
    // [status], the device's own; kOodData answers every OOD command with `ood_data`,
    // its first byte the device's status, and ZCL requests as kConfirm).
    struct DeviceAnswer
    {
        enum Kind : uint8_t
        {
            kConfirm, // as the twin's family does
            kRefuse,
            kSilent, // no answer at all
            kOodData,
        };
        Kind                 kind   = kConfirm;
        uint8_t              status = 0;
        std::vector<uint8_t> ood_data = {};
    };
    static DeviceAnswer Confirm() { return {}; }
    static DeviceAnswer Refuse(uint8_t status) { return {DeviceAnswer::kRefuse, status}; }
    static DeviceAnswer Silent() { return {DeviceAnswer::kSilent}; }
    static DeviceAnswer OodData(std::vector<uint8_t> data) { return {DeviceAnswer::kOodData, 0, std::move(data)}; }

protected:
    // Driven clock, every module fresh, the driver started on the simulator, the
    // recorder installed, CCU replies captured. No start-up wiring.
    void SetUp() override;
    void TearDown() override;

    // A fresh device of a simulated family, changed by `adjust`.
    zcbsim::SimDevice Twin(const char *family, const std::function<void(zcbsim::SimDevice &)> &adjust = nullptr);
    // The device the cases run on (each on a copy of it) and its twin in the simulator
    // (addresses taken from the device; put back as it is here before every case).
    void Place(const LogicDevice &device, zcbsim::SimDevice twin);

    // One service call: the method and params (null: none), how the twin answers, the
    // slot's result, the confirmations the pending reply waits for and the CCU reply's
    // code once it is pushed (0: no reply pushed, the case waits for none), replyData,
    // the lines handed upward, and the frames the coprocessor got ("tag{fields}",
    // without sequence number and CRC), in order. `pending` false calls as scene
    // execution does, without a pending reply; `twin` changes the twin for this case.
    struct ServiceCase
    {
        const char                               *method;
        const char                               *params;
        DeviceAnswer                              answer;
        int32_t                                   result;
        size_t                                    entries;
        int                                       reply;
        const char                               *data;
        std::vector<std::string>                  lines;
        std::vector<std::string>                  sent;
        bool                                      pending = true;
        std::function<void(zcbsim::SimDevice &)> twin    = nullptr;
    };
    // Each case on a fresh copy of the placed device and a fresh twin. `slot` null:
    // the service the registry names for the device's product type (kTM_CallService).
    void RunServiceCases(std::span<const ServiceCase> cases, TmServiceFn slot = nullptr);

    // The frames the coprocessor got since the last case or the last call, shown.
    std::vector<std::string> Sent();

    LogicDevice                  device_;
    zcbsim::SimDevice            twin_;
    std::optional<ModelRecorder> recorder_;
};
