#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace nodes {

// Window show commands of the three BBS Visibility choices, by index.
inline constexpr std::uint16_t SW_HIDE = 0;
inline constexpr std::uint16_t SW_SHOWNORMAL = 1;
inline constexpr std::uint16_t SW_MINIMIZE = 6;
inline constexpr std::array<std::uint16_t, 3> VisibilityShowCommands = {
    SW_SHOWNORMAL,  // "Normal"
    SW_MINIMIZE,    // "Minimized"
    SW_HIDE,        // "Hidden"
};

// The show command for a BBS Visibility index; no choice (or any index
// outside the table) uses "Minimized", the box's default.
std::uint16_t ShowCommandForVisibility(int index);

// Whether a setting's text holds a NUL byte. No program path, argument or
// directory can carry one: exec and chdir would take only the bytes before it,
// and run or enter something other than what the text names.
bool HoldsNulByte(const std::string& Text);

// Replaces every %N (either case) with the node, then every %H with the socket handle.
std::string ExpandCommandLine(const std::string& Template, int SocketHandle, int Node);

}  // namespace nodes
