// Multi-control: see MultiControl.hpp.
#include "scenes/MultiControl.hpp"

#include <algorithm>
#include <array>
#include <cinttypes>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "devices/DeviceManager.hpp"
#include "runtime/Clock.hpp"
#include "runtime/ItemContainer.hpp"
#include "runtime/Log.hpp"
#include "runtime/Result.hpp"
#include "scenes/LinkageTasks.hpp"
#include "zigbee/Binding.hpp"

namespace {

// One direction of a binding: the source holds it towards the destination.
struct Pair
{
    // Each direction of a binding is its own Pair; SamePair and SameRow compare all four fields,
    // so A→B and B→A are different rows.
    uint64_t src_ieee;
    uint8_t  src_ep;
    uint64_t dst_ieee;
    uint8_t  dst_ep;
};

// Lock order: write_mutex is taken before mutex (the config pass calls Generation under the write
// lock, and kZSM_MulticReset takes both in that order); nothing takes them the other way round.
struct MulticState
{
    // Held by group rewrites, deletions, each group's state-change update and the start-up
    // reconcile. The config pass takes it only around its generation check and save, so its device
    // requests run without it.
    std::mutex write_mutex; // group rewrites (requests, state changes) vs the pass's saves
    std::mutex mutex;       // everything below
    // A group's generation changes with every rewrite and deletion by a request; groups
    // untouched since start-up have none (0). Deleted groups keep theirs.
    std::map<std::string, uint64_t> generations;
    // Pre-incremented before each use, so the first generation handed out is 1 and a bumped group
    // never reads as untouched (0).
    uint64_t                         counter = 0;
    // Pairs whose queued unbinding the current configuration attempt cancelled.
    std::vector<Pair> touched;

