// The link of a file push, on real files in a directory of the test's own:
// the absolute target of a local path, and the replacement of what stands at
// the link path. Also the test of an exposed share directory.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "ShareDir.h"
#include "ShareLink.h"
#include "kbt_test.h"

using namespace kbttest;
namespace fs = std::filesystem;

namespace {

// Drives the link functions against real directories, then compares both their return values and
// what is left on disk with the expected state. Each fixture test gets a fresh root under /tmp,
// and the fixture puts the working directory back afterwards, because the tests change it to show
// how relative local paths resolve. Table rows carry their own expected outcome and name
// themselves through a trace. The directory check at the end needs no fixture: it is fed
// hand-filled stat records.
class ShareLink : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
        // pointer to a literal.
        char tmpl[] = "/tmp/sharelink.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        char cwd[4096];
        ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
        old_cwd_ = cwd;
    }
    // Also runs after a failed SetUp, where old_cwd_ may still be empty. The change back comes
    // before the removal; otherwise the process would stay in a deleted directory and getcwd would
    // fail in the next test.
    void TearDown() override {
        if (!old_cwd_.empty()) {
            EXPECT_EQ(chdir(old_cwd_.c_str()), 0);
        }
        std::error_code ec;
        fs::remove_all(root_, ec);
    }
    // Sorted, because directory_iterator promises no order and callers compare the whole vector.
    std::vector<std::string> Entries(const fs::path &dir) const {
        std::vector<std::string> names;
        for (const auto &e : fs::directory_iterator(dir))
            names.push_back(e.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    }
    fs::path root_;
    std::string old_cwd_;
};

