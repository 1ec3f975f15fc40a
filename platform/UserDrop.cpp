/*
 * Looks up an account in the password database and turns a root process into that account for
 * good. lookUpServiceUser builds the record, supplementary groups included, and dropToUser applies
 * it, after threadCount has shown that no second thread exists. The order inside the drop matters:
 * steps that need root's power come before the change of uid, the capability sets are written
 * after it, and the outcome is then read back from the kernel instead of being assumed. Every
 * failure is thrown.
 */
#include "platform/UserDrop.h"

#include <dirent.h>
#include <grp.h>
#include <linux/capability.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <stdexcept>

namespace platform {
namespace {

[[noreturn]] void fail(const std::string& what, int error) {
    throw std::runtime_error(what + ": " + std::strerror(error));
}

struct CapabilitySets {
    std::uint64_t permitted = 0;
    std::uint64_t effective = 0;
    std::uint64_t inheritable = 0;
};

// Version 3 of the capability interface hands 64 bits over as two 32-bit halves, low half first.
// Pid 0 in the header means the calling thread.
CapabilitySets capabilitiesOfThisThread() {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    if (::syscall(SYS_capget, &header, data) != 0) {
        fail("capget", errno);
    }
    const auto both = [](std::uint32_t low, std::uint32_t high) {
        return (std::uint64_t{high} << 32) | low;
    };
    return {both(data[0].permitted, data[1].permitted), both(data[0].effective, data[1].effective),
            both(data[0].inheritable, data[1].inheritable)};
}

// The inheritable set stays zero, since data starts zeroed. CAP_NET_BIND_SERVICE is bit 10, so a
// mask of 0x400 lands in data[0], while data[1] gets 0.
void setCapabilities(std::uint64_t permittedAndEffective) {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    for (int half = 0; half < 2; ++half) {
        const auto bits = static_cast<std::uint32_t>(permittedAndEffective >> (32 * half));
        data[half].permitted = bits;
        data[half].effective = bits;
    }
    if (::syscall(SYS_capset, &header, data) != 0) {
        fail("capset", errno);
    }
}

// Every capability the kernel knows, out of the bounding set: no program
// started from here on gains one, whatever its file capabilities or set-user-ID.
void emptyBoundingSet() {
    for (int capability = 0; capability <= 63; ++capability) {
        if (::prctl(PR_CAPBSET_READ, capability, 0, 0, 0) < 0) {
            break;  // beyond the kernel's last capability
        }
        if (::prctl(PR_CAPBSET_DROP, capability, 0, 0, 0) != 0) {
            fail("cannot empty the capability bounding set", errno);
        }
    }
}

}  // namespace

ServiceUser lookUpServiceUser(const std::string& name) {
    // getpwnam returns null for an unknown name and for a failed lookup alike. Only an errno
    // cleared beforehand tells the two apart in the message.
    errno = 0;
    const passwd* entry = name.empty() ? nullptr : ::getpwnam(name.c_str());
    if (entry == nullptr) {
        throw std::runtime_error("no user \"" + name + "\" in the password database" +
                                 (errno != 0 ? std::string(": ") + std::strerror(errno) : ""));
    }
    ServiceUser user;
    user.name = entry->pw_name;
    user.uid = entry->pw_uid;
    user.gid = entry->pw_gid;
    user.home = entry->pw_dir != nullptr ? entry->pw_dir : "";
    user.shell = entry->pw_shell != nullptr ? entry->pw_shell : "";
    if (user.uid == 0 || user.gid == 0) {
        throw std::runtime_error("user \"" + name +
                                 "\" is root (uid or gid 0): the server never serves as root");
    }
    int count = 16;
    for (;;) {
        user.groups.resize(static_cast<std::size_t>(count));
        // When the buffer is too small, getgrouplist fails and stores the count it needs: with 20
        // groups the first call, for 16, sets count to 20 and the second succeeds. Should count
        // not have grown, it is doubled, so that the loop still makes progress.
        const int before = count;
        if (::getgrouplist(user.name.c_str(), user.gid, user.groups.data(), &count) >= 0) {
            user.groups.resize(static_cast<std::size_t>(count));
            break;
        }
        if (count <= before) {
            count = before * 2;
        }
    }
    // The primary gid was checked above. A supplementary group 0 would pass that test and still
    // open files that root's group may use.
    for (const gid_t group : user.groups) {
        if (group == 0) {
            throw std::runtime_error("user \"" + name +
                                     "\" is in root's group: the server never serves with it");
        }
    }
    return user;
}

void dropToUser(const ServiceUser& user, bool keepBindCapability) {
    // capset and these prctl calls change the calling thread alone. A threadCount of -1, when the
    // tasks cannot be listed, stops the drop here too.
    if (threadCount() != 1) {
        throw std::runtime_error("a thread runs already; the change of user must come first");
    }
    // Dropping from the bounding set needs CAP_SETPCAP, which the change of uid takes away, so
    // this comes first.
    emptyBoundingSet();
    // Without this flag the kernel clears the permitted set once no uid is 0, and setCapabilities
    // below could not put the bind capability back into the effective set.
    if (::prctl(PR_SET_KEEPCAPS, keepBindCapability ? 1 : 0, 0, 0, 0) != 0) {
        fail("PR_SET_KEEPCAPS", errno);
    }
    // Groups and gid go before the uid: once the uid is no longer root's, the process may not set
    // them.
    if (::setgroups(user.groups.size(), user.groups.data()) != 0) {
        fail("setgroups", errno);
    }
    if (::setresgid(user.gid, user.gid, user.gid) != 0) {
        fail("setresgid", errno);
    }
    if (::setresuid(user.uid, user.uid, user.uid) != 0) {
        fail("setresuid", errno);
    }
    ::prctl(PR_SET_KEEPCAPS, 0, 0, 0, 0);
    setCapabilities(keepBindCapability ? std::uint64_t{1} << CAP_NET_BIND_SERVICE : 0);
    // EINVAL comes from a kernel that has no ambient set, so there is nothing to clear.
    if (::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0 && errno != EINVAL) {
        fail("cannot clear the ambient capabilities", errno);
    }
    // A BBS, running as the same user, must not read this process's memory.
    if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) {
        fail("PR_SET_DUMPABLE", errno);
    }

