// The private-cluster kit: the bounded reader over OOD data and TTS payloads, the
// handler tables keyed by opcode, the truncation sweeps (OOD and TTS) catching handlers
// that read what never came, and every prefix of the switch panel's and the plug's
// private messages through the sweep.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/Result.hpp"
#include "support/ThingModelKit.hpp"
#include "thingmodels/ThingModelPrivate.hpp"
#include "thingmodels/ThingModel_SmartPlug.hpp"
#include "thingmodels/ThingModel_SwitchPanel.hpp"
#include "zigbee/Attributes.hpp"

namespace {

// TmReader reads most significant byte first: 0x02,0x03 gives 0x0203, and the next four bytes give
// 0x04050607. Once a read goes past the end, ok() stays false, every later read fails, and each
// failed read leaves its output as it was.
TEST(ThingModelReader, ReadsOnlyWhatArrivedAndLatchesItsFirstError)
{
    const std::vector<uint8_t> bytes = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07};
    TmReader                   r(bytes);
    uint8_t                    b  = 0;
    uint16_t                   w  = 0;
    uint32_t                   dw = 0;
    EXPECT_TRUE(r.U8(b));
    EXPECT_EQ(b, 0x01);
    EXPECT_TRUE(r.U16(w));
    EXPECT_EQ(w, 0x0203);
    EXPECT_TRUE(r.U32(dw));
    EXPECT_EQ(dw, 0x04050607u);
    EXPECT_EQ(r.Remaining(), 0u);
    EXPECT_TRUE(r.ok());
    b = 0xAA;
    EXPECT_FALSE(r.U8(b));
    EXPECT_EQ(b, 0xAA) << "a failed read leaves its output";
    EXPECT_FALSE(r.ok());

    // A read that would pass the end takes nothing, and nothing is read after it.
    TmReader short_read(bytes);
    // Skipping 5 of 7 bytes leaves 2. The 4-byte read fails and leaves dw alone, and the latch
    // then leaves the 2 remaining bytes unread, so Remaining reports 0.
    EXPECT_TRUE(short_read.Skip(5));
    dw = 0xDEADBEEF;
    EXPECT_FALSE(short_read.U32(dw));
    EXPECT_EQ(dw, 0xDEADBEEFu);
    EXPECT_FALSE(short_read.U8(b)) << "latched: the two bytes left are not read either";
    EXPECT_EQ(short_read.Remaining(), 0u);

    // A count from the data is clamped to the bytes that came.
    TmReader counted(bytes);
    EXPECT_EQ(counted.Take(3).size(), 3u);
    // Take(200) hands back only the 4 bytes left, 0x04..0x07, yet still latches, so a caller can
    // use the clamped span and see its shortness through ok().
    const std::span<const uint8_t> rest = counted.Take(200);
    ASSERT_EQ(rest.size(), 4u);
    EXPECT_EQ(rest[0], 0x04);
    EXPECT_FALSE(counted.ok());
    EXPECT_TRUE(counted.Take(1).empty());

    // Random access never moves the cursor nor latches.
    TmReader at(bytes);
    // At reads index 6, the last byte; index 7 fails without latching and without moving the
    // cursor.
    EXPECT_TRUE(at.At(6, b));
    EXPECT_EQ(b, 0x07);
    EXPECT_FALSE(at.At(7, b));
    EXPECT_TRUE(at.ok());
}

TEST(ThingModelReader, OverOodDataAndTtsPayloads)
{
    // The count announces five bytes; three arrived.
    const OodMessage ood = kTest_OodMessage(0x00, 1, {9, 8, 7, 6, 5}, 2 + 3);
    TmReader         r   = TmReader::Of(ood);
    EXPECT_EQ(r.Size(), 3u);
    EXPECT_EQ(TmReader::Of(kTest_OodMessage(0x00, 1, {9, 8}, 1)).Size(), 0u) << "half a count";
    TtsMessage tts;
    tts.payload_len = 4;
    tts.payload[3]  = 0x42;
    TmReader t      = TmReader::Of(tts);
    EXPECT_EQ(t.Size(), 4u);
    uint8_t b = 0;
    EXPECT_TRUE(t.At(3, b));
    EXPECT_EQ(b, 0x42);
}

