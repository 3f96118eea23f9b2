// Product-id constants of the product family, in one place and named by role.
//
// Devices are told apart by the model identifier they report (Basic cluster), by the
// private product number they answer over the private cluster, and, once identified,
// by the numeric product id ("b_pid") of their entry in the device definition file.
// These tables select the special handling of the interview and of the device
// manager. The product-id sets of a thing model live beside that model.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

// Two bytes that open a model identifier carrying an encoded identity block. Written
// as hex digits at the start of the text ("5a76..." or "5A76..."): the whole text is
// then hex bytes, byte 2 the software version, byte 3 the hardware version and bytes
// 4..7 the model identifier.
constexpr std::array<uint8_t, 2> kEncodedModelPrefix = {0x5A, 0x76};

// Model identifiers of the generic radio module: the product behind it is not known
// from the Basic cluster and must be asked over the private cluster.
constexpr std::array<std::string_view, 2> kGenericModelIds = {"ZVGM0001", "ZVGM0002"};

// Private product numbers (answer of the private identification query) and the
// product codes they stand for in the device definition file.
struct PrivatePidEntry
{
    uint16_t         pid;
    std::string_view product_code; // 8 characters
};
constexpr std::array<PrivatePidEntry, 5> kPrivatePidTable = {{
    {0x0301, "ZVSW0301"}, // three-gang wall switch
    {0x0201, "ZVPL0201"}, // smart plug
    {0x0501, "ZVWS0501"}, // IAS water sensor
    {0x0601, "ZVSR0601"}, // siren
    {0x0701, "ZVSP0701"}, // scene panel
}};

// Product ids that get a private TTS message with the next value of the device
// manager's probe counter (opcode 0x0100) when they are first listed.
constexpr std::array<uint32_t, 1> kZDM_Pid_TtsSeqProbe = {10701};
// Product ids that get a private TTS message with opcode 0x0000 and the byte 0x00
// when they are first listed.
constexpr std::array<uint32_t, 1> kZDM_Pid_TtsZeroProbe = {10702};

// ---- scenes ----

// Lights that switch on along with a scene action on any other property: the action's
// property set also carries "PowerSwitch" 1.
constexpr std::array<uint32_t, 4> kZSM_Pid_PowerOnScene = {11001, 11002, 11101, 11102};
// The same for multi-channel dimmers, whose power member is "PowerSwitch_<endpoint>".
constexpr std::array<uint32_t, 2> kZSM_Pid_PowerOnSceneEp = {11201, 11202};

// True when `pid` is one of `set`.
template <size_t N> constexpr bool kPidIn(const std::array<uint32_t, N> &set, uint32_t pid)
{
    for (uint32_t member : set)
    {
        if (member == pid)
            return true;
    }
    return false;
}
