/*
 * Turns command-line rules and script files into lookup tables for changing answers and a list of
 * notifications to send. The Add methods and LoadScript split their text, resolve the message id
 * and store an entry only once all its parts have parsed, so a refused argument or line adds
 * nothing. PayloadTemplate::Parse lays out the bytes once and remembers where handle words belong;
 * Build fills them in later for a given client. Nothing is sent or timed here: callers ask
 * ResultFor, Drops and DelayFor, and read script().
 */
#include "faults.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "wire.h"

namespace simd {
namespace {

// Runs of separators yield no empty tokens, so "hdl, i:1" gives two. Splitting comes before
// unescaping, so a comma inside a text field has to be written as \x2c.
std::vector<std::string> Tokens(const std::string &text) {
    std::vector<std::string> out;
    std::string cur;
    for (char c : text) {
        if (std::isspace(static_cast<unsigned char>(c)) || c == ',') {
            if (!cur.empty()) out.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    if (!cur.empty()) out.push_back(cur);
    return out;
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Base 0 lets the prefix pick the base, so 0x10 is 16. The whole text has to be a number in 32-bit
// range: "12x" stops at the x and is refused. *out is written only on success, and a signed -1 is
// stored as the bits 0xffffffff.
bool ParseWord(const std::string &text, bool is_signed, uint32_t *out) {
    // An empty text would convert to 0 with end at the terminator, which the checks below would
    // accept.
    if (text.empty()) return false;
    // The conversions set errno on overflow but never clear it, so an old value would look like a
    // failure.
    errno = 0;
    char *end = nullptr;
    if (is_signed) {
        const long long v = std::strtoll(text.c_str(), &end, 0);
        if (*end != '\0' || errno != 0 || v < INT32_MIN || v > INT32_MAX) return false;
        *out = static_cast<uint32_t>(static_cast<int32_t>(v));
    } else {
        // strtoull accepts a minus sign and wraps the value around, so the sign is refused up
        // front.
        if (text[0] == '-') return false;
        const unsigned long long v = std::strtoull(text.c_str(), &end, 0);
        if (*end != '\0' || errno != 0 || v > UINT32_MAX) return false;
        *out = static_cast<uint32_t>(v);
    }
    return true;
}

// The limit is inclusive. *out can hold a value above it when this returns false.
bool ParseCount(const std::string &text, uint32_t limit, uint32_t *out) {
    return ParseWord(text, false, out) && *out <= limit;
}

// Undoes the escapes of an s: token's text.
bool Unescape(const std::string &in, std::string *out) {
    out->clear();
    for (size_t i = 0; i < in.size(); ++i) {
        if (in[i] != '\\') {
            *out += in[i];
            continue;
        }
        if (i + 1 >= in.size()) return false;
        const char k = in[++i];
        if (k == 's') {
            *out += ' ';
        } else if (k == '\\') {
            *out += '\\';
        } else if (k == 'x' && i + 2 < in.size() && HexDigit(in[i + 1]) >= 0 &&
                   HexDigit(in[i + 2]) >= 0) {
            *out += static_cast<char>(HexDigit(in[i + 1]) * 16 + HexDigit(in[i + 2]));
            // Moves to the second digit; the loop's own increment then steps past it, so \x41b
            // gives "Ab".
            i += 2;
        } else {
            return false;
        }
    }
    return true;
}

// Cuts at the first separator only, so later ones stay in the right part: "5:s:4:ab" split at ':'
// gives "5" and "s:4:ab".
bool SplitAt(const std::string &arg, char sep, std::string *left, std::string *right) {
    const size_t pos = arg.find(sep);
    if (pos == std::string::npos) return false;
    *left = arg.substr(0, pos);
    *right = arg.substr(pos + 1);
    return true;
}

bool ParseId(const std::string &text, uint32_t *id, std::string *error) {
    const auto parsed = ParseMsgId(text);
    if (!parsed) {
        *error = "unknown message \"" + text + "\" (a number 1 to 26 or a message name)";
        return false;
    }
    *id = *parsed;
    return true;
}

} // namespace

// Tokens append their bytes in order, so "s:4:ab hdl" gives a, b, two zeros and a four-byte
// placeholder, with offset 4 recorded. Text without tokens succeeds and gives an empty payload.
std::optional<PayloadTemplate> PayloadTemplate::Parse(const std::string &text, std::string *error) {
    PayloadTemplate t;
    Payload p;
    for (const std::string &tok : Tokens(text)) {
        uint32_t w = 0;
        if (tok == "hdl") {
            // The offset has to be taken before the placeholder is appended, while size() is still
            // the position where the word will start.
            t.hdl_offsets_.push_back(p.size());
            p.u32(0);
        } else if (tok.rfind("i:", 0) == 0 || tok.rfind("u:", 0) == 0) {
            if (!ParseWord(tok.substr(2), tok[0] == 'i', &w)) {
                *error = "bad word \"" + tok + "\"";
                return std::nullopt;
            }
            p.u32(w);
        } else if (tok.rfind("z:", 0) == 0) {
            // The count is limited before the zeros are appended, so a huge number fails here
            // instead of allocating memory ahead of the total check that ends the loop.
            if (!ParseCount(tok.substr(2), kPayloadMax, &w)) {
                *error = "bad zero count \"" + tok + "\"";
                return std::nullopt;
            }
            p.zeros(w);
        } else if (tok.rfind("s:", 0) == 0) {
            std::string width, body, value;
            if (!SplitAt(tok.substr(2), ':', &width, &body) ||
                !ParseCount(width, kPayloadMax, &w) || w == 0 || !Unescape(body, &value)) {
                *error = "bad text field \"" + tok + "\" (s:WIDTH:TEXT)";
                return std::nullopt;
            }
            p.text(value, w);
        } else {
            std::string hex = tok;
            // Whatever matched no prefix has to be hexadecimal. Digits pair up in written order,
            // so 0x0a1B appends 0a and then 1b; an odd number of digits is refused.
            if (hex.rfind("0x", 0) == 0 || hex.rfind("0X", 0) == 0) hex = hex.substr(2);
            if (hex.empty() || hex.size() % 2 != 0) {
                *error = "bad token \"" + tok + "\"";
                return std::nullopt;
            }
            for (size_t i = 0; i < hex.size(); i += 2) {
                const int hi = HexDigit(hex[i]);
                const int lo = HexDigit(hex[i + 1]);
                if (hi < 0 || lo < 0) {
                    *error = "bad token \"" + tok + "\"";
                    return std::nullopt;
                }
                const auto byte = static_cast<uint8_t>(hi * 16 + lo);
                p.raw(&byte, 1);
            }
        }
        if (p.size() > kPayloadMax) {
            *error = "payload longer than " + std::to_string(kPayloadMax) + " bytes";
            return std::nullopt;
        }
    }
    t.bytes_ = p.bytes();
    return t;
}

// Works on a copy, so one template serves many clients. memcpy is used because an offset need not
// be a multiple of four, for example after a text field 3 bytes wide.
std::vector<uint8_t> PayloadTemplate::Build(uint32_t hdl) const {
    std::vector<uint8_t> out = bytes_;
    for (size_t off : hdl_offsets_)
        std::memcpy(out.data() + off, &hdl, sizeof hdl);
    return out;
}

bool Faults::AddResult(const std::string &arg, std::string *error) {
    std::string id_text, value;
    uint32_t id = 0;
    if (!SplitAt(arg, '=', &id_text, &value)) {
        *error = "--result wants ID=RESULT, not \"" + arg + "\"";
        return false;
    }
    if (!ParseId(id_text, &id, error)) return false;
    const auto result = ParseResult(value);
    if (!result) {
        *error = "bad result \"" + value + "\" (a number or ok, param, fail, ...)";
        return false;
    }
    // A later rule for the same id replaces the earlier one; AddDelay does the same.
    result_[id] = *result;
    return true;
}

bool Faults::AddDrop(const std::string &arg, std::string *error) {
    uint32_t id = 0;
    if (!ParseId(arg, &id, error)) return false;
    drop_.insert(id);
    return true;
}

bool Faults::AddDelay(const std::string &arg, std::string *error) {
    std::string id_text, value;
    uint32_t id = 0, ms = 0;
    if (!SplitAt(arg, '=', &id_text, &value)) {
        *error = "--delay wants ID=MS, not \"" + arg + "\"";
        return false;
    }
    if (!ParseId(id_text, &id, error)) return false;
    if (!ParseCount(value, 3600u * 1000u, &ms)) {
        *error = "bad delay \"" + value + "\" (milliseconds, at most an hour)";
        return false;
    }
    delay_[id] = ms;
    return true;
}

// This form has no place for a delay, so delay_ms keeps its default of 0.
bool Faults::AddNotify(const std::string &arg, std::string *error) {
    std::string id_text, body;
    ScriptEvent ev;
    if (!SplitAt(arg, ':', &id_text, &body)) {
        *error = "--notify wants ID:PAYLOAD, not \"" + arg + "\"";
        return false;
    }
    if (!ParseId(id_text, &ev.id, error)) return false;
    auto payload = PayloadTemplate::Parse(body, error);
    if (!payload) return false;
    ev.payload = *payload;
    ev.origin = "--notify";
    script_.push_back(std::move(ev));
    return true;
}

// Stops at the first bad line and puts the path and line number before the message. Events from
// earlier lines stay in the script, and a second file adds to the first.
bool Faults::LoadScript(const std::string &path, std::string *error) {
    std::ifstream in(path);
    if (!in) {
        *error = "cannot read script " + path + ": " + std::strerror(errno);
        return false;
    }
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
        // The cut applies anywhere in the line, also inside a text field, where this character has
        // to be written as \x23.
        const size_t hash = line.find('#');
        if (hash != std::string::npos) line.resize(hash);
        std::istringstream fields(line);
        std::string delay, id_text;
        // No first field means a blank or comment-only line, which still counts towards the line
        // number.
        if (!(fields >> delay)) continue;
        const std::string where = path + ":" + std::to_string(number);
        ScriptEvent ev;
        if (!(fields >> id_text) || !ParseCount(delay, 3600u * 1000u, &ev.delay_ms)) {
            *error = where + ": want DELAY-MS ID PAYLOAD...";
            return false;
        }
        if (!ParseId(id_text, &ev.id, error)) {
            *error = where + ": " + *error;
            return false;
        }
        // The rest of the line is passed on whole, because a payload may hold several tokens. If
        // nothing is left, the event gets an empty payload.
        std::string rest;
        std::getline(fields, rest);
        auto payload = PayloadTemplate::Parse(rest, error);
        if (!payload) {
            *error = where + ": " + *error;
            return false;
        }
        ev.payload = *payload;
        ev.origin = where;
        script_.push_back(std::move(ev));
    }
    return true;
}

// An empty optional means no rule, which keeps a rule with result 0 distinct from none.
std::optional<int> Faults::ResultFor(uint32_t id) const {
    auto it = result_.find(id);
    if (it == result_.end()) return std::nullopt;
    return it->second;
}

std::optional<uint32_t> Faults::DelayFor(uint32_t id) const {
    auto it = delay_.find(id);
    if (it == delay_.end()) return std::nullopt;
    return it->second;
}

// Rules come out sorted by id because their containers are ordered, while script events keep the
// order in which they were added. Script ids name messages from the service, hence ServiceMsgName
// rather than RequestName.
std::vector<std::string> Faults::Describe() const {
    std::vector<std::string> out;
    for (const auto &r : result_)
        out.push_back("fault result id=" + std::to_string(r.first) + " " + RequestName(r.first) +
                      " result=" + std::to_string(r.second));
    for (uint32_t id : drop_)
        out.push_back("fault drop id=" + std::to_string(id) + " " + RequestName(id));
    for (const auto &d : delay_)
        out.push_back("fault delay id=" + std::to_string(d.first) + " " + RequestName(d.first) +
                      " ms=" + std::to_string(d.second));
    for (const auto &ev : script_)
        out.push_back("script after=" + std::to_string(ev.delay_ms) +
                      "ms id=" + std::to_string(ev.id) + " " + ServiceMsgName(ev.id) +
                      " len=" + std::to_string(ev.payload.size()) + " from " + ev.origin);
    return out;
}

} // namespace simd
