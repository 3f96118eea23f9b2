// The simulated coprocessor's configuration: see SimConfig.hpp.
#include "SimConfig.hpp"

#include <fstream>
#include <memory>
#include <sstream>

#include <cjson/cJSON.h>

#include "SimCoordinator.hpp"

namespace zcbsim {

namespace {

struct JsonDeleter
{
    void operator()(cJSON *json) const { cJSON_Delete(json); }
};
using JsonPtr = std::unique_ptr<cJSON, JsonDeleter>;

} // namespace

int32_t ParseConfig(std::string_view json_text, SimConfig &out)
{
    std::string text(json_text); // cJSON needs a terminated copy
    JsonPtr     root(cJSON_Parse(text.c_str()));
    if (!root || !cJSON_IsObject(root.get()))
        return -302;
    SimConfig config = out;
    if (!ReadCoordinator(cJSON_GetObjectItem(root.get(), "coordinator"), config))
        return -302;
    const cJSON *devices = cJSON_GetObjectItem(root.get(), "devices");
    if (devices != nullptr)
    {
        if (!cJSON_IsArray(devices))
            return -302;
        config.devices.clear();
        const cJSON *item = nullptr;
        cJSON_ArrayForEach(item, devices)
        {
            SimDevice device;
            if (!ReadDevice(item, device))
                return -302;
            config.devices.push_back(std::move(device));
        }
    }
    out = std::move(config);
    return 0;
}

int32_t LoadConfigFile(const std::string &path, SimConfig &out)
{
    std::ifstream in(path);
    if (!in)
        return -101;
    std::stringstream text;
    text << in.rdbuf();
    return ParseConfig(text.str(), out);
}

} // namespace zcbsim
