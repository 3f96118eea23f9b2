// Bindings, groups and ZCL scenes configured in the devices through the coprocessor,
// and the IEEE address of a short address.
//
// Every request is one frame with a fresh sequence number. `wait_ms` is how long the
// caller waits for the answer: 0 queues the frame and returns 0 at once, whatever the
// device answers later. Answers are judged by the pure kZSS_Judge* functions below,
// which the requests use and the tests exercise directly.
//
// Results: 0 success; -2 not queued or not answered in time (groups and scenes),
// otherwise the driver's error; -302 the answer is about another device or endpoint,
// or cannot be split; -304 the device refused a binding; -904 refused or inconsistent
// answer; -907 the device has no room; -906 answer fields missing; -999 refused (child
// record, IEEE address).
#pragma once

#include <cstdint>
#include <string_view>

#include "zcb/ZcbMsg.hpp"

// The coprocessor's child-table entry of a device.
struct ZssChildRecord
{
    uint16_t short_addr = 0;
    uint64_t ieee_addr  = 0;
};

enum class ZssMembershipOp
{
    kGroupAdd,
    kGroupRemove,
    kSceneAdd,
    kSceneRemove,
};

// ---- requests ----

// The device `short_addr` holds a binding from (src_ieee, src_ep) to (dst_ieee,
// dst_ep) for `cluster`.
int32_t kZSS_Bind(uint16_t short_addr, uint64_t src_ieee, uint8_t src_ep, uint64_t dst_ieee, uint8_t dst_ep,
                  uint16_t cluster, int32_t wait_ms);
int32_t kZSS_Unbind(uint16_t short_addr, uint64_t src_ieee, uint8_t src_ep, uint64_t dst_ieee, uint8_t dst_ep,
                    uint16_t cluster, int32_t wait_ms);
int32_t kZSS_GroupAdd(uint16_t short_addr, uint8_t endpoint, uint16_t group, int32_t wait_ms);
int32_t kZSS_GroupRemove(uint16_t short_addr, uint8_t endpoint, uint16_t group, int32_t wait_ms);
// The transition time is not sent (always 0); `ext` holds the extension field sets.
int32_t kZSS_SceneAdd(uint16_t short_addr, uint8_t endpoint, uint16_t group, uint8_t scene, uint16_t transition,
                      const uint8_t *ext, uint16_t ext_length, int32_t wait_ms);
int32_t kZSS_SceneRemove(uint16_t short_addr, uint8_t endpoint, uint16_t group, uint8_t scene, int32_t wait_ms);
// Queued without an answer. 0 or the driver's error (logged).
int32_t kZSS_SceneRecall(uint16_t address, uint8_t endpoint, uint16_t group, uint8_t scene, uint16_t transition);
// Asks the coprocessor's child table (mode is always 0 in this system).
int32_t kZSS_ChildRecord(uint8_t mode, uint16_t short_addr, uint64_t ieee_addr, ZssChildRecord *record,
                         int32_t wait_ms);
// ZDO IEEE address request.
int32_t kZSS_IeeeAddrReq(uint16_t short_addr, uint64_t *ieee_addr, int32_t wait_ms);
// The child table first (1000 ms), then a ZDO request (3000 ms): the IEEE address of
// the device, or 0 when neither answered usably (a child record about another short
// address, an IEEE address of 0 or all ones). Blocks its caller for up to 4 s.
uint64_t kZSS_LookupIeee(uint16_t short_addr);

// ---- frames (pure; the requests above send what these build) ----

// Each builds the whole frame under a fresh sequence number (stored in `seq`): 0, or
// the codec's error (nothing built).
int32_t kZSS_BuildBindReq(bool unbind, uint16_t short_addr, uint64_t src_ieee, uint8_t src_ep, uint64_t dst_ieee,
                          uint8_t dst_ep, uint16_t cluster, ZcbFrameBuf &buf, uint8_t &seq);
int32_t kZSS_BuildGroupReq(bool add, uint16_t short_addr, uint8_t endpoint, uint16_t group, ZcbFrameBuf &buf,
                           uint8_t &seq);
int32_t kZSS_BuildSceneAddReq(uint16_t short_addr, uint8_t endpoint, uint16_t group, uint8_t scene,
                              const uint8_t *ext, uint16_t ext_length, ZcbFrameBuf &buf, uint8_t &seq);
int32_t kZSS_BuildSceneRemoveReq(uint16_t short_addr, uint8_t endpoint, uint16_t group, uint8_t scene,
                                 ZcbFrameBuf &buf, uint8_t &seq);
int32_t kZSS_BuildSceneRecallReq(uint16_t address, uint8_t endpoint, uint16_t group, uint8_t scene,
                                 uint16_t transition, ZcbFrameBuf &buf, uint8_t &seq);

// ---- answer judgement (pure; the answer payload as received) ----

// Bind: status 0. Unbind: status 0 or 0x88 (no such binding). Other status: -304;
// no readable status: -906.
int32_t kZSS_JudgeBindAnswer(std::string_view answer, bool unbind);
// Groups and scenes: the answer must name the request's device and endpoint (-302
// otherwise, also when it cannot be split); then by status:
//   group add     0 with the same group, or 0x8A (already a member)
//   group remove  0 with the same group, or 0x8B (not a member)
//   scene add     0 with the same group and scene, or 0x8A
//   scene remove  0 with the same group and scene, or 0x8B (no such scene: already gone)
// 0x89 (no room) gives -907, anything else -904.
int32_t kZSS_JudgeMembershipAnswer(ZssMembershipOp op, std::string_view answer, uint16_t short_addr,
                                   uint8_t endpoint, uint16_t group, uint8_t scene);
// Child record answer: status, -, short address, IEEE address. 0, -999 refused, -906,
// -904 an IEEE address of 0 or all ones.
int32_t kZSS_ParseChildRecordAnswer(std::string_view answer, ZssChildRecord *record);
// IEEE address answer: status, IEEE address. 0, -999 refused, -906, -904 an IEEE
// address of 0 or all ones.
int32_t kZSS_ParseIeeeAddrAnswer(std::string_view answer, uint64_t *ieee_addr);
