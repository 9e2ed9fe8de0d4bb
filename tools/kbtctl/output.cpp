/*
 * Formats events as JSON objects or readable lines and writes them to one stream. A Line collects
 * fields in the order of the calls, and Emit renders them for the mode in force. Text for the
 * stream goes through Put, which takes the prompt away around the write and remembers the first
 * write error until Finish reports it. A progress bar leaves its line unfinished, so Write, Emit
 * and Error close it first. Errors become events in JSON mode and go to standard error otherwise.
 */
#include "output.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "kbt.h"

namespace kbtctl {

const char kFailUsage[] = "usage";
const char kFailLocal[] = "local";
const char kFailUnreachable[] = "unreachable";
const char kFailCall[] = "call";
const char kFailAnswer[] = "answer";
const char kFailTimeout[] = "timeout";
const char kFailInterrupted[] = "interrupted";
const char kFailUnknown[] = "unknown";

// The name for JSON output; BtRetWord gives the short word for readable lines. Both switches cover
// the same codes, so a code added to one belongs in the other.
const char *BtRetName(int ret) {
    switch (ret) {
    case 0: return "BT_OK";
    case 1: return "BT_ERR_PARAM";
    case 4: return "BT_ERR_BUF_SHORT";
    case 5: return "BT_ERR_NOT_EXCLUSIVE";
    case 6: return "BT_ERR_FAIL";
    case 8: return "BT_ERR_NO_INFO";
    default: return "?";
    }
}

const char *BtRetWord(int ret) {
    switch (ret) {
    case 0: return "ok";
    case 1: return "param";
    case 4: return "buf-short";
    case 5: return "not-exclusive";
    case 6: return "fail";
    case 8: return "no-info";
    default: return "?";
    }
}

Line &Line::Int(const char *key, long long v) {
    // The initialisers go by position: key, integer flag, number, text, result flag, list flag,
    // list. A change to Field's order has to be made in all four adders.
    fields_.push_back(Field{key, true, v, {}, false, false, {}});
    return *this;
}

Line &Line::Str(const char *key, const std::string &v) {
    fields_.push_back(Field{key, false, 0, v, false, false, {}});
    return *this;
}

Line &Line::List(const char *key, const std::vector<std::string> &v) {
    fields_.push_back(Field{key, false, 0, {}, false, true, v});
    return *this;
}

// An integer that is also printed by name: 4 becomes "result":4,"result_name":"BT_ERR_BUF_SHORT"
// in JSON and result=4 (buf-short) in readable output.
Line &Line::Result(const char *key, int v) {
    fields_.push_back(Field{key, true, v, {}, true, false, {}});
    return *this;
}

Line &Line::Readable(std::string text) {
    readable_ = std::move(text);
    return *this;
}

// The result is printable ASCII on one line, whatever the bytes, so data cannot move the cursor or
// break the line. A tab becomes \x09.
std::string QuoteText(const std::string &s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c == '\n') {
            out += "\\n";
        } else if (c >= 0x20 && c < 0x7f) {
            out += static_cast<char>(c);
        } else {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
        }
    }
    return out + "\"";
}

namespace {

// Length of the well-formed UTF-8 sequence at s[i], or 0.
size_t Utf8Seq(const std::string &s, size_t i) {
    const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = b(i);
    size_t n = 0;
    uint32_t cp = 0;
    // 0xc0 and 0xc1 are left out because they could only start overlong forms of ASCII; that is
    // why two-byte sequences need no range check below.
    if (c >= 0xc2 && c <= 0xdf) {
        n = 2;
        cp = c & 0x1f;
    } else if (c >= 0xe0 && c <= 0xef) {
        n = 3;
        cp = c & 0x0f;
    } else if (c >= 0xf0 && c <= 0xf4) {
        n = 4;
        cp = c & 0x07;
    } else {
        return 0;
    }
    if (i + n > s.size()) return 0;
    for (size_t k = 1; k < n; ++k) {
        if ((b(i + k) & 0xc0) != 0x80) return 0;
        cp = (cp << 6) | (b(i + k) & 0x3f);
    }
    // Refuses overlong forms, surrogates and values above 0x10ffff. The bytes e2 82 ac pass: cp
    // goes from 0x2 to 0x82 to 0x20ac, which is in range, and the length 3 is returned.
    if ((n == 3 && (cp < 0x800 || (cp >= 0xd800 && cp <= 0xdfff))) ||
        (n == 4 && (cp < 0x10000 || cp > 0x10ffff)))
        return 0;
    return n;
}

} // namespace

bool IsWellFormedUtf8(const std::string &s) {
    for (size_t i = 0; i < s.size();) {
        if (static_cast<unsigned char>(s[i]) < 0x80) {
            ++i;
            continue;
        }
        const size_t n = Utf8Seq(s, i);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::string HexOf(const std::string &s) {
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(2 * s.size());
    for (unsigned char c : s) {
        hex += digits[c >> 4];
        hex += digits[c & 15];
    }
    return hex;
}

double MonotonicSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec / 1000) / 1e6;
}

std::string JsonString(const std::string &s) {
    std::string out = "\"";
    for (size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c >= 0x80) {
            const size_t n = Utf8Seq(s, i);
            if (n != 0) {
                out.append(s, i, n);
                i += n;
                continue;
            }
            // One replacement character per bad byte, then a fresh try at the next one, so valid
            // text behind it survives. A sequence cut off after e2 82 gives two replacements.
            out += "\ufffd";
            ++i;
            continue;
        }
        char buf[8];
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20 || c == 0x7f) {
                std::snprintf(buf, sizeof buf, "\\u%04x", c);
                out += buf;
            } else {
                out += static_cast<char>(c);
            }
        }
        ++i;
    }
    return out + "\"";
}

