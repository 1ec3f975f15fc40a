#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/UniqueFd.h"

extern char** environ;

namespace testing_support {

struct CommandResult {
    int exitCode = -1;
    std::string output;
};

// Runs a program found on PATH to its end and returns what it wrote to its
// standard output (standard error is dropped).
inline CommandResult runCommand(const std::vector<std::string>& words) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe2");
    }
    platform::UniqueFd readEnd(ends[0]);
    platform::UniqueFd writeEnd(ends[1]);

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
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

// A tmux server of this test's own, whose windows run real terminal programs;
// the screen is read as a person would see it. The server (and with it every
// program in its windows) is ended when this goes.
class TmuxTerminal {
public:
    TmuxTerminal() {
        static std::atomic<int> counter{0};
        socketName_ = "vorntelsrv-e2e-" + std::to_string(::getpid()) + "-" +
                      std::to_string(counter.fetch_add(1));
    }
    ~TmuxTerminal() { tmux({"kill-server"}); }
    TmuxTerminal(const TmuxTerminal&) = delete;
    TmuxTerminal& operator=(const TmuxTerminal&) = delete;

    // Opens a window named `name` running `shellCommand`. The window stays
    // open after the program ends, so that its last screen can still be read.
    void open(const std::string& name, const std::string& shellCommand) {
        const std::string kept = shellCommand + "; echo \"[program ended]\"; exec sleep 3600";
        const auto result = started_ ? tmux({"new-window", "-d", "-n", name, kept})
                                     : tmux({"new-session", "-d", "-s", "e2e", "-n", name, "-x",
                                             "100", "-y", "40", kept});
        if (result.exitCode != 0) {
            throw std::runtime_error("tmux could not open window " + name);
        }
        started_ = true;
    }

    // Everything the window has shown, its scrolled-off history included.
    std::string screen(const std::string& name) const {
        return tmux({"capture-pane", "-p", "-J", "-S", "-", "-t", target(name)}).output;
    }

    void type(const std::string& name, const std::string& text) const {
        if (!text.empty()) {
            tmux({"send-keys", "-t", target(name), "-l", text});
        }
    }
    void typeLine(const std::string& name, const std::string& text) const {
        type(name, text);
        tmux({"send-keys", "-t", target(name), "Enter"});
    }

    // Whether `text` appears on the window's screen within the time.
    bool shows(const std::string& name, const std::string& text,
               std::chrono::seconds within = std::chrono::seconds(20)) const {
        return showsTimes(name, text, 1, within);
    }

    // Whether `text` appears at least `times` times within the time.
    bool showsTimes(const std::string& name, const std::string& text, int times,
                    std::chrono::seconds within = std::chrono::seconds(20)) const {
        const auto deadline = std::chrono::steady_clock::now() + within;
        for (;;) {
            if (occurrences(screen(name), text) >= times) {
                return true;
            }
            if (std::chrono::steady_clock::now() >= deadline) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }

    static int occurrences(const std::string& haystack, const std::string& needle) {
        int count = 0;
        for (auto at = haystack.find(needle); at != std::string::npos;
             at = haystack.find(needle, at + needle.size())) {
            ++count;
        }
        return count;
    }

private:
    std::string target(const std::string& name) const { return "e2e:" + name; }

    CommandResult tmux(std::vector<std::string> words) const {
        words.insert(words.begin(), {"tmux", "-L", socketName_, "-f", "/dev/null"});
        return runCommand(words);
    }

    std::string socketName_;
    bool started_ = false;
};

}  // namespace testing_support
