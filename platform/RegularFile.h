#pragma once

#include <cstddef>
#include <string>

namespace platform {

// The bound of every file the program reads whole (settings, address lists):
// far above any real one; a larger file is refused unread, so that a huge
// file or a link to an endless device cannot fill the memory.
inline constexpr std::size_t MaxReadFileBytes = 16 * 1024 * 1024;

struct RegularFileContent {
    enum class State { Read, Missing, Unreadable, NotRegular, TooLarge };
    State state = State::Missing;
    int error = 0;      // the errno value where the file is Missing or Unreadable
    std::string bytes;  // the whole file, where it was Read
};

// Reads a regular file (after symbolic links) of at most maxBytes whole. Never
// opens anything else, so a FIFO cannot hold the caller and a device is never
// read. A missing file or directory on the way is Missing.
RegularFileContent readRegularFile(const std::string& path,
                                   std::size_t maxBytes = MaxReadFileBytes);

// Why a file that was not Read could not be, in words ("No such file or
// directory", "not a regular file", "larger than 16777216 bytes").
std::string regularFileProblem(const RegularFileContent& content,
                               std::size_t maxBytes = MaxReadFileBytes);

}  // namespace platform
