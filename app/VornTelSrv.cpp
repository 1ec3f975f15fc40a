#include <signal.h>
#include <string.h>

#include <QApplication>
#include <QSocketNotifier>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iostream>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "app/ApplicationIcon.h"
#include "app/CommandOptions.h"
#include "app/GuardianWatch.h"
#include "app/MainForm.h"
#include "app/PaintThreads.h"
#include "app/QtMessageLog.h"
#include "app/RootStart.h"
#include "app/ServerApplication.h"
#include "app/Settings.h"
#include "nodes/DefenceSection.h"
#include "nodes/KeepAliveSection.h"
#include "nodes/ListenSection.h"
#include "nodes/NodeServer.h"
#include "nodes/RelaySection.h"
#include "nodes/SettingsCheck.h"
#include "platform/Capabilities.h"
#include "platform/ChildGuardian.h"
#include "platform/EventLog.h"
#include "platform/OrphanedChildren.h"
#include "platform/ProcessHygiene.h"
#include "platform/SignalPipe.h"
#include "ssh/SshSettings.h"
#include "web/WebSettings.h"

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
    // Our own options stay ours: Qt sees only its own.
    std::vector<char*> args{argv[0]};
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--settings") == 0) {
            ++i;
        } else if (std::strncmp(argv[i], "--settings=", 11) != 0) {
            args.push_back(argv[i]);
        }
    }
    bool chosen = std::getenv("QT_QPA_PLATFORM") != nullptr;
    for (int i = 1; i < argc; ++i) {
        chosen = chosen || std::strcmp(argv[i], "-platform") == 0 ||
                 std::strcmp(argv[i], "--platform") == 0;
    }
    if (!chosen) {
        const bool display = isSet("DISPLAY") || isSet("WAYLAND_DISPLAY");
        args.insert(args.begin() + 1, {platformOption, display ? displayed : headless});
    }
    args.push_back(nullptr);
    return args;
}

// What --check looks at, section by section; a feature with a section of its
// own adds its check here.
std::vector<nodes::TSectionCheck> SettingsChecks(const TCommandOptions& options) {
    return {
        nodes::CheckConfigSection,
        nodes::CheckListenSection,
        nodes::CheckLogSection,
        web::CheckWebSection,
        [&options](const nodes::TSettingsFile& File, nodes::TCheckReport& Report) {
            // A start as root takes its keys from its own directory, checked below.
            ssh::CheckSshSection(
                File, options.User.empty() ? SshKeyDirectory(SettingsFilePath()) : std::string(),
                Report);
            CheckRootStart(options, Report);
        },
        nodes::CheckDefenceSection,
        nodes::CheckKeepAliveSection,
        nodes::CheckRelaySection,
    };
}

// Options that end the program before Qt starts; nothing when it is to serve.
std::optional<int> answerOptions(const TCommandOptions& options) {
    switch (options.Action) {
        case TCommandAction::Serve:
            return std::nullopt;
        case TCommandAction::Refuse:
            std::cerr << "VornTelSrv: " << options.Error << "\n"
                      << "Try \"VornTelSrv --help\" for the options.\n";
            return 2;
        case TCommandAction::Version:
            std::cout << TfrmMain::VersionText << "\n";
            return 0;
        default:
            break;
    }
    std::string path;
    try {
        path = SettingsFilePath();
    } catch (const std::exception& error) {
        std::cerr << "VornTelSrv: cannot name the settings file: " << error.what() << "\n";
        return 1;
    }
    if (options.Action == TCommandAction::Help) {
        std::cout << HelpText(path);
        return 0;
    }
    return nodes::RunSettingsCheck(path, SettingsChecks(options), std::cout);
}

void LogBindCapabilityDrop(const platform::BindCapabilityDrop& drop) {
    if (!drop.held) {
        return;
    }
    platform::LogLine line(drop.complete ? "capability-dropped" : "capability-not-dropped");
    line.word("name", "cap_net_bind_service").number("threads", drop.threads);
    if (drop.complete) {
        platform::logInfo(line);
    } else {
        platform::logError(line.text("note", "a thread kept it; a BBS it starts may get it"));
    }
}

std::string signalName(int signal) {
    const char* name = ::sigabbrev_np(signal);
    return name != nullptr ? std::string("SIG") + name : std::to_string(signal);
}

// The status of a close whose save of the settings failed: the callers were
// served, but what the window held did not reach the file. A service manager
// must not restart for it: a restart would not mend the file or its disk.
constexpr int SettingsNotSavedStatus = 4;

