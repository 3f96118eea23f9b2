// Discovery texts: see DiscoveryText.hpp.
#include "ccu/DiscoveryText.hpp"
#include "runtime/Result.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <charconv>

#include "runtime/Log.hpp"
#include "runtime/TextUtils.hpp"

// Works in two passes. The first cuts the list at every ";" and checks the bounds, so a list that
// is too long fails before any pair is recorded. The second keeps only the well-formed pairs. Keys
// and values are views into `list`, so `list` must outlive `pairs`.
bool kZ3CCUS_SplitPairs(std::string_view list, std::vector<DiscoveryPair> &pairs)
{
    pairs.clear();
    std::vector<std::string_view> fields;
    size_t                        start = 0;
    for (;;)
    {
        size_t end   = list.find(';', start);
        auto   field = list.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        // The check runs before the push, so a 17th field fails because 16 are already held. A
        // trailing ";" adds an empty last field: "a=1;" gives "a=1" and "". That empty field
        // counts toward the 16 but is skipped below.
        if (fields.size() == kDiscoveryMaxFields || field.size() > kDiscoveryMaxFieldChars)
            return false;
        fields.push_back(field);
        if (end == std::string_view::npos)
            break;
        start = end + 1;
    }
    for (std::string_view field : fields)
    {
        size_t eq = field.find('=');
        if (eq == std::string_view::npos)
            continue;
        std::string_view key   = field.substr(0, eq);
        std::string_view value = field.substr(eq + 1);
        // "k=" and "k=a=b" are dropped, while an empty key such as "=v" is kept.
        if (value.empty() || value.find('=') != std::string_view::npos)
            continue;
        Z3LOG(5, "PAIR[%02zu]: key(%s), value(%s)\r\n", pairs.size(), kUtilsEscapeText(key).c_str(),
              kUtilsEscapeText(value).c_str());
        pairs.push_back({key, value});
    }
    return true;
}

int32_t kZ3CCUS_ParseDiscoveryReply(std::string_view datagram, CcuDiscoveryReply &out)
{
    out = CcuDiscoveryReply{};
    // Everything before the first "|" is ignored. A later "|" stays inside the body and ends up in
    // a value.
    size_t bar = datagram.find('|');
    if (bar == std::string_view::npos)
        return kZ3ErrJson;
    std::string_view body = datagram.substr(bar + 1);
    Z3LOG(3, "discbody: %s\r\n", kUtilsEscapeText(body).c_str());

    std::vector<DiscoveryPair> pairs;
    if (!kZ3CCUS_SplitPairs(body, pairs))
        return kZ3ErrJson;
    // A later repeat of a key overwrites the earlier one.
    std::string_view id, ip, port;
    for (const DiscoveryPair &p : pairs)
    {
        if (p.key == "deviceCode")
            id = p.value;
        else if (p.key == "ip")
            ip = p.value;
        else if (p.key == "port")
            port = p.value;
    }
    if (id.empty() || ip.empty())
        return kZ3ErrFieldsMissing;
    // The id is kept, stored and reported as the CCU's name: only printable text.
    if (!std::all_of(id.begin(), id.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x20 && c != 0x7F; }))
        return kZ3ErrJson;

    // The address goes into a connect URL: only a literal IPv4 address is taken, never
    // a name that would be resolved on a stranger's word.
    std::string address(ip);
    in_addr     parsed{};
    if (address.size() > 15 || inet_pton(AF_INET, address.c_str(), &parsed) != 1)
        return kZ3ErrJson;
    // An absent port leaves 0.
    int32_t port_value = 0;
    if (!port.empty())
    {
        auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), port_value);
        // "+80" and " 80" fail to parse, "80x" leaves `end` short, and "-1" or "65536" parse but
        // fail the range check.
        if (ec != std::errc() || end != port.data() + port.size() || port_value < 0 || port_value > 65535)
            return kZ3ErrJson;
    }
    // `out` is written only after every check has passed, so on any error it keeps the default it
    // was reset to above.
    out.ccu_id  = std::string(id);
    out.address = std::move(address);
    out.port    = port_value;
    return kZ3Ok;
}

std::string kZ3CCUS_SearchText(std::string_view mac_text)
{
    // The fixed text is 42 characters, so a MAC text longer than 21 characters loses the tail. The
    // 17-character "aa:bb:cc:dd:ee:ff" gives 59 characters, which fits.
    std::string text = "search_zv_ccu|deviceCode=" + std::string(mac_text) + ";protocol=nanomsg";
    if (text.size() > kSearchTextMaxChars)
        text.resize(kSearchTextMaxChars);
    return text;
}
