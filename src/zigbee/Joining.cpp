// Joining and device interview: see Joining.hpp.
//
// Record life:  join notify -> step 0 --announce--> 2 --Basic answer--> 9 --binds--> 11 -> event 1
//                                         |  \-- two unanswered reads --> 1 --match answer--> 2
//                                         \-- generic module --> 3 --private answer--> 9
// Each pass counts the record's countdown and lifetime down; the window closing reports
// the records already identified and turns every other one into a leave request.
#include "zigbee/Joining.hpp"
#include "runtime/Result.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <list>
#include <mutex>

#include "runtime/FieldReader.hpp"
#include "runtime/Json.hpp"
#include "runtime/Log.hpp"
#include "zcb/MsgDriver.hpp"
#include "zcb/ZcbMsg.hpp"
#include "zigbee/Binding.hpp"
#include "zigbee/InterviewIds.hpp"
#include "zigbee/PrivateCluster.hpp"
#include "zigbee/ServiceEvents.hpp"
#include "zigbee/StandardSupport.hpp"

namespace {

// Catalogue identifiers the codec does not name.
constexpr uint32_t kZcbMsg_dBindReq      = 45;
// Match descriptor requests are sent after two identity reads went unanswered; their answer
// restarts the read on endpoint 0.
constexpr uint32_t kZcbMsg_dMatchDespReq = 53;

constexpr uint16_t kBroadcastFirst      = 0xFFF8; // 0xFFF8..0xFFFF are never a device
constexpr uint64_t kIeeeAllOnes         = ~0ULL;
constexpr uint16_t kProfileHomeAuto     = 0x0104;
constexpr uint16_t kClusterBasic        = 0x0000;
constexpr uint16_t kClusterIasZone      = 0x0500;
constexpr uint16_t kClusterPrivate      = 0xFCC0;
constexpr uint16_t kAttrModelId         = 0x0005;
constexpr uint16_t kAttrPowerSource     = 0x0007;
constexpr uint16_t kAttrZoneState       = 0x0000;
constexpr uint16_t kAttrPrivateIdentity = 0x0001;
constexpr uint16_t kOpcodeIdentify      = 0x000B;
// Active endpoint lists may include this endpoint. Like 0, it is skipped when choosing the
// record's endpoint.
constexpr uint8_t  kEndpointGreenPower  = 0xF2;
constexpr uint8_t  kGatewayEndpoint     = 1;
constexpr uint8_t  kFirstDeviceEndpoint = 1;
// One byte of model_id is kept for the terminator, so a plain model identifier longer than this is
// refused rather than cut.
constexpr size_t   kModelIdMax          = kModelIdSize - 1;
// At most this many bytes are decoded from an encoded model identifier, that is, its first 64 hex
// characters; the identity block needs only the first 8.
constexpr size_t   kEncodedBytesMax     = 32;
constexpr size_t   kArrayBytesMax       = 192; // a byte array inside a 383-character payload
// Per-step answer timeouts in ms, turned into pass counts by Passes. Records marked ffd by the
// announce get the FFD value. The retry values replace them once a step's third attempt has
// expired.
constexpr uint16_t kTimeoutFfdMs        = 3000;
constexpr uint16_t kTimeoutRfdMs        = 1600;
constexpr uint16_t kRetryFfdMs          = 6000;
constexpr uint16_t kRetryRfdMs          = 3200;

// Server clusters whose reports the gateway binds to itself.
constexpr uint16_t kReportableClusters[] = {0x0006, 0x0008, 0x0102, 0x0402, 0x0405, 0x0702, 0x0B04};

// Everything the joining procedures share. The list is touched only under mutex, while the two
// atomics are read and written without it.
struct JoiningState
{
    std::mutex               mutex;
    std::list<JoiningDevice> list;
    std::atomic<bool>        read_power_source{false};
    // Called with each virtual record's IEEE address after the pass has released the mutex; null
    // means no handler is installed.
    std::atomic<void (*)(uint64_t)> virtual_handover{nullptr};
};

JoiningState gJoin;

bool IsDeviceShort(uint16_t short_addr) { return short_addr < kBroadcastFirst; }
bool IsDeviceIeee(uint64_t ieee_addr) { return ieee_addr != 0 && ieee_addr != kIeeeAllOnes; }

// Copies at most N - 1 characters and always terminates. For example, a 12-character text copied
// into char[9] keeps its first 8 characters.
template <size_t N> void CopyText(char (&field)[N], std::string_view text)
{
    size_t n = std::min(text.size(), N - 1);
    memcpy(field, text.data(), n);
    field[n] = '\0';
}

// A full field may have no terminator; strnlen stops at size, so the view never runs past the
// array.
std::string_view FieldText(const char *field, size_t size) { return {field, strnlen(field, size)}; }

// Both finders need gJoin.mutex held by the caller and return the first match. The pointer is
// usable only while that lock stays held.
JoiningDevice *FindByShortLocked(uint16_t short_addr)
{
    for (JoiningDevice &record : gJoin.list)
    {
        if (record.short_addr == short_addr)
            return &record;
    }
    return nullptr;
}

JoiningDevice *FindByIeeeLocked(uint64_t ieee_addr)
{
    for (JoiningDevice &record : gJoin.list)
    {
        if (record.ieee_addr == ieee_addr)
            return &record;
    }
    return nullptr;
}

// Gives the record a new short address. The coprocessor gave that address to this
// device, so a record still holding it is stale and is dropped: one record per address.
void MoveShortLocked(JoiningDevice &r, uint16_t short_addr)
{
    // std::list::remove_if erases only the matching elements, so the reference r stays valid for
    // the assignment below.
    gJoin.list.remove_if([&](const JoiningDevice &other) {
        if (&other == &r || other.short_addr != short_addr)
            return false;
        Z3LOG(7, "Joining record(%016llX) on %04x dropped: the address now names %016llX\n",
              static_cast<unsigned long long>(other.ieee_addr), short_addr,
              static_cast<unsigned long long>(r.ieee_addr));
        return true;
    });
    r.short_addr = short_addr;
}

// The list's admission rule: one record per IEEE and per short address.
int32_t InsertLocked(JoiningDevice record)
{
    // A record whose IEEE or short address is already listed is not added, yet the caller still
    // gets 0. A repeated join notice therefore keeps the existing record and its progress.
    for (const JoiningDevice &other : gJoin.list)
    {
        if (other.ieee_addr == record.ieee_addr || other.short_addr == record.short_addr)
            return kZ3Ok;
    }
    // The capacity check comes after the duplicate check, so a repeated notice is answered 0 even
    // when the list is full.
    if (static_cast<int32_t>(gJoin.list.size()) >= kJoiningCapacity)
    {
        Z3LOG(7, "Joining list is full!!\n");
        return kZ3ErrTableFull;
    }
    gJoin.list.push_back(std::move(record));
    return kZ3Ok;
}

void LogRecord(const JoiningDevice &r)
{
    Z3LOG(7, "[%04x:%016llX:%03d] sv(%02x), hv(%02x), Classify(%04x), PID(%6d), dev_t(%02x), mfgcode(%04x)\r\n",
          r.short_addr, static_cast<unsigned long long>(r.ieee_addr), r.endpoint, r.soft_ver, r.hard_ver, r.classify,
          static_cast<int>(r.product_id), r.device_type, r.mfg_code);
}

// Reads "status:short:" of an answer; -304 for a non-zero status, -201 for a broadcast
// short address.
int32_t ReadAnswerHead(PayloadReader &reader, uint16_t &short_addr)
{
    // A missing field returns the reader's own error code, which differs from the status and
    // broadcast failures.
    uint8_t status = 0;
    if (!reader.U8(status))
        return reader.error();
    if (status != 0)
        return kZ3ErrStatus;
    if (!reader.U16(short_addr))
        return reader.error();
    return IsDeviceShort(short_addr) ? 0 : kZ3ErrInvalidArg;
}

// ---- frames the passes send ----

struct Outgoing
{
    uint32_t    msg_id;
    ZcbFrameBuf buf{1024};
    uint8_t     seq        = kZcbNoSeq;
    uint16_t    short_addr = 0;
    // Set only for bind and leave frames. BindingsQueued and the leave sweep in
    // kZSS_JoiningRemoval find a device's frames by it.
    uint64_t    ieee_addr  = 0;
};

// True when the codec closed the frame and stored its sequence number. The builders pop the entry
// otherwise, so outs holds only finished frames.
bool FinishOutgoing(Outgoing &out)
{
    return kZZcbMsg_Finish(out.msg_id, out.buf, &out.seq) == 0;
}

// Asks which endpoints of the device serve the home-automation profile with Basic as input
// cluster; the output cluster list is empty.
void BuildMatchDesc(std::vector<Outgoing> &outs, const JoiningDevice &r)
{
    Outgoing &out  = outs.emplace_back();
    out.msg_id     = kZcbMsg_dMatchDespReq;
    out.short_addr = r.short_addr;
    kZZcbMsg_Begin(out.msg_id, out.buf);
    kZZcbMsg_PutU16(out.buf, r.short_addr, true);
    kZZcbMsg_PutU16(out.buf, kProfileHomeAuto, true);
    const uint16_t in_clusters[] = {kClusterBasic};
    kZZcbMsg_PutU16Array(out.buf, in_clusters, 1, true);
    kZZcbMsg_PutU16Array(out.buf, nullptr, 0, true);
    if (!FinishOutgoing(out))
        outs.pop_back();
}

void BuildReadIdentity(std::vector<Outgoing> &outs, const JoiningDevice &r)
{
    Outgoing &out  = outs.emplace_back();
    out.msg_id     = kZcbMsg_dReadAttrReq;
    out.short_addr = r.short_addr;
    const uint16_t attrs[] = {kAttrModelId, kAttrPowerSource};
    kZZcbMsg_Begin(out.msg_id, out.buf);
    kZZcbMsg_PutU16(out.buf, r.short_addr, true);
    // interview_ep is 0 after a match descriptor answer, which sends the read to the coprocessor's
    // any-endpoint.
    kZZcbMsg_PutU8(out.buf, r.interview_ep, true);
    kZZcbMsg_PutU16(out.buf, kClusterBasic, true);
    kZZcbMsg_PutU8(out.buf, 1, true);
    kZZcbMsg_PutU16(out.buf, 0, true);
    // The power source attribute is asked for only after kZSS_SetReadPowerSource(true); otherwise
    // the array holds the model identifier alone.
    kZZcbMsg_PutU16Array(out.buf, attrs, gJoin.read_power_source.load() ? 2 : 1, true);
    if (!FinishOutgoing(out))
        outs.pop_back();
}

void BuildTts(std::vector<Outgoing> &outs, uint16_t short_addr, uint8_t channel, uint16_t opcode,
              std::span<const uint8_t> data)
{
    Outgoing &out  = outs.emplace_back();
    out.msg_id     = kZcbMsg_dTTSPackage;
    out.short_addr = short_addr;
    // The TTS builder writes into the buffer's text and stores the sequence number itself; a
    // non-zero result drops the entry.
    if (kZSS_BuildTtsFrame(short_addr, channel, opcode, data, out.buf.text, out.seq) != 0)
        outs.pop_back();
}

void BuildPrivateQuery(std::vector<Outgoing> &outs, const JoiningDevice &r)
{
    // The payload is one zero byte, sent on channel 1 with the identify opcode. IdentifyPrivate
    // accepts only answers carrying that same opcode.
    const uint8_t zero = 0;
    BuildTts(outs, r.short_addr, 1, kOpcodeIdentify, std::span<const uint8_t>(&zero, 1));
}

// The device endpoint the reports come from. After a match descriptor answer the
// identity is read on endpoint 0 (the coprocessor's "any endpoint"), but endpoint 0 is
// the device object and holds no cluster: a binding from it is refused, and the device
// would never report. The endpoint its active endpoints named stands in then.
uint8_t BindingEndpoint(const JoiningDevice &r)
{
    if (r.interview_ep != 0)
        return r.interview_ep;
    // Example: interview_ep 0 and an active endpoint of 3 give 3. When no endpoint is known
    // either, kFirstDeviceEndpoint is used.
    return r.endpoint != 0 ? r.endpoint : kFirstDeviceEndpoint;
}

void BuildBindings(std::vector<Outgoing> &outs, const JoiningDevice &r, uint64_t gateway_ieee)
{
    for (uint16_t cluster : r.server_clusters)
    {
        // Cluster arrays are filled with 0xFFFF by kZSS_NewJoiningDevice and
        // kZSS_HandleSimpleDespAck, so the first 0xFFFF ends the list.
        if (cluster == 0xFFFF)
            break;
        // Only server clusters in kReportableClusters get a binding. A device serving none of them
        // yields no bind frame; BindingsQueued then finds nothing refused and it is marked bound.
        if (std::find(std::begin(kReportableClusters), std::end(kReportableClusters), cluster) ==
            std::end(kReportableClusters))
            continue;
        Outgoing &out  = outs.emplace_back();
        out.msg_id     = kZcbMsg_dBindReq;
        out.short_addr = r.short_addr;
        out.ieee_addr  = r.ieee_addr;
        // Each binding runs from the device's endpoint to the gateway's own IEEE address on
        // endpoint 1, with one frame per cluster.
        if (kZSS_BuildBindReq(false, r.short_addr, r.ieee_addr, BindingEndpoint(r), gateway_ieee, kGatewayEndpoint,
                              cluster, out.buf, out.seq) != kZ3Ok)
            outs.pop_back();
    }
}

void BuildLeave(std::vector<Outgoing> &outs, uint16_t short_addr, uint64_t ieee_addr)
{
    Outgoing &out  = outs.emplace_back();
    out.msg_id     = kZcbMsg_dLeaveReq;
    out.short_addr = short_addr;
    out.ieee_addr  = ieee_addr;
    kZZcbMsg_Begin(out.msg_id, out.buf);
    kZZcbMsg_PutU16(out.buf, short_addr, true);
    kZZcbMsg_PutU64(out.buf, ieee_addr, true);
    if (!FinishOutgoing(out))
        outs.pop_back();
}

// Queues the frames without waiting; reports each when asked.
std::vector<int32_t> SendAll(const std::vector<Outgoing> &outs, std::vector<ZssSentFrame> *sent)
{
    // results runs parallel to outs, index for index; BindingsQueued and the leave sweep rely on
    // that pairing.
    std::vector<int32_t> results;
    for (const Outgoing &out : outs)
    {
        // No answer buffer and no wait: each frame is only queued, so a result of 0 says nothing
        // about the device's reply.
        int32_t ret = kZZcbDri_MsgSend(out.buf.c_str(), out.seq, nullptr, 0, false);
        if (ret != kZ3Ok)
            Z3LOG(9, "send message err(%d)!!\r\n", ret);
        results.push_back(ret);
        // When the caller asks for it, each frame's text is copied out together with its driver
        // result.
        if (sent != nullptr)
            sent->push_back({out.msg_id, out.buf.text, out.short_addr, ret});
    }
    return results;
}

// True when every bind request of the device in `outs` was queued.
bool BindingsQueued(uint64_t ieee_addr, const std::vector<Outgoing> &outs, const std::vector<int32_t> &results)
{
    for (size_t i = 0; i < outs.size() && i < results.size(); ++i)
    {
        // Only bind frames tagged with this device's IEEE address count. A device with no bind
        // frames in outs counts as fully queued.
        if (outs[i].msg_id == kZcbMsg_dBindReq && outs[i].ieee_addr == ieee_addr && results[i] != 0)
            return false;
    }
    return true;
}

// ---- the joining check, one record ----

// The step the record's identification calls for (steps 2 and up only).
int32_t DerivedStep(const JoiningDevice &r)
{
    switch (r.classify)
    {
    case kClassifyVirtual:
        return kJoinStep_Virtual;
    case kClassifyUnknown:
        return kJoinStep_ReadIdentity;
    case kClassifyPrivate:
        return kJoinStep_AskPrivate;
    default:
        // A record classified Known, or with any other classification, binds until bound and is
        // then done.
        return r.bound ? kJoinStep_Done : kJoinStep_Bind;
    }
}

// Integer division: a timeout is counted in whole passes, with any remainder dropped.
uint16_t Passes(uint16_t ms) { return static_cast<uint16_t>(ms / kJoiningPassMs); }

// Hands an identified record to the device manager (event 1). False when it must stay
// for the next pass: no memory for the copy, or the event queue is full.
bool ReportJoined(const JoiningDevice &r)
{
    Z3LOG(6, "::Joined[%04X:%016llX:%d] Classify(%04x), ProductID(%6d)\n", r.short_addr,
          static_cast<unsigned long long>(r.ieee_addr), r.endpoint, r.classify, static_cast<int>(r.product_id));
    LogicDevice device = static_cast<const LogicDevice &>(r); // trees duplicated
    // A tree present in the record but absent from the copy means duplicating it ran out of
    // memory. The record then stays in the list and is reported again on the next pass.
    if ((r.eps && !device.eps) || (r.prop && !device.prop))
    {
        Z3LOG(9, "malloc err!!\r\n");
        return false;
    }
    // The event takes the copy. The caller erases the record only when this returns true.
    return Z3SS_PushEvent(kZssEvent_Joined, std::move(device)) == 0;
}

// What the pass does with one record.
enum class PassVerdict
{
    kKeep,
    // The caller erases both reported and expired records from the list.
    kReported,
    kExpired,
};

PassVerdict CheckRecord(JoiningDevice &r, std::vector<Outgoing> &outs, std::vector<uint64_t> &virtuals,
                        std::vector<uint64_t> &binding, uint64_t gateway_ieee)
{
    LogRecord(r);
    // Steps from ReadIdentity up are recomputed from the classification each pass, so an
    // identification that arrived between passes moves the record on. For example, a model found
    // in the product list during ReadIdentity makes classify Known, so the step becomes Bind with
    // countdown 1 and the bind frames go out in this same pass.
    if (r.step >= kJoinStep_ReadIdentity)
    {
        int32_t step = DerivedStep(r);
        if (step != r.step)
        {
            r.step            = step;
            // A changed step restarts its attempt count and its timeout.
            r.attempts        = 0;
            r.countdown       = 1;
            r.step_timeout_ms = r.ffd ? kTimeoutFfdMs : kTimeoutRfdMs;
        }
    }
    Z3LOG(6, "::Joining[%04X].emmove = %d\n", r.short_addr, r.step);

    // A done record is reported without touching its countdown or lifetime; if the report fails,
    // it is tried again on the next pass.
    if (r.step == kJoinStep_Done)
        return ReportJoined(r) ? PassVerdict::kReported : PassVerdict::kKeep;

    // A countdown of 0 means nothing is due. Otherwise it falls by one per pass, and the step acts
    // when it reaches 0.
    if (r.countdown > 0 && --r.countdown == 0)
    {
        ++r.attempts;
        bool act = true;
        // Third expiry of a step. Trace for ReadIdentity: the announce sets countdown 1, the first
        // expiry sends a read, and the second and third expiries follow unanswered reads. The
        // third switches to FindBasic instead of reading again. Other steps keep resending, but
        // from then on at the longer retry interval, since attempts is not reset.
        if (r.attempts >= 3)
        {
            if (r.step == kJoinStep_ReadIdentity)
            {
                r.step      = kJoinStep_FindBasic;
                r.countdown = Passes(r.step_timeout_ms);
                BuildMatchDesc(outs, r);
                // act is cleared so the match descriptor is sent once here and the switch below
                // does not send a read as well.
                act = false;
            }
            else
                r.step_timeout_ms = r.ffd ? kRetryFfdMs : kRetryRfdMs;
        }
        if (act)
        {
            // The countdown is rearmed before the frame is built, so an unanswered frame is resent
            // after step_timeout_ms worth of passes.
            r.countdown = Passes(r.step_timeout_ms);
            switch (r.step)
            {
            case kJoinStep_FindBasic:
                BuildMatchDesc(outs, r);
                break;
            case kJoinStep_ReadIdentity:
                BuildReadIdentity(outs, r);
                break;
            case kJoinStep_AskPrivate:
                BuildPrivateQuery(outs, r);
                break;
            case kJoinStep_Bind:
                BuildBindings(outs, r, gateway_ieee);
                binding.push_back(r.ieee_addr); // bound once they are queued
                break;
            case kJoinStep_Virtual:
                // Virtual records are handed to virtual_handover after the lock is released, and
                // the private identify query is also sent to them.
                virtuals.push_back(r.ieee_addr);
                BuildPrivateQuery(outs, r);
                break;
            default:
                break;
            }
        }
    }

    // A lifetime of 0 never expires. Otherwise the record is erased on reaching 0, without any
    // leave request being sent.
    if (r.lifetime > 0 && --r.lifetime == 0)
        return PassVerdict::kExpired;
    return PassVerdict::kKeep;
}

// ---- identification ----

bool StartsWithEncodedPrefix(std::string_view text)
{
    char prefix[5];
    // The prefix is formatted as uppercase hex, and each of the first four characters is
    // upper-cased before comparing, so both letter cases match.
    snprintf(prefix, sizeof prefix, "%02X%02X", kEncodedModelPrefix[0], kEncodedModelPrefix[1]);
    if (text.size() < 4)
        return false;
    for (size_t i = 0; i < 4; ++i)
    {
        if (toupper(static_cast<unsigned char>(text[i])) != prefix[i])
            return false;
    }
    return true;
}

// Runs the product lookup on the loaded list; false when no list is loaded.
int32_t LookupLoaded(JoiningDevice &r, bool &loaded)
{
    return kZSS_VisitProductList([&](const cJSON *devices) {
        // devices is null when no product list is loaded. loaded records that for the caller, and
        // the result is then kZ3ErrNotFound.
        loaded = devices != nullptr;
        return loaded ? kZSS_ProductLookup(devices, r) : kZ3ErrNotFound;
    });
}

void LogTrees(const JoiningDevice &r)
{
    // A missing tree or a failed print logs an empty line.
    JsonText eps(r.eps ? cJSON_PrintUnformatted(r.eps.get()) : nullptr);
    JsonText prop(r.prop ? cJSON_PrintUnformatted(r.prop.get()) : nullptr);
    Z3LOG(1, "%s\r\n", eps ? eps.get() : "");
    Z3LOG(1, "%s\r\n", prop ? prop.get() : "");
}

int32_t IdentifyModel(JoiningDevice &r, std::span<const uint8_t> text)
{
    ZssModelIdentity identity;
    int32_t          ret = kZSS_ParseModelIdentifier(text, identity);
    // A refused identifier leaves the record untouched, so the next read attempt asks again.
    if (ret != kZ3Ok)
    {
        Z3LOG(9, "model identifier of dev(%04x) refused(%d)!!\r\n", r.short_addr, ret);
        return ret;
    }
    Z3LOG(1, "mmmmmmodule_id[%d] = %s\n", static_cast<int>(text.size()), identity.model_id);
    // A generic module's model says nothing about the product. Classify Private makes DerivedStep
    // choose AskPrivate on the next pass.
    if (identity.generic)
    {
        r.classify = kClassifyPrivate;
        return kZ3Ok;
    }
    // model_id is set before the lookup because kZSS_ProductLookup matches the record's model_id
    // against the list.
    CopyText(r.model_id, identity.model_id);
    bool loaded = false;
    ret         = LookupLoaded(r, loaded);
    // Without a product list the answer is accepted but classify stays Unknown. The record keeps
    // reading its identity until a list is loaded or its lifetime ends.
    if (!loaded)
    {
        Z3LOG(9, "Get g_cJSONlsZorvaProductList failed!!!!\r\n");
        return kZ3Ok;
    }
    // A model missing from the list also leaves classify Unknown. The versions from the identifier
    // are kept only when the model matches.
    if (ret == kZ3Ok)
    {
        r.hard_ver = identity.hard_ver;
        r.soft_ver = identity.soft_ver;
        r.classify = kClassifyKnown;
        LogTrees(r);
    }
    return kZ3Ok;
}

int32_t IdentifyPrivate(JoiningDevice &r, std::span<const uint8_t> bytes)
{
    ZssPrivateIdentity identity;
    int32_t            ret = kZSS_ParsePrivateIdentity(bytes, identity);
    if (ret != kZ3Ok)
    {
        Z3LOG(9, "private identity of dev(%04x) refused(%d)!!\r\n", r.short_addr, ret);
        return ret;
    }
    Z3LOG(1, "opcode[%04x]\n", identity.opcode);
    // Frames with another opcode are not identity answers and are ignored with 0.
    if (identity.opcode != kOpcodeIdentify)
        return kZ3Ok;
    Z3LOG(1, "PID(%d), Soft_ver(%03x), Hard_ver(%03x).\n", identity.pid, identity.soft_ver, identity.hard_ver);
    const PrivatePidEntry *entry = nullptr;
    // Scans the whole table; if several entries shared a pid, the last one would win.
    for (const PrivatePidEntry &e : kPrivatePidTable)
    {
        if (e.pid == identity.pid)
            entry = &e;
    }
    if (entry == nullptr)
    {
        Z3LOG(9, "unsupport private device!!\r\n");
        return kZ3Ok;
    }
    // The table's product code stands in as the model id, so the same list lookup as for Basic
    // identifiers applies.
    CopyText(r.model_id, entry->product_code);
    bool loaded = false;
    // On a miss, or when no list is loaded, classify stays Private, so the next expiry asks the
    // device again.
    if (LookupLoaded(r, loaded) == 0 && loaded)
    {
        r.hard_ver = identity.hard_ver;
        r.soft_ver = identity.soft_ver;
        r.classify = kClassifyKnown;
    }
    return kZ3Ok;
}

} // namespace

