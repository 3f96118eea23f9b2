// The gateway's posts for the modules below the station: see GatewayPosts.hpp.
#include "identity/GatewayPosts.hpp"

#include "runtime/HookSlot.hpp"
#include "runtime/Log.hpp"
#include "runtime/Result.hpp"

namespace {

// The hooks the station installed. Each kGwPosts_ call reads them through Get and checks its own
// pointer, so a hook left null falls back to Missing while the installed ones still run.
HookSlot<GatewayPostHooks> gPosts;

// The shared answer for a post with no hook installed. It logs which post found no station and
// returns kZ3ErrNoHandler, so the caller gets an error code in place of a null call.
int32_t Missing(const char *what)
{
    Z3LOG(8, "no station to %s (%d)\r\n", what, kZ3ErrNoHandler);
    return kZ3ErrNoHandler;
}

} // namespace

void kGwPosts_Install(const GatewayPostHooks &hooks) { gPosts.Install(hooks); }
void kGwPosts_Reset() { gPosts.Reset(); }

int32_t kGwPosts_Announcement(int32_t delay_ms)
{
    const GatewayPostHooks &h = gPosts.Get();
    return h.announce != nullptr ? h.announce(delay_ms) : Missing("announce the gateway");
}

int32_t kGwPosts_Properties(int32_t delay_ms)
{
    const GatewayPostHooks &h = gPosts.Get();
    return h.properties != nullptr ? h.properties(delay_ms) : Missing("post the gateway's properties");
}

int32_t kGwPosts_Now(const char *topic, const char *productCode, const char *deviceCode, const cJSON *params,
                     const char *method)
{
    const GatewayPostHooks &h = gPosts.Get();
    return h.post_now != nullptr ? h.post_now(topic, productCode, deviceCode, params, method) : Missing("post");
}

// The reply pointer is passed through unchanged, so a null reply reaches the installed slot as
// null.
int32_t kGwPosts_DeviceService(uint64_t ieee_addr, const char *method, const cJSON *params, cJSON *data,
                               PendingReply *reply)
{
    const GatewayPostHooks &h = gPosts.Get();
    return h.run_device_service != nullptr ? h.run_device_service(ieee_addr, method, params, data, reply)
                                           : Missing("run a device service");
}
