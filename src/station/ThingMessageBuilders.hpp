// Thing message builders: every message the gateway sends on its own initiative is
// built here (topology announcements and removals, online and offline status, property
// posts, alarms, scene recalls) and handed to the post primitive (ThingPost.hpp), at
// once, or to the delayed list (DelayedPosts.hpp). Snapshots are built in
// ThingSnapshots.hpp, devices read through DeviceAccess.hpp.
//
// Results: 0; -200 a missing (null) argument; -201 an empty text argument; -3 no
// memory; -907 the delayed post list is full; or the send result of post now.
#pragma once

#include <cstdint>
#include <string>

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

// "%016llX".
std::string kZ3GWSS_DeviceCodeText(uint64_t ieee_addr);
// The gateway snapshot post ("thing.event.property.post", key 255, replace).
int32_t kZ3GWSS_PostGatewayProperties(int32_t delay_ms);

// Empties the delayed post list and clears the device hooks, the debug sender and the
// wake hook (tests start clean).
void kZ3GWSS_BuildersReset();
