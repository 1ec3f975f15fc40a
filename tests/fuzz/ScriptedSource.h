#pragma once

// A drain source that a fuzzer's input drives: bytes arrive in pieces while
// the reader waits, a look shows fewer bytes than are queued, a take gives
// fewer than asked, a call finds nothing yet (EAGAIN) or fails, the stream
// ends, and the clock jumps. It checks that a take never asks for more than
// the look before it showed, and that the reader ends.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/FirstLineDrain.h"

namespace fuzzing {

inline void check(bool holds, const char* what) {
    if (!holds) {
        std::fprintf(stderr, "property failed: %s\n", what);
        std::abort();
    }
}

class ScriptedSource : public platform::DrainSource {
public:
    ScriptedSource(FuzzedDataProvider& input, std::string stream, std::size_t arrived, bool ends)
        : input_(input),
          stream_(std::move(stream)),
          arrived_(std::min(arrived, stream_.size())),
          ends_(ends) {}

    ssize_t peek(char* buffer, std::size_t size) override {
        step();
        lastLook_ = 0;
        if (refused(ECONNRESET)) {
            return -1;
        }
        const std::size_t queued = arrived_ - taken_;
        if (queued == 0) {
            if (atEnd()) {
                sawEnd_ = true;
                return 0;
            }
            errno = EAGAIN;
            return -1;
        }
        std::size_t count = std::min(queued, size);
        if (input_.remaining_bytes() > 0 && input_.ConsumeBool()) {
            count = input_.ConsumeIntegralInRange<std::size_t>(1, count);  // a short look
        }
        std::memcpy(buffer, stream_.data() + taken_, count);
        lastLook_ = count;
        return static_cast<ssize_t>(count);
    }

    ssize_t take(char* buffer, std::size_t size) override {
        step();
        check(size > 0, "a take asks for bytes");
        check(size <= lastLook_, "a take asks for no more than the look before it showed");
        if (refused(EIO)) {
            return -1;
        }
        std::size_t count = std::min(arrived_ - taken_, size);
        if (count > 1 && input_.remaining_bytes() > 0 && input_.ConsumeBool()) {
            count = input_.ConsumeIntegralInRange<std::size_t>(1, count - 1);  // a short read
        }
        std::memcpy(buffer, stream_.data() + taken_, count);
        taken_ += count;
        lastLook_ = 0;
        return static_cast<ssize_t>(count);
    }

    bool wait(std::chrono::milliseconds timeout) override {
        step();
        if (input_.remaining_bytes() > 0) {
            arrived_ += input_.ConsumeIntegralInRange<std::size_t>(0, stream_.size() - arrived_);
        }
        if (arrived_ > taken_ || atEnd()) {
            if (input_.remaining_bytes() > 0) {
                now_ += std::chrono::milliseconds(
                    input_.ConsumeIntegralInRange<long long>(0, timeout.count()));
            }
            return true;
        }
        now_ += timeout;
        return false;
    }

    Clock::time_point now() override { return now_; }

    std::size_t taken() const { return taken_; }
    bool failed() const { return failed_; }
    bool sawEnd() const { return sawEnd_; }

private:
    // Whether this call finds nothing yet (EAGAIN) or fails (with failure)
    // instead of answering as a socket would; errno says which.
    bool refused(int failure) {
        if (input_.remaining_bytes() == 0) {
            return false;
        }
        const int pick = input_.ConsumeIntegralInRange(0, 9);
        if (pick == 9) {
            failed_ = true;
            errno = failure;
            return true;
        }
        if (pick >= 7) {
            errno = EAGAIN;
            return true;
        }
        return false;
    }
    bool atEnd() const { return ends_ && arrived_ == stream_.size() && taken_ == arrived_; }
    void step() { check(++calls_ < 1'000'000, "the drain ends"); }

    FuzzedDataProvider& input_;
    std::string stream_;
    std::size_t arrived_;
    bool ends_;
    std::size_t taken_ = 0;
    std::size_t lastLook_ = 0;
    bool failed_ = false;
    bool sawEnd_ = false;
    long calls_ = 0;
    Clock::time_point now_{};
};

}  // namespace fuzzing
