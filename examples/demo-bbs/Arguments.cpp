/*
 * Checks what a node program is started with: two arguments, the caller's address and an idle
 * limit. Numbers go through one strict parser, and bad input ends in a UsageError that names the
 * value or descriptor at fault. The address can be read from the connected socket or built from
 * two strings, and both ways write it as the host, "port" and the number.
 */
#include "examples/demo-bbs/Arguments.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <charconv>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace demobbs {
namespace {

constexpr int kMaxNode = 9999;
constexpr std::chrono::seconds kDefaultIdleLimit{300};

// Use value only after a true result: "12x" returns false yet leaves 12 in it, and so does a
// number outside the range.
bool parseNumber(std::string_view text, long long low, long long high, long long& value) {
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return !text.empty() && error == std::errc() && end == text.data() + text.size() &&
           value >= low && value <= high;
}

std::string quoted(std::string_view text) {
    return "\"" + std::string(text) + "\"";
}

}  // namespace

Arguments parseArguments(int argc, const char* const argv[]) {
    // argc counts the program's own name, so two arguments make 3. It can also be 0, which the
    // message reports as 0 rather than -1.
    if (argc != 3) {
        throw UsageError("expected 2 arguments, the node number and the socket descriptor, got " +
                         std::to_string(argc < 1 ? 0 : argc - 1));
    }
    long long node = 0;
    if (!parseNumber(argv[1], 1, kMaxNode, node)) {
        throw UsageError("the node number " + quoted(argv[1]) +
                         " is not a whole number from 1 to " + std::to_string(kMaxNode));
    }
    long long socket = 0;
    // The upper limit keeps the later cast to int from losing anything.
    if (!parseNumber(argv[2], 0, INT32_MAX, socket)) {
        throw UsageError("the socket descriptor " + quoted(argv[2]) +
                         " is not a descriptor number");
    }
    return {static_cast<int>(node), static_cast<int>(socket)};
}

// The checks run from general to specific, so the message names the first condition that fails:
// open, a socket, a stream, connected.
std::string callerAddressOf(int fd) {
    const std::string name = "descriptor " + std::to_string(fd);
    struct stat status {};
    if (::fstat(fd, &status) != 0) {
        throw UsageError(name + " is not open (" + std::strerror(errno) + ")");
    }
    if (!S_ISSOCK(status.st_mode)) {
        throw UsageError(name + " is not a socket");
    }
    int type = 0;
    socklen_t typeLength = sizeof type;
    if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &typeLength) != 0 || type != SOCK_STREAM) {
        throw UsageError(name + " is not a stream socket");
    }
    // Large enough for an address of any family; ss_family then tells which type to read it as.
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0) {
        throw UsageError(name + " is not a connected socket (" + std::strerror(errno) + ")");
    }
    // The IPv6 length also has room for the shorter IPv4 text, so both branches share the buffer.
    char host[INET6_ADDRSTRLEN] = {};
    if (peer.ss_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(&peer);
        ::inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
        // The port is stored in network byte order and must be swapped on little-endian machines
        // before printing.
        return std::string(host) + " port " + std::to_string(ntohs(in->sin_port));
    }
    if (peer.ss_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&peer);
        ::inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
        return std::string(host) + " port " + std::to_string(ntohs(in6->sin6_port));
    }
    // Other families, such as Unix domain sockets, have no IP address or port to show.
    return "this machine";
}

// Null and empty count alike as not set. Without an ip there is no address, even if a port is
// given; without a port the ip stands alone.
std::optional<std::string> callerAddressFromEnvironment(const char* ip, const char* port) {
    if (ip == nullptr || *ip == '\0') {
        return std::nullopt;
    }
    std::string address(ip);
    if (port != nullptr && *port != '\0') {
        address += std::string(" port ") + port;
    }
    return address;
}

// An unset or empty value means the default of 300 seconds, but "0" is an error, so the limit
// cannot be turned off here.
std::chrono::seconds idleLimit(const char* value) {
    if (value == nullptr || *value == '\0') {
        return kDefaultIdleLimit;
    }
    long long seconds = 0;
    if (!parseNumber(value, 1, 24 * 60 * 60, seconds)) {
        throw UsageError("DEMO_BBS_IDLE_SECONDS " + quoted(value) +
                         " is not a number of seconds from 1 to 86400");
    }
    return std::chrono::seconds(seconds);
}

}  // namespace demobbs
