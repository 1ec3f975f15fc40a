#include "nodes/BbsProcess.h"

#include <chrono>
#include <exception>
#include <optional>

#include "nodes/CommandLine.h"
#include "nodes/Terminating.h"
#include "platform/ChildProcess.h"
#include "platform/CommandWords.h"
#include "platform/Console.h"

namespace nodes {
namespace {

constexpr std::chrono::milliseconds WaitSlice{100};
// How long a console's xterm may take to report its window before the BBS
// runs without one; a stalled X server must not hold a handler or the shutdown.
constexpr std::chrono::milliseconds ConsoleWindowTimeout{2000};

// "Normal" and "Minimized" get a console window; where none can be shown the
// BBS runs as "Hidden", silently.
std::optional<platform::Console> OpenConsole(std::uint16_t ShowCommand, int Node) {
    if (ShowCommand == SW_HIDE) {
        return std::nullopt;
    }
    platform::ConsoleOptions options;
    options.title = "Node " + std::to_string(Node);
    options.iconic = ShowCommand == SW_MINIMIZE;
    options.windowTimeout = ConsoleWindowTimeout;
    return platform::Console::open(options, [] { return ApplicationTerminating.load(); });
}

}  // namespace

TBbsRun RunBbs(const std::string& WorkingDir, const std::string& CommandLine,
               std::uint16_t ShowCommand, int SocketHandle, int Node) {
    return RunBbs(WorkingDir, CommandLine, ShowCommand, SocketHandle, Node,
                  [](platform::ChildProcess& Child, std::chrono::milliseconds Slice) {
                      return Child.waitForEnd(Slice);
                  });
}

TBbsRun RunBbs(const std::string& WorkingDir, const std::string& CommandLine,
               std::uint16_t ShowCommand, int SocketHandle, int Node, const TBbsWait& WaitForEnd) {
    if (ApplicationTerminating.load()) {
        return TBbsRun::NotStarted;
    }
    try {
        auto words = platform::splitCommandWords(CommandLine);
        if (!words || words->empty()) {
            return TBbsRun::NotStarted;
        }
        auto program = platform::findProgram(words->front());
        if (!program) {
            return TBbsRun::NotStarted;
        }
        platform::SpawnRequest request;
        request.program = std::move(*program);
        request.arguments = std::move(*words);
        request.workingDirectory = WorkingDir;
        if (SocketHandle >= 0) {
            request.inherited.push_back(SocketHandle);
        }
        // Declared before the child, so that on every way out the BBS ends
        // before its window.
        std::optional<platform::Console> console = OpenConsole(ShowCommand, Node);
        if (ApplicationTerminating.load()) {
            return TBbsRun::NotStarted;
        }
        if (console) {
            request.terminal = console->terminal();
        }
        platform::ChildProcess child = platform::ChildProcess::spawn(request);
        if (console) {
            // Only xterm and the BBS hold the terminal now: closing the window
            // hangs up the BBS, and what it writes there never passes through us.
            console->releaseTerminal();
        }
        // The pidfd wakes the wait as soon as the child exits; the slice only
        // bounds how late a shutdown is noticed.
        while (!WaitForEnd(child, WaitSlice) && !ApplicationTerminating.load()) {
        }
        child.terminate();
        if (console) {
            console->close();
        }
        return TBbsRun::Ended;
    } catch (const std::exception&) {
        // A BBS that cannot be started is not reported: the caller is simply let go.
        return TBbsRun::NotStarted;
    }
}

}  // namespace nodes
