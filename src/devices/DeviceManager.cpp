// Device manager: see DeviceManager.hpp.
//
// Every handler follows one shape: decide under the list lock (copying out what the
// events and device requests need), release it, then pass the events on and queue the
// requests. Entries are added and removed on the service event task only (and by the
// table pass while it retries a failed load, and at stop).
#include "devices/DeviceManager.hpp"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "devices/ProductIds.hpp"
#include "runtime/Clock.hpp"
#include "runtime/Json.hpp"
#include "runtime/Log.hpp"
#include "runtime/Result.hpp"
#include "runtime/Worker.hpp"
#include "thingmodels/ThingModelCache.hpp"
#include "zigbee/Binding.hpp"
#include "zigbee/Joining.hpp"
#include "zigbee/StandardSupport.hpp"

namespace {

// Upper bound on queued deferred device requests; kZDM_Defer refuses the 257th with kZ3ErrFull
// while 256 are still waiting.
constexpr int32_t  kDeferredCapacity = 256;
// The loop worker wakes every 100 ms but runs the table pass only when next_pass has come.
constexpr uint32_t kLoopTickMs       = 100;
// Endpoint value AlarmEvent uses when it asks for a snapshot after a zone-status report.
constexpr uint8_t  kAllEndpoints     = 255;
// alarm_id that makes AlarmEvent decode alarm_status as zone-status bits; any other id is passed
// on unchanged.
constexpr uint8_t  kAlarmZoneStatus  = 100;
// Only entries with this device_type produce online/offline changes for the state push in
// kZDM_TablePass; all others just have their flag flipped.
constexpr uint8_t  kRouter           = 1;
constexpr int32_t  kOptOnline        = 2;
constexpr int32_t  kOptOffline       = 3;

// The module's single state. Each part has its own lock: mutex guards list and capacity,
// callback_mutex the callback, deferred_mutex the queue, holdoff_mutex the hold-off map. The
// atomics are read without a lock, and repairing relies on being touched by one task only.
struct DeviceManagerState
{
    std::mutex             mutex; // the device list's lock
    std::list<DeviceEntry> list;
    // MergeLocked refuses a new IEEE address with kZ3ErrTableFull once the list holds this many
    // entries; updates of listed devices still succeed. kZDM_SetCapacity maps 0 or less to
    // kZdbDefaultCapacity.
    int32_t                capacity = kZdmInitialCapacity;

    std::mutex       callback_mutex;
    // Copied out under callback_mutex by Pass and called without it, so a callback may call back
    // into this module.
    ZdmEventCallback callback;

    // Set only after a successful stored-device load. While false, every table pass retries the
    // load, and kZDM_RepairApply keeps unknown devices instead of sending them away.
    std::atomic<bool>           loaded{false};
    // May stay null; kZDM_TablePass then logs and drops the online/offline changes.
    std::atomic<ZdmStatePushFn> state_push{nullptr};
    bool                        repairing   = false; // service event task only
    std::mutex                  holdoff_mutex;
    // Entries are erased lazily by HeldOff once their end time has passed.
    std::map<uint16_t, uint64_t> repair_holdoff; // short address -> clock time it ends

    std::mutex                        deferred_mutex;
    // Run one action per tick by the deferred worker, outside deferred_mutex.
    std::deque<std::function<void()>> deferred;

