// Property snapshots: what a "thing.event.property.post" reports of the gateway or of a
// device's endpoint, read from the gateway's identity or, in place under the device
// list's lock, from the device's property cache or its model's own builder.
#pragma once

#include <cstdint>

#include <cjson/cJSON.h>

#include "records/LogicDevice.hpp"

constexpr int32_t kWholeThingKey = 255; // key of whole-thing posts; endpoint 255 = all

// Fills params with the gateway snapshot (productCode "gateway_2"; deviceCode is its
// "sn") or with the device snapshot (other productCodes; deviceCode is parsed as hex).
// 0; -200/-201 for missing texts or a deviceCode that is no IEEE address; -900 (or the
// lookup's error) for an unknown device.
int32_t kZ3GWSS_SnapShot(const char *productCode, const char *deviceCode, uint8_t endpoint, cJSON *params);
// The snapshot of a listed device's endpoint (255: every endpoint), read in place. 0;
// -200 no params; -900 unknown device; -3 no memory.
int32_t kZ3GWSS_DeviceSnapShotOf(uint64_t ieee_addr, uint8_t endpoint, cJSON *params);
// The device snapshot from its record: "version" first for endpoint 255, then the
// model's members or the property cache's (every endpoint for 255, else the one).
int32_t kZ3GWSS_DeviceSnapShot(const LogicDevice &device, uint8_t endpoint, cJSON *params);
// The gateway's members ("sn" is deviceCode). 0 or -3.
int32_t kZ3GWSS_GatewaySnapShot(const char *deviceCode, cJSON *params);
