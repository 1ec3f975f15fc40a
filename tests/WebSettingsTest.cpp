#include "web/WebSettings.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "TestSupport.h"

namespace {

TEST(WebSettings, AFileWithoutTheSectionLeavesTheWebPortOff) {
    std::vector<web::TWebSettingProblem> problems;
    const auto settings = web::ReadWebSettings("[config]\r\nport=23\r\n", problems);
    EXPECT_EQ(settings.Port, 0);
    EXPECT_TRUE(settings.TrustedProxies.empty());
    EXPECT_FALSE(settings.Origins.has_value());
    EXPECT_TRUE(problems.empty());
}

TEST(WebSettings, EveryKeyIsRead) {
    std::vector<web::TWebSettingProblem> problems;
    const auto settings = web::ReadWebSettings(
        "[config]\r\nport=23\r\n[WEB]\r\nPort = 8080\r\ntrustedproxies=127.0.0.1, 10.0.0.0/8 "
        "192.168.1.0/24\r\norigins=https://bbs.example.org http://127.0.0.1:8080\r\n",
        problems);
    EXPECT_EQ(settings.Port, 8080);
    ASSERT_EQ(settings.TrustedProxies.size(), 3u);
    EXPECT_EQ(settings.TrustedProxies[1].str(), "10.0.0.0/8");
    ASSERT_TRUE(settings.Origins.has_value());
    EXPECT_EQ(*settings.Origins,
              (std::vector<std::string>{"https://bbs.example.org", "http://127.0.0.1:8080"}));
    EXPECT_TRUE(problems.empty());
}

struct ProblemCase {
    const char* name;
    std::string line;
    std::string key;
    std::string fileValue;
    std::string reason;
};

class WebSettingProblems : public testing::TestWithParam<ProblemCase> {};

TEST_P(WebSettingProblems, AreReportedAndNeverWidenAnything) {
    std::vector<web::TWebSettingProblem> problems;
    const auto settings = web::ReadWebSettings("[web]\r\n" + GetParam().line + "\r\n", problems);
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_EQ(problems[0].Key, GetParam().key);
    EXPECT_EQ(problems[0].FileValue, GetParam().fileValue);
    EXPECT_EQ(problems[0].Reason, GetParam().reason);
    EXPECT_EQ(settings.Port, 0);
    EXPECT_TRUE(settings.TrustedProxies.empty());
    if (GetParam().key == "origins") {
        // The check stays on, with nothing allowed.
        ASSERT_TRUE(settings.Origins.has_value());
        EXPECT_TRUE(settings.Origins->empty());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WebSettingProblems,
    testing::Values(ProblemCase{"PortNotANumber", "port=web", "port", "web", "not-a-number"},
                    ProblemCase{"PortTooLarge", "port=65536", "port", "65536", "bad-value"},
                    ProblemCase{"PortNegative", "port=-1", "port", "-1", "bad-value"},
                    ProblemCase{"ProxyHostBitsSet", "trustedproxies=10.0.0.1/8", "trustedproxies",
                                "10.0.0.1/8", "bad-value"},
                    ProblemCase{"ProxyName", "trustedproxies=proxy.local", "trustedproxies",
                                "proxy.local", "bad-value"},
                    ProblemCase{"OriginWithoutScheme", "origins=bbs.example.org", "origins",
                                "bbs.example.org", "bad-value"},
                    ProblemCase{"OriginWithPath", "origins=https://bbs.example.org/page", "origins",
                                "https://bbs.example.org/page", "bad-value"}),
    [](const testing::TestParamInfo<ProblemCase>& info) { return info.param.name; });

TEST(WebSettings, AMissingFileGivesTheDefaults) {
    std::vector<web::TWebSettingProblem> problems;
    EXPECT_EQ(web::LoadWebSettings("/nonexistent/VornTelSrv.INI", problems).Port, 0);
    testing_support::TemporaryDirectory dir;
    const std::string path = (dir.path() / "VornTelSrv.INI").string();
    testing_support::WriteBytes(path, "[web]\r\nport=2380\r\n");
    EXPECT_EQ(web::LoadWebSettings(path, problems).Port, 2380);
    EXPECT_TRUE(problems.empty());
}

}  // namespace
