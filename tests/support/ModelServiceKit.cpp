// Slot 2 against the recorder: see ModelServiceKit.hpp.
#include "support/ModelServiceKit.hpp"

#include <cstdio>

#include "SimDeviceRequests.hpp"
#include "SimPrivate.hpp"
#include "ZcbSim.hpp"
#include "runtime/Clock.hpp"
#include "runtime/FieldReader.hpp"
#include "runtime/Json.hpp"
#include "runtime/Result.hpp"
#include "runtime/Worker.hpp"
#include "thingmodels/ThingModelTable.hpp"
#include "zcb/MsgDriver.hpp"
#include "zcb/ZcbMsg.hpp"

namespace {

// The driver's reply sender is a plain function: one list, cleared by every case.
std::vector<std::string> gReplies;

// Keeps each reply text in order, a null text as an empty one, and answers kZ3Ok so the driver
// counts the reply as sent.
int32_t CaptureReply(const char *json_text)
{
    gReplies.emplace_back(json_text != nullptr ? json_text : "");
    return kZ3Ok;
}

// What the driver hands upward when a device confirms a waiting command.
int32_t RecordConfirmed(const AttrBatch &batch)
{
    // Bounded by the entry count and by the array's size, so a count larger than the array reads
    // no further than its last entry.
    for (uint8_t i = 0; i < batch.entry_count && i < std::size(batch.entries); ++i)
        ModelRecorder::Add("confirmed " + kTest_RecordText(batch.entries[i]));
    return kZ3Ok;
}

// Returns payload.code, or -1 when the text does not parse or the code is missing or not a number.
int ReplyCode(const std::string &json_text)
{
    JsonPtr root(cJSON_Parse(json_text.c_str()));
    cJSON  *code = cJSON_GetObjectItem(cJSON_GetObjectItem(root.get(), "payload"), "code");
    return cJSON_IsNumber(code) ? code->valueint : -1;
}

// An empty string when printing fails.
std::string DataText(const cJSON *data)
{
    JsonText text(cJSON_PrintUnformatted(data));
    return text ? text.get() : "";
}

// The requests a DeviceAnswer governs.
constexpr uint32_t kZclRequests[] = {kZcbMsg_dClusterCmdReq, kZcbMsg_dReadAttrReq, kZcbMsg_dWriteAttrReq};

void ApplyAnswer(zcbsim::SimDevice &twin, const ModelServiceTest::DeviceAnswer &answer)
{
    using Kind = ModelServiceTest::DeviceAnswer::Kind;
    // A confirming twin keeps its default behaviour, and OOD data is answered by the handler
    // AnswerOodWith installs, so neither changes the twin.
    if (answer.kind == Kind::kConfirm || answer.kind == Kind::kOodData)
        return;
    const bool              silent = answer.kind == Kind::kSilent;
    zcbsim::SimAnswerRule   rule;
    zcbsim::SimPrivateAnswer ood{silent ? zcbsim::SimPrivateAnswer::kSilent : zcbsim::SimPrivateAnswer::kStatus,
                                 answer.status};
    if (silent)
        rule.silent = true;
    else
        rule.status = answer.status;
    // Silence or the given status applies to every ZCL request a case can cause, and the loop
    // below sets the same for all 256 private opcodes.
    for (uint32_t id : kZclRequests)
        twin.rules[id] = rule;
    // An unsigned counter lets the loop include 0xFF; a uint8_t counter would wrap to 0 and never
    // end.
    for (unsigned opcode = 0; opcode <= 0xFF; ++opcode)
        twin.private_answers[static_cast<uint8_t>(opcode)] = ood;
}

// Every OOD command answered with `data` (its first byte the device's status).
void AnswerOodWith(zcbsim::ZcbSim &sim, std::vector<uint8_t> data)
{
    // The data is captured by value, so the handler keeps it after this call returns.
    sim.SetHandler(kZcbMsg_dOodCmdReq, [data](zcbsim::ZcbSim &s, const zcbsim::ReceivedFrame &request) {
        PayloadReader reader(request.payload); // short:id:channel:opcode:data
        uint16_t      short_addr = 0;
        uint32_t      id         = 0;
        uint8_t       channel = 0, opcode = 0;
        reader.U16(short_addr);
        reader.U32(id);
        reader.U8(channel);
        reader.U8(opcode);
        zcbsim::SimDevice device;
        if (!reader.ok() || !s.FindDevice(short_addr, device))
            return; // a broadcast, or no such device: nobody answers
        // The ack repeats the request's short address, channel and opcode, followed by the case's
        // data.
        s.Answer(request, kZcbMsg_uOodCmdAck,
                 [&](zcbsim::SimWriter &w) { w.U16(short_addr).U8(channel).U8(opcode).Bytes(data.data(), data.size()); });
    });
}

} // namespace

