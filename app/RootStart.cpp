/*
 * Turns a process started as root into one of the named user, and lets --check look at the same
 * preparations without making them. The start looks the user up and loads the host keys while it
 * is still root, then drops to the user and fits the environment. What it gained waits in two
 * file-level variables: the user for whoever asks, the keys until they are taken. Nothing locks
 * these, so the start must run before there are other threads.
 */
#include "app/RootStart.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <exception>
#include <iostream>

#include "platform/EventLog.h"

namespace {

// Set only after the drop has succeeded, so a value here means that the process already runs as
// that user.
std::optional<platform::ServiceUser> BecameUser;
std::vector<ssh::THostKey> RootHostKeys;

// What a login as the user would give the BBS processes, which inherit it:
// a root start's environment names root.
void UseUsersEnvironment(const platform::ServiceUser& User) {
    ::setenv("USER", User.name.c_str(), 1);
    ::setenv("LOGNAME", User.name.c_str(), 1);
    ::setenv("HOME", User.home.c_str(), 1);
    ::setenv("SHELL", User.shell.c_str(), 1);
}

}  // namespace

std::optional<int> StartAsRootWhenAsked(const TCommandOptions& Options) {
    if (Options.User.empty()) {
        return std::nullopt;
    }
    // The order matters. The lookup comes first, so an unknown name fails before any key is made.
    // The keys must be loaded before dropToUser, because the user may not read root's directory.
    try {
        if (::geteuid() != 0) {
            throw std::runtime_error("--user needs a start as root (this is uid " +
                                     std::to_string(::geteuid()) + ")");
        }
        platform::ServiceUser user = platform::lookUpServiceUser(Options.User);
        RootHostKeys = ssh::LoadOrMakeRootHostKeys(Options.HostKeyDirectory);
        // Ports below 1024 are bound later, as the user: the one capability
        // that needs is kept until they are (dropBindCapability).
        platform::dropToUser(user, true);
        UseUsersEnvironment(user);
        // Moved last, since the drop and the environment still read from user.
        BecameUser = std::move(user);
    } catch (const std::exception& error) {
        // The drop can fail after the keys were loaded; a failed start keeps none of them.
        RootHostKeys.clear();
        std::cerr << "VornTelSrv: cannot start as root for user " +
                         platform::quotedLogText(Options.User) + ": "
                  << error.what() << "\n";
        return 1;
    }
    return std::nullopt;
}

const std::optional<platform::ServiceUser>& RootStartUser() {
    return BecameUser;
}

std::vector<ssh::THostKey> TakeRootHostKeys() {
    // The move leaves the vector empty, so a second call returns no keys.
    return std::move(RootHostKeys);
}

void CheckRootStart(const TCommandOptions& Options, nodes::TCheckReport& Report) {
    if (Options.User.empty()) {
        return;
    }
    platform::LogLine user("root-start");
    user.text("user", Options.User);
    try {
        const platform::ServiceUser found = platform::lookUpServiceUser(Options.User);
        Report.Info(user.number("uid", found.uid).number("gid", found.gid));
    } catch (const std::exception& error) {
        Report.Problem(user.text("error", error.what()));
    }
    const std::string& directory = Options.HostKeyDirectory;
    platform::LogLine place("root-host-keys");
    place.text("directory", directory);
    if (::access(directory.c_str(), F_OK) != 0) {
        Report.Info(place.word("state", "made-at-start"));
        return;
    }
    // A directory that fails this test ends the check here, and the key files in it are not looked
    // at.
    if (const std::string problem = ssh::NotRootsAlone(directory, true, false); !problem.empty()) {
        Report.Problem(place.text("error", "the directory " + problem));
        return;
    }
    Report.Info(place);
    for (const std::string& path : ssh::MadeKeyPaths(directory)) {
        platform::LogLine line("ssh-host-key");
        line.text("file", path);
        // errno is read only when access has just failed. A failure other than a missing file goes
        // on to NotRootsAlone instead of being reported as a key still to be made.
        if (::access(path.c_str(), F_OK) != 0 && errno == ENOENT) {
            Report.Info(line.word("state", "made-at-start"));
        } else if (const std::string problem = ssh::NotRootsAlone(path, false, true);
                   !problem.empty()) {
            Report.Problem(line.text("error", "the private key " + problem));
        } else {
            try {
                const ssh::THostKey key = ssh::ReadPublicKey(path + ".pub");
                Report.Info(line.word("type", key.Type).word("fingerprint", key.Fingerprint));
            } catch (const std::exception& error) {
                Report.Problem(line.text("error", error.what()));
            }
        }
    }
}
