/*
 * Runs a private X session out of child processes and inspects its windows, mostly by running
 * command line tools and reading their text. Xvfb starts first, because its display number goes
 * into the environment of the later children; the window manager and the tray follow, and
 * tearDown() ends them in reverse. Queries go through run(), which yields nothing when a tool
 * fails, while the checks on the window manager and the tray selection open short xcb connections
 * of their own. X clients act asynchronously, so state is awaited by polling with waitUntil().
 * Logs are kept in a temporary directory that goes with the session.
 */
#include "tests/x11/XSession.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "platform/Deadline.h"
#include "platform/Pipe.h"
#include "platform/SystemError.h"
#include "platform/UniqueFd.h"

// POSIX leaves this declaration to the program; environment() walks the array.
extern char** environ;

namespace xtest {
namespace {

using Clock = std::chrono::steady_clock;
using platform::UniqueFd;

// Resolves a name as a shell would, since execve() does not search PATH. A name with a slash is
// checked as it stands. An empty PATH entry means the current directory: "/opt/x::/bin" tries
// /opt/x, then ".", then /bin.
std::optional<std::string> findProgram(const std::string& name) {
    if (name.find('/') != std::string::npos) {
        return ::access(name.c_str(), X_OK) == 0 ? std::optional(name) : std::nullopt;
    }
    const char* path = std::getenv("PATH");
    std::stringstream directories(path != nullptr ? path : "/usr/bin:/bin");
    std::string directory;
    while (std::getline(directories, directory, ':')) {
        const std::string candidate = (directory.empty() ? "." : directory) + "/" + name;
        if (::access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
    }
    return std::nullopt;
}

// Close-on-exec keeps the descriptor out of children that are not given it on purpose. The mode
// counts only when flags has O_CREAT.
UniqueFd openFile(const std::string& path, int flags) {
    UniqueFd fd(::open(path.c_str(), flags | O_CLOEXEC, 0644));
    if (!fd.valid()) {
        platform::throwSystemError("open");
    }
    return fd;
}

// fork and exec rather than posix_spawn, for the parent-death signal: a test program that
// crashes must not leave an X server behind. Only async-signal-safe calls in the child.
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
            int output, int keepFd = -1) {
    // Whatever allocates or throws is done before the fork, so that the child has only system
    // calls left to make.
    const std::optional<std::string> program = findProgram(argv.at(0));
    if (!program) {
        throw std::runtime_error("program not found: " + argv.at(0));
    }
    // These point into the caller's strings, which outlive the call. The cast is there for the
    // signature of execve(), which does not change the text.
    std::vector<char*> args;
    for (const std::string& arg : argv) {
        args.push_back(const_cast<char*>(arg.c_str()));
    }
    args.push_back(nullptr);
    std::vector<char*> env;
    for (const std::string& entry : environment) {
        env.push_back(const_cast<char*>(entry.c_str()));
    }
    env.push_back(nullptr);
    const UniqueFd input = openFile("/dev/null", O_RDONLY);
    // Taken before the fork, for the child to compare with.
    const pid_t parent = ::getpid();

    const pid_t pid = ::fork();
    if (pid == -1) {
        platform::throwSystemError("fork");
    }
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // If the parent died before prctl() took effect, the death signal will never come. The
        // child then has another parent and must end itself.
        if (::getppid() != parent) {
            ::_exit(127);
        }
        // Ignored signals stay ignored across exec. Reset here, so that SIGTERM from stop() works
        // whatever the test program had set.
        struct sigaction defaults {};
        defaults.sa_handler = SIG_DFL;
        for (int signal : {SIGPIPE, SIGTERM, SIGINT, SIGHUP}) {
            ::sigaction(signal, &defaults, nullptr);
        }
        // The signal mask is inherited across exec as well, and a blocked SIGTERM would make
        // stop() wait out its grace.
        sigset_t none;
        ::sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        // dup2() leaves close-on-exec off on the copies, so 0, 1 and 2 survive the exec while the
        // originals close.
        if (::dup2(input.get(), 0) == -1 || ::dup2(output, 1) == -1 || ::dup2(output, 2) == -1) {
            ::_exit(127);
        }
        // Cleared in the child only; the parent's descriptor keeps its flag, so later children do
        // not inherit it.
        if (keepFd >= 0 && ::fcntl(keepFd, F_SETFD, 0) == -1) {
            ::_exit(127);
        }
        ::execve(program->c_str(), args.data(), env.data());
        ::_exit(127);
    }
    // The caller has to reap the child, usually by wrapping the id in a Process. A failed exec is
    // not seen here: the child exits with 127.
    return pid;
}

// Reads what the descriptor delivers until it ends or the time is up.
std::optional<std::string> readAll(int fd, Clock::time_point deadline) {
    // The end comes only when every write end is closed, so a caller must first close its own
    // copy. On a timeout the text read so far is dropped.
    std::string text;
    char buffer[4096];
    for (;;) {
        const int left = platform::pollTimeoutUntil(deadline);
        if (left == 0) {
            return std::nullopt;
        }
        pollfd wanted{fd, POLLIN, 0};
        const int ready = platform::retryOnEintr([&] { return ::poll(&wanted, 1, left); });
        if (ready == -1) {
            platform::throwSystemError("poll");
        }
        // No verdict here; the next round computes the time left and decides.
        if (ready == 0) {
            continue;
        }
        const ssize_t got =
            platform::retryOnEintr([&] { return ::read(fd, buffer, sizeof buffer); });
        if (got == -1) {
            platform::throwSystemError("read");
        }
        if (got == 0) {
            return text;
        }
        text.append(buffer, static_cast<size_t>(got));
    }
}

// Picks the ids out of xprop text in order: "window id # 0x1400003, 0x1600007" gives two entries,
// the first being 20971523.
std::vector<WindowId> hexIds(const std::string& text) {
    std::vector<WindowId> ids;
    static const std::regex hex("0x[0-9a-fA-F]+");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), hex);
         it != std::sregex_iterator(); ++it) {
        ids.push_back(std::stoul(it->str(), nullptr, 16));
    }
    return ids;
}