    // Clock time of the next table pass, read by the loop worker's next_due.
    std::atomic<uint64_t> next_pass{0};
    WorkerRunner          loop;
    WorkerRunner          deferred_worker;
};

DeviceManagerState gZdm;

// ---- helpers ----

void Pass(int32_t event, const ServiceEventPayload &record)
{
    // A concurrent kZDM_SetCallback does not stop a call already in progress: the copy taken here
    // still runs.
    ZdmEventCallback callback;
    {
        std::lock_guard<std::mutex> lock(gZdm.callback_mutex);
        callback = gZdm.callback;
    }
    if (callback)
        callback(event, record);
}

// Linear scan returning the first match; the caller must hold gZdm.mutex and may use the pointer
// only while it keeps that lock.
DeviceEntry *FindByIeeeLocked(uint64_t ieee_addr)
{
    for (DeviceEntry &entry : gZdm.list)
    {
        if (entry.ieee_addr == ieee_addr)
            return &entry;
    }
    return nullptr;
}

// First entry with that short address; the same locking rule as FindByIeeeLocked applies.
DeviceEntry *FindByShortLocked(uint16_t short_addr)
{
    for (DeviceEntry &entry : gZdm.list)
    {
        if (entry.short_addr == short_addr)
            return &entry;
    }
    return nullptr;
}

std::string VersionText(uint16_t version) { return kZSS_VersionText(version); }

// Makes sure `tree` is an object (a null or non-object tree is replaced by an empty one) and that
// `key` names an object in it, replacing any other value. Returns null only when an object cannot
// be created. Callers therefore change the tree even when they only read.
cJSON *EndpointObject(OwnedJson &tree, const char *key)
{
    if (!cJSON_IsObject(tree.get()))
        tree.reset(cJSON_CreateObject());
    if (!tree)
        return nullptr;
    cJSON *member = cJSON_GetObjectItemCaseSensitive(tree.get(), key);
    if (!cJSON_IsObject(member))
    {
        cJSON_DeleteItemFromObjectCaseSensitive(tree.get(), key);
        member = cJSON_AddObjectToObject(tree.get(), key);
    }
    return member;
}

// Decided under the lock, carried out after it: the private probes of a new entry.
struct Probe
{
    uint16_t             short_addr;
    // For a model request the opcode and data are not used; RunProbes calls kTM_AcGwStatusRequest
    // instead.
    uint16_t             opcode;
    std::vector<uint8_t> data;
    bool                 counts; // its result is the merge result
    bool                 model_request = false; // the air-conditioning gateway model's own request
};

// Caller holds gZdm.mutex. A listed IEEE address has its LogicDevice part overwritten, while
// status_flags, last_seen and heartbeat_period are kept. A new address is appended online, with
// last_seen 0, so the table pass skips it until kZDM_Touch. Only new entries queue probes.
// `record` is moved from in both cases.
int32_t MergeLocked(LogicDevice &record, std::vector<Probe> &probes)
{
    if (!record.eps)
        record.eps.reset(cJSON_CreateObject());
    if (!record.prop)
        record.prop.reset(cJSON_CreateObject());
    if (!record.eps || !record.prop)
        return kZ3ErrNoMemory;
    if (DeviceEntry *entry = FindByIeeeLocked(record.ieee_addr); entry != nullptr)
    {
        // Assigning through the base slices, so the DeviceEntry-only fields of the listed entry
        // survive an update.
        static_cast<LogicDevice &>(*entry) = std::move(record);
        return 0;
    }
    if (static_cast<int32_t>(gZdm.list.size()) >= gZdm.capacity)
        return kZ3ErrTableFull;
    DeviceEntry entry;
    static_cast<LogicDevice &>(entry) = std::move(record);
    // Bit 0x01 is the online flag that kZDM_TablePass sets and clears.
    entry.status_flags               = 1;
    entry.last_seen                  = 0;
    entry.heartbeat_period           = kZdmHeartbeatS;
    // A product in the sequence-probe set gets the model's status request, whose result is
    // ignored. One in the zero-probe set gets TTS opcode 0x0000 with the single byte 0x00, and
    // that send's result becomes the merge result.
    if (kPidIn(kZDM_Pid_TtsSeqProbe, entry.product_id))
        probes.push_back({entry.short_addr, 0x0100, {}, false, true});
    else if (kPidIn(kZDM_Pid_TtsZeroProbe, entry.product_id))
        probes.push_back({entry.short_addr, 0x0000, {0x00}, true});
    gZdm.list.push_back(std::move(entry));
    return 0;
}

// Run after the list lock is released. Returns the result of the last probe marked `counts`, or
// `result` unchanged when no such probe exists.
int32_t RunProbes(const std::vector<Probe> &probes, int32_t result)
{
    for (const Probe &probe : probes)
    {
        int32_t ret = probe.model_request ? kTM_AcGwStatusRequest(probe.short_addr)
                                          : kZSS_TtsSend(probe.short_addr, 1, probe.opcode, probe.data, 0);
        if (probe.counts)
            result = ret;
    }
    return result;
}

// ---- the event handlers ----

int32_t JoinedLD(LogicDevice &record)
{
    Z3LOG(3, "JoinedLD: ieee_addr(%016llX), short_addr(%04x)\r\n", static_cast<unsigned long long>(record.ieee_addr),
          record.short_addr);
    // The row is written before the list is touched: a device that cannot be stored is neither
    // listed nor passed on.
    int32_t ret = kZDB_SaveDevice(&record);
    if (ret != 0)
    {
        Z3LOG(9, "udpate logic device record err(%d)!!\r\n", ret);
        return ret;
    }
    // The Joined event is passed even when the merge fails, for example with kZ3ErrTableFull, and
    // that failure is what is returned. The record passed no longer holds its eps and prop trees.
    ret = kZDM_AddOrUpdate(record); // the record's trees move into the list
    Pass(kZssEvent_Joined, ServiceEventPayload(std::move(record)));
    return ret;
}

// Only rewrites the short address of a listed device. An unknown IEEE address returns
// kZ3ErrNotFound, which kZDM_HandleServiceEvent does not repair for this event.
int32_t Assocation(const AssociationRecord &record)
{
    Z3LOG(3, "Assocation: ieee_addr(%016llX), short_addr(%04x)\r\n", static_cast<unsigned long long>(record.ieee_addr),
          record.short_addr);
    std::lock_guard<std::mutex> lock(gZdm.mutex);
    DeviceEntry                *entry = FindByIeeeLocked(record.ieee_addr);
    if (entry == nullptr)
        return kZ3ErrNotFound;
    entry->short_addr = record.short_addr;
    return 0;
}

int32_t LeavedLD(const LeaveRecord &record)
{
    Z3LOG(3, "LeavedLD: model_id(%s), ieee_addr(%016llX), endpoint(%d)\r\n", record.model_id,
          static_cast<unsigned long long>(record.ieee_addr), record.endpoint);
    // 0 and all ones are no device: all ones would select every stored row.
    if (record.ieee_addr == 0 || record.ieee_addr == kZdbAllDevices)
        return kZ3ErrInvalidArg;
    // Rows go first. A failed delete leaves the list untouched and passes no event.
    int32_t ret = kZDB_DeleteDevice(record.ieee_addr);
    if (ret != 0)
    {
        Z3LOG(9, "delete equipment(%016llX), endpoint(%d) err(%d)!!\r\n",
              static_cast<unsigned long long>(record.ieee_addr), record.endpoint, ret);
        return ret;
    }
    // One Left record per listed entry of that address, each with endpoint 0 and the entry's
    // current model id and short address.
    std::vector<LeaveRecord> leaving;
    {
        std::lock_guard<std::mutex> lock(gZdm.mutex);
        for (const DeviceEntry &entry : gZdm.list)
        {
            if (entry.ieee_addr != record.ieee_addr)
                continue;
            LeaveRecord out;
            memcpy(out.model_id, entry.model_id, sizeof out.model_id);
            out.ieee_addr  = entry.ieee_addr;
            out.short_addr = entry.short_addr;
            out.endpoint   = 0;
            leaving.push_back(out);
        }
    }
    // The callback still finds the entry (it reads the product id for its post).
    for (const LeaveRecord &out : leaving)
        Pass(kZssEvent_Left, out);
    // Entries are spliced out under the lock but destroyed when `gone` leaves scope after the lock
    // is released, so their JSON trees are freed outside it.
    std::list<DeviceEntry> gone;
    {
        std::lock_guard<std::mutex> lock(gZdm.mutex);
        for (auto it = gZdm.list.begin(); it != gZdm.list.end();)
        {
            auto next = std::next(it);
            if (it->ieee_addr == record.ieee_addr)
                gone.splice(gone.end(), gZdm.list, it);
            it = next;
        }
    }
    return 0;
}

// Handles at most 16 entries of a batch and looks the short address up again for each one. The
// returned result is that of the last entry handled. For example, an unknown device in entry 0
// followed by a handled entry 1 returns 0.
int32_t AttrUpdate(const AttrBatch &batch)
{
    int32_t                  result = 0;
    std::vector<SnapshotRef> changed;
    {
        std::lock_guard<std::mutex> lock(gZdm.mutex);
        const uint8_t               count = std::min<uint8_t>(batch.entry_count, 16);
        for (uint8_t i = 0; i < count; ++i)
        {
            const AttrRecord &record = batch.entries[i];
            Z3LOG(3, "AttrUpdate: short_addr(%04x), ep(%d), cluster(%04x)\r\n", batch.short_addr, record.ep,
                  record.cluster_id);
            DeviceEntry *entry = FindByShortLocked(batch.short_addr);
            if (entry == nullptr)
            {
                Z3LOG(9, "Get Logic-Device failed(%d)!!\r\n", kZ3ErrNotFound);
                result = kZ3ErrNotFound;
                continue;
            }
            // The handler is chosen by the entry's strPtype; a type without one gives
            // kZ3ErrNoHandler for that entry.
            TmAttrUpdateFn handler = kTM_LookupAttrUpdate(entry->strPtype);
            SnapshotRef    out;
            int32_t        ret = handler != nullptr ? handler(entry, &record, &out) : kZ3ErrNoHandler;
            // 3 from the handler means a property changed; the snapshot it filled is passed after
            // the lock is released.
            if (ret == 3)
            {
                changed.push_back(out);
                result = 0;
            }
            else if (ret != 0)
            {
                Z3LOG(9, "Attribute Update failed(%d)!!\r\n", ret);
                result = ret;
            }
            else
                result = 0;
        }
    }
    for (const SnapshotRef &ref : changed)
        Pass(kZssEvent_Snapshot, ref);
    return result;
}

// Translates the short address into the IEEE address the callback gets. An unknown device returns
// kZ3ErrNotFound, which starts the repair.
int32_t SceneRecall(const DeviceEventRecord &record)
{
    Z3LOG(1, "Scene Recall: short_addr(%04x), endpoint(%d)\r\n", record.short_addr, record.endpoint);
    DeviceEventRecord out;
    {
        std::lock_guard<std::mutex> lock(gZdm.mutex);
        const DeviceEntry          *entry = FindByShortLocked(record.short_addr);
        if (entry == nullptr)
            return kZ3ErrNotFound;
        out.ieee_addr = entry->ieee_addr;
    }
    out.endpoint   = record.endpoint;
    out.short_addr = record.short_addr;
    Pass(kZssEvent_SceneCall, out);
    return 0;
}

// Starts every siren: copies made under the lock, the requests on the deferred worker.
void SirenStepLocked(std::vector<LogicDevice> &sirens)
{
    // Copies the LogicDevice part of each entry whose strPtype is exactly "siren", within the
    // field's size. The copies let the requests run later without the list lock.
    for (const DeviceEntry &entry : gZdm.list)
    {
        if (strncmp(entry.strPtype, "siren", sizeof entry.strPtype) == 0)
            sirens.push_back(static_cast<const LogicDevice &>(entry));
    }
}

// Each siren becomes one deferred action. When the queue is full, kZDM_Defer logs and refuses it,
// and that siren is not started.
void StartSirens(std::vector<LogicDevice> &sirens)
{
    for (LogicDevice &siren : sirens)
    {
        kZ3IgnoreResult(kZDM_Defer([device = std::move(siren)]() mutable {
            // The start operation is looked up when the action runs on the deferred worker, not
            // when it is queued.
            TmOperationFn start = kTM_LookupOperation(device.strPtype, TmOperation::kSirenStart);
            if (start == nullptr)
            {
                Z3LOG(9, "siren(%016llX) not started: no siren model (%d)!!\r\n",
                      static_cast<unsigned long long>(device.ieee_addr), kZ3ErrNoHandler);
                return;
            }
            kZ3IgnoreResult(start(&device, nullptr, nullptr)); // the siren's answer is not examined
        }));
    }
    sirens.clear();
}

// Example: zone_type 0x0028 with zone_status 0x0001 and bit 0 is true, while the same type with
// bit 1 is false. The types listed here are the smoke, water, gas and SOS cases of
// kZDM_PumpZoneStatus.
bool NeedsSiren(uint16_t zone_type, int32_t bit, uint16_t zone_status)
{
    if (bit == 0)
        return (zone_status & 0x01) != 0 && (zone_type == 0x0028 || zone_type == 0x002A || zone_type == 0x002B);
    if (bit == 1)
        return (zone_status & 0x02) != 0 && (zone_type == 0x0115 || zone_type == 0x002C);
    return false;
}

// Reads eps[key].zone_type, where key is the endpoint number as text. A missing endpoint gains an
// empty object, and a missing or non-number zone_type reads as 0, which kZDM_PumpZoneStatus
// refuses for bits 0 and 1.
uint16_t ZoneTypeOf(DeviceEntry &entry, const char *key)
{
    cJSON       *ep   = EndpointObject(entry.eps, key); // a missing key gets an empty object
    const cJSON *type = cJSON_GetObjectItemCaseSensitive(ep, "zone_type");
    return cJSON_IsNumber(type) ? static_cast<uint16_t>(type->valuedouble) : 0;
}

// Decides under the lock which reports to make, then queues sirens, passes the alarms and asks for
// snapshots after releasing it, in report order.
int32_t AlarmEvent(const DeviceEventRecord &received)
{
    struct Report
    {
        int32_t           bit;
        DeviceEventRecord record;
        std::vector<LogicDevice> sirens; // started before the report
    };
    std::vector<Report> reports;
    DeviceEventRecord   out = received;
    int32_t             result = 0;
    {
        std::lock_guard<std::mutex> lock(gZdm.mutex);
        DeviceEntry                *entry = FindByShortLocked(received.short_addr);
        if (entry == nullptr)
            return kZ3ErrNotFound;
        Z3LOG(1, "Alarm Event: short_addr(%04x), endpoint(%d), alarm_status(%04x)\r\n", received.short_addr,
              received.endpoint, received.alarm_status);
        out.ieee_addr = entry->ieee_addr;
        // Any other alarm id is reported once, with bit -1, carrying the received fields plus the
        // IEEE address and no sirens.
        if (received.alarm_id != kAlarmZoneStatus)
            reports.push_back({-1, out, {}});
        else
        {
            const std::string key       = std::to_string(received.endpoint);
            const uint16_t    zone_type = ZoneTypeOf(*entry, key.c_str());
            // Bits 0 to 9 are tried, but kZDM_PumpZoneStatus handles only 0, 1, 2, 3 and 6; the
            // rest give no report. `out` is reused, so each report copies alarm_id and
            // alarm_status as its own bit set them.
            for (int32_t bit = 0; bit <= 9; ++bit)
            {
                // Sirens are collected for a bit only when NeedsSiren holds, and they are dropped
                // unless that bit's pump succeeds.
                std::vector<LogicDevice> sirens;
                if (NeedsSiren(zone_type, bit, received.alarm_status))
                    SirenStepLocked(sirens);
                result = kZDM_PumpZoneStatus(*entry, received.alarm_status, out, bit);
                if (result == 0)
                    reports.push_back({bit, out, std::move(sirens)});
            }
        }
    }
    for (Report &report : reports)
    {
        // The sirens are queued before the alarm they belong to is passed on.
        StartSirens(report.sirens);
        if (report.bit >= 0)
            Z3LOG(1, "Alarm Event Pump: zonestatus(%d), alarm_id(%04x), alarm_status(%d)\r\n", report.bit,
                  report.record.alarm_id, report.record.alarm_status);
        Pass(kZssEvent_Alarm, report.record);
        // Only zone-status reports ask for a snapshot of every endpoint of the device.
        if (report.bit >= 0)
            DeviceSnapShotUpdate(report.record.ieee_addr, kAllEndpoints);
    }
    return received.alarm_id == kAlarmZoneStatus ? result : 0;
}

// Drops the endpoint's object from the entry's prop and clears the cached properties of a copy
// outside the lock. The Offline event is passed, and 0 returned, even for an unlisted device or a
// failed clear.
int32_t Offline(const OfflineRecord &record)
{
    Z3LOG(3, "Offline: ieee_addr(%016llX), epNum(%d)\r\n", static_cast<unsigned long long>(record.ieee_addr),
          record.endpoint);
    LogicDevice device;
    bool        listed = false;
    {
        std::lock_guard<std::mutex> lock(gZdm.mutex);
        if (DeviceEntry *entry = FindByIeeeLocked(record.ieee_addr); entry != nullptr)
        {
            if (entry->prop)
                cJSON_DeleteItemFromObjectCaseSensitive(entry->prop.get(), std::to_string(record.endpoint).c_str());
            device = static_cast<const LogicDevice &>(*entry);
            listed = true;
        }
    }
    if (listed)
    {
        int32_t ret = ClearPropertyCache(&device);
        if (ret != 0)
            Z3LOG(9, "udpate logic device record err(%d)!!\r\n", ret);
    }
    Pass(kZssEvent_Offline, record);
    return 0;
}

// Runs the handler of an event; -900 from events 4, 5 and 6 means an unknown short
// address (the repair's business).
int32_t Dispatch(int32_t event, ServiceEventPayload &record)
{
    // Each case checks that the payload holds its expected kind. A mismatch is logged and gives
    // kZ3ErrInvalidArg. Location and online events are only passed on, and unknown events return
    // 0.
    switch (event)
    {
    case kZssEvent_Joined:
        if (auto *r = std::get_if<LogicDevice>(&record))
            return JoinedLD(*r);
        break;
    case kZssEvent_Announce:
        if (auto *r = std::get_if<AssociationRecord>(&record))
            return Assocation(*r);
        break;
    case kZssEvent_Left:
        if (auto *r = std::get_if<LeaveRecord>(&record))
            return LeavedLD(*r);
        break;
    case kZssEvent_AttrUpdate:
        if (auto *r = std::get_if<AttrBatch>(&record))
            return AttrUpdate(*r);
        break;
    case kZssEvent_Alarm:
        if (auto *r = std::get_if<DeviceEventRecord>(&record))
            return AlarmEvent(*r);
        break;
    case kZssEvent_SceneCall:
        if (auto *r = std::get_if<DeviceEventRecord>(&record))
            return SceneRecall(*r);
        break;
    case kZssEvent_Location:
        Z3LOG(1, "kZDM_LocationEventHandler\r\n");
        Pass(event, record);
        return 0;
    case kZssEvent_Online:
        Pass(event, record);
        return 0;
    case kZssEvent_Offline:
        if (auto *r = std::get_if<OfflineRecord>(&record))
            return Offline(*r);
        break;
    default:
        return 0;
    }
    Z3LOG(9, "service event(%d) with a record of another kind dropped!!\r\n", event);
    return kZ3ErrInvalidArg;
}

// Precondition: called only after Dispatch returned kZ3ErrNotFound for event 4, 5 or 6. That
// result is only reached when get_if matched, so std::get here finds the expected kind.
uint16_t ShortOf(int32_t event, const ServiceEventPayload &record)
{
    if (event == kZssEvent_AttrUpdate)
        return std::get<AttrBatch>(record).short_addr;
    return std::get<DeviceEventRecord>(record).short_addr;
}

// True while the hold-off has not ended. An ended entry is erased on the first check after its
// end.
bool HeldOff(uint16_t short_addr)
{
    std::lock_guard<std::mutex> lock(gZdm.holdoff_mutex);
    auto                        it = gZdm.repair_holdoff.find(short_addr);
    if (it == gZdm.repair_holdoff.end())
        return false;
    if (kClock_NowMs() < it->second)
        return true;
    gZdm.repair_holdoff.erase(it);
    return false;
}

// Sets or extends the hold-off to now plus kZdmRepairHoldOffMs, replacing any earlier end time.
void HoldOff(uint16_t short_addr)
{
    std::lock_guard<std::mutex> lock(gZdm.holdoff_mutex);
    gZdm.repair_holdoff[short_addr] = kClock_NowMs() + kZdmRepairHoldOffMs;
}

// The repair of an event from an unknown short address. Blocks the event task for the
// IEEE lookup (up to 4 s); a lookup that finds nothing is not repeated for that short
// address for a while, so a stray device cannot keep the task blocked.
int32_t Repair(int32_t event, ServiceEventPayload &record)
{
    // A repair already in progress drops this event with 0 instead of repairing again.
    if (gZdm.repairing)
        return 0;
    const uint16_t short_addr = ShortOf(event, record);
    if (HeldOff(short_addr))
        return 0;
    if (kZSS_JoiningHolds(short_addr, 0))
    {
        // Being interviewed: it is listed by its event 1, not repaired.
        Z3LOG(3, "event(%d) of joining dev(%04x) dropped\r\n", event, short_addr);
        return 0;
    }
    // Stays set through kZDM_RepairApply, so its re-dispatch cannot start a nested repair.
    gZdm.repairing = true;
    Z3LOG(8, "this dev(%04x) is not exist! try to update Associated info.\n", short_addr);
    uint64_t ieee = kZSS_LookupIeee(short_addr);
    int32_t  ret  = kZDM_RepairApply(short_addr, ieee, event, record);
    gZdm.repairing = false;
    return ret;
}

// ---- workers ----

void LoopTick()
{
    // The next pass is timed from the end of this one, so a slow pass pushes the following ones
    // back.
    kZDM_TablePass();
    gZdm.next_pass.store(kClock_NowMs() + kZdmPassPeriodMs);
}

} // namespace

