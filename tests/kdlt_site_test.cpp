// Records whose text is split at compile time (KDLT_LOG_SITE) against the
// same records written by kdlt_Log: the sink's text, file, function and
// line and the standard-error line must be the same bytes, for every
// conversion's edge values, strings around the length where the text is
// cut, a %c of zero anywhere (also under the "..." of a cut text), and the
// formats that are not split and go to kdlt_Log.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "kbt_test.h"
#include "kdlt.h"
#include "kdlt_site.h"

namespace {

using kbttest::StderrCapture;

struct Seen {
    std::string text;
    std::string file;
    std::string func;
    int line = 0;
    int level = 0;
    int count = 0;
};

void Collect(void *user, const kdlt_Record *r) {
    auto *s = static_cast<Seen *>(user);
    s->text = r->text;
    s->file = r->file;
    s->func = r->func;
    s->line = r->line;
    s->level = r->level;
    ++s->count;
}

class KdltSite : public ::testing::Test {
protected:
    void SetUp() override {
        kdlt_SetLevel(KDLT_LEVEL_INFO);
        ctx_ = kdlt_RegContext("SITE", "split texts", KDLT_LEVEL_INFO, 0);
        ASSERT_GE(ctx_, 0);
    }
    void TearDown() override {
        kdlt_SetSink(nullptr, nullptr);
        kdlt_SetStderr(1);
    }

    // Writes one record both ways (write(ctx, split or not)), each with the
    // sink installed and with its standard-error line captured, and checks
    // that both give the same bytes; returns the text.
    template <class F> std::string Both(F write) {
        Seen site;
        Seen plain;
        std::string site_line;
        std::string plain_line;
        Run(write, true, &site, &site_line);
        Run(write, false, &plain, &plain_line);
        EXPECT_EQ(site.count, 1);
        EXPECT_EQ(plain.count, 1);
        EXPECT_EQ(site.text, plain.text);
        EXPECT_EQ(site.file, plain.file);
        EXPECT_EQ(site.func, plain.func);
        EXPECT_EQ(site.line, plain.line);
        EXPECT_EQ(site.level, plain.level);
        EXPECT_EQ(site_line, plain_line);
        EXPECT_FALSE(site_line.empty());
        return site.text;
    }

    template <class F> void Run(F write, bool split, Seen *seen, std::string *line) {
        kdlt_SetSink(Collect, seen);
        StderrCapture cap;
        ASSERT_TRUE(cap.ok());
        write(ctx_, split);
        *line = cap.Finish();
        kdlt_SetSink(nullptr, nullptr);
    }