void ModelServiceTest::SetUp()
{
    kTest_ResetSystem();
    gReplies.clear();
    // Of the start-up wiring, only what a device command needs: checked frames to the
    // driver. Frames a device sends unasked (its reports) go nowhere.
    kZZcbMsg_SetDispatch(kZZcbDri_Dispatch, nullptr);
    ASSERT_EQ(kTest_StartDrivenLink(sim_), kZ3Ok);
    kZZcbDri_SetReplySender(CaptureReply);
    kZZcbDri_SetAttrUpdateHandler(RecordConfirmed);
    // The recorder is created only once the link is up; running the worker to idle and clearing
    // the frames then drops the start-up traffic, so Sent() reports only what a case causes.
    recorder_.emplace();
    kWorker_RunUntilIdle(2000);
    sim_.ClearReceived();
}

void ModelServiceTest::TearDown()
{
    // The recorder goes before the base teardown resets the system it records from.
    recorder_.reset();
    SystemFixture::TearDown();
}

zcbsim::SimDevice ModelServiceTest::Twin(const char *family, const std::function<void(zcbsim::SimDevice &)> &adjust)
{
    zcbsim::SimDevice device;
    EXPECT_TRUE(sim_.MakeDevice(family, device)) << family;
    if (adjust)
        adjust(device);
    return device;
}

void ModelServiceTest::Place(const LogicDevice &device, zcbsim::SimDevice twin)
{
    device_         = device;
    // The twin takes the logic device's addresses so the simulator answers frames addressed to
    // that device.
    twin.ieee       = device.ieee_addr;
    twin.short_addr = device.short_addr;
    twin_           = std::move(twin);
}

std::vector<std::string> ModelServiceTest::Sent()
{
    std::vector<std::string> out;
    for (const zcbsim::ReceivedFrame &frame : sim_.Received())
    {
        // Repeated frames are skipped, so each command counts once.
        if (frame.repeat)
            continue;
        std::string fields = frame.payload;
        // Sequenced payloads end in ":SS:CCCC"; cutting those 8 characters keeps expectations free
        // of sequence numbers.
        if (frame.seq >= 0 && fields.size() >= 8)
            fields.resize(fields.size() - 8); // ":SS:CCCC"
        out.push_back(frame.tag + "{" + fields + "}");
    }
    // Clearing makes each call report only frames that arrived since the previous one.
    sim_.ClearReceived();
    return out;
}

void ModelServiceTest::RunServiceCases(std::span<const ServiceCase> cases, TmServiceFn slot)
{
    for (size_t index = 0; index < cases.size(); ++index)
    {
        const ServiceCase &c    = cases[index];
        const std::string  name = "case " + std::to_string(index) + " " + c.method + " " +
                                 (c.params != nullptr ? c.params : "(no params)");
        // A fresh twin answering as the case says.
        zcbsim::SimDevice twin = twin_;
        ApplyAnswer(twin, c.answer);
        if (c.twin)
            c.twin(twin);
        // Removing and adding again replaces the previous case's twin with this case's.
        sim_.RemoveDevice(twin.ieee);
        sim_.AddDevice(std::move(twin));
        if (c.answer.kind == DeviceAnswer::kOodData)
            AnswerOodWith(sim_, c.answer.ood_data);
        else
            zcbsim::InstallDeviceRequests(sim_);
        // Work left from the previous case is finished and its frames, lines and replies dropped
        // before this case runs.
        kWorker_RunUntilIdle(2000); // what an earlier case left behind
        sim_.ClearReceived();
        recorder_->Clear();
        gReplies.clear();

        // The slot gets a copy, so a change it makes to the device cannot reach later cases.
        LogicDevice  copy = device_;
        JsonPtr      params(c.params != nullptr ? cJSON_Parse(c.params) : nullptr);
        JsonPtr      data(cJSON_CreateObject());
        JsonPtr      reply_doc(cJSON_Parse(R"({"payload":{}})"));
        PendingReply pending{};
        pending.short_addr   = copy.short_addr; // as the station's service runner sets it
        pending.reply        = reply_doc.get();
        // The pending reply is handed over only when the case asks for one; entry_count is still
        // compared and stays 0 otherwise.
        PendingReply *passed = c.pending ? &pending : nullptr;
        // Without a slot, the call goes through the thing model table's service lookup.
        const int32_t ret    = slot != nullptr ? slot(&copy, c.method, params.get(), data.get(), passed)
                                               : kTM_CallService(copy, c.method, params.get(), data.get(), passed);
        EXPECT_EQ(ret, c.result) << name;
        EXPECT_EQ(pending.entry_count, c.entries) << name;
        EXPECT_EQ(DataText(data.get()), c.data) << name;
        if (c.reply != 0)
        {
            // Pushing the pending reply makes the driver send the reply, which is awaited for up
            // to 5000 ms and its code compared.
            EXPECT_EQ(kZZcbDri_ReplyPush(pending), kZ3Ok) << name;
            const bool replied = kWorker_RunUntil([] { return !gReplies.empty(); }, 5000);
            EXPECT_TRUE(replied) << name << ": no reply";
            if (replied)
            {
                EXPECT_EQ(ReplyCode(gReplies[0]), c.reply) << name;
            }
        }
        // Device answers and confirmations are given time to arrive before the recorder lines and
        // sent frames are compared.
        kWorker_RunUntilIdle(5000);
        EXPECT_EQ(recorder_->Lines(), c.lines) << name;
        EXPECT_EQ(Sent(), c.sent) << name;
    }
}
