// The line of a record on standard error:
//   "<ctx id> <level letter> <file>.<func>:<line> <text>"
// with "-" as the id when the record names no registered context. Inline:
// the record path (kdlt_record.cpp) writes the prefix straight into its
// buffer, in the same frame, and hands the line on from there. Not part of the installed interface.
#ifndef KDLT_LINE_H
#define KDLT_LINE_H

#include <cstring>

#include "kdlt_format.h"
#include "kdlt_service.h"

namespace kdlt {

inline char LevelLetter(int level) {
    static const char letters[] = "FEWIDV";
    return (level >= 1 && level <= 6) ? letters[level - 1] : '?';
}

// Appends s to the line at *n, stopping at kLinePrefixMax.
inline void PutPrefix(char *line, size_t *n, const char *s, size_t len) {
    const size_t room = kLinePrefixMax - *n;
    if (len > room) len = room;
    CopyShort(line + *n, s, len);
    *n += len;
}

// Writes the prefix of rec into line and returns its length, at most
// kLinePrefixMax: the text follows it. id_len is the length of rec.ctx_id,
// a table entry's zero-padded identifier of at most four bytes, or 0 for a
// record of no registered context; file_len and func_len are the lengths of
// rec.file and rec.func. line_text, when not null, is ":<line> " as the
// prefix shows it (16 readable bytes), line_len bytes long.
__attribute__((always_inline)) inline size_t
LinePrefix(char *line, const kdlt_Record &rec, size_t id_len, size_t file_len, size_t func_len,
           const char *line_text = nullptr, size_t line_len = 0) {
    size_t n = 1;
    if (id_len == 0) {
        line[0] = '-';
    } else {
        memcpy(line, rec.ctx_id, 4);
        n = id_len;
    }
    line[n++] = ' ';
    line[n++] = LevelLetter(rec.level);
    line[n++] = ' ';
    const unsigned v =
        rec.line < 0 ? 0u - static_cast<unsigned>(rec.line) : static_cast<unsigned>(rec.line);
    const size_t sign = rec.line < 0 ? 1 : 0;
    // ":<line> ": at most 13 bytes.
    const size_t len = 1 + sign + DecimalDigits(v) + 1;
    if (file_len + func_len < kLinePrefixMax - 32) {
        // Names of a usual length: the whole prefix fits, nothing is cut.
        CopyShort(line + n, rec.file, file_len);
        n += file_len;
        line[n++] = '.';
        CopyShort(line + n, rec.func, func_len);
        n += func_len;
        if (line_text) {
            memcpy(line + n, line_text, 16);
            return n + line_len;
        }
        char *d = line + n;
        d[0] = ':';
        d[1] = '-';
        PutDecimal(d + len - 1, v);
        d[len - 1] = ' ';
        return n + len;
    }
    PutPrefix(line, &n, rec.file, file_len);
    PutPrefix(line, &n, ".", 1);
    PutPrefix(line, &n, rec.func, func_len);
    char num[24];
    char *d = n + sizeof num <= kLinePrefixMax ? line + n : num;
    d[0] = ':';
    d[1] = '-';
    PutDecimal(d + len - 1, v);
    d[len - 1] = ' ';
    if (d == num) {
        PutPrefix(line, &n, num, len);
    } else {
        n += len;
    }
    return n;
}

// Writes the standard-error line of a record: prefix_len bytes of line
// prefix at buf, followed there by the text of text_len bytes, with room
// behind it for the line feed. plain: the text is known to hold no control
// character, so it is not searched for one.
inline void WriteRecordLine(char *buf, size_t prefix_len, size_t text_len, int level,
                            bool plain = false) {
    const char *text = buf + prefix_len;
    if (!plain && HasControl(text, text_len)) {
        WriteEscapedLine(buf, prefix_len, text, text_len, level);
        return;
    }
    size_t len = prefix_len + text_len;
    if (len > kLinePrefixMax) len = kLinePrefixMax;
    buf[len++] = '\n';
    PutLine(buf, len, level);
}

} // namespace kdlt

#endif // KDLT_LINE_H
