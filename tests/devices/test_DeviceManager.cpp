// The device manager against a real SQLite file, on driven time: joins, leaves and
// restarts; a database that cannot be read; online and offline judgement; the repair
// of an unknown short address; IAS zone status turned into alarm events; and the rule
// that callbacks and device requests never run with the device list locked.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "devices/Database.hpp"
#include "devices/DeviceManager.hpp"
#include "runtime/Clock.hpp"
#include "runtime/Result.hpp"
#include "runtime/Worker.hpp"
#include "support/TestSupport.hpp"
#include "zcb/MsgDriver.hpp"
#include "zigbee/Joining.hpp"
#include "zigbee/StandardSupport.hpp"

namespace {

// Fixed IEEE addresses, one per device the tests join; each is distinct, so a lookup, leave or
// stored-row count for one never touches another's rows.
constexpr uint64_t kSwitchIeee = 0x00158D0000A1B2C3ULL;
constexpr uint64_t kSensorIeee = 0x00158D0000D4E5F6ULL;
constexpr uint64_t kSirenIeee  = 0x00158D0000112233ULL;

// One record per callback call, kept in call order by the fixture's callback and read and emptied
// with Take().
struct Passed
{
    int32_t             event;
    ServiceEventPayload record;
    bool                listed_during_call; // the device could be looked up from the callback
};

// Builds a device on endpoint 1 with fixed versions, product id and model id. Null eps or prop
// become empty JSON objects, so every built device owns two parsed trees. The table pass prints
// soft_ver 0x123 as 1.2.3 and hard_ver 0x010 as 0.1.0, as the offline test checks.
LogicDevice Device(uint64_t ieee, uint16_t short_addr, const char *ptype, uint8_t device_type = 1,
                   const char *eps = nullptr, const char *prop = nullptr)
{
    LogicDevice d;
    d.ieee_addr   = ieee;
    d.endpoint    = 1;
    d.short_addr  = short_addr;
    d.soft_ver    = 0x123;
    d.hard_ver    = 0x010;
    d.product_id  = 10301;
    d.device_type = device_type;
    snprintf(d.model_id, sizeof d.model_id, "%s", "ZVSW0301");
    snprintf(d.strPtype, sizeof d.strPtype, "%s", ptype);
    d.eps.reset(cJSON_Parse(eps != nullptr ? eps : "{}"));
    d.prop.reset(cJSON_Parse(prop != nullptr ? prop : "{}"));
    return d;
}

// Each test starts on driven time, with the manager, service and driver state reset, a fresh
// database file with room for 512 rows, and a callback that records every event the manager passes
// on.
class DeviceManagerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Driven time is switched on before anything records a time, so a touched entry's
        // last_seen equals kClockDrivenUptimeS, as the join test checks.
        kClock_Drive();
        kZDM_Reset();
        kZSS_Reset();
        kZZcbDri_Reset();
        db_path_ = dir_.File("gw.db");
        ASSERT_EQ(kZDB_Init(db_path_.c_str(), 512), 0);
        // Loading an empty database must give result 0, so each test starts with the stored
        // devices marked as loaded and an empty list.
        ASSERT_EQ(kZDM_LoadStoredDevices().result, 0);
        kZDM_SetCallback([this](int32_t event, const ServiceEventPayload &record) {
            uint64_t ieee = 0;
            // Only leave, device-event and snapshot records are inspected. A joined LogicDevice or
            // any other kind leaves ieee at 0, so its listed_during_call is always false.
            if (auto *leave = std::get_if<LeaveRecord>(&record))
                ieee = leave->ieee_addr;
            else if (auto *event_record = std::get_if<DeviceEventRecord>(&record))
                ieee = event_record->ieee_addr;
            else if (auto *snapshot = std::get_if<SnapshotRef>(&record))
                ieee = snapshot->ieee_addr;
            // A lookup takes the list's lock: this deadlocks if a callback ran under it.
            passed_.push_back({event, record, ieee != 0 && kZDM_FindByIeee(ieee, nullptr) == 0});
        });
    }
    // The manager is reset before the database is closed, and the clock goes back to real time so
    // no later test inherits driven time.
    void TearDown() override
    {
        kZDM_Reset();
        kZSS_Reset();
        kZZcbDri_Reset();
        kZDB_Deinit();
        kClock_UseReal();
    }

    // Event hands a record straight to the manager's handler, bypassing the service queue. Join
    // moves the device in, so its JSON trees go with it.
    int32_t Event(int32_t event, ServiceEventPayload record) { return kZDM_HandleServiceEvent(event, record); }
    int32_t Join(LogicDevice d) { return Event(kZssEvent_Joined, std::move(d)); }

    // rows goes in as 512 and comes back as the count of rows for ieee. With kZdbAllDevices it
    // counts every row, as the leave test does.
    int32_t StoredRows(uint64_t ieee)
    {
        int32_t rows = 512;
        EXPECT_EQ(kZDB_LoadDevices(ieee, nullptr, &rows), 0);
        return rows;
    }

    // Copies the listed entry. When the lookup fails, the test is marked failed but a default
    // entry is still returned.
    DeviceEntry Entry(uint64_t ieee)
    {
        DeviceEntry e;
        EXPECT_EQ(kZDM_FindByIeee(ieee, &e), 0);
        return e;
    }

    // The vector is cleared after the move because a moved-from vector is only valid in an
    // unspecified state.
    std::vector<Passed> Take()
    {
        std::vector<Passed> out = std::move(passed_);
        passed_.clear();
        return out;
    }

    TempDir             dir_;
    std::string         db_path_;
    std::vector<Passed> passed_;
    // Captures the log output that tests search with Contains and Count; Clear limits a count to
    // what follows it.
    LogCapture          log_;
};

