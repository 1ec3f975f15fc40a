#include "nodes/BbsProcess.h"

#include <chrono>
#include <exception>

#include "nodes/Terminating.h"
#include "platform/ChildProcess.h"
#include "platform/CommandWords.h"

namespace nodes {
namespace {

constexpr std::chrono::milliseconds WaitSlice{100};

}  // namespace

void RunBbs(const std::string& WorkingDir, const std::string& CommandLine,
            std::uint16_t ShowCommand, int SocketHandle, int Node) {
    // Every choice runs without a console for now: the child gets /dev/null.
    static_cast<void>(ShowCommand);
    static_cast<void>(Node);
    if (ApplicationTerminating.load()) {
        return;
    }
    try {
        auto words = platform::splitCommandWords(CommandLine);
        if (!words || words->empty()) {
            return;
        }
        auto program = platform::findProgram(words->front());
        if (!program) {
            return;
        }
        platform::SpawnRequest request;
        request.program = std::move(*program);
        request.arguments = std::move(*words);
        request.workingDirectory = WorkingDir;
        if (SocketHandle >= 0) {
            request.inherited.push_back(SocketHandle);
        }
        platform::ChildProcess child = platform::ChildProcess::spawn(request);
        // The pidfd wakes the wait as soon as the child exits; the slice only
        // bounds how late a shutdown is noticed.
        while (!child.waitForEnd(WaitSlice) && !ApplicationTerminating.load()) {
        }
        child.terminate();
    } catch (const std::exception&) {
        // A BBS that cannot be started is not reported: the caller is simply let go.
    }
}

}  // namespace nodes
