/*
 * Starts a program with its output on a pipe, drains the pipe to its end and only then collects
 * the exit status, all within one blocking call.
 */
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/Pipe.h"
#include "platform/UniqueFd.h"

extern char** environ;

namespace testing_support {

struct CommandResult {
    // The exit status, or 128 plus the signal's number: 137 after SIGKILL.
    int exitCode = -1;
    std::string output;
};

// Runs a program found on PATH to its end and returns what it wrote to its
// standard output (standard error is dropped).
inline CommandResult runCommand(const std::vector<std::string>& words) {
    auto [readEnd, writeEnd] = platform::openPipe();

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> argv;
    for (const auto& word : words) {
        argv.push_back(const_cast<char*>(word.c_str()));
    }
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int error = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) {
        throw std::runtime_error("cannot start " + words.front());
    }
    // While this copy of the write end is open, the read below would never see the end of the
    // output.
    writeEnd.reset();

    CommandResult result;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(readEnd.get(), buffer, sizeof buffer);
        if (n > 0) {
            result.output.append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            break;
        }
    }
    // Waiting comes after reading: a child with more output than the pipe holds would block in its
    // write and never exit.
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

}  // namespace testing_support
