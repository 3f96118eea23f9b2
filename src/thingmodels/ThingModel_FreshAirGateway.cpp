// Fresh-air gateway: see ThingModel_FreshAirGateway.hpp.
//
// Status blocks, as many as both the length byte and the bytes that came hold (at
// most six):
//   0x0108, 13 bytes from payload[3]: wire | power | filter | mode | wind |
//           u16 | u16 | u16 | temperature (tenths, signed)
//   0x0208, 12 bytes from payload[2], count in payload[0]: wire | flags | wind | mode |
//           u16 | u16 | u16 | temperature (tenths, signed)
#include "thingmodels/ThingModel_FreshAirGateway.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "runtime/Log.hpp"
#include "runtime/Result.hpp"
#include "thingmodels/ThingModelCache.hpp"
#include "thingmodels/ThingModelHooks.hpp"
#include "thingmodels/ThingModelPrivate.hpp"
#include "thingmodels/ThingModel_GatewayCommon.hpp"
#include "zigbee/Attributes.hpp"
#include "zigbee/PrivateCluster.hpp"

namespace {

constexpr const char *kModel = "FreshAirGateway";
// Every gateway-common call in this file is made with this model value.
constexpr GwModel     kGw    = GwModel::kFreshAir;

constexpr uint16_t kClusterFan      = 0x0202;
constexpr uint16_t kClusterTempMeas = 0x0402;
constexpr uint16_t kClusterPm25     = 0x042A;
constexpr uint16_t kClusterCo2      = 0x040D;
constexpr uint16_t kAttrWorkMode    = 0x1006;
constexpr uint16_t kAttrWind        = 0x100A;
constexpr uint16_t kAttrFilter      = 0x100D;
constexpr uint16_t kAttrFilterTime  = 0x1005;

constexpr uint16_t kOpSet        = 0x0206;
constexpr uint16_t kOpPresence   = 0x0000;
constexpr uint16_t kOpPresenceB  = 0x000A;
constexpr uint16_t kOpBlocks13   = 0x0108;
constexpr uint16_t kOpBlocks12   = 0x0208;
constexpr size_t   kBlocksMax    = 6;
constexpr size_t   kBlock13      = 13;
constexpr size_t   kBlock13Start = 3;
constexpr size_t   kBlock12      = 12;
constexpr size_t   kBlock12Start = 2;
// For example a length byte of 35 leaves 35 - 6 - 3 = 26 payload bytes after the start, which is
// two 13-byte blocks.
constexpr uint8_t  kLengthExtra  = 6; // the length byte counts the payload and six more

// ---- slot 1 ----

constexpr TmAttrRow kAttrs[] = {
    {kClusterOnOff, 0x0000, "PowerSwitch", kTM_Value01, 1, false, {}},
    {kClusterFan, 0x0000, "WindSpeed", kTM_ValueByte, 1, false, {}},
    {kClusterTempMeas, 0x0000, "CurrentTemperature", kTM_ValueS16, 10, false, {}, false, {}, {-1, 10}},
    {kPrivateCluster, kAttrWorkMode, "WorkMode", kTM_ValueByte, 1, false, {}},
    {kPrivateCluster, kAttrWind, "WindSpeed", kTM_ValueByte, 1, false, {}},
    {kPrivateCluster, kAttrFilter, "FilterStatus", kTM_ValueByte, 1, false, {}},
};

// ---- slot 2 ----

int32_t Set(LogicDevice &device, const cJSON *params)
{
    if (!cJSON_IsObject(params))
        return kZ3ErrInvalidArg;
    bool    has_ep = false, has_power = false, has_wind = false, has_mode = false;
    uint8_t endpoint = 0, power = 0;
    double  wind = 0, mode = 0;
    // The initializer list runs all four parsers before the loop. The loop then returns the first
    // non-zero result in this order: endpoint, power, wind, mode.
    for (int32_t ret : {kTM_GwEpNum(params, has_ep, endpoint), kTM_GwFlag(params, "PowerSwitch", has_power, power),
                        kTM_GwNumber(params, "WindSpeed", has_wind, wind),
                        kTM_GwNumber(params, "WorkMode", has_mode, mode)})
    {
        if (ret != kZ3Ok)
            return ret;
    }
    // The mode goes out as one byte: a value that does not fit would be another mode.
    if (has_mode && (mode < 0 || mode > 0xFE || mode != std::trunc(mode)))
        return kZ3ErrInvalidArg;
    // Only speeds 1, 2 and 3 are sent and echoed. Any other number parses without error but leaves
    // its byte at 0xFF.
    const bool wind_sent = has_wind && (wind == 1 || wind == 2 || wind == 3);

    // Byte 1 is the unit's wire index, endpoint - 1, or kGwWireNone. Bytes 2 to 4 hold power, wind
    // and mode, and stay 0xFF when not given. Power goes out as 1 for on and 2 for off.
    uint8_t rest[8] = {0x01, has_ep ? static_cast<uint8_t>(endpoint - 1) : kGwWireNone, 0xFF, 0xFF, 0xFF,
                       0xFF, 0xFF, 0xFF};
    if (has_power)
        rest[2] = power == 0 ? 2 : 1;
    if (wind_sent)
        rest[3] = static_cast<uint8_t>(wind);
    if (has_mode)
        rest[4] = static_cast<uint8_t>(mode);
    const int32_t ret = kTM_GwSend(kGw, device.short_addr, kOpSet, rest);
    // Without an endpoint, or when the send failed, nothing is echoed locally.
    if (ret != kZ3Ok || !has_ep)
        return ret;
    // The sent power and speed are appended at once on the endpoint so the cache follows without
    // waiting for the unit. The mode is not echoed.
    AttrBatch batch = kZSS_NewBatch(device.short_addr);
    if (has_power)
        kTM_GwAppend(batch, endpoint, kClusterOnOff, 0x0000, kZclBoolean, power);
    if (wind_sent) // the speed that was set, as the unit reports it back
        kTM_GwAppend(batch, endpoint, kClusterFan, 0x0000, kZclUint8, static_cast<uint64_t>(wind));
    kZ3IgnoreResult(kTM_GwFlush(batch));
    return ret;
}

// ---- slot 3 ----

int32_t OodStatus(TmOodContext &context)
{
    static constexpr uint8_t kAllUnits[] = {0x10};
    // A status message from the gateway triggers a status request for every unit, with data 0x10,
    // and a snapshot refresh of all endpoints. Both results are ignored and 0 is always returned.
    kZ3IgnoreResult(kTM_GwSend(kGw, context.device.short_addr, kGwOpStatusAll, kAllUnits));
    kZ3IgnoreResult(kTM_RefreshSnapshot(context.device.ieee_addr, kGwAllEndpoints));
    return kZ3Ok;
}

constexpr TmOodHandler kOod[] = {{kOodOpcodeStatus, OodStatus}};

// ---- slot 4 ----

std::span<const uint8_t> Payload(const TtsMessage &message)
{
    // The span is cut to the reader's size, so the block counts below never read past the bytes
    // that arrived.
    return std::span<const uint8_t>(message.payload, TmReader::Of(message).Size());
}

template <size_t Offset> int32_t Presence(TmTtsContext &context)
{
    // Offset is where the presence data begins: byte 2 for both presence opcodes and byte 5 for
    // the status-all answer.
    return kTM_GwPresence(kGw, context.device, Payload(context.message), Offset);
}

uint8_t WorkModeOf(uint8_t mode)
{
    // Modes 6, 7 and 8 are renumbered to 11, 12 and 9; every other mode passes unchanged,
    // including out-of-range ones.
    switch (mode)
    {
    case 6: return 11;
    case 7: return 12;
    case 8: return 9;
    default: return mode;
    }
}

uint16_t U16(const uint8_t *at) { return static_cast<uint16_t>(at[0] << 8 | at[1]); }

// A 16-bit block field, unless it reads as one of the "no value" marks.
void AppendU16(AttrBatch &batch, uint8_t ep, uint16_t cluster, uint16_t attribute, uint8_t type, uint16_t value,
               bool zero_is_none)
{
    // 0xFFFF is always skipped. Zero is skipped only where the caller asks, which is in the
    // 12-byte blocks.
    if (value == 0xFFFF || (zero_is_none && value == 0))
        return;
    kTM_GwAppend(batch, ep, cluster, attribute, type, value);
}

int32_t Blocks13(TmTtsContext &context)
{
    const std::span<const uint8_t> payload = Payload(context.message);
    const size_t by_length = context.message.length >= kLengthExtra + kBlock13Start
                                 ? (context.message.length - kLengthExtra - kBlock13Start) / kBlock13
                                 : 0;
    // The count is the smallest of six, what the length byte announces and what arrived. For
    // example, if the length allows two blocks but only 20 payload bytes came, (20 - 3) / 13 gives
    // 1.
    const size_t arrived = payload.size() >= kBlock13Start ? (payload.size() - kBlock13Start) / kBlock13 : 0;
    const size_t blocks  = std::min({kBlocksMax, by_length, arrived});
    AttrBatch   &batch   = context.batch;
    // The batch is emptied first so that no entries left from earlier use are flushed with this
    // message.
    batch.entry_count    = 0;
    int32_t last         = kZ3Ok;
    for (size_t j = 0; j < blocks; ++j)
    {
        const uint8_t *b  = payload.data() + kBlock13Start + kBlock13 * j;
        uint8_t        ep = 0;
        if (!kTM_GwWireEndpoint(b[0], ep))
            continue;
        // Each block overwrites `last`, so only the final online call's result decides. A non-zero
        // final result aborts the flush of everything appended.
        last = kTM_SubDeviceOnline(kGw, context.device, ep);
        // The power byte is 1 for on and 2 for off, and the filter byte is 2 for 1 and 1 for 0.
        // Any other value leaves the attribute out.
        if (b[1] == 1 || b[1] == 2)
            kTM_GwAppend(batch, ep, kClusterOnOff, 0x0000, kZclBoolean, b[1] == 1 ? 1 : 0);
        if (b[2] == 1 || b[2] == 2)
            kTM_GwAppend(batch, ep, kPrivateCluster, kAttrFilter, kZclBoolean, b[2] == 2 ? 1 : 0);
        // The work mode is appended unconditionally, even when the byte holds no known mode.
        kTM_GwAppend(batch, ep, kPrivateCluster, kAttrWorkMode, kZclEnum8, WorkModeOf(b[3]));
        if (b[4] >= 1 && b[4] <= 3)
            kTM_GwAppend(batch, ep, kClusterFan, 0x0000, kZclEnum8, b[4]);
        AppendU16(batch, ep, kPrivateCluster, kAttrFilterTime, kZclUint16, U16(b + 5), false);
        AppendU16(batch, ep, kClusterPm25, 0x0000, kZclUint16, U16(b + 7), false);
        AppendU16(batch, ep, kClusterCo2, 0x0000, kZclUint16, U16(b + 9), false);
        AppendU16(batch, ep, kClusterTempMeas, 0x0000, kZclInt16, U16(b + 11), false);
    }
    if (last != kZ3Ok)
        return last;
    return kTM_GwFlush(batch);
}

int32_t Blocks12(TmTtsContext &context)
{
    const std::span<const uint8_t> payload = Payload(context.message);
    AttrBatch                     &batch   = context.batch;
    batch.entry_count                      = 0;
    // An empty payload has no count byte, so it is refused after the batch has already been reset.
    if (payload.empty())
        return kZ3ErrInvalidArg;
    const size_t arrived = payload.size() >= kBlock12Start ? (payload.size() - kBlock12Start) / kBlock12 : 0;
    // payload[0] gives the count. For example 26 bytes hold (26 - 2) / 12 = 2 blocks, even if the
    // count says more.
    const size_t blocks  = std::min({kBlocksMax, static_cast<size_t>(payload[0]), arrived});
    int32_t      last    = kZ3Ok;
    for (size_t j = 0; j < blocks; ++j)
    {
        const uint8_t *b  = payload.data() + kBlock12Start + kBlock12 * j;
        uint8_t        ep = 0;
        if (!kTM_GwWireEndpoint(b[0], ep))
            continue;
        const uint8_t flags = b[1];
        const bool    on    = (flags & 0x01) != 0;
        // Bit 7 clear marks the unit as absent. It is taken offline and none of its fields are
        // appended.
        if ((flags & 0x80) == 0)
        {
            // Records of a departed unit would list it again once its object is dropped.
            last = kTM_SubDeviceOffline(kGw, context.device, ep);
            continue;
        }
        last = kTM_SubDeviceOnline(kGw, context.device, ep);
        kTM_GwAppend(batch, ep, kClusterOnOff, 0x0000, kZclBoolean, on ? 1 : 0);
        // Bit 1 clear is reported as filter flag 1, and bit 1 set as 0.
        kTM_GwAppend(batch, ep, kPrivateCluster, kAttrFilter, kZclBoolean, (flags & 0x02) == 0 ? 1 : 0);
        if (on)
        {
            // Wind 1 to 3 is stored as 2 to 4, and wind and mode are only appended while bit 0
            // reports the unit on.
            if (b[2] >= 1 && b[2] <= 3)
                kTM_GwAppend(batch, ep, kClusterFan, 0x0000, kZclEnum8, b[2] + 1u);
            kTM_GwAppend(batch, ep, kPrivateCluster, kAttrWorkMode, kZclEnum8, WorkModeOf(b[3]));
        }
        // The 16-bit fields here come in a different order than in the 13-byte blocks: CO2, PM2.5,
        // filter time, then temperature.
        AppendU16(batch, ep, kClusterCo2, 0x0000, kZclUint16, U16(b + 4), true);
        AppendU16(batch, ep, kClusterPm25, 0x0000, kZclUint16, U16(b + 6), true);
        AppendU16(batch, ep, kPrivateCluster, kAttrFilterTime, kZclUint16, U16(b + 8), true);
        AppendU16(batch, ep, kClusterTempMeas, 0x0000, kZclInt16, U16(b + 10), true);
    }
    if (last != kZ3Ok)
        return last;
    return kTM_GwFlush(batch);
}

// Presence data starts at byte 2 for both presence opcodes and at byte 5 for the status-all
// opcode; the two block opcodes parse status blocks.
constexpr TmTtsHandler kTts[] = {
    {kOpPresence, Presence<2>},  {kOpPresenceB, Presence<2>}, {kGwOpStatusAll, Presence<5>},
    {kOpBlocks13, Blocks13},     {kOpBlocks12, Blocks12},
};

} // namespace