// ---- join, leave, restart ----

TEST_F(DeviceManagerTest, JoinedDeviceIsSavedListedAndPassedOn)
{
    // Checks that the prop tree survives a round trip through the database byte for byte, and that
    // the short address is stored with it.
    ASSERT_EQ(Join(Device(kSwitchIeee, 0x1a2b, "switch", 1, nullptr, R"({"1":{"PowerSwitch_1":1}})")), 0);
    EXPECT_EQ(StoredRows(kSwitchIeee), 1);
    LogicDevice stored;
    // Row 0 is this device because the database held no rows before the join.
    ASSERT_EQ(kZDB_LoadDeviceAt(0, &stored), 0);
    EXPECT_EQ(stored.short_addr, 0x1a2b);
    JsonText prop(cJSON_PrintUnformatted(stored.prop.get()));
    EXPECT_STREQ(prop.get(), R"({"1":{"PowerSwitch_1":1}})");

    DeviceEntry e = Entry(kSwitchIeee);
    EXPECT_EQ(e.status_flags & 1, 1) << "a new entry starts online";
    EXPECT_EQ(e.last_seen, 0u);
    EXPECT_EQ(e.heartbeat_period, 300);
    EXPECT_NE(cJSON_GetObjectItem(e.prop.get(), "1"), nullptr);

    std::vector<Passed> passed = Take();
    ASSERT_EQ(passed.size(), 1u);
    EXPECT_EQ(passed[0].event, 1);
    EXPECT_EQ(std::get<LogicDevice>(passed[0].record).ieee_addr, kSwitchIeee);

    // Joining again with a new short address updates the one entry and keeps its state.
    ASSERT_EQ(kZDM_Touch(0x1a2b), 0);
    // The touch under the old address set last_seen. The rejoin under 0x3c4d must update the one
    // entry in place and keep that time.
    ASSERT_EQ(Join(Device(kSwitchIeee, 0x3c4d, "switch")), 0);
    EXPECT_EQ(kZDM_Count(), 1);
    e = Entry(kSwitchIeee);
    EXPECT_EQ(e.short_addr, 0x3c4d);
    EXPECT_EQ(e.last_seen, static_cast<uint32_t>(kClockDrivenUptimeS)) << "state kept";
    EXPECT_EQ(Take().size(), 1u) << "event 1 again";
}

TEST_F(DeviceManagerTest, JoinedRecordMovesThroughTheQueueWithItsTrees)
{
    // The handler lambda captures nothing, so it reaches these values only through statics.
    static cJSON *pushed_eps = nullptr;
    static bool   same_tree  = false;
    // Runs when the queue is ticked. It compares the eps pointer it receives with the one that was
    // pushed, then gives the record to the manager.
    kZSS_SetEventHandler([](int32_t event, ServiceEventPayload &record) {
        same_tree = std::get<LogicDevice>(record).eps.get() == pushed_eps;
        kZ3IgnoreResult(kZDM_HandleServiceEvent(event, record));
    });
    LogicDevice d = Device(kSwitchIeee, 0x1a2b, "switch", 1, R"({"1":{"zid":21,"zone_type":42}})");
    // The pointer is taken before the move, because after it d.eps is null.
    pushed_eps    = d.eps.get();
    ASSERT_EQ(Z3SS_PushEvent(kZssEvent_Joined, std::move(d)), 0);
    EXPECT_EQ(d.eps.get(), nullptr) << "the sender no longer owns the tree";
    // One tick is expected to handle exactly the one queued join.
    ASSERT_EQ(kZSS_EventTetrieveTick(), 1);
    EXPECT_TRUE(same_tree) << "handed over, not copied";
    EXPECT_EQ(kZDM_Count(), 1);
    JsonText eps(cJSON_PrintUnformatted(Entry(kSwitchIeee).eps.get()));
    EXPECT_STREQ(eps.get(), R"({"1":{"zid":21,"zone_type":42}})");
}

