// The settings loader on any file content: the values a start uses are
// within their ranges, a byte-order mark changes nothing, no problem line can
// carry a control byte, each listen address is one that reads back as it is
// written, once, and what a save writes back loads again as the same
// values without a problem of port or node count (a text with a NUL byte stays
// one), and [defences] as it was.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "nodes/CommandLine.h"
#include "nodes/ConfigSection.h"
#include "nodes/DefenceSection.h"
#include "nodes/ListenSection.h"
#include "nodes/LogSection.h"
#include "nodes/SettingsFile.h"
#include "platform/ProfileFile.h"

namespace {

void Check(bool holds, const char* what) {
    if (!holds) {
        std::fprintf(stderr, "settings loader property failed: %s\n", what);
        std::abort();
    }
}

struct Loaded {
    nodes::TSettingsFileState State;
    nodes::TConfigSettings Config;
    platform::LogLevel Level;
    nodes::TDefenceSettings Defences;
    nodes::TListenAddresses Listen;
    std::vector<nodes::TSettingProblem> Problems;
};

Loaded Load(const std::string& content) {
    const nodes::TSettingsFile file = nodes::TSettingsFile::FromContent("/x.INI", content);
    Loaded loaded{file.State(), {}, {}, {}, {}, {}};
    loaded.Config = nodes::ReadConfigSection(file, loaded.Problems);
    loaded.Level = nodes::ReadLogSection(file, loaded.Problems).Level;
    loaded.Defences = nodes::ReadDefenceSection(file, loaded.Problems);
    loaded.Listen = nodes::ReadListenAddresses(file, "listen", loaded.Problems);
    return loaded;
}

bool Same(const nodes::TDefenceSettings& a, const nodes::TDefenceSettings& b) {
    return a.PerAddress == b.PerAddress && a.OverLimitText == b.OverLimitText &&
           a.BlockList == b.BlockList && a.AllowList == b.AllowList &&
           a.BanConnects == b.BanConnects && a.BanWithin == b.BanWithin && a.BanFor == b.BanFor;
}

bool Same(const nodes::TConfigSettings& a, const nodes::TConfigSettings& b) {
    return a.Port == b.Port && a.MaxConn == b.MaxConn && a.VisibilityIndex == b.VisibilityIndex &&
           a.WorkingDir == b.WorkingDir && a.CommandLine == b.CommandLine;
}

bool HasLineBreak(const std::string& text) {
    return text.find_first_of("\r\n") != std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string content(reinterpret_cast<const char*>(data), size);
    const Loaded loaded = Load(content);
    const nodes::TConfigSettings& config = loaded.Config;
    Check(config.Port >= 1 && config.Port <= 65535, "port in range");
    Check(config.MaxConn >= 1 && config.MaxConn <= 1024, "node count in range");
    Check(config.VisibilityIndex >= -1 && config.VisibilityIndex <= 2, "visibility an index");
    const nodes::TDefenceSettings& defences = loaded.Defences;
    Check(defences.PerAddress >= 0 && defences.PerAddress <= 1024, "per-address limit in range");
    Check(defences.BansOn() ||
              (defences.BanConnects == 0 && defences.BanWithin == 0 && defences.BanFor == 0),
          "a ban rule whole or not at all");
    Check(!defences.BansOn() || (defences.BanConnects >= 2 && defences.BanConnects <= 100 &&
                                 defences.BanWithin <= 86400 && defences.BanFor <= 30 * 86400),
          "a ban rule in range");
    Check(!defences.OverLimitText.empty(), "a line for callers over the limit");
    const auto& addresses = loaded.Listen.Addresses;
    for (std::size_t i = 0; i < addresses.size(); ++i) {
        Check(platform::parseIpAddress(platform::formatIpAddress(addresses[i])) == addresses[i],
              "a listen address written as the log writes it reads back the same");
        for (std::size_t j = 0; j < i; ++j) {
            Check(addresses[j] != addresses[i], "each listen address once");
        }
    }
    for (const auto& problem : loaded.Problems) {
        const platform::LogLine line = nodes::SettingProblemLine(problem);
        for (const char c : line.str()) {
            Check(static_cast<unsigned char>(c) >= 0x20, "no control byte in a problem line");
        }
    }

    // One mark is skipped, a second one is text.
    if (platform::withoutByteOrderMark(content).size() == content.size()) {
        const Loaded marked = Load("\xEF\xBB\xBF" + content);
        Check(marked.State == loaded.State, "the mark changes no state");
        Check(Same(marked.Config, config), "the mark changes no value");
        Check(marked.Level == loaded.Level, "the mark changes no level");
        Check(marked.Problems.size() == loaded.Problems.size(), "the mark changes no problem");
    }

    if (HasLineBreak(config.WorkingDir) || HasLineBreak(config.CommandLine)) {
        return 0;  // a lone CR inside a line: no save writes such a value
    }
    std::string saved = content;
    for (const auto& [key, value] :
         {std::pair<const char*, std::string>{"port", std::to_string(config.Port)},
          {"maxconn", std::to_string(config.MaxConn)},
          {"visibility", std::to_string(config.VisibilityIndex)},
          {"workingdir", config.WorkingDir},
          {"commandline", config.CommandLine}}) {
        saved = platform::setProfileValue(saved, "config", key, value);
    }
    const Loaded again = Load(saved);
    Check(again.State == nodes::TSettingsFileState::Read, "a saved file has its section");
    Check(Same(again.Config, config), "saved values load again the same");
    Check(Same(again.Defences, defences), "a save leaves the defences as they were");
    for (const auto& problem : again.Problems) {
        // A text that holds a NUL byte is kept as it was, and stays a problem.
        const bool keptText = (problem.Key == "workingdir" || problem.Key == "commandline") &&
                              nodes::HoldsNulByte(problem.FileValue);
        Check(problem.Section != "config" || problem.Key == "visibility" || keptText,
              "saved port and node count load without a problem");
    }
    return 0;
}
