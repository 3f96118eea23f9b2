// The ccu-console tool against a stand-in gateway on real nanomsg sockets (ports of its
// own on 127.0.0.1): the device list follows the gateway's announcements and removals,
// a short name that names no announced device (or several) is refused before anything
// is sent, every reply is printed with what its code means, and the devices of an
// earlier run are learned from its log.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>

#include <nanomsg/nn.h>
#include <nanomsg/pipeline.h>
#include <nanomsg/pubsub.h>

#include "runtime/NnOwners.hpp"
#include "runtime/Json.hpp"
#include "support/Processes.hpp"
#include "support/TestSupport.hpp"

#ifndef CCU_CONSOLE_PATH
#error "CCU_CONSOLE_PATH must name the ccu-console binary"
#endif

namespace {

using processes::Process;
using processes::ReadFile;
using processes::WaitFor;

constexpr const char *kGateway  = "00124B0001C0FFEE";
constexpr const char *kSwitch   = "00158D0000000301";
constexpr const char *kPlug     = "00158D0000000201";
constexpr const char *kPushPort = "45567"; // the console pulls here
constexpr const char *kPubPort  = "45568"; // and publishes here

class CcuConsoleTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        console_ = std::make_unique<Process>(
            std::vector<std::string>{CCU_CONSOLE_PATH, "--push-port", kPushPort, "--pub-port", kPubPort, "--gateway",
                                     kGateway, "--log", dir_.File("console.jsonl")},
            output_, true);
        ASSERT_TRUE(console_->Started());
        push_.reset(nn_socket(AF_SP, NN_PUSH));
        sub_.reset(nn_socket(AF_SP, NN_SUB));
        ASSERT_TRUE(push_ && sub_);
        int timeout_ms = 5000;
        nn_setsockopt(push_.get(), NN_SOL_SOCKET, NN_SNDTIMEO, &timeout_ms, sizeof timeout_ms);
        nn_setsockopt(sub_.get(), NN_SOL_SOCKET, NN_RCVTIMEO, &timeout_ms, sizeof timeout_ms);
        nn_setsockopt(sub_.get(), NN_SUB, NN_SUB_SUBSCRIBE, "", 0);
        ASSERT_GE(nn_connect(push_.get(), (std::string("tcp://127.0.0.1:") + kPushPort).c_str()), 0);
        ASSERT_GE(nn_connect(sub_.get(), (std::string("tcp://127.0.0.1:") + kPubPort).c_str()), 0);
        // The console reports the gateway once this stand-in's subscription reached it.
        ASSERT_TRUE(Command("connected 10000\ngateway", std::string("gateway: ") + kGateway));
    }

    // Pushes an envelope as the gateway sends it and waits until the console logged it.
    void Post(const std::string &json)
    {
        const size_t before = processes::ConsoleLog(dir_.File("console.jsonl")).size();
        const std::string wire = std::string(kGateway) + "|" + json;
        ASSERT_EQ(static_cast<int>(wire.size()), nn_send(push_.get(), wire.data(), wire.size(), 0));
        ASSERT_TRUE(WaitFor([&] { return processes::ConsoleLog(dir_.File("console.jsonl")).size() > before; }))
            << Output();
    }
    void PostTopo(const char *method, const char *device, const char *product)
    {
        const std::string msgtype = std::string(method) == "thing.topo.add" ? "/thing/topo/add" : "/thing/topo/delete";
        Post(R"({"info":{"msgtype":")" + msgtype + R"(","productCode":"gateway_2","deviceCode":")" + kGateway +
             R"("},"payload":{"msgId":"1","version":"1.0","method":")" + method +
             R"(","params":{"deviceCode":")" + device + R"(","productCode":")" + product + R"("}}})");
    }

    // Types a command and waits until the console's output holds `expected` beyond what
    // it held before.
    bool Command(const std::string &line, const std::string &expected)
    {
        const size_t before = Output().size();
        return console_->Write(line) &&
               WaitFor([&] { return Output().find(expected, before) != std::string::npos; });
    }
    // The output of the last command, from where it was typed.
    std::string OutputOf(const std::string &line, const std::string &ends_with)
    {
        const size_t before = Output().size();
        EXPECT_TRUE(Command(line, ends_with)) << Output();
        return Output().substr(before);
    }

    // The deviceCode of the next request the console published.
    std::string NextRequestDevice()
    {
        NnMessage message;
        int       n = nn_recv(sub_.get(), message.receive_slot(), NN_MSG, 0);
        if (n < 0)
            return "(nothing received)";
        std::string wire(message.text(), static_cast<size_t>(n));
        JsonPtr     envelope(cJSON_Parse(wire.substr(wire.find('|') + 1).c_str()));
        const cJSON *code = cJSON_GetObjectItem(cJSON_GetObjectItem(envelope.get(), "info"), "deviceCode");
        return cJSON_IsString(code) ? code->valuestring : "(no deviceCode)";
    }

    std::string Output() const { return ReadFile(output_); }

    TempDir                  dir_;
    std::string              output_ = dir_.File("console.out");
    std::unique_ptr<Process> console_;
    NnSocket                 push_;
    NnSocket                 sub_;
};