    // A full queue makes push fail; kZSM_MultiCtrlStatePush then drops the change and reports
    // kZ3ErrQueueFull.
    ItemContainer<MultiCtrlStateItem> queue{kZsmStateQueueCapacity};
    LogFloodGate                      full_gate; // changes dropped for a full queue
};

// Function-local static: built once on first use, and C++ makes that first construction
// thread-safe.
MulticState &Multic()
{
    static MulticState state;
    return state;
}

// Uses nothrow new, so an allocation failure yields an empty pointer; every caller checks it
// before use.
std::unique_ptr<MulticRecord> NewMulticRecord() { return std::unique_ptr<MulticRecord>(new (std::nothrow) MulticRecord()); }

// Ids are keyed by at most their first 24 characters (strnlen), so the id need not end within 24
// bytes. A group never bumped since start-up or reset reads as 0.
uint64_t Generation(const char *id)
{
    std::lock_guard<std::mutex> lock(Multic().mutex);
    auto                        it = Multic().generations.find(std::string(id, strnlen(id, 24)));
    return it != Multic().generations.end() ? it->second : 0;
}

// Each call stores the next counter value. For example, rewriting "a" twice and then "b" once
// leaves a=2 and b=3, so a generation read before a pass differs from any read after a rewrite.
void Bump(const char *id)
{
    std::lock_guard<std::mutex> lock(Multic().mutex);
    Multic().generations[std::string(id, strnlen(id, 24))] = ++Multic().counter;
}

// Only bit 0 of status_flags is tested.
bool IsOnline(const DeviceEntry &device) { return (device.status_flags & 0x01) != 0; }

bool SameMember(const MulticMember &a, const MulticMember &b)
{
    return a.ieee_addr == b.ieee_addr && a.endpoint == b.endpoint;
}

// Members are packed from slot 0; the first slot with ieee_addr 0 ends the list. For example,
// slots {A, B, 0, C} count 2, and C is ignored by every helper that uses this count.
int32_t MemberCount(const MulticRecord &record)
{
    int32_t n = 0;
    while (n < kZdbMulticMemberMax && record.members[n].ieee_addr != 0)
        ++n;
    return n;
}

// A match needs both ieee and endpoint, and only counted slots are searched.
bool HasMember(const MulticRecord &record, uint64_t ieee, uint8_t ep)
{
    for (int32_t i = 0; i < MemberCount(record); ++i)
    {
        if (record.members[i].ieee_addr == ieee && record.members[i].endpoint == ep)
            return true;
    }
    return false;
}

// There is no master when master_index is at or past kZdbMulticMemberMax, or when it points at an
// empty slot.
bool HasMaster(const MulticRecord &record)
{
    return record.master_index < kZdbMulticMemberMax && record.members[record.master_index].ieee_addr != 0;
}

void QueuePair(const MulticMember &src, const MulticMember &dst)
{
    // The result is ignored: a failed queueing leaves that binding unrecorded for this change.
    kZ3IgnoreResult(kZSM_QueueUnbind(src.ieee_addr, src.endpoint, dst.ieee_addr, dst.endpoint)); // logged by the database
}

// Both directions are recorded because kZSM_BindMember binds both ways. DiscardStale later
// re-queues those that the group no longer wants.
void Touch(const MulticMember &a, const MulticMember &b)
{
    std::lock_guard<std::mutex> lock(Multic().mutex);
    Multic().touched.push_back({a.ieee_addr, a.endpoint, b.ieee_addr, b.endpoint});
    Multic().touched.push_back({b.ieee_addr, b.endpoint, a.ieee_addr, a.endpoint});
}

// Swapping empties the shared list. The config pass calls this once to drop leftovers and once
// more to collect the attempt's own pairs.
std::vector<Pair> TakeTouched()
{
    std::lock_guard<std::mutex> lock(Multic().mutex);
    std::vector<Pair>           out;
    out.swap(Multic().touched);
    return out;
}

// A configuration attempt that found its group rewritten or deleted meanwhile: the
// bindings it touched that the group no longer wants go back to the removal table.
// Write lock held.
void DiscardStale(const char *id, const std::vector<Pair> &touched)
{
    // A failed load is treated as a deleted group (id cleared), and so is a failed allocation
    // (current null). In both cases no touched pair is wanted, and every pair is queued for
    // unbinding.
    auto current = NewMulticRecord();
    if (current && kZDB_LoadMultic(id, current.get()) != 0)
        current->multic_id[0] = '\0';
    for (const Pair &p : touched)
    {
        // A pair is kept only when both of its ends are still members of the group as now stored.
        const bool wanted = current && current->multic_id[0] != '\0' && HasMember(*current, p.src_ieee, p.src_ep) &&
                            HasMember(*current, p.dst_ieee, p.dst_ep);
        if (!wanted)
            kZ3IgnoreResult(kZSM_QueueUnbind(p.src_ieee, p.src_ep, p.dst_ieee, p.dst_ep));
    }
    Z3LOG(6, "Multi-C(%s) changed meanwhile: this attempt's result dropped\r\n", id);
}

// The clusters a binding from `source` towards `dst_ieee` may have been made on. A
// pair is bound on the cluster of whichever of the two was (or was tried as) master,
// so both ends' clusters are unbound; a destination no longer listed leaves both
// candidates. The second is 0 when there is only one.
std::array<uint16_t, 2> UnbindClusters(const DeviceEntry &source, uint64_t dst_ieee)
{
    // The alternative cluster is whichever of the two the source does not use itself, so the pair
    // always names both clusters.
    const uint16_t own        = kZSM_BindCluster(source);
    const uint16_t other_kind = own == kZsmClusterOnOff ? kZsmClusterPrivate : kZsmClusterOnOff;
    DeviceEntry    dst;
    // With no device entry for the destination, its cluster is unknown, and both kinds are
    // unbound.
    if (kZDM_FindByIeee(dst_ieee, &dst) != 0)
        return {own, other_kind};
    const uint16_t theirs = kZSM_BindCluster(dst);
    // For example, an on/off source with a private-cluster destination gives {OnOff, Private}, and
    // two on/off ends give {OnOff, 0}; the removal pass skips a 0 entry.
    return {own, theirs != own ? theirs : uint16_t{0}};
}

bool SamePair(const Pair &a, const Pair &b)
{
    return a.src_ieee == b.src_ieee && a.src_ep == b.src_ep && a.dst_ieee == b.dst_ieee && a.dst_ep == b.dst_ep;
}

bool SameRow(const MulticRemoval &row, const Pair &p)
{
    return row.src_ieee_addr == p.src_ieee && row.src_endpoint == p.src_ep && row.dst_ieee_addr == p.dst_ieee &&
           row.dst_endpoint == p.dst_ep;
}

// Every removal row. 0 or the database's error.
int32_t LoadAllRemovals(std::vector<MulticRemoval> &rows)
{
    // Rows are counted first so that the buffer holds them all; count is passed in as capacity and
    // comes back as the number read.
    int32_t stored = 0;
    if (int32_t rc = kZDB_CountRows("z3_multic_removing", &stored); rc != kZ3Ok)
        return rc;
    // At least one element, so rows.data() points at real storage even when the table is empty.
    rows.assign(static_cast<size_t>(std::max(stored, 1)), MulticRemoval{});
    int32_t count = static_cast<int32_t>(rows.size());
    if (int32_t rc = kZDB_LoadMulticRemovals(rows.data(), &count); rc != kZ3Ok)
        return rc;
    // The load may return fewer rows than counted; a negative count is clamped to an empty result.
    rows.resize(static_cast<size_t>(std::max(count, 0)));
    return kZ3Ok;
}

// Used to roll back rows that one call added; each delete's result is ignored.
void DropRows(const std::vector<Pair> &rows)
{
    for (const Pair &p : rows)
        kZ3IgnoreResult(kZSM_CancelUnbind(p.src_ieee, p.src_ep, p.dst_ieee, p.dst_ep)); // logged by the database
}

// Queues the pairs' unbinding before the group change they belong to is written, all
// or none: on a failure the rows this call added are deleted again. `added` receives
// the rows that were not queued before, for the caller to take back should its own
// write fail. 0 or the database's error.
int32_t QueuePairsNow(const std::vector<Pair> &pairs, std::vector<Pair> &added)
{
    // added is cleared first, so on any early return it describes this call only.
    added.clear();
    if (pairs.empty())
        return kZ3Ok;
    std::vector<MulticRemoval> before;
    if (int32_t rc = LoadAllRemovals(before); rc != kZ3Ok)
        return rc;
    for (const Pair &p : pairs)
    {
        // A pair counts as already queued when the table held it before the call or an earlier
        // pair in this call added it. Duplicates in pairs are therefore recorded once in added.
        const bool queued =
            std::any_of(before.begin(), before.end(), [&](const MulticRemoval &r) { return SameRow(r, p); }) ||
            std::any_of(added.begin(), added.end(), [&](const Pair &a) { return SamePair(a, p); });
        // kZSM_QueueUnbind runs even for rows already queued, which re-arms the removal countdown.
        // On a failure, only the rows this call added are deleted, and rows that were there before
        // stay.
        if (int32_t rc = kZSM_QueueUnbind(p.src_ieee, p.src_ep, p.dst_ieee, p.dst_ep); rc != kZ3Ok)
        {
            DropRows(added);
            added.clear();
            return rc;
        }
        if (!queued)
            added.push_back(p);
    }
    return kZ3Ok;
}

// Pushes A→B and then B→A.
void AddBothWays(std::vector<Pair> &pairs, const MulticMember &a, const MulticMember &b)
{
    pairs.push_back({a.ieee_addr, a.endpoint, b.ieee_addr, b.endpoint});
    pairs.push_back({b.ieee_addr, b.endpoint, a.ieee_addr, a.endpoint});
}

// The bindings between each member of `stored` that `fresh` no longer has and every
// other stored member, both ways.
std::vector<Pair> DroppedPairs(const MulticRecord &stored, const MulticRecord &fresh)
{
    // Each dropped member is paired with every other stored member, dropped ones included. Stored
    // {A,B,C} with fresh {A} gives B↔A, B↔C, C↔A and C↔B: 8 Pairs, with B↔C appearing twice.
    std::vector<Pair> pairs;
    const int32_t     count = MemberCount(stored);
    for (int32_t i = 0; i < count; ++i)
    {
        const MulticMember &dropped = stored.members[i];
        if (HasMember(fresh, dropped.ieee_addr, dropped.endpoint))
            continue;
        for (int32_t j = 0; j < count; ++j)
        {
            // The device's other endpoints too: a device bound with itself across
            // endpoints keeps those bindings otherwise.
            const MulticMember &other = stored.members[j];
            // Only the exact same member (ieee and endpoint) is skipped, so another endpoint of
            // the same device is still paired.
            if (SameMember(other, dropped))
                continue;
            AddBothWays(pairs, dropped, other);
        }
    }
    return pairs;
}

} // namespace