TEST_F(DeviceManagerTest, FullTablesRefuseOrOnlyList)
{
    // The database at capacity: neither saved, listed nor reported.
    ASSERT_EQ(kZDB_Init(db_path_.c_str(), 1), 0);
    // The file was just reopened with room for one row, so this join takes the only slot.
    ASSERT_EQ(Join(Device(kSwitchIeee, 0x1a2b, "switch")), 0);
    // The second join fails with -907 and is logged. Take then sees only the first join's event 1.
    EXPECT_EQ(Join(Device(kSensorIeee, 0x2b3c, "IASsensor")), -907);
    EXPECT_TRUE(log_.Contains("udpate logic device record err(-907)!!\r\n"));
    EXPECT_EQ(kZDM_FindByIeee(kSensorIeee, nullptr), -900);
    EXPECT_EQ(Take().size(), 1u);

    // The list at capacity: saved and reported, not listed.
    ASSERT_EQ(kZDB_Init(db_path_.c_str(), 512), 0);
    // The list still holds the switch from the first half, so a capacity of 1 is already full when
    // the sensor joins.
    kZDM_SetCapacity(1);
    EXPECT_EQ(Join(Device(kSensorIeee, 0x2b3c, "IASsensor")), -907);
    EXPECT_EQ(StoredRows(kSensorIeee), 1);
    EXPECT_EQ(kZDM_FindByIeee(kSensorIeee, nullptr), -900);
    EXPECT_EQ(Take().size(), 1u);
}

TEST_F(DeviceManagerTest, LeaveRemovesRowsAndEntryAndPassesEventThree)
{
    // A second row for the switch on endpoint 2 is saved directly, so the switch has two rows
    // while the list has one entry for it.
    LogicDevice second = Device(kSwitchIeee, 0x1a2b, "switch");
    second.endpoint    = 2;
    ASSERT_EQ(kZDB_SaveDevice(&second), 0);
    ASSERT_EQ(Join(Device(kSwitchIeee, 0x1a2b, "switch")), 0);
    ASSERT_EQ(Join(Device(kSensorIeee, 0x2b3c, "IASsensor")), 0);
    ASSERT_EQ(StoredRows(kSwitchIeee), 2);
    Take();

    LeaveRecord everything;
    // Using the all-devices value as a leave address is rejected with -201 and deletes nothing:
    // all 3 rows (2 switch, 1 sensor) remain.
    everything.ieee_addr = kZdbAllDevices;
    EXPECT_EQ(Event(kZssEvent_Left, everything), -201) << "all ones is no device";
    EXPECT_EQ(StoredRows(kZdbAllDevices), 3);

    LeaveRecord leave;
    leave.ieee_addr  = kSwitchIeee;
    leave.short_addr = 0x1a2b;
    // The leave names endpoint 255, yet the record passed on reports endpoint 0 and carries the
    // model id taken from the listed entry.
    leave.endpoint   = 255;
    ASSERT_EQ(Event(kZssEvent_Left, leave), 0);
    EXPECT_EQ(StoredRows(kSwitchIeee), 0);
    EXPECT_EQ(StoredRows(kSensorIeee), 1);
    EXPECT_EQ(kZDM_FindByIeee(kSwitchIeee, nullptr), -900);
    EXPECT_EQ(kZDM_Count(), 1);
    // Both switch rows are gone, the sensor row and entry remain, and exactly one event 3 is
    // passed on.
    std::vector<Passed> passed = Take();
    ASSERT_EQ(passed.size(), 1u);
    EXPECT_EQ(passed[0].event, 3);
    const auto &out = std::get<LeaveRecord>(passed[0].record);
    EXPECT_STREQ(out.model_id, "ZVSW0301");
    EXPECT_EQ(out.short_addr, 0x1a2b);
    EXPECT_EQ(out.endpoint, 0);
    EXPECT_TRUE(passed[0].listed_during_call) << "the callback still finds the device";
}

