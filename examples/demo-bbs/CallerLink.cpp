/*
 * Runs one call over the socket: output is pushed until the kernel has taken all of it, and input
 * passes through the Telnet peer into typed_ and from there byte by byte into the line editor.
 * Both directions wait in wait(), which watches the signal descriptor beside the socket. typed_
 * and typedUsed_ outlive a readLine() call, so lines typed ahead are served from memory before the
 * socket is read again.
 */
#include "examples/demo-bbs/CallerLink.h"

#include "platform/Deadline.h"
#include "platform/SystemError.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <vector>

namespace demobbs {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kReceiveSize = 4096;

}  // namespace

CallerLink::CallerLink(platform::UniqueFd socket, int signalFd, std::chrono::milliseconds idleLimit)
    : socket_(std::move(socket)), signalFd_(signalFd), idleLimit_(idleLimit) {}

void CallerLink::start() {
    sendRaw(peer_.start());
}

void CallerLink::sendText(std::string_view text) {
    sendRaw(telnet::escapeData(text));
}

void CallerLink::sendRaw(std::string_view bytes) {
    // Set once for the whole of `bytes`: partial progress does not extend it, so once it has
    // passed, the first wait that finds the socket still full ends the call.
    const auto deadline = Clock::now() + idleLimit_;
    while (!bytes.empty()) {
        // MSG_DONTWAIT: the socket's own mode is shared with the server; MSG_NOSIGNAL:
        // a caller who has gone is an error here, not a signal.
        const ssize_t sent = platform::retryOnEintr([&] {
            return ::send(socket_.get(), bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        });
        if (sent >= 0) {
            bytes.remove_prefix(static_cast<std::size_t>(sent));
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            if (!wait(POLLOUT, deadline)) {
                throw SessionEnded{SessionEnded::Reason::CallerLeft};  // takes no output
            }
        } else {
            throw SessionEnded{SessionEnded::Reason::CallerLeft};  // any write error ends it
        }
    }
}

bool CallerLink::wait(short events, Clock::time_point deadline) {
    for (;;) {
        pollfd fds[] = {{socket_.get(), events, 0}, {signalFd_, POLLIN, 0}};
        const int ready = platform::retryOnEintr(
            [&] { return ::poll(fds, 2, platform::pollTimeoutUntil(deadline)); });
        if (ready < 0) {
            platform::throwSystemError("poll");
        }
        // Looked at before the socket, so a signal wins even while the caller keeps sending.
        if (fds[1].revents != 0) {
            throw SessionEnded{SessionEnded::Reason::Signal};
        }
        // Errors and hang-ups are reported by the read or write that follows.
        if (fds[0].revents != 0) {
            return true;
        }
        // The clock decides, not a zero from poll, which counts in whole milliseconds and may wake
        // a little early.
        if (Clock::now() >= deadline) {
            return false;
        }
    }
}

bool CallerLink::receive(Clock::time_point deadline) {
    if (!wait(POLLIN, deadline)) {
        return false;
    }
    char buffer[kReceiveSize];
    const ssize_t got = platform::retryOnEintr(
        [&] { return ::recv(socket_.get(), buffer, sizeof buffer, MSG_DONTWAIT); });
    if (got == 0) {
        throw SessionEnded{SessionEnded::Reason::CallerLeft};
    }
    if (got < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            // True here means only "try again": typed_ has not grown, so readLine() comes back
            // with its old deadline.
            return true;
        }
        throw SessionEnded{SessionEnded::Reason::CallerLeft};
    }
    // Drops the bytes already edited; the index must return to zero with them or it would point
    // past the new data.
    typed_.erase(0, typedUsed_);
    typedUsed_ = 0;
    std::string answers;
    peer_.receive(std::string_view(buffer, static_cast<std::size_t>(got)), typed_, answers);
    sendRaw(answers);
    return true;
}

std::string CallerLink::readLine(std::size_t maxLength) {
    editor_.setMaxLength(maxLength);
    auto deadline = Clock::now() + idleLimit_;
    for (;;) {
        if (typedUsed_ < typed_.size()) {
            deadline = Clock::now() + idleLimit_;  // the caller is typing
        }
        std::string echo;
        bool ended = false;
        // Stops right behind the line's end. With "ab\rcd" received, this call returns "ab" and
        // leaves typedUsed_ at 3, so the next call starts at "cd".
        while (!ended && typedUsed_ < typed_.size()) {
            ended = editor_.put(typed_[typedUsed_++], echo);
        }
        if (peer_.ours(telnet::kOptionEcho)) {
            sendText(echo);
        }
        if (ended) {
            return editor_.takeLine();
        }
        if (!receive(deadline)) {
            throw SessionEnded{SessionEnded::Reason::Idle};
        }
    }
}

}  // namespace demobbs
