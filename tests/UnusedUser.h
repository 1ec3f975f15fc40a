#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/UniqueFd.h"

namespace testing_support {

// The real uid of each process now running as `uid`.
inline std::vector<pid_t> processesOf(uid_t uid) {
    std::vector<pid_t> found;
    std::error_code error;
    for (auto it = std::filesystem::directory_iterator("/proc", error);
         !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (name.empty() || name[0] < '1' || name[0] > '9') {
            continue;
        }
        std::ifstream status(it->path() / "status");
        std::string line;
        while (std::getline(status, line)) {
            if (line.rfind("Uid:", 0) == 0) {
                if (std::strtoul(line.c_str() + 4, nullptr, 10) == uid) {
                    found.push_back(static_cast<pid_t>(std::atoi(name.c_str())));
                }
                break;
            }
        }
    }
    return found;
}

// A uid that no process runs as and no other test uses meanwhile (a lock file
// per uid, held while this lives), so that limits on the user's tasks count
// only what a test starts under it. Whatever still runs under it at the end is
// killed.
class UnusedUser {
public:
    UnusedUser() {
        for (uid_t uid = 64100; uid < 64200; ++uid) {
            platform::UniqueFd lock(
                ::open(("/tmp/vorntelsrv-test-uid-" + std::to_string(uid)).c_str(),
                       O_RDWR | O_CREAT | O_CLOEXEC, 0666));
            if (!lock.valid() || ::flock(lock.get(), LOCK_EX | LOCK_NB) != 0 ||
                !processesOf(uid).empty()) {
                continue;
            }
            uid_ = uid;
            lock_ = std::move(lock);
            return;
        }
        throw std::runtime_error("no unused uid between 64100 and 64199");
    }
    ~UnusedUser() {
        for (pid_t pid : processesOf(uid_)) {
            ::kill(pid, SIGKILL);
        }
    }
    UnusedUser(const UnusedUser&) = delete;
    UnusedUser& operator=(const UnusedUser&) = delete;

    uid_t uid() const { return uid_; }

    // Words that run a program as this user (and group), with no capabilities left.
    std::vector<std::string> launcher() const {
        const std::string id = std::to_string(uid_);
        return {"/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups"};
    }

    // Whether this test can run programs as another user.
    static bool available() { return ::geteuid() == 0 && ::access("/usr/bin/setpriv", X_OK) == 0; }

private:
    uid_t uid_ = 0;
    platform::UniqueFd lock_;
};

}  // namespace testing_support
