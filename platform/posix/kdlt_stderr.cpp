// Logging service: the standard-error backend.
//
// Each record that passes is one line (kdlt_line.h gives its prefix),
// written with a single write(), so lines of several threads never
// interleave (pipes keep writes up to PIPE_BUF whole; a line is kept well
// below that). Control characters of the text are written escaped (\n, \r,
// \t, \xHH), so one record is always one line; the sink and the second
// backend get the text as it is.
//
// KDLT_STDERR=0 in the environment, read at the first record, silences the
// lines; kdlt_SetStderr switches them off and on at any time. A sink still
// receives every record.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "kdlt_service.h"

namespace kdlt {

std::atomic<int> g_stderr_on{kUnread};

int ReadStderrOn() {
    const char *v = getenv("KDLT_STDERR");
    int on = (v && strcmp(v, "0") == 0) ? 0 : 1;
    // A kdlt_SetStderr that came first keeps its choice.
    int expected = kUnread;
    if (!g_stderr_on.compare_exchange_strong(expected, on)) on = expected;
    return on;
}

} // namespace kdlt

namespace {

bool IsControl(unsigned char c) { return c < 0x20 || c == 0x7f; }

// Whether any of the eight bytes at s is a control character: with t the
// low seven bits of a byte, t + 0x60 lacks the high bit when t < 0x20 and
// t + 1 has it when t is 0x7f; neither sum carries into the next byte, and
// a byte with its own high bit set is no control character.
inline bool ControlInWord(const char *s) {
    constexpr uint64_t kOnes = 0x0101010101010101ull;
    constexpr uint64_t kHigh = 0x8080808080808080ull;
    uint64_t x;
    memcpy(&x, s, sizeof x);
    const uint64_t t = x & ~kHigh;
    return (~x & (~(t + 0x60 * kOnes) | (t + kOnes)) & kHigh) != 0;
}

} // namespace

namespace kdlt {

bool HasControl(const char *s, size_t len) {
#ifdef __SSE2__
    // Sixteen bytes at a time: a byte is a control character when its
    // unsigned maximum with 0x1f is 0x1f, or when it is 0x7f.
    // Thirty-two bytes per test, the last ones overlapping.
    if (len >= 16) {
        const __m128i low = _mm_set1_epi8(0x1f);
        const __m128i del = _mm_set1_epi8(0x7f);
        const auto control = [&](const char *q) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(q));
            return _mm_or_si128(_mm_cmpeq_epi8(_mm_max_epu8(v, low), low), _mm_cmpeq_epi8(v, del));
        };
        if (len < 32)
            return _mm_movemask_epi8(_mm_or_si128(control(s), control(s + len - 16))) != 0;
        for (size_t i = 0; i + 32 < len; i += 32)
            if (_mm_movemask_epi8(_mm_or_si128(control(s + i), control(s + i + 16))) != 0)
                return true;
        return _mm_movemask_epi8(_mm_or_si128(control(s + len - 32), control(s + len - 16))) != 0;
    }
#endif
    if (len < 8) {
        for (size_t i = 0; i < len; ++i)
            if (IsControl(static_cast<unsigned char>(s[i]))) return true;
        return false;
    }
    for (size_t i = 0; i + 8 < len; i += 8)
        if (ControlInWord(s + i)) return true;
    return ControlInWord(s + len - 8);
}

// Each control character becomes an escape (\n, \r, \t, otherwise \xHH),
// so that the record stays one line and a line feed in a name cannot start
// a line of its own. An escape is never cut in half at the end of a long
// line.
void WriteEscapedLine(const char *prefix, size_t prefix_len, const char *text, size_t text_len,
                      int level) {
    char line[kLineMax];
    memcpy(line, prefix, prefix_len);
    size_t n = prefix_len;
    for (size_t i = 0; i < text_len; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        char esc[4];
        size_t k = 1;
        esc[0] = static_cast<char>(c);
        if (IsControl(c)) {
            static const char hex[] = "0123456789abcdef";
            esc[0] = '\\';
            k = 2;
            if (c == '\n')
                esc[1] = 'n';
            else if (c == '\r')
                esc[1] = 'r';
            else if (c == '\t')
                esc[1] = 't';
            else {
                esc[1] = 'x';
                esc[2] = hex[c >> 4];
                esc[3] = hex[c & 0xf];
                k = 4;
            }
        }
        if (n + k > kLinePrefixMax) break;
        memcpy(line + n, esc, k);
        n += k;
    }
    line[n++] = '\n';
    PutLine(line, n, level);
}

} // namespace kdlt

extern "C" KRP_API void kdlt_SetStderr(int on) {
    kdlt::g_stderr_on.store(on ? 1 : 0, std::memory_order_relaxed);
}
