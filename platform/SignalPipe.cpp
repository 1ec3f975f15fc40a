/*
 * Carries signals from the handler to an event loop, one byte each. The constructor opens the
 * pipe, publishes its write end in signalWriteEnd and then installs onSignal. takeSignal reads the
 * bytes back, one per call.
 */
#include "platform/SignalPipe.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "platform/Pipe.h"
#include "platform/SystemError.h"

namespace platform {
namespace {

std::atomic<int> signalWriteEnd{-1};

void onSignal(int signal) {
    const int savedErrno = errno;
    const unsigned char number = static_cast<unsigned char>(signal);
    const int fd = signalWriteEnd.load();
    if (fd >= 0) {
        [[maybe_unused]] const ssize_t ignored = ::write(fd, &number, 1);
    }
    // The interrupted code may be about to read errno, which write can change.
    errno = savedErrno;
}

}  // namespace

SignalPipe::SignalPipe(std::initializer_list<int> signalNumbers) {
    PipeEnds ends = openPipe(O_NONBLOCK);
    readEnd_ = std::move(ends.readEnd);
    writeEnd_ = std::move(ends.writeEnd);
    // Set before any handler is installed, so that the first signal already finds the pipe.
    signalWriteEnd = writeEnd_.get();
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int signal : signalNumbers) {
        if (::sigaction(signal, &action, nullptr) != 0) {
            throwSystemError("sigaction");
        }
    }
}

SignalPipe::~SignalPipe() {
    signalWriteEnd = -1;
}

int SignalPipe::takeSignal() noexcept {
    unsigned char number = 0;
    const ssize_t n = retryOnEintr([&] { return ::read(readEnd_.get(), &number, 1); });
    return n == 1 ? number : 0;
}

}  // namespace platform