    // What must hold now; any doubt ends the start.
    uid_t ruid = 0, euid = 0, suid = 0;
    gid_t rgid = 0, egid = 0, sgid = 0;
    ::getresuid(&ruid, &euid, &suid);
    ::getresgid(&rgid, &egid, &sgid);
    if (ruid != user.uid || euid != user.uid || suid != user.uid || rgid != user.gid ||
        egid != user.gid || sgid != user.gid) {
        throw std::runtime_error("the change of user did not hold");
    }
    // These calls are meant to fail. One that succeeds shows a way back to root, and the start
    // ends.
    if (::setuid(0) == 0 || ::seteuid(0) == 0 || ::setgid(0) == 0 || ::setegid(0) == 0) {
        throw std::runtime_error("root could be had back after the change of user");
    }
    const CapabilitySets sets = capabilitiesOfThisThread();
    const std::uint64_t allowed = keepBindCapability ? std::uint64_t{1} << CAP_NET_BIND_SERVICE : 0;
    if ((sets.permitted & ~allowed) != 0 || (sets.effective & ~allowed) != 0 ||
        sets.inheritable != 0) {
        throw std::runtime_error("a capability is left after the change of user");
    }
}

int threadCount() {
    int count = 0;
    // Each thread is a directory named by its number. Testing the first character for 1 to 9
    // leaves out "." and "..".
    DIR* tasks = ::opendir("/proc/self/task");
    if (tasks == nullptr) {
        return -1;
    }
    while (const dirent* entry = ::readdir(tasks)) {
        count += entry->d_name[0] >= '1' && entry->d_name[0] <= '9' ? 1 : 0;
    }
    ::closedir(tasks);
    return count;
}

}  // namespace platform