// ---- start and stop ----

int32_t kZDM_Init(const GatewayOptions * /*options*/, int32_t device_capacity, const char *device_def_path,
                  const char *uart_port, ZdmEventCallback callback)
{
    // A failed load is not fatal: startup goes on with the devices already listed, and the table
    // pass retries the load.
    ZdmLoadResult load = kZDM_LoadStoredDevices();
    // Only a database that answered "no rows" counts as a fresh installation.
    const bool fresh = load.result == 0 && load.rows == 0;
    if (callback)
        kZDM_SetCallback(std::move(callback)); // otherwise the start-up wiring's stays
    kZSS_SetDeviceDefPath(device_def_path);
    // Every service event goes through kZDM_HandleServiceEvent; its result is not returned to the
    // standard support module.
    int32_t ret = kZSS_Init(device_def_path, fresh, uart_port,
                            [](int32_t event, ServiceEventPayload &record) {
                                kZ3IgnoreResult(kZDM_HandleServiceEvent(event, record));
                            });
    if (ret != 0)
        Z3LOG(9, "Z3 standard support module init failed(%d)!!\r\n", ret);
    // The stored devices above were merged under the capacity in force before this call.
    kZDM_SetCapacity(device_capacity);
    // A worker failure wins over the kZSS_Init result; otherwise that result is returned, even
    // when it is an error.
    if (int32_t err = kZDM_StartTasks(); err != 0)
    {
        Z3LOG(9, "create thread(kZDM_ModuleLoopTask) failed(%d)!!\r\n", err);
        return kZ3ErrThread;
    }
    return ret;
}

