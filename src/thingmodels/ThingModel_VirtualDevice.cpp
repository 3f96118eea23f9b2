// Virtual device: see ThingModel_VirtualDevice.hpp.
#include "thingmodels/ThingModel_VirtualDevice.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>

#include "runtime/Log.hpp"
#include "runtime/Result.hpp"
#include "thingmodels/ThingModelCache.hpp"
#include "thingmodels/ThingModelPrivate.hpp"
#include "thingmodels/ThingModelService.hpp"
#include "zigbee/Attributes.hpp"
#include "zigbee/PrivateCluster.hpp"

namespace {

constexpr const char *kModel = "VirtualDevice";

std::atomic<TmScreenBroadcastFn> gBroadcast{nullptr};

uint16_t Be16(const uint8_t *p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

uint64_t Be64(const uint8_t *p)
{
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i)
        v = v << 8 | p[i];
    return v;
}

void Put16(std::vector<uint8_t> &out, uint16_t v)
{
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v));
}

bool IsMagicAt(const std::vector<uint8_t> &buf, size_t i)
{
    return i + 1 < buf.size() && buf[i] == kScreenMagic0 && buf[i + 1] == kScreenMagic1;
}

// The start of the first complete frame with a good checksum at or after `from`, or
// buf.size().
size_t NextGoodFrame(const std::vector<uint8_t> &buf, size_t from)
{
    for (size_t j = from; j + kScreenHeaderBytes <= buf.size(); ++j)
    {
        if (!IsMagicAt(buf, j))
            continue;
        const uint16_t length = Be16(&buf[j + 12]);
        const size_t   total  = kScreenHeaderBytes + length;
        if (length < kScreenMinLength || total > kScreenFrameMax || buf.size() - j < total)
            continue;
        if (kZSS_Crc16CcittFalse(std::span<const uint8_t>(&buf[j], 12 + length)) == Be16(&buf[j + 12 + length]))
            return j;
    }
    return buf.size();
}

ScreenFrame Decode(const uint8_t *p, uint16_t length)
{
    ScreenFrame frame;
    frame.mac      = Be64(p + 2);
    frame.control  = Be16(p + 10);
    frame.endpoint = p[14];
    frame.opcode   = Be16(p + 15);
    frame.args.assign(p + 17, p + 12 + length);
    return frame;
}

// ---- slot 1 ----

constexpr TmAttrRow kAttrs[] = {
    {kClusterOnOff, 0x0000, "PowerSwitch", kTM_Value01, 1, true, {}},
    kTM_NoDisturbAttrRow,
};

// ---- slot 2 ----

constexpr const char *kRelays[] = {"PowerSwitch_1", "PowerSwitch_2"};

// The relay command goes to every screen: -901 when none is connected (the switch
// reached nobody), else the broadcast's error.
int32_t SendToScreens(const ScreenFrame &frame)
{
    int32_t reached = kTM_ScreenBroadcast(frame);
    if (reached < 0)
        return reached;
    return reached == 0 ? kZ3ErrFull : kZ3Ok;
}

// Both relays are checked before anything is sent, so a bad second value does not
// leave the first switched.
int32_t SetRelays(const LogicDevice &device, const cJSON *params)
{
    if (!cJSON_IsObject(params))
        return kZ3ErrInvalidArg;
    int values[std::size(kRelays)];
    bool any = false;
    for (size_t i = 0; i < std::size(kRelays); ++i)
    {
        values[i]          = -1;
        const cJSON *value = cJSON_GetObjectItemCaseSensitive(params, kRelays[i]);
        if (value == nullptr || cJSON_IsNull(value))
            continue;
        double number = 0;
        if (cJSON_IsBool(value))
            number = cJSON_IsTrue(value) ? 1 : 0;
        else if (cJSON_IsNumber(value))
            number = value->valuedouble;
        else
            return kZ3ErrInvalidArg;
        if (!kTM_AcceptFlag(number))
            return kZ3ErrInvalidArg;
        values[i] = static_cast<int>(number);
        any       = true;
    }
    if (!any)
        return kZ3Ok; // nothing for the relays; other members are not the screen's
    int32_t result = kZ3Ok;
    for (size_t i = 0; i < std::size(kRelays); ++i)
    {
        if (values[i] < 0)
            continue;
        ScreenFrame frame;
        frame.mac      = device.ieee_addr;
        frame.endpoint = static_cast<uint8_t>(i + 1);
        frame.opcode   = values[i] == 1 ? kScreenOpRelayOn : kScreenOpRelayOff;
        frame.args     = {0x00};
        int32_t rc     = SendToScreens(frame);
        if (rc != kZ3Ok && result == kZ3Ok)
            result = rc;
    }
    return result;
}

