// Device access for the station: what the posts and the request handler read of a
// listed device, through the hooks the device manager's side installs.
//
// A report's post reads a device in place, under the device list's lock, so the
// entry's property and endpoint trees are never copied to read a product id or to
// build a snapshot. A service slot may wait for the device, so it runs on a copy of the
// record taken under the lock. The hooks are installed before the workers start and
// read through one pointer, never copied per call. Until installed every device is
// unknown.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <type_traits>

#include <cjson/cJSON.h>

#include "records/LogicDevice.hpp"
#include "runtime/Result.hpp"
#include "zcb/MsgDriver.hpp"

// Reads a listed device in place; runs under the device list's lock, so it must neither
// wait nor call the device manager.
using DeviceReadFn = int32_t (*)(const LogicDevice &device, void *context);

struct BuilderDeviceHooks
{
    // Runs read(device, context) on the listed entry under the list's lock: read's
    // result, or -900 when the device is not listed.
    int32_t (*read_device)(uint64_t ieee_addr, DeviceReadFn read, void *context) = nullptr;
    // Copies the listed device's record, trees included, into out. 0 or -900.
    int32_t (*copy_device)(uint64_t ieee_addr, LogicDevice *out) = nullptr;
    // The model's own snapshot builder (kTM_Snap_<Model>) for the products that have
    // one: adds its members for the endpoint and answers true; false for every other
    // product, whose snapshot is copied from its property cache. Runs under the list's
    // lock (see read_device).
    std::function<bool(const LogicDevice &device, uint8_t endpoint, cJSON *params)> model_snapshot;
    // The product type's service slot (kTM_Service_<Model>); -908 when it has none.
    std::function<int32_t(LogicDevice &device, const char *method, const cJSON *params, cJSON *data,
                          PendingReply *reply)>
        run_service;
};
void                      kZ3GWSS_SetDeviceHooks(const BuilderDeviceHooks &hooks);
const BuilderDeviceHooks &kZ3GWSS_DeviceHooks();

// Runs fn(const LogicDevice &) -> int32_t on the listed device in place (see
// DeviceReadFn): fn's result, or -900 when the device is unknown.
template <typename Fn> int32_t kZ3GWSS_ReadDevice(uint64_t ieee_addr, Fn &&fn)
{
    const BuilderDeviceHooks &hooks = kZ3GWSS_DeviceHooks();
    if (hooks.read_device == nullptr)
        return kZ3ErrNotFound;
    using Reader = std::remove_reference_t<Fn>;
    return hooks.read_device(
        ieee_addr,
        [](const LogicDevice &device, void *context) -> int32_t { return (*static_cast<Reader *>(context))(device); },
        &fn);
}

// The listed device's product id: 0 and *out set, or -900.
int32_t kZ3GWSS_DeviceProductId(uint64_t ieee_addr, uint32_t *out);
// A device's productCode (its product id in decimal) or "unknow" when not listed.
std::string kZ3GWSS_DeviceProductCode(uint64_t ieee_addr);

// Runs the device's service slot on a copy of its record, after setting the reply's
// short address and clearing its entries (reply may be null). The slot's result; -908
// no service slot; -900 (or the lookup's error) when the device is not listed; -200
// without a method.
int32_t kZ3GWSS_RunDeviceService(uint64_t ieee_addr, const char *method, const cJSON *params, cJSON *data,
                                 PendingReply *reply);

// No hooks: every device unknown (tests start clean).
void kZ3GWSS_DeviceAccessReset();
