// The fuzz targets' reader of their input: bytes and little-endian words,
// zeros once the input is used up.
#ifndef KBT_FUZZ_READER_H
#define KBT_FUZZ_READER_H

#include <cstddef>
#include <cstdint>

namespace fuzz {

struct Reader {
    const uint8_t *p;
    size_t n;
    uint8_t Byte() {
        if (n == 0) return 0;
        --n;
        return *p++;
    }
    uint64_t Word(int bytes) {
        uint64_t v = 0;
        for (int i = 0; i < bytes; ++i)
            v |= static_cast<uint64_t>(Byte()) << (8 * i);
        return v;
    }
};

} // namespace fuzz

#endif // KBT_FUZZ_READER_H
