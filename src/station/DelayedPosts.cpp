// Delayed posts: see DelayedPosts.hpp.
#include "station/DelayedPosts.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "ccu/Envelope.hpp"
#include "ccu/ThingTables.hpp"
#include "runtime/Clock.hpp"
#include "runtime/FieldReader.hpp"
#include "runtime/HookSlot.hpp"
#include "runtime/ItemContainer.hpp"
#include "runtime/Json.hpp"
#include "runtime/Log.hpp"
#include "runtime/Result.hpp"
#include "runtime/Worker.hpp"
#include "station/DeviceAccess.hpp"
#include "identity/GatewayIdentity.hpp"
#include "station/ThingPost.hpp"
#include "station/ThingSnapshots.hpp"

namespace {

// What a waiting post carries: its params, or what its snapshot is built from.
enum class PostBody : uint8_t
{
    // Only a kParams post carries its own params, copied when it was queued; the two snapshot
    // kinds carry none and build theirs in Send when they leave.
    kParams,
    kGatewaySnapshot, // deviceCode is the gateway's "sn"
    kDeviceSnapshot,  // of ieee_addr, endpoint = key
};

// Two posts are twins (SameSlot) when topic, productCode, deviceCode, method and key all match;
// due_ms, body and ieee_addr are not compared.
struct DelayedPost
{
    char      topic[64]       = {};
    char      productCode[16] = {};
    char      deviceCode[24]  = {};
    OwnedJson params;
    char      method[64] = {};
    int32_t   key        = 0;
    // The kClock_NowMs time at which the post leaves. Each replace sets it again, so a steady
    // stream of replacing posts keeps pushing it back.
    uint64_t  due_ms     = 0;
    PostBody  body       = PostBody::kParams;
    // Read only for kDeviceSnapshot, which keeps its endpoint in key.
    uint64_t  ieee_addr  = 0;