// ---- requests ----

int32_t kZSM_AddMultic(MulticRecord &record)
{
    // The group is configured afresh: no master, nothing marked bound, and a full set of attempts
    // for the config pass.
    record.master_index = kZdbNoMaster;
    record.config_cnt   = kZsmConfigAttempts;
    for (MulticMember &m : record.members)
    {
        m.is_configed = 0;
        m.is_master   = 0;
    }
    Z3LOG(2, "MULTI RECORD: id(%s), master_index(%d)\n", record.multic_id, record.master_index);
    // The write lock spans the load, the queueing, the replace and the Bump, so a config pass that
    // loaded the old group sees a new generation before it saves.
    std::lock_guard<std::mutex> write(Multic().write_mutex);
    auto                        stored = NewMulticRecord();
    if (!stored)
        return kZ3ErrNoMemory;
    // A group that does not exist loads with an empty id; it then has no dropped members to queue.
    if (int32_t rc = kZDB_LoadMultic(record.multic_id, stored.get()); rc != kZ3Ok)
    {
        Z3LOG(9, "delete old multic(%s) record failed(%d)!!\r\n", record.multic_id, rc);
        return rc;
    }
    // The unbinding of dropped members is queued before the group is rewritten: a stop
    // in between leaves the old group, reconciled at start-up, never a new one whose
    // dropped members keep their bindings unrecorded.
    std::vector<Pair> added;
    if (stored->multic_id[0] != '\0')
    {
        if (int32_t rc = QueuePairsNow(DroppedPairs(*stored, record), added); rc != kZ3Ok)
        {
            Z3LOG(9, "multic(%s): unbinding of dropped members not queued(%d)!!\r\n", record.multic_id, rc);
            return rc;
        }
    }
    // If the write fails, only the unbind rows this call added are taken back; rows queued earlier
    // remain.
    if (int32_t rc = kZDB_ReplaceMultic(&record); rc != kZ3Ok)
    {
        Z3LOG(9, "save multic record failed!!\n");
        DropRows(added);
        return rc;
    }
    // The Bump follows the successful write, so an attempt already in progress on this group
    // discards its result; configuration is asked for in about 1 s.
    Bump(record.multic_id);
    kZSM_SetCountdown(ZsmCountdown::kMulticConfig, kZsmSoonTicks);
    return kZ3Ok;
}

