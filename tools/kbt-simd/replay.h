// kbt-simd --replay FILE: plays the service's side of a captured session
// (docs/capture.md) against whichever client connects, and reports where
// the client's requests diverge from the recorded ones.
#ifndef KBT_SIMD_REPLAY_H
#define KBT_SIMD_REPLAY_H

#include <string>

struct FdPoll;

namespace simd {

// Runs the replay on the poll instance (the timer service bound to it) until
// the recorded session has been played to its end or the loop is stopped.
// Returns the exit status: 0 when the client did what was recorded, 1 when
// it diverged, 2 when the file cannot be used or the endpoint is taken.
int RunReplay(const std::string &file, const std::string &endpoint, bool quiet, FdPoll *poll);

} // namespace simd

#endif // KBT_SIMD_REPLAY_H
