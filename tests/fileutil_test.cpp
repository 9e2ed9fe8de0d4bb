// The share-directory utilities on real files, links and directories, and
// the millisecond clock.
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "kbt_test.h"
#include "sys.h"

using namespace kbttest;

namespace {

// The file type of the entry itself (0 when nothing is there).
mode_t EntryType(const std::string &path) {
    struct stat st;
    // lstat looks at the link instead of following it, so a dangling link still shows as S_IFLNK.
    // A failure of lstat for another reason than absence also comes out as 0.
    if (lstat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & S_IFMT;
}

constexpr mode_t kNone = 0;

// Gives each test a fresh directory of its own under /tmp. base_ ends in a slash, so the tests
// append names to it directly.
class FileUtil : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/kbt-fileutil.XXXXXX";
        // mkdtemp writes the final name over the X's, hence the writable array. If it fails, the
        // assertion returns before base_ is set, and TearDown then has nothing to delete.
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        base_ = std::string(tmpl) + "/";
    }
    void TearDown() override {
        // remove_all deletes symbolic links themselves without following them, so what they point
        // to outside the tree is left alone.
        if (!base_.empty()) std::filesystem::remove_all(base_);
    }
    // A directory under base_ such that dir + a name of name_len characters
    // has exactly total characters; components stay below 255 characters.
    std::string DirFor(size_t total, size_t name_len) {
        std::string dir = base_;
        // Each round adds 201 characters, the slash included, and stops while at least the closing
        // slash still fits. With a base_ of 25 characters, DirFor(1023, 100) goes 25, 226, 427,
        // 628, 829.
        while (dir.size() + name_len + 201 < total)
            dir += std::string(200, 'd') + "/";
        // What is left for the last component, less its slash: 1023 - 100 - 829 - 1 = 93, giving a
        // directory of 923 characters. The loop keeps this between 0 and 200. The total must
        // exceed base_ plus name_len, or the unsigned subtraction wraps.
        const size_t last = total - name_len - dir.size() - 1;
        dir += std::string(last, 'e') + "/";
        std::filesystem::create_directories(dir);
        return dir;
    }
    std::string base_;
};

// ---- kbt_RemoveSoftLink ----

TEST_F(FileUtil, RemoveSoftLinkRemovesLinksOnlyAndTellsWhatItFound) {
    ASSERT_TRUE(WriteFile(base_ + "target", "x"));
    ASSERT_EQ(symlink((base_ + "target").c_str(), (base_ + "live").c_str()), 0);
    ASSERT_EQ(symlink("/nonexistent/target", (base_ + "dangling").c_str()), 0);
    ASSERT_TRUE(WriteFile(base_ + "regular", "x"));
    ASSERT_EQ(mkdir((base_ + "subdir").c_str(), 0755), 0);
    // A successful call consumes its link, so the empty-directory and null-directory cases each
    // need one of their own.
    ASSERT_EQ(symlink("target", (base_ + "whole-path").c_str()), 0);
    ASSERT_EQ(symlink("target", (base_ + "null-dir").c_str()), 0);

    struct Case {
        const char *what;
        const char *dir; // nullptr: null; "@": base_
        std::string name;
        int result;
        mode_t after; // the entry's type afterwards
        std::string path;
    };
    const std::string b = base_;
    const Case cases[] = {
        {"link to a file", "@", "live", 0, kNone, b + "live"},
        {"link that points nowhere", "@", "dangling", 0, kNone, b + "dangling"},
        {"regular file", "@", "regular", 2, S_IFREG, b + "regular"},
        {"directory", "@", "subdir", 2, S_IFDIR, b + "subdir"},
        {"nothing there", "@", "missing", 2, kNone, b + "missing"},
        {"empty directory, whole path as name", "", b + "whole-path", 0, kNone, b + "whole-path"},
        {"null directory, whole path as name", nullptr, b + "null-dir", 0, kNone, b + "null-dir"},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.what);
        // "@" stands in for base_. The null test comes first because a std::string must not be
        // built from a null pointer; null and "" go to the function unchanged.
        const char *dir = tc.dir != nullptr && std::string(tc.dir) == "@" ? base_.c_str() : tc.dir;
        EXPECT_EQ(kbt_RemoveSoftLink(dir, tc.name.c_str()), tc.result);
        EXPECT_EQ(EntryType(tc.path), tc.after);
    }
    // Removing "live" must take away the link and leave the file it pointed to.
    EXPECT_EQ(EntryType(base_ + "target"), static_cast<mode_t>(S_IFREG));
    // A null name gives the same result as an entry that is missing or is no link.
    EXPECT_EQ(kbt_RemoveSoftLink(base_.c_str(), nullptr), 2);
}