int32_t kZSM_RemoveMultic(const char *multic_id)
{
    if (multic_id == nullptr)
        return kZ3ErrMissingArg;
    std::lock_guard<std::mutex> write(Multic().write_mutex);
    auto                        record = NewMulticRecord();
    if (!record)
    {
        Z3LOG(9, "malloc err!\n");
        return kZ3ErrNoMemory;
    }
    if (int32_t rc = kZDB_LoadMultic(multic_id, record.get()); rc != kZ3Ok)
        return rc;
    // Deleting an absent group succeeds with nothing to do.
    if (record->multic_id[0] == '\0')
        return kZ3Ok;
    Z3LOG(3, "InterMulti-Delete: id(%s), master(%d).\n", record->multic_id, record->master_index);
    const int32_t     count = MemberCount(*record);
    std::vector<Pair> pairs;
    // Without a master, every ordered pair of distinct members is queued; with a master, only the
    // pairs between it and each member, which are the pairs kZSM_BindMember binds when it holds a
    // master.
    if (!HasMaster(*record))
    {
        for (int32_t i = 0; i < count; ++i)
        {
            for (int32_t j = 0; j < count; ++j)
            {
                if (i != j && !SameMember(record->members[i], record->members[j]))
                    pairs.push_back({record->members[i].ieee_addr, record->members[i].endpoint,
                                     record->members[j].ieee_addr, record->members[j].endpoint});
            }
        }
    }
    else
    {
        const MulticMember &master = record->members[record->master_index];
        for (int32_t i = 0; i < count; ++i)
        {
            // Skips the master slot and any other slot naming the same member as the master.
            if (i == record->master_index || SameMember(record->members[i], master))
                continue;
            AddBothWays(pairs, record->members[i], master);
        }
    }
    // The unbinding is queued first and taken back when the group stays: whatever stops
    // the daemon, a deleted group never leaves its bindings unrecorded (a stop in
    // between is reconciled at start-up).
    std::vector<Pair> added;
    if (int32_t rc = QueuePairsNow(pairs, added); rc != kZ3Ok)
        return rc;
    // If the delete fails, this call's added rows are removed again and the group keeps its
    // bindings.
    if (int32_t rc = kZDB_DeleteMultic(multic_id); rc != kZ3Ok)
    {
        DropRows(added);
        return rc;
    }
    // The deleted group keeps its new generation, so a config attempt on it that is in progress
    // drops its result through DiscardStale.
    Bump(multic_id);
    return kZ3Ok;
}

int32_t kZSM_MultiCtrlStatePush(uint64_t ieee_addr, int32_t opttype)
{
    Z3LOG(2, "MultiCtrl-ST PUSH: ieee(%016" PRIX64 "), opttype(%d)\n", ieee_addr, opttype);
    int32_t rc = Multic().queue.push(MultiCtrlStateItem{ieee_addr, opttype});
    // kZ3ErrFull from the container is reported as kZ3ErrQueueFull, and the change is lost. Only a
    // successful push signals the procedure task.
    if (rc == kZ3ErrFull)
    {
        // A device storm can fill it at will: logged, but not a line per change.
        Z3LOG_FLOOD(Multic().full_gate, 9,
                    "multi-control state queue full: ieee(%016" PRIX64 "), opttype(%d) dropped (%llu so far)\r\n",
                    ieee_addr, opttype);
        return kZ3ErrQueueFull;
    }
    if (rc != kZ3Ok)
        return rc;
    kZSM_SignalStateChange();
    return kZ3Ok;
}

// The procedure task treats a non-zero result as an empty queue and clears its state-change flag.
int32_t kZSM_PopStateChange(MultiCtrlStateItem &out) { return Multic().queue.pop(out); }

int32_t kZSM_StateChangeCount() { return Multic().queue.list_count(); }

// ---- the steps ----

int32_t kZSM_QueueDroppedMembers(const MulticRecord &stored, const MulticRecord &fresh)
{
    const std::vector<Pair> pairs = DroppedPairs(stored, fresh);
    std::vector<Pair>       added;
    if (int32_t rc = QueuePairsNow(pairs, added); rc != kZ3Ok)
        return rc;
    // Counts pairs divided by two, with duplicates included: the {A,B,C}→{A} example yields 8
    // pairs and returns 4.
    return static_cast<int32_t>(pairs.size() / 2);
}

