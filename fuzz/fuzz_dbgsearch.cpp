// libFuzzer target: one discovery datagram, as the debugger's search, as the CCU's
// reply, and as the log shows it.
//
// Properties of the search reader, for any bytes:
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

#include "ccu/DiscoveryText.hpp"
#include "debug/DebugSearch.hpp"
#include "runtime/Log.hpp"
#include "runtime/TextUtils.hpp"

namespace {

void Require(bool holds, const char *what)
{
    if (!holds)
    {
        fprintf(stderr, "search reader property broken: %s\n", what);
        abort();
    }
}

void CheckCcuReply(std::string_view datagram)
{
    CcuDiscoveryReply reply;
    reply.ccu_id      = "stale";
    const int32_t rc  = kZ3CCUS_ParseDiscoveryReply(datagram, reply);
    Require(rc == 0 || rc == -302 || rc == -906, "unexpected reply result");
    if (rc != 0)
    {
        Require(reply.ccu_id.empty() && reply.address.empty() && reply.port == 0, "a refused reply left output");
        return;
    }
    Require(!reply.ccu_id.empty() && reply.ccu_id.size() <= 63, "CCU id length");
    for (char c : reply.ccu_id)
    {
        const auto b = static_cast<unsigned char>(c);
        Require(b >= 0x20 && b != 0x7F && c != ';' && c != '=', "CCU id holds a control character or separator");
    }
    in_addr parsed{};
    Require(reply.address.size() <= 15 && inet_pton(AF_INET, reply.address.c_str(), &parsed) == 1, "address");
    Require(reply.port >= 0 && reply.port <= 65535, "port");
}

// The well-formed UTF-8 character at `text`'s start: its length, or 0.
size_t Utf8Length(std::string_view text)
{
    const auto b0 = static_cast<unsigned char>(text[0]);
    const size_t n = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC0 ? 2 : 0;
    if (n == 0 || text.size() < n)
        return 0;
    uint32_t cp = b0 & (0x7F >> n);
    for (size_t i = 1; i < n; ++i)
    {
        const auto b = static_cast<unsigned char>(text[i]);
        if ((b & 0xC0) != 0x80)
            return 0;
        cp = (cp << 6) | (b & 0x3F);
    }
    const uint32_t min[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < min[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    return n;
}

// The text the escapes stand for; every character shown is checked on the way.
std::string Unescape(std::string_view shown)
{
    std::string undone;
    for (size_t i = 0; i < shown.size();)
    {
        const auto b = static_cast<unsigned char>(shown[i]);
        Require(b >= 0x20 && b != 0x7F, "a control character is shown");
        if (b == '\\')
        {
            Require(i + 1 < shown.size(), "a lone backslash");
            const char e = shown[i + 1];
            if (e == 'x')
            {
                Require(i + 3 < shown.size(), "a cut \\x escape");
                undone += static_cast<char>(strtol(std::string(shown.substr(i + 2, 2)).c_str(), nullptr, 16));
                i += 4;
                continue;
            }
            Require(e == '\\' || e == 'r' || e == 'n' || e == 't', "an unknown escape");
            undone += e == '\\' ? '\\' : e == 'r' ? '\r' : e == 'n' ? '\n' : '\t';
            i += 2;
            continue;
        }
        if (b < 0x80)
        {
            undone += shown[i++];
            continue;
        }
        const size_t n = Utf8Length(shown.substr(i));
        Require(n != 0, "ill-formed UTF-8 is shown");
        Require(!(b == 0xC2 && static_cast<unsigned char>(shown[i + 1]) < 0xA0), "a C1 control is shown");
        undone.append(shown.substr(i, n));
        i += n;
    }
    return undone;
}

void CheckEscaped(std::string_view datagram, size_t max_chars)
{
    const std::string shown = kUtilsEscapeText(datagram, max_chars);
    Require(shown.size() <= max_chars + 3, "escaped text over its bound");
    if (Unescape(shown) == datagram)
        return;
    // Cut: what is shown before the mark is the datagram's beginning, within the bound.
    Require(shown.size() >= 3 && shown.substr(shown.size() - 3) == "...", "a cut text is not marked");
    const std::string_view body = std::string_view(shown).substr(0, shown.size() - 3);
    Require(body.size() <= max_chars, "a cut text over its bound");
    const std::string undone = Unescape(body);
    Require(undone.size() < datagram.size() && datagram.substr(0, undone.size()) == undone, "a cut text differs");
}

} // namespace

int RunDbgSearchInput(const uint8_t *data, size_t size)
{
    kLogSetThreshold(12);
    const std::string_view datagram(reinterpret_cast<const char *>(data), size);
    CheckCcuReply(datagram);
    CheckEscaped(datagram, kEscapeDefaultMaxChars);
    CheckEscaped(datagram, size % 61); // short bounds cut inside escapes and characters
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
