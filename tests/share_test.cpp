// The share directory: its lookup in "TL.INI", the process-wide cache of
// the value, and the one composer of its paths.
//
// The cache lives as long as the process, so every test runs its body in a
// fresh run of this program (under the emulator too, see SpawnSelf). Nothing
// in the parent ever asks for the share directory, so each child starts with
// the cache empty, whatever order the tests run in.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "ShareDir.h"
#include "kbt_test.h"
#include "sys.h"

using namespace kbttest;

namespace {

constexpr char kIniPath[] = "/usrdata/appset/bin/TL.INI";
constexpr char kShare[] = "/tmp/share/";

bool WriteIni(const std::string &content) { return WriteFile(kIniPath, content); }

// The body of a test that must start with the cache empty. Each runs as a
// test of its own in a fresh run of this program (ShareDirCacheInChild.*,
// registered only in that run), so GoogleTest checks and reports it there;
// the test of the same name here runs that program and expects it to pass.
constexpr char kChildVar[] = "KBT_SHARE_CHILD";

class ChildTest : public ::testing::Test {
public:
    explicit ChildTest(void (*body)()) : body_(body) {}
    void TestBody() override { body_(); }

private:
    void (*body_)();
};

// Registers body as ShareDirCacheInChild.<name> when this run is the child
// started for it.
bool RegisterChild(const char *name, void (*body)(), const char *file, int line) {
    const char *wanted = std::getenv(kChildVar);
    if (wanted == nullptr || std::string(wanted) != name) return false;
    ::testing::RegisterTest("ShareDirCacheInChild", name, nullptr, nullptr, file, line,
                            [body]() -> ::testing::Test * { return new ChildTest(body); });
    return true;
}

// Runs ShareDirCacheInChild.<name> in a fresh run of this program.
void RunInChild(const char *name) {
    const pid_t pid =
        SpawnSelf(kChildVar, name, {std::string("--gtest_filter=ShareDirCacheInChild.") + name});
    ASSERT_GT(pid, 0);
    EXPECT_EQ(WaitExit(pid), 0) << "ShareDirCacheInChild." << name
                                << " failed (its output is above)";
}

// A test whose body runs in a fresh process: CACHE_TEST(Name) { body }.
#define CACHE_TEST(name)                                                                           \
    void name##Body();                                                                             \
    [[maybe_unused]] const bool name##Registered =                                                 \
        RegisterChild(#name, &name##Body, __FILE__, __LINE__);                                     \
    TEST(ShareDirCache, name) {                                                                    \
        KBT_REQUIRE_SANDBOX();                                                                     \
        RunInChild(#name);                                                                         \
    }                                                                                              \
    void name##Body()

size_t CountIn(const std::vector<Record> &recs, const std::string &text, int level) {
    size_t n = 0;
    for (const auto &r : recs)
        if (r.text == text && r.level == level) ++n;
    return n;
}

size_t AssertionsOf(const std::vector<Record> &recs, const std::string &func) {
    size_t n = 0;
    for (const auto &r : recs)
        if (r.text == "Assertion failed" && r.func == func) ++n;
    return n;
}

CACHE_TEST(MissingKeyGivesEmptyDirectoryAndIsLookedUpAgainEveryCall) {
    ASSERT_TRUE(WriteIni("port=/dev/ttyS1\nshare_path=/tmp/x/\n"));
    LogCapture log;
    for (size_t call = 1; call <= 2; ++call) {
        SCOPED_TRACE("call " + std::to_string(call));
        const char *dir = kbt_GetFTPLocalDir();
        ASSERT_NE(dir, nullptr);
        EXPECT_STREQ(dir, "");
        auto recs = log.records();
        EXPECT_EQ(CountIn(recs, "No FtpLocalPath", KDLT_LEVEL_ERROR), call);
        EXPECT_EQ(AssertionsOf(recs, "kbt_GetFTPLocalDir"), call);
    }
    char buf[64];
    const char *path = kbt_FtpGetLocalPathName("remote/dir/a.txt", buf, sizeof buf);
    ASSERT_NE(path, nullptr);
    EXPECT_STREQ(path, "a.txt");

    // The cache stayed empty, so the key is found as soon as it appears.
    ASSERT_TRUE(WriteIni("local_share_path=/tmp/share/\n"));
    EXPECT_STREQ(kbt_GetFTPLocalDir(), kShare);
}

CACHE_TEST(NoReadableFileRecordsTheReadErrorThenTheMissingKey) {
    std::remove("/usrdata/appset/bin/TL.INI");
    std::remove("/appset/bin/TL.INI");
    LogCapture log;
    EXPECT_STREQ(kbt_GetFTPLocalDir(), "");
    const std::vector<std::string> want = {
        "Read TL.INI Error,Err=2-No such file or directory,File=TL.INI", "Assertion failed",
        "No FtpLocalPath", "Assertion failed"};
    EXPECT_EQ(log.texts(), want);
    for (const auto &r : log.records()) {
        SCOPED_TRACE(r.text);
        EXPECT_EQ(r.level, KDLT_LEVEL_ERROR);
        EXPECT_EQ(r.file, "sys");
        EXPECT_EQ(r.func, "kbt_GetFTPLocalDir");
    }
}

CACHE_TEST(EmptyValueIsNotCachedAndTheFileIsReadAgain) {
    ASSERT_TRUE(WriteIni("local_share_path=  \t\n"));
    LogCapture log;
    EXPECT_STREQ(kbt_GetFTPLocalDir(), "");
    EXPECT_EQ(log.count("local_share_path=", KDLT_LEVEL_INFO), 1u);
    EXPECT_EQ(log.count("No FtpLocalPath"), 0u);

    // The value on the next line is found when the file is read again.
    ASSERT_TRUE(WriteIni("local_share_path=\n/tmp/share/\n"));
    EXPECT_STREQ(kbt_GetFTPLocalDir(), kShare);
}

CACHE_TEST(FirstValueFoundIsKeptWhateverHappensToTheFile) {
    ASSERT_TRUE(WriteIni("port=/dev/ttyS1\r\nlocal_share_path=/tmp/share/\r\n"));
    LogCapture log;
    const char *first = kbt_GetFTPLocalDir();
    EXPECT_STREQ(first, kShare);
    EXPECT_EQ(log.count("local_share_path=/tmp/share/", KDLT_LEVEL_INFO), 1u);

    log.clear();
    ASSERT_TRUE(WriteIni("local_share_path=/tmp/other/\n"));
    EXPECT_STREQ(kbt_GetFTPLocalDir(), kShare) << "a change has no effect";
    std::remove(kIniPath);
    const char *again = kbt_GetFTPLocalDir();
    EXPECT_STREQ(again, kShare) << "a deletion has no effect";
    EXPECT_EQ(again, first) << "the same cache every time";
    EXPECT_TRUE(log.records().empty()) << "no records once cached";
}

CACHE_TEST(ValueLongerThan255IsRefusedWholeNotCut) {
    const std::string v256 = "/tmp/" + std::string(250, 'd') + "/";
    const std::string v255 = "/tmp/" + std::string(249, 'd') + "/";
    ASSERT_EQ(v256.size(), 256u);
    ASSERT_TRUE(WriteIni("local_share_path=" + v256 + "\n"));
    LogCapture log;
    EXPECT_STREQ(kbt_GetFTPLocalDir(), "");
    EXPECT_EQ(log.count("FtpLocalPath Too Long,Max=255", KDLT_LEVEL_ERROR), 1u);
    EXPECT_EQ(log.count("local_share_path=" + v256.substr(0, 255)), 0u) << "never cut";

    // Refused means still empty: the next call reads the file again.
    ASSERT_TRUE(WriteIni("local_share_path=" + v255 + "\n"));
    EXPECT_EQ(std::string(kbt_GetFTPLocalDir()), v255);
}

CACHE_TEST(ConcurrentFirstFillGivesEveryCallerTheWholeValue) {
    // The longest value, so that a half-copied one would show.
    const std::string value = "/tmp/" + std::string(249, 'c') + "/";
    ASSERT_TRUE(WriteIni("local_share_path=" + value + "\n"));
    LogCapture log;
    constexpr int kThreads = 16;
    std::atomic<int> ready{0};
    std::vector<std::string> seen(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&, i] {
            ready.fetch_add(1);
            while (ready.load() < kThreads)
                std::this_thread::yield();
            seen[i] = kbt_GetFTPLocalDir();
        });
    for (auto &t : threads)
        t.join();
    for (int i = 0; i < kThreads; ++i)
        EXPECT_EQ(seen[i], value) << "thread " << i;
    for (const auto &r : log.records())
        if (r.text.rfind("local_share_path=", 0) == 0) {
            EXPECT_EQ(r.text, "local_share_path=" + value);
        }
}

// The one composer of the share directory's paths: at most size - 1
// characters, the rest of out zero, the whole length reported either way.
TEST(ShareDirCompose, AtMostSizeMinusOneCharactersAndTheWholeLengthReported) {
    struct Case {
        const char *dir;
        const char *name;
        size_t size;
        const char *out; // what out holds
        size_t len;
        bool whole;
    } cases[] = {
        {"/tmp/share/", "a.txt", 17, "/tmp/share/a.txt", 16, true},
        {"/tmp/share/", "a.txt", 16, "/tmp/share/a.tx", 16, false},
        {"/tmp/share/", "a.txt", 11, "/tmp/share", 16, false},
        {"/tmp/share/", "a.txt", 5, "/tmp", 16, false},
        {"", "a.txt", 6, "a.txt", 5, true},
        {nullptr, "a.txt", 6, "a.txt", 5, true},
        {"/d/", "", 4, "/d/", 3, true},
        {"", "", 1, "", 0, true},
        {"", "", 0, "", 0, true},
        {"/d/", "n", 0, "", 4, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.dir != nullptr ? c.dir : "(null)") + c.name + " in " +
                     std::to_string(c.size));
        char out[32];
        std::memset(out, 'x', sizeof out);
        const kbt::ComposedPath made = kbt::ShareDir_Compose(out, c.size, c.dir, c.name);
        EXPECT_EQ(made.len, c.len);
        EXPECT_EQ(made.whole, c.whole);
        if (c.size > 0) {
            EXPECT_EQ(std::string(out), c.out);
            for (size_t i = std::strlen(c.out); i < c.size; ++i)
                EXPECT_EQ(out[i], '\0') << i;
        }
        // Nothing beyond size bytes is touched.
        for (size_t i = c.size; i < sizeof out; ++i)
            EXPECT_EQ(out[i], 'x') << i;
    }

    // The directory part of a path, given by its length, under the same bound.
    char out[8];
    kbt::ComposedPath made = kbt::ShareDir_Compose(out, sizeof out, "/a/b/c.txt", 5, "n.x");
    EXPECT_EQ(std::string(out), "/a/b/n.");
    EXPECT_EQ(made.len, 8u);
    EXPECT_FALSE(made.whole);
    made = kbt::ShareDir_Compose(out, sizeof out, "/a/b/c.txt", 3, "n.x");
    EXPECT_EQ(std::string(out), "/a/n.x");
    EXPECT_EQ(made.len, 6u);
    EXPECT_TRUE(made.whole);
}

} // namespace
