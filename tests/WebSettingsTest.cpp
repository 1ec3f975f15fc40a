/*
 * Checks how the [web] section of a settings text becomes web settings, and what is reported about
 * a value that cannot be used. Read hands the text to ReadWebSection, which returns the settings
 * and puts its problems into the caller's vector, so a test looks at both together. The bad values
 * share one parameterised body, with one broken line per case. The last test goes through
 * CheckWebSection instead, which writes its findings as lines of text and sets an exit status.
 */
#include "web/WebSettings.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "nodes/SettingsFile.h"

namespace {

// Problems are gathered in the caller's vector, so a test that counts them has to pass in an empty
// one.
web::TWebSettings Read(const std::string& content, std::vector<nodes::TSettingProblem>& problems) {
    return web::ReadWebSection(nodes::TSettingsFile::FromContent("/x/VornTelSrv.INI", content),
                               problems);
}

TEST(WebSettings, AFileWithoutTheSectionLeavesTheWebPortOff) {
    std::vector<nodes::TSettingProblem> problems;
    const auto settings = Read("[config]\r\nport=23\r\n", problems);
    // Port 0 stands for no web port, and the port=23 of [config] must not be taken for it.
    EXPECT_EQ(settings.Port, 0);
    EXPECT_TRUE(settings.TrustedProxies.empty());
    // No value differs from an empty list: without the key there is no list at all, while a key
    // with no usable entry gives a list that allows nothing.
    EXPECT_FALSE(settings.Origins.has_value());
    EXPECT_EQ(settings.Charset, web::TPageCharset::Cp437);
    EXPECT_TRUE(problems.empty());
}

TEST(WebSettings, EveryKeyIsRead) {
    std::vector<nodes::TSettingProblem> problems;
    // The text mixes spellings on purpose: the section is in capitals, Port has spaces around its
    // equals sign, and the proxies are parted once by a comma and a space and once by a space
    // alone.
    const auto settings = Read(
        "[config]\r\nport=23\r\n[WEB]\r\nPort = 8080\r\ntrustedproxies=127.0.0.1, 10.0.0.0/8 "
        "192.168.1.0/24\r\norigins=https://bbs.example.org http://127.0.0.1:8080\r\n"
        "Charset=UTF-8\r\n",
        problems);
    EXPECT_EQ(settings.Port, 8080);
    ASSERT_EQ(settings.TrustedProxies.size(), 3u);
    EXPECT_EQ(settings.TrustedProxies[1].str(), "10.0.0.0/8");
    ASSERT_TRUE(settings.Origins.has_value());
    EXPECT_EQ(*settings.Origins,
              (std::vector<std::string>{"https://bbs.example.org", "http://127.0.0.1:8080"}));
    EXPECT_EQ(settings.Charset, web::TPageCharset::Utf8);
    EXPECT_TRUE(problems.empty());
}

struct ProblemCase {
    const char* name;
    std::string line;
    std::string key;
    std::string fileValue;
    // What applies instead of the file's value: a default such as 0 or cp437, or left-out for a
    // list entry that is dropped.
    std::string used;
    std::string reason;
};

class WebSettingProblems : public testing::TestWithParam<ProblemCase> {};

TEST_P(WebSettingProblems, AreReportedAndNeverWidenAnything) {
    std::vector<nodes::TSettingProblem> problems;
    const auto settings = Read("[web]\r\n" + GetParam().line + "\r\n", problems);
    // This has to stop the test on failure, since the lines below index problems[0].
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_EQ(problems[0].Section, "web");
    EXPECT_EQ(problems[0].Key, GetParam().key);
    EXPECT_EQ(problems[0].FileValue, GetParam().fileValue);
    EXPECT_EQ(problems[0].Used, GetParam().used);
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
    testing::Values(ProblemCase{"PortNotANumber", "port=web", "port", "web", "0", "not-a-number"},
                    ProblemCase{"PortTooLarge", "port=65536", "port", "65536", "0", "bad-value"},
                    ProblemCase{"PortNegative", "port=-1", "port", "-1", "0", "bad-value"},
                    ProblemCase{"UnknownCharset", "charset=latin1", "charset", "latin1", "cp437",
                                "bad-value"},
                    ProblemCase{"ProxyHostBitsSet", "trustedproxies=10.0.0.1/8", "trustedproxies",
                                "10.0.0.1/8", "left-out", "bad-value"},
                    ProblemCase{"ProxyName", "trustedproxies=proxy.local", "trustedproxies",
                                "proxy.local", "left-out", "bad-value"},
                    ProblemCase{"OriginWithoutScheme", "origins=bbs.example.org", "origins",
                                "bbs.example.org", "left-out", "bad-value"},
                    ProblemCase{"OriginWithPath", "origins=https://bbs.example.org/page", "origins",
                                "https://bbs.example.org/page", "left-out", "bad-value"}),
    [](const testing::TestParamInfo<ProblemCase>& info) { return info.param.name; });

TEST(WebSettingsCheck, SaysWhatAStartWouldUseAndRefusesTheTelnetPort) {
    std::ostringstream out;
    nodes::TCheckReport report(out);
    web::CheckWebSection(
        nodes::TSettingsFile::FromContent(
            "/x/VornTelSrv.INI",
            "[config]\r\nport=2323\r\n[web]\r\nport=2323\r\norigins=ftp://x\r\ncharset=utf8\r\n"),
        report);
    const std::string text = out.str();
    EXPECT_NE(text.find("value section=web key=port used=2323\n"), std::string::npos) << text;
    EXPECT_NE(text.find("value section=web key=trustedproxies used=none\n"), std::string::npos);
    // The key is there but its one entry was dropped, so the list is empty; trustedproxies, which
    // the text does not have, shows none.
    EXPECT_NE(text.find("value section=web key=origins used=\"\"\n"), std::string::npos) << text;
    EXPECT_NE(text.find("value section=web key=charset used=cp437\n"), std::string::npos) << text;
    EXPECT_NE(text.find("problem setting section=web key=charset file=\"utf8\" used=cp437 "
                        "reason=bad-value note=\"the default\"\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("problem setting section=web key=origins file=\"ftp://x\" used=left-out "
                        "reason=bad-value\n"),
              std::string::npos)
        << text;
    // The clash is reported beside the value line, which still shows 2323 as the port in use.
    EXPECT_NE(text.find("problem port section=web port=2323 state=taken-by-config\n"),
              std::string::npos)
        << text;
    EXPECT_EQ(report.ExitStatus(), 1);
}

}  // namespace
