// The bundled page as a BBS terminal, in a real headless Chromium against
// the built server: what it sends for every key and character, how it
// speaks Telnet, how it fits the screen, what it draws, how it is served.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/ChromiumPage.h"
#include "e2e/ServerProcess.h"

using namespace std::chrono_literals;
using testing_support::ChromiumPage;
using testing_support::ServerProcess;

namespace {

// WebGL in headless Chromium without a GPU: ANGLE on SwiftShader.
const std::vector<std::string> WebglFlags = {"--use-angle=swiftshader",
                                             "--enable-unsafe-swiftshader"};

std::string Hex(const std::string& bytes) {
    std::string text;
    for (const char c : bytes) {
        char part[4];
        std::snprintf(part, sizeof part, "%02X ", static_cast<unsigned char>(c));
        text += part;
    }
    return text;
}

// The bytes a probe BBS has recorded from its caller, read on from where the
// last wait ended.
class Record {
public:
    explicit Record(std::filesystem::path path) : path_(std::move(path)) {}

    // Whether exactly these bytes come next, within the time.
    testing::AssertionResult Next(const std::string& expected, std::chrono::seconds within = 20s) {
        const auto until = std::chrono::steady_clock::now() + within;
        std::string got;
        for (;;) {
            got = testing_support::readFile(path_);
            if (got.size() >= offset_ + expected.size() ||
                std::chrono::steady_clock::now() > until) {
                break;
            }
            std::this_thread::sleep_for(20ms);
        }
        const std::string next = got.size() > offset_ ? got.substr(offset_) : "";
        if (next.substr(0, expected.size()) != expected) {
            return testing::AssertionFailure()
                   << "expected " << Hex(expected) << "got " << Hex(next);
        }
        offset_ += expected.size();
        return testing::AssertionSuccess();
    }

    // Whatever has come since the last wait.
    std::string Rest() const {
        const std::string got = testing_support::readFile(path_);
        return got.size() > offset_ ? got.substr(offset_) : "";
    }

private:
    std::filesystem::path path_;
    std::size_t offset_ = 0;
};

// A server whose web port serves one BBS for every caller, and its page's
// address. "@DIR@" in the command line is the server's directory.
struct PageServer {
    ServerProcess server{VORNTELSRV};
    std::string url;
    bool started = false;

    explicit PageServer(std::string commandLine, const std::string& webLines = "") {
        if (const auto at = commandLine.find("@DIR@"); at != std::string::npos) {
            commandLine.replace(at, 5, server.dir().string());
        }
        const auto port = testing_support::freePort();
        const auto webPort = testing_support::freePort();
        server.writeSettings(
            ServerProcess::settingsText(port, 4, 2, server.dir().string(), commandLine) +
            "[web]\r\nport=" + std::to_string(webPort) + "\r\n" + webLines);
        started = server.startListening(port);
        url = "http://127.0.0.1:" + std::to_string(webPort) + "/";
    }

