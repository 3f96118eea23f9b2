// The gateway on driven time for the scene and multi-control tests: a scratch SQLite
// file, the device manager with the start-up wiring (its events reach the service
// station's callback, its online judgement reaches multi-control), the simulated
// coprocessor in process with switches and plugs of its own families, and the scene
// requests made as the service station hands them over.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include <cjson/cJSON.h>

#include "SimSceneBehaviour.hpp"
#include "ZcbSim.hpp"
#include "devices/Database.hpp"
#include "devices/DeviceManager.hpp"
#include "runtime/Clock.hpp"
#include "runtime/Json.hpp"
#include "runtime/Result.hpp"
#include "runtime/Worker.hpp"
#include "scenes/LinkageTasks.hpp"
#include "scenes/MultiControl.hpp"
#include "scenes/SceneManager.hpp"
#include "support/SystemFixture.hpp"
#include "support/TestSupport.hpp"
#include "zcb/ZcbMsg.hpp"

namespace scenetest {

using zcbsim::ReceivedFrame;
using zcbsim::SimDevice;

constexpr uint32_t kThreeGangPid = 10301;
constexpr uint32_t kPlugPid      = 10201;
constexpr uint64_t kQuietMs      = 61000; // past every start-up pass

constexpr uint32_t kGroupAddReq    = zcbsim::kSimMsg_dGroupsAddReq;
constexpr uint32_t kGroupRemoveReq = zcbsim::kSimMsg_dGroupsRemoveReq;
constexpr uint32_t kSceneAddReq    = zcbsim::kSimMsg_dSceneAddReq;
constexpr uint32_t kSceneRemoveReq = zcbsim::kSimMsg_dSceneRemoveReq;
constexpr uint32_t kRecallReq      = zcbsim::kSimMsg_dSceneRecallReq;
constexpr uint32_t kBindReq        = zcbsim::kSimMsg_dBindReq;
constexpr uint32_t kUnbindReq      = zcbsim::kSimMsg_dUnBindReq;
constexpr uint32_t kClusterCmdReq  = kZcbMsg_dClusterCmdReq;

inline std::string Hex16(uint64_t ieee)
{
    char text[17];
    snprintf(text, sizeof text, "%016llX", static_cast<unsigned long long>(ieee));
    return text;
}

// The fields of a frame's payload without its sequence number and CRC.
inline std::vector<std::string> Fields(const ReceivedFrame &frame)
{
    std::vector<std::string> out(1);
    for (char c : frame.payload)
    {
        if (c == ':')
            out.emplace_back();
        else
            out.back() += c;
    }
    out.resize(out.size() >= 2 ? out.size() - 2 : 0);
    return out;
}

// A scene action and a group member as the CCU writes them.
inline std::string Action(uint64_t ieee, int ep, const char *property, const char *value_json, int delay = 0)
{
    return "{\"deviceCode\":\"" + Hex16(ieee) + "\",\"epNum\":" + std::to_string(ep) + ",\"propertyName\":\"" +
           property + "\",\"propertyValue\":" + value_json + ",\"delay\":" + std::to_string(delay) + "}";
}
inline std::string Member(uint64_t ieee, int ep)
{
    return "{\"type\":\"action/thing/group\",\"deviceCode\":\"" + Hex16(ieee) + "\",\"epNum\":" + std::to_string(ep) +
           "}";
}
inline std::string Params(const std::string &id, const std::vector<std::string> &actions)
{
    std::string list;
    for (const std::string &a : actions)
        list += (list.empty() ? "" : ",") + a;
    return "{\"sceneId\":\"" + id + "\",\"actions\":[" + list + "]}";
}

using SceneHandler = int32_t (*)(const ThingMessage *, cJSON *);

// A request as the service station hands it over (null params_json: no params).
inline int32_t Call(SceneHandler handler, const char *params_json)
{
    ThingMessage message;
    if (params_json != nullptr)
        message.params.reset(cJSON_Parse(params_json));
    JsonPtr data(cJSON_CreateObject());
    return handler(&message, data.get());
}
inline int32_t Call(SceneHandler handler, const std::string &params_json) { return Call(handler, params_json.c_str()); }

// The stored scene with its actions in the order the CCU gave them.
inline std::unique_ptr<SceneRecord> LoadScene(const char *id)
{
    auto record = std::make_unique<SceneRecord>();
    EXPECT_EQ(kZDB_LoadScene(id, record.get()), 0);
    auto end = std::find_if(std::begin(record->actions), std::end(record->actions),
                            [](const SceneAction &a) { return a.ieee_addr == 0; });
    std::stable_sort(std::begin(record->actions), end,
                     [](const SceneAction &a, const SceneAction &b) { return a.order_id < b.order_id; });
    return record;
}

inline std::vector<uint32_t> PerformTypes(const char *id)
{
    auto                  record = LoadScene(id);
    std::vector<uint32_t> out;
    for (const SceneAction &a : record->actions)
    {
        if (a.ieee_addr != 0)
            out.push_back(a.perform_type);
    }
    return out;
}

inline MulticRecord LoadGroup(const char *id)
{
    MulticRecord record;
    EXPECT_EQ(kZDB_LoadMultic(id, &record), 0);
    return record;
}

inline std::vector<MulticRemoval> UnbindRows()
{
    std::vector<MulticRemoval> rows(256);
    int32_t                    count = static_cast<int32_t>(rows.size());
    EXPECT_EQ(kZDB_LoadMulticRemovals(rows.data(), &count), 0);
    rows.resize(static_cast<size_t>(count));
    return rows;
}

inline bool HasUnbindRow(uint64_t src, uint8_t src_ep, uint64_t dst, uint8_t dst_ep)
{
    for (const MulticRemoval &r : UnbindRows())
    {
        if (r.src_ieee_addr == src && r.src_endpoint == src_ep && r.dst_ieee_addr == dst && r.dst_endpoint == dst_ep)
            return true;
    }
    return false;
}

inline const SceneMapNode *NodeOf(const std::vector<SceneMapNode> &mapping, const char *id)
{
    for (const SceneMapNode &n : mapping)
    {
        if (std::string(n.scene_id) == id)
            return &n;
    }
    return nullptr;
}

// A worker of the test's own that runs `action` once at clock time `at`: during a device
// request of a pass (on driven time the waiting request pumps the other workers), it
// plays a CCU request arriving meanwhile.
class OneShot
{
public:
    OneShot(uint64_t at, std::function<void()> action)
    {
        WorkerPlan plan;
        plan.name     = "test one-shot";
        plan.tick     = [this, action] {
            if (!done_)
                action();
            done_ = true;
        };
        plan.next_due = [this, at] { return done_ ? kWorkerIdle : at; };
        EXPECT_EQ(runner_.Start(std::move(plan)), 0);
    }
    bool Done() const { return done_; }

private:
    bool         done_ = false;
    WorkerRunner runner_;
};

class ScenesSystemTest : public SystemFixture
{
protected:
    void SetUp() override
    {
        SystemFixture::SetUp();
        ASSERT_EQ(kZDB_Init(dir_.File("gw.db").c_str(), 512), 0);
        ASSERT_EQ(sim_.StartInProcess(), 0);
        // No callback of its own: the wiring's (the service station's event callback).
        ASSERT_EQ(kZDM_Init(nullptr, 512, "", zcbsim::kInProcessPort, nullptr), 0);
        kWorker_RunUntilIdle(2000);
    }

