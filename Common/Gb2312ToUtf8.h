// GBK (code page 936) to UTF-8 conversion of file names.
#ifndef KBT_GB2312TOUTF8_H
#define KBT_GB2312TOUTF8_H

#include <cstdint>

// 1 when text reads as UTF-8 and not as ASCII mixed with GBK pairs, else 0.
int IsUtf8(const char *text);

// Converts src_len bytes of GBK text to UTF-8 in dst (dst_len bytes); a text
// that IsUtf8 accepts is copied unchanged. The source ends at src_len: the
// byte src[src_len] is its terminating zero, and a source without one there
// is refused. Returns the length of the text in dst, 0 when nothing was
// converted.
int Gb2312ToUtf8(const char *src, uint32_t src_len, char *dst, uint32_t dst_len);

// The mapping table: 126 rows (lead 0x81..0xFE) of 190 columns.
#define KBT_GBK_ROWS 126u
#define KBT_GBK_COLS 190u
extern const uint16_t kGbkToUnicode[KBT_GBK_ROWS * KBT_GBK_COLS];

#endif // KBT_GB2312TOUTF8_H
