/*
 * Turns the command line into DoorOptions and checks that the descriptor it names can carry a
 * call. Parsing looks at the words alone, while the socket check asks the system, so parsing has
 * to come first to supply the number. Both report a fault by throwing UsageError.
 */
#include "door/DoorOptions.h"

#include <sys/socket.h>
#include <sys/stat.h>

#include <charconv>
#include <climits>

namespace door {
namespace {

long wholeNumber(const std::string& text, long low, long high, const std::string& what) {
    long value = 0;
    // Parsing must stop exactly at the end of the text, so "12x" is refused, as are "+5" and a
    // leading space.
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size() || value < low ||
        value > high) {
        throw UsageError(what + " \"" + text + "\" is not a whole number from " +
                         std::to_string(low) + " to " + std::to_string(high));
    }
    return value;
}

}  // namespace

DoorOptions parseDoorOptions(const std::vector<std::string>& arguments) {
    DoorOptions options;
    bool socketSeen = false;
    std::size_t i = 0;
    // The first "--" ends the bridge's own words and leaves i on it; later words, even "--idle",
    // belong to the program.
    for (; i < arguments.size() && arguments[i] != "--"; ++i) {
        const std::string& word = arguments[i];
        // Moves i on to the value so that the loop does not read it again as a word of its own.
        const auto value = [&]() -> const std::string& {
            if (i + 1 >= arguments.size() || arguments[i + 1] == "--") {
                throw UsageError(word + " needs a value");
            }
            return arguments[++i];
        };
        if (word == "--cp437") {
            options.cp437 = true;
        } else if (word == "--idle") {
            // At most 604800 seconds, a week. Zero is refused here; leaving the option out is how
            // to have no limit.
            options.idle = std::chrono::seconds(wholeNumber(value(), 1, 86400 * 7, "--idle"));
        } else if (word == "--grace") {
            options.grace = std::chrono::seconds(wholeNumber(value(), 0, 600, "--grace"));
        } else if (word.starts_with("-")) {
            throw UsageError("unknown option " + word);
        } else if (socketSeen) {
            throw UsageError("one socket only; the program goes after --");
        } else {
            options.socket =
                static_cast<int>(wholeNumber(word, 0, INT_MAX, "the socket descriptor"));
            socketSeen = true;
        }
    }
    if (!socketSeen) {
        throw UsageError("no socket descriptor (the node server's %H)");
    }
    // Holds both when "--" is missing (i equals the size) and when it is the last word.
    if (i + 1 >= arguments.size()) {
        throw UsageError("no program after --");
    }
    // For 5 -- prog -x, i is 1 and the command becomes prog -x.
    options.command.assign(arguments.begin() + static_cast<long>(i) + 1, arguments.end());
    return options;
}

void checkCallerSocket(int fd) {
    struct stat status {};
    if (::fstat(fd, &status) != 0) {
        throw UsageError("descriptor " + std::to_string(fd) + " is not open");
    }
    if (!S_ISSOCK(status.st_mode)) {
        throw UsageError("descriptor " + std::to_string(fd) + " is not a socket");
    }
    int type = 0;
    socklen_t length = sizeof type;
    if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) != 0 || type != SOCK_STREAM) {
        throw UsageError("descriptor " + std::to_string(fd) + " is not a stream socket");
    }
    sockaddr_storage peer{};
    // getsockopt() has overwritten length with the size of an int, so it is set again for the
    // larger address.
    length = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0) {
        throw UsageError("descriptor " + std::to_string(fd) + " is not a connected socket");
    }
}

}  // namespace door
