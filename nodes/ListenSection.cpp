/*
 * Reads where a port listens and tells a check whether that port can be taken now. The reader
 * turns a section's text into a list of distinct addresses, and the same list then drives both the
 * words of the report and the probes, one for each address. The Telnet port's number comes from
 * the config section while its addresses have a section of their own, so checking it reads both.
 */
#include "nodes/ListenSection.h"

#include <algorithm>
#include <cerrno>
#include <string>
#include <system_error>

#include "nodes/ConfigSection.h"
#include "nodes/SettingsCheck.h"
#include "platform/PortProbe.h"

namespace nodes {

TListenAddresses ReadListenAddresses(const TSettingsFile& File, std::string_view Section,
                                     std::vector<TSettingProblem>& Problems) {
    const TSettingsSection section(File, std::string(Section), Problems);
    TListenAddresses listen;
    const std::string text = section.Text("addresses");
    for (const std::string_view entry : ListEntries(text)) {
        const auto address = platform::parseIpAddress(entry);
        if (!address) {
            section.AddProblem("addresses", entry, "left-out", "bad-value");
        } else if (std::find(listen.Addresses.begin(), listen.Addresses.end(), *address) ==
                   listen.Addresses.end()) {
            listen.Addresses.push_back(*address);
        }
    }
    listen.FreeBind = section.Switch("freebind", false);
    return listen;
}

std::string ListenAddressesWord(const TListenAddresses& Listen) {
    std::string word;
    for (const platform::IpAddress& address : Listen.Addresses) {
        word += (word.empty() ? "" : ",") + platform::formatIpAddress(address);
    }
    return word.empty() ? "every-ipv4-address" : word;
}

void CheckListenPort(std::string_view Section, std::uint16_t Port, const TListenAddresses& Listen,
                     TCheckReport& Report) {
    // With nothing listed, the wildcard takes the place of the list so that the loop still runs
    // once. The line's address field goes by Listen.Addresses itself, so this substitute is never
    // shown as if the file had named it.
    const std::vector<platform::IpAddress> addresses =
        Listen.Addresses.empty() ? std::vector<platform::IpAddress>{platform::AnyIpv4Address}
                                 : Listen.Addresses;
    for (const platform::IpAddress& address : addresses) {
        const int error = platform::probeListeningPort(Port, address, Listen.FreeBind);
        platform::LogLine line("port");
        if (Section != "config") {
            line.word("section", Section);
        }
        line.number("port", Port);
        if (!Listen.Addresses.empty()) {
            line.address("address", platform::formatIpAddress(address), Port);
        }
        const std::string cause = std::system_category().message(error);
        if (error == 0) {
            // A busy port is reported apart from the other failures, since a server that is
            // already running causes it too.
            Report.Info(line.word("state", "free"));
        } else if (error == EADDRINUSE) {
            Report.PortInUse(line.word("state", "in-use")
                                 .text("error", cause)
                                 .text("note", "another program listens there, a running server?"));
        } else {
            line.word("state", "refused").text("error", cause);
            if (error == EACCES && Port < 1024) {
                line.text("hint", "a port below 1024 needs root or CAP_NET_BIND_SERVICE");
            } else if (error == EADDRNOTAVAIL) {
                line.text("hint", "no interface has this address (yet): freebind=on binds it");
            }
            Report.Problem(line);
        }
    }
}

void CheckListenSection(const TSettingsFile& File, TCheckReport& Report) {
    std::vector<TSettingProblem> problems;
    const TListenAddresses listen =
        ReadListenAddresses(File, TListenAddresses::TelnetSection, problems);
    Report.Uses(TListenAddresses::TelnetSection, "addresses", ListenAddressesWord(listen));
    Report.Uses(TListenAddresses::TelnetSection, "freebind", listen.FreeBind ? "on" : "off");
    Report.Problems(problems);
    // Only the port is wanted from this read, so the problems it finds in the other section are
    // dropped here.
    std::vector<TSettingProblem> ignored;
    CheckListenPort("config", static_cast<std::uint16_t>(ReadConfigSection(File, ignored).Port),
                    listen, Report);
}

void CheckSectionPort(const TSettingsFile& File, std::string_view Section, std::uint16_t Port,
                      const TListenAddresses& Listen, TCheckReport& Report) {
    std::vector<TSettingProblem> ignored;
    // Settled before any probe, because a port that is free on the machine can still be claimed
    // twice by the settings. Only the numbers are compared: equal ports are a problem even when
    // their addresses differ.
    if (ReadConfigSection(File, ignored).Port == Port) {
        platform::LogLine line("port");
        line.word("section", Section).number("port", Port);
        Report.Problem(line.word("state", "taken-by-config"));
        return;
    }
    CheckListenPort(Section, Port, Listen, Report);
}

}  // namespace nodes
