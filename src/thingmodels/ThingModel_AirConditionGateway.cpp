// Air-conditioning gateway: see ThingModel_AirConditionGateway.hpp.
//
// A unit record in a status package (the same layout at two offsets):
//   +0 wire index | +1 power (1 on, 2 off) | +2 mode | +3 wind | +4 - |
//   +5..6 room temperature (tenths, signed) | +7..8 set point (tenths, signed)
#include "thingmodels/ThingModel_AirConditionGateway.hpp"

#include <cmath>
#include <cstring>
#include <cstdio>
#include <string>

#include "runtime/Log.hpp"
#include "runtime/Result.hpp"
#include "thingmodels/ThingModelCache.hpp"
#include "thingmodels/ThingModelHooks.hpp"
#include "thingmodels/ThingModelPrivate.hpp"
#include "thingmodels/ThingModel_GatewayCommon.hpp"
#include "zigbee/Attributes.hpp"
#include "zigbee/PrivateCluster.hpp"

namespace {

constexpr const char *kModel = "AirConditionGateway";
constexpr GwModel     kGw    = GwModel::kAirCondition;

constexpr uint16_t kClusterThermostat = 0x0201;
constexpr uint16_t kClusterFan        = 0x0202;
constexpr uint16_t kClusterTempMeas   = 0x0402;
constexpr uint16_t kAttrLocalTemp     = 0x0000;
constexpr uint16_t kAttrSetpoint      = 0x0012;
constexpr uint16_t kAttrSystemMode    = 0x001C;
constexpr uint16_t kAttrFanMode       = 0x0000;

// TTS opcodes this model sends or dispatches on: kOpSet carries one unit's settings, kOpError an
// error code, and the two unit-status opcodes carry the same unit record at payload offsets 3 and
// 0 (see kTts).
constexpr uint16_t kOpSet         = 0x0102;
constexpr uint16_t kOpError       = 0x0000;
constexpr uint16_t kOpPresenceB   = 0x0105;
constexpr uint16_t kOpUnitStatus  = 0x0101;
constexpr uint16_t kOpUnitStatusB = 0x0104;

// ---- slot 1 ----

bool SystemModeToWorkMode(const AttrRecord &record, double &value)
{
    // Maps the ZCL system-mode byte to WorkMode: 3→1, 4→2, 7→3, 8→4, anything else 0. The 1 that
    // ConfirmedSystemMode gives for WorkMode 0 therefore reads back as 0. It always returns true,
    // so every such record reaches the cache.
    switch (record.value[0])
    {
    case 3: value = 1; break;
    case 4: value = 2; break;
    case 7: value = 3; break;
    case 8: value = 4; break;
    default: value = 0; break;
    }
    return true;
}

bool FanModeToWindSpeed(const AttrRecord &record, double &value)
{
    // Maps the fan-mode byte to WindSpeed: 1→2, 2→3, 3→4. Anything else, including the 5 that the
    // set and the status use for auto, gives 0. It always returns true.
    switch (record.value[0])
    {
    case 1: value = 2; break;
    case 2: value = 3; break;
    case 3: value = 4; break;
    default: value = 0; break;
    }
    return true;
}

bool TimerText(const AttrRecord &record, std::string &text)
{
    char buffer[16];
    // The hours are the byte divided by 10, and a last digit of 5 means half past: 25 gives
    // "02:30", while 20 or 23 gives "02:00". The byte is at most 255, so the text fits the buffer.
    snprintf(buffer, sizeof buffer, "%02d:%02d", record.value[0] / 10, record.value[0] % 10 == 5 ? 30 : 0);
    text = buffer;
    return true;
}

constexpr TmValueShape kHundredths = {-1, 100};

// CurrentTemperature comes from two clusters, the thermostat's local temperature and the
// temperature measurement. The measurement and fan rows name attribute 0x0000 because the
// attribute update rewrites every record of those clusters to it.
constexpr TmAttrRow kAttrs[] = {
    {kClusterOnOff, 0x0000, "PowerSwitch", kTM_Value01, 1, false, {}},
    {kClusterThermostat, kAttrSetpoint, "Temperature", kTM_ValueS16, 100, false, {}, false, {}, kHundredths},
    {kClusterThermostat, kAttrSystemMode, "WorkMode", SystemModeToWorkMode, 1, false, {}},
    {kClusterThermostat, kAttrLocalTemp, "CurrentTemperature", kTM_ValueS16, 100, false, {}, false, {}, kHundredths},
    {kClusterTempMeas, 0x0000, "CurrentTemperature", kTM_ValueS16, 100, false, {}, false, {}, kHundredths},
    {kClusterFan, kAttrFanMode, "WindSpeed", FanModeToWindSpeed, 1, false, {}},
    {kPrivateCluster, 0x1001, "ChildLockState", kTM_ValueByte, 1, false, {}},
    {kPrivateCluster, 0x1002, "TimingOffTime", nullptr, 1, false, {}, false, {}, {}, {}, TimerText},
    {kPrivateCluster, 0x1005, "StrainerAlarmTime", kTM_ValueU16, 1, false, {}},
    kTM_NoDisturbAttrRow,
};

// ---- slot 2 ----

// The mode and wind bytes of a set and the records that confirm them; -1: not sent.
int DeviceMode(double mode)
{
    // Only an integral WorkMode from 0 to 4 is sent; 2.5 or 7 gives -1, and the mode byte stays
    // 0xFF. Example: WorkMode 1 goes out as 3, which SystemModeOf turns back into system mode 3
    // and slot 1 into WorkMode 1.
    static constexpr int kMap[] = {5, 3, 2, 1, 4};
    return mode >= 0 && mode <= 4 && mode == std::trunc(mode) ? kMap[static_cast<int>(mode)] : -1;
}
int ConfirmedSystemMode(double mode)
{
    // Indexes kMap without a range check. It is called only after DeviceMode accepted the mode, so
    // the mode is 0..4. WorkMode 2 is confirmed as 4, which SystemModeToWorkMode reads as 2.
    static constexpr int kMap[] = {1, 3, 4, 7, 8};
    return kMap[static_cast<int>(mode)];
}
int DeviceWind(double wind)
{
    // WindSpeed 1, or any value other than 0, 2, 3 and 4, gives -1 and is left out of the set.
    if (wind == 0)
        return 0;
    if (wind == 2)
        return 1;
    if (wind == 3)
        return 3;
    if (wind == 4)
        return 5;
    return -1;
}
// Called only for an accepted wind: 0→5, 2→1, 3→2, 4→3. FanModeToWindSpeed reads each of these
// back as the same WindSpeed.
int ConfirmedFanMode(double wind) { return wind == 0 ? 5 : static_cast<int>(wind) - 1; }

int32_t Set(LogicDevice &device, const cJSON *params)
{
    if (!cJSON_IsObject(params))
        return kZ3ErrInvalidArg;
    bool    has_ep = false, has_power = false, has_mode = false, has_wind = false, has_temp = false;
    uint8_t endpoint = 0, power = 0;
    double  mode = 0, wind = 0, temp = 0;
    // All five parameters are parsed before any result is checked. The first failure in this order
    // is returned, and nothing is sent.
    for (int32_t ret : {kTM_GwEpNum(params, has_ep, endpoint), kTM_GwFlag(params, "PowerSwitch", has_power, power),
                        kTM_GwNumber(params, "WorkMode", has_mode, mode),
                        kTM_GwNumber(params, "WindSpeed", has_wind, wind),
                        kTM_GwNumber(params, "Temperature", has_temp, temp)})
    {
        if (ret != kZ3Ok)
            return ret;
    }
    // The set point goes out in tenths and is confirmed in hundredths, both signed
    // 16-bit: a value that does not fit would be another temperature.
    const double hundredths = std::trunc(temp * 100);
    // Checking the hundredths also bounds the tenths. Example: 25.5 gives 2550 here and 255
    // tenths, sent as 0x00 0xFF; 400 gives 40000 and is refused.
    if (has_temp && (hundredths < -32768 || hundredths > 32767))
        return kZ3ErrInvalidArg;
    const int mode_byte = has_mode ? DeviceMode(mode) : -1;
    const int wind_byte = has_wind ? DeviceWind(wind) : -1;

    // The set body is the wire index (endpoint minus one, or kGwWireNone without epNum), then
    // power, mode, wind, and the set point's high and low byte. Every field whose parameter is
    // absent stays 0xFF.
    uint8_t rest[6] = {has_ep ? static_cast<uint8_t>(endpoint - 1) : kGwWireNone, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    if (has_power)
        rest[1] = power == 0 ? 2 : 1;
    if (mode_byte >= 0)
        rest[2] = static_cast<uint8_t>(mode_byte);
    if (wind_byte >= 0)
        rest[3] = static_cast<uint8_t>(wind_byte);
    if (has_temp)
    {
        // Signed tenths in two's complement, high byte first: -5.5 gives -55, which is 0xFFC9.
        const auto tenths = static_cast<uint16_t>(static_cast<int16_t>(std::trunc(temp * 10)));
        rest[4]           = static_cast<uint8_t>(tenths >> 8);
        rest[5]           = static_cast<uint8_t>(tenths);
    }
    const int32_t ret = kTM_GwSend(kGw, device.short_addr, kOpSet, rest);
    if (ret != kZ3Ok || !has_ep)
        return ret; // without a unit named, no endpoint is confirmed
    // The values just sent are batched as the named endpoint's attribute records, in the encodings
    // slot 1 reads, without waiting for the gateway's report. The flush result is ignored, and the
    // set answers with the send's result.
    AttrBatch batch = kZSS_NewBatch(device.short_addr);
    if (has_power)
        kTM_GwAppend(batch, endpoint, kClusterOnOff, 0x0000, kZclBoolean, power);
    if (mode_byte >= 0)
        kTM_GwAppend(batch, endpoint, kClusterThermostat, kAttrSystemMode, kZclUint8,
                     static_cast<uint64_t>(ConfirmedSystemMode(mode)));
    if (wind_byte >= 0)
        kTM_GwAppend(batch, endpoint, kClusterFan, kAttrFanMode, kZclUint8,
                     static_cast<uint64_t>(ConfirmedFanMode(wind)));
    if (has_temp)
        kTM_GwAppend(batch, endpoint, kClusterThermostat, kAttrSetpoint, kZclInt16,
                     static_cast<uint16_t>(static_cast<int16_t>(hundredths)));
    kZ3IgnoreResult(kTM_GwFlush(batch));
    return ret;
}

// ---- slot 3 ----

int32_t OodStatus(TmOodContext &context)
{
    // A status message triggers a status request for every unit and a snapshot refresh of all
    // endpoints. Both results are ignored, and the handler always succeeds.
    kZ3IgnoreResult(kTM_AcGwStatusRequest(context.device.short_addr));
    kZ3IgnoreResult(kTM_RefreshSnapshot(context.device.ieee_addr, kGwAllEndpoints));
    return kZ3Ok;
}

constexpr TmOodHandler kOod[] = {{kOodOpcodeStatus, OodStatus}};

// ---- slot 4 ----

int32_t ErrorReport(TmTtsContext &context)
{
    uint8_t code = 0;
    // Only logs the first payload byte, and only when the payload has one; the package changes no
    // property.
    if (TmReader::Of(context.message).At(0, code))
        Z3LOG(1, "AirConditionGateway err (%d).\r\n", code);
    return kZ3Ok;
}

template <size_t Offset> int32_t Presence(TmTtsContext &context)
{
    // Passes the payload, bounded by the reader's size, to the shared presence handler with the
    // offset where its data starts: 4 for the status-of-all package and 1 for kOpPresenceB.
    const TmReader reader = TmReader::Of(context.message);
    return kTM_GwPresence(kGw, context.device, std::span<const uint8_t>(context.message.payload, reader.Size()),
                          Offset);
}

// The record converted by 10 into hundredths, when it still fits a signed 16-bit value.
bool Hundredths(uint16_t tenths, uint16_t &out)
{
    // Reads the tenths as signed and multiplies by 10. Example: 0xFF38 is -200 (-20.0 degrees) and
    // gives -2000. 3277 tenths would give 32770, so that value is left out of the batch rather
    // than clamped.
    const int32_t value = static_cast<int16_t>(tenths) * 10;
    if (value < -32768 || value > 32767)
        return false;
    out = static_cast<uint16_t>(static_cast<int16_t>(value));
    return true;
}

uint8_t SystemModeOf(uint8_t mode)
{
    // Maps the device mode byte, the same code the set sends, to a ZCL system mode. Unknown codes
    // give 0, which slot 1 reads as WorkMode 0.
    switch (mode)
    {
    case 1: return 7;
    case 2: return 4;
    case 3: return 3;
    case 4: return 8;
    case 5: return 1;
    default: return 0;
    }
}

uint8_t FanModeOf(uint8_t wind)
{
    // Maps the device wind byte to a fan mode: 1 and 2 both read as low, 4 and 5 as high. 0, and 6
    // or above, give 5, which slot 1 reads as WindSpeed 0.
    static constexpr uint8_t kMap[] = {5, 1, 1, 2, 3, 3};
    return wind < std::size(kMap) ? kMap[wind] : 5;
}

template <size_t Offset> int32_t UnitStatus(TmTtsContext &context)
{
    TmReader reader = TmReader::Of(context.message);
    uint8_t  wire = 0, power = 0, mode = 0, wind = 0;
    uint16_t room = 0, setpoint = 0;
    // A payload too short for the whole record at Offset is refused; the record layout is in this
    // file's header comment.
    if (!reader.Skip(Offset) || !reader.U8(wire) || !reader.U8(power) || !reader.U8(mode) || !reader.U8(wind) ||
        !reader.Skip(1) || !reader.U16(room) || !reader.U16(setpoint))
        return kZ3ErrInvalidArg;
    uint8_t endpoint = 0;
    // A wire index with no unit endpoint is dropped quietly with success.
    if (!kTM_GwWireEndpoint(wire, endpoint))
        return kZ3Ok;
    AttrBatch &batch  = context.batch;
    // The context's batch is reused, so it is emptied before this unit's records go in.
    batch.entry_count = 0;
    kZ3IgnoreResult(kTM_SubDeviceOnline(kGw, context.device, endpoint));
    // Power is posted only for 1 (on) or 2 (off). Mode and wind are always posted, unknown codes
    // included.
    if (power == 1 || power == 2)
        kTM_GwAppend(batch, endpoint, kClusterOnOff, 0x0000, kZclBoolean, power == 1 ? 1 : 0);
    kTM_GwAppend(batch, endpoint, kClusterThermostat, kAttrSystemMode, kZclEnum8, SystemModeOf(mode));
    kTM_GwAppend(batch, endpoint, kClusterFan, kAttrFanMode, kZclEnum8, FanModeOf(wind));
    uint16_t value = 0;
    if (Hundredths(room, value))
        kTM_GwAppend(batch, endpoint, kClusterThermostat, kAttrLocalTemp, kZclInt16, value);
    if (Hundredths(setpoint, value))
        kTM_GwAppend(batch, endpoint, kClusterThermostat, kAttrSetpoint, kZclInt16, value);
    return kTM_GwFlush(batch);
}

constexpr TmTtsHandler kTts[] = {
    {kOpError, ErrorReport},
    {kGwOpStatusAll, Presence<4>},
    {kOpPresenceB, Presence<1>},
    {kOpUnitStatus, UnitStatus<3>},
    {kOpUnitStatusB, UnitStatus<0>},
};

} // namespace

int32_t kTM_AttrUpdate_AirConditionGateway(LogicDevice *device, const AttrRecord *record, SnapshotRef *out)
{
    int32_t result = kZ3Ok;
    // When the shared gateway start returns null, its result is the answer and the table is not
    // consulted.
    if (kTM_GwAttrStart(kGw, kModel, device, record, out, result) == nullptr)
        return result;
    // The temperature measurement and the fan report every attribute as their one value.
    AttrRecord mapped = *record;
    // The record is copied, so the caller's record stays unchanged.
    if (mapped.cluster_id == kClusterTempMeas || mapped.cluster_id == kClusterFan)
        mapped.attribute_id = 0x0000;
    return kTM_AttrUpdateByTable(kModel, kAttrs, device, &mapped, out);
}

int32_t kTM_Service_AirConditionGateway(LogicDevice *device, const char *method, const cJSON *params,
                                        cJSON *replyData, PendingReply *)
{
    if (device == nullptr || method == nullptr || replyData == nullptr)
        return kZ3ErrMissingArg;
    // A get only asks the gateway for the status of every unit and returns the send's result.
    // replyData gets nothing; the values arrive later through the unit-status packages.
    if (strcmp(method, "thing.service.property.get") == 0)
        return kTM_AcGwStatusRequest(device->short_addr);
    if (strcmp(method, "thing.service.property.set") == 0)
        return Set(*device, params);
    // Only get and set are supported. The pending reply is never used, so a set is never confirmed
    // through it.
    return kZ3ErrNotSupported;
}

int32_t kTM_OodMsg_AirConditionGateway(LogicDevice *device, AttrBatch *batch, const OodMessage *message,
                                       OodMessage *reply)
{
    if (message != nullptr)
        Z3LOG(1, "kTM_OodMsg_AirConditionGateway opcode(0x%02x), arglen(%d).\r\n", message->opcode,
              static_cast<int>(kTM_OodData(*message).size()));
    return kTM_OodDispatch(kOod, device, batch, message, reply);
}

int32_t kTM_TTSMsg_AirConditionGateway(LogicDevice *device, AttrBatch *batch, const TtsMessage *message,
                                       uint8_t *work)
{
    return kTM_TtsDispatch(kTts, device, batch, message, work);
}

int32_t kTM_SceneAction_AirConditionGateway(LogicDevice *, const char *propertyName, uint8_t endpoint, const char *,
                                            SceneExtField *out)
{
    // The device and value text are unused; the shared gateway scene action decides from the
    // property and endpoint alone.
    return kTM_GwSceneAction(propertyName, endpoint, out);
}

bool kTM_Snap_AirConditionGateway(const LogicDevice &device, uint8_t endpoint, cJSON *out)
{
    // Always returns true, so this builder replaces the flattened cache for every air-conditioning
    // gateway. A snapshot of all endpoints also asks every unit for a fresh status.
    kZ3IgnoreResult(kTM_GwSnapshot("AirCondition", device, endpoint, out, 0));
    if (endpoint == kGwAllEndpoints)
        kZ3IgnoreResult(kTM_AcGwStatusRequest(device.short_addr));
    return true;
}

int32_t kTM_AcGwStatusRequest(uint16_t short_addr)
{
    // kGwOpStatusAll with an empty body.
    return kTM_GwSend(kGw, short_addr, kGwOpStatusAll, {});
}