    // What the probe BBS on the node has recorded.
    std::filesystem::path record(int node) const {
        return server.dir() / ("record-" + std::to_string(node));
    }
};

// A probe BBS that records into the server's directory: "telnet" or "screen".
std::string ProbeCommand(const std::string& opening) {
    return std::string(TELNET_PROBE_BBS) + " %N %H @DIR@/record-%N " + opening;
}

#define SKIP_WITHOUT_CHROMIUM()                                                           \
    if (!ChromiumPage::available()) {                                                     \
        GTEST_SKIP() << "needs chromium and python3-websockets (scripts/install-deps.sh " \
                        "test)";                                                          \
    }

std::string WindowSize(int cols, int rows) {
    return std::string("\xff\xfa\x1f") + static_cast<char>(cols >> 8) +
           static_cast<char>(cols & 0xff) + static_cast<char>(rows >> 8) +
           static_cast<char>(rows & 0xff) + "\xff\xf0";
}

TEST(WebPage, AnswersTelnetAsABbsTerminalAndTellsEachNewSize) {
    SKIP_WITHOUT_CHROMIUM();
    PageServer web(ProbeCommand("telnet"));
    ASSERT_TRUE(web.started) << web.server.standardError();
    ChromiumPage page;
    ASSERT_TRUE(page.ready()) << page.error();
    ASSERT_TRUE(page.open(web.url)) << page.error();
    ASSERT_TRUE(page.waitText("ready>")) << page.error();
    // CP437 box drawing, the escaped 255 as CP437's 255 (a no-break space); the
    // negotiation and the subnegotiation show nothing.
    EXPECT_NE(page.text().find("probe\nbox:\u2554\u2550\u2557 iac:\u00a0:end\nready>"),
              std::string::npos)
        << page.text();

    Record record(web.record(1));
    const std::string iac = "\xff";
    const std::string zero(1, '\0');
    EXPECT_TRUE(record.Next(iac + "\xfb\x18" +         // WILL TERMINAL-TYPE
                            iac + "\xfd\x01" +         // DO ECHO
                            iac + "\xfd\x03" +         // DO SUPPRESS-GO-AHEAD
                            iac + "\xfb\x1f" +         // WILL NAWS ...
                            WindowSize(80, 25) +       // ... and the size at once
                            iac + "\xfb" + zero +      // WILL TRANSMIT-BINARY
                            iac + "\xfd" + zero +      // DO TRANSMIT-BINARY
                            iac + "\xfc\x22" +         // WONT LINEMODE
                            iac + "\xfa\x18" + zero +  // TERMINAL-TYPE IS ANSI
                            "ANSI" + iac + "\xf0"));

    // Rows and columns that fit the window: told to the BBS, and again after a resize.
    ASSERT_TRUE(page.eval("(() => { const s = document.getElementById('size'); s.value = 'fit';"
                          " s.dispatchEvent(new Event('change')); return 'ok'; })()") == "ok");
    const auto size = [&] {
        const std::string shown = page.eval("vornTerminal.cols + 'x' + vornTerminal.rows");
        return std::make_pair(std::stoi(shown), std::stoi(shown.substr(shown.find('x') + 1)));
    };
    // The change starts a fit that ends later, when the page has measured its cells.
    ASSERT_TRUE(page.waitEval("document.body.dataset.fit", "done")) << page.error();
    const auto wide = size();
    EXPECT_GT(wide.first, 80);
    EXPECT_TRUE(record.Next(WindowSize(wide.first, wide.second)));
    ASSERT_TRUE(page.viewport(640, 480)) << page.error();
    ASSERT_TRUE(page.waitEval("vornTerminal.cols < 80 ? 'narrow' : ''", "narrow")) << page.error();
    const auto narrow = size();
    EXPECT_TRUE(record.Next(WindowSize(narrow.first, narrow.second)));
    EXPECT_EQ(record.Rest(), "");
}

// Each row of the README's input table: what is typed, and the bytes the BBS
// gets in CP437 and in UTF-8 (nothing: not sent).
struct InputRow {
    const char* name;
    std::string text;  // typed as text, or
    std::string key;   // pressed as a key
    int modifiers;
    std::string cp437;
    std::string utf8;
};

const std::vector<InputRow> InputTable = {
    {"a", "a", "", 0, "a", "a"},
    {"e-acute", "\u00e9", "", 0, "\x82", "\xc3\xa9"},
    {"section", "\u00a7", "", 0, "", "\xc2\xa7"},
    {"heart", "\u2665", "", 0, "", "\xe2\x99\xa5"},
    {"smiley", "\u263a", "", 0, "", "\xe2\x98\xba"},
    {"arrow-up-sign", "\u2191", "", 0, "", "\xe2\x86\x91"},
    {"house", "\u2302", "", 0, "", "\xe2\x8c\x82"},
    {"euro", "\u20ac", "", 0, "", "\xe2\x82\xac"},
    {"no-break-space", "\u00a0", "", 0, "\xff\xff", "\xc2\xa0"},
    {"block", "\u2588", "", 0, "\xdb", "\xe2\x96\x88"},
    {"Enter", "", "Enter", 0, "\r\n", "\r\n"},
    {"Backspace", "", "Backspace", 0, "\x08", "\x08"},
    {"Delete", "", "Delete", 0, "\x7f", "\x7f"},
    {"Tab", "", "Tab", 0, "\t", "\t"},
    {"Escape", "", "Escape", 0, "\x1b", "\x1b"},
    {"Up", "", "ArrowUp", 0, "\x1b[A", "\x1b[A"},
    {"Down", "", "ArrowDown", 0, "\x1b[B", "\x1b[B"},
    {"Right", "", "ArrowRight", 0, "\x1b[C", "\x1b[C"},
    {"Left", "", "ArrowLeft", 0, "\x1b[D", "\x1b[D"},
    {"Home", "", "Home", 0, "\x1b[H", "\x1b[H"},
    {"End", "", "End", 0, "\x1b[F", "\x1b[F"},
    {"F1", "", "F1", 0, "\x1bOP", "\x1bOP"},
    {"F2", "", "F2", 0, "\x1bOQ", "\x1bOQ"},
    {"F3", "", "F3", 0, "\x1bOR", "\x1bOR"},
    {"F4", "", "F4", 0, "\x1bOS", "\x1bOS"},
    {"Ctrl+C", "", "c", 2, "\x03", "\x03"},
};

TEST(WebPage, EveryRowOfTheInputTableReachesTheBbsInBothCharacterSets) {
    SKIP_WITHOUT_CHROMIUM();
    PageServer web(ProbeCommand("screen"));
    ASSERT_TRUE(web.started) << web.server.standardError();
    ChromiumPage page;
    ASSERT_TRUE(page.ready()) << page.error();
    for (const char* charset : {"cp437", "utf-8"}) {
        SCOPED_TRACE(charset);
        const bool cp437 = std::string(charset) == "cp437";
        ASSERT_TRUE(page.open(web.url)) << page.error();
        ASSERT_TRUE(page.waitText("ready>")) << page.error();
        ASSERT_EQ(page.eval(std::string("(() => { const c = document.getElementById('charset');"
                                        " c.value = '") +
                            charset + "'; c.dispatchEvent(new Event('change')); return 'ok'; })()"),
                  "ok");
        Record record(web.record(cp437 ? 1 : 2));
        for (const InputRow& row : InputTable) {
            SCOPED_TRACE(row.name);
            ASSERT_TRUE(row.key.empty() ? page.type(row.text) : page.key(row.key, row.modifiers))
                << page.error();
            const std::string& bytes = cp437 ? row.cp437 : row.utf8;
            if (bytes.empty()) {
                EXPECT_TRUE(page.waitText("Not sent: " + row.text, "#notice")) << page.error();
            }
            // A mark after each row shows where its bytes end, and that a row
            // that sends nothing has sent nothing.
            ASSERT_TRUE(page.type("|")) << page.error();
            EXPECT_TRUE(record.Next(bytes + "|"));
        }
        EXPECT_EQ(record.Rest(), "");
        // Closes this call, so that the next one takes node 2.
        ASSERT_TRUE(page.open("about:blank")) << page.error();
    }
}

TEST(WebPage, BackspaceAfterACp437AccentTakesTheAccentAloneOnTheDemoBbs) {
    SKIP_WITHOUT_CHROMIUM();
    PageServer web(std::string(DEMO_BBS) + " %N %H");
    ASSERT_TRUE(web.started) << web.server.standardError();
    ChromiumPage page;
    ASSERT_TRUE(page.ready()) << page.error();
    ASSERT_TRUE(page.open(web.url)) << page.error();
    ASSERT_TRUE(page.waitText("Your choice")) << page.error();
    ASSERT_EQ(page.eval("document.getElementById('charset').value"), "cp437");
    ASSERT_TRUE(page.typeLine("M")) << page.error();
    ASSERT_TRUE(page.waitText("Your message")) << page.error();
    ASSERT_TRUE(page.type("ab\u00e9")) << page.error();
    ASSERT_TRUE(page.key("Backspace")) << page.error();
    ASSERT_TRUE(page.typeLine("!")) << page.error();
    ASSERT_TRUE(page.waitText("Your message is on the wall.")) << page.error();
    ASSERT_TRUE(page.typeLine("M")) << page.error();
    EXPECT_TRUE(page.waitText("node 1: ab!\n")) << page.error() << page.text();
}

// The sysop's [web] charset is the page's first; a caller's own choice wins.
TEST(WebPage, TheSysopsCharacterSetIsThePagesFirstAndTheCallersOwnChoiceWins) {
    SKIP_WITHOUT_CHROMIUM();
    PageServer web(std::string(DEMO_BBS) + " %N %H", "charset=utf-8\r\n");
    ASSERT_TRUE(web.started) << web.server.standardError();
    ChromiumPage page;
    ASSERT_TRUE(page.ready()) << page.error();
    ASSERT_TRUE(page.open(web.url)) << page.error();
    ASSERT_TRUE(page.waitText("Your choice")) << page.error();
    EXPECT_EQ(page.eval("document.getElementById('charset').value"), "utf-8");
    ASSERT_TRUE(page.typeLine("M")) << page.error();
    ASSERT_TRUE(page.waitText("Your message")) << page.error();
    ASSERT_TRUE(page.typeLine("caf\u00e9 \u20ac")) << page.error();
    ASSERT_TRUE(page.waitText("Your message is on the wall.")) << page.error();
    ASSERT_TRUE(page.typeLine("M")) << page.error();
    EXPECT_TRUE(page.waitText("node 1: caf\u00e9 \u20ac\n")) << page.error() << page.text();

    ASSERT_EQ(
        page.eval("(() => { const c = document.getElementById('charset');"
                  " c.value = 'cp437'; c.dispatchEvent(new Event('change')); return 'ok'; })()"),
        "ok");
    ASSERT_TRUE(page.open(web.url)) << page.error();
    ASSERT_TRUE(page.waitText("Your choice")) << page.error();
    EXPECT_EQ(page.eval("document.getElementById('charset').value"), "cp437");
}

struct ScreenSize {
    const char* name;
    int width;
    int height;
    bool touch;
};

// Every column shows, at every size; a touch screen gets its key bar.
TEST(WebPage, AllEightyColumnsShowInEveryWindow) {
    SKIP_WITHOUT_CHROMIUM();
    PageServer web(ProbeCommand("screen"));
    ASSERT_TRUE(web.started) << web.server.standardError();
    ChromiumPage page(WebglFlags);
    ASSERT_TRUE(page.ready()) << page.error();
    const char* shots = std::getenv("VORN_PAGE_SCREENSHOTS");
    int node = 0;
    for (const ScreenSize& size :
         {ScreenSize{"desktop", 1280, 800, false}, ScreenSize{"small", 640, 480, false},
          ScreenSize{"phone", 390, 844, true}}) {
        SCOPED_TRACE(size.name);
        ASSERT_TRUE(page.viewport(size.width, size.height, size.touch)) << page.error();
        ASSERT_TRUE(page.open(web.url)) << page.error();
        ASSERT_TRUE(page.waitText("ready>")) << page.error();
        ASSERT_TRUE(page.waitEval("document.body.dataset.fit", "done")) << page.error();
        Record record(web.record(++node));
        // The screen lies inside the window, and the scroll bar beside it.
        EXPECT_EQ(page.eval("(() => { const s = document.querySelector('.xterm-screen')"
                            ".getBoundingClientRect();"
                            " const b = document.querySelector('.xterm-scrollable-element >"
                            " .scrollbar.vertical').getBoundingClientRect();"
                            " return [vornTerminal.cols, vornTerminal.rows, s.left >= 0,"
                            " s.right <= innerWidth, b.left >= s.right - 0.5,"
                            " b.right <= innerWidth].join(' '); })()"),
                  "80 25 true true true true");
        EXPECT_NE(page.text().find("<2345678"), std::string::npos) << page.text();
        EXPECT_EQ(page.eval("String(document.getElementById('keys').hidden)"),
                  size.touch ? "false" : "true");
        if (shots != nullptr) {
            EXPECT_TRUE(page.screenshot(std::string(shots) + "/page-" + std::to_string(size.width) +
                                        "x" + std::to_string(size.height) + ".png"))
                << page.error();
        }
        if (size.touch) {
            for (const char* key : {"esc", "tab", "up", "left"}) {
                ASSERT_TRUE(page.tap(std::string("[data-key=\"") + key + "\"]")) << page.error();
            }
            ASSERT_TRUE(page.tap("[data-key=\"ctrl\"]")) << page.error();
            ASSERT_TRUE(page.type("c")) << page.error();
            EXPECT_TRUE(record.Next("\x1b\t\x1b[A\x1b[D\x03"));
            EXPECT_EQ(page.eval("document.activeElement.className"), "xterm-helper-textarea");
        }
        ASSERT_TRUE(page.open("about:blank")) << page.error();
    }
}

// Where the middle of a cell (or a point in it) is in the window.
std::string CellPoints(ChromiumPage& page, const std::vector<std::pair<double, double>>& cells) {
    std::string list;
    for (const auto& [col, row] : cells) {
        list += (list.empty() ? "" : ",") + std::string("[") + std::to_string(col) + "," +
                std::to_string(row) + "]";
    }
    return page.eval("JSON.stringify([" + list +
                     "].map(([c, r]) => { const s = document.querySelector('.xterm-screen')"
                     ".getBoundingClientRect(); return [Math.floor(s.left + c * s.width /"
                     " vornTerminal.cols), Math.floor(s.top + r * s.height / vornTerminal.rows)];"
                     " }))");
}

const char* const Palette[] = {"000000", "aa0000", "00aa00", "aa5500", "0000aa", "aa00aa",
                               "00aaaa", "aaaaaa", "555555", "ff5555", "55ff55", "ffff55",
                               "5555ff", "ff55ff", "55ffff", "ffffff"};

TEST(WebPage, DrawsTheVgaPaletteBlinkAndBlocksWithoutSeams) {
    SKIP_WITHOUT_CHROMIUM();
    PageServer web(ProbeCommand("screen"));
    ASSERT_TRUE(web.started) << web.server.standardError();
    ChromiumPage page(WebglFlags);
    ASSERT_TRUE(page.ready()) << page.error();
    ASSERT_TRUE(page.viewport(1280, 800, false)) << page.error();
    ASSERT_TRUE(page.open(web.url)) << page.error();
    ASSERT_TRUE(page.waitText("ready>")) << page.error();
    EXPECT_EQ(page.eval("document.body.dataset.renderer"), "webgl");

    // The 16 colours: four full blocks each on the second line.
    std::vector<std::pair<double, double>> cells;
    for (int colour = 0; colour < 16; ++colour) {
        cells.emplace_back(colour * 4 + 1.5, 1.5);
    }
    std::string expected;
    for (const char* colour : Palette) {
        expected += (expected.empty() ? "" : " ") + std::string(colour);
    }
    EXPECT_EQ(page.pixels(CellPoints(page, cells)), expected);

    // Blocks without seams: the edges where cells and lines of the field meet.
    std::vector<std::pair<double, double>> edges;
    for (int col = 1; col < 40; col += 7) {
        for (const double row : {6.0, 7.0}) {
            edges.emplace_back(col, row);
            edges.emplace_back(col, row - 0.02);
            edges.emplace_back(col - 0.02, row + 0.5);
        }
    }
    const std::string seams = page.pixels(CellPoints(page, edges));
    EXPECT_EQ(seams.find_first_not_of("f "), std::string::npos) << seams;

    // Blinking blocks are shown and hidden in turn.
    const std::string blinking = CellPoints(page, {{1.5, 3.5}});
    bool shown = false;
    bool hidden = false;
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (!(shown && hidden) && std::chrono::steady_clock::now() < until) {
        const std::string pixel = page.pixels(blinking);
        shown = shown || pixel == "aaaaaa";
        hidden = hidden || pixel == "000000";
    }
    EXPECT_TRUE(shown && hidden) << "shown " << shown << ", hidden " << hidden;
}

TEST(WebPage, WithoutWebglTheDomRendererDrawsTheSamePalette) {
    SKIP_WITHOUT_CHROMIUM();
    PageServer web(ProbeCommand("screen"));
    ASSERT_TRUE(web.started) << web.server.standardError();
    ChromiumPage page({"--disable-webgl"});
    ASSERT_TRUE(page.ready()) << page.error();
    ASSERT_TRUE(page.viewport(1280, 800, false)) << page.error();
    ASSERT_TRUE(page.open(web.url)) << page.error();
    ASSERT_TRUE(page.waitText("ready>")) << page.error();
    EXPECT_EQ(page.eval("document.body.dataset.renderer"), "dom");
    std::vector<std::pair<double, double>> cells;
    std::string expected;
    for (int colour = 0; colour < 16; ++colour) {
        cells.emplace_back(colour * 4 + 1.5, 1.5);
        expected += (expected.empty() ? "" : " ") + std::string(Palette[colour]);
    }
    EXPECT_EQ(page.pixels(CellPoints(page, cells)), expected);
}

// Selected text is copied by Ctrl+C and Ctrl+Shift+C, which then send nothing.
TEST(WebPage, CtrlCCopiesSelectedTextInsteadOfSendingIt) {
    SKIP_WITHOUT_CHROMIUM();
    PageServer web(ProbeCommand("screen"));
    ASSERT_TRUE(web.started) << web.server.standardError();
    ChromiumPage page;
    ASSERT_TRUE(page.ready()) << page.error();
    ASSERT_TRUE(page.open(web.url)) << page.error();
    ASSERT_TRUE(page.waitText("ready>")) << page.error();
    ASSERT_EQ(page.eval("(() => { window.copied = [];"
                        " document.addEventListener('copy', (e) =>"
                        " window.copied.push(e.clipboardData.getData('text/plain')));"
                        " return 'ok'; })()"),
              "ok");
    Record record(web.record(1));
    for (const int modifiers : {2, 2 | 8}) {
        ASSERT_EQ(page.eval("(() => { vornTerminal.select(0, 3, 10); return 'ok'; })()"), "ok");
        ASSERT_TRUE(page.key("c", modifiers)) << page.error();
        ASSERT_TRUE(page.type("|")) << page.error();
        EXPECT_TRUE(record.Next("|"));
    }
    EXPECT_EQ(page.eval("window.copied.join('/')"),
              "\u2588\u2588\u2588\u2588 blink/"
              "\u2588\u2588\u2588\u2588 blink");
}

// A second visit asks with the validators of the first and gets only 304s.
TEST(WebPage, ASecondLoadTransfersOnlyValidatorsAnd304s) {
    SKIP_WITHOUT_CHROMIUM();
    PageServer web(ProbeCommand("screen"));
    ASSERT_TRUE(web.started) << web.server.standardError();
    ChromiumPage page;
    ASSERT_TRUE(page.ready()) << page.error();
    ASSERT_EQ(page.network("start"), "started") << page.error();
    ASSERT_TRUE(page.open(web.url)) << page.error();
    ASSERT_TRUE(page.waitText("ready>")) << page.error();
    // Chromium asks for the icon after the page has loaded.
    std::string first = page.network("take");
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (first.find("/icon.png\"") == std::string::npos &&
           std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(50ms);
        first += page.network("take");
    }
    EXPECT_NE(first.find("xterm.js\", \"status\": 200, \"encoding\": \"gzip\""), std::string::npos)
        << first;
    EXPECT_EQ(first.find("\"status\": 304"), std::string::npos) << first;

    ASSERT_EQ(page.network("start"), "started") << page.error();
    ASSERT_TRUE(page.open(web.url)) << page.error();
    ASSERT_TRUE(page.waitText("ready>")) << page.error();
    const std::string second = page.network("take");
    // Every file: asked for with its tag, answered 304 with no body.
    std::size_t count = 0;
    for (std::size_t at = second.find("\"url\""); at != std::string::npos;
         at = second.find("\"url\"", at + 1)) {
        ++count;
        const std::string entry = second.substr(at, second.find('}', at) - at);
        // Chromium's favicon service fetches the icon apart from the page and
        // its cache, at times without the validators: the page's own files count.
        if (entry.find("/icon.png\"") != std::string::npos) {
            continue;
        }
        // DevTools names the page itself by the 200 it had before, revalidated.
        if (entry.find("/\", ") == std::string::npos) {
            EXPECT_NE(entry.find("\"status\": 304"), std::string::npos) << entry;
        }
        EXPECT_EQ(entry.find("\"ifNoneMatch\": \"\""), std::string::npos) << entry;
        const auto bytesAt = entry.find("\"bytes\": ");
        ASSERT_NE(bytesAt, std::string::npos) << entry;
        EXPECT_LT(std::stoi(entry.substr(bytesAt + 9)), 400) << entry;
    }
    EXPECT_GE(count, 10u) << second;  // the page, its style sheets and scripts
}

// A handshake the server refuses (here the origin check's 403) says so, with the likely causes.
TEST(WebPage, ARefusedCallSaysRefusedOrUnreachableWithTheLikelyCauses) {
    SKIP_WITHOUT_CHROMIUM();
    PageServer web(ProbeCommand("screen"), "origins=https://bbs.example.org\r\n");
    ASSERT_TRUE(web.started) << web.server.standardError();
    ChromiumPage page;
    ASSERT_TRUE(page.ready()) << page.error();
    ASSERT_TRUE(page.open(web.url)) << page.error();
    ASSERT_TRUE(page.waitText("Refused or unreachable", "#status")) << page.error();
    EXPECT_TRUE(page.waitText("Likely causes: this page is not among the pages")) << page.text();
    if (const char* shots = std::getenv("VORN_PAGE_SCREENSHOTS")) {
        EXPECT_TRUE(page.screenshot(std::string(shots) + "/page-refused.png")) << page.error();
    }
}

}  // namespace

