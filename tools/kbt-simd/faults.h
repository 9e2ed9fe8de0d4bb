// Fault injection: rules that change how the service answers a request
// (another Result, no answer, a late answer) and scripted notifications that
// every new client receives. All of it comes from the command line, so an
// application's error paths can be driven without changing the application.
#ifndef KBT_SIMD_FAULTS_H
#define KBT_SIMD_FAULTS_H

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace simd {

// A notification payload with the receiving client's handle word left open.
// Text form: tokens separated by blanks or commas, laid out in order:
//   hdl        the client's handle word (4 bytes)
//   i:N  u:N   a 32-bit word (decimal, or hexadecimal with 0x; i: may be < 0)
//   s:W:TEXT   a text field W bytes wide, zero-filled (TEXT has no blanks;
//              \xNN stands for a byte, \s for a blank)
//   z:N        N zero bytes
//   HEX        raw bytes as an even number of hexadecimal digits ("0x" allowed)
class PayloadTemplate {
public:
    // Parses the text form; on failure returns nullopt and sets *error.
    static std::optional<PayloadTemplate> Parse(const std::string &text, std::string *error);
    std::vector<uint8_t> Build(uint32_t hdl) const;
    size_t size() const { return bytes_.size(); }

private:
    std::vector<uint8_t> bytes_;
    std::vector<size_t> hdl_offsets_;
};

// One scripted notification: sent to each new client delay_ms after its
// CreatHdlReq arrived.
struct ScriptEvent {
    uint32_t delay_ms = 0;
    uint32_t id = 0;
    PayloadTemplate payload;
    std::string origin; // "--notify" or "file:line", for messages
};

class Faults {
public:
    // Parsers of the command-line forms; each returns false and sets *error
    // when the text is not understood.
    bool AddResult(const std::string &arg, std::string *error); // ID=RESULT
    bool AddDrop(const std::string &arg, std::string *error);   // ID
    bool AddDelay(const std::string &arg, std::string *error);  // ID=MS
    bool AddNotify(const std::string &arg, std::string *error); // ID:PAYLOAD
    // Script file: one event per line, "DELAY-MS ID PAYLOAD...", '#' starts
    // a comment.
    bool LoadScript(const std::string &path, std::string *error);

    std::optional<int> ResultFor(uint32_t id) const;
    bool Drops(uint32_t id) const { return drop_.count(id) != 0; }
    std::optional<uint32_t> DelayFor(uint32_t id) const;
    const std::vector<ScriptEvent> &script() const { return script_; }
    // One line per rule, for the start-up log.
    std::vector<std::string> Describe() const;

private:
    std::map<uint32_t, int> result_;
    std::set<uint32_t> drop_;
    std::map<uint32_t, uint32_t> delay_;
    std::vector<ScriptEvent> script_;
};

} // namespace simd

#endif // KBT_SIMD_FAULTS_H
