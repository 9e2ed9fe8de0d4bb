// File utility service on real files in a private temporary directory.
#include <gtest/gtest.h>

#include <ftw.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "kfile.h"

namespace {

// Runs the kfile_ functions against real files, links, directories and FIFOs, and checks return
// values, errno and what is left on disk. Each fixture test works in its own directory, made
// before the body and deleted with its contents afterwards, so entries never carry over between
// tests. Files are prepared and read back through standard streams and lstat, not through the
// functions under test, so a fault there cannot hide itself. The two path-splitting tests need no
// disk and pass through Split, which surrounds the result with marker bytes.
class KfileTest : public ::testing::Test {
protected:
    void SetUp() override {
        // An unset and an empty TMPDIR both fall back to /tmp.
        const char *base = getenv("TMPDIR");
        std::string tmpl = std::string(base && *base ? base : "/tmp") + "/kfile_test.XXXXXX";
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        // mkdtemp replaces the trailing XXXXXX in place and needs a writable C string; the copied
        // range does not include the string's terminating zero.
        buf.push_back('\0');
        ASSERT_NE(mkdtemp(buf.data()), nullptr) << strerror(errno);
        // Reached only when mkdtemp succeeded. After a failure dir_ stays empty, and TearDown then
        // has nothing to walk.
        dir_ = buf.data();
    }
    void TearDown() override {
        if (!dir_.empty()) {
            auto rm = [](const char *path, const struct stat *, int, struct FTW *) {
                return remove(path);
            };
            // FTW_DEPTH visits contents before their directory, since remove() deletes only empty
            // directories. FTW_PHYS reports links themselves, so the walk never leaves the tree
            // through one. A nonzero result from rm stops the walk and becomes nftw's result,
            // failing the test.
            EXPECT_EQ(nftw(dir_.c_str(), rm, 16, FTW_DEPTH | FTW_PHYS), 0);
        }
    }
    std::string P(const std::string &name) const { return dir_ + "/" + name; }
    void Put(const std::string &name, const std::string &content) const {
        std::ofstream(P(name), std::ios::binary) << content;
    }
    // A file that cannot be opened also gives an empty string, so a check for empty content needs
    // a separate existence check.
    static std::string Get(const std::string &path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // lstat does not follow links, so a dangling link counts as present here, unlike in
    // kfile_IsExist.
    static bool Lexists(const std::string &path) {
        struct stat st;
        return lstat(path.c_str(), &st) == 0;
    }
    std::string dir_;
};

TEST_F(KfileTest, ReadFillsAtMostTheBufferAndLeavesTheRest) {
    Put("short", "abc");
    Put("long", std::string(3000, 'L'));
    Put("empty", "");
    ASSERT_EQ(mkdir(P("dir").c_str(), 0755), 0);
    // A FIFO with no writer would block an ordinary open for ever.
    ASSERT_EQ(mkfifo(P("fifo").c_str(), 0644), 0);

    char buf[16];
    // The marker fill shows which bytes were written: after reading "abc", the other 13 must still
    // be '#', so no terminating zero is added either.
    memset(buf, '#', sizeof buf);
    ASSERT_NE(kfile_Read(P("short").c_str(), buf, sizeof buf), 0);
    EXPECT_EQ(std::string(buf, 3), "abc");
    EXPECT_EQ(std::string(buf + 3, sizeof buf - 3), std::string(sizeof buf - 3, '#'));

    std::vector<char> big(1024, '#');
    // 1024 of 3000 bytes still counts as success; the return value is tested only for being
    // nonzero.
    ASSERT_NE(kfile_Read(P("long").c_str(), big.data(), 1024), 0) << "read in part";
    EXPECT_EQ(std::string(big.begin(), big.end()), std::string(1024, 'L'));

    memset(buf, '#', sizeof buf);
    ASSERT_NE(kfile_Read(P("empty").c_str(), buf, sizeof buf), 0);
    EXPECT_EQ(buf[0], '#');

    struct Fail {
        std::string path;
        int err;
    } fails[] = {{P("missing"), ENOENT},
                 {P("dir"), EISDIR},
                 {P("short/x"), ENOTDIR},
                 {P("fifo"), EINVAL},
                 {"/dev/zero", EINVAL}};
    for (const Fail &f : fails) {
        // Cleared for each case, because neighbouring cases can expect the same code: a leftover
        // EINVAL from the FIFO would otherwise satisfy the /dev/zero check.
        errno = 0;
        EXPECT_EQ(kfile_Read(f.path.c_str(), buf, sizeof buf), 0) << f.path;
        EXPECT_EQ(errno, f.err) << f.path;
    }
    errno = 0;
    EXPECT_EQ(kfile_Read(nullptr, buf, sizeof buf), 0);
    EXPECT_EQ(errno, EINVAL);
}

TEST_F(KfileTest, WriteMakesANewFileWithTheWholeBlock) {
    const std::string data = "line one\nline two\n";
    ASSERT_NE(kfile_Write(P("new").c_str(), data.data(), data.size(), 0, 0, 0, 0, 1), 0);
    EXPECT_EQ(Get(P("new")), data);
    struct stat st;
    ASSERT_EQ(stat(P("new").c_str(), &st), 0);
    // The mask can be read only by setting it, so it is put back at once. With a mask of 077 the
    // expected mode is 0644 & ~077 = 0600.
    const mode_t mask = umask(0);
    umask(mask);
    EXPECT_EQ(st.st_mode & 0777, 0644u & ~mask);

    // A null block is accepted when its length is 0; the same pointer with length 1 is refused in
    // the next test.
    ASSERT_NE(kfile_Write(P("zero").c_str(), nullptr, 0, 0, 0, 0, 0, 1), 0);
    EXPECT_TRUE(Lexists(P("zero")));
    EXPECT_EQ(Get(P("zero")), "");
}

TEST_F(KfileTest, WriteRefusesAnythingStandingAtThePath) {
    Put("target", "original");
    ASSERT_EQ(symlink(P("target").c_str(), P("link").c_str()), 0);
    ASSERT_EQ(symlink(P("nowhere").c_str(), P("dangling").c_str()), 0);
    ASSERT_EQ(mkdir(P("dir").c_str(), 0755), 0);

    struct Case {
        std::string path;
        int err;
    } cases[] = {
        {P("target"), EEXIST},   // an existing file is not replaced
        {P("link"), EEXIST},     // a planted link is not followed
        {P("dangling"), EEXIST}, // nor one whose target does not exist yet
        {P("dir"), EEXIST},      {P("nodir/file"), ENOENT},
    };
    const std::string data = "attacker";
    for (const Case &c : cases) {
        errno = 0;
        EXPECT_EQ(kfile_Write(c.path.c_str(), data.data(), data.size(), 0, 0, 0, 0, 1), 0)
            << c.path;
        EXPECT_EQ(errno, c.err) << c.path;
    }
    EXPECT_EQ(Get(P("target")), "original");
    EXPECT_FALSE(Lexists(P("nowhere")));
    EXPECT_FALSE(Lexists(P("nodir")));

    // Arguments outside the one supported mode.
    errno = 0;
    // Each of these calls departs from the accepted form in one argument: the last flag, the first
    // argument after the size, the data pointer, then the path.
    EXPECT_EQ(kfile_Write(P("m0").c_str(), "x", 1, 0, 0, 0, 0, 0), 0);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(kfile_Write(P("r1").c_str(), "x", 1, 1, 0, 0, 0, 1), 0);
    EXPECT_EQ(kfile_Write(P("nd").c_str(), nullptr, 1, 0, 0, 0, 0, 1), 0);
    EXPECT_EQ(kfile_Write(nullptr, "x", 1, 0, 0, 0, 0, 1), 0);
    EXPECT_FALSE(Lexists(P("m0")));
    EXPECT_FALSE(Lexists(P("r1")));
    EXPECT_FALSE(Lexists(P("nd")));
}

TEST_F(KfileTest, WriteOfABigBlockIsWholeOrNothing) {
    std::vector<char> big(25u << 20);
    // Bytes that vary with their position let the comparison catch a chunk written twice or in the
    // wrong place, which a uniform fill would hide.
    for (size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<char>(i * 2654435761u >> 13);
    ASSERT_NE(kfile_Write(P("big").c_str(), big.data(), big.size(), 0, 0, 0, 0, 1), 0);
    const std::string back = Get(P("big"));
    ASSERT_EQ(back.size(), big.size());
    EXPECT_EQ(memcmp(back.data(), big.data(), big.size()), 0);

    // A file-size limit makes the write stop part-way (EFBIG); the partial
    // file must not stay behind.
    struct rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    struct sigaction ign {
    }, old_sa{};
    ign.sa_handler = SIG_IGN;
    // Passing the limit raises SIGXFSZ, which ends the process by default. Once it is ignored,
    // write() reports EFBIG instead.
    ASSERT_EQ(sigaction(SIGXFSZ, &ign, &old_sa), 0);
    struct rlimit lim = saved;
    // Only the soft limit drops, to 1 MiB against a 25 MiB block. The hard limit is kept, so the
    // old soft value can be restored without privileges.
    lim.rlim_cur = 1u << 20;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &lim), 0);
    errno = 0;
    const int r = kfile_Write(P("cut").c_str(), big.data(), big.size(), 0, 0, 0, 0, 1);
    // Saved before the restoring calls, which may change errno. The limit and the signal action
    // are process-wide, so both are restored before any result is checked.
    const int err = errno;
    setrlimit(RLIMIT_FSIZE, &saved);
    sigaction(SIGXFSZ, &old_sa, nullptr);
    EXPECT_EQ(r, 0);
    EXPECT_EQ(err, EFBIG);
    EXPECT_FALSE(Lexists(P("cut")));
}

TEST_F(KfileTest, IsExistFollowsLinks) {
    Put("file", "x");
    ASSERT_EQ(mkdir(P("dir").c_str(), 0755), 0);
    ASSERT_EQ(symlink(P("file").c_str(), P("link").c_str()), 0);
    ASSERT_EQ(symlink(P("nowhere").c_str(), P("dangling").c_str()), 0);
    // The dangling link expects 0 although its entry is there: the answer concerns the target.
    struct Case {
        std::string path;
        int exists;
    } cases[] = {
        {P("file"), 1}, {P("dir"), 1}, {P("link"), 1}, {P("dangling"), 0}, {P("missing"), 0}};
    for (const Case &c : cases)
        EXPECT_EQ(kfile_IsExist(c.path.c_str()) != 0, c.exists != 0) << c.path;
    EXPECT_EQ(kfile_IsExist(nullptr), 0);
}

TEST_F(KfileTest, RemoveTakesTheEntryItselfAndNeverADirectory) {
    Put("file", "x");
    Put("target", "keep");
    ASSERT_EQ(symlink(P("target").c_str(), P("link").c_str()), 0);
    ASSERT_EQ(symlink(P("nowhere").c_str(), P("dangling").c_str()), 0);
    ASSERT_EQ(mkdir(P("dir").c_str(), 0755), 0);

    EXPECT_NE(kfile_Remove(P("file").c_str(), 1), 0);
    EXPECT_FALSE(Lexists(P("file")));
    EXPECT_NE(kfile_Remove(P("link").c_str(), 1), 0);
    EXPECT_FALSE(Lexists(P("link")));
    // Removing the link must leave the file it pointed to, content included.
    EXPECT_EQ(Get(P("target")), "keep");
    EXPECT_NE(kfile_Remove(P("dangling").c_str(), 1), 0);
    EXPECT_FALSE(Lexists(P("dangling")));

    // The target row names an ordinary file that could be removed, so its EINVAL comes from the
    // flags value 0 alone.
    struct Fail {
        std::string path;
        uint32_t flags;
        int err;
    } fails[] = {{P("dir"), 1, EISDIR}, {P("missing"), 1, ENOENT}, {P("target"), 0, EINVAL}};
    for (const Fail &f : fails) {
        errno = 0;
        EXPECT_EQ(kfile_Remove(f.path.c_str(), f.flags), 0) << f.path;
        EXPECT_EQ(errno, f.err) << f.path;
    }
    EXPECT_TRUE(Lexists(P("dir")));
    EXPECT_TRUE(Lexists(P("target")));
}

TEST_F(KfileTest, RenameMovesTheEntry) {
    Put("a", "data");
    ASSERT_NE(kfile_Rename(P("a").c_str(), P("b").c_str()), 0);
    EXPECT_FALSE(Lexists(P("a")));
    EXPECT_EQ(Get(P("b")), "data");
    errno = 0;
    // The first rename has already taken "a" away, so this one has no source.
    EXPECT_EQ(kfile_Rename(P("a").c_str(), P("c").c_str()), 0);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(kfile_Rename(nullptr, P("c").c_str()), 0);
}

// Splits a path with the given function into a buffer of the given size;
// returns the result or "<refused>" (and checks that a refusal leaves the
// buffer untouched).
template <class Fn> std::string Split(Fn fn, const char *path, uint32_t size) {
    // The eight extra bytes lie beyond the size passed to fn and must keep their marker, even when
    // size is 0.
    std::vector<char> buf(size + 8, '#');
    if (!fn(path, buf.data(), size)) {
        for (char c : buf)
            EXPECT_EQ(c, '#') << path;
        return "<refused>";
    }
    for (size_t i = size; i < buf.size(); ++i)
        EXPECT_EQ(buf[i], '#') << "written past size: " << path;
    return buf.data();
}

TEST(KfilePath, GetDirName) {
    // The result is what precedes the last slash, except that a leading slash is kept: "/name"
    // gives "/". A path with no slash is refused. The size includes the terminating zero, so
    // "/abc" needs 5 and "/abcd" needs 6.
    struct Case {
        const char *path;
        uint32_t size;
        const char *want;
    } cases[] = {
        {"/a/b/c.txt", 256, "/a/b"},      {"/name", 256, "/"},    {"/", 256, "/"},
        {"rel/dir/file", 256, "rel/dir"}, {"dir/", 256, "dir"},   {"name", 256, "<refused>"},
        {"", 256, "<refused>"},           {"/abc/d", 5, "/abc"}, // exactly fits with its zero
        {"/abcd/e", 5, "<refused>"},      {"/x", 1, "<refused>"}, {"/x", 0, "<refused>"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(Split(kfile_GetDirName, c.path, c.size), c.want) << c.path << " size " << c.size;
    EXPECT_EQ(kfile_GetDirName(nullptr, nullptr, 0), 0);
}

TEST(KfilePath, GetFileName) {
    // The result is what follows the last slash. An empty name, "." and ".." are refused, while
    // "..." and ".hidden" are ordinary names. "abcd" with its zero fills 5 bytes exactly; "abcde"
    // needs 6.
    struct Case {
        const char *path;
        uint32_t size;
        const char *want;
    } cases[] = {
        {"/a/b/c.txt", 256, "c.txt"},   {"c.txt", 256, "c.txt"},    {"/a/...", 256, "..."},
        {"/a/.hidden", 256, ".hidden"}, {"/a/", 256, "<refused>"},  {"/", 256, "<refused>"},
        {"", 256, "<refused>"},         {"/a/.", 256, "<refused>"}, {"/a/..", 256, "<refused>"},
        {"..", 256, "<refused>"},       {"/d/abcd", 5, "abcd"},     {"/d/abcde", 5, "<refused>"},
        {"x", 0, "<refused>"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(Split(kfile_GetFileName, c.path, c.size), c.want) << c.path << " size " << c.size;
    EXPECT_EQ(kfile_GetFileName(nullptr, nullptr, 0), 0);
}

TEST_F(KfileTest, CreateMultiLevelDirMakesEveryMissingParent) {
    auto is_dir = [](const std::string &p) {
        struct stat st;
        return stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    };
    Put("file", "x");
    ASSERT_EQ(mkdir(P("have").c_str(), 0755), 0);
    // The rows run in order in one directory, and the second relies on the first having made its
    // path. Doubled and trailing slashes add no level, so "have/x//y/" is checked as "have/x/y". A
    // regular file fails both as the final name and as a parent.
    struct Case {
        std::string path;
        int ok;
        std::string made; // a directory that must exist afterwards
    } cases[] = {
        {P("a/b/c"), 1, P("a/b/c")},
        {P("a/b/c"), 1, P("a/b/c")}, // exists already
        {P("have/x//y/"), 1, P("have/x/y")},
        {P("have"), 1, P("have")},
        {P("file"), 0, ""},
        {P("file/sub"), 0, ""},
        {"", 0, ""},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(kfile_CreateMultiLevelDir(c.path.c_str()) != 0, c.ok != 0) << c.path;
        if (!c.made.empty()) {
            EXPECT_TRUE(is_dir(c.made)) << c.made;
        }
    }
    EXPECT_EQ(kfile_CreateMultiLevelDir(nullptr), 0);
    struct stat st;
    // "a" was made only as a parent of "a/b/c", so this checks the mode given to intermediate
    // directories; a mask of 027 would leave 0750.
    ASSERT_EQ(stat(P("a").c_str(), &st), 0);
    const mode_t mask = umask(0);
    umask(mask);
    EXPECT_EQ(st.st_mode & 0777, 0755u & ~mask);
}

} // namespace
