/*
 * Chooses a terminal name by testing which terminfo entries can be read in a list of directories.
 * The client's name is lowercased, then tried through the alias table, as it stands, and cut down
 * to its family; the first hit wins. The directory list is gathered from the environment
 * separately and passed in, so the search itself depends only on its arguments and the file
 * system.
 */
#include "door/TerminalType.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace door {
namespace {

// Names that BBS terminals and old clients send, and the entries they mean,
// tried in order.
struct Alias {
    // Must be lowercase, since it is compared with the lowered client name.
    std::string_view name;
    std::vector<std::string_view> entries;
};

const std::vector<Alias>& aliases() {
    static const std::vector<Alias> table{
        {"ansi", {"ansi", "pcansi", "ansi-bbs"}},
        {"ansi-bbs", {"ansi-bbs", "ansi", "pcansi"}},
        {"pcansi", {"pcansi", "ansi"}},
        {"syncterm", {"syncterm", "ansi", "pcansi"}},
        {"ibm-pc", {"pcansi", "ansi"}},
        {"dec-vt100", {"vt100"}},
        {"dec-vt102", {"vt102", "vt100"}},
        {"dec-vt220", {"vt220", "vt100"}},
        {"xterm-color", {"xterm-color", "xterm"}},
        {"xterm-256color", {"xterm-256color", "xterm"}},
        {"network-virtual-terminal", {"dumb"}},
        {"unknown", {kFallbackTerminal}},
    };
    return table;
}

// With no slash and no leading dot, the name stays a single path component below the directory and
// its letter.
bool lookupSafe(std::string_view name) {
    return !name.empty() && name.size() <= 64 && name.front() != '.' &&
           std::all_of(name.begin(), name.end(), [](char c) {
               return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '+' ||
                      c == '-' || c == '_';
           });
}

// Tests for a readable file only and does not parse the entry. For vt100 it tries v/vt100 and
// 76/vt100 in each directory.
bool exists(std::string_view name, const std::vector<std::string>& directories) {
    if (!lookupSafe(name)) {
        return false;
    }
    char hex[3];
    std::snprintf(hex, sizeof hex, "%02x", static_cast<unsigned char>(name.front()));
    for (const std::string& directory : directories) {
        // ncurses files an entry under its first letter, or that letter in hex.
        for (const std::string& sub : {std::string(1, name.front()), std::string(hex)}) {
            const std::string path = directory + "/" + sub + "/" + std::string(name);
            if (::access(path.c_str(), R_OK) == 0) {
                return true;
            }
        }
    }
    return false;
}

std::string lowered(std::string text) {
    for (char& c : text) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return text;
}

}  // namespace

// Directories that do not exist may be listed; lookups there simply miss. The order does not alter
// what terminalFor() picks, as exists() only asks whether one of them has the entry.
std::vector<std::string> terminfoDirectories() {
    std::vector<std::string> directories;
    if (const char* own = std::getenv("TERMINFO"); own != nullptr && *own != '\0') {
        directories.emplace_back(own);
    }
    if (const char* home = std::getenv("HOME"); home != nullptr && *home == '/') {
        directories.push_back(std::string(home) + "/.terminfo");
    }
    if (const char* list = std::getenv("TERMINFO_DIRS"); list != nullptr) {
        std::string_view rest(list);
        while (!rest.empty()) {
            // Without a further colon find() gives npos, which min() turns into the length of the
            // rest, so the last item is taken whole.
            const std::size_t colon = std::min(rest.find(':'), rest.size());
            // Empty and relative items are skipped: "/a::b:/c" adds /a and /c.
            if (colon > 0 && rest.front() == '/') {
                directories.emplace_back(rest.substr(0, colon));
            }
            // Drops the item and its colon; the bound matters for the last item, which has no
            // colon to drop.
            rest.remove_prefix(std::min(colon + 1, rest.size()));
        }
    }
    for (const char* system : {"/etc/terminfo", "/lib/terminfo", "/usr/share/terminfo"}) {
        directories.emplace_back(system);
    }
    return directories;
}

std::string terminalFor(const std::optional<std::string>& clientName,
                        const std::vector<std::string>& directories) {
    if (!clientName) {
        return kFallbackTerminal;
    }
    const std::string name = lowered(*clientName);
    for (const Alias& alias : aliases()) {
        if (alias.name == name) {
            for (const std::string_view entry : alias.entries) {
                if (exists(entry, directories)) {
                    return std::string(entry);
                }
            }
        }
    }
    // Also reached by a name in the alias table when none of its entries is installed.
    if (exists(name, directories)) {
        return name;
    }
    // xterm-kitty, screen.foo, vt320-w: the family's entry.
    const std::size_t cut = name.find_first_of("-.");
    // A name that begins with '-' leaves an empty family, which lookupSafe() refuses.
    if (cut != std::string::npos && exists(std::string_view(name).substr(0, cut), directories)) {
        return name.substr(0, cut);
    }
    // Returned without a lookup, so the caller gets a name even when no directory has an entry.
    return kFallbackTerminal;
}

}  // namespace door
