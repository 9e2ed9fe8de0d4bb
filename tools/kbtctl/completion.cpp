/*
 * Splits the text before the cursor at blanks and offers candidates for its last word, chosen by
 * that word's position and the words before it. Command names and subcommands are gathered whole
 * and then filtered against the typed word; file names come from a directory scan that filters as
 * it reads, so those branches return early. Either way a candidate begins with the typed word,
 * which lets a caller insert just the rest of the common prefix.
 */
#include "completion.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>

#include "commands.h"

namespace kbtctl {
namespace {

// The result is never empty: "set " gives "set" and "", so the word being typed is then the second
// one.
std::vector<std::string> Words(const std::string &text) {
    std::vector<std::string> out;
    std::string cur;
    for (char c : text) {
        if (c == ' ' || c == '\t') {
            if (!cur.empty()) out.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    out.push_back(cur); // the word being typed, maybe empty
    return out;
}

// The entries of the directory part of prefix whose names start with its
// last part; "." and ".." only when asked for by name.
std::vector<std::string> Paths(const std::string &prefix) {
    // "src/ma" splits into "src/" and "ma"; the slash stays with the directory so that appending a
    // name gives a usable path.
    const size_t slash = prefix.rfind('/');
    const std::string dir = slash == std::string::npos ? "" : prefix.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? prefix : prefix.substr(slash + 1);
    std::vector<std::string> out;
    DIR *d = opendir(dir.empty() ? "." : dir.c_str());
    if (d == nullptr) return out;
    while (const dirent *e = readdir(d)) {
        const std::string name = e->d_name;
        if (name.compare(0, base.size(), base) != 0) continue;
        if ((name == "." || name == "..") && base != name) continue;
        if (name[0] == '.' && (base.empty() || base[0] != '.')) continue;
        struct stat st;
        const std::string path = dir + name;
        // stat follows links, so a link to a directory gets the slash too; a dangling link counts
        // as a plain name.
        const bool is_dir =
            stat((dir.empty() ? name : path).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
        out.push_back(path + (is_dir ? "/" : ""));
        if (out.size() >= 1000) break;
    }
    closedir(d);
    std::sort(out.begin(), out.end());
    return out;
}

void Keep(std::vector<std::string> *list, const std::string &prefix) {
    list->erase(std::remove_if(
                    list->begin(), list->end(),
                    [&](const std::string &w) { return w.compare(0, prefix.size(), prefix) != 0; }),
                list->end());
}

} // namespace

// The prefix can only shrink: "status" followed by "start" leaves "sta".
std::string CommonPrefix(const std::vector<std::string> &words) {
    if (words.empty()) return {};
    std::string prefix = words[0];
    for (const auto &w : words) {
        size_t n = 0;
        while (n < prefix.size() && n < w.size() && prefix[n] == w[n])
            ++n;
        prefix.resize(n);
    }
    return prefix;
}

Completion Complete(const std::string &before_cursor) {
    Completion c;
    const std::vector<std::string> words = Words(before_cursor);
    const std::string &cur = words.back();
    // For "set ge" this is 6 - 2 = 4.
    c.word_start = before_cursor.size() - cur.size();
    const size_t index = words.size() - 1;
    if (!cur.empty() && cur[0] == '@') {
        for (const auto &p : Paths(cur.substr(1)))
            c.candidates.push_back("@" + p);
        return c;
    }
    if (index == 0) {
        c.candidates = CommandNames();
    } else {
        const Command *cmd = FindCommand(words[0]);
        if (cmd == nullptr) return c;
        if (index == 1 && words[0] == "help") {
            c.candidates = CommandNames();
        } else if (index == 1 && cmd->subcommands[0] != '\0') {
            for (const auto &w : Words(cmd->subcommands))
                if (!w.empty()) c.candidates.push_back(w);
        } else if (words[0] == "ftp" && words.size() == 4 && words[1] == "putfile") {
            c.candidates = Paths(cur);
            return c;
        }
    }
    Keep(&c.candidates, cur);
    return c;
}

} // namespace kbtctl
