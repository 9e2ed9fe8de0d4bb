// kbtctl's command lines and @FILE reader with arbitrary bytes: a line is
// split, completed and run as a command against no service (every call
// returns BT_ERR_PARAM for the missing handle), in readable and JSON form;
// the same bytes are read as a path. Nothing may throw, abort or hang.
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "commands.h"
#include "completion.h"
#include "datafile.h"
#include "output.h"
#include "session.h"
#include "tokenize.h"

namespace {

FILE *Sink() {
    static FILE *const f = std::fopen("/dev/null", "w");
    return f;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string line(reinterpret_cast<const char *>(data), size);
    kbtctl::Output out;
    out.SetStream(Sink());
    out.SetJson(size > 0 && (data[0] & 1) != 0);
    kbtctl::Settings settings;
    settings.interactive = true; // "-" never reads this process's input
    settings.timeout_ms = 1;
    kbtctl::Session session(out, settings);

    std::vector<std::string> words;
    std::string error;
    if (kbtctl::Tokenize(line, &words, &error) && !words.empty()) {
        const kbtctl::Command *cmd = kbtctl::FindCommand(words[0]);
        // "wait" waits for as long as it is told: the one command left out.
        if (cmd != nullptr && words[0] != "wait")
            cmd->run(session, kbtctl::Args(words.begin() + 1, words.end()));
        for (const auto &w : words) {
            out.Emit(kbtctl::Line("fuzz").Str("word", w).Readable(kbtctl::QuoteText(w)));
            if (kbtctl::IsWellFormedUtf8(kbtctl::JsonString(w)) == false) __builtin_trap();
        }
    }
    const std::string head = line.substr(0, 256);
    const kbtctl::Completion c = kbtctl::Complete(head);
    if (c.word_start > head.size()) __builtin_trap();

    std::string bytes, why;
    if (line.find('\n') == std::string::npos &&
        !kbtctl::ReadDataFile(line, 1 << 16, &bytes, &why) && why.empty())
        __builtin_trap();
    return 0;
}
