#include "platform/Console.h"

#include <X11/Xauth.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/CommandWords.h"
#include "platform/Deadline.h"
#include "platform/SystemError.h"

namespace platform {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::chrono::milliseconds Slice{100};

std::string displayName() {
    const char* display = std::getenv("DISPLAY");
    return display != nullptr ? display : "";
}

std::optional<std::string> findXterm() {
    const char* path = std::getenv("PATH");
    if (path == nullptr || *path == '\0') {
        return std::nullopt;
    }
    // PATH only: an xterm beside the server is not meant.
    return findProgram("xterm", {}, path, "/");
}

struct Pty {
    UniqueFd master;
    UniqueFd slave;
    std::string slavePath;
};

Pty openPty() {
    Pty pty;
    pty.master.reset(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!pty.master.valid()) {
        throwSystemError("posix_openpt");
    }
    if (::grantpt(pty.master.get()) != 0) {
        throwSystemError("grantpt");
    }
    if (::unlockpt(pty.master.get()) != 0) {
        throwSystemError("unlockpt");
    }
    char name[128];
    if (const int rc = ::ptsname_r(pty.master.get(), name, sizeof name); rc != 0) {
        throwSystemError("ptsname_r", rc);
    }
    pty.slavePath = name;
    pty.slave.reset(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!pty.slave.valid()) {
        throwSystemError("open");
    }
    return pty;
}

// xterm names its window on the terminal as one hex line. Read with echo off,
// it never shows in the window, and it is read before the child starts, so
// the child never sees it. Nothing when xterm gave up or the time ran out;
// reason then says which.
std::optional<unsigned long> readWindowLine(int slave, Clock::time_point deadline,
                                            const std::function<bool()>& abandon,
                                            std::string& reason) {
    std::string line;
    reason = "xterm-ended";
    for (;;) {
        if (abandon()) {
            reason = "abandoned";
            return std::nullopt;
        }
        if (Clock::now() >= deadline) {
            reason = "window-timeout";
            return std::nullopt;
        }
        pollfd ready{slave, POLLIN, 0};
        const int count =
            retryOnEintr([&] { return ::poll(&ready, 1, pollTimeoutUntil(deadline, Slice)); });
        if (count < 0) {
            return std::nullopt;
        }
        if (count == 0) {
            continue;
        }
        if ((ready.revents & POLLIN) == 0) {
            return std::nullopt;  // hung up: xterm has ended
        }
        char buffer[64];
        const ssize_t got = retryOnEintr([&] { return ::read(slave, buffer, sizeof buffer); });
        if (got <= 0) {
            return std::nullopt;
        }
        line.append(buffer, static_cast<std::size_t>(got));
        if (const auto end = line.find('\n'); end != std::string::npos) {
            line.resize(end);
            char* rest = nullptr;
            const unsigned long window = std::strtoul(line.c_str(), &rest, 16);
            if (line.empty() || *rest != '\0' || window == 0) {
                return std::nullopt;
            }
            return window;
        }
        if (line.size() > 32) {
            return std::nullopt;
        }
    }
}

enum class XStep { Done, Unreachable, Stalled };

// A connection to a display on this machine, by its socket; displays
// elsewhere are left alone (their name lookup could block without bound).
UniqueFd connectLocalDisplay(int number) {
    const std::string path = "/tmp/.X11-unix/X" + std::to_string(number);
    for (const bool abstract : {true, false}) {
        UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        if (!fd.valid()) {
            return fd;
        }
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // The abstract name starts with a zero byte.
        std::memcpy(address.sun_path + (abstract ? 1 : 0), path.c_str(), path.size());
        const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() +
                                                   (abstract ? 1 : 0));
        if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), length) == 0) {
            return fd;
        }
    }
    return UniqueFd();
}