TEST_F(DeviceManagerTest, DevicesComeBackAfterARestart)
{
    // Three rows for two devices are written straight to the database, so only a load can list
    // them.
    LogicDevice first = Device(kSwitchIeee, 0x1a2b, "switch");
    ASSERT_EQ(kZDB_SaveDevice(&first), 0);
    LogicDevice later = Device(kSwitchIeee, 0x1a2b, "switch", 1, nullptr, R"({"2":{"PowerSwitch_2":0}})");
    later.endpoint    = 2;
    ASSERT_EQ(kZDB_SaveDevice(&later), 0);
    LogicDevice sensor = Device(kSensorIeee, 0x2b3c, "IASsensor", 3);
    ASSERT_EQ(kZDB_SaveDevice(&sensor), 0);

    // Reset empties the list but leaves the database, so the load rebuilds entries from the 3
    // rows.
    kZDM_Reset();
    ZdmLoadResult load = kZDM_LoadStoredDevices();
    EXPECT_EQ(load.result, 0);
    EXPECT_EQ(load.rows, 3);
    EXPECT_TRUE(kZDM_StoredDevicesLoaded());
    EXPECT_EQ(kZDM_Count(), 2) << "one entry per device";
    DeviceEntry e = Entry(kSwitchIeee);
    EXPECT_EQ(e.endpoint, 2) << "filled from the row read last";
    EXPECT_NE(cJSON_GetObjectItem(e.prop.get(), "2"), nullptr);
    EXPECT_EQ(Entry(kSensorIeee).device_type, 3);
    // The log counts rows and listed devices separately: 3 rows collapse to 2 entries.
    EXPECT_TRUE(log_.Contains("Z3GW device manager: 3 stored row(s), 2 device(s) listed\r\n"));
}

TEST_F(DeviceManagerTest, UnreadableDatabaseIsNeverNoDevices)
{
    std::string garbage = dir_.File("garbage.db");
    std::ofstream(garbage) << "this is not a database, just some text that is long enough to be a header.....";
    // The result of this init is not checked; the failure is expected to show at load time
    // instead.
    kZDB_Init(garbage.c_str(), 512);
    kZDM_Reset();
    ZdmLoadResult load = kZDM_LoadStoredDevices();
    // A failed load leaves the loaded flag false, so an unreadable database is never treated as
    // one with no devices.
    EXPECT_NE(load.result, 0);
    EXPECT_FALSE(kZDM_StoredDevicesLoaded());
    EXPECT_TRUE(log_.Contains("load logic devices err("));

    // A device the gateway cannot see in its list is not told to leave meanwhile.
    ServiceEventPayload report = AttrBatch{};
    EXPECT_EQ(kZDM_RepairApply(0x1a2b, kSwitchIeee, kZssEvent_AttrUpdate, report), 0);
    EXPECT_EQ(kZZcbDri_PendingCount(), 0);
    EXPECT_TRUE(log_.Contains("stored devices unread: kept"));

    // The table pass reads again once the database answers.
    ASSERT_EQ(kZDB_Init(db_path_.c_str(), 512), 0);
    LogicDevice d = Device(kSwitchIeee, 0x1a2b, "switch");
    ASSERT_EQ(kZDB_SaveDevice(&d), 0);
    // A table pass retries the load while the stored devices are still unread, and lists the
    // switch just saved.
    kZDM_TablePass();
    EXPECT_TRUE(kZDM_StoredDevicesLoaded());
    EXPECT_EQ(kZDM_FindByIeee(kSwitchIeee, nullptr), 0);

    kZDB_Deinit();
    kZDM_Reset();
    // After Deinit there is no database at all, and the load reports -904.
    EXPECT_EQ(kZDM_LoadStoredDevices().result, -904) << "no connection at all";
}

// ---- online and offline ----

TEST_F(DeviceManagerTest, SilentDevicesGoOfflineAndComeBack)
{
    // A static vector outlives each test, so it is cleared first.
    static std::vector<std::pair<uint64_t, int32_t>> pushes;
    pushes.clear();
    // Records each state push as an (ieee, opttype) pair and reports success.
    kZDM_SetStatePush([](uint64_t ieee, int32_t opttype) {
        pushes.emplace_back(ieee, opttype);
        return 0;
    });
    ASSERT_EQ(Join(Device(kSwitchIeee, 0x1a2b, "switch", 1)), 0);    // router
    ASSERT_EQ(Join(Device(kSensorIeee, 0x2b3c, "IASsensor", 3)), 0); // sleepy end device
    ASSERT_EQ(Join(Device(kSirenIeee, 0x3c4d, "siren", 1)), 0);      // never heard from
    // Starts the periodic table pass that kWorker_RunFor drives.
    ASSERT_EQ(kZDM_StartTasks(), 0);
    ASSERT_EQ(kZDM_Touch(0x1a2b), 0);
    ASSERT_EQ(kZDM_Touch(0x2b3c), 0);
    // Touching a short address with no entry fails with -900 and changes nothing.
    EXPECT_EQ(kZDM_Touch(0x7777), -900);

    log_.Clear();
    kWorker_RunFor(600 * 1000);
    // log_ was cleared just before the run, so the count covers only these 600 s.
    EXPECT_EQ(log_.Count("-- [003]["), 120) << "one table pass every 5 s";
    EXPECT_EQ(Entry(kSwitchIeee).status_flags & 1, 1) << "600 s of silence is not yet offline";
    // One more 5 s pass after 600 s of silence turns both touched devices offline.
    kWorker_RunFor(5000);
    EXPECT_EQ(Entry(kSwitchIeee).status_flags & 1, 0);
    EXPECT_EQ(Entry(kSensorIeee).status_flags & 1, 0);
    EXPECT_EQ(Entry(kSirenIeee).status_flags & 1, 1) << "never judged without a first message";
    ASSERT_EQ(pushes.size(), 1u) << "only the router tells multi-control";
    EXPECT_EQ(pushes[0], std::make_pair(kSwitchIeee, 3));

    // A new message followed by the next pass brings the router back online.
    ASSERT_EQ(kZDM_Touch(0x1a2b), 0);
    kWorker_RunFor(5000);
    EXPECT_EQ(Entry(kSwitchIeee).status_flags & 1, 1);
    ASSERT_EQ(pushes.size(), 2u);
    EXPECT_EQ(pushes[1], std::make_pair(kSwitchIeee, 2));
    // A table row shows the short address, IEEE, endpoint, product id, ptype, both versions and
    // finally S[01].
    EXPECT_TRUE(log_.Contains("[1A2B:00158D0000A1B2C3:01:0000]  10301 switch       1.2.3 0.1.0 S[01]"));
    // Stops the periodic work started above before the fixture tears down.
    ASSERT_EQ(kZDM_StopTasks(), 0);
}

