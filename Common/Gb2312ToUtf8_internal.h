// The GBK reading of a text that IsUtf8 and the conversion are made of, for
// the conversion's own tests. (Its UTF-8 reading, HasUtf8Structure, is the
// conversion's alone.)
#ifndef KBT_GB2312TOUTF8_INTERNAL_H
#define KBT_GB2312TOUTF8_INTERNAL_H

#include <cstdint>

namespace kbt {
namespace gbk {

// True when the zero-terminated text reads to its end as ASCII mixed with
// GBK pairs (a lead 0x81..0xFE followed by a trail 0x40..0xFE).
bool ReadsAsGbk(const uint8_t *p);

} // namespace gbk
} // namespace kbt

#endif // KBT_GB2312TOUTF8_INTERNAL_H
