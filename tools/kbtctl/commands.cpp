#include "commands.h"

#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>

#include "decode.h"

namespace kbtctl {
namespace {

// SPP data goes out in blocks of at most this many bytes.
constexpr size_t kSppBlock = 3072;

int Usage(Session &s, const std::string &usage) {
    s.out().Error("usage: " + usage, kFailUsage, kExitUsage);
    return kExitUsage;
}

int LocalFailure(Session &s, const std::string &text) {
    s.out().Error(text, kFailLocal, kExitLocal);
    return kExitLocal;
}

bool ParseInt(const std::string &text, long long lo, long long hi, long long *out) {
    if (text.empty()) return false;
    errno = 0;
    char *end = nullptr;
    const long long v = std::strtoll(text.c_str(), &end, 0);
    if (*end != '\0' || errno != 0 || v < lo || v > hi) return false;
    *out = v;
    return true;
}

bool ParseI32(const std::string &text, int32_t *out) {
    long long v = 0;
    if (!ParseInt(text, INT32_MIN, INT32_MAX, &v)) return false;
    *out = static_cast<int32_t>(v);
    return true;
}

// The prefix that the library writes before the low 24 bits of an address.
const char kAddrPrefix[] = "0A:5C:21";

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
    static const char kForms[] = "an address is hexadecimal: 345678, 0x345678 or 0A:5C:21:34:56:78";
    std::string hex;
    for (char c : text)
        if (c != ':') hex += c;
    if (hex.rfind("0x", 0) == 0 || hex.rfind("0X", 0) == 0) hex = hex.substr(2);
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
    std::snprintf(line, sizeof line, "%s:%02X:%02X:%02X", kAddrPrefix,
                  static_cast<unsigned>((addr >> 16) & 0xffu),
                  static_cast<unsigned>((addr >> 8) & 0xffu), static_cast<unsigned>(addr & 0xffu));
    return line;
}

// A local path as the library should get it: absolute, so that a link made
// from it in the share directory leads back to the file.
std::string Absolute(const std::string &path) {
    if (!path.empty() && path[0] == '/') return path;
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof cwd) == nullptr) return path;
    std::string rel = path;
    while (rel.rfind("./", 0) == 0)
        rel.erase(0, 2);
    std::string dir = cwd;
    if (dir.empty() || dir.back() != '/') dir += '/';
    return dir + rel;
}

// Whether "TL.INI" names a share directory. The local path of a remote name
// is the share directory and the file name; without a share directory it is
// the bare file name, and a push would stage into the working directory.
// A remote name without a file name is left for the library to refuse.
bool NoShareDirectory(const std::string &remote) {
    char buf[PATH_MAX];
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
        sigprocmask(SIG_UNBLOCK, &stop, &before);
        data->assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
        sigprocmask(SIG_SETMASK, &before, nullptr);
        return 0;
    }
    if (arg.rfind("@@", 0) == 0) {
        *data = arg.substr(1);
        return 0;
    }
    if (arg.rfind('@', 0) == 0) {
        std::ifstream in(arg.substr(1), std::ios::binary);
        if (!in) {
            return LocalFailure(s, "cannot read " + arg.substr(1) + ": " + std::strerror(errno));
        }
        data->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        if (in.bad())
            return LocalFailure(s, "cannot read " + arg.substr(1) + ": " + std::strerror(errno));
        return 0;
    }
    *data = arg;
    return 0;
}

// Reports what a kbt_ function returned; a failure is also the exit code.
int Returned(Session &s, const char *fn, int ret) {
    if (s.out().json()) s.out().Emit(Line("call").Str("fn", fn).Result("ret", ret));
    if (ret != BT_OK)
        s.out().Error(std::string(fn) + " returned " + std::to_string(ret) + " (" + BtRetName(ret) +
                          ")",
                      kFailCall, ExitCodeOf(ret));
    return ExitCodeOf(ret);
}

// A request: its immediate result, then the answering callback.
int Request(Session &s, const char *fn, int ret, const char *slot, uint32_t ctx,
            const char *extend_on = "") {
    if (Returned(s, fn, ret) != BT_OK) return ret;
    Expect e;
    e.slot = slot;
    e.ctx = ctx;
    e.extend_on = extend_on;
    const int rc = s.Await(e);
    return rc == kExitTimeout || rc == kExitInterrupted ? rc : ExitCodeOf(rc);
}

