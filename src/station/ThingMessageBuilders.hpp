// Thing message builders: every message the gateway sends on its own initiative is
// built and sent here (topology announcements and removals, online and offline status,
// property posts, alarms, scene recalls), at once or delayed.
//
// Delayed posts wait in one list until their due time; the service station's module
// loop runs kZ3GWSS_DelayedPostTick and may block until kZ3GWSS_DelayedPostNextDue, so
// a post leaves when it is due rather than at the next loop tick. Property posts are
// coalesced: a post with the replace flag takes the place of a waiting one with the
// same topic, product, device, method and key, and its delay starts again, so a burst
// of changes yields one post with the latest snapshot.
//
// Device data comes from the device manager through BuilderDeviceHooks, installed when
// that module starts; until then every device is unknown.
//
// Results: 0; -200 a missing (null) argument; -201 an empty text argument; -3 no
// memory; -907 the delayed post list is full (1024); or the send result of post now.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include <cjson/cJSON.h>

#include "devices/Database.hpp"
#include "zcb/MsgDriver.hpp"
#include "runtime/Result.hpp"

constexpr int32_t kDelayedPostCapacity = 1024;
constexpr int32_t kWholeThingKey       = 255; // key of whole-thing posts; endpoint 255 = all

// ---- device data (filled by the device manager) ----

struct BuilderDeviceHooks
{
    // Runs fn on the device's entry, or on a copy of it taken under the list's lock
    // (never a torn one); fn's result, or -900 when the device is not in the list.
    std::function<int32_t(uint64_t ieee_addr, const std::function<int32_t(LogicDevice &)> &fn)> with_device;
    // The model's own snapshot builder (kTM_Snap_<Model>) for the products that have
    // one: adds its members for the endpoint and answers true; false for every other
    // product, whose snapshot is copied from its property cache.
    std::function<bool(const LogicDevice &device, uint8_t endpoint, cJSON *params)> model_snapshot;
    // The product type's service slot (kTM_Service_<Model>); -908 when it has none.
    std::function<int32_t(LogicDevice &device, const char *method, const cJSON *params, cJSON *data,
                          PendingReply *reply)>
        run_service;
};
void kZ3GWSS_SetDeviceHooks(BuilderDeviceHooks hooks);

// Where post now sends its second copy (the debug transport); 0 and nothing sent
// while none is installed.
using DebugSendFn = int32_t (*)(const char *json);
void kZ3GWSS_SetDebugSender(DebugSendFn send);
// Sends a JSON text on the debug channel (replies to the debugger): the sender's
// result; -200 no text; empty (nothing sent) while no sender is installed.
Z3SendResult kZ3GWSS_SendToDebugger(const char *json);

// ---- post primitive and delayed posts ----

// Builds the envelope (next msgId, "1.0", a copy of params, the time, the method),
// sends it to the CCU and then to the debugger. The result is the CCU send's (0, -100
// no channel, 152 refused, ...); the debugger's copy does not change it, its failures
// are only logged.
int32_t kZ3GWSS_PostNow(const char *topic, const char *productCode, const char *deviceCode, const cJSON *params,
                        const char *method);
// delay_ms <= 0: post now. Otherwise keeps a copy of params for delay_ms, replacing a
// waiting post with equal topic, productCode, deviceCode, method and key when `replace`
// (in its place in the list; the delay starts again).
int32_t kZ3GWSS_PostLater(const char *topic, const char *productCode, const char *deviceCode, const char *method,
                          const cJSON *params, int32_t key, int32_t delay_ms, bool replace);