int32_t kZDM_Stop()
{
    // Workers stop before anything else, so no table pass or deferred action runs during the
    // teardown.
    kZ3IgnoreResult(kZDM_StopTasks()); // logged by the runner
    // The Zigbee procedures stop first: an event delivered after the list was cleared
    // would list a device again.
    int32_t ret = kZSS_Deinit();
    {
        // Declared before the lock, so the entries are destroyed after it is released. The
        // callback, loaded flag and hold-offs stay as they are; kZDM_Reset clears those.
        std::list<DeviceEntry> gone;
        std::lock_guard<std::mutex> lock(gZdm.mutex);
        gone.swap(gZdm.list);
    }
    return ret;
}

// Only attribute, alarm and scene events from an unknown short address are repaired; any other
// result is returned as is.
int32_t kZDM_HandleServiceEvent(int32_t event, ServiceEventPayload &record)
{
    int32_t ret = Dispatch(event, record);
    if (ret == kZ3ErrNotFound &&
        (event == kZssEvent_AttrUpdate || event == kZssEvent_Alarm || event == kZssEvent_SceneCall))
        return Repair(event, record);
    return ret;
}

// ---- lookups and services ----

int32_t kZDM_FindByIeee(uint64_t ieee_addr, DeviceEntry *out)
{
    // Copies the entry under the lock; a null `out` only tests whether the device is listed.
    std::lock_guard<std::mutex> lock(gZdm.mutex);
    const DeviceEntry          *entry = FindByIeeeLocked(ieee_addr);
    if (entry == nullptr)
        return kZ3ErrNotFound;
    if (out != nullptr)
        *out = *entry;
    return 0;
}

