// Secrets kept out of the log: a received JSON text is logged with the value of every
// "password" member (any letter case) replaced, so a door lock's password sent by the
// CCU or the debugger never reaches the console or the system log.
#pragma once

#include <string>
#include <string_view>

// `text` with the characters of each "password" member's string value replaced by
// "******" (whatever their number). A value that is not a string, or a text cut inside
// the value, keeps nothing of it after the member name. Pure; any input.
std::string kUtilsMaskSecrets(std::string_view text);
