#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/UniqueFd.h"
#include "tests/FreePort.h"

extern char** environ;

namespace testing_support {

// Tests in other processes that need the same thing take turns: each holds the
// lock file named for it as long as it uses the thing.
class TurnLock {
public:
    explicit TurnLock(const char* path) : fd_(::open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0666)) {
        if (!fd_.valid() || ::flock(fd_.get(), LOCK_EX) != 0) {
            throw std::runtime_error(std::string("turn lock ") + path);
        }
    }

private:
    platform::UniqueFd fd_;
};

// Tests in other processes that bind a port below 1024 (port 23 among them) take turns:
// each holds this lock from its choice of port until its server has gone.
class LowPortLock : public TurnLock {
public:
    LowPortLock() : TurnLock("/tmp/vorntelsrv-e2e-low-port.lock") {}
};

inline bool accepts(std::uint16_t port) {
    platform::UniqueFd caller(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    return ::connect(caller.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

inline std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
}

// Whether the process holds a TCP socket of the local port that listens
// (listening) or is a connection (not listening): a port that merely accepts
// may be another program's.
inline bool holdsSocketOn(pid_t pid, std::uint16_t port, bool listening) {
    // The process's own tables: it may run in a network namespace of its own.
    std::set<std::string> sockets;  // socket inodes, of both families
    for (const char* table_name : {"tcp", "tcp6"}) {
        std::ifstream table("/proc/" + std::to_string(pid) + "/net/" + table_name);
        std::string line;
        std::getline(table, line);
        while (std::getline(table, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
            fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
                timeout >> inode;
            const std::size_t colon = local.rfind(':');
            if ((state == "0A") == listening && colon != std::string::npos &&
                std::stoul(local.substr(colon + 1), nullptr, 16) == port) {
                sockets.insert("socket:[" + inode + "]");
            }
        }
    }
    std::error_code error;
    for (const auto& entry :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
        std::error_code unreadable;
        if (sockets.count(std::filesystem::read_symlink(entry.path(), unreadable).string()) != 0) {
            return true;
        }
    }
    return false;
}

inline bool listensOn(pid_t pid, std::uint16_t port) {
    return holdsSocketOn(pid, port, true);
}

// This process's environment without DISPLAY and WAYLAND_DISPLAY (and any
// other names given), so that a server started with it runs headless.
class HeadlessEnvironment {
public:
    explicit HeadlessEnvironment(const std::vector<std::string>& alsoUnset = {}) {
        std::vector<std::string> unset = {"DISPLAY", "WAYLAND_DISPLAY"};
        unset.insert(unset.end(), alsoUnset.begin(), alsoUnset.end());
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string_view entry(*e);
            const std::string_view name = entry.substr(0, entry.find('='));
            if (std::find(unset.begin(), unset.end(), name) == unset.end()) {
                entries_.emplace_back(*e);
            }
        }
        for (auto& entry : entries_) {
            pointers_.push_back(entry.data());
        }
        pointers_.push_back(nullptr);
    }
    HeadlessEnvironment(const HeadlessEnvironment&) = delete;
    HeadlessEnvironment& operator=(const HeadlessEnvironment&) = delete;

    char** get() { return pointers_.data(); }

private:
    std::vector<std::string> entries_;
    std::vector<char*> pointers_;
};

// Processes still running in a directory (their working directory), such as
// the BBS processes of a server that works there.
inline int processesWorkingIn(const std::filesystem::path& dir) {
    int count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        std::error_code error;
        const auto cwd = std::filesystem::read_symlink(entry.path() / "cwd", error);
        if (!error && cwd == dir) {
            ++count;
        }
    }
    return count;
}

// The built server, copied into a directory of its own so that its settings
// file beside it belongs to this test alone; started headless. With
// programFolder, the program and its settings file lie in that folder of the
// directory instead.
class ServerProcess {
public:
    explicit ServerProcess(const std::string& builtProgram, const std::string& programFolder = "") {
        char pattern[] = "/tmp/vorntelsrv-e2e-XXXXXX";
        if (::mkdtemp(pattern) == nullptr) {
            throw std::runtime_error("mkdtemp");
        }
        dir_ = pattern;
        home_ = programFolder.empty() ? dir_ : dir_ / programFolder;
        std::filesystem::create_directories(home_);
        program_ = home_ / "VornTelSrv";
        std::filesystem::copy_file(builtProgram, program_);
    }
    ~ServerProcess() {
        // A close request first, so that the server ends its BBS processes.
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            if (!exited(std::chrono::seconds(10))) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, nullptr, 0);
            }
        }
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }

    const std::filesystem::path& dir() const { return dir_; }
    std::filesystem::path settingsPath() const { return home_ / "VornTelSrv.INI"; }
    std::string settings() const { return readFile(settingsPath()); }
    std::string standardError() const { return readFile(dir_ / "stderr.txt"); }
    std::string standardOutput() const { return readFile(dir_ / "stdout.txt"); }
    const std::filesystem::path& program() const { return program_; }
    pid_t pid() const { return pid_; }

    // Words put in front of the program when it starts, such as a change of
    // user or limits; the first is a full path.
    void setLauncher(std::vector<std::string> words) { launcher_ = std::move(words); }

    void writeSettings(const std::string& content) const {
        std::ofstream(settingsPath(), std::ios::binary) << content;
    }

    // Settings lines in the file's own form: CR LF after each.
    static std::string settingsText(std::uint16_t port, int maxconn, int visibility,
                                    const std::string& workingdir, const std::string& commandline) {
        return "[config]\r\nport=" + std::to_string(port) +
               "\r\nmaxconn=" + std::to_string(maxconn) +
               "\r\nvisibility=" + std::to_string(visibility) + "\r\nworkingdir=" + workingdir +
               "\r\ncommandline=" + commandline + "\r\n";
    }

    // Names left out of the server's environment besides the displays.
    void unsetEnvironment(std::string name) { unset_.push_back(std::move(name)); }

    // closedStreams: started as a careless parent might, with 0, 1 and 2 closed.
    // Standard output and error go to files in the directory.
    void start(bool closedStreams = false, const std::vector<std::string>& arguments = {}) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        const std::string errPath = (dir_ / "stderr.txt").string();
        const std::string outPath = (dir_ / "stdout.txt").string();
        if (closedStreams) {
            for (int fd = 0; fd < 3; ++fd) {
                posix_spawn_file_actions_addclose(&actions, fd);
            }
        } else {
            posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
            posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(),
                                             O_WRONLY | O_CREAT | O_TRUNC, 0644);
            posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(),
                                             O_WRONLY | O_CREAT | O_TRUNC, 0644);
        }
        posix_spawn_file_actions_addchdir_np(&actions, "/");
        HeadlessEnvironment envp(unset_);
        std::vector<std::string> words = launcher_;
        words.push_back(program_.string());
        words.insert(words.end(), arguments.begin(), arguments.end());
        std::vector<char*> argv;
        for (auto& word : words) {
            argv.push_back(word.data());
        }
        argv.push_back(nullptr);
        const int error = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.get());
        posix_spawn_file_actions_destroy(&actions);
        if (error != 0) {
            pid_ = -1;
            throw std::runtime_error("posix_spawn of the server failed");
        }
    }

    // Starts and waits until the server listens on the port; false if it never does.
    bool startListening(std::uint16_t port, bool closedStreams = false,
                        const std::vector<std::string>& arguments = {}) {
        start(closedStreams, arguments);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
        while (std::chrono::steady_clock::now() < deadline) {
            if (listensOn(pid_, port)) {
                return true;
            }
            if (exited(std::chrono::milliseconds(20))) {
                return false;
            }
        }
        return false;
    }

    // Runs the program with arguments to its end, as a sysop runs --check;
    // its exit code, or nothing when it did not end within the time.
    std::optional<int> run(const std::vector<std::string>& arguments,
                           std::chrono::milliseconds within = std::chrono::seconds(30)) {
        start(false, arguments);
        if (!exited(within)) {
            return std::nullopt;
        }
        return exitCode_;
    }

    void signal(int number) const { ::kill(pid_, number); }

    // True once the server has ended within the time; its exit code is then known.
    bool exited(std::chrono::milliseconds within) {
        if (pid_ <= 0) {
            return true;
        }
        const auto deadline = std::chrono::steady_clock::now() + within;
        do {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        } while (std::chrono::steady_clock::now() < deadline);
        return false;
    }

    std::optional<int> exitCode() const { return exitCode_; }

private:
    std::filesystem::path dir_;
    std::filesystem::path home_;
    std::filesystem::path program_;
    std::vector<std::string> launcher_;
    std::vector<std::string> unset_;
    pid_t pid_ = -1;
    std::optional<int> exitCode_;
};

}  // namespace testing_support