// ---- the list ----

JoiningDevice kZSS_NewJoiningDevice(uint16_t short_addr, uint64_t ieee_addr, uint8_t endpoint)
{
    // A fresh record has unknown classification, placeholder versions of 1, an all-ones product
    // id, device type and manufacturer code, and cluster arrays of 0xFFFF so list readers stop at
    // once.
    JoiningDevice r;
    r.ieee_addr   = ieee_addr;
    r.endpoint    = endpoint;
    r.short_addr  = short_addr;
    // Either tree may be null if allocation fails; kZSS_JoiningAdd checks both before inserting.
    r.eps.reset(cJSON_CreateObject());
    r.prop.reset(cJSON_CreateObject());
    r.soft_ver    = 1;
    r.hard_ver    = 1;
    r.classify    = kClassifyUnknown;
    r.product_id  = 0xFFFFFFFF;
    r.profile_id  = kProfileHomeAuto;
    r.device_type = 0xFF;
    r.mfg_code    = 0xFFFF;
    std::fill(std::begin(r.client_clusters), std::end(r.client_clusters), 0xFFFF);
    std::fill(std::begin(r.server_clusters), std::end(r.server_clusters), 0xFFFF);
    return r;
}

int32_t kZSS_JoiningAdd(uint16_t short_addr, uint64_t ieee_addr, uint8_t endpoint)
{
    Z3LOG(1, "Joining Update: short_addr(%04x), ieee_addr(%016llX), endpoint(%d)\r\n", short_addr,
          static_cast<unsigned long long>(ieee_addr), endpoint);
    // Broadcast short addresses, and IEEE addresses of 0 or all ones, are refused before anything
    // is allocated.
    if (!IsDeviceIeee(ieee_addr) || !IsDeviceShort(short_addr))
        return kZ3ErrInvalidArg;
    JoiningDevice record = kZSS_NewJoiningDevice(short_addr, ieee_addr, endpoint);
    if (!record.eps || !record.prop)
    {
        Z3LOG(9, "malloc err!!\r\n");
        return kZ3ErrNoMemory;
    }
    int32_t ret;
    {
        std::lock_guard<std::mutex> lock(gJoin.mutex);
        ret = InsertLocked(std::move(record));
    }
    // Kicked even when insertion failed or the record was a duplicate.
    kZSS_ModuleLoopKick(); // the loop idles while the list is empty
    return ret;
}

