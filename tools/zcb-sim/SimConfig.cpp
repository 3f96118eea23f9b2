// The simulated coprocessor's configuration: see SimConfig.hpp.
#include "SimConfig.hpp"

#include <fstream>
#include <memory>
#include <sstream>

#include <cjson/cJSON.h>

#include "SimCoordinator.hpp"

namespace zcbsim {

namespace {

// Lets a unique_ptr free a parsed cJSON tree, so every early return in ParseConfig releases the
// document.
struct JsonDeleter
{
    void operator()(cJSON *json) const { cJSON_Delete(json); }
};
using JsonPtr = std::unique_ptr<cJSON, JsonDeleter>;

} // namespace

// A changed profile in `config.profiles` takes precedence over the family's own constructor;
// ParseConfig stores those profiles with both addresses zeroed.
bool MakeDevice(const SimConfig &config, std::string_view product_type, SimDevice &out)
{
    if (auto it = config.profiles.find(product_type); it != config.profiles.end())
    {
        out = it->second;
        return true;
    }
    // An unknown product type returns false and leaves `out` untouched.
    const SimFamily *family = FindFamily(product_type);
    if (family == nullptr)
        return false;
    SimDevice device;
    family->make(device);
    out = std::move(device);
    return true;
}

namespace {

// The product type of a device object ("generic" when it names none).
bool ProductTypeOf(const cJSON *object, std::string &out)
{
    // A missing member means "generic"; a member present but not a string is rejected, which
    // ParseConfig turns into -302.
    const cJSON *type = cJSON_GetObjectItem(object, "product_type");
    if (type == nullptr)
    {
        out = "generic";
        return true;
    }
    if (!cJSON_IsString(type) || type->valuestring == nullptr)
        return false;
    out = type->valuestring;
    return true;
}

} // namespace

// The work is done on a copy of `out`, which is assigned back only at the end, so any -302 leaves
// the caller's configuration unchanged and members left out of the text keep their old values.
int32_t ParseConfig(std::string_view json_text, SimConfig &out)
{
    std::string text(json_text); // cJSON needs a terminated copy
    JsonPtr     root(cJSON_Parse(text.c_str()));
    if (!root || !cJSON_IsObject(root.get()))
        return -302;
    SimConfig config = out;
    if (!ReadCoordinator(cJSON_GetObjectItem(root.get(), "coordinator"), config))
        return -302;
    const cJSON *families = cJSON_GetObjectItem(root.get(), "families");
    if (families != nullptr)
    {
        if (!cJSON_IsObject(families))
            return -302;
        const cJSON *item = nullptr;
        // Each member's key is a product type. MakeDevice starts from a profile already changed in
        // `config` (earlier text or an earlier call), else from the family's own, and ReadDevice
        // applies the member on top; "families" is read before "devices" so devices start from
        // these changed profiles.
        cJSON_ArrayForEach(item, families)
        {
            SimDevice profile;
            if (!MakeDevice(config, item->string, profile) || !ReadDevice(item, profile))
                return -302;
            profile.ieee       = 0; // a profile's addresses are drawn at each join
            profile.short_addr = 0;
            config.profiles[item->string] = std::move(profile);
        }
    }
    const cJSON *devices = cJSON_GetObjectItem(root.get(), "devices");
    if (devices != nullptr)
    {
        if (!cJSON_IsArray(devices))
            return -302;
        // A "devices" array replaces the earlier list as a whole; an absent member keeps it.
        config.devices.clear();
        const cJSON *item = nullptr;
        cJSON_ArrayForEach(item, devices)
        {
            std::string type;
            SimDevice   device;
            if (!ProductTypeOf(item, type) || !MakeDevice(config, type, device) || !ReadDevice(item, device))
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
