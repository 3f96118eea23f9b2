// The debugger's discovery texts: what a search must hold to be read, which searches
// this gateway accepts, the exact reply, and the fuzz corpus replayed through the fuzz
// target's properties.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "debug/DebugSearch.hpp"
#include "support/TestSupport.hpp"

// The fuzz target's entry point: FuzzCorpusKeepsTheReaderProperties feeds it each corpus file
// whole and takes a return of 0 to mean the reader's properties held for that input.
int RunDbgSearchInput(const uint8_t *data, size_t size);

namespace {

// Serves as the gateway's own code in the acceptance and reply cases, and as the code a search
// names in the first parse case.
constexpr const char *kGateway = "00124B0001C0FFEE";

// Builds count dummy pairs joined by ";" with no separator at either end, e.g. Fields(2) is
// "k0=v;k1=v"; with deviceCode and ip appended, Fields(14) gives 16 fields (accepted) and
// Fields(15) gives 17 (rejected with -302).
std::string Fields(int count)
{
    std::string text;
    for (int i = 0; i < count; ++i)
        text += (i == 0 ? "" : ";") + std::string("k") + std::to_string(i) + "=v";
    return text;
}

// Each rejected case expects both fields empty even though ip starts as "left over", so a failed
// parse must leave nothing behind from before or from a partial read.
TEST(DebugSearchTest, ReadsOnlyWholeSearchesWithACodeAndAnIpv4Address)
{
    struct Case
    {
        const char *label;
        std::string datagram;
        int32_t     result;
        const char *code;
        const char *ip;
    };
    // 60 characters plus "bcd" makes a 63-character value, so "deviceCode=" plus the value is 74
    // characters (-302); 52 characters give exactly 63 with the key (accepted).
    const std::string long_value(60, 'a');
    // kHead is 39 bytes, so the "1025 bytes" case appends 986 'x' characters to reach exactly
    // 1025.
    const std::string kHead = "search_zv_gw|deviceCode=A;ip=127.0.0.1;";
    const Case        cases[] = {
        {"own code", "search_zv_gw|deviceCode=00124B0001C0FFEE;ip=192.168.1.20", 0, kGateway, "192.168.1.20"},
        {"more pairs, any order", "search_zv_gw|protocol=tcp;ip=10.0.0.1;deviceCode=ffffffffffffffff", 0,
         "ffffffffffffffff", "10.0.0.1"},
        {"the last of a repeated key", "search_zv_gw|ip=10.0.0.1;deviceCode=A;ip=10.0.0.2", 0, "A", "10.0.0.2"},
        {"no ip", "search_zv_gw|deviceCode=00124B0001C0FFEE", -906, "", ""},
        {"empty ip", "search_zv_gw|deviceCode=00124B0001C0FFEE;ip=", -906, "", ""},
        {"no deviceCode", "search_zv_gw|ip=127.0.0.1", -906, "", ""},
        {"a pair without \"=\"", "search_zv_gw|deviceCode;ip=127.0.0.1", -906, "", ""},
        {"keys are exact", "search_zv_gw|devicecode=00124B0001C0FFEE;IP=127.0.0.1", -906, "", ""},
        {"the CCU's search word", "search_zv_ccu|deviceCode=00124B0001C0FFEE;ip=127.0.0.1", -303, "", ""},
        {"a longer word", "search_zv_gwx|deviceCode=00124B0001C0FFEE;ip=127.0.0.1", -303, "", ""},
        {"no word separator", "search_zv_gw deviceCode=00124B0001C0FFEE;ip=127.0.0.1", -303, "", ""},
        {"empty", "", -303, "", ""},
        {"a host name", "search_zv_gw|deviceCode=FFFFFFFFFFFFFFFF;ip=gateway.lan", -201, "", ""},
        {"an address with a port", "search_zv_gw|deviceCode=FFFFFFFFFFFFFFFF;ip=127.0.0.1:80", -201, "", ""},
        {"an ip with a NUL inside", std::string("search_zv_gw|deviceCode=A;ip=1.2.3.4\0\n", 38), -201, "", ""},
        {"an over-long ip", "search_zv_gw|deviceCode=FFFFFFFFFFFFFFFF;ip=127.000.000.0001", -201, "", ""},
        {"an over-long value", "search_zv_gw|deviceCode=" + long_value + "bcd;ip=127.0.0.1", -302, "", ""},
        {"a 63-character field", "search_zv_gw|deviceCode=" + long_value.substr(0, 52) + ";ip=127.0.0.1", 0,
         "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", "127.0.0.1"},
        {"sixteen fields", "search_zv_gw|" + Fields(14) + ";deviceCode=A;ip=127.0.0.1", 0, "A", "127.0.0.1"},
        {"seventeen fields", "search_zv_gw|" + Fields(15) + ";deviceCode=A;ip=127.0.0.1", -302, "", ""},
        {"1025 bytes", kHead + std::string(1025 - kHead.size(), 'x'), -201, "", ""},
    };
    // Captures the log for every case at once, so the checks after the loop can find lines written
    // while the first case was parsed.
    LogCapture log;
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.label);
        DebugSearch search;
        // Preset so the rejected cases show that the parse resets ip rather than leaving it
        // untouched.
        search.ip = "left over";
        EXPECT_EQ(c.result, kZ3DBGS_ParseSearch(c.datagram, search));
        EXPECT_EQ(c.code, search.device_code);
        EXPECT_EQ(c.ip, search.ip);
    }
    EXPECT_TRUE(log.Contains("dbg-discbody: deviceCode=00124B0001C0FFEE;ip=192.168.1.20"));
    // Pair indexes count from zero: ip is the second pair of the first case's body.
    EXPECT_TRUE(log.Contains("PAIR[01]: key(ip), value(192.168.1.20)"));

    // The body is logged with its control characters escaped.
    DebugSearch search;
    // The body carries CR, LF and an ESC sequence, so the log line must escape them while its own
    // line ending stays a real CRLF.
    kZ3DBGS_ParseSearch("search_zv_gw|deviceCode=A\r\n\x1b[1m;ip=127.0.0.1", search);
    EXPECT_TRUE(log.Contains("dbg-discbody: deviceCode=A\\r\\n\\x1B[1m;ip=127.0.0.1\r\n"));
    EXPECT_FALSE(log.Contains("\x1b[1m"));
}

