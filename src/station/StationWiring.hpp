// The hooks between modules, installed in one place at start-up.
//
// Modules call upward only through hooks (the codec hands frames to the driver, the
// driver hands incoming frames, completed replies, confirmed values and raw traffic to
// the modules above it, network management hands service events to the device
// manager). Each hook is one named row of the table in StationWiring.cpp, so a reader
// sees the whole wiring at once; a row whose module is not built yet installs a
// clearly named placeholder that logs what it receives.
#pragma once

#include <span>

#include "station/ThingMessageBuilders.hpp"

struct WiringHook
{
    const char *name;
    void (*install)();
};

// The rows in the order they are installed.
std::span<const WiringHook> kZ3GWSS_Wiring();
// Installs every row (start-up runs it before its first step; tests that bring the
// system up run it too).
void kZ3GWSS_InstallWiring();

// The device data the thing message builders read, as the wiring installs it: copies
// of device manager entries (taken under the list's lock) and the thing-model slots.
// Tests that stand in for a thing model start from it.
BuilderDeviceHooks kZ3GWSS_WiredDeviceHooks();
