// The web port behind nginx with TLS, as the README sets it up: wss from a
// real browser, the caller's own address in the log, and X-Forwarded-For
// believed only from the proxy.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "e2e/ChromiumPage.h"
#include "e2e/Commands.h"
#include "e2e/ServerProcess.h"
#include "e2e/TmuxTerminal.h"

using namespace std::chrono_literals;
using testing_support::ChromiumPage;
using testing_support::ServerProcess;

// Runs the server with a web port, puts nginx with a throwaway certificate in front of it, calls
// both through nginx and straight to the web port, and judges the outcome by what the server
// logged on standard error. The Nginx constructor makes the certificate, writes the configuration
// and spawns the process; started() must then succeed before the proxy port is used. The nginx
// directory lies inside the server's, so the server is declared first and nginx is stopped first.
// The log is read after the server has exited, when nothing more can be added to it.
extern char** environ;

namespace {

// nginx in a directory of its own, in front of the web port; the proxy
// connects from 127.0.0.3, the one trusted address.
class Nginx {
public:
    Nginx(const std::filesystem::path& dir, std::uint16_t port, std::uint16_t webPort)
        : dir_(dir), port_(port) {
        // Makes the directory and its tmp in one go. The key, certificate and configuration go
        // into the first; nginx creates its temp directories under the second, but not their
        // parent.
        std::filesystem::create_directories(dir_ / "tmp");
        const std::string d = dir_.string();
        // -nodes leaves the key without a passphrase, so nginx can load it without asking. If
        // openssl fails, created_ stays false and nothing is spawned.
        created_ = testing_support::runCommand({"openssl", "req", "-x509", "-newkey", "rsa:2048",
                                                "-nodes", "-days", "1", "-subj", "/CN=127.0.0.1",
                                                "-addext", "subjectAltName=IP:127.0.0.1", "-keyout",
                                                d + "/key.pem", "-out", d + "/cert.pem"})
                       .exitCode == 0;
        std::ofstream(dir_ / "nginx.conf")
            << "daemon off;\npid " << d << "/nginx.pid;\nerror_log " << d << "/error.log;\n"
            << "events {}\nhttp {\n  access_log off;\n"
            << "  client_body_temp_path " << d << "/tmp/body;\n  proxy_temp_path " << d
            << "/tmp/proxy;\n  fastcgi_temp_path " << d << "/tmp/fastcgi;\n  uwsgi_temp_path " << d
            << "/tmp/uwsgi;\n  scgi_temp_path " << d << "/tmp/scgi;\n"
            << "  map $http_upgrade $connection_upgrade { default upgrade; '' close; }\n"
            << "  server {\n    listen 127.0.0.1:" << port << " ssl;\n"
            << "    ssl_certificate " << d << "/cert.pem;\n    ssl_certificate_key " << d
            << "/key.pem;\n    location / {\n      proxy_pass http://127.0.0.1:" << webPort
            << ";\n      proxy_bind 127.0.0.3;\n      proxy_http_version 1.1;\n"
            << "      proxy_set_header Upgrade $http_upgrade;\n"
            << "      proxy_set_header Connection $connection_upgrade;\n"
            << "      proxy_set_header Host $host;\n"
            << "      proxy_set_header X-Forwarded-For $proxy_add_x_forwarded_for;\n"
            << "      proxy_read_timeout 1h;\n    }\n  }\n}\n";
        const std::string conf = d + "/nginx.conf";
        const std::string errors = d + "/error.log";
        // argv borrows from d, conf and errors, which must live until posix_spawn returns. -e
        // names the error log before the configuration is read, so early complaints also reach
        // errors().
        char* argv[] = {const_cast<char*>("/usr/sbin/nginx"), const_cast<char*>("-e"),
                        const_cast<char*>(errors.c_str()),    const_cast<char*>("-p"),
                        const_cast<char*>(d.c_str()),         const_cast<char*>("-c"),
                        const_cast<char*>(conf.c_str()),      nullptr};
        if (created_ && ::posix_spawn(&pid_, argv[0], nullptr, nullptr, argv, environ) != 0) {
            // A failed posix_spawn leaves pid_ unspecified; -1 tells started() and the destructor
            // that there is no process.
            pid_ = -1;
        }
    }
    ~Nginx() {
        // Keeps kill from getting -1, which would signal all processes this user may signal. pid_
        // is waited for nowhere else, so until here the number still belongs to this child.
        if (pid_ > 0) {
            ::kill(pid_, SIGQUIT);
            ::waitpid(pid_, nullptr, 0);
        }
    }

