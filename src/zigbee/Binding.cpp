// Bindings, groups and ZCL scenes: see Binding.hpp.
#include "zigbee/Binding.hpp"
#include "runtime/Result.hpp"

#include "runtime/FieldReader.hpp"
#include "runtime/Log.hpp"
#include "zcb/MsgDriver.hpp"

namespace {

// Catalogue identifiers of the requests of this module (the codec names only those it
// needs itself).
constexpr uint32_t kZcbMsg_dChildRecordReq  = 28;
constexpr uint32_t kZcbMsg_dGroupsAddReq    = 30;
constexpr uint32_t kZcbMsg_dGroupsRemoveReq = 32;
constexpr uint32_t kZcbMsg_dSceneAddReq     = 34;
constexpr uint32_t kZcbMsg_dSceneRemoveReq  = 36;
constexpr uint32_t kZcbMsg_dSceneRecallReq  = 38;
// Bind and unbind frames share one layout; kZSS_BuildBindReq chooses between these two identifiers
// and nothing else differs.
constexpr uint32_t kZcbMsg_dBindReq         = 45;
constexpr uint32_t kZcbMsg_dUnBindReq       = 47;
constexpr uint32_t kZcbMsg_dIeeeAddrReq     = 57;

// Bind, child-record and IEEE-address frames use the small buffer. Group and scene frames use the
// large one, since a scene add also carries the caller's extension field sets.
constexpr size_t  kSmallBuffer        = 128;
constexpr size_t  kLargeBuffer        = 1024;
// Used only by kZSS_LookupIeee, which tries the child table first and the ZDO request second, so a
// lookup that gets no answer waits 1000 + 3000 ms in turn.
constexpr int32_t kChildRecordWaitMs  = 1000;
constexpr int32_t kIeeeRequestWaitMs  = 3000;
// Status bytes as the answers carry them. 0x89, 0x8A and 0x8B are judged by
// kZSS_JudgeMembershipAnswer; 0x88 is judged only by kZSS_JudgeBindAnswer, and only for an unbind.
constexpr uint8_t kStatusNoRoom       = 0x89;
constexpr uint8_t kStatusAlreadyThere = 0x8A;
constexpr uint8_t kStatusNotFound     = 0x8B;
constexpr uint8_t kStatusNoBinding    = 0x88;

// 0 and all ones name no device.
bool IsDeviceIeee(uint64_t ieee_addr) { return ieee_addr != 0 && ieee_addr != ~0ULL; }

// Sends a built frame; with wait_ms > 0 waits for the answer into `answer`.
int32_t Send(const ZcbFrameBuf &buf, uint8_t seq, char *answer, int32_t wait_ms)
{
    // With wait_ms of 0 or less, no answer buffer reaches the driver. The frame is only queued,
    // and `answer` keeps whatever the caller put in it.
    return kZZcbDri_MsgSend(buf.c_str(), seq, wait_ms > 0 ? answer : nullptr, wait_ms, false);
}

// Builds one bind or unbind frame, sends it and, only when the caller waits, judges the answer. A
// build error or driver error comes back unchanged; with wait_ms <= 0 a queued frame gives 0.
int32_t SendBinding(bool unbind, uint16_t short_addr, uint64_t src_ieee, uint8_t src_ep, uint64_t dst_ieee,
                    uint8_t dst_ep, uint16_t cluster, int32_t wait_ms)
{
    ZcbFrameBuf buf(kSmallBuffer);
    uint8_t     seq;
    int32_t     ret = kZSS_BuildBindReq(unbind, short_addr, src_ieee, src_ep, dst_ieee, dst_ep, cluster, buf, seq);
    if (ret != kZ3Ok)
        return ret;
    // Zeroed so that the judge, which takes the array as text up to its first NUL, reads an empty
    // answer rather than stack contents if the driver writes nothing.
    char answer[kZcbDriAnswerSize] = {};
    ret                            = Send(buf, seq, answer, wait_ms);
    // Only a request that was waited for and sent without error is judged. A queued one reports 0
    // whatever the device answers later.
    if (ret != kZ3Ok || wait_ms <= 0)
        return ret;
    return kZSS_JudgeBindAnswer(answer, unbind);
}

// Groups and scenes: a frame refused by the driver or left unanswered is -2.
int32_t SendMembership(ZssMembershipOp op, const ZcbFrameBuf &buf, uint8_t seq, uint16_t short_addr, uint8_t ep,
                       uint16_t group, uint8_t scene, int32_t wait_ms)
{
    char    answer[kZcbDriAnswerSize] = {};
    int32_t ret                       = Send(buf, seq, answer, wait_ms);
    // Unlike SendBinding, every driver error, whether the frame was refused or timed out, becomes
    // kZ3ErrNoAnswer, so callers of group and scene requests cannot tell the two apart.
    if (ret != kZ3Ok)
        return kZ3ErrNoAnswer;
    if (wait_ms <= 0)
        return kZ3Ok;
    // For group operations the scene passed in is 0 and the judge ignores it, because it reads a
    // scene id only for scene operations.
    return kZSS_JudgeMembershipAnswer(op, answer, short_addr, ep, group, scene);
}

} // namespace

