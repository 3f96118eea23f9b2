// Device access for the station: see DeviceAccess.hpp.
#include "station/DeviceAccess.hpp"

#include "ccu/ThingTables.hpp"
#include "runtime/HookSlot.hpp"
#include "runtime/Result.hpp"

namespace {

HookSlot<BuilderDeviceHooks> gDeviceHooks;

} // namespace

void kZ3GWSS_SetDeviceHooks(const BuilderDeviceHooks &hooks) { gDeviceHooks.Install(hooks); }

const BuilderDeviceHooks &kZ3GWSS_DeviceHooks() { return gDeviceHooks.Get(); }

int32_t kZ3GWSS_DeviceProductId(uint64_t ieee_addr, uint32_t *out)
{
    uint32_t product_id = 0;
    // The lambda runs under the device list's lock, so it only copies the id out. *out is written
    // after the lock is released, and only on success.
    int32_t  rc         = kZ3GWSS_ReadDevice(ieee_addr, [&](const LogicDevice &device) {
        product_id = device.product_id;
        return kZ3Ok;
    });
    if (rc == kZ3Ok && out != nullptr)
        *out = product_id;
    return rc;
}

std::string kZ3GWSS_DeviceProductCode(uint64_t ieee_addr)
{
    uint32_t product_id = 0;
    // Any lookup failure, not only an unlisted device, yields kThingUnknown.
    return kZ3GWSS_DeviceProductId(ieee_addr, &product_id) == kZ3Ok ? std::to_string(product_id)
                                                                     : std::string(kThingUnknown);
}

int32_t kZ3GWSS_RunDeviceService(uint64_t ieee_addr, const char *method, const cJSON *params, cJSON *data,
                                 PendingReply *reply)
{
    if (method == nullptr)
        return kZ3ErrMissingArg;
    const BuilderDeviceHooks &hooks = kZ3GWSS_DeviceHooks();
    // With no hooks installed, every device counts as unknown.
    if (hooks.copy_device == nullptr)
        return kZ3ErrNotFound;
    // A copy: the slot may wait for the device, and no lock may be held meanwhile.
    LogicDevice device;
    // copy_device's error is returned as it is, before run_service is checked, so an unlisted
    // device reports that error even when no slot exists.
    int32_t     rc = hooks.copy_device(ieee_addr, &device);
    if (rc != kZ3Ok)
        return rc;
    if (!hooks.run_service)
        return kZ3ErrNoHandler;
    // reply is filled only once the device is found, so a failed lookup leaves it untouched.
    if (reply != nullptr)
    {
        reply->short_addr  = device.short_addr;
        reply->entry_count = 0;
    }
    return hooks.run_service(device, method, params, data, reply);
}

void kZ3GWSS_DeviceAccessReset() { gDeviceHooks.Reset(); }
