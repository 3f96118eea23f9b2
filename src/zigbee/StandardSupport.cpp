// Standard support: see StandardSupport.hpp.
//
// The joining procedures are in Joining.cpp, the attribute procedures in
// Attributes.cpp and the private cluster in PrivateCluster.cpp; the routing table
// sends each frame to its handler.
#include "zigbee/StandardSupport.hpp"
#include "runtime/Result.hpp"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <unistd.h>

#include "runtime/Clock.hpp"
#include "runtime/FieldReader.hpp"
#include "runtime/ItemContainer.hpp"
#include "runtime/Json.hpp"
#include "runtime/Log.hpp"
#include "runtime/Result.hpp"
#include "runtime/Worker.hpp"
#include "zcb/MsgDriver.hpp"
#include "zigbee/Attributes.hpp"
#include "zigbee/Joining.hpp"
#include "zigbee/PrivateCluster.hpp"

namespace {

struct FileCloser
{
    void operator()(FILE *file) const { fclose(file); }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

// One queued service event and its record.
struct ZssEvent
{
    int32_t             event = 0;
    ServiceEventPayload payload;
};

constexpr int32_t kLocalInfoTimeoutMs   = 1000;
constexpr int32_t kNetworkDownTimeoutMs = 2000;
constexpr int32_t kNetworkUpTimeoutMs   = 10000;
constexpr int32_t kFormTxPower          = 20;
constexpr size_t  kMirrorTextMax        = 383;
constexpr uint64_t kJoiningPeriodMs     = 2 * kZssTickMs; // the joining procedures run every second tick
// The event worker's tick runs the device manager's handlers, which may wait on one
// device request: its stop waits as long as any worker's.
constexpr uint32_t kStopBoundMs         = WorkerRunner::kStopBoundMs;

struct ZssState
{
    // Coordinator identity, window state and the loop's deadlines (clock times, 0: none).
    std::mutex mutex;
    Z3NetInfo  net{};
    char       zcb_text[16] = "0.0.0";
    uint64_t   window_end  = 0; // the window closes
    uint64_t   on_at       = 0; // the coprocessor is opened
    uint64_t   off_at      = 0; // the coprocessor is closed
    uint64_t   joining_due = 0; // the joining procedures run next

    // Product list of the open window; its own lock because lookups run on the
    // driver's task while the loop may release it.
    std::mutex  product_mutex;
    JsonPtr    product_list;
    std::string device_def_path = kZssDefaultDeviceDef;

    ItemContainer<ZssEvent>        events{kZssEventQueueSize};
    // Held by whoever pops and handles events: the event task, or the dispatcher
    // delivering reports itself. Events are popped only under it, so they are handled
    // one at a time and in queue order whichever thread handles them.
    std::atomic<bool>              delivering{false};
    std::atomic<ZssEventHandlerFn> handler{nullptr};
    std::atomic<ZssFindListedFn>   find_listed{nullptr};
    std::atomic<ZssTouchListedFn>  touch_listed{nullptr};

