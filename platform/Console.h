#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "platform/ChildProcess.h"
#include "platform/UniqueFd.h"

namespace platform {

struct ConsoleOptions {
    std::string title;  // window title and icon name
    bool iconic = false;
    // How long xterm may take to report its window; it is ended without it.
    std::chrono::milliseconds windowTimeout{2000};
};

// Why Console::open gave no console, in the log's words: no-display,
// no-xterm, window-timeout (no window reported in time, or the X server
// stalled), xterm-ended (it ended before it showed a window), abandoned, or
// error (a system call failed; error says which and why).
struct ConsoleFailure {
    std::string reason;
    std::string error;
};

// A console window for one child process: a pseudo-terminal shown in an xterm
// that alone holds the master. The child opens terminal() as its standard
// streams and controlling terminal; once the child has it, releaseTerminal()
// lets go of ours, so that closing the window hangs up the child, and the
// server never reads or buffers what the child writes there.
class Console {
public:
    // Shows a console on the display named by DISPLAY, with the xterm found on
    // PATH. Nothing when none can be shown: no display, no xterm, or no window
    // reported within the time (that xterm is ended), or when abandon(), asked
    // every 100 ms while waiting, says to give up; failure, when given, then
    // says why. Never throws.
    static std::optional<Console> open(const ConsoleOptions& options,
                                       const std::function<bool()>& abandon,
                                       ConsoleFailure* failure = nullptr);

    Console(Console&&) noexcept = default;
    Console& operator=(Console&&) noexcept = default;
    Console(const Console&) = delete;
    Console& operator=(const Console&) = delete;
    ~Console() = default;  // the viewer is killed and reaped with it

    const std::string& terminal() const noexcept { return terminal_; }
    unsigned long window() const noexcept { return window_; }
    pid_t viewer() const noexcept { return viewer_.pid(); }

    void releaseTerminal() noexcept { slave_.reset(); }
    // Ends the window: xterm is killed and reaped. Idempotent.
    void close() noexcept;

private:
    Console(std::string terminal, UniqueFd slave, ChildProcess viewer, unsigned long window)
        : terminal_(std::move(terminal)),
          slave_(std::move(slave)),
          viewer_(std::move(viewer)),
          window_(window) {}

    std::string terminal_;
    UniqueFd slave_;
    ChildProcess viewer_;
    unsigned long window_ = 0;
};

}  // namespace platform
