// The command line of kbt-simd.
#ifndef KBT_SIMD_OPTIONS_H
#define KBT_SIMD_OPTIONS_H

#include <string>

#include "service.h"

namespace simd {

enum class ParseOutcome { kRun, kHelp, kVersion, kError };

// Fills *config from argv. On kError, *error says what was wrong.
ParseOutcome ParseOptions(int argc, char **argv, ServiceConfig *config, std::string *error);
const char *UsageText();

} // namespace simd

#endif // KBT_SIMD_OPTIONS_H
