// GBK to UTF-8: the library's Gb2312ToUtf8 beside glibc iconv (opened once,
// and opened per call), ICU, a plain lookup-table loop over the same table
// (no checks at all) and that loop with the checks a converter needs, all
// interleaved in one benchmark. Gb2312ToUtf8 refuses sources of 512 bytes or
// more, so the 1 MiB text is fed to every contender in chunks of at most
// 255 bytes, each zero-terminated and none splitting a two-byte character.
#include <iconv.h>
#include <unicode/ucnv.h>

#include <cstring>
#include <string>
#include <vector>

#include "Gb2312ToUtf8.h"
#include "bench_support.h"

namespace bench {
namespace {

// "蓝牙文件传输测试.txt": eight characters and an extension, 20 bytes in GBK.
constexpr const char kNameGbk[] =
    "\xC0\xB6\xD1\xC0\xCE\xC4\xBC\xFE\xB4\xAB\xCA\xE4\xB2\xE2\xCA\xD4.txt";
constexpr size_t kTextBytes = 1u << 20;
constexpr size_t kChunkMax = 255;
constexpr size_t kDstSize = 1024;

struct Input {
    std::string name;                // GBK
    std::vector<std::string> chunks; // GBK, each at most kChunkMax bytes
    iconv_t cd = reinterpret_cast<iconv_t>(-1);
    UConverter *icu = nullptr;
    std::string error;       // the input or the library itself is wrong
    std::string iconv_error; // iconv cannot take part
    std::string icu_error;   // ICU cannot take part
};
Input *g_in = nullptr;

// ---- The contenders: GBK src (zero-terminated) to UTF-8 dst ----

size_t Lib(const std::string &src, char *dst) {
    return static_cast<size_t>(
        Gb2312ToUtf8(src.c_str(), static_cast<uint32_t>(src.size()), dst, kDstSize));
}

// The plain loop: one pass, one table lookup per character, straight to
// UTF-8, no check of any kind.
size_t Plain(const std::string &src, char *dst) {
    const auto *s = reinterpret_cast<const uint8_t *>(src.data());
    const size_t n = src.size();
    auto *d = reinterpret_cast<uint8_t *>(dst);
    for (size_t i = 0; i < n;) {
        const uint8_t b = s[i];
        if (b < 0x80) {
            *d++ = b;
            ++i;
            continue;
        }
        const uint8_t t = s[i + 1];
        const uint32_t col = t <= 0x7E ? t - 0x40u : t - 0x41u;
        const uint16_t u = kGbkToUnicode[(b - 0x81u) * KBT_GBK_COLS + col];
        if (u < 0x800) {
            *d++ = static_cast<uint8_t>(0xC0 | (u >> 6));
            *d++ = static_cast<uint8_t>(0x80 | (u & 0x3F));
        } else {
            *d++ = static_cast<uint8_t>(0xE0 | (u >> 12));
            *d++ = static_cast<uint8_t>(0x80 | ((u >> 6) & 0x3F));
            *d++ = static_cast<uint8_t>(0x80 | (u & 0x3F));
        }
        i += 2;
    }
    *d = 0;
    return static_cast<size_t>(d - reinterpret_cast<uint8_t *>(dst));
}

// The plain loop with the checks a converter needs: a lead byte in range, a
// trail byte that is there and in range, a character the table maps, and
// room for it in dst (kDstSize with the zero).
size_t Checked(const std::string &src, char *dst) {
    const auto *s = reinterpret_cast<const uint8_t *>(src.data());
    const size_t n = src.size();
    auto *d = reinterpret_cast<uint8_t *>(dst);
    uint8_t *const end = d + kDstSize - 1;
    for (size_t i = 0; i < n;) {
        const uint8_t b = s[i];
        if (b < 0x80) {
            if (d >= end) return 0;
            *d++ = b;
            ++i;
            continue;
        }
        if (b < 0x81 || b > 0xFE || i + 1 >= n) return 0;
        const uint8_t t = s[i + 1];
        if (t < 0x40 || t > 0xFE || t == 0x7F) return 0;
        const uint32_t col = t <= 0x7E ? t - 0x40u : t - 0x41u;
        const uint16_t u = kGbkToUnicode[(b - 0x81u) * KBT_GBK_COLS + col];
        if (u == 0) return 0;
        if (u < 0x800) {
            if (end - d < 2) return 0;
            *d++ = static_cast<uint8_t>(0xC0 | (u >> 6));
            *d++ = static_cast<uint8_t>(0x80 | (u & 0x3F));
        } else {
            if (end - d < 3) return 0;
            *d++ = static_cast<uint8_t>(0xE0 | (u >> 12));
            *d++ = static_cast<uint8_t>(0x80 | ((u >> 6) & 0x3F));
            *d++ = static_cast<uint8_t>(0x80 | (u & 0x3F));
        }
        i += 2;
    }
    *d = 0;
    return static_cast<size_t>(d - reinterpret_cast<uint8_t *>(dst));
}

// The UTF-8 test that Gb2312ToUtf8 runs over the whole text before it
// converts: a part of the library's figure that no conversion avoids.
size_t TestOnly(const std::string &src, char *dst) {
    dst[0] = static_cast<char>(IsUtf8(src.c_str()));
    return 1;
}

size_t IconvWith(iconv_t cd, const std::string &src, char *dst) {
    char *in = const_cast<char *>(src.data());
    size_t in_left = src.size();
    char *out = dst;
    size_t out_left = kDstSize - 1;
    if (iconv(cd, &in, &in_left, &out, &out_left) == static_cast<size_t>(-1)) return 0;
    *out = '\0';
    return static_cast<size_t>(out - dst);
}

size_t IconvCached(const std::string &src, char *dst) { return IconvWith(g_in->cd, src, dst); }

size_t IconvPerCall(const std::string &src, char *dst) {
    iconv_t cd = iconv_open("UTF-8", "GBK");
    if (cd == reinterpret_cast<iconv_t>(-1)) return 0;
    const size_t n = IconvWith(cd, src, dst);
    iconv_close(cd);
    return n;
}

size_t Icu(const std::string &src, char *dst) {
    UErrorCode err = U_ZERO_ERROR;
    const int32_t n = ucnv_toAlgorithmic(UCNV_UTF8, g_in->icu, dst, kDstSize, src.data(),
                                         static_cast<int32_t>(src.size()), &err);
    return U_SUCCESS(err) ? static_cast<size_t>(n) : 0;
}

// 1 MiB of text: one byte in eight an ASCII letter, the rest characters of
// the first level of GB2312 (lead 0xB0 to 0xD7), chosen by a fixed
// pseudo-random sequence.
std::vector<std::string> MakeText() {
    std::vector<std::string> chunks;
    std::string cur;
    uint32_t x = 12345;
    size_t total = 0;
    while (total < kTextBytes) {
        x = x * 1103515245u + 12345u;
        const uint32_t r = x >> 8;
        std::string ch;
        if (r % 8 == 0) {
            ch = static_cast<char>('a' + r % 26);
        } else {
            const uint8_t lead = static_cast<uint8_t>(0xB0 + (r >> 3) % 40);
            const uint8_t last = lead == 0xD7 ? 0xF9 : 0xFE;
            const uint8_t trail = static_cast<uint8_t>(0xA1 + (r >> 9) % (last - 0xA1 + 1));
            ch = {static_cast<char>(lead), static_cast<char>(trail)};
        }
        if (total + ch.size() > kTextBytes) break;
        if (cur.size() + ch.size() > kChunkMax) {
            chunks.push_back(cur);
            cur.clear();
        }
        cur += ch;
        total += ch.size();
    }
    if (!cur.empty()) chunks.push_back(cur);
    return chunks;
}

using Conv = size_t (*)(const std::string &, char *);

// Every contender must give the library's bytes for every input.
std::string Check(const char *what, Conv conv) {
    char a[kDstSize], b[kDstSize];
    std::vector<const std::string *> all{&g_in->name};
    for (const std::string &c : g_in->chunks)
        all.push_back(&c);
    size_t bad = 0;
    for (const std::string *s : all) {
        const size_t na = Lib(*s, a);
        const size_t nb = conv(*s, b);
        if (na == 0 || na != nb || std::memcmp(a, b, na) != 0) ++bad;
    }
    if (bad == 0) return "";
    return std::string(what) + " differs from Gb2312ToUtf8 on " + std::to_string(bad) + " inputs";
}

void Setup() {
    if (g_in != nullptr) return;
    g_in = new Input;
    g_in->name = kNameGbk;
    g_in->chunks = MakeText();
    g_in->cd = iconv_open("UTF-8", "GBK");
    UErrorCode err = U_ZERO_ERROR;
    g_in->icu = ucnv_open("windows-936-2000", &err);
    // A C library without its GBK module (a cross runtime under an
    // emulator, for one) or an ICU without its data leaves only those
    // contenders out.
    if (g_in->cd == reinterpret_cast<iconv_t>(-1))
        g_in->iconv_error = "iconv: no GBK converter here";
    if (U_FAILURE(err)) g_in->icu_error = "ICU: no code page 936 converter here";
    g_in->error = Check("plain loop", Plain);
    if (g_in->error.empty()) g_in->error = Check("checked loop", Checked);
    if (g_in->iconv_error.empty()) g_in->iconv_error = Check("iconv", IconvCached);
    if (g_in->icu_error.empty()) g_in->icu_error = Check("ICU", Icu);
}

// The reason a contender cannot run, or "".
const std::string &Unavailable(Conv conv) {
    if (!g_in->error.empty()) return g_in->error;
    if (conv == IconvCached || conv == IconvPerCall) return g_in->iconv_error;
    if (conv == Icu) return g_in->icu_error;
    static const std::string none;
    return none;
}

constexpr int kNameBatch = 1000; // conversions of the name per timed batch

// Every contender in turn within each iteration, each timed over a batch
// (the name kNameBatch times, or the whole text once), so that the machine's
// drift falls on all of them alike. A contender that cannot run here is left
// out and named.
void Interleaved(benchmark::State &state, bool text) {
    Setup();
    if (!g_in->error.empty()) {
        state.SkipWithError(g_in->error.c_str());
        for (auto _ : state) {
        }
        return;
    }
    const std::pair<const char *, Conv> all[] = {{"lib", Lib},
                                                 {"plain", Plain},
                                                 {"checked", Checked},
                                                 {"iconv_cached", IconvCached},
                                                 {"iconv_per_call", IconvPerCall},
                                                 {"icu", Icu},
                                                 {"is_utf8", TestOnly}};
    static char dst[kDstSize];
    std::vector<Contender> cs;
    for (const auto &c : all) {
        const Conv conv = c.second;
        if (!Unavailable(conv).empty()) {
            state.counters[std::string(c.first) + "_unavailable"] = 1;
            continue;
        }
        cs.push_back({c.first,
                      [conv, text](uint32_t) {
                          if (text) {
                              for (const std::string &ch : g_in->chunks) {
                                  benchmark::DoNotOptimize(conv(ch, dst));
                                  benchmark::ClobberMemory();
                              }
                          } else {
                              for (int i = 0; i < kNameBatch; ++i) {
                                  benchmark::DoNotOptimize(conv(g_in->name, dst));
                                  benchmark::ClobberMemory();
                              }
                          }
                          return true;
                      },
                      nullptr});
    }
    Paired(state, cs);
}

} // namespace

void RegisterGbkBenchmarks() {
    benchmark::RegisterBenchmark("gbk/name20", [](benchmark::State &s) {
        Interleaved(s, false);
    })->UseManualTime();
    benchmark::RegisterBenchmark("gbk/text1MiB", [](benchmark::State &s) {
        Interleaved(s, true);
    })->UseManualTime();
}

} // namespace bench
