// The SSH callers of ssh-bench.sh, through libssh's client side: each logs in
// (no password, or the key given), opens a shell with a pty and reads to the
// channel's end.
//   SshBenchClient PORT KEY calls C SECONDS   callers served per second, C at a time
//   SshBenchClient PORT KEY relay             bytes per second of one caller, read to the end
//   SshBenchClient PORT KEY hold N            N callers online until standard input ends
#include <libssh/libssh.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

// Runs one client mode per process. Each mode logs in through Call, which fills a Caller with a
// session and a channel, and two of the three then pass that Caller to ReadToEnd, which counts the
// bytes. The Caller's destructor does all the releasing, so a failed login needs no clean-up of
// its own. Worker threads share only two counters and the deadline.
struct Caller {
    ssh_session session = nullptr;
    ssh_channel channel = nullptr;
    ~Caller() {
        // The channel goes first because it belongs to the session, and ssh_free would release it
        // too. Both handles are owned here, so a filled Caller must not be copied.
        if (channel != nullptr) {
            ssh_channel_free(channel);
        }
        if (session != nullptr) {
            ssh_disconnect(session);
            ssh_free(session);
        }
    }
};

bool Call(Caller& caller, int port, const char* keyFile) {
    caller.session = ssh_new();
    const int verbosity = SSH_LOG_NOLOG;
    const int yes = 0;
    ssh_options_set(caller.session, SSH_OPTIONS_HOST, "127.0.0.1");
    ssh_options_set(caller.session, SSH_OPTIONS_PORT, &port);
    ssh_options_set(caller.session, SSH_OPTIONS_USER, "root");
    ssh_options_set(caller.session, SSH_OPTIONS_LOG_VERBOSITY, &verbosity);
    // The value passed is 0, which turns strict host key checking off.
    ssh_options_set(caller.session, SSH_OPTIONS_STRICTHOSTKEYCHECK, &yes);
    ssh_options_set(caller.session, SSH_OPTIONS_KNOWNHOSTS, "/dev/null");
    // The same host key type from both servers.
    ssh_options_set(caller.session, SSH_OPTIONS_HOSTKEYS, "ssh-ed25519");
    if (ssh_connect(caller.session) != SSH_OK) {
        return false;
    }
    // The key file is read only when the server refuses a login without credentials.
    if (ssh_userauth_none(caller.session, nullptr) != SSH_AUTH_SUCCESS) {
        ssh_key key = nullptr;
        if (ssh_pki_import_privkey_file(keyFile, nullptr, nullptr, nullptr, &key) != SSH_OK) {
            return false;
        }
        const int auth = ssh_userauth_publickey(caller.session, nullptr, key);
        // Freed before the result is tested, so both outcomes release it.
        ssh_key_free(key);
        if (auth != SSH_AUTH_SUCCESS) {
            return false;
        }
    }
    caller.channel = ssh_channel_new(caller.session);
    return ssh_channel_open_session(caller.channel) == SSH_OK &&
           ssh_channel_request_pty(caller.channel) == SSH_OK &&
           ssh_channel_request_shell(caller.channel) == SSH_OK;
}

long long ReadToEnd(Caller& caller) {
    // One buffer per thread, since callers read in parallel.
    static thread_local char buffer[64 * 1024];
    long long total = 0;
    for (;;) {
        const int n = ssh_channel_read(caller.channel, buffer, sizeof buffer, 0);
        // Zero is the end of the channel and a negative value an error; both end the count, so a
        // broken connection just gives a smaller total.
        if (n <= 0) {
            return total;
        }
        total += n;
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        return 2;
    }
    const int port = std::atoi(argv[1]);
    const char* key = argv[2];
    const std::string mode = argv[3];
    ssh_init();
    if (mode == "calls" && argc >= 6) {
        const int concurrency = std::atoi(argv[4]);
        const auto until =
            std::chrono::steady_clock::now() + std::chrono::seconds(std::atoi(argv[5]));
        std::atomic<long> served{0};
        std::atomic<long> failed{0};
        std::vector<std::thread> threads;
        const auto started = std::chrono::steady_clock::now();
        for (int i = 0; i < concurrency; ++i) {
            threads.emplace_back([&] {
                while (std::chrono::steady_clock::now() < until) {
                    // Destroyed at the end of each pass, so every call pays for a new connection
                    // and its disconnect.
                    Caller caller;
                    // A login that brings no output counts as failed.
                    if (Call(caller, port, key) && ReadToEnd(caller) > 0) {
                        ++served;
                    } else {
                        ++failed;
                    }
                }
            });
        }
        for (std::thread& thread : threads) {
            thread.join();
        }
        // The deadline is tested only between calls, so the last ones overrun it and the rate uses
        // the real time: 1000 served in 10.5 s prints 95.2.
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        std::printf("served=%ld failed=%ld per-second=%.1f\n", served.load(), failed.load(),
                    served.load() / seconds);
        return 0;
    }
    if (mode == "relay") {
        Caller caller;
        if (!Call(caller, port, key)) {
            return 1;
        }
        // Login is left out of the time. 104857600 bytes in 2 s print 50.0.
        const auto started = std::chrono::steady_clock::now();
        const long long bytes = ReadToEnd(caller);
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        std::printf("bytes=%lld seconds=%.2f mib-per-second=%.1f\n", bytes, seconds,
                    bytes / seconds / 1048576.0);
        return 0;
    }
    if (mode == "hold" && argc >= 5) {
        const int count = std::atoi(argv[4]);
        std::vector<Caller> callers(static_cast<std::size_t>(count));
        int online = 0;
        for (Caller& caller : callers) {
            // Callers log in one after another; a failed one is not retried and only lowers the
            // count.
            online += Call(caller, port, key) ? 1 : 0;
        }
        std::printf("online=%d\n", online);
        // Lets a script reading through a pipe see the count before the wait begins.
        std::fflush(stdout);
        while (std::getchar() != EOF) {
        }
        return 0;
    }
    return 2;
}
