// One-line descriptions of messages for the service's log.
#ifndef KBT_SIMD_DESCRIBE_H
#define KBT_SIMD_DESCRIBE_H

#include <cstdint>
#include <string>

#include "wire.h"

namespace simd {

// Text as it appears in the log: quoted, with bytes outside printable ASCII
// as \xNN.
std::string Quote(const std::string &s);
// "hdl=0x... ctx=0x..." and the request's own fields.
std::string DescribeRequest(uint32_t id, const Reader &payload);
// The fields of a message that the service sends.
std::string DescribeServiceMsg(uint32_t id, const Reader &payload);

} // namespace simd

#endif // KBT_SIMD_DESCRIBE_H
