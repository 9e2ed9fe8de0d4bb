// The record text formatter of the logging service.
//
// It writes the conversions the library's and the platform's record texts
// use (%d %i %u %x %X %s %p %c %%, with the flags "-" and "0", a field
// width, and the length modifiers l, ll and z on the integer conversions)
// straight into the caller's buffer, giving the same bytes as the C
// library's vsnprintf: a NULL %s is "(null)", a NULL %p "(nil)". Any other
// conversion (a precision, "*", "+", "#", floating point, ...) hands the
// whole format to vsnprintf, so the result is always the C library's.
// Not part of the installed interface.
#ifndef KDLT_FORMAT_H
#define KDLT_FORMAT_H

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "kdlt_digits.h"

namespace kdlt {

// Formats like vsnprintf(dst, cap, fmt, ap): at most cap - 1 bytes and a
// terminating zero (nothing when cap is 0); returns the length the whole
// text has, or a negative value for a format the C library refuses.
int FormatV(char *dst, size_t cap, const char *fmt, va_list ap);

// The same, and *zero_byte tells whether the text may hold a zero byte
// before its end (a %c of zero, or a text the C library formatted): when
// false, the length returned is the text's string length as far as stored.
int FormatV(char *dst, size_t cap, const char *fmt, va_list ap, bool *zero_byte);

// As the one above, for a buffer whose bytes behind the text need not be
// kept: the text, its terminating zero and the result are the same, but
// any byte of dst before cap may have been written. Faster: the literal
// parts of the format are copied a word at a time.
int FormatRecordV(char *dst, size_t cap, const char *fmt, va_list ap, bool *zero_byte);

} // namespace kdlt

#endif // KDLT_FORMAT_H
