// What real boards do to the gateway, with z3gwd, the zcb-sim program and ccu-console
// as processes on the real clock (generous bounds: real time is the subject):
//   - the serial device vanishes and comes back at the same path: a command sent while
//     it is gone is answered with a failure code and never carried out afterwards, the
//     daemon reopens the new device and carries on;
//   - the coprocessor falls silent: after three minutes without a byte the daemon
//     probes it, and carries on once it speaks again;
//   - the daemon is killed during a join and during a burst of reports: the database
//     stays sound and every device the CCU saw announced is still served after restart;
//   - the database becomes unwritable, then garbage: errors are logged and answered as
//     failures, never as success, and the daemon keeps serving the CCU, also when it
//     starts on the garbage file.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

#include <cjson/cJSON.h>

#include "support/ProductProcessTest.hpp"

namespace {

using namespace processes;
using namespace std::chrono_literals;

constexpr const char *kSwitch      = "00158D0000000301";
constexpr const char *kPlug        = "00158D0000000201";

// What a shell command printed, or "" when it failed to run.
std::string Shell(const std::string &command)
{
    std::string out;
    FILE       *pipe = popen(command.c_str(), "r");
    if (pipe == nullptr)
        return out;
    char buffer[512];
    while (fgets(buffer, sizeof buffer, pipe) != nullptr)
        out += buffer;
    return pclose(pipe) == 0 ? out : "(failed) " + out;
}

// Makes paths immutable while it lives (chattr +i): writes through descriptors already
// open fail too, and being root does not help, which chmod alone would not achieve.
class Immutable
{
public:
    explicit Immutable(std::vector<std::string> paths)
        : paths_(std::move(paths))
    {
        ok_ = Chattr("+i");
    }
    ~Immutable() { Lift(); }
    Immutable(const Immutable &)            = delete;
    Immutable &operator=(const Immutable &) = delete;

    bool Ok() const { return ok_; }
    void Lift()
    {
        if (ok_)
            ok_ = !Chattr("-i");
    }

private:
    bool Chattr(const char *flag) const
    {
        std::string command = std::string("chattr ") + flag;
        for (const std::string &p : paths_)
            command += " '" + p + "'";
        return system((command + " 2>/dev/null").c_str()) == 0;
    }
    std::vector<std::string> paths_;
    bool                     ok_ = false;
};

class GatewayFaults : public ProductProcessTest
{
protected:
    GatewayFaults() : ProductProcessTest({{"switch3", kSwitch}}) { db_ = db_dir_ + "/zv_z3gw.db"; }

    void SetUp() override
    {
        ASSERT_EQ(mkdir(db_dir_.c_str(), 0755), 0);
        ProductProcessTest::SetUp();
        if (HasFatalFailure())
            return;
        ASSERT_TRUE(ccu_->Write("connected 10000"));
        ASSERT_NE(WaitForEnvelope(log_, GatewayAnnounced()), 0u) << Outputs();
    }

    // Every daemon of the test, killed or not, ran clean (under the sanitizers a fault
    // prints a report and aborts).
    void TearDown() override
    {
        for (const std::string &out : {gw_out_, sim_out_})
        {
            const std::string text = ReadFile(out);
            EXPECT_EQ(text.find("Sanitizer"), std::string::npos) << Tail(out);
            EXPECT_EQ(text.find("runtime error:"), std::string::npos) << Tail(out);
        }
    }

    // Kills the daemon, starts it again and waits for its own announcement (the CCU's
    // channel to it is up from then on).
    void RestartGateway(bool kill_first = true)
    {
        const size_t announced = Matching(ConsoleLog(log_), GatewayAnnounced()).size();
        if (kill_first)
            gateway_->Kill();
        StartGateway();
        ASSERT_NE(WaitForEnvelope(log_, GatewayAnnounced(), announced + 1), 0u) << Outputs();
    }

    // A request asked again (bounded) while it gets no reply at all: the CCU's channel
    // to a (re)started gateway comes up a moment after its announcement.
    Reply RequestAnswered(const std::string &command)
    {
        Reply reply;
        for (int attempt = 0; attempt < 5 && reply.code == -1; ++attempt)
            reply = Request(command, 3s);
        return reply;
    }

