/*
 * Filters environ by name, appends the additions and closes the list with a null.
 */
#include "platform/ChildEnvironment.h"

extern char** environ;

namespace platform {

std::vector<const char*> childEnvironment(const std::function<bool(std::string_view)>& dropped,
                                          const std::vector<std::string>& added) {
    std::vector<const char*> entries;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        // "PATH=/bin" is judged as "PATH"; an entry without '=' is judged whole.
        if (!dropped(text.substr(0, text.find('=')))) {
            entries.push_back(*entry);
        }
    }
    // Nothing is replaced here: a variable both kept and added appears twice.
    for (const std::string& entry : added) {
        entries.push_back(entry.c_str());
    }
    entries.push_back(nullptr);
    return entries;
}

}  // namespace platform