int32_t Answer(TmOodContext &context)
{
    // Copying the opcode into the reply shows that this handler ran and was given the reply.
    context.reply->opcode = context.message.opcode;
    return kZ3SendPrivateReply;
}
// The handler returns the channel, so the dispatch result shows that this row ran.
int32_t Tts7(TmTtsContext &context) { return context.message.channel; }

TEST(ThingModelPrivate, HandlerTablesAreKeyedByOpcode)
{
    static constexpr TmOodHandler kOod[] = {{0x21, Answer}};
    static constexpr TmTtsHandler kTts[] = {{0x0107, Tts7}};
    LogicDevice                   device = kTest_Device("switch", 10301);
    AttrBatch                     batch{};
    OodMessage                    in = kTest_OodMessage(0x21, 1, {}, 2);
    OodMessage                    reply;
    EXPECT_EQ(kTM_OodDispatch(kOod, &device, &batch, &in, &reply), kZ3SendPrivateReply);
    EXPECT_EQ(reply.opcode, 0x21);
    in.opcode = 0x22;
    EXPECT_EQ(kTM_OodDispatch(kOod, &device, &batch, &in, &reply), kZ3Ok) << "no row: nothing to do";
    EXPECT_EQ(kTM_OodDispatch(kOod, nullptr, &batch, &in, &reply), kZ3ErrInvalidArg);
    EXPECT_EQ(kTM_OodDispatch(kOod, &device, nullptr, &in, &reply), kZ3ErrInvalidArg);
    EXPECT_EQ(kTM_OodDispatch(kOod, &device, &batch, nullptr, &reply), kZ3ErrInvalidArg);

    TtsMessage tts;
    tts.opcode  = 0x0107;
    tts.channel = 7;
    // The scratch buffer is left unset; Tts7 never reads it.
    uint8_t work[kTtsWorkSize];
    EXPECT_EQ(kTM_TtsDispatch(kTts, &device, &batch, &tts, work), 7);
    tts.opcode = 0x0007; // the low byte alone is another opcode
    EXPECT_EQ(kTM_TtsDispatch(kTts, &device, &batch, &tts, work), kZ3Ok);
    EXPECT_EQ(kTM_TtsDispatch(kTts, &device, &batch, nullptr, work), kZ3ErrInvalidArg);
}

// A handler that reads the count's bytes whether they came or not: the sweep must
// catch it.
int32_t ReadsPastWhatCame(LogicDevice *device, AttrBatch *batch, const OodMessage *message, OodMessage *)
{
    // data[3] is read with no check of how much arrived. On short prefixes the fed value follows
    // the filler, the three passes differ, and the sweep reports failure.
    kZ3IgnoreResult(kZSS_AttrAppendValue(*batch, 1, 0x0006, 0x0000, 0x20, message->data[3]));
    return kTM_OodStatusDone(device, batch);
}

TEST(ThingModelPrivate, TheSweepCatchesAHandlerThatReadsAnAbsentByte)
{
    EXPECT_FALSE(kTest_OodTruncationSweep(ReadsPastWhatCame, kTest_Device("switch", 10301), 0x00, {1, 2, 3}));
}