const cJSON *CachedValue(const LogicDevice &device, uint8_t endpoint, const char *name)
{
    const std::string key = std::to_string(endpoint);
    const cJSON      *ep  = cJSON_GetObjectItemCaseSensitive(device.prop.get(), key.c_str());
    const cJSON      *v   = cJSON_GetObjectItemCaseSensitive(ep, name);
    return cJSON_IsNumber(v) ? v : nullptr;
}

// Asked only for a relay the cache does not hold: the screens answer the query with a
// state frame, which fills the cache and posts the value; the reply has none yet.
int32_t GetRelay(TmCall &call, uint8_t endpoint, const char *, cJSON *)
{
    ScreenFrame frame;
    frame.mac      = call.device->ieee_addr;
    frame.endpoint = endpoint;
    frame.opcode   = kScreenOpState;
    frame.args     = {0x00};
    return SendToScreens(frame);
}

// A screen is no Zigbee device: the mode is answered from the cache, never queried over
// the air at an address the screen chose.
int32_t GetNoDisturb(TmCall &call, uint8_t, const char *identifier, cJSON *replyData)
{
    const cJSON *cached = CachedValue(*call.device, 1, "NoDisturbMode");
    if (cached == nullptr)
        return kZ3ErrNotFound;
    cJSON_AddNumberToObject(replyData, identifier, cached->valuedouble);
    return kZ3Ok;
}

constexpr TmGetRow      kGets[]  = {{"PowerSwitch", GetRelay}, {"NoDisturbMode", GetNoDisturb}};
constexpr TmServicePlan kService = {kModel, {}, kGets, nullptr};

} // namespace

uint16_t kTM_ScreenCrc(std::span<const uint8_t> bytes) { return kZSS_Crc16CcittFalse(bytes); }

int32_t kTM_ScreenEncode(const ScreenFrame &frame, std::vector<uint8_t> &out)
{
    if (frame.args.size() > kScreenArgsMax)
        return kZ3ErrInvalidArg;
    const uint16_t length = static_cast<uint16_t>(kScreenMinLength + frame.args.size());
    out.clear();
    out.reserve(kScreenHeaderBytes + length);
    out.push_back(kScreenMagic0);
    out.push_back(kScreenMagic1);
    for (int shift = 56; shift >= 0; shift -= 8)
        out.push_back(static_cast<uint8_t>(frame.mac >> shift));
    Put16(out, frame.control);
    Put16(out, length);
    out.push_back(frame.endpoint);
    Put16(out, frame.opcode);
    out.insert(out.end(), frame.args.begin(), frame.args.end());
    Put16(out, kTM_ScreenCrc(out));
    return kZ3Ok;
}

