// The tray component in a real X session: Xvfb, openbox and trayer, with a small window that owns
// one, driven with real pointer input.

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <thread>

#include "tests/x11/XSession.h"

namespace {

using xtest::Process;
using xtest::WindowId;
using xtest::XSession;
using namespace std::chrono_literals;

// trayIcons() compares this, case included, with the second string of WM_CLASS as xwininfo prints
// it.
const char* const WindowClass = "VornTrayTest";
// Arguments for xdotool search. The anchors keep the pattern from matching longer titles that
// contain these words.
const std::vector<std::string> FindForm = {"--name", "^Tray test window$"};

// The test window, started in a session and found there.
struct TTestWindow {
    Process Program;
    // Stays 0 until StartWindow() has found the window; the helpers below need the real id.
    WindowId Form = 0;
};

// A test body calls StartSession() before anything else, since the helpers dereference Session
// without checking it, and StartWindow() before a helper that looks at Window.Form.
class TrayX11Test : public testing::Test {
protected:
    // Runs before any session exists, so a skipped test starts no X server. The tray tools are
    // asked for even by the test that runs without a tray.
    void SetUp() override {
        if (const std::string missing = XSession::missingTools({.tray = true}); !missing.empty()) {
            GTEST_SKIP() << "X tools missing (scripts/install-deps.sh test installs them): "
                         << missing;
        }
    }

    // The session constructor returns only when the wanted parts are up and throws otherwise, so
    // no further wait for them is needed in the tests.
    void StartSession(bool Tray) { Session.emplace(XSession::Options{.tray = Tray}); }

    // MinimisesItself leaves out the wait for a viewable window: such a window can be gone again
    // before a poll sees it. The return type is void because the ASSERT macros return from the
    // function they stand in.
    void StartWindow(std::vector<std::string> Arguments = {}, bool MinimisesItself = false) {
        // start() takes the first element as the program, so it goes in front of the options.
        Arguments.insert(Arguments.begin(), TRAY_TEST_WINDOW);
        Window.Program = Session->start(Arguments);
        const auto form = Session->waitForWindow(FindForm);
        ASSERT_TRUE(form) << "the test window did not appear";
        Window.Form = *form;
        if (!MinimisesItself) {
            ASSERT_TRUE(Session->waitUntil([&] { return Session->isViewable(Window.Form); }))
                << "the test window was not shown\n"
                << Session->report(Window.Form);
        }
    }