std::string hexId(WindowId window) {
    std::ostringstream text;
    text << "0x" << std::hex << window;
    return text.str();
}

}  // namespace

// --- Process ----------------------------------------------------------------------------------

Process& Process::operator=(Process&& other) noexcept {
    // Ends the process held so far before taking over the other. Setting the source to -1 leaves
    // one owner, so a process is not stopped twice; the self check keeps an object from stopping
    // its own.
    if (this != &other) {
        stop();
        pid_ = other.pid_;
        other.pid_ = -1;
    }
    return *this;
}

// This reaps a process that has ended, so its exit status is no longer available from a later
// waitForExit().
bool Process::running() {
    return pid_ > 0 && !waitForExit(0ms);
}

// Returns the raw wait status, to be read with WIFEXITED and its kin. Empty means no process, time
// up or a failed waitpid().
std::optional<int> Process::waitForExit(std::chrono::milliseconds timeout) {
    // Also keeps -1 away from waitpid(), where it would mean any child.
    if (pid_ <= 0) {
        return std::nullopt;
    }
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        int status = 0;
        const pid_t done =
            platform::retryOnEintr([&] { return ::waitpid(pid_, &status, WNOHANG); });
        if (done == pid_) {
            // Once reaped, the number may be given to another process, so it must not be signalled
            // again.
            pid_ = -1;
            return status;
        }
        // Tested after waitpid(), so a zero timeout still looks once.
        if (done == -1 || Clock::now() >= deadline) {
            return std::nullopt;
        }
        std::this_thread::sleep_for(10ms);
    }
}

// Asks with SIGTERM, allows the grace period, then kills. The last wait has no timeout, since
// SIGKILL cannot be caught; it keeps a zombie from staying behind.
void Process::stop(std::chrono::milliseconds grace) {
    // kill() with -1 would signal every process the user may reach.
    if (pid_ <= 0) {
        return;
    }
    ::kill(pid_, SIGTERM);
    if (waitForExit(grace)) {
        return;
    }
    ::kill(pid_, SIGKILL);
    platform::retryOnEintr([&] { return ::waitpid(pid_, nullptr, 0); });
    pid_ = -1;
}

// --- Session ----------------------------------------------------------------------------------

std::string XSession::missingTools(const Options& options) {
    // These are needed by any session; the window manager and the tray count only when asked for.
    std::vector<std::string> tools = {"Xvfb", "xdotool", "xwininfo", "xprop", "import", "compare"};
    if (options.windowManager) {
        tools.push_back("openbox");
    }
    if (options.tray) {
        tools.push_back("trayer");
    }
    std::string missing;
    for (const std::string& tool : tools) {
        if (!findProgram(tool)) {
            missing += (missing.empty() ? "" : " ") + tool;
        }
    }
    return missing;
}

