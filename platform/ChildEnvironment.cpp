#include "platform/ChildEnvironment.h"

extern char** environ;

namespace platform {

std::vector<std::string> childEnvironment(const std::function<bool(std::string_view)>& dropped,
                                          const std::vector<std::string>& added) {
    std::vector<std::string> entries;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        if (!dropped(text.substr(0, text.find('=')))) {
            entries.emplace_back(text);
        }
    }
    entries.insert(entries.end(), added.begin(), added.end());
    return entries;
}

}  // namespace platform
