// Everything kbtctl prints: one line per callback, per call result and per
// query, either readable ("SetDevName: result=0 (ok) ctx=3") or as one JSON
// object per line (--json). A push's progress becomes a bar on a terminal.
#ifndef KBTCTL_OUTPUT_H
#define KBTCTL_OUTPUT_H

#include <cstdint>
#include <cstdio>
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
    // A list of texts: a JSON array, or the texts one per line when readable.
    Line &List(const char *key, const std::vector<std::string> &v);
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
        bool is_list;
        std::vector<std::string> list;
    };
    std::string event_;
    std::vector<Field> fields_;
    std::string readable_;
};

// What shares the terminal with the output: a line editor hides its prompt
// and partly typed line before a line is printed and draws them again after.
class Screen {
public:
    virtual ~Screen() = default;
    virtual void Hide() = 0;
    virtual void Show() = 0;
};

// Kinds of failure, the "kind" member of a JSON error event.
extern const char kFailUsage[];       // a usage error (exit code 2)
extern const char kFailLocal[];       // a local step failed (file, path, configuration)
extern const char kFailUnreachable[]; // the service cannot be reached
extern const char kFailCall[];        // a kbt_ function returned a BtRet other than BT_OK
extern const char kFailAnswer[];      // the answer's Result was not BT_OK
extern const char kFailTimeout[];     // no answer in time
extern const char kFailInterrupted[]; // a stop signal
extern const char kFailUnknown[];     // the value asked for is not known

class Output {
public:
    // kbtctl's own standard output. main() moves the process's descriptor 1
    // away (a logging backend may print its notices there) and gives kbtctl
    // a copy of the original to print to.
    void SetStream(FILE *stream) { stream_ = stream; }
    FILE *stream() const { return stream_; }
    void SetJson(bool json) { json_ = json; }
    bool json() const { return json_; }
    // Progress bars only when standard output is a terminal and not JSON.
    void SetTerminal(bool tty) { tty_ = tty; }
    // The editor whose prompt is on the terminal, or nullptr.
    void SetScreen(Screen *screen) { screen_ = screen; }
    void Emit(const Line &line);
    // Text as it is (help, usage), through the same checks as every line.
    void Write(const std::string &text);
    // A push's progress: a bar redrawn in place on a terminal, else a line.
    void Progress(const Line &line, int percent);
    // Draws an open bar full: the push has ended.
    void CompleteBar();
    // A failure: on standard error as "kbtctl: TEXT", or with --json as
    // {"event":"error","kind":KIND,"exit":CODE,"message":TEXT} on standard
    // output. CODE is the exit code the failure leads to.
    void Error(const std::string &text, const char *kind, int code);
    // Whether Error ran since the last ClearFailure (one command's span).
    bool failure_reported() const { return failure_reported_; }
    void ClearFailure() { failure_reported_ = false; }
    // Whether a write or flush of standard output failed (a full disk, a
    // closed pipe); the error number of the first failure.
    bool write_failed() const { return write_errno_ != 0; }
    int write_errno() const { return write_errno_; }
    // Flushes and reports a write failure once on standard error; true when
    // all output so far reached its destination.
    bool Finish();

private:
    void Put(const std::string &text);
    void EndBar();
    void DrawBar(int percent);
    FILE *stream_ = stdout;
    bool json_ = false;
    bool tty_ = false;
    bool bar_open_ = false;
    bool failure_reported_ = false;
    bool write_reported_ = false;
    int write_errno_ = 0;
    Screen *screen_ = nullptr;
};

// Seconds on the monotonic clock, with microseconds: the "ts" member of
// every JSON event.
double MonotonicSeconds();

// Text quoted for the readable form: bytes outside printable ASCII as \xNN.
std::string QuoteText(const std::string &s);
// Text as a JSON string; a byte that is not part of UTF-8 becomes U+FFFD.
std::string JsonString(const std::string &s);
// Whether the bytes are well-formed UTF-8.
bool IsWellFormedUtf8(const std::string &s);
// The bytes in lower-case hexadecimal.
std::string HexOf(const std::string &s);
// The UTF-8 form of a text that is not UTF-8, by the library's rule for GBK
// names (the conversion its pushes use), or "" when that rule does not
// convert it.
std::string LibraryUtf8(const std::string &s);

} // namespace kbtctl

#endif // KBTCTL_OUTPUT_H
