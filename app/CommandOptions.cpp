#include "app/CommandOptions.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "platform/EventLog.h"

namespace {

// Qt's own options, as QGuiApplication and QApplication take them (one dash
// or two); a session manager restarts a program with -session.
constexpr std::array<std::string_view, 12> QtOptionsWithValue = {
    "platform",        "platformpluginpath", "platformtheme", "plugin",
    "qwindowgeometry", "qwindowicon",        "qwindowtitle",  "session",
    "style",           "stylesheet",         "display",       "geometry"};
constexpr std::array<std::string_view, 5> QtFlags = {"reverse", "nograb", "dograb", "sync",
                                                     "widgetcount"};

// The name of a Qt option without its dashes, or empty.
std::string_view QtOptionName(std::string_view argument) {
    if (argument.size() < 2 || argument[0] != '-') {
        return {};
    }
    argument.remove_prefix(argument[1] == '-' ? 2 : 1);
    return argument;
}

template <std::size_t N>
bool Listed(const std::array<std::string_view, N>& names, std::string_view name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace

TCommandOptions ParseCommandOptions(int argc, const char* const* argv) {
    bool check = false;
    bool help = false;
    bool version = false;
    std::string settingsFile;
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        if (argument == "--settings" || argument.starts_with("--settings=")) {
            std::string_view value;
            if (argument == "--settings") {
                if (++i >= argc) {
                    return {TCommandAction::Refuse, "option \"--settings\" needs a file", {}};
                }
                value = argv[i];
            } else {
                value = argument.substr(std::string_view("--settings=").size());
            }
            if (value.empty()) {
                return {TCommandAction::Refuse, "option \"--settings\" needs a file", {}};
            }
            if (!settingsFile.empty()) {
                return {TCommandAction::Refuse, "option \"--settings\" given twice", {}};
            }
            settingsFile = value;
        } else if (argument == "--check") {
            check = true;
        } else if (argument == "--help" || argument == "-h") {
            help = true;
        } else if (argument == "--version" || argument == "-V") {
            version = true;
        } else if (const std::string_view qt = QtOptionName(argument); Listed(QtFlags, qt)) {
        } else if (Listed(QtOptionsWithValue, qt)) {
            if (++i >= argc) {
                return {TCommandAction::Refuse,
                        "option " + platform::quotedLogText(argument) + " needs a value",
                        {}};
            }
        } else {
            return {TCommandAction::Refuse,
                    (argument.size() > 1 && argument[0] == '-' ? "unknown option "
                                                               : "unexpected argument ") +
                        platform::quotedLogText(argument),
                    {}};
        }
    }
    if (help) {
        return {TCommandAction::Help, {}, settingsFile};
    }
    if (version) {
        return {TCommandAction::Version, {}, settingsFile};
    }
    return {check ? TCommandAction::Check : TCommandAction::Serve, {}, settingsFile};
}

std::string HelpText(const std::string& settingsPath) {
    return "Usage: VornTelSrv [--settings FILE] [--check | --help | --version]\n"
           "\n"
           "A Telnet node server for multi-node BBS software: it greets every caller,\n"
           "gives it a free node and starts one BBS process for it, as its settings say.\n"
           "Without an option it serves callers, in its window or headless.\n"
           "\n"
           "  --check    read the settings file as a start would, print what a start\n"
           "             would use and every problem, then exit: 0 when a start would\n"
           "             serve callers, 1 when it would not, 3 when only the port is\n"
           "             in use now (a running server holds it); never writes the file\n"
           "  --settings FILE\n"
           "             read and write this settings file instead of the one beside\n"
           "             the program, so that one install can run separate boards\n"
           "             (each its own port and BBS: two servers must not share a BBS)\n"
           "  --help     print this help and exit\n"
           "  --version  print the version and exit\n"
           "\n"
           "Qt's own options (-platform NAME, -display NAME, ...) are passed on to Qt.\n"
           "The event log goes to standard error. An unknown option exits with status 2.\n"
           "Serving, it exits with 0 after a close, 1 when it could not serve, and 4 when\n"
           "the close could not save the settings (the log says why).\n"
           "\n"
           "Settings file: " +
           settingsPath + "\n";
}
