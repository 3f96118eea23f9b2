// libFuzzer target: the device definition file and the product lookup. The input is
// the file's text; every product code it names (and a few fixed ones) is looked up.
// A lookup that fails leaves the record untouched; one that succeeds fills it within
// its fields, with a device type of 1..4 and an endpoint object of {zid, zone_type}.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <cjson/cJSON.h>

#include "runtime/Json.hpp"
#include "runtime/Log.hpp"
#include "zigbee/Joining.hpp"

namespace {

void Require(bool holds)
{
    if (!holds)
        abort();
}

void CheckLookup(const cJSON *devices, const char *model)
{
    JoiningDevice record = kZSS_NewJoiningDevice(0x1234, 0x00158D0000A1B2C3ULL, 1);
    snprintf(record.model_id, sizeof record.model_id, "%s", model);
    int32_t result = kZSS_ProductLookup(devices, record);
    Require(strnlen(record.strPtype, sizeof record.strPtype) < sizeof record.strPtype);
    if (result != 0)
    {
        Require(record.product_id == 0xFFFFFFFF && record.device_type == 0xFF && record.strPtype[0] == '\0');
        Require(cJSON_IsObject(record.eps.get()) && record.eps->child == nullptr);
        return;
    }
    Require(record.device_type >= 1 && record.device_type <= 4);
    Require(cJSON_IsObject(record.eps.get()));
    for (const cJSON *ep = record.eps->child; ep != nullptr; ep = ep->next)
    {
        Require(ep->string != nullptr && strtol(ep->string, nullptr, 10) <= 255);
        Require(cJSON_IsNumber(cJSON_GetObjectItem(ep, "zid")) && cJSON_IsNumber(cJSON_GetObjectItem(ep, "zone_type")));
    }
}

} // namespace

int RunDeviceDefInput(const uint8_t *data, size_t size)
{
    static bool once = false;
    if (!once)
    {
        kLogSetThreshold(12);
        once = true;
    }
    std::string text(reinterpret_cast<const char *>(data), size); // cJSON needs the NUL
    JsonPtr     root(cJSON_Parse(text.c_str()));
    if (!root)
        return 0;
    const cJSON             *devices = cJSON_GetObjectItem(root.get(), "devices");
    std::vector<std::string> models  = {"ZVSW0301", "", std::string(31, 'A')};
    if (cJSON_IsArray(devices))
    {
        for (const cJSON *product = devices->child; product != nullptr && models.size() < 16; product = product->next)
        {
            const cJSON *pid = cJSON_GetObjectItem(product, "pid");
            if (cJSON_IsString(pid) && pid->valuestring != nullptr)
                models.emplace_back(pid->valuestring);
        }
    }
    for (const std::string &model : models)
        CheckLookup(devices, model.c_str());
    return 0;
}

#ifndef Z3_FUZZ_REPLAY
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) { return RunDeviceDefInput(data, size); }
#endif
