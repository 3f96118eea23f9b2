// The gateway identity: the derived texts and their edge cases, the texts following
// the coordinator record when it arrives late, the IP text by station mode, the CCU
// binding rules, shared fields read while written, and the configuration file.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

#include "runtime/Json.hpp"
#include "runtime/Result.hpp"
#include "identity/GatewayIdentity.hpp"
#include "support/TestSupport.hpp"
#include "zigbee/StandardSupport.hpp"

namespace {

// The coordinator record as network management would hold it.
Z3NetInfo gRecord;
// Returns a copy of the global record on every call. Whatever the test writes into gRecord after
// binding therefore shows up on the identity's next read.
Z3NetInfo TestRecord() { return gRecord; }

// Every test starts and ends with a zeroed record and reset identity state. TearDown also resets
// network management's state, because some tests bind to its record through kZSS_GetNetInfo.
class GatewayIdentityTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Zeroing the record before the reset keeps an address or version left by an earlier test
        // from reaching the identity through TestRecord.
        memset(&gRecord, 0, sizeof gRecord);
        kZ3GWSS_IdentityReset();
    }
    void TearDown() override
    {
        kZ3GWSS_IdentityReset();
        kZSS_Reset();
    }

    // Reads the whole file as bytes. A file that cannot be opened gives an empty string, which
    // cJSON_Parse rejects, so the ASSERT_TRUE(root) checks also catch a missing file.
    static std::string ReadFile(const std::string &path)
    {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    // Per-test directory: each config path, link and victim file is created inside it through
    // File().
    TempDir dir_;
};

// The device code is the 64-bit address as sixteen upper-case hex digits, zero-padded on the left.
// The MAC text is the same digits split into eight colon-separated pairs. The address 0 is the one
// value that yields empty strings for both.
TEST_F(GatewayIdentityTest, TextsDerivedFromTheIeeeAddress)
{
    struct Case
    {
        uint64_t    ieee;
        const char *device_code;
        const char *mac;
    };
    // Zero gives "" rather than sixteen zeros. 1 shows the left padding, and the last case shows
    // that hex letters come out upper-case.
    const Case cases[] = {
        {0x00124B0012345678ULL, "00124B0012345678", "00:12:4B:00:12:34:56:78"},
        {0, "", ""},
        {1, "0000000000000001", "00:00:00:00:00:00:00:01"},
        {0xFFFFFFFFFFFFFFFFULL, "FFFFFFFFFFFFFFFF", "FF:FF:FF:FF:FF:FF:FF:FF"},
        {0xabcdef0123456789ULL, "ABCDEF0123456789", "AB:CD:EF:01:23:45:67:89"},
    };
    for (const Case &c : cases)
    {
        EXPECT_EQ(c.device_code, kZ3GWSS_DeviceCodeOf(c.ieee));
        EXPECT_EQ(c.mac, kZ3GWSS_IeeeMacTextOf(c.ieee));
    }
}

// In these cases the version text is "0.1.8_0." followed by the byte's high and low nibbles in
// decimal. For example, 0x12 gives 1 and 2, and 0xFF gives 15 and 15.
TEST_F(GatewayIdentityTest, VersionTexts)
{
    EXPECT_EQ("0.1.8_0.1.2", kZ3GWSS_VersionTextOf(0x12));
    EXPECT_EQ("0.1.8_0.0.0", kZ3GWSS_VersionTextOf(0x00));
    EXPECT_EQ("0.1.8_0.15.15", kZ3GWSS_VersionTextOf(0xFF));
    // An 8-byte buffer holds seven characters plus the terminator, so the text is cut to "0.1.8_0"
    // instead of running past the buffer.
    char small[8];
    kZ3GWSS_BuildVersionText(0x12, small, sizeof small);
    EXPECT_STREQ("0.1.8_0", small);

    // The three nibbles of the low 12 bits become the three decimal parts. 0x0123 gives 1.2.3,
    // 0x0FFF gives 15.15.15, and the top nibble of 0xF123 is discarded.
    EXPECT_EQ("1.2.3", kZ3GWSS_FirmwareVersionText(0x0123));
    EXPECT_EQ("1.2.3", kZ3GWSS_FirmwareVersionText(0xF123)) << "bits above 11 are not part of it";
    EXPECT_EQ("15.15.15", kZ3GWSS_FirmwareVersionText(0x0FFF));
}

