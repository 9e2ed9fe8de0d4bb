// kbtctl: a command-line client of the Bluetooth service over libkbt's
// public interface. One command per call ("kbtctl name get"), or commands
// line by line from standard input. See docs/kbtctl.md.
#include <getopt.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <string>

#include "commands.h"
#include "output.h"
#include "session.h"
#include "tokenize.h"

namespace {

const char kUsage[] =
    "Usage: kbtctl [OPTION]... COMMAND [ARG]...\n"
    "       kbtctl [OPTION]... [-i]        (commands from standard input)\n"
    "A client of the terminal's Bluetooth service.\n"
    "\n"
    "  --json            one JSON object per line\n"
    "  --timeout SEC     how long to wait for an answer (default 3)\n"
    "  --linger MS       how long to go on printing after an answer (default 100)\n"
    "  --shared          create the handle without exclusive control\n"
    "  -v, --verbose     show the library's log records on standard error\n"
    "  -i, --interactive read commands from standard input\n"
    "  --help, --version\n"
    "\n"
    "Exit code: 0, the BtRet of the call or of its answer, 124 on a timeout,\n"
    "2 for a usage error.\n\n";

enum { kOptJson = 256, kOptTimeout, kOptLinger, kOptShared, kOptHelp, kOptVersion };

const option kOptions[] = {
    {"json", no_argument, nullptr, kOptJson},
    {"timeout", required_argument, nullptr, kOptTimeout},
    {"linger", required_argument, nullptr, kOptLinger},
    {"shared", no_argument, nullptr, kOptShared},
    {"verbose", no_argument, nullptr, 'v'},
    {"interactive", no_argument, nullptr, 'i'},
    {"help", no_argument, nullptr, kOptHelp},
    {"version", no_argument, nullptr, kOptVersion},
    {nullptr, 0, nullptr, 0},
};

int RunLine(kbtctl::Session &s, const std::string &line, bool *quit) {
    std::vector<std::string> words;
    std::string error;
    if (!kbtctl::Tokenize(line, &words, &error)) {
        s.out().Error(error);
        return kbtctl::kExitUsage;
    }
    if (words.empty()) return 0;
    if (words[0] == "quit" || words[0] == "exit") {
        *quit = true;
        return 0;
    }
    const kbtctl::Command *cmd = kbtctl::FindCommand(words[0]);
    if (cmd == nullptr) {
        s.out().Error("no command \"" + words[0] + "\" (try help)");
        return kbtctl::kExitUsage;
    }
    return cmd->run(s, kbtctl::Args(words.begin() + 1, words.end()));
}

int Interactive(kbtctl::Session &s) {
    const bool prompt = isatty(STDIN_FILENO) != 0;
    std::deque<std::string> lines;
    bool eof = false;
    bool quit = false;
    if (!s.WatchStdin([&](const std::string &l) { lines.push_back(l); }, [&] { eof = true; })) {
        s.out().Error("cannot watch standard input");
        return BT_ERR_FAIL;
    }
    int status = 0;
    const auto show_prompt = [prompt] {
        if (!prompt) return;
        std::fputs("kbt> ", stdout);
        std::fflush(stdout);
    };
    show_prompt();
    // Callbacks run while the loop waits for input; each command runs between
    // turns, never inside one.
    while (!quit && !s.interrupted()) {
        if (!lines.empty()) {
            const std::string line = lines.front();
            lines.pop_front();
            const int rc = RunLine(s, line, &quit);
            if (status == 0) status = rc;
            if (!quit) show_prompt();
            continue;
        }
        if (eof) break;
        s.Turn(1000);
    }
    if (s.interrupted() && status == 0) status = kbtctl::kExitInterrupted;
    return status;
}

} // namespace

int main(int argc, char **argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    kbtctl::Output out;
    kbtctl::Settings settings;
    bool verbose = false;
    bool json = false;
    opterr = 0;
    for (;;) {
        // "+": options end at the command, whose own arguments may start
        // with a dash.
        const int c = getopt_long(argc, argv, "+vi", kOptions, nullptr);
        if (c == -1) break;
        char *end = nullptr;
        switch (c) {
        case kOptJson: json = true; break;
        case kOptTimeout: {
            const double secs = std::strtod(optarg, &end);
            if (end == optarg || *end != '\0' || !(secs > 0) || secs > 86400) {
                std::fprintf(stderr, "kbtctl: --timeout wants seconds above 0\n");
                return kbtctl::kExitUsage;
            }
            settings.timeout_ms = static_cast<int>(secs * 1000 + 0.5);
            if (settings.timeout_ms == 0) settings.timeout_ms = 1;
            break;
        }
        case kOptLinger: {
            const long ms = std::strtol(optarg, &end, 10);
            if (end == optarg || *end != '\0' || ms < 0 || ms > 60000) {
                std::fprintf(stderr, "kbtctl: --linger wants 0 to 60000 ms\n");
                return kbtctl::kExitUsage;
            }
            settings.linger_ms = static_cast<int>(ms);
            break;
        }
        case kOptShared: settings.exclusive = false; break;
        case 'v': verbose = true; break;
        case 'i': settings.interactive = true; break;
        case kOptHelp:
            std::fputs(kUsage, stdout);
            std::fputs(kbtctl::HelpText("").c_str(), stdout);
            return 0;
        case kOptVersion: std::printf("kbtctl with libkbt %s\n", kbt_GetVerInfo()); return 0;
        default:
            std::fprintf(stderr, "kbtctl: unknown or incomplete option %s\nTry 'kbtctl --help'.\n",
                         argv[optind - 1]);
            return kbtctl::kExitUsage;
        }
    }
    // The library logs on standard error; kbtctl prints the callbacks itself.
    if (!verbose) setenv("KDLT_STDERR", "0", 0);
    out.SetJson(json);
    out.SetTerminal(isatty(STDOUT_FILENO) != 0);

    const bool one_shot = optind < argc && !settings.interactive;
    if (!one_shot && optind < argc) {
        std::fprintf(stderr, "kbtctl: -i takes no command\n");
        return kbtctl::kExitUsage;
    }
    settings.interactive = !one_shot;
    kbtctl::Session session(out, settings);

    if (one_shot) {
        const kbtctl::Command *cmd = kbtctl::FindCommand(argv[optind]);
        if (cmd == nullptr) {
            out.Error(std::string("no command \"") + argv[optind] + "\" (try kbtctl help)");
            return kbtctl::kExitUsage;
        }
        if (cmd->needs_handle && !session.Connect()) return BT_ERR_FAIL;
        const int rc = cmd->run(session, kbtctl::Args(argv + optind + 1, argv + argc));
        session.Disconnect();
        return rc;
    }
    if (!session.Connect()) return BT_ERR_FAIL;
    const int rc = Interactive(session);
    session.Disconnect();
    return rc;
}
