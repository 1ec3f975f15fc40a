#pragma once

// TCP relays from Debian in front of a Telnet port, each a process the test
// starts on a port of its own, with its configuration in a directory of its
// own, and stops: HAProxy (send-proxy, send-proxy-v2, its health check) and
// nginx's stream module (proxy_protocol on). Each connects to the server
// from 127.0.0.3, so that a caller on another loopback address stays apart.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/ServerProcess.h"

extern char** environ;

namespace testing_support {

inline constexpr const char* RelaySource = "127.0.0.3";

enum class RelayKind { HaproxyV1, HaproxyV2, HaproxyV2Checked, Nginx };

inline const char* relayName(RelayKind kind) {
    switch (kind) {
        case RelayKind::HaproxyV1:
            return "HaproxySendProxy";
        case RelayKind::HaproxyV2:
            return "HaproxySendProxyV2";
        case RelayKind::HaproxyV2Checked:
            return "HaproxySendProxyV2WithCheck";
        case RelayKind::Nginx:
            return "NginxStreamProxyProtocol";
    }
    return "relay";
}

inline bool relayInstalled(RelayKind kind) {
    if (kind == RelayKind::Nginx) {
        return ::access("/usr/sbin/nginx", X_OK) == 0 &&
               std::filesystem::exists("/usr/lib/nginx/modules/ngx_stream_module.so");
    }
    return ::access("/usr/sbin/haproxy", X_OK) == 0;
}

// With check: HAProxy probes the server every 100 ms, with a v2 LOCAL
// header, as long as it runs.
class RealRelay {
public:
    RealRelay(RelayKind kind, const std::filesystem::path& dir, std::uint16_t serverPort)
        : dir_(dir), port_(freePort()) {
        std::filesystem::create_directories(dir_);
        const std::string d = dir_.string();
        const std::string server = "127.0.0.1:" + std::to_string(serverPort);
        const std::string listen = "127.0.0.1:" + std::to_string(port_);
        std::vector<std::string> words;
        if (kind == RelayKind::Nginx) {
            std::ofstream(dir_ / "relay.conf")
                << "load_module /usr/lib/nginx/modules/ngx_stream_module.so;\n"
                << "daemon off;\npid " << d << "/nginx.pid;\nerror_log " << d
                << "/error.log;\nevents {}\nstream {\n  server {\n    listen " << listen
                << ";\n    proxy_pass " << server << ";\n    proxy_bind " << RelaySource
                << ";\n    proxy_protocol on;\n  }\n}\n";
            words = {"/usr/sbin/nginx", "-e", d + "/error.log", "-p", d, "-c", d + "/relay.conf"};
        } else {
            const char* header = kind == RelayKind::HaproxyV1 ? "send-proxy" : "send-proxy-v2";
            const char* check = kind == RelayKind::HaproxyV2Checked ? " check inter 100ms" : "";
            std::ofstream(dir_ / "relay.conf")
                << "global\n  maxconn 4096\ndefaults\n  mode tcp\n  timeout connect 5s\n"
                << "  timeout client 1m\n  timeout server 1m\nfrontend callers\n  bind " << listen
                << "\n  default_backend bbs\nbackend bbs\n  server telnet " << server << " "
                << header << " source " << RelaySource << check << "\n";
            words = {"/usr/sbin/haproxy", "-db", "-f", d + "/relay.conf"};
        }
        std::vector<char*> argv;
        for (std::string& word : words) {
            argv.push_back(word.data());
        }
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        const std::string output = d + "/output.txt";
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        if (::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
            pid_ = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
    }
    RealRelay(const RealRelay&) = delete;
    RealRelay& operator=(const RealRelay&) = delete;
    ~RealRelay() { stop(); }

    // Waits until the relay listens; false when it never does (or ended).
    bool started() {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
        while (pid_ > 0 && std::chrono::steady_clock::now() < deadline) {
            if (listensOn(pid_, port_)) {
                return true;
            }
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    void stop() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }

    std::uint16_t port() const { return port_; }
    std::string output() const {
        return readFile(dir_ / "output.txt") + readFile(dir_ / "error.log");
    }

private:
    std::filesystem::path dir_;
    std::uint16_t port_;
    pid_t pid_ = -1;
};

}  // namespace testing_support