TEST_F(GatewayIdentityTest, TextsFollowTheCoordinatorRecord)
{
    // Before the record is bound (start-up step 9) and the version built (step 10).
    gRecord.ieee_addr   = 0x00124B0012345678ULL;
    gRecord.zcb_version = 0x12;
    // gRecord already holds values here, but with no record bound both texts read empty.
    EXPECT_EQ("", kZ3GWSS_DeviceCode());
    EXPECT_EQ("", kZ3GWSS_VersionText());

    kZ3GWSS_BindNetworkRecord(TestRecord);
    kZ3GWSS_BuildVersion();
    EXPECT_EQ("00124B0012345678", kZ3GWSS_DeviceCode());
    EXPECT_EQ("00:12:4B:00:12:34:56:78", kZ3GWSS_IeeeMacText());
    EXPECT_EQ("0.1.8_0.1.2", kZ3GWSS_VersionText());
    // Scene support reads 1 only once the record is bound and the version built. After a reset it
    // reads 0 again.
    EXPECT_EQ(1, kZ3GWSS_SceneSupport());

    // The record changes after BuildVersion and the text follows it, so the version text is
    // derived from zcb_version on each read rather than fixed when built.
    gRecord.zcb_version = 0x21;
    EXPECT_EQ("0.1.8_0.2.1", kZ3GWSS_VersionText());
}

// Binds network management's own getter instead of the test record. A local-information answer
// parsed after BuildVersion must update all three texts with no rebinding or rebuild.
TEST_F(GatewayIdentityTest, ALateLocalInformationAnswerSetsTheDeviceCode)
{
    // Network management's own record: the coprocessor was silent at start-up.
    kZSS_Reset();
    kZ3GWSS_BindNetworkRecord(kZSS_GetNetInfo);
    kZ3GWSS_BuildVersion();
    EXPECT_EQ("", kZ3GWSS_DeviceCode());
    EXPECT_EQ("", kZ3GWSS_IeeeMacText());

    LogCapture log;
    // A return of 0 means the answer was accepted. The address and version it carries are then
    // visible through the bound getter.
    ASSERT_EQ(0, kZSS_ParseLocalInfo("00:1a2b:00:00124B0012345678:11:8:12:00:00000000"));
    EXPECT_EQ("00124B0012345678", kZ3GWSS_DeviceCode());
    EXPECT_EQ("00:12:4B:00:12:34:56:78", kZ3GWSS_IeeeMacText());
    EXPECT_EQ("0.1.8_0.1.2", kZ3GWSS_VersionText());
}

TEST_F(GatewayIdentityTest, IpAddressTextByStationMode)
{
    GatewayOptions options;
    kZ3GWSS_DefaultOptions(options);
    LogCapture log(12);

    kZ3GWSS_IdentitySetOptions(options, 1);
    EXPECT_EQ("0.0.0.0", kZ3GWSS_IpAddressText()) << "LAN mode without an interface";

    NetIface iface;
    // The test needs a real routed interface for the mode 1 check. Hosts without one skip the rest
    // instead of failing.
    if (kUtilsResolveNetIface("", &iface) != 0 || iface.ifname[0] == '\0')
        GTEST_SKIP() << "this host has no routed interface";
    kZ3GWSS_SetNetIface(iface);
    // The expected address is read straight from the interface, so the check does not depend on
    // which address the host has.
    std::string own = kUtilsGetLinkIP(iface.ifname);
    EXPECT_EQ(own, kZ3GWSS_IpAddressText());
    for (int32_t mode : {0, 2})
    {
        kZ3GWSS_IdentitySetOptions(options, mode);
        EXPECT_EQ("127.0.0.1", kZ3GWSS_IpAddressText()) << "mode " << mode << ", interface address " << own;
    }
}

