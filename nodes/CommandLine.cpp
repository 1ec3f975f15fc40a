#include "nodes/CommandLine.h"

#include <cctype>

namespace nodes {
namespace {

std::string upperCased(std::string text) {
    for (char& c : text) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return text;
}

// Inserts the value in front of the first placeholder, then deletes that
// placeholder, until none is left. The digits inserted can never form a new one.
void replaceAll(std::string& text, const char* placeholder, const std::string& value) {
    for (;;) {
        const std::size_t at = upperCased(text).find(placeholder);
        if (at == std::string::npos) {
            return;
        }
        text.insert(at, value);
        text.erase(upperCased(text).find(placeholder), 2);
    }
}

}  // namespace

std::uint16_t ShowCommandForVisibility(int index) {
    if (index < 0 || index >= static_cast<int>(VisibilityShowCommands.size())) {
        return SW_MINIMIZE;
    }
    return VisibilityShowCommands[static_cast<std::size_t>(index)];
}

std::string ExpandCommandLine(const std::string& Template, int SocketHandle, int Node) {
    std::string text = Template;
    replaceAll(text, "%N", std::to_string(Node));
    replaceAll(text, "%H", std::to_string(SocketHandle));
    return text;
}

}  // namespace nodes
