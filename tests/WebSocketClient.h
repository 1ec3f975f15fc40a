/*
 * Plays the browser's side of a WebSocket in tests, with plain blocking-style calls on a socket.
 * connectFrom makes the TCP connection, upgrade sends the HTTP request and reads the answer's
 * head, and from then on clientFrame builds what is sent while readServerFrame and readServerData
 * take apart what comes back. Frames are put together byte by byte rather than by a library, so a
 * test can also build ones that break the protocol. No state is kept between calls apart from the
 * socket, so bytes must be read in order and whole frames at a time.
 */
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

#include "Callers.h"
#include "LoopbackPair.h"
#include "platform/Deadline.h"
#include "platform/UniqueFd.h"

namespace testing_support {

// One WebSocket frame as a client writes it: masked unless told otherwise.
inline std::string clientFrame(std::uint8_t opcode, const std::string& payload, bool fin = true,
                               bool masked = true, std::uint8_t rsv = 0) {
    std::string frame;
    // The top bit is FIN, the next three are the reserved bits and the low four the opcode: Text
    // with rsv 4 gives 0x80 | 0x40 | 0x01 = 0xc1.
    frame += static_cast<char>((fin ? 0x80 : 0) | (rsv << 4) | opcode);
    const std::uint8_t maskBit = masked ? 0x80 : 0;
    // Lengths up to 125 fit in the second byte. 126 there announces a 16-bit length and 127 a
    // 64-bit one, high byte first: 200 becomes 126, 0x00, 0xc8.
    if (payload.size() < 126) {
        frame += static_cast<char>(maskBit | payload.size());
    } else if (payload.size() < 65536) {
        frame += static_cast<char>(maskBit | 126);
        frame += static_cast<char>(payload.size() >> 8);
        frame += static_cast<char>(payload.size() & 0xff);
    } else {
        frame += static_cast<char>(maskBit | 127);
        for (int shift = 56; shift >= 0; shift -= 8) {
            frame +=
                static_cast<char>((static_cast<std::uint64_t>(payload.size()) >> shift) & 0xff);
        }
    }
    // A fixed key gives the same bytes on each run. Masking XORs each payload byte with the key
    // byte at its index modulo 4, so 'h' (0x68) at index 0 goes out as 0x7a.
    const char key[4] = {0x12, 0x34, 0x56, 0x78};
    if (masked) {
        frame.append(key, 4);
    }
    for (std::size_t i = 0; i < payload.size(); ++i) {
        frame += masked ? static_cast<char>(payload[i] ^ key[i % 4]) : payload[i];
    }
    return frame;
}

// The code goes high byte first, so 1000 (0x03e8) becomes 0x03, 0xe8. It is not checked, which
// lets tests send codes that are not allowed.
inline std::string closePayload(std::uint16_t code, const std::string& reason = {}) {
    return std::string{static_cast<char>(code >> 8), static_cast<char>(code & 0xff)} + reason;
}

struct ServerFrame {
    bool fin = true;
    std::uint8_t opcode = 0;
    std::string payload;
    // For a close frame: its code, 0 when it has none.
    std::uint16_t closeCode() const {
        // The casts to unsigned char keep a byte such as 0xe8 from turning negative where char is
        // signed, which would spoil the code.
        return payload.size() >= 2
                   ? static_cast<std::uint16_t>((static_cast<unsigned char>(payload[0]) << 8) |
                                                static_cast<unsigned char>(payload[1]))
                   : 0;
    }
};

// Reads one frame from the server; nothing when the stream ends or the time runs out.
inline std::optional<ServerFrame> readServerFrame(int fd, int timeoutMs = 10000) {
    // timeoutMs is given afresh to each of up to three reads, so it is no limit for the frame as a
    // whole.
    const std::string head = readExactly(fd, 2, timeoutMs);
    if (head.size() < 2) {
        return std::nullopt;
    }
    ServerFrame frame;
    frame.fin = (head[0] & 0x80) != 0;
    frame.opcode = static_cast<std::uint8_t>(head[0] & 0x0f);
    if ((head[1] & 0x80) != 0) {
        throw std::runtime_error("a server frame must not be masked");
    }
    std::uint64_t length = static_cast<unsigned char>(head[1]) & 0x7f;
    if (length >= 126) {
        const std::string extended = readExactly(fd, length == 126 ? 2 : 8, timeoutMs);
        length = 0;
        for (const char c : extended) {
            length = (length << 8) | static_cast<unsigned char>(c);
        }
    }
    // A length of 0 is a valid frame with an empty payload, not the end of the stream.
    frame.payload = readExactly(fd, static_cast<std::size_t>(length), timeoutMs);
    if (frame.payload.size() != length) {
        return std::nullopt;
    }
    return frame;
}

// The data of binary and text frames until `wanted` has come (pings are
// answered, other control frames end the wait).
inline std::string readServerData(int fd, const std::string& wanted, int timeoutMs = 10000) {
    std::string data;
    // One deadline covers the whole wait: each frame gets just the time that is left, so a stream
    // of other frames cannot prolong it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (data.find(wanted) == std::string::npos) {
        const int left = platform::pollTimeoutUntil(deadline);
        if (left == 0) {
            break;
        }
        const auto frame = readServerFrame(fd, left);
        if (!frame || frame->opcode == 0x8) {
            break;
        }
        // Payloads are joined, so `wanted` may be spread over several frames. A ping or pong adds
        // nothing and the wait goes on. On a timeout or a close the caller gets what has come so
        // far and must look for `wanted` itself.
        if (frame->opcode <= 0x2) {
            data += frame->payload;
        }
    }
    return data;
}

// Each extra field must bring its own CR LF, because the one added last is the empty line that
// ends the head.
inline std::string upgradeRequest(const std::string& extraFields = {}) {
    return "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n" +
           extraFields + "\r\n";
}

// A TCP caller from the given local address (127.0.0.1, 127.0.0.2, ...).
inline platform::UniqueFd connectFrom(const char* localAddress, std::uint16_t port) {
    platform::UniqueFd caller(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // The port stays 0, so the system picks a free one; the address alone decides which caller the
    // server sees.
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, localAddress, &local.sin_addr);
    if (::bind(caller.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        throw std::runtime_error("bind to the caller's address");
    }
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    server.sin_port = htons(port);
    if (::connect(caller.get(), reinterpret_cast<sockaddr*>(&server), sizeof server) != 0) {
        throw std::runtime_error("connect");
    }
    return caller;
}

// Sends the upgrade request and reads the answer's head; returns the head.
inline std::string upgrade(int fd, const std::string& extraFields = {}) {
    sendAll(fd, upgradeRequest(extraFields));
    std::string head;
    while (head.find("\r\n\r\n") == std::string::npos) {
        // One byte at a time, so that a frame sent right behind the head stays in the socket for
        // readServerFrame. If the stream ends early, the part read so far is returned.
        const std::string more = readExactly(fd, 1, 10000);
        if (more.empty()) {
            break;
        }
        head += more;
    }
    return head;
}

}  // namespace testing_support
