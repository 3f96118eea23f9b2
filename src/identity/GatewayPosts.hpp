// The gateway's posts as the modules below the station make them: the CCU link and the
// debug service announce the gateway and post its properties when a peer binds, the
// debug methods post a thing message, the scene tasks run a device's service. The
// station owns these; the start-up wiring installs them here, so no module below it
// includes a station header. Until installed each call logs and answers -908.
#pragma once

#include <cstdint>

#include <cjson/cJSON.h>

#include "zcb/MsgDriver.hpp"

struct GatewayPostHooks
{
    // The gateway's "thing.topo.add" after delay_ms.
    int32_t (*announce)(int32_t delay_ms) = nullptr;
    // The gateway's property snapshot post after delay_ms.
    int32_t (*properties)(int32_t delay_ms) = nullptr;
    // One thing message now, to the CCU (and the debugger's copy): the CCU send's result.
    int32_t (*post_now)(const char *topic, const char *productCode, const char *deviceCode, const cJSON *params,
                        const char *method) = nullptr;
    // A listed device's service slot (reply may be null): the slot's result.
    int32_t (*run_device_service)(uint64_t ieee_addr, const char *method, const cJSON *params, cJSON *data,
                                  PendingReply *reply) = nullptr;
};
void kGwPosts_Install(const GatewayPostHooks &hooks);
// No hooks (tests start clean).
void kGwPosts_Reset();

int32_t kGwPosts_Announcement(int32_t delay_ms);
int32_t kGwPosts_Properties(int32_t delay_ms);
int32_t kGwPosts_Now(const char *topic, const char *productCode, const char *deviceCode, const cJSON *params,
                     const char *method);
int32_t kGwPosts_DeviceService(uint64_t ieee_addr, const char *method, const cJSON *params, cJSON *data,
                               PendingReply *reply);
