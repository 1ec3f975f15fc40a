/*
 * Runs a Python driver as a child process and talks to it over two pipes, one JSON line out and
 * one JSON line back. The public calls build a command, send() writes it, and answer() waits for
 * the reply and leaves its text in value_ or error_. Each call reads its own answer before it
 * returns, so one object serves one thread at a time. The constructor already waits for a first
 * line from the driver, and ready() tells how that went. The destructor closes the driver's input
 * and reaps the process.
 */
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/UniqueFd.h"

// POSIX leaves it to the program to declare this; the driver gets the test's own environment
// through it.
extern char** environ;

namespace testing_support {

// One page in a real headless Chromium, driven through its DevTools protocol
// by tests/e2e/chromium_page.py (python3-websockets). Every call waits for the
// driver's answer; a failed one returns false or an empty text, and error()
// says why.
class ChromiumPage {
public:
    // The import is tried in the same interpreter that the constructor starts, so a package
    // installed for another Python does not count.
    static bool available() {
        return ::access("/usr/bin/chromium", X_OK) == 0 &&
               ::access("/usr/bin/python3", X_OK) == 0 &&
               ::system("/usr/bin/python3 -c 'import websockets' 2>/dev/null") == 0;
    }

    // The flags follow the script's path as its arguments. A driver that cannot be started throws;
    // one that starts and reports a failure leaves ready() false and the reason in error().
    explicit ChromiumPage(const std::vector<std::string>& chromiumFlags = {}) {
        int toDriver[2];
        int fromDriver[2];
        // Close-on-exec leaves the driver only the copies made at 0 and 1. If it inherited the
        // write end of its own input, closing input_ here would never show it an end of input.
        if (::pipe2(toDriver, O_CLOEXEC) != 0 || ::pipe2(fromDriver, O_CLOEXEC) != 0) {
            throw std::runtime_error("pipe2");
        }
        input_.reset(toDriver[1]);
        output_.reset(fromDriver[0]);
        platform::UniqueFd driverIn(toDriver[0]);
        platform::UniqueFd driverOut(fromDriver[1]);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, driverIn.get(), 0);
        posix_spawn_file_actions_adddup2(&actions, driverOut.get(), 1);
        std::vector<std::string> words = {"/usr/bin/python3", CHROMIUM_PAGE_DRIVER};
        words.insert(words.end(), chromiumFlags.begin(), chromiumFlags.end());
        // These pointers lead into the strings of words, which must neither change nor go away
        // before the spawn.
        std::vector<char*> argv;
        for (auto& word : words) {
            argv.push_back(word.data());
        }
        argv.push_back(nullptr);
        // posix_spawn returns the error number itself instead of setting errno, hence the test
        // against 0.
        const int error = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (error != 0) {
            throw std::runtime_error("cannot start the Chromium driver");
        }
        // The driver's first line comes without a command and says whether the page is up.
        ready_ = answer(60000);
    }
    ~ChromiumPage() {
        input_.reset();  // the driver ends Chromium and itself at the end of its input
        // waitpid has no time limit of its own, so the exit is polled every 20 ms. After 20
        // seconds the driver is killed, and the blocking wait that follows leaves no zombie.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        int status = 0;
        while (::waitpid(pid_, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, &status, 0);
                break;
            }
            ::usleep(20000);
        }
    }
    // The child has one owner: a copy's destructor would wait for the same process again, or kill
    // it.
    ChromiumPage(const ChromiumPage&) = delete;
    ChromiumPage& operator=(const ChromiumPage&) = delete;

    bool ready() const { return ready_; }
    // A success does not clear error(), nor a failure value(): each keeps its last text, so go by
    // the call's result first.
    const std::string& error() const { return error_; }
    const std::string& value() const { return value_; }

    bool open(const std::string& url) { return command("open", url); }
    // Whether the text shows in the element within the time; "terminal" is the
    // text on the page's terminal screen.
    bool waitText(const std::string& text, const std::string& selector = "terminal",
                  int seconds = 20) {
        // This side waits 30 seconds longer than the driver is told to, 50000 ms for the default
        // 20 seconds, so that the driver's own "not found" arrives before the wait here gives up.
        return send("{\"waitText\":" + quoted(text) + ",\"selector\":" + quoted(selector) +
                        ",\"seconds\":" + std::to_string(seconds) + "}",
                    (seconds + 30) * 1000);
    }
    std::string text(const std::string& selector = "terminal") {
        // An empty text can mean a failed call as well as an element without text.
        return command("text", selector) ? value_ : std::string();
    }
    bool type(const std::string& keys) { return command("type", keys); }
    bool typeLine(const std::string& keys) { return type(keys + "\r"); }
    bool click(const std::string& selector) { return command("click", selector); }
    bool screenshot(const std::string& path) { return command("screenshot", path); }
    // A named key (Backspace, Delete, ArrowUp, F1, ...); modifiers 2 Ctrl, 8 Shift.
    bool key(const std::string& name, int modifiers = 0) {
        // Modifiers add up as bits: 10 is Ctrl and Shift together.
        return send(
            "{\"key\":" + quoted(name) + ",\"modifiers\":" + std::to_string(modifiers) + "}",
            60000);
    }
    // Emulates a device of that size (CSS pixels, one device pixel each).
    bool viewport(int width, int height, bool touch = false) {
        return send("{\"viewport\":[" + std::to_string(width) + "," + std::to_string(height) +
                        "],\"touch\":" + (touch ? "true" : "false") + "}",
                    60000);
    }
    bool tap(const std::string& selector) { return command("tap", selector); }
    // The colours ("rrggbb", separated by blanks) at the points of a JSON list
    // [[x, y], ...] in a screenshot.
    std::string pixels(const std::string& points) {
        // The points go in as raw JSON, not quoted, so the caller must pass a well-formed list; an
        // empty text becomes an empty list.
        return send("{\"pixels\":" + (points.empty() ? std::string("[]") : points) + "}", 60000)
                   ? value_
                   : std::string();
    }
    // "start" records the page's HTTP responses; "take" hands them out as JSON.
    std::string network(const std::string& what) {
        return command("network", what) ? value_ : std::string();
    }
    // Whether the expression's value becomes the text within the time.
    bool waitEval(const std::string& expression, const std::string& value, int seconds = 20) {
        return send("{\"waitEval\":" + quoted(expression) + ",\"value\":" + quoted(value) +
                        ",\"seconds\":" + std::to_string(seconds) + "}",
                    (seconds + 30) * 1000);
    }
    // The expression's value, when it is a string.
    std::string eval(const std::string& expression) {
        return command("eval", expression) ? value_ : std::string();
    }