TEST_F(CcuConsoleTest, DevicesDropsADeviceOnceItsRemovalArrives)
{
    PostTopo("thing.topo.add", kSwitch, "10301");
    PostTopo("thing.topo.add", kPlug, "10201");
    std::string listed = OutputOf("devices", "2 device(s) announced");
    EXPECT_NE(std::string::npos, listed.find(kSwitch)) << listed;
    EXPECT_NE(std::string::npos, listed.find(kPlug)) << listed;

    PostTopo("thing.topo.delete", kSwitch, "10301");
    listed = OutputOf("devices", "1 device(s) announced");
    EXPECT_EQ(std::string::npos, listed.find(kSwitch)) << listed;
    EXPECT_NE(std::string::npos, listed.find(kPlug)) << listed;
}

TEST_F(CcuConsoleTest, AShortNameOfNoAnnouncedDeviceIsRefusedAndNothingIsSent)
{
    PostTopo("thing.topo.add", kSwitch, "10301");
    PostTopo("thing.topo.delete", kSwitch, "10301");
    PostTopo("thing.topo.add", kPlug, "10201");
    PostTopo("thing.topo.add", "00158D0000010201", "10201");

    // No device ends in 0301 any more, two end in 0201: each is refused, none reaches the
    // gateway as a request about it or about the gateway.
    struct Case
    {
        const char *command;
        const char *refusal;
    };
    const Case cases[] = {
        {"set 0301 PowerSwitch_1=1", "no announced device ends in 0301"},
        {"get 0301 PowerSwitch_1", "no announced device ends in 0301"},
        {"get 0301", "no announced device ends in 0301"},
        {"remove 0301", "no announced device ends in 0301"},
        {"get 0201 Power", "2 announced devices end in 0201"},
        {"remove 00158D0000010201 0201", "2 announced devices end in 0201"},
    };
    for (const Case &c : cases)
        EXPECT_TRUE(Command(c.command, c.refusal)) << c.command << "\n" << Output();

    // The first request published is the one typed after the refusals.
    ASSERT_TRUE(Command("get 00158D0000000201 Power\ngateway", std::string("gateway: ") + kGateway));
    EXPECT_EQ(kPlug, NextRequestDevice());
    // A short name that names one announced device still addresses it.
    PostTopo("thing.topo.add", kSwitch, "10301");
    ASSERT_TRUE(Command("set 0301 PowerSwitch_1=1\ngateway", std::string("gateway: ") + kGateway));
    EXPECT_EQ(kSwitch, NextRequestDevice());
}

TEST_F(CcuConsoleTest, EachReplyShowsWhatItsCodeMeans)
{
    const std::pair<int, std::string> cases[] = {
        {200, "code: 200 (done)  data: {}"},
        {201, "code: 201 (method not supported)  data: {}"},
        {202, "code: 202 (bad parameters)  data: {}"},
        {203, "code: 203 (no answer from the device)  data: {}"},
        {999, "code: 999 (failed)  data: {}"},
        {500, "code: 500  data: {}"}, // a code the gateway never answers: no meaning made up
    };
    for (const auto &[code, printed] : cases)
    {
        Post(R"({"info":{"msgtype":"/thing/service/property/set_reply","productCode":"10301","deviceCode":")" +
             std::string(kSwitch) + R"("},"payload":{"msgId":"000000000001","code":)" + std::to_string(code) +
             R"(,"data":{}}})");
        EXPECT_TRUE(WaitFor([&] { return Output().find(printed) != std::string::npos; })) << code << "\n" << Output();
    }
}

// A console started again learns the devices from the log of the one before: those
// announced and not removed since.
TEST(CcuConsoleLearn, KnowsTheDevicesAnnouncedAndNotRemovedInAnEarlierLog)
{
    TempDir           dir;
    const std::string earlier = dir.File("earlier.jsonl");
    auto              topo    = [](const char *method, const char *device, const char *product) {
        return std::string(R"({"dir":"rx","time":1,"topic":")") + kGateway + R"(","envelope":{"info":{"productCode":"gateway_2","deviceCode":")" +
               kGateway + R"("},"payload":{"method":")" + method + R"(","params":{"deviceCode":")" + device +
               R"(","productCode":")" + product + R"("}}}})" + "\n";
    };
    {
        std::ofstream out(earlier);
        out << topo("thing.topo.add", kSwitch, "10301") << topo("thing.topo.add", kPlug, "10201")
            << topo("thing.topo.delete", kSwitch, "10301")
            // What the console sent is not what the gateway announced.
            << R"({"dir":"tx","time":2,"topic":"x","envelope":{"info":{},"payload":{"params":{"deviceCode":"00158D0000000401","productCode":"10401"}}}})"
            << "\n"
            << "not a log line\n";
    }
    const std::string output = dir.File("console.out");
    Process console({CCU_CONSOLE_PATH, "--push-port", kPushPort, "--pub-port", kPubPort, "--gateway", kGateway,
                     "--learn", earlier, "-e", "devices"},
                    output);
    ASSERT_EQ(0, console.Wait(std::chrono::seconds(10))) << ReadFile(output);
    const std::string listed = ReadFile(output);
    EXPECT_NE(std::string::npos, listed.find("1 device(s) announced")) << listed;
    EXPECT_NE(std::string::npos, listed.find(std::string(kPlug) + "  productCode 10201")) << listed;
    EXPECT_EQ(std::string::npos, listed.find(kSwitch)) << listed;
    EXPECT_EQ(std::string::npos, listed.find("00158D0000000401")) << listed;

    // A log that cannot be read stops the console before it binds anything.
    Process missing({CCU_CONSOLE_PATH, "--push-port", kPushPort, "--pub-port", kPubPort, "--learn",
                     dir.File("none.jsonl"), "-e", "devices"},
                    output);
    EXPECT_EQ(2, missing.Wait(std::chrono::seconds(10))) << ReadFile(output);
}

} // namespace
