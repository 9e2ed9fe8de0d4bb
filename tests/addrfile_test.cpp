// The address file "/tmp/KRBT_BD_ADDR.INI" that kbt_Open writes: its line,
// its mode whatever the umask, entries that an unprivileged user planted at
// its fixed name, and a PATH that names planted programs. Every case runs
// kbt_Open and checks that it returns, that nothing outside the fixed paths
// changed, and what the fixed paths hold afterwards. (Ending brlinkd is
// tests/uart_test.cpp.)
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <set>
#include <string>

#include "TlIni.h"
#include "kbt_test.h"
#include "recorder.h"

using namespace kbttest;
namespace fs = std::filesystem;

namespace {

constexpr char kAddrFile[] = "/tmp/KRBT_BD_ADDR.INI";
// ---- What stands under the writable roots ----

using Snapshot = TreeSnapshot;

Snapshot Take() { return TakeSnapshot({"/tmp", "/usrdata", "/appset"}); }

std::set<std::string> Changed(const Snapshot &before, const Snapshot &after) {
    return ChangedEntries(before, after);
}

// Runs kbt_Open on a thread of its own and waits for its return. A call that
// does not return in time is released (a reader opens the FIFO it may be
// stuck on) so the test can report it instead of hanging.
BtRet OpenReturns(BtLibHdl *hdl, uint32_t addr, bool *returned) {
    auto done = std::async(std::launch::async,
                           [&] { return kbt_Open(hdl, 3, BT_PORT_NONE, 0, 0, addr, 1); });
    *returned = done.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    if (!*returned) {
        const int fd = open(kAddrFile, O_RDONLY | O_NONBLOCK);
        done.wait();
        if (fd >= 0) close(fd);
    }
    return done.get();
}

class AddrFile : public ClientTest {
protected:
    void SetUp() override {
        ClientTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        std::error_code ec;
        fs::remove_all(kAddrFile, ec);
        // A file of root's that no other user may read or write, outside the
        // fixed paths, and a place where a dangling link points.
        fs::create_directories("/usrdata/victim");
        WriteFile("/usrdata/victim/secret", "root:secret:0:0\n");
        chmod("/usrdata/victim/secret", 0600);
        chmod("/usrdata/victim", 0755);
        logs->clear();
    }
    void TearDown() override {
        ClientTest::TearDown();
        std::error_code ec;
        if (InSandbox()) {
            fs::remove_all(kAddrFile, ec);
            fs::remove_all("/usrdata/victim", ec);
        }
    }
};

// The address file as the library leaves it: a regular file of this
// process's user, mode 0644, holding the line.
void ExpectAddrFile(const std::string &line) {
    struct stat st;
    ASSERT_EQ(lstat(kAddrFile, &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(st.st_uid, geteuid());
    EXPECT_EQ(st.st_nlink, 1u);
    EXPECT_EQ(ReadFile(kAddrFile), line);
}

TEST_F(AddrFile, HoldsTheLowThreeBytesInUpperCaseHex) {
    const struct {
        uint32_t addr;
        const char *line;
    } cases[] = {
        {0x00345678u, "0A:5C:21:34:56:78\n"}, {0xFF345678u, "0A:5C:21:34:56:78\n"},
        {0xAB000000u, "0A:5C:21:00:00:00\n"}, {0x00ABCDEFu, "0A:5C:21:AB:CD:EF\n"},
        {0x0000000Au, "0A:5C:21:00:00:0A\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        // Each write replaces the whole file.
        WriteFile(kAddrFile, "stale content that is longer than one line\n");
        logs->clear();
        ASSERT_EQ(kbt_Open(hdl, 3, BT_PORT_NONE, 0, 0, c.addr, 1), BT_OK);
        const std::string content = ReadFile(kAddrFile).value_or("");
        EXPECT_EQ(content.size(), 18u);
        EXPECT_EQ(content, c.line);
        char record[96];
        std::snprintf(record, sizeof record, "OpenBt,Hdl=0x%x,Port=3-255,Addr=%x,Ctx=0x1", word,
                      c.addr);
        EXPECT_EQ(logs->count(record, KDLT_LEVEL_INFO), 1u);
    }

    WriteFile(kAddrFile, "kept as it was\n");
    ASSERT_EQ(kbt_Open(hdl, 3, BT_PORT_NONE, 0, 0, 0, 1), BT_OK);
    EXPECT_EQ(ReadFile(kAddrFile), "kept as it was\n");
}

TEST_F(AddrFile, PlantedEntriesAreReplacedAndWhatTheyNameStaysUntouched) {
    struct Case {
        const char *what;
        std::function<int()> plant;
    } cases[] = {
        {"a link to a file outside the fixed paths",
         [] { return symlink("/usrdata/victim/secret", kAddrFile); }},
        {"a link that points nowhere",
         [] { return symlink("/usrdata/victim/created", kAddrFile); }},
        {"a FIFO", [] { return mkfifo(kAddrFile, 0666); }},
        {"another user's file of mode 0666",
         [] {
             const int fd = open(kAddrFile, O_WRONLY | O_CREAT | O_EXCL, 0666);
             if (fd < 0) return -1;
             const bool ok = write(fd, "0A:5C:21:66:66:66\n", 18) == 18;
             close(fd);
             return ok ? 0 : -1;
         }},
        {"a hard link to a file of the other user's",
         [] {
             const int fd = open("/tmp/owned-by-other", O_WRONLY | O_CREAT | O_EXCL, 0666);
             if (fd < 0) return -1;
             close(fd);
             return link("/tmp/owned-by-other", kAddrFile);
         }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::error_code ec;
        fs::remove_all(kAddrFile, ec);
        fs::remove("/tmp/owned-by-other", ec);
        PLANT_AS_OTHER_USER(c.plant);
        const Snapshot before = Take();
        logs->clear();

        bool returned = false;
        EXPECT_EQ(OpenReturns(hdl, 0x00ABCDEF, &returned), BT_OK);
        EXPECT_TRUE(returned) << "kbt_Open blocked on the planted entry";

        ExpectAddrFile("0A:5C:21:AB:CD:EF\n");
        EXPECT_EQ(Changed(before, Take()), std::set<std::string>{kAddrFile});
        EXPECT_FALSE(fs::exists("/usrdata/victim/created"));
        EXPECT_EQ(ReadFile("/usrdata/victim/secret"), "root:secret:0:0\n");
        // The other user can no longer change what the service reads.
        EXPECT_NE(AsOtherUser([] {
                      const int fd = open(kAddrFile, O_WRONLY | O_NONBLOCK);
                      if (fd >= 0) close(fd);
                      return fd >= 0 ? 0 : -1;
                  }),
                  0);
        char record[96];
        std::snprintf(record, sizeof record, "OpenBt,Hdl=0x%x,Port=3-255,Addr=abcdef,Ctx=0x1",
                      word);
        EXPECT_EQ(logs->count(record, KDLT_LEVEL_INFO), 1u);
    }
}

TEST_F(AddrFile, ModeIs0644WhateverTheUmask) {
    for (mode_t mask : {mode_t{0}, mode_t{022}, mode_t{077}, mode_t{0777}}) {
        SCOPED_TRACE("umask " + std::to_string(mask));
        std::error_code ec;
        fs::remove(kAddrFile, ec);
        const mode_t old = umask(mask);
        const BtRet ret = kbt_Open(hdl, 3, BT_PORT_NONE, 0, 0, 0x123456, 1);
        umask(old);
        EXPECT_EQ(ret, BT_OK);
        ExpectAddrFile("0A:5C:21:12:34:56\n");
    }
}

TEST_F(AddrFile, AnEntryThatCannotBeReplacedIsRecordedAndTheSequenceGoesOn) {
    // A directory at the fixed name cannot be renamed over.
    PLANT_AS_OTHER_USER([] { return mkdir(kAddrFile, 0777); });
    WriteFile(std::string(kAddrFile) + "/inside", "");
    const Snapshot before = Take();

    bool returned = false;
    EXPECT_EQ(OpenReturns(hdl, 0x123456, &returned), BT_OK);
    EXPECT_TRUE(returned);
    EXPECT_EQ(Changed(before, Take()), std::set<std::string>{});
    const std::string text = std::string("Write BdAddr Error,Op=rename,Err=") +
                             std::to_string(EISDIR) + "-" + std::strerror(EISDIR) +
                             ",File=" + kAddrFile;
    EXPECT_EQ(logs->count(text, KDLT_LEVEL_ERROR), 1u);
    // The sequence went on: the power line is down and the open request follows.
    ASSERT_TRUE(LoopUntil(hdl, [&] { return svc->count(4) == 1; }));
    EXPECT_GE(rec.count("PortCtrlCb"), 1u);
}

// ---- No program is run ----

TEST_F(AddrFile, PlantedProgramsOnPathAreNeverRunAndNothingIsPrinted) {
    // Programs that a shell would find first on PATH; each leaves a mark.
    fs::create_directories("/tmp/fakebin");
    for (const char *name : {"killall", "sync", "echo", "sh", "ln"}) {
        const std::string path = std::string("/tmp/fakebin/") + name;
        WriteFile(path, std::string("#!/bin/sh\ntouch /tmp/ran-") + name + "\n");
        chmod(path.c_str(), 0755);
    }
    WriteFile(KBT_TLINI_PATH1, "local_share_path=/tmp/share/\n");
    WriteFile("/tmp/src/photo.jpg", "jpeg");
    const char *old = std::getenv("PATH");
    const std::string old_path = old != nullptr ? old : "/usr/bin:/bin";
    setenv("PATH", ("/tmp/fakebin:" + old_path).c_str(), 1);

    // Standard error of the process while the calls run (no brlinkd runs,
    // so killall would have said so there).
    fflush(stderr);
    const int saved = dup(2);
    const int err = open("/tmp/stderr.txt", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(err, 0);
    dup2(err, 2);
    const BtRet open_ret = kbt_Open(hdl, 3, BT_PORT_NONE, 0, 0, 0x123456, 1);
    const BtRet push_ret = kbt_FtpPutFile(hdl, "/r/\xD6\xD0.jpg", "/tmp/src/photo.jpg", 2);
    fflush(stderr);
    dup2(saved, 2);
    close(saved);
    close(err);
    setenv("PATH", old_path.c_str(), 1);

    EXPECT_EQ(open_ret, BT_OK);
    EXPECT_EQ(push_ret, BT_OK);
    for (const char *name : {"killall", "sync", "echo", "sh", "ln"})
        EXPECT_FALSE(fs::exists(std::string("/tmp/ran-") + name)) << name;
    EXPECT_EQ(ReadFile("/tmp/stderr.txt").value_or("").find("no process found"), std::string::npos);
    ExpectAddrFile("0A:5C:21:12:34:56\n");
    EXPECT_EQ(fs::read_symlink("/tmp/share/\xE4\xB8\xAD.jpg").string(), "/tmp/src/photo.jpg");
}

} // namespace
