// The gateway on driven time with the simulated coprocessor in process, for the tests
// of the attribute procedures, the private cluster and the thing models: payload
// builders for the frames devices send, simulator answers installed by a test for the
// requests the gateway makes (every cluster command answered, attribute reads and
// writes from the simulated device's attribute table, OOD commands answered with given
// data: for tests about the gateway's handling of odd answers), and recorders for what
// comes out (service events, device manager events, CCU replies).
//
// ModelSystemTest runs the whole road with the simulator's device families answering
// as the products do (tools/zcb-sim: the switch's and the plug's own handlers).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include <cjson/cJSON.h>

#include "SimCommands.hpp"
#include "ZcbSim.hpp"
#include "devices/Database.hpp"
#include "devices/DeviceManager.hpp"
#include "runtime/Clock.hpp"
#include "runtime/FieldReader.hpp"
#include "runtime/Json.hpp"
#include "runtime/Worker.hpp"
#include "support/SystemFixture.hpp"
#include "support/TestSupport.hpp"
#include "station/DelayedPosts.hpp"
#include "station/DeviceAccess.hpp"
#include "station/ThingMessageBuilders.hpp"
#include "station/ThingPost.hpp"
#include "station/ThingSnapshots.hpp"
#include "thingmodels/ThingModelService.hpp"
#include "zcb/MsgDriver.hpp"
#include "zcb/ZcbMsg.hpp"
#include "zigbee/ServiceEvents.hpp"
#include "zigbee/StandardSupport.hpp"

namespace devtest {

using zcbsim::ReceivedFrame;
using zcbsim::SimWriter;
using zcbsim::ZcbSim;

// ---- payload text of frames a device sends (fields by position, then SS and CCCC) ----

std::string Hex(uint64_t value, int digits);

std::string Array(const std::vector<uint8_t> &bytes);

// Joins the fields and appends a sequence number and CRC the handlers do not read.
std::string Payload(std::initializer_list<std::string> fields);

// A report record: id, type, value.
std::vector<uint8_t> Report(uint16_t id, uint8_t type, std::vector<uint8_t> value);

std::vector<uint8_t> Concat(std::initializer_list<std::vector<uint8_t>> parts);

// "<zvsper-uAttrReport>": short, ep, cluster, direction 1, mfg 0, records, ZCL seq.
std::string AttrReport(uint16_t short_addr, uint8_t ep, uint16_t cluster, const std::vector<uint8_t> &records,
                              uint8_t zcl_seq);

// The same frame written by the simulator onto the link.
void SendAttrReport(ZcbSim &sim, uint16_t short_addr, uint8_t ep, uint16_t cluster,
                           const std::vector<uint8_t> &records, uint8_t zcl_seq);

// ---- simulator answers ----

// Every cluster command is answered (status from the link's switches, 00 by default).
void AnswerClusterCommands(ZcbSim &sim);

// Attribute reads answered from the device's attribute table (generic family); an
// attribute it does not have is refused with 0x86. Writes are answered and stored.
void AnswerAttributes(ZcbSim &sim);

// OOD commands answered with `data` (its first byte the device's status).
void AnswerOod(ZcbSim &sim, std::vector<uint8_t> data);

// A simulated device of the generic family with attributes {ep, cluster, id, type, value}.
zcbsim::SimDevice GenericDevice(uint64_t ieee, uint16_t short_addr,
                                       std::vector<zcbsim::SimAttribute> attributes);

// The fields of a frame's payload.
std::vector<std::string> Fields(const std::string &payload);

// ---- replies ----

std::vector<std::string> &Replies();

int32_t CaptureReply(const char *json_text);

// The "code" of a reply document.
int CodeOf(const std::string &json_text);

// A PendingReply for a device with a reply document {"payload": {}} owned by the test.
struct Pending
{
    explicit Pending(uint16_t short_addr);
    JsonPtr      doc;
    PendingReply record;
};

// ---- the whole inbound and outbound road: device manager on a real SQLite file ----

// The sample product catalogue (tools/device-def) the real interview identifies with.
std::string SampleDeviceDef();

// The device manager started on the simulator, whose device families answer the
// gateway's requests, its events recorded, CCU replies captured.
class ModelSystemTest : public SystemFixture
{
protected:
    void SetUp() override;

    // Starts again from nothing (a table of cases that each need a fresh system).
    void Restart();

    // A fresh device of a simulated family, changed by `adjust`.
    zcbsim::SimDevice Twin(const char *family, const std::function<void(zcbsim::SimDevice &)> &adjust = nullptr);

    // The simulator's device as it is now.
    zcbsim::SimDevice Simulated(uint64_t ieee);

    // Lists a device (saved in the database like a joined one) and its twin in the
    // simulator (addresses set here).
    void Join(uint64_t ieee, uint16_t short_addr, const char *ptype, uint32_t pid, zcbsim::SimDevice twin,
              const char *prop = "{}");

    // Opens a join window and waits for the coprocessor to be opened (3 s later).
    void OpenWindow();

    // A device of the family joins through the real interview; waits for its event 1.
    void JoinThroughInterview(const char *family, uint64_t ieee, uint16_t short_addr);

    // Pushes the pending reply to the driver and waits for the CCU reply: its code, and
    // how long it took on the clock.
    int ReplyCode(Pending &pending, uint64_t *took_ms = nullptr);

    // The listed device's property cache, unformatted.
    std::string Prop(uint64_t ieee);

    // Endpoints of the snapshots posted (event 10), in order.
    std::vector<int> Snapshots();

    void Settle();

    // A table of service calls on a listed device, each with a fresh pending reply and
    // the simulator's received frames cleared: the result, the confirmations the reply
    // waits for, the reply document's data, and the frames of `msg_id` the device got
    // (each as `describe` tells it), in order.
    struct ServiceCase
    {
        const char              *method;
        const char              *params;
        int32_t                  result;
        size_t                   entries;
        std::vector<std::string> sent;
        const char              *data = "{}";
    };
    void RunServiceCases(uint64_t ieee, std::span<const ServiceCase> cases, uint32_t msg_id,
                         const std::function<std::string(const ReceivedFrame &)> &describe);

    // A service call as the CCU request handling makes it (the daemon's own road); the
    // reply document's data.
    int32_t Service(uint64_t ieee, const char *method, const char *params_json, PendingReply *pending,
                    std::string *data_out = nullptr);

    struct Event
    {
        int32_t             event;
        ServiceEventPayload record;
    };
    TempDir            dir_;
    std::vector<Event> events_;
    LogCapture         log_;
};

} // namespace devtest
