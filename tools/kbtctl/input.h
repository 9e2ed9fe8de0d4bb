// The commands of the interactive mode, line by line from standard input,
// read in the way its kind allows: a terminal with line editing and history
// (when built with libedit), a pipe or socket watched by the poll loop so
// that callbacks go on arriving while kbtctl waits for the next line, and a
// regular file or a device such as /dev/null, which the poll service cannot
// watch, read directly between commands.
#ifndef KBTCTL_INPUT_H
#define KBTCTL_INPUT_H

#include <functional>
#include <string>

#include "session.h"

namespace kbtctl {

// Runs one command line; sets *quit for "quit" and "exit". Returns the
// command's exit code.
using LineRunner = std::function<int(const std::string &line, bool *quit)>;

// Reads and runs commands until the end of the input, "quit" or a stop
// signal. Returns the exit code of the first command that failed, 0 when
// none did, kExitInterrupted after a stop signal.
int ReadCommands(Session &s, const LineRunner &run);

// Whether line editing was built in.
bool HaveLineEditing();

} // namespace kbtctl

#endif // KBTCTL_INPUT_H
