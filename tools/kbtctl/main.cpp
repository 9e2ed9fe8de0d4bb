// kbtctl: a command-line client of the Bluetooth service over libkbt's
// public interface. One command per call ("kbtctl name get"), or commands
// line by line from standard input. See docs/kbtctl.md.
#include <getopt.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "commands.h"
#include "input.h"
#include "logbackend.h"
#include "output.h"
#include "ownstdout.h"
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
    "  --capture FILE    capture the handle's frames into FILE (docs/capture.md)\n"
    "  -v, --verbose     show the library's log records on standard error\n"
    "  -i, --interactive read commands from standard input\n"
    "  --help, --version\n"
    "\n"
    "Exit codes:\n"
    "  0        the call and its answer succeeded\n"
    "  1 to 63  the BtRet of the call, or the Result of its answer (BT_ERR_PARAM 1,\n"
    "           BT_ERR_BUF_SHORT 4, BT_ERR_NOT_EXCLUSIVE 5, BT_ERR_FAIL 6,\n"
    "           BT_ERR_NO_INFO 8; a Result of 2 or outside 1 to 63 gives 63);\n"
    "           8 also from state, sppstate and ftpstate when no report came\n"
    "  2        a usage error: unknown option or command, bad arguments\n"
    "  69       the service cannot be reached\n"
    "  70       a local failure: a file cannot be read, no share directory,\n"
    "           standard input cannot be read\n"
    "  124      no answer within the time-out\n"
    "  130      interrupted (SIGINT, SIGTERM)\n"
    "With --json every failure also ends in {\"event\":\"error\",...} on standard output.\n"
    "\n";

enum { kOptJson = 256, kOptTimeout, kOptLinger, kOptShared, kOptHelp, kOptVersion, kOptCapture };

const option kOptions[] = {
    {"json", no_argument, nullptr, kOptJson},
    {"timeout", required_argument, nullptr, kOptTimeout},
    {"linger", required_argument, nullptr, kOptLinger},
    {"shared", no_argument, nullptr, kOptShared},
    {"capture", required_argument, nullptr, kOptCapture},
    {"verbose", no_argument, nullptr, 'v'},
    {"interactive", no_argument, nullptr, 'i'},
    {"help", no_argument, nullptr, kOptHelp},
    {"version", no_argument, nullptr, kOptVersion},
    {nullptr, 0, nullptr, 0},
};

// In --json mode every failing command ends in one error event; a failure
// without a message of its own (an answer's Result) gets it here.
int Concluded(kbtctl::Session &s, int rc) {
    if (rc != 0 && s.out().json() && !s.out().failure_reported()) {
        if (rc == kbtctl::kExitInterrupted)
            s.out().Error("interrupted", kbtctl::kFailInterrupted, rc);
        else
            s.out().Error("the answer's result was " + std::to_string(rc) + " (" +
                              kbtctl::BtRetName(rc) + ")",
                          kbtctl::kFailAnswer, rc);
    }
    s.out().ClearFailure();
    return rc;
}

int RunCommand(kbtctl::Session &s, const std::string &name, const kbtctl::Args &args) {
    const kbtctl::Command *cmd = kbtctl::FindCommand(name);
    if (cmd == nullptr) {
        s.out().Error("no command \"" + name + "\" (try help)", kbtctl::kFailUsage,
                      kbtctl::kExitUsage);
        return kbtctl::kExitUsage;
    }
    if (cmd->needs_handle && s.hdl() == nullptr) {
        if (const int rc = s.Connect()) return rc;
    }
    return cmd->run(s, args);
}

int RunLine(kbtctl::Session &s, const std::string &line, bool *quit) {
    std::vector<std::string> words;
    std::string error;
    if (!kbtctl::Tokenize(line, &words, &error)) {
        s.out().Error(error, kbtctl::kFailUsage, kbtctl::kExitUsage);
        return Concluded(s, kbtctl::kExitUsage);
    }
    if (words.empty()) return 0;
    if (words[0] == "quit" || words[0] == "exit") {
        *quit = true;
        return 0;
    }
    return Concluded(s, RunCommand(s, words[0], kbtctl::Args(words.begin() + 1, words.end())));
}

// Whether --json comes among the options, so that an error in an option
// before or after it is reported as an error event too.
bool WantsJson(int argc, char **argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--" || a.empty() || a[0] != '-') return false;
        if (a == "--json") return true;
        if (a == "--timeout" || a == "--linger" || a == "--capture") ++i;
    }
    return false;
}

} // namespace

int main(int argc, char **argv) {
    FILE *const own_stdout = kbtctl::OwnStdout();
    const bool stdout_tty = isatty(fileno(own_stdout)) != 0;
    kbtctl::SkipLogWaitAtExit();
    kbtctl::Output out;
    out.SetStream(own_stdout);
    out.SetJson(WantsJson(argc, argv));
    const auto option_error = [&out](const std::string &text) {
        out.Error(text, kbtctl::kFailUsage, kbtctl::kExitUsage);
        return kbtctl::kExitUsage;
    };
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
            if (end == optarg || *end != '\0' || !(secs > 0) || secs > 86400)
                return option_error("--timeout wants seconds above 0");
            settings.timeout_ms = static_cast<int>(secs * 1000 + 0.5);
            if (settings.timeout_ms == 0) settings.timeout_ms = 1;
            break;
        }
        case kOptLinger: {
            const long ms = std::strtol(optarg, &end, 10);
            if (end == optarg || *end != '\0' || ms < 0 || ms > 60000)
                return option_error("--linger wants 0 to 60000 ms");
            settings.linger_ms = static_cast<int>(ms);
            break;
        }
        case kOptShared: settings.exclusive = false; break;
        // The library reads the variable at the handle's creation.
        case kOptCapture: setenv("KBT_CAPTURE", optarg, 1); break;
        case 'v': verbose = true; break;
        case 'i': settings.interactive = true; break;
        case kOptHelp:
            std::fputs(kUsage, own_stdout);
            std::fputs(kbtctl::HelpText("").c_str(), own_stdout);
            return 0;
        case kOptVersion:
            std::fprintf(own_stdout, "kbtctl with libkbt %s%s\n", kbt_GetVerInfo(),
                         kbtctl::HaveLineEditing() ? " (line editing)" : "");
            return 0;
        default:
            return option_error(std::string("unknown or incomplete option ") + argv[optind - 1] +
                                " (try kbtctl --help)");
        }
    }
    // The library logs on standard error; kbtctl prints the callbacks itself.
    if (!verbose) setenv("KDLT_STDERR", "0", 0);
    out.SetJson(json);
    out.SetTerminal(stdout_tty);

    const bool one_shot = optind < argc && !settings.interactive;
    if (!one_shot && optind < argc) {
        out.Error("-i takes no command", kbtctl::kFailUsage, kbtctl::kExitUsage);
        return kbtctl::kExitUsage;
    }
    settings.interactive = !one_shot;
    kbtctl::Session session(out, settings);

    if (one_shot) {
        const int rc = Concluded(session, RunCommand(session, argv[optind],
                                                     kbtctl::Args(argv + optind + 1, argv + argc)));
        session.Disconnect();
        return rc;
    }
    if (const int rc = session.Connect()) return Concluded(session, rc);
    const int rc = kbtctl::ReadCommands(session, [&session](const std::string &line, bool *quit) {
        return RunLine(session, line, quit);
    });
    session.Disconnect();
    return rc;
}