    // A device of a simulated family and its gateway entry, as if it had joined (router).
    void List(const char *family, uint64_t ieee, uint16_t short_addr, const char *ptype, uint32_t pid)
    {
        SimDevice device;
        if (!sim_.FindDeviceByIeee(ieee, device)) // listed again: the same device
        {
            ASSERT_TRUE(sim_.MakeDevice(family, device));
            device.ieee       = ieee;
            device.short_addr = short_addr;
            sim_.AddDevice(device);
        }
        LogicDevice d;
        d.ieee_addr   = ieee;
        d.endpoint    = 1;
        d.short_addr  = short_addr;
        d.product_id  = pid;
        d.device_type = 1;
        snprintf(d.strPtype, sizeof d.strPtype, "%s", ptype);
        d.eps.reset(cJSON_CreateObject());
        d.prop.reset(cJSON_CreateObject());
        ServiceEventPayload record(std::move(d));
        ASSERT_EQ(kZDM_HandleServiceEvent(kZssEvent_Joined, record), 0);
    }
    void ListSwitch(uint64_t ieee, uint16_t short_addr, uint32_t pid = kThreeGangPid)
    {
        List("switch3", ieee, short_addr, "switch", pid);
    }
    void ListPlug(uint64_t ieee, uint16_t short_addr) { List("plug", ieee, short_addr, "outlet", kPlugPid); }

    // Scenes and multi-control started, then past their start-up passes.
    void StartScenes(bool settle = true)
    {
        ASSERT_EQ(kZSM_Init(), 0);
        if (settle)
            kWorker_RunFor(kQuietMs);
        sim_.ClearReceived();
        log_.Clear();
    }

    // A router judged offline: a message now, then more than 600 s of silence (the
    // table pass runs every 5 s). Other devices, never heard since they were listed,
    // stay online.
    void GoOffline(uint16_t short_addr)
    {
        ASSERT_EQ(kZDM_Touch(short_addr), 0);
        kWorker_RunFor(606000);
        DeviceEntry entry;
        ASSERT_EQ(kZDM_FindByShort(short_addr, &entry), 0);
        ASSERT_EQ(entry.status_flags & 1, 0);
    }
    // Heard again: online at the next table pass.
    void ComeBack(uint16_t short_addr)
    {
        ASSERT_EQ(kZDM_Touch(short_addr), 0);
        ASSERT_TRUE(kWorker_RunUntil(
            [&] {
                DeviceEntry entry;
                return kZDM_FindByShort(short_addr, &entry) == 0 && (entry.status_flags & 1) != 0;
            },
            6000));
    }

    SimDevice Sim(uint64_t ieee)
    {
        SimDevice device;
        EXPECT_TRUE(sim_.FindDeviceByIeee(ieee, device));
        return device;
    }

    // Frames of one request kind addressed to one device (first field).
    std::vector<ReceivedFrame> FramesTo(uint32_t msg_id, uint16_t short_addr)
    {
        char text[5];
        snprintf(text, sizeof text, "%04x", short_addr);
        std::vector<ReceivedFrame> out;
        for (const ReceivedFrame &f : sim_.DeliveredOf(msg_id))
        {
            std::vector<std::string> fields = Fields(f);
            if (!fields.empty() && fields[0] == text)
                out.push_back(f);
        }
        return out;
    }

    bool RunUntilDelivered(uint32_t msg_id, size_t count, uint64_t timeout_ms)
    {
        return kWorker_RunUntil([&] { return sim_.CountDelivered(msg_id) >= count; }, timeout_ms);
    }

    TempDir    dir_;
    LogCapture log_{3};
};

} // namespace scenetest
