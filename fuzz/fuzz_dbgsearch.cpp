// libFuzzer target: one datagram into the reader of the debugger's discovery search.
//
// Properties, for any bytes:
//   - the result is 0 or one of the reader's refusals (-201, -302, -303, -906);
//   - a refusal leaves the output empty;
//   - an accepted search names a deviceCode of 1 to 63 characters and a dotted IPv4
//     address, neither holding ";" or "=", and a search written back from them reads
//     the same again;
//   - the reply built for it (the gateway's own deviceCode and the "ip" read) is one line
//     that starts with the acknowledgement word.
#include <arpa/inet.h>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "debug/DebugSearch.hpp"
#include "runtime/Log.hpp"

namespace {

void Require(bool holds, const char *what)
{
    if (!holds)
    {
        fprintf(stderr, "search reader property broken: %s\n", what);
        abort();
    }
}

} // namespace

int RunDbgSearchInput(const uint8_t *data, size_t size)
{
    kLogSetThreshold(12);
    const std::string_view datagram(reinterpret_cast<const char *>(data), size);
    DebugSearch            search;
    search.ip          = "stale";
    const int32_t rc   = kZ3DBGS_ParseSearch(datagram, search);
    Require(rc == 0 || rc == -201 || rc == -302 || rc == -303 || rc == -906, "unexpected result");
    if (rc != 0)
    {
        Require(search.device_code.empty() && search.ip.empty(), "a refused search left output");
        return 0;
    }
    Require(!search.device_code.empty() && search.device_code.size() <= 63, "deviceCode length");
    Require(search.device_code.find_first_of(";=") == std::string::npos, "deviceCode holds a separator");
    in_addr parsed{};
    Require(search.ip.size() <= 15 && inet_pton(AF_INET, search.ip.c_str(), &parsed) == 1, "ip not IPv4");

    DebugSearch again;
    Require(kZ3DBGS_ParseSearch("search_zv_gw|deviceCode=" + search.device_code + ";ip=" + search.ip, again) == 0,
            "a written-back search is refused");
    Require(again.device_code == search.device_code && again.ip == search.ip, "a written-back search reads otherwise");

    const std::string reply = kZ3DBGS_SearchReply("00124B0001C0FFEE", search.ip);
    Require(reply.rfind("search_zv_gw_ack|deviceCode=", 0) == 0, "reply word");
    Require(reply.find('\n') == std::string::npos, "reply spans lines");
    return 0;
}

#ifndef Z3_FUZZ_REPLAY
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) { return RunDbgSearchInput(data, size); }
#endif
