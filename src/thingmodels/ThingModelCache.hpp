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
// Saves the device with a copy of prop in which every endpoint object keeps only the
// properties named in `keep` (settings that must outlive a restart). The database's
// result; -201 without device; -3.
int32_t kTM_SaveDeviceKeeping(const LogicDevice *device, std::span<const char *const> keep);

// ---- slot 1: attribute records to properties ----

// The property value of a record; false when its value is outside the accepted range
// (nothing is then written).
using TmConvertFn = bool (*)(const AttrRecord &record, double &value);
bool kTM_Value01(const AttrRecord &record, double &value);       // boolean: 0 or 1, from one byte
bool kTM_ValueByte(const AttrRecord &record, double &value);     // value[0], any
bool kTM_ValueU16(const AttrRecord &record, double &value);      // value[0] * 256 + value[1]
bool kTM_ValueS16(const AttrRecord &record, double &value);      // two's complement; 0x8000 is invalid
bool kTM_ValueU32(const AttrRecord &record, double &value);      // four bytes
bool kTM_ValueU48(const AttrRecord &record, double &value);      // six bytes
bool kTM_ValueFloat(const AttrRecord &record, double &value);    // single precision; finite only
bool kTM_ValueUnsigned(const AttrRecord &record, double &value); // the type's bytes, big-endian
bool kTM_ValueEnergy(const AttrRecord &record, double &value);   // floor(raw / 10) / 100

// The text of a record whose property is a text; false when the record carries none
// (nothing is then written).
using TmTextFn = bool (*)(const AttrRecord &record, std::string &text);
// A ZCL character string (type 0x42): the length byte, then that many characters, all
// within the record's value. False for another type, the length 0xFF (the type's "no
// value"), or a length the record's value cannot hold (the string was cut on its way
// here). The text ends at its length or at a NUL, whichever comes first.
bool kTM_TextCharString(const AttrRecord &record, std::string &text);

// Record endpoints first..last are the properties of endpoints onto..: lights that
// answer on 21-23 for their channels 1-3 fold {21, 23, 1}. The empty fold keeps them.
struct TmEndpointFold
{
    uint8_t first = 0;
    uint8_t last  = 0;
    uint8_t onto  = 0;
};
// The endpoint a record's endpoint stands for under `fold`.
constexpr uint8_t kTM_FoldEndpoint(const TmEndpointFold &fold, uint8_t endpoint)
{
    if (fold.first == 0 || endpoint < fold.first || endpoint > fold.last)
        return endpoint;
    return static_cast<uint8_t>(endpoint - fold.first + fold.onto);
}

// How a converted value becomes the property: bit `bit` of it (0 or 1) when bit is 0
// to 63, then divided by `divide` when that is not 0 (a value in tenths: 10).
struct TmValueShape
{
    int8_t bit    = -1;
    double divide = 0;
};

// A further property written from the same record (a status word whose bits are
// separate properties), compared at its own scale and named like the row's.
struct TmAttrPart
{
    const char  *property;
    TmConvertFn  convert;
    int32_t      scale = 1;
    TmValueShape shape = {};
};

// One attribute of the model. The leading members are enough for most rows; the
// others default to: compared, endpoints as they come, the value as converted, one
// property, a number. A row with `text` writes that converter's text as its property
// instead of a number (convert, scale and shape unused), compared unless `always`.
struct TmAttrRow
{
    uint16_t                    cluster;
    uint16_t                    attribute;
    const char                 *property; // base name
    TmConvertFn                 convert;
    int32_t                     scale;          // the precision compared: 1, 10, 100
    bool                        suffixed;       // "%s_%d" of the name and the endpoint...
    std::span<const uint32_t>   plain_pids;     // ...except for these products
    bool                        always = false; // posted on every record, changed or not
    TmEndpointFold              fold   = {};
    TmValueShape                shape  = {};
    std::span<const TmAttrPart> parts  = {}; // written too; the row changed when any did
    TmTextFn                    text   = nullptr;
};

// The value of a row or part: the record converted, then shaped. False when the
// converter refuses it.
bool kTM_RowValue(TmConvertFn convert, const TmValueShape &shape, const AttrRecord &record, double &value);
// The property name of a row for the device and endpoint ("PowerSwitch_2"); `base`
// replaces the row's name (a part's).
std::string kTM_PropertyName(const TmAttrRow &row, const LogicDevice &device, uint8_t endpoint,
                             const char *base = nullptr);
// The common start of every slot 1: -201 without device or record, the log line, `out`
// set to the device and `endpoint` (the record's when 0), and that endpoint object of
// the property cache (created when missing). Null when the slot is done (`result` says
// with what).
cJSON *kTM_AttrUpdateStart(const char *model, LogicDevice *device, const AttrRecord *record, SnapshotRef *out,
                           int32_t &result, uint8_t endpoint = 0);
// A whole slot 1 from a table: the first row of the record's cluster and attribute
// writes its property (a number, or a text for a text row), and its parts, on the
// folded endpoint. 3 when any of them
// changed (always, for an `always` row whose value was taken); 0 when the record is
// not in the table, no value is accepted, or nothing changed; -201; -3.
int32_t kTM_AttrUpdateByTable(const char *model, std::span<const TmAttrRow> rows, LogicDevice *device,
                              const AttrRecord *record, SnapshotRef *out);
