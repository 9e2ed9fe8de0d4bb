/*
 * Runs the kbtctl commands: a table maps a command word to its help texts and its function, and
 * FindCommand, CommandNames and HelpText read that table. A command function checks its arguments,
 * takes a context number from the Session, calls the library and hands the result to Request or a
 * relative of it, which reports a refusal or waits for the answering callback. The return value is
 * the exit code. The Session holds the library handle, the output and the values last answered,
 * which show and remove read after their requests. Counts of reports must be taken before the
 * request whose report is awaited.
 */
#include "commands.h"

#include <limits.h>
#include <signal.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <iterator>
#include <sstream>

#include "BtMsg.h"
#include "datafile.h"
#include "decode.h"

namespace kbtctl {
namespace {

// SPP data goes out in blocks of at most what one SppSendReq carries.
constexpr size_t kSppBlock = kbt::msg::kSppDataMax;

// Returns the exit code it reports, so a command can refuse its arguments in one return statement.
// CmdOpen also passes the reason from ParseAddr through here.
int Usage(Session &s, const std::string &usage) {
    s.out().Error("usage: " + usage, kFailUsage, kExitUsage);
    return kExitUsage;
}

// For failures on this machine before a request goes out, such as an unreadable file or a missing
// share directory.
int LocalFailure(Session &s, const std::string &text) {
    s.out().Error(text, kFailLocal, kExitLocal);
    return kExitLocal;
}

// Base 0 accepts decimal, 0x and octal forms: "0x1F" is 31 and "010" is 8. The output is written
// only on success, so callers can preset a default and keep it.
bool ParseInt(const std::string &text, long long lo, long long hi, long long *out) {
    if (text.empty()) return false;
    // strtoll reports overflow only by setting errno, beside a clamped value, and does not clear
    // it on success. A stale errno would otherwise refuse a good number.
    errno = 0;
    char *end = nullptr;
    const long long v = std::strtoll(text.c_str(), &end, 0);
    // Text without a number leaves end at its start and text such as "7x" leaves it at the "x", so
    // one test of *end refuses both.
    if (*end != '\0' || errno != 0 || v < lo || v > hi) return false;
    *out = v;
    return true;
}

bool ParseI32(const std::string &text, int32_t *out) {
    long long v = 0;
    // The bounds passed here make the narrowing below exact.
    if (!ParseInt(text, INT32_MIN, INT32_MAX, &v)) return false;
    *out = static_cast<int32_t>(v);
    return true;
}

// The prefix that the library writes before the low 24 bits of an address.
const char kAddrPrefix[] = "0A:5C:21";

// Gives the value of a hexadecimal digit of either case, or -1, which ParseAddr and IsRemoteAddr
// test for.
int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A device address for kbt_Open. The library keeps only the low 24 bits of
// its Addr word and writes them behind the fixed prefix 0A:5C:21, so what is
// accepted is exactly what can be written: the low part in hexadecimal, with
// or without colons ("345678", "0x345678", "34:56:78"), or the whole address
// with that prefix ("0A:5C:21:34:56:78"). Anything wider is refused rather
// than cut, and so is an all-zero address (Addr 0 means "leave the address
// file alone").
bool ParseAddr(const std::string &text, uint32_t *out, std::string *why) {
    static const char kForms[] =
        "ADDR is hexadecimal: 345678, 0x345678, 34:56:78 or 0A:5C:21:34:56:78";
    std::string hex;
    // The digits are collected without colons, so that one conversion serves every accepted form.
    // The colons themselves are checked on the original text below.
    for (char c : text)
        if (c != ':') hex += c;
    if (text.find(':') != std::string::npos) {
        // With colons: three or six pairs, each of two digits.
        const size_t pairs = (text.size() + 1) / 3;
        // n pairs with n - 1 colons take 3n - 1 characters. "34:56:78" has 8, so pairs is (8 + 1)
        // / 3 = 3 and 3 * 3 - 1 is 8 again; the full address has 17 and gives 6. The loop then
        // expects colons at 2, 5, 8 and so on.
        bool pairs_ok = (pairs == 3 || pairs == 6) && text.size() == pairs * 3 - 1;
        for (size_t i = 2; pairs_ok && i < text.size(); i += 3)
            pairs_ok = text[i] == ':';
        if (!pairs_ok) {
            *why = kForms;
            return false;
        }
    }
    if (hex.rfind("0x", 0) == 0 || hex.rfind("0X", 0) == 0) hex = hex.substr(2);
    // Twelve digits are 48 bits, so the 64-bit value built below cannot overflow.
    if (hex.empty() || hex.size() > 12) {
        *why = kForms;
        return false;
    }
    uint64_t v = 0;
    for (char c : hex) {
        const int d = HexDigit(c);
        if (d < 0) {
            *why = kForms;
            return false;
        }
        v = v * 16 + static_cast<uint64_t>(d);
    }
    // The number of digits, not the value, marks a whole address. For 0A5C21345678 the shift
    // leaves 0x0A5C21, which matches the prefix, and the mask leaves 0x345678. Shorter input is
    // judged by value: 00345678 passes as 345678, while 1345678 is refused as too wide.
    if (hex.size() == 12) {
        if ((v >> 24) != 0x0a5c21) {
            *why = "the library writes every address as " + std::string(kAddrPrefix) +
                   " and its low 24 bits; " + text + " cannot be written";
            return false;
        }
        v &= 0xffffff;
    } else if (v > 0xffffff) {
        *why = "the library keeps only the low 24 bits of an address (at most FFFFFF, written " +
               std::string(kAddrPrefix) + ":FF:FF:FF); " + text + " is wider";
        return false;
    }
    // This test comes after the prefix is masked off, so that 0A:5C:21:00:00:00 is refused just
    // like 000000. OpenWith would take a 0 as "no ADDR given" and print no address line.
    if (v == 0) {
        *why = "address 0 means no address (the address file is left alone); leave ADDR out";
        return false;
    }
    *out = static_cast<uint32_t>(v);
    return true;
}

// The address line as the library writes it into the address file.
std::string AddrLine(uint32_t addr) {
    char line[32];
    // For 0x345678 the shifts pick out 34, 56 and 78, giving 0A:5C:21:34:56:78. That is 17
    // characters, well within the buffer.
    std::snprintf(line, sizeof line, "%s:%02X:%02X:%02X", kAddrPrefix,
                  static_cast<unsigned>((addr >> 16) & 0xffu),
                  static_cast<unsigned>((addr >> 8) & 0xffu), static_cast<unsigned>(addr & 0xffu));
    return line;
}

// A remote device's address: six pairs of hexadecimal digits with colons.
bool IsRemoteAddr(const std::string &text) {
    if (text.size() != 17) return false;
    for (size_t i = 0; i < text.size(); ++i) {
        // Every third position (2, 5, 8, 11, 14) must be a colon and the other twelve must be
        // hexadecimal digits. The length was fixed at 17 above, so no group can be short.
        if (i % 3 == 2 ? text[i] != ':' : HexDigit(text[i]) < 0) return false;
    }
    return true;
}

// The argument's name comes in as what, since the usage texts call it DEVICE in one command and
// ADDR in others.
int BadRemote(Session &s, const char *what, const std::string &text) {
    s.out().Error(std::string(what) + " " + QuoteText(text) +
                      " is not a device address: six hexadecimal pairs such as "
                      "00:1A:7D:DA:71:13",
                  kFailUsage, kExitUsage);
    return kExitUsage;
}

// The library's strings: 1 to 127 bytes (the field's width less its zero).
constexpr size_t kTextMax = kbt::msg::kStrField - 1;
// The largest push of data that kbt_FtpPutData takes (kbt.h: 1 to
// 26,214,400 bytes).
constexpr size_t kPushMax = 25u * 1048576u;

// Checks a text argument against the library's bound; reports and returns
// false when it does not fit.
bool TextFits(Session &s, const char *what, const std::string &text) {
    // The callers pass the text on as a C string, so the library would see it cut at an embedded
    // zero byte. Refusing it here keeps a shortened name from being sent.
    if (!text.empty() && text.size() <= kTextMax && text.find('\0') == std::string::npos)
        return true;
    s.out().Error(std::string(what) + " is " + std::to_string(text.size()) +
                      " bytes; the library takes 1 to " + std::to_string(kTextMax) +
                      " bytes without a zero byte",
                  kFailUsage, kExitUsage);
    return false;
}

// The power and reset line numbers of kbt_Open: POWER 0 to 254, RESET 0 to
// 254 or 255 for none.
bool ParsePorts(Session &s, const std::string &power_text, const std::string &reset_text,
                int32_t *power, int32_t *reset) {
    long long p = 0, r = 0;
    // The upper bound is one below BT_PORT_NONE, because "no line" is an allowed answer for RESET
    // but not for POWER.
    if (!ParseInt(power_text, 0, BT_PORT_NONE - 1, &p)) {
        s.out().Error("POWER " + QuoteText(power_text) +
                          ": the power line is a port number 0 to 254 (255 means no line, "
                          "and the radio cannot be switched without one)",
                      kFailUsage, kExitUsage);
        return false;
    }
    // Both numbers are parsed before either output is written, so a bad RESET leaves the caller's
    // POWER as it was.
    if (!ParseInt(reset_text, 0, BT_PORT_NONE, &r)) {
        s.out().Error("RESET " + QuoteText(reset_text) +
                          ": the reset line is a port number 0 to 254, or 255 for none",
                      kFailUsage, kExitUsage);
        return false;
    }
    *power = static_cast<int32_t>(p);
    *reset = static_cast<int32_t>(r);
    return true;
}

// A local path as the library should get it: absolute, so that a link made
// from it in the share directory leads back to the file.
std::string Absolute(const std::string &path) {
    if (!path.empty() && path[0] == '/') return path;
    char cwd[PATH_MAX];
    // When the working directory cannot be read, the path goes back unchanged and stays relative.
    if (getcwd(cwd, sizeof cwd) == nullptr) return path;
    std::string rel = path;
    // Leading "./" parts are dropped only for a tidier result: in /home/u, "./a/b" becomes
    // /home/u/a/b. A ".." is kept and links are not resolved.
    while (rel.rfind("./", 0) == 0)
        rel.erase(0, 2);
    std::string dir = cwd;
    // In the root directory cwd already ends in a slash, and a second one is not added.
    if (dir.empty() || dir.back() != '/') dir += '/';
    return dir + rel;
}

// Whether "TL.INI" names a share directory. The local path of a remote name
// is the share directory and the file name; without a share directory it is
// the bare file name, and a push would stage into the working directory.
// A remote name without a file name is left for the library to refuse.
bool NoShareDirectory(const std::string &remote) {
    char buf[PATH_MAX];
    // A null result means that there is no path to judge. It is not reported as a missing share
    // directory, so that the push call that follows gives the real reason.
    if (kbt_FtpGetLocalPathName(remote.c_str(), buf, sizeof buf) == nullptr) return false;
    return std::strchr(buf, '/') == nullptr;
}

const char kNoShareDir[] =
    "no share directory: neither /usrdata/appset/bin/TL.INI nor /appset/bin/TL.INI has a "
    "local_share_path= line (local_share_path=/some/dir/); nothing was staged";

// The bytes of a data argument: "@path" a file's bytes, "-" standard input
// (one-shot form only), "@@text" the text "@text", anything else itself.
// Returns 0, or the exit code of the failure it reported.
int ReadData(Session &s, const std::string &arg, std::string *data) {
    if (arg == "-") {
        // In the interactive form, reading to the end of standard input would swallow the commands
        // that are still to come.
        if (s.settings().interactive) {
            return Usage(s, "standard input carries the commands here; use @FILE");
        }
        // The stop signals wait for the loop's descriptor; while kbtctl
        // reads here instead, let Ctrl-C end it at once.
        sigset_t stop;
        sigemptyset(&stop);
        sigaddset(&stop, SIGINT);
        sigaddset(&stop, SIGTERM);
        sigset_t before;
        // The old mask is saved and put back after the read, so the session's loop gets SIGINT and
        // SIGTERM through its descriptor again. Without the unblocking, Ctrl-C would have no
        // effect while the read waits for input.
        sigprocmask(SIG_UNBLOCK, &stop, &before);
        data->assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
        sigprocmask(SIG_SETMASK, &before, nullptr);
        // The limit is that of a push, although "spp send" reads its data here too. A "-" that
        // gives no bytes is not an error at this point; both callers refuse empty data themselves.
        if (data->size() > kPushMax)
            return LocalFailure(s, "standard input holds more than " + std::to_string(kPushMax) +
                                       " bytes");
        return 0;
    }
    // This test must come before the one for a single "@", which would take "@@text" as a file
    // named "@text". Only the first "@" is dropped.
    if (arg.rfind("@@", 0) == 0) {
        *data = arg.substr(1);
        return 0;
    }
    if (arg.rfind('@', 0) == 0) {
        std::string why;
        if (!ReadDataFile(arg.substr(1), kPushMax, data, &why))
            return LocalFailure(s, "cannot read " + arg.substr(1) + ": " + why);
        return 0;
    }
    *data = arg;
    return 0;
}

// Reports what a kbt_ function returned; a failure is also the exit code.
int Returned(Session &s, const char *fn, int ret, long long ctx = -1) {
    // With JSON output the call is recorded whether it succeeded or not, and a failure adds an
    // error line after it. In the readable form a success prints nothing here. The default ctx of
    // -1 marks a call that has no context number and leaves the field out.
    if (s.out().json()) {
        Line line("call");
        line.Str("fn", fn).Result("ret", ret);
        if (ctx >= 0) line.Int("ctx", ctx);
        s.out().Emit(line);
    }
    if (ret != BT_OK)
        s.out().Error(std::string(fn) + " returned " + std::to_string(ret) + " (" + BtRetName(ret) +
                          ")",
                      kFailCall, ExitCodeOf(ret));
    return ExitCodeOf(ret);
}

// A request: its immediate result, then the answering callback.
int Request(Session &s, const char *fn, int ret, const char *slot, uint32_t ctx,
            const char *extend_on = "") {
    // The library call has already been made when this runs, since its result is an argument. If
    // the library refused the call, no callback will answer it, and waiting would only end in the
    // time-out.
    if (Returned(s, fn, ret, ctx) != BT_OK) return ret;
    Expect e;
    e.slot = slot;
    e.ctx = ctx;
    // Names a further report for the wait, as Push does with FtpState to follow a long transfer.
    // The default is the empty string.
    e.extend_on = extend_on;
    const int rc = s.Await(e);
    // Await gives either one of kbtctl's own codes for a time-out or an interruption, or the
    // result word of the answer. The first kind is already an exit code and must not be translated
    // again.
    return rc == kExitTimeout || rc == kExitInterrupted ? rc : ExitCodeOf(rc);
}

// The radio's state is the outcome of an open or close: after a good
// answer, the state report that follows it (at most the time-out).
int AwaitRadioReport(Session &s, unsigned before) {
    // The caller took the count before its request, so a report that came in ahead of the answer
    // still counts as new and is not waited for a second time.
    if (s.AwaitMore("BtState", before)) return 0;
    if (s.interrupted()) {
        s.out().Error("interrupted while waiting for BtState", kFailInterrupted, kExitInterrupted);
        return kExitInterrupted;
    }
    // A missing report is only noted. The service did answer the request with success, so the
    // command still ends with 0.
    s.out().Emit(
        Line("note").Str("message", "the service sent no BtState report after the answer"));
    return 0;
}

// The address line for ADDR, shown before the open writes it.
int OpenWith(Session &s, int32_t power, int32_t reset, uint32_t addr) {
    // Address 0 stands for "no ADDR given", which is what "power on" passes, and then no address
    // line is printed.
    if (addr != 0) {
        const std::string line = AddrLine(addr);
        s.out().Emit(Line("address")
                         .Str("written", line)
                         .Str("file", "/tmp/KRBT_BD_ADDR.INI")
                         .Readable("address " + line + " -> /tmp/KRBT_BD_ADDR.INI"));
    }
    const uint32_t ctx = s.NextCtx();
    // The count must be read before kbt_Open is called. Taken afterwards, it could already include
    // the report that AwaitRadioReport is to wait for, and the wait would run to the time-out.
    const unsigned reports = s.Count("BtState");
    const int rc =
        Request(s, "kbt_Open", kbt_Open(s.hdl(), power, reset, 0, 0, addr, ctx), "OpenBt", ctx);
    return rc == 0 ? AwaitRadioReport(s, reports) : rc;
}

int CmdOpen(Session &s, const Args &a) {
    static const char *usage = "open POWER RESET [ADDR]   (RESET 255: no reset line)";
    if (a.size() < 2 || a.size() > 3) return Usage(s, usage);
    int32_t power = 0, reset = 0;
    // ParsePorts has already reported the reason, so only the exit code is left to return.
    // ParseAddr does not report and hands its reason back instead.
    if (!ParsePorts(s, a[0], a[1], &power, &reset)) return kExitUsage;
    uint32_t addr = 0;
    std::string why;
    if (a.size() == 3 && !ParseAddr(a[2], &addr, &why)) return Usage(s, why);
    return OpenWith(s, power, reset, addr);
}

int CmdClose(Session &s, const Args &a) {
    if (!a.empty()) return Usage(s, "close");
    const uint32_t ctx = s.NextCtx();
    // As in OpenWith, the count is taken before the request so that an early report is not missed.
    const unsigned reports = s.Count("BtState");
    const int rc = Request(s, "kbt_Close", kbt_Close(s.hdl(), ctx), "CloseBt", ctx);
    return rc == 0 ? AwaitRadioReport(s, reports) : rc;
}

// The port numbers of "power on" when none are given.
constexpr int32_t kDefaultPowerPort = 7;
constexpr int32_t kDefaultResetPort = BT_PORT_NONE;

int CmdPower(Session &s, const Args &a) {
    static const char *usage = "power on|off [POWER [RESET]]";
    // "off" takes no port numbers: "power off 7" fails this test and the next one and ends in the
    // usage message.
    if (a.size() == 1 && a[0] == "off") return CmdClose(s, {});
    if (a.empty() || a[0] != "on" || a.size() > 3) return Usage(s, usage);
    int32_t power = kDefaultPowerPort, reset = kDefaultResetPort;
    // The defaults are turned into text so that given and assumed ports pass through the same
    // checks. "power on 5" therefore opens with POWER 5 and RESET 255.
    if (!ParsePorts(s, a.size() > 1 ? a[1] : std::to_string(power),
                    a.size() > 2 ? a[2] : std::to_string(reset), &power, &reset))
        return kExitUsage;
    return OpenWith(s, power, reset, 0);
}

int CmdName(Session &s, const Args &a) {
    static const char *usage = "name set NAME | name get";
    // The number is drawn once and used for both the library call and the wait, which is how the
    // answer is matched to this request.
    const uint32_t ctx = s.NextCtx();
    if (a.size() == 2 && a[0] == "set") {
        if (!TextFits(s, "NAME", a[1])) return kExitUsage;
        return Request(s, "kbt_SetDevName", kbt_SetDevName(s.hdl(), a[1].c_str(), ctx),
                       "SetDevName", ctx);
    }
    if (a.size() == 1 && a[0] == "get")
        return Request(s, "kbt_GetDevName", kbt_GetDevName(s.hdl(), ctx), "GetDevName", ctx);
    return Usage(s, usage);
}

int CmdScan(Session &s, const Args &a) {
    static const char *usage = "scan set MODE | scan get";
    const uint32_t ctx = s.NextCtx();
    int32_t mode = 0;
    if (a.size() == 2 && a[0] == "set") {
        // Only the form of the number is checked. Any 32-bit value goes to the service, which
        // decides whether it is a mode.
        if (!ParseI32(a[1], &mode)) return Usage(s, "MODE is a number (the service's scan mode)");
        return Request(s, "kbt_SetScanMode", kbt_SetScanMode(s.hdl(), mode, ctx), "SetScanMode",
                       ctx);
    }
    if (a.size() == 1 && a[0] == "get")
        return Request(s, "kbt_GetScanMode", kbt_GetScanMode(s.hdl(), ctx), "GetScanMode", ctx);
    return Usage(s, usage);
}

// The scan mode's values belong to the service: the library passes them on
// unchanged and defines none, so kbtctl cannot tell which value means
// discoverable or pairable. These commands say so and name the way that
// works.
int CmdScanAlias(Session &s, const char *name, const Args &a) {
    // The argument is still checked, so that a mistyped word gets the usage line rather than the
    // explanation. Neither path sends a request.
    if (a.size() != 1 || (a[0] != "on" && a[0] != "off"))
        return Usage(s, std::string(name) + " on|off");
    s.out().Error(std::string(name) +
                      ": the scan mode values are the service's own and none is defined as " +
                      name + "; set the value your service documents with: scan set MODE",
                  kFailUsage, kExitUsage);
    return kExitUsage;
}
int CmdDiscoverable(Session &s, const Args &a) { return CmdScanAlias(s, "discoverable", a); }
int CmdPairable(Session &s, const Args &a) { return CmdScanAlias(s, "pairable", a); }

int CmdPair(Session &s, const Args &a) {
    int32_t flag = 0;
    // The flag is parsed only when it is given, so it keeps 0 for "pair DEVICE". A flag that is no
    // number ends in the usage message and nothing is sent.
    if (a.empty() || a.size() > 2 || (a.size() == 2 && !ParseI32(a[1], &flag)))
        return Usage(s, "pair DEVICE [FLAG]");
    if (!IsRemoteAddr(a[0])) return BadRemote(s, "DEVICE", a[0]);
    const uint32_t ctx = s.NextCtx();
    return Request(s, "kbt_ActivePair", kbt_ActivePair(s.hdl(), a[0].c_str(), flag, ctx),
                   "PairActive", ctx);
}

int CmdConfirm(Session &s, const Args &a) {
    // Leaving ANSWER out accepts the pairing. To refuse, the user has to give another number,
    // which is passed on unchanged.
    int32_t answer = 1;
    if (a.empty() || a.size() > 2 || (a.size() == 2 && !ParseI32(a[1], &answer)))
        return Usage(s, "confirm ADDR [ANSWER]   (ANSWER 1 accepts, the default)");
    if (!IsRemoteAddr(a[0])) return BadRemote(s, "ADDR", a[0]);
    const uint32_t ctx = s.NextCtx();
    return Request(s, "kbt_PairConfirm", kbt_PairConfirm(s.hdl(), a[0].c_str(), answer, ctx),
                   "PairConfirm", ctx);
}

int CmdRecords(Session &s, const Args &a) {
    if (!a.empty()) return Usage(s, "records");
    const uint32_t ctx = s.NextCtx();
    return Request(s, "kbt_GetPairRecord", kbt_GetPairRecord(s.hdl(), ctx), "GetPairRecord", ctx);
}

// Shared by delrecord, which is given the index, and remove, which may have to look it up. The
// index is not compared with the list here.
int DeleteRecord(Session &s, int32_t index) {
    const uint32_t ctx = s.NextCtx();
    return Request(s, "kbt_DelPairRecord", kbt_DelPairRecord(s.hdl(), index, ctx), "DelPairRecord",
                   ctx);
}

int CmdDelRecord(Session &s, const Args &a) {
    int32_t index = 0;
    if (a.size() != 1 || !ParseI32(a[0], &index)) return Usage(s, "delrecord INDEX");
    return DeleteRecord(s, index);
}

// remove ADDR|INDEX: the record of an address is found in the list first.
int CmdRemove(Session &s, const Args &a) {
    if (a.size() != 1) return Usage(s, "remove ADDR|INDEX");
    int32_t index = 0;
    // A number is tried first. An address cannot be mistaken for one, because parsing
    // "00:1A:7D:DA:71:13" stops at the first colon and fails, so the text goes on to the address
    // check.
    if (ParseI32(a[0], &index)) return DeleteRecord(s, index);
    if (!IsRemoteAddr(a[0])) return BadRemote(s, "ADDR", a[0]);
    // The list is requested anew because an index is only a position in it, and an earlier
    // deletion may have moved the records. This also prints the records before the deletion. A
    // failure ends the command, so an old list is never searched.
    if (const int rc = CmdRecords(s, {})) return rc;
    const std::vector<std::string> &records = s.last_records();
    for (size_t i = 0; i < records.size(); ++i) {
        // Case is ignored since both spellings of the hexadecimal digits are accepted. The
        // position in the list is the index to delete, counted from 0: a match in the third record
        // deletes index 2.
        if (strcasecmp(records[i].c_str(), a[0].c_str()) == 0)
            return DeleteRecord(s, static_cast<int32_t>(i));
    }
    s.out().Error("no pairing record for " + a[0], kFailAnswer, BT_ERR_FAIL);
    return BT_ERR_FAIL;
}

int CmdSpp(Session &s, const Args &a) {
    static const char *usage = "spp connect ADDR | spp start | spp stop | spp send DATA|@FILE|-";
    if (a.empty()) return Usage(s, usage);
    const uint32_t ctx = s.NextCtx();
    if (a[0] == "connect" && a.size() == 2) {
        if (!IsRemoteAddr(a[1])) return BadRemote(s, "ADDR", a[1]);
        // The connect answer does not reach the application; the state
        // report that follows does, and its Value carries the outcome.
        const int ret = kbt_SppConnect(s.hdl(), a[1].c_str(), ctx);
        if (Returned(s, "kbt_SppConnect", ret, ctx) != BT_OK) return ret;
        Expect e;
        e.slot = "SppState";
        // A state report is not tied to a request, so the wait must not compare context numbers.
        e.match_ctx = false;
        return s.Await(e);
    }
    if (a[0] == "start" && a.size() == 1)
        return Request(s, "kbt_SppStart", kbt_SppStart(s.hdl(), ctx), "SppStart", ctx);
    if (a[0] == "stop" && a.size() == 1)
        return Request(s, "kbt_SppStop", kbt_SppStop(s.hdl(), ctx), "SppStop", ctx);
    if (a[0] == "send" && a.size() == 2) {
        std::string data;
        if (const int rc = ReadData(s, a[1], &data)) return rc;
        // Without this test the loop below would not run even once, and the command would report
        // success with nothing sent.
        if (data.empty()) return Usage(s, "nothing to send");
        // Larger data goes out in blocks, each after the previous block's
        // answer.
        for (size_t off = 0; off < data.size(); off += kSppBlock) {
            // The last block takes what is left: 7000 bytes go out as 3072, 3072 and 856.
            const size_t n = std::min(kSppBlock, data.size() - off);
            // The first block uses the number already drawn for this command and later ones draw
            // their own, so that a late answer to one block cannot be taken for the answer to the
            // next.
            const uint32_t block_ctx = off == 0 ? ctx : s.NextCtx();
            const int rc = Request(
                s, "kbt_SppSend",
                kbt_SppSend(s.hdl(), data.data() + off, static_cast<uint32_t>(n), block_ctx),
                "SppSend", block_ctx);
            // The first failing block ends the command. The blocks before it have been sent and
            // answered and are not taken back.
            if (rc != 0) return rc;
        }
        return 0;
    }
    return Usage(s, usage);
}

// What a push's interruption leaves behind, and the way to stop it.
const char kPushGoesOn[] = "; the push goes on in the service (kbtctl only stopped waiting): "
                           "\"ftp close\" ends the session and stops it";

// A push: its answer, then with --wait the final transfer state.
int Push(Session &s, const char *fn, int ret, uint32_t ctx, bool wait) {
    // Taken before the wait for the answer, so that a final state arriving together with the
    // answer is still new to AwaitFtpFinal.
    const unsigned finals = s.ftp_finals();
    if (Returned(s, fn, ret, ctx) != BT_OK) return ret;
    Expect e;
    e.slot = "FtpPush";
    e.ctx = ctx;
    // Transfer state reports come in while the push is under way. Naming them here lets the wait
    // for the answer go on as long as there is progress.
    e.extend_on = "FtpState";
    e.interrupt_note = kPushGoesOn;
    const int rc = s.Await(e);
    if (rc == kExitTimeout || rc == kExitInterrupted) return rc;
    // Without --wait the command ends at the service's answer, while the transfer may still be
    // running. A refused push ends here even with --wait, since no final state would follow it.
    if (rc != BT_OK || !wait) return ExitCodeOf(rc);
    return s.AwaitFtpFinal(finals, kPushGoesOn);
}

int CmdFtp(Session &s, const Args &a_in) {
    static const char *usage = "ftp open NAME | ftp close | ftp putdata REMOTE DATA|@FILE|- "
                               "[--wait] | ftp putfile REMOTE LOCAL [--wait]";
    Args a = a_in;
    bool wait = false;
    // Only the last word counts, and only for the two push commands. "ftp open --wait" therefore
    // opens a session named "--wait", and a push of the literal text needs something behind it:
    // "ftp putdata R --wait --wait".
    if (!a.empty() && a.back() == "--wait" && (a[0] == "putdata" || a[0] == "putfile")) {
        wait = true;
        a.pop_back();
    }
    if (a.empty()) return Usage(s, usage);
    const uint32_t ctx = s.NextCtx();
    if (a[0] == "open" && a.size() == 2) {
        if (!TextFits(s, "NAME", a[1])) return kExitUsage;
        return Request(s, "kbt_FtpOpen", kbt_FtpOpen(s.hdl(), a[1].c_str(), ctx), "FtpOpen", ctx);
    }
    if (a[0] == "close" && a.size() == 1)
        return Request(s, "kbt_FtpClose", kbt_FtpClose(s.hdl(), ctx), "FtpClose", ctx);
    if ((a[0] == "putdata" || a[0] == "putfile") && a.size() == 3) {
        const std::string &remote = a[1];
        // The remote name is split after its last slash: "a/b/x.txt" gives the folder "a/b/" with
        // its slash and the file "x.txt". A name ending in a slash has no file part and is refused
        // below.
        const size_t slash = remote.rfind('/');
        const std::string file = slash == std::string::npos ? remote : remote.substr(slash + 1);
        const std::string dir = slash == std::string::npos ? "" : remote.substr(0, slash + 1);
        // A part must be shorter than its field in the message, which leaves room for the
        // terminating zero. The folder's closing slash counts towards its length.
        if (file.empty() || file.size() >= kbt::msg::kPathField ||
            dir.size() >= kbt::msg::kPathField) {
            s.out().Error("REMOTE " + QuoteText(remote) +
                              " needs a file name, and its folder and "
                              "file name at most " +
                              std::to_string(kbt::msg::kPathField - 1) + " bytes each",
                          kFailUsage, kExitUsage);
            return kExitUsage;
        }
        // These checks come before the data is read, so that standard input is not consumed for a
        // push that cannot be staged.
        if (NoShareDirectory(remote)) return LocalFailure(s, kNoShareDir);
    }
    if (a[0] == "putdata" && a.size() == 3) {
        std::string data;
        if (const int rc = ReadData(s, a[2], &data)) return rc;
        // ReadData limits only files and standard input, so text given directly is measured here.
        // The upper bound also makes the conversion to 32 bits below exact.
        if (data.empty() || data.size() > kPushMax) {
            s.out().Error("a push of data takes 1 to " + std::to_string(kPushMax) + " bytes, not " +
                              std::to_string(data.size()),
                          kFailUsage, kExitUsage);
            return kExitUsage;
        }
        return Push(s, "kbt_FtpPutData",
                    kbt_FtpPutData(s.hdl(), a[1].c_str(), data.data(),
                                   static_cast<uint32_t>(data.size()), ctx),
                    ctx, wait);
    }
    if (a[0] == "putfile" && a.size() == 3) {
        // The library links the file into the share directory: it gets an
        // absolute path, and a file that is there and readable.
        const std::string local = Absolute(a[2]);
        struct stat st;
        // access runs only if stat succeeded, so errno belongs to whichever of the two failed.
        if (stat(local.c_str(), &st) != 0 || access(local.c_str(), R_OK) != 0)
            return LocalFailure(s, "cannot read " + a[2] + ": " + std::strerror(errno));
        // A directory can pass the test for reading, so the file type is checked separately.
        if (!S_ISREG(st.st_mode)) return LocalFailure(s, a[2] + " is not a regular file");
        return Push(s, "kbt_FtpPutFile", kbt_FtpPutFile(s.hdl(), a[1].c_str(), local.c_str(), ctx),
                    ctx, wait);
    }
    return Usage(s, usage);
}

// A cached state word. It means something only once the service has
// reported it to this handle: until then kbtctl waits for the first report,
// at most the time-out, and says that it does not know.
int StateQuery(Session &s, const Args &a, const char *name, const char *slot,
               int (*query)(BtLibHdl *)) {
    if (!a.empty()) return Usage(s, name);
    s.Turn(0);
    // Asking the library before a report has come would give a number that looks like a state but
    // is none. The query is made only once the slot has been seen.
    if (!s.AwaitFirst(slot)) {
        // An interruption and a time-out both end the wait without a report. They are told apart
        // here because only the time-out means that the state is unknown.
        if (s.interrupted()) {
            s.out().Error(std::string("interrupted while waiting for ") + slot, kFailInterrupted,
                          kExitInterrupted);
            return kExitInterrupted;
        }
        char secs[32];
        // The time-out is kept in milliseconds and shown in seconds with one decimal, so 1500
        // prints as "1.5".
        std::snprintf(secs, sizeof secs, "%.1f", s.settings().timeout_ms / 1000.0);
        const std::string why =
            std::string("unknown: the service sent no ") + slot + " report within " + secs + " s";
        // Scripts reading JSON get an error line, while the readable form prints the unknown state
        // as the command's normal output. The exit code is the same for both.
        if (s.out().json())
            s.out().Error(std::string(name) + " " + why, kFailUnknown, BT_ERR_NO_INFO);
        else
            s.out().Emit(Line(name).Readable(std::string(name) + ": " + why));
        return BT_ERR_NO_INFO;
    }
    const int value = query(s.hdl());
    s.out().Emit(
        Line(name).Int("value", value).Readable(std::string(name) + ": " + std::to_string(value)));
    return 0;
}

int CmdState(Session &s, const Args &a) {
    // The slot name and the query function must belong together: the first decides whether a
    // report has come, the second reads the value. The same holds for the two commands below.
    return StateQuery(s, a, "state", "BtState", kbt_GetState);
}
int CmdSppState(Session &s, const Args &a) {
    return StateQuery(s, a, "sppstate", "SppState", kbt_GetSppState);
}
int CmdFtpState(Session &s, const Args &a) {
    return StateQuery(s, a, "ftpstate", "FtpState", kbt_GetFtpState);
}

int CmdVersions(Session &s, const Args &a) {
    if (!a.empty()) return Usage(s, "versions");
    s.Turn(0);
    // The buffers are one byte wider than the message field, so a version string that fills its
    // field still has its terminating zero.
    char v1[kbt::msg::kVerField + 1] = {0};
    char v2[kbt::msg::kVerField + 1] = {0};
    const int ret = kbt_GetBtVerInfo(s.hdl(), v1, sizeof v1, v2, sizeof v2);
    // Only a failure goes through Returned; a success prints no separate "call" line in JSON. The
    // call has no context number because it asks nothing of the service.
    if (ret != BT_OK) return Returned(s, "kbt_GetBtVerInfo", ret);
    s.out().Emit(Line("versions").Str("ver1", v1).Str("ver2", v2));
    return 0;
}

// show: everything known in one view. The name and scan mode are asked
// for; the states are what the service last reported ("?" before any).
int CmdShow(Session &s, const Args &a) {
    if (!a.empty()) return Usage(s, "show");
    s.Turn(0);
    const auto known = [&](const char *slot, int (*query)(BtLibHdl *)) -> std::string {
        // Does not wait for a report, unlike StateQuery. A slot without one shows as "?", so that
        // the view appears even when the service is silent about some state.
        return s.Seen(slot) ? std::to_string(query(s.hdl())) : "?";
    };
    // The answers print their own lines; their values are kept too.
    const int name_rc = CmdName(s, {"get"});
    // Both are complete commands that wait for their answer, and the second runs even if the first
    // failed. Only after them may last_name and last_scan_mode be read, and only when the exit
    // code was 0; otherwise the values could be those of an earlier request.
    const int scan_rc = CmdScan(s, {"get"});
    int up = 0;
    uint32_t reconnects = 0;
    kbt_GetLinkState(s.hdl(), &up, &reconnects);
    char v1[kbt::msg::kVerField + 1] = {0};
    char v2[kbt::msg::kVerField + 1] = {0};
    const bool have_versions = kbt_GetBtVerInfo(s.hdl(), v1, sizeof v1, v2, sizeof v2) == BT_OK;
    // The states are read after the two requests, so a report that arrived during the waits is
    // already included.
    const std::string radio = known("BtState", kbt_GetState);
    const std::string spp = known("SppState", kbt_GetSppState);
    const std::string ftp = known("FtpState", kbt_GetFtpState);
    Line line("show");
    line.Str("radio", radio)
        .Str("name", name_rc == 0 ? s.last_name() : "?")
        .Str("scan_mode", scan_rc == 0 ? std::to_string(s.last_scan_mode()) : "?")
        .Str("ver1", have_versions ? v1 : "?")
        .Str("ver2", have_versions ? v2 : "?")
        .Str("link", up != 0 ? "up" : "down")
        .Int("reconnects", reconnects)
        .Str("spp", spp)
        .Str("ftp", ftp);
    // Only 0 and 1 have a word here. Other numbers are shown as they are, and so is "?". The JSON
    // field keeps the plain value.
    const std::string radio_word = radio == "1" ? "on (1)" : radio == "0" ? "off (0)" : radio;
    line.Readable("radio:      " + radio_word +
                  "\nname:       " + (name_rc == 0 ? QuoteText(s.last_name()) : "?") +
                  "\nscan mode:  " + (scan_rc == 0 ? std::to_string(s.last_scan_mode()) : "?") +
                  "\nversions:   " + (have_versions ? QuoteText(v1) + " " + QuoteText(v2) : "?") +
                  "\nlink:       " + (up != 0 ? "up" : "down") + " (reconnects " +
                  std::to_string(reconnects) + ")\nspp state:  " + spp + "\nftp state:  " + ftp);
    s.out().Emit(line);
    // Missing versions or states do not count as failure. If both requests failed, the exit code
    // is that of the name request.
    return name_rc != 0 ? name_rc : scan_rc;
}

int CmdLocalPath(Session &s, const Args &a) {
    if (a.size() != 1) return Usage(s, "localpath REMOTE");
    char buf[256];
    if (kbt_FtpGetLocalPathName(a[0].c_str(), buf, sizeof buf) == nullptr)
        return Usage(s, "no local path for " + QuoteText(a[0]) +
                            " (no file name, or the path does not fit)");
    // A path without a slash is the bare file name, which the library gives when no share
    // directory is configured. It is refused here for the same reason as in a push.
    if (std::strchr(buf, '/') == nullptr) return LocalFailure(s, kNoShareDir);
    s.out().Emit(Line("localpath").Str("path", buf).Readable(std::string("localpath: ") + buf));
    return 0;
}

int CmdVersion(Session &s, const Args &a) {
    if (!a.empty()) return Usage(s, "version");
    s.out().Emit(Line("version")
                     .Str("library", kbt_GetVerInfo())
                     .Readable(std::string("version: ") + kbt_GetVerInfo()));
    return 0;
}

int CmdWait(Session &s, const Args &a) {
    long long secs = -1;
    // The limit is one day. In milliseconds that is 86,400,000, which fits an int. A given 0 is
    // kept as 0 and differs from the -1 that stands for no limit.
    if (a.size() > 1 || (a.size() == 1 && !ParseInt(a[0], 0, 86400, &secs)))
        return Usage(s, "wait [SECONDS]   (no SECONDS: until Ctrl-C)");
    return s.RunFor(secs < 0 ? -1 : static_cast<int>(secs * 1000));
}

int CmdHelp(Session &s, const Args &a) {
    if (a.size() > 1) return Usage(s, "help [COMMAND]");
    // Checked here so that an unknown topic is reported as an error with its exit code. HelpText
    // would only return a sentence about it.
    if (a.size() == 1 && FindCommand(a[0]) == nullptr) {
        s.out().Error("no command \"" + a[0] + "\" (try help)", kFailUsage, kExitUsage);
        return kExitUsage;
    }
    s.out().Write(HelpText(a.empty() ? "" : a[0]));
    return 0;
}

// The order of the rows is the order in the help table and in CommandNames. The second text lists
// the subcommands separated by spaces, which HelpText turns into bars when the usage is too long
// for its column. The true or false before the function is false for the rows that work without
// the service: the two refused scan words, localpath, version, help and decode.
const Command kCommands[] = {
    {"power", "on off", "power on|off [POWER [RESET]]", "switch the radio on or off",
     "Switches the radio on with the power line POWER and the reset line RESET\n"
     "(defaults: POWER 7, RESET 255 = no reset line), as \"open POWER RESET\";\n"
     "\"power off\" is \"close\". Waits for OpenBtCb or CloseBtCb.",
     true, CmdPower},
    {"open", "", "open POWER RESET [ADDR]", "switch the radio on (ports, address)",
     "POWER: the power line, 0 to 254. RESET: the reset line, 0 to 254, or 255\n"
     "for none. ADDR: the device address in hexadecimal, at most 24 bits\n"
     "(345678, 0x345678, 34:56:78), or 0A:5C:21:34:56:78 as the library writes\n"
     "it into /tmp/KRBT_BD_ADDR.INI. Waits for OpenBtCb.",
     true, CmdOpen},
    {"close", "", "close", "switch the radio off", "Switches the radio off; waits for CloseBtCb.",
     true, CmdClose},
    {"show", "", "show", "radio, name, scan mode, versions, link, states",
     "Asks for the name and the scan mode and shows them with the radio state,\n"
     "the version strings, the link to the service and the SPP and transfer\n"
     "states the service last reported (\"?\": no report yet).",
     true, CmdShow},
    {"name", "set get", "name set NAME | name get", "set or ask for the device name",
     "NAME: 1 to 127 bytes. Waits for SetDevNameCb or GetDevNameCb.", true, CmdName},
    {"scan", "set get", "scan set MODE | scan get", "set or ask for the scan mode",
     "MODE: a number, passed to the service unchanged (its values are the\n"
     "service's own). Waits for SetScanModeCb or GetScanModeCb.",
     true, CmdScan},
    {"discoverable", "on off", "discoverable on|off", "(no scan mode value defined)",
     "Refused with a message: no scan mode value is defined as discoverable\n"
     "(the values are the service's own). Use \"scan set MODE\".",
     false, CmdDiscoverable},
    {"pairable", "on off", "pairable on|off", "(no scan mode value defined)",
     "Refused with a message: no scan mode value is defined as pairable (the\n"
     "values are the service's own). Use \"scan set MODE\".",
     false, CmdPairable},
    {"pair", "", "pair DEVICE [FLAG]", "pair with a remote device",
     "DEVICE: the remote address, six hexadecimal pairs (00:1A:7D:DA:71:13).\n"
     "FLAG: a number passed on (default 0). Waits for PairActiveCb.",
     true, CmdPair},
    {"confirm", "", "confirm ADDR [ANSWER]", "answer a pairing confirmation",
     "ADDR: the remote address (00:1A:7D:DA:71:13). ANSWER: 1 accepts (the\n"
     "default). Waits for PairConfirmCb.",
     true, CmdConfirm},
    {"records", "", "records", "list the pairing records", "Waits for GetPairRecordCb.", true,
     CmdRecords},
    {"remove", "", "remove ADDR|INDEX", "delete a pairing record",
     "Deletes the record of the address ADDR (found in the list first) or at\n"
     "INDEX. Waits for DelPairRecordCb.",
     true, CmdRemove},
    {"delrecord", "", "delrecord INDEX", "delete a pairing record by index",
     "Waits for DelPairRecordCb.", true, CmdDelRecord},
    {"spp", "connect start stop send",
     "spp connect ADDR | spp start | spp stop | spp send DATA|@FILE|-", "the SPP channel",
     "connect ADDR (00:1A:7D:DA:71:13) waits for SppStateCb; start and stop wait\n"
     "for their answers. send DATA: the text, @FILE a file's bytes (@@ for a\n"
     "leading @), or - standard input (one-shot form only); sent in blocks of\n"
     "3072 bytes, each after the previous block's SppSendCb.",
     true, CmdSpp},
    {"ftp", "open close putdata putfile",
     "ftp open NAME | ftp close | ftp putdata REMOTE DATA|@FILE|- [--wait] | ftp putfile "
     "REMOTE LOCAL [--wait]",
     "file transfer",
     "ftp open NAME (1 to 127 bytes) | ftp close\n"
     "ftp putdata REMOTE DATA|@FILE|- [--wait]   (1 to 26214400 bytes)\n"
     "ftp putfile REMOTE LOCAL [--wait]\n"
     "A push waits for FtpPushCb and shows the progress; --wait also waits for\n"
     "the final transfer state. Ctrl-C stops the waiting only: the push goes on\n"
     "in the service until \"ftp close\".",
     true, CmdFtp},
    {"state", "", "state", "the radio state last reported",
     "Waits for the service's first report (at most the time-out), else says it\n"
     "does not know (exit 8).",
     true, CmdState},
    {"sppstate", "", "sppstate", "the SPP state last reported", "Waits like state.", true,
     CmdSppState},
    {"ftpstate", "", "ftpstate", "the transfer state last reported", "Waits like state.", true,
     CmdFtpState},
    {"versions", "", "versions", "the radio's two version strings",
     "The strings of the last open report.", true, CmdVersions},
    {"localpath", "", "localpath REMOTE", "the share-directory path of a name",
     "Where a push of REMOTE is staged in the share directory.", false, CmdLocalPath},
    {"version", "", "version", "the library's version", "", false, CmdVersion},
    {"wait", "", "wait [SECONDS]", "print events for a while", "Without SECONDS until Ctrl-C.",
     true, CmdWait},
    {"help", "", "help [COMMAND]", "this table, or one command's details", "", false, CmdHelp},
    {"decode", "", "decode FILE [--json]", "print a capture file's entries decoded",
     "FILE: a capture file (--capture, KBT_CAPTURE; docs/capture.md). Prints every\n"
     "entry: time, direction, handle, link generation and sequence number, and\n"
     "the message with its fields (or the local event). Needs no service.",
     false, CmdDecode},
};

} // namespace

// Names are compared exactly, including case. The result points into the static table, so it stays
// valid and must not be freed.
const Command *FindCommand(const std::string &name) {
    for (const auto &c : kCommands)
        if (name == c.name) return &c;
    return nullptr;
}

// The width of the table's first column; the summaries take the rest of 80.
constexpr size_t kUsageColumn = 32;

std::vector<std::string> CommandNames() {
    std::vector<std::string> out;
    for (const auto &c : kCommands)
        out.push_back(c.name);
    // These two words have no row in the table, so FindCommand does not know them and "help quit"
    // is refused.
    out.push_back("quit");
    out.push_back("exit");
    return out;
}

std::string HelpText(const std::string &topic) {
    std::ostringstream out;
    if (!topic.empty()) {
        const Command *c = FindCommand(topic);
        if (c == nullptr) return "no command \"" + topic + "\"\n";
        // One form per line.
        std::string usage = c->usage;
        // Only a bar with spaces on both sides separates two forms; those in "on|off" or
        // "DATA|@FILE|-" stay. The seven spaces line the next form up under the text behind
        // "usage: ". The replacement contains no such bar, so the loop ends.
        for (size_t bar; (bar = usage.find(" | ")) != std::string::npos;)
            usage.replace(bar, 3, "\n       ");
        out << "usage: " << usage << "\n";
        if (c->help[0] != '\0') out << c->help << "\n";
        return out.str();
    }
    // Two columns within 80: the usage, or for a long one the command with
    // its subcommands, and the summary.
    out << "Commands (help COMMAND for details; quit or Ctrl-D ends):\n";
    for (const auto &c : kCommands) {
        std::string usage = c.usage;
        // The limit leaves at least two spaces before the summary. "power on|off [POWER [RESET]]"
        // has 29 characters and stays, while the long spp usage is replaced by "spp
        // connect|start|stop|send".
        if (usage.size() > kUsageColumn - 2) {
            usage = std::string(c.name) + " " + c.subcommands;
            // The replacement starts behind the command's name and the space after it, so that
            // this space survives and only those between the subcommands become bars.
            std::replace(usage.begin() + static_cast<long>(std::strlen(c.name)) + 1, usage.end(),
                         ' ', '|');
        }
        // Pads a short usage with spaces and would cut one longer than the column, so the
        // summaries begin at the same place: 2 + 32 characters in, with 46 left for the text.
        usage.resize(kUsageColumn, ' ');
        out << "  " << usage << c.summary << "\n";
    }
    return out.str();
}

} // namespace kbtctl
