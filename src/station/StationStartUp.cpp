// Service station start-up: see StationStartUp.hpp.
//
// Each step is a named function in one table; a failing step is logged and start-up
// goes on with what works.
#include "station/StationStartUp.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <unistd.h>

#include "ccu/CcuLink.hpp"
#include "debug/DebugService.hpp"
#include "devices/Database.hpp"
#include "devices/DeviceManager.hpp"
#include "runtime/Json.hpp"
#include "runtime/Log.hpp"
#include "runtime/Result.hpp"
#include "scenes/LinkageTasks.hpp"
#include "identity/GatewayIdentity.hpp"
#include "station/ServiceStation.hpp"
#include "zcb/MsgDriver.hpp"
#include "zigbee/Joining.hpp"
#include "screens/ScreenLink.hpp"
#include "station/StationWiring.hpp"
#include "zigbee/StandardSupport.hpp"

namespace {

StationState gStation;

void ResetStation(StationState &st)
{
    memset(&st, 0, sizeof(st));
    kZ3GWSS_DefaultOptions(st.options);
    st.log_level_argument = kDefaultLogLevelArgument;
    kZ3GWSS_IdentityReset();
}


struct FileCloser
{
    void operator()(FILE *file) const { fclose(file); }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

// The folder a file lives in ("." for a bare name).
std::string FolderOf(const char *path)
{
    std::string folder = std::filesystem::path(path).parent_path().string();
    return folder.empty() ? "." : folder;
}

// ---- the steps ----

int32_t Step_KeepStationMode(StationState &st)
{
    st.station_mode = kZ3GWSS_StationModeOf(st.station_mode);
    return kZ3Ok;
}

int32_t Step_SetLogThreshold(StationState &st)
{
    kLogSetThreshold(kZ3GWSS_LogThresholdOf(st.log_level_argument));
    return kZ3Ok;
}

int32_t Step_InitStationState(StationState &st)
{
    kZ3GWSS_SetGatewayName(kDefaultGatewayName);
    st.debug_enable = st.options.debug_enable;
    kZ3GWSS_SetDebugFlag(st.debug_enable);
    return kZ3Ok;
}

int32_t Step_ApplyOptionDefaults(StationState &st)
{
    kZ3GWSS_ApplyOptionDefaults(st.options);
    kZ3GWSS_IdentitySetOptions(st.options, st.station_mode);
    return kZ3Ok;
}

int32_t Step_OpenDatabase(StationState &st)
{
    int32_t rc = kZDB_Init(st.options.db_path, st.options.device_capacity);
    if (rc != kZ3Ok)
    {
        Z3LOG(9, "DB module init failed(%d)!!\r\n", rc);
        return rc;
    }
    char name[kGatewayNameSize];
    rc = kZDB_LoadGatewayName(name, sizeof(name));
    if (rc == kZ3ErrFailed)
    {
        // A new database has no gateway record until the CCU names the gateway.
        Z3LOG(4, "no gateway record yet: the gateway is named %s\r\n", kDefaultGatewayName);
        return kZ3Ok;
    }
    if (rc != kZ3Ok)
    {
        Z3LOG(9, "load gw info failed(%d)!!\r\n", rc);
        return rc;
    }
    kZ3GWSS_SetGatewayName(name);
    return kZ3Ok;
}

int32_t Step_StartDeviceManager(StationState &st)
{
    // The device manager leaves the old network only when the database positively
    // holds no device, and starts the Zigbee procedures.
    kZSS_SetReadPowerSource(st.options.debug_enable != 0);
    // Read again whenever a join window opens; checked here so that a wrong path is
    // known at start, not only when the first device fails to be identified.
    kZ3IgnoreResult(kZ3GWSS_CheckProductCatalogue(st.options.device_def_path));
    int32_t rc = kZDM_Init(&st.options, st.options.device_capacity, st.options.device_def_path,
                           st.options.uart_port, nullptr);
    if (rc != kZ3Ok)
        Z3LOG(9, "Z3 device manager module init failed(%d)!!\r\n", rc);
    return rc;
}

int32_t Step_StartScenesAndMulti(StationState &)
{
    int32_t rc = kZSM_Init();
    if (rc != kZ3Ok)
        Z3LOG(9, "Scene and Multi module init failed(%d)!!\r\n", rc);
    return rc;
}

// A missing or blacklisted interface leaves the record empty; the module loop retries.
int32_t Step_ResolveNetIface(StationState &st)
{
    NetIface iface;
    int32_t  rc = kUtilsResolveNetIface(st.options.net_blacklist, &iface);
    kZ3GWSS_SetNetIface(iface);
    return rc;
}

// From here on the gateway's deviceCode, IEEE MAC text and version text are read from
// network management's coordinator record: a coprocessor that answers only later still
// gives the gateway its identity.
int32_t Step_BindNetworkRecord(StationState &)
{
    kZ3GWSS_BindNetworkRecord(kZSS_GetNetInfo);
    return kZ3Ok;
}

int32_t Step_BuildVersionText(StationState &)
{
    kZ3GWSS_BuildVersion();
    return kZ3Ok;
}

int32_t Step_LogStartUpSummary(StationState &st)
{
    const GatewayOptions &o     = st.options;
    NetIface              iface = kZ3GWSS_NetIface();
    CcuBinding            ccu   = kZ3GWSS_CcuBinding();
    Z3LOG(1,
          "GWSS-StartUP{%s}: device-def(%s), device-capacity(%d), db_file(%s), tm_path(%s), ccu-id(%s), ccu-ip(%s), "
          "uart-port(%s), mode(%d), log_level(%d), is_big_endian(%s), network(%s)\r\n",
          iface.mac_text, o.device_def_path, o.device_capacity, o.db_path, o.thingmodel_path, ccu.ccu_id, ccu.address,
          o.uart_port, st.station_mode, st.log_level_argument, kUtilsIsBigEndian() ? "true" : "false", iface.ifname);
    return kZ3Ok;
}

int32_t Step_LogDeviceCode(StationState &)
{
    Z3LOG(3, "GWSS-DeviceCode: %s\r\n", kZ3GWSS_DeviceCode().c_str());
    return kZ3Ok;
}

int32_t Step_WriteGatewayConfig(StationState &st)
{
    int32_t rc = kZ3GWSS_WriteGatewayConfig();
    if (rc != kZ3Ok)
    {
        Z3LOG(1, "Z3 gateway config file update failed(%d)!!\r\n", rc);
        // The usual cause on a board is a folder that is missing or read-only.
        const std::string folder = FolderOf(st.options.gateway_config_path);
        if (access(folder.c_str(), W_OK) != 0)
            Z3LOG(9, "configuration folder %s cannot be written: %s; %s not updated\r\n", folder.c_str(),
                  strerror(errno), st.options.gateway_config_path);
    }
    else
        Z3LOG(2, "gateway config file %s written\r\n", st.options.gateway_config_path);
    return rc;
}

int32_t Step_StartCcuLink(StationState &st)
{
    bool co_located = st.station_mode == 0 || st.station_mode == 2;
    int32_t rc = kZ3CCUS_Init(co_located);
    if (rc != kZ3Ok)
        Z3LOG(9, "Z3 CCU Service module init failed(%d)!!\r\n", rc);
    return rc;
}

int32_t Step_StartDebugService(StationState &)
{
    int32_t rc = kZ3DBGS_Init();
    if (rc != kZ3Ok)
        Z3LOG(9, "Z3 Debugger Service init failed(%d)!!\r\n", rc);
    return rc;
}

int32_t Step_StartVirtualDeviceLink(StationState &st)
{
    int32_t rc = KTM_VirtualDeviceInit();
    if (rc != kZ3Ok)
        st.startup_result = rc;
    return rc;
}

int32_t Step_StartStationTasks(StationState &st)
{
    // Both threads are attempted even when the first cannot be created; the failure
    // text names the module loop task for either, as the log readers expect.
    int32_t rc = kZ3Ok;
    for (int32_t (*start)() : {kZ3GWSS_StartIncomingMsgHandleTask, kZ3GWSS_StartModuleLoopTask})
    {
        int32_t err = start();
        if (err != kZ3Ok)
        {
            Z3LOG(9, "create thread(kZ3GWSS_ModuleLoopTask) failed(%d)!!\r\n", err);
            rc = kZ3ErrThread;
        }
    }
    if (rc != kZ3Ok)
        st.startup_result = rc;
    return rc;
}

constexpr StartUpStep kSteps[kStartUpStepCount] = {
    {"KeepStationMode", Step_KeepStationMode},
    {"SetLogThreshold", Step_SetLogThreshold},
    {"InitStationState", Step_InitStationState},
    {"ApplyOptionDefaults", Step_ApplyOptionDefaults},
    {"OpenDatabase", Step_OpenDatabase},
    {"StartDeviceManager", Step_StartDeviceManager},
    {"StartScenesAndMulti", Step_StartScenesAndMulti},
    {"ResolveNetIface", Step_ResolveNetIface},
    {"BindNetworkRecord", Step_BindNetworkRecord},
    {"BuildVersionText", Step_BuildVersionText},
    {"LogStartUpSummary", Step_LogStartUpSummary},
    {"LogDeviceCode", Step_LogDeviceCode},
    {"WriteGatewayConfig", Step_WriteGatewayConfig},
    {"StartCcuLink", Step_StartCcuLink},
    {"StartDebugService", Step_StartDebugService},
    {"StartVirtualDeviceLink", Step_StartVirtualDeviceLink},
    {"StartStationTasks", Step_StartStationTasks},
};

} // namespace

int32_t kZ3GWSS_CheckProductCatalogue(const char *path)
{
    constexpr long kCatalogueMax = 8L << 20;
    const char    *reason        = nullptr;
    int32_t        rc            = kZ3Ok;
    FilePtr        file(fopen(path, "r"));
    std::string    text;
    if (!file)
    {
        reason = strerror(errno);
        rc     = kZ3ErrOpen;
    }
    else
    {
        char   chunk[4096];
        size_t got;
        errno = 0;
        while (text.size() <= kCatalogueMax && (got = fread(chunk, 1, sizeof(chunk), file.get())) > 0)
            text.append(chunk, got);
        const int read_error = ferror(file.get()) != 0 ? (errno != 0 ? errno : EIO) : 0;
        JsonPtr   root(read_error == 0 && text.size() <= kCatalogueMax ? cJSON_Parse(text.c_str()) : nullptr);
        if (read_error != 0)
            reason = strerror(read_error);
        else if (text.size() > kCatalogueMax)
            reason = "larger than 8 MiB";
        else if (!root)
            reason = "not JSON";
        else if (!cJSON_IsArray(cJSON_GetObjectItem(root.get(), "devices")))
            reason = "no \"devices\" list";
        rc = reason != nullptr ? kZ3ErrJson : kZ3Ok;
    }
    if (reason != nullptr)
        Z3LOG(9, "product catalogue %s cannot be read: %s; joining devices cannot be identified\r\n", path, reason);
    return rc;
}

int32_t kZ3GWSS_Shutdown()
{
    // Top down: the station and the channels stop taking work before the modules that
    // carry it out, which stop before the link and the storage beneath them.
    struct Stop
    {
        const char *name;
        int32_t (*run)();
    };
    static constexpr Stop kStops[] = {
        {"service station", kZ3GWSS_StationStop},
        {"CCU link", kZ3CCUS_Deinit},
        {"debug service", kZ3DBGS_Deinit},
        {"virtual device link", KTM_VirtualDeviceDeinit},
        {"scenes and multi-control", kZSM_Stop},
        {"device manager, Zigbee procedures and coprocessor link", kZDM_Stop},
    };
    int32_t rc = kZ3Ok;
    for (const Stop &stop : kStops)
    {
        if (int32_t err = stop.run(); err != kZ3Ok)
        {
            Z3LOG(9, "%s did not stop cleanly(%d)!!\r\n", stop.name, err);
            rc = kZ3ErrThread;
        }
    }
    // The driver's reply worker outlives kZDM_Stop (replies owed to the CCU survive a
    // restart of the link beneath); at the end of the process it stops too.
    kZZcbDri_Reset();
    // Takes the database's lock, so a transaction under way is committed (or rolled
    // back) before the file is closed.
    kZDB_Deinit();
    return rc;
}

const StationState &kZ3GWSS_State() { return gStation; }

void kZ3GWSS_ResetState() { ResetStation(gStation); }

std::span<const StartUpStep> kZ3GWSS_StartUpSteps() { return kSteps; }

int32_t kZ3GWSS_StartUp(const GatewayOptions &options, int32_t station_mode, int32_t log_level_argument)
{
    StationState &st = gStation;
    ResetStation(st);
    kZ3GWSS_InstallWiring();
    st.options            = options;
    st.station_mode       = station_mode;
    st.log_level_argument = log_level_argument;
    for (size_t i = 0; i < kStartUpStepCount; ++i)
        st.step_results[i] = kSteps[i].run(st);
    return st.startup_result;
}
