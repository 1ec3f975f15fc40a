#pragma once

#include <initializer_list>

#include "platform/UniqueFd.h"

namespace platform {

// Turns signals into readable bytes: the handler only writes the signal
// number to a non-blocking pipe, and an event loop reads it from readEnd().
// One per process; the handlers stay installed for the life of the process.
class SignalPipe {
public:
    explicit SignalPipe(std::initializer_list<int> signalNumbers);
    ~SignalPipe();
    SignalPipe(const SignalPipe&) = delete;
    SignalPipe& operator=(const SignalPipe&) = delete;

    int readEnd() const noexcept { return readEnd_.get(); }
    // The next pending signal number, or 0 when none is pending.
    int takeSignal() noexcept;

private:
    UniqueFd readEnd_;
    UniqueFd writeEnd_;
};

}  // namespace platform