int32_t kZSM_QueueUnbind(uint64_t src_ieee, uint8_t src_ep, uint64_t dst_ieee, uint8_t dst_ep)
{
    Z3LOG(1, "MultiCRemove[%d]: src_ieee(%016" PRIX64 "), src_ep(%02d), dst_ieee(%016" PRIX64 "), dst_ep(%02d)\n", 0,
          src_ieee, src_ep, dst_ieee, dst_ep);
    // The row carries the wall clock in seconds. Each success re-arms the removal pass to about 1
    // s, replacing a longer wait such as the hourly repeat.
    int32_t rc = kZDB_AddMulticRemoval(src_ieee, src_ep, dst_ieee, dst_ep, static_cast<uint32_t>(kClock_WallMs() / 1000));
    if (rc == kZ3Ok)
        kZSM_SetCountdown(ZsmCountdown::kMulticRemoval, kZsmSoonTicks);
    return rc;
}

int32_t kZSM_CancelUnbind(uint64_t src_ieee, uint8_t src_ep, uint64_t dst_ieee, uint8_t dst_ep)
{
    Z3LOG(1, "MultiCRemove[%d]: src_ieee(%016" PRIX64 "), src_ep(%02d), dst_ieee(%016" PRIX64 "), dst_ep(%02d)\n", 0,
          src_ieee, src_ep, dst_ieee, dst_ep);
    // Deleting a row that is not queued is harmless to the callers, which ignore the result.
    return kZDB_DeleteMulticRemoval(src_ieee, src_ep, dst_ieee, dst_ep);
}

uint16_t kZSM_BindCluster(const LogicDevice &device)
{
    // These four product types bind on the private cluster and every other type on on/off; strncmp
    // is bounded by the field's size.
    static constexpr const char *kPrivateTypes[] = {"airConditioning", "fanCoil", "floorHeating", "freshAir"};
    for (const char *type : kPrivateTypes)
    {
        if (strncmp(device.strPtype, type, sizeof device.strPtype) == 0)
            return kZsmClusterPrivate;
    }
    return kZsmClusterOnOff;
}

int32_t kZSM_BindMember(MulticRecord &record, int32_t k, bool &changed)
{
    changed = false;
    // k must name a filled slot.
    if (k < 0 || k >= kZdbMulticMemberMax || record.members[k].ieee_addr == 0)
        return kZ3ErrInvalidArg;
    MulticMember &mk = record.members[k];
    DeviceEntry   dk;
    // Member k must exist and be online, since both binding requests target its device.
    if (kZDM_FindByIeee(mk.ieee_addr, &dk) != 0 || !IsOnline(dk))
    {
        Z3LOG(9, "this device(%016" PRIX64 ") is not exit or offine!!\r\n", mk.ieee_addr);
        return kZ3ErrNotFound;
    }
    const uint16_t cluster = kZSM_BindCluster(dk);
    int32_t        result  = kZ3Ok;
    for (int32_t i = 0; i < kZdbMulticMemberMax; ++i)
    {
        MulticMember &mi = record.members[i];
        Z3LOG(6, "B-I[%02x]: ieee(%016" PRIX64 "), endpoint(%d), bconfig(%d), m-config(%d)!\r\n", i, mi.ieee_addr,
              mi.endpoint, static_cast<int>(mi.is_configed), static_cast<int>(mk.is_configed));
        if (mi.ieee_addr == 0)
            break;
        // Skips k itself, duplicates of k, and pairs already marked bound on both sides.
        if (i == k || SameMember(mi, mk) || (mi.is_configed != 0 && mk.is_configed != 0))
            continue;
        // Checked before each partner's device requests. Pairs bound earlier in this call keep
        // their flags, and changed tells the caller.
        if (kZSM_StopRequested())
            return kZ3ErrBusy;
        DeviceEntry di;
        if (int32_t rc = kZDM_FindByIeee(mi.ieee_addr, &di); rc != kZ3Ok)
        {
            // A partner without a device entry is skipped without error; any other lookup error
            // makes the whole attempt count as failed.
            if (rc != kZ3ErrNotFound)
                result = rc;
            continue;
        }
        // An offline partner is skipped and does not change result; its flag stays as it was.
        if (!IsOnline(di))
            continue;
        // Touched first, so that DiscardStale can re-queue the pair if the group changes
        // meanwhile. The pending unbinds are cancelled before binding so that the removal pass
        // does not undo the new binding.
        Touch(mk, mi);
        kZ3IgnoreResult(kZSM_CancelUnbind(mk.ieee_addr, mk.endpoint, mi.ieee_addr, mi.endpoint)); // none queued: fine
        kZ3IgnoreResult(kZSM_CancelUnbind(mi.ieee_addr, mi.endpoint, mk.ieee_addr, mk.endpoint));
        // A full binding table or a refusal counts as settled, not as an error, so that pair is
        // marked bound and not retried.
        auto done = [](int32_t rc) { return rc == kZ3Ok || rc == kZ3ErrTableFull || rc == kZ3ErrRefused; };
        // Both directions use k's cluster: first the binding held by k's device, then the one held
        // by the partner's.
        int32_t rc = kZSS_Bind(dk.short_addr, mk.ieee_addr, mk.endpoint, mi.ieee_addr, mi.endpoint, cluster,
                               kZsmBindWaitMs);
        if (!done(rc))
        {
            Z3LOG(8, "bind err(%d)!!\r\n", rc);
            result = rc;
            // When the first direction fails, the second is not tried, and the pair stays unmarked
            // for the next attempt.
            continue;
        }
        rc = kZSS_Bind(di.short_addr, mi.ieee_addr, mi.endpoint, mk.ieee_addr, mk.endpoint, cluster, kZsmBindWaitMs);
        if (!done(rc))
        {
            Z3LOG(8, "bind err(%d)!!\r\n", rc);
            result = rc;
            continue;
        }
        // Marked only after both directions settled.
        mk.is_configed = 1;
        mi.is_configed = 1;
        changed        = true;
    }
    return result;
}

