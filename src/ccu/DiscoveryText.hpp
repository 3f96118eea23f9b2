// The texts of UDP discovery: the gateway's search and the CCU's reply.
//
//   search:  "search_zv_ccu|deviceCode=<MAC text>;protocol=nanomsg"
//   reply:   "<any word>|deviceCode=<CCU id>;ip=<IPv4>;port=<decimal>"
//
// Replies come from anyone on the LAN, so the reader is bounded (at most 16 fields of
// at most 63 characters) and refuses what it cannot use whole; the debugger's discovery
// reads its requests with the same pair splitter.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

constexpr size_t   kDiscoveryMaxFields     = 16;
constexpr size_t   kDiscoveryMaxFieldChars = 63;
constexpr size_t   kDiscoveryMaxDatagram   = 1024;
constexpr size_t   kSearchTextMaxChars     = 63;

struct DiscoveryPair
{
    std::string_view key;
    std::string_view value;
};

// Splits "k=v;k=v;..." into pairs. False (nothing usable) when the list has more than 16
// fields or a field of 64 characters or more. A field without "=" or with an empty value
// is skipped, as is one whose value holds another "=". Each pair is logged at level 5
// "PAIR[%02d]: key(%s), value(%s)", its texts escaped.
bool kZ3CCUS_SplitPairs(std::string_view list, std::vector<DiscoveryPair> &pairs);

struct CcuDiscoveryReply
{
    std::string ccu_id;  // at most 63 characters
    std::string address; // dotted IPv4
    int32_t     port = 0;
};

// Reads a reply datagram: the text after the first "|", split into pairs; "deviceCode",
// "ip" and "port" are picked up (keys compared exactly, the last of a repeated key wins).
//   0; -302 no "|", a list that does not split, a "deviceCode" holding a control
//   character, an "ip" that is not a dotted IPv4 address or a "port" that is not a
//   decimal 0..65535; -906 "deviceCode" or "ip" missing.
int32_t kZ3CCUS_ParseDiscoveryReply(std::string_view datagram, CcuDiscoveryReply &out);

// The search text with the gateway's MAC text, cut to 63 characters.
std::string kZ3CCUS_SearchText(std::string_view mac_text);
