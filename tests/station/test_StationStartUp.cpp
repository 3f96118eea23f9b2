// Start-up run in process on driven time against a scratch database and the simulated
// coprocessor in process: the state it leaves, the summary lines, the threshold, the
// default re-application, the order of the steps, the wiring, whether the network is
// left, and the version text.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <syslog.h>
#include <vector>

#include "ZcbSim.hpp"
#include "ccu/CcuLink.hpp"
#include "ccu/ThingIntake.hpp"
#include "devices/Database.hpp"
#include "devices/DeviceManager.hpp"
#include "runtime/Log.hpp"
#include "identity/GatewayPosts.hpp"
#include "station/ServiceStation.hpp"
#include "station/StationStartUp.hpp"
#include "station/ThingMessageBuilders.hpp"
#include "runtime/Result.hpp"
#include "station/StationWiring.hpp"
#include "thingmodels/ThingModelHooks.hpp"
#include "support/SystemFixture.hpp"
#include "support/TestSupport.hpp"
#include "runtime/Worker.hpp"
#include "screens/ScreenLink.hpp"
#include "zcb/MsgDriver.hpp"
#include "zcb/ZcbAdapter.hpp"
#include "zigbee/StandardSupport.hpp"

namespace {

using zcbsim::ZcbSim;

class StationStartUpTest : public SystemFixture
{
protected:
    void SetUp() override
    {
        SystemFixture::SetUp();
        ASSERT_EQ(0, sim_.StartInProcess());
        db_path_ = dir_.File("gw.db");
    }

    // The default options, with the database and the serial port of this test: the
    // real defaults would open the machine's console port and a system path.
    GatewayOptions Defaults() const
    {
        GatewayOptions o;
        kZ3GWSS_DefaultOptions(o);
        snprintf(o.db_path, sizeof(o.db_path), "%s", db_path_.c_str());
        snprintf(o.uart_port, sizeof(o.uart_port), "%s", sim_.SlavePath().c_str());
        snprintf(o.gateway_config_path, sizeof(o.gateway_config_path), "%s", dir_.File("zv_gw_cfg.json").c_str());
        return o;
    }

    // Stops what a start-up brought up, so that the next one starts from scratch (the
    // simulator stays plugged in).
    static void StopModules()
    {
        kZ3GWSS_StationStop();
        kZ3CCUS_Deinit();
        KTM_VirtualDeviceDeinit();
        kZ3CCUS_IntakeReset();
        kZ3GWSS_BuildersReset();
        kZDM_Stop();
        kZDM_Reset();
        kZSS_Reset();
        kZZcbDri_Reset();
        kZDB_Deinit();
    }

    TempDir     dir_;
    std::string db_path_;

