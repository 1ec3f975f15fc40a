/*
 * Turns the command line into one TCommandOptions in a single pass, and builds the help text. Each
 * argument is tried as an own option with a value, an own flag, a Qt flag and a Qt option with a
 * value, in that order; what fits none is refused. Nothing is printed here and Qt is not called: a
 * refusal goes back to the caller as an action with its message. Checks that span several options,
 * and the choice of the action, wait until the whole line is read.
 */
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
// These stand alone. A name moved to the list above would make the parser skip the argument after
// it.
constexpr std::array<std::string_view, 5> QtFlags = {"reverse", "nograb", "dograb", "sync",
                                                     "widgetcount"};

// The name of a Qt option without its dashes, or empty.
std::string_view QtOptionName(std::string_view argument) {
    if (argument.size() < 2 || argument[0] != '-') {
        return {};
    }
    // Both -platform and --platform give "platform". The size test above keeps a prefix of two
    // within the argument; "--" alone leaves an empty name, which neither list holds.
    argument.remove_prefix(argument[1] == '-' ? 2 : 1);
    return argument;
}

template <std::size_t N>
bool Listed(const std::array<std::string_view, N>& names, std::string_view name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

// An option with a value (--name VALUE or --name=VALUE) into Value; false
// with Error set when it is wrong, true and Value untouched when it is not this option.
bool TakeValueOption(std::string_view Name, std::string_view Needs, int argc,
                     const char* const* argv, int& i, std::string& Value, bool& Given,
                     std::string& Error) {
    const std::string_view argument = argv[i];
    const std::string option = "--" + std::string(Name);
    if (argument != option && !argument.starts_with(option + "=")) {
        return true;
    }
    std::string_view value;
    if (argument == option) {
        if (++i >= argc) {
            Error = "option \"" + option + "\" needs " + std::string(Needs);
            return false;
        }
        value = argv[i];
    } else {
        // For --user=bob the option is 6 characters long, so the value starts at 7. Later equals
        // signs stay in the value, and --user= gives an empty one, refused below.
        value = argument.substr(option.size() + 1);
    }
    if (value.empty()) {
        Error = "option \"" + option + "\" needs " + std::string(Needs);
        return false;
    }
    // A second use is an error, not an override, even when it repeats the same value.
    if (Given) {
        Error = "option \"" + option + "\" given twice";
        return false;
    }
    Given = true;
    Value = value;
    return true;
}

// Built from a fresh value, so a refusal carries none of the options read before it.
TCommandOptions Refused(std::string Error) {
    TCommandOptions refused;
    refused.Action = TCommandAction::Refuse;
    refused.Error = std::move(Error);
    return refused;
}

// The size test must come before the index. The character after the name decides: --user=bob
// passes, --username does not.
bool IsValueOption(std::string_view argument, std::string_view option) {
    return argument == option || (argument.starts_with(option) && argument.size() > option.size() &&
                                  argument[option.size()] == '=');
}

}  // namespace

// The first fault ends the pass, so --help does not rescue a line that also holds an unknown
// option. The Given flags are kept apart from the values because HostKeyDirectory has a default,
// and its text cannot tell whether the option was used.
TCommandOptions ParseCommandOptions(int argc, const char* const* argv) {
    bool check = false;
    bool help = false;
    bool version = false;
    TCommandOptions parsed;
    bool settingsGiven = false;
    bool userGiven = false;
    bool keysGiven = false;
    std::string error;
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        if (IsValueOption(argument, "--settings") || IsValueOption(argument, "--user") ||
            IsValueOption(argument, "--host-key-dir")) {
            if (!TakeValueOption("settings", "a file", argc, argv, i, parsed.SettingsFile,
                                 settingsGiven, error) ||
                !TakeValueOption("user", "a user name", argc, argv, i, parsed.User, userGiven,
                                 error) ||
                !TakeValueOption("host-key-dir", "a directory", argc, argv, i,
                                 parsed.HostKeyDirectory, keysGiven, error)) {
                return Refused(error);
            }
        } else if (argument == "--check") {
            check = true;
        } else if (argument == "--help" || argument == "-h") {
            help = true;
        } else if (argument == "--version" || argument == "-V") {
            version = true;
        } else if (const std::string_view qt = QtOptionName(argument); Listed(QtFlags, qt)) {
        } else if (Listed(QtOptionsWithValue, qt)) {
            // The value is passed over whatever it looks like; otherwise "offscreen" in "-platform
            // offscreen" would be refused as an unexpected argument. The message can still name
            // the option, as argument keeps pointing at it.
            if (++i >= argc) {
                return Refused("option " + platform::quotedLogText(argument) + " needs a value");
            }
        } else {
            return Refused((argument.size() > 1 && argument[0] == '-' ? "unknown option "
                                                                      : "unexpected argument ") +
                           platform::quotedLogText(argument));
        }
    }
    // Tested after the loop, so that --host-key-dir may also stand before --user.
    if (keysGiven && !userGiven) {
        return Refused("option \"--host-key-dir\" goes with \"--user\"");
    }
    // front() needs a text that is not empty: the default is not, and TakeValueOption refuses an
    // empty value.
    if (parsed.HostKeyDirectory.front() != '/') {
        return Refused("option \"--host-key-dir\" needs an absolute directory");
    }
    // The order on the command line does not matter: --check --help and --help --check both give
    // Help.
    parsed.Action = help      ? TCommandAction::Help
                    : version ? TCommandAction::Version
                    : check   ? TCommandAction::Check
                              : TCommandAction::Serve;
    return parsed;
}

// The default directory and the exit statuses are plain text here, so a change to
// HostKeyDirectory's default or to a status must be made in this text too.
std::string HelpText(const std::string& settingsPath) {
    return "Usage: VornTelSrv [--settings FILE] [--check | --help | --version]\n"
           "       VornTelSrv --user NAME [--host-key-dir DIR] [--settings FILE] [--check]\n"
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
           "  --user NAME\n"
           "             started as root: read the SSH host keys (made at the first\n"
           "             such start) from a directory of root's, then serve as the\n"
           "             user NAME with no capability left, so that no BBS can read\n"
           "             the keys; NAME must not be root\n"
           "  --host-key-dir DIR\n"
           "             that directory (default /etc/vorntelsrv)\n"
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