int32_t kZSM_ConfigMultic(MulticRecord &record)
{
    Z3LOG(1, "Network Multi Config MasterIndex(%d) .\n", record.master_index);
    bool changed = false;
    // With a master already elected, only the master's pairs are bound.
    if (HasMaster(record))
        return kZSM_BindMember(record, record.master_index, changed);
    int32_t result = kZ3Ok;
    // Without a master, members are tried in slot order, and the first online one that binds fully
    // or binds anything becomes master. For example, A offline, B binding C gives master_index 1.
    for (int32_t i = 0; i < kZdbMulticMemberMax && record.members[i].ieee_addr != 0; ++i)
    {
        Z3LOG(1, "Z3Inter Network MultiCConfig MasterIndex(%d), Index(%d).\n", record.master_index, i);
        DeviceEntry device;
        if (kZDM_FindByIeee(record.members[i].ieee_addr, &device) != 0 || !IsOnline(device))
            continue;
        result = kZSM_BindMember(record, i, changed);
        // A partial success still elects the member; its non-zero result makes the pass count a
        // failure, so it is tried again.
        if (result == kZ3Ok || changed)
        {
            record.master_index         = static_cast<uint8_t>(i);
            record.members[i].is_master = 1;
            break;
        }
    }
    return result;
}

// ---- passes ----

int32_t kZSM_MulticConfigPass()
{
    std::unique_ptr<MulticAbstract[]> abstracts(new (std::nothrow) MulticAbstract[kZsmMulticGroupMax]);
    auto                              record = NewMulticRecord();
    if (!abstracts || !record)
    {
        Z3LOG(9, "malloc err!!\n");
        return kZ3ErrNoMemory;
    }
    // Passed in as capacity; comes back as the number of groups read.
    int32_t count = kZsmMulticGroupMax;
    if (int32_t rc = kZDB_LoadMulticAbstracts(abstracts.get(), &count); rc != kZ3Ok)
    {
        // A failure, so that the pass is tried again: the groups still wait.
        Z3LOG(9, "get multic abstract err(%d)!!\r\n", rc);
        return rc;
    }
    int32_t failure = 0;
    // Stop is checked between groups, and inside kZSM_BindMember between partners.
    for (int32_t g = 0; g < count && !kZSM_StopRequested(); ++g)
    {
        const char    *id         = abstracts[g].multic_id;
        // Read before the load: any rewrite or deletion by a request after this point changes the
        // value compared at 1187.
        const uint64_t generation = Generation(id);
        if (int32_t rc = kZDB_LoadMultic(id, record.get()); rc != kZ3Ok)
        {
            Z3LOG(9, "Multi-C(%s) not read(%d)!!\r\n", id, rc);
            failure = rc;
            continue;
        }
        // config_cnt 0 means configured or out of attempts. The group then waits until a request
        // or a state change sets it again.
        if (record->multic_id[0] == '\0' || record->config_cnt == 0)
            continue;
        --record->config_cnt;
        // Drops pairs left over from outside this attempt.
        TakeTouched();
        const int32_t rc = kZSM_ConfigMultic(*record);
        if (rc == kZ3Ok)
        {
            Z3LOG(3, "Multi-C(%s) Config SUCC.\n", id);
            // A success ends the attempts, so later passes skip the group.
            record->config_cnt = 0;
        }
        else
        {
            Z3LOG(9, "Multi-C(%s) Config FAILED(%d).\n", id, rc);
            failure = rc;
        }
        const std::vector<Pair>     touched = TakeTouched();
        // The lock is taken only now; the device requests above ran without it, so requests were
        // not held up.
        std::lock_guard<std::mutex> write(Multic().write_mutex);
        // The in-memory record predates a rewrite or deletion and is not saved; the pairs this
        // attempt touched that the current group does not want are queued again.
        if (Generation(id) != generation)
            DiscardStale(id, touched);
        else if (int32_t saved = kZDB_SaveMultic(record.get()); saved != 0)
        {
            Z3LOG(9, "save multic record failed!!\n");
            failure = saved;
        }
    }
    // The code of the last group that failed; 0 only when every attempted group succeeded and
    // saved.
    return failure;
}

