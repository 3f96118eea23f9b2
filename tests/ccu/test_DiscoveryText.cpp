// The discovery texts: the search the gateway sends and the CCU replies it accepts or
// refuses (they come from anyone on the LAN).
#include <gtest/gtest.h>

#include <string>

#include "ccu/DiscoveryText.hpp"
#include "support/TestSupport.hpp"

namespace {

// Builds `count` dummy pairs "k0=v;k1=v;...", joined by ';' with no leading or trailing separator;
// with deviceCode and ip in front, Fields(14) makes a 16-field body and Fields(15) a 17-field one.
std::string Fields(int count)
{
    std::string list;
    for (int i = 0; i < count; ++i)
        list += (i ? ";" : "") + std::string("k") + std::to_string(i) + "=v";
    return list;
}

// One reply datagram with the parse result and the fields it must leave; a null `id` means the
// identifier is not checked.
struct ReplyCase
{
    const char *label;
    std::string datagram;
    int32_t     result;
    const char *id;
    const char *address;
    int32_t     port;
};

TEST(DiscoveryText, RepliesTheGatewayBindsToOrIgnores)
{
    LogCapture        log;
    const std::string id63(63, 'C');
    // Limits traced by the cases: at most 16 fields and 63 characters per field. "deviceCode=" is
    // 11 characters, so id63.substr(11) makes a 63-character field, and "note=" plus 58 or 59
    // letters gives 63 (accepted) or 64 (-302).
    const ReplyCase   cases[] = {
        {"complete", "search_zv_ccu_ack|deviceCode=CCU_1;ip=192.168.1.20;port=8080", 0, "CCU_1", "192.168.1.20", 8080},
        {"first word not examined", "anything at all|ip=10.0.0.2;deviceCode=X;port=1", 0, "X", "10.0.0.2", 1},
        {"port optional", "w|deviceCode=X;ip=10.0.0.2", 0, "X", "10.0.0.2", 0},
        {"other keys and empty fields", "w|;protocol=nanomsg;;deviceCode=X;bare;ip=10.0.0.2;note=", 0, "X", "10.0.0.2",
         0},
        {"last repeated key wins", "w|deviceCode=A;deviceCode=B;ip=1.2.3.4;ip=5.6.7.8", 0, "B", "5.6.7.8", 0},
        {"deviceCode field of 63 characters", "w|deviceCode=" + id63.substr(11) + ";ip=1.2.3.4", 0, nullptr,
         "1.2.3.4", 0},
        {"16 fields", "w|deviceCode=X;ip=1.2.3.4;" + Fields(14), 0, "X", "1.2.3.4", 0},
        {"17 fields", "w|deviceCode=X;ip=1.2.3.4;" + Fields(15), -302, "", "", 0},
        {"a field of 64 characters", "w|deviceCode=X;ip=1.2.3.4;note=" + std::string(59, 'n'), -302, "", "", 0},
        {"a field of 63 characters", "w|deviceCode=X;ip=1.2.3.4;note=" + std::string(58, 'n'), 0, "X", "1.2.3.4", 0},
        {"ip without deviceCode", "w|ip=10.0.0.2;port=1", -906, "", "", 0},
        {"deviceCode without ip", "w|deviceCode=X;port=1", -906, "", "", 0},
        {"empty values count as missing", "w|deviceCode=;ip=", -906, "", "", 0},
        {"no bar", "deviceCode=X;ip=1.2.3.4", -302, "", "", 0},
        {"a name instead of an address", "w|deviceCode=X;ip=ccu.example.com", -302, "", "", 0},
        {"an address with a port", "w|deviceCode=X;ip=1.2.3.4:99", -302, "", "", 0},
        {"an address out of range", "w|deviceCode=X;ip=1.2.3.256", -302, "", "", 0},
        {"an ip value holding =", "w|deviceCode=X;ip=1.2.3.4=5", -906, "", "", 0},
        {"port not a number", "w|deviceCode=X;ip=1.2.3.4;port=80a", -302, "", "", 0},
        {"port too large", "w|deviceCode=X;ip=1.2.3.4;port=65536", -302, "", "", 0},
        {"port negative", "w|deviceCode=X;ip=1.2.3.4;port=-1", -302, "", "", 0},
        {"empty", "", -302, "", "", 0},
        {"bar only", "|", -906, "", "", 0},
        {"a deviceCode with a line end", "w|deviceCode=CCU\r\nforged;ip=1.2.3.4", -302, "", "", 0},
        {"a deviceCode with an escape", "w|deviceCode=\x1b[2JCCU;ip=1.2.3.4", -302, "", "", 0},
        {"a deviceCode with DEL", "w|deviceCode=CCU\x7f;ip=1.2.3.4", -302, "", "", 0},
        {"a deviceCode in UTF-8", "w|deviceCode=CCU_K\xc3\xbc;ip=1.2.3.4", 0, "CCU_K\xc3\xbc", "1.2.3.4", 0},
    };
    for (const ReplyCase &c : cases)
    {
        CcuDiscoveryReply reply;
        // A non-zero preset: every case expects port 0 unless the datagram gives one, so the parse
        // must write the port even when it fails or the key is absent.
        reply.port = 77;
        EXPECT_EQ(c.result, kZ3CCUS_ParseDiscoveryReply(c.datagram, reply)) << c.label;
        if (c.id != nullptr)
        {
            EXPECT_EQ(c.id, reply.ccu_id) << c.label;
        }
        EXPECT_EQ(c.address, reply.address) << c.label;
        EXPECT_EQ(c.port, reply.port) << c.label;
    }
}

TEST(DiscoveryText, PairsAreLogged)
{
    LogCapture                 log;
    std::vector<DiscoveryPair> pairs;
    // "skip" has no '=', so it yields no pair and only two remain.
    ASSERT_TRUE(kZ3CCUS_SplitPairs("deviceCode=X;skip;ip=1.2.3.4", pairs));
    ASSERT_EQ(2u, pairs.size());
    EXPECT_TRUE(log.Contains("PAIR[00]: key(deviceCode), value(X)\r\n"));
    EXPECT_TRUE(log.Contains("PAIR[01]: key(ip), value(1.2.3.4)\r\n"));

    // Text from the LAN is logged on one line, its control characters escaped.
    log.Clear();
    // The ESC and the CR LF sit inside a key and a value; the expected line shows them escaped, so
    // the forged "PAIR[09]" text stays inside value(...) on the same line.
    ASSERT_TRUE(kZ3CCUS_SplitPairs("k\x1b[2J=v\r\nPAIR[09]: forged", pairs));
    EXPECT_TRUE(log.Contains("PAIR[00]: key(k\\x1B[2J), value(v\\r\\nPAIR[09]: forged)\r\n"));
    CcuDiscoveryReply reply;
    // The result is ignored here; only the "discbody:" line, the text after the bar with its BEL
    // and LF escaped, is checked.
    kZ3CCUS_ParseDiscoveryReply("w|deviceCode=X\x07;ip=1.2.3.4\n", reply);
    EXPECT_TRUE(log.Contains("discbody: deviceCode=X\\x07;ip=1.2.3.4\\n\r\n"));
    // Every captured entry, once its own trailing "\r\n" is removed, must hold no raw CR, LF, ESC
    // or BEL.
    for (const LogCapture::Entry &e : log.Entries())
    {
        const std::string body = e.message.substr(0, e.message.size() - 2); // its own "\r\n"
        EXPECT_EQ(std::string::npos, body.find_first_of("\r\n\x1b\x07")) << e.message;
    }
}

TEST(DiscoveryText, SearchTextCarriesTheMacAndIsCut)
{
    EXPECT_EQ("search_zv_ccu|deviceCode=0a1b2c3d4e5f;protocol=nanomsg", kZ3CCUS_SearchText("0a1b2c3d4e5f"));
    // An empty MAC still gives the full text with an empty deviceCode value.
    EXPECT_EQ("search_zv_ccu|deviceCode=;protocol=nanomsg", kZ3CCUS_SearchText(""));
    // The 25-character prefix, 40 letters and ";protocol=nanomsg" add up to 82 characters, so the
    // text is cut to 63. Only the length and the start are checked, not which part was dropped.
    std::string cut = kZ3CCUS_SearchText(std::string(40, 'a'));
    EXPECT_EQ(63u, cut.size());
    EXPECT_EQ(0u, cut.rfind("search_zv_ccu|deviceCode=aaaa", 0));
}

} // namespace
