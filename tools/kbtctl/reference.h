// kbtctl's options, exit codes, environment and files, written once. The
// usage text of --help is made from these tables, and so are the sections
// of the manual page (docs/man/kbtctl.1.scd) and of docs/kbtctl.md between
// their "generated" markers; a test compares the documents with them.
#ifndef KBTCTL_REFERENCE_H
#define KBTCTL_REFERENCE_H

#include <string>

namespace kbtctl {

// The usage text of --help (options and exit codes, within 80 columns).
std::string UsageText();

// The document forms: "man" (scdoc) or "md" (Markdown), of the sections
// "options", "exit", "environment" and "files". "" for an unknown one.
std::string ReferenceSection(const std::string &form, const std::string &section);

// The long option names of the table, for checking the option parser.
std::string OptionNames();

} // namespace kbtctl

#endif // KBTCTL_REFERENCE_H
