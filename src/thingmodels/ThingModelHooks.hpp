// The environment of the thing models: the four ways a model reaches the rest of the
// gateway, installed by the start-up wiring table. A model never calls the device
// manager or the Zigbee service support by name, so a model test installs recorders
// here instead of starting the system.
//
// Every hook may be called from any worker; installing is atomic per hook. A hook not
// installed answers kZ3ErrNoHandler and does nothing.
#pragma once

#include <cstdint>
#include <functional>

#include "zcb/ZcbTypes.hpp"
#include "zigbee/ServiceEvents.hpp"

struct TmHooks
{
    // Attribute values learnt by a model go the usual road (the attribute update, hence
    // slot 1 and the posts). Its result.
    int32_t (*feed_attributes)(const AttrBatch &batch) = nullptr;
    // The snapshot of a device's endpoint (255: all) is posted again. Its result.
    int32_t (*refresh_snapshot)(uint64_t ieee_addr, uint8_t endpoint) = nullptr;
    // A service event (an alarm, ...) to the device manager. Its result.
    int32_t (*push_event)(int32_t event, ServiceEventPayload payload) = nullptr;
    // Device I/O that must not run where the model is (slot 1 runs under the device
    // list's lock): run later by the deferred-action worker. Its result.
    int32_t (*defer)(std::function<void()> action) = nullptr;
};

// Installs `hooks` (every member, null ones included).
void kTM_SetHooks(const TmHooks &hooks);
// No hook installed (tests start clean).
void kTM_ResetHooks();

int32_t kTM_FeedAttributes(const AttrBatch &batch);
int32_t kTM_RefreshSnapshot(uint64_t ieee_addr, uint8_t endpoint);
int32_t kTM_PushEvent(int32_t event, ServiceEventPayload payload);
int32_t kTM_Defer(std::function<void()> action);
