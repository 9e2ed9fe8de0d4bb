// The conversion does its GBK reading, decode and encode in one pass; this
// checks it against a plain transcription of the three separate passes
// (UTF-8 test, decode into units, encode) on many generated texts.
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Gb2312ToUtf8.h"
#include "Gb2312ToUtf8_internal.h"
#include "gbk_reference.h"
#include "kdlt.h"

namespace {

// The GBK reading that IsUtf8 and the conversion use, on texts that show
// each of its rules.
TEST(GbkOnePass, ReadsAsGbkCases) {
    const struct {
        const char *text;
        bool gbk;
    } cases[] = {
        {"", true},
        {"plain.txt", true},
        {"\xD6\xD0\xCE\xC4", true}, // two pairs
        {"a\x81\x40z", true},       // lowest lead and trail
        {"\xFE\xFE", true},         // highest lead and trail
        {"\x80\x41", false},        // 0x80 is no lead
        {"\xFF\x41", false},        // nor is 0xFF
        {"\x81\x3F", false},        // trail below 0x40
        {"\x81\xFF", false},        // trail 0xFF
        {"\xD6", false},            // a lead at the end has no trail
        {"\xE4\xB8\xAD", false},    // UTF-8 of three bytes: pair, then a lone lead
        {"\xE4\xB8\xAD\xE6", true}, // read as two pairs
    };
    for (const auto &c : cases)
        EXPECT_EQ(kbt::gbk::ReadsAsGbk(reinterpret_cast<const uint8_t *>(c.text)), c.gbk) << c.text;
}

// The three passes of the plain reference (tests/support/gbk_reference.h):
// -1 when the call is refused, else the result it gives.
int ReferenceConvert(const std::string &text, uint32_t dst_len, std::string &out) {
    int result = 0;
    if (!kbttest::gbkref::Convert(reinterpret_cast<const uint8_t *>(text.c_str()),
                                  static_cast<uint32_t>(text.size()), dst_len, out, &result))
        return -1;
    return result;
}

TEST(GbkOnePass, AgreesWithTheThreePassesOnGeneratedTexts) {
    std::mt19937 rng(20261220);
    // Byte pools that make GBK pairs, UTF-8 sequences, ASCII and odd bytes
    // likely, so that every branch is taken often.
    const std::vector<uint8_t> odd = {0x00, 0x7F, 0x80, 0xFF, 0xC0, 0xFE, 0x3F, 0x40};
    size_t checked = 0;
    for (int round = 0; round < 200000; ++round) {
        std::string text;
        const int parts = 1 + static_cast<int>(rng() % 12);
        for (int p = 0; p < parts; ++p) {
            switch (rng() % 5) {
            case 0: text += static_cast<char>(0x20 + rng() % 0x5F); break;
            case 1: // a GBK pair
                text += static_cast<char>(0x81 + rng() % 0x7E);
                text += static_cast<char>(0x40 + rng() % 0xBF);
                break;
            case 2: { // a UTF-8 sequence of 2 or 3 bytes
                int n = 2 + static_cast<int>(rng() % 2);
                text += static_cast<char>(n == 2 ? 0xC2 + rng() % 0x1E : 0xE0 + rng() % 0x10);
                for (int k = 1; k < n; ++k)
                    text += static_cast<char>(0x80 + rng() % 0x40);
                break;
            }
            case 3: text += static_cast<char>(odd[rng() % odd.size()]); break;
            default: text += static_cast<char>(rng() % 256); break;
            }
        }
        const uint32_t dst_len = 1 + rng() % 48;
        std::string want;
        const int expect = ReferenceConvert(text, dst_len, want);

        std::vector<char> dst(dst_len + 16, '\x5A');
        const int got =
            Gb2312ToUtf8(text.c_str(), static_cast<uint32_t>(text.size()), dst.data(), dst_len);
        for (size_t k = dst_len; k < dst.size(); ++k)
            ASSERT_EQ(dst[k], '\x5A');
        if (expect < 0) {
            ASSERT_EQ(got, 0);
            ASSERT_EQ(dst[0], '\x5A') << "a refused call leaves dst untouched";
            continue;
        }
        ASSERT_EQ(got, expect);
        ASSERT_EQ(std::string(dst.data()), want);
        ++checked;
    }
    EXPECT_GT(checked, 100000u);
}

// The conversion writes a table unit as two or three bytes of UTF-8 without
// looking for the one-byte form, and takes no entry as the end of the text.
TEST(GbkOnePass, EveryTableEntryTakesTwoOrThreeBytes) {
    for (uint32_t k = 0; k < KBT_GBK_ROWS * KBT_GBK_COLS; ++k) {
        ASSERT_GE(kGbkToUnicode[k], 0x80u) << "entry " << k;
        ASSERT_NE(kGbkToUnicode[k], 0xFFFFu) << "entry " << k;
    }
}

// Long texts with runs of ASCII (copied a word at a time), converted into
// destinations around the size the text needs: just too small, just enough,
// and either side of the size from which no character is checked for room.
void CountUtf8Warning(void *user, const kdlt_Record *rec) {
    if (std::strcmp(rec->text, "String is already UTF-8") == 0) ++*static_cast<size_t *>(user);
}

TEST(GbkOnePass, AgreesWithTheThreePassesOnLongTextsAndTightDestinations) {
    size_t warnings = 0;
    kdlt_SetSink(CountUtf8Warning, &warnings);
    std::mt19937 rng(20261221);
    const std::vector<uint8_t> odd = {0x00, 0x7F, 0x80, 0xFF, 0x3F, 0x40, 0xC0, 0xFE};
    size_t checked = 0;
    size_t copied = 0; // calls that copied a UTF-8 text
    for (int round = 0; round < 10000; ++round) {
        std::string text;
        const size_t target = 1 + rng() % 300; // some beyond what a 256-byte dst takes
        const bool utf8 = rng() % 4 == 0;
        while (text.size() < target) {
            const uint32_t kind = rng() % 16;
            if (kind < 6) { // an ASCII run, a word long or more
                const int n = 1 + static_cast<int>(rng() % 12);
                for (int k = 0; k < n; ++k)
                    text += static_cast<char>(0x20 + rng() % 0x5F);
            } else if (kind < 13 && !utf8) { // a GBK pair
                text += static_cast<char>(0x81 + rng() % 0x7E);
                text += static_cast<char>(0x40 + rng() % 0xBF);
            } else if (kind < 13) { // a three-byte UTF-8 sequence
                text += static_cast<char>(0xE4 + rng() % 6);
                text += static_cast<char>(0x80 + rng() % 0x40);
                text += static_cast<char>(0x80 + rng() % 0x40);
            } else if (kind < 14 && rng() % 8 == 0) {
                text += static_cast<char>(odd[rng() % odd.size()]);
            }
        }
        const uint32_t len = static_cast<uint32_t>(text.size());
        const auto *bytes = reinterpret_cast<const uint8_t *>(text.c_str());
        const bool is_utf8 = kbttest::gbkref::IsUtf8(bytes) == 1;
        std::string full;
        const int need = ReferenceConvert(text, 2 * len + 2, full);
        const uint32_t room = need > 0 ? static_cast<uint32_t>(need) + 1 : len + 1;
        const uint32_t sizes[] = {room - 1,
                                  room,
                                  room + 1,
                                  room + 3,
                                  2 * len + 1,
                                  2 * len + 2,
                                  static_cast<uint32_t>(len + 1 + rng() % (len + 4))};
        for (uint32_t dst_len : sizes) {
            std::string want;
            const int expect = ReferenceConvert(text, dst_len, want);
            std::vector<char> dst(dst_len + 16, '\x5A');
            const int got = Gb2312ToUtf8(text.c_str(), len, dst.data(), dst_len);
            for (size_t k = dst_len; k < dst.size(); ++k)
                ASSERT_EQ(dst[k], '\x5A') << "written beyond dst_len " << dst_len;
            if (expect < 0) {
                ASSERT_EQ(got, 0);
                ASSERT_EQ(dst[0], '\x5A') << "a refused call leaves dst untouched";
                continue;
            }
            ASSERT_EQ(got, expect) << "dst_len " << dst_len;
            ASSERT_EQ(std::string(dst.data()), want) << "dst_len " << dst_len;
            ++checked;
            if (is_utf8 && expect > 0) ++copied;
        }
    }
    kdlt_SetSink(nullptr, nullptr);
    EXPECT_GT(checked, 50000u);
    EXPECT_GT(copied, 500u);
    EXPECT_EQ(warnings, copied) << "one warning for every copy, none for a conversion";
}

} // namespace