int32_t kZSS_JoiningFindByShort(uint16_t short_addr, JoiningDevice *out)
{
    std::lock_guard<std::mutex> lock(gJoin.mutex);
    JoiningDevice              *r = FindByShortLocked(short_addr);
    if (r == nullptr)
        return kZ3ErrNotFound;
    // out may be null to test presence only; otherwise the record is copied out while the lock is
    // held.
    if (out != nullptr)
        *out = *r;
    return kZ3Ok;
}

int32_t kZSS_JoiningWithRecord(uint16_t short_addr, const std::function<int32_t(JoiningDevice &)> &fn)
{
    std::lock_guard<std::mutex> lock(gJoin.mutex);
    JoiningDevice              *r = FindByShortLocked(short_addr);
    // fn runs under gJoin.mutex, a non-recursive std::mutex. It must not call any other function
    // here that takes that lock, or it deadlocks.
    return r == nullptr ? kZ3ErrNotFound : fn(*r);
}

bool kZSS_JoiningHolds(uint16_t short_addr, uint64_t ieee_addr)
{
    std::lock_guard<std::mutex> lock(gJoin.mutex);
    // An IEEE address of 0 is not searched, so callers without one match by short address only.
    return FindByShortLocked(short_addr) != nullptr || (ieee_addr != 0 && FindByIeeeLocked(ieee_addr) != nullptr);
}