// A property snapshot post ("thing.event.property.post") of the gateway or of a device's
// endpoint (255: every endpoint), keyed by the endpoint and replacing a waiting one. It is
// built now (its errors are returned) and built again when it leaves, so it reports the
// values of that moment. delay 0 or less posts at once.
int32_t kZ3GWSS_PostSnapshotLater(const char *productCode, const char *deviceCode, uint8_t endpoint, int32_t delay_ms);
// Sends the posts that are due (in list order, after releasing the list). The number sent.
int32_t kZ3GWSS_DelayedPostTick();
// kClock_NowMs time of the earliest waiting post, or kWorkerIdle.
uint64_t kZ3GWSS_DelayedPostNextDue();
int32_t  kZ3GWSS_DelayedPostCount();
// Called whenever a post is added or replaced, so that a blocked loop re-reads NextDue
// (on the caller's thread; a call under way may finish after the hook was replaced).
void kZ3GWSS_SetDelayedPostWake(std::function<void()> wake);

// ---- snapshots ----

// Fills params with the gateway snapshot (productCode "gateway_2"; deviceCode is its
// "sn") or with the device snapshot (other productCodes; deviceCode is parsed as hex).
// 0; -200/-201 for missing texts; -900 (or the lookup's error) for an unknown device.
int32_t kZ3GWSS_SnapShot(const char *productCode, const char *deviceCode, uint8_t endpoint, cJSON *params);
// The device snapshot from its record: "version" first for endpoint 255, then the
// model's members or the property cache's (every endpoint for 255, else the one).
int32_t kZ3GWSS_DeviceSnapShot(const LogicDevice &device, uint8_t endpoint, cJSON *params);
// The gateway snapshot post ("thing.event.property.post", key 255, replace).
int32_t kZ3GWSS_PostGatewayProperties(int32_t delay_ms);

// ---- message builders ----

// "thing.topo.add": params deviceCode, productCode, mac, then "version" (firmware text),
// or "sceneSupport" "1" when the params productCode is "gateway_2". Key 255, no replace.
// A null text gives -201, an empty one -906 (nothing is posted).
int32_t kZ3GWSS_PostTopoAdd(const char *info_productCode, const char *info_deviceCode,
                            const char *params_productCode, const char *params_deviceCode, const char *mac_text,
                            const char *firmware_version, int32_t delay_ms);
// The gateway's own announcement (info and params both the gateway).
int32_t kZ3GWSS_PostGatewayAnnouncement(int32_t delay_ms);
// "thing.topo.delete" now: params deviceCode, productCode.
int32_t kZ3GWSS_PostTopoDelete(const char *info_productCode, const char *info_deviceCode,
                               const char *params_productCode, const char *params_deviceCode);
// "thing.status.online" / "thing.status.offline" now: params deviceCode, "epNum".
int32_t kZ3GWSS_PostOnline(const char *info_productCode, const char *info_deviceCode,
                           const char *params_deviceCode, int32_t endpoint);
int32_t kZ3GWSS_PostOffline(const char *info_productCode, const char *info_deviceCode,
                            const char *params_deviceCode, int32_t endpoint);
// Alarm post now on the alarm table's topic for the type, the value under the type's
// property name; a type outside the table goes out as "unknow" with empty params.
int32_t kZ3GWSS_PostAlarm(const char *productCode, const char *deviceCode, int32_t alarm_type, int32_t value);
// The params member carrying an alarm type's value, or null (type 100 and unknown ones).
const char *kZ3GWSS_AlarmPropertyName(int32_t alarm_type);
// "thing.event.SceneRecall.post" now: params "SceneNum".
int32_t kZ3GWSS_PostSceneRecall(const char *productCode, const char *deviceCode, int32_t scene_number);

// A device's productCode (its product id in decimal) or "unknow" when not listed.
std::string kZ3GWSS_DeviceProductCode(uint64_t ieee_addr);
// "%016llX".
std::string kZ3GWSS_DeviceCodeText(uint64_t ieee_addr);
// Runs the device's service slot after setting the reply's short address and clearing
// its entries (reply may be null). The slot's result; -908 no service slot; -900 (or
// the lookup's error) when the device is not listed; -200 without a method.
int32_t kZ3GWSS_RunDeviceService(uint64_t ieee_addr, const char *method, const cJSON *params, cJSON *data,
                                 PendingReply *reply);

// Empties the delayed post list and clears the hooks (tests start clean).
void kZ3GWSS_BuildersReset();