TEST(ThingModelPrivate, SwitchPanelMessagesOnTheRecorder)
{
    const char *snap = "snapshot 00158D0000A1B2C3/255";
    // The shorter status case feeds no FCC0/100C value. An unknown opcode answers 0 and hands
    // nothing upward, while the refresh hands up only the snapshot.
    const OodCase three_gang[] = {
        {"status", 0x00, {0, 1, 0, 0xFF, 1}, 0,
         {"feed 1/0006/0000/10=01", "feed 2/0006/0000/10=00", "feed 1/FCC0/100C/20=01", snap}},
        {"status without no-disturb", 0x00, {0, 0, 1}, 0, {"feed 1/0006/0000/10=00", "feed 2/0006/0000/10=01", snap}},
        {"refresh", kOodOpcodeRefresh, {}, 0, {snap}},
        {"unknown opcode", 0x42, {1, 2}, 0, {}},
    };
    kTest_RunOodCases(kTM_OodMsg_SwitchPanel, kTest_Device("switch", 10301), three_gang);
    const OodCase four_ep[] = {
        {"status", 0x00, {0, 1, 0, 1, 1, 0}, 0,
         {"feed 1/0006/0000/10=01", "feed 2/0006/0000/10=00", "feed 3/0006/0000/10=01", "feed 4/0006/0000/10=01",
          "feed 1/FCC0/100C/20=00", snap}},
    };
    // A product id from the four-endpoint list: six data bytes give four switch feeds and the 100C
    // value.
    kTest_RunOodCases(kTM_OodMsg_SwitchPanel, kTest_Device("switch", kTM_Pid_SwitchOodFourEp[0]), four_ep);
}

TEST(ThingModelPrivate, PlugMessagesOnTheRecorder)
{
    const char   *snap    = "snapshot 00158D0000A1B2C3/255";
    // The overload case sets channel 2, and the event line reports that as "ep 2".
    const OodCase cases[] = {
        {"status", 0x00, {0, 1, 0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0, 0, 1}, 0,
         {"feed 1/0006/0000/10=01", "feed 1/0702/0000/25=000000010203", "feed 1/0B04/050B/29=0405",
          "feed 1/FCC0/100C/20=01", snap}},
        {"overload", 0x03, {0x01, 0x02}, 0, {"event 5 alarm 9=0102 ep 2", snap}, 2},
        {"refresh", kOodOpcodeRefresh, {}, 0, {snap}},
    };
    kTest_RunOodCases(kTM_OodMsg_SmartPlug, kTest_Device("outlet", 10201), cases);
}

// ---- TTS: a payload [n, v1..vn], each value fed as attribute 0x01nn of the channel ----

int32_t FeedValues(TmTtsContext &context)
{
    // The count comes first. An empty payload fails here, before anything is fed, so nothing goes
    // upward.
    TmReader reader = TmReader::Of(context.message);
    uint8_t  count  = 0;
    if (!reader.U8(count))
        return kZ3ErrInvalidArg;
    // Take clamps to what arrived: for {3, 0x0A}, one value is fed and the reader latches.
    const std::span<const uint8_t> values = reader.Take(count);
    for (size_t i = 0; i < values.size(); ++i)
        kZ3IgnoreResult(kZSS_AttrAppendValue(context.batch, context.message.channel, 0x0201,
                                             static_cast<uint16_t>(0x0100 + i), 0x20, values[i]));
    // The batch is handed upward before ok() is checked, so values that did arrive still reach the
    // recorder and the shortness then shows up as kZ3ErrInvalidArg.
    const int32_t fed = kTM_OodStatusDone(&context.device, &context.batch);
    return reader.ok() ? fed : kZ3ErrInvalidArg;
}
constexpr TmTtsHandler kTtsRows[] = {{0x0107, FeedValues}};

int32_t Sound(LogicDevice *device, AttrBatch *batch, const TtsMessage *message, uint8_t *work)
{
    // This adapts the table to the slot's signature so the runner and the sweep can call it.
    return kTM_TtsDispatch(kTtsRows, device, batch, message, work);
}

