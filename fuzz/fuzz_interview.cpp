// libFuzzer target: the interview answers of joining devices. The first input byte
// picks the handler or parser, the rest is the payload (or the attribute bytes) as a
// device or the coprocessor might send it. Beyond the sanitizers' own checks, a
// refused answer must leave the record as it was, an accepted one must keep every
// field within its limits.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string_view>

#include "runtime/Log.hpp"
#include "zigbee/Attributes.hpp"
#include "zigbee/Joining.hpp"
#include "zigbee/StandardSupport.hpp"

namespace {

constexpr uint16_t kShort = 0x1234;

void Require(bool holds)
{
    if (!holds)
        abort();
}

// A window open and one record in the list, the same before every input.
void Prepare()
{
    static bool once = false;
    if (!once)
    {
        kLogSetThreshold(12);
        kZSS_SetDeviceDefPath("/nonexistent/zv_device_def.json");
        kZSS_PermitJoining(120);
        once = true;
    }
    kZSS_JoiningClear();
    Require(kZSS_JoiningAdd(kShort, 0x00158D0000A1B2C3ULL, 0) == 0);
    while (kZSS_EventTetrieveTick() == 1)
    {
    }
}

} // namespace

int RunInterviewInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    Prepare();
    const uint8_t                  kind = data[0];
    const std::span<const uint8_t> bytes(data + 1, size - 1);
    const std::string_view         payload(reinterpret_cast<const char *>(data + 1), size - 1);

    JoiningDevice before;
    Require(kZSS_JoiningFindByShort(kShort, &before) == 0);
    int32_t result = 0;
    switch (kind % 11)
    {
    case 0:
        result = kZSS_HandleJoinedNotify(payload);
        break;
    case 1:
        result = kZSS_HandleDevAnnounceNotify(payload);
        break;
    case 2:
        result = kZSS_HandleLeavedNotify(payload);
        break;
    case 3:
        result = kZSS_HandleActiveEpsAck(payload);
        break;
    case 4:
        result = kZSS_HandleSimpleDespAck(payload);
        break;
    case 5:
        result = kZSS_HandleNodeDespAck(payload);
        break;
    case 6:
        result = kZSS_HandleMatchDespAck(payload);
        break;
    case 7:
        result = kZSS_HandleReadAttrAck(payload);
        break;
    case 8:
        result = kZSS_HandleAttrReport(payload);
        break;
    case 9:
    {
        ZssModelIdentity identity;
        if (kZSS_ParseModelIdentifier(bytes, identity) == 0)
            Require(strnlen(identity.model_id, sizeof identity.model_id) < sizeof identity.model_id);
        else
            Require(identity.model_id[0] == '\0' || strnlen(identity.model_id, 32) < 32);
        return 0;
    }
    default:
    {
        ZssPrivateIdentity identity;
        if (kZSS_ParsePrivateIdentity(bytes, identity) == 0 && identity.opcode == 0x000B)
            Require(identity.soft_ver <= 0xFFF && identity.hard_ver <= 0xFFF);
        return 0;
    }
    }

    JoiningDevice after;
    if (kZSS_JoiningFindByShort(kShort, &after) == 0)
    {
        Require(after.endpoint != 0xF2);
        Require(strnlen(after.model_id, sizeof after.model_id) < sizeof after.model_id);
        Require(strnlen(after.strPtype, sizeof after.strPtype) < sizeof after.strPtype);
        if (result != 0 && kind % 11 >= 3 && kind % 11 <= 5)
        {
            // A refused descriptor answer changes nothing.
            Require(after.endpoint == before.endpoint && after.profile_id == before.profile_id);
            Require(memcmp(after.server_clusters, before.server_clusters, sizeof after.server_clusters) == 0);
            Require(after.device_type == before.device_type && after.mfg_code == before.mfg_code);
        }
    }
    Require(kZSS_JoiningCount() <= 2);
    return 0;
}

#ifndef Z3_FUZZ_REPLAY
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) { return RunInterviewInput(data, size); }
#endif
