#pragma once

#include <stdlib.h>
#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "e2e/Commands.h"

namespace testing_support {

// A tmux server of this test's own, whose windows run real terminal programs;
// the screen is read as a person would see it. The server (and with it every
// program in its windows) is ended when this goes.
class TmuxTerminal {
public:
    TmuxTerminal() {
        char pattern[] = "/tmp/vorntelsrv-tmux-XXXXXX";
        if (::mkdtemp(pattern) == nullptr) {
            throw std::runtime_error("mkdtemp");
        }
        dir_ = pattern;
    }
    // tmux leaves its socket file behind, so it lives in a directory of ours.
    ~TmuxTerminal() {
        tmux({"kill-server"});
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
    TmuxTerminal(const TmuxTerminal&) = delete;
    TmuxTerminal& operator=(const TmuxTerminal&) = delete;

    // Opens a window named `name` running `shellCommand`. The window stays
    // open after the program ends, so that its last screen can still be read.
    // The first window's size is the session's, `columns` by `rows`.
    void open(const std::string& name, const std::string& shellCommand, int columns = 100,
              int rows = 40) {
        const std::string kept = shellCommand + "; echo \"[program ended]\"; exec sleep 3600";
        const auto result = started_
                                ? tmux({"new-window", "-d", "-n", name, kept})
                                : tmux({"new-session", "-d", "-s", "e2e", "-n", name, "-x",
                                        std::to_string(columns), "-y", std::to_string(rows), kept});
        if (result.exitCode != 0) {
            throw std::runtime_error("tmux could not open window " + name);
        }
        started_ = true;
    }

    // Everything the window has shown, its scrolled-off history included.
    std::string screen(const std::string& name) const {
        return tmux({"capture-pane", "-p", "-J", "-S", "-", "-t", target(name)}).output;
    }

    // What the window shows now, one string per row, without its history.
    std::vector<std::string> rows(const std::string& name) const {
        std::vector<std::string> lines;
        const std::string text = tmux({"capture-pane", "-p", "-t", target(name)}).output;
        for (std::size_t from = 0; from < text.size();) {
            const std::size_t end = std::min(text.find('\n', from), text.size());
            lines.push_back(text.substr(from, end - from));
            from = end + 1;
        }
        return lines;
    }

    // A key by tmux's name for it (Escape, Enter, C-c).
    void press(const std::string& name, const std::string& key) const {
        tmux({"send-keys", "-t", target(name), key});
    }

    // As a user drags the terminal's corner: the program in it sees SIGWINCH.
    void resize(const std::string& name, int columns, int rows) const {
        tmux({"resize-window", "-t", target(name), "-x", std::to_string(columns), "-y",
              std::to_string(rows)});
    }

    // The shell that runs the window's command (its program is a child of it).
    pid_t shellPid(const std::string& name) const {
        const std::string pid =
            tmux({"list-panes", "-t", target(name), "-F", "#{pane_pid}"}).output;
        return pid.empty() ? -1 : static_cast<pid_t>(std::stol(pid));
    }

    // Closes the window as a user does: its program gets SIGHUP.
    void close(const std::string& name) const { tmux({"kill-window", "-t", target(name)}); }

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
        words.insert(words.begin(), {"tmux", "-S", (dir_ / "socket").string(), "-f", "/dev/null"});
        return runCommand(words);
    }

    std::filesystem::path dir_;
    bool started_ = false;
};

}  // namespace testing_support
