// What the two light model tests share: the simulator's feed command, and on the whole
// road a light fixture that tells the frames a light got and runs tables of sets.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <span>
#include <string>
#include <vector>

#include "support/ModelTestSystem.hpp"

namespace devtest {

inline std::string Feed(unsigned ep, uint16_t cluster, uint16_t attribute, uint8_t type, const char *hex)
{
    char head[40];
    snprintf(head, sizeof head, "feed %u/%04X/%04X/%02X=%s", ep, cluster, attribute, type, hex);
    return head;
}
inline const std::string kSnapshot = "snapshot 00158D0000A1B2C3/255";

class LightSystemTest : public ModelSystemTest
{
protected:
    static constexpr uint64_t kLightIeee = 0x00158D0000A1B2C3ULL;

    // Every frame the light got, as "what endpoint/detail", in order.
    std::vector<std::string> Sent()
    {
        std::vector<std::string> out;
        for (const ReceivedFrame &frame : sim_.Received())
        {
            const auto f = Fields(frame.payload);
            if (frame.msg_id == kZcbMsg_dClusterCmdReq)
                out.push_back("cmd " + f[1] + "/" + f[2] + "/" + f[6] + "/" + f[7]);
            else if (frame.msg_id == kZcbMsg_dOodCmdReq)
                out.push_back("ood " + f[2] + "/" + f[3] + "/" + f[4]);
            else if (frame.msg_id == kZcbMsg_dWriteAttrReq)
                out.push_back("write " + f[1] + "/" + f[2] + "/" + f[5]);
            else if (frame.msg_id == kZcbMsg_dTTSPackage)
                out.push_back("tts " + f[1]);
        }
        return out;
    }

    // A property set: its result, the confirmations its reply waits for, the frames sent.
    struct SetCase
    {
        const char              *params;
        int32_t                  result;
        size_t                   entries;
        std::vector<std::string> sent;
    };
    void RunSetCases(std::span<const SetCase> cases)
    {
        for (const SetCase &c : cases)
        {
            sim_.ClearReceived();
            Pending pending(0);
            EXPECT_EQ(Service(kLightIeee, "thing.service.property.set", c.params, &pending.record), c.result)
                << c.params;
            EXPECT_EQ(pending.record.entry_count, c.entries) << c.params;
            Settle();
            EXPECT_EQ(Sent(), c.sent) << c.params;
        }
    }

    // Scene execution passes no pending reply: the commands go all the same.
    void ExpectSetWithoutPendingReplySent()
    {
        EXPECT_EQ(
            Service(kLightIeee, "thing.service.property.set", R"({"PowerSwitch": 1, "Brightness": 30})", nullptr), 0);
        Settle();
        std::vector<std::string> sent = Sent();
        std::sort(sent.begin(), sent.end()); // queued without waiting: the link's order is the driver's
        EXPECT_EQ(sent, (std::vector<std::string>{"cmd 01/0006/01/0000", "cmd 01/0008/00/00051effff0000"}));
    }
};

} // namespace devtest
