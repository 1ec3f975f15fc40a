#pragma once

#include <string_view>

namespace platform {

// Protocol and file names compare without regard to ASCII case, whatever the
// locale: bytes outside A-Z stay as they are.
constexpr bool isBlank(char c) noexcept {
    return c == ' ' || c == '\t';
}

constexpr char lowerAscii(char c) noexcept {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b) noexcept;

// Without the spaces and tabs at either end.
std::string_view trimBlanks(std::string_view text) noexcept;

}  // namespace platform