// ---- events from unknown short addresses ----

TEST_F(DeviceManagerTest, RepairGivesTheShortAddressOrAskTheStrangerToLeave)
{
    ASSERT_EQ(Join(Device(kSwitchIeee, 0x1a2b, "switch")), 0);
    Take();

    // The device came back with a new short address: its scene recall is delivered.
    DeviceEventRecord recall;
    // 0x5e5e has no entry. The IEEE handed to RepairApply moves the switch's entry to this
    // address, and the held scene recall is then passed on as event 6 with its IEEE filled in.
    recall.short_addr           = 0x5e5e;
    recall.endpoint             = 3;
    ServiceEventPayload payload = recall;
    ASSERT_EQ(kZDM_RepairApply(0x5e5e, kSwitchIeee, kZssEvent_SceneCall, payload), 0);
    EXPECT_EQ(Entry(kSwitchIeee).short_addr, 0x5e5e);
    std::vector<Passed> passed = Take();
    ASSERT_EQ(passed.size(), 1u);
    EXPECT_EQ(passed[0].event, 6);
    EXPECT_EQ(std::get<DeviceEventRecord>(passed[0].record).ieee_addr, kSwitchIeee);
    EXPECT_EQ(std::get<DeviceEventRecord>(passed[0].record).endpoint, 3);

    // A device the gateway does not know at all is told to leave.
    ServiceEventPayload report = AttrBatch{};
    // The sensor's IEEE is not listed, so a leave request is queued on the driver and logged.
    EXPECT_EQ(kZDM_RepairApply(0x6f6f, kSensorIeee, kZssEvent_AttrUpdate, report), 0);
    EXPECT_TRUE(log_.Contains("this device(6f6f:00158D0000D4E5F6) is not exist! force to leave now!!\n"));
    EXPECT_EQ(kZZcbDri_PendingCount(), 1);

    // The coprocessor did not know it either: nothing happens, and the same address
    // is not looked up again for a while (the event task is not blocked again).
    ServiceEventPayload unknown = AttrBatch{};
    EXPECT_EQ(kZDM_RepairApply(0x7a7a, 0, kZssEvent_AttrUpdate, unknown), 0);
    AttrBatch batch{};
    batch.short_addr  = 0x7a7a;
    batch.entry_count = 1;
    log_.Clear();
    EXPECT_EQ(Event(kZssEvent_AttrUpdate, batch), 0);
    EXPECT_TRUE(log_.Contains("Get Logic-Device failed(-900)!!\r\n"));
    EXPECT_FALSE(log_.Contains("try to update Associated info"));
    EXPECT_EQ(kZZcbDri_PendingCount(), 1);
}

