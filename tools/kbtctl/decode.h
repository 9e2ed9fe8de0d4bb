// kbtctl decode FILE [--json]: every entry of a capture file decoded.
#ifndef KBTCTL_DECODE_H
#define KBTCTL_DECODE_H

#include <string>
#include <vector>

#include "session.h"

namespace kbtctl {

int CmdDecode(Session &s, const std::vector<std::string> &args);

} // namespace kbtctl

#endif // KBTCTL_DECODE_H
