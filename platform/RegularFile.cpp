/*
 * Reads a whole regular file into memory within a size bound and reports failures as a state with
 * an errno value instead of throwing them. The path is checked before the open, and the opened
 * descriptor is checked again, since the name may lead to another file by then. regularFileProblem
 * turns the result into words.
 */
#include "platform/RegularFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/SystemError.h"
#include "platform/UniqueFd.h"

namespace platform {
namespace {

RegularFileContent failed(RegularFileContent::State state, int error = 0) {
    RegularFileContent content;
    content.state = state;
    content.error = error;
    return content;
}

// A missing file or directory on the way is told apart from other failures; the errno value is
// kept for both.
RegularFileContent failedCall(int error) {
    const bool missing = error == ENOENT || error == ENOTDIR;
    return failed(
        missing ? RegularFileContent::State::Missing : RegularFileContent::State::Unreadable,
        error);
}

}  // namespace

RegularFileContent readRegularFile(const std::string& path, std::size_t maxBytes) {
    using State = RegularFileContent::State;
    struct stat info {};
    // Looks before opening, because opening a FIFO or a device can itself block or have effects.
    if (::stat(path.c_str(), &info) != 0) {
        return failedCall(errno);
    }
    if (!S_ISREG(info.st_mode)) {
        return failed(State::NotRegular);
    }
    // Non-blocking, in case the name was replaced by a FIFO since the stat.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!fd.valid()) {
        return failedCall(errno);
    }
    // From here on info describes the file actually opened, not the one the name led to before.
    if (::fstat(fd.get(), &info) != 0) {
        return failed(State::Unreadable, errno);
    }
    if (!S_ISREG(info.st_mode)) {
        return failed(State::NotRegular);
    }
    if (static_cast<unsigned long long>(info.st_size) > maxBytes) {
        return failed(State::TooLarge);
    }
    RegularFileContent content;
    // Bounded by maxBytes through the test above.
    content.bytes.reserve(static_cast<std::size_t>(info.st_size));
    char buffer[65536];
    // Reads to the end of the file rather than to st_size, which may be out of date by now. With
    // maxBytes 100 and 60 bytes held, 40 more still fit and 41 give TooLarge.
    for (;;) {
        const ssize_t got = retryOnEintr([&] { return ::read(fd.get(), buffer, sizeof buffer); });
        if (got < 0) {
            return failed(State::Unreadable, errno);
        }
        if (got == 0) {
            break;
        }
        // The file grew past the bound while being read.
        if (content.bytes.size() + static_cast<std::size_t>(got) > maxBytes) {
            return failed(State::TooLarge);
        }
        content.bytes.append(buffer, static_cast<std::size_t>(got));
    }
    content.state = State::Read;
    return content;
}

// maxBytes should be the bound the file was read with, as the message quotes it.
std::string regularFileProblem(const RegularFileContent& content, std::size_t maxBytes) {
    switch (content.state) {
        case RegularFileContent::State::Read:
            return "";
        case RegularFileContent::State::NotRegular:
            return "not a regular file";
        case RegularFileContent::State::TooLarge:
            return "larger than " + std::to_string(maxBytes) + " bytes";
        case RegularFileContent::State::Missing:
        case RegularFileContent::State::Unreadable:
            break;
    }
    return std::strerror(content.error);
}

}  // namespace platform
