// Ending processes by name: SIGTERM to every process whose kernel name is
// exactly the one given, found through /proc, without running any program.
#ifndef KBT_PROCTERM_H
#define KBT_PROCTERM_H

#include <cstddef>

namespace kbt {

// The longest name a process has in the kernel (its "comm"); longer
// program names are cut to this length.
constexpr size_t kProcNameMax = 15;

// Sends SIGTERM to every process whose name is exactly name, found through
// /proc, this process excepted. name must have 1 to kProcNameMax characters:
// such a name is compared with the kernel's process name whole (a longer
// name would need the command line as well, since the kernel cuts it; the
// library ends only "brlinkd"). The set is the one that "killall NAME"
// signals; tests/uart_test.cpp compares the two. Writes nothing when no process
// has the name; a process that could not be signalled, and an unreadable
// /proc, are recorded. Returns the number of processes signalled, or -1 (errno
// set) when name is unfit or /proc cannot be read.
int Proc_TermByName(const char *name);

} // namespace kbt

#endif // KBT_PROCTERM_H
