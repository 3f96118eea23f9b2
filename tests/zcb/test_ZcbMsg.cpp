// Frame codec: golden frames, the CRC, sequence numbers, the encoders and their
// capacity, the burst parser, the text utilities, and seeded round trips with
// corrupted and split bursts.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "FuzzChecks.hpp"
#include "SimFrame.hpp"
#include "support/TestSupport.hpp"
#include "zcb/ZcbMsg.hpp"

namespace {

using zcbfuzz::SeenFrame;

// Every message the dispatch hook received, in arrival order; SetUp and each table row clear it,
// so a count or index always refers to one parse call.
std::vector<ZcbIncomingMsg> gSeen;

// Records a copy of each dispatched message and returns 0 for uLinkAck and 1 for every other
// frame. The parse result leaves link acknowledgements uncounted either way, as the hookless parse
// in NullTextNulAndDefaultDispatch also shows.
int Collect(const ZcbIncomingMsg &msg, void *)
{
    gSeen.push_back(msg);
    return msg.msg_id == kZcbMsg_uLinkAck ? 0 : 1;
}

// CRC-16/MODBUS over the raw bytes of the text, so expected frames can be built without the
// encoder under test; for example, Crc("00:") is 0xdce5, as CrcTable checks.
uint16_t Crc(std::string_view text)
{
    return kUtilsCrc16Modbus(reinterpret_cast<const uint8_t *>(text.data()), text.size());
}

// "<tag>{body[SS:]CCCC}" with a correct CRC; the independent way to write test frames.
std::string Frame(std::string_view tag, std::string body, int seq = -1)
{
    // A sequence number goes in as two lower-case hex digits and a colon after the body, so the
    // CRC covers it. The default of -1 leaves the field out entirely, matching what Finish writes
    // when it is given no slot.
    if (seq >= 0)
    {
        // "%02x:" of any int needs at most nine characters plus the terminator.
        char s[12];
        snprintf(s, sizeof(s), "%02x:", seq);
        body += s;
    }
    char crc[5];
    // The CRC is four lower-case hex digits over body plus sequence field;
    // Frame("<zvsper-dLocalInfoV2Req>", "", 0) gives "<zvsper-dLocalInfoV2Req>{00:dce5}".
    snprintf(crc, sizeof(crc), "%04x", Crc(body));
    // The tag is passed with its angle brackets; only the brace pair is added here.
    return std::string(tag) + "{" + body + crc + "}";
}

class ZcbMsgTest : public ::testing::Test
{
protected:
    // The collecting hook and a counter starting at 0 give every test the same known state;
    // expectations on drawn numbers and on gSeen depend on both.
    void SetUp() override
    {
        gSeen.clear();
        kZZcbMsg_SetDispatch(Collect, nullptr);
        kZZcbMsg_ResetSeq(0);
    }
    // The hook is removed so no later code can push into gSeen through it, and the counter is set
    // back to 0 for the next test.
    void TearDown() override
    {
        kZZcbMsg_SetDispatch(nullptr, nullptr);
        kZZcbMsg_ResetSeq(0);
    }
    // Captures every log line, so Contains and Count can check exact messages, including their
    // CR/LF endings.
    LogCapture log_;
};

// ---- catalogue, CRC, builders ----

TEST_F(ZcbMsgTest, GoldenFrames)
{
    ZcbFrameBuf buf;
    // An explicit 0 makes Finish write "00:" itself instead of drawing from the counter.
    uint8_t     seq = 0;
    ASSERT_EQ(0, kZZcbMsg_Begin(kZcbMsg_dLocalInfoV2Req, buf));
    ASSERT_EQ(0, kZZcbMsg_Finish(kZcbMsg_dLocalInfoV2Req, buf, &seq));
    // The CRC dce5 covers only "00:", the sequence field of an otherwise empty body.
    EXPECT_EQ("<zvsper-dLocalInfoV2Req>{00:dce5}", buf.text);

    seq = 1;
    kZZcbMsg_Begin(kZcbMsg_dNetworkUpReq, buf);
    // Each Put appends its field and a colon: u8 as two digits, u16 as four, decimals unpadded.
    // The body becomes "00:ffff:0:20:", then "01:" from the sequence, and the CRC covers
    // "00:ffff:0:20:01:".
    kZZcbMsg_PutU8(buf, 0, true);
    kZZcbMsg_PutU16(buf, 0xffff, true);
    kZZcbMsg_PutDec(buf, 0, true);
    kZZcbMsg_PutDec(buf, 20, true);
    ASSERT_EQ(0, kZZcbMsg_Finish(kZcbMsg_dNetworkUpReq, buf, &seq));
    EXPECT_EQ("<zvsper-dNetworkUpReq>{00:ffff:0:20:01:f8cd}", buf.text);
    // A slot holding anything but 255 comes back unchanged.
    EXPECT_EQ(1, seq);
    // The counter reset in SetUp is still at 0, so neither Finish call drew from it.
    EXPECT_EQ(0, kZZcbMsg_NextSeq()) << "a caller's own number must not advance the counter";
}

// The gateway's encoder and the simulator's own encoder, each against frames written
// out by hand: a mistake in either shows here, not hidden behind the other's decoder.
TEST_F(ZcbMsgTest, GoldenFramesFromBothEncoders)
{
    // Each row gives the same field values twice, once as gateway Put calls and once as simulator
    // writer calls, and both must produce the golden text.
    struct Row
    {
        const char                                  *golden;
        uint32_t                                     id;
        uint8_t                                      seq;
        std::function<void(ZcbFrameBuf &)>           gateway;
        std::function<void(zcbsim::SimWriter &)>     sim;
    } rows[] = {
        {"<zvsper-dLocalInfoV2Req>{00:dce5}", kZcbMsg_dLocalInfoV2Req, 0, [](ZcbFrameBuf &) {},
         [](zcbsim::SimWriter &) {}},
        {"<zvsper-dNetworkUpReq>{00:ffff:0:20:01:f8cd}", kZcbMsg_dNetworkUpReq, 1,
         [](ZcbFrameBuf &b) {
             kZZcbMsg_PutU8(b, 0, true);
             kZZcbMsg_PutU16(b, 0xffff, true);
             kZZcbMsg_PutDec(b, 0, true);
             kZZcbMsg_PutDec(b, 20, true);
         },
         [](zcbsim::SimWriter &w) { w.U8(0).U16(0xffff).Dec(0).Dec(20); }},
        {"<zvsper-uLinkAck>{00:dce5}", kZcbMsg_uLinkAck, 0, [](ZcbFrameBuf &) {}, [](zcbsim::SimWriter &) {}},
        {"<zvsper-uLocalInfoV2Ack>{00:1a2b:00:00124B0001C0FFEE:20:8:21:00:00000000:05:c36b}",
         kZcbMsg_uLocalInfoV2Ack, 5,
         [](ZcbFrameBuf &b) {
             kZZcbMsg_PutU8(b, 0, true);
             kZZcbMsg_PutU16(b, 0x1a2b, true);
             kZZcbMsg_PutU8(b, 0, true);
             kZZcbMsg_PutU64(b, 0x00124B0001C0FFEEULL, true);
             kZZcbMsg_PutDec(b, 20, true);
             kZZcbMsg_PutDec(b, 8, true);
             kZZcbMsg_PutU8(b, 0x21, true);
             kZZcbMsg_PutU8(b, 0, true);
             kZZcbMsg_PutU32(b, 0, true);
         },
         [](zcbsim::SimWriter &w) { w.U8(0).U16(0x1a2b).U8(0).U64(0x00124B0001C0FFEEULL).Dec(20).Dec(8).U8(0x21).U8(0).U32(0); }},
        {"<zvsper-uAttrReport>{3c4d:01:0006:0003010203:7f:c1e5}", kZcbMsg_uAttrReport, 0x7f,
         [](ZcbFrameBuf &b) {
             const uint8_t bytes[] = {1, 2, 3};
             kZZcbMsg_PutU16(b, 0x3c4d, true);
             kZZcbMsg_PutU8(b, 1, true);
             kZZcbMsg_PutU16(b, 0x0006, true);
             kZZcbMsg_PutBytes(b, bytes, 3, true);
         },
         [](zcbsim::SimWriter &w) {
             const uint8_t bytes[] = {1, 2, 3};
             w.U16(0x3c4d).U8(1).U16(0x0006).Bytes(bytes, 3);
         }},
    };
    for (const Row &row : rows)
    {
        SCOPED_TRACE(row.golden);
        ZcbFrameBuf buf;
        // A copy, because Finish takes the slot by pointer and may write to it.
        uint8_t     seq = row.seq;
        kZZcbMsg_Begin(row.id, buf);
        row.gateway(buf);
        ASSERT_EQ(0, kZZcbMsg_Finish(row.id, buf, &seq));
        EXPECT_EQ(row.golden, buf.text);
        // The simulator's writer builds the frame from the row's id and fields; its Finish takes
        // the sequence number directly.
        zcbsim::SimWriter writer(row.id);
        row.sim(writer);
        EXPECT_EQ(row.golden, writer.Finish(row.seq));
        // And both readers take the golden frame.
        zcbsim::SimReadFrame read = zcbsim::ReadFrame(row.golden);
        EXPECT_EQ(row.id, read.id);
        EXPECT_EQ(row.seq, read.seq);
        EXPECT_TRUE(read.crc_ok);
        // Collect returns 0 only for uLinkAck, so that row expects a parse result of 0 while still
        // expecting one dispatched message.
        gSeen.clear();
        EXPECT_EQ(row.id == kZcbMsg_uLinkAck ? 0 : 1, kZZcbMsg_Parse(row.golden));
        ASSERT_EQ(1u, gSeen.size());
        EXPECT_EQ(row.id, gSeen[0].msg_id);
    }
    // Both catalogues name the same tags.
    for (const ZcbCatalogueRow &row : kZcbCatalogue)
    {
        // Every catalogue row except HexMsg must carry the tag the simulator uses for the same id.
        if (row.id != kZcbMsg_HexMsg)
        {
            EXPECT_EQ(std::string(row.tag), zcbsim::TagOf(row.id)) << row.id;
        }
    }
}

// Which frames are answers, and the one answer each request expects.
TEST_F(ZcbMsgTest, AnswersAndTheAnswerOfEachRequest)
{
    struct Row
    {
        uint32_t id;
        bool     is_answer;
        uint32_t answer_of; // as a request
    } rows[] = {
        {kZcbMsg_dLocalInfoV2Req, false, kZcbMsg_uLocalInfoV2Ack},
        {kZcbMsg_uLocalInfoV2Ack, true, kZcbMsg_Invalid},
        {kZcbMsg_dLeaveReq, false, kZcbMsg_uLeaveAck},
        {kZcbMsg_dOodCmdReq, false, kZcbMsg_uOodCmdAck},
        {71 /* dMFGCodeSetReq */, false, kZcbMsg_uMFGCodeSetAck},
        {kZcbMsg_dLinkAck, false, kZcbMsg_Invalid},           // its next row is the link acknowledgement
        {kZcbMsg_uLinkAck, false, kZcbMsg_Invalid},           // answers the link, not a request
        {38 /* dSceneRecallReq */, false, kZcbMsg_Invalid},   // its next row is another request
        {kZcbMsg_dG1SetReq, false, 68 /* uG1SetAck */},
        {kZcbMsg_uOodCmdReq, false, kZcbMsg_Invalid},         // a device's request, not an answer
        {kZcbMsg_uJoinedNotify, false, kZcbMsg_Invalid},
        {kZcbMsg_uAttrReport, false, kZcbMsg_Invalid},
        {kZcbMsg_uClusterCmdNotify, false, kZcbMsg_Invalid},
        {kZcbMsg_HexMsg, false, kZcbMsg_Invalid},
        {kZcbMsg_Invalid, false, kZcbMsg_Invalid},
    };
    for (const Row &row : rows)
    {
        // IsAnswer and AnswerOf are checked separately; the commented rows show a request whose
        // next catalogue row is not its answer getting kZcbMsg_Invalid.
        EXPECT_EQ(row.is_answer, kZZcbMsg_IsAnswer(row.id)) << row.id;
        EXPECT_EQ(row.answer_of, kZZcbMsg_AnswerOf(row.id)) << row.id;
    }
    // IdOfFrame reads the tag at the start of a whole frame.
    EXPECT_EQ(static_cast<uint32_t>(kZcbMsg_dLeaveReq), kZZcbMsg_IdOfFrame("<zvsper-dLeaveReq>{3c4d:05:abcd}"));
    // Without ">" right before "{", the tag is not recognised and the result is kZcbMsg_Invalid.
    EXPECT_EQ(static_cast<uint32_t>(kZcbMsg_Invalid), kZZcbMsg_IdOfFrame("<zvsper-dLeaveReq{3c4d:05:abcd}"));
}

TEST_F(ZcbMsgTest, CrcTable)
{
    // Expected CRCs include the empty-text initial value and the two CRCs used by the golden
    // frames above.
    struct Row
    {
        const char *text;
        uint16_t    crc;
    } rows[] = {
        {"123456789", 0x4B37}, // the CRC-16/MODBUS check value
        {"", 0xFFFF},
        {"00:", 0xdce5},
        {"00:ffff:0:20:01:", 0xf8cd},
    };
    for (const Row &row : rows)
        EXPECT_EQ(row.crc, Crc(row.text)) << row.text;
    // A null pointer with a nonzero length yields 0xFFFF, the same value as empty text.
    EXPECT_EQ(0xFFFF, kUtilsCrc16Modbus(nullptr, 4));
}

TEST_F(ZcbMsgTest, CatalogueIsContiguousThenHexMsg)
{
    // 74 rows: ids 0 to 72 in order, then HexMsg with id 77, leaving 73 to 76 unused.
    ASSERT_EQ(74u, kZcbCatalogueRows);
    for (uint32_t i = 0; i < 73; ++i)
    {
        // For each of the 73 contiguous rows, the row's id, the tag-to-id lookup and the id-to-tag
        // lookup must agree.
        EXPECT_EQ(i, kZcbCatalogue[i].id);
        EXPECT_EQ(i, kZZcbMsg_IdOf(kZcbCatalogue[i].tag));
        EXPECT_STREQ(kZcbCatalogue[i].tag, kZZcbMsg_TagOf(i));
    }
    EXPECT_EQ(77u, kZcbCatalogue[73].id);
    EXPECT_STREQ("<HexMsg>", kZZcbMsg_TagOf(kZcbMsg_HexMsg));
    EXPECT_STREQ("<zvsper-uAttrReport>", kZZcbMsg_TagOf(kZcbMsg_uAttrReport));
    // Ids outside the catalogue, whether inside the gap, just past it or far past it, map to the
    // text "null".
    for (uint32_t missing : {73u, 76u, 78u, 1000u})
        EXPECT_STREQ("null", kZZcbMsg_TagOf(missing));
    // A tag missing its closing ">" matches no row.
    EXPECT_EQ(static_cast<uint32_t>(kZcbMsg_Invalid), kZZcbMsg_IdOf("<zvsper-uLinkAck"));
}

TEST_F(ZcbMsgTest, BeginRefusesIdentifier78AndWritesNullForUnknownOnes)
{
    ZcbFrameBuf buf;
    buf.text = "untouched";
    // kZcbMsg_Invalid is refused with -201, and the buffer keeps its previous text.
    EXPECT_EQ(-201, kZZcbMsg_Begin(kZcbMsg_Invalid, buf));
    EXPECT_EQ("untouched", buf.text);
    // An id outside the catalogue is still begun, and its tag falls back to "null", as TagOf
    // gives.
    EXPECT_EQ(0, kZZcbMsg_Begin(75, buf));
    EXPECT_EQ("null{", buf.text);
}

TEST_F(ZcbMsgTest, FieldEncodings)
{
    // The arrays outlive every row, so the lambdas can capture them by reference.
    const uint8_t  bytes[] = {0x01, 0xab};
    const uint16_t u16s[]  = {0x0001, 0xffff};
    const uint32_t u32s[]  = {0xdeadbeef};
    struct Row
    {
        const char                              *name;
        std::function<void(ZcbFrameBuf &)>       put;
        const char                              *want;
    } rows[] = {
        {"u8", [](ZcbFrameBuf &b) { kZZcbMsg_PutU8(b, 0x0a, true); }, "0a:"},
        {"u8 no separator", [](ZcbFrameBuf &b) { kZZcbMsg_PutU8(b, 0xff, false); }, "ff"},
        {"u16", [](ZcbFrameBuf &b) { kZZcbMsg_PutU16(b, 0xbeef, true); }, "beef:"},
        {"u16 small", [](ZcbFrameBuf &b) { kZZcbMsg_PutU16(b, 0x1, true); }, "0001:"},
        {"u32", [](ZcbFrameBuf &b) { kZZcbMsg_PutU32(b, 0x1234, true); }, "00001234:"},
        {"u64 upper case", [](ZcbFrameBuf &b) { kZZcbMsg_PutU64(b, 0x00124b0001abcdefULL, true); },
         "00124B0001ABCDEF:"},
        {"decimal", [](ZcbFrameBuf &b) { kZZcbMsg_PutDec(b, 20, true); }, "20:"},
        {"negative decimal", [](ZcbFrameBuf &b) { kZZcbMsg_PutDec(b, -5, false); }, "-5"},
        {"text", [](ZcbFrameBuf &b) { kZZcbMsg_PutText(b, "Abc", true); }, "Abc:"},
        {"zero bytes", [](ZcbFrameBuf &b) { kZZcbMsg_PutBytes(b, nullptr, 0, true); }, "0000:"},
        {"bytes", [&](ZcbFrameBuf &b) { kZZcbMsg_PutBytes(b, bytes, 2, true); }, "000201ab:"},
        {"missing u16 array", [](ZcbFrameBuf &b) { kZZcbMsg_PutU16Array(b, nullptr, 3, true); }, "0000:"},
        {"u16 array", [&](ZcbFrameBuf &b) { kZZcbMsg_PutU16Array(b, u16s, 2, true); }, "00020001ffff:"},
        {"u32 array", [&](ZcbFrameBuf &b) { kZZcbMsg_PutU32Array(b, u32s, 1, true); }, "0001deadbeef:"},
    };
    for (const Row &row : rows)
    {
        ZcbFrameBuf buf;
        // Begin is not called, so the buffer holds only the one field and the comparison sees
        // nothing else.
        buf.text.clear();
        row.put(buf);
        EXPECT_EQ(row.want, buf.text) << row.name;
    }
}

TEST_F(ZcbMsgTest, FinishChecksTheTagAndLeavesTheBufferOnMismatch)
{
    // Any id whose tag differs from the one Begin wrote serves here.
    constexpr uint32_t kBindReq = 45;
    ZcbFrameBuf buf;
    uint8_t     seq = 255;
    kZZcbMsg_Begin(kZcbMsg_dLeaveReq, buf);
    kZZcbMsg_PutU16(buf, 0x1a2b, true);
    std::string before = buf.text;
    // -303 means Finish found a tag other than the id's own at the start of the buffer.
    EXPECT_EQ(-303, kZZcbMsg_Finish(kBindReq, buf, &seq));
    EXPECT_EQ(before, buf.text);
    EXPECT_EQ(255, seq) << "no number may be drawn for a refused frame";
}

TEST_F(ZcbMsgTest, FinishDrawsANumberOnlyFor255)
{
    // With the counter at 7, a slot of 255 draws 7 and Finish writes "07:" before the CRC.
    kZZcbMsg_ResetSeq(7);
    ZcbFrameBuf buf;
    uint8_t     seq = 255;
    kZZcbMsg_Begin(kZcbMsg_dLocalInfoV2Req, buf);
    ASSERT_EQ(0, kZZcbMsg_Finish(kZcbMsg_dLocalInfoV2Req, buf, &seq));
    EXPECT_EQ(7, seq);
    EXPECT_EQ(Frame("<zvsper-dLocalInfoV2Req>", "", 7), buf.text);

    // Without a slot the frame carries no sequence field at all.
    kZZcbMsg_Begin(kZcbMsg_dG1SetReq, buf);
    kZZcbMsg_PutU8(buf, 1, true);
    // A null slot gives a frame with no sequence field. The counter stays at 8: only the first
    // frame's draw advanced it from 7.
    ASSERT_EQ(0, kZZcbMsg_Finish(kZcbMsg_dG1SetReq, buf, nullptr));
    EXPECT_EQ(Frame("<zvsper-dG1SetReq>", "01:"), buf.text);
    EXPECT_EQ(8, kZZcbMsg_NextSeq());
}

TEST_F(ZcbMsgTest, SequenceRunsTo254ThenZeroAndNeverFf)
{
    // The counter runs 253, 254, then wraps to 0, skipping 255; 255 is the value that makes Finish
    // draw a number.
    kZZcbMsg_ResetSeq(253);
    EXPECT_EQ(253, kZZcbMsg_NextSeq());
    EXPECT_EQ(254, kZZcbMsg_NextSeq());
    EXPECT_EQ(0, kZZcbMsg_NextSeq());
    EXPECT_EQ(1, kZZcbMsg_NextSeq());

    // Built frames over two full cycles: never "ff" in the sequence position.
    for (int i = 0; i < 2 * 255 + 3; ++i)
    {
        // 2 × 255 + 3 = 513 frames take the 255-value cycle around twice with a few to spare, and
        // no drawn number may be 255.
        ZcbFrameBuf buf;
        uint8_t     seq = 255;
        kZZcbMsg_Begin(kZcbMsg_dLocalInfoV2Req, buf);
        ASSERT_EQ(0, kZZcbMsg_Finish(kZcbMsg_dLocalInfoV2Req, buf, &seq));
        ASSERT_NE(255, seq);
        ASSERT_EQ(std::string::npos, buf.text.find("{ff:")) << buf.text;
    }
}

// The encoder writes a whole frame or nothing, and never past its capacity.
TEST_F(ZcbMsgTest, EncoderRefusesFramesThatDoNotFitWhole)
{
    // The smallest possible frame, 33 characters, sets the capacities in the first rows.
    const std::string probe = "<zvsper-dLocalInfoV2Req>{00:dce5}";
    uint8_t           many[600];
    // 600 bytes become a four-digit count plus 1200 digits, more than any row's capacity can hold.
    memset(many, 0x5a, sizeof(many));
    struct Row
    {
        size_t      capacity;
        uint16_t    byte_count;
        bool        fits;
    } rows[] = {
        {probe.size(), 0, true},
        {probe.size() - 1, 0, false}, // the CRC or brace would not fit
        {10, 0, false},              // not even the tag fits
        {0, 0, false},
        {probe.size() + 8, 0, true},
        {kZcbMaxFrame, 600, false},  // 1200 digits of bytes
        {kZcbMaxFrame, 490, true},   // 25 + 4 + 980 + 1 + 3 + 5 = 1018
        {1018, 490, true},
        {1017, 490, false},
    };
    for (const Row &row : rows)
    {
        SCOPED_TRACE(testing::Message() << "capacity " << row.capacity << ", bytes " << row.byte_count);
        // The buffer is built with the row's capacity limit; the text may never grow past it after
        // any step.
        ZcbFrameBuf buf(row.capacity);
        uint8_t     seq = 0;
        kZZcbMsg_Begin(kZcbMsg_dLocalInfoV2Req, buf);
        EXPECT_LE(buf.text.size(), row.capacity);
        // Rows with no bytes finish the plain probe frame, so only the capacity decides.
        if (row.byte_count > 0)
            kZZcbMsg_PutBytes(buf, many, row.byte_count, true);
        EXPECT_LE(buf.text.size(), row.capacity);
        int32_t rc = kZZcbMsg_Finish(kZcbMsg_dLocalInfoV2Req, buf, &seq);
        EXPECT_LE(buf.text.size(), row.capacity);
        if (row.fits)
        {
            EXPECT_EQ(0, rc);
            EXPECT_EQ('}', buf.text.back());
        }
        else
        {
            // A refusal returns -201 and empties the text, so a caller that sends buf.text sends
            // nothing.
            EXPECT_EQ(-201, rc);
            EXPECT_TRUE(buf.text.empty()) << "a refused frame must leave nothing to send";
        }
    }
}

// ---- parser ----

struct ParseRow
{
    // One burst, the parse result it must give, the ids and sequence numbers dispatched in order,
    // and an optional log line that must appear.
    const char           *name;
    std::string           burst;
    int32_t               result;
    std::vector<uint32_t> ids;     // dispatched, in order (link acks included)
    std::vector<uint16_t> seqs;
    const char           *log;     // a message that must have been logged, or nullptr
};

TEST_F(ZcbMsgTest, ParseTable)
{
    // Body "00:" with sequence 0x21, so the payload is "00:21:" followed by its CRC.
    const std::string leave  = Frame("<zvsper-uLeaveAck>", "00:", 0x21);
    // An empty body with sequence 0 gives the payload "00:dce5".
    const std::string probe  = Frame("<zvsper-uLocalInfoV2Ack>", "", 0);
    const std::string report = Frame("<zvsper-uAttrReport>", "1a2b:01:0006:01:0000:000400001001:5c:", 0x7f);
    // Flipping the last CRC digit between '0' and '1' changes it whatever its value, because any
    // digit other than '0' becomes '0'.
    std::string       bad    = leave;
    bad[bad.size() - 2]      = bad[bad.size() - 2] == '0' ? '1' : '0';
    // The report's tag and brace take 21 characters, so position 30 falls inside its payload and
    // splits the frame.
    std::string cut          = report;
    cut.insert(30, " ");
    // Body + "SS:" + CRC: 384 and 383 payload characters.
    const std::string long_payload = std::string(384 - 8, 'a') + ":";
    const std::string fits_payload = std::string(383 - 8, 'a') + ":";

    // The logged length runs from "<" through "}": the probe has 24 tag characters plus
    // "{00:dce5}", which makes 33, and the empty-payload frame has 18 tag characters plus "{}",
    // which makes 20.
    std::vector<ParseRow> rows = {
        {"upper-case CRC", "<zvsper-uLocalInfoV2Ack>{00:DCE5}", 1, {13}, {0}, nullptr},
        {"two frames, CR LF between", probe + "\r\n" + leave, 2, {13, 15}, {0, 0x21}, nullptr},
        {"back to back, no separator", leave + report, 2, {15, 65}, {0x21, 0x7f}, nullptr},
        {"cut by a space, next still found", cut + leave, 1, {15}, {0x21}, nullptr},
        // White space ends a frame even where the CRC would hold.
        {"space inside", Frame("<zvsper-uLeaveAck>", "00: ", 1) + leave, 1, {15}, {0x21}, nullptr},
        {"tab inside", Frame("<zvsper-uLeaveAck>", "00:\t", 1) + leave, 1, {15}, {0x21}, nullptr},
        {"CR inside", Frame("<zvsper-uLeaveAck>", "00:\r", 1) + leave, 1, {15}, {0x21}, nullptr},
        {"LF inside", Frame("<zvsper-uLeaveAck>", "00:\n", 1) + leave, 1, {15}, {0x21}, nullptr},
        {"noise around", "\x01garbage<zvsper\r\n" + report + "No such command\r\n", 1, {65}, {0x7f}, nullptr},
        {"bad CRC", bad, 0, {}, {}, "crc16 incorrect("},
        {"unknown tag", Frame("<zvsper-uNoSuchAck>", "00:", 1), 0, {}, {}, nullptr},
        {"HexMsg row is no frame", Frame("<HexMsg>", "00:", 1), 0, {}, {}, nullptr},
        {"missing >{", "<zvsper-uLeaveAck>00:21:1234}", 0, {}, {}, nullptr},
        {"empty payload", "<zvsper-uLeaveAck>{}", 0, {}, {}, "--MSG length (20)------\r\n"},
        {"unterminated at the end", leave.substr(0, leave.size() - 1), 0, {}, {}, nullptr},
        {"link ack dispatched, not counted", Frame("<zvsper-uLinkAck>", "", 5) + leave, 1, {1, 15}, {5, 0x21}, nullptr},
        {"383-character payload", Frame("<zvsper-uTTSPackage>", fits_payload, 9), 1, {27}, {9}, nullptr},
        {"384-character payload dropped", Frame("<zvsper-uTTSPackage>", long_payload, 9), 0, {}, {}, nullptr},
        {"logs each frame", probe, 1, {13}, {0},
         "MSG-INCOMING: key(<zvsper-uLocalInfoV2Ack>), payload(00:dce5)\r\n"},
        {"logs the length with the brace", probe, 1, {13}, {0}, "--MSG length (33)------\r\n"},
    };
    for (const ParseRow &row : rows)
    {
        SCOPED_TRACE(row.name);
        gSeen.clear();
        log_.Clear();
        EXPECT_EQ(row.result, kZZcbMsg_Parse(row.burst.c_str()));
        // An assertion comes first, so the loop below never indexes past the messages actually
        // dispatched.
        ASSERT_EQ(row.ids.size(), gSeen.size());
        for (size_t i = 0; i < gSeen.size(); ++i)
        {
            EXPECT_EQ(row.ids[i], gSeen[i].msg_id);
            EXPECT_EQ(row.seqs[i], gSeen[i].seq);
        }
        if (row.log != nullptr)
        {
            EXPECT_TRUE(log_.Contains(row.log)) << row.log;
        }
    }
}

// The decoder itself: no log, no hook, each rejected piece reported with its kind.
TEST_F(ZcbMsgTest, DecoderReportsEachRejectedPieceWithItsKind)
{
    const std::string leave = Frame("<zvsper-uLeaveAck>", "00:", 0x21);
    std::string       bad   = leave;
    bad[bad.size() - 2]     = bad[bad.size() - 2] == '0' ? '1' : '0';
    // Together with "<zvsper", this builds a run longer than any frame may be before its closing
    // brace.
    const std::string too_long(1024, 'a');
    struct Row
    {
        const char             *name;
        std::string             burst;
        std::vector<ZcbReject>  rejected;
        size_t                  frames;
    } rows[] = {
        {"good frame", leave, {}, 1},
        {"cut by a space", "<zvsper-uLeaveAck>{00: 21}" + leave, {ZcbReject::kUnterminated}, 1},
        {"cut by the end", leave.substr(0, 10), {ZcbReject::kUnterminated}, 0},
        {"too long", "<zvsper" + too_long + leave, {ZcbReject::kTooLong}, 1},
        {"no brace", "<zvsper-uLeaveAck>00:21:1234}", {ZcbReject::kNoBrace}, 0},
        {"unknown tag", Frame("<zvsper-uNoSuchAck>", "00:", 1), {ZcbReject::kUnknownTag}, 0},
        {"empty payload", "<zvsper-uLeaveAck>{}", {ZcbReject::kEmptyPayload}, 0},
        {"bad CRC", bad + leave, {ZcbReject::kBadCrc}, 1},
        {"payload too long", Frame("<zvsper-uTTSPackage>", std::string(384 - 8, 'a') + ":", 9),
         {ZcbReject::kPayloadTooLong}, 0},
        {"several", "<zvsper-uLeaveAck>{}" + bad + "<zvsper-x", {ZcbReject::kEmptyPayload, ZcbReject::kBadCrc,
                                                                  ZcbReject::kUnterminated}, 0},
    };
    struct Collected
    {
        std::vector<ZcbReject>   rejected;
        std::vector<std::string> pieces;
        size_t                   frames = 0;
    };
    for (const Row &row : rows)
    {
        SCOPED_TRACE(row.name);
        log_.Clear();
        gSeen.clear();
        Collected       got;
        // The decoder reports through two callbacks sharing one context: one for each good frame,
        // one for each rejected piece.
        ZcbDecodeOutput out{
            [](const ZcbIncomingMsg &, void *context) {
                // Returns 1 for each frame; the decoder's own result is still the number of good
                // frames.
                ++static_cast<Collected *>(context)->frames;
                return 1;
            },
            [](const ZcbRejected &piece, void *context) {
                auto *c = static_cast<Collected *>(context);
                c->rejected.push_back(piece.kind);
                c->pieces.emplace_back(piece.piece);
            },
            &got};
        // The return value equals the count of good frames, and rejects arrive in burst order.
        EXPECT_EQ(static_cast<int32_t>(row.frames), kZZcbMsg_Decode(row.burst, out));
        EXPECT_EQ(row.rejected, got.rejected);
        EXPECT_EQ(row.frames, got.frames);
        // Each reported piece is text taken from the burst itself.
        for (const std::string &piece : got.pieces)
            EXPECT_NE(std::string::npos, row.burst.find(piece)) << piece;
        EXPECT_TRUE(log_.Entries().empty()) << "the decoder logs nothing";
        EXPECT_TRUE(gSeen.empty()) << "the decoder does not use the dispatch hook";
    }
    // The bad CRC piece carries both CRCs.
    ZcbRejected     seen{};
    // With no frame callback, only the reject callback copies the piece, so the bad CRC values can
    // be read back.
    ZcbDecodeOutput keep{nullptr, [](const ZcbRejected &piece, void *context) { *static_cast<ZcbRejected *>(context) = piece; },
                         &seen};
    // The payload "00:21:abcd" gives received 0xabcd and a computed CRC over "00:21:".
    kZZcbMsg_Decode("<zvsper-uLeaveAck>{00:21:abcd}", keep);
    EXPECT_EQ(ZcbReject::kBadCrc, seen.kind);
    EXPECT_EQ(0xabcd, seen.received_crc);
    EXPECT_EQ(Crc("00:21:"), seen.computed_crc);
}

TEST_F(ZcbMsgTest, ResetForgetsTheHookAndTheCounter)
{
    // Reset sets the counter to 0 regardless of the value set before it.
    kZZcbMsg_ResetSeq(42);
    kZZcbMsg_Reset();
    EXPECT_EQ(0, kZZcbMsg_NextSeq());
    // The frame still counts as 1 although no hook is left to receive it.
    EXPECT_EQ(1, kZZcbMsg_Parse(Frame("<zvsper-uLeaveAck>", "00:", 1)));
    EXPECT_TRUE(gSeen.empty()) << "no hook after a reset";
}

TEST_F(ZcbMsgTest, CrcMismatchLogsReceivedAndComputed)
{
    EXPECT_EQ(0, kZZcbMsg_Parse("<zvsper-uLeaveAck>{00:21:abcd}"));
    char want[64];
    // The log shows the received CRC first, then the computed one, each as four hex digits.
    snprintf(want, sizeof(want), "crc16 incorrect(abcd:%04x)\r\n", Crc("00:21:"));
    EXPECT_EQ(1, log_.Count(want));
}

// Payloads too short to hold a CRC: 1..4 characters pass (both CRCs read as 0), 5 and
// 6 fail because the received CRC reads as 0 while the computed one covers 1 or 2
// characters.
TEST_F(ZcbMsgTest, ShortPayloads)
{
    struct Row
    {
        const char *payload;
        bool        passes;
    } rows[] = {
        {"0", true},
        {"00", true},
        {"00:", true},
        {"abcd", true},
        {"00:ab", false},
        {"00:abc", false},
        {"\xff\xff" "abcd", true}, // the one two-byte text whose CRC is 0
    };
    for (const Row &row : rows)
    {
        SCOPED_TRACE(row.payload);
        gSeen.clear();
        log_.Clear();
        // Each payload is wrapped as a uLeaveAck frame, so only its length and text vary.
        std::string burst = std::string("<zvsper-uLeaveAck>{") + row.payload + "}";
        EXPECT_EQ(row.passes ? 1 : 0, kZZcbMsg_Parse(burst.c_str()));
        if (row.passes)
        {
            ASSERT_EQ(1u, gSeen.size());
            // A passing payload is handed on whole, with sequence and CRC both read as 0.
            EXPECT_STREQ(row.payload, gSeen[0].payload);
            EXPECT_EQ(0, gSeen[0].seq);
            EXPECT_EQ(0, gSeen[0].crc);
        }
        else
        {
            char want[64];
            // The computed CRC covers all but the last four characters: "00:ab" is checked against
            // Crc("0"), and "00:abc" against Crc("00").
            snprintf(want, sizeof(want), "crc16 incorrect(0000:%04x)\r\n", Crc(std::string_view(row.payload, strlen(row.payload) - 4)));
            EXPECT_TRUE(log_.Contains(want)) << want;
        }
    }
}

TEST_F(ZcbMsgTest, ATooLongRunIsLoggedAndScanningResumesAfterIt)
{
    const std::string leave = Frame("<zvsper-uLeaveAck>", "00:", 3);
    // 1024 characters without an end, and a frame glued right after them.
    std::string run = "<zvsper" + std::string(1024 - 7, 'a');
    // Result 1 is the frame glued after the run, found because scanning resumes right after the
    // run.
    EXPECT_EQ(1, kZZcbMsg_Parse((run + leave).c_str()));
    EXPECT_EQ(1, log_.Count("this message is too long!\r\n"));
    ASSERT_EQ(1u, gSeen.size());
    EXPECT_EQ(static_cast<uint32_t>(kZcbMsg_uLeaveAck), gSeen[0].msg_id);

    // 1023 characters then "}" is a frame (its payload is then too long to keep);
    // 1024 characters then "}" is not.
    log_.Clear();
    // "<zvsper-uTTSPackage>{" has 21 characters, so 1002 'b's put 1023 characters before "}" and
    // make a frame of 1024.
    std::string accepted = "<zvsper-uTTSPackage>{" + std::string(1023 - 21, 'b') + "}";
    kZZcbMsg_Parse(accepted.c_str());
    EXPECT_EQ(0, log_.Count("this message is too long!\r\n"));
    EXPECT_EQ(1, log_.Count("--MSG length (1024)------\r\n"));
    log_.Clear();
    // One more 'b' puts 1024 characters before "}", so the run is refused before any length is
    // logged.
    std::string refused = "<zvsper-uTTSPackage>{" + std::string(1024 - 21, 'b') + "}";
    kZZcbMsg_Parse(refused.c_str());
    EXPECT_EQ(1, log_.Count("this message is too long!\r\n"));
    EXPECT_EQ(0, log_.Count("--MSG length"));
}

TEST_F(ZcbMsgTest, NullTextNulAndDefaultDispatch)
{
    // A null text is refused with -200.
    EXPECT_EQ(-200, kZZcbMsg_Parse(static_cast<const char *>(nullptr)));
    const std::string leave = Frame("<zvsper-uLeaveAck>", "00:", 3);
    std::string       with_nul = leave + std::string(1, '\0') + leave;
    // Only the frame before the NUL is parsed; the copy after it is never reached.
    EXPECT_EQ(1, kZZcbMsg_Parse(std::string_view(with_nul))) << "a NUL ends the burst";

    // Without a hook good frames still count, link acknowledgements still do not.
    kZZcbMsg_SetDispatch(nullptr, nullptr);
    // With no hook, uLeaveAck still counts and uLinkAck still does not.
    EXPECT_EQ(1, kZZcbMsg_Parse((leave + Frame("<zvsper-uLinkAck>", "", 3)).c_str()));
}

// ---- text utilities ----

TEST_F(ZcbMsgTest, HexToInt)
{
    struct Row
    {
        const char *text;
        int32_t     digits;
        uint64_t    value;
    } rows[] = {
        {"3", 2, 0x3},               // left-padded
        {"1234", 2, 0x12},           // only the first digits
        {"abc", 0, 0xabc},           // length rounded up to even
        {"ABCDEF", 0, 0xabcdef},     // case-insensitive
        {"12", -3, 0x12},
        {"", 0, 0},
        {"1", 16, 1},
        {"ffffffffffffffffff", 0, UINT64_MAX}, // at most 16 digits
        {"123456789abcdef012", 20, 0x123456789abcdef0ULL},
        {"zz12", 4, 0x0012},         // other characters read as 0: no prefix handling
        {"0x1f", 2, 0x00},
        {nullptr, 2, 0},
    };
    // The digit count pads or truncates as the row comments say; a null text gives 0.
    for (const Row &row : rows)
        EXPECT_EQ(row.value, kUtilsHexToInt(row.text, row.digits)) << (row.text ? row.text : "null") << "/" << row.digits;

    // With a digit count nothing past those digits is read (no terminator needed).
    const char unterminated[2] = {'4', '2'};
    // With an explicit count, reading stops after two characters, so an array without a terminator
    // is read correctly.
    EXPECT_EQ(0x42u, kUtilsHexToInt(unterminated, 2));
}

TEST_F(ZcbMsgTest, HexToBytes)
{
    struct Row
    {
        const char          *text;
        size_t               capacity;
        int32_t              result;
        std::vector<uint8_t> bytes;
    } rows[] = {
        {"0a1B", 8, 2, {0x0a, 0x1b}},
        {"abc", 8, 2, {0xab, 0x0c}}, // odd last character is a one-digit byte
        {"a1b2c3", 2, 2, {0xa1, 0xb2}},
        {"a1b2c3", 0, 0, {}},
        {"", 4, 0, {}},
    };
    for (const Row &row : rows)
    {
        uint8_t out[8];
        // Each output is filled with 0xEE, so the byte just past the returned count shows whether
        // anything was written beyond it.
        memset(out, 0xEE, sizeof(out));
        ASSERT_EQ(row.result, kUtilsHexToBytes(row.text, out, row.capacity)) << row.text;
        EXPECT_EQ(row.bytes, std::vector<uint8_t>(out, out + row.result)) << row.text;
        EXPECT_EQ(0xEE, out[row.result]) << "wrote past the count";
    }
    uint8_t out[2];
    // A null text or a null output buffer gives -1.
    EXPECT_EQ(-1, kUtilsHexToBytes(nullptr, out, 2));
    EXPECT_EQ(-1, kUtilsHexToBytes("00", nullptr, 2));
}

TEST_F(ZcbMsgTest, BytesToHex)
{
    const uint8_t bytes[] = {0x01, 0xab, 0xff};
    struct Row
    {
        size_t      count;
        size_t      capacity;
        const char *text;
    } rows[] = {
        {3, 7, "01abff"}, {3, 8, "01abff"}, {3, 6, "01ab"}, {3, 3, "01"}, {3, 2, ""}, {3, 1, ""}, {0, 8, ""},
    };
    for (const Row &row : rows)
    {
        char out[16];
        memset(out, 'X', sizeof(out));
        // The output buffer itself is returned, whatever was written.
        EXPECT_EQ(out, kUtilsBytesToHex(bytes, row.count, out, row.capacity));
        EXPECT_STREQ(row.text, out) << row.capacity;
        // The byte at the capacity must still be 'X', so the capacity is never exceeded, not even
        // by the terminator.
        EXPECT_EQ('X', out[row.capacity]) << "wrote past the capacity " << row.capacity;
    }
}

TEST_F(ZcbMsgTest, SplitFields)
{
    // Joins n copies of the piece with ':' between them; repeat(16, "x") is sixteen one-character
    // fields.
    auto repeat = [](int n, const std::string &piece) {
        std::string s;
        for (int i = 0; i < n; ++i)
            s += (i ? ":" : "") + piece;
        return s;
    };
    struct Row
    {
        std::string              text;
        int32_t                  result;
        int32_t                  result384;
        std::vector<std::string> fields; // checked when result > 0
    } rows[] = {
        {"00:1a2b:01", 3, 3, {"00", "1a2b", "01"}},
        {"", 1, 0, {""}},              // one empty field; the 384 variant reports none
        {"a::", 3, 3, {"a", "", ""}},
        {":", 2, 2, {"", ""}},
        {repeat(16, "x"), 16, 16, {}},
        {repeat(17, "x"), -1, -1, {}}, // a 17th field would begin
        {repeat(16, "x") + ":", -1, -1, {}},
        {std::string(63, 'y'), 1, 1, {std::string(63, 'y')}},
        {std::string(64, 'y'), -2, 1, {}}, // a field reaches 64 characters
        {"a:" + std::string(64, 'y') + ":" + repeat(16, "x"), -2, -1, {}},
        {std::string(383, 'z'), -2, 1, {}},
        {std::string(384, 'z'), -2, -2, {}},
    };
    // The plain split allows 16 fields of under 64 characters; the 384 variant allows 16 fields of
    // under 384. A 17th field gives -1 and an overlong field gives -2.
    static char small[16][64];
    static char large[16][384];
    for (const Row &row : rows)
    {
        SCOPED_TRACE(row.text.substr(0, 40));
        EXPECT_EQ(row.result, kUtilsSplitFields(row.text.c_str(), small, ':'));
        EXPECT_EQ(row.result384, kUtilsSplitFields384(row.text.c_str(), large, ':'));
        // Field texts are compared only where a row lists them; the counts were already checked.
        if (row.result > 0 && !row.fields.empty())
        {
            for (int32_t i = 0; i < row.result; ++i)
                EXPECT_EQ(row.fields[i], small[i]);
            for (int32_t i = 0; i < row.result384; ++i)
                EXPECT_EQ(row.fields[i], large[i]);
        }
    }
    EXPECT_EQ(0, kUtilsSplitFields(nullptr, small, ':'));
    EXPECT_EQ(0, kUtilsSplitFields384(nullptr, large, ':'));
    // The separator is a parameter; with ',' the text "a,b" splits into two fields.
    EXPECT_EQ(2, kUtilsSplitFields("a,b", small, ','));
}

// ---- seeded round trips ----

struct BuiltFrame
{
    std::string text;
    // What the watching parse must report for this frame: id, payload, sequence and CRC.
    SeenFrame   want;
};

// A random 'u' or 'd' frame with random fields, as a builder would write it.
BuiltFrame RandomFrame(std::mt19937 &rng)
{
    // Ids 0 to 72 are the contiguous catalogue rows, so HexMsg and unknown ids are never built.
    std::uniform_int_distribution<uint32_t> row(0, 72);
    std::uniform_int_distribution<uint32_t> any;
    uint32_t                                id = row(rng);
    ZcbFrameBuf                             buf;
    kZZcbMsg_Begin(id, buf);
    int fields = static_cast<int>(any(rng) % 8);
    for (int f = 0; f < fields; ++f)
    {
        switch (any(rng) % 6)
        {
        case 0:
            kZZcbMsg_PutU8(buf, static_cast<uint8_t>(any(rng)), true);
            break;
        case 1:
            kZZcbMsg_PutU16(buf, static_cast<uint16_t>(any(rng)), true);
            break;
        case 2:
            kZZcbMsg_PutU64(buf, (static_cast<uint64_t>(any(rng)) << 32) | any(rng), true);
            break;
        case 3:
            kZZcbMsg_PutDec(buf, static_cast<int32_t>(any(rng)), true);
            break;
        case 4: {
            uint8_t bytes[24];
            for (uint8_t &b : bytes)
                b = static_cast<uint8_t>(any(rng));
            // Between 0 and 24 of the 24 random bytes are written, so an empty byte field also
            // occurs.
            kZZcbMsg_PutBytes(buf, bytes, static_cast<uint16_t>(any(rng) % 25), true);
            break;
        }
        default: {
            uint32_t words[4] = {any(rng), any(rng), any(rng), any(rng)};
            // Between 0 and 4 words are written.
            kZZcbMsg_PutU32Array(buf, words, static_cast<uint16_t>(any(rng) % 5), true);
            break;
        }
        }
    }
    // Any value 0 to 255. For 255, Finish draws a number and writes it back, so the expected
    // sequence is the drawn one.
    uint8_t seq = static_cast<uint8_t>(any(rng) % 256);
    EXPECT_EQ(0, kZZcbMsg_Finish(id, buf, &seq));
    std::string tag     = kZZcbMsg_TagOf(id);
    // The payload is the text between "{" and "}", dropping the tag, the opening brace and the
    // final brace.
    std::string payload = buf.text.substr(tag.size() + 1, buf.text.size() - tag.size() - 2);
    // The payload's last four characters are its hex CRC.
    uint16_t    crc     = static_cast<uint16_t>(strtoul(payload.substr(payload.size() - 4).c_str(), nullptr, 16));
    return {buf.text, {id, payload, seq, crc}};
}

std::vector<SeenFrame> ParseWatched(std::string_view burst)
{
    std::vector<SeenFrame> frames;
    std::string            failure;
    zcbfuzz::WatchedParse(burst, frames, failure);
    // Any failure reported by the watching parse fails the calling test here, whatever frames it
    // returned.
    EXPECT_EQ("", failure);
    return frames;
}

TEST_F(ZcbMsgTest, RandomFramesRoundTrip)
{
    // A fixed seed makes every run build the same bursts, so a failure can be repeated.
    std::mt19937 rng(20240611);
    // Separators include none at all, so frames back to back must also be told apart.
    const char  *separators[] = {"", "\r\n", " ", "\n\n", "\t"};
    for (int burst_no = 0; burst_no < 200; ++burst_no)
    {
        std::vector<SeenFrame> want;
        std::string            burst;
        // Bursts carry 1 to 5 frames, cycling with the burst number.
        int                    n = 1 + burst_no % 5;
        for (int i = 0; i < n; ++i)
        {
            BuiltFrame f = RandomFrame(rng);
            burst += f.text + separators[rng() % 5];
            want.push_back(f.want);
        }
        // Every frame must arrive, in order, with the same id, payload, sequence and CRC it was
        // built with.
        ASSERT_EQ(want, ParseWatched(burst)) << burst;
    }
}

// One corrupted byte: the frame it hits is dropped or still a valid frame (checked by
// the watching hook), the others arrive untouched, and nothing crashes.
TEST_F(ZcbMsgTest, OneCorruptByteCostsAtMostItsFrame)
{
    std::mt19937           rng(77);
    std::vector<SeenFrame> want;
    std::string            burst;
    for (int i = 0; i < 3; ++i)
    {
        BuiltFrame f = RandomFrame(rng);
        burst += f.text + "\r\n";
        want.push_back(f.want);
    }
    // Each byte is XORed with each of these values in turn, so every position is corrupted three
    // ways.
    const uint8_t replacements[] = {0x01, 0x20, 0x7f};
    for (size_t pos = 0; pos < burst.size(); ++pos)
    {
        for (uint8_t flip : replacements)
        {
            std::string bad = burst;
            bad[pos]        = static_cast<char>(bad[pos] ^ flip);
            std::vector<SeenFrame> got = ParseWatched(bad);
            size_t                 kept = 0;
            for (const SeenFrame &f : got)
                kept += std::find(want.begin(), want.end(), f) != want.end() ? 1 : 0;
            ASSERT_LE(got.size(), want.size()) << "position " << pos;
            // All frames but at most one must survive each corruption.
            ASSERT_GE(kept + 1, want.size()) << "position " << pos << ": more than one frame lost";
        }
    }
}

// A burst cut in two at every position and parsed as two reads: every frame wholly on
// one side arrives, the one the cut runs through is lost (documented behaviour).
TEST_F(ZcbMsgTest, BurstSplitAtEveryPosition)
{
    std::mt19937                             rng(5);
    std::vector<BuiltFrame>                  frames;
    std::vector<std::pair<size_t, size_t>>   spans;
    // Leading noise makes the parser find the first frame after junk.
    std::string                              burst = "noise\r\n";
    for (int i = 0; i < 3; ++i)
    {
        frames.push_back(RandomFrame(rng));
        // Each span runs from the frame's first character up to, but not including, the character
        // after its brace.
        spans.emplace_back(burst.size(), burst.size() + frames.back().text.size());
        // No separator follows the first frame, so frames 0 and 1 sit back to back and a cut can
        // fall exactly between them.
        burst += frames.back().text + (i == 0 ? "" : "\r\n");
    }
    for (size_t cut = 0; cut <= burst.size(); ++cut)
    {
        std::vector<SeenFrame> want;
        for (size_t i = 0; i < frames.size(); ++i)
        {
            // A frame is expected when it ends at or before the cut or starts at or after it; a
            // cut at the shared edge of frames 0 and 1 keeps both.
            if (spans[i].second <= cut || spans[i].first >= cut)
                want.push_back(frames[i].want);
        }
        std::vector<SeenFrame> got = ParseWatched(std::string_view(burst).substr(0, cut));
        std::vector<SeenFrame> tail = ParseWatched(std::string_view(burst).substr(cut));
        // The two halves' frames are joined in order, then compared as one list with the expected
        // frames.
        got.insert(got.end(), tail.begin(), tail.end());
        ASSERT_EQ(want, got) << "cut at " << cut;
    }
}

} // namespace