int32_t kTM_AttrUpdate_FreshAirGateway(LogicDevice *device, const AttrRecord *record, SnapshotRef *out)
{
    int32_t result = kZ3Ok;
    // The gateway-common start handles records that belong to the gateway itself. A null result
    // means the record is done and `result` is returned; otherwise the unit table reads it.
    if (kTM_GwAttrStart(kGw, kModel, device, record, out, result) == nullptr)
        return result;
    return kTM_AttrUpdateByTable(kModel, kAttrs, device, record, out);
}

int32_t kTM_Service_TTSFreshAirGateway(LogicDevice *device, const char *method, const cJSON *params,
                                       cJSON *replyData, PendingReply *)
{
    if (device == nullptr || method == nullptr || replyData == nullptr)
        return kZ3ErrMissingArg;
    // A property get needs no work here and answers 0. Methods other than get and set are not
    // supported.
    if (strcmp(method, "thing.service.property.get") == 0)
        return kZ3Ok;
    if (strcmp(method, "thing.service.property.set") == 0)
        return Set(*device, params);
    return kZ3ErrNotSupported;
}

int32_t kTM_OodMsg_FreshAirGateway(LogicDevice *device, AttrBatch *batch, const OodMessage *message,
                                   OodMessage *reply)
{
    if (message != nullptr)
        Z3LOG(1, "kTM_OodMsg_FreshAirGateway opcode(0x%02x), arglen(%d).\r\n", message->opcode,
              static_cast<int>(kTM_OodData(*message).size()));
    return kTM_OodDispatch(kOod, device, batch, message, reply);
}

int32_t kTM_TTSMsg_FreshAirGateway(LogicDevice *device, AttrBatch *batch, const TtsMessage *message, uint8_t *work)
{
    if (device != nullptr && message != nullptr)
        Z3LOG(1, "kTM_TTSMsg_FreshAirGateway productid(0x%02x),opcode(0x%02x).\r\n",
              static_cast<unsigned>(device->product_id), message->opcode);
    return kTM_TtsDispatch(kTts, device, batch, message, work);
}

int32_t kTM_SceneAction_FreshAirGateway(LogicDevice *, const char *propertyName, uint8_t endpoint, const char *,
                                        SceneExtField *out)
{
    return kTM_GwSceneAction(propertyName, endpoint, out);
}

bool kTM_Snap_FreshAirGateway(const LogicDevice &device, uint8_t endpoint, cJSON *out)
{
    kZ3IgnoreResult(kTM_GwSnapshot("FreshAir", device, endpoint, out, 1));
    // When the snapshot covers every endpoint, a status request with empty data is also sent so
    // that the units report again; true is returned even if either call fails.
    if (endpoint == kGwAllEndpoints)
        kZ3IgnoreResult(kTM_GwSend(kGw, device.short_addr, kGwOpStatusAll, {}));
    return true;
}