// A device in the joining list, or whose event 1 waits in the queue, is never taken for
// a stranger: its event is dropped and nobody is told to leave.
TEST_F(DeviceManagerTest, RepairNeverSendsAJoiningDeviceAway)
{
    // Each case places the sensor in one joining state, sends a scene recall from 0x6f6f, and
    // expects the event dropped with nothing sent.
    struct Case
    {
        const char *what;
        uint16_t    joining_short; // 0: no joining record
        bool        joined_queued;
        bool        looked_up;     // the event went through the IEEE lookup
    };
    const Case cases[] = {
        {"interviewed under the event's address", 0x6f6f, false, false},
        {"interviewed under another address", 0x1111, false, true},
        {"its event 1 waits behind this event", 0, true, true},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.what);
        // Service and driver state are reset per case, so joining records, queued joins and
        // pending requests from an earlier case cannot leak. The list stays empty throughout.
        kZSS_Reset();
        kZZcbDri_Reset();
        log_.Clear();
        if (c.joining_short != 0)
        {
            // A joining record ties the sensor's IEEE to the given short address.
            ASSERT_EQ(kZSS_JoiningAdd(c.joining_short, kSensorIeee, 0), 0);
        }
        if (c.joined_queued)
        {
            // The join is pushed but never ticked, so it waits in the queue behind the recall.
            ASSERT_EQ(Z3SS_PushEvent(kZssEvent_Joined, Device(kSensorIeee, 0x6f6f, "switch")), 0);
        }
        DeviceEventRecord recall;
        recall.short_addr           = 0x6f6f;
        recall.endpoint             = 3;
        ServiceEventPayload payload = recall;
        // Only the first case goes straight to the handler, because its joining record already
        // names 0x6f6f. The others arrive as if an IEEE lookup had resolved 0x6f6f to the sensor.
        if (c.looked_up)
            EXPECT_EQ(kZDM_RepairApply(0x6f6f, kSensorIeee, kZssEvent_SceneCall, payload), 0);
        else
            EXPECT_EQ(Event(kZssEvent_SceneCall, recall), 0);
        EXPECT_FALSE(log_.Contains("force to leave"));
        EXPECT_FALSE(log_.Contains("try to update Associated info")) << "no lookup blocks the event task";
        EXPECT_EQ(kZZcbDri_PendingCount(), 0) << "nothing sent";
        EXPECT_TRUE(log_.Contains("of joining dev(6f6f"));
    }
}

TEST_F(DeviceManagerTest, AnnounceAndAttributesOfListedDevices)
{
    ASSERT_EQ(Join(Device(kSwitchIeee, 0x1a2b, "lamp")), 0);
    // An announce from a listed IEEE moves its entry to the new short address. One from an
    // unlisted IEEE returns -900.
    EXPECT_EQ(Event(kZssEvent_Announce, AssociationRecord{kSwitchIeee, 0x2c2c}), 0);
    EXPECT_EQ(Entry(kSwitchIeee).short_addr, 0x2c2c);
    EXPECT_EQ(Event(kZssEvent_Announce, AssociationRecord{kSensorIeee, 0x3d3d}), -900);
    EXPECT_FALSE(log_.Contains("try to update Associated info")) << "announces are not repaired";

    AttrBatch batch{};
    batch.short_addr  = 0x2c2c;
    // Two entries in the batch each fail on their own, giving two log lines for one event.
    batch.entry_count = 2;
    EXPECT_EQ(Event(kZssEvent_AttrUpdate, batch), -908) << "no thing model for \"lamp\"";
    EXPECT_EQ(log_.Count("Attribute Update failed(-908)!!\r\n"), 2);
    // A leave record sent as an attribute update is the wrong kind and is rejected with -201.
    EXPECT_EQ(Event(kZssEvent_AttrUpdate, ServiceEventPayload(LeaveRecord{})), -201) << "wrong record kind";
}

// ---- alarms ----

