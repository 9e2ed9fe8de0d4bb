// Everything kbtctl prints: one line per callback, per call result and per
// query, either readable ("SetDevName: result=0 (ok) ctx=3") or as one JSON
// object per line (--json). A push's progress becomes a bar on a terminal.
#ifndef KBTCTL_OUTPUT_H
#define KBTCTL_OUTPUT_H

#include <cstdint>
#include <string>
#include <vector>

namespace kbtctl {

// The name of a BtRet value ("BT_OK", "BT_ERR_PARAM", ...), or "?".
const char *BtRetName(int ret);
// A short readable name ("ok", "param", ...).
const char *BtRetWord(int ret);

// One line of output, built field by field.
class Line {
public:
    explicit Line(std::string event) : event_(std::move(event)) {}
    Line &Int(const char *key, long long v);
    Line &Str(const char *key, const std::string &v);
    // A Result word: "result=6 (fail)" / "result":6,"result_name":"BT_ERR_FAIL".
    Line &Result(const char *key, int v);
    // Replaces the readable form (the JSON form keeps the fields).
    Line &Readable(std::string text);

private:
    friend class Output;
    struct Field {
        std::string key;
        bool is_int;
        long long i;
        std::string s;
        bool is_result;
    };
    std::string event_;
    std::vector<Field> fields_;
    std::string readable_;
};

class Output {
public:
    void SetJson(bool json) { json_ = json; }
    bool json() const { return json_; }
    // Progress bars only when standard output is a terminal and not JSON.
    void SetTerminal(bool tty) { tty_ = tty; }
    void Emit(const Line &line);
    // A push's progress: a bar redrawn in place on a terminal, else a line.
    void Progress(const Line &line, int percent);
    // Draws an open bar full: the push has ended.
    void CompleteBar();
    // A message for the user on standard error ("kbtctl: ...").
    void Error(const std::string &text);

private:
    void EndBar();
    void DrawBar(int percent);
    bool json_ = false;
    bool tty_ = false;
    bool bar_open_ = false;
};

// Text quoted for the readable form: bytes outside printable ASCII as \xNN.
std::string QuoteText(const std::string &s);
// Text as a JSON string; bytes that are not UTF-8 become \u00NN.
std::string JsonString(const std::string &s);

} // namespace kbtctl

#endif // KBTCTL_OUTPUT_H