int CmdOpen(Session &s, const Args &a) {
    static const char *usage = "open POWER RESET [ADDR]   (RESET 255: no reset line)";
    int32_t power = 0, reset = 0;
    uint32_t addr = 0;
    if (a.size() < 2 || a.size() > 3 || !ParseI32(a[0], &power) || !ParseI32(a[1], &reset))
        return Usage(s, usage);
    std::string why;
    if (a.size() == 3 && !ParseAddr(a[2], &addr, &why)) return Usage(s, why);
    if (addr != 0) {
        const std::string line = AddrLine(addr);
        s.out().Emit(Line("address")
                         .Str("written", line)
                         .Str("file", "/tmp/KRBT_BD_ADDR.INI")
                         .Readable("address " + line + " -> /tmp/KRBT_BD_ADDR.INI"));
    }
    const uint32_t ctx = s.NextCtx();
    return Request(s, "kbt_Open", kbt_Open(s.hdl(), power, reset, 0, 0, addr, ctx), "OpenBt", ctx);
}

int CmdClose(Session &s, const Args &a) {
    if (!a.empty()) return Usage(s, "close");
    const uint32_t ctx = s.NextCtx();
    return Request(s, "kbt_Close", kbt_Close(s.hdl(), ctx), "CloseBt", ctx);
}

int CmdName(Session &s, const Args &a) {
    static const char *usage = "name set NAME | name get";
    const uint32_t ctx = s.NextCtx();
    if (a.size() == 2 && a[0] == "set")
        return Request(s, "kbt_SetDevName", kbt_SetDevName(s.hdl(), a[1].c_str(), ctx),
                       "SetDevName", ctx);
    if (a.size() == 1 && a[0] == "get")
        return Request(s, "kbt_GetDevName", kbt_GetDevName(s.hdl(), ctx), "GetDevName", ctx);
    return Usage(s, usage);
}

int CmdScan(Session &s, const Args &a) {
    static const char *usage = "scan set MODE | scan get";
    const uint32_t ctx = s.NextCtx();
    int32_t mode = 0;
    if (a.size() == 2 && a[0] == "set" && ParseI32(a[1], &mode))
        return Request(s, "kbt_SetScanMode", kbt_SetScanMode(s.hdl(), mode, ctx), "SetScanMode",
                       ctx);
    if (a.size() == 1 && a[0] == "get")
        return Request(s, "kbt_GetScanMode", kbt_GetScanMode(s.hdl(), ctx), "GetScanMode", ctx);
    return Usage(s, usage);
}

int CmdPair(Session &s, const Args &a) {
    int32_t flag = 0;
    if (a.empty() || a.size() > 2 || (a.size() == 2 && !ParseI32(a[1], &flag)))
        return Usage(s, "pair DEVICE [FLAG]");
    const uint32_t ctx = s.NextCtx();
    return Request(s, "kbt_ActivePair", kbt_ActivePair(s.hdl(), a[0].c_str(), flag, ctx),
                   "PairActive", ctx);
}

int CmdConfirm(Session &s, const Args &a) {
    int32_t answer = 1;
    if (a.empty() || a.size() > 2 || (a.size() == 2 && !ParseI32(a[1], &answer)))
        return Usage(s, "confirm ADDR [ANSWER]   (ANSWER 1 accepts, the default)");
    const uint32_t ctx = s.NextCtx();
    return Request(s, "kbt_PairConfirm", kbt_PairConfirm(s.hdl(), a[0].c_str(), answer, ctx),
                   "PairConfirm", ctx);
}

int CmdRecords(Session &s, const Args &a) {
    if (!a.empty()) return Usage(s, "records");
    const uint32_t ctx = s.NextCtx();
    return Request(s, "kbt_GetPairRecord", kbt_GetPairRecord(s.hdl(), ctx), "GetPairRecord", ctx);
}

int CmdDelRecord(Session &s, const Args &a) {
    int32_t index = 0;
    if (a.size() != 1 || !ParseI32(a[0], &index)) return Usage(s, "delrecord INDEX");
    const uint32_t ctx = s.NextCtx();
    return Request(s, "kbt_DelPairRecord", kbt_DelPairRecord(s.hdl(), index, ctx), "DelPairRecord",
                   ctx);
}

