#pragma once

#include <cstdint>

// The bytes of the Telnet protocol that this library speaks (RFC 854 and the
// option RFCs named beside each option).
namespace telnet {

inline constexpr std::uint8_t kSe = 240;
inline constexpr std::uint8_t kNop = 241;
inline constexpr std::uint8_t kSb = 250;
inline constexpr std::uint8_t kWill = 251;
inline constexpr std::uint8_t kWont = 252;
inline constexpr std::uint8_t kDo = 253;
inline constexpr std::uint8_t kDont = 254;
inline constexpr std::uint8_t kIac = 255;

inline constexpr std::uint8_t kOptionEcho = 1;             // RFC 857
inline constexpr std::uint8_t kOptionSuppressGoAhead = 3;  // RFC 858
inline constexpr std::uint8_t kOptionTimingMark = 6;       // RFC 860
inline constexpr std::uint8_t kOptionTerminalType = 24;    // RFC 1091
inline constexpr std::uint8_t kOptionWindowSize = 31;      // RFC 1073 (NAWS)

inline constexpr std::uint8_t kTerminalTypeIs = 0;
inline constexpr std::uint8_t kTerminalTypeSend = 1;

}  // namespace telnet
