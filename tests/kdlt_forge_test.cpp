// A line feed in what an application passes to the library (a device name,
// a pairing address, a remote path name) cannot forge records on standard
// error: each record stays one line, its control characters escaped, and no
// line appears that no code wrote.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kbt.h"
#include "kbt_test.h"

namespace {

using namespace kbttest;

const char kForged[] = "KRBT E sys.kbt_Connect:35 Connect error";

TEST(KdltForge, ArgumentsWithLineFeedsStayInsideTheirRecord) {
    KBT_REQUIRE_SANDBOX();
    const char *silenced = getenv("KDLT_STDERR");
    if (silenced && strcmp(silenced, "0") == 0)
        GTEST_SKIP() << "KDLT_STDERR=0 silences the backend under test";
    std::filesystem::create_directories("/usrdata/appset/bin");
    WriteFile("/usrdata/appset/bin/TL.INI", "local_share_path=/tmp/share/\n");
    TestService svc;
    ASSERT_TRUE(svc.listening());
    SysCallback cb = EmptyCallbacks();
    const std::string evil = std::string("x\n") + kForged + "\n";

    LogCapture log;
    std::string out;
    {
        StderrCapture err;
        ASSERT_TRUE(err.ok());
        BtLibHdl *hdl = kbt_CreatHdl(1, &cb);
        ASSERT_NE(hdl, nullptr);
        EXPECT_EQ(kbt_SetDevName(hdl, evil.c_str(), 1), BT_OK);
        EXPECT_EQ(kbt_PairConfirm(hdl, evil.c_str(), 1, 2), BT_OK);
        const std::string remote = "/remote/a" + evil + ".jpg";
        EXPECT_EQ(kbt_FtpPutData(hdl, remote.c_str(), "data", 4, 3), BT_OK);
        kbt_DelHdl(&hdl);
        out = err.Finish();
    }

    // Every record the library wrote is one line on standard error.
    const size_t records = log.records().size();
    ASSERT_GE(records, 3u);
    std::istringstream in(out);
    std::string line;
    size_t lines = 0, escaped = 0;
    while (std::getline(in, line)) {
        ++lines;
        EXPECT_NE(line.rfind("KRBT ", 0) == 0 ? line.substr(0, strlen(kForged)) : std::string(),
                  kForged)
            << line;
        EXPECT_EQ(line.find('\r'), std::string::npos) << line;
        if (line.find(std::string("x\\n") + kForged + "\\n") != std::string::npos) ++escaped;
    }
    EXPECT_EQ(lines, records) << out;
    // The three requests and the push's own record show the arguments.
    EXPECT_GE(escaped, 3u) << out;
    // The sink gets the texts as they are.
    size_t raw = 0;
    for (const std::string &t : log.texts())
        if (t.find(evil) != std::string::npos) ++raw;
    EXPECT_EQ(raw, escaped);
}

} // namespace
