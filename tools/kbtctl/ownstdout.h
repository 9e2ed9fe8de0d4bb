// Standard output kept for kbtctl's own lines. A logging backend may print
// notices of its own on descriptor 1 (libdlt does when no daemon runs), some
// of them while the shared libraries are initialised, before main. So before
// any library is initialised (the executable's pre-initialisation, which the
// dynamic loader runs first) descriptor 1 is copied for kbtctl and then
// pointed at /dev/null, or at standard error with -v/--verbose.
#ifndef KBTCTL_OWNSTDOUT_H
#define KBTCTL_OWNSTDOUT_H

#include <cstdio>

namespace kbtctl {

// kbtctl's standard output: a stream on the copy of descriptor 1, or stdout
// itself when no copy could be made (descriptor 1 was closed).
FILE *OwnStdout();

} // namespace kbtctl

#endif // KBTCTL_OWNSTDOUT_H
