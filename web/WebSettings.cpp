/*
 * Reads the settings of the web port from its section and reports on them for a configuration
 * check. ReadWebSection collects problems in the caller's list and carries on, so one bad origin
 * does not cost the other settings. CheckWebSection runs that same reader and reports what came
 * out of it.
 */
#include "web/WebSettings.h"

#include <string_view>

#include "nodes/ConfigSection.h"
#include "platform/ProfileFile.h"

namespace web {
namespace {

constexpr std::string_view Section = "web";
constexpr std::string_view LeftOut = "left-out";

// Tests single characters, not the shape of a host: brackets and colons are let through for IPv6
// addresses and ports. A slash is not, which is how IsOrigin refuses a path.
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

std::string Joined(const std::vector<std::string>& Parts, std::string_view Between) {
    std::string joined;
    for (const std::string& part : Parts) {
        if (!joined.empty()) {
            joined += Between;
        }
        joined += part;
    }
    return joined;
}

}  // namespace

std::string_view PageCharsetName(TPageCharset Charset) {
    return Charset == TPageCharset::Utf8 ? "utf-8" : "cp437";
}

TWebSettings ReadWebSection(const nodes::TSettingsFile& File,
                            std::vector<nodes::TSettingProblem>& Problems) {
    const nodes::TSettingsSection section(File, std::string(Section), Problems);
    TWebSettings settings;
    settings.Port = section.OptionalPort("port");
    settings.Listen = nodes::ReadListenAddresses(File, Section, Problems);
    settings.TrustedProxies = section.Networks("trustedproxies");
    const std::string origins = section.Text("origins");
    if (const auto entries = nodes::ListEntries(origins); !entries.empty()) {
        // Set before the entries are judged. If every entry is bad, the list is set but empty and
        // refuses all browser origins; leaving it unset would turn the check off instead.
        settings.Origins.emplace();
        for (const std::string_view entry : entries) {
            if (IsOrigin(entry)) {
                settings.Origins->emplace_back(entry);
            } else {
                section.AddProblem("origins", entry, LeftOut, "bad-value");
            }
        }
    }
    // Choice answers with a position in the list, so 1 stands for "utf-8"; reordering the names
    // would swap the charsets.
    settings.Charset = section.Choice("charset", {"cp437", "utf-8"}, 0) == 1 ? TPageCharset::Utf8
                                                                             : TPageCharset::Cp437;
    return settings;
}

void CheckWebSection(const nodes::TSettingsFile& File, nodes::TCheckReport& Report) {
    std::vector<nodes::TSettingProblem> problems;
    const TWebSettings web = ReadWebSection(File, problems);
    Report.Uses(Section, "port", web.Port == 0 ? "0" : std::to_string(web.Port));
    Report.Uses(Section, "addresses", nodes::ListenAddressesWord(web.Listen));
    Report.Uses(Section, "freebind", web.Listen.FreeBind ? "on" : "off");
    Report.UsesNetworks(Section, "trustedproxies", web.TrustedProxies);
    // An unset list and an empty one mean opposite things, so the unset one is reported in a word
    // of its own.
    if (web.Origins) {
        Report.UsesText(Section, "origins", Joined(*web.Origins, " "));
    } else {
        Report.Uses(Section, "origins", "no-check");
    }
    Report.Uses(Section, "charset", PageCharsetName(web.Charset));
    Report.Problems(problems);
    // With port 0 there is no port to check, but the settings and problems above have already been
    // reported.
    if (web.Port == 0) {
        return;
    }
    nodes::CheckSectionPort(File, Section, web.Port, web.Listen, Report);
}

}  // namespace web