void Output::Put(const std::string &text) {
    if (screen_ != nullptr) screen_->Hide();
    // Flushing each time makes the text appear at once and brings a write error to light here
    // rather than at exit.
    if (std::fputs(text.c_str(), stream_) == EOF || std::fflush(stream_) != 0 ||
        std::ferror(stream_) != 0) {
        // Only the first error is kept, and never as 0, since 0 means no error. Clearing the
        // stream's flag lets the next write be judged on its own.
        if (write_errno_ == 0) write_errno_ = errno != 0 ? errno : EIO;
        std::clearerr(stream_);
    }
    if (screen_ != nullptr) screen_->Show();
}

void Output::Write(const std::string &text) {
    EndBar();
    Put(text);
}

bool Output::Finish() {
    if (std::fflush(stream_) != 0 && write_errno_ == 0) write_errno_ = errno != 0 ? errno : EIO;
    if (write_errno_ == 0) return true;
    // The message is printed once, but later calls still return false.
    if (!write_reported_)
        std::fprintf(stderr, "kbtctl: cannot write standard output: %s\n",
                     std::strerror(write_errno_));
    write_reported_ = true;
    return false;
}

void Output::EndBar() {
    if (!bar_open_) return;
    bar_open_ = false;
    Put("\n");
}

void Output::Emit(const Line &line) {
    EndBar();
    std::string text;
    if (json_) {
        text = "{\"event\":" + JsonString(line.event_);
        for (const auto &f : line.fields_) {
            text += "," + JsonString(f.key) + ":";
            if (!f.is_int && !f.is_list && !IsWellFormedUtf8(f.s)) {
                // Not UTF-8: the library's conversion where its rule applies,
                // and always the bytes themselves.
                const std::string converted = LibraryUtf8(f.s);
                // An empty conversion means there was none; JsonString then replaces the bad
                // bytes, and the _hex field beside it still holds the exact ones.
                text += JsonString(converted.empty() ? f.s : converted);
                text += "," + JsonString(f.key + "_hex") + ":" + JsonString(HexOf(f.s));
                continue;
            }
            if (f.is_list) {
                text += "[";
                for (size_t k = 0; k < f.list.size(); ++k)
                    text += (k == 0 ? "" : ",") + JsonString(f.list[k]);
                text += "]";
            } else {
                text += f.is_int ? std::to_string(f.i) : JsonString(f.s);
            }
            if (f.is_result)
                text += "," + JsonString(f.key + "_name") + ":" +
                        JsonString(BtRetName(static_cast<int>(f.i)));
        }
        char ts[48];
        std::snprintf(ts, sizeof ts, ",\"ts\":%.6f", MonotonicSeconds());
        text += ts;
        text += "}";
    } else if (!line.readable_.empty()) {
        text = line.readable_;
    } else {
        text = line.event_ + ":";
        for (const auto &f : line.fields_) {
            text += " " + f.key + "=";
            if (f.is_result) {
                text += std::to_string(f.i) + " (" + BtRetWord(static_cast<int>(f.i)) + ")";
            } else if (f.is_list) {
                text += "[";
                for (size_t k = 0; k < f.list.size(); ++k)
                    text += (k == 0 ? "" : ", ") + QuoteText(f.list[k]);
                text += "]";
            } else
                text += f.is_int ? std::to_string(f.i) : QuoteText(f.s);
        }
    }
    text += '\n';
    Put(text);
}

void Output::CompleteBar() {
    if (bar_open_) DrawBar(100);
}

void Output::Progress(const Line &line, int percent) {
    // The bar is drawn only on a terminal outside JSON mode, so bar_open_ stays false elsewhere
    // and EndBar and CompleteBar do nothing there.
    if (json_ || !tty_) return Emit(line);
    DrawBar(percent);
}

void Output::DrawBar(int percent) {
    // Out-of-range values are clamped, since a negative fill or remainder would turn into a huge
    // count in append. At 37 percent, 37 * 40 / 100 gives 14 marks and 26 spaces.
    const int p = percent < 0 ? 0 : percent > 100 ? 100 : percent;
    constexpr int kWidth = 40;
    const int fill = p * kWidth / 100;
    std::string bar = "\rpush [";
    bar.append(static_cast<size_t>(fill), '#');
    bar.append(static_cast<size_t>(kWidth - fill), ' ');
    bar += "] " + std::to_string(p) + "%";
    // Put rather than Write, which would end the bar with a line feed at each step; the leading
    // carriage return makes the next drawing cover this one.
    Put(bar);
    bar_open_ = true;
}

void Output::Error(const std::string &text, const char *kind, int code) {
    // Set in both modes; in JSON mode it keeps the caller from adding a second error event for the
    // same failure.
    failure_reported_ = true;
    if (json_) {
        Emit(Line("error").Str("kind", kind).Int("exit", code).Str("message", text));
        return;
    }
    EndBar();
    // Pushes out pending output first, so that the message on standard error comes after it when
    // both reach the same terminal.
    std::fflush(stream_);
    // This message does not pass through Put, so the prompt has to be taken away and redrawn here.
    if (screen_ != nullptr) screen_->Hide();
    std::fprintf(stderr, "kbtctl: %s\n", text.c_str());
    if (screen_ != nullptr) screen_->Show();
}

} // namespace kbtctl