    bool SameSlot(const DelayedPost &o) const
    {
        return key == o.key && strcmp(topic, o.topic) == 0 && strcmp(productCode, o.productCode) == 0 &&
               strcmp(deviceCode, o.deviceCode) == 0 && strcmp(method, o.method) == 0;
    }
};

struct WakeHook
{
    std::function<void()> wake;
};

// The list holds at most kDelayedPostCapacity posts; when insert refuses, its result is returned
// to the caller.
struct DelayedState
{
    ItemContainer<DelayedPost> list{kDelayedPostCapacity};
    HookSlot<WakeHook>         wake;
};

DelayedState gDelayed;

// The field's size comes from its array type, so every copy is bounded by the field it fills.
template <size_t N> void Field(char (&field)[N], const char *text) { kZ3CCUS_CopyField(field, N, text); }

// Queues (or puts in place of a waiting twin) a post whose texts were checked.
int32_t Enqueue(DelayedPost post, int32_t delay_ms, bool replace)
{
    // Queued at 1000 ms with delay 500, a post is due at 1500; replaced at 1400 with delay 500, it
    // becomes due at 1900.
    post.due_ms   = kClock_NowMs() + static_cast<uint64_t>(delay_ms);
    bool replaced = false;
    if (replace)
    {
        // The visit stops at the first twin. The new post is moved over it, so it keeps that
        // twin's place in the list.
        gDelayed.list.visit([&](DelayedPost &waiting) {
            if (!waiting.SameSlot(post))
                return kVisitContinue;
            waiting  = std::move(post);
            replaced = true;
            return kVisitStop;
        });
    }
    if (!replaced)
    {
        // Topic and device are copied before post is moved into the list, so the refusal log still
        // has them.
        char topic[sizeof post.topic], device[sizeof post.deviceCode];
        memcpy(topic, post.topic, sizeof topic);
        memcpy(device, post.deviceCode, sizeof device);
        int32_t rc = gDelayed.list.insert(-1, std::move(post));
        if (rc != kZ3Ok)
        {
            Z3LOG(9, "delayed post list refused(%d) %s for %s!!\r\n", rc, topic, device);
            return rc;
        }
    }
    // Runs on the caller's thread after every successful insert or replace, so a loop blocked
    // until the old NextDue reads it again.
    if (const WakeHook &hook = gDelayed.wake.Get(); hook.wake)
        hook.wake();
    return kZ3Ok;
}

DelayedPost SnapshotPost(const char *productCode, const char *deviceCode, uint8_t endpoint, PostBody body)
{
    DelayedPost post;
    Field(post.topic, kZ3CCUS_MethodTopic(kThingPropertyPost));
    Field(post.productCode, productCode);
    Field(post.deviceCode, deviceCode);
    Field(post.method, kZ3CCUS_MethodName(kThingPropertyPost));
    post.key  = endpoint;
    post.body = body;
    return post;
}

// Builds a snapshot post's params now: 0, or the snapshot's error.
int32_t BuildSnapshot(const DelayedPost &post, JsonPtr &params)
{
    params.reset(cJSON_CreateObject());
    if (!params)
        return kZ3ErrNoMemory;
    if (post.body == PostBody::kGatewaySnapshot)
        return kZ3GWSS_GatewaySnapShot(post.deviceCode, params.get());
    // key was set from a uint8_t endpoint in SnapshotPost, so the cast gives back the same value
    // (255 meaning every endpoint).
    return kZ3GWSS_DeviceSnapShotOf(post.ieee_addr, static_cast<uint8_t>(post.key), params.get());
}

int32_t Send(const DelayedPost &post)
{
    // A params post sends its stored copy. A snapshot is built only now, so it reports the values
    // at the moment it leaves.
    if (post.body == PostBody::kParams)
        return kZ3GWSS_PostNow(post.topic, post.productCode, post.deviceCode, post.params.get(), post.method);
    JsonPtr params;
    int32_t rc = BuildSnapshot(post, params);
    if (rc != kZ3Ok)
    {
        Z3LOG(3, "snapshot of %s endpoint(%d) not posted(%d)\r\n", post.deviceCode, post.key, rc);
        return rc;
    }
    return kZ3GWSS_PostNow(post.topic, post.productCode, post.deviceCode, params.get(), post.method);
}

// A snapshot post now or later (its texts checked, the device known to be listed).
int32_t ScheduleSnapshot(DelayedPost post, int32_t delay_ms)
{
    // Snapshot posts always replace a waiting twin. A delay of 0 or less builds and sends the
    // snapshot at once.
    if (delay_ms <= 0)
        return Send(post);
    return Enqueue(std::move(post), delay_ms, true);
}

} // namespace

int32_t kZ3GWSS_PostLater(const char *topic, const char *productCode, const char *deviceCode, const char *method,
                          const cJSON *params, int32_t key, int32_t delay_ms, bool replace)
{
    // Texts are checked before params, so an empty text is reported even when params is null too.
    int32_t rc = kZ3GWSS_CheckTexts({topic, productCode, deviceCode, method}, kZ3ErrInvalidArg);
    if (rc != kZ3Ok)
        return rc;
    if (params == nullptr)
        return kZ3ErrMissingArg;
    // Posting now sends the caller's params directly, with no copy.
    if (delay_ms <= 0)
        return kZ3GWSS_PostNow(topic, productCode, deviceCode, params, method);

    DelayedPost post;
    Field(post.topic, topic);
    Field(post.productCode, productCode);
    Field(post.deviceCode, deviceCode);
    Field(post.method, method);
    post.key = key;
    // A deep copy, so the caller may free params as soon as this returns.
    post.params.reset(cJSON_Duplicate(params, 1));
    if (!post.params)
        return kZ3ErrNoMemory;
    return Enqueue(std::move(post), delay_ms, replace);
}

