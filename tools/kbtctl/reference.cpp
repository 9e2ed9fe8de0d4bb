/*
 * Turns four constant tables of terms and texts into strings: plain columns for the terminal,
 * scdoc or Markdown for the documents, and a bare list of long option names. UsageText and
 * OptionNames read their tables directly, while ReferenceSection finds one by name through
 * kSections. Wrap breaks the plain and scdoc texts into lines, and ManTerm marks up the scdoc
 * terms. The tables are constant and no call leaves state behind, so calls may come in any order.
 */
#include "reference.h"

#include <sstream>
#include <vector>

namespace kbtctl {
namespace {

// Both pointers refer to string literals, so nothing here is owned. The text must hold at least
// one word: for an empty one Wrap returns "", and the substr calls in UsageText would throw
// std::out_of_range.
struct Entry {
    const char *term; // "--timeout SEC", "69", "KDLT_LEVEL"
    const char *text; // one sentence or a few, wrapped by the renderers
};

// Adjacent literals join without a separator, so each piece but the last ends in a space. The
// spelling of a term matters: ManTerm takes a word without a leading dash as an argument, and
// OptionNames picks the words that start with two dashes.
const Entry kOptions[] = {
    {"--json", "One JSON object per line with its event name and a monotonic timestamp "
               "(schema in docs/kbtctl.md); a failure is one error event."},
    {"--timeout SEC", "How long a command waits for its answer (default 3, fractions allowed); "
                      "for a push it counts from the last progress report. It also sets the "
                      "handle's answer deadline to SEC plus 1 s: a later answer is dropped, and "
                      "a push must be answered within it as a whole."},
    {"--linger MS", "How long a command goes on printing after its answer (default 0: a "
                    "one-shot ends on its outcome)."},
    {"--shared", "Create the handle without exclusive control."},
    {"--capture FILE", "Capture the handle's frames and local events into FILE, a new file "
                       "(docs/capture.md); sets KBT_CAPTURE for the library."},
    {"-v, --verbose", "Let the library's log records through to standard error."},
    {"-i, --interactive", "Read commands from standard input (the default without a command)."},
    {"--help", "Print this usage and the command table, and exit."},
    {"--version", "Print the versions and whether line editing is built in, and exit."},
};

// The row "1 to 63" describes ExitCodeOf in session.cpp. Terms need to stay under 10 characters:
// UsageText puts two spaces before them and cuts the result to 12, the width of the column.
const Entry kExit[] = {
    {"0", "The command and its answer succeeded."},
    {"1 to 63", "The BtRet of the call or the Result of its answer: BT_ERR_PARAM 1, "
                "BT_ERR_BUF_SHORT 4, BT_ERR_NOT_EXCLUSIVE 5, BT_ERR_FAIL 6, BT_ERR_NO_INFO 8 "
                "(also from state, sppstate and ftpstate before any report); a Result of 2 or "
                "outside 1 to 63 gives 63."},
    {"2", "A usage error: an unknown option or command, an argument the library would refuse "
          "(the message names it and its limits)."},
    {"69", "The service cannot be reached."},
    {"70", "A local failure: a file cannot be read, no share directory, standard input cannot "
           "be read, an unexpected internal failure."},
    {"74", "Standard output could not be written (a full disk, a closed pipe)."},
    {"124", "No answer within the time-out."},
    {"130", "Interrupted (SIGINT, SIGTERM). At the interactive prompt Ctrl-C clears the line "
            "and interrupts a waiting command only."},
};

// Reaches the documents through ReferenceSection only; the help text leaves it out.
const Entry kEnvironment[] = {
    {"KBTCTL_HISTORY", "The history file of the interactive mode (default ~/.kbtctl_history; "
                       "empty: no history file)."},
    {"HOME", "Where the default history file is."},
    {"TERM", "The terminal type, for line editing."},
    {"KBT_CAPTURE", "A capture file for the handle (as --capture; \"%p\" stands for the process "
                    "id); KBT_CAPTURE_LIMIT (bytes per file) and KBT_CAPTURE_KEEP_SECRETS=1 "
                    "go with it (docs/capture.md)."},
    {"KDLT_STDERR", "0 switches the library's records on standard error off; kbtctl sets it to "
                    "0 unless -v is given."},
    {"KDLT_LEVEL", "The level of the library's records, a digit 0 to 6."},
    {"KDLT_APPID", "The DLT application identifier (DLT variant)."},
    {"DLT_PIPE_DIR", "The folder of the DLT daemon's FIFO (DLT variant; default /tmp)."},
    {"DLT_INITIAL_LOG_LEVEL", "libdlt's initial levels of the contexts (DLT variant)."},
    {"DLT_LOG_MODE", "Where libdlt prints its own notices (DLT variant)."},
};

const Entry kFiles[] = {
    {"/tmp/kbt_ipc", "The service's endpoint, ipc:///tmp/kbt_ipc."},
    {"/usrdata/appset/bin/TL.INI", "The configuration: the share directory of the pushes "
                                   "(local_share_path=) and the serial port (port=)."},
    {"/appset/bin/TL.INI", "Read when the first is not there."},
    {"/tmp/KRBT_BD_ADDR.INI", "The device address that open ADDR writes."},
    {"~/.kbtctl_history", "The history of the interactive mode (see KBTCTL_HISTORY)."},
    {"~/.editrc", "libedit's key bindings and settings, read at the interactive prompt."},
};

// A named view of one table. It borrows the array, which has static storage, so the pointer holds
// for the whole run.
struct Section {
    const char *name;
    const Entry *entries;
    size_t count;
};

// Takes N from the array's type, so the count follows the table when an entry is added or removed.
template <size_t N> Section Make(const char *name, const Entry (&e)[N]) { return {name, e, N}; }

// ReferenceSection matches these names exactly. A section added here also needs its column head
// there, or its Markdown table is headed "Variable".
const Section kSections[] = {
    Make("options", kOptions),
    Make("exit", kExit),
    Make("environment", kEnvironment),
    Make("files", kFiles),
};

// Words of text in lines of at most width columns, each after indent.
std::string Wrap(const std::string &text, size_t width, const std::string &indent) {
    // Reading by words drops repeated white space and line breaks of the source text.
    std::istringstream in(text);
    std::string word, line, out;
    while (in >> word) {
        // The 1 is the space before the word; the indent is not counted. With width 10, "abcd" and
        // "efghi" share a line (4 + 1 + 5 = 10), while "efghij" starts a new one. A word longer
        // than the width gets a line of its own, uncut.
        if (!line.empty() && line.size() + 1 + word.size() > width) {
            out += indent + line + "\n";
            line.clear();
        }
        line += (line.empty() ? "" : " ") + word;
    }
    // The last line is still pending here. Text without words gives "", not a bare indent.
    if (!line.empty()) out += indent + line + "\n";
    return out;
}

// The man page's markup of a term: options and values bold, their
// arguments underlined ("--timeout SEC" -> "*--timeout* _SEC_").
std::string ManTerm(const std::string &term) {
    // A term such as "1 to 63" or "KDLT_LEVEL" becomes bold as a whole, spaces included.
    if (term[0] != '-') return "*" + term + "*";
    std::istringstream in(term);
    std::string word, out;
    while (in >> word) {
        std::string tail;
        // The comma is set aside so that it lands outside the markup: "-v, --verbose" becomes
        // "*-v*, *--verbose*".
        if (word.back() == ',') {
            tail = ",";
            word.pop_back();
        }
        out += (out.empty() ? "" : " ") + (word[0] != '-' ? "_" + word + "_" : "*" + word + "*") +
               tail;
    }
    return out;
}

} // namespace

std::string UsageText() {
    std::string out = "Usage: kbtctl [OPTION]... COMMAND [ARG]...\n"
                      "       kbtctl [OPTION]... [-i]        (commands from standard input)\n"
                      "A client of the terminal's Bluetooth service.\n\nOptions:\n";
    for (const auto &e : kOptions) {
        std::string term = std::string("  ") + e.term;
        // 22 columns of indent and 58 of text fill the 80 columns.
        std::string text = Wrap(e.text, 58, std::string(22, ' '));
        // A term of up to 20 characters shares the first line, with at least two spaces after it:
        // padded to 22, it takes the place of that line's indent. "  --timeout SEC" has 15
        // characters, so 7 spaces follow. A longer term stands on a line above its text.
        if (term.size() < 21) {
            term.resize(22, ' ');
            text = term + text.substr(22);
        } else {
            text = term + "\n" + text;
        }
        out += text;
    }
    out += "\nExit codes:\n";
    for (const auto &e : kExit) {
        std::string term = std::string("  ") + e.term;
        term.resize(12, ' ');
        // The first indent gives way to the term here too; the lines reach column 78 at most (12 +
        // 66).
        const std::string text = Wrap(e.text, 66, std::string(12, ' '));
        out += term + text.substr(12);
    }
    out += "\n";
    return out;
}

std::string ReferenceSection(const std::string &form, const std::string &section) {
    for (const auto &s : kSections) {
        if (section != s.name) continue;
        std::string out;
        for (size_t i = 0; i < s.count; ++i) {
            const Entry &e = s.entries[i];
            if (form == "man") {
                // Wrap already ends an entry with a line break, so the one put before each later
                // entry makes a blank line between them. The tab sets the text under its term.
                out += (i == 0 ? "" : "\n") + ManTerm(e.term) + "\n" + Wrap(e.text, 70, "\t");
            } else if (form == "md") {
                // Term and text go in unescaped, so a "|" in an entry would split its table cell.
                out += "| `" + std::string(e.term) + "` | " + e.text + " |\n";
            } else {
                // An unknown form is noticed at the first entry, before anything is built.
                return {};
            }
        }
        if (form == "md") {
            const char *head = section == "options" ? "Option"
                               : section == "exit"  ? "Exit code"
                               : section == "files" ? "File"
                                                    : "Variable";
            out = std::string("| ") + head + " | Meaning |\n| --- | --- |\n" + out;
        }
        return out;
    }
    return {};
}

std::string OptionNames() {
    std::string out;
    for (const auto &e : kOptions) {
        std::istringstream in(e.term);
        std::string word;
        while (in >> word) {
            if (word.back() == ',') word.pop_back();
            // Short names and arguments are passed over: "-v, --verbose" gives "verbose" and
            // "--timeout SEC" gives "timeout".
            if (word.rfind("--", 0) == 0) out += (out.empty() ? "" : " ") + word.substr(2);
        }
    }
    return out;
}

} // namespace kbtctl
