#include "web/WebSettings.h"

#include <fstream>
#include <iterator>

#include "platform/EventLog.h"
#include "platform/ProfileFile.h"

namespace web {
namespace {

constexpr std::string_view Section = "web";
constexpr std::size_t MaxSettingsFile = 1024 * 1024;

// Entries are separated by commas, blanks or both.
std::vector<std::string_view> ListEntries(std::string_view Text) {
    std::vector<std::string_view> entries;
    std::size_t at = 0;
    while (at < Text.size()) {
        const std::size_t start = Text.find_first_not_of(", \t", at);
        if (start == std::string_view::npos) {
            break;
        }
        const std::size_t end = Text.find_first_of(", \t", start);
        entries.push_back(Text.substr(start, end == std::string_view::npos ? end : end - start));
        at = end == std::string_view::npos ? Text.size() : end;
    }
    return entries;
}

bool IsHostChar(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' ||
           c == '.' || c == '[' || c == ']' || c == ':';
}

// scheme://host or scheme://host:port, as a browser writes Origin.
bool IsOrigin(std::string_view Text) {
    std::string_view rest;
    if (Text.substr(0, 7) == "http://") {
        rest = Text.substr(7);
    } else if (Text.substr(0, 8) == "https://") {
        rest = Text.substr(8);
    } else {
        return false;
    }
    if (!rest.empty() && rest.back() == '/') {
        rest.remove_suffix(1);
    }
    if (rest.empty()) {
        return false;
    }
    for (const char c : rest) {
        if (!IsHostChar(c)) {
            return false;
        }
    }
    return true;
}

}  // namespace

TWebSettings ReadWebSettings(std::string_view Content, std::vector<TWebSettingProblem>& Problems) {
    TWebSettings settings;
    if (const auto port = platform::findProfileValue(Content, Section, "port")) {
        const auto number = platform::parseProfileInteger(*port);
        if (!number) {
            Problems.push_back({"port", *port, "0", "not-a-number"});
        } else if (*number < 0 || *number > 65535) {
            Problems.push_back({"port", *port, "0", "bad-value"});
        } else {
            settings.Port = static_cast<std::uint16_t>(*number);
        }
    }
    if (const auto proxies = platform::findProfileValue(Content, Section, "trustedproxies")) {
        for (const std::string_view entry : ListEntries(*proxies)) {
            if (const auto network = platform::parseIpv4Network(entry)) {
                settings.TrustedProxies.push_back(*network);
            } else {
                Problems.push_back({"trustedproxies", std::string(entry), "", "bad-value"});
            }
        }
    }
    if (const auto origins = platform::findProfileValue(Content, Section, "origins")) {
        const auto entries = ListEntries(*origins);
        if (!entries.empty()) {
            settings.Origins.emplace();
            for (const std::string_view entry : entries) {
                if (IsOrigin(entry)) {
                    settings.Origins->emplace_back(entry);
                } else {
                    Problems.push_back({"origins", std::string(entry), "", "bad-value"});
                }
            }
        }
    }
    return settings;
}

TWebSettings LoadWebSettings(const std::string& Path, std::vector<TWebSettingProblem>& Problems) {
    std::ifstream in(Path, std::ios::binary);
    std::string content;
    if (in) {
        char buffer[8192];
        while (content.size() <= MaxSettingsFile && in.read(buffer, sizeof buffer).gcount() > 0) {
            content.append(buffer, static_cast<std::size_t>(in.gcount()));
        }
    }
    if (content.size() > MaxSettingsFile) {
        content.clear();
    }
    return ReadWebSettings(content, Problems);
}

void LogWebSettingProblems(const std::vector<TWebSettingProblem>& Problems) {
    for (const TWebSettingProblem& problem : Problems) {
        platform::logError(platform::LogLine("setting")
                               .word("section", Section)
                               .word("key", problem.Key)
                               .text("file", problem.FileValue)
                               .text("used", problem.Used)
                               .word("reason", problem.Reason));
    }
}

}  // namespace web