int32_t kZSM_MultiCtrlStateUpdate(uint64_t ieee_addr, int32_t opttype)
{
    Z3LOG(2, "MultiCtrl-ST UPDATE: ieee(%016" PRIX64 "), opttype(%d).\r\n", ieee_addr, opttype);
    std::unique_ptr<MulticAbstract[]> abstracts(new (std::nothrow) MulticAbstract[kZsmMulticGroupMax]);
    auto                              record = NewMulticRecord();
    if (!abstracts || !record)
    {
        Z3LOG(9, "malloc err!!\r\n");
        return kZ3ErrNoMemory;
    }
    // Passed in as capacity; comes back as the number of groups read.
    int32_t count = kZsmMulticGroupMax;
    if (int32_t rc = kZDB_LoadMulticAbstracts(abstracts.get(), &count); rc != kZ3Ok)
        return rc;
    int32_t result = kZ3Ok;
    for (int32_t g = 0; g < count; ++g)
    {
        // Taken per group, so requests can run between groups.
        std::lock_guard<std::mutex> write(Multic().write_mutex);
        if (kZDB_LoadMultic(abstracts[g].multic_id, record.get()) != 0 || record->multic_id[0] == '\0')
            continue;
        MulticRecord &r       = *record;
        const int32_t members = MemberCount(r);
        // A device may sit in several slots, with different endpoints; each matching slot is
        // handled.
        for (int32_t slot = 0; slot < members; ++slot)
        {
            if (r.members[slot].ieee_addr != ieee_addr)
                continue;
            Z3LOG(1, "Record sum(%d), Record index(%d), device index(%d), master index(%d)\r\n", count, g, slot,
                  r.master_index);
            bool save = false;
            if (opttype == kZsmOptLeft || opttype == kZsmOptOffline)
            {
                // The master left or went offline: every member is unmarked, each other member
                // queues its binding towards the master, and the group has no master until the
                // next configuration elects one.
                if (r.master_index == slot)
                {
                    // The master is gone: every pair is broken; the members drop their
                    // bindings towards it and the next configuration elects another.
                    const MulticMember master = r.members[slot];
                    r.members[slot].is_master = 0;
                    for (int32_t i = 0; i < members; ++i)
                    {
                        r.members[i].is_configed = 0;
                        if (i != slot && !SameMember(r.members[i], master))
                            QueuePair(r.members[i], master);
                    }
                    r.master_index = kZdbNoMaster;
                }
                else if (HasMaster(r))
                {
                    // A non-master member left: the master's binding towards it is queued, and the
                    // member is unmarked.
                    QueuePair(r.members[r.master_index], r.members[slot]);
                    r.members[slot].is_configed = 0;
                }
                else
                    r.members[slot].is_configed = 0;
                save = true;
            }
            else if ((opttype == kZsmOptJoined || opttype == kZsmOptOnline) && r.members[slot].is_configed == 0)
            {
                // Whatever it still holds towards the group goes first; the configuration
                // about 3 s later binds it again (and cancels what it rebinds).
                for (int32_t i = 0; i < members; ++i)
                {
                    if (i != slot && !SameMember(r.members[i], r.members[slot]))
                        QueuePair(r.members[slot], r.members[i]);
                }
                save = true;
            }
            if (!save)
                continue;
            // Attempts start over and configuration follows in about 3 s. result holds the outcome
            // of the last save.
            r.config_cnt = kZsmConfigAttempts;
            result       = kZDB_SaveMultic(&r);
            if (result == kZ3Ok)
                kZSM_SetCountdown(ZsmCountdown::kMulticConfig, kZsmStateChangeTicks);
        }
    }
    return result;
}

