// GBK to UTF-8 conversion: the UTF-8 test, the conversion rules, the mapping
// table against ICU's code page 936 converter, and writes kept within dst.
#include <gtest/gtest.h>

#include <unicode/ucnv.h>
#include <unicode/ustring.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "Gb2312ToUtf8.h"
#include "kdlt.h"

namespace {

constexpr uint8_t kCanary = 0xA5;
constexpr size_t kSlack = 32;
const char kAlreadyUtf8[] = "String is already UTF-8";

std::string FromHex(const std::string &hex) {
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<char>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return out;
}

std::string ToHex(const std::string &bytes) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : bytes) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 0xF]);
    }
    return out;
}

// Keeps the records of the conversion module for its lifetime.
class Records {
public:
    Records() { kdlt_SetSink(&Records::Sink, this); }
    ~Records() { kdlt_SetSink(nullptr, nullptr); }
    // Warnings "String is already UTF-8" written by Gb2312ToUtf8.
    size_t utf8Warnings() const {
        std::lock_guard<std::mutex> lock(mu_);
        size_t n = 0;
        for (const auto &r : recs_)
            if (r.level == KDLT_LEVEL_WARN && r.text == kAlreadyUtf8 && r.file == "Gb2312ToUtf8" &&
                r.func == "Gb2312ToUtf8")
                ++n;
        return n;
    }
    size_t total() const {
        std::lock_guard<std::mutex> lock(mu_);
        return recs_.size();
    }

private:
    struct Rec {
        int level;
        std::string file, func, text;
    };
    static void Sink(void *user, const kdlt_Record *rec) {
        auto *self = static_cast<Records *>(user);
        std::lock_guard<std::mutex> lock(self->mu_);
        self->recs_.push_back({rec->level, rec->file ? rec->file : "", rec->func ? rec->func : "",
                               rec->text ? rec->text : ""});
    }
    mutable std::mutex mu_;
    std::vector<Rec> recs_;
};

// A destination of dst_len bytes inside a canary-filled buffer.
struct Dst {
    explicit Dst(size_t len) : len(len), buf(len + kSlack, kCanary) {}
    char *data() { return reinterpret_cast<char *>(buf.data()); }
    bool untouched() const {
        for (uint8_t b : buf)
            if (b != kCanary) return false;
        return true;
    }
    bool tailUntouched() const {
        for (size_t i = len; i < buf.size(); ++i)
            if (buf[i] != kCanary) return false;
        return true;
    }
    // The zero-terminated text at the start of dst (up to dst_len bytes).
    std::string text() const {
        std::string out;
        for (size_t i = 0; i < len && buf[i] != 0; ++i)
            out.push_back(static_cast<char>(buf[i]));
        return out;
    }
    size_t len;
    std::vector<uint8_t> buf;
};

// ---- IsUtf8 ----

struct Utf8Case {
    const char *hex;
    int expected;
};

TEST(GbkIsUtf8, Cases) {
    const Utf8Case cases[] = {
        {"", 0},                   // empty
        {"80", 0},                 // neither GBK nor a UTF-8 lead
        {"C3", 0},                 // UTF-8 lead without its continuation
        {"C080", 0},               // a GBK pair
        {"C3A9", 0},               // a GBK pair, also UTF-8
        {"E4B8ADE69687", 0},       // three GBK pairs, also UTF-8
        {"68656C6C6F2E747874", 0}, // plain ASCII
        {"E4B8AD", 1},             // ends in a lone GBK lead
        {"EDA080", 1},             // an encoded surrogate passes the structure test
        {"F888808080", 1},         // a five-byte form passes too
        {"FC8480808080", 1},       // and a six-byte form
        {"FE", 0},                 // seven leading ones
        {"E4B8ADFF", 0},           // 0xFF is never UTF-8
        {"E4B8ADE696", 0},         // a sequence cut short
    };
    for (const auto &c : cases) {
        const std::string text = FromHex(c.hex);
        EXPECT_EQ(IsUtf8(text.c_str()), c.expected) << c.hex;
    }
}

