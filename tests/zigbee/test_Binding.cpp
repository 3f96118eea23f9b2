// Bindings, groups and ZCL scenes: the frames of each request, and the judgement of
// every answer as a pure function of the answer payload (as the coprocessor sends it:
// fields, then sequence number and CRC).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/Result.hpp"
#include "support/TestSupport.hpp"
#include "zcb/MsgDriver.hpp"
#include "zcb/ZcbMsg.hpp"
#include "zigbee/Binding.hpp"

namespace {

// Returns the frame text between the first '{' and the last character, which drops the closing
// brace: for "<x>{ab:cd}" find gives 3, so the substring starts at 4 and runs 10 - 3 - 2 = 5
// characters, "ab:cd".
std::string PayloadOf(const ZcbFrameBuf &buf)
{
    const std::string &t = buf.text;
    return t.substr(t.find('{') + 1, t.size() - t.find('{') - 2);
}

TEST(BindingFrames, FieldsInTheirOrder)
{
    // Starting the sequence at 7 makes each build take the next number, which the frames show just
    // before their CRC: 07 for the bind, 08 the unbind, 09 and 0a the groups, 0b to 0d the scenes.
    kZZcbMsg_ResetSeq(7);
    ZcbFrameBuf buf(128);
    // The build writes the sequence number it used into seq.
    uint8_t     seq = 0;
    ASSERT_EQ(kZSS_BuildBindReq(false, 0x1a2b, 0x00158D0000A1B2C3ULL, 1, 0x00124B0001C0FFEEULL, 1, 0x0006, buf, seq),
              0);
    EXPECT_EQ(seq, 7);
    // rfind with position 0 can only match at the start, so this is a prefix check that leaves the
    // CRC after the sequence number unchecked.
    EXPECT_EQ(buf.text.rfind("<zvsper-dBindReq>{1a2b:01:01:00158D0000A1B2C3:00124B0001C0FFEE:0006:07:", 0), 0u)
        << buf.text;
    // The arguments after the short address are an IEEE address, its endpoint, a second IEEE
    // address, its endpoint and the cluster; the frame puts both endpoints (02, 04) before the two
    // 16-digit IEEE addresses.
    ASSERT_EQ(kZSS_BuildBindReq(true, 0x1a2b, 1, 2, 3, 4, 0xfcc0, buf, seq), 0);
    EXPECT_EQ(buf.text.rfind("<zvsper-dUnBindReq>{1a2b:02:04:0000000000000001:0000000000000003:fcc0:08:", 0), 0u);

    ZcbFrameBuf large(1024);
    ASSERT_EQ(kZSS_BuildGroupReq(true, 0x1a2b, 3, 0x00f1, large, seq), 0);
    // The group add carries a group name as a counted byte array; with no name it is the empty
    // count 0000, so the first 20 characters end with sequence 09.
    EXPECT_EQ(PayloadOf(large).substr(0, 20), "1a2b:03:00f1:0000:09") << "empty group name";
    ASSERT_EQ(kZSS_BuildGroupReq(false, 0x1a2b, 3, 0x00f1, large, seq), 0);
    EXPECT_EQ(large.text.rfind("<zvsper-dGroupsRemoveReq>{1a2b:03:00f1:0a:", 0), 0u);

    const uint8_t ext[] = {0x06, 0x00, 0x01, 0x01};
    // The extension bytes go out as one counted array, count 0004 and then the bytes, after the
    // transition time and the empty name, each written 0000.
    ASSERT_EQ(kZSS_BuildSceneAddReq(0x1a2b, 3, 0x00f1, 0xf1, ext, sizeof ext, large, seq), 0);
    EXPECT_EQ(large.text.rfind("<zvsper-dSceneAddReq>{1a2b:03:00f1:f1:0000:0000:000406000101:0b:", 0), 0u)
        << "transition time 0, empty name, the extension bytes";
    ASSERT_EQ(kZSS_BuildSceneRemoveReq(0x1a2b, 3, 0x00f1, 0xf1, large, seq), 0);
    EXPECT_EQ(large.text.rfind("<zvsper-dSceneRemoveReq>{1a2b:03:00f1:f1:0c:", 0), 0u);
    // The broadcast address 0xffff and endpoint 255 are accepted and written as ffff and ff.
    ASSERT_EQ(kZSS_BuildSceneRecallReq(0xffff, 255, 0x00f1, 0xf1, 0, large, seq), 0);
    EXPECT_EQ(large.text.rfind("<zvsper-dSceneRecallReq>{ffff:ff:00f1:f1:0000:0d:", 0), 0u);
}

TEST(BindingAnswers, BindAndUnbind)
{
    struct Case
    {
        const char *answer;
        bool        unbind;
        int32_t     result;
    };
    // The first field is the status: only an unbind takes 0x88 as success, 0x84 fails a bind and
    // 0x8c an unbind, and an empty or non-hex status counts as missing fields.
    const Case cases[] = {
        {"00:5a:abcd", false, 0},   {"88:5a:abcd", false, kZ3ErrStatus}, {"84:5a:abcd", false, kZ3ErrStatus},
        {"00:5a:abcd", true, 0},    {"88:5a:abcd", true, 0},     {"8c:5a:abcd", true, kZ3ErrStatus},
        {"", false, kZ3ErrFieldsMissing},          {"zz:5a:abcd", true, kZ3ErrFieldsMissing},
    };
    for (const Case &c : cases)
        EXPECT_EQ(kZSS_JudgeBindAnswer(c.answer, c.unbind), c.result) << c.answer << " unbind " << c.unbind;
}

TEST(BindingAnswers, GroupsAndScenes)
{
    using Op = ZssMembershipOp;
    struct Case
    {
        Op          op;
        const char *answer; // status:short:endpoint:group[:scene]
        int32_t     result;
    };
    // Requests: device 1a2b, endpoint 01, group 00f1, scene f1.
    const Case cases[] = {
        {Op::kGroupAdd, "00:1a2b:01:00f1:5a:abcd", 0},
        {Op::kGroupAdd, "8a:1a2b:01:00f1:5a:abcd", 0},    // already a member
        {Op::kGroupAdd, "8a:1a2b:01:0002:5a:abcd", 0},
        {Op::kGroupAdd, "89:1a2b:01:00f1:5a:abcd", kZ3ErrTableFull}, // no room
        {Op::kGroupAdd, "00:1a2b:01:0002:5a:abcd", kZ3ErrRefused}, // another group
        {Op::kGroupAdd, "85:1a2b:01:00f1:5a:abcd", kZ3ErrRefused},
        {Op::kGroupAdd, "00:1a2b:02:00f1:5a:abcd", kZ3ErrJson}, // another endpoint
        {Op::kGroupAdd, "00:9999:01:00f1:5a:abcd", kZ3ErrJson}, // another device
        {Op::kGroupAdd, "00:1a2b", kZ3ErrJson},                 // cannot be split into its fields
        {Op::kGroupRemove, "00:1a2b:01:00f1:5a:abcd", 0},
        {Op::kGroupRemove, "8b:1a2b:01:00f1:5a:abcd", 0}, // not a member
        {Op::kGroupRemove, "89:1a2b:01:00f1:5a:abcd", kZ3ErrTableFull},
        {Op::kGroupRemove, "8a:1a2b:01:00f1:5a:abcd", kZ3ErrRefused},
        {Op::kGroupRemove, "8b:1a2b:03:00f1:5a:abcd", kZ3ErrJson},
        {Op::kSceneAdd, "00:1a2b:01:00f1:f1:5a:abcd", 0},
        {Op::kSceneAdd, "8a:1a2b:01:00f1:f1:5a:abcd", 0},
        {Op::kSceneAdd, "00:1a2b:01:00f1:f2:5a:abcd", kZ3ErrRefused}, // another scene
        {Op::kSceneAdd, "89:1a2b:01:00f1:f1:5a:abcd", kZ3ErrTableFull},
        {Op::kSceneAdd, "00:1a2b:02:00f1:f1:5a:abcd", kZ3ErrJson},
        {Op::kSceneRemove, "00:1a2b:01:00f1:f1:5a:abcd", 0},
        {Op::kSceneRemove, "8b:1a2b:01:00f1:f1:5a:abcd", 0}, // no such scene: it is gone already
        {Op::kSceneRemove, "8a:1a2b:01:00f1:f1:5a:abcd", kZ3ErrRefused},
        {Op::kSceneRemove, "89:1a2b:01:00f1:f1:5a:abcd", kZ3ErrTableFull},
        {Op::kSceneRemove, "00:1a2b:01:0003:f1:5a:abcd", kZ3ErrRefused},
        {Op::kSceneRemove, "00:1a2b:09:00f1:f1:5a:abcd", kZ3ErrJson},
    };
    // A status 8a on a group add is success even when the answer names group 0002, while status 00
    // naming another group or scene is refused; a wrong device or endpoint, or too few fields,
    // gives kZ3ErrJson rather than missing fields.
    for (const Case &c : cases)
        EXPECT_EQ(kZSS_JudgeMembershipAnswer(c.op, c.answer, 0x1a2b, 1, 0x00f1, 0xf1), c.result)
            << static_cast<int>(c.op) << " " << c.answer;
}

TEST(BindingAnswers, ChildRecordAndIeeeAddress)
{
    ZssChildRecord record;
    // The answer reads status, a one-byte field, the short address and the IEEE address; a
    // non-zero status such as c2 gives kZ3ErrFailed and a cut answer kZ3ErrFieldsMissing.
    EXPECT_EQ(kZSS_ParseChildRecordAnswer("00:01:1a2b:00158D0000A1B2C3:5a:abcd", &record), 0);
    EXPECT_EQ(record.short_addr, 0x1a2b);
    EXPECT_EQ(record.ieee_addr, 0x00158D0000A1B2C3ULL);
    EXPECT_EQ(kZSS_ParseChildRecordAnswer("c2:5a:abcd", &record), kZ3ErrFailed);
    EXPECT_EQ(kZSS_ParseChildRecordAnswer("00:01", &record), kZ3ErrFieldsMissing);

    uint64_t ieee = 0;
    EXPECT_EQ(kZSS_ParseIeeeAddrAnswer("00:00158D0000A1B2C3:5a:abcd", &ieee), 0);
    EXPECT_EQ(ieee, 0x00158D0000A1B2C3ULL);
    EXPECT_EQ(kZSS_ParseIeeeAddrAnswer("81:5a:abcd", &ieee), kZ3ErrFailed);
    EXPECT_EQ(kZSS_ParseIeeeAddrAnswer("", &ieee), kZ3ErrFieldsMissing);

    // Addresses no device has are no answer.
    for (const char *none : {"0000000000000000", "FFFFFFFFFFFFFFFF"})
    {
        // A fresh record and 7 in ieee before each refused parse make any write to either output
        // visible.
        record = ZssChildRecord{};
        ieee   = 7;
        EXPECT_EQ(kZSS_ParseChildRecordAnswer(std::string("00:01:1a2b:") + none + ":5a:abcd", &record), kZ3ErrRefused) << none;
        EXPECT_EQ(record.ieee_addr, 0u) << "the caller's record is left alone";
        EXPECT_EQ(kZSS_ParseIeeeAddrAnswer(std::string("00:") + none + ":5a:abcd", &ieee), kZ3ErrRefused) << none;
        EXPECT_EQ(ieee, 7u);
    }
}

// Without waiting a request is done once queued, whatever the device answers later; a
// refused queue makes groups and scenes -2.
TEST(BindingRequests, NoWaitReturnsOnceQueued)
{
    // An emptied driver queue takes all four requests, so with wait 0 each returns 0 and the count
    // shows one pending frame per request.
    kZZcbDri_Reset();
    EXPECT_EQ(kZSS_Bind(0x1a2b, 1, 1, 2, 1, 0x0006, 0), 0);
    EXPECT_EQ(kZSS_GroupAdd(0x1a2b, 1, 0x00f1, 0), 0);
    EXPECT_EQ(kZSS_SceneRemove(0x1a2b, 1, 0x00f1, 0xf1, 0), 0);
    EXPECT_EQ(kZSS_SceneRecall(0xffff, 255, 0xf1, 0xf1, 0), 0);
    EXPECT_EQ(kZZcbDri_PendingCount(), 4);
    // Local-info frames fill the driver queue until MsgSend refuses one; from here every request
    // is refused at the queue.
    while (kZZcbDri_MsgSend("<zvsper-dLocalInfoV2Req>{00:dce5}", kZcbNoSeq, nullptr, 0, false) == 0)
    {
    }
    // Log output is collected from here on for the check on the recall's log line.
    LogCapture log;
    EXPECT_EQ(kZSS_GroupRemove(0x1a2b, 1, 0x00f1, 0), kZ3ErrNoAnswer);
    EXPECT_EQ(kZSS_SceneAdd(0x1a2b, 1, 0x00f1, 0xf1, 0, nullptr, 0, 0), kZ3ErrNoAnswer);
    EXPECT_EQ(kZSS_Bind(0x1a2b, 1, 1, 2, 1, 0x0006, 0), kZ3ErrTableFull) << "binds return the driver's error";
    // The recall's result is only checked as non-zero; the log line names the scene in decimal,
    // 0xf1 being 241.
    EXPECT_NE(kZSS_SceneRecall(0xffff, 255, 0xf1, 0xf1, 0), 0);
    EXPECT_TRUE(log.Contains("send scene(241) recall failed(-907)!!\n"));
    // Emptying the queue again keeps the full queue from reaching later tests.
    kZZcbDri_Reset();
}

} // namespace
