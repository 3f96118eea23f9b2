// Simulated devices: see SimDevices.hpp. The family registry and the configuration
// readers of a device object; the families themselves are in families/.
#include "SimDevices.hpp"

#include <algorithm>
#include <memory>

namespace zcbsim {

namespace {

// Reads a device's configuration object into a SimDevice and keeps the registry of device
// families. Small readers handle each kind of member: hex numbers, integers, booleans, cluster
// lists, attributes and endpoints. ReadDevice fills a copy of `out` and assigns it only after
// every member has read, so a malformed object leaves the caller's device as it was. Families
// register into one ordered list that FindFamily and Families read. JsonFree hands the text from
// cJSON_PrintUnformatted back to cJSON_free when the unique_ptr holding it goes away.
struct JsonFree
{
    void operator()(char *text) const { cJSON_free(text); }
};

// A missing list is accepted and appends nothing. Each element must be a hex value no greater than
// 0xFFFF. Elements read before a bad one stay appended.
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
        if (!ReadHexMember(item, 0xFFFF, value))
            return false;
        out.push_back(static_cast<uint16_t>(value));
    }
    return true;
}

// Reads pairs of digits, most significant first: "0A1B" gives 0x0A, 0x1B. An empty text appends
// nothing and succeeds. The length and digit checks come first, so stoul never sees a bad pair.
bool ReadHexBytes(std::string_view text, std::vector<uint8_t> &out)
{
    if (text.size() % 2 != 0 || text.find_first_not_of("0123456789abcdefABCDEF") != std::string_view::npos)
        return false;
    for (size_t i = 0; i < text.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoul(std::string(text.substr(i, 2)), nullptr, 16)));
    return true;
}

// A missing cluster, attribute or type keeps the 0 it starts with, because the hex reader leaves
// its output alone. A missing "value" leaves the value empty.
bool ReadAttribute(const cJSON *json, uint8_t ep, SimAttribute &out)
{
    uint64_t cluster = 0, attribute = 0, type = 0;
    if (!cJSON_IsObject(json) || !ReadHexMember(cJSON_GetObjectItem(json, "cluster"), 0xFFFF, cluster) ||
        !ReadHexMember(cJSON_GetObjectItem(json, "attribute"), 0xFFFF, attribute) ||
        !ReadHexMember(cJSON_GetObjectItem(json, "type"), 0xFF, type))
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
    return ReadHexBytes(value->valuestring, out.value);
}

// Members left out keep the values already in `out`. For a fresh SimEndpoint that is id 1 and
// profile 0x0104. The id is range-checked as a signed integer before it is narrowed to a byte.
// Attributes are appended to the device's shared list, tagged with this endpoint's id.
bool ReadEndpoint(const cJSON *json, SimEndpoint &out, std::vector<SimAttribute> &attributes)
{
    int64_t  id      = out.id;
    uint64_t profile = out.profile, device_id = out.device_id;
    if (!cJSON_IsObject(json) || !ReadIntMember(cJSON_GetObjectItem(json, "id"), id) || id < 0 || id > 255 ||
        !ReadHexMember(cJSON_GetObjectItem(json, "profile"), 0xFFFF, profile) ||
        !ReadHexMember(cJSON_GetObjectItem(json, "device_id"), 0xFFFF, device_id) ||
        !ReadClusters(cJSON_GetObjectItem(json, "in_clusters"), out.in_clusters) ||
        !ReadClusters(cJSON_GetObjectItem(json, "out_clusters"), out.out_clusters))
        return false;
    out.id        = static_cast<uint8_t>(id);
    out.profile   = static_cast<uint16_t>(profile);
    out.device_id = static_cast<uint16_t>(device_id);
    const cJSON *list = cJSON_GetObjectItem(json, "attributes");
    if (list == nullptr)
        return true;
    if (!cJSON_IsArray(list))
        return false;
    const cJSON *item = nullptr;
    cJSON_ArrayForEach(item, list)
    {
        SimAttribute attribute;
        if (!ReadAttribute(item, out.id, attribute))
            return false;
        attributes.push_back(std::move(attribute));
    }
    return true;
}

// A missing member leaves `out` as it was. Any type other than a JSON boolean is rejected.
bool ReadBool(const cJSON *item, bool &out)
{
    if (item == nullptr)
        return true;
    if (!cJSON_IsBool(item))
        return false;
    out = cJSON_IsTrue(item);
    return true;
}

// Filled before main by the families' registrations, read-only afterwards.
std::vector<const SimFamily *> &Registry()
{
    // A function-local static is built on its first call. Registrations running in other files'
    // static initializers therefore never reach the list before it exists.
    static std::vector<const SimFamily *> families;
    return families;
}

} // namespace

// A product type already present is ignored, and the first registration wins. Insertion keeps the
// list sorted by rank, then product type. With ranks 0 and 2 present, a new rank-1 family goes
// between them.
SimFamilyRegistration::SimFamilyRegistration(const SimFamily &family)
{
    std::vector<const SimFamily *> &families = Registry();
    if (FindFamily(family.product_type) != nullptr)
        return;
    auto before = std::find_if(families.begin(), families.end(), [&](const SimFamily *other) {
        return family.rank < other->rank || (family.rank == other->rank && family.product_type < other->product_type);
    });
    families.insert(before, &family);
}

std::span<const SimFamily *const> Families() { return Registry(); }