// ---- frames ----

int32_t kZSS_BuildBindReq(bool unbind, uint16_t short_addr, uint64_t src_ieee, uint8_t src_ep, uint64_t dst_ieee,
                          uint8_t dst_ep, uint16_t cluster, ZcbFrameBuf &buf, uint8_t &seq)
{
    const uint32_t id = unbind ? kZcbMsg_dUnBindReq : kZcbMsg_dBindReq;
    // seq starts at kZcbNoSeq and Finish writes the frame's number through &seq; Finish's return
    // value is the builder's result.
    seq               = kZcbNoSeq;
    // Field order follows the frame layout, not the parameter order: both endpoints come before
    // both IEEE addresses, and the cluster comes last.
    kZZcbMsg_Begin(id, buf);
    kZZcbMsg_PutU16(buf, short_addr, true);
    kZZcbMsg_PutU8(buf, src_ep, true);
    kZZcbMsg_PutU8(buf, dst_ep, true);
    kZZcbMsg_PutU64(buf, src_ieee, true);
    kZZcbMsg_PutU64(buf, dst_ieee, true);
    kZZcbMsg_PutU16(buf, cluster, true);
    return kZZcbMsg_Finish(id, buf, &seq);
}

int32_t kZSS_BuildGroupReq(bool add, uint16_t short_addr, uint8_t endpoint, uint16_t group, ZcbFrameBuf &buf,
                           uint8_t &seq)
{
    const uint32_t id = add ? kZcbMsg_dGroupsAddReq : kZcbMsg_dGroupsRemoveReq;
    seq               = kZcbNoSeq;
    kZZcbMsg_Begin(id, buf);
    kZZcbMsg_PutU16(buf, short_addr, true);
    kZZcbMsg_PutU8(buf, endpoint, true);
    kZZcbMsg_PutU16(buf, group, true);
    // Only an add carries the name field. A remove frame ends with the group id, so the two
    // layouts differ in length.
    if (add)
        kZZcbMsg_PutBytes(buf, nullptr, 0, true); // the group name, always empty
    return kZZcbMsg_Finish(id, buf, &seq);
}

int32_t kZSS_BuildSceneAddReq(uint16_t short_addr, uint8_t endpoint, uint16_t group, uint8_t scene,
                              const uint8_t *ext, uint16_t ext_length, ZcbFrameBuf &buf, uint8_t &seq)
{
    seq = kZcbNoSeq;
    kZZcbMsg_Begin(kZcbMsg_dSceneAddReq, buf);
    kZZcbMsg_PutU16(buf, short_addr, true);
    kZZcbMsg_PutU8(buf, endpoint, true);
    kZZcbMsg_PutU16(buf, group, true);
    kZZcbMsg_PutU8(buf, scene, true);
    kZZcbMsg_PutU16(buf, 0, true);            // transition time: the devices apply scenes at once
    kZZcbMsg_PutBytes(buf, nullptr, 0, true); // scene name, always empty
    // A null ext sends an empty field whatever ext_length says, so the length is never read
    // against a null pointer.
    kZZcbMsg_PutBytes(buf, ext, ext != nullptr ? ext_length : 0, true);
    return kZZcbMsg_Finish(kZcbMsg_dSceneAddReq, buf, &seq);
}

int32_t kZSS_BuildSceneRemoveReq(uint16_t short_addr, uint8_t endpoint, uint16_t group, uint8_t scene,
                                 ZcbFrameBuf &buf, uint8_t &seq)
{
    seq = kZcbNoSeq;
    kZZcbMsg_Begin(kZcbMsg_dSceneRemoveReq, buf);
    kZZcbMsg_PutU16(buf, short_addr, true);
    kZZcbMsg_PutU8(buf, endpoint, true);
    kZZcbMsg_PutU16(buf, group, true);
    kZZcbMsg_PutU8(buf, scene, true);
    return kZZcbMsg_Finish(kZcbMsg_dSceneRemoveReq, buf, &seq);
}