TEST_F(FileUtil, RemoveSoftLinkTakesPathsOfUpTo255Characters) {
    for (size_t total : {255u, 256u}) {
        SCOPED_TRACE(total);
        // With a 25-character base_ the directory has 245 characters for the first total and 246
        // for the second; the name of 10 makes 255 and 256.
        const std::string dir = DirFor(total, 10);
        const std::string name(10, 'L');
        ASSERT_EQ((dir + name).size(), total);
        // The system accepts both lengths here, so the refusal at 256 comes from
        // kbt_RemoveSoftLink itself.
        ASSERT_EQ(symlink("anything", (dir + name).c_str()), 0);
        EXPECT_EQ(kbt_RemoveSoftLink(dir.c_str(), name.c_str()), total == 255 ? 0 : 2);
        EXPECT_EQ(EntryType(dir + name), total == 255 ? kNone : static_cast<mode_t>(S_IFLNK));
    }
}

TEST_F(FileUtil, RemoveSoftLinkReportsALinkThatCouldNotBeRemoved) {
    KBT_REQUIRE_SANDBOX();
    // A read-only file system refuses the removal whoever asks.
    const std::string ro = base_ + "ro/";
    ASSERT_EQ(mkdir(ro.c_str(), 0755), 0);
    if (mount("kbt-ro", ro.c_str(), "tmpfs", 0, nullptr) != 0)
        GTEST_SKIP() << "cannot mount a file system here: " << std::strerror(errno);
    // The link has to exist before the remount, since nothing can be created once the file system
    // is read-only.
    ASSERT_EQ(symlink("anything", (ro + "stuck").c_str()), 0);
    // The outcome is kept instead of skipping at once: GTEST_SKIP returns from the test, and the
    // unmount below has to run first.
    const bool remounted =
        mount(nullptr, ro.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0;
    if (remounted) {
        EXPECT_EQ(kbt_RemoveSoftLink(ro.c_str(), "stuck"), 1);
        EXPECT_EQ(EntryType(ro + "stuck"), static_cast<mode_t>(S_IFLNK));
    }
    // Unmounted before TearDown, whose remove_all could not delete the link from a read-only file
    // system.
    umount2(ro.c_str(), MNT_DETACH);
    if (!remounted) GTEST_SKIP() << "cannot make the file system read-only here";
}

// ---- kbt_Remove ----

TEST_F(FileUtil, RemoveResults) {
    ASSERT_TRUE(WriteFile(base_ + "in-dir", "x"));
    ASSERT_TRUE(WriteFile(base_ + "whole", "x"));
    ASSERT_TRUE(WriteFile(base_ + "whole-null", "x"));
    ASSERT_EQ(mkdir((base_ + "subdir").c_str(), 0755), 0);

    struct Case {
        const char *what;
        const char *dir; // "@": base_
        std::string name;
        bool removed_result; // nonzero expected
        std::string path;
        mode_t after;
    };
    const std::string b = base_;
    const Case cases[] = {
        {"file in a directory", "@", "in-dir", true, b + "in-dir", kNone},
        {"nothing there", "@", "missing", false, b + "missing", kNone},
        {"a directory is never removed", "@", "subdir", false, b + "subdir", S_IFDIR},
        {"empty directory, existing file", "", b + "whole", true, b + "whole", kNone},
        {"null directory, existing file", nullptr, b + "whole-null", true, b + "whole-null", kNone},
        {"empty directory, nothing there", "", b + "missing", true, b + "missing", kNone},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.what);
        const char *dir = tc.dir != nullptr && std::string(tc.dir) == "@" ? base_.c_str() : tc.dir;
        const int got = kbt_Remove(dir, tc.name.c_str());
        // Compares success against failure, not the exact number, and prints the number if they
        // disagree.
        EXPECT_EQ(got != 0, tc.removed_result) << got;
        EXPECT_EQ(EntryType(tc.path), tc.after);
    }
    // Without a directory the result is exactly 1.
    EXPECT_EQ(kbt_Remove(nullptr, (base_ + "still-missing").c_str()), 1);
    // A null name fails even without a directory, where a missing file would have given 1.
    EXPECT_EQ(kbt_Remove(base_.c_str(), nullptr), 0);
    EXPECT_EQ(kbt_Remove(nullptr, nullptr), 0);
}

