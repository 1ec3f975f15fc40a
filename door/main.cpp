// vorn-door SOCKET -- PROGRAM [ARGUMENT...]: runs a terminal program for the
// caller on an inherited socket, as the node server's Command Line
// `vorn-door %H -- /usr/games/nethack-console`.

#include "door/Bridge.h"
#include "door/DoorOptions.h"
#include "platform/SignalPipe.h"

#include <fcntl.h>
#include <signal.h>

#include <exception>
#include <iostream>

int main(int argc, char** argv) {
    door::DoorOptions options;
    try {
        options = door::parseDoorOptions(std::vector<std::string>(argv + 1, argv + argc));
        door::checkCallerSocket(options.socket);
    } catch (const door::UsageError& error) {
        std::cerr << "vorn-door: " << error.what() << "\n" << door::kDoorUsage;
        return 2;
    }
    try {
        ::signal(SIGPIPE, SIG_IGN);
        // The server's close, or a console's: the program is hung up as when
        // the caller goes.
        const platform::SignalPipe signals{SIGTERM, SIGINT, SIGHUP};
        platform::UniqueFd socket(options.socket);
        ::fcntl(socket.get(), F_SETFD, FD_CLOEXEC);
        door::Bridge bridge(std::move(socket), options, signals.readEnd());
        return bridge.run();
    } catch (const std::exception& error) {
        std::cerr << "vorn-door: " << error.what() << "\n";
        return 1;
    }
}