int32_t kZSS_JoiningCount()
{
    std::lock_guard<std::mutex> lock(gJoin.mutex);
    return static_cast<int32_t>(gJoin.list.size());
}

void kZSS_JoiningClear()
{
    std::list<JoiningDevice> gone;
    // gone is declared before the lock, so the lock is released first and the records and their
    // trees are destroyed outside it.
    std::lock_guard<std::mutex> lock(gJoin.mutex);
    gone.swap(gJoin.list);
}

// ---- notifications and answers ----

int32_t kZSS_HandleJoinedNotify(std::string_view payload)
{
    PayloadReader reader(payload);
    uint16_t      short_addr = 0, unused = 0;
    uint64_t      ieee_addr = 0;
    int32_t       status    = 0;
    // The fields are a short address, an IEEE address, an unused 16-bit field and a decimal
    // status; reader.ok() checks all of them at once.
    reader.U16(short_addr);
    reader.U64(ieee_addr);
    reader.U16(unused);
    reader.Dec(status);
    if (!reader.ok())
        return reader.error();
    Z3LOG(2, "Joining Node: %04X, %016llX, status(%d)\n", short_addr, static_cast<unsigned long long>(ieee_addr),
          status);
    if (!IsDeviceShort(short_addr) || !IsDeviceIeee(ieee_addr))
        return kZ3ErrInvalidArg;
    // Outside a join window, or with status 2, the notice is dropped and 0 is returned.
    if (kZSS_IsJoining() == 0 || status == 2)
        return kZ3Ok;
    {
        std::lock_guard<std::mutex> lock(gJoin.mutex);
        // A device already being interviewed keeps its record and only takes the new short
        // address, whatever the status.
        if (JoiningDevice *r = FindByIeeeLocked(ieee_addr); r != nullptr)
        {
            Z3LOG(7, "Z3 Update Dev(%016llX, %04X) is exist, start Joining...\n",
                  static_cast<unsigned long long>(ieee_addr), short_addr);
            MoveShortLocked(*r, short_addr);
            return kZ3Ok;
        }
    }
    // Only status 1 creates a record. Its endpoint stays 0 until an active endpoint answer fills
    // it.
    if (status != 1)
        return kZ3Ok;
    Z3LOG(7, "Z3 Update Dev(%016llX, %04X) is not exist, start Joining...\n",
          static_cast<unsigned long long>(ieee_addr), short_addr);
    return kZSS_JoiningAdd(short_addr, ieee_addr, 0);
}

int32_t kZSS_HandleDevAnnounceNotify(std::string_view payload)
{
    PayloadReader reader(payload);
    uint16_t      short_addr = 0;
    uint64_t      ieee_addr  = 0;
    uint8_t       capability = 0;
    reader.U16(short_addr);
    reader.U64(ieee_addr);
    reader.U8(capability);
    if (!reader.ok())
        return reader.error();
    Z3LOG(7, "Device Announce: ip(%04x), ieeeaddr(%016llX), profile(%02x)!\r\n", short_addr,
          static_cast<unsigned long long>(ieee_addr), capability);
    if (!IsDeviceShort(short_addr) || !IsDeviceIeee(ieee_addr))
        return kZ3ErrInvalidArg;
    // Outside a join window the announce goes to the event queue as an association of IEEE and
    // short address.
    if (kZSS_IsJoining() == 0)
        return Z3SS_PushEvent(kZssEvent_Announce, AssociationRecord{ieee_addr, short_addr});

    // A unique_lock, so the lock can be dropped before pushing the event for a device that is not
    // being interviewed.
    std::unique_lock<std::mutex> lock(gJoin.mutex);
    JoiningDevice               *r = FindByIeeeLocked(ieee_addr);
    if (r == nullptr)
    {
        // Not being interviewed: a listed device that took a new short address. Dropping
        // the announce would leave its entry on the old address (which another device may
        // hold by now) until a report from it happens to be repaired.
        lock.unlock();
        return Z3SS_PushEvent(kZssEvent_Announce, AssociationRecord{ieee_addr, short_addr});
    }
    // The announce restarts the interview: step ReadIdentity with countdown 1 sends the first
    // identity read on the next pass, and the record moves to the announced short address.
    r->attempts  = 0;
    r->step      = kJoinStep_ReadIdentity;
    r->countdown = 1;
    MoveShortLocked(*r, short_addr);
    // When bit 0x02 of the capability byte is set, the record is marked ffd and gets the FFD
    // timeout; otherwise its current timeout is kept.
    if ((capability & 0x02) != 0)
    {
        r->step_timeout_ms = kTimeoutFfdMs;
        r->ffd             = 1;
    }
    return kZ3Ok;
}

