// The thing methods and alarm events that name the envelope's topics and methods.
//
// Each table row gives a topic ("/thing/topo/add"), a method ("thing.topo.add") and the
// topic of its reply ("/thing/topo/add_reply"). Lookups of an id or alarm type that is
// not in its table answer "unknow", the text the peers know for it.
#pragma once

#include <cstdint>

enum ThingMethodId : int32_t
{
    kThingTopoAdd            = 1,
    kThingTopoDelete         = 2,
    kThingTopoChange         = 3,
    kThingStatusOnline       = 10,
    kThingStatusOffline      = 11,
    kThingPropertySet        = 20,
    kThingPropertyGet        = 21,
    kThingAddScene           = 22,
    kThingUpdateScene        = 23,
    kThingDeleteScene        = 24,
    kThingExecuteScene       = 25,
    kThingCloudStatus        = 26,
    kThingPropertyPost       = 30,
    kThingAlarmPost          = 31,
    kThingSceneRecallPost    = 32,
};

constexpr const char *kThingUnknown = "unknow";

const char *kZ3CCUS_MethodTopic(int32_t id);
const char *kZ3CCUS_MethodName(int32_t id);
const char *kZ3CCUS_MethodReplyTopic(int32_t id);

// Alarm types 0..11 and 100 (the generic alarm).
const char *kZ3CCUS_AlarmTopic(int32_t type);
const char *kZ3CCUS_AlarmMethod(int32_t type);
const char *kZ3CCUS_AlarmReplyTopic(int32_t type);