int32_t kZSS_BuildSceneRecallReq(uint16_t address, uint8_t endpoint, uint16_t group, uint8_t scene,
                                 uint16_t transition, ZcbFrameBuf &buf, uint8_t &seq)
{
    seq = kZcbNoSeq;
    kZZcbMsg_Begin(kZcbMsg_dSceneRecallReq, buf);
    kZZcbMsg_PutU16(buf, address, true);
    kZZcbMsg_PutU8(buf, endpoint, true);
    kZZcbMsg_PutU16(buf, group, true);
    kZZcbMsg_PutU8(buf, scene, true);
    // Unlike a scene add, a recall sends the caller's transition time.
    kZZcbMsg_PutU16(buf, transition, true);
    return kZZcbMsg_Finish(kZcbMsg_dSceneRecallReq, buf, &seq);
}

// ---- judgement ----

int32_t kZSS_JudgeBindAnswer(std::string_view answer, bool unbind)
{
    PayloadReader reader(answer);
    uint8_t       status = 0;
    if (!reader.U8(status))
        return kZ3ErrFieldsMissing;
    // Example: an unbind answered with 0x88 means the binding was already absent, and it counts as
    // success. The same status on a bind is logged and gives kZ3ErrStatus.
    if (status == 0 || (unbind && status == kStatusNoBinding))
        return kZ3Ok;
    Z3LOG(9, "cmd err(%02x)!!\r\n", status);
    return kZ3ErrStatus;
}

int32_t kZSS_JudgeMembershipAnswer(ZssMembershipOp op, std::string_view answer, uint16_t short_addr,
                                   uint8_t endpoint, uint16_t group, uint8_t scene)
{
    // Scene answers carry a scene id after the group id and group answers do not; this flag
    // decides whether that byte is read and compared.
    const bool    with_scene = op == ZssMembershipOp::kSceneAdd || op == ZssMembershipOp::kSceneRemove;
    PayloadReader reader(answer);
    uint8_t       status = 0, ep = 0, scene_id = 0;
    uint16_t      addr = 0, group_id = 0;
    // All fields are read first and reader.ok() is checked once afterwards, so a short answer
    // fails as a whole rather than field by field.
    reader.U8(status);
    reader.U16(addr);
    reader.U8(ep);
    reader.U16(group_id);
    if (with_scene)
        reader.U8(scene_id);
    // An answer for another device or endpoint is rejected before its status is looked at. For
    // example, a reply from endpoint 2 to a request for endpoint 1 gives kZ3ErrJson even with
    // status 0.
    if (!reader.ok() || addr != short_addr || ep != endpoint)
        return kZ3ErrJson;

    const bool same = group_id == group && (!with_scene || scene_id == scene);
    // Status 0 with a different group or scene is not success. It falls through the switch and
    // ends as kZ3ErrRefused; for example, adding group 0x0010 and getting status 0 with group
    // 0x0011.
    if (status == 0 && same)
        return kZ3Ok;
    switch (op)
    {
    case ZssMembershipOp::kGroupAdd:
    case ZssMembershipOp::kSceneAdd:
        // Already-a-member counts as success without comparing the group or scene fields.
        if (status == kStatusAlreadyThere)
            return kZ3Ok;
        break;
    case ZssMembershipOp::kGroupRemove:
    case ZssMembershipOp::kSceneRemove:
        if (status == kStatusNotFound)
            return kZ3Ok;
        break;
    }
    // Any other non-zero status ends here, and so does status 0 with mismatched ids.
    return status == kStatusNoRoom ? kZ3ErrTableFull : kZ3ErrRefused;
}

int32_t kZSS_ParseChildRecordAnswer(std::string_view answer, ZssChildRecord *record)
{
    PayloadReader reader(answer);
    uint8_t       status = 0;
    if (!reader.U8(status))
        return kZ3ErrFieldsMissing;
    if (status != 0)
        return kZ3ErrFailed;
    ZssChildRecord found;
    // The field after the status is skipped unread; the short address and the IEEE address follow
    // it.
    reader.Skip();
    reader.U16(found.short_addr);
    reader.U64(found.ieee_addr);
    if (!reader.ok())
        return kZ3ErrFieldsMissing;
    if (!IsDeviceIeee(found.ieee_addr))
        return kZ3ErrRefused; // no device has it: taken as found, a stranger would be sent away
    // record may be null, in which case the answer is only checked. Nothing is written on any
    // failure path.
    if (record != nullptr)
        *record = found;
    return kZ3Ok;
}

