// The texts of the debugger's UDP discovery: its search and the gateway's reply.
//
//   search:  "search_zv_gw|deviceCode=<gateway deviceCode or ffffffffffffffff>;ip=<IPv4>"
//   reply:   "search_zv_gw_ack|deviceCode=<gateway deviceCode>;ip=<the ip asked>;protocol=tcp;result=succ"
//
// Searches come from any host of the LAN and the "ip" they name is where the gateway
// then connects, so the reader is bounded (a datagram of at most 1024 bytes; the pair
// list of the CCU discovery: at most 16 fields of at most 63 characters) and takes only
// a literal dotted IPv4 address, never a name to resolve.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

constexpr const char *kDbgSearchWord     = "search_zv_gw";
constexpr const char *kDbgSearchAckWord  = "search_zv_gw_ack";
constexpr size_t      kDbgSearchMaxBytes = 1024;
// Every gateway answers a search naming one of these.
constexpr const char *kDbgWildcardLower  = "ffffffffffffffff";
constexpr const char *kDbgWildcardUpper  = "FFFFFFFFFFFFFFFF";

struct DebugSearch
{
    std::string device_code; // at most 63 characters
    std::string ip;          // dotted IPv4
};

// Reads a search datagram: the first word up to the first "|" must be "search_zv_gw"
// exactly; the pairs after it give "deviceCode" and "ip" (keys compared exactly, the
// last of a repeated key wins). `out` is cleared first and filled only on success.
//   0; -201 longer than 1024 bytes, or an "ip" that is not a dotted IPv4 address;
//   -303 another first word (or none); -302 a pair list that does not split;
//   -906 "deviceCode" or "ip" missing (or empty).
int32_t kZ3DBGS_ParseSearch(std::string_view datagram, DebugSearch &out);

// The acceptance rule: the search names this gateway's deviceCode (compared exactly)
// or one of the two wildcards.
bool kZ3DBGS_SearchAccepted(const DebugSearch &search, std::string_view gateway_code);

// The reply text for an accepted search.
std::string kZ3DBGS_SearchReply(std::string_view gateway_code, std::string_view ip);
