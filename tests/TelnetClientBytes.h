#pragma once

#include <initializer_list>
#include <string>

// What a Telnet client and the door bridge say to each other, as bytes, for
// tests that play the client.
namespace testing_support {

inline std::string bytes(std::initializer_list<int> values) {
    std::string text;
    for (int value : values) {
        text += static_cast<char>(value);
    }
    return text;
}

// The bridge's opening: WILL ECHO, WILL SGA, DO SGA, DO NAWS, DO TTYPE, DO TIMING-MARK.
inline const std::string kBridgeOpening =
    bytes({255, 251, 1, 255, 251, 3, 255, 253, 3, 255, 253, 31, 255, 253, 24, 255, 253, 6});
// A client's yes to each request of the opening but the mark.
inline const std::string kAllAccepted =
    bytes({255, 253, 1, 255, 253, 3, 255, 251, 3, 255, 251, 31, 255, 251, 24});
inline const std::string kMarkYes = bytes({255, 251, 6});
inline const std::string kMarkNo = bytes({255, 252, 6});
inline const std::string kSendTerminalType = bytes({255, 250, 24, 1, 255, 240});

inline std::string naws(int columns, int rows) {
    return bytes({255, 250, 31, columns >> 8, columns & 255, rows >> 8, rows & 255, 255, 240});
}

inline std::string terminalIs(const std::string& name) {
    return bytes({255, 250, 24, 0}) + name + bytes({255, 240});
}

}  // namespace testing_support
