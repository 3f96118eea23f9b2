// Test helpers for the CCU link on real sockets: a CCU end bound to the two fixed
// ports, a waiter for messages reaching the incoming queue, and a gateway set up with
// a known coordinator. Tests that use them bind the daemon's fixed ports and are named
// test_daemon_*.cpp so that they run under the port lock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <nanomsg/nn.h>
#include <nanomsg/pipeline.h>
#include <nanomsg/pubsub.h>

#include "ccu/CcuLink.hpp"
#include "runtime/NnOwners.hpp"
#include "ccu/ThingIntake.hpp"
#include "identity/GatewayIdentity.hpp"
#include "station/DelayedPosts.hpp"
#include "station/DeviceAccess.hpp"
#include "station/ThingMessageBuilders.hpp"
#include "station/ThingPost.hpp"
#include "station/ThingSnapshots.hpp"
#include "station/StationWiring.hpp"
#include "identity/GatewayPosts.hpp"

namespace ccutest {

constexpr uint64_t kGatewayIeee = 0x00124B0001C0FFEEULL;
constexpr const char *kGatewayCode = "00124B0001C0FFEE";

// The coordinator record the gateway identity reads in these tests. The workers read
// it on their threads while a test changes it, so it sits behind a lock.
struct TestRecord
{
    std::mutex mutex;
    Z3NetInfo  record{};
};
inline TestRecord &Records()
{
    static TestRecord state;
    return state;
}
inline Z3NetInfo RecordSource()
{
    std::lock_guard<std::mutex> lock(Records().mutex);
    return Records().record;
}
// The local information arrives: the coordinator's IEEE address becomes known.
inline void SetCoordinatorIeee(uint64_t ieee)
{
    std::lock_guard<std::mutex> lock(Records().mutex);
    Records().record.ieee_addr = ieee;
}

// Sets up the identity of a gateway whose coordinator is known (ieee 0: not yet), with
// the CCU address of "--ccu-ip" when one is given.
inline void SetUpGateway(int32_t station_mode, uint64_t ieee = kGatewayIeee, const char *ccu_ip = "")
{
    kZ3GWSS_IdentityReset();
    {
        std::lock_guard<std::mutex> lock(Records().mutex);
        Z3NetInfo                  &r = Records().record;
        memset(&r, 0, sizeof r);
        r.ieee_addr   = ieee;
        r.zcb_version = 0x21;
        r.pan_id      = 0x1A2B;
        r.channel     = 15;
    }
    GatewayOptions options;
    kZ3GWSS_DefaultOptions(options);
    snprintf(options.ccu_ip, sizeof options.ccu_ip, "%s", ccu_ip);
    kZ3GWSS_IdentitySetOptions(options, station_mode);
    kZ3GWSS_BindNetworkRecord(RecordSource);
    kZ3GWSS_BuildVersion();
    kZ3CCUS_IntakeReset();
    kZ3GWSS_BuildersReset();
    kZ3GWSS_InstallGatewayPosts();
    kZ3CCUS_SetLastMsgId(0);
}

inline void TearDownGateway()
{
    kZ3CCUS_Deinit();
    kZ3CCUS_IntakeReset();
    kZ3GWSS_BuildersReset();
    kGwPosts_Reset();
    kZ3GWSS_IdentityReset();
    kZ3CCUS_SetLastMsgId(0);
}

// Polls a condition until it holds or the bound passes (real time: the transport runs
// on nanomsg's own threads).
inline bool Eventually(const std::function<bool()> &done, int bound_ms = 5000)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(bound_ms);
    while (!done())
    {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// Wakes a waiting test whenever the intake queues a message. The hook may still be
// running on the receive worker when the waiter goes, so its state is shared with it.
class IncomingWaiter
{
public:
    IncomingWaiter() : state_(std::make_shared<State>())
    {
        kZ3CCUS_SetIncomingWake([state = state_] {
            std::lock_guard<std::mutex> lock(state->mutex);
            state->cv.notify_all();
        });
    }
    ~IncomingWaiter() { kZ3CCUS_SetIncomingWake(nullptr); }

    // True once the queue holds at least `count` messages (within the bound).
    bool WaitForCount(int32_t count, int bound_ms = 5000)
    {
        std::unique_lock<std::mutex> lock(state_->mutex);
        return state_->cv.wait_for(lock, std::chrono::milliseconds(bound_ms),
                                   [&] { return kZ3CCUS_IncomingCount() >= count; });
    }

private:
    struct State
    {
        std::mutex              mutex;
        std::condition_variable cv;
    };
    std::shared_ptr<State> state_;
};

// The CCU's end of the two channels.
class CcuPeer
{
public:
    explicit CcuPeer(const std::string &address = "127.0.0.1")
    {
        pull_.reset(nn_socket(AF_SP, NN_PULL));
        pub_.reset(nn_socket(AF_SP, NN_PUB));
        std::string pull_url = "tcp://" + address + ":" + std::to_string(kCcuUpstreamPort);
        std::string pub_url  = "tcp://" + address + ":" + std::to_string(kCcuDownstreamPort);
        bound_ = pull_ && pub_ && nn_bind(pull_.get(), pull_url.c_str()) >= 0 && nn_bind(pub_.get(), pub_url.c_str()) >= 0;
    }

    bool Bound() const { return bound_; }

    // True once the gateway's subscribe socket is connected to the publisher.
    bool WaitSubscriber(int bound_ms = 5000);

    // The next message the gateway pushed, or "" when none came within the bound.
    std::string Receive(int bound_ms = 5000)
    {
        int timeout = bound_ms;
        nn_setsockopt(pull_.get(), NN_SOL_SOCKET, NN_RCVTIMEO, &timeout, sizeof timeout);
        NnMessage message;
        int       n = nn_recv(pull_.get(), message.receive_slot(), NN_MSG, 0);
        return n < 0 ? std::string() : std::string(message.text(), static_cast<size_t>(n));
    }

    bool Publish(const std::string &wire) { return nn_send(pub_.get(), wire.data(), wire.size(), 0) >= 0; }

    void Close()
    {
        pull_.reset();
        pub_.reset();
        bound_ = false;
    }

private:
    NnSocket pull_;
    NnSocket pub_;
    bool     bound_ = false;
};

// A request envelope as the CCU writes it.
inline std::string Request(const char *device_code, const char *msg_id, const char *params_json = "{}",
                           const char *msgtype = "/thing/service/property/get",
                           const char *method  = "thing.service.property.get")
{
    return std::string("{\"info\":{\"msgtype\":\"") + msgtype + "\",\"productCode\":\"gateway_2\",\"deviceCode\":\"" +
           device_code + "\"},\"payload\":{\"msgId\":\"" + msg_id + "\",\"version\":\"1.0\",\"params\":" + params_json +
           ",\"time\":\"1\",\"method\":\"" + method + "\"}}";
}

// Makes sure the gateway's subscription is live end to end before a test publishes
// once: probes are published until one reaches the incoming queue, then a fence, and
// the queue is emptied up to the fence (a channel keeps its order, so no probe can
// arrive after it). A connection count alone can be another process's connection.
inline bool SyncDownstream(const std::function<bool(const std::string &wire)> &publish, int bound_ms = 5000)
{
    const std::string topic = kZ3CCUS_DownstreamTopic();
    std::string       code  = topic.substr(0, topic.size() - 1);
    bool              probe_seen = Eventually(
        [&] {
            publish(topic + Request(code.c_str(), "sync-probe"));
            return Eventually([] { return kZ3CCUS_IncomingCount() > 0; }, 20);
        },
        bound_ms);
    if (!probe_seen || !publish(topic + Request(code.c_str(), "sync-fence")))
        return false;
    return Eventually(
        [] {
            ThingMessage m;
            while (kZ3CCUS_PopThingMessage(m) == 0)
            {
                if (strcmp(m.msgId, "sync-fence") == 0)
                    return true;
            }
            return false;
        },
        bound_ms);
}

inline bool CcuPeer::WaitSubscriber(int bound_ms)
{
    return SyncDownstream([this](const std::string &wire) { return Publish(wire); }, bound_ms);
}

// The JSON part of a wire message, parsed (null when it is not "<topic>|<json>").
inline JsonPtr EnvelopeOf(const std::string &wire, std::string *topic = nullptr)
{
    size_t bar = wire.find('|');
    if (bar == std::string::npos)
        return nullptr;
    if (topic != nullptr)
        *topic = wire.substr(0, bar);
    return JsonPtr(cJSON_Parse(wire.c_str() + bar + 1));
}

inline std::string Member(const cJSON *envelope, const char *object, const char *key)
{
    const cJSON *item = cJSON_GetObjectItem(cJSON_GetObjectItem(envelope, object), key);
    return cJSON_IsString(item) ? item->valuestring : std::string();
}

inline const cJSON *Params(const cJSON *envelope)
{
    return cJSON_GetObjectItem(cJSON_GetObjectItem(envelope, "payload"), "params");
}

} // namespace ccutest
