/*
 * Tries the settings without starting the service and prints a line for each finding.
 * RunSettingsCheck loads the file once and passes it, with one shared TCheckReport, to the section
 * checks in turn. The checks for [config] and [log] call their section's own reader, print the
 * values it gives, and then hand over the problems it collected. Beyond the printed text the
 * report keeps a problem count and a port-in-use flag, and the exit status comes from these two
 * after the last check. A check can therefore change the result through Problem or PortInUse, but
 * not through Info or Warning.
 */
#include "nodes/SettingsCheck.h"

#include <cerrno>
#include <system_error>

#include "nodes/CommandLine.h"
#include "nodes/ConfigSection.h"
#include "nodes/ListenSection.h"
#include "nodes/LogSection.h"
#include "platform/ChildProcess.h"
#include "platform/CommandWords.h"

namespace nodes {
namespace {

// A caller's start expands the Command Line with its own node and socket;
// these stand for them.
constexpr int CheckNode = 1;
constexpr int CheckHandle = 5;

std::string ErrorText(int Error) {
    return std::system_category().message(Error);
}

std::string Joined(const std::vector<std::string>& Parts) {
    std::string joined;
    for (const std::string& part : Parts) {
        // The colon goes in front of a part once something has been joined: "/bin" and "/usr/bin"
        // give "/bin:/usr/bin", and no parts give an empty string.
        joined += (joined.empty() ? "" : ":") + part;
    }
    return joined;
}

// A relative name means the server's current directory, which --check cannot know.
platform::LogLine& NoteRelative(platform::LogLine& Line, const std::string& Path) {
    if (!Path.empty() && Path.front() != '/') {
        Line.text("note", "relative to the server's current directory, here the current one");
    }
    return Line;
}

// Follows the Command Line as far as finding its program, without running it. Each stage needs the
// one before it, so the first failure ends the check and one fault is not reported again by a
// later stage.
void CheckProgram(const std::string& CommandLine, TCheckReport& Report) {
    // A problem of the value already: no program is looked for in its front part.
    if (HoldsNulByte(CommandLine)) {
        return;
    }
    // Has to come before the split, because words->front() below needs a first word to take.
    if (CommandLineEmpty(CommandLine)) {
        Report.Problem(CommandLineEmptyLine());
        return;
    }
    // Expanded first and split afterwards, so the lookup sees the word with its numbers in place:
    // "bbs%N" is looked up as "bbs1".
    const std::string expanded = ExpandCommandLine(CommandLine, CheckHandle, CheckNode);
    const auto words = platform::splitCommandWords(expanded);
    if (!words) {
        Report.Problem(
            platform::LogLine("program").word("reason", "bad-quotes").text("command", expanded));
        return;
    }
    const std::string& word = words->front();
    const platform::ProgramLookup lookup = platform::lookUpProgram(word);
    // A bare name is searched for, never taken from a current directory.
    const std::string relativeTo = word.find('/') != std::string::npos ? word : std::string();
    // With relativeTo set this way, "bin/bbs" gets the note about the current directory, while
    // "/opt/bbs" (absolute) and a bare "bbs" (relativeTo left empty) do not.
    switch (lookup.problem) {
        case platform::ProgramLookup::Problem::None:
            Report.Info(NoteRelative(platform::LogLine("program")
                                         .text("word", word)
                                         .text("path", *lookup.path)
                                         .number("node", CheckNode)
                                         .number("handle", CheckHandle),
                                     relativeTo));
            return;
        case platform::ProgramLookup::Problem::NotExecutable:
            Report.Problem(NoteRelative(platform::LogLine("program")
                                            .word("reason", "not-executable")
                                            .text("word", word)
                                            .text("path", lookup.unusable),
                                        relativeTo));
            return;
        case platform::ProgramLookup::Problem::NotFound: {
            const std::string lookedIn = Joined(lookup.lookedIn);
            Report.Problem(NoteRelative(platform::LogLine("program")
                                            .word("reason", "not-found")
                                            .text("word", word)
                                            .text("looked-in", lookedIn),
                                        relativeTo));
            // A long PATH is cut in the line; here the sysop sees all of it.
            if (lookedIn.size() > platform::LogLine::MaxTextBytes) {
                // Info lines, so the one missing program still counts as one problem however many
                // directories were searched.
                for (const std::string& directory : lookup.lookedIn) {
                    Report.Info(platform::LogLine("looked-in").text("path", directory));
                }
            }
            return;
        }
    }
}

void CheckWorkingDirectory(const std::string& Directory, TCheckReport& Report) {
    if (HoldsNulByte(Directory)) {
        return;
    }
    // An empty value is a valid setting, so it is reported as information and does not fail the
    // check.
    if (Directory.empty()) {
        Report.Info(platform::LogLine("working-dir")
                        .text("path", Directory)
                        .word("state", "own")
                        .text("note", "a BBS runs in the server's own current directory"));
        return;
    }
    platform::LogLine line("working-dir");
    line.text("path", Directory);
    // The result is an errno value, with 0 for a usable directory. The line already holds the
    // path, and gets either the error text or the state, never both.
    if (const int error = platform::workingDirectoryError(Directory); error != 0) {
        Report.Problem(NoteRelative(line.text("error", ErrorText(error)), Directory));
        return;
    }
    Report.Info(NoteRelative(line.word("state", "usable"), Directory));
}

}  // namespace

// For a port with no listen addresses to pass on: an empty TListenAddresses goes to the longer
// overload, which does the work.
void CheckSectionPort(const TSettingsFile& File, std::string_view Section, std::uint16_t Port,
                      TCheckReport& Report) {
    CheckSectionPort(File, Section, Port, TListenAddresses{}, Report);
}

void TCheckReport::Info(const platform::LogLine& Line) {
    FOut << Line.str() << '\n';
}

// The count rises by one for each "problem " line, those from Problems() included, so the number
// in the summary matches the lines printed.
void TCheckReport::Problem(const platform::LogLine& Line) {
    ++FProblems;
    FOut << "problem " << Line.str() << '\n';
}

// Kept as a flag apart from the problem count, so that ExitStatus can tell a busy port from bad
// settings. The line gets no "problem " prefix.
void TCheckReport::PortInUse(const platform::LogLine& Line) {
    FPortInUse = true;
    FOut << Line.str() << '\n';
}

void TCheckReport::Uses(std::string_view Section, std::string_view Key, std::string_view Used) {
    Info(platform::LogLine("value").word("section", Section).word("key", Key).word("used", Used));
}

void TCheckReport::UsesNetworks(std::string_view Section, std::string_view Key,
                                const std::vector<platform::IpNetwork>& Used) {
    std::string list;
    for (const platform::IpNetwork& network : Used) {
        list += (list.empty() ? "" : ",") + network.str();
    }
    Uses(Section, Key, list.empty() ? "none" : list);
}

void TCheckReport::Warning(const platform::LogLine& Line) {
    FOut << "warning " << Line.str() << '\n';
}

void TCheckReport::UsesText(std::string_view Section, std::string_view Key, std::string_view Used) {
    Info(platform::LogLine("value").word("section", Section).word("key", Key).text("used", Used));
}

void TCheckReport::Problems(const std::vector<TSettingProblem>& Problems) {
    for (const TSettingProblem& problem : Problems) {
        Problem(SettingProblemLine(problem));
    }
}

// Problems outrank a busy port: one problem together with a port in use gives 1, and 3 is returned
// only when the count is zero.
int TCheckReport::ExitStatus() const {
    if (FProblems > 0) {
        return 1;
    }
    return FPortInUse ? 3 : 0;
}

void CheckConfigSection(const TSettingsFile& File, TCheckReport& Report) {
    std::vector<TSettingProblem> problems;
    const TConfigSettings config = ReadConfigSection(File, problems);
    Report.Uses("config", "port", std::to_string(config.Port));
    Report.Uses("config", "maxconn", std::to_string(config.MaxConn));
    // Put together by hand because Uses has no room for the extra fields: the index as stored and
    // the word for it.
    platform::LogLine visibility("value");
    visibility.word("section", "config")
        .word("key", "visibility")
        .number("used", config.VisibilityIndex)
        .word("choice", VisibilityWord(config.VisibilityIndex));
    // A negative index picks no visibility to run with. The line keeps that index under "used" and
    // names the default that applies under "runs-as".
    if (config.VisibilityIndex < 0) {
        visibility.word("runs-as", VisibilityWord(TConfigSettings::DefaultVisibility));
    }
    Report.Info(visibility);
    Report.UsesText("config", "workingdir", config.WorkingDir);
    Report.UsesText("config", "commandline", config.CommandLine);
    Report.Problems(problems);
    // These two look at the system as well as the file, so they can fail although the reader found
    // nothing wrong.
    CheckProgram(config.CommandLine, Report);
    CheckWorkingDirectory(config.WorkingDir, Report);
}

void CheckLogSection(const TSettingsFile& File, TCheckReport& Report) {
    std::vector<TSettingProblem> problems;
    const TLogSettings log = ReadLogSection(File, problems);
    Report.Uses("log", "level", LogLevelWord(log.Level));
    Report.Problems(problems);
}

int RunSettingsCheck(const std::string& Path, const std::vector<TSectionCheck>& Checks,
                     std::ostream& Out) {
    TCheckReport report(Out);
    const TSettingsFile file = TSettingsFile::Load(Path);
    // Any state but Read counts as a problem, yet the checks below still run. For a missing file
    // they show the defaults, and the exit status is 1 all the same.
    if (file.State() == TSettingsFileState::Read) {
        report.Info(file.StateLine());
    } else {
        report.Problem(file.StateLine());
    }
    for (const TSectionCheck& check : Checks) {
        check(file, report);
    }
    platform::LogLine summary("check");
    // Taken after the last check and used for both the summary and the return value, so the two
    // cannot disagree.
    const int status = report.ExitStatus();
    if (status == 0) {
        summary.word("result", "ok");
    } else if (status == 3) {
        summary.word("result", "port-in-use");
    } else {
        summary.word("result", "failed").number("problems", report.ProblemCount());
    }
    Out << summary.str() << '\n';
    Out.flush();
    return status;
}

}  // namespace nodes
