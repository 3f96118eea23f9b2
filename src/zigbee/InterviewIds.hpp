// Identification tables of the device interview: how a joining device's model
// identifier and private product number are read. They belong to the Zigbee
// procedures, which need nothing else of the product family; the device manager's
// and the scenes' product-id sets are in devices/ProductIds.hpp.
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
