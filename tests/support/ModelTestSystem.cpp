// The model test system: see ModelTestSystem.hpp.
#include "support/ModelTestSystem.hpp"

namespace devtest {

// Produces lowercase hex zero-padded to `digits` via "%0*llx". Hex(0x1A, 4) gives "001a". A value
// wider than `digits` keeps all its digits. The 24-byte buffer fits any 64-bit value.
std::string Hex(uint64_t value, int digits)
{
    char text[24];
    snprintf(text, sizeof text, "%0*llx", digits, static_cast<unsigned long long>(value));
    return text;
}

// A 4-digit hex count followed by each byte as two digits. {0x01, 0xFF} gives "000201ff", and an
// empty vector gives "0000".
std::string Array(const std::vector<uint8_t> &bytes)
{
    std::string text = Hex(bytes.size(), 4);
    for (uint8_t b : bytes)
        text += Hex(b, 2);
    return text;
}

// Each field is followed by ':', then the fixed "00:0000" tail. Payload({"a", "b"}) gives
// "a:b:00:0000", and an empty list gives only "00:0000".
std::string Payload(std::initializer_list<std::string> fields)
{
    std::string text;
    for (const std::string &f : fields)
        text += f + ":";
    return text + "00:0000";
}

std::vector<uint8_t> Report(uint16_t id, uint8_t type, std::vector<uint8_t> value)
{
    // The id goes high byte first. Report(0x0102, 0x20, {0x05}) gives {01, 02, 20, 05}.
    std::vector<uint8_t> r = {static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id), type};
    r.insert(r.end(), value.begin(), value.end());
    return r;
}

