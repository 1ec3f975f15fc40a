#include "nodes/BbsProcess.h"

#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <exception>
#include <new>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "nodes/CallerFacts.h"
#include "nodes/CommandLine.h"
#include "nodes/Terminating.h"
#include "platform/ChildEnvironment.h"
#include "platform/ChildProcess.h"
#include "platform/CommandWords.h"
#include "platform/Console.h"
#include "platform/EventLog.h"
#include "platform/TaskBudget.h"

namespace nodes {
namespace {

// How late the end of a BBS's main thread is seen while the process's watch
// does not look for it: the wait looks after each slice.
constexpr std::chrono::milliseconds WaitSlice{100};
// Once the watch looks for it, and the stop wakes the wait too, every end
// wakes the wait at once: the slice bounds nothing, and a long one keeps an
// idle caller's thread asleep.
constexpr std::chrono::milliseconds WatchedWaitSlice{60000};
// How long a console's xterm may take to report its window before the BBS
// runs without one; a stalled X server must not hold a handler or the shutdown.
constexpr std::chrono::milliseconds ConsoleWindowTimeout{2000};

std::atomic<int> KilledByTheStop{0};

const char* VisibilityName(std::uint16_t ShowCommand) {
    switch (ShowCommand) {
        case SW_SHOWNORMAL:
            return "Normal";
        case SW_MINIMIZE:
            return "Minimized";
        default:
            return "Hidden";
    }
}

// "SIGKILL" for 9; the number for a signal without a name.
std::string SignalName(int Signal) {
    const char* name = ::sigabbrev_np(Signal);
    return name != nullptr ? std::string("SIG") + name : std::to_string(Signal);
}

std::string ErrorText(int Error) {
    return std::generic_category().message(Error);
}

// Why a file that the look-up found cannot be run, in exec's words where it has some.
int WhyNotExecutable(const std::string& Path) {
    struct stat info {};
    if (::stat(Path.c_str(), &info) != 0) {
        return errno;
    }
    if (S_ISDIR(info.st_mode)) {
        return EISDIR;
    }
    if (!S_ISREG(info.st_mode) || ::access(Path.c_str(), X_OK) == 0) {
        return EACCES;
    }
    return errno;
}

std::string JoinedDirectories(const std::vector<std::string>& Directories) {
    std::string text;
    for (const std::string& directory : Directories) {
        if (!text.empty()) {
            text += ':';
        }
        text += directory;
    }
    return text;
}

// A start that failed: one line per caller, summarised when a storm of
// callers from one address meets the same fault.
class TStartFailure {
public:
    TStartFailure(int Node, const TBbsCaller& Caller) : FNode(Node), FCaller(Caller) {}

    platform::LogLine Line(const char* Reason) const {
        platform::LogLine line("bbs-fail");
        line.number("node", FNode);
        if (!FCaller.Address.empty()) {
            line.address("from", FCaller.Address, FCaller.Port);
        }
        line.word("reason", Reason);
        return line;
    }

    void Write(const char* Reason, const platform::LogLine& Line) const {
        platform::EventLog::instance().writeLimited(platform::Severity::Error,
                                                    std::string("bbs-fail reason=") + Reason,
                                                    FCaller.Address, Line);
    }

    void Write(const char* Reason) const { Write(Reason, Line(Reason)); }