    // The two workers.
    std::mutex   task_mutex;
    WorkerRunner loop_worker;
    WorkerRunner event_worker;
};

ZssState gZss;

// True while this thread runs a dispatcher's handler: the reports it queues are handed on
// by the dispatcher when the handler returns, so they need not wake the event task.
thread_local bool tDispatching = false;

// ---- handlers of the other Zigbee procedures ----

int32_t Joining_ActiveEpsAck(const ZcbIncomingMsg &m) { return kZSS_HandleActiveEpsAck(m.payload); }
int32_t Joining_SimpleDespAck(const ZcbIncomingMsg &m) { return kZSS_HandleSimpleDespAck(m.payload); }
int32_t Joining_MatchDespAck(const ZcbIncomingMsg &m) { return kZSS_HandleMatchDespAck(m.payload); }
int32_t Joining_NodeDespAck(const ZcbIncomingMsg &m) { return kZSS_HandleNodeDespAck(m.payload); }
int32_t Joining_JoinedNotify(const ZcbIncomingMsg &m) { return kZSS_HandleJoinedNotify(m.payload); }
int32_t Joining_DevAnnounceNotify(const ZcbIncomingMsg &m) { return kZSS_HandleDevAnnounceNotify(m.payload); }
int32_t Joining_LeavedNotify(const ZcbIncomingMsg &m) { return kZSS_HandleLeavedNotify(m.payload); }
// The attribute frames also feed the identification of joining devices (Attributes.cpp).
int32_t Attributes_ReadAttrAck(const ZcbIncomingMsg &m) { return kZSS_HandleReadAttrAck(m.payload); }
int32_t Attributes_ClusterCmdNotify(const ZcbIncomingMsg &m) { return kZSS_HandleClusterCmdNotify(m.payload); }
int32_t Attributes_AttrReport(const ZcbIncomingMsg &m) { return kZSS_HandleAttrReport(m.payload); }
int32_t Private_OodCmdReq(const ZcbIncomingMsg &m) { return kZSS_HandleOodCmdReq(m.payload); }
int32_t Private_TTSPackage(const ZcbIncomingMsg &m) { return kZSS_HandleTtsPackage(m.payload); }

// ---- routing table ----

int32_t HandleLocalInfo(const ZcbIncomingMsg &msg) { return kZSS_ParseLocalInfo(msg.payload); }

using ZssMsgHandler = int32_t (*)(const ZcbIncomingMsg &msg);

struct ZssRoute
{
    uint32_t      id;
    ZssMsgHandler handler; // null: mirrored only
    bool          mirror;  // also shown to the debug service as "tag{payload}"
};

constexpr ZssRoute kZssRoutes[] = {
    {kZcbMsg_uLocalInfoAck, HandleLocalInfo, false},
    {kZcbMsg_uReadAttrAck, Attributes_ReadAttrAck, false},
    {kZcbMsg_uOodCmdAck, nullptr, true},
    {kZcbMsg_uOodCmdReq, Private_OodCmdReq, true},
    {kZcbMsg_uTTSPackage, Private_TTSPackage, true},
    {kZcbMsg_uActiveEpsAck, Joining_ActiveEpsAck, false},
    {kZcbMsg_uSimpleDespAck, Joining_SimpleDespAck, false},
    {kZcbMsg_uMatchDespAck, Joining_MatchDespAck, false},
    {kZcbMsg_uNodeDespAck, Joining_NodeDespAck, false},
    {kZcbMsg_uJoinedNotify, Joining_JoinedNotify, false},
    {kZcbMsg_uDevAnnounceNotify, Joining_DevAnnounceNotify, false},
    {kZcbMsg_uLeavedNotify, Joining_LeavedNotify, false},
    {kZcbMsg_uClusterCmdNotify, Attributes_ClusterCmdNotify, false},
    {kZcbMsg_uAttrReport, Attributes_AttrReport, false},
    {kZcbMsg_uMFGCodeSetAck, nullptr, true},
};

const ZssRoute *FindRoute(uint32_t id)
{
    for (const ZssRoute &route : kZssRoutes)
    {
        if (route.id == id)
            return &route;
    }
    return nullptr;
}

// ---- frames ----

// Builds a request without fields under a fresh sequence number.
int32_t BuildEmptyRequest(uint32_t id, ZcbFrameBuf &buf, uint8_t &seq)
{
    seq = kZcbNoSeq;
    kZZcbMsg_Begin(id, buf);
    return kZZcbMsg_Finish(id, buf, &seq);
}

// Queues a request without fields; nobody waits for its answer.
int32_t QueueEmptyRequest(uint32_t id)
{
    ZcbFrameBuf buf(128);
    uint8_t     seq;
    int32_t     ret = BuildEmptyRequest(id, buf, seq);
    if (ret != kZ3Ok)
        return ret;
    return kZZcbDri_MsgSend(buf.c_str(), seq, nullptr, 0, false);
}

// The private-cluster broadcast that tells the devices how long the window stays open:
// short 0xffff, id 0xffffffff, channel 0, opcode 0xff, one data byte, not waited for.
int32_t SendJoinNotice(uint8_t window_byte)
{
    return kZSS_OodCmd(0xFFFF, kOodAnyId, 0, kOodOpcodeJoinNotice, std::span<const uint8_t>(&window_byte, 1), nullptr,
                       nullptr, 0, false);
}

// Sends a request and waits for its answer; a non-zero answer status gives -304.
int32_t SendAndCheckStatus(ZcbFrameBuf &buf, uint8_t seq, int32_t timeout_ms)
{
    char    answer[kZcbDriAnswerSize] = {};
    int32_t ret                       = kZZcbDri_MsgSend(buf.c_str(), seq, answer, timeout_ms, false);
    if (ret != kZ3Ok)
        return ret;
    PayloadReader reader(answer);
    uint8_t       status = 0xFF; // an answer without a readable status is no success
    (void)reader.U8(status);
    if (status != 0)
    {
        Z3LOG(9, "cmd err(%02x)!!\r\n", status);
        return kZ3ErrStatus;
    }
    return kZ3Ok;
}

void LeaveOldNetwork()
{
    ZcbFrameBuf buf(128);
    uint8_t     seq;
    if (BuildEmptyRequest(kZcbMsg_dNetworkDownReq, buf, seq) == kZ3Ok)
        (void)SendAndCheckStatus(buf, seq, kNetworkDownTimeoutMs); // start-up goes on regardless
    Z3LOG(1, "net work down req!!\r\n");
}

// Forms a network with PAN id and channel left to the coprocessor.
int32_t FormNetwork()
{
    ZcbFrameBuf buf(128);
    uint8_t     seq = kZcbNoSeq;
    kZZcbMsg_Begin(kZcbMsg_dNetworkUpReq, buf);
    kZZcbMsg_PutU8(buf, 0, true);
    kZZcbMsg_PutU16(buf, 0xffff, true);
    kZZcbMsg_PutDec(buf, 0, true);
    kZZcbMsg_PutDec(buf, kFormTxPower, true);
    int32_t ret = kZZcbMsg_Finish(kZcbMsg_dNetworkUpReq, buf, &seq);
    if (ret != kZ3Ok)
        return ret;
    return SendAndCheckStatus(buf, seq, kNetworkUpTimeoutMs);
}

// "<zvsper-dG1SetReq>{0}": one decimal field, no sequence number, no CRC.
void PostG1Setting()
{
    ZcbFrameBuf buf(128);
    kZZcbMsg_Begin(kZcbMsg_dG1SetReq, buf);
    kZZcbMsg_PutDec(buf, 0, false);
    buf.text += '}';
    int32_t ret = kZZcbDri_MsgPost(buf.c_str());
    if (ret != kZ3Ok)
        Z3LOG(9, "send message err(%d)!!\r\n", ret);
}

// ---- product list ----

// Reads the device definition file and keeps its "devices" array. Caller holds
// product_mutex; a failure leaves no list loaded.
void LoadProductList()
{
    gZss.product_list.reset();
    const char *path = gZss.device_def_path.c_str();
    if (access(path, F_OK) != 0)
    {
        Z3LOG(9, "file(%s) is not exist!\r\n", path);
        return;
    }
    FilePtr file(fopen(path, "r"));
    if (!file)
    {
        Z3LOG(9, "open file(%s) failed!!\r\n", path);
        return;
    }
    std::string text;
    char        chunk[4096];
    size_t      got;
    while ((got = fread(chunk, 1, sizeof chunk, file.get())) > 0)
        text.append(chunk, got);

    JsonPtr root(cJSON_Parse(text.c_str()));
    if (!root)
    {
        Z3LOG(9, "<ERR>: Json Parse err!!\n");
        return;
    }
    const cJSON *version = cJSON_GetObjectItem(root.get(), "version");
    if (cJSON_IsString(version))
        Z3LOG(3, "Zorva Product Config Version: %s\r\n", version->valuestring);
    const cJSON *update = cJSON_GetObjectItem(root.get(), "update");
    if (cJSON_IsString(update))
        Z3LOG(3, "Zorva Product Config Update : %s\r\n", update->valuestring);

    const cJSON *devices = cJSON_GetObjectItem(root.get(), "devices");
    if (devices == nullptr)
    {
        Z3LOG(9, "get JsonItem(devices) err!!\n");
        return;
    }
    JsonPtr copy(cJSON_Duplicate(devices, true));
    if (!copy)
    {
        Z3LOG(3, "product_config_list get failed!!!\r\n");
        return;
    }
    Z3LOG(3, "product_config_list get success!!!\r\n");
    gZss.product_list = std::move(copy);
    Z3LOG(3, "get ZorvaProductList success!!!\r\n");
}

void ReleaseProductList()
{
    std::lock_guard<std::mutex> lock(gZss.product_mutex);
    gZss.product_list.reset();
}

// ---- workers ----

// True while the joining procedures have work: a window is open or the joining list
// holds devices. Called without the module lock (the joining list has its own).
bool JoiningWork()
{
    bool window_open;
    {
        std::lock_guard<std::mutex> lock(gZss.mutex);
        window_open = gZss.net.NetChannelState != 0;
    }
    return window_open || kZSS_JoiningCount() > 0;
}

// When the module loop's next tick is due: the earliest of its deadlines, or idle.
uint64_t ModuleLoopNextDue()
{
    const bool                  joining = JoiningWork();
    std::lock_guard<std::mutex> lock(gZss.mutex);
    uint64_t                    due = kWorkerIdle;
    for (uint64_t at : {gZss.window_end, gZss.on_at, gZss.off_at})
    {
        if (at != 0)
            due = std::min(due, at);
    }
    if (joining)
        due = std::min(due, gZss.joining_due);
    return due;
}

// Blocked while the dispatcher delivers: it wakes the task when it lets go.
uint64_t EventNextDue()
{
    return gZss.events.list_count() > 0 && !gZss.delivering.load() ? 0 : kWorkerIdle;
}

bool TakeDelivery()
{
    bool expected = false;
    return gZss.delivering.compare_exchange_strong(expected, true);
}

void ReleaseDelivery()
{
    gZss.delivering.store(false);
    if (gZss.events.list_count() > 0)
        gZss.event_worker.Wake();
}

// Pops the head event when it is a report of a listed device; delivery held by the
// caller, so the head cannot change between the look and the pop (only the gate's
// holder pops). The device list is asked after the queue's lock is released: the
// device manager pushes events while it holds its list's lock.
//
// Only listed devices: a report of an unknown address leads to a repair that waits for
// the coprocessor (seconds); on the dispatcher's thread that wait would hold every
// incoming frame, so it stays with the event task.
bool PopListedReport(ZssEvent &out)
{
    bool     report     = false;
    uint16_t short_addr = 0;
    gZss.events.visit([&](ZssEvent &head) -> int32_t {
        if (const AttrBatch *batch = std::get_if<AttrBatch>(&head.payload);
            batch != nullptr && head.event == kZssEvent_AttrUpdate)
        {
            report     = true;
            short_addr = batch->short_addr;
        }
        return kVisitStop;
    });
    return report && kZSS_FindListedByShort(short_addr, nullptr) == kZ3Ok && gZss.events.pop(out) == kZ3Ok;
}

void Deliver(ZssEvent &record)
{
    ZssEventHandlerFn handler = gZss.handler.load();
    if (handler != nullptr)
        handler(record.event, record.payload);
}

// A report the dispatcher queued crossed to the event task only to be handed on: when
// no event is being handled, the dispatcher hands the listed devices' reports at the
// head of the queue on itself, and leaves the rest (and anything behind them) to the
// task. Only with the task running, so a stopped module keeps its events queued.
void DeliverQueuedReports()
{
    // Whoever holds the gate wakes the task when it lets go (the reports queued by the
    // handler did not).
    if (!gZss.event_worker.Running() || gZss.events.list_count() == 0 || !TakeDelivery())
        return;
    ZssEvent record;
    while (PopListedReport(record))
        Deliver(record);
    ReleaseDelivery();
}

void EventTick() { (void)kZSS_EventTetrieveTick(); }

} // namespace

// ---- local information ----

int32_t kZSS_ParseLocalInfo(const char *payload)
{
    // Fields 0 to 8 are read by position (0 and 2 are not used); a short or malformed
    // answer stores nothing, so no stale or half-read value is left behind.
    PayloadReader reader(payload != nullptr ? payload : "");
    Z3NetInfo     read{};
    int32_t       channel = 0;
    int32_t       power   = 0;
    reader.Skip();
    reader.U16(read.pan_id);
    reader.Skip();
    reader.U64(read.ieee_addr);
    reader.Dec(channel);
    reader.Dec(power);
    reader.U8(read.zcb_version);
    reader.U8(read.aux_byte);
    reader.U32(read.aux_word);
    if (payload == nullptr || !reader.ok())
    {
        Z3LOG(9, "format err!!\r\n");
        return kZ3ErrFieldsMissing;
    }
    std::lock_guard<std::mutex> lock(gZss.mutex);
    Z3NetInfo                  &net = gZss.net;
    net.pan_id                      = read.pan_id;
    net.ieee_addr                   = read.ieee_addr;
    net.channel                     = static_cast<uint8_t>(channel);
    net.power                       = static_cast<int8_t>(power);
    net.zcb_version                 = read.zcb_version;
    net.aux_byte                    = read.aux_byte;
    net.aux_word                    = read.aux_word;
    snprintf(net.manufacturer, sizeof net.manufacturer, "%s", "Zorva");
    snprintf(gZss.zcb_text, sizeof gZss.zcb_text, "%d.%d.%d", 0, net.zcb_version >> 4, net.zcb_version & 0x0f);
    // The gateway's version text is cut to its field of 15 characters.
    return net.pan_id == 0 ? kZ3ErrNotFound : 0;
}

int32_t kZSS_ReadLocalInfo(int32_t timeout_ms)
{
    ZcbFrameBuf buf(128);
    uint8_t     seq;
    int32_t     ret = BuildEmptyRequest(kZcbMsg_dLocalInfoV2Req, buf, seq);
    if (ret != kZ3Ok)
        return ret;
    char answer[kZcbDriAnswerSize] = {};
    ret                            = kZZcbDri_MsgSend(buf.c_str(), seq, answer, timeout_ms, false);
    if (ret != kZ3Ok)
    {
        Z3LOG(9, "send message err(%d)!!\r\n", ret);
        return ret;
    }
    return kZSS_ParseLocalInfo(answer);
}

Z3NetInfo kZSS_GetNetInfo()
{
    std::lock_guard<std::mutex> lock(gZss.mutex);
    return gZss.net;
}

std::string kZSS_GetZcbVersion()
{
    std::lock_guard<std::mutex> lock(gZss.mutex);
    return gZss.zcb_text;
}

int32_t kZSS_IsJoining()
{
    std::lock_guard<std::mutex> lock(gZss.mutex);
    return gZss.net.NetChannelState;
}

// ---- start-up and shutdown ----

int32_t kZSS_Init(const char * /*device_def_path*/, bool fresh, const char *serial_path, ZssEventHandlerFn handler)
{
    // The driver's consumer is kZSS_MsgDispatch, installed by the start-up wiring.
    int32_t ret = kZZcbDri_Init(serial_path, nullptr, true);
    if (ret != kZ3Ok)
        Z3LOG(9, "Zcb message driver module init failed(%d)!!\r\n", ret);
    if (handler != nullptr)
        gZss.handler.store(handler);

    if (fresh)
        LeaveOldNetwork();

    ret = kZSS_ReadLocalInfo(kLocalInfoTimeoutMs);
    if (ret == kZ3ErrNotFound)
    {
        ret = FormNetwork();
        if (ret == kZ3Ok)
        {
            ret = kZSS_ReadLocalInfo(kLocalInfoTimeoutMs);
            if (ret != kZ3Ok)
                Z3LOG(9, "get local info failed(%d)!!\r\n", ret);
        }
        else
            Z3LOG(9, "create new network failed(%d)!!\r\n", ret);
    }
    else if (ret != kZ3Ok)
        Z3LOG(9, "check the z3.0 network status failed(%d)!!\r\n", ret);

    PostG1Setting();

    Z3NetInfo   net = kZSS_GetNetInfo();
    std::string fw  = kZSS_GetZcbVersion();
    Z3LOG(4, "Z3 NETWORK: IEEE(0x%016llX), PanID(0x%04X), Channel(%d), POWER(%d), SVER(%s)\n",
          static_cast<unsigned long long>(net.ieee_addr), net.pan_id, net.channel, net.power, fw.c_str());

    if (kZSS_StartTasks() != kZ3Ok)
        ret = kZ3ErrThread;
    return ret;
}

int32_t kZSS_Deinit()
{
    (void)kZSS_StopTasks(); // logged there; the driver still has to stop
    ReleaseProductList();
    kZSS_JoiningClear();
    kZSS_DuplicateReportClear();
    gZss.events.drain();
    return kZZcbDri_Deinit();
}

// ---- permit-join window ----

void kZSS_SetDeviceDefPath(const char *path)
{
    std::lock_guard<std::mutex> lock(gZss.product_mutex);
    gZss.device_def_path = (path != nullptr) ? path : "";
}

int32_t kZSS_VisitProductList(const std::function<int32_t(const cJSON *devices)> &fn)
{
    std::lock_guard<std::mutex> lock(gZss.product_mutex);
    return fn(gZss.product_list.get());
}

namespace {

// Opens (or restarts) the window. 0, or the queueing error of the notice (nothing changed).
int32_t OpenWindow(int32_t seconds)
{
    Z3LOG(3, "Permit Joining Waitto in %ds\r\n", seconds);
    {
        std::lock_guard<std::mutex> lock(gZss.product_mutex);
        LoadProductList();
    }
    int32_t ret = SendJoinNotice(static_cast<uint8_t>(seconds & 0xff));
    if (ret != kZ3Ok)
        return ret;
    const bool had_joining_work = JoiningWork();
    {
        std::lock_guard<std::mutex> lock(gZss.mutex);
        const uint64_t              now = kClock_NowMs();
        if (!had_joining_work)
            gZss.joining_due = now + kJoiningPeriodMs;
        gZss.on_at               = now + kZssPermitSendDelayMs;
        gZss.off_at              = 0;
        gZss.net.NetChannelState = 1;
        gZss.window_end          = now + static_cast<uint64_t>(seconds) * 1000;
    }
    kZSS_ModuleLoopKick();
    return kZ3Ok;
}

// Closes the window. 0, or the queueing error of the notice (nothing changed).
int32_t CloseWindow()
{
    Z3LOG(7, "Prohibit Joining\r\n");
    int32_t ret = SendJoinNotice(0);
    if (ret != kZ3Ok)
        return ret;
    {
        std::lock_guard<std::mutex> lock(gZss.mutex);
        gZss.off_at              = kClock_NowMs() + kZssPermitSendDelayMs;
        gZss.on_at               = 0;
        gZss.net.NetChannelState = 0;
        gZss.window_end          = 0;
    }
    kZSS_ModuleLoopKick();
    return kZ3Ok;
}

} // namespace

void kZSS_PermitJoining(int32_t seconds)
{
    if (seconds >= 1)
        (void)OpenWindow(seconds); // a refused notice leaves the window as it was
    else
        (void)CloseWindow();
}

// ---- module loop ----

void kZSS_ModuleLoopTick()
{
    const uint64_t now          = kClock_NowMs();
    const bool     joining_work = JoiningWork();
    bool           joining_run;
    bool           joining;
    {
        std::lock_guard<std::mutex> lock(gZss.mutex);
        joining     = gZss.net.NetChannelState != 0;
        joining_run = joining_work && now >= gZss.joining_due;
        if (joining_run)
            gZss.joining_due = now + kJoiningPeriodMs;
    }
    if (joining_run)
    {
        if (joining)
            kZSS_JoiningCheck();
        else if (kZSS_JoiningCount() > 0)
            kZSS_JoiningRemoval();
    }

    bool expired = false;
    {
        std::lock_guard<std::mutex> lock(gZss.mutex);
        if (gZss.window_end != 0 && now >= gZss.window_end)
        {
            gZss.window_end = 0;
            expired         = true;
        }
    }
    if (expired && CloseWindow() != kZ3Ok)
    {
        // The coprocessor must not stay open for good: try again one tick later.
        std::lock_guard<std::mutex> lock(gZss.mutex);
        if (gZss.window_end == 0 && gZss.net.NetChannelState != 0)
            gZss.window_end = now + kZssTickMs;
    }

    bool send_on  = false;
    bool send_off = false;
    {
        std::lock_guard<std::mutex> lock(gZss.mutex);
        if (gZss.on_at != 0 && now >= gZss.on_at)
        {
            gZss.on_at = 0;
            send_on    = true;
        }
        // A closing started by this tick counts its 3 s from now, so the coprocessor
        // closes a full 3 s after the window ran out.
        if (gZss.off_at != 0 && now >= gZss.off_at)
        {
            gZss.off_at = 0;
            send_off    = true;
        }
    }
    // A command the driver refused (logged there) is tried again one tick later, so
    // that the coprocessor never stays open after the window.
    if (send_on && QueueEmptyRequest(kZcbMsg_dPermitJoinOnReq) != kZ3Ok)
    {
        std::lock_guard<std::mutex> lock(gZss.mutex);
        if (gZss.on_at == 0 && gZss.net.NetChannelState != 0)
            gZss.on_at = now + kZssTickMs;
    }
    if (send_off)
    {
        if (QueueEmptyRequest(kZcbMsg_dPermitJoinOffReq) != kZ3Ok)
        {
            std::lock_guard<std::mutex> lock(gZss.mutex);
            if (gZss.off_at == 0 && gZss.net.NetChannelState == 0)
                gZss.off_at = now + kZssTickMs;
        }
        else
            ReleaseProductList();
    }
}

bool kZSS_ModuleLoopHasWork() { return ModuleLoopNextDue() != kWorkerIdle; }

void kZSS_ModuleLoopKick() { gZss.loop_worker.Wake(); }

uint64_t kZSS_ModuleLoopTaskTicks() { return gZss.loop_worker.Ticks(); }

// ---- events ----

int32_t Z3SS_PushEvent(int32_t event, ServiceEventPayload payload)
{
    Z3LOG(2, "Z3SS_PushEvent: %d\r\n", event);
    ZssEvent record;
    record.event   = event;
    record.payload = std::move(payload);
    int32_t ret    = gZss.events.push(std::move(record));
    if (ret == kZ3ErrNoMemory)
        Z3LOG(9, "malloc err!!\r\n");
    if (ret == kZ3Ok && !(tDispatching && event == kZssEvent_AttrUpdate))
        gZss.event_worker.Wake();
    return ret;
}

bool kZSS_JoinedEventQueued(uint64_t ieee_addr)
{
    bool queued = false;
    gZss.events.visit([&](ZssEvent &record) -> int32_t {
        const auto *device = std::get_if<LogicDevice>(&record.payload);
        queued = record.event == kZssEvent_Joined && device != nullptr && device->ieee_addr == ieee_addr;
        return queued ? kVisitStop : kVisitContinue;
    });
    return queued;
}

void kZSS_SetEventHandler(ZssEventHandlerFn handler) { gZss.handler.store(handler); }

void kZSS_SetListedDeviceHooks(ZssFindListedFn find, ZssTouchListedFn touch)
{
    gZss.find_listed.store(find);
    gZss.touch_listed.store(touch);
}

int32_t kZSS_FindListedByShort(uint16_t short_addr, LogicDevice *out)
{
    ZssFindListedFn find = gZss.find_listed.load();
    return find != nullptr ? find(short_addr, out) : kZ3ErrNoHandler;
}

int32_t kZSS_TouchListed(uint16_t short_addr)
{
    ZssTouchListedFn touch = gZss.touch_listed.load();
    return touch != nullptr ? touch(short_addr) : kZ3ErrNoHandler;
}

int32_t kZSS_EventTetrieveTick()
{
    if (!TakeDelivery())
        return 0;
    ZssEvent record;
    const bool popped = gZss.events.pop(record) == kZ3Ok;
    if (popped)
        Deliver(record);
    ReleaseDelivery();
    return popped ? 1 : 0;
}

// ---- dispatcher ----

std::string kZSS_MirrorText(const char *tag, const char *payload)
{
    std::string text(tag != nullptr ? tag : "");
    text.resize(std::min(text.size(), kMirrorTextMax - 2));
    size_t room = kMirrorTextMax - text.size() - 2;
    text += '{';
    if (payload != nullptr)
        text.append(payload, strnlen(payload, room));
    text += '}';
    return text;
}

void kZSS_MsgDispatch(const ZcbIncomingMsg &incoming)
{
    ZcbIncomingMsg msg                 = incoming;
    msg.payload[sizeof msg.payload - 1] = '\0';
    const char *tag                    = kZZcbMsg_TagOf(msg.msg_id);
    Z3LOG(2, "Z3SS-MSG: etype(%s), payload(%s)\r\n", tag, msg.payload);

    const ZssRoute *route = FindRoute(msg.msg_id);
    if (route == nullptr)
        return;
    int32_t ret = kZ3Ok;
    if (route->handler != nullptr)
    {
        const bool outer = tDispatching; // a handler's wait on driven time dispatches too
        tDispatching     = true;
        ret              = route->handler(msg);
        tDispatching     = outer;
    }
    if (route->mirror)
        kZSS_DebugMirror(kZSS_MirrorText(tag, msg.payload).c_str());
    if (ret != kZ3Ok)
        Z3LOG(9, "msg process err(%d)!!\r\n", ret);
    DeliverQueuedReports();
}

// ---- task control ----

int32_t kZSS_StartTasks()
{
    std::lock_guard<std::mutex> lock(gZss.task_mutex);
    int32_t                     ret = kZ3Ok;

    WorkerPlan events;
    events.name     = "kZSS_EventTetrieveTask";
    events.tick_ms  = 1;
    events.tick     = EventTick;
    events.next_due = EventNextDue;
    events.on_start = [] { Z3LOG(4, "ZSS event Tetrieve Handle Task Started.\n"); };
    events.on_exit  = [] { Z3LOG(8, "ZCB driver Message Incoming Handle Task exit.\n"); };
    if (gZss.event_worker.Start(std::move(events)) != kZ3Ok)
        ret = kZ3ErrThread;

    WorkerPlan loop;
    loop.name     = "kZSS_ModuleLoopTask";
    loop.tick_ms  = kZssTickMs;
    loop.tick     = kZSS_ModuleLoopTick;
    loop.next_due = ModuleLoopNextDue;
    loop.on_start = [] { Z3LOG(4, "Z3 standard procedure Task Started.\n"); };
    loop.on_exit  = [] { Z3LOG(4, "Z3 standard procedure Task exit.\n"); };
    if (gZss.loop_worker.Start(std::move(loop)) != kZ3Ok)
        ret = kZ3ErrThread;
    return ret;
}

int32_t kZSS_StopTasks()
{
    std::lock_guard<std::mutex> lock(gZss.task_mutex);
    bool stopped = gZss.loop_worker.Stop(kStopBoundMs) == 0;
    stopped      = gZss.event_worker.Stop(kStopBoundMs) == 0 && stopped;
    if (!stopped)
    {
        Z3LOG(9, "Z3SS tasks did not stop in time!!\r\n");
        return kZ3ErrThread;
    }
    return kZ3Ok;
}

void kZSS_Reset()
{
    (void)kZSS_StopTasks();
    gZss.events.drain();
    gZss.delivering.store(false);
    gZss.handler.store(nullptr);
    kZSS_SetListedDeviceHooks(nullptr, nullptr);
    kZSS_JoiningReset();
    kZSS_AttributesReset();
    kZSS_PrivateClusterReset();
    {
        std::lock_guard<std::mutex> lock(gZss.mutex);
        gZss.net        = Z3NetInfo{};
        snprintf(gZss.zcb_text, sizeof gZss.zcb_text, "0.0.0");
        gZss.window_end  = 0;
        gZss.on_at       = 0;
        gZss.off_at      = 0;
        gZss.joining_due = 0;
    }
    {
        std::lock_guard<std::mutex> lock(gZss.product_mutex);
        gZss.product_list.reset();
        gZss.device_def_path = kZssDefaultDeviceDef;
    }
}
