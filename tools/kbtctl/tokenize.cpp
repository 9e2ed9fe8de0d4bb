/*
 * Splits a line in one pass over its characters and keeps nothing between calls. The current word
 * grows in cur, quote holds the open quote character or 0, and in_word tells whether a word has
 * begun. A closing quote does not end the word, so a"b c"d gives the single word ab cd.
 */
#include "tokenize.h"

namespace kbtctl {
namespace {

int Hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

} // namespace

bool Tokenize(const std::string &line, std::vector<std::string> *words, std::string *error) {
    words->clear();
    std::string cur;
    bool in_word = false;
    char quote = 0;
    for (size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        // Tested before the backslash, which is therefore an ordinary character inside single
        // quotes.
        if (quote == '\'') {
            if (c == '\'')
                quote = 0;
            else
                cur += c;
            continue;
        }
        if (c == '\\') {
            if (i + 1 >= line.size()) {
                *error = "a backslash ends the line";
                return false;
            }
            const char k = line[++i];
            switch (k) {
            case 'n': cur += '\n'; break;
            case 't': cur += '\t'; break;
            case 'x': {
                // A digit past the end of the line counts as -1, like a bad one. \x41 gives 4 * 16
                // + 1 = 65.
                const int hi = i + 1 < line.size() ? Hex(line[i + 1]) : -1;
                const int lo = i + 2 < line.size() ? Hex(line[i + 2]) : -1;
                if (hi < 0 || lo < 0) {
                    *error = "\\x wants two hexadecimal digits";
                    return false;
                }
                cur += static_cast<char>(hi * 16 + lo);
                i += 2;
                break;
            }
            default: cur += k; break;
            }
            // Even an escaped blank or # begins a word.
            in_word = true;
            continue;
        }
        if (quote == '"') {
            if (c == '"')
                quote = 0;
            else
                cur += c;
            continue;
        }
        if (c == '"' || c == '\'') {
            quote = c;
            // Set at the opening quote so that "" yields an empty word.
            in_word = true;
            continue;
        }
        if (IsBlank(c)) {
            if (in_word) words->push_back(cur);
            cur.clear();
            in_word = false;
            continue;
        }
        // Inside a word # is literal: a#b stays whole.
        if (c == '#' && !in_word) break;
        cur += c;
        in_word = true;
    }
    // On failure, words keeps those finished earlier.
    if (quote != 0) {
        *error = "a quote is not closed";
        return false;
    }
    if (in_word) words->push_back(cur);
    return true;
}

} // namespace kbtctl