void ScreenStream::Feed(std::span<const uint8_t> bytes, const FrameFn &on_frame)
{
    pending_.insert(pending_.end(), bytes.begin(), bytes.end());
    std::vector<uint8_t> &buf = pending_;
    size_t                pos = 0;
    for (;;)
    {
        size_t i = pos;
        while (i < buf.size() && !IsMagicAt(buf, i))
            ++i;
        // A last byte that may start a magic is kept for the next read.
        if (i == buf.size() && i > pos && buf[i - 1] == kScreenMagic0)
            --i;
        counts_.skipped += i - pos;
        pos = i;
        const size_t remaining = buf.size() - i;
        if (remaining < kScreenHeaderBytes)
            break;
        const uint16_t length = Be16(&buf[i + 12]);
        if (length < kScreenMinLength)
        {
            ++counts_.too_short;
            pos = i + 2;
            continue;
        }
        const size_t total = kScreenHeaderBytes + length;
        if (total > kScreenFrameMax)
        {
            ++counts_.oversize;
            pos = i + 2;
            continue;
        }
        if (remaining < total)
        {
            // A magic inside other bytes can announce a frame that never comes: a
            // whole good frame already behind it wins, else the bytes wait.
            const size_t later = NextGoodFrame(buf, i + 2);
            if (later == buf.size())
                break;
            counts_.skipped += later - i;
            pos = later;
            continue;
        }
        const uint16_t sent = Be16(&buf[i + 12 + length]);
        if (kTM_ScreenCrc(std::span<const uint8_t>(&buf[i], 12 + length)) != sent)
        {
            ++counts_.bad_crc;
            pos = i + 2;
            continue;
        }
        ++counts_.frames;
        pos = i + total;
        if (on_frame)
            on_frame(Decode(&buf[i], length));
    }
    // What is left is shorter than the longest frame (the scan ends on a candidate only
    // when its frame fits): kept for the next read.
    buf.erase(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(pos));
}

int32_t kTM_ScreenParseIdentity(std::span<const uint8_t> args, ScreenIdentity &out)
{
    if (args.empty())
        return kZ3ErrInvalidArg;
    const size_t n = args[0];
    if (args.size() < 3 * n + 7) // entries, one byte, three digits, the product id
        return kZ3ErrInvalidArg;
    out = {};
    for (size_t k = 0; k < n; ++k)
    {
        const uint8_t ep = args[1 + 3 * k];
        if (ep != 0 && std::find(out.endpoints.begin(), out.endpoints.end(), ep) == out.endpoints.end())
            out.endpoints.push_back(ep);
    }
    out.version    = static_cast<uint16_t>((args[3 * n + 2] & 0x0F) << 8 | (args[3 * n + 3] & 0x0F) << 4 |
                                           (args[3 * n + 4] & 0x0F));
    out.product_id = Be16(&args[args.size() - 2]);
    return kZ3Ok;
}

size_t kTM_ScreenMinArgs(uint16_t opcode)
{
    switch (opcode)
    {
    case kScreenOpState:
    case kScreenOpStateAlt:
        return 1;
    case kScreenOpIdentity:
        return 7;
    case kScreenOpSnapshot:
        return 8;
    case kScreenOpJoin:
        return 10;
    default:
        return 0;
    }
}

void kTM_SetScreenBroadcast(TmScreenBroadcastFn fn) { gBroadcast.store(fn); }

int32_t kTM_ScreenBroadcast(const ScreenFrame &frame)
{
    TmScreenBroadcastFn fn = gBroadcast.load();
    if (fn == nullptr)
        return kZ3ErrNoHandler;
    std::vector<uint8_t> bytes;
    if (int32_t rc = kTM_ScreenEncode(frame, bytes); rc != kZ3Ok)
        return rc;
    return fn(bytes);
}

int32_t kTM_AttrUpdate_VirtualDevice(LogicDevice *device, const AttrRecord *record, SnapshotRef *out)
{
    return kTM_AttrUpdateByTable(kModel, kAttrs, device, record, out);
}

int32_t kTM_Service_VirtualDevice(LogicDevice *device, const char *method, const cJSON *params, cJSON *replyData,
                                  PendingReply *pending)
{
    if (device == nullptr || method == nullptr || replyData == nullptr)
        return kZ3ErrMissingArg;
    if (strcmp(method, "thing.service.property.set") == 0)
    {
        int32_t rc = SetRelays(*device, params);
        if (rc != kZ3Ok)
            Z3LOG(8, "%s(%016llX) relay set failed(%d)\r\n", kModel, static_cast<unsigned long long>(device->ieee_addr),
                  rc);
        return rc;
    }
    return kTM_ServiceTemplate(kService, device, method, params, replyData, pending);
}
