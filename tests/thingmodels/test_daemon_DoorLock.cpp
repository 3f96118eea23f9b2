// The door lock end to end: z3gwd, the zcb-sim program (its lock waiting to join) and
// ccu-console as the CCU, each a process of its own, on the real clock with generous
// bounds. The lock joins and reports its status; the CCU opens it with a password and
// gets the lock's feedback, while the gateway's own log never shows the password; the
// lock's key-added notification becomes its event post.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <cjson/cJSON.h>

#include "support/ProductProcessTest.hpp"

namespace {

using namespace processes;
using namespace std::chrono_literals;

constexpr const char *kLock        = "00158D0000001701";
constexpr const char *kPassword    = "246813";
constexpr const char *kPasswordHex = "323436383133";

class DoorLockEndToEnd : public ProductProcessTest
{
protected:
    DoorLockEndToEnd() : ProductProcessTest({{"doorlock", kLock}}) {}

    static std::function<bool(const cJSON *)> Posted(const char *method)
    {
        return [=](const cJSON *e) {
            return Text(e, "payload", "method") == method && Text(e, "info", "deviceCode") == kLock;
        };
    }
};

TEST_F(DoorLockEndToEnd, JoinOpenWithPasswordAndKeyAdded)
{
    ASSERT_TRUE(ccu_->Write("connected 10000"));
    EXPECT_EQ(processes::Request(*ccu_, log_, "join 1").code, 200) << Outputs();
    ASSERT_NE(WaitForEnvelope(
                  log_,
                  [](const cJSON *e) {
                      const cJSON *code = cJSON_GetObjectItem(Params(e), "productCode");
                      return Text(e, "payload", "method") == "thing.topo.add" &&
                             Text(e, "info", "deviceCode") == kGatewayCode &&
                             cJSON_IsString(code) &&
                             std::string(code->valuestring) == "11701";
                  },
                  1, 30s),
              0u)
        << Outputs();

    // Its status: remote opening on, battery 80 %.
    ASSERT_TRUE(sim_->Write(std::string("status ") + kLock));
    ASSERT_NE(WaitForEnvelope(log_,
                              [](const cJSON *e) {
                                  const cJSON *battery = cJSON_GetObjectItem(Params(e), "Battery");
                                  return Posted("thing.event.property.post")(e) && cJSON_IsNumber(battery) &&
                                         battery->valuedouble == 80;
                              }),
              0u)
        << Outputs();

    // The CCU opens the lock and gets its feedback.
    const std::string open =
        std::string(R"(send {"info":{"msgtype":"/thing/service/openLock","productCode":"11701","deviceCode":")") +
        kLock + R"("},"payload":{"msgId":"000000009001","version":"1.0","time":"0",)" +
        R"("method":"thing.service.openLock","params":{"password":")" + kPassword + R"("}}})";
    Reply opened = processes::Request(*ccu_, log_, open, 15s);
    EXPECT_EQ(opened.code, 200) << Outputs();
    EXPECT_EQ(opened.data, R"({"openfeedback":0})") << Outputs();
    EXPECT_TRUE(SimSaid(":ffffffff:01:10:")) << "the open request\n" << Outputs();
    EXPECT_NE(ReadFile(sim_out_).find(kPasswordHex), std::string::npos) << "the lock got the password\n" << Outputs();
    const std::string gateway_log = ReadFile(gw_out_);
    EXPECT_NE(gateway_log.find("Z3MSG_SEND"), std::string::npos) << "frames are logged at this level";
    EXPECT_EQ(gateway_log.find(kPasswordHex), std::string::npos) << "the password in the gateway's log";
    EXPECT_EQ(gateway_log.find(kPassword), std::string::npos) << "the request as received, logged";

    // A key added on the lock is posted as the lock's event.
    ASSERT_TRUE(sim_->Write(std::string("lock ") + kLock + " keyadd 12 1 2"));
    const uint64_t at = WaitForEnvelope(log_, [](const cJSON *e) {
        const cJSON *key = cJSON_GetObjectItem(Params(e), "KeyID");
        return Posted("thing.event.KeyAddNotification.post")(e) && Text(e, "info", "productCode") == "11701" &&
               Text(e, "info", "msgtype") == "/thing/event/KeyAddNotification/post" && cJSON_IsString(key) &&
               std::string(key->valuestring) == "012" &&
               cJSON_GetObjectItem(Params(e), "KeyRole")->valuedouble == 1 &&
               cJSON_GetObjectItem(Params(e), "KeyType")->valuedouble == 2;
    });
    EXPECT_NE(at, 0u) << Outputs();
    EXPECT_TRUE(gateway_->Running()) << Outputs();
}

} // namespace
