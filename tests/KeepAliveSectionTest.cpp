/*
 * Follows the keep-alive time-out from settings text to the options of a real socket. The table
 * reads a [keepalive] section with nodes::ReadKeepAliveSection, then compares the time-out in
 * seconds, the TCP values derived from it, and the problems reported on the way. The second test
 * derives such values with TcpKeepAlive::within, applies them to one end of a loopback connection,
 * and reads them back from the kernel.
 */
#include "nodes/KeepAliveSection.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <string>
#include <vector>

#include "LoopbackPair.h"

namespace {

struct TKeepAliveCase {
    const char* Name;
    std::string Content;
    // In seconds, after clamping or falling back to the default. It is not raised for very short
    // times: OneSecondIsTwo keeps 1 here while its user time-out is 2000 ms.
    int Timeout;
    // idle, interval, probes, user time-out in ms; all 0 when off
    platform::TcpKeepAlive Expected;
    std::vector<std::string> Problems;  // "file=value used=U reason=R"
};

class KeepAliveSectionRead : public testing::TestWithParam<TKeepAliveCase> {};

TEST_P(KeepAliveSectionRead, GivesTheTimesOrOffAndSaysWhy) {
    const auto File =
        nodes::TSettingsFile::FromContent("/srv/bbs/VornTelSrv.INI", GetParam().Content);
    std::vector<nodes::TSettingProblem> Found;
    const nodes::TKeepAliveSettings Got = nodes::ReadKeepAliveSection(File, Found);
    EXPECT_EQ(Got.Timeout, GetParam().Timeout);
    const platform::TcpKeepAlive KeepAlive = Got.KeepAlive();
    const platform::TcpKeepAlive& Want = GetParam().Expected;
    EXPECT_EQ(KeepAlive.idleSeconds, Want.idleSeconds);
    EXPECT_EQ(KeepAlive.intervalSeconds, Want.intervalSeconds);
    EXPECT_EQ(KeepAlive.probes, Want.probes);
    EXPECT_EQ(KeepAlive.userTimeoutMs, Want.userTimeoutMs);
    // A dead peer is never kept longer than the time-out, nor given up much sooner.
    if (KeepAlive.on()) {
        // Time until the last probe has gone unanswered. For 120 it is 60 + 15 * 4 = 120 seconds,
        // well over half of the user time-out.
        const int Probing = KeepAlive.idleSeconds + KeepAlive.intervalSeconds * KeepAlive.probes;
        EXPECT_GE(Probing * 1000, static_cast<int>(KeepAlive.userTimeoutMs) / 2);
    }
    std::vector<std::string> Problems;
    for (const auto& P : Found) {
        EXPECT_EQ(P.Section, "keepalive");
        EXPECT_EQ(P.Key, "timeout");
        Problems.push_back("file=" + P.FileValue + " used=" + P.Used + " reason=" + P.Reason);
    }
    // Comparing the whole lists makes an unexpected problem fail the test as much as a missing
    // one; a missing section is no problem at all.
    EXPECT_EQ(Problems, GetParam().Problems);
}

// The expected times fit one pattern: idle is half the time-out, rounded down, and the interval is
// a quarter of the rest, both at least 1. For 32767 that is 16383, then 16384 / 4 = 4096; for 3 it
// is 1, then 2 / 4, raised from 0 to 1.
INSTANTIATE_TEST_SUITE_P(
    Sections, KeepAliveSectionRead,
    testing::Values(
        TKeepAliveCase{
            "MissingIsTwoMinutes", "[config]\r\nport=23\r\n", 120, {60, 15, 4, 120000}, {}},
        TKeepAliveCase{"ZeroIsOff", "[keepalive]\r\ntimeout=0\r\n", 0, {}, {}},
        TKeepAliveCase{"AFewSeconds", "[keepalive]\r\ntimeout=3\r\n", 3, {1, 1, 4, 3000}, {}},
        TKeepAliveCase{"OneSecondIsTwo", "[keepalive]\r\ntimeout=1\r\n", 1, {1, 1, 4, 2000}, {}},
        TKeepAliveCase{"NegativeIsOff",
                       "[keepalive]\r\ntimeout=-5\r\n",
                       0,
                       {},
                       {"file=-5 used=0 reason=clamped"}},
        TKeepAliveCase{"TooLongIsTheLongest",
                       "[keepalive]\r\ntimeout=99999\r\n",
                       32767,
                       {16383, 4096, 4, 32767000},
                       {"file=99999 used=32767 reason=clamped"}},
        TKeepAliveCase{"NotANumberIsTheDefault",
                       "[keepalive]\r\ntimeout=soon\r\n",
                       120,
                       {60, 15, 4, 120000},
                       {"file=soon used=120 reason=not-a-number"}}),
    [](const testing::TestParamInfo<TKeepAliveCase>& info) { return info.param.Name; });

// A failed getsockopt is recorded and leaves -1, which matches none of the expected values.
// ASSERT_EQ cannot be used here, as it needs a function returning void.
int Option(int Fd, int Level, int Name) {
    int Value = -1;
    socklen_t Length = sizeof Value;
    EXPECT_EQ(::getsockopt(Fd, Level, Name, &Value, &Length), 0);
    return Value;
}

// What the socket holds afterwards is what was asked for; off touches nothing.
TEST(TcpKeepAlive, IsSetOnTheSocketAsAskedAndOffLeavesItAlone) {
    const auto On = testing_support::LoopbackPair::open();
    ASSERT_EQ(platform::applyTcpKeepAlive(On.server.get(), platform::TcpKeepAlive::within(3)), 0);
    EXPECT_EQ(Option(On.server.get(), SOL_SOCKET, SO_KEEPALIVE), 1);
    EXPECT_EQ(Option(On.server.get(), IPPROTO_TCP, TCP_KEEPIDLE), 1);
    EXPECT_EQ(Option(On.server.get(), IPPROTO_TCP, TCP_KEEPINTVL), 1);
    EXPECT_EQ(Option(On.server.get(), IPPROTO_TCP, TCP_KEEPCNT), 4);
    // This option counts in milliseconds, while the idle time and interval above count in seconds.
    EXPECT_EQ(Option(On.server.get(), IPPROTO_TCP, TCP_USER_TIMEOUT), 3000);

    // A fresh connection is needed, since the first one already carries the options set above.
    const auto Off = testing_support::LoopbackPair::open();
    ASSERT_EQ(platform::applyTcpKeepAlive(Off.server.get(), platform::TcpKeepAlive::within(0)), 0);
    EXPECT_EQ(Option(Off.server.get(), SOL_SOCKET, SO_KEEPALIVE), 0);
    EXPECT_EQ(Option(Off.server.get(), IPPROTO_TCP, TCP_USER_TIMEOUT), 0);
}

}  // namespace
