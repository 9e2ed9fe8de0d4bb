// The two readings of a text that IsUtf8 and the conversion are made of,
// for the conversion's own tests.
#ifndef KBT_GB2312TOUTF8_INTERNAL_H
#define KBT_GB2312TOUTF8_INTERNAL_H

#include <cstdint>

namespace kbt {
namespace gbk {

// True when the zero-terminated text reads to its end as ASCII mixed with
// GBK pairs (a lead 0x81..0xFE followed by a trail 0x40..0xFE).
bool ReadsAsGbk(const uint8_t *p);

// True when the zero-terminated text has the structure of UTF-8: lead bytes
// with two to six leading ones, each followed by the continuation bytes it
// announces.
bool HasUtf8Structure(const uint8_t *p);

} // namespace gbk
} // namespace kbt

#endif // KBT_GB2312TOUTF8_INTERNAL_H
