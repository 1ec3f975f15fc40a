#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <QApplication>
#include <QSocketNotifier>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "app/ApplicationIcon.h"
#include "app/MainForm.h"
#include "app/QtMessageLog.h"
#include "app/Settings.h"
#include "platform/EventLog.h"
#include "platform/ProcessHygiene.h"
#include "platform/SignalPipe.h"

namespace {

bool isSet(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0';
}

// Unless the user chose a platform, use the X display when one is named
// (falling back to headless when it does not answer), and run headless at
// once when none is. Given as an argument, never through the environment,
// which every BBS process inherits.
std::vector<char*> withPlatformChoice(int argc, char** argv) {
    static char platformOption[] = "-platform";
    static char displayed[] = "xcb;offscreen";
    static char headless[] = "offscreen";
    std::vector<char*> args(argv, argv + argc);
    bool chosen = std::getenv("QT_QPA_PLATFORM") != nullptr;
    for (int i = 1; i < argc; ++i) {
        chosen = chosen || std::strcmp(argv[i], "-platform") == 0;
    }
    if (!chosen) {
        const bool display = isSet("DISPLAY") || isSet("WAYLAND_DISPLAY");
        args.insert(args.begin() + 1, {platformOption, display ? displayed : headless});
    }
    args.push_back(nullptr);
    return args;
}

// For the benchmark of the log's cost only, until the settings file's own
// [log] level key takes its place: all, errors or off.
void applyBenchLogLevel() {
    const char* level = std::getenv("VORNTELSRV_BENCH_LOG");
    if (level == nullptr) {
        return;
    }
    if (std::strcmp(level, "off") == 0) {
        platform::EventLog::instance().setLevel(platform::LogLevel::Off);
    } else if (std::strcmp(level, "errors") == 0) {
        platform::EventLog::instance().setLevel(platform::LogLevel::Errors);
    }
}

void logStart() {
    constexpr std::string_view Prefix = "VornTelSrv v";
    std::string_view version = TfrmMain::VersionText;
    if (version.substr(0, Prefix.size()) == Prefix) {
        version.remove_prefix(Prefix.size());
    }
    std::string settings;
    try {
        settings = SettingsFilePath();
    } catch (const std::exception&) {
        // Named as empty; the load reports why.
    }
    platform::logInfo(platform::LogLine("start")
                          .word("version", version)
                          .text("settings", settings)
                          .number("pid", ::getpid()));
}

std::string signalName(int signal) {
    const char* name = ::sigabbrev_np(signal);
    return name != nullptr ? std::string("SIG") + name : std::to_string(signal);
}

// The program proper: 0 after a close, 1 when it could not serve.
int run(int argc, char** argv) {
    std::vector<char*> args = withPlatformChoice(argc, argv);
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
        return 1;  // the bind failure has been reported; the shutdown still runs
    }
    QSocketNotifier closeRequests(closeSignals.readEnd(), QSocketNotifier::Read);
    QObject::connect(&closeRequests, &QSocketNotifier::activated, &frmMain, [&] {
        int first = 0;
        while (const int signal = closeSignals.takeSignal()) {
            first = first != 0 ? first : signal;
        }
        if (first != 0) {
            frmMain.CloseFor(signalName(first));
        }
    });
    frmMain.show();
    application.exec();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    platform::prepareProcess();
    platform::EventLog& log = platform::EventLog::instance();
    log.start(STDERR_FILENO);
    applyBenchLogLevel();
    RouteQtMessagesToTheLog();
    logStart();
    int status = 1;
    try {
        status = run(argc, argv);
    } catch (const std::exception& error) {
        platform::logError(platform::LogLine("start-failed").text("error", error.what()));
        if (!log.enabled(platform::Severity::Error)) {
            std::fprintf(stderr, "VornTelSrv: %s\n", error.what());
        }
    }
    // A stalled standard error must not keep the process from ending.
    log.flush(std::chrono::seconds(2));
    return status;
}
