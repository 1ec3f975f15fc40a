#pragma once

#include <optional>
#include <string>
#include <vector>

namespace door {

// The TERM for the program: the terminfo entry on this machine that fits the
// terminal type the caller's client named, or a fallback. A BBS terminal's
// `ANSI` becomes an entry that draws ANSI art; `XTERM` becomes `xterm`.
// Only names made of letters, digits and `.+-_` are looked up, so the
// client's name can never lead the lookup out of the terminfo directories.
std::string terminalFor(const std::optional<std::string>& clientName,
                        const std::vector<std::string>& terminfoDirectories);

// Where this machine keeps terminfo entries, as ncurses looks: TERMINFO,
// ~/.terminfo, TERMINFO_DIRS, then the system's directories.
std::vector<std::string> terminfoDirectories();

inline constexpr const char* kFallbackTerminal = "vt100";

}  // namespace door
