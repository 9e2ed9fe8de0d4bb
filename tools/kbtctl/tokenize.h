// Splits a command line of the interactive mode into words.
#ifndef KBTCTL_TOKENIZE_H
#define KBTCTL_TOKENIZE_H

#include <string>
#include <vector>

namespace kbtctl {

// Words are separated by blanks. "..." and '...' group a word; inside double
// quotes and outside quotes a backslash escapes: \n \t \\ \" \' \xNN and a
// backslash before a blank. A '#' at the start of a word begins a comment.
// Returns false and sets *error on an open quote or a bad escape.
bool Tokenize(const std::string &line, std::vector<std::string> *words, std::string *error);

} // namespace kbtctl

#endif // KBTCTL_TOKENIZE_H