// The options address alone fills address but leaves ccu_id empty, which counts as unbound. An
// explicit binding cuts the id to 31 characters. A remote binding can be dropped, but the
// co-located one cannot.
TEST_F(GatewayIdentityTest, CcuBindingRules)
{
    GatewayOptions options;
    kZ3GWSS_DefaultOptions(options);
    strcpy(options.ccu_ip, "192.168.9.9");
    kZ3GWSS_IdentitySetOptions(options, 3);
    CcuBinding b = kZ3GWSS_CcuBinding();
    EXPECT_STREQ("", b.ccu_id) << "an address alone does not bind";
    EXPECT_STREQ("192.168.9.9", b.address);

    // A 40-character id is stored as its first 31 characters. The address and port are kept as
    // given.
    kZ3GWSS_SetCcuBinding(std::string(40, 'C'), "10.1.2.3", 4321);
    b = kZ3GWSS_CcuBinding();
    EXPECT_EQ(std::string(31, 'C'), b.ccu_id);
    EXPECT_STREQ("10.1.2.3", b.address);
    EXPECT_EQ(4321, b.port);
    EXPECT_FALSE(kZ3GWSS_IsCoLocatedBinding());
    // Dropping returns true and clears both the id and the address, including the address that
    // came from the options.
    EXPECT_TRUE(kZ3GWSS_DropCcuBinding());
    b = kZ3GWSS_CcuBinding();
    EXPECT_STREQ("", b.ccu_id);
    EXPECT_STREQ("", b.address);

    kZ3GWSS_SetCoLocatedCcu();
    EXPECT_TRUE(kZ3GWSS_IsCoLocatedBinding());
    // For the co-located binding the drop returns false and leaves it in place, as the following
    // reads show.
    EXPECT_FALSE(kZ3GWSS_DropCcuBinding());
    b = kZ3GWSS_CcuBinding();
    EXPECT_STREQ("CCU_000000000000", b.ccu_id);
    EXPECT_STREQ("127.0.0.1", b.address);
}

// The name is cut to 255 characters. IdentityReset restores the name "New_GW", zeros the three
// settings and unbinds the record, so the address and scene support both read 0.
TEST_F(GatewayIdentityTest, SettingsAndNameAreFreshAfterReset)
{
    kZ3GWSS_SetGatewayName(std::string(300, 'n'));
    EXPECT_EQ(std::string(255, 'n'), kZ3GWSS_GatewayName());
    kZ3GWSS_SetWhiteListState(1);
    kZ3GWSS_SetOnlineDetectionState(2);
    kZ3GWSS_SetZcbTtsMode(1);
    kZ3GWSS_BindNetworkRecord(TestRecord);
    kZ3GWSS_IdentityReset();
    EXPECT_EQ("New_GW", kZ3GWSS_GatewayName());
    EXPECT_EQ(0, kZ3GWSS_WhiteListState());
    EXPECT_EQ(0, kZ3GWSS_OnlineDetectionState());
    EXPECT_EQ(0, kZ3GWSS_ZcbTtsMode());
    EXPECT_EQ(0u, kZ3GWSS_IeeeAddr());
    EXPECT_EQ(0, kZ3GWSS_SceneSupport());
}

