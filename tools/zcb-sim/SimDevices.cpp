// Simulated devices by family: see SimDevices.hpp.
#include "SimDevices.hpp"

#include <memory>

namespace zcbsim {

namespace {

struct JsonFree
{
    void operator()(char *text) const { cJSON_free(text); }
};

bool ReadClusters(const cJSON *array, std::vector<uint16_t> &out)
{
    if (array == nullptr)
        return true;
    if (!cJSON_IsArray(array))
        return false;
    const cJSON *item = nullptr;
    cJSON_ArrayForEach(item, array)
    {
        uint64_t value = 0;
        if (item == nullptr || !ReadHexMember(item, value) || value > 0xFFFF)
            return false;
        out.push_back(static_cast<uint16_t>(value));
    }
    return true;
}

bool ReadEndpoint(const cJSON *json, SimEndpoint &out)
{
    int64_t  id      = out.id;
    uint64_t profile = out.profile, device_id = out.device_id;
    if (!cJSON_IsObject(json) || !ReadIntMember(cJSON_GetObjectItem(json, "id"), id) ||
        !ReadHexMember(cJSON_GetObjectItem(json, "profile"), profile) ||
        !ReadHexMember(cJSON_GetObjectItem(json, "device_id"), device_id) ||
        !ReadClusters(cJSON_GetObjectItem(json, "in_clusters"), out.in_clusters) ||
        !ReadClusters(cJSON_GetObjectItem(json, "out_clusters"), out.out_clusters))
        return false;
    out.id        = static_cast<uint8_t>(id);
    out.profile   = static_cast<uint16_t>(profile);
    out.device_id = static_cast<uint16_t>(device_id);
    return true;
}

bool ReadAttribute(const cJSON *json, uint8_t ep, SimAttribute &out)
{
    uint64_t cluster = 0, attribute = 0, type = 0;
    if (!cJSON_IsObject(json) || !ReadHexMember(cJSON_GetObjectItem(json, "cluster"), cluster) ||
        !ReadHexMember(cJSON_GetObjectItem(json, "attribute"), attribute) ||
        !ReadHexMember(cJSON_GetObjectItem(json, "type"), type))
        return false;
    out.ep        = ep;
    out.cluster   = static_cast<uint16_t>(cluster);
    out.attribute = static_cast<uint16_t>(attribute);
    out.type      = static_cast<uint8_t>(type);
    const cJSON *value = cJSON_GetObjectItem(json, "value");
    if (value == nullptr)
        return true;
    if (!cJSON_IsString(value) || value->valuestring == nullptr)
        return false;
    std::string_view text(value->valuestring);
    if (text.size() % 2 != 0)
        return false;
    if (text.find_first_not_of("0123456789abcdefABCDEF") != std::string_view::npos)
        return false;
    for (size_t i = 0; i < text.size(); i += 2)
        out.value.push_back(static_cast<uint8_t>(std::stoul(std::string(text.substr(i, 2)), nullptr, 16)));
    return true;
}

// The generic family: the "attributes" of every endpoint.
bool ReadGenericState(const cJSON *device, SimFamilyState &state)
{
    GenericState generic;
    const cJSON *endpoints = cJSON_GetObjectItem(device, "endpoints");
    const cJSON *endpoint  = nullptr;
    cJSON_ArrayForEach(endpoint, endpoints)
    {
        int64_t id = 1;
        if (!ReadIntMember(cJSON_GetObjectItem(endpoint, "id"), id))
            return false;
        const cJSON *attributes = cJSON_GetObjectItem(endpoint, "attributes");
        if (attributes == nullptr)
            continue;
        if (!cJSON_IsArray(attributes))
            return false;
        const cJSON *item = nullptr;
        cJSON_ArrayForEach(item, attributes)
        {
            SimAttribute attribute;
            if (!ReadAttribute(item, static_cast<uint8_t>(id), attribute))
                return false;
            generic.attributes.push_back(std::move(attribute));
        }
    }
    state = std::move(generic);
    return true;
}

constexpr SimFamily kFamilies[] = {
    {"generic", ReadGenericState},
};

} // namespace

bool ReadHexMember(const cJSON *item, uint64_t &out)
{
    if (item == nullptr)
        return true;
    if (cJSON_IsString(item) && item->valuestring != nullptr)
    {
        std::string_view text(item->valuestring);
        if (text.empty() || text.size() > 16 ||
            text.find_first_not_of("0123456789abcdefABCDEF") != std::string_view::npos)
            return false;
        out = std::stoull(std::string(text), nullptr, 16);
        return true;
    }
    if (cJSON_IsNumber(item) && item->valuedouble >= 0)
    {
        out = static_cast<uint64_t>(item->valuedouble);
        return true;
    }
    return false;
}

bool ReadIntMember(const cJSON *item, int64_t &out)
{
    if (item == nullptr)
        return true;
    if (!cJSON_IsNumber(item))
        return false;
    out = static_cast<int64_t>(item->valuedouble);
    return true;
}

const SimFamily *FindFamily(std::string_view product_type)
{
    for (const SimFamily &family : kFamilies)
    {
        if (family.product_type == product_type)
            return &family;
    }
    return nullptr;
}

bool ReadDevice(const cJSON *json, SimDevice &out)
{
    uint64_t ieee = 0, short_addr = 0;
    if (!cJSON_IsObject(json) || !ReadHexMember(cJSON_GetObjectItem(json, "ieee"), ieee) ||
        !ReadHexMember(cJSON_GetObjectItem(json, "short_addr"), short_addr) || short_addr > 0xFFFF)
        return false;
    out.ieee       = ieee;
    out.short_addr = static_cast<uint16_t>(short_addr);
    const cJSON *type = cJSON_GetObjectItem(json, "product_type");
    if (type != nullptr)
    {
        if (!cJSON_IsString(type) || type->valuestring == nullptr)
            return false;
        out.product_type = type->valuestring;
    }
    const SimFamily *family = FindFamily(out.product_type);
    if (family == nullptr)
        return false;
    const cJSON *endpoints = cJSON_GetObjectItem(json, "endpoints");
    if (endpoints != nullptr)
    {
        if (!cJSON_IsArray(endpoints))
            return false;
        const cJSON *item = nullptr;
        cJSON_ArrayForEach(item, endpoints)
        {
            SimEndpoint endpoint;
            if (!ReadEndpoint(item, endpoint))
                return false;
            out.endpoints.push_back(std::move(endpoint));
        }
    }
    if (!family->read_state(json, out.state))
        return false;
    std::unique_ptr<char, JsonFree> text(cJSON_PrintUnformatted(json));
    if (text)
        out.json = text.get();
    return true;
}

} // namespace zcbsim