TEST_F(FileUtil, RemoveTakesDirectoryAndNameOfUpTo1023Characters) {
    const std::string dir = DirFor(1023, 100);
    const std::string fits(100, 'f');
    // One character more than fits: 923 + 101 = 1024, which must be refused with the file left in
    // place.
    const std::string too_long(101, 'g');
    ASSERT_EQ((dir + fits).size(), 1023u);
    ASSERT_TRUE(WriteFile(dir + fits, "x"));
    ASSERT_TRUE(WriteFile(dir + too_long, "x"));
    EXPECT_NE(kbt_Remove(dir.c_str(), fits.c_str()), 0);
    EXPECT_EQ(EntryType(dir + fits), kNone);
    EXPECT_EQ(kbt_Remove(dir.c_str(), too_long.c_str()), 0);
    EXPECT_EQ(EntryType(dir + too_long), static_cast<mode_t>(S_IFREG));
}

// ---- kbt_Rename ----

TEST_F(FileUtil, RenameMovesAFileAndRecordsAFailure) {
    ASSERT_TRUE(WriteFile(base_ + "old.txt", "content"));
    ASSERT_EQ(mkdir((base_ + "to").c_str(), 0755), 0);
    const std::string to = base_ + "to/";
    {
        // One capture per block, so that each count covers the calls of that block alone.
        LogCapture log;
        EXPECT_EQ(kbt_Rename("old.txt", base_.c_str(), "new.txt", to.c_str()), 1);
        EXPECT_EQ(EntryType(base_ + "old.txt"), kNone);
        EXPECT_EQ(EntryType(to + "new.txt"), static_cast<mode_t>(S_IFREG));
        EXPECT_EQ(log.records().size(), 0u);
    }
    {
        LogCapture log;
        EXPECT_EQ(kbt_Rename("gone.txt", base_.c_str(), "new2.txt", to.c_str()), 0);
        EXPECT_EQ(
            log.count("Rename " + base_ + "gone.txt->" + to + "new2.txt failed", KDLT_LEVEL_ERROR),
            1u);
    }
    {
        LogCapture log;
        // A null name or a null new directory is refused without a log record, unlike a rename
        // that was tried and failed.
        EXPECT_EQ(kbt_Rename(nullptr, base_.c_str(), "n", to.c_str()), 0);
        EXPECT_EQ(kbt_Rename("new.txt", to.c_str(), nullptr, base_.c_str()), 0);
        EXPECT_EQ(kbt_Rename("new.txt", to.c_str(), "n", nullptr), 0);
        EXPECT_EQ(log.records().size(), 0u);
        EXPECT_EQ(EntryType(to + "new.txt"), static_cast<mode_t>(S_IFREG));
    }
    // A null old directory counts as empty: the old name is the whole path.
    EXPECT_EQ(kbt_Rename((to + "new.txt").c_str(), nullptr, "back.txt", base_.c_str()), 1);
    EXPECT_EQ(EntryType(base_ + "back.txt"), static_cast<mode_t>(S_IFREG));
}

