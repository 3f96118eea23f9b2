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

#include "station/DeviceAccess.hpp"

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

// Hands the station's gateway posts and device services to the modules below it (a
// wiring row; tests that run those modules without the whole wiring call it).
void kZ3GWSS_InstallGatewayPosts();

// The device data the station reads, as the wiring installs it: device manager entries
// read in place or copied under the list's lock, and the thing-model slots.
// Tests that stand in for a thing model start from it.
BuilderDeviceHooks kZ3GWSS_WiredDeviceHooks();
