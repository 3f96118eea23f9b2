// Discovery texts of the debugger: see DebugSearch.hpp.
#include "debug/DebugSearch.hpp"

#include <arpa/inet.h>
#include <vector>

#include "ccu/DiscoveryText.hpp"
#include "runtime/Log.hpp"
#include "runtime/Result.hpp"
#include "runtime/TextUtils.hpp"

namespace {

constexpr size_t kIpv4MaxChars = 15; // "255.255.255.255"

bool IsDottedIpv4(std::string_view text)
{
    if (text.empty() || text.size() > kIpv4MaxChars)
        return false;
    // Digits and dots only: inet_pton would stop at a NUL and take what follows it along.
    for (char c : text)
    {
        if ((c < '0' || c > '9') && c != '.')
            return false;
    }
    std::string copy(text);
    in_addr     parsed{};
    return inet_pton(AF_INET, copy.c_str(), &parsed) == 1;
}

} // namespace

int32_t kZ3DBGS_ParseSearch(std::string_view datagram, DebugSearch &out)
{
    // Cleared before any check, so every failure leaves `out` empty.
    out = DebugSearch{};
    if (datagram.size() > kDbgSearchMaxBytes)
        return kZ3ErrInvalidArg;
    // Only the first bar splits the word from the body, so later bars stay inside the pair list.
    size_t bar = datagram.find('|');
    if (bar == std::string_view::npos || datagram.substr(0, bar) != kDbgSearchWord)
        return kZ3ErrTag;
    std::string_view body = datagram.substr(bar + 1);
    Z3LOG(3, "dbg-discbody: %s\r\n", kUtilsEscapeText(body).c_str());

    std::vector<DiscoveryPair> pairs;
    if (!kZ3CCUS_SplitPairs(body, pairs))
        return kZ3ErrJson;
    std::string_view code, ip;
    // A later pair overwrites an earlier one, so the last of a repeated key wins.
    for (const DiscoveryPair &p : pairs)
    {
        if (p.key == "deviceCode")
            code = p.value;
        else if (p.key == "ip")
            ip = p.value;
    }
    // An empty value counts as missing.
    if (code.empty() || ip.empty())
        return kZ3ErrFieldsMissing;
    if (!IsDottedIpv4(ip))
        return kZ3ErrInvalidArg;
    out.device_code = std::string(code);
    out.ip          = std::string(ip);
    return kZ3Ok;
}

bool kZ3DBGS_SearchAccepted(const DebugSearch &search, std::string_view gateway_code)
{
    if (search.device_code == kDbgWildcardLower || search.device_code == kDbgWildcardUpper)
        return true;
    // An empty gateway code never matches, so only a wildcard search is accepted before the code
    // is known.
    return !gateway_code.empty() && search.device_code == gateway_code;
}

std::string kZ3DBGS_SearchReply(std::string_view gateway_code, std::string_view ip)
{
    return std::string(kDbgSearchAckWord) + "|deviceCode=" + std::string(gateway_code) + ";ip=" + std::string(ip) +
           ";protocol=tcp;result=succ";
}