TEST_F(FileUtil, RenameRefusesPathsLongerThan126CharactersInsteadOfCuttingThem) {
    const std::string dir = base_;
    // With a base_ of 25 characters this is 101, so directory and name together make exactly 126.
    const size_t name126 = 126 - dir.size();
    const std::string old126(name126, 'o');
    const std::string new126(name126, 'n');
    const std::string new127 = new126 + "X";
    ASSERT_TRUE(WriteFile(dir + old126, "x"));
    EXPECT_EQ(kbt_Rename(old126.c_str(), dir.c_str(), new126.c_str(), dir.c_str()), 1);
    EXPECT_EQ(EntryType(dir + new126), static_cast<mode_t>(S_IFREG));

    LogCapture log;
    // The new path of 127 characters would be cut to new126, which exists:
    // refused, and nothing moves.
    ASSERT_TRUE(WriteFile(dir + old126, "second"));
    EXPECT_EQ(kbt_Rename(old126.c_str(), dir.c_str(), new127.c_str(), dir.c_str()), 0);
    EXPECT_EQ(EntryType(dir + old126), static_cast<mode_t>(S_IFREG));
    EXPECT_EQ(EntryType(dir + new127), kNone);
    // The record carries the full path of 127 characters, not a shortened one.
    EXPECT_EQ(
        log.count("Rename " + dir + old126 + "->" + dir + new127 + " failed", KDLT_LEVEL_ERROR),
        1u);
    // An old path of 127 characters is refused the same way.
    const std::string old127 = old126 + "X";
    // old126 still exists after the refusal above, so cutting this path would move that file to
    // "short"; the check that "short" is absent would catch it.
    ASSERT_TRUE(WriteFile(dir + old127, "x"));
    EXPECT_EQ(kbt_Rename(old127.c_str(), dir.c_str(), "short", dir.c_str()), 0);
    EXPECT_EQ(EntryType(dir + old127), static_cast<mode_t>(S_IFREG));
    EXPECT_EQ(EntryType(dir + "short"), kNone);
}

// ---- kbt_GetTickMs ----

TEST(TickMs, FollowsTheMonotonicClockAndNeverGoesBackwards) {
    // Milliseconds modulo 2^32, which wrap after about 49.7 days; the nanoseconds are rounded
    // down.
    auto now_ms = [] {
        struct timespec ts;
        clock_gettime(CLOCK_MONOTONIC, &ts);
        return static_cast<uint32_t>(ts.tv_sec) * 1000u +
               static_cast<uint32_t>(ts.tv_nsec / 1000000);
    };
    // The two readings bracket the call, so its result must lie between them, ends included.
    const uint32_t before = now_ms();
    const uint32_t first = kbt_GetTickMs();
    const uint32_t after = now_ms();
    // Differences in 32-bit arithmetic, so a wrap between two readings
    // still counts as forwards.
    EXPECT_LE(static_cast<int32_t>(before - first), 0);
    // Across a wrap, first = 4294967290 and after = 4 differ by 10 in unsigned arithmetic, which
    // stays positive as a signed number.
    EXPECT_GE(static_cast<int32_t>(after - first), 0);

    uint32_t prev = first;
    uint32_t last = first;
    // Read until the clock has moved on by 20 ms; every step goes forwards.
    for (int i = 0; i < 10000000 && static_cast<int32_t>(last - first) < 20; ++i) {
        last = kbt_GetTickMs();
        // Equal readings are fine, as many calls fall within the same millisecond.
        ASSERT_GE(static_cast<int32_t>(last - prev), 0) << "step " << i;
        prev = last;
    }
    // Fails if the loop ran out of its ten million rounds, the bound that keeps a clock standing
    // still from hanging the test.
    EXPECT_GE(static_cast<int32_t>(last - first), 20);
}

} // namespace
