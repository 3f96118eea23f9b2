// The channel pair's reconnect pace: while nobody listens, each socket backs off from
// 100 ms to a 1 s cap between connect attempts (nanomsg keeps the timer), instead of
// trying ten times a second for as long as the peer is away.
#include <gtest/gtest.h>

#include "ccu/EnvelopeChannel.hpp"
#include "support/TestSupport.hpp"

namespace {

// Ports on the loopback where nothing listens in the test's namespace.
constexpr EnvelopeChannelConfig kConfig{"TST", 45901, 45902, true, 8};

TEST(EnvelopeChannelTest, BothSocketsBackOffToOneSecondWhileNobodyListens)
{
    EnvelopeChannel channel(kConfig);
    EXPECT_EQ(-1, channel.UpstreamReconnectPace().first) << "no socket yet";
    ASSERT_GE(channel.OpenUpstream("127.0.0.1"), 0);
    ASSERT_GE(channel.OpenDownstream("127.0.0.1", "00124B0012345678|"), 0);
    for (const EnvelopeChannel::ReconnectPace pace : {channel.UpstreamReconnectPace(), channel.DownstreamReconnectPace()})
    {
        EXPECT_EQ(100, pace.first);
        EXPECT_EQ(1000, pace.cap) << "at most one attempt a second, and a returning peer is reached within one";
    }
    EXPECT_EQ(0u, channel.UpstreamConnections());
    channel.Close();
}

} // namespace
