#include "nodes/BbsProcess.h"

#include <cerrno>
#include <chrono>
#include <exception>
#include <optional>
#include <system_error>

#include "nodes/CommandLine.h"
#include "nodes/Terminating.h"
#include "platform/ChildProcess.h"
#include "platform/CommandWords.h"
#include "platform/Console.h"
#include "platform/TaskBudget.h"

namespace nodes {
namespace {

constexpr std::chrono::milliseconds WaitSlice{100};
// How long a console's xterm may take to report its window before the BBS
// runs without one; a stalled X server must not hold a handler or the shutdown.
constexpr std::chrono::milliseconds ConsoleWindowTimeout{2000};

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
// BBS runs as "Hidden", silently. Room holds the console's xterm, and the
// thread that meets its window, under the task limits.
std::optional<platform::Console> OpenConsole(std::uint16_t ShowCommand, int Node,
                                             platform::TaskBudget::Ticket& Room) {
    if (ShowCommand == SW_HIDE) {
        return std::nullopt;
    }
    Room = platform::TaskBudget::forProcess()->reserve(1, 1);
    if (!Room.granted()) {
        return std::nullopt;
    }
    platform::ConsoleOptions options;
    options.title = "Node " + std::to_string(Node);
    options.iconic = ShowCommand == SW_MINIMIZE;
    options.windowTimeout = ConsoleWindowTimeout;
    return platform::Console::open(options, [] { return ApplicationTerminating.load(); });
}

}  // namespace

const char* ShortageReason(TBbsShortage Shortage) {
    return Shortage == TBbsShortage::Descriptors ? "descriptors" : "tasks";
}

TBbsRun RunBbs(const std::string& WorkingDir, const std::string& CommandLine,
               std::uint16_t ShowCommand, int SocketHandle, int Node, TBbsShortage* Shortage) {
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
        // before its window, and the window before its room is given back.
        platform::TaskBudget::Ticket consoleRoom;
        std::optional<platform::Console> console = OpenConsole(ShowCommand, Node, consoleRoom);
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
        while (!child.waitForEnd(WaitSlice) && !ApplicationTerminating.load()) {
        }
        child.terminate();
        if (console) {
            console->close();
        }
        return TBbsRun::Ended;
    } catch (const std::system_error& error) {
        const std::optional<TBbsShortage> shortage = ShortageOf(error.code());
        if (!shortage) {
            return TBbsRun::NotStarted;
        }
        if (*shortage == TBbsShortage::Tasks) {
            platform::TaskBudget::forProcess()->noteShortage();
        }
        if (Shortage != nullptr) {
            *Shortage = *shortage;
        }
        return TBbsRun::Shortage;
    } catch (const std::exception&) {
        // A BBS that cannot be started is not reported: the caller is simply let go.
        return TBbsRun::NotStarted;
    }
}

}  // namespace nodes