    // Index of the first message containing text, or -1.
    static int IndexOf(const LogCapture &log, const std::string &text)
    {
        std::vector<LogCapture::Entry> entries = log.Entries();
        for (size_t i = 0; i < entries.size(); ++i)
        {
            if (entries[i].message.find(text) != std::string::npos)
                return static_cast<int>(i);
        }
        return -1;
    }
};

TEST_F(StationStartUpTest, DefaultStartUpLeavesStateAndSummary)
{
    LogCapture log;
    ASSERT_EQ(0, kZ3GWSS_StartUp(Defaults(), 0, 3));
    const StationState &st = kZ3GWSS_State();
    EXPECT_EQ(1, kLogThreshold());
    EXPECT_EQ(0, st.station_mode);
    EXPECT_EQ(3, st.log_level_argument);
    EXPECT_EQ("New_GW", kZ3GWSS_GatewayName());
    // The simulated coordinator's firmware byte 0x21 and IEEE address.
    EXPECT_EQ("0.1.8_0.2.1", kZ3GWSS_VersionText());
    EXPECT_EQ("00124B0001C0FFEE", kZ3GWSS_DeviceCode());
    EXPECT_EQ(1, kZ3GWSS_SceneSupport());
    NetIface iface = kZ3GWSS_NetIface();
    GatewayOptions defaults = Defaults();
    EXPECT_EQ(0, memcmp(&st.options, &defaults, sizeof(GatewayOptions)));

    // The interface comes from this host's route table, so its texts are read back.
    std::string summary = std::string("GWSS-StartUP{") + iface.mac_text +
                          "}: device-def(/usr/zv/zv_device_def.json), device-capacity(512), "
                          "db_file(" + db_path_ + "), tm_path(/usr/zv/tsl/), ccu-id(), ccu-ip(), "
                          "uart-port(" + sim_.SlavePath() + "), mode(0), log_level(3), is_big_endian(false), network(" +
                          iface.ifname + ")\r\n";
    EXPECT_EQ(1, log.Count(summary)) << "missing: " << summary;
    EXPECT_EQ(1, log.Count("GWSS-DeviceCode: 00124B0001C0FFEE\r\n"));

    NetIface direct;
    kUtilsResolveNetIface("", &direct);
    EXPECT_STREQ(direct.ifname, iface.ifname);
    EXPECT_STREQ(direct.mac_text, iface.mac_text);
}

TEST_F(StationStartUpTest, StepsRunInTheirOrder)
{
    LogCapture log;
    kZ3GWSS_StartUp(Defaults(), 0, 3);
    const char *in_order[] = {
        "Z3GW device manager: 0 stored row(s)", "Z3 NETWORK: IEEE(0x00124B0001C0FFEE)", "Z3 Scene Multi Linkage Timer Task Started.",
        "GWSS-StartUP{",       "GWSS-DeviceCode:",      "gateway config file ",     "Connect to DS-URL(tcp://127.0.0.1:35568)",
        "Debug station communication console Task Started.", "virtual device communication console started", "incoming message handle Task Started.",
        "sevice station module loop Task Started.",
    };
    int previous = -1;
    for (const char *text : in_order)
    {
        int index = IndexOf(log, text);
        EXPECT_GT(index, previous) << text;
        previous = index;
    }
    std::span<const StartUpStep> steps = kZ3GWSS_StartUpSteps();
    ASSERT_EQ(17u, steps.size());
    for (const StartUpStep &step : steps)
    {
        EXPECT_NE(nullptr, step.name);
        EXPECT_NE(nullptr, step.run);
    }
    EXPECT_STREQ("ResolveNetIface", steps[7].name);
    EXPECT_STREQ("LogStartUpSummary", steps[10].name);
}

TEST_F(StationStartUpTest, ModeAndThresholdFromTheArguments)
{
    struct Case
    {
        int32_t mode_given;
        int32_t level_argument;
        int32_t mode;
        int32_t threshold;
        bool    summary_logged;
    };
    const Case cases[] = {
        {0, 1, 0, 8, false}, {2, 2, 2, 7, false}, {7, 3, 0, 1, true},
        {-1, 9, 0, 1, true}, {4, -5, 4, 1, true}, {1, 0, 1, 12, false},
    };
    for (const Case &c : cases)
    {
        kZ3GWSS_ResetState();
        LogCapture log;
        kZ3GWSS_StartUp(Defaults(), c.mode_given, c.level_argument);
        StopModules();
        EXPECT_EQ(c.mode, kZ3GWSS_State().station_mode) << c.mode_given;
        EXPECT_EQ(c.level_argument, kZ3GWSS_State().log_level_argument);
        EXPECT_EQ(c.threshold, kLogThreshold()) << c.level_argument;
        EXPECT_EQ(c.summary_logged, log.Contains("GWSS-StartUP{")) << c.level_argument;
        if (c.level_argument == 0)
        {
            EXPECT_TRUE(log.Entries().empty()) << "log level 0 silences everything";
        }
    }
}

TEST_F(StationStartUpTest, DefaultsReappliedToTheStateCopy)
{
    // Database and port stay this test's own; every other field is empty or zero.
    GatewayOptions given;
    memset(&given, 0, sizeof(given));
    snprintf(given.db_path, sizeof(given.db_path), "%s", db_path_.c_str());
    snprintf(given.uart_port, sizeof(given.uart_port), "%s", sim_.SlavePath().c_str());
    strcpy(given.ccu_ip, "127.0.0.9"); // the CCU link connects to it: loopback only
    given.debug_enable = 1;
    LogCapture log;
    kZ3GWSS_StartUp(given, 1, 3);
    const StationState &st = kZ3GWSS_State();
    EXPECT_EQ(512, st.options.device_capacity);
    EXPECT_STREQ(db_path_.c_str(), st.options.db_path);
    EXPECT_STREQ("/usr/zv/zv_device_def.json", st.options.device_def_path);
    EXPECT_STREQ("/data/zv/zv_gw_cfg.json", st.options.gateway_config_path);
    EXPECT_STREQ("/usr/zv/tsl/", st.options.thingmodel_path);
    EXPECT_STREQ(sim_.SlavePath().c_str(), st.options.uart_port);
    EXPECT_STREQ("127.0.0.9", st.options.ccu_ip);
    EXPECT_EQ(1, st.debug_enable);
    EXPECT_TRUE(log.Contains("device-capacity(512)"));
    EXPECT_TRUE(log.Contains("ccu-ip(127.0.0.9)"));
}

TEST_F(StationStartUpTest, BlacklistedRouteInterfaceLeavesItEmpty)
{
    char route_iface[16] = {};
    if (kUtilsGetRouteIface(route_iface, sizeof(route_iface)) != 0)
        GTEST_SKIP() << "this host has no route";
    GatewayOptions o = Defaults();
    snprintf(o.net_blacklist, sizeof(o.net_blacklist), "z3none0;%s", route_iface);
    LogCapture log;
    EXPECT_EQ(0, kZ3GWSS_StartUp(o, 0, 3));
    EXPECT_STREQ("", kZ3GWSS_NetIface().ifname);
    EXPECT_STREQ("", kZ3GWSS_NetIface().mac_text);
    EXPECT_TRUE(log.Contains("GWSS-StartUP{}: "));
    EXPECT_TRUE(log.Contains("network()\r\n"));
}

TEST_F(StationStartUpTest, ResetReturnsToFreshState)
{
    GatewayOptions o = Defaults();
    std::string    other = dir_.File("other.db");
    snprintf(o.db_path, sizeof(o.db_path), "%s", other.c_str());
    {
        LogCapture log(12);
        kZ3GWSS_StartUp(o, 3, 2);
    }
    EXPECT_STREQ(other.c_str(), kZ3GWSS_State().options.db_path);
    kZ3GWSS_ResetState();
    const StationState &st = kZ3GWSS_State();
    EXPECT_STREQ("/usr/zv/zv_z3gw.db", st.options.db_path);
    EXPECT_EQ(0, st.station_mode);
    EXPECT_EQ("New_GW", kZ3GWSS_GatewayName());
    EXPECT_EQ("", kZ3GWSS_VersionText());
    EXPECT_STREQ("", kZ3GWSS_NetIface().ifname);
}

TEST_F(StationStartUpTest, StoredNameAndDevicesDecideTheStart)
{
    // A database holding a name and one device: the name is loaded and the network kept.
    ASSERT_EQ(0, kZDB_Init(db_path_.c_str(), 512));
    ASSERT_EQ(0, kZDB_SaveGatewayName("Kitchen GW"));
    LogicDevice device{};
    device.ieee_addr  = 0x00158D0001020304ULL;
    device.endpoint   = 1;
    device.short_addr = 0x1234;
    ASSERT_EQ(0, kZDB_SaveDevice(&device));
    kZDB_Deinit();

    LogCapture log;
    kZ3GWSS_StartUp(Defaults(), 0, 3);
    EXPECT_EQ("Kitchen GW", kZ3GWSS_GatewayName());
    EXPECT_EQ(0u, sim_.CountDelivered(kZcbMsg_dNetworkDownReq));
    EXPECT_FALSE(log.Contains("DB module init failed"));
}

TEST_F(StationStartUpTest, EmptyDatabaseLeavesTheOldNetworkFirst)
{
    LogCapture log;
    kZ3GWSS_StartUp(Defaults(), 0, 3);
    std::vector<zcbsim::ReceivedFrame> frames = sim_.Received();
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(kZcbMsg_dNetworkDownReq, frames[0].msg_id);
    // A first start is no failure: said as information, not as an error.
    EXPECT_FALSE(log.Contains("load gw info failed"));
    EXPECT_EQ(1, log.Count("no gateway record yet: the gateway is named New_GW\r\n"));
    for (const LogCapture::Entry &e : log.Entries())
    {
        if (e.message.find("gateway record") != std::string::npos)
        {
            EXPECT_EQ(LOG_INFO, e.priority);
        }
    }
    EXPECT_EQ("New_GW", kZ3GWSS_GatewayName());
}

// The orderly stop leaves nothing running: no worker registered, the serial port and
// the database closed; a second stop finds nothing to do.
TEST_F(StationStartUpTest, ShutdownStopsEveryWorkerAndClosesTheDatabase)
{
    LogCapture    log;
    const int32_t simulator = kWorker_RegisteredCount(); // the simulated coprocessor's own
    ASSERT_EQ(0, kZ3GWSS_StartUp(Defaults(), 0, 3));
    ASSERT_GT(kWorker_RegisteredCount(), simulator);
    ASSERT_TRUE(kZZcbA_Uart_IsOpen());
    ASSERT_EQ(0, kZDB_SaveGatewayName("kept"));

    EXPECT_EQ(0, kZ3GWSS_Shutdown());
    EXPECT_EQ(simulator, kWorker_RegisteredCount());
    EXPECT_FALSE(kZ3GWSS_IncomingTaskRunning());
    EXPECT_FALSE(kZ3GWSS_ModuleLoopRunning());
    EXPECT_FALSE(kZZcbA_Uart_IsOpen());
    int32_t count = 0;
    EXPECT_EQ(kZ3ErrRefused, kZDB_CountRows("gw_info", &count)) << "closed";
    EXPECT_FALSE(log.Contains("did not stop"));
    EXPECT_EQ(0, kZ3GWSS_Shutdown());

    // What was saved is in the file.
    ASSERT_EQ(0, kZDB_Init(db_path_.c_str(), 0));
    char name[kZdbGatewayNameSize];
    EXPECT_EQ(0, kZDB_LoadGatewayName(name, sizeof(name)));
    EXPECT_STREQ("kept", name);
}

// What a person must fix before the gateway can work is said once each, as an error
// naming the path: the database folder, the product catalogue, the configuration
// folder. With all three in place none is said.
TEST_F(StationStartUpTest, StartUpNamesWhatAPersonMustFix)
{
    const std::string db_folder  = dir_.File("no-db-dir");
    const std::string cfg_folder = dir_.File("no-cfg-dir");
    const std::string catalogue  = dir_.File("no-def.json");
    GatewayOptions    broken     = Defaults();
    snprintf(broken.db_path, sizeof(broken.db_path), "%s/zv_z3gw.db", db_folder.c_str());
    snprintf(broken.gateway_config_path, sizeof(broken.gateway_config_path), "%s/cfg.json", cfg_folder.c_str());
    snprintf(broken.device_def_path, sizeof(broken.device_def_path), "%s", catalogue.c_str());
    const std::string lines[] = {
        "database folder " + db_folder + " does not exist; devices and settings are not stored\n",
        "product catalogue " + catalogue +
            " cannot be read: No such file or directory; joining devices cannot be identified\r\n",
        "configuration folder " + cfg_folder + " cannot be written: No such file or directory; " + cfg_folder +
            "/cfg.json not updated\r\n",
    };
    {
        LogCapture log;
        kZ3GWSS_StartUp(broken, 0, 1); // the default log level
        for (const std::string &line : lines)
        {
            EXPECT_EQ(1, log.Count(line)) << line;
            for (const LogCapture::Entry &e : log.Entries())
            {
                if (e.message == line)
                {
                    EXPECT_EQ(LOG_ERR, e.priority) << line;
                }
            }
        }
    }
    StopModules();

    GatewayOptions good = Defaults();
    snprintf(good.device_def_path, sizeof(good.device_def_path), "%s", Z3_SOURCE_DIR "/tools/device-def/zv_device_def.json");
    LogCapture log;
    kZ3GWSS_StartUp(good, 0, 1);
    for (const char *start : {"database folder", "product catalogue", "configuration folder"})
        EXPECT_FALSE(log.Contains(start)) << start;
}

// The catalogue check on its own: each way a file can fail, said with its reason.
TEST_F(StationStartUpTest, ProductCatalogueCheck)
{
    struct Case
    {
        const char *label;
        const char *file; // in the scratch folder; nullptr: not created
        const char *content;
        int32_t     rc;
        const char *reason; // nullptr: nothing logged
    };
    const Case cases[] = {
        {"missing", nullptr, nullptr, kZ3ErrOpen, "No such file or directory"},
        {"a folder", "folder.json", nullptr, kZ3ErrJson, "Is a directory"},
        {"not JSON", "bad.json", "{\"devices\": [", kZ3ErrJson, "not JSON"},
        {"empty", "empty.json", "", kZ3ErrJson, "not JSON"},
        {"no devices list", "nolist.json", "{\"version\": \"1\", \"devices\": {}}", kZ3ErrJson, "no \"devices\" list"},
        {"good", "good.json", "{\"devices\": []}", 0, nullptr},
    };
    for (const Case &c : cases)
    {
        const std::string path = dir_.File(c.file != nullptr ? c.file : "absent.json");
        if (c.file != nullptr && c.content == nullptr)
            ASSERT_EQ(0, mkdir(path.c_str(), 0755));
        else if (c.file != nullptr)
            std::ofstream(path) << c.content;
        LogCapture log;
        EXPECT_EQ(c.rc, kZ3GWSS_CheckProductCatalogue(path.c_str())) << c.label;
        if (c.reason == nullptr)
        {
            EXPECT_TRUE(log.Entries().empty()) << c.label;
            continue;
        }
        ASSERT_EQ(1u, log.Entries().size()) << c.label;
        EXPECT_EQ("product catalogue " + path + " cannot be read: " + c.reason +
                      "; joining devices cannot be identified\r\n",
                  log.Entries()[0].message);
        EXPECT_EQ(LOG_ERR, log.Entries()[0].priority);
    }
}

// A database that cannot say how many devices it holds never costs the network: the
// count's failure is logged and the network kept; the later steps still run.
TEST_F(StationStartUpTest, ADatabaseFailureKeepsTheNetwork)
{
    struct Case
    {
        const char *name;
        const char *file;     // relative to the scratch directory
        const char *content;  // written first, or nullptr
        const char *init_log;
    };
    const Case cases[] = {
        {"unopenable path", "no/such/dir/gw.db", nullptr, "DB module init failed(-101)!!\r\n"},
        {"garbage file", "garbage.db", "this is not a database, only some text that fills the header page",
         "DB module init failed(-909)!!\r\n"},
    };
    LogCapture log;
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.name);
        StopModules();
        kZ3GWSS_ResetState();
        sim_.ClearReceived();
        log.Clear();
        std::string path = dir_.File(c.file);
        if (c.content != nullptr)
            std::ofstream(path) << c.content;
        GatewayOptions o = Defaults();
        snprintf(o.db_path, sizeof(o.db_path), "%s", path.c_str());
        kZ3GWSS_StartUp(o, 0, 3);
        EXPECT_TRUE(log.Contains(c.init_log));
        EXPECT_TRUE(log.Contains("load logic devices err(-904)"));
        EXPECT_EQ(0u, sim_.CountDelivered(kZcbMsg_dNetworkDownReq));
        EXPECT_EQ(0u, sim_.CountDelivered(kZcbMsg_dNetworkUpReq));
        EXPECT_FALSE(log.Contains("net work down req!!"));
        EXPECT_EQ("New_GW", kZ3GWSS_GatewayName());
        EXPECT_TRUE(log.Contains("Z3 NETWORK: IEEE(0x00124B0001C0FFEE)"));
        EXPECT_TRUE(log.Contains("GWSS-StartUP{"));
    }
}