XSession::XSession(const Options& options) {
    // mkdtemp() replaces the six X in place, so it needs a writable string, which then holds the
    // real path.
    std::string pattern = (std::filesystem::temp_directory_path() / "xsession-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        platform::throwSystemError("mkdtemp");
    }
    directory_ = pattern;
    try {
        startXvfb(options);
        if (options.windowManager) {
            startWindowManager();
        }
        if (options.tray) {
            startTray();
        }
    } catch (...) {
        // The destructor does not run for an object whose constructor threw, so the directory
        // would be left behind without this.
        tearDown();
        throw;
    }
}

XSession::~XSession() {
    tearDown();
}

// Clients end before the server they are connected to, and the directory last, as they log into
// it. Works after a partial start too, since stop() does nothing without a process. The error code
// form of remove_all() reports failure without throwing.
void XSession::tearDown() noexcept {
    tray_.stop();
    windowManager_.stop();
    xvfb_.stop();
    std::error_code ignored;
    std::filesystem::remove_all(directory_, ignored);
}

void XSession::startXvfb(const Options& options) {
    auto [readEnd, writeEnd] = platform::openPipe();
    const UniqueFd log = openFile(directory_ + "/Xvfb.log", O_WRONLY | O_CREAT | O_TRUNC);
    // Width, height and depth: 1024 by 768 gives "1024x768x24".
    const std::string screen =
        std::to_string(options.width) + "x" + std::to_string(options.height) + "x24";
    // -displayfd: Xvfb takes a free display itself and names it once it accepts clients.
    xvfb_ = Process(spawn({"Xvfb", "-displayfd", std::to_string(writeEnd.get()), "-screen", "0",
                           screen, "-nolisten", "tcp", "-noreset"},
                          environment(), log.get(), writeEnd.get()));
    // With this copy left open, readAll() would see no end of file, neither after Xvfb has closed
    // its own nor after it has died.
    writeEnd.reset();
    std::optional<std::string> number = readAll(readEnd.get(), Clock::now() + 20s);
    // The number arrives with a line end: "99\n" becomes "99", and the display ":99".
    while (number && !number->empty() && std::isspace(static_cast<unsigned char>(number->back()))) {
        number->pop_back();
    }
    // Nothing at all means time ran out; an empty text means the pipe closed before a display was
    // named.
    if (!number || number->empty()) {
        throw std::runtime_error("Xvfb did not start; see " + directory_ + "/Xvfb.log");
    }
    // From here on environment() passes the display to children.
    display_ = ":" + *number;
}

void XSession::startWindowManager() {
    const UniqueFd log = openFile(directory_ + "/openbox.log", O_WRONLY | O_CREAT | O_TRUNC);
    windowManager_ = Process(spawn({"openbox", "--sm-disable"}, environment(), log.get()));
    // Ready once it has announced itself on the root window.
    const bool ready = waitUntil(
        [&] {
            // xprop succeeds even when the property is missing, so the text has to be checked for
            // an actual window id.
            const auto check = run({"xprop", "-root", "_NET_SUPPORTING_WM_CHECK"});
            return check && check->find("window id #") != std::string::npos;
        },
        20s);
    if (!ready) {
        throw std::runtime_error("openbox did not start");
    }
    // Announced is not yet at work: a window mapped while openbox still starts up can stay
    // unmapped for good. So a probe window must have been taken in first.
    if (!windowManagerTakesWindows(20s)) {
        throw std::runtime_error("openbox does not take windows; see " + directory_ +
                                 "/openbox.log");
    }
}

