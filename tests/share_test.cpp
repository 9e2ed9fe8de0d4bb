// The share directory: its lookup in "TL.INI" and the process-wide cache of
// the value.
//
// The cache lives as long as the process, so every test runs its body in a
// child process forked by a death test. Nothing in the test process itself
// ever asks for the share directory, so each child starts with the cache
// empty, whatever order the tests run in. (The forked style also works under
// a user-mode emulator, where re-executing the binary does not.)
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kbt_test.h"
#include "sys.h"

using namespace kbttest;

namespace {

constexpr char kIniPath[] = "/usrdata/appset/bin/TL.INI";
constexpr char kShare[] = "/tmp/share/";

void MakeDirs(const std::string &dir) {
    for (size_t i = 1; i <= dir.size(); ++i)
        if (i == dir.size() || dir[i] == '/') mkdir(dir.substr(0, i).c_str(), 0755);
}

bool WriteIni(const std::string &content) {
    MakeDirs("/usrdata/appset/bin");
    FILE *f = std::fopen(kIniPath, "wb");
    if (f == nullptr) return false;
    bool ok = std::fwrite(content.data(), 1, content.size(), f) == content.size();
    return std::fclose(f) == 0 && ok;
}

// Collects the failed checks of a body that runs in a child process, which
// reports them on standard error and through its exit code.
class Checks {
public:
    void expect(bool ok, const std::string &what) {
        if (!ok) failures_ << what << "\n";
    }
    template <class A, class B>
    void equal(const A &actual, const B &expected, const std::string &what) {
        if (!(actual == expected)) {
            std::ostringstream s;
            s << what << ": got \"" << actual << "\", expected \"" << expected << "\"";
            expect(false, s.str());
        }
    }
    [[noreturn]] void exit() {
        std::string text = failures_.str();
        if (!text.empty()) {
            std::fputs(text.c_str(), stderr);
            std::fflush(stderr);
            _exit(1);
        }
        _exit(0);
    }

private:
    std::ostringstream failures_;
};

// Runs body in a child process and expects it to find no failure.
void InFreshProcess(void (*body)(Checks &)) {
    GTEST_FLAG_SET(death_test_style, "fast");
    EXPECT_EXIT(
        {
            Checks c;
            body(c);
            c.exit();
        },
        ::testing::ExitedWithCode(0), "");
}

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

TEST(ShareDirCache, MissingKeyGivesEmptyDirectoryAndIsLookedUpAgainEveryCall) {
    KBT_REQUIRE_SANDBOX();
    InFreshProcess([](Checks &c) {
        c.expect(WriteIni("port=/dev/ttyS1\nshare_path=/tmp/x/\n"), "write TL.INI");
        LogCapture log;
        for (int call = 1; call <= 2; ++call) {
            const char *dir = kbt_GetFTPLocalDir();
            c.expect(dir != nullptr, "never null");
            c.equal(std::string(dir ? dir : "?"), "", "empty directory");
            auto recs = log.records();
            c.equal(CountIn(recs, "No FtpLocalPath", KDLT_LEVEL_ERROR), size_t(call),
                    "one error per call");
            c.equal(AssertionsOf(recs, "kbt_GetFTPLocalDir"), size_t(call),
                    "one assertion per call");
        }
        char buf[64];
        const char *path = kbt_FtpGetLocalPathName("remote/dir/a.txt", buf, sizeof buf);
        c.equal(std::string(path ? path : "(null)"), "a.txt", "bare file name");

        // The cache stayed empty, so the key is found as soon as it appears.
        c.expect(WriteIni("local_share_path=/tmp/share/\n"), "rewrite TL.INI");
        c.equal(std::string(kbt_GetFTPLocalDir()), kShare, "found on the next call");
    });
}

TEST(ShareDirCache, NoReadableFileRecordsTheReadErrorThenTheMissingKey) {
    KBT_REQUIRE_SANDBOX();
    InFreshProcess([](Checks &c) {
        std::remove("/usrdata/appset/bin/TL.INI");
        std::remove("/appset/bin/TL.INI");
        LogCapture log;
        c.equal(std::string(kbt_GetFTPLocalDir()), "", "empty directory");
        auto recs = log.records();
        std::vector<std::string> seq;
        for (const auto &r : recs) seq.push_back(r.text);
        std::vector<std::string> want = {
            "Read TL.INI Error,Err=2-No such file or directory,File=TL.INI", "Assertion failed",
            "No FtpLocalPath", "Assertion failed"};
        c.expect(seq == want, "records in order: read error, assertion, missing key, assertion");
        for (const auto &r : recs) {
            c.equal(r.level, KDLT_LEVEL_ERROR, "level of " + r.text);
            c.equal(r.file, "sys", "module of " + r.text);
            c.equal(r.func, "kbt_GetFTPLocalDir", "function of " + r.text);
        }
    });
}

TEST(ShareDirCache, EmptyValueIsNotCachedAndTheFileIsReadAgain) {
    KBT_REQUIRE_SANDBOX();
    InFreshProcess([](Checks &c) {
        c.expect(WriteIni("local_share_path=  \t\n"), "write TL.INI");
        LogCapture log;
        c.equal(std::string(kbt_GetFTPLocalDir()), "", "empty value");
        c.equal(log.count("local_share_path=", KDLT_LEVEL_INFO), size_t(1), "record with empty value");
        c.equal(log.count("No FtpLocalPath"), size_t(0), "the key was found");

        c.expect(WriteIni("local_share_path=\n/tmp/share/\n"), "rewrite TL.INI");
        c.equal(std::string(kbt_GetFTPLocalDir()), kShare, "value on the next line, read again");
    });
}

TEST(ShareDirCache, FirstValueFoundIsKeptWhateverHappensToTheFile) {
    KBT_REQUIRE_SANDBOX();
    InFreshProcess([](Checks &c) {
        c.expect(WriteIni("port=/dev/ttyS1\r\nlocal_share_path=/tmp/share/\r\n"), "write TL.INI");
        LogCapture log;
        const char *first = kbt_GetFTPLocalDir();
        c.equal(std::string(first), kShare, "value without the carriage return");
        c.equal(log.count("local_share_path=/tmp/share/", KDLT_LEVEL_INFO), size_t(1),
                "information record");

        log.clear();
        c.expect(WriteIni("local_share_path=/tmp/other/\n"), "change TL.INI");
        c.equal(std::string(kbt_GetFTPLocalDir()), kShare, "change has no effect");
        std::remove(kIniPath);
        const char *again = kbt_GetFTPLocalDir();
        c.equal(std::string(again), kShare, "deletion has no effect");
        c.expect(again == first, "the same cache every time");
        c.equal(log.records().size(), size_t(0), "no records once cached");
    });
}

TEST(ShareDirCache, ValueLongerThan255IsRefusedWholeNotCut) {
    KBT_REQUIRE_SANDBOX();
    InFreshProcess([](Checks &c) {
        const std::string v256 = "/tmp/" + std::string(250, 'd') + "/";
        const std::string v255 = "/tmp/" + std::string(249, 'd') + "/";
        c.equal(v256.size(), size_t(256), "test value");
        c.expect(WriteIni("local_share_path=" + v256 + "\n"), "write TL.INI");
        LogCapture log;
        c.equal(std::string(kbt_GetFTPLocalDir()), "", "too long value refused");
        c.equal(log.count("FtpLocalPath Too Long,Max=255", KDLT_LEVEL_ERROR), size_t(1),
                "refusal recorded");
        c.equal(log.count("local_share_path=" + v256.substr(0, 255)), size_t(0), "never cut");

        // Refused means still empty: the next call reads the file again.
        c.expect(WriteIni("local_share_path=" + v255 + "\n"), "rewrite TL.INI");
        c.equal(std::string(kbt_GetFTPLocalDir()), v255, "255 characters fit");
    });
}

TEST(ShareDirCache, ConcurrentFirstFillGivesEveryCallerTheWholeValue) {
    KBT_REQUIRE_SANDBOX();
    InFreshProcess([](Checks &c) {
        // The longest value, so that a half-copied one would show.
        const std::string value = "/tmp/" + std::string(249, 'c') + "/";
        c.expect(WriteIni("local_share_path=" + value + "\n"), "write TL.INI");
        LogCapture log;
        constexpr int kThreads = 16;
        std::atomic<int> ready{0};
        std::vector<std::string> seen(kThreads);
        std::vector<std::thread> threads;
        for (int i = 0; i < kThreads; ++i)
            threads.emplace_back([&, i] {
                ready.fetch_add(1);
                while (ready.load() < kThreads) std::this_thread::yield();
                seen[i] = kbt_GetFTPLocalDir();
            });
        for (auto &t : threads) t.join();
        for (int i = 0; i < kThreads; ++i) c.equal(seen[i], value, "thread " + std::to_string(i));
        for (const auto &r : log.records())
            if (r.text.rfind("local_share_path=", 0) == 0)
                c.equal(r.text, "local_share_path=" + value, "record holds the whole value");
    });
}

} // namespace