int CmdSpp(Session &s, const Args &a) {
    static const char *usage = "spp connect ADDR | spp start | spp stop | spp send DATA|@FILE|-";
    if (a.empty()) return Usage(s, usage);
    const uint32_t ctx = s.NextCtx();
    if (a[0] == "connect" && a.size() == 2) {
        // The connect answer does not reach the application; the state
        // report that follows does, and its Value carries the outcome.
        const int ret = kbt_SppConnect(s.hdl(), a[1].c_str(), ctx);
        if (Returned(s, "kbt_SppConnect", ret) != BT_OK) return ret;
        Expect e;
        e.slot = "SppState";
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
        if (data.empty()) return Usage(s, "nothing to send");
        // Larger data goes out block by block, each after the previous
        // block's answer.
        for (size_t off = 0; off < data.size(); off += kSppBlock) {
            const size_t n = std::min(kSppBlock, data.size() - off);
            const uint32_t block_ctx = off == 0 ? ctx : s.NextCtx();
            const int rc = Request(
                s, "kbt_SppSend",
                kbt_SppSend(s.hdl(), data.data() + off, static_cast<uint32_t>(n), block_ctx),
                "SppSend", block_ctx);
            if (rc != 0) return rc;
        }
        return 0;
    }
    return Usage(s, usage);
}

