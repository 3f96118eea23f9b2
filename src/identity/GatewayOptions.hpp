// The start-up options record: the command line's values as every module reads them
// (the station parses the command line into it). Filled once on the main thread and
// copied into the gateway identity at start-up; nothing writes it afterwards.
#pragma once

#include <cstdint>

struct GatewayOptions
{
    char    db_path[256];
    int32_t device_capacity;
    char    device_def_path[256];
    char    gateway_config_path[256];
    char    thingmodel_path[256];
    char    ccu_ip[24];
    char    uart_port[32];
    char    net_blacklist[256]; // ";"-separated interface names never used as the gateway's
    int32_t debug_enable;       // 1 for "--debug enable": the debug service listens on every interface, else on 127.0.0.1 only
};

constexpr const char *kDefaultDbPath            = "/usr/zv/zv_z3gw.db";
constexpr int32_t     kDefaultDeviceCapacity    = 512;
constexpr const char *kDefaultDeviceDefPath     = "/usr/zv/zv_device_def.json";
constexpr const char *kDefaultGatewayConfigPath = "/data/zv/zv_gw_cfg.json";
constexpr const char *kDefaultThingModelPath    = "/usr/zv/tsl/";
constexpr const char *kDefaultUartPort          = "/dev/ttyS0";

// Station modes 0 and 2 have the CCU on this host; 1, 3 and 4 find it on the LAN.
constexpr int32_t kStationModeMax           = 4;
constexpr int32_t kDefaultLogLevelArgument  = 1;

// Fills the record with the defaults above (empty ccu_ip and net_blacklist, debug off).
void kZ3GWSS_DefaultOptions(GatewayOptions &options);

