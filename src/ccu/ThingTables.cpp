// Thing method and alarm event tables: see ThingTables.hpp.
#include "ccu/ThingTables.hpp"

#include <cstddef>

namespace {

// Each row pairs an id with three texts: the topic a message travels on, its method name and its
// reply topic. All three are string literals, so every pointer a lookup returns stays valid for
// the life of the program.
struct ThingRow
{
    int32_t     id;
    const char *topic;
    const char *method;
    const char *reply_topic;
};

// Ids follow ThingMethodId and leave gaps (4..9, 12..19, 27..29). Looking up an id in a gap finds
// no row.
constexpr ThingRow kMethods[] = {
    {kThingTopoAdd, "/thing/topo/add", "thing.topo.add", "/thing/topo/add_reply"},
    {kThingTopoDelete, "/thing/topo/delete", "thing.topo.delete", "/thing/topo/delete_reply"},
    {kThingTopoChange, "/thing/topo/change", "thing.topo.change", "/thing/topo/change_reply"},
    {kThingStatusOnline, "/thing/status/online", "thing.status.online", "/thing/status/online_reply"},
    {kThingStatusOffline, "/thing/status/offline", "thing.status.offline", "/thing/status/offline_reply"},
    {kThingPropertySet, "/thing/service/property/set", "thing.service.property.set",
     "/thing/service/property/set_reply"},
    {kThingPropertyGet, "/thing/service/property/get", "thing.service.property.get",
     "/thing/service/property/get_reply"},
    {kThingAddScene, "/thing/service/addScene", "thing.service.addScene", "/thing/service/addScene_reply"},
    {kThingUpdateScene, "/thing/service/updateScene", "thing.service.updateScene",
     "/thing/service/updateScene_reply"},
    {kThingDeleteScene, "/thing/service/deleteScene", "thing.service.deleteScene",
     "/thing/service/deleteScene_reply"},
    {kThingExecuteScene, "/thing/service/executeScene", "thing.service.executeScene",
     "/thing/service/executeScene_reply"},
    {kThingCloudStatus, "/thing/service/cloudStatus", "thing.service.cloudStatus",
     "/thing/service/cloudStatus_reply"},
    {kThingPropertyPost, "/thing/event/property/post", "thing.event.property.post",
     "/thing/event/property/post_reply"},
    {kThingAlarmPost, "/thing/event/alarm/post", "thing.event.alarm.post", "/thing/event/alarm/post_reply"},
    {kThingSceneRecallPost, "/thing/event/SceneRecall/post", "thing.event.SceneRecall.post",
     "/thing/event/SceneRecall/post_reply"},
};

// Alarm types run 0..11, then 100. The row for 100 carries the same three texts as the
// kThingAlarmPost row of kMethods.
constexpr ThingRow kAlarms[] = {
    {0, "/thing/event/BatteryAlarm/post", "thing.event.BatteryAlarm.post", "/thing/event/BatteryAlarm/post_reply"},
    {1, "/thing/event/sosAlarm/post", "thing.event.sosAlarm.post", "/thing/event/sosAlarm/post_reply"},
    {2, "/thing/event/waterAlarm/post", "thing.event.waterAlarm.post", "/thing/event/waterAlarm/post_reply"},
    {3, "/thing/event/motionAlarm/post", "thing.event.motionAlarm.post", "/thing/event/motionAlarm/post_reply"},
    {4, "/thing/event/contactAlarm/post", "thing.event.contactAlarm.post", "/thing/event/contactAlarm/post_reply"},
    {5, "/thing/event/gasAlarm/post", "thing.event.gasAlarm.post", "/thing/event/gasAlarm/post_reply"},
    {6, "/thing/event/smokeAlarm/post", "thing.event.smokeAlarm.post", "/thing/event/smokeAlarm/post_reply"},
    {7, "/thing/event/TamperAlarm/post", "thing.event.TamperAlarm.post", "/thing/event/TamperAlarm/post_reply"},
    {8, "/thing/event/sensorAlarm/post", "thing.event.sensorAlarm.post", "/thing/event/sensorAlarm/post_reply"},
    {9, "/thing/event/OverloadAlarm/post", "thing.event.OverloadAlarm.post",
     "/thing/event/OverloadAlarm/post_reply"},
    {10, "/thing/event/commonAlarm/post", "thing.event.commonAlarm.post", "/thing/event/commonAlarm/post_reply"},
    {11, "/thing/event/sirenAlarm/post", "thing.event.sirenAlarm.post", "/thing/event/sirenAlarm/post_reply"},
    {100, "/thing/event/alarm/post", "thing.event.alarm.post", "/thing/event/alarm/post_reply"},
};

// The table is taken by array reference, so its size N is known to the range loop. The lookup is a
// linear scan that answers the first row whose id matches, or nullptr. Neither table has more than
// fifteen rows.
template <size_t N> const ThingRow *Find(const ThingRow (&table)[N], int32_t id)
{
    for (const ThingRow &row : table)
    {
        if (row.id == id)
            return &row;
    }
    return nullptr;
}

template <size_t N> const char *Topic(const ThingRow (&table)[N], int32_t id)
{
    const ThingRow *row = Find(table, id);
    // A miss answers kThingUnknown instead of nullptr, so callers can format the result without a
    // check. Example: kZ3CCUS_MethodTopic(4) gives "unknow".
    return row != nullptr ? row->topic : kThingUnknown;
}

template <size_t N> const char *Method(const ThingRow (&table)[N], int32_t id)
{
    const ThingRow *row = Find(table, id);
    // A miss answers kThingUnknown here too, as in Topic.
    return row != nullptr ? row->method : kThingUnknown;
}

template <size_t N> const char *ReplyTopic(const ThingRow (&table)[N], int32_t id)
{
    const ThingRow *row = Find(table, id);
    // A miss answers kThingUnknown here too, so a reply to an unknown id goes to the topic
    // "unknow".
    return row != nullptr ? row->reply_topic : kThingUnknown;
}

} // namespace

// Example: kZ3CCUS_MethodTopic(kThingPropertySet) walks six rows and answers
// "/thing/service/property/set".
const char *kZ3CCUS_MethodTopic(int32_t id) { return Topic(kMethods, id); }
const char *kZ3CCUS_MethodName(int32_t id) { return Method(kMethods, id); }
// Example: kZ3CCUS_MethodReplyTopic(kThingTopoChange) answers "/thing/topo/change_reply".
const char *kZ3CCUS_MethodReplyTopic(int32_t id) { return ReplyTopic(kMethods, id); }

// Example: kZ3CCUS_AlarmTopic(5) gives "/thing/event/gasAlarm/post", while types 12 and 99 are in
// no row and give "unknow".
const char *kZ3CCUS_AlarmTopic(int32_t type) { return Topic(kAlarms, type); }
const char *kZ3CCUS_AlarmMethod(int32_t type) { return Method(kAlarms, type); }
const char *kZ3CCUS_AlarmReplyTopic(int32_t type) { return ReplyTopic(kAlarms, type); }