// The window, the listener and the event loop, until the close: 0 after a
// close, 1 when it could not serve. settingsNotSaved tells, once the window
// has closed, whether its save failed.
int serve(int argc, char** argv, bool& settingsNotSaved) {
    std::vector<char*> args = withPlatformChoice(argc, argv);
    int qtArgc = static_cast<int>(args.size()) - 1;
    TServerApplication application(qtArgc, args.data());
    // Only the name: a display name would be appended to the window caption.
    QApplication::setApplicationName("VornTelSrv");
    QApplication::setQuitOnLastWindowClosed(false);
    InstallApplicationIcon();
    // Before any caller can take the threads there are.
    if (!StartPaintThreads()) {
        std::fprintf(stderr, "Error: Could Not Start A Thread\n");
        return 1;
    }

    TGuardianWatch guardianWatch;
    // Close requests from outside run the same shutdown as the close button.
    platform::SignalPipe closeSignals({SIGTERM, SIGINT, SIGHUP});

    // The service outlives its window, whose destructor runs the stop.
    nodes::TNodeServer nodeService;
    TfrmMain frmMain(nodeService);
    QObject::connect(&frmMain, &TfrmMain::SettingsNotSaved,
                     [&settingsNotSaved] { settingsNotSaved = true; });
    if (!frmMain.ListenerActive()) {
        return 1;  // the bind failure has been reported; the shutdown still runs
    }
    // Every port is bound, once and for all: no BBS needs the capability to bind
    // a low one, and none gets it from here on.
    LogBindCapabilityDrop(platform::dropBindCapability());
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
    // Headless, nobody sees the window: painting it would be work for nothing,
    // and Qt's painter does not survive a failed allocation (an address-space
    // limit), where the server must.
    if (QGuiApplication::platformName() == QLatin1String("offscreen")) {
        frmMain.setUpdatesEnabled(false);
    }
    frmMain.show();
    application.exec();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    platform::limitMallocArenas(platform::ServerMallocArenas);
    platform::prepareProcess();
    const TCommandOptions options = ParseCommandOptions(argc, argv);
    if (!options.SettingsFile.empty()) {
        UseSettingsFile(options.SettingsFile);
    }
    // --check, --help and --version never start Qt, and --check never writes
    // the settings file.
    if (const std::optional<int> answered = answerOptions(options)) {
        return *answered;
    }
    // As root, with the process's one thread: the host keys are read and root
    // is left for good before any thread, child or file of the service exists.
    if (const std::optional<int> failed = StartAsRootWhenAsked(options)) {
        return *failed;
    }
    // Before anything starts a thread (the event log's writer, Qt, the
    // listener): the mark goes into the environment (setenv), and the guardian
    // is a fork of this process, and a fork copies only the calling thread.
    std::string installation;
    std::string markError;
    try {
        installation = SettingsFilePath();
        platform::markChildrenAsOurs(installation);
    } catch (const std::exception& error) {
        markError = error.what();
    }
    std::string guardianError;
    try {
        platform::ChildGuardian::start();
    } catch (const std::system_error& error) {
        guardianError = error.what();
    }
    platform::EventLog& log = platform::EventLog::instance();
    log.start();
    RouteQtMessagesToTheLog();
    if (const std::optional<platform::ServiceUser>& user = RootStartUser()) {
        platform::logInfo(platform::LogLine("root-start")
                              .text("user", user->name)
                              .number("uid", user->uid)
                              .number("gid", user->gid)
                              .text("keys", options.HostKeyDirectory));
    }
    if (!guardianError.empty()) {
        platform::logError(platform::LogLine("guardian-failed")
                               .text("error", guardianError)
                               .text("note", "a BBS may outlive a crash of the server"));
    }
    if (!markError.empty()) {
        platform::logError(
            platform::LogLine("orphan-mark-failed")
                .text("error", markError)
                .text("note", "a restart cannot find a BBS left by a killed server"));
    }
    // Before any node is handed out: a BBS that a killed server (and its
    // killed guardian) left running would hold its node still.
    if (markError.empty()) {
        for (const platform::Orphan& orphan : platform::endOrphans(installation)) {
            platform::LogLine line("orphan-ended");
            line.number("pid", orphan.pid)
                .number("server", orphan.server)
                .text("program", orphan.program);
            if (orphan.error != 0) {
                line.text("error", std::system_category().message(orphan.error));
            }
            platform::logError(line);
        }
    }
    int status = 1;
    bool settingsNotSaved = false;
    try {
        status = serve(argc, argv, settingsNotSaved);
    } catch (const std::exception& error) {
        platform::logError(platform::LogLine("start-failed").text("error", error.what()));
        if (!log.enabled(platform::Severity::Error)) {
            std::fprintf(stderr, "VornTelSrv: %s\n", error.what());
        }
    }
    if (status == 0 && settingsNotSaved) {
        status = SettingsNotSavedStatus;
    }
    // Lines still queued (the close's own among them) are written before the end.
    log.flush(std::chrono::seconds(2));
    return status;
}