    static std::function<bool(const cJSON *)> GatewayAnnounced()
    {
        return [](const cJSON *e) {
            return Text(e, "payload", "method") == "thing.topo.add" && Text(e, "info", "deviceCode") == kGatewayCode &&
                   cJSON_IsString(cJSON_GetObjectItem(Params(e), "sceneSupport"));
        };
    }
    static std::function<bool(const cJSON *)> DeviceAnnounced(const char *device)
    {
        return [=](const cJSON *e) {
            const cJSON *code = cJSON_GetObjectItem(Params(e), "deviceCode");
            return Text(e, "payload", "method") == "thing.topo.add" && Text(e, "info", "deviceCode") == kGatewayCode &&
                   cJSON_IsString(code) && strcmp(code->valuestring, device) == 0;
        };
    }

    // Text that appears in a process's output after `from` (a size read before).
    static bool SaidAfter(const std::string &path, size_t from, const std::string &text,
                          std::chrono::milliseconds bound = 10s)
    {
        return WaitFor(
            [&] {
                std::string out = ReadFile(path);
                return out.size() > from && out.find(text, from) != std::string::npos;
            },
            bound);
    }
    size_t SimMark() { return ReadFile(sim_out_).size(); }
    size_t GatewayMark() { return ReadFile(gw_out_).size(); }

    // A simulator command and the first words of its reply.
    bool Sim(const std::string &command, const std::string &reply)
    {
        const size_t mark = SimMark();
        return sim_->Write(command) && SaidAfter(sim_out_, mark, reply);
    }

    // The switch joins through a window the CCU opens and is announced.
    void JoinSwitch()
    {
        ASSERT_EQ(RequestAnswered("join 1").code, 200) << Outputs();
        ASSERT_NE(WaitForEnvelope(log_, DeviceAnnounced(kSwitch), 1, 30s), 0u) << Outputs();
    }

    std::string SwitchRelays()
    {
        const size_t mark = SimMark();
        if (!sim_->Write(std::string("state ") + kSwitch) || !SaidAfter(sim_out_, mark, "relays "))
            return "";
        std::string out   = ReadFile(sim_out_);
        size_t      start = out.find("relays ", mark);
        return out.substr(start, out.find_first_of(",\n", start) - start);
    }

    std::string IntegrityCheck() { return Shell("sqlite3 '" + db_ + "' 'PRAGMA integrity_check'"); }
    std::string StoredDevices() { return Shell("sqlite3 '" + db_ + "' 'SELECT ieee_addr FROM z3_logic_devices'"); }

