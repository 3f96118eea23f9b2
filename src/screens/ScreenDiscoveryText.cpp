// The wall screens' discovery texts: see ScreenDiscoveryText.hpp.
#include "screens/ScreenDiscoveryText.hpp"

#include <cstdio>

namespace {

std::string Answer(const char *head, const std::array<uint8_t, 6> &mac, const std::string &ip, uint16_t tcp_port)
{
    char text[128];
    // An address text longer than an IPv4 one is not the gateway's: cut, never overrun.
    snprintf(text, sizeof text, "%s|mac=00:00:%02X:%02X:%02X:%02X:%02X:%02X;ip=%.15s;tcp_port=%d$", head, mac[0],
             mac[1], mac[2], mac[3], mac[4], mac[5], ip.c_str(), static_cast<int>(tcp_port));
    return text;
}

} // namespace

std::vector<std::string> kTM_ScreenDiscoveryAnswers(std::string_view datagram, bool joining,
                                                    const std::array<uint8_t, 6> &mac, const std::string &ip,
                                                    uint16_t tcp_port)
{
    std::vector<std::string> answers;
    if (datagram.find(kScreenSearchPowerOn) != std::string_view::npos)
        answers.push_back(Answer("!search_power_on_screen_gw", mac, ip, tcp_port));
    if (joining && datagram.find(kScreenSearchJoin) != std::string_view::npos)
        answers.push_back(Answer("!search_screen_gw_ack", mac, ip, tcp_port));
    return answers;
}