int32_t kZDM_FindByShort(uint16_t short_addr, DeviceEntry *out)
{
    std::lock_guard<std::mutex> lock(gZdm.mutex);
    const DeviceEntry          *entry = FindByShortLocked(short_addr);
    if (entry == nullptr)
        return kZ3ErrNotFound;
    if (out != nullptr)
        *out = *entry;
    return 0;
}

int32_t kZDM_Count()
{
    std::lock_guard<std::mutex> lock(gZdm.mutex);
    return static_cast<int32_t>(gZdm.list.size());
}

// A nonzero last_seen is what makes kZDM_TablePass judge the entry's online state.
int32_t kZDM_Touch(uint16_t short_addr)
{
    std::lock_guard<std::mutex> lock(gZdm.mutex);
    DeviceEntry                *entry = FindByShortLocked(short_addr);
    if (entry == nullptr)
        return kZ3ErrNotFound;
    entry->last_seen = static_cast<uint32_t>(kClock_UptimeS());
    return 0;
}

// Passes a snapshot reference without checking that the device is listed; always returns 0.
int32_t DeviceSnapShotUpdate(uint64_t ieee_addr, uint8_t endpoint)
{
    Z3LOG(3, "DeviceSnapShotUpdate: ieee_addr(%016llX), ep_num(%d)\r\n", static_cast<unsigned long long>(ieee_addr),
          endpoint);
    SnapshotRef ref;
    ref.ieee_addr = ieee_addr;
    ref.endpoint  = endpoint;
    Pass(kZssEvent_Snapshot, ref);
    return 0;
}