int32_t kZ3GWSS_PostSnapshotLater(const char *productCode, const char *deviceCode, uint8_t endpoint, int32_t delay_ms)
{
    int32_t rc = kZ3GWSS_CheckTexts({productCode, deviceCode}, kZ3ErrInvalidArg);
    if (rc != kZ3Ok)
        return rc;
    // A gateway deviceCode is not parsed as an address; it is passed to the gateway snapshot as it
    // is.
    if (strcmp(productCode, kGatewayProductCode) == 0)
        return ScheduleSnapshot(SnapshotPost(productCode, deviceCode, endpoint, PostBody::kGatewaySnapshot), delay_ms);
    DelayedPost post = SnapshotPost(productCode, deviceCode, endpoint, PostBody::kDeviceSnapshot);
    if (!kUtilsParseHex(deviceCode, 16, post.ieee_addr))
        return kZ3ErrInvalidArg;
    // This only checks that the device is listed now. If it leaves before the post is sent, Send
    // logs the snapshot's error and drops the post.
    rc = kZ3GWSS_DeviceProductId(post.ieee_addr, nullptr);
    return rc != kZ3Ok ? rc : ScheduleSnapshot(std::move(post), delay_ms);
}

int32_t kZ3GWSS_PostDeviceSnapshotLater(uint64_t ieee_addr, uint8_t endpoint, int32_t delay_ms)
{
    uint32_t product_id = 0;
    int32_t  rc         = kZ3GWSS_DeviceProductId(ieee_addr, &product_id);
    if (rc != kZ3Ok)
        return rc;
    char product[16], code[24];
    // The decimal product id and the address in 16 uppercase hex digits form the slot texts. For
    // example, 0x00124B0001020304 becomes "00124B0001020304", so a replace matches posts queued
    // through kZ3GWSS_PostSnapshotLater with the same code.
    snprintf(product, sizeof product, "%u", static_cast<unsigned>(product_id));
    snprintf(code, sizeof code, "%016llX", static_cast<unsigned long long>(ieee_addr));
    DelayedPost post = SnapshotPost(product, code, endpoint, PostBody::kDeviceSnapshot);
    post.ieee_addr   = ieee_addr;
    return ScheduleSnapshot(std::move(post), delay_ms);
}

int32_t kZ3GWSS_DelayedPostTick()
{
    // Due posts are taken out under the list's lock and sent after it is released, so
    // a slow send never holds up a thread that is adding a post.
    const uint64_t           now = kClock_NowMs();
    std::vector<DelayedPost> due;
    // Each due post is moved into due, and kVisitRemove takes its emptied entry off the list.
    gDelayed.list.visit([&](DelayedPost &post) {
        if (post.due_ms > now)
            return kVisitContinue;
        due.push_back(std::move(post));
        return kVisitRemove;
    });
    // Sent in list order. Send's result is discarded; the tick counts every post taken off,
    // whether it was sent or not.
    for (const DelayedPost &post : due)
        kZ3IgnoreResult(Send(post)); // a refusal is logged where it is detected
    return static_cast<int32_t>(due.size());
}

uint64_t kZ3GWSS_DelayedPostNextDue()
{
    // Stays kWorkerIdle for an empty list. Otherwise it is the smallest due_ms, which may already
    // be in the past, meaning a post is due now.
    uint64_t earliest = kWorkerIdle;
    gDelayed.list.visit([&](DelayedPost &post) {
        earliest = std::min(earliest, post.due_ms);
        return kVisitContinue;
    });
    return earliest;
}

int32_t kZ3GWSS_DelayedPostCount() { return gDelayed.list.list_count(); }

// Replaces any hook installed before; a call already running may still finish with the old one.
void kZ3GWSS_SetDelayedPostWake(std::function<void()> wake) { gDelayed.wake.Install(WakeHook{std::move(wake)}); }

void kZ3GWSS_DelayedPostsReset()
{
    gDelayed.list.clear();
    gDelayed.wake.Reset();
}