std::vector<uint8_t> Concat(std::initializer_list<std::vector<uint8_t>> parts)
{
    std::vector<uint8_t> out;
    for (const auto &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

std::string AttrReport(uint16_t short_addr, uint8_t ep, uint16_t cluster, const std::vector<uint8_t> &records,
                              uint8_t zcl_seq)
{
    // Direction and manufacturer code are fixed at "01" and "0000". The records go through Array,
    // so they carry their 4-digit count in the text.
    return Payload({Hex(short_addr, 4), Hex(ep, 2), Hex(cluster, 4), "01", "0000", Array(records), Hex(zcl_seq, 2)});
}

void SendAttrReport(ZcbSim &sim, uint16_t short_addr, uint8_t ep, uint16_t cluster,
                           const std::vector<uint8_t> &records, uint8_t zcl_seq)
{
    sim.SendFrame(kZcbMsg_uAttrReport, [&](SimWriter &w) {
        w.U16(short_addr).U8(ep).U16(cluster).U8(1).U16(0).Bytes(records.data(), records.size()).U8(zcl_seq);
    });
}

void AnswerClusterCommands(ZcbSim &sim)
{
    // Each cluster command request gets an ack, and this handler writes no payload fields of its
    // own.
    sim.SetHandler(kZcbMsg_dClusterCmdReq, [](ZcbSim &s, const ReceivedFrame &request) {
        s.Answer(request, kZcbMsg_uClusterCmdAck, nullptr);
    });
}

void AnswerAttributes(ZcbSim &sim)
{
    // The request fields are read in frame order. A parse failure or an unknown short address
    // returns without answering, so the gateway sees no reply at all.
    sim.SetHandler(kZcbMsg_dReadAttrReq, [](ZcbSim &s, const ReceivedFrame &request) {
        PayloadReader reader(request.payload);
        uint16_t      short_addr = 0, cluster = 0, mfg = 0;
        uint8_t       ep = 0, direction = 0;
        uint16_t      ids[40];
        size_t        count = 0;
        reader.U16(short_addr);
        reader.U8(ep);
        reader.U16(cluster);
        reader.U8(direction);
        reader.U16(mfg);
        // U16Array fills at most the 40 slots of `ids` and reports the number read in `count`.
        reader.U16Array(ids, 40, count);
        zcbsim::SimDevice device;
        if (!reader.ok() || !s.FindDevice(short_addr, device))
            return;
        const auto          &table = device.attributes;
        std::vector<uint8_t> records;
        for (size_t i = 0; i < count; ++i)
        {
            records.push_back(static_cast<uint8_t>(ids[i] >> 8));
            records.push_back(static_cast<uint8_t>(ids[i]));
            const zcbsim::SimAttribute *found = nullptr;
            // The scan has no break, so if the table lists the same ep, cluster and attribute
            // twice, the last entry answers.
            for (const auto &a : table)
            {
                if (a.ep == ep && a.cluster == cluster && a.attribute == ids[i])
                    found = &a;
            }
            if (found == nullptr)
            {
                // A missing attribute's record is only its id and the status 0x86, with no type or
                // value bytes, so the next record follows directly.
                records.push_back(0x86);
                continue;
            }
            // A found attribute's record is its id, status 0, its type, then its stored value
            // bytes.
            records.push_back(0x00);
            records.push_back(found->type);
            records.insert(records.end(), found->value.begin(), found->value.end());
        }
        // The answer repeats the request's short address, endpoint and cluster, with direction 1
        // and manufacturer 0, then all records in request order.
        s.Answer(request, kZcbMsg_uReadAttrAck, [&](SimWriter &w) {
            w.U16(short_addr).U8(ep).U16(cluster).U8(1).U16(0).Bytes(records.data(), records.size());
        });
    });
    // Only the address, endpoint and cluster of a write are read. Every write gets the same fixed
    // answer whatever attributes or values it carries.
    sim.SetHandler(kZcbMsg_dWriteAttrReq, [](ZcbSim &s, const ReceivedFrame &request) {
        PayloadReader reader(request.payload);
        uint16_t      short_addr = 0, cluster = 0;
        uint8_t       ep = 0;
        reader.U16(short_addr);
        reader.U8(ep);
        reader.U16(cluster);
        s.Answer(request, kZcbMsg_uWriteAttrAck,
                 [&](SimWriter &w) { w.U16(short_addr).U8(ep).U16(cluster).U8(1).U16(0x1286); });
    });
}

void AnswerOod(ZcbSim &sim, std::vector<uint8_t> data)
{
    // `data` is captured by value, so the handler keeps its own copy after the caller's vector is
    // gone.
    sim.SetHandler(kZcbMsg_dOodCmdReq, [data](ZcbSim &s, const ReceivedFrame &request) {
        PayloadReader reader(request.payload);
        uint16_t      short_addr = 0;
        uint32_t      id         = 0;
        uint8_t       channel = 0, opcode = 0;
        reader.U16(short_addr);
        reader.U32(id);
        reader.U8(channel);
        reader.U8(opcode);
        if (short_addr >= 0xFFF8)
            return; // broadcasts are not answered
        // The ack echoes the short address, channel and opcode, then `data` unchanged. The
        // request's 32-bit id is not echoed.
        s.Answer(request, kZcbMsg_uOodCmdAck,
                 [&](SimWriter &w) { w.U16(short_addr).U8(channel).U8(opcode).Bytes(data.data(), data.size()); });
    });
}

zcbsim::SimDevice GenericDevice(uint64_t ieee, uint16_t short_addr,
                                       std::vector<zcbsim::SimAttribute> attributes)
{
    // Every other SimDevice field keeps its default value.
    zcbsim::SimDevice device;
    device.ieee       = ieee;
    device.short_addr = short_addr;
    device.attributes = std::move(attributes);
    return device;
}

// The result starts with one empty field, so empty text yields {""} and "a::b" yields {"a", "",
// "b"}. Fields(Payload({"x"})) yields {"x", "00", "0000"}.
std::vector<std::string> Fields(const std::string &payload)
{
    std::vector<std::string> out(1);
    for (char c : payload)
    {
        if (c == ':')
            out.emplace_back();
        else
            out.back() += c;
    }
    return out;
}

std::vector<std::string> &Replies()
{
    // One list is shared by every test in the process. SetUp and ReplyCode clear it before use.
    static std::vector<std::string> replies;
    return replies;
}

int32_t CaptureReply(const char *json_text)
{
    // The reply sender the driver calls with each CCU reply. It stores the text and reports
    // success.
    Replies().emplace_back(json_text);
    return 0;
}

int CodeOf(const std::string &json_text)
{
    // A parse failure or a missing "payload" or "code" yields -1, since cJSON lookups on null
    // return null.
    JsonPtr root(cJSON_Parse(json_text.c_str()));
    cJSON  *code = cJSON_GetObjectItem(cJSON_GetObjectItem(root.get(), "payload"), "code");
    return cJSON_IsNumber(code) ? code->valueint : -1;
}

std::string SampleDeviceDef() { return Z3_SOURCE_DIR "/tools/device-def/zv_device_def.json"; }

Pending::Pending(uint16_t short_addr)
    : doc(cJSON_Parse(R"({"payload":{}})"))
{
    // `record.reply` points into `doc`, so the record is only usable while this Pending lives.
    record            = PendingReply{};
    record.short_addr = short_addr;
    record.reply      = doc.get();
}

void ModelSystemTest::SetUp()
{
    SystemFixture::SetUp();
    Replies().clear();
    // The database file is removed before init, so each test starts from an empty database.
    std::remove(dir_.File("gw.db").c_str());
    ASSERT_EQ(kZDB_Init(dir_.File("gw.db").c_str(), 512), 0);
    // The simulator must be running before the device manager connects to its in-process port.
    ASSERT_EQ(sim_.StartInProcess(), 0);
    ASSERT_EQ(kZDM_Init(nullptr, 512, SampleDeviceDef().c_str(), zcbsim::kInProcessPort,
                        [this](int32_t event, const ServiceEventPayload &record) {
                            events_.push_back({event, record});
                        }),
              0);
    kZZcbDri_SetReplySender(CaptureReply);
    // Start-up traffic is drained, then events and received frames are cleared so tests see only
    // their own.
    kWorker_RunUntilIdle(2000);
    events_.clear();
    sim_.ClearReceived();
}

void ModelSystemTest::Restart()
{
    // Tears down in roughly the reverse order of SetUp, then runs SetUp again, including
    // SystemFixture::SetUp.
    kTest_ResetSystem();
    sim_.Stop();
    sim_.ResetSwitches();
    kZDB_Deinit();
    SetUp();
}

zcbsim::SimDevice ModelSystemTest::Twin(const char *family, const std::function<void(zcbsim::SimDevice &)> &adjust)
{
    zcbsim::SimDevice device;
    // EXPECT rather than ASSERT: an unknown family is reported and a default device is still
    // returned and adjusted.
    EXPECT_TRUE(sim_.MakeDevice(family, device)) << family;
    if (adjust)
        adjust(device);
    return device;
}

zcbsim::SimDevice ModelSystemTest::Simulated(uint64_t ieee)
{
    zcbsim::SimDevice device;
    EXPECT_TRUE(sim_.FindDeviceByIeee(ieee, device));
    return device;
}

void ModelSystemTest::Join(uint64_t ieee, uint16_t short_addr, const char *ptype, uint32_t pid,
                           zcbsim::SimDevice twin, const char *prop)
{
    LogicDevice d;
    d.ieee_addr  = ieee;
    d.endpoint   = 1;
    d.short_addr = short_addr;
    d.product_id = pid;
    snprintf(d.strPtype, sizeof d.strPtype, "%s", ptype);
    d.eps.reset(cJSON_CreateObject());
    d.prop.reset(cJSON_Parse(prop));
    ServiceEventPayload record(std::move(d));
    // The device is listed by feeding a Joined service event straight to the manager, with no
    // interview.
    ASSERT_EQ(kZDM_HandleServiceEvent(kZssEvent_Joined, record), 0);
    // The twin's addresses are overwritten so the simulator answers at the same addresses the
    // manager lists.
    twin.ieee       = ieee;
    twin.short_addr = short_addr;
    sim_.AddDevice(std::move(twin));
    events_.clear();
}

void ModelSystemTest::OpenWindow()
{
    kZSS_PermitJoining(120);
    // Waits up to 4000 ms of driven time for the simulator's permit-join flag to turn on.
    ASSERT_TRUE(kWorker_RunUntil([&] { return sim_.PermitJoin(); }, 4000));
}

void ModelSystemTest::JoinThroughInterview(const char *family, uint64_t ieee, uint16_t short_addr)
{
    OpenWindow();
    ASSERT_EQ(sim_.JoinFamily(family, ieee, short_addr), 0);
    // Waits up to 10000 ms for a Joined event; the device must then be findable by its IEEE
    // address.
    ASSERT_TRUE(kWorker_RunUntil(
        [&] {
            return std::any_of(events_.begin(), events_.end(),
                               [](const Event &e) { return e.event == kZssEvent_Joined; });
        },
        10000))
        << family;
    DeviceEntry entry;
    ASSERT_EQ(kZDM_FindByIeee(ieee, &entry), 0);
    events_.clear();
}

int ModelSystemTest::ReplyCode(Pending &pending, uint64_t *took_ms)
{
    // Cleared first so that Replies()[0] is the reply to this push. On timeout it returns -1 and
    // `took_ms` is left unset.
    Replies().clear();
    const uint64_t start = kClock_NowMs();
    EXPECT_EQ(kZZcbDri_ReplyPush(pending.record), 0);
    if (!kWorker_RunUntil([&] { return !Replies().empty(); }, 3000))
        return -1;
    if (took_ms != nullptr)
        *took_ms = kClock_NowMs() - start;
    return CodeOf(Replies()[0]);
}

std::string ModelSystemTest::Prop(uint64_t ieee)
{
    DeviceEntry entry;
    if (kZDM_FindByIeee(ieee, &entry) != 0 || !entry.prop)
        return "";
    JsonText text(cJSON_PrintUnformatted(entry.prop.get()));
    return text ? text.get() : "";
}

std::vector<int> ModelSystemTest::Snapshots()
{
    std::vector<int> out;
    for (const auto &[event, record] : events_)
    {
        if (event == kZssEvent_Snapshot)
            out.push_back(std::get<SnapshotRef>(record).endpoint);
    }
    return out;
}

void ModelSystemTest::Settle() { kWorker_RunUntilIdle(5000); }

int32_t ModelSystemTest::Service(uint64_t ieee, const char *method, const char *params_json, PendingReply *pending,
                                 std::string *data_out)
{
    // A null `params_json` passes null params. The data object always exists, so `data_out` reads
    // "{}" when the service adds nothing.
    JsonPtr params(params_json != nullptr ? cJSON_Parse(params_json) : nullptr);
    JsonPtr data(cJSON_CreateObject());
    int32_t ret = kZ3GWSS_RunDeviceService(ieee, method, params.get(), data.get(), pending);
    if (data_out != nullptr)
    {
        JsonText text(cJSON_PrintUnformatted(data.get()));
        *data_out = text.get();
    }
    return ret;
}

void ModelSystemTest::RunServiceCases(uint64_t ieee, std::span<const ServiceCase> cases, uint32_t msg_id,
                                      const std::function<std::string(const ReceivedFrame &)> &describe)
{
    for (const ServiceCase &c : cases)
    {
        sim_.ClearReceived();
        // Short address 0: the pending reply is not tied to the device's address.
        Pending     pending(0);
        std::string data;
        // Result, entry count and data are checked straight after the call, before any worker run.
        EXPECT_EQ(Service(ieee, c.method, c.params, &pending.record, &data), c.result) << c.params;
        EXPECT_EQ(pending.record.entry_count, c.entries) << c.params;
        EXPECT_EQ(data, c.data) << c.params;
        // Only after the worker runs to idle are the device's frames of `msg_id` collected, since
        // clearing at the top of the case.
        Settle();
        std::vector<std::string> sent;
        for (const ReceivedFrame &frame : sim_.DeliveredOf(msg_id))
            sent.push_back(describe(frame));
        EXPECT_EQ(sent, c.sent) << c.params;
    }
}

} // namespace devtest
