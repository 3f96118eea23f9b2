// The thing-model test kit: builders for the devices and records a model is fed, a
// recorder installed as the models' environment in place of the running system, and
// the truncation sweep every private-message handler is put through.
//
//   ModelRecorder rec;                                     // hooks installed
//   LogicDevice   d = kTest_Device("outlet", 10201);
//   AttrRecord    r = kTest_Record(1, 0x0006, 0x0000, 0x10, {1});
//   EXPECT_TRUE(kTest_OodTruncationSweep(kTM_OodMsg_SmartPlug, d, 0x00, {...}));
//
// Slot 2 over the simulated coprocessor, against the recorder: ModelServiceKit.hpp.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "thingmodels/ThingModelTable.hpp"

// A device entry of `productType` and product id, with an empty property cache.
LogicDevice kTest_Device(const char *productType, uint32_t pid, uint64_t ieee = 0x00158D0000A1B2C3ULL,
                         uint16_t short_addr = 0x1a2b);
// An attribute record; `value` most significant byte first.
AttrRecord kTest_Record(uint8_t ep, uint16_t cluster, uint16_t attribute, uint8_t type,
                        std::vector<uint8_t> value);
// "1/0006/0000/10=01": endpoint, cluster, attribute, type and value bytes of a record,
// as the recorder shows it.
std::string kTest_RecordText(const AttrRecord &record);

// A TTS frame the coprocessor got, as "opcode payload" in hex; "?" for another frame.
std::string kTest_TtsText(const std::string &frame);
// An incoming OOD message: the count announces `bytes`, of which the first `arrived`
// bytes of the whole (count included) came; the bytes that did not come hold `absent`.
OodMessage kTest_OodMessage(uint8_t opcode, uint8_t channel, const std::vector<uint8_t> &bytes, size_t arrived,
                            uint8_t absent = 0xFF);

// An incoming TTS package as the models get it: the length byte announces `payload`
// (its size + 6, or `length` when that is not -1, a length byte that lies), of which the
// first `arrived` bytes came; the payload bytes that did not come hold `absent`.
TtsMessage kTest_TtsMessage(uint16_t opcode, uint8_t channel, const std::vector<uint8_t> &payload, size_t arrived,
                            uint8_t absent = 0xFF, int length = -1);

// While it lives, the models' environment records what they hand upward, one line a
// call ("feed 1/0006/0000/10=01", "snapshot 00158D0000A1B2C3/255", "event 5 alarm
// 9=0102 ep 1", "defer"), answering 0. Reset to no hooks at its end.
class ModelRecorder
{
public:
    ModelRecorder();
    ~ModelRecorder();
    ModelRecorder(const ModelRecorder &)            = delete;
    ModelRecorder &operator=(const ModelRecorder &) = delete;

    const std::vector<std::string> &Lines() const;
    void                            Clear();
    // Adds a line of the test's own (what the driver hands upward, for example).
    static void Add(std::string line);
};

// ---- case runners: one table of cases per slot ----

// Slot 1: each record in turn on the same device. `prop` is the whole property cache
// afterwards; the change is posted on `posted_ep` (the record's endpoint when 0).
struct AttrCase
{
    AttrRecord  record;
    int32_t     result;
    const char *prop;
    uint8_t     posted_ep = 0;
};
void kTest_RunAttrCases(TmAttrUpdateFn slot, LogicDevice &device, std::span<const AttrCase> cases);

// Slot 5: each action on a fresh device of `productType` and the case's product id (0:
// no device at all). `cluster` 0xFFFF: unsupported; otherwise the field must be
// {endpoint, cluster, 1, data}.
struct SceneCase
{
    uint32_t    pid;
    const char *name;
    const char *value;
    uint16_t    cluster;
    uint8_t     data;
};
void kTest_RunSceneCases(TmSceneActionFn slot, const char *productType, uint8_t endpoint,
                         std::span<const SceneCase> cases);

// Slot 3: each message, whole, on a copy of `device` with the recorder installed: the
// result and the lines handed upward; then every prefix of it through the truncation
// sweep.
struct OodCase
{
    const char              *name;
    uint8_t                  opcode;
    std::vector<uint8_t>     bytes; // after the count
    int32_t                  result;
    std::vector<std::string> lines;
    uint8_t                  channel = 1;
};
void kTest_RunOodCases(TmOodMsgFn slot, const LogicDevice &device, std::span<const OodCase> cases);

// Feeds every prefix of an OOD message (the count bytes included) to `handler`, three
// times with different contents in the bytes that did not arrive. Passes when, for every
// prefix, what the handler handed upward and answered is the same each time, and
// every value it handed on is one the whole message hands on: nothing was taken from
// an absent byte, and no default stood in for one. (Give the whole message values
// that differ from any default.)
::testing::AssertionResult kTest_OodTruncationSweep(TmOodMsgFn handler, const LogicDevice &device, uint8_t opcode,
                                                    const std::vector<uint8_t> &bytes);

// Slot 4: each package, whole, on a copy of `device` with the recorder installed: the
// result and the lines handed upward; then every prefix of its payload through the
// TTS truncation sweep.
struct TtsCase
{
    const char              *name;
    uint16_t                 opcode;
    std::vector<uint8_t>     payload;
    int32_t                  result;
    std::vector<std::string> lines;
    uint8_t                  channel = 1;
};
void kTest_RunTtsCases(TmTtsMsgFn slot, const LogicDevice &device, std::span<const TtsCase> cases);

// The truncation sweep for TTS packages: every prefix of `payload` (the length byte
// still announcing all of it), three times with different contents in the payload bytes
// that did not arrive and in the scratch buffer. Passes on the same terms as the OOD
// sweep.
::testing::AssertionResult kTest_TtsTruncationSweep(TmTtsMsgFn handler, const LogicDevice &device, uint16_t opcode,
                                                    const std::vector<uint8_t> &payload);
