// Service events: what the Zigbee procedures report to the device manager, and what
// the device manager passes on to the service station.
//
// Each event carries one typed record. A record is moved into the event queue and
// out of it again, so a LogicDevice's JSON trees (eps, prop) have exactly one owner
// at every moment and are released once, by whoever holds the record last.
//
//   1 device joined        LogicDevice
//   2 device announce      AssociationRecord
//   3 device left/removed  LeaveRecord
//   4 attribute update     AttrBatch
//   5 alarm                DeviceEventRecord
//   6 scene recall         DeviceEventRecord (endpoint = scene number)
//   7 location             (no producer)
//   8 device back online   OfflineRecord (endpoint, IEEE address)
//   9 device offline       OfflineRecord
//  10 property snapshot    SnapshotRef (passed to the callback only)
#pragma once

#include <cstdint>
#include <variant>

#include "records/LogicDevice.hpp"
#include "zcb/ZcbTypes.hpp"

enum ZssEventNumber : int32_t
{
    kZssEvent_Joined     = 1,
    kZssEvent_Announce   = 2,
    kZssEvent_Left       = 3,
    kZssEvent_AttrUpdate = 4,
    kZssEvent_Alarm      = 5,
    kZssEvent_SceneCall  = 6,
    kZssEvent_Location   = 7,
    kZssEvent_Online     = 8,
    kZssEvent_Offline    = 9,
    kZssEvent_Snapshot   = 10,
};

// Event 2: a listed device announced itself with a (new) short address.
struct AssociationRecord
{
    uint64_t ieee_addr  = 0;
    uint16_t short_addr = 0;
};

// Event 3, in and out.
struct LeaveRecord
{
    char     model_id[kModelIdSize] = {};
    uint64_t ieee_addr    = 0;
    uint16_t short_addr   = 0;
    uint8_t  endpoint     = 0;
};

// Events 5 and 6. For a scene recall the endpoint field carries the scene number;
// alarm_id 100 marks an IAS zone status change whose bitmap is alarm_status.
struct DeviceEventRecord
{
    uint64_t ieee_addr    = 0;
    uint8_t  endpoint     = 0;
    uint16_t short_addr   = 0;
    uint8_t  alarm_id     = 0;
    uint16_t alarm_status = 0;
};

// Events 8 and 9.
struct OfflineRecord
{
    uint8_t  endpoint  = 0;
    uint64_t ieee_addr = 0;
};

// Event 10: post the snapshot of this endpoint (255: every endpoint).
struct SnapshotRef
{
    uint64_t ieee_addr = 0;
    uint8_t  endpoint  = 0;
    uint32_t reserved  = 0; // always 0
};

using ServiceEventPayload = std::variant<std::monostate, LogicDevice, AssociationRecord, LeaveRecord, AttrBatch,
                                         DeviceEventRecord, OfflineRecord, SnapshotRef>;