TEST_F(DeviceManagerTest, WaterSensorZoneStatusBecomesAlarmsAndStartsSirens)
{
    // The sensor's endpoint 1 has zone type 42. The steps show bit 0 of its zone status becoming
    // alarm id 2 and WaterSensorState, and bit 2 becoming alarm id 7.
    ASSERT_EQ(Join(Device(kSensorIeee, 0x2b3c, "IASsensor", 3, R"({"1":{"zid":21,"zone_type":42}})")), 0);
    ASSERT_EQ(Join(Device(kSirenIeee, 0x3c4d, "siren", 1)), 0);
    ASSERT_EQ(kZDM_StartTasks(), 0);
    Take();

    struct Step
    {
        uint16_t             zone_status;
        std::vector<uint8_t> alarm_ids; // event 5 reports, each followed by a snapshot of endpoint 255
        int                  water;     // WaterSensorState afterwards
        bool                 siren;
    };
    // Each step is fed in order, and the expected reports depend on the state the previous steps
    // left.
    const Step steps[] = {
        {0x0001, {2, 7}, 1, true}, // alarm: reported and sirens started; tamper state first seen
        {0x0001, {2}, 1, true},    // still alarming: reported again
        {0x0000, {2}, 0, false},   // cleared: reported once
        {0x0000, {}, 0, false},    // unchanged: nothing
        {0x0004, {7}, 0, false},   // tamper only
    };
    for (const Step &s : steps)
    {
        log_.Clear();
        DeviceEventRecord alarm;
        alarm.short_addr   = 0x2b3c;
        alarm.endpoint     = 1;
        // The incoming alarm id 100 is replaced by the ids derived from the zone status, so the
        // reports carry 2 or 7, never 100.
        alarm.alarm_id     = 100;
        alarm.alarm_status = s.zone_status;
        Event(kZssEvent_Alarm, alarm);
        std::vector<Passed> passed = Take();
        // Each reported alarm id yields two callbacks, the event 5 report and an event 10
        // snapshot, so two ids mean 4 calls and none means 0.
        ASSERT_EQ(passed.size(), 2 * s.alarm_ids.size()) << "step " << (&s - steps);
        for (size_t i = 0; i < passed.size(); i += 2)
        {
            EXPECT_EQ(passed[i].event, 5);
            EXPECT_TRUE(passed[i].listed_during_call);
            const auto &r = std::get<DeviceEventRecord>(passed[i].record);
            EXPECT_EQ(r.alarm_id, s.alarm_ids[i / 2]) << s.zone_status;
            EXPECT_EQ(r.ieee_addr, kSensorIeee);
            if (r.alarm_id == 2)
            {
                // For id 2 the status is bit 0 alone: 0x0001 gives 1 and 0x0000 gives 0.
                EXPECT_EQ(r.alarm_status, s.zone_status & 1) << "water alarm";
            }
            EXPECT_EQ(passed[i + 1].event, 10);
            EXPECT_EQ(std::get<SnapshotRef>(passed[i + 1].record).endpoint, 255);
        }
        DeviceEntry  sensor = Entry(kSensorIeee);
        const cJSON *ep     = cJSON_GetObjectItem(sensor.prop.get(), "1");
        EXPECT_EQ(cJSON_GetObjectItem(ep, "WaterSensorState")->valueint, s.water);
        // The siren request runs on the deferred worker, after the list was released.
        EXPECT_FALSE(log_.Contains("siren(00158D0000112233) started"));
        // Draining the deferred worker is what runs the siren request. It only starts on the steps
        // whose water bit is set.
        kWorker_RunUntilIdle(100);
        EXPECT_EQ(log_.Contains("siren(00158D0000112233) started: level 3 for 180 s"), s.siren)
            << s.zone_status;
    }
    // The last step set bit 2, so the stored tamper state ends at 1.
    DeviceEntry  sensor = Entry(kSensorIeee);
        const cJSON *ep     = cJSON_GetObjectItem(sensor.prop.get(), "1");
    EXPECT_EQ(cJSON_GetObjectItem(ep, "DismantleState")->valueint, 1);

    // Alarm id 9 is not a zone status alarm. Its status 0x0102 is passed on unchanged in a single
    // callback, without a snapshot.
    DeviceEventRecord other;
    other.short_addr   = 0x2b3c;
    other.endpoint     = 1;
    other.alarm_id     = 9;
    other.alarm_status = 0x0102;
    EXPECT_EQ(Event(kZssEvent_Alarm, other), 0);
    std::vector<Passed> passed = Take();
    ASSERT_EQ(passed.size(), 1u) << "other alarms are passed on as they are";
    EXPECT_EQ(std::get<DeviceEventRecord>(passed[0].record).alarm_status, 0x0102);
    ASSERT_EQ(kZDM_StopTasks(), 0);
}