int CmdFtp(Session &s, const Args &a) {
    static const char *usage =
        "ftp open NAME | ftp close | ftp putdata REMOTE DATA|@FILE|- | ftp putfile REMOTE LOCAL";
    if (a.empty()) return Usage(s, usage);
    const uint32_t ctx = s.NextCtx();
    if (a[0] == "open" && a.size() == 2)
        return Request(s, "kbt_FtpOpen", kbt_FtpOpen(s.hdl(), a[1].c_str(), ctx), "FtpOpen", ctx);
    if (a[0] == "close" && a.size() == 1)
        return Request(s, "kbt_FtpClose", kbt_FtpClose(s.hdl(), ctx), "FtpClose", ctx);
    if ((a[0] == "putdata" || a[0] == "putfile") && a.size() == 3 && NoShareDirectory(a[1]))
        return LocalFailure(s, kNoShareDir);
    if (a[0] == "putdata" && a.size() == 3) {
        std::string data;
        if (const int rc = ReadData(s, a[2], &data)) return rc;
        return Request(s, "kbt_FtpPutData",
                       kbt_FtpPutData(s.hdl(), a[1].c_str(), data.data(),
                                      static_cast<uint32_t>(data.size()), ctx),
                       "FtpPush", ctx, "FtpState");
    }
    if (a[0] == "putfile" && a.size() == 3) {
        // The library links the file into the share directory: it gets an
        // absolute path, and a file that is there and readable.
        const std::string local = Absolute(a[2]);
        struct stat st;
        if (stat(local.c_str(), &st) != 0 || access(local.c_str(), R_OK) != 0)
            return LocalFailure(s, "cannot read " + a[2] + ": " + std::strerror(errno));
        if (!S_ISREG(st.st_mode)) return LocalFailure(s, a[2] + " is not a regular file");
        return Request(s, "kbt_FtpPutFile",
                       kbt_FtpPutFile(s.hdl(), a[1].c_str(), local.c_str(), ctx), "FtpPush", ctx,
                       "FtpState");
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
    if (!s.AwaitFirst(slot)) {
        if (s.interrupted()) {
            s.out().Error(std::string("interrupted while waiting for ") + slot, kFailInterrupted,
                          kExitInterrupted);
            return kExitInterrupted;
        }
        char secs[32];
        std::snprintf(secs, sizeof secs, "%.1f", s.settings().timeout_ms / 1000.0);
        const std::string why =
            std::string("unknown: the service sent no ") + slot + " report within " + secs + " s";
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
    char v1[256] = {0};
    char v2[256] = {0};
    const int ret = kbt_GetBtVerInfo(s.hdl(), v1, sizeof v1, v2, sizeof v2);
    if (ret != BT_OK) return Returned(s, "kbt_GetBtVerInfo", ret);
    s.out().Emit(Line("versions").Str("ver1", v1).Str("ver2", v2));
    return 0;
}

int CmdLocalPath(Session &s, const Args &a) {
    if (a.size() != 1) return Usage(s, "localpath REMOTE");
    char buf[256];
    if (kbt_FtpGetLocalPathName(a[0].c_str(), buf, sizeof buf) == nullptr)
        return Usage(s, "no local path for " + QuoteText(a[0]) +
                            " (no file name, or the path does not fit)");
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
    if (a.size() > 1 || (a.size() == 1 && !ParseInt(a[0], 0, 86400, &secs)))
        return Usage(s, "wait [SECONDS]   (no SECONDS: until Ctrl-C)");
    return s.RunFor(secs < 0 ? -1 : static_cast<int>(secs * 1000));
}

int CmdHelp(Session &s, const Args &a) {
    if (a.size() > 1) return Usage(s, "help [COMMAND]");
    if (a.size() == 1 && FindCommand(a[0]) == nullptr) {
        s.out().Error("no command \"" + a[0] + "\" (try help)", kFailUsage, kExitUsage);
        return kExitUsage;
    }
    const std::string text = HelpText(a.empty() ? "" : a[0]);
    std::fputs(text.c_str(), s.out().stream());
    std::fflush(s.out().stream());
    return 0;
}

const Command kCommands[] = {
    {"open", "open POWER RESET [ADDR]",
     "switch the radio on: power and reset line numbers (RESET 255: none), the device address in "
     "hex (at most 24 bits: 345678, or 0A:5C:21:34:56:78 as written); waits for OpenBtCb",
     true, CmdOpen},
    {"close", "close", "switch the radio off; waits for CloseBtCb", true, CmdClose},
    {"name", "name set NAME | name get", "set or ask for the local device name", true, CmdName},
    {"scan", "scan set MODE | scan get", "set or ask for the scan mode", true, CmdScan},
    {"pair", "pair DEVICE [FLAG]", "pair actively with a remote device", true, CmdPair},
    {"confirm", "confirm ADDR [ANSWER]", "answer a pairing confirmation (1 accepts)", true,
     CmdConfirm},
    {"records", "records", "list the pairing records", true, CmdRecords},
    {"delrecord", "delrecord INDEX", "delete a pairing record by index", true, CmdDelRecord},
    {"spp", "spp connect ADDR | spp start | spp stop | spp send DATA|@FILE|-",
     "the SPP channel; send takes text, a file's bytes or standard input", true, CmdSpp},
    {"ftp",
     "ftp open NAME | ftp close | ftp putdata REMOTE DATA|@FILE|- | ftp putfile REMOTE LOCAL",
     "file transfer; the pushes wait for FtpPushCb and show the progress", true, CmdFtp},
    {"state", "state",
     "the radio state the service last reported; waits for its first report (at most the "
     "time-out), else says it does not know (exit 8)",
     true, CmdState},
    {"sppstate", "sppstate", "the SPP state the service last reported (waits like state)", true,
     CmdSppState},
    {"ftpstate", "ftpstate", "the file-transfer state the service last reported (waits like state)",
     true, CmdFtpState},
    {"versions", "versions", "the two version strings of the radio", true, CmdVersions},
    {"localpath", "localpath REMOTE", "the share-directory path for a remote file name", false,
     CmdLocalPath},
    {"version", "version", "the library's version", false, CmdVersion},
    {"wait", "wait [SECONDS]", "print events for a while (no SECONDS: until Ctrl-C)", true,
     CmdWait},
    {"help", "help [COMMAND]", "this list, or one command's usage", false, CmdHelp},
    {"decode", "decode FILE [--json]", "print every entry of a capture file decoded", false,
     CmdDecode},
};

} // namespace

const Command *FindCommand(const std::string &name) {
    for (const auto &c : kCommands)
        if (name == c.name) return &c;
    return nullptr;
}

std::string HelpText(const std::string &topic) {
    std::ostringstream out;
    if (!topic.empty()) {
        const Command *c = FindCommand(topic);
        if (c == nullptr) return "no command \"" + topic + "\"\n";
        out << "usage: " << c->usage << "\n  " << c->help << "\n";
        return out.str();
    }
    out << "Commands:\n";
    for (const auto &c : kCommands)
        out << "  " << c.usage << "\n      " << c.help << "\n";
    return out.str();
}

} // namespace kbtctl