int32_t kZSS_HandleLeavedNotify(std::string_view payload)
{
    PayloadReader reader(payload);
    uint16_t      short_addr = 0, parent = 0;
    uint64_t      ieee_addr = 0;
    reader.U16(short_addr);
    reader.U64(ieee_addr);
    reader.U16(parent);
    if (!reader.ok())
        return reader.error();
    Z3LOG(7, "Device Leaved: short_addr(%04x), ieee_addr(%016llX), parent(%02x)!\n", short_addr,
          static_cast<unsigned long long>(ieee_addr), parent);
    // An IEEE address of all ones would select every stored device for deletion.
    if (!IsDeviceIeee(ieee_addr))
        return kZ3ErrInvalidArg;
    // The joining list is not searched here; the event carries the addresses, with 255 as
    // endpoint.
    LeaveRecord record;
    record.ieee_addr  = ieee_addr;
    record.short_addr = short_addr;
    record.endpoint   = 255;
    return Z3SS_PushEvent(kZssEvent_Left, record);
}

int32_t kZSS_HandleActiveEpsAck(std::string_view payload)
{
    PayloadReader reader(payload);
    uint16_t      short_addr = 0;
    if (int32_t ret = ReadAnswerHead(reader, short_addr); ret != kZ3Ok)
        return ret;
    uint8_t bytes[kArrayBytesMax];
    size_t  count = 0;
    if (!reader.Bytes(bytes, sizeof bytes, count))
        return reader.error();
    // The array's own count is the endpoint count: one byte per endpoint.
    std::lock_guard<std::mutex> lock(gJoin.mutex);
    JoiningDevice              *r = FindByShortLocked(short_addr);
    if (r == nullptr)
        return kZ3ErrNotFound;
    if (r->endpoint != 0)
        return kZ3Ok; // already known: further copies would share its IEEE address
    // Takes the first endpoint that is neither 0 nor the Green Power endpoint; for example, [0xF2,
    // 1, 2] gives 1. A list holding only those two leaves the endpoint at 0.
    for (size_t i = 0; i < count; ++i)
    {
        if (bytes[i] != kEndpointGreenPower && bytes[i] != 0)
        {
            r->endpoint = bytes[i];
            break;
        }
    }
    return kZ3Ok;
}

int32_t kZSS_HandleSimpleDespAck(std::string_view payload)
{
    PayloadReader reader(payload);
    uint16_t      short_addr = 0, profile = 0;
    if (int32_t ret = ReadAnswerHead(reader, short_addr); ret != kZ3Ok)
        return ret;
    // Skips one field, reads the profile, skips another, then reads the server and client cluster
    // arrays.
    reader.Skip();
    reader.U16(profile);
    reader.Skip();
    uint8_t server_bytes[kArrayBytesMax], client_bytes[kArrayBytesMax];
    size_t  server_count = 0, client_count = 0;
    reader.Bytes(server_bytes, sizeof server_bytes, server_count);
    reader.Bytes(client_bytes, sizeof client_bytes, client_count);
    if (!reader.ok())
        return reader.error();

    // Only the first 16 server ids and 8 client ids are kept. Further ids are read and dropped,
    // and unused slots stay 0xFFFF as the end mark.
    uint16_t server[16], client[8];
    std::fill(std::begin(server), std::end(server), 0xFFFF);
    std::fill(std::begin(client), std::end(client), 0xFFFF);
    // Each list is a byte array whose own count covers two bytes per cluster id.
    auto read_list = [](std::span<const uint8_t> bytes, uint16_t *out, size_t keep) {
        // An odd byte count would leave half a cluster id, so the whole answer is refused.
        if (bytes.size() % 2 != 0)
            return false; // half a cluster id
        ByteReader list(bytes);
        for (size_t i = 0; i < bytes.size() / 2; ++i)
        {
            uint16_t id = 0;
            // Ids are big-endian in the array; for example, bytes 00 06 give 0x0006.
            list.U16Be(id);
            if (i < keep)
                out[i] = id;
        }
        return true;
    };
    if (!read_list({server_bytes, server_count}, server, 16) || !read_list({client_bytes, client_count}, client, 8))
        return kZ3ErrInvalidArg;

    std::lock_guard<std::mutex> lock(gJoin.mutex);
    JoiningDevice              *r = FindByShortLocked(short_addr);
    if (r == nullptr)
        return kZ3ErrNotFound;
    r->profile_id = profile;
    // Both arrays are replaced whole, so a later answer fully overrides an earlier one.
    std::copy(std::begin(server), std::end(server), r->server_clusters);
    std::copy(std::begin(client), std::end(client), r->client_clusters);
    Z3LOG(7, "CLIENT: %04X:%04X:%04X:%04X:%04X:%04X:%04X:%04X\r\n", client[0], client[1], client[2], client[3],
          client[4], client[5], client[6], client[7]);
    // Only the first 8 of the 16 server slots are logged.
    Z3LOG(7, "SERVER: %04X:%04X:%04X:%04X:%04X:%04X:%04X:%04X\r\n", server[0], server[1], server[2], server[3],
          server[4], server[5], server[6], server[7]);
    return kZ3Ok;
}

int32_t kZSS_HandleNodeDespAck(std::string_view payload)
{
    PayloadReader reader(payload);
    uint16_t      short_addr = 0, mfg = 0;
    uint8_t       type       = 0;
    if (int32_t ret = ReadAnswerHead(reader, short_addr); ret != kZ3Ok)
        return ret;
    reader.U8(type);
    reader.U16(mfg);
    if (!reader.ok())
        return reader.error();
    std::lock_guard<std::mutex> lock(gJoin.mutex);
    JoiningDevice              *r = FindByShortLocked(short_addr);
    if (r == nullptr)
        return kZ3ErrNotFound;
    r->device_type = type;
    r->mfg_code    = mfg;
    return kZ3Ok;
}

int32_t kZSS_HandleMatchDespAck(std::string_view payload)
{
    PayloadReader reader(payload);
    uint16_t      short_addr = 0;
    // The first field is skipped without a status check, unlike the other answers; a broadcast
    // short address is still refused.
    reader.Skip();
    if (!reader.U16(short_addr))
        return reader.error();
    if (!IsDeviceShort(short_addr))
        return kZ3ErrInvalidArg;
    std::lock_guard<std::mutex> lock(gJoin.mutex);
    JoiningDevice              *r = FindByShortLocked(short_addr);
    if (r == nullptr)
        return kZ3ErrNotFound;
    // The interview returns to ReadIdentity with attempts reset, and the next pass reads on
    // endpoint 0.
    r->attempts     = 0;
    r->step         = kJoinStep_ReadIdentity;
    r->interview_ep = 0;
    r->countdown    = 1;
    return kZ3Ok;
}

// ---- the joining procedures ----

void kZSS_JoiningCheck(std::vector<ZssSentFrame> *sent)
{
    // Read before taking the lock; every bind frame of the pass targets this address.
    const uint64_t        gateway_ieee = kZSS_GetNetInfo().ieee_addr;
    std::vector<Outgoing> outs;
    std::vector<uint64_t> virtuals, binding;
    {
        std::lock_guard<std::mutex> lock(gJoin.mutex);
        for (auto it = gJoin.list.begin(); it != gJoin.list.end();)
        {
            // Reported and expired records leave the list. erase returns the next iterator, so the
            // walk continues from there.
            if (CheckRecord(*it, outs, virtuals, binding, gateway_ieee) == PassVerdict::kKeep)
                ++it;
            else
                it = gJoin.list.erase(it);
        }
    }
    for (uint64_t ieee : virtuals)
    {
        // Called outside the lock, so the handler may call back into this module.
        if (auto fn = gJoin.virtual_handover.load(); fn != nullptr)
            fn(ieee);
        else
            Z3LOG(4, "virtual device link not built yet: handover of %016llX skipped\r\n",
                  static_cast<unsigned long long>(ieee));
    }
    // Each failure is logged; the step's next attempt is the retry. A device whose bind
    // requests were all queued is bound; one refused leaves it in its binding step.
    std::vector<int32_t>        results = SendAll(outs, sent);
    // Relocked to set bound. Records are found again by IEEE address, since the list may have
    // changed while it was unlocked.
    std::lock_guard<std::mutex> lock(gJoin.mutex);
    for (uint64_t ieee : binding)
    {
        JoiningDevice *r = FindByIeeeLocked(ieee);
        // bound is set only when every bind frame for the device was queued. On the next pass
        // DerivedStep then gives Done.
        if (r != nullptr && BindingsQueued(ieee, outs, results))
            r->bound = 1;
    }
}

