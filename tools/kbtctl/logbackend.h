// What kbtctl does about the logging backend the library was built with.
#ifndef KBTCTL_LOGBACKEND_H
#define KBTCTL_LOGBACKEND_H

namespace kbtctl {

// With the DLT backend, libdlt holds a process at exit for up to a second
// to hand its buffered messages (its own registrations among them) to a
// daemon. When no daemon's FIFO exists at exit there is nobody to hand them
// to, and kbtctl, a command that runs for a moment, ends at once. Without
// the DLT backend this does nothing.
void SkipLogWaitAtExit();

} // namespace kbtctl

#endif // KBTCTL_LOGBACKEND_H
