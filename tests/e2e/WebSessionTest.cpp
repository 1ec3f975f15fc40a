// A caller from a real browser and one from Debian's telnet, on the built
// server serving the demo BBS; and a non-browser WebSocket caller.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "e2e/ChromiumPage.h"
#include "e2e/Commands.h"
#include "e2e/ServerProcess.h"
#include "e2e/TmuxTerminal.h"

using namespace std::chrono_literals;
using testing_support::ChromiumPage;
using testing_support::ServerProcess;
using testing_support::TmuxTerminal;

namespace {

// Starts the built server on free ports and calls it through a Chromium page, a telnet client
// inside tmux and a Python WebSocket client, then judges by the text each one sees, the exit code
// and standard error. WebSettings gives the tests the same settings with a Telnet port and a web
// port, and the demo BBS as the command for a call. Screens fill at their own pace, so a step
// first waits for the text that ends the previous one. Node numbers in the expected texts follow
// from the order in which the callers arrive and leave.
std::string WebSettings(std::uint16_t port, std::uint16_t webPort, const std::string& dir) {
    return ServerProcess::settingsText(port, 4, 2, dir, std::string(DEMO_BBS) + " %N %H") +
           "[web]\r\nport=" + std::to_string(webPort) + "\r\n";
}

TEST(WebSession, ABrowserAndATelnetCallerMeetOnTheDemoBbs) {
    if (::access("/usr/bin/telnet", X_OK) != 0 || ::access("/usr/bin/tmux", X_OK) != 0 ||
        !ChromiumPage::available()) {
        GTEST_SKIP() << "needs telnet, tmux, chromium and python3-websockets "
                        "(scripts/install-deps.sh test)";
    }
    ServerProcess server(VORNTELSRV);
    const auto port = testing_support::freePort();
    const auto webPort = testing_support::freePort();
    server.writeSettings(WebSettings(port, webPort, server.dir().string()));
    ASSERT_TRUE(server.startListening(port)) << server.standardError();

    TmuxTerminal terminal;
    terminal.open("telnet", "telnet 127.0.0.1 " + std::to_string(port));
    // Waiting for the menu here makes sure the Telnet caller holds node 1 before the browser
    // calls, which is why the page expects node 2.
    ASSERT_TRUE(terminal.shows("telnet", "(G) Goodbye")) << terminal.screen("telnet");

    ChromiumPage page;
    ASSERT_TRUE(page.ready()) << page.error();
    const std::string url = "http://127.0.0.1:" + std::to_string(webPort) + "/";
    ASSERT_TRUE(page.open(url)) << page.error();
    ASSERT_TRUE(page.waitText("(G) Goodbye")) << page.error();
    // One snapshot serves the three searches below. They do not wait, so they rely on the menu
    // having arrived by the wait above.
    const std::string menu = page.text();
    EXPECT_NE(menu.find("VornTelSrv v2.00"), std::string::npos) << menu;
    EXPECT_NE(menu.find("You are on node 2,"), std::string::npos) << menu;
    EXPECT_NE(menu.find("(W) Who is online"), std::string::npos) << menu;
    EXPECT_TRUE(page.waitText("Connected to 127.0.0.1", "#status")) << page.error();

    ASSERT_TRUE(page.typeLine("W")) << page.error();
    ASSERT_TRUE(page.waitText("(you)")) << page.error();
    // The BBS echoes (the page let it): W shows once after the prompt.
    EXPECT_NE(page.text().find("Your choice (W, M or G): W\n"), std::string::npos) << page.text();

    // The Telnet caller sees the web caller on the other node.
    terminal.typeLine("telnet", "W");
    ASSERT_TRUE(terminal.shows("telnet", "(you)")) << terminal.screen("telnet");
    EXPECT_NE(terminal.screen("telnet").find("Node 2  127.0.0.1"), std::string::npos)
        << terminal.screen("telnet");

    ASSERT_TRUE(page.typeLine("M")) << page.error();
    ASSERT_TRUE(page.waitText("Your message (Enter alone writes nothing):")) << page.error();
    ASSERT_TRUE(page.typeLine("Hello from the browser")) << page.error();
    ASSERT_TRUE(page.waitText("Your message is on the wall.")) << page.error();
    // The wall is read by choosing M as well: the Telnet caller sees the browser's message there
    // and is then asked for one of its own.
    terminal.typeLine("telnet", "M");
    ASSERT_TRUE(terminal.shows("telnet", "node 2: Hello from the browser"))
        << terminal.screen("telnet");
    // An empty line answers the message prompt without writing anything. Left out, the G typed
    // further down would be taken as the message.
    terminal.typeLine("telnet", "");

    // No Telnet command ever shows: the page took the BBS's negotiation out.
    for (const char* command : {"\u00a0", "\u00ff", "\u25a0"}) {
        // Byte 255, which opens a Telnet command, would show as U+00A0 in CP437 or U+00FF in
        // Latin-1; byte 254, DONT, would show as U+25A0 in CP437.
        EXPECT_EQ(page.text().find(command), std::string::npos) << page.text();
    }
    // Optional: the variable holds the path for the picture, taken while the page is still
    // connected. Unset, the step is skipped.
    if (const char* shot = std::getenv("VORN_WEB_SCREENSHOT")) {
        EXPECT_TRUE(page.screenshot(shot)) << page.error();
    }

    ASSERT_TRUE(page.typeLine("G")) << page.error();
    ASSERT_TRUE(page.waitText("Goodbye from node 2.")) << page.error();
    ASSERT_TRUE(page.waitText("Disconnected", "#status")) << page.error();

    // Calling again gets a node again: the lowest free one.
    ASSERT_TRUE(page.click("#call")) << page.error();
    ASSERT_TRUE(page.waitText("You are on node 2,")) << page.error();
    ASSERT_TRUE(page.typeLine("G")) << page.error();
    ASSERT_TRUE(page.waitText("Disconnected", "#status")) << page.error();

    terminal.typeLine("telnet", "G");
    // This line comes from the telnet program itself when the other end closes, so it shows that
    // the server hung up after the goodbye.
    EXPECT_TRUE(terminal.shows("telnet", "Connection closed by foreign host."))
        << terminal.screen("telnet");
    server.signal(SIGTERM);
    ASSERT_TRUE(server.exited(10s));
    EXPECT_EQ(server.exitCode(), 0);
    const std::string log = server.standardError();
    EXPECT_NE(log.find("transport=web"), std::string::npos) << log;
}

// A web port that cannot be had ends the start as the Telnet port's does.
TEST(WebSession, AWebPortInUseEndsTheStartWithItsCause) {
    // Holds the port until the test ends, so it is taken for as long as the server tries to start.
    platform::UniqueFd holder(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(holder.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // On Linux a listening socket makes a second bind to its port fail even if that one sets
    // SO_REUSEADDR.
    ASSERT_EQ(::listen(holder.get(), 4), 0);
    ::getsockname(holder.get(), reinterpret_cast<sockaddr*>(&address), &length);
    const auto webPort = ntohs(address.sin_port);

    ServerProcess server(VORNTELSRV);
    // The Telnet port is a free one, which leaves the web port as the cause of the failure.
    server.writeSettings(WebSettings(testing_support::freePort(), webPort, server.dir().string()));
    // Uses start() and not startListening(), as this server is expected to exit instead of opening
    // its port.
    server.start();
    ASSERT_TRUE(server.exited(15s));
    EXPECT_EQ(server.exitCode(), 1);
    const std::string errors = server.standardError();
    EXPECT_NE(errors.find("Error: Could Not Bind To Port " + std::to_string(webPort) + "\n"),
              std::string::npos)
        << errors;
    EXPECT_NE(errors.find("bind-failed port=" + std::to_string(webPort) + " address=0.0.0.0:" +
                          std::to_string(webPort) + " error=\"Address already in use\""),
              std::string::npos)
        << errors;
    // Neither port may be reported as open, the Telnet port included, though that one was free.
    EXPECT_EQ(errors.find(" listening "), std::string::npos) << errors;
}

TEST(WebSession, ANonBrowserClientCallsWithTheBinaryAndBase64Subprotocols) {
    // system() gives a non-zero status when the import fails, and also when python3 itself cannot
    // be run.
    if (::system("/usr/bin/python3 -c 'import websockets' 2>/dev/null") != 0) {
        GTEST_SKIP() << "needs python3-websockets (scripts/install-deps.sh test)";
    }
    ServerProcess server(VORNTELSRV);
    const auto port = testing_support::freePort();
    const auto webPort = testing_support::freePort();
    server.writeSettings(WebSettings(port, webPort, server.dir().string()));
    ASSERT_TRUE(server.startListening(port)) << server.standardError();
    const std::string url = "ws://127.0.0.1:" + std::to_string(webPort) + "/";
    // Both calls go to one server, one after the other. Each expects node 1, so the second also
    // shows that the first gave its node back.
    for (const char* protocol : {"binary", "base64"}) {
        const auto call = testing_support::runCommand(
            {"/usr/bin/python3", WEB_BINARY_CLIENT, url, "--protocol", protocol});
        EXPECT_EQ(call.exitCode, 0) << protocol << ": " << call.output;
        EXPECT_NE(call.output.find("You are on node 1,"), std::string::npos) << call.output;
        EXPECT_NE(call.output.find("Node 1  127.0.0.1"), std::string::npos) << call.output;
    }
}

}  // namespace