// One writer alternates two names and two CCU bindings of different lengths while two readers take
// snapshots. Any snapshot that is not exactly one written value, or the reset value, counts as
// torn.
TEST_F(GatewayIdentityTest, ReadersNeverSeeAHalfWrittenField)
{
    const std::string a(200, 'a'), b(180, 'b');
    std::atomic<bool> stop{false};
    std::atomic<int>  torn{0};
    // 20000 rounds give the readers many chances to overlap a write. stop is set only after the
    // last write, so the readers run for the whole loop.
    std::thread       writer([&] {
        for (int i = 0; i < 20000; ++i)
        {
            kZ3GWSS_SetGatewayName(i % 2 ? a : b);
            kZ3GWSS_SetCcuBinding(i % 2 ? "CCU_A" : "CCU_BBBBBBBB", i % 2 ? "10.0.0.1" : "192.168.100.200", i);
        }
        stop = true;
    });
    std::vector<std::thread> readers;
    for (int r = 0; r < 2; ++r)
    {
        readers.emplace_back([&] {
            while (!stop)
            {
                std::string name = kZ3GWSS_GatewayName();
                CcuBinding  ccu  = kZ3GWSS_CcuBinding();
                // "New_GW" and an empty ccu_id are accepted because a reader may run before the
                // writer's first set.
                bool        name_ok = name == a || name == b || name == "New_GW";
                // Id and address are checked as a pair, so a snapshot that combines one write's id
                // with another write's address is also torn. The port is not checked.
                bool        ccu_ok  = (strcmp(ccu.ccu_id, "CCU_A") == 0 && strcmp(ccu.address, "10.0.0.1") == 0) ||
                              (strcmp(ccu.ccu_id, "CCU_BBBBBBBB") == 0 && strcmp(ccu.address, "192.168.100.200") == 0) ||
                              ccu.ccu_id[0] == '\0';
                if (!name_ok || !ccu_ok)
                    ++torn;
            }
        });
    }
    writer.join();
    for (std::thread &t : readers)
        t.join();
    EXPECT_EQ(0, torn.load());
}

// With an all-zero record bound, the file is still written. mac is sixteen zeros, unlike the empty
// device code for address 0, channel and power are "0", panid is "0000", and the version is built
// from a zero byte.
TEST_F(GatewayIdentityTest, ConfigFileBeforeTheCoordinatorIsKnown)
{
    GatewayOptions options;
    kZ3GWSS_DefaultOptions(options);
    std::string path = dir_.File("zv_gw_cfg.json");
    snprintf(options.gateway_config_path, sizeof options.gateway_config_path, "%s", path.c_str());
    kZ3GWSS_IdentitySetOptions(options, 0);
    kZ3GWSS_BindNetworkRecord(TestRecord);
    kZ3GWSS_BuildVersion();

    ASSERT_EQ(0, kZ3GWSS_WriteGatewayConfig());
    JsonPtr root(cJSON_Parse(ReadFile(path).c_str()));
    ASSERT_TRUE(root);
    const cJSON *coord = cJSON_GetObjectItem(root.get(), "coord_info");
    EXPECT_STREQ("0000000000000000", cJSON_GetObjectItem(coord, "mac")->valuestring);
    EXPECT_STREQ("0", cJSON_GetObjectItem(coord, "channel")->valuestring);
    EXPECT_STREQ("0000", cJSON_GetObjectItem(coord, "panid")->valuestring);
    EXPECT_STREQ("0", cJSON_GetObjectItem(coord, "power")->valuestring);
    EXPECT_STREQ("0.1.8_0.0.0", cJSON_GetObjectItem(root.get(), "version")->valuestring);
}