// The door bridge seen from the page: a full-screen game from Debian, and a
// program's UTF-8 box drawing through the bridge's CP437 flag.
namespace {

constexpr const char* NethackGame = "/usr/games/nethack-console";
// The games of one user share the game's lock files: one game at a time,
// across test processes (as the door's own tests take turns).
constexpr const char* NethackTurn = "/tmp/vorntelsrv-e2e-nethack.lock";

// The text of the screen's row (0 the top one), as the page shows it now.
std::string ScreenRow(int row) {
    return "vornTerminal.buffer.active.getLine(vornTerminal.buffer.active.viewportY + " +
           std::to_string(row) + ")?.translateToString(true).slice(0, 5) ?? ''";
}

bool WaitInLog(const ServerProcess& server, const std::string& line) {
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (server.standardError().find(line) == std::string::npos) {
        if (std::chrono::steady_clock::now() > until) {
            return false;
        }
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

}  // namespace

TEST(WebPage, PlaysAFullScreenGameThroughTheDoorAtThePagesSize) {
    SKIP_WITHOUT_CHROMIUM();
    if (::access(NethackGame, X_OK) != 0) {
        GTEST_SKIP() << "needs " << NethackGame << " (scripts/install-deps.sh test)";
    }
    // First in, last out: held until the game has saved and ended.
    testing_support::TurnLock turn(NethackTurn);
    ::setenv("NETHACKOPTIONS", "time", 1);
    PageServer web(std::string(VORN_DOOR) + " %H -- " + NethackGame);
    ASSERT_TRUE(web.started) << web.server.standardError();
    const std::string name = "web" + std::to_string(::getpid());
    const std::filesystem::path saved =
        "/var/games/nethack/save/" + std::to_string(::getuid()) + name + ".gz";
    {
        ChromiumPage page(WebglFlags);
        ASSERT_TRUE(page.ready()) << page.error();
        ASSERT_TRUE(page.viewport(1000, 640)) << page.error();
        ASSERT_TRUE(page.open(web.url)) << page.error();
        ASSERT_TRUE(page.waitText("Who are you?", "terminal", 30)) << page.error() << page.text();
        ASSERT_TRUE(page.typeLine(name)) << page.error();
        ASSERT_TRUE(page.waitText("Shall I pick", "terminal", 30)) << page.error() << page.text();
        ASSERT_TRUE(page.type("y")) << page.error();  // one key, no Enter
        ASSERT_TRUE(page.waitText("Is this ok?", "terminal", 30)) << page.error() << page.text();
        ASSERT_TRUE(page.type("y")) << page.error();
        ASSERT_TRUE(page.waitText("--More--", "terminal", 30)) << page.error() << page.text();
        ASSERT_TRUE(page.key("Escape")) << page.error();
        ASSERT_TRUE(page.waitText("welcome to NetHack!", "terminal", 30))
            << page.error() << page.text();
        ASSERT_TRUE(page.key("Escape")) << page.error();  // the welcome's own key, if it waits
        // Steps without Enter: from the start in a room, some lead somewhere.
        ASSERT_TRUE(page.type("hjklyubn")) << page.error();
        // The turn counter starts at 1; each step that leads somewhere takes a turn.
        EXPECT_TRUE(
            page.waitEval("(() => { const b = vornTerminal.buffer.active;"
                          " for (let i = 0; i < b.length; ++i) {"
                          " const m = / T:(\\d+)/.exec(b.getLine(i).translateToString(true));"
                          " if (m) return Number(m[1]) > 1 ? 'moved' : 'not yet'; }"
                          " return 'no counter'; })()",
                          "moved", 30))
            << page.error() << page.text();
        if (const char* shots = std::getenv("VORN_PAGE_SCREENSHOTS")) {
            EXPECT_TRUE(page.screenshot(std::string(shots) + "/page-nethack.png")) << page.error();
        }
        // The page fitted to a shorter window: the game, told the new size by
        // NAWS alone, draws its status on the last row, as it does only in
        // fewer than 24 rows.
        ASSERT_EQ(page.eval("(() => { const c = document.getElementById('size');"
                            " c.value = 'fit'; c.dispatchEvent(new Event('change'));"
                            " return 'ok'; })()"),
                  "ok");
        ASSERT_TRUE(page.viewport(1000, 440)) << page.error();
        ASSERT_TRUE(page.waitEval("document.body.dataset.fit", "done")) << page.error();
        const int rows = std::stoi(page.eval("String(vornTerminal.rows)"));
        ASSERT_LT(rows, 24);
        ASSERT_GE(std::stoi(page.eval("String(vornTerminal.cols)")), 80);
        EXPECT_TRUE(page.waitEval(ScreenRow(rows - 1), "Dlvl:", 30)) << page.error() << page.text();
    }
    // The page gone, the game hears its terminal hang up, saves and ends.
    EXPECT_TRUE(WaitInLog(web.server, "bbs-end node=1")) << web.server.standardError();
    EXPECT_TRUE(std::filesystem::exists(saved)) << saved;
    std::filesystem::remove(saved);
}

TEST(WebPage, AProgramsUtf8BoxDrawingShowsInCp437ThroughTheDoor) {
    SKIP_WITHOUT_CHROMIUM();
    PageServer web(std::string(VORN_DOOR) + " --cp437 %H -- /bin/sh @DIR@/box.sh");
    ASSERT_TRUE(web.started) << web.server.standardError();
    std::ofstream(web.server.dir() / "box.sh")
        << "printf '\\342\\224\\214\\342\\224\\200\\342\\224\\220\\n"
           "\\342\\224\\202x\\342\\224\\202\\n"
           "\\342\\224\\224\\342\\224\\200\\342\\224\\230\\nboxed>'\n"
           "read line\n";
    ChromiumPage page;
    ASSERT_TRUE(page.ready()) << page.error();
    ASSERT_TRUE(page.open(web.url)) << page.error();
    ASSERT_EQ(page.eval("document.getElementById('charset').value"), "cp437");
    ASSERT_TRUE(page.waitText("boxed>")) << page.error() << page.text();
    EXPECT_NE(page.text().find("\u250c\u2500\u2510\n\u2502x\u2502\n\u2514\u2500\u2518\nboxed>"),
              std::string::npos)
        << page.text();
    ASSERT_TRUE(page.typeLine("")) << page.error();
    EXPECT_TRUE(WaitInLog(web.server, "bbs-end node=1")) << web.server.standardError();
}
