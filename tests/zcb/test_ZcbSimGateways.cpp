// The simulated bridge nodes (air conditioning, fresh air, circuit breakers), seen
// through the gateway's own message driver on driven time, in process: each TTS request
// and the packages the node answers with, byte for byte; units coming and going, and
// the presence they then report; the units of a configuration; a length byte that lies
// once when asked.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "SimCommands.hpp"
#include "SimConfig.hpp"
#include "SimControl.hpp"
#include "SimGateways.hpp"
#include "support/SystemFixture.hpp"
#include "support/TestSupport.hpp"
#include "zcb/ZcbMsg.hpp"

namespace {

using namespace zcbsim;

// One fixed IEEE address for each bridge family, so the fixture can add the nodes and tests can
// name them.
constexpr uint64_t kAcIeee      = 0x00158D0000190101ULL;
constexpr uint64_t kFreshIeee   = 0x00158D0000190201ULL;
constexpr uint64_t kBreakerIeee = 0x00158D0000190301ULL;

// Removes spaces, then turns each pair of hex digits into a byte: "12 34" becomes "1234", then
// {0x12, 0x34}. A lone trailing digit is dropped, because the loop needs i + 1 < size. std::stoul
// throws on a pair that is not hex.
std::vector<uint8_t> Bytes(std::string hex)
{
    std::erase(hex, ' ');
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return out;
}


// short_text must be the four lowercase hex digits of short_addr, because requests and expected
// frames use it as text.
struct Node
{
    const char *family;
    uint64_t    ieee;
    const char *short_text;
    uint16_t    short_addr;
};

constexpr Node kAc      = {"acgateway", kAcIeee, "0a01", 0x0A01};
constexpr Node kFresh   = {"freshairgateway", kFreshIeee, "0f01", 0x0F01};
constexpr Node kBreaker = {"breakergateway", kBreakerIeee, "0b01", 0x0B01};

// One package a node sends: opcode and data (channel 1).
struct Package
{
    uint16_t    opcode;
    const char *data;
};

class ZcbSimGatewaysTest : public SimFramesFixture
{
protected:
    void SetUp() override
    {
        SimFramesFixture::SetUp();
        // Stops if the base SetUp had a fatal failure, so no nodes are added to a broken fixture.
        if (HasFatalFailure())
            return;
        // Nodes are added directly, without a join, so no join frames show up in Frames.
        for (const Node &node : {kAc, kFresh, kBreaker})
        {
            SimDevice device;
            ASSERT_TRUE(sim_.MakeDevice(node.family, device)) << node.family;
            device.ieee       = node.ieee;
            device.short_addr = node.short_addr;
            sim_.AddDevice(device);
        }
    }

    // The gateway sends the node a TTS package; no frame answers it directly.
    void Request(const Node &node, uint16_t opcode, const char *data)
    {
        // The request carries the value 0x0042 where Expected puts the node's counter, and channel
        // 1.
        const std::vector<uint8_t> package = EncodeTts({0x0042, 1, opcode, Bytes(data)});
        // The node's packages then arrive as unsolicited frames, which are read with Frames.
        EXPECT_EQ(Ask(kZcbMsg_dTTSPackage, std::string(node.short_text) + ":" + kTest_ByteArray(package)), "");
    }

    // The frames of packages a node sends next, numbered by its own counter.
    std::vector<std::string> Expected(const Node &node, const std::vector<Package> &packages)
    {
        std::vector<std::string> out;
        for (const Package &p : packages)
        {
            // seq_ starts each node at 0 through the map's default and moves one step per expected
            // package. So Expected must be called for every package a node sends, in order, or
            // later counters no longer match.
            SimTtsPackage package{seq_[node.ieee]++, 1, p.opcode, Bytes(p.data)};
            out.push_back("<zvsper-uTTSPackage>{" + std::string(node.short_text) + ":" + kTest_ByteArray(EncodeTts(package)) +
                          "}");
        }
        return out;
    }