// The root keys come in a fixed order. Paths and capacity come from the options, net_iface from
// the interface name, and coord_info from the bound record, whose values are written as strings.
TEST_F(GatewayIdentityTest, ConfigFileContent)
{
    GatewayOptions options;
    kZ3GWSS_DefaultOptions(options);
    std::string path = dir_.File("zv_gw_cfg.json");
    snprintf(options.gateway_config_path, sizeof options.gateway_config_path, "%s", path.c_str());
    snprintf(options.db_path, sizeof options.db_path, "/tmp/gw.db");
    options.device_capacity = 300;
    kZ3GWSS_IdentitySetOptions(options, 1);
    // Only the name is set; the file records "eth7" whether or not such an interface exists.
    NetIface iface{};
    strcpy(iface.ifname, "eth7");
    kZ3GWSS_SetNetIface(iface);
    // The embedded quotes check that the name is escaped in the JSON; an unescaped name would make
    // the parse below fail.
    kZ3GWSS_SetGatewayName("Hall \"GW\"");
    gRecord.ieee_addr   = 0x00124B0012345678ULL;
    gRecord.channel     = 15;
    gRecord.pan_id      = 0x1A2B;
    gRecord.power       = -3;
    gRecord.zcb_version = 0x12;
    kZ3GWSS_BindNetworkRecord(TestRecord);
    kZ3GWSS_BuildVersion();

    ASSERT_EQ(0, kZ3GWSS_WriteGatewayConfig());
    std::string text = ReadFile(path);
    // A newline anywhere shows the file is not written as one compact line.
    EXPECT_NE(std::string::npos, text.find('\n')) << "formatted style";
    JsonPtr root(cJSON_Parse(text.c_str()));
    ASSERT_TRUE(root);

    // cJSON keeps members in the order they appear in the text, so walking the children checks the
    // order the writer produced.
    std::vector<std::string> keys;
    for (const cJSON *item = root->child; item != nullptr; item = item->next)
        keys.push_back(item->string);
    EXPECT_EQ((std::vector<std::string>{"name", "version", "database", "device_capacity", "product_config_file",
                                        "thingmodel_path", "net_iface", "uart_port", "coord_info"}),
              keys);
    EXPECT_STREQ("Hall \"GW\"", cJSON_GetObjectItem(root.get(), "name")->valuestring);
    EXPECT_STREQ("0.1.8_0.1.2", cJSON_GetObjectItem(root.get(), "version")->valuestring);
    EXPECT_STREQ("/tmp/gw.db", cJSON_GetObjectItem(root.get(), "database")->valuestring);
    const cJSON *capacity = cJSON_GetObjectItem(root.get(), "device_capacity");
    ASSERT_TRUE(cJSON_IsNumber(capacity));
    // device_capacity is a JSON number, while every coord_info field below is a string.
    EXPECT_EQ(300, capacity->valueint);
    EXPECT_STREQ("/usr/zv/zv_device_def.json", cJSON_GetObjectItem(root.get(), "product_config_file")->valuestring);
    EXPECT_STREQ("/usr/zv/tsl/", cJSON_GetObjectItem(root.get(), "thingmodel_path")->valuestring);
    EXPECT_STREQ("eth7", cJSON_GetObjectItem(root.get(), "net_iface")->valuestring);
    EXPECT_STREQ("/dev/ttyS0", cJSON_GetObjectItem(root.get(), "uart_port")->valuestring);
    const cJSON *coord = cJSON_GetObjectItem(root.get(), "coord_info");
    std::vector<std::string> coord_keys;
    for (const cJSON *item = coord->child; item != nullptr; item = item->next)
        coord_keys.push_back(item->string);
    EXPECT_EQ((std::vector<std::string>{"mac", "channel", "panid", "power"}), coord_keys);
    EXPECT_STREQ("00124B0012345678", cJSON_GetObjectItem(coord, "mac")->valuestring);
    // Channel is written in decimal, panid 0x1A2B as four lower-case hex digits, and power as a
    // signed decimal.
    EXPECT_STREQ("15", cJSON_GetObjectItem(coord, "channel")->valuestring);
    EXPECT_STREQ("1a2b", cJSON_GetObjectItem(coord, "panid")->valuestring);
    EXPECT_STREQ("-3", cJSON_GetObjectItem(coord, "power")->valuestring);

    // Readable by the other programs of the host, and no scratch file left behind.
    struct stat st;
    ASSERT_EQ(0, stat(path.c_str(), &st));
    // Only the permission bits are compared; the file type bits are masked off.
    EXPECT_EQ(0644u, st.st_mode & 0777u);
    // After a successful write, the temporary name path + ".tmp" must no longer exist.
    EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));

    // Written again at the next start: replaced whole.
    kZ3GWSS_SetGatewayName("X");
    ASSERT_EQ(0, kZ3GWSS_WriteGatewayConfig());
    JsonPtr again(cJSON_Parse(ReadFile(path).c_str()));
    ASSERT_TRUE(again);
    EXPECT_STREQ("X", cJSON_GetObjectItem(again.get(), "name")->valuestring);
}

