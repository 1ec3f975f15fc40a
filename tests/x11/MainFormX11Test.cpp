// The built program in a real X session (Xvfb, openbox, trayer), driven as a user would: its
// window, its tray icon, its connection list and the ways it ends.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/SystemError.h"
#include "platform/UniqueFd.h"
#include "tests/FreePort.h"
#include "tests/x11/XSession.h"

namespace {

using xtest::Geometry;
using xtest::Process;
using xtest::WindowId;
using xtest::XSession;
using namespace std::chrono_literals;

const char* const WindowClass = "VornTelSrv";
const std::vector<std::string> FindForm = {"--name", "^VornTelSrv v2\\.00$"};
constexpr int ScreenWidth = 1024;
constexpr int ScreenHeight = 768;

platform::UniqueFd Listen(std::uint16_t Port) {
    platform::UniqueFd holder(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(Port);
    if (::bind(holder.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(holder.get(), 4) != 0) {
        return {};
    }
    return holder;
}

// A caller that has been greeted; closing it hangs up.
platform::UniqueFd Call(std::uint16_t Port) {
    platform::UniqueFd caller(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(Port);
    if (::connect(caller.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        return {};
    }
    timeval wait{10, 0};
    ::setsockopt(caller.get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    std::string greeting;
    char byte = 0;
    while (greeting.size() < 20 &&
           platform::retryOnEintr([&] { return ::recv(caller.get(), &byte, 1, 0); }) == 1) {
        greeting += byte;
    }
    return greeting == "VornTelSrv v2.00\r\n\r\n" ? std::move(caller) : platform::UniqueFd();
}

// What the root window saw: each time the form was put into a window manager's frame, and where
// that frame was when it was mapped.
class TRootWatch {
public:
    explicit TRootWatch(const std::string& Display)
        : FConnection(xcb_connect(Display.c_str(), nullptr)) {
        FRoot = xcb_setup_roots_iterator(xcb_get_setup(FConnection)).data->root;
        const std::uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
        xcb_change_window_attributes(FConnection, FRoot, XCB_CW_EVENT_MASK, &mask);
        xcb_flush(FConnection);
    }
    ~TRootWatch() { xcb_disconnect(FConnection); }

    // The frames the window was shown in, in order, with their geometry when mapped.
    std::vector<Geometry> Shows(WindowId Window) {
        Drain();
        std::vector<Geometry> shows;
        for (const TShow& show : FShows) {
            if (show.Client == Window) {
                shows.push_back(show.Frame);
            }
        }
        return shows;
    }

    // Makes the server send the window an expose, so that it paints again.
    void Expose(WindowId Window) {
        xcb_clear_area(FConnection, 1, static_cast<xcb_window_t>(Window), 0, 0, 0, 0);
        xcb_flush(FConnection);
    }

    // What a pager or a taskbar sends to ask the window manager to close a window.
    void RequestClose(WindowId Window) {
        xcb_intern_atom_reply_t* atom = xcb_intern_atom_reply(
            FConnection, xcb_intern_atom(FConnection, 0, 17, "_NET_CLOSE_WINDOW"), nullptr);
        xcb_client_message_event_t message{};
        message.response_type = XCB_CLIENT_MESSAGE;
        message.format = 32;
        message.window = static_cast<xcb_window_t>(Window);
        message.type = atom->atom;
        message.data.data32[1] = 2;
        free(atom);
        xcb_send_event(FConnection, 0, FRoot,
                       XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                       reinterpret_cast<const char*>(&message));
        xcb_flush(FConnection);
    }

private:
    struct TShow {
        WindowId Client;
        Geometry Frame;
    };

    void Drain() {
        while (xcb_generic_event_t* event = xcb_poll_for_event(FConnection)) {
            switch (event->response_type & 0x7f) {
                case XCB_CREATE_NOTIFY: {
                    const auto* created = reinterpret_cast<xcb_create_notify_event_t*>(event);
                    FGeometry[created->window] = {created->x, created->y, created->width,
                                                  created->height};
                    break;
                }
                case XCB_CONFIGURE_NOTIFY: {
                    const auto* configured = reinterpret_cast<xcb_configure_notify_event_t*>(event);
                    FGeometry[configured->window] = {configured->x, configured->y,
                                                     configured->width, configured->height};
                    // The window manager animates a frame that comes from or goes to an
                    // icon through smaller sizes; the show is where it was at full size.
                    if (const auto show = FOpenShow.find(configured->window);
                        show != FOpenShow.end()) {
                        Geometry& shown = FShows[show->second].Frame;
                        if (configured->width * configured->height >= shown.width * shown.height) {
                            shown = FGeometry[configured->window];
                        }
                    }
                    break;
                }
                case XCB_REPARENT_NOTIFY: {
                    const auto* moved = reinterpret_cast<xcb_reparent_notify_event_t*>(event);
                    FFrameOf[moved->window] = moved->parent;
                    if (moved->parent != FRoot) {
                        FClientOf[moved->parent] = moved->window;
                    }
                    break;
                }
                case XCB_UNMAP_NOTIFY: {
                    // Where it was while shown; a frame going away may move first.
                    FOpenShow.erase(reinterpret_cast<xcb_unmap_notify_event_t*>(event)->window);
                    break;
                }
                case XCB_DESTROY_NOTIFY: {
                    // The server hands out the numbers of destroyed windows again.
                    const auto* destroyed = reinterpret_cast<xcb_destroy_notify_event_t*>(event);
                    FClientOf.erase(destroyed->window);
                    FFrameOf.erase(destroyed->window);
                    FGeometry.erase(destroyed->window);
                    FOpenShow.erase(destroyed->window);
                    break;
                }
                case XCB_MAP_NOTIFY: {
                    const auto* mapped = reinterpret_cast<xcb_map_notify_event_t*>(event);
                    if (const auto client = FClientOf.find(mapped->window);
                        client != FClientOf.end() && FFrameOf[client->second] == mapped->window) {
                        FOpenShow[mapped->window] = FShows.size();
                        FShows.push_back({client->second, FGeometry[mapped->window]});
                    }
                    break;
                }
                default:
                    break;
            }
            free(event);
        }
    }

    xcb_connection_t* FConnection;
    xcb_window_t FRoot = 0;
    std::map<WindowId, Geometry> FGeometry;
    std::map<WindowId, WindowId> FClientOf;
    std::map<WindowId, WindowId> FFrameOf;
    std::map<WindowId, std::size_t> FOpenShow;
    std::vector<TShow> FShows;
};

class MainFormX11Test : public testing::Test {
protected:
    void SetUp() override {
        std::string missing = XSession::missingTools({.tray = true});
        for (const char* tool : {"socat", "convert", "xprop"}) {
            if (std::system(("command -v " + std::string(tool) + " >/dev/null").c_str()) != 0) {
                missing += std::string(missing.empty() ? "" : " ") + tool;
            }
        }
        if (!missing.empty()) {
            GTEST_SKIP() << "X tools missing (scripts/install-deps.sh test installs them): "
                         << missing;
        }
        char pattern[] = "/tmp/vorntelsrv-x11-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        FDir = pattern;
        FProgram = FDir / "VornTelSrv";
        std::filesystem::copy_file(VORNTELSRV_PROGRAM, FProgram);
        FPort = testing_support::freePort();
        // A BBS that serves until its caller hangs up.
        std::ofstream(FDir / "VornTelSrv.INI", std::ios::binary)
            << "[config]\r\nport=" << FPort
            << "\r\nmaxconn=16\r\nvisibility=2\r\nworkingdir=\r\n"
               "commandline=socat -u FD:%H OPEN:/dev/null\r\n";
        Session.emplace(
            XSession::Options{.tray = true, .width = ScreenWidth, .height = ScreenHeight});
        Watch.emplace(Session->display());
    }

    void TearDown() override {
        Program = Process();
        Watch.reset();
        Session.reset();
        std::error_code ignored;
        std::filesystem::remove_all(FDir, ignored);
    }

    void Start(std::vector<std::string> Prefix = {}) {
        Prefix.push_back(FProgram.string());
        Program = Session->start(Prefix);
    }

    // What the program wrote to its standard error: its event log.
    std::string ProgramLog() const {
        std::string text;
        for (const auto& entry : std::filesystem::directory_iterator(Session->directory())) {
            if (entry.path().filename().string().rfind(FProgram.filename().string() + "-", 0) ==
                0) {
                std::ifstream in(entry.path(), std::ios::binary);
                text.append(std::istreambuf_iterator<char>(in), {});
            }
        }
        return text;
    }

    std::optional<WindowId> DockedIcon() {
        std::optional<WindowId> icon;
        Session->waitUntil([&] {
            const auto icons = Session->trayIcons(WindowClass);
            if (icons.size() == 1) {
                icon = icons.front();
            }
            return icon.has_value();
        });
        return icon;
    }

    bool InClientList(WindowId Window) {
        const auto clients = Session->clientList();
        return std::find(clients.begin(), clients.end(), Window) != clients.end();
    }

    bool HiddenIntoTray(WindowId Window) {
        return !Session->isViewable(Window) && !InClientList(Window);
    }

    bool Restored(WindowId Window) {
        const auto state = Session->netWmState(Window);
        return Session->isViewable(Window) && InClientList(Window) &&
               std::find(state.begin(), state.end(), "_NET_WM_STATE_HIDDEN") == state.end();
    }

    // Restored all the while, polled; false as soon as it is not.
    bool StaysRestored(WindowId Window, std::chrono::milliseconds Duration) {
        const auto deadline = std::chrono::steady_clock::now() + Duration;
        while (std::chrono::steady_clock::now() < deadline) {
            if (!Restored(Window)) {
                return false;
            }
            std::this_thread::sleep_for(50ms);
        }
        return Restored(Window);
    }

    // What a user does: one double click on the icon. The window must come back and stay.
    testing::AssertionResult DoubleClickRestores(WindowId Icon, WindowId Window) {
        const auto area = Session->geometry(Icon);
        if (!area || !Session->click(Icon, area->width / 2, area->height / 2, 1, 2)) {
            return testing::AssertionFailure() << "no double click on the icon";
        }
        if (!Session->waitUntil([&] { return Restored(Window); }, 15s)) {
            return testing::AssertionFailure() << "a double click did not bring it back";
        }
        if (!StaysRestored(Window, 3s)) {
            return testing::AssertionFailure() << "it came back and went away again";
        }
        return testing::AssertionSuccess();
    }

    // The texts painted in the "Node #" column of the list, top to bottom, as the horizontal
    // extent of each line of dark pixels: the header first, then one per row.
    std::vector<int> PaintedNodeColumn(WindowId Window, const std::string& Name = "list") {
        const std::string shot = (FDir / (Name + ".png")).string();
        if (!Session->run({"import", "-window", std::to_string(Window), shot})) {
            return {};
        }
        // lvConnections at 8,16 in GroupBox2 at 8,184; the first column is 75 wide.
        const auto pgm = Session->run({"convert", shot, "-crop", "70x87+18+201", "+repage",
                                       "-colorspace", "gray", "-compress", "none", "pgm:-"});
        if (!pgm) {
            return {};
        }
        std::istringstream in(*pgm);
        std::string magic;
        int width = 0;
        int height = 0;
        int maximum = 0;
        in >> magic >> width >> height >> maximum;
        // Thin strokes can leave a blank line inside one text; rows lie further apart.
        constexpr int MaxGapInText = 2;
        std::vector<int> extents;
        int lineLeft = width;
        int lineRight = -1;
        int blankLines = MaxGapInText + 1;
        for (int y = 0; y < height; ++y) {
            int left = width;
            int right = -1;
            for (int x = 0; x < width; ++x) {
                int value = 0;
                in >> value;
                if (value < maximum * 3 / 5) {
                    left = std::min(left, x);
                    right = std::max(right, x);
                }
            }
            if (right < 0) {
                ++blankLines;
                continue;
            }
            if (blankLines > MaxGapInText && lineRight >= 0) {
                extents.push_back(lineRight - lineLeft + 1);
                lineLeft = width;
                lineRight = -1;
            }
            blankLines = 0;
            lineLeft = std::min(lineLeft, left);
            lineRight = std::max(lineRight, right);
        }
        if (lineRight >= 0) {
            extents.push_back(lineRight - lineLeft + 1);
        }
        return extents;
    }

    std::size_t PaintedRows(WindowId Window) {
        const auto lines = PaintedNodeColumn(Window);
        return lines.empty() ? 0 : lines.size() - 1;
    }

    std::filesystem::path FDir;
    std::filesystem::path FProgram;
    std::uint16_t FPort = 0;
    // Declared in this order so that the program ends before its session.
    std::optional<XSession> Session;
    std::optional<TRootWatch> Watch;
    Process Program;
};

bool EndsWithExitCode(Process& Program, int Code) {
    const auto status = Program.waitForExit(15s);
    return status && WIFEXITED(*status) && WEXITSTATUS(*status) == Code;
}

// The server's children, its BBS processes, as the kernel lists them per thread.
int BbsProcessesOf(pid_t server) {
    int count = 0;
    std::error_code error;
    for (const auto& task :
         std::filesystem::directory_iterator("/proc/" + std::to_string(server) + "/task", error)) {
        std::ifstream children(task.path() / "children");
        for (pid_t child; children >> child;) {
            ++count;
        }
    }
    return count;
}

TEST_F(MainFormX11Test, FailedBindShowsTheBoxWithTheIconDockedThenEnds) {
    const platform::UniqueFd holder = Listen(FPort);
    ASSERT_TRUE(holder.valid());
    Start();
    const auto box = Session->waitForWindow({"--onlyvisible", "--name", "^Error$"});
    ASSERT_TRUE(box) << "no Error box";
    EXPECT_TRUE(DockedIcon()) << "the icon is not docked while the box is open";
    const auto forms = Session->searchWindows(FindForm);
    for (const WindowId form : forms) {
        EXPECT_FALSE(Session->isViewable(form)) << "the window showed";
    }

    ASSERT_TRUE(Session->run({"xdotool", "windowactivate", "--sync", std::to_string(*box)}));
    ASSERT_TRUE(Session->key("Return"));
    EXPECT_TRUE(EndsWithExitCode(Program, 1)) << "a failed start must not look like success";
    EXPECT_TRUE(Session->trayIcons(WindowClass).empty()) << "the icon stayed";
    for (const WindowId form : forms) {
        EXPECT_TRUE(Watch->Shows(form).empty()) << "the window was shown";
    }
    EXPECT_TRUE(std::filesystem::exists(FDir / "VornTelSrv.INI"));
}

TEST_F(MainFormX11Test, ShowsOnceCentredHidesIntoTrayAndComesBack) {
    Start();
    const auto form = Session->waitForWindow(FindForm);
    ASSERT_TRUE(form);
    const auto icon = DockedIcon();
    ASSERT_TRUE(icon) << "the icon did not dock";
    ASSERT_TRUE(Session->waitUntil([&] { return HiddenIntoTray(*form); }))
        << "the first paint did not send the window to the tray";
    // Hidden while iconic, a window keeps the iconic initial state, and would come back iconic.
    EXPECT_TRUE(Session->waitUntil([&] {
        const auto hints = Session->run({"xprop", "-id", std::to_string(*form), "WM_HINTS"});
        return hints && hints->find("Initial state is Normal State") != std::string::npos;
    })) << "hidden into the tray with an iconic initial state";

    const auto shows = Watch->Shows(*form);
    ASSERT_EQ(shows.size(), 1u) << "shown once before it went to the tray";
    const int centreX = shows[0].x + shows[0].width / 2;
    const int centreY = shows[0].y + shows[0].height / 2;
    EXPECT_NEAR(centreX, ScreenWidth / 2, 8);
    EXPECT_NEAR(centreY, ScreenHeight / 2, 8);
    std::printf("outer size under openbox: %d x %d\n", shows[0].width, shows[0].height);

    // Callers come and go while it is hidden: their rows are there when it comes back, without
    // any help. Only nodes 2, 7 and 10 stay. The greeting comes before the node is taken, so each
    // caller has its node (the lowest free one) once its BBS runs; only then does the next call.
    std::vector<platform::UniqueFd> callers;
    for (int node = 1; node <= 10; ++node) {
        callers.push_back(Call(FPort));
        ASSERT_TRUE(callers.back().valid()) << "caller " << node;
        ASSERT_TRUE(Session->waitUntil([&] { return BbsProcessesOf(Program.pid()) == node; }, 20s))
            << "no BBS for node " << node;
    }
    for (int node : {1, 3, 4, 5, 6, 8, 9}) {
        callers[static_cast<std::size_t>(node - 1)] = platform::UniqueFd();
    }
    ASSERT_TRUE(DoubleClickRestores(*icon, *form));
    // "10" above "2" and "7": two digits are wider than one. The hang-ups take their time to
    // reach the list on a busy machine.
    std::vector<int> lines;
    const bool threeRows = Session->waitUntil(
        [&] {
            lines = PaintedNodeColumn(*form);
            return lines.size() == 4;
        },
        20s);
    ASSERT_TRUE(threeRows) << testing::PrintToString(lines);
    EXPECT_GT(lines[1], lines[2]) << "the row of node 10 is not first";
    EXPECT_NEAR(lines[2], lines[3], 2);

    // A later paint does not send it back.
    Watch->Expose(*form);
    EXPECT_TRUE(StaysRestored(*form, 1s)) << "a later paint minimised it again";
    const auto again = Watch->Shows(*form);
    ASSERT_GE(again.size(), 2u);
    EXPECT_NEAR(again.back().x + again.back().width / 2, ScreenWidth / 2, 8) << "not centred again";

    // Two callers online, for a person to look at.
    callers[6] = platform::UniqueFd();
    ASSERT_TRUE(Session->waitUntil([&] { return PaintedRows(*form) == 2; }, 20s));
    EXPECT_TRUE(Session->screenshot(WINDOW_SCREENSHOT, {again.back().x, again.back().y,
                                                        again.back().width, again.back().height}));

    ASSERT_TRUE(Session->minimize(*form));
    EXPECT_TRUE(Session->waitUntil([&] { return HiddenIntoTray(*form); }))
        << "a minimise did not send it to the tray";
    callers.clear();

    // Closed while hidden in the tray: a close request from outside.
    ::kill(Program.pid(), SIGTERM);
    EXPECT_TRUE(EndsWithExitCode(Program, 0));
    EXPECT_TRUE(Session->trayIcons(WindowClass).empty()) << "the icon stayed";
}

TEST_F(MainFormX11Test, OffersNoMaximiseAndEndsWhenTheWindowManagerClosesIt) {
    Start();
    const auto form = Session->waitForWindow(FindForm);
    ASSERT_TRUE(form);
    const auto icon = DockedIcon();
    ASSERT_TRUE(icon);
    ASSERT_TRUE(Session->waitUntil([&] { return HiddenIntoTray(*form); }));
    ASSERT_TRUE(DoubleClickRestores(*icon, *form));

    const auto actions = Session->run(
        {"xprop", "-id", std::to_string(*form), "_NET_WM_ALLOWED_ACTIONS", "_MOTIF_WM_HINTS"});
    ASSERT_TRUE(actions);
    EXPECT_NE(actions->find("_NET_WM_ACTION_MINIMIZE"), std::string::npos) << *actions;
    EXPECT_NE(actions->find("_NET_WM_ACTION_CLOSE"), std::string::npos) << *actions;
    EXPECT_EQ(actions->find("_NET_WM_ACTION_MAXIMIZE"), std::string::npos) << *actions;
    EXPECT_EQ(actions->find("_NET_WM_ACTION_RESIZE"), std::string::npos) << *actions;
    // Second field: the functions offered; 0x10 would be maximise.
    std::istringstream hints(actions->substr(actions->find("= ", actions->find("_MOTIF")) + 2));
    std::string flags;
    std::string functions;
    std::getline(hints, flags, ',');
    std::getline(hints, functions, ',');
    EXPECT_EQ(std::stoul(functions, nullptr, 16) & 0x10, 0u) << *actions;

    // A maximise asked of the window manager changes nothing.
    ASSERT_TRUE(Session->run({"xdotool", "key", "--window", std::to_string(*form), "super+Up"}));
    std::this_thread::sleep_for(500ms);
    const auto size = Session->geometry(*form);
    ASSERT_TRUE(size);
    EXPECT_EQ(size->width, 302);
    EXPECT_EQ(size->height, 302);

    Watch->RequestClose(*form);
    EXPECT_TRUE(EndsWithExitCode(Program, 0));
    EXPECT_TRUE(Session->trayIcons(WindowClass).empty());
    EXPECT_NE(ProgramLog().find(" stop reason=window online=0\n"), std::string::npos)
        << ProgramLog();
}

TEST_F(MainFormX11Test, WithADeadDisplayRunsHeadless) {
    Start({"env", "DISPLAY=:65000"});
    bool listening = false;
    Session->waitUntil([&] {
        listening = Call(FPort).valid();
        return listening;
    });
    EXPECT_TRUE(listening) << "it did not come up without a display";
    EXPECT_TRUE(Session->searchWindows(FindForm).empty());
    ::kill(Program.pid(), SIGTERM);
    EXPECT_TRUE(EndsWithExitCode(Program, 0));
}

}  // namespace
