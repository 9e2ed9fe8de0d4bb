// Reader of the terminal configuration file "TL.INI". The file belongs to
// the terminal; the library only reads it, afresh on every lookup.
#ifndef KBT_TLINI_H
#define KBT_TLINI_H

#include <cstddef>

#define KBT_TLINI_PATH1 "/usrdata/appset/bin/TL.INI"
#define KBT_TLINI_PATH2 "/appset/bin/TL.INI"
#define KBT_TLINI_BUF 1024

namespace kbt {

// Reads the first readable of the two locations into text (zero-filled
// first; always zero-terminated inside the buffer, so at most 1023 bytes are
// searched). Returns true when a file was read; on false, errno is the one
// left by the second read.
bool TlIni_Read(char (&text)[KBT_TLINI_BUF]);

enum class TlIniValue {
    NotFound, // the key text does not occur
    Found,    // value copied into out (possibly empty)
    TooLong,  // a value of out_size characters or more; out left empty
};

// Finds the first occurrence of key (which includes its "=") anywhere in
// text, skips white space after it and copies the run of non-white
// characters that follows into out, zero-terminated.
TlIniValue TlIni_Value(const char *text, const char *key, char *out, size_t out_size);

} // namespace kbt

#endif // KBT_TLINI_H