// Maps a 1x1 probe window and waits for WM_STATE to appear on it, the property a window manager
// sets on windows it manages.
bool XSession::windowManagerTakesWindows(std::chrono::milliseconds timeout) const {
    std::unique_ptr<xcb_connection_t, decltype(&xcb_disconnect)> connection(
        xcb_connect(display_.c_str(), nullptr), &xcb_disconnect);
    // xcb_connect() does not return null on failure; the error is asked for separately.
    if (xcb_connection_has_error(connection.get()) != 0) {
        return false;
    }
    xcb_connection_t* const c = connection.get();
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    const xcb_window_t probe = xcb_generate_id(c);
    xcb_create_window(c, XCB_COPY_FROM_PARENT, probe, screen->root, 0, 0, 1, 1, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, 0, nullptr);
    // 8 is the length of the name. The 0 before it has the server create the atom if it does not
    // exist yet, so this works before openbox has used it.
    const auto cookie = xcb_intern_atom(c, 0, 8, "WM_STATE");
    // xcb replies are allocated with malloc and belong to the caller, hence std::free.
    std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)> wmState(
        xcb_intern_atom_reply(c, cookie, nullptr), &std::free);
    const auto managed = [&] {
        std::unique_ptr<xcb_get_property_reply_t, decltype(&std::free)> state(
            xcb_get_property_reply(
                c, xcb_get_property(c, 0, probe, wmState->atom, XCB_ATOM_ANY, 0, 2), nullptr),
            &std::free);
        // A missing property is still answered with a reply, whose type is then none.
        return state && state->type != XCB_NONE;
    };
    bool taken = false;
    const auto deadline = Clock::now() + timeout;
    // Mapped again now and then, since a map request that came too early is lost.
    while (!taken && wmState && Clock::now() < deadline) {
        // Mapping a mapped window does nothing, so it is unmapped first to make the next line a
        // fresh request. Each round then waits up to a second.
        xcb_unmap_window(c, probe);
        xcb_map_window(c, probe);
        xcb_flush(c);
        taken = waitUntil(managed, 1s);
    }
    xcb_destroy_window(c, probe);
    // Requests are buffered; this sends the destroy before the connection closes.
    xcb_flush(c);
    return taken;
}

void XSession::startTray() {
    // Waits for the old tray to give up the selection, or the check below could take the old owner
    // for the new one.
    stopTray();
    // Appends, so that a restart keeps the log of the tray before it.
    const UniqueFd log = openFile(directory_ + "/trayer.log", O_WRONLY | O_CREAT | O_APPEND);
    tray_ = Process(spawn({"trayer", "--edge", "top", "--align", "right", "--widthtype", "request",
                           "--heighttype", "pixel", "--height", "32", "--SetDockType", "true",
                           "--transparent", "true", "--alpha", "0", "--tint", "0xe8e8e8"},
                          environment(), log.get()));
    // A tray announces itself by owning this selection, where S0 stands for screen 0. Icons look
    // for that owner to dock.
    if (!waitUntil([&] { return selectionOwned("_NET_SYSTEM_TRAY_S0"); }, 20s)) {
        throw std::runtime_error("trayer did not take the tray");
    }
}

void XSession::stopTray() {
    tray_.stop();
    // The server drops the selection when the owner's connection closes, which can come a little
    // after the process has ended. Running out of time is not an error here.
    waitUntil([&] { return !selectionOwned("_NET_SYSTEM_TRAY_S0"); }, 5s);
}

bool XSession::trayRunning() const {
    return selectionOwned("_NET_SYSTEM_TRAY_S0");
}

// Opens a new connection for each question. False also covers a server that cannot be reached, so
// waiting for "not owned" ends when the server is gone.
bool XSession::selectionOwned(const std::string& selection) const {
    std::unique_ptr<xcb_connection_t, decltype(&xcb_disconnect)> connection(
        xcb_connect(display_.c_str(), nullptr), &xcb_disconnect);
    if (xcb_connection_has_error(connection.get()) != 0) {
        return false;
    }
    const auto atomCookie = xcb_intern_atom(
        connection.get(), 0, static_cast<uint16_t>(selection.size()), selection.c_str());
    std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)> atom(
        xcb_intern_atom_reply(connection.get(), atomCookie, nullptr), &std::free);
    if (!atom) {
        return false;
    }
    const auto ownerCookie = xcb_get_selection_owner(connection.get(), atom->atom);
    std::unique_ptr<xcb_get_selection_owner_reply_t, decltype(&std::free)> owner(
        xcb_get_selection_owner_reply(connection.get(), ownerCookie, nullptr), &std::free);
    return owner && owner->owner != XCB_NONE;
}

// Copies the caller's environment without what could lead a child to the desktop the tests are run
// from: its display, its session bus or another Qt platform.
std::vector<std::string> XSession::environment() const {
    std::vector<std::string> result;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text = *entry;
        // The whole name up to the equals sign is compared, so a variable that merely begins with
        // DISPLAY is kept.
        const std::string name = text.substr(0, text.find('='));
        if (name != "DISPLAY" && name != "DBUS_SESSION_BUS_ADDRESS" && name != "QT_QPA_PLATFORM" &&
            name != "WAYLAND_DISPLAY" && name != "XAUTHORITY") {
            result.push_back(text);
        }
    }
    // Still empty while Xvfb itself is being started, which then gets no DISPLAY.
    if (!display_.empty()) {
        result.push_back("DISPLAY=" + display_);
    }
    return result;
}

