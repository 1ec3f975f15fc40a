/*
 * Throws std::system_error; the one-argument form passes on errno as it stands on entry.
 */
#include "platform/SystemError.h"

namespace platform {

void throwSystemError(const char* call) {
    throwSystemError(call, errno);
}

void throwSystemError(const char* call, int error) {
    throw std::system_error(error, std::system_category(), call);
}

}  // namespace platform