int32_t kZSS_ParseIeeeAddrAnswer(std::string_view answer, uint64_t *ieee_addr)
{
    PayloadReader reader(answer);
    uint8_t       status = 0;
    if (!reader.U8(status))
        return kZ3ErrFieldsMissing;
    if (status != 0)
        return kZ3ErrFailed;
    uint64_t ieee = 0;
    if (!reader.U64(ieee))
        return kZ3ErrFieldsMissing;
    // 0 and all ones name no device and are refused the same way as in the child record answer.
    if (!IsDeviceIeee(ieee))
        return kZ3ErrRefused;
    if (ieee_addr != nullptr)
        *ieee_addr = ieee;
    return kZ3Ok;
}

// ---- requests ----

int32_t kZSS_Bind(uint16_t short_addr, uint64_t src_ieee, uint8_t src_ep, uint64_t dst_ieee, uint8_t dst_ep,
                  uint16_t cluster, int32_t wait_ms)
{
    return SendBinding(false, short_addr, src_ieee, src_ep, dst_ieee, dst_ep, cluster, wait_ms);
}

int32_t kZSS_Unbind(uint16_t short_addr, uint64_t src_ieee, uint8_t src_ep, uint64_t dst_ieee, uint8_t dst_ep,
                    uint16_t cluster, int32_t wait_ms)
{
    return SendBinding(true, short_addr, src_ieee, src_ep, dst_ieee, dst_ep, cluster, wait_ms);
}

int32_t kZSS_GroupAdd(uint16_t short_addr, uint8_t endpoint, uint16_t group, int32_t wait_ms)
{
    ZcbFrameBuf buf(kLargeBuffer);
    uint8_t     seq;
    if (int32_t ret = kZSS_BuildGroupReq(true, short_addr, endpoint, group, buf, seq); ret != kZ3Ok)
        return ret;
    // Groups carry no scene: 0 fills the scene argument, and the judge does not read it for group
    // operations.
    return SendMembership(ZssMembershipOp::kGroupAdd, buf, seq, short_addr, endpoint, group, 0, wait_ms);
}

int32_t kZSS_GroupRemove(uint16_t short_addr, uint8_t endpoint, uint16_t group, int32_t wait_ms)
{
    ZcbFrameBuf buf(kLargeBuffer);
    uint8_t     seq;
    if (int32_t ret = kZSS_BuildGroupReq(false, short_addr, endpoint, group, buf, seq); ret != kZ3Ok)
        return ret;
    return SendMembership(ZssMembershipOp::kGroupRemove, buf, seq, short_addr, endpoint, group, 0, wait_ms);
}

// The transition argument is accepted but not forwarded; kZSS_BuildSceneAddReq always puts 0.
int32_t kZSS_SceneAdd(uint16_t short_addr, uint8_t endpoint, uint16_t group, uint8_t scene, uint16_t /*transition*/,
                      const uint8_t *ext, uint16_t ext_length, int32_t wait_ms)
{
    ZcbFrameBuf buf(kLargeBuffer);
    uint8_t     seq;
    if (int32_t ret = kZSS_BuildSceneAddReq(short_addr, endpoint, group, scene, ext, ext_length, buf, seq); ret != kZ3Ok)
        return ret;
    return SendMembership(ZssMembershipOp::kSceneAdd, buf, seq, short_addr, endpoint, group, scene, wait_ms);
}

int32_t kZSS_SceneRemove(uint16_t short_addr, uint8_t endpoint, uint16_t group, uint8_t scene, int32_t wait_ms)
{
    ZcbFrameBuf buf(kLargeBuffer);
    uint8_t     seq;
    if (int32_t ret = kZSS_BuildSceneRemoveReq(short_addr, endpoint, group, scene, buf, seq); ret != kZ3Ok)
        return ret;
    return SendMembership(ZssMembershipOp::kSceneRemove, buf, seq, short_addr, endpoint, group, scene, wait_ms);
}

