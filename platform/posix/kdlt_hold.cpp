// Logging service: the standard-error lines held between kdlt_HoldBegin and
// kdlt_HoldEnd.
//
// Between the two, the lines of the calling thread are gathered in its hold
// buffer instead of being written, and go out with one write() at the
// outermost kdlt_HoldEnd (also when the buffer would overflow, and at once
// with an error or fatal record). The buffer holds at most PIPE_BUF bytes,
// so that such a write stays whole on a pipe too.
//
// The buffer is thread-local storage of the default (dynamic) model: the
// library must load in a process that is already running (dlopen), where
// the room for static thread-local storage is small and may be taken. A
// record reaches the depth and the buffer with one lookup; when the library
// was linked at start-up, that lookup finds it in the static block without
// allocating.
#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "kdlt_service.h"

namespace {

constexpr size_t kHoldMax = PIPE_BUF;
static_assert(kHoldMax >= kdlt::kLineMax, "a held line always fits in an empty buffer");

// Zero-initialised thread-local storage with no initialiser of its own, so
// that no access needs a guard.
struct HeldLines {
    int depth;
    size_t len;
    char buf[kHoldMax];
};
thread_local HeldLines t_held;

// Writes the whole of p with one write(); only an interrupted or short
// write (a full non-blocking descriptor, a signal) is continued. Not
// inlined, so that a line that is not held reaches it as a tail call.
__attribute__((noinline)) void WriteAll(const char *p, size_t len) {
    while (len > 0) {
        ssize_t w = write(STDERR_FILENO, p, len);
        if (w < 0) {
            if (errno == EINTR) continue;
            return;
        }
        p += w;
        len -= static_cast<size_t>(w);
    }
}

void FlushHeld(HeldLines &h) {
    if (h.len == 0) return;
    WriteAll(h.buf, h.len);
    h.len = 0;
}

// Adds a line to the held ones. Out of line, so that a line that is not
// held goes to WriteAll without a frame; it takes the buffer that PutLine
// looked up (noclone: a copy for that one buffer would look it up again).
#if defined(__clang__)
__attribute__((noinline))
#else
__attribute__((noinline, noclone))
#endif
void Hold(HeldLines *h, const char *line, size_t len, int level) {
    size_t at = h->len;
    if (at + len > kHoldMax) {
        FlushHeld(*h);
        at = 0;
    }
    memcpy(h->buf + at, line, len);
    h->len = at + len;
    // An error or fatal record is not held: the process may end after it.
    if (level <= KDLT_LEVEL_ERROR) FlushHeld(*h);
}

} // namespace

namespace kdlt {

void PutLine(const char *line, size_t len, int level) {
    HeldLines *const h = &t_held;
    if (h->depth == 0) return WriteAll(line, len);
    Hold(h, line, len, level);
}

} // namespace kdlt

extern "C" {

KRP_API void kdlt_HoldBegin(void) { ++t_held.depth; }

KRP_API void kdlt_HoldEnd(void) {
    HeldLines &h = t_held;
    if (h.depth == 0) return;
    if (--h.depth == 0) FlushHeld(h);
}

} // extern "C"
