// kbtctl: a command-line client of the Bluetooth service over libkbt's
// public interface. One command per call ("kbtctl name get"), or commands
// line by line from standard input. See docs/kbtctl.md.
#include <getopt.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "commands.h"
#include "input.h"
#include "logbackend.h"
#include "output.h"
#include "ownstdout.h"
#include "reference.h"
#include "session.h"
#include "tokenize.h"

namespace {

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
    // No failure ends kbtctl other than through its exit code: whatever a
    // command throws is reported as a local failure.
    try {
        if (cmd->needs_handle && s.hdl() == nullptr) {
            if (const int rc = s.Connect()) return rc;
        }
        return cmd->run(s, args);
    } catch (const std::exception &e) {
        s.out().Error(name + ": " + e.what(), kbtctl::kFailLocal, kbtctl::kExitLocal);
    } catch (...) {
        s.out().Error(name + ": an unexpected failure", kbtctl::kFailLocal, kbtctl::kExitLocal);
    }
    return kbtctl::kExitLocal;
}

int RunLine(kbtctl::Session &s, const std::string &line, bool *quit) {
    std::vector<std::string> words;
    std::string error;
    bool split = false;
    try {
        split = kbtctl::Tokenize(line, &words, &error);
    } catch (const std::exception &e) {
        error = e.what();
    }
    if (!split) {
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
    // A closed pipe on standard output is a write error like any other
    // (exit 74 with a message), not a silent end by SIGPIPE.
    signal(SIGPIPE, SIG_IGN);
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
            out.SetJson(false);
            out.Write(kbtctl::UsageText() + kbtctl::HelpText(""));
            return out.Finish() ? 0 : kbtctl::kExitOutput;
        case kOptVersion:
            out.SetJson(false);
            out.Write(std::string("kbtctl with libkbt ") + kbt_GetVerInfo() +
                      (kbtctl::HaveLineEditing() ? " (line editing)" : "") + "\n");
            return out.Finish() ? 0 : kbtctl::kExitOutput;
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

    int rc = 0;
    if (one_shot) {
        rc = Concluded(session, RunCommand(session, argv[optind],
                                           kbtctl::Args(argv + optind + 1, argv + argc)));
    } else if ((rc = session.Connect()) != 0) {
        rc = Concluded(session, rc);
    } else {
        try {
            rc = kbtctl::ReadCommands(session, [&session](const std::string &line, bool *quit) {
                return RunLine(session, line, quit);
            });
        } catch (const std::exception &e) {
            out.Error(std::string("reading commands: ") + e.what(), kbtctl::kFailLocal,
                      kbtctl::kExitLocal);
            rc = kbtctl::kExitLocal;
        }
    }
    session.Disconnect();
    // Output that did not reach its destination is a failure of its own.
    if (!out.Finish()) return kbtctl::kExitOutput;
    return rc;
}
