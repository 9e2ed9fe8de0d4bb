// The commands of kbtctl, shared by the one-shot form ("kbtctl name get")
// and the interactive mode (one command per line of standard input).
#ifndef KBTCTL_COMMANDS_H
#define KBTCTL_COMMANDS_H

#include <string>
#include <vector>

#include "session.h"

namespace kbtctl {

using Args = std::vector<std::string>;

struct Command {
    const char *name;
    // The words that may follow the name ("set get"), for completion; "".
    const char *subcommands;
    const char *usage;
    // One line for the command table (at most 48 columns).
    const char *summary;
    // The details for "help COMMAND", lines of at most 78 columns.
    const char *help;
    // False for the commands that need no connection to the service.
    bool needs_handle;
    int (*run)(Session &s, const Args &args);
};

const Command *FindCommand(const std::string &name);
// Every command's name, in the order of the help.
std::vector<std::string> CommandNames();
// The command list for "help" (all) or one command's usage and help.
std::string HelpText(const std::string &topic);

} // namespace kbtctl

#endif // KBTCTL_COMMANDS_H