// ---- Gb2312ToUtf8 ----

struct ConvCase {
    const char *in; // source bytes, hex
    long src_len;   // -1: the length of the source
    uint32_t dst_len;
    const char *out; // expected text in dst, hex; nullptr: dst untouched
    int result;
    bool warning; // "String is already UTF-8" expected
};

TEST(GbkConvert, Cases) {
    const ConvCase cases[] = {
        {"D6D0CEC4", -1, 256, "E4B8ADE69687", 6, false},
        {"D2BB", -1, 256, "E4B880", 3, false}, // low byte of U+4E00 is zero
        {"A1A1", -1, 256, "E38080", 3, false}, // U+3000
        {"A1A4", -1, 256, "C2B7", 2, false},   // a two-byte UTF-8 form
        {"68656C6C6F2E747874", -1, 256, "68656C6C6F2E747874", 9, false},
        {"D6D02E747874", -1, 256, "E4B8AD2E747874", 7, false},
        {"E4B8AD", -1, 256, "E4B8AD", 3, true},  // already UTF-8: copied
        {"E4B8AD", -1, 4, "E4B8AD", 3, true},    // the copy just fits
        {"E4B8AD", 1, 4, nullptr, 0, false},     // source does not end at src_len: refused
        {"D6D0CEC4", 2, 256, nullptr, 0, false}, // likewise for GBK text
        {"E4B8ADE69687", -1, 256, "E6B693EE859FE69E83", 9, false}, // E4B8 ADE6 9687
        {"C3A9", -1, 256, "E88C85", 3, false},                     // GBK C3A9
        {"8120", -1, 256, "EFBFBF", 3, false}, // bad trail consumed with its lead
        {"817F", -1, 256, "EFBFBF", 3, false},
        {"81FF", -1, 256, "EFBFBF", 3, false},
        {"FF41", -1, 256, "EFBFBF", 3, false}, // 0xFF skips the next byte
        {"41FF", -1, 256, "41EFBFBF", 4, false},
        {"80", -1, 256, "C280", 2, false},
        {"AAA1", -1, 256, "EE8080", 3, false},   // first code of the private area
        {"FEFE", -1, 256, "EE9385", 3, false},   // last code of the second run
        {"41D6", -1, 256, "41EFBFBF", 4, false}, // lead byte at the end
        {"410042", -1, 256, "41", 1, false},     // a zero byte ends the text
        {"004142", -1, 256, "", 0, false},       // a zero first byte: empty text
        {"D6D0CEC4D6D0CEC4", -1, 13, "E4B8ADE69687E4B8ADE69687", 12, false},
        {"D6D0CEC4D6D0CEC4", -1, 12, "", 0, false}, // does not fit: dst empty
        {"D6D0CEC4D6D0CEC4", -1, 9, "", 0, false},
        {"D6D0CEC4", -1, 4, nullptr, 0, false}, // src_len == dst_len
        {"E4B8AD", -1, 3, nullptr, 0, false},
        {"D6D0CEC4", -1, 2, nullptr, 0, false},
        {"D6D0CEC4", 0, 256, nullptr, 0, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.in) + " src_len " + std::to_string(c.src_len) + " dst_len " +
                     std::to_string(c.dst_len));
        const std::string src = FromHex(c.in);
        const uint32_t src_len =
            c.src_len < 0 ? static_cast<uint32_t>(src.size()) : static_cast<uint32_t>(c.src_len);
        Dst dst(c.dst_len);
        Records records;
        const int result = Gb2312ToUtf8(src.c_str(), src_len, dst.data(), c.dst_len);
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(records.utf8Warnings(), c.warning ? 1u : 0u);
        EXPECT_EQ(records.total(), c.warning ? 1u : 0u);
        EXPECT_TRUE(dst.tailUntouched());
        if (c.out == nullptr) {
            EXPECT_TRUE(dst.untouched());
        } else {
            EXPECT_EQ(ToHex(dst.text()), c.out);
            EXPECT_EQ(dst.buf[0] == 0 ? 0u : dst.text().size(), static_cast<size_t>(c.result));
        }
    }
}

