/*
 * Turns a command line into argv words and finds the executable that a program word names, with no
 * shell involved. splitCommandWords is one left-to-right scan and shares no state with the search.
 * Both findProgram overloads keep just the path from the lookUpProgram that takes the same
 * parameters. The one-argument look-up gathers this process's directories and PATH, then hands
 * them to the four-argument one, which does the searching. A malformed line gives nullopt, and a
 * failed search gives a ProgramLookup without a path.
 */
#include "platform/CommandWords.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <vector>

namespace platform {
namespace {

bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n';
}

bool escapableInDoubleQuotes(char c) {
    return c == '$' || c == '`' || c == '"' || c == '\\' || c == '\n';
}

// The check for an end slash keeps the root from doubling it: "/" and "ls" give "/ls".
std::string joined(const std::string& directory, const std::string& name) {
    if (!directory.empty() && directory.back() == '/') {
        return directory + name;
    }
    return directory + "/" + name;
}

// A directory as a search names it, without the slashes that end it ("/usr/bin/" is "/usr/bin").
std::string_view withoutEndSlashes(std::string_view directory) {
    // Stops at one character, so that the root stays "/" instead of becoming empty.
    while (directory.size() > 1 && directory.back() == '/') {
        directory.remove_suffix(1);
    }
    return directory;
}

// Compares the names as text, so two names for one directory, such as a symbolic link and its
// target, both get searched.
bool alreadyLookedIn(const std::vector<std::string>& lookedIn, const std::string& directory) {
    for (const std::string& seen : lookedIn) {
        if (withoutEndSlashes(seen) == withoutEndSlashes(directory)) {
            return true;
        }
    }
    return false;
}

std::string currentDirectory() {
    std::vector<char> buffer(PATH_MAX);
    for (;;) {
        if (::getcwd(buffer.data(), buffer.size()) != nullptr) {
            return buffer.data();
        }
        // ERANGE means the buffer was too small, so it doubles and tries again; any other failure
        // gives an empty string, which makes a relative word unfindable in lookUpProgram.
        if (errno != ERANGE) {
            return {};
        }
        buffer.resize(buffer.size() * 2);
    }
}

std::string defaultSearchPath() {
    const std::size_t size = ::confstr(_CS_PATH, nullptr, 0);
    if (size == 0) {
        return "/bin:/usr/bin";
    }
    std::string path(size, '\0');
    ::confstr(_CS_PATH, path.data(), size);
    // confstr counts the terminating zero in its size, so the last character is dropped.
    path.resize(size - 1);
    return path;
}

}  // namespace

std::optional<std::vector<std::string>> splitCommandWords(std::string_view line) {
    std::vector<std::string> words;
    std::string word;
    // A word exists once any part of it is seen, so that '' gives an empty word.
    bool inWord = false;
    std::size_t i = 0;
    while (i < line.size()) {
        const char c = line[i];
        if (isBlank(c)) {
            if (inWord) {
                words.push_back(std::move(word));
                // A moved-from string has no specified content; clearing it makes the next word
                // start empty.
                word.clear();
                inWord = false;
            }
            ++i;
        } else if (c == '\\') {
            if (i + 1 >= line.size()) {
                return std::nullopt;
            }
            // A backslash-newline adds nothing and starts no word, so between two blanks it leaves
            // no empty word behind.
            if (line[i + 1] != '\n') {
                word += line[i + 1];
                inWord = true;
            }
            i += 2;
        } else if (c == '\'') {
            const std::size_t close = line.find('\'', i + 1);
            if (close == std::string_view::npos) {
                return std::nullopt;
            }
            // For a'b c'd the quotes are at 1 and 5, so three characters from 2 are added and the
            // scan goes on at 6, still in the same word: "ab cd".
            word.append(line.substr(i + 1, close - i - 1));
            inWord = true;
            i = close + 1;
        } else if (c == '"') {
            inWord = true;
            ++i;
            for (;;) {
                if (i >= line.size()) {
                    return std::nullopt;
                }
                const char d = line[i];
                if (d == '"') {
                    ++i;
                    break;
                }
                // Before any other character the backslash is kept as text. One that ends the line
                // is kept too, and the next round then reports the missing quote.
                if (d == '\\' && i + 1 < line.size() && escapableInDoubleQuotes(line[i + 1])) {
                    if (line[i + 1] != '\n') {
                        word += line[i + 1];
                    }
                    i += 2;
                } else {
                    word += d;
                    ++i;
                }
            }
        } else {
            word += c;
            inWord = true;
            ++i;
        }
    }
    // The last word has no blank after it to end it.
    if (inWord) {
        words.push_back(std::move(word));
    }
    return words;
}