    // True, and said, when the working directory cannot be used.
    bool UnusableWorkingDir(const std::string& WorkingDir) const {
        const int error = WorkingDir.empty() ? 0 : platform::workingDirectoryError(WorkingDir);
        if (error != 0) {
            Write("working-dir",
                  Line("working-dir").text("path", WorkingDir).text("error", ErrorText(error)));
        }
        return error != 0;
    }

private:
    int FNode;
    const TBbsCaller& FCaller;
};

// What a failed start says about the machine, whichever call it came from:
// the spawn, the pipe or pidfd around it, the terminal or /dev/null.
std::optional<TBbsShortage> ShortageOf(const std::error_code& Error) {
    if (Error.category() != std::system_category()) {
        return std::nullopt;
    }
    switch (Error.value()) {
        case EAGAIN:
        case ENOMEM:
            return TBbsShortage::Tasks;
        case EMFILE:
        case ENFILE:
            return TBbsShortage::Descriptors;
        default:
            return std::nullopt;
    }
}

// "Normal" and "Minimized" get a console window; where none can be shown the
// BBS runs as "Hidden", and failure says why. Room holds the console's xterm,
// and the thread that meets its window, under the task limits.
std::optional<platform::Console> OpenConsole(std::uint16_t ShowCommand, int Node,
                                             platform::ConsoleFailure& Failure,
                                             platform::TaskBudget::Ticket& Room) {
    if (ShowCommand == SW_HIDE) {
        return std::nullopt;
    }
    Room = platform::TaskBudget::forProcess()->reserve(1, 1);
    if (!Room.granted()) {
        Failure.reason = "tasks";
        return std::nullopt;
    }
    platform::ConsoleOptions options;
    options.title = "Node " + std::to_string(Node);
    options.iconic = ShowCommand == SW_MINIMIZE;
    options.windowTimeout = ConsoleWindowTimeout;
    return platform::Console::open(
        options, [] { return ApplicationTerminating.load(); }, &Failure);
}

void LogStart(int Node, pid_t Pid, const std::string& Program, std::uint16_t ShowCommand,
              bool ConsoleShown, const platform::ConsoleFailure& ConsoleFailure) {
    platform::LogLine line("bbs-start");
    line.number("node", Node).number("pid", Pid).text("program", Program);
    if (ShowCommand != SW_HIDE && !ConsoleShown) {
        line.word("visibility", "Hidden")
            .word("console", "hidden-fallback")
            .word("reason", ConsoleFailure.reason);
        if (!ConsoleFailure.error.empty()) {
            line.text("error", ConsoleFailure.error);
        }
    } else {
        line.word("visibility", VisibilityName(ShowCommand));
    }
    platform::logInfo(line);
}

// Without its copy the guardian cannot end this caller's stream if the
// server is killed while a process of the BBS that left its group holds the
// socket. Said once: under a burst that fills the channel it would repeat.
void LogStreamNotGuarded(int Node, int Error) {
    static std::atomic<bool> Said{false};
    if (!Said.exchange(true)) {
        platform::logError(platform::LogLine("guardian-copy-skipped")
                               .number("node", Node)
                               .text("error", ErrorText(Error))
                               .text("note", "said once; later skips are not logged"));
    }
}

void LogEnd(int Node, pid_t Pid, const platform::ChildProcess& Child,
            std::chrono::steady_clock::duration Ran) {
    platform::LogLine line("bbs-end");
    line.number("node", Node).number("pid", Pid);
    if (const auto& status = Child.exitStatus(); !status) {
        line.word("exit", "unknown");
    } else if (status->signalled) {
        line.word("signal", SignalName(status->value));
    } else {
        line.number("exit", status->value);
    }
    platform::logInfo(line.seconds("seconds", Ran));
}

}  // namespace

const char* ShortageReason(TBbsShortage Shortage) {
    switch (Shortage) {
        case TBbsShortage::Descriptors:
            return "descriptors";
        case TBbsShortage::Memory:
            return "memory";
        default:
            return "tasks";
    }
}

TBbsResult RunBbs(const TBbsRequest& Request) {
    const std::string& WorkingDir = Request.WorkingDir;
    const std::string& CommandLine = Request.CommandLine;
    const std::uint16_t ShowCommand = Request.ShowCommand;
    const int SocketHandle = Request.SocketHandle;
    const int Node = Request.Node;
    const TBbsCaller& Caller = Request.Caller;
    const TBbsWait& WaitForEnd = Request.WaitForEnd;
    const TBbsResult NotStarted{TBbsRun::NotStarted};
    if (ApplicationTerminating.load()) {
        return NotStarted;
    }
    const TStartFailure failure(Node, Caller);
    // exec and chdir would stop at the NUL, and run or enter what its front part names.
    for (const auto& [key, text] :
         {std::pair{"commandline", &CommandLine}, std::pair{"workingdir", &WorkingDir}}) {
        if (HoldsNulByte(*text)) {
            failure.Write("nul-byte", failure.Line("nul-byte").word("key", key));
            return NotStarted;
        }
    }
    std::string program;
    bool started = false;
    try {
        auto words = platform::splitCommandWords(CommandLine);
        if (!words) {
            failure.Write("bad-quotes", failure.Line("bad-quotes").text("command", CommandLine));
            return NotStarted;
        }
        if (words->empty()) {
            failure.Write("empty-command");
            return NotStarted;
        }
        platform::ProgramLookup lookup = platform::lookUpProgram(words->front());
        if (!lookup.path) {
            if (lookup.problem == platform::ProgramLookup::Problem::NotExecutable) {
                failure.Write("not-executable",
                              failure.Line("not-executable")
                                  .text("path", lookup.unusable)
                                  .text("error", ErrorText(WhyNotExecutable(lookup.unusable))));
            } else {
                platform::LogLine line = failure.Line("not-found");
                line.text("word", words->front());
                if (words->front().find('/') == std::string::npos) {
                    line.text("looked-in", JoinedDirectories(lookup.lookedIn));
                }
                failure.Write("not-found", line);
            }
            return NotStarted;
        }
        if (failure.UnusableWorkingDir(WorkingDir)) {
            return NotStarted;
        }
        program = *lookup.path;
        platform::SpawnRequest request;
        request.program = std::move(*lookup.path);
        request.arguments = std::move(*words);
        request.workingDirectory = WorkingDir;
        const std::vector<const char*> environment =
            platform::childEnvironment(IsCallerFactName, Request.Facts);
        if (SocketHandle >= 0) {
            request.inherited.push_back(SocketHandle);
        }
        // Declared before the child, so that on every way out the BBS ends
        // before its window, and the window before its room is given back.
        platform::ConsoleFailure consoleFailure;
        platform::TaskBudget::Ticket consoleRoom;
        std::optional<platform::Console> console =
            OpenConsole(ShowCommand, Node, consoleFailure, consoleRoom);
        if (ApplicationTerminating.load()) {
            return NotStarted;
        }
        if (console) {
            request.terminal = console->terminal();
        }
        platform::ChildProcess child = platform::ChildProcess::spawn(request, &environment);
        const auto startTime = std::chrono::steady_clock::now();
        const pid_t pid = child.pid();
        if (console) {
            // Only xterm and the BBS hold the terminal now: closing the window
            // hangs up the BBS, and what it writes there never passes through us.
            console->releaseTerminal();
        }
        LogStart(Node, pid, program, ShowCommand, console.has_value(), consoleFailure);
        // From here on it is the caller's visit; before, a failed allocation
        // ends the child unseen and the caller hears BUSY.
        started = true;
        if (const int error = child.guardStream(SocketHandle); error != 0) {
            LogStreamNotGuarded(Node, error);
        }
        // The pidfd wakes the wait as soon as the child exits, and the stop's
        // wake as soon as the application begins terminating.
        bool ended = false;
        std::chrono::milliseconds slice = WaitSlice;
        const auto waitSlice = [&] {
            return WaitForEnd ? WaitForEnd(child, slice)
                              : child.waitForEnd(slice, ApplicationTerminating.WakeHandle());
        };
        while (!(ended = waitSlice()) && !ApplicationTerminating.load()) {
            // A visit that lasts hands the look for its main thread's end to
            // the watch (short ones never need it), and then sleeps until an
            // end wakes it.
            if (slice == WaitSlice && ApplicationTerminating.WakeHandle() >= 0 &&
                child.watchMainThread()) {
                slice = WatchedWaitSlice;
            }
        }
        child.terminate();
        if (!ended) {
            KilledByTheStop.fetch_add(1);
        }
        LogEnd(Node, pid, child, std::chrono::steady_clock::now() - startTime);
        if (console) {
            console->close();
        }
        return {TBbsRun::Ended};
    } catch (const std::system_error& error) {
        // The machine had no room for the BBS: the caller is busy rather
        // than let go.
        if (const std::optional<TBbsShortage> shortage = ShortageOf(error.code())) {
            if (*shortage == TBbsShortage::Tasks) {
                platform::TaskBudget::forProcess()->noteShortage();
            }
            platform::LogLine line = failure.Line("shortage");
            if (!program.empty()) {
                line.text("path", program);
            }
            failure.Write("shortage", line.text("error", error.code().message()));
            return {TBbsRun::Shortage, *shortage};
        }
        // The spawn itself failed. A working directory that vanished since
        // its check says so; otherwise it is the exec's own error.
        if (failure.UnusableWorkingDir(WorkingDir)) {
            return NotStarted;
        }
        platform::LogLine line = failure.Line("exec");
        if (!program.empty()) {
            line.text("path", program);
        }
        failure.Write("exec", line.text("error", error.code().message()));
        return NotStarted;
    } catch (const std::bad_alloc&) {
        // No memory for this caller (an address-space limit, say): a
        // shortage like any other, never the end of the server. A BBS that
        // ran has been ended and reaped by now.
        if (started) {
            return {TBbsRun::Ended};
        }
        failure.Write("shortage", failure.Line("shortage").word("error", "out-of-memory"));
        return {TBbsRun::Shortage, TBbsShortage::Memory};
    } catch (const std::exception& error) {
        failure.Write("exec", failure.Line("exec").text("error", error.what()));
        return NotStarted;
    }
}

int BbsProcessesKilledByTheStop() {
    return KilledByTheStop.load();
}

}  // namespace nodes
