// The property cache of a device entry (its "prop" tree: endpoint key -> property
// name -> value) and slot 1 written as a table of attribute rows.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include <cjson/cJSON.h>

#include "thingmodels/ThingModelTable.hpp"

// Writes `value` under `name` in an endpoint object of the property cache. 3 when the
// member was added or replaced; 0 when `compare` is set and trunc(value * s) equals
// trunc(old * s) (s = scale, or 1 for 0), nothing written; -201 when endpointObject is
// not an object or name is missing; -3 without memory.
int32_t SetNumberProperty(cJSON *endpointObject, const char *name, double value, int32_t scale, bool compare);
// The same for a text; with `compare`, only an equal old text counts as unchanged.
int32_t SetStringProperty(cJSON *endpointObject, const char *name, const char *text, bool compare);
// Saves the device with a prop that keeps every endpoint key but has every endpoint
// object emptied. The database's result.
int32_t ClearPropertyCache(const LogicDevice *device);

// ---- slot 1: attribute records to properties ----

// The property value of a record; false when its value is outside the accepted range.
using TmConvertFn = bool (*)(const AttrRecord &record, double &value);
bool kTM_Value01(const AttrRecord &record, double &value);       // 0 or 1, from one byte
bool kTM_ValueByte(const AttrRecord &record, double &value);     // value[0], any
bool kTM_ValueU16(const AttrRecord &record, double &value);      // value[0] * 256 + value[1]
bool kTM_ValueUnsigned(const AttrRecord &record, double &value); // the type's bytes, big-endian
bool kTM_ValueEnergy(const AttrRecord &record, double &value);   // floor(raw / 10) / 100

struct TmAttrRow
{
    uint16_t                  cluster;
    uint16_t                  attribute;
    const char               *property; // base name
    TmConvertFn               convert;
    int32_t                   scale;      // the precision compared: 1, 10, 100
    bool                      suffixed;   // "%s_%d" of the name and the record's endpoint...
    std::span<const uint32_t> plain_pids; // ...except for these products
};

// The property name of a row for the device and endpoint ("PowerSwitch_2").
std::string kTM_PropertyName(const TmAttrRow &row, const LogicDevice &device, uint8_t endpoint);
// The common start of every slot 1: -201 without device or record, the log line, `out`
// set to the device and the record's endpoint, and the record's endpoint object of the
// property cache (created when missing). Null when the slot is done (`result` says
// with what).
cJSON *kTM_AttrUpdateStart(const char *model, LogicDevice *device, const AttrRecord *record, SnapshotRef *out,
                           int32_t &result);
// A whole slot 1 from a table: 3 when the row's property changed, 0 when the record is
// not in the table, its value is not accepted, or nothing changed; -201.
int32_t kTM_AttrUpdateByTable(const char *model, std::span<const TmAttrRow> rows, LogicDevice *device,
                              const AttrRecord *record, SnapshotRef *out);
