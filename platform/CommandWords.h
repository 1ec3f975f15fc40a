#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// Splits a command line into words as a POSIX shell would, without any shell:
// blanks (space, tab, newline) separate words; single quotes keep everything up
// to the next single quote; double quotes keep everything but let a backslash
// escape $ ` " \ and newline; a backslash outside quotes keeps the next
// character (a backslash-newline pair vanishes). There is no expansion,
// globbing or operator: | ; < > & * $ are plain characters. An unbalanced
// quote or a trailing lone backslash gives no result.
std::optional<std::vector<std::string>> splitCommandWords(std::string_view line);

// The directory of the running program file, from /proc/self/exe.
std::string ownProgramDirectory();

// What a look-up of a program found: the program, or why there is none.
struct ProgramLookup {
    enum class Problem { None, NotFound, NotExecutable };

    std::optional<std::string> path;  // an absolute path to a regular executable file
    Problem problem = Problem::NotFound;
    // NotExecutable: the first file of that name that is no regular executable file.
    std::string unusable;
    // Where it looked: the directories, in order, for a bare name; the path for
    // a word with a slash.
    std::vector<std::string> lookedIn;
};

// Where a program named by a command's first word is found, as an absolute
// path to a regular executable file, or nothing:
// - a word with a slash is taken as it stands, relative to currentDirectory;
// - a bare name is looked for in ownDirectory, then in each absolute entry of
//   searchPath (a colon-separated list; empty and relative entries, which would
//   mean some current directory, are skipped), never in a current directory.
std::optional<std::string> findProgram(const std::string& word, const std::string& ownDirectory,
                                       const std::string& searchPath,
                                       const std::string& currentDirectory);

// The same for this process: its own program directory, its PATH (the system's
// default search path when PATH is unset) and its current directory.
std::optional<std::string> findProgram(const std::string& word);

// findProgram's search, saying where it looked and why it found nothing.
ProgramLookup lookUpProgram(const std::string& word, const std::string& ownDirectory,
                            const std::string& searchPath, const std::string& currentDirectory);
ProgramLookup lookUpProgram(const std::string& word);

}  // namespace platform