Process XSession::start(const std::vector<std::string>& argv) {
    const std::string name = std::filesystem::path(argv.at(0)).filename().string();
    // The counter gives each start its own log, so a program started twice does not overwrite the
    // first one. The child keeps its copies of the descriptor after this one closes.
    const UniqueFd log =
        openFile(directory_ + "/" + name + "-" + std::to_string(++logCounter_) + ".log",
                 O_WRONLY | O_CREAT | O_TRUNC);
    return Process(spawn(argv, environment(), log.get()));
}

// Gives standard output and standard error together, and only for exit status 0. An empty text is
// a success and differs from an empty optional.
std::optional<std::string> XSession::run(const std::vector<std::string>& argv,
                                         std::chrono::milliseconds timeout) {
    auto [readEnd, writeEnd] = platform::openPipe();
    Process tool(spawn(argv, environment(), writeEnd.get()));
    // readAll() needs the tool to hold the last write end, or it would wait for the whole timeout.
    writeEnd.reset();
    const auto deadline = Clock::now() + timeout;
    std::optional<std::string> output = readAll(readEnd.get(), deadline);
    if (!output) {
        return std::nullopt;  // the Process ends the tool
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // A tool can close its output just before it exits, so it gets at least 100 ms even when the
    // reading used up the time.
    const std::optional<int> status = tool.waitForExit(std::max(left, 100ms));
    if (!status || !WIFEXITED(*status) || WEXITSTATUS(*status) != 0) {
        return std::nullopt;
    }
    return output;
}

bool XSession::waitUntil(const std::function<bool()>& condition,
                         std::chrono::milliseconds timeout) {
    // The condition runs before the clock is checked, so it is tried at least once. It is not
    // interrupted, so a slow one can overrun the timeout.
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        if (condition()) {
            return true;
        }
        if (Clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(50ms);
    }
}

std::vector<WindowId> XSession::searchWindows(const std::vector<std::string>& arguments) {
    std::vector<std::string> argv = {"xdotool", "search"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    std::vector<WindowId> windows;
    if (const auto output = run(argv)) {  // xdotool fails when it finds none
        std::istringstream lines(*output);
        WindowId window = 0;
        // xdotool prints decimal ids, one to a line, unlike the hexadecimal ones of the other
        // tools.
        while (lines >> window) {
            windows.push_back(window);
        }
    }
    return windows;
}

std::optional<WindowId> XSession::waitForWindow(const std::vector<std::string>& arguments,
                                                std::chrono::milliseconds timeout) {
    std::optional<WindowId> found;
    waitUntil(
        [&] {
            const auto windows = searchWindows(arguments);
            if (!windows.empty()) {
                // With several matches the first one listed is taken.
                found = windows.front();
            }
            return found.has_value();
        },
        timeout);
    return found;
}

// Viewable means that the window and all its ancestors are mapped. A window that no longer exists
// makes xwininfo fail and counts as not viewable.
bool XSession::isViewable(WindowId window) {
    const auto info = run({"xwininfo", "-id", hexId(window)});
    return info && info->find("Map State: IsViewable") != std::string::npos;
}

std::vector<std::string> XSession::netWmState(WindowId window) {
    std::vector<std::string> atoms;
    const auto output = run({"xprop", "-id", hexId(window), "_NET_WM_STATE"});
    if (!output) {
        return atoms;
    }
    // The underscore after STATE keeps the property's own name, which xprop prints first, from
    // being taken for a state.
    static const std::regex atom("_NET_WM_STATE_[A-Z_]+");
    for (auto it = std::sregex_iterator(output->begin(), output->end(), atom);
         it != std::sregex_iterator(); ++it) {
        atoms.push_back(it->str());
    }
    return atoms;
}

std::vector<WindowId> XSession::clientList() {
    const auto output = run({"xprop", "-root", "_NET_CLIENT_LIST"});
    return output ? hexIds(*output) : std::vector<WindowId>{};
}

std::optional<Geometry> XSession::geometry(WindowId window) {
    const auto info = run({"xwininfo", "-id", hexId(window)});
    if (!info) {
        return std::nullopt;
    }
    // atoi() skips the blanks after the label and stops at the line end. A label that is not found
    // gives 0.
    auto field = [&](const char* label) {
        const auto at = info->find(label);
        return at == std::string::npos ? 0 : std::atoi(info->c_str() + at + std::strlen(label));
    };
    return Geometry{field("Absolute upper-left X:"), field("Absolute upper-left Y:"),
                    field("Width:"), field("Height:")};
}

// Finds icons by walking the window tree as text: a docked icon is a descendant of a window of
// class "trayer", at whatever depth, and carries the wanted class itself.
std::vector<WindowId> XSession::trayIcons(const std::string& windowClass) {
    std::vector<WindowId> icons;
    const auto tree = run({"xwininfo", "-root", "-tree"});
    if (!tree) {
        return icons;
    }
    // Lines are indented three spaces per level: `   0x400003 "panel": ("panel" "trayer")  2x32+0+0
    // ...`
    static const std::regex line(R"(^( *)(0x[0-9a-f]+) .*: \((.*)\)  (\d+)x(\d+)[+-].*$)");
    static const std::regex classes(R"re("([^"]*)" "([^"]*)")re");
    std::vector<std::pair<size_t, bool>> ancestors;  // indentation, inside the tray host
    std::istringstream lines(*tree);
    std::string text;
    while (std::getline(lines, text)) {
        std::smatch parts;
        if (!std::regex_match(text, parts, line)) {
            continue;
        }
        const size_t indent = parts[1].length();
        // Drops siblings and deeper windows, leaving the parent on top. With indents 3, 6 and 6,
        // the third line removes the second and finds the first as its parent.
        while (!ancestors.empty() && ancestors.back().first >= indent) {
            ancestors.pop_back();
        }
        std::smatch names;
        const std::string classText = parts[3].str();
        // A window without a class prints "()" and gets an empty name here. It still goes on the
        // stack, so the mark passes through it to its children.
        const std::string cls =
            std::regex_search(classText, names, classes) ? names[2].str() : std::string();
        const bool inTray = !ancestors.empty() && ancestors.back().second;
        // The size test leaves out windows that are one pixel wide or high.
        if (inTray && cls == windowClass && std::stoi(parts[4]) > 1 && std::stoi(parts[5]) > 1) {
            icons.push_back(std::stoul(parts[2], nullptr, 16));
        }
        ancestors.emplace_back(indent, inTray || cls == "trayer");
    }
    // Done last because it starts an xwininfo for each window that is left.
    std::erase_if(icons, [&](WindowId icon) { return !isViewable(icon); });
    return icons;
}

// x and y count from the window's upper left corner. A count of 2 makes two clicks 100 ms apart,
// meant as a double click.
bool XSession::click(WindowId window, int x, int y, int button, int count) {
    return run({"xdotool", "mousemove", "--window", std::to_string(window), std::to_string(x),
                std::to_string(y), "click", "--repeat", std::to_string(count), "--delay", "100",
                std::to_string(button)})
        .has_value();
}

// No window is named, so the key goes to whichever one has the focus.
bool XSession::key(const std::string& keys) {
    return run({"xdotool", "key", keys}).has_value();
}

// True says only that the request was sent; the window manager acts on it later, so callers wait
// for the result.
bool XSession::minimize(WindowId window) {
    return run({"xdotool", "windowminimize", std::to_string(window)}).has_value();
}

// Collects text for a failure message, so a tool that fails adds a note in place of its output.
std::string XSession::report(WindowId window) {
    std::string text;
    const auto info = run({"xwininfo", "-id", hexId(window)});
    text += info ? *info : "xwininfo failed\n";
    const auto states =
        run({"xprop", "-id", hexId(window), "WM_STATE", "_NET_WM_STATE", "WM_HINTS"});
    text += states ? *states : "xprop failed\n";
    std::error_code error;
    // With the error code, a directory that cannot be opened gives no logs rather than an
    // exception.
    for (const auto& entry : std::filesystem::directory_iterator(directory_, error)) {
        if (entry.path().extension() == ".log") {
            std::ifstream log(entry.path());
            text += "--- " + entry.path().filename().string() + "\n";
            text.append(std::istreambuf_iterator<char>(log), std::istreambuf_iterator<char>());
        }
    }
    return text;
}

bool XSession::screenshot(const std::string& path, const Geometry& area) {
    // An area at 904,0 of 144 by 48 becomes "144x48+904+0". The +repage below drops that offset
    // from the picture, so shots taken at different places can be compared.
    const std::string crop = std::to_string(area.width) + "x" + std::to_string(area.height) + "+" +
                             std::to_string(area.x) + "+" + std::to_string(area.y);
    return run({"import", "-window", "root", "-crop", crop, "+repage", path}).has_value();
}

}  // namespace xtest