// Every hook between the modules is installed by the one wiring table at start-up.
TEST_F(StationStartUpTest, WiringInstallsEveryHook)
{
    std::span<const WiringHook> rows = kZ3GWSS_Wiring();
    ASSERT_EQ(21u, rows.size());
    for (const WiringHook &row : rows)
    {
        EXPECT_NE(nullptr, row.name);
        EXPECT_NE(nullptr, row.install);
    }
    // The thing models reach the device manager (without the wiring nobody answers).
    EXPECT_EQ(kZ3Ok, kTM_RefreshSnapshot(0x00158D00000000EEULL, 255));
    // The modules below the station reach its device services (without the wiring: -908).
    EXPECT_EQ(kZ3ErrNotFound, kGwPosts_DeviceService(0x00158D00000000EEULL, "thing.service.property.get", nullptr,
                                                     nullptr, nullptr));
    // With the start-up wiring, a frame from the coprocessor reaches the Zigbee
    // dispatcher, a completed reply reaches the CCU sender, and a service event reaches
    // the device manager and from there the station's event callback.
    LogCapture log;
    kZ3GWSS_StartUp(Defaults(), 0, 3);
    sim_.SendFrame(kZcbMsg_uJoinedNotify, [](zcbsim::SimWriter &w) { w.U16(0x3c4d); });
    ASSERT_TRUE(kWorker_RunUntil([&] { return log.Contains("Z3SS-MSG: etype(<zvsper-uJoinedNotify>)"); }, 1000));
    PendingReply reply{};
    reply.reply = cJSON_Parse(R"({"payload":{"code":0}})");
    ASSERT_EQ(0, kZZcbDri_ReplyPush(reply));
    cJSON_Delete(reply.reply);
    ASSERT_TRUE(kWorker_RunUntil([&] { return log.Contains("<<< CCU["); }, 1000));
    ASSERT_EQ(0, Z3SS_PushEvent(7, std::monostate{}));
    ASSERT_TRUE(kWorker_RunUntil([&] { return log.Contains("kZDM_LocationEventHandler"); }, 1000));
    ASSERT_TRUE(kWorker_RunUntil([&] { return log.Contains("event(7) unknow!!\r\n"); }, 1000));
    // The Zigbee procedures find the device manager's devices and mark their messages.
    LogicDevice listed;
    listed.ieee_addr  = 0x00158D00000000AAULL;
    listed.short_addr = 0x2b3c;
    snprintf(listed.strPtype, sizeof listed.strPtype, "switch");
    ASSERT_EQ(kZ3Ok, kZDM_AddOrUpdate(listed));
    LogicDevice found;
    EXPECT_EQ(kZ3Ok, kZSS_FindListedByShort(0x2b3c, &found));
    EXPECT_EQ(0x00158D00000000AAULL, found.ieee_addr);
    EXPECT_STREQ("switch", found.strPtype);
    EXPECT_EQ(kZ3Ok, kZSS_TouchListed(0x2b3c));
    EXPECT_EQ(kZ3ErrNotFound, kZSS_TouchListed(0x4444));
}

TEST(VersionTextTest, ServiceAndCoprocessorVersion)
{
    struct Case
    {
        uint8_t     version;
        size_t      capacity;
        const char *text;
    };
    const Case cases[] = {
        {0x12, 16, "0.1.8_0.1.2"},
        {0x00, 16, "0.1.8_0.0.0"},
        {0xFF, 16, "0.1.8_0.15.15"},
        {0x12, 8, "0.1.8_0"},
    };
    for (const Case &c : cases)
    {
        char out[16];
        kZ3GWSS_BuildVersionText(c.version, out, c.capacity);
        EXPECT_STREQ(c.text, out);
    }
}

} // namespace
