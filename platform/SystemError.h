#pragma once

#include <cerrno>
#include <system_error>

namespace platform {

// Throws std::system_error for the current errno, named after the failed call.
[[noreturn]] void throwSystemError(const char* call);
[[noreturn]] void throwSystemError(const char* call, int error);

// The one place that retries an interrupted system call.
template <typename Call>
auto retryOnEintr(Call call) {
    for (;;) {
        auto result = call();
        if (result != -1 || errno != EINTR) {
            return result;
        }
    }
}

}  // namespace platform
