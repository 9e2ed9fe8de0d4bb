/*
 * Turns the argument vector into a ServiceConfig. The option table maps each long option to an id,
 * and the loop in ParseOptions takes one option at a time, checks its value and stores it or hands
 * it to the fault rules. The first bad value ends the scan with a message in *error, so *config
 * may then be partly filled and is meant to be used only after kRun. Nothing is printed here: the
 * caller shows the usage text, the version or the error, and picks the exit code.
 */
#include "options.h"

#include <getopt.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

namespace simd {
namespace {

// Ids start at 256, above every character code, so none can be mistaken for the '?' that
// getopt_long returns for an option it rejects.
enum OptionId {
    kOptEndpoint = 256,
    kOptQuiet,
    kOptExitAfter,
    kOptResult,
    kOptDrop,
    kOptDelay,
    kOptNotify,
    kOptScript,
    kOptVersion1,
    kOptVersion2,
    kOptOpenMode,
    kOptInbox,
    kOptName,
    kOptScanMode,
    kOptPairRecord,
    kOptRadioOpen,
    kOptFtpSteps,
    kOptFtpStepMs,
    kOptHelp,
    kOptVersion,
    kOptReplay,
};

// The null flag pointer in each row makes getopt_long return the id in the last column. The
// all-zero row ends the table and must stay last. A new option needs an id, a row here, a case in
// ParseOptions and a line in UsageText. Unique abbreviations are accepted too: --scr means
// --script, while --ftp-step fits two rows and is rejected.
const option kOptions[] = {
    {"endpoint", required_argument, nullptr, kOptEndpoint},
    {"quiet", no_argument, nullptr, kOptQuiet},
    {"exit-after", required_argument, nullptr, kOptExitAfter},
    {"result", required_argument, nullptr, kOptResult},
    {"drop", required_argument, nullptr, kOptDrop},
    {"delay", required_argument, nullptr, kOptDelay},
    {"notify", required_argument, nullptr, kOptNotify},
    {"script", required_argument, nullptr, kOptScript},
    {"version1", required_argument, nullptr, kOptVersion1},
    {"version2", required_argument, nullptr, kOptVersion2},
    {"open-mode", required_argument, nullptr, kOptOpenMode},
    {"inbox", required_argument, nullptr, kOptInbox},
    {"name", required_argument, nullptr, kOptName},
    {"scan-mode", required_argument, nullptr, kOptScanMode},
    {"pair-record", required_argument, nullptr, kOptPairRecord},
    {"radio-open", no_argument, nullptr, kOptRadioOpen},
    {"ftp-steps", required_argument, nullptr, kOptFtpSteps},
    {"ftp-step-ms", required_argument, nullptr, kOptFtpStepMs},
    {"help", no_argument, nullptr, kOptHelp},
    {"version", no_argument, nullptr, kOptVersion},
    {"replay", required_argument, nullptr, kOptReplay},
    {nullptr, 0, nullptr, 0},
};

// Accepts text only if all of it is one number from lo to hi, both included; on failure *out keeps
// its value. Base 0 lets the prefix choose the notation, so "0x10" gives 16 and "010" gives 8.
bool ParseInt(const char *text, long lo, long hi, long *out) {
    errno = 0;
    char *end = nullptr;
    const long v = std::strtol(text, &end, 0);
    // An empty text leaves end at its start, and "12x" leaves it on the x. errno must be cleared
    // before the call because strtol sets it on overflow but does not reset it; where long has 32
    // bits, the clamped value could otherwise pass as a valid INT32_MAX.
    if (end == text || *end != '\0' || errno != 0 || v < lo || v > hi) return false;
    *out = v;
    return true;
}

} // namespace

// The defaults and ranges in this text are typed by hand, not taken from the config structs or the
// checks in ParseOptions, so a change there has to be repeated here.
const char *UsageText() {
    return "Usage: kbt-simd [OPTION]...\n"
           "A simulator of the terminal's Bluetooth service for developing and testing\n"
           "applications of libkbt. Logs every message it receives and sends.\n"
           "\n"
           "  --endpoint ADDR      listen on ADDR (default ipc:///tmp/kbt_ipc)\n"
           "  --quiet              no per-message log (start and stop lines remain)\n"
           "  --exit-after N       exit at once after N received messages, telling no\n"
           "                       client (as a crash), exit code 0\n"
           "  --replay FILE        play the service's side of a captured session (kbtctl\n"
           "                       --capture, KBT_CAPTURE) and report every divergence;\n"
           "                       exit code 1 when the client diverged\n"
           "Device:\n"
           "  --version1 TEXT      first version string of BtStateInd\n"
           "  --version2 TEXT      second version string of BtStateInd\n"
           "  --open-mode N        OpenModeFlag word of every OpenBtRsp (default 0)\n"
           "  --radio-open         start with the radio already open\n"
           "  --name TEXT          initial local device name (default kbt-simd)\n"
           "  --scan-mode N        initial scan mode, 0 to 3 (default 3)\n"
           "  --pair-record ADDR   an initial pairing record (repeatable)\n"
           "  --inbox DIR          keep a copy of every pushed file in DIR\n"
           "  --ftp-steps N        progress reports per push (default 4)\n"
           "  --ftp-step-ms MS     time between two progress reports (default 100)\n"
           "Faults (ID: a message number or name, e.g. 13 or SetDevName):\n"
           "  --result ID=RESULT   answer ID with RESULT (number or ok, param, fail, ...);\n"
           "                       a failing result changes nothing\n"
           "  --drop ID            take ID in and never answer it\n"
           "  --delay ID=MS        handle ID MS milliseconds late (others go on meanwhile)\n"
           "  --notify ID:PAYLOAD  send this message to every new client\n"
           "  --script FILE        lines \"DELAY-MS ID PAYLOAD\", sent to every new client\n"
           "PAYLOAD tokens: hdl (the client's handle word), i:N, u:N (32-bit words),\n"
           "  s:WIDTH:TEXT (zero-filled text field), z:N (zero bytes), HEX bytes.\n"
           "  --help, --version\n"
           "\n"
           "Ends cleanly on SIGINT or SIGTERM with exit code 0.\n";
}

ParseOutcome ParseOptions(int argc, char **argv, ServiceConfig *config, std::string *error) {
    // Scanning restarts at the first argument whatever an earlier getopt call left behind. With
    // opterr at 0 getopt prints nothing itself, which leaves the caller's line as the single
    // report.
    optind = 1;
    opterr = 0;
    for (;;) {
        const int c = getopt_long(argc, argv, "", kOptions, nullptr);
        if (c == -1) break;
        // optarg is null for options without a value, and a std::string must not be built from a
        // null pointer. Cases that use optarg directly belong to options whose row has
        // required_argument.
        const std::string arg = optarg != nullptr ? optarg : "";
        long n = 0;
        // A repeated option that stores a plain value overwrites the earlier one, so the last one
        // counts; --pair-record appends instead.
        switch (c) {
        case kOptEndpoint: config->endpoint = arg; break;
        case kOptQuiet: config->quiet = true; break;
        case kOptReplay: config->replay = optarg; break;
        // Zero is refused rather than taken as "no limit"; leaving the option out is the way to
        // run without one.
        case kOptExitAfter:
            if (!ParseInt(optarg, 1, INT32_MAX, &n)) {
                *error = "--exit-after wants a number of messages, 1 or more";
                return ParseOutcome::kError;
            }
            config->exit_after = static_cast<unsigned long>(n);
            break;
        // This and the next four cases pass error along, because the rule parser knows which part
        // of the text it could not accept.
        case kOptResult:
            if (!config->faults.AddResult(arg, error)) return ParseOutcome::kError;
            break;
        case kOptDrop:
            if (!config->faults.AddDrop(arg, error)) return ParseOutcome::kError;
            break;
        case kOptDelay:
            if (!config->faults.AddDelay(arg, error)) return ParseOutcome::kError;
            break;
        case kOptNotify:
            if (!config->faults.AddNotify(arg, error)) return ParseOutcome::kError;
            break;
        case kOptScript:
            if (!config->faults.LoadScript(arg, error)) return ParseOutcome::kError;
            break;
        // Both version strings share one length check, and c then selects the field to fill. An
        // empty string is accepted here, unlike for --name.
        case kOptVersion1:
        case kOptVersion2:
            if (arg.size() > 255) {
                *error = "a version string has at most 255 bytes";
                return ParseOutcome::kError;
            }
            (c == kOptVersion1 ? config->radio.version1 : config->radio.version2) = arg;
            break;
        // The whole signed 32-bit range is allowed, negative numbers included, so the cast to int
        // loses nothing.
        case kOptOpenMode:
            if (!ParseInt(optarg, INT32_MIN, INT32_MAX, &n)) {
                *error = "--open-mode wants a number";
                return ParseOutcome::kError;
            }
            config->radio.open_mode = static_cast<int>(n);
            break;
        case kOptRadioOpen: config->radio.start_open = true; break;
        // The limit counts bytes, not characters: a name in UTF-8 with two-byte letters reaches it
        // after 63 of them.
        case kOptName:
            if (arg.empty() || arg.size() > 127) {
                *error = "--name wants 1 to 127 bytes";
                return ParseOutcome::kError;
            }
            config->settings.name = arg;
            break;
        case kOptScanMode:
            if (!ParseInt(optarg, 0, kScanModeMax, &n)) {
                *error = "--scan-mode wants 0 to 3";
                return ParseOutcome::kError;
            }
            config->settings.scan_mode = static_cast<int>(n);
            break;
        // Entries are kept in command-line order, duplicates included, and their number is not
        // limited here; PairingModel keeps the last kMaxPairRecords of them.
        case kOptPairRecord:
            if (arg.empty() || arg.size() > 127) {
                *error = "--pair-record wants 1 to 127 bytes";
                return ParseOutcome::kError;
            }
            config->pair_records.push_back(arg);
            break;
        case kOptInbox: {
            // Checking at startup reports a mistyped path at once instead of at the first pushed
            // file. stat follows symbolic links, so a link to a directory is accepted.
            struct stat st;
            if (stat(optarg, &st) != 0 || !S_ISDIR(st.st_mode)) {
                *error = "--inbox " + arg + ": no such directory";
                return ParseOutcome::kError;
            }
            config->ftp.inbox = arg;
            break;
        }
        // At least one step is required, whereas the time between steps below may be 0.
        case kOptFtpSteps:
            if (!ParseInt(optarg, 1, 100, &n)) {
                *error = "--ftp-steps wants 1 to 100";
                return ParseOutcome::kError;
            }
            config->ftp.steps = static_cast<uint32_t>(n);
            break;
        case kOptFtpStepMs:
            if (!ParseInt(optarg, 0, 60000, &n)) {
                *error = "--ftp-step-ms wants 0 to 60000";
                return ParseOutcome::kError;
            }
            config->ftp.step_ms = static_cast<uint32_t>(n);
            break;
        // Help and version return at once, so later arguments are not examined, but an error in an
        // earlier one has already ended the scan.
        case kOptHelp: return ParseOutcome::kHelp;
        case kOptVersion: return ParseOutcome::kVersion;
        // Unknown options, missing values and ambiguous abbreviations all arrive here as '?'. For
        // a long option, optind has already moved past it, so the element before optind is the one
        // to name.
        default:
            *error = std::string("unknown or incomplete option ") +
                     (optind > 0 && optind <= argc ? argv[optind - 1] : "");
            return ParseOutcome::kError;
        }
    }
    // getopt_long moves plain arguments behind the options by default, so a stray word is found
    // here even if it stood between two options.
    if (optind < argc) {
        *error = std::string("unexpected argument ") + argv[optind];
        return ParseOutcome::kError;
    }
    return ParseOutcome::kRun;
}

} // namespace simd