void kZSS_JoiningRemoval(std::vector<ZssSentFrame> *sent)
{
    // A device identified from the product list was let in by the user; the window
    // closing a pass or two before its report must not send it away. It is bound (when
    // that was still due) and reported now; the others are told to leave.
    // Its bindings go first; it is reported once they were queued (a refused one is sent
    // again by the next pass).
    const uint64_t        gateway_ieee = kZSS_GetNetInfo().ieee_addr;
    std::vector<Outgoing> binds, leaves;
    std::vector<uint64_t> binding;
    {
        std::lock_guard<std::mutex> lock(gJoin.mutex);
        for (auto it = gJoin.list.begin(); it != gJoin.list.end();)
        {
            JoiningDevice &r = *it;
            LogRecord(r);
            // Records not identified from the product list, including private and virtual ones
            // still waiting, are asked to leave. They stay listed until their leave frame is
            // queued.
            if (r.classify != kClassifyKnown)
            {
                BuildLeave(leaves, r.short_addr, r.ieee_addr);
                ++it;
                continue;
            }
            // A Known record that is not yet bound gets its bindings built now. Reporting waits
            // for the send results below.
            if (!r.bound)
            {
                BuildBindings(binds, r, gateway_ieee);
                binding.push_back(r.ieee_addr);
                ++it;
                continue;
            }
            it = ReportJoined(r) ? gJoin.list.erase(it) : std::next(it); // a full queue: the next pass
        }
    }
    // Bindings go out before the leaves; each result vector pairs index for index with its frame
    // vector.
    std::vector<int32_t> bound   = SendAll(binds, sent);
    std::vector<int32_t> results = SendAll(leaves, sent);
    std::lock_guard<std::mutex> lock(gJoin.mutex);
    for (uint64_t ieee : binding)
    {
        // A device with a refused bind stays unbound and listed for the next pass.
        if (!BindingsQueued(ieee, binds, bound))
            continue;
        auto it = std::find_if(gJoin.list.begin(), gJoin.list.end(),
                               [&](const JoiningDevice &r) { return r.ieee_addr == ieee; });
        if (it == gJoin.list.end())
            continue;
        it->bound = 1;
        // A failed report leaves the record bound in the list, so the next pass reports it as
        // Done.
        if (ReportJoined(*it))
            gJoin.list.erase(it);
    }
    for (size_t i = 0; i < leaves.size(); ++i)
    {
        if (results[i] != kZ3Ok)
            continue; // told again on the next pass
        // Every record with the leaving device's IEEE address is removed.
        gJoin.list.remove_if([&](const JoiningDevice &r) { return r.ieee_addr == leaves[i].ieee_addr; });
    }
}

// ---- identification ----

int32_t kZSS_ParseModelIdentifier(std::span<const uint8_t> text, ZssModelIdentity &out)
{
    // The output is reset first, so a refused identifier leaves no fields from an earlier call.
    out = ZssModelIdentity{};
    if (text.empty())
        return kZ3ErrInvalidArg;
    // The first byte is the character count. For example, bytes {5,'A','B','C','D','E'} hold the
    // five characters ABCDE.
    const size_t     length = text[0];
    if (length + 1 > text.size())
        return kZ3ErrInvalidArg; // the string claims more characters than the record carries
    std::string_view chars(reinterpret_cast<const char *>(text.data() + 1), length);
    // An embedded NUL is refused: it would end model_id early, and the shortened text could match
    // another model.
    if (chars.find('\0') != std::string_view::npos)
        return kZ3ErrInvalidArg;

    if (StartsWithEncodedPrefix(chars))
    {
        uint8_t bytes[kEncodedBytesMax];
        size_t  n = 0;
        // Encoded text must be whole hex pairs; an odd count is refused before decoding.
        if (chars.size() % 2 != 0)
            return kZ3ErrInvalidArg;
        // Decodes pairs until the text or kEncodedBytesMax bytes are used up. Any pair that is not
        // hex refuses the whole identifier.
        for (size_t i = 0; i + 1 < chars.size() && n < kEncodedBytesMax; i += 2, ++n)
        {
            uint64_t byte = 0;
            if (!kUtilsParseHex(chars.substr(i, 2), 2, byte))
                return kZ3ErrInvalidArg;
            bytes[n] = static_cast<uint8_t>(byte);
        }
        if (n < 8)
            return kZ3ErrInvalidArg; // the identity block is cut short
        // Bytes 2 and 3 are the versions, and bytes 4 to 7 become the model id as eight uppercase
        // hex digits; for example, bytes 01 02 03 04 give 01020304.
        out.soft_ver = bytes[2];
        out.hard_ver = bytes[3];
        snprintf(out.model_id, sizeof out.model_id, "%02X%02X%02X%02X", bytes[4], bytes[5], bytes[6], bytes[7]);
    }
    else
    {
        if (chars.size() > kModelIdMax)
            return kZ3ErrInvalidArg; // longer than the record's field: cutting it could name another model
        CopyText(out.model_id, chars);
    }
    // Plain and decoded model ids alike are compared against the generic module ids.
    for (std::string_view generic : kGenericModelIds)
    {
        if (generic == out.model_id)
            out.generic = true;
    }
    return kZ3Ok;
}

int32_t kZSS_ParsePrivateIdentity(std::span<const uint8_t> bytes, ZssPrivateIdentity &out)
{
    out = ZssPrivateIdentity{};
    if (bytes.empty() || static_cast<size_t>(bytes[0]) + 1 > bytes.size())
        return kZ3ErrInvalidArg;
    // The record is cut to its own length byte plus one. Offsets count from the length byte at 0,
    // and nothing past the declared length is read.
    std::span<const uint8_t> s = bytes.first(static_cast<size_t>(bytes[0]) + 1); // the length byte counts as 0
    // A bounds-checked byte fetch: any offset beyond the record fails the parse instead of reading
    // past it.
    auto at = [&](size_t i, uint8_t &v) {
        if (i >= s.size())
            return false;
        v = s[i];
        return true;
    };
    uint8_t hi = 0, lo = 0, n = 0;
    if (!at(8, hi) || !at(9, lo))
        return kZ3ErrInvalidArg;
    // Bytes 8 and 9 form the opcode, high byte first.
    out.opcode = static_cast<uint16_t>(hi << 8 | lo);
    if (out.opcode != kOpcodeIdentify)
        return kZ3Ok;
    // Byte 10 counts three-byte items that shift every later field. For example, n = 2 moves the
    // software digits from 12..14 to 18..20 and the hardware digit count from 17 to 23.
    if (!at(10, n))
        return kZ3ErrInvalidArg;
    const size_t shift = 3u * n;
    uint8_t      d0 = 0, d1 = 0, d2 = 0, e = 0;
    if (!at(12 + shift, d0) || !at(13 + shift, d1) || !at(14 + shift, d2) || !at(17 + shift, e))
        return kZ3ErrInvalidArg;
    // The software version packs the low nibbles of three digits. For example, the characters
    // '1','2','3' (0x31, 0x32, 0x33) give 0x123, which kZSS_VersionText prints as 1.2.3.
    out.soft_ver = static_cast<uint16_t>((d0 & 0x0F) << 8 | (d1 & 0x0F) << 4 | (d2 & 0x0F));
    // The hardware version has one to three digits; any other count refuses the record.
    if (e < 1 || e > 3)
        return kZ3ErrInvalidArg;
    uint8_t digits[3] = {};
    for (size_t i = 0; i < e; ++i)
    {
        if (!at(18 + shift + i, digits[i]))
            return kZ3ErrInvalidArg;
    }
    // A single digit is taken as the raw byte; two or three digits are packed from their low
    // nibbles, like the software version.
    if (e == 1)
        out.hard_ver = digits[0];
    else if (e == 2)
        out.hard_ver = static_cast<uint16_t>((digits[0] & 0x0F) << 4 | (digits[1] & 0x0F));
    else
        out.hard_ver = static_cast<uint16_t>((digits[0] & 0x0F) << 8 | (digits[1] & 0x0F) << 4 | (digits[2] & 0x0F));
    // The product number follows the hardware digits, high byte first. For example, with e = 2 and
    // no shift it sits at offsets 20 and 21.
    if (!at(18 + shift + e, hi) || !at(19 + shift + e, lo))
        return kZ3ErrInvalidArg;
    out.pid = static_cast<uint16_t>(hi << 8 | lo);
    return kZ3Ok;
}