// Text is limited to 16 hex digits, so its value always fits 64 bits and stoull cannot overflow. A
// number must lie in [0, 2^64); its fractional part is dropped. An empty string is rejected.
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
    if (cJSON_IsNumber(item) && item->valuedouble >= 0 && item->valuedouble < 18446744073709551616.0)
    {
        out = static_cast<uint64_t>(item->valuedouble);
        return true;
    }
    return false;
}

bool ReadHexMember(const cJSON *item, uint64_t max, uint64_t &out)
{
    // Works on a copy, so `out` changes only when the value is read and within `max`.
    uint64_t value = out;
    if (!ReadHexMember(item, value) || value > max)
        return false;
    out = value;
    return true;
}

bool ReadIntMember(const cJSON *item, int64_t &out)
{
    if (item == nullptr)
        return true;
    // The ±9.2e18 bounds keep the conversion to int64_t inside its range, which ends near 9.22e18.
    if (!cJSON_IsNumber(item) || item->valuedouble < -9.2e18 || item->valuedouble > 9.2e18)
        return false;
    out = static_cast<int64_t>(item->valuedouble);
    return true;
}

const SimFamily *FindFamily(std::string_view product_type)
{
    for (const SimFamily *family : Families())
    {
        if (family->product_type == product_type)
            return family;
    }
    return nullptr;
}

// The product type must already name a registered family, because its read_state parses the
// family's members.
bool ReadDevice(const cJSON *json, SimDevice &out)
{
    if (!cJSON_IsObject(json))
        return false;
    const SimFamily *family = FindFamily(out.product_type);
    if (family == nullptr)
        return false;
    SimDevice device = out;
    uint64_t  ieee = device.ieee, short_addr = device.short_addr, mfg = device.mfg_code,
             capability = device.capability, power = device.power_source;
    int64_t logical = device.logical_type, report_delay = device.report_delay_ms;
    if (!ReadHexMember(cJSON_GetObjectItem(json, "ieee"), ieee) ||
        !ReadHexMember(cJSON_GetObjectItem(json, "short_addr"), 0xFFFF, short_addr) ||
        !ReadHexMember(cJSON_GetObjectItem(json, "mfg_code"), 0xFFFF, mfg) ||
        !ReadHexMember(cJSON_GetObjectItem(json, "capability"), 0xFF, capability) ||
        !ReadHexMember(cJSON_GetObjectItem(json, "power_source"), 0xFF, power) ||
        !ReadIntMember(cJSON_GetObjectItem(json, "logical_type"), logical) || logical < 0 || logical > 0xFF ||
        !ReadIntMember(cJSON_GetObjectItem(json, "report_delay_ms"), report_delay) || report_delay < 0 ||
        report_delay > 60000 ||
        !ReadBool(cJSON_GetObjectItem(json, "announce"), device.announce) ||
        !ReadBool(cJSON_GetObjectItem(json, "child"), device.child))
        return false;
    device.ieee         = ieee;
    device.short_addr   = static_cast<uint16_t>(short_addr);
    device.mfg_code     = static_cast<uint16_t>(mfg);
    device.capability   = static_cast<uint8_t>(capability);
    device.power_source = static_cast<uint8_t>(power);
    device.logical_type = static_cast<uint8_t>(logical);
    device.report_delay_ms = static_cast<uint32_t>(report_delay);

    const cJSON *model = cJSON_GetObjectItem(json, "model_id");
    if (model != nullptr)
    {
        // A ZCL character string holds at most 254 characters.
        if (!cJSON_IsString(model) || model->valuestring == nullptr || std::string_view(model->valuestring).size() > 254)
            return false;
        device.model_id = model->valuestring;
    }

    // A present "endpoints" list replaces the profile's endpoints and also every configured
    // attribute, since attributes are only given inside endpoints. Without the member, both stay
    // as they are.
    const cJSON *endpoints = cJSON_GetObjectItem(json, "endpoints");
    if (endpoints != nullptr)
    {
        if (!cJSON_IsArray(endpoints))
            return false;
        device.endpoints.clear();
        device.attributes.clear();
        const cJSON *item = nullptr;
        cJSON_ArrayForEach(item, endpoints)
        {
            SimEndpoint endpoint;
            if (!ReadEndpoint(item, endpoint, device.attributes))
                return false;
            device.endpoints.push_back(std::move(endpoint));
        }
    }
    // The family reads its members over the state the profile set, so members it does not find
    // keep their fresh values.
    if (family->read_state != nullptr && !family->read_state(json, device.state))
        return false;
    // If printing fails, `json` keeps whatever the copy held.
    std::unique_ptr<char, JsonFree> text(cJSON_PrintUnformatted(json));
    if (text)
        device.json = text.get();
    out = std::move(device);
    return true;
}

// With no rule for the request, the answer is a default rule: no status, no endpoint, not silent.
// Callers then fall back to the simulator's status or the device's own judgement.
SimAnswerRule RuleOf(const SimDevice &device, uint32_t request_id)
{
    auto it = device.rules.find(request_id);
    return it != device.rules.end() ? it->second : SimAnswerRule{};
}

// Returns the first endpoint with this id, pointing into `device`. The pointer is valid only while
// its endpoint vector is unchanged.
const SimEndpoint *FindEndpoint(const SimDevice &device, uint8_t ep)
{
    for (const SimEndpoint &endpoint : device.endpoints)
    {
        if (endpoint.id == ep)
            return &endpoint;
    }
    return nullptr;
}

} // namespace zcbsim
