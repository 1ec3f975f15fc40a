#pragma once

// A private X session for window and tray tests: Xvfb on a free display, openbox, and a tray host
// (trayer) when asked for, each waited for until it answers, and all of them ended when the
// session goes, also when a test fails half-way. Programs under test are started in it with
// start(); the helpers query and drive it with the usual X tools, as a user would.
//
//   if (auto missing = xtest::XSession::missingTools({.tray = true}); !missing.empty())
//       GTEST_SKIP() << "X tools missing: " << missing;
//   xtest::XSession x({.tray = true});
//   xtest::Process app = x.start({"/path/to/program"});
//   auto window = x.waitForWindow({"--name", "^My Window$"});
//   x.minimize(*window);
//   EXPECT_TRUE(x.waitUntil([&] { return !x.isViewable(*window); }));
//
// Declare processes after the session, so that they end before it.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace xtest {

using namespace std::chrono_literals;
using WindowId = unsigned long;

// A child process, sent SIGTERM (then SIGKILL) and reaped when it is destroyed. Children also die
// with the test program, should it crash.
class Process {
public:
    Process() = default;
    explicit Process(pid_t pid) : pid_(pid) {}
    Process(Process&& other) noexcept : pid_(other.pid_) { other.pid_ = -1; }
    Process& operator=(Process&& other) noexcept;
    ~Process() { stop(); }

    pid_t pid() const { return pid_; }
    bool running();
    // Its exit status (as waitpid reports it) once it has ended by itself within the time.
    std::optional<int> waitForExit(std::chrono::milliseconds timeout);
    void stop(std::chrono::milliseconds grace = 3s);

private:
    pid_t pid_ = -1;
};

struct Geometry {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
};

class XSession {
public:
    struct Options {
        bool windowManager = true;
        bool tray = false;
        int width = 1024;
        int height = 768;
    };

    // The programs the session would need and cannot find, space-separated; empty if none.
    static std::string missingTools(const Options& options);

    explicit XSession(const Options& options);
    ~XSession();
    XSession(const XSession&) = delete;
    XSession& operator=(const XSession&) = delete;

    const std::string& display() const { return display_; }
    // Logs of the session's own programs and whatever else a test wants to keep.
    const std::string& directory() const { return directory_; }

    // Starts a program in the session: DISPLAY set, no session bus (so Qt uses the X tray), no
    // QT_QPA_PLATFORM; its output goes to a log in directory().
    Process start(const std::vector<std::string>& argv);

    void startTray();  // and waits until it owns the tray selection
    void stopTray();
    bool trayRunning() const;

    // Runs a short X tool in the session to its end and returns its standard output; nullopt if
    // it failed or did not end within the time.
    std::optional<std::string> run(const std::vector<std::string>& argv,
                                   std::chrono::milliseconds timeout = 10s);

    // Polls until the condition holds; false if it still does not after the timeout.
    static bool waitUntil(const std::function<bool()>& condition,
                          std::chrono::milliseconds timeout = 10s);

    // Windows that `xdotool search <arguments>` finds (e.g. {"--name", "^Title$"}).
    std::vector<WindowId> searchWindows(const std::vector<std::string>& arguments);
    std::optional<WindowId> waitForWindow(const std::vector<std::string>& arguments,
                                          std::chrono::milliseconds timeout = 10s);
    // Mapped and all its ancestors mapped.
    bool isViewable(WindowId window);
    // The atoms of _NET_WM_STATE, e.g. "_NET_WM_STATE_HIDDEN".
    std::vector<std::string> netWmState(WindowId window);
    // The window manager's client list: the windows a taskbar would show.
    std::vector<WindowId> clientList();
    std::optional<Geometry> geometry(WindowId window);
    // Viewable windows of this WM_CLASS class that are docked inside the tray host.
    std::vector<WindowId> trayIcons(const std::string& windowClass);

    // Real input through XTEST: moves the pointer to (x, y) inside the window and clicks.
    bool click(WindowId window, int x, int y, int button = 1, int count = 1);
    bool key(const std::string& keys);
    bool minimize(WindowId window);
    // For a failure message: what X says about the window (map state, window manager states,
    // hints) and the logs of the session's programs.
    std::string report(WindowId window);
    // PNG of a part of the screen.
    bool screenshot(const std::string& path, const Geometry& area);

private:
    void tearDown() noexcept;
    void startXvfb(const Options& options);
    void startWindowManager();
    bool selectionOwned(const std::string& selection) const;
    bool windowManagerTakesWindows(std::chrono::milliseconds timeout) const;
    std::vector<std::string> environment() const;

    std::string directory_;
    std::string display_;
    Process xvfb_;
    Process windowManager_;
    Process tray_;
    int logCounter_ = 0;
};

}  // namespace xtest
