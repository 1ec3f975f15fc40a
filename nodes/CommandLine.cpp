#include "nodes/CommandLine.h"

#include "platform/AsciiText.h"

namespace nodes {
namespace {

// One pass, left to right. The digits put in can never form a new
// placeholder, so this gives what inserting the value in front of the first
// placeholder and deleting it, until none is left, gives, in linear time.
std::string replaceAll(const std::string& text, char letter, const std::string& value) {
    const char lower = platform::lowerAscii(letter);
    std::string result;
    result.reserve(text.size());
    std::size_t done = 0;
    for (std::size_t at = text.find('%'); at != std::string::npos; at = text.find('%', at + 1)) {
        if (at + 1 < text.size() && (text[at + 1] == letter || text[at + 1] == lower)) {
            result.append(text, done, at - done);
            result += value;
            done = at + 2;
            ++at;
        }
    }
    result.append(text, done);
    return result;
}

}  // namespace

bool HoldsNulByte(const std::string& Text) {
    return Text.find('\0') != std::string::npos;
}

std::uint16_t ShowCommandForVisibility(int index) {
    if (index < 0 || index >= static_cast<int>(VisibilityShowCommands.size())) {
        return SW_MINIMIZE;
    }
    return VisibilityShowCommands[static_cast<std::size_t>(index)];
}

std::string ExpandCommandLine(const std::string& Template, int SocketHandle, int Node) {
    return replaceAll(replaceAll(Template, 'N', std::to_string(Node)), 'H',
                      std::to_string(SocketHandle));
}

}  // namespace nodes