// Resolves the IEEE address under the lock and passes the snapshot after releasing it.
int32_t kZDM_SnapshotByShort(uint16_t short_addr, uint8_t endpoint)
{
    uint64_t ieee_addr;
    {
        std::lock_guard<std::mutex> lock(gZdm.mutex);
        const DeviceEntry          *entry = FindByShortLocked(short_addr);
        if (entry == nullptr)
            return kZ3ErrNotFound;
        ieee_addr = entry->ieee_addr;
    }
    return DeviceSnapShotUpdate(ieee_addr, endpoint);
}

int32_t kZDM_ForwardEvent(int32_t event, const ServiceEventPayload &record)
{
    Pass(event, record);
    return 0;
}

// The worker is woken after deferred_mutex is released, so the action it runs can itself call
// kZDM_Defer.
int32_t kZDM_Defer(std::function<void()> action)
{
    {
        std::lock_guard<std::mutex> lock(gZdm.deferred_mutex);
        if (static_cast<int32_t>(gZdm.deferred.size()) >= kDeferredCapacity)
        {
            Z3LOG(9, "deferred device request dropped: queue full(%d)!!\r\n", kZ3ErrFull);
            return kZ3ErrFull;
        }
        gZdm.deferred.push_back(std::move(action));
    }
    gZdm.deferred_worker.Wake();
    return 0;
}

void kZDM_SetStatePush(ZdmStatePushFn fn) { gZdm.state_push.store(fn); }

// ---- steps ----

int32_t kZDM_AddOrUpdate(LogicDevice &record)
{
    // Probes are decided under the lock and sent after it is released. A merge error skips them
    // and is returned as is.
    std::vector<Probe> probes;
    int32_t            ret;
    {
        std::lock_guard<std::mutex> lock(gZdm.mutex);
        ret = MergeLocked(record, probes);
    }
    // The record's trees are released even when the merge failed and nothing was moved into the
    // list.
    record.eps.reset();
    record.prop.reset();
    return ret != 0 ? ret : RunProbes(probes, 0);
}

// Reads in two calls: it counts the rows first and then reads that many. If rows vanish between
// the calls, the vector is cut to the number actually read.
ZdmLoadResult kZDM_LoadStoredDevices()
{
    ZdmLoadResult load;
    // INT32_MAX as the count-only capacity keeps the count from being capped at the 512 default.
    int32_t       rows = INT32_MAX;
    load.result        = kZDB_LoadDevices(kZdbAllDevices, nullptr, &rows);
    std::vector<LogicDevice> devices;
    if (load.result == 0 && rows > 0)
    {
        devices.resize(static_cast<size_t>(rows));
        load.result = kZDB_LoadDevices(kZdbAllDevices, devices.data(), &rows);
        devices.resize(static_cast<size_t>(std::max(rows, 0)));
    }
    // On failure the list is left as it is, loaded is cleared and `rows` is not reported.
    if (load.result != 0)
    {
        Z3LOG(9, "load logic devices err(%d): stored devices not listed, network kept!!\r\n", load.result);
        gZdm.loaded.store(false);
        return load;
    }
    load.rows = rows;
    std::vector<Probe> probes;
    int32_t            listed = 0;
    {
        std::lock_guard<std::mutex> lock(gZdm.mutex);
        // Devices listed before this load (joined while an earlier load was failing) are
        // newer in the list than in their rows.
        std::vector<uint64_t> listed_before;
        // Taken once before merging, so later rows of the same device, one per endpoint, are not
        // skipped. Each overwrites the entry its first row created, and the last row read wins.
        // Only that first row queues probes.
        for (const DeviceEntry &entry : gZdm.list)
            listed_before.push_back(entry.ieee_addr);
        for (LogicDevice &device : devices)
        {
            if (std::find(listed_before.begin(), listed_before.end(), device.ieee_addr) != listed_before.end())
                continue;
            int32_t ret = MergeLocked(device, probes);
            if (ret != 0)
                Z3LOG(9, "update logic device err(%d)!!\r\n", ret);
        }
        listed = static_cast<int32_t>(gZdm.list.size());
    }
    // The probes' results are ignored here: a stored device is listed whatever they answer.
    kZ3IgnoreResult(RunProbes(probes, 0)); // fire and forget
    gZdm.loaded.store(true);
    Z3LOG(3, "Z3GW device manager: %d stored row(s), %d device(s) listed\r\n", rows, listed);
    return load;
}

bool kZDM_StoredDevicesLoaded() { return gZdm.loaded.load(); }

void kZDM_SetCapacity(int32_t device_capacity)
{
    std::lock_guard<std::mutex> lock(gZdm.mutex);
    gZdm.capacity = device_capacity > 0 ? device_capacity : kZdbDefaultCapacity;
}

int32_t kZDM_SetCallback(ZdmEventCallback callback)
{
    std::lock_guard<std::mutex> lock(gZdm.callback_mutex);
    gZdm.callback = std::move(callback);
    return 0;
}