    // Mirrors each node's package counter, keyed by IEEE address.
    std::map<uint64_t, uint16_t> seq_;
};

TEST_F(ZcbSimGatewaysTest, TheAirConditioningNodesPresenceAnswerByteForByte)
{
    Request(kAc, 0x0100, "1234");
    // One frame written out literally, so EncodeTts itself is checked here before the tests below
    // rely on it to build expected frames.
    std::string golden = "<zvsper-uTTSPackage>{0a01:0017 4455 12 10 0000 01 0100 1234 00 03 0007 0000 0000 0000 c973}";
    std::erase(golden, ' ');
    EXPECT_EQ(Frames(), std::vector<std::string>{golden});
}

TEST_F(ZcbSimGatewaysTest, EveryRequestIsAnsweredWithTheNodesPackages)
{
    struct Case
    {
        const char          *label;
        const Node          &node;
        uint16_t             opcode;
        const char          *data;
        std::vector<Package> answers;
    };
    // Cases share the nodes, and the sets change unit state, so the state lines after the loop
    // reflect every earlier case.
    const Case cases[] = {
        // Air conditioning: three units on endpoints 2-4, off, mode 3, auto wind, 25.5 and 26.0 degrees.
        {"ac presence", kAc, 0x0100, "1234", {{0x0100, "1234 00 03 0007 0000 0000 0000"}}},
        {"ac unit status", kAc, 0x0101, "1235 02", {{0x0101, "1235 00 02 02 03 00 00 00ff 0104"}}},
        {"ac unit not there", kAc, 0x0101, "1236 05", {{0x0000, "02"}}},
        {"ac request cut short", kAc, 0x0101, "12", {{0x0000, "01"}}},
        {"ac set: echoed, then the unit's state", kAc, 0x0102, "1237 02 01 01 05 00f5",
         {{0x0102, "1237 00 02 01 01 05 00f5"}, {0x0104, "02 01 01 05 00 00ff 00f5"}}},
        {"ac set leaving every value", kAc, 0x0102, "1238 03 ff ff ff ffff",
         {{0x0102, "1238 00 03 ff ff ff ffff"}, {0x0104, "03 02 03 00 00 00ff 0104"}}},
        {"ac set of a unit not there", kAc, 0x0102, "1239 09 01 01 05 00f5", {{0x0000, "02"}}},
        {"ac set cut short", kAc, 0x0102, "123a 02 01", {{0x0000, "01"}}},
        // Fresh air.
        {"fresh presence", kFresh, 0x0100, "0007 10", {{0x0100, "0007 10 00 03 0007 0000 0000 0000"}}},
        {"fresh unit status: one 13-byte block", kFresh, 0x0108, "0008 01",
         {{0x0108, "0008 01 01 02 01 01 01 0078 000c 01c2 00d7"}}},
        {"fresh unit not there: its 12-byte block offline", kFresh, 0x0108, "0009 09",
         {{0x0208, "01 00 09 00 ffff ffff ffff ffff ffff"}}},
        {"fresh set: echoed, then the unit's block", kFresh, 0x0206, "000a 01 02 01 03 07 ffffff",
         {{0x0206, "000a 00 02 01 03 07"}, {0x0208, "01 00 02 83 03 07 01c2 000c 0078 00d7"}}},
        // Circuit breakers.
        {"breaker overview", kBreaker, 0x0000, "00", {{0x0000, "03 800000 800000 800000"}}},
        {"breaker status", kBreaker, 0x0100, "0001 03",
         {{0x0100, "0001 00 03 01 0000 00 5622 5654 55dc 0034 0030 0032 006e 0069 006c 00fa 00fc 00f9 "
                   "0000000000000000"}}},
        {"breaker not there: its departure", kBreaker, 0x0100, "0002 11", {{0x0100, "0002 01 11"}}},
        {"breakers on", kBreaker, 0x0101, "0003 02 01 03", {{0x0101, "0003 00 02 0100 0300"}}},
        {"breakers off, one not there", kBreaker, 0x0102, "0004 02 01 07", {{0x0102, "0004 00 01 0100"}}},
        {"a count beyond the bytes that came", kBreaker, 0x0101, "0005 09 02", {{0x0101, "0005 00 01 0200"}}},
        {"protection settings", kBreaker, 0x0104, "0006 02 0960 ffff 00 003c",
         {{0x0103, "0006 00 02 000000 0960 02bc 00 003c 55f0 0005"}}},
    };
    for (const Case &c : cases)
    {
        Request(c.node, c.opcode, c.data);
        EXPECT_EQ(Frames(), Expected(c.node, c.answers)) << c.label;
    }
    // The whole air-conditioning state text is compared; the other two nodes are checked only for
    // their units line.
    EXPECT_EQ(RunControlLine(sim_, "state 0a01"), "ok state of 0a01 00158D0000190101 acgateway ZVAG4001\n"
                                                  "  units 2:off 3:on 4:off\n");
    EXPECT_NE(RunControlLine(sim_, "state 0f01").find("\n  units 2:off 3:on 4:off\n"), std::string::npos);
    EXPECT_NE(RunControlLine(sim_, "state 0b01").find("\n  units 2:off 3:on 4:on\n"), std::string::npos);
}

TEST_F(ZcbSimGatewaysTest, AUnitComingAndGoingIsToldAndChangesThePresence)
{
    struct Case
    {
        const char          *line;
        const Node          &node;
        std::vector<Package> told;                    // what the node sends by itself
        // The defaults mark a case with no follow-up request, and the loop skips the Request for
        // those cases.
        uint16_t             opcode = 0;              // then a request
        const char          *data   = "";
        std::vector<Package> answers = {};
    };
    const Case cases[] = {
        {"unit 0a01 3 offline", kAc, {{0x0105, "02 0005 0000 0000 0000"}}, 0x0100, "0001",
         {{0x0100, "0001 00 02 0005 0000 0000 0000"}}},
        {"unit 0a01 4 offline", kAc, {{0x0105, "01 0001 0000 0000 0000"}}, 0x0101, "0002 03", {{0x0000, "02"}}},
        {"unit 0a01 3 online", kAc, {{0x0105, "02 0003 0000 0000 0000"}}, 0x0101, "0003 02",
         {{0x0101, "0003 00 02 02 03 00 00 00ff 0104"}}},
        {"unit 0f01 2 offline", kFresh, {{0x000A, "02 00 0006 0000 0000 0000"}}, 0x0100, "0004",
         {{0x0100, "0004 00 00 02 0006 0000 0000 0000"}}},
        {"unit 0b01 3 offline", kBreaker, {{0x0100, "0000 01 02"}}, 0x0000, "00", {{0x0000, "03 800000 000000 800000"}}},
        {"unit 0b01 3 online", kBreaker,
         {{0x0100, "0000 00 02 01 0000 00 5622 5654 55dc 0034 0030 0032 006e 0069 006c 00fa 00fc 00f9 "
                   "0000000000000000"}}},
        {"presence 0b01", kBreaker, {{0x000A, "03 800000 800000 800000"}}},
        {"presence 0a01", kAc, {{0x0105, "02 0003 0000 0000 0000"}}},
    };
    for (const Case &c : cases)
    {
        EXPECT_EQ(RunControlLine(sim_, c.line).substr(0, 3), "ok ") << c.line;
        EXPECT_EQ(Frames(), Expected(c.node, c.told)) << c.line;
        if (c.opcode == 0 && c.answers.empty())
            continue;
        Request(c.node, c.opcode, c.data);
        EXPECT_EQ(Frames(), Expected(c.node, c.answers)) << c.line;
    }
    // Each line is malformed or names something the simulator lacks, and each reply starts with
    // "error: ".
    for (const char *line : {"unit 0a01 5 offline", "unit 0a01 1 online", "unit 0a01 3 away", "presence 1a2b"})
        EXPECT_EQ(RunControlLine(sim_, line).substr(0, 7), "error: ") << line;
    // IEEE 42 holds no device, giving -900; asking an air-conditioning node for fresh-air blocks
    // gives -201.
    EXPECT_EQ(SetGatewayUnitOnline(sim_, 42, 2, false), -900);
    EXPECT_EQ(SendFreshAirBlocks(sim_, kAcIeee), -201);
}

TEST_F(ZcbSimGatewaysTest, TheFreshAirNodeSendsEveryUnitSixBlocksToAPackage)
{
    SimConfig config;
    // A fresh-air node with 8 units, unit 4 offline, taken from a parsed configuration rather than
    // MakeDevice.
    ASSERT_EQ(ParseConfig(R"({"devices":[{"product_type":"freshairgateway","ieee":"00158D0000190202",)"
                          R"("short_addr":"0f02","units":8,"offline":[4]}]})",
                          config),
              0);
    sim_.AddDevice(config.devices.at(0));
    const Node node = {"freshairgateway", 0x00158D0000190202ULL, "0f02", 0x0F02};
    ASSERT_EQ(RunControlLine(sim_, "blocks 0f02").substr(0, 3), "ok ");
    std::string six = "06 00";
    // Six blocks go in one package, so 8 units become a package of six and then a package of two.
    for (int wire = 1; wire <= 6; ++wire)
    {
        char block[64];
        snprintf(block, sizeof block, " %02x %02x 01 01 01c2 000c 0078 00d7", wire, wire == 3 ? 0x02 : 0x82);
        six += block;
    }
    const std::string two = "02 00 07 82 01 01 01c2 000c 0078 00d7 08 82 01 01 01c2 000c 0078 00d7";
    // Both packages are numbered from this new node's own counter, starting at 0.
    EXPECT_EQ(Frames(), Expected(node, {{0x0208, six.c_str()}, {0x0208, two.c_str()}}));
}

TEST_F(ZcbSimGatewaysTest, TheUnitsOfAConfiguration)
{
    SimConfig config;
    ASSERT_EQ(ParseConfig(R"({"devices":[{"product_type":"acgateway","ieee":"00158D0000190102",)"
                          R"("short_addr":"0a02","units":[18,2,5],"offline":[5]}]})",
                          config),
              0);
    sim_.AddDevice(config.devices.at(0));
    const Node node = {"acgateway", 0x00158D0000190102ULL, "0a02", 0x0A02};
    // The answer is checked against the units list and offline list from the configuration.
    Request(node, 0x0100, "0001");
    EXPECT_EQ(Frames(), Expected(node, {{0x0100, "0001 00 02 0001 0001 0000 0000"}}));

    // Each bad units or offline value makes ParseConfig return -302, including offline given
    // without units.
    for (const char *units : {R"("units":0)", R"("units":65)", R"("units":2.5)", R"("units":[1])", R"("units":[66])",
                              R"("units":[2,2])", R"("units":"3")", R"("offline":[5])", R"("offline":3)"})
    {
        SimConfig bad;
        EXPECT_EQ(ParseConfig(std::string(R"({"devices":[{"product_type":"acgateway",)") + units + "}]}", bad), -302)
            << units;
    }
}

TEST_F(ZcbSimGatewaysTest, TheNextLengthByteLiesOnceWhenAsked)
{
    struct Case
    {
        const char *line;
        uint8_t     length; // the lying length byte of the next package
    };
    // The fresh-air node's one-block status: 16 data bytes, honest length 22.
    const Case cases[] = {{"ttslength 0f01 long", 0xFF}, {"ttslength 0f01 ragged", 29}};
    for (const Case &c : cases)
    {
        EXPECT_EQ(RunControlLine(sim_, c.line).substr(0, 3), "ok ") << c.line;
        // Two identical requests: only the first answer carries the lying length, and the second
        // shows the honest one.
        Request(kFresh, 0x0108, "0001 01");
        Request(kFresh, 0x0108, "0002 01");
        std::vector<std::string> expected = Expected(kFresh, {{0x0108, "0001 01 01 02 01 01 01 0078 000c 01c2 00d7"},
                                                              {0x0108, "0002 01 01 02 01 01 01 0078 000c 01c2 00d7"}});
        char honest[3], lying[3];
        snprintf(honest, sizeof honest, "%02x", 22);
        snprintf(lying, sizeof lying, "%02x", c.length);
        // Length of the frame text ahead of the length byte, so the two characters at this offset
        // are that byte. The ASSERT first finds the honest 22, "16", there.
        const size_t at = std::string("<zvsper-uTTSPackage>{0f01:001b4455").size();
        ASSERT_EQ(expected[0].substr(at, 2), honest);
        expected[0].replace(at, 2, lying); // the CRC stays that of the bytes that came
        EXPECT_EQ(Frames(), expected) << c.line << ": the lie, then the truth";
    }
    // "short" is not an accepted lie, and kAcIeee + 7 holds no device, which gives -900.
    EXPECT_EQ(RunControlLine(sim_, "ttslength 0f01 short").substr(0, 7), "error: ");
    EXPECT_EQ(SetGatewayLengthLie(sim_, kAcIeee + 7, GatewayLengthLie::kLong), -900);
}

} // namespace
