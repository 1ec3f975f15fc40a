#include "door/Bridge.h"

#include "door/TerminalType.h"
#include "platform/CommandWords.h"
#include "platform/SystemError.h"
#include "telnet/Protocol.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iostream>

namespace door {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kReadSize = 16 * 1024;
// A Telnet client answers the timing mark within a round trip; one that has
// not after this speaks no Telnet, and the program starts without its answers.
constexpr auto kMarkWait = 1500ms;
// After the mark, the terminal type and the window size follow at once.
constexpr auto kReportsWait = 1000ms;
// After the program's end, what it wrote last is still on its way through the
// terminal; a program that left a child holding the terminal gets no longer.
constexpr auto kLastOutputWait = 1000ms;
constexpr auto kFlushPatience = 5000ms;
constexpr telnet::WindowSize kDefaultSize{80, 24};

int millisecondsOf(std::chrono::milliseconds span) {
    return static_cast<int>(std::clamp<long long>(span.count(), 0, 60'000));
}

bool wouldBlock() {
    return errno == EAGAIN || errno == EWOULDBLOCK;
}

}  // namespace

Bridge::Bridge(platform::UniqueFd socket, DoorOptions options, int signalFd)
    : socket_(std::move(socket)),
      options_(std::move(options)),
      signalFd_(signalFd),
      peer_(telnet::PeerWishes{{telnet::kOptionEcho, telnet::kOptionSuppressGoAhead},
                               {telnet::kOptionSuppressGoAhead, telnet::kOptionWindowSize,
                                telnet::kOptionTerminalType}}) {}

int Bridge::run() {
    negotiate();
    if (callerGone_ || signalled_) {
        return 0;
    }
    try {
        startProgram();
    } catch (const std::system_error& error) {
        std::cerr << "vorn-door: cannot start " << options_.command.front() << ": " << error.what()
                  << "\n";
        encoder_.encode("\r\nSorry, this program cannot be started just now.\r\n", toCallerBuffer_);
        flushToCaller(kFlushPatience);
        return 127;
    }
    relay();
    endProgram();
    const auto& status = program_->exitStatus();
    if (!status) {
        return 1;
    }
    return status->signalled ? 128 + status->value : status->value;
}

void Bridge::negotiate() {
    toCallerBuffer_ += peer_.start();
    const auto markDeadline = Clock::now() + kMarkWait;
    std::optional<Clock::time_point> reportsDeadline;
    for (;;) {
        if (callerGone_ || signalled_) {
            return;
        }
        const auto now = Clock::now();
        if (peer_.kind() == telnet::Peer::Kind::Telnet) {
            reportsDeadline = reportsDeadline.value_or(now + kReportsWait);
            const bool typeToCome = (peer_.theirs(telnet::kOptionTerminalType) ||
                                     peer_.awaiting(telnet::kOptionTerminalType)) &&
                                    !peer_.terminalType();
            const bool sizeToCome = (peer_.theirs(telnet::kOptionWindowSize) ||
                                     peer_.awaiting(telnet::kOptionWindowSize)) &&
                                    !peer_.windowSize();
            if ((!typeToCome && !sizeToCome) || now >= *reportsDeadline) {
                return;
            }
            step(std::chrono::ceil<std::chrono::milliseconds>(*reportsDeadline - now));
        } else if (now >= markDeadline) {
            peer_.giveUpOnMark();
            return;
        } else {
            step(std::chrono::ceil<std::chrono::milliseconds>(markDeadline - now));
        }
    }
}

void Bridge::startProgram() {
    const std::string& word = options_.command.front();
    const std::optional<std::string> path = platform::findProgram(word);
    if (!path) {
        throw std::system_error(ENOENT, std::generic_category(), "not found");
    }
    master_.reset(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!master_.valid()) {
        platform::throwSystemError("posix_openpt");
    }
    if (::grantpt(master_.get()) != 0 || ::unlockpt(master_.get()) != 0) {
        platform::throwSystemError("unlockpt");
    }
    char name[128];
    if (const int rc = ::ptsname_r(master_.get(), name, sizeof name); rc != 0) {
        platform::throwSystemError("ptsname_r", rc);
    }
    platform::UniqueFd slave(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!slave.valid()) {
        platform::throwSystemError("open");
    }
    // A client that keeps its own echo (a raw one, or one that refused ours)
    // must not see the terminal's too; the program may change that for itself.
    if (!peer_.ours(telnet::kOptionEcho)) {
        termios modes{};
        if (::tcgetattr(slave.get(), &modes) == 0) {
            modes.c_lflag &= ~static_cast<tcflag_t>(ECHO);
            ::tcsetattr(slave.get(), TCSANOW, &modes);
        }
    }
    applyWindowSize();

    const std::string terminal = terminalFor(peer_.terminalType(), terminfoDirectories());
    ::setenv("TERM", terminal.c_str(), 1);
    // The size is the terminal's; these would override it.
    ::unsetenv("LINES");
    ::unsetenv("COLUMNS");
    if (options_.cp437) {
        // Curses programs draw lines in UTF-8 only in a UTF-8 locale; C.UTF-8
        // is on every Debian system.
        ::setenv("LC_ALL", "C.UTF-8", 1);
    }
    platform::SpawnRequest request;
    request.program = *path;
    request.arguments = options_.command;
    request.terminal = name;
    program_.emplace(platform::ChildProcess::spawn(request));
    // Ours goes, so that the terminal reports its end once the program's
    // side has closed it.
    slave.reset();
    ::fcntl(master_.get(), F_SETFL, ::fcntl(master_.get(), F_GETFL) | O_NONBLOCK);
    lastInput_ = Clock::now();
}

void Bridge::applyWindowSize() {
    if (!master_.valid()) {
        return;
    }
    const unsigned reports = peer_.windowSizeReports();
    if (reports == windowSizesApplied_) {
        return;
    }
    windowSizesApplied_ = reports;
    const telnet::WindowSize size = peer_.windowSize().value_or(kDefaultSize);
    winsize window{};
    window.ws_col = static_cast<unsigned short>(size.columns);
    window.ws_row = static_cast<unsigned short>(size.rows);
    // On the master too: the kernel tells the terminal's foreground group (SIGWINCH).
    ::ioctl(master_.get(), TIOCSWINSZ, &window);
}

void Bridge::relay() {
    std::optional<Clock::time_point> exitedAt;
    for (;;) {
        if (callerGone_ || signalled_) {
            return;
        }
        const auto now = Clock::now();
        if (programExited_) {
            exitedAt = exitedAt.value_or(now);
            // Its last output is in; or a child of its keeps the terminal and
            // has had its chance.
            if (terminalClosed_ || now - std::max(*exitedAt, lastOutput_) >= kLastOutputWait) {
                return;
            }
        }
        if (options_.idle.count() > 0 && !programExited_ && now - lastInput_ >= options_.idle) {
            encoder_.encode("\r\n\r\nIdle too long: this call ends here.\r\n", toCallerBuffer_);
            return;
        }
        auto timeout = std::chrono::milliseconds(1000);
        if (options_.idle.count() > 0) {
            timeout = std::min(timeout, std::chrono::ceil<std::chrono::milliseconds>(
                                            lastInput_ + options_.idle - now));
        }
        step(programExited_ ? std::chrono::milliseconds(50) : timeout);
    }
}

void Bridge::step(std::chrono::milliseconds timeout) {
    enum { kSocket, kTerminal, kProgram, kSignal };
    pollfd fds[4] = {};
    fds[kSocket].fd = socket_.get();
    fds[kSocket].events = static_cast<short>((toProgramBuffer_.size() < kHeld ? POLLIN : 0) |
                                             (toCallerBuffer_.empty() ? 0 : POLLOUT));
    const bool terminalOpen = master_.valid() && !terminalClosed_;
    fds[kTerminal].fd = terminalOpen ? master_.get() : -1;
    fds[kTerminal].events = static_cast<short>((toCallerBuffer_.size() < kHeld ? POLLIN : 0) |
                                               (toProgramBuffer_.empty() ? 0 : POLLOUT));
    fds[kProgram].fd = program_ && !programExited_ ? program_->pidfd() : -1;
    fds[kProgram].events = POLLIN;
    fds[kSignal].fd = signalFd_;
    fds[kSignal].events = POLLIN;
    const int ready =
        platform::retryOnEintr([&] { return ::poll(fds, 4, millisecondsOf(timeout)); });
    if (ready < 0) {
        platform::throwSystemError("poll");
    }
    if (fds[kSignal].revents != 0) {
        signalled_ = true;
        return;
    }
    if (fds[kSocket].revents & (POLLIN | POLLHUP | POLLERR)) {
        readCaller();
    }
    if (!callerGone_ && (fds[kSocket].revents & POLLOUT)) {
        writeCaller();
    }
    if (fds[kTerminal].revents & (POLLIN | POLLHUP | POLLERR)) {
        readProgram();
    }
    if (!terminalClosed_ && (fds[kTerminal].revents & POLLOUT)) {
        writeProgram();
    }
    if (fds[kProgram].revents != 0) {
        programExited_ = true;
    }
}

void Bridge::readCaller() {
    char buffer[kReadSize];
    const ssize_t got = platform::retryOnEintr(
        [&] { return ::recv(socket_.get(), buffer, sizeof buffer, MSG_DONTWAIT); });
    if (got < 0 && wouldBlock()) {
        return;
    }
    if (got <= 0) {
        callerGone_ = true;  // an orderly end or a reset: the caller has hung up either way
        return;
    }
    std::string data;
    peer_.receive(std::string_view(buffer, static_cast<std::size_t>(got)), data, toCallerBuffer_);
    lineEnds_.apply(data);
    toProgramBuffer_ += options_.cp437 ? cp437ToUtf8(data) : data;
    lastInput_ = Clock::now();
    applyWindowSize();
}

void Bridge::writeCaller() {
    const ssize_t sent = platform::retryOnEintr([&] {
        return ::send(socket_.get(), toCallerBuffer_.data(), toCallerBuffer_.size(),
                      MSG_DONTWAIT | MSG_NOSIGNAL);
    });
    if (sent > 0) {
        toCallerBuffer_.erase(0, static_cast<std::size_t>(sent));
    } else if (sent < 0 && !wouldBlock()) {
        callerGone_ = true;
    }
}

void Bridge::readProgram() {
    char buffer[kReadSize];
    const ssize_t got =
        platform::retryOnEintr([&] { return ::read(master_.get(), buffer, sizeof buffer); });
    if (got < 0 && wouldBlock()) {
        return;
    }
    if (got <= 0) {
        terminalClosed_ = true;  // EIO: no process holds the terminal any more
        return;
    }
    toCaller(std::string_view(buffer, static_cast<std::size_t>(got)));
    lastOutput_ = Clock::now();
}

void Bridge::toCaller(std::string_view programOutput) {
    if (options_.cp437) {
        std::string converted;
        toCp437_.convert(programOutput, converted);
        encoder_.encode(converted, toCallerBuffer_);
    } else {
        encoder_.encode(programOutput, toCallerBuffer_);
    }
}

void Bridge::writeProgram() {
    const ssize_t written = platform::retryOnEintr(
        [&] { return ::write(master_.get(), toProgramBuffer_.data(), toProgramBuffer_.size()); });
    if (written > 0) {
        toProgramBuffer_.erase(0, static_cast<std::size_t>(written));
    } else if (written < 0 && !wouldBlock()) {
        terminalClosed_ = true;
    }
}

void Bridge::endProgram() {
    const pid_t group = program_->pid();  // it leads its own session and group
    if (!programExited_) {
        // Hang up as a modem would: the terminal goes, and the program's
        // session hears SIGHUP; one that ignores it is killed after the grace.
        master_.reset();
        ::kill(-group, SIGHUP);
        ::kill(-group, SIGCONT);
        program_->waitForEnd(options_.grace);
    }
    // Whatever of the program's group is left (its pid is not reaped yet, so
    // the group's number cannot have passed on).
    ::kill(-group, SIGKILL);
    program_->terminate();
    master_.reset();
    if (!callerGone_) {
        flushToCaller(kFlushPatience);
    }
}

void Bridge::flushToCaller(std::chrono::milliseconds patience) {
    const auto deadline = Clock::now() + patience;
    while (!toCallerBuffer_.empty() && !callerGone_) {
        const auto now = Clock::now();
        if (now >= deadline) {
            return;
        }
        pollfd fd{socket_.get(), POLLOUT, 0};
        if (platform::retryOnEintr([&] {
                return ::poll(
                    &fd, 1,
                    millisecondsOf(std::chrono::ceil<std::chrono::milliseconds>(deadline - now)));
            }) > 0) {
            writeCaller();
        }
    }
}

}  // namespace door