TEST_F(ShareLink, TargetIsTheWorkingDirectoryJoinedWithARelativePath) {
    fs::create_directories(root_ / "w");
    const std::string w = (root_ / "w").string();
    ASSERT_EQ(chdir(w.c_str()), 0);
    // Only leading "." components and the slashes after them go: "././/file" becomes w + "/file".
    // A later "/./" and a leading ".." stay as written, and ".hidden" and "..file" are ordinary
    // names although they start with a dot.
    struct Case {
        const char *path;
        std::string target;
    } cases[] = {
        {"/abs/file", "/abs/file"},      {"file", w + "/file"},
        {"./file", w + "/file"},         {"././/file", w + "/file"},
        {"../w/file", w + "/../w/file"}, {".hidden", w + "/.hidden"},
        {"..file", w + "/..file"},       {"sub/./file", w + "/sub/./file"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        char out[kbt::kLinkTargetBuf];
        ASSERT_TRUE(kbt::ShareLink_Target(c.path, out, sizeof out));
        EXPECT_EQ(std::string(out), c.target);
    }
    // From "/" no second slash is put in.
    ASSERT_EQ(chdir("/"), 0);
    char out[kbt::kLinkTargetBuf];
    ASSERT_TRUE(kbt::ShareLink_Target("tmp/x", out, sizeof out));
    EXPECT_STREQ(out, "/tmp/x");

    // A result that does not fit, to the byte: "/" + 5 characters needs 7.
    ASSERT_TRUE(kbt::ShareLink_Target("abcde", out, 7));
    EXPECT_STREQ(out, "/abcde");
    errno = 0;
    // Still in "/": "/abcdef" is 7 characters and needs 8 bytes with its terminator, one more than
    // given. The buffer held "/abcde" from the call before, so the empty string below shows that a
    // failure clears it.
    EXPECT_FALSE(kbt::ShareLink_Target("abcdef", out, 7));
    EXPECT_EQ(errno, ENAMETOOLONG);
    EXPECT_STREQ(out, "");
    // An absolute path is copied without a join but meets the same limit: 8 characters need 9
    // bytes.
    EXPECT_FALSE(kbt::ShareLink_Target("/abcdefg", out, 8));
    EXPECT_STREQ(out, "");
    // An empty path is refused even with ample room, instead of yielding the working directory
    // itself.
    EXPECT_FALSE(kbt::ShareLink_Target("", out, sizeof out));
}

TEST_F(ShareLink, AnOldLinkIsReplacedOnlyByOneThatLeadsToAFile) {
    const fs::path share = root_ / "share";
    const fs::path link = share / "name.bin";
    const std::string good = (root_ / "good.bin").string();
    const std::string other = (root_ / "other.bin").string();
    const std::string missing = (root_ / "missing.bin").string();
    WriteFile(good, "good");
    WriteFile(other, "other");
    using R = kbt::ShareLinkResult;
    enum class Old { None, GoodLink, DanglingLink, File, Dir };
    // A symlink is replaced whether or not it leads anywhere, while a file or directory stays. The
    // last row shows that a missing target takes precedence over EntryKept.
    struct Case {
        const char *what;
        Old old;
        std::string target;
        R result;
        std::string after; // "link:<target>", "file:<content>", "dir" or "none"
    } cases[] = {
        {"nothing there", Old::None, other, R::Made, "link:" + other},
        {"a good link", Old::GoodLink, other, R::Made, "link:" + other},
        {"a dangling link", Old::DanglingLink, other, R::Made, "link:" + other},
        {"a regular file", Old::File, other, R::EntryKept, "file:staged"},
        {"a directory", Old::Dir, other, R::EntryKept, "dir"},
        {"a good link, target missing", Old::GoodLink, missing, R::TargetMissing, "link:" + good},
        {"nothing there, target missing", Old::None, missing, R::TargetMissing, "none"},
        {"a regular file, target missing", Old::File, missing, R::TargetMissing, "file:staged"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::error_code ec;
        // Each row starts from an empty share, so a leftover of the previous row cannot pass for a
        // result. The two target files lie outside it and live through all rows.
        fs::remove_all(share, ec);
        fs::create_directories(share);
        switch (c.old) {
        case Old::None: break;
        case Old::GoodLink: fs::create_symlink(good, link); break;
        case Old::DanglingLink: fs::create_symlink(missing, link); break;
        case Old::File: WriteFile(link, "staged"); break;
        case Old::Dir: fs::create_directory(link); break;
        }
        EXPECT_EQ(kbt::ShareLink_Put(link.c_str(), c.target.c_str()), c.result);
        std::string after = "none";
        // symlink_status looks at the link itself. Plain status would follow it and report a good
        // link as a regular file and a dangling one as not found.
        const auto st = fs::symlink_status(link, ec);
        if (st.type() == fs::file_type::symlink)
            after = "link:" + fs::read_symlink(link).string();
        else if (st.type() == fs::file_type::regular)
            after = "file:" + ReadFile(link).value_or("<unreadable>");
        else if (st.type() == fs::file_type::directory)
            after = "dir";
        EXPECT_EQ(after, c.after);
        // What the old link led to is never touched, and no temporary link
        // is left beside it.
        EXPECT_EQ(ReadFile(good), "good");
        EXPECT_EQ(ReadFile(other), "other");
        // Writing through the dangling link would have created this file.
        EXPECT_FALSE(fs::exists(missing));
        const auto names = Entries(share);
        EXPECT_EQ(names, c.after == "none" ? std::vector<std::string>{}
                                           : std::vector<std::string>{"name.bin"});
    }
    EXPECT_TRUE(kbt::ShareLink_Usable(R::Made));
    EXPECT_TRUE(kbt::ShareLink_Usable(R::EntryKept));
    EXPECT_FALSE(kbt::ShareLink_Usable(R::Unresolved));
    // Not usable even where an old link survives, since that link still leads to the earlier file,
    // not the one asked for.
    EXPECT_FALSE(kbt::ShareLink_Usable(R::TargetMissing));
    EXPECT_FALSE(kbt::ShareLink_Usable(R::Failed));
}

TEST_F(ShareLink, ARelativeLocalPathLinksTheFileSeenFromTheWorkingDirectory) {
    const fs::path share = root_ / "share";
    fs::create_directories(share);
    WriteFile(root_ / "w" / "photo.jpg", "from the working directory");
    // Same name, different content: a link that stored "./photo.jpg" as given would resolve from
    // its own directory and read this file instead.
    WriteFile(share / "photo.jpg", "from the share directory");
    ASSERT_EQ(chdir((root_ / "w").c_str()), 0);
    const fs::path link = share / "linked.jpg";
    ASSERT_EQ(kbt::ShareLink_Put(link.c_str(), "./photo.jpg"), kbt::ShareLinkResult::Made);
    ASSERT_EQ(chdir("/"), 0);
    EXPECT_EQ(fs::read_symlink(link), root_ / "w" / "photo.jpg");
    EXPECT_EQ(ReadFile(link), "from the working directory");

    // A link directory that does not exist: nothing can be made.
    LogCapture log;
    // The target passed below exists, so the failure can only come from the absent parent of the
    // link, hence ENOENT in the log line.
    const fs::path nowhere = root_ / "no-such-dir" / "x.jpg";
    EXPECT_EQ(kbt::ShareLink_Put(nowhere.c_str(), (root_ / "w" / "photo.jpg").c_str()),
              kbt::ShareLinkResult::Failed);
    EXPECT_EQ(log.count("SoftLink Error,File=" + nowhere.string() +
                            ",Err=" + std::to_string(ENOENT) + "-" + std::strerror(ENOENT),
                        KDLT_LEVEL_ERROR),
              1u);
}

// A directory counts as exposed when others may write to it (bit 0002) or when its owner is
// neither root nor the effective user. Group write alone does not count (040775), the sticky bit
// does not excuse 041777, and a process running as root still rejects a directory owned by user
// 1000.
TEST(ShareDirExposed, WritableByOthersOrOwnedByAnotherUser) {
    struct Case {
        mode_t mode;
        uid_t owner;
        uid_t euid;
        bool exposed;
    } cases[] = {
        {040755, 0, 0, false},       {040755, 0, 1000, false},    {040755, 1000, 1000, false},
        {040700, 1000, 1000, false}, {040775, 0, 0, false},       {040777, 0, 0, true},
        {041777, 0, 0, true},        {040757, 1000, 1000, true},  {040755, 1000, 0, true},
        {040700, 1001, 1000, true},  {040755, 65534, 1000, true},
    };
    for (const auto &c : cases) {
        // The mode shows in decimal in a failure message: 040755 appears as 16877.
        SCOPED_TRACE(std::to_string(c.mode) + " " + std::to_string(c.owner) + " " +
                     std::to_string(c.euid));
        // Filling the record by hand covers foreign owners and root without needing those accounts
        // or privileges.
        struct stat st {};
        st.st_mode = c.mode;
        st.st_uid = c.owner;
        EXPECT_EQ(kbt::ShareDir_Exposed(st, c.euid), c.exposed);
    }
}

} // namespace
