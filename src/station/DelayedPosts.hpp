// Delayed posts: the one list of posts waiting for their due time.
//
// The service station's module loop runs kZ3GWSS_DelayedPostTick and may block until
// kZ3GWSS_DelayedPostNextDue, so a post leaves when it is due rather than at the next
// loop tick. Property posts are coalesced: a post with the replace flag takes the place
// of a waiting one with the same topic, product, device, method and key, and its delay
// starts again, so a burst of changes yields one post with the latest snapshot. A
// snapshot post keeps only what it reports on (the gateway, or a device's IEEE address
// and endpoint) and is built once, when it leaves, with the values of that moment.
//
// Results: 0; -200 a missing (null) argument; -201 an empty text argument; -3 no
// memory; -907 the list is full (1024); or the send result of post now.
#pragma once

#include <cstdint>
#include <functional>

#include <cjson/cJSON.h>

constexpr int32_t kDelayedPostCapacity = 1024;

// delay_ms <= 0: post now. Otherwise keeps a copy of params for delay_ms, replacing a
// waiting post with equal topic, productCode, deviceCode, method and key when `replace`
// (in its place in the list; the delay starts again).
int32_t kZ3GWSS_PostLater(const char *topic, const char *productCode, const char *deviceCode, const char *method,
                          const cJSON *params, int32_t key, int32_t delay_ms, bool replace);
// A property snapshot post ("thing.event.property.post") of the gateway or of a device's
// endpoint (255: every endpoint), keyed by the endpoint and replacing a waiting one. The
// device must be listed now (-900 otherwise, -201 for a deviceCode that is no IEEE
// address); the snapshot is built when the post leaves. delay 0 or less posts at once.
int32_t kZ3GWSS_PostSnapshotLater(const char *productCode, const char *deviceCode, uint8_t endpoint, int32_t delay_ms);
// The same for a device given by its IEEE address; its productCode is its product id.
int32_t kZ3GWSS_PostDeviceSnapshotLater(uint64_t ieee_addr, uint8_t endpoint, int32_t delay_ms);
// Sends the posts that are due (in list order, after releasing the list); a device
// snapshot whose device left meanwhile is dropped. The number taken off the list.
int32_t kZ3GWSS_DelayedPostTick();
// kClock_NowMs time of the earliest waiting post, or kWorkerIdle.
uint64_t kZ3GWSS_DelayedPostNextDue();
int32_t  kZ3GWSS_DelayedPostCount();
// Called whenever a post is added or replaced, so that a blocked loop re-reads NextDue
// (on the caller's thread; a call under way may finish after the hook was replaced).
void kZ3GWSS_SetDelayedPostWake(std::function<void()> wake);

// Empties the list and drops the wake hook.
void kZ3GWSS_DelayedPostsReset();