private:
    // Escapes what JSON forbids inside a string. A line feed in the text must not stay bare
    // either, as it would end the command early; bytes from 0x80 up pass unchanged, so the text
    // has to be UTF-8.
    static std::string quoted(const std::string& text) {
        std::string out = "\"";
        for (const char c : text) {
            if (c == '"' || c == '\\') {
                out += '\\';
                // Where char is signed, a UTF-8 byte such as 0xc3 is negative and would pass for a
                // control character without the cast.
                out += c;
            } else if (static_cast<unsigned char>(c) < 0x20) {
                char escaped[8];
                std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
                out += escaped;
            } else {
                out += c;
            }
        }
        return out + "\"";
    }

    bool command(const std::string& name, const std::string& argument) {
        return send("{" + quoted(name) + ":" + quoted(argument) + "}", 60000);
    }

    bool send(const std::string& json, int timeoutMs) {
        const std::string line = json + "\n";
        // A short write counts as a failure, since half a line would leave the driver waiting for
        // the rest.
        if (::write(input_.get(), line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
            error_ = "the driver has gone";
            return false;
        }
        return answer(timeoutMs);
    }

    // Reads one answer line: {"ok": true, "value": ...} or {"ok": false, "error": "..."}.
    bool answer(int timeoutMs) {
        std::string line;
        // Fixed once for the whole answer, so that a line arriving in pieces cannot stretch the
        // wait.
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            // Looked at before polling: an earlier read may have brought this line already, and
            // poll knows nothing of bytes held here.
            const auto newline = pending_.find('\n');
            if (newline != std::string::npos) {
                line = pending_.substr(0, newline);
                pending_.erase(0, newline + 1);
                break;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd waiting{output_.get(), POLLIN, 0};
            // The time left is checked first because a negative timeout would make poll wait
            // without end.
            if (left.count() <= 0 || ::poll(&waiting, 1, static_cast<int>(left.count())) <= 0) {
                error_ = "no answer from the driver";
                return false;
            }
            char buffer[65536];
            const ssize_t n = ::read(output_.get(), buffer, sizeof buffer);
            if (n <= 0) {
                error_ = "the driver has ended";
                return false;
            }
            pending_.append(buffer, static_cast<std::size_t>(n));
        }
        // Text inside a value cannot imitate this mark, as JSON puts a backslash before each quote
        // within a string.
        const bool ok = line.find("\"ok\": true") != std::string::npos;
        const std::string key = ok ? "\"value\": " : "\"error\": ";
        const auto at = line.find(key);
        const std::string raw = at == std::string::npos ? "" : line.substr(at + key.size());
        (ok ? value_ : error_) = unquoted(raw);
        return ok;
    }

    // A JSON string's text; anything else as it stands.
    static std::string unquoted(const std::string& raw) {
        if (raw.empty() || raw[0] != '"') {
            return raw;
        }
        std::string out;
        // Ends at the first bare quote; an escaped one is consumed together with its backslash
        // below. What follows the string on the line, such as the closing brace, is dropped.
        for (std::size_t i = 1; i < raw.size() && raw[i] != '"'; ++i) {
            if (raw[i] != '\\' || i + 1 >= raw.size()) {
                out += raw[i];
                continue;
            }
            const char escaped = raw[++i];
            if (escaped == 'n') {
                out += '\n';
            } else if (escaped == 't') {
                out += '\t';
            } else if (escaped == 'u' && i + 4 < raw.size()) {
                // Four hex digits become UTF-8: 00e4 gives the bytes c3 a4, and 2500, a
                // box-drawing line, gives e2 94 80.
                const unsigned code =
                    static_cast<unsigned>(std::stoul(raw.substr(i + 1, 4), nullptr, 16));
                i += 4;
                if (code < 0x80) {
                    out += static_cast<char>(code);
                } else if (code < 0x800) {
                    out += static_cast<char>(0xc0 | (code >> 6));
                    out += static_cast<char>(0x80 | (code & 0x3f));
                } else {
                    out += static_cast<char>(0xe0 | (code >> 12));
                    out += static_cast<char>(0x80 | ((code >> 6) & 0x3f));
                    out += static_cast<char>(0x80 | (code & 0x3f));
                }
            } else {
                out += escaped;
            }
        }
        return out;
    }

    pid_t pid_ = -1;
    // Named from the driver's side: input_ is the end written here, output_ the end read here.
    platform::UniqueFd input_;
    platform::UniqueFd output_;
    // Bytes read beyond the last answer's newline, kept for the next answer().
    std::string pending_;
    std::string value_;
    std::string error_;
    bool ready_ = false;
};

}  // namespace testing_support
