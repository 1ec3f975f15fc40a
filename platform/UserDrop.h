#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace platform {

// The user a start as root hands the process to, from the password database.
struct ServiceUser {
    std::string name;
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups;  // the supplementary groups, the primary one among them
    std::string home;
    std::string shell;
};

// The user of that name; throws std::runtime_error when there is none, or
// when it is root (uid 0) or has root's group: a drop to it would keep root's power.
ServiceUser lookUpServiceUser(const std::string& name);

// Becomes the user for good, from root: the user's groups, gid and uid (real,
// effective and saved), every capability gone from the bounding set, the
// inheritable and ambient sets emptied, and not dumpable (the change of uid
// resets that). With keepBindCapability the permitted and effective sets keep
// CAP_NET_BIND_SERVICE alone, for a port below 1024 bound later (then dropped
// by dropBindCapability); without it they are empty. Must run while the process
// has one thread, so that no thread keeps root. Checks that root cannot be had
// back; throws std::runtime_error with the cause, after which the process must end.
void dropToUser(const ServiceUser& user, bool keepBindCapability);

// The threads of this process now, as /proc/self/task lists them.
int threadCount();

}  // namespace platform