    int ctx_ = -1;
};

// The record text kdlt_Log's formatter gives: the C library's text, cut to
// 1023 bytes ending in "..." when longer, and ended at a zero byte.
std::string Expected(const std::string &full) {
    std::string t = full;
    if (t.size() >= 1024) t = t.substr(0, 1020) + "...";
    return t.substr(0, t.find('\0'));
}

// Both ways on one source line, so that the line is the same.
#define BOTH_AS(ctx_word, level, func, ...)                                                        \
    Both([&](int, bool split) {                                                                    \
        if (split)                                                                                 \
            KDLT_LOG_SITE(ctx_word, level, "site_test", func, __VA_ARGS__);                        \
        else                                                                                       \
            kdlt_Log(ctx_word, level, 0, "site_test", func, __LINE__, __VA_ARGS__);                \
    })
#define BOTH(...) BOTH_AS(ctx_, KDLT_LEVEL_INFO, __func__, __VA_ARGS__)

TEST_F(KdltSite, IntegerConversionsGiveTheCLibrarysDigits) {
    const int ints[] = {0, 1, -1, 9, 10, 99, 100, 12345, INT_MAX, INT_MIN};
    const unsigned uns[] = {0u,     1u,      0xfu,     0x10u,       0xffu,
                            0x100u, 0xabcdu, 0x12345u, 0xdeadbeefu, UINT_MAX};
    for (size_t i = 0; i < sizeof ints / sizeof ints[0]; ++i) {
        const int d = ints[i];
        const unsigned u = uns[i];
        char want[128];
        snprintf(want, sizeof want, "d=%d,i=%i,u=%u,x=0x%x,X=%X,c=%c.100%%", d, d, u, u, u, 'k');
        EXPECT_EQ(BOTH("d=%d,i=%i,u=%u,x=0x%x,X=%X,c=%c.100%%", d, d, u, u, u, 'k'), want)
            << d << " " << u;
    }
    EXPECT_EQ(BOTH("%u", static_cast<unsigned>(INT_MIN)), "2147483648");
    EXPECT_EQ(BOTH("%d,%d", -7, 7), "-7,7");
    EXPECT_EQ(BOTH("no conversion at all, longer than sixteen bytes"),
              "no conversion at all, longer than sixteen bytes");
    EXPECT_EQ(BOTH("%s", ""), "");
}

// A string is cut where the text reaches 1023 bytes; every length from
// short to well beyond, with literals and conversions behind the string.
TEST_F(KdltSite, StringsAroundTheCutGiveTheSameText) {
    const char *null_str = nullptr;
    EXPECT_EQ(BOTH("Name=%s,Id=%d", null_str, 3), "Name=(null),Id=3");
    std::string name;
    for (size_t len = 0; len <= 1100; len += (len < 40 || (len > 980 && len < 1030)) ? 1 : 37) {
        name.assign(len, 'n');
        for (size_t k = 0; k < len; k += 7)
            name[k] = static_cast<char>('a' + k % 26);
        const unsigned hdl = 0x401u + static_cast<unsigned>(len);
        char want[2048];
        snprintf(want, sizeof want, "SetDevName,Hdl=0x%x,Name=%s,Ctx=0x%x", hdl, name.c_str(),
                 0x1234u);
        EXPECT_EQ(BOTH("SetDevName,Hdl=0x%x,Name=%s,Ctx=0x%x", hdl, name.c_str(), 0x1234u),
                  Expected(want))
            << len;
        snprintf(want, sizeof want, "%s%s|%d", name.c_str(), name.c_str(), INT_MIN);
        EXPECT_EQ(BOTH("%s%s|%d", name.c_str(), name.c_str(), INT_MIN), Expected(want)) << len;
    }
}

// Strings at every alignment, at the start and at the end of a page with no
// page before or behind it: the string's length is found without touching
// a byte beyond its own page.
TEST_F(KdltSite, StringsAtEveryAlignmentAndAtPageBoundaries) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    void *map = mmap(nullptr, 3 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(map, MAP_FAILED);
    char *const data = static_cast<char *>(map) + page;
    ASSERT_EQ(mprotect(map, page, PROT_NONE), 0);
    ASSERT_EQ(mprotect(data + page, page, PROT_NONE), 0);
    for (size_t len = 0; len <= 40; ++len) {
        const std::string want(len, static_cast<char>('a' + len % 26));
        for (size_t off = 0; off < 16; ++off) {
            // The zero as the page's last byte (off 0) and before it; then
            // the string from the page's first byte (off 0) and after it.
            for (char *s : {data + page - 1 - len - off, data + off}) {
                memcpy(s, want.data(), len);
                s[len] = '\0';
                EXPECT_EQ(BOTH("Name=%s,Id=%d", s, 1), "Name=" + want + ",Id=1")
                    << len << " " << off;
            }
        }
    }
    munmap(map, 3 * page);
}

// A %c of zero ends the text, unless the "..." of a cut text covers it.
TEST_F(KdltSite, AZeroCharacterEndsTheTextAsItDoesForKdltLog) {
    EXPECT_EQ(BOTH("ab%cde", 0), "ab");
    EXPECT_EQ(BOTH("%c", 0), "");
    for (size_t len = 1015; len <= 1025; ++len) {
        const std::string head(len, 'h');
        const std::string tail(40, 't');
        std::string full = head;
        full += '\0';
        full += tail;
        EXPECT_EQ(BOTH("%s%c%s", head.c_str(), 0, tail.c_str()), Expected(full)) << len;
    }
}

// Function names of any kind, and a record of no registered context.
TEST_F(KdltSite, FunctionNamesAndContextsGiveTheSameLine) {
    const char *func = "kbt_SomeRequest";
    EXPECT_EQ(BOTH_AS(ctx_, KDLT_LEVEL_INFO, func, "Id=%d", 5), "Id=5");
    EXPECT_EQ(BOTH_AS(-1, KDLT_LEVEL_INFO, func, "Id=%d", 6), "Id=6");
    EXPECT_EQ(BOTH_AS(ctx_, KDLT_LEVEL_INFO, "kbt_Literal", "Id=%d", 7), "Id=7");
    // Error and warning records take kdlt_Log's way, with the same result.
    EXPECT_EQ(BOTH_AS(ctx_, KDLT_LEVEL_WARN, func, "Id=%d", 8), "Id=8");
    EXPECT_EQ(BOTH_AS(-1, KDLT_LEVEL_ERROR, func, "Id=%d", 9), "Id=9");
    Seen seen;
    std::string line;
    Run([&](int ctx, bool) { KDLT_LOG_SITE(ctx, KDLT_LEVEL_INFO, "site_test", func, "Id=%d", 5); },
        true, &seen, &line);
    EXPECT_EQ(line, "SITE I site_test.kbt_SomeRequest:" + std::to_string(seen.line) + " Id=5\n");
    // A literal name and __func__ are measured when compiling.
    EXPECT_EQ(kdlt::SiteFuncLen("kbt_X"), 5u);
    EXPECT_EQ(kdlt::SiteFuncLen(__func__), sizeof(__func__) - 1);
    EXPECT_EQ(kdlt::SiteFuncLen(func), KDLT_FUNC_LEN_UNKNOWN);
}

// A record above its level is dropped by the split path too, and control
// characters are escaped on its line alone.
TEST_F(KdltSite, LevelsAndEscapesAreTheService) {
    Seen seen;
    kdlt_SetSink(Collect, &seen);
    KDLT_LOG_SITE(ctx_, KDLT_LEVEL_DEBUG, "site_test", __func__, "dropped %d", 1);
    EXPECT_EQ(seen.count, 0);
    kdlt_SetSink(nullptr, nullptr);
    EXPECT_EQ(BOTH("line\nfeed\t%s", "x\x01y"), "line\nfeed\tx\x01y");
    // Only the string can bring one in; a %c too.
    EXPECT_EQ(BOTH("Name=%s", "a\nb\x7f"), "Name=a\nb\x7f");
    EXPECT_EQ(BOTH("Key=%c", '\r'), "Key=\r");
}

// Which formats are split: bare conversions only, literal runs up to 255
// bytes, and no more than the bound of fixed bytes.
TEST(KdltSiteShape, OnlyBareConversionsAreSplit) {
    EXPECT_TRUE(kdlt::SiteShapeOf("a%db%ic%ud%xe%Xf%sg%ch%%").ok);
    EXPECT_EQ(kdlt::SiteShapeOf("a%db%ic%ud%xe%Xf%sg%ch%%").convs, 7u);
    EXPECT_TRUE(kdlt::SiteShapeOf("").ok);
    for (const char *f : {"%5d", "%lu", "%zu", "%p", "%-3s", "%08x", "%.3s", "%f", "%"})
        EXPECT_FALSE(kdlt::SiteShapeOf(f).ok) << f;
    const std::string run(255, 'r');
    EXPECT_TRUE(kdlt::SiteShapeOf(run.c_str()).ok);
    EXPECT_FALSE(kdlt::SiteShapeOf((run + "r").c_str()).ok);
    // Fixed bytes: 42 %d of at most 11 bytes and their commas fit, 43 not.
    std::string many;
    for (int i = 0; i < 43; ++i)
        many += "%d,";
    EXPECT_FALSE(kdlt::SiteShapeOf(many.c_str()).ok);
    EXPECT_TRUE(kdlt::SiteShapeOf(many.substr(3).c_str()).ok);
}

TEST_F(KdltSite, FormatsThatAreNotSplitGoToKdltLog) {
    EXPECT_EQ(BOTH("%5d|%-4s|%08x|%lu", 42, "ab", 0xbeefu, 123456789ul),
              "   42|ab  |0000beef|123456789");
    char want[64];
    snprintf(want, sizeof want, "%p", static_cast<void *>(this));
    EXPECT_EQ(BOTH("%p", static_cast<void *>(this)), want);
}

} // namespace

namespace {

// A record of another thread reaches the sink too (the sink's guard is the
// thread's own).
TEST_F(KdltSite, RecordsOfOtherThreadsReachTheSink) {
    Seen seen;
    kdlt_SetSink(Collect, &seen);
    std::thread([&] {
        KDLT_LOG_SITE(ctx_, KDLT_LEVEL_INFO, "site_test", __func__, "T=%d", 1);
    }).join();
    std::thread([&] { kdlt_Log(ctx_, KDLT_LEVEL_INFO, 0, "site_test", "f", 1, "T=%d", 2); }).join();
    kdlt_SetSink(nullptr, nullptr);
    EXPECT_EQ(seen.count, 2);
    EXPECT_EQ(seen.text, "T=2");
}

} // namespace
