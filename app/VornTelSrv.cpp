#include <signal.h>

#include <QApplication>
#include <QSocketNotifier>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "app/ApplicationIcon.h"
#include "app/MainForm.h"
#include "platform/EventLog.h"
#include "platform/ProcessHygiene.h"
#include "platform/SignalPipe.h"

namespace {

// Unless the user chose a platform, use the X display when one answers and
// run headless otherwise. Given as an argument, never through the
// environment, which every BBS process inherits.
std::vector<char*> withPlatformFallback(int argc, char** argv) {
    static char platformOption[] = "-platform";
    static char platformList[] = "xcb;offscreen";
    std::vector<char*> args(argv, argv + argc);
    bool chosen = std::getenv("QT_QPA_PLATFORM") != nullptr;
    for (int i = 1; i < argc; ++i) {
        chosen = chosen || std::strcmp(argv[i], "-platform") == 0;
    }
    if (!chosen) {
        args.insert(args.begin() + 1, {platformOption, platformList});
    }
    args.push_back(nullptr);
    return args;
}

}  // namespace

int main(int argc, char** argv) {
    platform::prepareProcess();
    platform::EventLog::instance().start();
    std::vector<char*> args = withPlatformFallback(argc, argv);
    int qtArgc = static_cast<int>(args.size()) - 1;
    QApplication application(qtArgc, args.data());
    // Only the name: a display name would be appended to the window caption.
    QApplication::setApplicationName("VornTelSrv");
    QApplication::setQuitOnLastWindowClosed(false);
    InstallApplicationIcon();

    // Close requests from outside run the same shutdown as the close button.
    platform::SignalPipe closeSignals({SIGTERM, SIGINT, SIGHUP});

    TfrmMain frmMain;
    if (!frmMain.ListenerActive()) {
        return 0;  // the bind failure has been reported; the shutdown still runs
    }
    QSocketNotifier closeRequests(closeSignals.readEnd(), QSocketNotifier::Read);
    QObject::connect(&closeRequests, &QSocketNotifier::activated, &frmMain, [&] {
        while (closeSignals.takeSignal() != 0) {
        }
        frmMain.close();
    });
    frmMain.show();
    application.exec();
    return 0;
}
