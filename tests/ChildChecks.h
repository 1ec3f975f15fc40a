#pragma once

#include <dirent.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>

#include "platform/CommandWords.h"

namespace testing_support {

// A helper program built beside the test programs.
inline std::string helper(const std::string& name) {
    return platform::ownProgramDirectory() + "/" + name;
}

inline int openDescriptorCount() {
    int count = 0;
    DIR* dir = ::opendir("/proc/self/fd");
    while (dirent* entry = ::readdir(dir)) {
        count += entry->d_name[0] != '.';
    }
    ::closedir(dir);
    return count;
}

// No child of this process is left, not even a zombie.
inline bool noChildLeft() {
    siginfo_t info{};
    return ::waitid(P_ALL, 0, &info, WEXITED | WNOHANG) == -1 && errno == ECHILD;
}

inline bool processExists(pid_t pid) {
    return std::filesystem::exists("/proc/" + std::to_string(pid));
}

inline bool processExists(const std::string& pid) {
    return !pid.empty() && std::filesystem::exists("/proc/" + pid);
}

// Gone, or a zombie that no longer runs (its parent may be another's now).
inline bool processEnded(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(stat, text)) {
        return true;
    }
    const auto close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() &&
           (text[close + 2] == 'Z' || text[close + 2] == 'X');
}

// A directory of its own for one test, removed with everything in it.
class TempDir {
public:
    TempDir() {
        char pattern[] = "/tmp/vorn-test-XXXXXX";
        path_ = ::mkdtemp(pattern);
    }
    ~TempDir() { std::filesystem::remove_all(path_); }
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// The pid a helper wrote into its file, once it is there; -1 after 30 s.
inline pid_t waitForPid(const std::string& pidFile) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (; std::chrono::steady_clock::now() < until;
         std::this_thread::sleep_for(std::chrono::milliseconds(5))) {
        std::ifstream in(pidFile);
        pid_t pid = 0;
        if (in >> pid) {
            return pid;
        }
    }
    return -1;
}

// The key=value lines that the probe helpers write about what they saw.
using Report = std::map<std::string, std::string>;

inline Report readReport(const std::string& path) {
    Report report;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        const auto equals = line.find('=');
        if (equals != std::string::npos) {
            report[line.substr(0, equals)] = line.substr(equals + 1);
        }
    }
    return report;
}

}  // namespace testing_support
