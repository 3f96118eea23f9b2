// Private-cluster helpers of the models: see ThingModelPrivate.hpp.
#include "thingmodels/ThingModelPrivate.hpp"

#include "runtime/Log.hpp"
#include "thingmodels/ThingModelHooks.hpp"
#include "runtime/Result.hpp"
#include "zigbee/Attributes.hpp"
#include "zigbee/PrivateCluster.hpp"

int32_t kTM_NoDisturbSet(TmCall &call, uint8_t /*endpoint*/, double value)
{
    return kZSS_OodSetFlag(call.device->short_addr, value != 0 ? 1 : 0, kTmSetWaitMs, true, nullptr, call.pending);
}

int32_t kTM_NoDisturbGet(TmCall &call, uint8_t endpoint, const char *identifier, cJSON *replyData)
{
    uint8_t data[2 + kOodDataSize];
    size_t  got = 0;
    int32_t ret = kZSS_OodGet(call.device->short_addr, data, sizeof data, &got, kTmReadWaitMs);
    if (ret != 0)
        return ret;
    const size_t count = got >= 2 ? static_cast<size_t>(data[0] << 8 | data[1]) : 0;
    if (count == 0 || 2 + count > got)
    {
        Z3LOG(9, "status of %04x counts %zu bytes, %zu came!!\r\n", call.device->short_addr, count,
              got >= 2 ? got - 2 : 0);
        return -909;
    }
    const uint8_t mode = data[2 + count - 1];
    if (mode > 1)
    {
        Z3LOG(8, "status of %04x carries no no-disturb mode(%u)\r\n", call.device->short_addr, mode);
        return -909;
    }
    AttrBatch batch = kZSS_NewBatch(call.device->short_addr);
    kZ3IgnoreResult(kZSS_AttrAppendValue(batch, endpoint, kPrivateCluster, kPrivateAttrNoDisturb, kZclUint8, mode));
    kZ3IgnoreResult(kTM_FeedAttributes(batch));
    cJSON_AddNumberToObject(replyData, identifier, mode);
    return 0;
}

int32_t kTM_NoDisturbGetEp1(TmCall &call, uint8_t, const char *identifier, cJSON *replyData)
{
    return kTM_NoDisturbGet(call, 1, identifier, replyData);
}

bool kTM_OodByte(const OodMessage &message, size_t i, uint8_t &out)
{
    const std::span<const uint8_t> data = kTM_OodData(message);
    if (i >= data.size())
        return false;
    out = data[i];
    return true;
}

int32_t kTM_OodRefresh(const LogicDevice *device)
{
    return kTM_RefreshSnapshot(device->ieee_addr, 255);
}

int32_t kTM_OodStatusDone(const LogicDevice *device, AttrBatch *batch)
{
    int32_t ret = kTM_FeedAttributes(*batch);
    kZ3IgnoreResult(kTM_RefreshSnapshot(device->ieee_addr, 255)); // always 0
    return ret;
}
