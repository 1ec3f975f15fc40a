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
};

// Our own options (--check, --help, --version, --settings FILE) and Qt's own (-platform NAME,
// -display NAME, ...), which go on to Qt as they stand. Anything else is
// refused. --help wins over --version, and either over --check.
TCommandOptions ParseCommandOptions(int argc, const char* const* argv);

// What --help prints.
std::string HelpText(const std::string& settingsPath);
