// Tab completion of a command line: command names, their subcommands, and
// file names after "@" and for the local path of a push.
#ifndef KBTCTL_COMPLETION_H
#define KBTCTL_COMPLETION_H

#include <string>
#include <vector>

namespace kbtctl {

struct Completion {
    // The start of the word being completed, as a byte offset in the line.
    size_t word_start = 0;
    // The words that may stand there (whole words, "@" kept); a directory
    // ends in "/".
    std::vector<std::string> candidates;
};

// The completions of the word that ends at the end of before_cursor.
Completion Complete(const std::string &before_cursor);

// The longest text that every candidate starts with.
std::string CommonPrefix(const std::vector<std::string> &words);

} // namespace kbtctl

#endif // KBTCTL_COMPLETION_H
