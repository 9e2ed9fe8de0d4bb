// The share directory of the pushes: made by the first push of the process,
// not tested again by the next ones, and made again by a push that finds it
// gone (removed by a clean-up, or never there after a failed first try).
// Both pushes make it the same way: the data push when it writes its file,
// the file push when it makes its link.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <unistd.h>

#include <filesystem>
#include <string>

#include "kbt.h"
#include "kbt_test.h"

namespace {

using namespace kbttest;

bool IsFile(const std::string &path, const std::string &content) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ReadFile(path) == content;
}

bool IsLinkTo(const std::string &path, const std::string &target) {
    char buf[4096];
    const ssize_t n = readlink(path.c_str(), buf, sizeof buf);
    return n > 0 && std::string(buf, static_cast<size_t>(n)) == target;
}

TEST(FtpShareDir, PushesMakeTheDirectoryAgainWhenItIsGone) {
    KBT_REQUIRE_SANDBOX();
    const std::string share = "/tmp/deep/share/";
    WriteFile("/usrdata/appset/bin/TL.INI", "local_share_path=" + share + "\n");
    std::filesystem::remove_all("/tmp/deep");
    TestService svc;
    ASSERT_TRUE(svc.listening());
    SysCallback cb = EmptyCallbacks();
    BtLibHdl *hdl = kbt_CreatHdl(1, &cb);
    ASSERT_NE(hdl, nullptr);

    // The file push's local file lives outside the tree that goes.
    const std::string local = "/tmp/src/picture.jpg";
    std::filesystem::create_directories("/tmp/src");
    ASSERT_TRUE(WriteFile(local, "jpeg bytes"));
    // A GBK name (D6D0 ".txt"), so that the file push makes a link under its
    // UTF-8 form.
    const std::string gbk = "/r/\xD6\xD0.txt";
    const std::string utf8 = "\xE4\xB8\xAD.txt";

    struct Step {
        const char *remote; // null: the file push of local under gbk
        const char *data;
        bool remove_before; // the whole tree goes before this push
    } steps[] = {
        {"/r/one.txt", "first", false},  // made with its parents
        {"/r/two.txt", "second", false}, // there
        {"/r/three.txt", "third", true}, // gone: made again
        {"/r/four.txt", "fourth", false},
        {"/r/four.txt", "again", false}, // the earlier file is replaced
        {"/r/five.txt", "fifth", true},
        {nullptr, nullptr, true}, // gone before a file push: made again for its link
        {nullptr, nullptr, false},
        {"/r/six.txt", "sixth", false},
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(s.remote != nullptr ? s.remote : "file push");
        if (s.remove_before) std::filesystem::remove_all("/tmp/deep");
        if (s.remote == nullptr) {
            ASSERT_EQ(kbt_FtpPutFile(hdl, gbk.c_str(), local.c_str(), 1), BT_OK);
            EXPECT_TRUE(IsLinkTo(share + utf8, local));
            continue;
        }
        const std::string data = s.data;
        ASSERT_EQ(kbt_FtpPutData(hdl, s.remote, data.data(), static_cast<uint32_t>(data.size()), 1),
                  BT_OK);
        const std::string name = std::filesystem::path(s.remote).filename().string();
        EXPECT_TRUE(IsFile(share + name, data));
    }
    kbt_DelHdl(&hdl);
}

} // namespace
