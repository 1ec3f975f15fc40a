/*
 * Opens listening TCP sockets and reports failures with the endpoint they concern.
 * openListenSocket lets socketAddress fill a sockaddr in the address's own family, and that family
 * then decides the socket type and the option level. The options come before bind, which is where
 * they take effect, and listen comes last. A call that fails ends the sequence with a ListenError
 * naming it.
 */
#include "platform/ListenSocket.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>

namespace platform {
namespace {

// The address as bind takes it, in the family it belongs to.
socklen_t socketAddress(const IpAddress& address, std::uint16_t port, sockaddr_storage& storage) {
    // Clearing the whole storage leaves the fields not set below, such as the IPv6 scope and flow
    // label, at zero.
    storage = {};
    if (address.isIpv4()) {
        auto& in = reinterpret_cast<sockaddr_in&>(storage);
        in.sin_family = AF_INET;
        in.sin_addr.s_addr = htonl(address.ipv4());
        in.sin_port = htons(port);
        return sizeof in;
    }
    auto& in6 = reinterpret_cast<sockaddr_in6&>(storage);
    in6.sin6_family = AF_INET6;
    // Network order puts the highest byte first: i = 0 shifts by 56, i = 7 by 0.
    for (int i = 0; i < 8; ++i) {
        in6.sin6_addr.s6_addr[i] = static_cast<std::uint8_t>(address.high >> (56 - 8 * i));
        in6.sin6_addr.s6_addr[8 + i] = static_cast<std::uint8_t>(address.low >> (56 - 8 * i));
    }
    in6.sin6_port = htons(port);
    return sizeof in6;
}

}  // namespace

std::string formatEndpoint(const IpAddress& address, std::uint16_t port) {
    const std::string text = formatIpAddress(address);
    // Without the brackets the port would read as one more group of the IPv6 address.
    return (address.isIpv4() ? text : "[" + text + "]") + ":" + std::to_string(port);
}

// The base class is built first, so the message copies endpoint before the member moves it away.
ListenError::ListenError(int error, const char* call, std::string endpoint)
    : std::system_error(error, std::system_category(), std::string(call) + " " + endpoint),
      endpoint_(std::move(endpoint)) {}

UniqueFd openListenSocket(const IpAddress& address, std::uint16_t port,
                          const ListenSocketOptions& options) {
    sockaddr_storage storage;
    const socklen_t length = socketAddress(address, port, storage);
    const bool ipv6 = storage.ss_family == AF_INET6;
    const auto failed = [&](const char* call) {
        return ListenError(errno, call, formatEndpoint(address, port));
    };
    UniqueFd socket(::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!socket.valid()) {
        throw failed("socket");
    }
    const int one = 1;
    if (::setsockopt(socket.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
        throw failed("setsockopt");
    }
    // Where the system default is dual-stack, a listener on "::" would otherwise take IPv4 callers
    // too and collide with an IPv4 listener on the same port.
    if (ipv6 && ::setsockopt(socket.get(), IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one) != 0) {
        throw failed("setsockopt");
    }
    if (options.freeBind) {
        const int result =
            ipv6 ? ::setsockopt(socket.get(), IPPROTO_IPV6, IPV6_FREEBIND, &one, sizeof one)
                 : ::setsockopt(socket.get(), IPPROTO_IP, IP_FREEBIND, &one, sizeof one);
        if (result != 0) {
            throw failed("setsockopt");
        }
    }
    if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&storage), length) != 0) {
        throw failed("bind");
    }
    if (::listen(socket.get(), options.backlog > 0 ? options.backlog : SOMAXCONN) != 0) {
        throw failed("listen");
    }
    return socket;
}

// A socket that is not bound yet also gives 0, so 0 means no usable port in either case.
std::uint16_t boundPort(int fd) {
    sockaddr_storage storage{};
    socklen_t length = sizeof storage;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length) != 0) {
        return 0;
    }
    return ntohs(storage.ss_family == AF_INET6
                     ? reinterpret_cast<const sockaddr_in6&>(storage).sin6_port
                     : reinterpret_cast<const sockaddr_in&>(storage).sin_port);
}

}  // namespace platform