int32_t kZSM_MulticRemovalPass()
{
    // Postponed by kZsmSaveRetryTicks (10 s) and counted as success, so no failure is reported.
    if (!kZDM_StoredDevicesLoaded())
    {
        Z3LOG(6, "multi-control removal pass postponed: the device list is not loaded\r\n");
        kZSM_SetCountdown(ZsmCountdown::kMulticRemoval, kZsmSaveRetryTicks);
        return kZ3Ok;
    }
    std::unique_ptr<MulticRemoval[]> rows(new (std::nothrow) MulticRemoval[kZsmMulticRemovalMax]);
    if (!rows)
    {
        Z3LOG(9, "malloc err!!\r\n");
        return kZ3ErrNoMemory;
    }
    // Passed in as capacity; comes back as the number of rows read.
    int32_t count = kZsmMulticRemovalMax;
    if (int32_t rc = kZDB_LoadMulticRemovals(rows.get(), &count); rc != kZ3Ok)
        return rc;
    int32_t result = kZ3Ok;
    // Stop is checked between rows; rows not reached stay for the next pass.
    for (int32_t i = 0; i < count && !kZSM_StopRequested(); ++i)
    {
        const MulticRemoval &row = rows[i];
        // Rows with these two source values are skipped and left in the table.
        if (row.src_ieee_addr == 0 || row.src_ieee_addr == ~0ULL)
            continue;
        DeviceEntry source;
        // Any failure to find the source cancels the row.
        if (kZDM_FindByIeee(row.src_ieee_addr, &source) != 0)
        {
            // The device is gone, and its bindings with it.
            kZ3IgnoreResult(kZSM_CancelUnbind(row.src_ieee_addr, row.src_endpoint, row.dst_ieee_addr, row.dst_endpoint));
            continue;
        }
        if (!IsOnline(source))
            continue; // it still holds the binding: the row waits until it is back
        int32_t rc = kZ3Ok;
        // Every candidate cluster is unbound. kZ3ErrNoHandler counts as nothing bound there, and
        // the row is removed only when no cluster reports another error.
        for (uint16_t cluster : UnbindClusters(source, row.dst_ieee_addr))
        {
            if (cluster == 0)
                continue;
            const int32_t one = kZSS_Unbind(source.short_addr, row.src_ieee_addr, row.src_endpoint, row.dst_ieee_addr,
                                            row.dst_endpoint, cluster, kZsmBindWaitMs);
            if (one != 0 && one != kZ3ErrNoHandler) // nothing bound on that cluster
                rc = one;
        }
        if (rc == kZ3Ok)
            kZ3IgnoreResult(kZSM_CancelUnbind(row.src_ieee_addr, row.src_endpoint, row.dst_ieee_addr, row.dst_endpoint));
        else
            result = rc;
    }
    return result;
}

int32_t kZSM_ReconcileMultic()
{
    std::vector<MulticRemoval> rows;
    if (int32_t rc = LoadAllRemovals(rows); rc != kZ3Ok)
        return rc;
    // Without pending rows, the groups are not read at all.
    if (rows.empty())
        return kZ3Ok;
    int32_t groups = 0;
    if (int32_t rc = kZDB_CountRows("z3_multic", &groups); rc != kZ3Ok)
        return rc;
    // At least one slot, so data() points at real storage.
    std::vector<MulticAbstract> abstracts(static_cast<size_t>(std::max(groups, 1)));
    int32_t                     count = static_cast<int32_t>(abstracts.size());
    if (int32_t rc = kZDB_LoadMulticAbstracts(abstracts.data(), &count); rc != kZ3Ok)
        return rc;
    auto record = NewMulticRecord();
    if (!record)
        return kZ3ErrNoMemory;
    int32_t result = kZ3Ok;
    // Held for the whole loop.
    std::lock_guard<std::mutex> write(Multic().write_mutex);
    for (int32_t g = 0; g < count; ++g)
    {
        if (kZDB_LoadMultic(abstracts[g].multic_id, record.get()) != 0 || record->multic_id[0] == '\0' ||
            !HasMaster(*record))
            continue;
        const MulticMember &master  = record->members[record->master_index];
        bool                changed = false;
        for (int32_t i = 0; i < MemberCount(*record); ++i)
        {
            MulticMember &m = record->members[i];
            // Only members marked bound, other than the master itself, are checked against the
            // rows.
            if (i == record->master_index || m.is_configed == 0)
                continue;
            const Pair to_master{m.ieee_addr, m.endpoint, master.ieee_addr, master.endpoint};
            const Pair from_master{master.ieee_addr, master.endpoint, m.ieee_addr, m.endpoint};
            // A row in either direction between the member and the master counts.
            auto queued = [&](const MulticRemoval &r) { return SameRow(r, to_master) || SameRow(r, from_master); };
            if (std::any_of(rows.begin(), rows.end(), queued))
            {
                m.is_configed = 0;
                changed       = true;
            }
        }
        if (!changed)
            continue;
        Z3LOG(6, "Multi-C(%s): pairs with a pending unbinding are bound again\r\n", record->multic_id);
        // Attempts start over so that the config pass takes the group up again.
        record->config_cnt = kZsmConfigAttempts;
        if (int32_t rc = kZDB_SaveMultic(record.get()); rc != kZ3Ok)
            result = rc;
    }
    return result;
}

void kZSM_MulticReset()
{
    MulticState                &m = Multic();
    // The write lock is taken before mutex, the same order as the config pass, so this cannot
    // deadlock against it.
    std::lock_guard<std::mutex> write(m.write_mutex);
    m.queue.drain();
    m.full_gate.Reset();
    std::lock_guard<std::mutex> lock(m.mutex);
    m.generations.clear();
    m.counter = 0;
    m.touched.clear();
}