// Believes the length byte: the last value the package announces, present or not.
int32_t BelievesTheLength(LogicDevice *device, AttrBatch *batch, const TtsMessage *message, uint8_t *)
{
    // length announces the payload size plus 6, so length - 7 indexes the last announced payload
    // byte. For {3,0x0A,0x0B,0x0C}, length is 10 and the index is 3, read whether or not
    // payload_len reaches it.
    if (message->length > 6)
        kZ3IgnoreResult(kZSS_AttrAppendValue(*batch, 1, 0x0201, 0x0100, 0x20, message->payload[message->length - 7]));
    return kTM_OodStatusDone(device, batch);
}

// Takes a value from the scratch buffer it never wrote.
int32_t ReadsScratch(LogicDevice *device, AttrBatch *batch, const TtsMessage *, uint8_t *work)
{
    // work[0] is taken from the scratch buffer without being written first, so the sweep's
    // differing scratch contents change the fed value.
    kZ3IgnoreResult(kZSS_AttrAppendValue(*batch, 1, 0x0201, 0x0100, 0x20, work[0]));
    return kTM_OodStatusDone(device, batch);
}

TEST(ThingModelPrivate, TheTtsMessageKeepsWhatArrivedAndALyingLength)
{
    // Two of four payload bytes arrive, so indices 2 and 3 hold the 0xEE filler and length
    // announces 4 + 6 = 10.
    const TtsMessage m = kTest_TtsMessage(0x0107, 3, {1, 2, 3, 4}, 2, 0xEE);
    EXPECT_EQ(m.opcode, 0x0107);
    EXPECT_EQ(m.channel, 3);
    EXPECT_EQ(m.length, 4 + 6) << "announces the whole payload";
    EXPECT_EQ(m.payload_len, 2);
    EXPECT_EQ(m.payload[1], 2);
    EXPECT_EQ(m.payload[2], 0xEE);
    // A given length is kept as the package's own, and an arrived count past the payload is
    // clamped to its size.
    EXPECT_EQ(kTest_TtsMessage(0x0107, 1, {1}, 1, 0xFF, 200).length, 200);
    EXPECT_EQ(kTest_TtsMessage(0x0107, 1, {1, 2}, 9).payload_len, 2) << "no more than the payload";
}

TEST(ThingModelPrivate, TheTtsSweepCatchesAHandlerThatReadsWhatNeverCame)
{
    const LogicDevice device = kTest_Device("switch", 10301);
    // Sound bounds every read by what arrived and passes; BelievesTheLength and ReadsScratch each
    // take a value that varies between passes, so the sweep fails them.
    EXPECT_TRUE(kTest_TtsTruncationSweep(Sound, device, 0x0107, {3, 0x0A, 0x0B, 0x0C}));
    EXPECT_FALSE(kTest_TtsTruncationSweep(BelievesTheLength, device, 0x0107, {3, 0x0A, 0x0B, 0x0C}));
    EXPECT_FALSE(kTest_TtsTruncationSweep(ReadsScratch, device, 0x0107, {3, 0x0A, 0x0B, 0x0C}));
}

TEST(ThingModelPrivate, TtsCasesOnTheRecorder)
{
    const char   *snap    = "snapshot 00158D0000A1B2C3/255";
    // The channel 2 case feeds on endpoint 2. A count beyond the payload feeds the one value that
    // came and then answers kZ3ErrInvalidArg. Opcode 0x0007 finds no row and answers 0 with
    // nothing upward.
    const TtsCase cases[] = {
        {"two values", 0x0107, {2, 0x0A, 0x0B}, 0, {"feed 2/0201/0100/20=0A", "feed 2/0201/0101/20=0B", snap}, 2},
        {"no values", 0x0107, {0}, 0, {snap}},
        {"count beyond the payload", 0x0107, {3, 0x0A}, kZ3ErrInvalidArg, {"feed 1/0201/0100/20=0A", snap}},
        {"empty payload", 0x0107, {}, kZ3ErrInvalidArg, {}},
        {"another opcode", 0x0007, {1, 0x0A}, 0, {}},
    };
    kTest_RunTtsCases(Sound, kTest_Device("switch", 10301), cases);
}

} // namespace