// Decides what to do with an event from an unknown short address once the IEEE lookup has
// answered.
int32_t kZDM_RepairApply(uint16_t short_addr, uint64_t ieee_addr, int32_t event, ServiceEventPayload &record)
{
    // No IEEE address found: the short address is held off so the 4 s lookup is not repeated at
    // once.
    if (ieee_addr == 0)
    {
        HoldOff(short_addr);
        return 0;
    }
    bool found = false;
    {
        std::lock_guard<std::mutex> lock(gZdm.mutex);
        // A listed device that changed its short address is updated and its event dispatched
        // again.
        if (DeviceEntry *entry = FindByIeeeLocked(ieee_addr); entry != nullptr)
        {
            entry->short_addr = short_addr;
            found             = true;
        }
    }
    if (found)
    {
        // The previous value is restored rather than cleared, because Repair has already set it
        // and clears it itself.
        const bool was = gZdm.repairing;
        gZdm.repairing = true; // a second miss does not repair again
        int32_t ret    = Dispatch(event, record);
        gZdm.repairing = was;
        return ret;
    }
    // An address not found while the stored devices are unread may be in the unread rows, so it is
    // neither listed nor sent away.
    if (!gZdm.loaded.load())
    {
        // The stored devices could not be read: this may well be one of them.
        Z3LOG(9, "this device(%04x:%016llX) is not listed, stored devices unread: kept!!\n", short_addr,
              static_cast<unsigned long long>(ieee_addr));
        HoldOff(short_addr);
        return 0;
    }
    // Both checks keep a device that is still joining from being told to leave just before its
    // Joined event lists it.
    if (kZSS_JoiningHolds(short_addr, ieee_addr) || kZSS_JoinedEventQueued(ieee_addr))
    {
        // Still joining, or its event 1 waits behind this one: sending it away now would
        // be followed by listing it.
        Z3LOG(3, "event(%d) of joining dev(%04x:%016llX) dropped\r\n", event, short_addr,
              static_cast<unsigned long long>(ieee_addr));
        return 0;
    }
    Z3LOG(9, "this device(%04x:%016llX) is not exist! force to leave now!!\n", short_addr,
          static_cast<unsigned long long>(ieee_addr));
    // Held off before the leave so further events from this short address do not repeat the
    // request.
    HoldOff(short_addr);
    return kZSS_LeaveDevice(short_addr, ieee_addr, 0);
}

// Caller holds gZdm.mutex because `entry` is a list entry. It maps one zone-status bit to a
// property of entry.prop under the endpoint key and fills record.alarm_id and alarm_status.
// Example: zone_type 0x0015, zone_status 0x0001, bit 0 sets ContactState to 1, so alarm_id 4 and
// alarm_status 1, provided SetNumberProperty returns 3.
int32_t kZDM_PumpZoneStatus(DeviceEntry &entry, uint16_t zone_status, DeviceEventRecord &record, int32_t bit)
{
    const std::string key       = std::to_string(record.endpoint);
    const uint16_t    zone_type = ZoneTypeOf(entry, key.c_str());
    cJSON            *props     = EndpointObject(entry.prop, key.c_str());
    if (props == nullptr)
        return kZ3ErrNoMemory;
    const bool b0 = (zone_status & 0x01) != 0;
    const bool b1 = (zone_status & 0x02) != 0;
    const bool b2 = (zone_status & 0x04) != 0;

    const char *name    = nullptr;
    int32_t     value   = 0;
    uint8_t     alarm   = 0;
    bool        compare = true;
    switch (bit)
    {
    case 0:
        switch (zone_type)
        {
        // A motion sensor is reported only when bit 0 is set; clearing it gives no report.
        case 0x000D:
            if (!b0)
                return kZ3ErrInvalidArg;
            name = "MotionAlarmState", value = 1, alarm = 3, compare = false;
            break;
        case 0x0015:
            name = "ContactState", value = b0, alarm = 4;
            break;
        case 0x0028:
            // For smoke, water, gas, 0x0225 and SOS, `compare` is false while the bit is set and
            // true once it clears.
            name = "SmokeSensorState", value = b0, alarm = 6, compare = !b0;
            break;
        case 0x002A:
            name = "WaterSensorState", value = b0, alarm = 2, compare = !b0;
            break;
        case 0x002B:
            name = "GasSensorState", value = b0, alarm = 5, compare = !b0;
            break;
        case 0x0225:
            name = "AlarmState", value = b0, alarm = 11, compare = !b0;
            break;
        case 0x8301:
            name = "AlarmState", value = b0, alarm = 10;
            break;
        default:
            return kZ3ErrInvalidArg;
        }
        break;
    case 1:
        if (zone_type != 0x0115 && zone_type != 0x002C)
            return kZ3ErrInvalidArg;
        name = "SosState", value = b1, alarm = 1, compare = !b1;
        break;
    case 2:
        // Bit 2 applies to every zone type and reports both set and cleared.
        name = "DismantleState", value = b2, alarm = 7;
        break;
    case 3:
        if ((zone_status & 0x08) == 0)
            return kZ3ErrInvalidArg;
        name = "Battery", value = 1, alarm = 0, compare = false;
        break;
    case 6:
        if ((zone_status & 0x40) == 0)
            return kZ3ErrInvalidArg;
        name = "SensorState", value = 1, alarm = 8, compare = false;
        break;
    default:
        return kZ3ErrInvalidArg;
    }
    // Any result other than 3 gives no report for this bit, and the record is left unchanged.
    if (SetNumberProperty(props, name, value, 1, compare) != 3)
        return kZ3ErrInvalidArg;
    record.alarm_id     = alarm;
    record.alarm_status = static_cast<uint16_t>(value);
    return 0;
}