    std::string db_dir_ = dir_.File("db");
};

TEST_F(GatewayFaults, SerialDeviceVanishesAndComesBack)
{
    JoinSwitch();
    ASSERT_EQ(Request(std::string("set ") + kSwitch + " PowerSwitch_1=1").code, 200) << Outputs();

    // Gone: the daemon sees its line hang up, and a command finds no device to take it.
    size_t gw_mark = GatewayMark();
    ASSERT_TRUE(Sim("unplug", "ok unplugged")) << Outputs();
    ASSERT_TRUE(SaidAfter(gw_out_, gw_mark, "Z3 msg recv err")) << Outputs();
    Reply lost = Request(std::string("set ") + kSwitch + " PowerSwitch_2=1");
    EXPECT_TRUE(lost.code == 203 || lost.code == 999) << "a failure code, never 200 unconfirmed: " << lost.code
                                                      << "\n" << Outputs();
    EXPECT_TRUE(gateway_->Running()) << Outputs();

    // Back at the same path: the daemon opens the new device by itself.
    gw_mark = GatewayMark();
    ASSERT_TRUE(Sim("plug", "ok plugged")) << Outputs();
    ASSERT_TRUE(SaidAfter(gw_out_, gw_mark, "kZZcbA_Uart_Reopen = 0")) << Outputs();

    // It carries on both ways: a command is confirmed, a report becomes a post.
    Reply on = Request(std::string("set ") + kSwitch + " PowerSwitch_3=1");
    EXPECT_EQ(on.code, 200) << Outputs();
    ASSERT_TRUE(Sim(std::string("onoff ") + kSwitch + " 1 0", "reported")) << Outputs();
    EXPECT_NE(WaitForEnvelope(log_, PostOf(kSwitch, "PowerSwitch_1", 0)), 0u) << Outputs();
    // The command answered as failed was not carried out behind the CCU's back.
    EXPECT_EQ(SwitchRelays(), "relays 1:off 2:off 3:on") << Outputs();
    EXPECT_TRUE(Matching(ConsoleLog(log_), PostOf(kSwitch, "PowerSwitch_2", 1)).empty()) << Outputs();
    EXPECT_TRUE(gateway_->Running()) << Outputs();
}

TEST_F(GatewayFaults, SilentCoprocessorGetsTheLinkProbe)
{
    JoinSwitch();
    // Nothing comes from the coprocessor from here on: no answer, no link acknowledgement.
    const size_t sim_mark = SimMark();
    const auto   muted_at = SteadyClock::now();
    ASSERT_TRUE(Sim("mute", "ok muted")) << Outputs();
    ASSERT_TRUE(SaidAfter(sim_out_, sim_mark, "<- <zvsper-dLocalInfoV2Req>", 240s)) << Outputs();
    const auto probed_after = SteadyClock::now() - muted_at;
    EXPECT_GE(probed_after, 170s) << "the probe waits for three minutes of silence";
    EXPECT_NE(ReadFile(gw_out_).find("---> z3gw loop heart"), std::string::npos) << Outputs();

    // Speaking again, it is served as before.
    ASSERT_TRUE(Sim("unmute", "ok unmuted")) << Outputs();
    EXPECT_EQ(Request(std::string("set ") + kSwitch + " PowerSwitch_2=1").code, 200) << Outputs();
    EXPECT_EQ(SwitchRelays(), "relays 1:off 2:on 3:off") << Outputs();
    EXPECT_TRUE(gateway_->Running()) << Outputs();
}

TEST_F(GatewayFaults, KilledMidJoinAndMidBurstKeepsEveryAnnouncedDevice)
{
    JoinSwitch();

    // The plug's interview dragged out by late answers; the daemon dies in the middle.
    ASSERT_TRUE(Sim("delay 400", "ok answers delayed")) << Outputs();
    ASSERT_EQ(Request("join 1").code, 200) << Outputs();
    const size_t gw_mark = GatewayMark();
    ASSERT_TRUE(Sim(std::string("join plug ") + kPlug, "ok joined")) << Outputs();
    ASSERT_TRUE(SaidAfter(gw_out_, gw_mark, std::string("Z3 Update Dev(") + kPlug)) << Outputs();
    const size_t sim_mark = SimMark();
    ASSERT_TRUE(SaidAfter(sim_out_, sim_mark, "<- <zvsper-d")) << "the interview is under way\n" << Outputs();
    gateway_->Kill();
    ASSERT_TRUE(Sim("delay 0", "ok answers delayed")) << Outputs();

    const auto announced = [&] {
        std::set<std::string> codes;
        std::vector<Logged>   log = ConsoleLog(log_);
        for (const char *device : {kSwitch, kPlug})
        {
            if (!Matching(log, DeviceAnnounced(device)).empty())
                codes.insert(device);
        }
        return codes;
    };
    // After the kill: a sound file holding every device announced so far.
    const auto check_file = [&](const char *when) {
        EXPECT_EQ(IntegrityCheck(), "ok\n") << when;
        const std::string stored = StoredDevices();
        for (const std::string &device : announced())
            EXPECT_NE(stored.find(device), std::string::npos) << when << ": " << device << " not stored";
    };
    // After the restart: each of them served (read from the device itself).
    const auto check_served = [&](const char *when) {
        for (const std::string &device : announced())
        {
            Reply get = RequestAnswered("get " + device + (device == kSwitch ? " PowerSwitch_1" : " PowerSwitch"));
            EXPECT_EQ(get.code, 200) << when << ": " << device << " not served\n" << Outputs();
        }
    };
    ASSERT_EQ(announced().count(kSwitch), 1u);
    check_file("killed during the join");
    ASSERT_NO_FATAL_FAILURE(RestartGateway(false));
    check_served("restarted after the join");

    // A burst of reports; the daemon dies while it is taking them in.
    std::string burst;
    for (int i = 0; i < 300; ++i)
        burst += std::string("onoff ") + kSwitch + " " + std::to_string(1 + i % 3) + (i % 2 == 0 ? " 1\n" : " 0\n");
    const size_t burst_mark = GatewayMark();
    ASSERT_TRUE(sim_->Write(burst));
    ASSERT_TRUE(SaidAfter(gw_out_, burst_mark, "AttrUpdate: short_addr")) << Outputs();
    gateway_->Kill();
    check_file("killed during the burst");
    ASSERT_NO_FATAL_FAILURE(RestartGateway(false));
    check_served("restarted after the burst");

    // And it carries on: a report after the restart is posted.
    const size_t posted = Matching(ConsoleLog(log_), PostOf(kSwitch, "PowerSwitch_3", 1)).size();
    ASSERT_TRUE(Sim(std::string("onoff ") + kSwitch + " 3 1", "reported")) << Outputs();
    EXPECT_NE(WaitForEnvelope(log_, PostOf(kSwitch, "PowerSwitch_3", 1), posted + 1), 0u) << Outputs();
    EXPECT_TRUE(gateway_->Running()) << Outputs();
}

TEST_F(GatewayFaults, UnwritableThenGarbageDatabase)
{
    JoinSwitch();
    ASSERT_EQ(Request("set name=first").code, 200) << Outputs();
    const auto name_is = [&](const std::string &name) {
        Reply get = Request("get name");
        return get.code == 200 && get.data == R"({"name":")" + name + R"("})";
    };
    ASSERT_TRUE(name_is("first")) << Outputs();

    // Unwritable, two ways: the file and its folder immutable (no journal can be
    // made), or the file alone (the journal is made, writing the file fails midway).
    // After each, writable again: the connection is not left stuck in a failed
    // transaction and a journal left behind is rolled back.
    const std::vector<std::vector<std::string>> frozen_sets = {{db_, db_dir_}, {db_}};
    int                                         round       = 0;
    for (const std::vector<std::string> &paths : frozen_sets)
    {
        SCOPED_TRACE("immutable: " + std::to_string(paths.size()) + " path(s)");
        const std::string kept = "kept" + std::to_string(round);
        const std::string lost = "lost" + std::to_string(round++);
        {
            Immutable frozen(paths);
            ASSERT_TRUE(frozen.Ok()) << "chattr +i is needed to make a file unwritable for root";
            size_t gw_mark = GatewayMark();
            Reply  refused = Request("set name=" + lost);
            EXPECT_NE(refused.code, -1) << Outputs();
            EXPECT_NE(refused.code, 200) << "the name was not stored\n" << Outputs();
            EXPECT_TRUE(SaidAfter(gw_out_, gw_mark, "gateway name not saved")) << Outputs();
            EXPECT_FALSE(name_is(lost)) << Outputs();
            // A removal that cannot be stored is refused whole: the switch is not sent
            // away while the gateway would keep listing it.
            Reply removal = Request(std::string("remove ") + kSwitch);
            EXPECT_NE(removal.code, -1) << Outputs();
            EXPECT_NE(removal.code, 200) << Outputs();
            EXPECT_EQ(Request(std::string("get ") + kSwitch + " PowerSwitch_1").code, 200) << Outputs();
            EXPECT_TRUE(gateway_->Running()) << Outputs();
        }
        EXPECT_NE(StoredDevices().find(kSwitch), std::string::npos);
        EXPECT_EQ(Request("set name=" + kept).code, 200) << Outputs();
        EXPECT_TRUE(name_is(kept)) << Outputs();
        EXPECT_EQ(IntegrityCheck(), "ok\n");
    }

    // Garbage over the file while it is open: every read and write fails, the daemon
    // answers with failures and goes on serving what needs no storage.
    {
        FILE *file = fopen(db_.c_str(), "r+b");
        ASSERT_NE(file, nullptr);
        std::string garbage;
        for (int i = 0; i < 32768; ++i)
            garbage += static_cast<char>((i * 7919 + 13) % 251);
        ASSERT_EQ(fwrite(garbage.data(), 1, garbage.size(), file), garbage.size());
        fclose(file);
    }
    size_t gw_mark = GatewayMark();
    Reply  refused = Request("set name=fourth");
    EXPECT_NE(refused.code, -1) << Outputs();
    EXPECT_NE(refused.code, 200) << Outputs();
    EXPECT_TRUE(SaidAfter(gw_out_, gw_mark, "gateway name not saved")) << Outputs();
    Reply window = Request("join 1");
    EXPECT_NE(window.code, -1) << Outputs();
    EXPECT_NE(window.code, 200) << "the device table cannot be counted\n" << Outputs();
    EXPECT_TRUE(name_is("kept1")) << Outputs();
    EXPECT_TRUE(gateway_->Running()) << Outputs();

    // Started on the garbage file, it comes up and serves all the same.
    ASSERT_NO_FATAL_FAILURE(RestartGateway());
    Reply get = RequestAnswered("get sn");
    EXPECT_EQ(get.code, 200) << Outputs();
    EXPECT_EQ(get.data, std::string(R"({"sn":")") + kGatewayCode + R"("})");
    EXPECT_NE(Request("set name=fifth").code, 200) << Outputs();
    EXPECT_TRUE(gateway_->Running()) << Outputs();
}

} // namespace