// Sent without waiting, so a device's refusal is never seen. Only a build or driver failure is
// returned, and it is logged.
int32_t kZSS_SceneRecall(uint16_t address, uint8_t endpoint, uint16_t group, uint8_t scene, uint16_t transition)
{
    ZcbFrameBuf buf(kLargeBuffer);
    uint8_t     seq;
    int32_t     ret = kZSS_BuildSceneRecallReq(address, endpoint, group, scene, transition, buf, seq);
    if (ret == kZ3Ok)
        ret = kZZcbDri_MsgSend(buf.c_str(), seq, nullptr, 0, false);
    if (ret != kZ3Ok)
        Z3LOG(9, "send scene(%02d) recall failed(%d)!!\n", scene, ret);
    return ret;
}

int32_t kZSS_ChildRecord(uint8_t mode, uint16_t short_addr, uint64_t ieee_addr, ZssChildRecord *record,
                         int32_t wait_ms)
{
    ZcbFrameBuf buf(kSmallBuffer);
    // Unlike the other requests, this frame is built inline without a pure builder; seq holds
    // kZcbNoSeq until Finish stores the number.
    uint8_t     seq = kZcbNoSeq;
    kZZcbMsg_Begin(kZcbMsg_dChildRecordReq, buf);
    kZZcbMsg_PutU8(buf, mode, true);
    kZZcbMsg_PutU16(buf, short_addr, true);
    kZZcbMsg_PutU64(buf, ieee_addr, true);
    int32_t ret = kZZcbMsg_Finish(kZcbMsg_dChildRecordReq, buf, &seq);
    if (ret != kZ3Ok)
        return ret;
    char answer[kZcbDriAnswerSize] = {};
    ret                            = Send(buf, seq, answer, wait_ms);
    if (ret != kZ3Ok)
    {
        // Only driver errors are logged here; parse failures come back from
        // kZSS_ParseChildRecordAnswer without a log line.
        Z3LOG(9, "send message err(%d)!!\r\n", ret);
        return ret;
    }
    if (wait_ms <= 0)
        return kZ3Ok;
    return kZSS_ParseChildRecordAnswer(answer, record);
}

int32_t kZSS_IeeeAddrReq(uint16_t short_addr, uint64_t *ieee_addr, int32_t wait_ms)
{
    ZcbFrameBuf buf(kSmallBuffer);
    uint8_t     seq = kZcbNoSeq;
    kZZcbMsg_Begin(kZcbMsg_dIeeeAddrReq, buf);
    kZZcbMsg_PutU16(buf, short_addr, true);
    int32_t ret = kZZcbMsg_Finish(kZcbMsg_dIeeeAddrReq, buf, &seq);
    if (ret != kZ3Ok)
        return ret;
    char answer[kZcbDriAnswerSize] = {};
    ret                            = Send(buf, seq, answer, wait_ms);
    if (ret != kZ3Ok || wait_ms <= 0)
        return ret;
    return kZSS_ParseIeeeAddrAnswer(answer, ieee_addr);
}

// Returns 0 on every failure. Both parsers refuse an IEEE address of 0, so a zero result is never
// taken from an answer.
uint64_t kZSS_LookupIeee(uint16_t short_addr)
{
    ZssChildRecord record;
    uint64_t       ieee = 0;
    // Mode 0 and an IEEE address of 0 ask the child table by short address alone, with a wait so
    // the answer is parsed into record.
    int32_t        ret = kZSS_ChildRecord(0, short_addr, 0, &record, kChildRecordWaitMs);
    // A record about another short address counts as a failed lookup, so the ZDO request is tried
    // instead of taking that other device's IEEE address.
    if (ret == kZ3Ok && record.short_addr != short_addr)
    {
        Z3LOG(9, "child record of %04x names dev(%04x)!!\n", short_addr, record.short_addr);
        ret = kZ3ErrJson;
    }
    if (ret == kZ3Ok)
        ieee = record.ieee_addr;
    else
    {
        Z3LOG(8, "Query Child for dev(%04x) failed, try to Zdo IEEE request!\n", short_addr);
        // ieee is written by the ZDO parser only on success; on failure the function returns 0
        // before the success log.
        if (kZSS_IeeeAddrReq(short_addr, &ieee, kIeeeRequestWaitMs) != kZ3Ok)
        {
            Z3LOG(9, "Get IeeeAddress(node: %04x) failed!!\n", short_addr);
            return 0;
        }
    }
    Z3LOG(3, "Get IeeeAddress(node: %04x) SUCC(%016llX).\n", short_addr, static_cast<unsigned long long>(ieee));
    return ieee;
}