// PumpZoneStatus is called on a detached entry, so neither the list nor the database takes part.
TEST_F(DeviceManagerTest, ZoneStatusRowsByZoneType)
{
    struct Case
    {
        uint16_t    zone_type;
        uint16_t    status;
        int32_t     bit;
        int32_t     result;
        uint8_t     alarm_id;
        const char *property;
    };
    // With a zone type no row names (0x1234), bits 2, 3 and 6 still give a row, while bits 0, 4
    // and 9 give -201. Bit 1 gives SosState only for the two zone types listed with it.
    const Case cases[] = {
        {0x000D, 0x0001, 0, 0, 3, "MotionAlarmState"}, {0x000D, 0x0000, 0, -201, 0, nullptr},
        {0x0015, 0x0001, 0, 0, 4, "ContactState"},     {0x0028, 0x0001, 0, 0, 6, "SmokeSensorState"},
        {0x002B, 0x0001, 0, 0, 5, "GasSensorState"},   {0x0225, 0x0001, 0, 0, 11, "AlarmState"},
        {0x8301, 0x0001, 0, 0, 10, "AlarmState"},      {0x0115, 0x0002, 1, 0, 1, "SosState"},
        {0x002C, 0x0002, 1, 0, 1, "SosState"},         {0x0028, 0x0002, 1, -201, 0, nullptr},
        {0x1234, 0x0004, 2, 0, 7, "DismantleState"},   {0x1234, 0x0008, 3, 0, 0, "Battery"},
        {0x1234, 0x0000, 3, -201, 0, nullptr},         {0x1234, 0x0040, 6, 0, 8, "SensorState"},
        {0x1234, 0x03FF, 4, -201, 0, nullptr},         {0x1234, 0x03FF, 9, -201, 0, nullptr},
        {0x1234, 0x0001, 0, -201, 0, nullptr},
    };
    for (const Case &c : cases)
    {
        // Builds eps with the zone type in decimal under key "2", matching the record's endpoint
        // 2.
        std::string eps   = R"({"2":{"zid":1,"zone_type":)" + std::to_string(c.zone_type) + "}}";
        DeviceEntry entry;
        // Only the LogicDevice part of the entry is assigned; the entry's own fields keep their
        // defaults.
        static_cast<LogicDevice &>(entry) = Device(kSensorIeee, 0x2b3c, "IASsensor", 3, eps.c_str());
        DeviceEventRecord record;
        record.endpoint = 2;
        EXPECT_EQ(kZDM_PumpZoneStatus(entry, c.status, record, c.bit), c.result) << c.zone_type << "/" << c.bit;
        if (c.result == 0)
        {
            EXPECT_EQ(record.alarm_id, c.alarm_id) << c.zone_type;
            const cJSON *ep = cJSON_GetObjectItem(entry.prop.get(), "2");
            // The property named by the row appears under prop["2"], the record's endpoint.
            EXPECT_NE(cJSON_GetObjectItem(ep, c.property), nullptr) << c.property;
        }
    }
    DeviceEntry bare;
    static_cast<LogicDevice &>(bare) = Device(kSensorIeee, 0x2b3c, "IASsensor", 3);
    DeviceEventRecord record;
    record.endpoint = 5;
    // With no zone type stored for endpoint 5, zone type 0 is used and bit 0 gives -201.
    EXPECT_EQ(kZDM_PumpZoneStatus(bare, 0x0001, record, 0), -201) << "no zone type: 0";
    EXPECT_NE(cJSON_GetObjectItem(bare.eps.get(), "5"), nullptr) << "the missing key gets an empty object";
}

TEST_F(DeviceManagerTest, OfflineDropsTheEndpointAndSavesEmptiedObjects)
{
    ASSERT_EQ(Join(Device(kSwitchIeee, 0x1a2b, "switch", 1, nullptr,
                          R"({"1":{"PowerSwitch_1":1},"2":{"PowerSwitch_2":0}})")),
              0);
    Take();
    OfflineRecord offline;
    offline.endpoint  = 2;
    offline.ieee_addr = kSwitchIeee;
    ASSERT_EQ(Event(kZssEvent_Offline, offline), 0);
    JsonText prop(cJSON_PrintUnformatted(Entry(kSwitchIeee).prop.get()));
    EXPECT_STREQ(prop.get(), R"({"1":{"PowerSwitch_1":1}})");
    LogicDevice stored;
    ASSERT_EQ(kZDB_LoadDeviceAt(0, &stored), 0);
    JsonText saved(cJSON_PrintUnformatted(stored.prop.get()));
    EXPECT_STREQ(saved.get(), R"({"1":{}})");
    std::vector<Passed> passed = Take();
    ASSERT_EQ(passed.size(), 1u);
    EXPECT_EQ(passed[0].event, 9);

    // The sensor has no entry, yet its offline event is still passed on.
    offline.ieee_addr = kSensorIeee;
    ASSERT_EQ(Event(kZssEvent_Offline, offline), 0);
    EXPECT_EQ(Take().size(), 1u) << "an unlisted device's event is still passed on";
}

TEST_F(DeviceManagerTest, SnapshotsAndForwardedEvents)
{
    ASSERT_EQ(Join(Device(kSwitchIeee, 0x1a2b, "switch")), 0);
    Take();
    // A snapshot by short address succeeds only for a listed device and is passed on as event 10;
    // an unknown address gives -900 and nothing.
    EXPECT_EQ(kZDM_SnapshotByShort(0x1a2b, 255), 0);
    EXPECT_EQ(kZDM_SnapshotByShort(0x9999, 255), -900);
    OfflineRecord online;
    online.endpoint  = 1;
    online.ieee_addr = kSwitchIeee;
    EXPECT_EQ(kZDM_ForwardEvent(kZssEvent_Online, online), 0);
    // The callbacks arrive in call order: the snapshot (10), the forwarded online record (8), and
    // the location event (7), which carries no record and is also logged by its handler's name.
    EXPECT_EQ(Event(kZssEvent_Location, std::monostate{}), 0);
    std::vector<Passed> passed = Take();
    ASSERT_EQ(passed.size(), 3u);
    EXPECT_EQ(passed[0].event, 10);
    EXPECT_EQ(std::get<SnapshotRef>(passed[0].record).ieee_addr, kSwitchIeee);
    EXPECT_EQ(passed[1].event, 8);
    EXPECT_EQ(passed[2].event, 7);
    EXPECT_TRUE(log_.Contains("kZDM_LocationEventHandler\r\n"));
}

} // namespace