std::string ownProgramDirectory() {
    std::vector<char> buffer(PATH_MAX);
    for (;;) {
        const ssize_t length = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
        if (length < 0) {
            return {};
        }
        // readlink cuts a long path without an error and adds no zero, so a completely filled
        // buffer may hold a shortened path and is retried at double size.
        if (static_cast<std::size_t>(length) < buffer.size()) {
            std::string path(buffer.data(), static_cast<std::size_t>(length));
            const std::size_t slash = path.rfind('/');
            return slash == std::string::npos ? std::string{}
                                              : path.substr(0, slash == 0 ? 1 : slash);
        }
        buffer.resize(buffer.size() * 2);
    }
}

std::optional<std::string> findProgram(const std::string& word, const std::string& ownDirectory,
                                       const std::string& searchPath,
                                       const std::string& currentDirectory) {
    return lookUpProgram(word, ownDirectory, searchPath, currentDirectory).path;
}

ProgramLookup lookUpProgram(const std::string& word, const std::string& ownDirectory,
                            const std::string& searchPath, const std::string& currentDirectory) {
    ProgramLookup found;
    // True once candidate is the program; remembers the first unusable file.
    const auto tryCandidate = [&](const std::string& candidate) {
        struct stat info {};
        // A candidate that cannot be examined changes nothing, so problem stays NotFound unless
        // some other file of that name turns up.
        if (::stat(candidate.c_str(), &info) != 0) {
            return false;
        }
        // The file type is checked as well because a directory can pass X_OK.
        if (S_ISREG(info.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
            found.path = candidate;
            // An earlier directory may have left an unusable file on record; a later success wipes
            // it.
            found.problem = ProgramLookup::Problem::None;
            found.unusable.clear();
            return true;
        }
        if (found.unusable.empty()) {
            found.unusable = candidate;
            found.problem = ProgramLookup::Problem::NotExecutable;
        }
        return false;
    };
    // Joined to a directory, an empty word would name the directory itself.
    if (word.empty()) {
        return found;
    }
    if (word.find('/') != std::string::npos) {
        // Made absolute now, because the child changes to its working directory first.
        std::string path = word;
        if (path.front() != '/') {
            // Without an absolute base no absolute path can be made, so the result is NotFound
            // with nothing in lookedIn.
            if (currentDirectory.empty() || currentDirectory.front() != '/') {
                return found;
            }
            path = joined(currentDirectory, word);
        }
        found.lookedIn.push_back(path);
        tryCandidate(path);
        return found;
    }
    if (!ownDirectory.empty() && ownDirectory.front() == '/') {
        found.lookedIn.push_back(ownDirectory);
        if (tryCandidate(joined(ownDirectory, word))) {
            return found;
        }
    }
    // With "/a::b:/c" the entries are "/a", "", "b" and "/c", starting at 0, 3, 4 and 6; just the
    // first and last are searched.
    std::size_t start = 0;
    for (;;) {
        const std::size_t colon = searchPath.find(':', start);
        const std::string entry = searchPath.substr(
            start, colon == std::string::npos ? std::string::npos : colon - start);
        // A directory named twice (PATH often repeats one, or names ours) is looked in once.
        if (!entry.empty() && entry.front() == '/' && !alreadyLookedIn(found.lookedIn, entry)) {
            found.lookedIn.push_back(entry);
            if (tryCandidate(joined(entry, word))) {
                return found;
            }
        }
        // The last entry has no colon after it, so the end is tested after the entry was tried.
        if (colon == std::string::npos) {
            return found;
        }
        start = colon + 1;
    }
}

std::optional<std::string> findProgram(const std::string& word) {
    return lookUpProgram(word).path;
}

ProgramLookup lookUpProgram(const std::string& word) {
    // The program file's place does not change while it runs. Never destroyed,
    // like every static that handlers use, since one may outlive the exit.
    static const std::string& ownDirectory = *new std::string(ownProgramDirectory());
    // A word with a slash needs no search path, and an absolute one needs no current directory
    // either, so it still works when getcwd fails.
    if (word.find('/') != std::string::npos) {
        return lookUpProgram(word, {}, {},
                             word.front() == '/' ? std::string{} : currentDirectory());
    }
    const char* path = std::getenv("PATH");
    // A PATH that is set but empty is used as it is and leaves just ownDirectory to search.
    return lookUpProgram(word, ownDirectory, path != nullptr ? path : defaultSearchPath(), {});
}

}  // namespace platform