TEST(DebugSearchTest, AcceptsItsOwnCodeAndTheWildcards)
{
    struct Case
    {
        const char *searched;
        const char *gateway;
        bool        accepted;
    };
    const Case cases[] = {
        {kGateway, kGateway, true},
        {"ffffffffffffffff", kGateway, true},
        {"FFFFFFFFFFFFFFFF", kGateway, true},
        {"FFFFFFFFFFFFFFFF", "", true},
        {"00124b0001c0ffee", kGateway, false}, // codes are compared exactly
        {"00124B0001C0FFEF", kGateway, false},
        {"fFFFFFFFFFFFFFFF", kGateway, false},
        {"00124B0001C0FFEE0", kGateway, false},
        {kGateway, "", false}, // the gateway's own code is not known yet
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(std::string(c.searched) + " at " + c.gateway);
        // The ip plays no part in acceptance, so every case uses the same one.
        DebugSearch search{c.searched, "127.0.0.1"};
        EXPECT_EQ(c.accepted, kZ3DBGS_SearchAccepted(search, c.gateway));
    }
}

TEST(DebugSearchTest, ReplyText)
{
    EXPECT_EQ("search_zv_gw_ack|deviceCode=00124B0001C0FFEE;ip=192.168.1.20;protocol=tcp;result=succ",
              kZ3DBGS_SearchReply(kGateway, "192.168.1.20"));
}

TEST(DebugSearchTest, FuzzCorpusKeepsTheReaderProperties)
{
    size_t files = 0;
    // Z3_DBGSEARCH_CORPUS must be defined at build time as the corpus directory.
    for (const auto &entry : std::filesystem::directory_iterator(Z3_DBGSEARCH_CORPUS))
    {
        std::ifstream        in(entry.path(), std::ios::binary);
        // Read in binary mode and whole, so NULs and line endings reach the target exactly as
        // stored.
        std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(0, RunDbgSearchInput(bytes.data(), bytes.size())) << entry.path();
        ++files;
    }
    // At least seven files must be replayed, so a directory with too few inputs fails instead of
    // passing silently.
    EXPECT_GE(files, 7u);
}

} // namespace
