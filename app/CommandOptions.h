#pragma once

#include <string>

// What the command line asks for.
enum class TCommandAction { Serve, Check, Help, Version, Refuse };

struct TCommandOptions {
    TCommandAction Action = TCommandAction::Serve;
    std::string Error;  // Refuse: what is wrong, in words
    // --settings FILE: the settings file to read and write, as given; empty: the one beside the
    // program file.
    std::string SettingsFile;
    // --user NAME: a start as root that reads the SSH host keys and then serves
    // as this user; empty: serve as whoever starts the program. Never a setting:
    // the settings file is the service user's to write.
    std::string User;
    // --host-key-dir DIR (with --user only): where that start keeps the host keys.
    std::string HostKeyDirectory = "/etc/vorntelsrv";
};

// Our own options (--check, --help, --version, --settings FILE, --user NAME,
// --host-key-dir DIR) and Qt's own (-platform NAME,
// -display NAME, ...), which go on to Qt as they stand. Anything else is
// refused. --help wins over --version, and either over --check.
TCommandOptions ParseCommandOptions(int argc, const char* const* argv);

// What --help prints.
std::string HelpText(const std::string& settingsPath);