int32_t kZSS_JoiningIdentify(uint16_t short_addr, uint16_t cluster, uint16_t attribute,
                             std::span<const uint8_t> value, bool from_report)
{
    // Basic and IAS Zone attributes are taken only from read answers, and the private identity
    // only from reports; anything else is ignored with 0.
    const bool model  = !from_report && cluster == kClusterBasic && attribute == kAttrModelId;
    const bool power  = !from_report && cluster == kClusterBasic && attribute == kAttrPowerSource;
    const bool zone   = !from_report && cluster == kClusterIasZone && attribute == kAttrZoneState;
    const bool priv   = from_report && cluster == kClusterPrivate && attribute == kAttrPrivateIdentity;
    if (!model && !power && !zone && !priv)
        return kZ3Ok;
    std::lock_guard<std::mutex> lock(gJoin.mutex);
    JoiningDevice              *r = FindByShortLocked(short_addr);
    if (r == nullptr)
    {
        // Only a model answer for an unlisted short address is logged, though every answer for one
        // returns kZ3ErrNotFound.
        if (model)
            Z3LOG(9, "Get JoiningDevice By ShortAddr err[%d]!\n", kZ3ErrNotFound);
        return kZ3ErrNotFound;
    }
    if (model)
        return IdentifyModel(*r, value);
    if (priv)
        return IdentifyPrivate(*r, value);
    // Power source and zone state need their first byte, so an empty value is refused.
    if (value.empty())
        return kZ3ErrInvalidArg;
    if (power)
        r->power_source = value[0];
    else
    {
        Z3LOG(3, "ZoneState: %02x\n", value[0]);
        // A zone state of 1 marks the record bound, so a Known record skips the bind step and goes
        // to Done.
        if (value[0] == 1)
            r->bound = 1;
    }
    return kZ3Ok;
}

