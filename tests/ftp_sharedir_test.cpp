// The share directory of the pushes: made by the first push of the process,
// not tested again by the next ones, and made again by a push that finds it
// gone (removed by a clean-up, or never there after a failed first try).
#include <gtest/gtest.h>
#include <sys/stat.h>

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

    struct Step {
        const char *remote;
        const char *data;
        bool remove_before; // the whole tree goes before this push
    } steps[] = {
        {"/r/one.txt", "first", false},  // made with its parents
        {"/r/two.txt", "second", false}, // there
        {"/r/three.txt", "third", true}, // gone: made again
        {"/r/four.txt", "fourth", false},
        {"/r/four.txt", "again", false}, // the earlier file is replaced
        {"/r/five.txt", "fifth", true},
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(s.remote);
        if (s.remove_before) std::filesystem::remove_all("/tmp/deep");
        const std::string data = s.data;
        ASSERT_EQ(kbt_FtpPutData(hdl, s.remote, data.data(), static_cast<uint32_t>(data.size()), 1),
                  BT_OK);
        const std::string name = std::filesystem::path(s.remote).filename().string();
        EXPECT_TRUE(IsFile(share + name, data));
    }
    kbt_DelHdl(&hdl);
}

} // namespace
