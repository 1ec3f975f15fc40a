#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "UnusedUser.h"
#include "e2e/ServerProcess.h"

namespace testing_support {

// Makes the server run as the test user, as a service runs as its own: its
// directory and its settings file (written already) become the user's, so
// that its close can save them, and it starts through the user's launcher
// with `after` following it (prlimit, capabilities). False when a file could
// not be handed over.
[[nodiscard]] inline bool runAsUser(ServerProcess& server, const UnusedUser& user,
                                    const std::vector<std::string>& after = {}) {
    const bool handedOver = ::chown(server.dir().c_str(), user.uid(), user.uid()) == 0 &&
                            ::chmod(server.dir().c_str(), 0755) == 0 &&
                            ::chown(server.settingsPath().c_str(), user.uid(), user.uid()) == 0;
    std::vector<std::string> launcher = user.launcher();
    launcher.insert(launcher.end(), after.begin(), after.end());
    server.setLauncher(launcher);
    return handedOver;
}

}  // namespace testing_support