// Whatever was left at the temporary name is replaced, never written through: a link
// planted there cannot redirect the write to another file.
TEST_F(GatewayIdentityTest, ConfigFileTemporaryNameIsNeverFollowed)
{
    GatewayOptions options;
    kZ3GWSS_DefaultOptions(options);
    const std::string path = dir_.File("zv_gw_cfg.json");
    snprintf(options.gateway_config_path, sizeof options.gateway_config_path, "%s", path.c_str());
    kZ3GWSS_IdentitySetOptions(options, 0);
    kZ3GWSS_SetGatewayName("GW");
    const std::string victim = dir_.File("victim");
    enum class Left
    {
        kSymlink,
        kDanglingSymlink,
        kHardLink,
        kStaleFile,
    };
    struct Case
    {
        Left        left;
        const char *label;
    };
    const Case cases[] = {
        {Left::kSymlink, "symlink to another file"},
        {Left::kDanglingSymlink, "symlink to a name that does not exist yet"},
        {Left::kHardLink, "hard link to another file"},
        {Left::kStaleFile, "file left by an interrupted write"},
    };
    // Each case plants something different at the temporary name before one write and checks both
    // the result and the planted file's target.
    for (const Case &c : cases)
    {
        // All three names are cleared so each case starts only from what it plants.
        std::filesystem::remove(victim);
        std::filesystem::remove(path);
        std::filesystem::remove(path + ".tmp");
        // In the dangling case the victim stays absent, so a write that followed the link would
        // create it.
        if (c.left != Left::kDanglingSymlink)
            std::ofstream(victim) << "precious";
        switch (c.left)
        {
        case Left::kSymlink:
        case Left::kDanglingSymlink:
            // Both symlink cases point the temporary name at the victim. In the dangling case that
            // target does not exist yet.
            std::filesystem::create_symlink(victim, path + ".tmp");
            break;
        case Left::kHardLink:
            std::filesystem::create_hard_link(victim, path + ".tmp");
            break;
        case Left::kStaleFile:
            // An unfinished JSON fragment that must not survive into the written file.
            std::ofstream(path + ".tmp") << "{ half";
            break;
        }

        ASSERT_EQ(0, kZ3GWSS_WriteGatewayConfig()) << c.label;
        JsonPtr root(cJSON_Parse(ReadFile(path).c_str()));
        ASSERT_TRUE(root) << c.label;
        EXPECT_STREQ("GW", cJSON_GetObjectItem(root.get(), "name")->valuestring) << c.label;
        // The result must be a regular file, not the planted link renamed into place.
        EXPECT_FALSE(std::filesystem::is_symlink(path)) << c.label;
        // symlink_status does not follow links, so a leftover dangling link still counts as
        // existing here.
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(path + ".tmp"))) << c.label;
        if (c.left == Left::kDanglingSymlink)
        {
            EXPECT_FALSE(std::filesystem::exists(victim)) << c.label;
        }
        else if (c.left != Left::kStaleFile)
        {
            // The victim still holding "precious" shows the writer replaced the temporary name
            // instead of writing through the link.
            EXPECT_EQ("precious", ReadFile(victim)) << c.label;
        }
    }
}

// A missing parent directory, a directory standing at the path, and an empty path all return
// kZ3ErrOpen.
TEST_F(GatewayIdentityTest, ConfigFileThatCannotBeWritten)
{
    GatewayOptions options;
    kZ3GWSS_DefaultOptions(options);
    LogCapture log;
    struct Case
    {
        std::string path;
        const char *label;
    };
    std::filesystem::create_directory(dir_.File("a_directory"));
    const Case cases[] = {
        {dir_.File("no/such/dir/cfg.json"), "missing directory"},
        {dir_.File("a_directory"), "a directory in the way"},
        {"", "empty path"},
    };
    for (const Case &c : cases)
    {
        snprintf(options.gateway_config_path, sizeof options.gateway_config_path, "%s", c.path.c_str());
        kZ3GWSS_IdentitySetOptions(options, 0);
        EXPECT_EQ(kZ3ErrOpen, kZ3GWSS_WriteGatewayConfig()) << c.label;
        // The empty path is skipped because its temporary name would be a bare ".tmp" in the
        // working directory.
        if (!c.path.empty())
        {
            EXPECT_FALSE(std::filesystem::exists(c.path + ".tmp")) << c.label;
        }
    }
    // The failed write must not have removed or replaced the directory at the target path.
    EXPECT_TRUE(std::filesystem::is_directory(dir_.File("a_directory")));
}

} // namespace