// xterm on a handed-over terminal has no child to hang up, so it ignores the
// window manager's close. Without WM_DELETE_WINDOW among the window's
// protocols the window manager closes it by ending xterm's X connection,
// which ends xterm and so hangs up the console's child. The X work runs on a
// thread of its own, so that a stalled X server is left behind at the
// deadline: shutting down our copy of the socket wakes that thread.
XStep letWindowManagerClose(unsigned long window, Clock::time_point deadline,
                            const std::function<bool()>& abandon) {
    char* host = nullptr;
    int number = 0;
    if (xcb_parse_display(displayName().c_str(), &host, &number, nullptr) == 0) {
        return XStep::Unreachable;
    }
    const bool local = host == nullptr || *host == '\0' || std::strcmp(host, "unix") == 0;
    std::free(host);
    if (!local) {
        return XStep::Unreachable;
    }
    UniqueFd socket = connectLocalDisplay(number);
    if (!socket.valid()) {
        return XStep::Unreachable;
    }
    UniqueFd forXcb(::fcntl(socket.get(), F_DUPFD_CLOEXEC, 3));
    if (!forXcb.valid()) {
        return XStep::Unreachable;
    }

    char hostname[256] = {};
    ::gethostname(hostname, sizeof hostname - 1);
    const std::string display = std::to_string(number);
    char cookieName[] = "MIT-MAGIC-COOKIE-1";
    char* names[] = {cookieName};
    const int nameLengths[] = {static_cast<int>(std::strlen(cookieName))};
    std::unique_ptr<Xauth, decltype(&XauDisposeAuth)> auth(
        XauGetBestAuthByAddr(FamilyLocal, static_cast<unsigned short>(std::strlen(hostname)),
                             hostname, static_cast<unsigned short>(display.size()), display.c_str(),
                             1, names, nameLengths),
        &XauDisposeAuth);
    xcb_auth_info_t authInfo{};
    if (auth) {
        authInfo = {auth->name_length, auth->name, auth->data_length, auth->data};
    }

    std::mutex lock;
    std::condition_variable finished;
    bool done = false;
    bool changed = false;
    std::thread worker([&] {
        // xcb owns its copy from here, also when the connection fails.
        xcb_connection_t* connection =
            xcb_connect_to_fd(forXcb.release(), auth ? &authInfo : nullptr);
        bool result = false;
        if (xcb_connection_has_error(connection) == 0) {
            const char name[] = "WM_PROTOCOLS";
            std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)> atom(
                xcb_intern_atom_reply(
                    connection, xcb_intern_atom(connection, 1, sizeof name - 1, name), nullptr),
                &std::free);
            if (atom && atom->atom != XCB_NONE) {
                const auto cookie = xcb_delete_property_checked(
                    connection, static_cast<xcb_window_t>(window), atom->atom);
                xcb_generic_error_t* error = xcb_request_check(connection, cookie);
                result = error == nullptr;
                std::free(error);
            }
        }
        xcb_disconnect(connection);
        const std::lock_guard<std::mutex> guard(lock);
        done = true;
        changed = result;
        finished.notify_one();
    });
    bool stalled = false;
    {
        std::unique_lock<std::mutex> guard(lock);
        while (!done && !stalled) {
            if (Clock::now() >= deadline || abandon()) {
                stalled = true;
            } else {
                finished.wait_for(guard, Slice, [&] { return done; });
            }
        }
    }
    if (stalled) {
        ::shutdown(socket.get(), SHUT_RDWR);
    }
    worker.join();
    if (stalled) {
        return XStep::Stalled;
    }
    return changed ? XStep::Done : XStep::Unreachable;
}

}  // namespace

std::optional<Console> Console::open(const ConsoleOptions& options,
                                     const std::function<bool()>& abandon,
                                     ConsoleFailure* failure) {
    const auto fail = [failure](std::string reason, std::string error = {}) {
        if (failure != nullptr) {
            *failure = {std::move(reason), std::move(error)};
        }
        return std::nullopt;
    };
    try {
        if (displayName().empty()) {
            return fail("no-display");
        }
        std::optional<std::string> xterm = findXterm();
        if (!xterm) {
            return fail("no-xterm");
        }
        const auto deadline = Clock::now() + options.windowTimeout;
        Pty pty = openPty();

        termios modes{};
        if (::tcgetattr(pty.slave.get(), &modes) != 0) {
            throwSystemError("tcgetattr");
        }
        termios quiet = modes;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL);
        if (::tcsetattr(pty.slave.get(), TCSANOW, &quiet) != 0) {
            throwSystemError("tcsetattr");
        }

        const std::string suffix = pty.slavePath.substr(pty.slavePath.rfind('/') + 1);
        SpawnRequest request;
        request.program = std::move(*xterm);
        request.arguments = {"xterm", "-T", options.title, "-n", options.title};
        if (options.iconic) {
            request.arguments.push_back("-iconic");
        }
        // xterm waits on the master with select(), which cannot take a number
        // above 1023; with many callers online ours is, so xterm gets it as 3.
        constexpr int XtermMaster = 3;
        request.arguments.push_back("-S" + suffix + "/" + std::to_string(XtermMaster));
        request.remapped.emplace_back(pty.master.get(), XtermMaster);
        ChildProcess viewer = ChildProcess::spawn(request);
        // From now on only xterm holds the master: when it ends, the terminal
        // hangs up, which also ends the wait below at once.
        pty.master.reset();

        std::string reason;
        const std::optional<unsigned long> window =
            readWindowLine(pty.slave.get(), deadline, abandon, reason);
        if (!window) {
            return fail(reason);  // the viewer is killed and reaped here
        }
        if (::tcsetattr(pty.slave.get(), TCSANOW, &modes) != 0) {
            throwSystemError("tcsetattr");
        }
        // At least a slice for it: a server that has just answered xterm is
        // not stalled because the window came late.
        const auto xDeadline = std::max(deadline, Clock::now() + Slice);
        if (letWindowManagerClose(*window, xDeadline, abandon) == XStep::Stalled) {
            return fail(abandon() ? "abandoned" : "window-timeout");
        }
        return Console(std::move(pty.slavePath), std::move(pty.slave), std::move(viewer), *window);
    } catch (const std::exception& error) {
        return fail("error", error.what());
    }
}

void Console::close() noexcept {
    viewer_.terminate();
    slave_.reset();
}

}  // namespace platform
