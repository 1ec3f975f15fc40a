// Bytes per second from a terminal program to its caller through each way of
// putting the program on a node, in one run: vorn-door, the socat recipe, and
// inetutils' telnetd with the socket as its standard input (`telnetd -E`, what
// Debian 12 ships for `in.telnetd -L`), where it is installed. The program
// writes 100 MB; the caller is a Telnet client on a loopback TCP connection
// that refuses every option and reads as fast as it can.
//
//   DoorBench VORN_DOOR [MEGABYTES]
#include "platform/ChildProcess.h"
#include "platform/SystemError.h"
#include "platform/UniqueFd.h"
#include "telnet/Decoder.h"
#include "telnet/Protocol.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Pair {
    platform::UniqueFd caller;
    platform::UniqueFd server;
};

// Makes both ends of a TCP connection in one thread. The port is left at zero, so bind picks a
// free one; getsockname writes it back into the same address, which connect then uses.
Pair loopbackPair() {
    platform::UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener.get(), 1) != 0 ||
        ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        platform::throwSystemError("listen");
    }
    Pair pair;
    pair.caller.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // Connecting before accepting does not deadlock: the kernel completes the handshake for a
    // listening socket and queues the connection until accept4 takes it.
    if (::connect(pair.caller.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        platform::throwSystemError("connect");
    }
    // Only this end is non-blocking, a flag the child shares through its inherited descriptor. The
    // caller's end stays blocking, so the read loop in call() can sleep in recv.
    pair.server.reset(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    return pair;
}

struct Contender {
    std::string name;
    std::string program;
    std::vector<std::string> arguments;  // "%H" becomes the socket's number
    bool socketAsStdio = false;
};

struct Result {
    std::size_t bytes = 0;
    double seconds = 0;
    // Stays -1 when the child yields no exit status.
    int exitValue = -1;
};

// Reads to the end of the stream as a Telnet client that refuses every option.
Result call(const Contender& contender) {
    Pair pair = loopbackPair();
    platform::SpawnRequest request;
    request.program = contender.program;
    for (std::string word : contender.arguments) {
        // Only the first %H in a word is replaced: with socket 5, "FD:%H" becomes "FD:5". The word
        // is a copy, so the contender keeps its template.
        if (const auto at = word.find("%H"); at != std::string::npos) {
            word.replace(at, 2, std::to_string(pair.server.get()));
        }
        request.arguments.push_back(word);
    }
    if (contender.socketAsStdio) {
        request.stdio = {pair.server.get(), pair.server.get(), -1};
    } else {
        request.inherited = {pair.server.get()};
    }
    // The clock starts before the spawn, so the bridge's own start-up counts in its time.
    const auto started = Clock::now();
    platform::ChildProcess child = platform::ChildProcess::spawn(request);
    // The parent must drop its copy of the server end. While it stayed open, the connection would
    // not close at the child's exit and recv would wait forever.
    pair.server.reset();
    // One decoder serves the whole stream, because a Telnet command may be split between two
    // reads.
    telnet::Decoder decoder;
    Result result;
    std::vector<char> buffer(1 << 16);
    for (;;) {
        const ssize_t got = platform::retryOnEintr(
            [&] { return ::recv(pair.caller.get(), buffer.data(), buffer.size(), 0); });
        // End of stream and a failed read both finish the run, keeping the bytes counted so far.
        if (got <= 0) {
            break;
        }
        std::string data;
        std::vector<telnet::Message> messages;
        decoder.feed(std::string_view(buffer.data(), static_cast<std::size_t>(got)), data,
                     messages);
        // Counts decoded data only, so option negotiation does not add to the rate.
        result.bytes += data.size();
        std::string reply;
        for (const auto& message : messages) {
            // DO is answered with WONT and WILL with DONT. WONT and DONT get no reply, since they
            // already agree with refusing.
            if (message.verb == telnet::kDo) {
                reply += telnet::command(telnet::kWont, message.option);
            } else if (message.verb == telnet::kWill) {
                reply += telnet::command(telnet::kDont, message.option);
            }
        }
        if (!reply.empty()) {
            ::send(pair.caller.get(), reply.data(), reply.size(), MSG_NOSIGNAL);
        }
    }
    // Taken before the wait below, so a bridge slow to exit after closing the connection does not
    // lose speed.
    result.seconds = std::chrono::duration<double>(Clock::now() - started).count();
    child.waitForEnd(std::chrono::seconds(5));
    child.terminate();
    if (const auto& status = child.exitStatus()) {
        // A death by signal 9 is reported as 137, as shells do.
        result.exitValue = status->signalled ? 128 + status->value : status->value;
    }
    return result;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: DoorBench VORN_DOOR [MEGABYTES]\n");
        return 2;
    }
    const long megabytes = argc > 2 ? std::atol(argv[2]) : 100;
    // Decimal megabytes, matching the division by 1e6 below: 100 gives 100000000 bytes.
    const std::string count = std::to_string(megabytes * 1'000'000);
    const std::string writer = "/usr/bin/head -c " + count + " /dev/zero";
    std::vector<Contender> contenders{
        {"vorn-door", argv[1], {argv[1], "%H", "--", "/usr/bin/head", "-c", count, "/dev/zero"}},
        {"socat recipe",
         "/usr/bin/socat",
         {"socat", "FD:%H", "EXEC:" + writer + ",pty,setsid,ctty,stderr,echo=0,igncr"}},
        {"telnetd -E", "/usr/sbin/telnetd", {"telnetd", "-h", "-E", writer}, true},
    };
    std::printf("%-14s %12s %9s %10s %6s\n", "bridge", "bytes", "seconds", "MB/s", "exit");
    // The first non-zero rate becomes the base of the last column, so vorn-door must stay first in
    // the list. At 400 MB/s for it, a contender at 100 MB/s prints 0.25.
    double doorRate = 0;
    for (const Contender& contender : contenders) {
        if (::access(contender.program.c_str(), X_OK) != 0) {
            std::printf("%-14s not installed (%s)\n", contender.name.c_str(),
                        contender.program.c_str());
            continue;
        }
        const Result result = call(contender);
        const double rate = result.bytes / result.seconds / 1e6;
        if (doorRate == 0) {
            doorRate = rate;
        }
        std::printf("%-14s %12zu %9.2f %10.1f %6d   %.2f x vorn-door\n", contender.name.c_str(),
                    result.bytes, result.seconds, rate, result.exitValue, rate / doorRate);
    }
    return 0;
}
