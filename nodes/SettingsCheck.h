#pragma once

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "nodes/SettingsFile.h"
#include "platform/EventLog.h"

namespace nodes {

// What --check says, one line each, in the event log's form, so that no value
// from the file can forge a line: the file's state, each value a start would
// use, every problem (its line begins with "problem "), and whether the port
// can be taken now.
class TCheckReport {
public:
    explicit TCheckReport(std::ostream& Out) : FOut(Out) {}

    void Info(const platform::LogLine& Line);
    // Something that keeps a start from serving callers, or a value that
    // cannot be used as it stands: the check fails.
    void Problem(const platform::LogLine& Line);
    // Another socket listens on the port, a running server most likely: no
    // fault of the settings, though a start now would fail.
    void PortInUse(const platform::LogLine& Line);
    // value section=S key=K used=V: Used is our own word or number...
    void Uses(std::string_view Section, std::string_view Key, std::string_view Used);
    // ...or a text from the file, quoted.
    void UsesText(std::string_view Section, std::string_view Key, std::string_view Used);
    // ...or a list of networks, comma-separated ("none" for an empty one).
    void UsesNetworks(std::string_view Section, std::string_view Key,
                      const std::vector<platform::IpNetwork>& Used);
    // Worth the sysop's attention, though a start would serve: "warning ...";
    // the check does not fail.
    void Warning(const platform::LogLine& Line);
    // Every problem a section's reader found.
    void Problems(const std::vector<TSettingProblem>& Problems);

    int ProblemCount() const { return FProblems; }
    // 0 when a start would serve callers, 1 after any problem, 3 when the one
    // thing in the way is a port in use.
    int ExitStatus() const;

private:
    std::ostream& FOut;
    int FProblems = 0;
    bool FPortInUse = false;
};

// One section's check: reads its keys from the file as a start would, and
// reports each value used and every problem. A later feature adds its own.
using TSectionCheck = std::function<void(const TSettingsFile& File, TCheckReport& Report)>;

// [config]: the five values and their problems, an empty Command Line, the
// program as a caller's start finds it (with %N = 1 and %H = 5), and the Working
// Directory as the spawn checks it. Whether the port can be taken now is the
// check of [listen] (CheckListenSection), which knows its addresses.
void CheckConfigSection(const TSettingsFile& File, TCheckReport& Report);
// A port of a section of its own ([web], [ssh]): whether it can be taken now,
// and that it is not the Telnet port.
void CheckSectionPort(const TSettingsFile& File, std::string_view Section, std::uint16_t Port,
                      TCheckReport& Report);
// [log]: the level.
void CheckLogSection(const TSettingsFile& File, TCheckReport& Report);

// Reads the settings file once, reports its state, runs the checks in their
// order and ends with a summary line (check result=...). Returns the exit status.
int RunSettingsCheck(const std::string& Path, const std::vector<TSectionCheck>& Checks,
                     std::ostream& Out);

}  // namespace nodes