    // Polls until exactly one icon is docked; none or two keep it waiting. The outcome of
    // waitUntil() is not needed, as an empty result already says that time ran out.
    std::optional<WindowId> WaitForDockedIcon() {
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

    bool InClientList() {
        const auto clients = Session->clientList();
        return std::find(clients.begin(), clients.end(), Window.Form) != clients.end();
    }

    // Both halves are needed: a window that is merely minimised is not viewable either, but the
    // window manager still lists it as a client.
    bool HiddenIntoTray() { return !Session->isViewable(Window.Form) && !InClientList(); }

    // A window can be mapped before the window manager has updated its own view of it, so the
    // client list and the hidden state must agree too.
    bool Restored() {
        const auto state = Session->netWmState(Window.Form);
        return Session->isViewable(Window.Form) && InClientList() &&
               std::find(state.begin(), state.end(), "_NET_WM_STATE_HIDDEN") == state.end();
    }

    // Restored all the while, polled; false as soon as it is not.
    bool StaysRestored(std::chrono::milliseconds Duration) {
        const auto deadline = std::chrono::steady_clock::now() + Duration;
        while (std::chrono::steady_clock::now() < deadline) {
            if (!Restored()) {
                return false;
            }
            std::this_thread::sleep_for(50ms);
        }
        // One last look after the deadline, so that even a zero duration checks once.
        return Restored();
    }

    // What a user does: one double click on the icon. The window must come back and stay.
    testing::AssertionResult DoubleClickRestores(WindowId Icon) {
        // The click position is relative to the icon, so half its size is the middle: a 32x32 icon
        // is clicked at 16,16.
        const auto area = Session->geometry(Icon);
        if (!area || !Session->click(Icon, area->width / 2, area->height / 2, 1, 2)) {
            return testing::AssertionFailure() << "no double click on the icon";
        }
        if (!Session->waitUntil([&] { return Restored(); }, 15s)) {
            return testing::AssertionFailure() << "a double click did not bring the window back";
        }
        // Catches a window that the first click brings back and the second, or a late state
        // change, sends away again.
        if (!StaysRestored(3s)) {
            return testing::AssertionFailure() << "the window came back and went away again";
        }
        return testing::AssertionSuccess();
    }

    // Declared in this order so that the window ends before its session.
    std::optional<XSession> Session;
    TTestWindow Window;
};

// The window minimises itself first, through Qt, as the program does at its first paint; then a
// user minimises it through the window manager, twice.
TEST_F(TrayX11Test, EveryMinimiseHidesIntoTrayAndOneDoubleClickRestores) {
    StartSession(true);
    StartWindow({"--minimise-itself"}, true);
    // This id is used for the rest of the test, so the icon must stay docked as the same window
    // through all the minimising.
    const auto icon = WaitForDockedIcon();
    ASSERT_TRUE(icon) << "the icon did not dock in the tray";
    ASSERT_TRUE(Session->waitUntil([&] { return HiddenIntoTray(); }))
        << "the window's own minimise did not hide it";
    EXPECT_TRUE(DoubleClickRestores(*icon)) << "after the window's own minimise";

    // The picture takes in 96 pixels left of the icon and 16 to its right and below. An icon at x
    // 1000, 32 wide, gives a start of 904 and a width of 144, ending at 1048. Near the left edge
    // the start is held at 0.
    const auto area = Session->geometry(*icon);
    ASSERT_TRUE(area);
    EXPECT_TRUE(Session->screenshot(
        TRAY_SCREENSHOT, {std::max(0, area->x - 96), 0, area->width + 112, area->height + 16}));

    for (int round = 0; round < 2; ++round) {
        ASSERT_TRUE(Session->minimize(Window.Form));
        EXPECT_TRUE(Session->waitUntil([&] { return HiddenIntoTray(); }))
            << "round " << round << ": the minimised window kept its place";
        EXPECT_TRUE(DoubleClickRestores(*icon)) << "round " << round;
    }
}

TEST_F(TrayX11Test, WithoutTrayMinimiseOnlyMinimises) {
    StartSession(false);
    StartWindow();
    ASSERT_TRUE(Session->minimize(Window.Form));
    EXPECT_TRUE(Session->waitUntil([&] {
        // Waits for the minimise to take effect first; a look at the client list before that would
        // prove nothing.
        const auto state = Session->netWmState(Window.Form);
        return std::find(state.begin(), state.end(), "_NET_WM_STATE_HIDDEN") != state.end();
    }));
    // Had it been hidden, it would have left the client list by now.
    std::this_thread::sleep_for(1s);
    EXPECT_TRUE(InClientList()) << "with no tray to come back through the window was hidden";
}

TEST_F(TrayX11Test, IconDocksAgainAfterTrayRestart) {
    StartSession(true);
    StartWindow();
    const auto first = WaitForDockedIcon();
    ASSERT_TRUE(first);
    const auto firstArea = Session->geometry(*first);
    ASSERT_TRUE(firstArea);
    const std::string before = Session->directory() + "/icon-before.png";
    ASSERT_TRUE(Session->screenshot(before, *firstArea));

    // Hidden before the tray goes away, so the icon has to dock again while its window is out of
    // sight.
    ASSERT_TRUE(Session->minimize(Window.Form));
    ASSERT_TRUE(Session->waitUntil([&] { return HiddenIntoTray(); }));
    Session->stopTray();
    // The old icon must be gone first, or WaitForDockedIcon() could return it in place of the new
    // one.
    ASSERT_TRUE(Session->waitUntil([&] { return Session->trayIcons(WindowClass).empty(); }));
    Session->startTray();

    const auto second = WaitForDockedIcon();
    ASSERT_TRUE(second) << "the icon did not dock in the restarted tray";
    const auto secondArea = Session->geometry(*second);
    ASSERT_TRUE(secondArea);
    const std::string after = Session->directory() + "/icon-after.png";
    ASSERT_TRUE(Session->screenshot(after, *secondArea));
    // compare exits with 0 only when the pictures match, and run() turns any other exit status
    // into an empty result. The null: output drops the difference image.
    EXPECT_TRUE(Session->run({"compare", "-metric", "AE", before, after, "null:"}))
        << "the icon came back with another picture";

    EXPECT_TRUE(DoubleClickRestores(*second));
}

TEST_F(TrayX11Test, RightClickShowsPopupMenu) {
    StartSession(true);
    StartWindow({"--popup-menu"});
    const auto icon = WaitForDockedIcon();
    ASSERT_TRUE(icon);
    const auto area = Session->geometry(*icon);
    ASSERT_TRUE(area);
    // Restricted to visible windows, because a closed menu may keep its window unmapped, and the
    // wait for it to vanish would then never end well.
    const std::vector<std::string> findMenu = {"--onlyvisible", "--name", "^Tray menu$"};

    ASSERT_TRUE(Session->click(*icon, area->width / 2, area->height / 2, 3));
    EXPECT_TRUE(Session->waitForWindow(findMenu)) << "no menu after a right click";
    ASSERT_TRUE(Session->key("Escape"));
    EXPECT_TRUE(Session->waitUntil([&] { return Session->searchWindows(findMenu).empty(); }));
    // Opening and closing the menu must leave the form itself on screen.
    EXPECT_TRUE(Session->isViewable(Window.Form));
}

}  // namespace