int32_t kZSS_ProductLookup(const cJSON *devices, JoiningDevice &record)
{
    // The list must be a JSON array; an empty one gives kZ3ErrNoEntry without any scan.
    if (!cJSON_IsArray(devices))
    {
        Z3LOG(9, "get JsonItem(devices) err!!\n");
        return kZ3ErrJson;
    }
    if (cJSON_GetArraySize(devices) == 0)
    {
        Z3LOG(8, "product list is empty!!\r\n");
        return kZ3ErrNoEntry;
    }
    const std::string_view model = FieldText(record.model_id, sizeof record.model_id);
    // When nothing matches, the result is the reason the last product was skipped; for example,
    // kZ3ErrFieldsMissing when the last one had a different pid.
    int32_t                result = kZ3ErrNotFound;
    for (const cJSON *product = devices->child; product != nullptr; product = product->next)
    {
        const cJSON *pid = cJSON_GetObjectItemCaseSensitive(product, "pid");
        if (pid == nullptr)
        {
            Z3LOG(9, "product obj(pid) isn`t exsit!!\r\n");
            result = kZ3ErrNotFound;
            continue;
        }
        if (!cJSON_IsString(pid) || pid->valuestring == nullptr)
        {
            result = kZ3ErrRefused;
            continue;
        }
        // Compares at most sizeof model_id characters of the product's pid with the record's model
        // id.
        if (strncmp(pid->valuestring, std::string(model).c_str(), sizeof record.model_id) != 0)
        {
            result = kZ3ErrFieldsMissing;
            continue;
        }

        // The matching object: read everything first, fill the record only when whole.
        bool         complete = true;
        uint32_t     product_id = 0;
        const cJSON *b_pid = cJSON_GetObjectItemCaseSensitive(product, "b_pid");
        // A missing b_pid does not stop the checks below, but complete turns false, so the product
        // is passed over once they are done.
        if (b_pid == nullptr)
        {
            Z3LOG(9, "product obj(b_pid) isn`t exsit!!\r\n");
            complete = false;
            result   = kZ3ErrNotFound;
        }
        else if (!cJSON_IsNumber(b_pid) || b_pid->valuedouble < 0 || b_pid->valuedouble > 4294967295.0)
        {
            // Reached for a b_pid that is not a number or lies outside 0..4294967295; this product
            // is skipped at once.
            result = kZ3ErrFieldsMissing;
            continue;
        }
        else
        {
            // The double is truncated toward zero; for example, 1234.9 becomes 1234.
            product_id = static_cast<uint32_t>(b_pid->valuedouble);
            Z3LOG(1, "%s->%d\r\n", pid->valuestring, static_cast<int>(product_id));
        }

        OwnedJson    eps;
        const cJSON *eps_item = cJSON_GetObjectItemCaseSensitive(product, "eps");
        // Without eps the product can still match, and the record then keeps its own eps tree.
        if (eps_item == nullptr)
            Z3LOG(9, "product obj(eps) isn`t exsit!!\r\n");
        else if (!cJSON_IsArray(eps_item))
        {
            result = kZ3ErrRefused;
            continue;
        }
        else
        {
            // The endpoint tree is built fresh and moved into the record only when the whole
            // product is accepted.
            eps.reset(cJSON_CreateObject());
            if (!eps)
                return kZ3ErrNoMemory;
            for (const cJSON *annotation = eps_item->child; annotation != nullptr; annotation = annotation->next)
            {
                const cJSON *ep_text   = cJSON_GetObjectItemCaseSensitive(annotation, "ep");
                const cJSON *zid_text  = cJSON_GetObjectItemCaseSensitive(annotation, "zid");
                const cJSON *zone_text = cJSON_GetObjectItemCaseSensitive(annotation, "zone_type");
                uint64_t     zid = 0, zone = 0;
                // A zid or zone_type string that does not parse as hex counts as 0; one that is
                // absent or not a string also stays 0.
                if (cJSON_IsString(zid_text) && !kUtilsParseHex(zid_text->valuestring, 4, zid))
                    zid = 0;
                if (cJSON_IsString(zone_text) && !kUtilsParseHex(zone_text->valuestring, 4, zone))
                    zone = 0;
                Z3LOG(9, "zid(%04x), ZoneType(%04x)!\r\n", static_cast<unsigned>(zid), static_cast<unsigned>(zone));
                // An annotation without an ep string adds nothing.
                if (!cJSON_IsString(ep_text))
                    continue;
                std::string_view list(ep_text->valuestring);
                // ep is a colon-separated list, and every endpoint in it gets the annotation's zid
                // and zone_type.
                while (!list.empty())
                {
                    size_t           cut   = list.find(':');
                    std::string_view piece = list.substr(0, cut);
                    list                   = cut == std::string_view::npos ? std::string_view() : list.substr(cut + 1);
                    unsigned ep = 0;
                    // Each piece must be one to three decimal digits naming at most 255. For
                    // example, "1:02:300" yields 1 and 2, while 300 is skipped.
                    if (piece.empty() || piece.size() > 3 ||
                        !std::all_of(piece.begin(), piece.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
                        (ep = static_cast<unsigned>(std::stoul(std::string(piece)))) > 255)
                        continue;
                    Z3LOG(9, "ep (%s), zid(%04x), ZoneType(%04x)!\r\n", std::string(piece).c_str(),
                          static_cast<unsigned>(zid), static_cast<unsigned>(zone));
                    // Keys are the decimal endpoint number, so "02" and "2" share the key "2".
                    std::string key    = std::to_string(ep);
                    cJSON      *member = cJSON_CreateObject();
                    if (member == nullptr)
                        return kZ3ErrNoMemory;
                    cJSON_AddNumberToObject(member, "zid", static_cast<double>(zid));
                    cJSON_AddNumberToObject(member, "zone_type", static_cast<double>(zone));
                    // An earlier entry for the same endpoint is replaced, so the last annotation
                    // naming an endpoint wins.
                    cJSON_DeleteItemFromObjectCaseSensitive(eps.get(), key.c_str());
                    cJSON_AddItemToObject(eps.get(), key.c_str(), member);
                }
            }
        }

        const cJSON *ptype = cJSON_GetObjectItemCaseSensitive(product, "productType");
        // Like a missing b_pid, a missing productType makes the product incomplete rather than
        // skipping it now.
        if (ptype == nullptr)
        {
            Z3LOG(9, "product obj(productType) isn`t exsit!!\r\n");
            complete = false;
            result   = kZ3ErrNotFound;
        }
        else if (!cJSON_IsString(ptype) || ptype->valuestring == nullptr)
        {
            result = kZ3ErrRefused;
            continue;
        }

        const cJSON *type = cJSON_GetObjectItemCaseSensitive(product, "type");
        // A missing or non-string type skips the product.
        if (type == nullptr)
        {
            Z3LOG(9, "product obj(type) isn`t exsit!!\r\n");
            result = kZ3ErrNotFound;
            continue;
        }
        if (!cJSON_IsString(type) || type->valuestring == nullptr)
        {
            result = kZ3ErrRefused;
            continue;
        }
        // A product missing any required field stops here, and the scan goes on with later
        // products.
        if (!complete)
            continue;

        std::string_view type_text(type->valuestring);
        record.product_id  = product_id;
        // The node type text maps ZR, ZED and ZSED to 1, 2 and 3; any other text gives 4.
        record.device_type = type_text == "ZR" ? 1 : type_text == "ZED" ? 2 : type_text == "ZSED" ? 3 : 4;
        CopyText(record.strPtype, ptype->valuestring);
        if (eps)
            record.eps = std::move(eps);
        Z3LOG(3, "Join devive info [%s:%d:%d]\r\n", record.model_id, static_cast<int>(record.product_id),
              record.device_type);
        // The first complete matching product wins; later ones are not looked at.
        return kZ3Ok;
    }
    return result;
}

// ---- operations for other modules ----

namespace {

bool IsVirtualRecord(const JoiningDevice &r)
{
    // A record counts as virtual by its classification, or by the product type text set at virtual
    // join.
    return r.classify == kClassifyVirtual || FieldText(r.strPtype, sizeof r.strPtype) == "VirtualDevice";
}

} // namespace

int32_t kZSS_VirtualJoin(uint16_t short_addr, uint64_t ieee_addr)
{
    // A screen on the LAN picks its own addresses: it joins only while the window is
    // open, never takes over a Zigbee device's record, and never an address a device
    // (joining or listed) already holds.
    if (kZSS_IsJoining() == 0)
    {
        Z3LOG(7, "virtual join of %016llX refused: no join window open\n", static_cast<unsigned long long>(ieee_addr));
        return kZ3ErrRefused;
    }
    if (!IsDeviceIeee(ieee_addr) || !IsDeviceShort(short_addr))
        return kZ3ErrInvalidArg;
    LogicDevice listed;
    // A device already listed on this short address under another IEEE address keeps that address.
    if (kZSS_FindListedByShort(short_addr, &listed) == kZ3Ok && listed.ieee_addr != ieee_addr)
    {
        Z3LOG(8, "virtual join of %016llX refused: %04x names %016llX\n", static_cast<unsigned long long>(ieee_addr),
              short_addr, static_cast<unsigned long long>(listed.ieee_addr));
        return kZ3ErrRefused;
    }
    {
        std::lock_guard<std::mutex> lock(gJoin.mutex);
        // A joining record holding this address for another IEEE address also refuses the join.
        JoiningDevice              *holder = FindByShortLocked(short_addr);
        if (holder != nullptr && holder->ieee_addr != ieee_addr)
        {
            Z3LOG(8, "virtual join of %016llX refused: %04x is joining as %016llX\n",
                  static_cast<unsigned long long>(ieee_addr), short_addr,
                  static_cast<unsigned long long>(holder->ieee_addr));
            return kZ3ErrRefused;
        }
        if (JoiningDevice *r = FindByIeeeLocked(ieee_addr); r != nullptr)
        {
            // The IEEE address belongs to a Zigbee device being interviewed, and the screen may
            // not take over its record.
            if (!IsVirtualRecord(*r))
            {
                Z3LOG(8, "virtual join of %016llX refused: a Zigbee device is joining with it\n",
                      static_cast<unsigned long long>(ieee_addr));
                return kZ3ErrRefused;
            }
            Z3LOG(7, "Z3 Update Dev(%016llX, %04X) is exist, start Joining...\n",
                  static_cast<unsigned long long>(ieee_addr), short_addr);
            // A direct assignment keeps one record per short address, because the check above
            // found no other record holding it.
            r->short_addr = short_addr;
            return kZ3Ok;
        }
        Z3LOG(7, "Z3 Update Dev(%016llX, %04X) is not exist, start Joining...\n",
              static_cast<unsigned long long>(ieee_addr), short_addr);
        JoiningDevice record = kZSS_NewJoiningDevice(short_addr, ieee_addr, 0);
        // The record starts at the Virtual step, so each expiry hands the IEEE address to
        // virtual_handover and sends the private query.
        record.step          = kJoinStep_Virtual;
        record.classify      = kClassifyVirtual;
        CopyText(record.strPtype, "VirtualDevice");
        // After the checks above no duplicate can remain, so only a full list refuses the record
        // here.
        if (int32_t ret = InsertLocked(std::move(record)); ret != kZ3Ok)
            return ret;
    }
    kZSS_ModuleLoopKick();
    return kZ3Ok;
}

int32_t kZSS_VirtualJoined(uint64_t ieee_addr, uint16_t soft_ver, uint32_t product_id, const cJSON *prop)
{
    if (ieee_addr == 0)
        return kZ3ErrInvalidArg;
    // The copy is made before the lock is taken; a null prop gives an empty object.
    OwnedJson copy(prop != nullptr ? cJSON_Duplicate(prop, true) : cJSON_CreateObject());
    if (!copy)
        return kZ3ErrNoMemory;
    std::lock_guard<std::mutex> lock(gJoin.mutex);
    JoiningDevice              *r = FindByIeeeLocked(ieee_addr);
    if (r == nullptr)
        return kZ3ErrNotFound;
    if (!IsVirtualRecord(*r))
    {
        // An identity frame names a Zigbee device being interviewed: not the screen's.
        Z3LOG(8, "virtual identity of %016llX refused: a Zigbee device is joining with it\n",
              static_cast<unsigned long long>(ieee_addr));
        return kZ3ErrRefused;
    }
    // The record is marked Done, Known and bound at once, so the next pass reports it without a
    // bind step.
    r->step       = kJoinStep_Done;
    r->product_id = product_id;
    r->soft_ver   = soft_ver;
    r->classify   = kClassifyKnown;
    r->bound      = 1; // nothing to bind: the next pass reports it
    r->prop       = std::move(copy);
    return kZ3Ok;
}

void kZSS_SetVirtualDeviceHandover(void (*fn)(uint64_t ieee_addr)) { gJoin.virtual_handover.store(fn); }

int32_t kZSS_LeaveDevice(uint16_t short_addr, uint64_t ieee_addr, int32_t timeout_ms)
{
    if (ieee_addr == kIeeeAllOnes)
    {
        Z3LOG(9, "leave of ieee(%016llX) refused!!\r\n", static_cast<unsigned long long>(ieee_addr));
        return kZ3ErrInvalidArg; // addresses no one device
    }
    std::vector<Outgoing> outs;
    BuildLeave(outs, short_addr, ieee_addr);
    // An empty outs means the leave frame could not be finished.
    if (outs.empty())
        return kZ3ErrInvalidArg;
    char    answer[kZcbDriAnswerSize] = {};
    int32_t ret = kZZcbDri_MsgSend(outs[0].buf.c_str(), outs[0].seq, timeout_ms > 0 ? answer : nullptr, timeout_ms,
                                   false);
    if (ret != kZ3Ok || timeout_ms <= 0)
        return ret;
    PayloadReader reader(answer);
    // Starts at 0xFF, so an answer with no readable status is logged and refused like a non-zero
    // status.
    uint8_t       status = 0xFF;
    if (!reader.U8(status) || status != 0)
    {
        Z3LOG(9, "cmd err(%02x)!!\r\n", status);
        return kZ3ErrStatus;
    }
    return kZ3Ok;
}

std::string kZSS_VersionText(uint16_t version)
{
    char text[16];
    // Only the low 12 bits are used, one number per nibble. For example, 0x123 gives 1.2.3 and
    // 0x1A3 gives 1.10.3.
    snprintf(text, sizeof text, "%d.%d.%d", (version >> 8) & 0x0F, (version >> 4) & 0x0F, version & 0x0F);
    return text;
}

void kZSS_SetReadPowerSource(bool on) { gJoin.read_power_source.store(on); }

// Clears the list and both shared settings, so the next session starts with no handover and no
// power source read.
void kZSS_JoiningReset()
{
    kZSS_JoiningClear();
    gJoin.read_power_source.store(false);
    gJoin.virtual_handover.store(nullptr);
}
