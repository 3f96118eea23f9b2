// The wall screens' discovery texts: which answers a search datagram gets.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

constexpr const char *kScreenSearchPowerOn = "!search_power_on_screen_gw|";
constexpr const char *kScreenSearchJoin    = "!search_screen_gw|";

// The answers to one datagram, read as its bytes (no terminating NUL needed): the
// power-on answer when it holds the power-on marker, then the join answer when it holds
// the join marker and `joining` (a join window is open).
std::vector<std::string> kTM_ScreenDiscoveryAnswers(std::string_view datagram, bool joining,
                                                    const std::array<uint8_t, 6> &mac, const std::string &ip,
                                                    uint16_t tcp_port);
