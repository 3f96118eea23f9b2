// The start-up options record: see GatewayOptions.hpp.
#include "identity/GatewayOptions.hpp"

#include <cstring>
#include <string_view>

namespace {

// Copies text into a fixed field, cut to the field's size minus one.
template <size_t N> void CopyField(char (&field)[N], std::string_view text)
{
    size_t n = text.size() < N - 1 ? text.size() : N - 1;
    memcpy(field, text.data(), n);
    field[n] = '\0';
}

} // namespace

void kZ3GWSS_DefaultOptions(GatewayOptions &options)
{
    memset(&options, 0, sizeof(options));
    CopyField(options.db_path, kDefaultDbPath);
    options.device_capacity = kDefaultDeviceCapacity;
    CopyField(options.device_def_path, kDefaultDeviceDefPath);
    CopyField(options.gateway_config_path, kDefaultGatewayConfigPath);
    CopyField(options.thingmodel_path, kDefaultThingModelPath);
    CopyField(options.uart_port, kDefaultUartPort);
    options.debug_enable = 0;
}