TEST(GbkConvert, NullArgumentsAreRefused) {
    const std::string src = FromHex("D6D0");
    Dst dst(16);
    EXPECT_EQ(Gb2312ToUtf8(nullptr, 2, dst.data(), 16), 0);
    EXPECT_EQ(Gb2312ToUtf8(src.c_str(), 2, nullptr, 16), 0);
    EXPECT_EQ(Gb2312ToUtf8(nullptr, 2, nullptr, 16), 0);
    EXPECT_TRUE(dst.untouched());
}

// The intermediate buffer holds 511 units and a zero: a longer source is
// refused whatever dst_len allows, the already-UTF-8 case included.
TEST(GbkConvert, SourceBeyondUnitBufferIsRefused) {
    struct {
        std::string src;
        const char *what;
    } cases[] = {
        {std::string(512, 'a'), "ASCII"},
        {std::string(510, 'a') + FromHex("E4B8"), "GBK"},
        {std::string(509, 'a') + FromHex("E4B8AD"), "UTF-8"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(c.src.size(), 512u);
        Dst dst(1024);
        Records records;
        EXPECT_EQ(Gb2312ToUtf8(c.src.c_str(), 512, dst.data(), 1024), 0);
        EXPECT_TRUE(dst.untouched());
        EXPECT_EQ(records.total(), 0u);
    }

    // 511 bytes still fit.
    const std::string longest = std::string(509, 'a') + FromHex("D6D0");
    Dst dst(1024);
    EXPECT_EQ(Gb2312ToUtf8(longest.c_str(), 511, dst.data(), 1024), 512);
    EXPECT_EQ(ToHex(dst.text()), ToHex(std::string(509, 'a')) + "E4B8AD");
    EXPECT_TRUE(dst.tailUntouched());
}

// ---- The mapping table against ICU ----

TEST(GbkTable, MatchesCodePage936Converter) {
    UErrorCode err = U_ZERO_ERROR;
    UConverter *cnv = ucnv_open("windows-936-2000", &err);
    ASSERT_TRUE(U_SUCCESS(err)) << u_errorName(err);
    ASSERT_NE(cnv, nullptr);

    Records records;
    size_t checked = 0;
    for (unsigned lead = 0x81; lead <= 0xFE; ++lead) {
        for (unsigned trail = 0x40; trail <= 0xFE; ++trail) {
            if (trail == 0x7F) continue;
            const char code[3] = {static_cast<char>(lead), static_cast<char>(trail), 0};
            SCOPED_TRACE(ToHex(std::string(code, 2)));

            UChar uc[4] = {};
            err = U_ZERO_ERROR;
            ucnv_resetToUnicode(cnv);
            const int32_t n = ucnv_toUChars(cnv, uc, 4, code, 2, &err);
            ASSERT_TRUE(U_SUCCESS(err)) << u_errorName(err);
            ASSERT_EQ(n, 1);

            const unsigned col = trail < 0x7F ? trail - 0x40 : trail - 0x41;
            const unsigned idx = (lead - 0x81) * KBT_GBK_COLS + col;
            ASSERT_EQ(kGbkToUnicode[idx], uc[0]);

            char want[8] = {};
            int32_t want_len = 0;
            err = U_ZERO_ERROR;
            u_strToUTF8(want, sizeof(want), &want_len, uc, 1, &err);
            ASSERT_TRUE(U_SUCCESS(err)) << u_errorName(err);

            char got[256];
            std::memset(got, 0x5A, sizeof(got));
            ASSERT_EQ(Gb2312ToUtf8(code, 2, got, sizeof(got)), want_len);
            ASSERT_EQ(std::string(got, static_cast<size_t>(want_len) + 1),
                      std::string(want, static_cast<size_t>(want_len) + 1));
            ++checked;
        }
    }
    ucnv_close(cnv);
    EXPECT_EQ(checked, static_cast<size_t>(KBT_GBK_ROWS * KBT_GBK_COLS));
    EXPECT_EQ(records.total(), 0u);
}

// ---- Writes stay within dst_len ----

TEST(GbkConvert, NeverWritesAtOrBeyondDstLen) {
    const char *inputs[] = {
        "D6D0CEC4D6D0CEC4",   // GBK, 12 bytes of UTF-8
        "E4B8ADE69687E4B8AD", // already UTF-8, copied
        "68656C6C6F2E747874", // ASCII
        "41FF42D6",           // bad sequences
        "80A1A4D2BB",         // one-, two- and three-byte forms
    };
    for (const char *hex : inputs) {
        const std::string src = FromHex(hex);
        const uint32_t src_len = static_cast<uint32_t>(src.size());
        Dst wide(256);
        const int full = Gb2312ToUtf8(src.c_str(), src_len, wide.data(), 256);
        ASSERT_GT(full, 0) << hex;
        const std::string expected = wide.text();

        for (uint32_t dst_len = 1; dst_len <= 48; ++dst_len) {
            SCOPED_TRACE(std::string(hex) + " dst_len " + std::to_string(dst_len));
            Dst dst(dst_len);
            const int result = Gb2312ToUtf8(src.c_str(), src_len, dst.data(), dst_len);
            EXPECT_TRUE(dst.tailUntouched());
            if (src_len >= dst_len) {
                EXPECT_EQ(result, 0);
                EXPECT_TRUE(dst.untouched());
            } else if (expected.size() < dst_len) {
                EXPECT_EQ(result, full);
                EXPECT_EQ(dst.text(), expected);
                EXPECT_EQ(dst.buf[expected.size()], 0);
            } else {
                EXPECT_EQ(result, 0);
                EXPECT_EQ(dst.buf[0], 0);
            }
        }
    }
}

// ---- Reads stay within the source and its terminator ----

// Every source ends right before a page that cannot be read, so a read past
// its terminator faults. The endings are those where the conversion steps
// by two (a lead byte or 0xFF as the last byte) or reads ahead (an ASCII
// word, a pair's trail), into destinations roomy and tight.
TEST(GbkConvert, ReadsNothingBeyondTheTerminator) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    void *map = mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(map, MAP_FAILED);
    auto *base = static_cast<char *>(map);
    ASSERT_EQ(mprotect(base + page, page, PROT_NONE), 0);
    const char *endings[] = {
        "D6",         // a lead at the end takes the terminator as its trail
        "41FF",       // 0xFF skips the byte after it
        "D6D0D6",     // a pair, then a lone lead
        "616263",     // ASCII shorter than a word
        "6162636465", // a word and one byte more
        "D6D0",       // a pair at the end
        "E4B8ADE6",   // reads as two pairs
        "E4B8AD",     // UTF-8 that ends in a lone lead: copied
        "80",         // no lead
    };
    for (const char *hex : endings) {
        const std::string src = FromHex(hex);
        char *at = base + page - src.size() - 1;
        std::memcpy(at, src.c_str(), src.size() + 1);
        const uint32_t src_len = static_cast<uint32_t>(src.size());
        Dst wide(256);
        const int full = Gb2312ToUtf8(src.c_str(), src_len, wide.data(), 256);
        ASSERT_GT(full, 0) << hex;
        for (uint32_t dst_len : {256u, src_len + 1, src_len + 2, 2 * src_len + 1}) {
            SCOPED_TRACE(std::string(hex) + " dst_len " + std::to_string(dst_len));
            Dst dst(dst_len);
            const int got = Gb2312ToUtf8(at, src_len, dst.data(), dst_len);
            EXPECT_TRUE(dst.tailUntouched());
            if (got > 0 || dst_len == 256) {
                EXPECT_EQ(got, full);
                EXPECT_EQ(dst.text(), wide.text());
            }
        }
    }
    munmap(map, 2 * page);
}

} // namespace