// Runs on the loop worker. It retries the stored-device load if needed, flips online flags under
// the lock, and pushes router changes after releasing it.
void kZDM_TablePass()
{
    if (!gZdm.loaded.load())
        kZ3IgnoreResult(kZDM_LoadStoredDevices().result); // logged there; tried again next pass

    const Z3NetInfo net    = kZSS_GetNetInfo();
    const int64_t   uptime = kClock_UptimeS();
    std::vector<std::pair<uint64_t, int32_t>> changes;
    {
        std::lock_guard<std::mutex> lock(gZdm.mutex);
        Z3LOG(6, "-- [%03d][%016llX:%04X:%02d] [%lld]----------------\n", static_cast<int>(gZdm.list.size()),
              static_cast<unsigned long long>(net.ieee_addr), net.pan_id, net.channel, static_cast<long long>(uptime));
        for (DeviceEntry &e : gZdm.list)
        {
            if (e.last_seen != 0)
            {
                const int64_t elapsed = uptime - static_cast<int64_t>(e.last_seen);
                // Example: heartbeat_period 60 and last_seen 1000 at uptime 1121 gives elapsed
                // 121, more than 120, so the device is offline.
                const bool    offline = elapsed > 2 * static_cast<int64_t>(e.heartbeat_period);
                const bool    online  = (e.status_flags & 0x01) != 0;
                if (offline && online)
                {
                    // Every entry's flag changes, but only routers produce a push.
                    if (e.device_type == kRouter)
                        changes.emplace_back(e.ieee_addr, kOptOffline);
                    e.status_flags &= static_cast<uint8_t>(~0x01);
                }
                else if (!offline && !online)
                {
                    if (e.device_type == kRouter)
                        changes.emplace_back(e.ieee_addr, kOptOnline);
                    e.status_flags |= 0x01;
                }
            }
            Z3LOG(7, "[%04X:%016llX:%02x:%04x] %6d %-12s %5s %5s S[%02x] %-8d\r\n", e.short_addr,
                  static_cast<unsigned long long>(e.ieee_addr), e.endpoint, e.classify, static_cast<int>(e.product_id),
                  e.strPtype, VersionText(e.soft_ver).c_str(), VersionText(e.hard_ver).c_str(), e.status_flags,
                  static_cast<int>(e.last_seen));
            // The eps and prop trees are printed only at the most verbose log threshold.
            if (kLogThreshold() <= 1)
            {
                for (const OwnedJson *tree : {&e.eps, &e.prop})
                {
                    JsonText text(tree->get() != nullptr ? cJSON_PrintUnformatted(tree->get()) : nullptr);
                    if (text)
                        Z3LOG(1, "%s\r\n", text.get());
                }
            }
        }
        Z3LOG(6, "%s\n", std::string(51, '-').c_str());
    }
    // Loaded once for the whole pass and called outside the list lock.
    ZdmStatePushFn push = gZdm.state_push.load();
    for (const auto &[ieee, opttype] : changes)
    {
        if (push != nullptr)
            kZ3IgnoreResult(push(ieee, opttype)); // multi-control logs a full queue
        else
            Z3LOG(2, "multi-control not built yet: state(%016llX, %d) dropped\r\n",
                  static_cast<unsigned long long>(ieee), opttype);
    }
}

// Runs at most one queued action per call, outside deferred_mutex; returns 1 when one ran, 0 when
// the queue was empty.
int32_t kZDM_DeferredTick()
{
    std::function<void()> action;
    {
        std::lock_guard<std::mutex> lock(gZdm.deferred_mutex);
        if (gZdm.deferred.empty())
            return 0;
        action = std::move(gZdm.deferred.front());
        gZdm.deferred.pop_front();
    }
    action();
    return 1;
}

int32_t kZDM_StartTasks()
{
    // Set before the worker starts so that the first table pass comes one full period after start.
    gZdm.next_pass.store(kClock_NowMs() + kZdmPassPeriodMs);
    WorkerPlan loop;
    loop.name     = "kZDM_ModuleLoopTask";
    loop.tick_ms  = kLoopTickMs;
    loop.tick     = LoopTick;
    loop.next_due = [] { return gZdm.next_pass.load(); };
    loop.on_start = [] { Z3LOG(4, "Z3GW device manager module loop Task Started.\n"); };
    loop.on_exit  = [] { Z3LOG(8, "Z3GW device manager module loop Task exit.\n"); };

    WorkerPlan deferred;
    deferred.name     = "kZDM_DeferredTask";
    deferred.tick_ms  = 1;
    deferred.tick     = [] { kZ3IgnoreResult(kZDM_DeferredTick()); };
    // 0 means due now while work is queued; kWorkerIdle otherwise, with kZDM_Defer's Wake ending
    // the idle wait.
    deferred.next_due = [] {
        std::lock_guard<std::mutex> lock(gZdm.deferred_mutex);
        return gZdm.deferred.empty() ? kWorkerIdle : uint64_t{0};
    };
    // Both workers are started even if the first fails; the deferred worker's error, if any,
    // replaces the loop's.
    int32_t ret = gZdm.loop.Start(std::move(loop));
    if (int32_t err = gZdm.deferred_worker.Start(std::move(deferred)); err != 0)
        ret = err;
    return ret;
}

int32_t kZDM_StopTasks()
{
    int32_t ret = gZdm.loop.Stop();
    if (int32_t err = gZdm.deferred_worker.Stop(); err != 0)
        ret = err;
    return ret;
}

// Returns the module to its initial state. Workers stop first, then the list, queue and hold-offs
// are taken out under their locks and destroyed at the end of the function, after those locks are
// released. Unlike kZDM_Stop, the Zigbee support is not stopped here.
void kZDM_Reset()
{
    kZ3IgnoreResult(kZDM_StopTasks());
    std::list<DeviceEntry>            gone;
    std::deque<std::function<void()>> dropped;
    {
        std::lock_guard<std::mutex> lock(gZdm.mutex);
        gone.swap(gZdm.list);
        gZdm.capacity = kZdmInitialCapacity;
    }
    {
        std::lock_guard<std::mutex> lock(gZdm.deferred_mutex);
        dropped.swap(gZdm.deferred);
    }
    {
        std::lock_guard<std::mutex> lock(gZdm.holdoff_mutex);
        gZdm.repair_holdoff.clear();
    }
    kZDM_SetCallback(nullptr);
    gZdm.loaded.store(false);
    gZdm.state_push.store(nullptr);
    gZdm.repairing   = false;
}
