// libFuzzer target: one wall screen discovery datagram, of any bytes (no NUL needed).
//
// Properties: at most two answers; the power-on answer exactly when the datagram holds
// its marker, the join answer exactly when it holds the join marker and a window is
// open (byte 0's low bit); every answer is one line ending in "$".
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "screens/ScreenDiscoveryText.hpp"

namespace {

void Require(bool holds, const char *what)
{
    if (!holds)
    {
        fprintf(stderr, "screen search property broken: %s\n", what);
        abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    const bool             joining = (data[0] & 1) != 0;
    const std::string_view text(reinterpret_cast<const char *>(data + 1), size - 1);
    const std::string      ip(text.substr(0, std::min<size_t>(text.size(), 20)));
    const auto answers = kTM_ScreenDiscoveryAnswers(text, joining, {1, 2, 3, 4, 5, 6}, ip, 9103);
    const bool power   = text.find(kScreenSearchPowerOn) != std::string_view::npos;
    const bool join    = joining && text.find(kScreenSearchJoin) != std::string_view::npos;
    Require(answers.size() == static_cast<size_t>(power) + static_cast<size_t>(join), "answer count");
    for (const std::string &a : answers)
    {
        Require(!a.empty() && a.back() == '$', "answer end");
        Require(a.size() < 128, "answer length");
    }
    if (power)
        Require(answers[0].rfind("!search_power_on_screen_gw|mac=00:00:01:02:03:04:05:06;ip=", 0) == 0, "power-on");
    if (join)
        Require(answers.back().rfind("!search_screen_gw_ack|mac=00:00:01:02:03:04:05:06;ip=", 0) == 0, "join");
    return 0;
}