    // Polls the port every 20 ms for up to 15 seconds. Without a process it returns false at once,
    // but an nginx that started and then died leaves pid_ positive, so the whole wait passes.
    bool started() {
        const auto deadline = std::chrono::steady_clock::now() + 15s;
        while (pid_ > 0 && std::chrono::steady_clock::now() < deadline) {
            if (testing_support::accepts(port_)) {
                return true;
            }
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }
    std::string errors() const { return testing_support::readFile(dir_ / "error.log"); }

    // The key's SPKI hash, for Chromium to take this one certificate.
    std::string certificateHash() const {
        // Takes the public key out of the certificate, turns it into DER and hashes that: 32
        // bytes, which make 44 base64 characters and a newline that the caller has to trim.
        return testing_support::runCommand(
                   {"sh", "-c",
                    "openssl x509 -in '" + (dir_ / "cert.pem").string() +
                        "' -pubkey -noout | openssl pkey -pubin -outform der |"
                        " openssl dgst -sha256 -binary | base64"})
            .output;
    }

private:
    std::filesystem::path dir_;
    std::uint16_t port_;
    bool created_ = false;
    pid_t pid_ = -1;
};

std::string Trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) {
        text.pop_back();
    }
    return text;
}

TEST(WebProxy, BehindNginxWithTlsTheLogNamesTheBrowserNotTheProxy) {
    if (::access("/usr/sbin/nginx", X_OK) != 0 || ::access("/usr/bin/openssl", X_OK) != 0 ||
        !ChromiumPage::available()) {
        GTEST_SKIP() << "needs nginx, openssl, chromium and python3-websockets "
                        "(scripts/install-deps.sh test)";
    }
    ServerProcess server(VORNTELSRV);
    const auto port = testing_support::freePort();
    const auto webPort = testing_support::freePort();
    const auto proxyPort = testing_support::freePort();
    // trustedproxies has to name the same address as proxy_bind in the nginx configuration, or the
    // server would log the proxy instead of the caller.
    server.writeSettings(ServerProcess::settingsText(port, 4, 2, server.dir().string(),
                                                     std::string(DEMO_BBS) + " %N %H") +
                         "[web]\r\nport=" + std::to_string(webPort) +
                         "\r\ntrustedproxies=127.0.0.3\r\n");
    ASSERT_TRUE(server.startListening(port)) << server.standardError();
    Nginx nginx(server.dir() / "nginx", proxyPort, webPort);
    ASSERT_TRUE(nginx.started()) << nginx.errors();

    {
        ChromiumPage page(
            {"--ignore-certificate-errors-spki-list=" + Trimmed(nginx.certificateHash())});
        ASSERT_TRUE(page.ready()) << page.error();
        const std::string url = "https://127.0.0.1:" + std::to_string(proxyPort) + "/";
        ASSERT_TRUE(page.open(url)) << page.error();
        ASSERT_TRUE(page.waitText("(G) Goodbye")) << page.error() << nginx.errors();
        EXPECT_TRUE(page.waitText("Connected to 127.0.0.1:" + std::to_string(proxyPort), "#status"))
            << page.error();
        ASSERT_TRUE(page.typeLine("G")) << page.error();
        ASSERT_TRUE(page.waitText("Disconnected", "#status")) << page.error();
    }

    const std::string client = WEB_BINARY_CLIENT;
    // Forged from outside: one through the proxy, one straight to the web port.
    const auto proxied = testing_support::runCommand(
        {"/usr/bin/python3", client, "wss://127.0.0.1:" + std::to_string(proxyPort) + "/",
         "--header", "X-Forwarded-For: 203.0.113.77"});
    EXPECT_EQ(proxied.exitCode, 0) << proxied.output;
    const auto direct = testing_support::runCommand(
        {"/usr/bin/python3", client, "ws://127.0.0.1:" + std::to_string(webPort) + "/", "--from",
         "127.0.0.2", "--header", "X-Forwarded-For: 203.0.113.66"});
    EXPECT_EQ(direct.exitCode, 0) << direct.output;

    server.signal(SIGTERM);
    ASSERT_TRUE(server.exited(10s));
    const std::string log = server.standardError();
    // The browser and the proxied client: their own address, no port (the proxy names none).
    EXPECT_EQ(testing_support::TmuxTerminal::occurrences(
                  log, "connect from=127.0.0.1:0 node=1 transport=web"),
              2)
        << log;
    EXPECT_NE(log.find("connect from=127.0.0.2:"), std::string::npos) << log;
    // Searches the whole log, so the proxy's address may not turn up in other lines either.
    EXPECT_EQ(log.find("127.0.0.3"), std::string::npos) << log;
    // The shared prefix covers both forged addresses, the one ending in 77 and the one ending in
    // 66.
    EXPECT_EQ(log.find("203.0.113."), std::string::npos) << log;
}

}  // namespace
