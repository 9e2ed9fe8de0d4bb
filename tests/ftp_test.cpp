// File transfer requests against a test service on the endpoint: the frames
// of open, close and the two pushes, the files and links staged in the share
// directory ("/tmp/share/" from TL.INI), and the records and results of the
// cases that refuse a push.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "BtLibHdl.h"
#include "ShareDir.h"
#include "kbt_test.h"
#include "sys.h"

using namespace kbttest;

namespace {

// The trailing slash matters: tests build paths by plain concatenation, and the string goes
// unchanged into the push frame. It has to match local_share_path in the TL.INI that SetUp writes.
// Its 11 characters also enter the length arithmetic of the staging path tests.
const std::string kShare = "/tmp/share/";
const std::string kSrc = "/tmp/src/";
// 25 * 1024 * 1024 bytes, the largest size kbt_FtpPutData takes; one byte more is refused with
// BT_ERR_PARAM.
constexpr uint32_t kMaxData = 26214400;

void MakeDirs(const std::string &dir) { std::filesystem::create_directories(dir); }

// Gives nullopt both for a missing entry and for one that is not a link, so comparing the result
// with an expected path fails in either case. readlink adds no terminator, which is why the string
// is built from the returned length.
std::optional<std::string> LinkTarget(const std::string &path) {
    char buf[4096];
    ssize_t n = readlink(path.c_str(), buf, sizeof buf);
    if (n < 0) return std::nullopt;
    return std::string(buf, static_cast<size_t>(n));
}

// The file type of the entry itself (0 when nothing is there).
mode_t EntryType(const std::string &path) {
    struct stat st;
    // lstat does not follow links: a dangling link still reports S_IFLNK, where stat would fail
    // and make the path look empty.
    if (lstat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & S_IFMT;
}

// Lower case and unpadded, as the log records print handle words and contexts: 0xABC gives "abc".
std::string Hex(uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%x", v);
    return buf;
}

// The GBK name D6D0 CEC4 ".txt" and its UTF-8 form.
const std::string kGbkName = "\xD6\xD0\xCE\xC4.txt";
// Two GBK characters of 2 bytes become two UTF-8 characters of 3 bytes, so the name grows from 8
// to 10 bytes.
const std::string kGbkUtf8 = "\xE4\xB8\xAD\xE6\x96\x87.txt";
// A name that already reads as UTF-8 (and not as GBK).
const std::string kUtf8Name = "\xE4\xB8\xAD.txt";

// Gives each test a listening service, one exclusive handle and an empty source directory. The
// helpers find frames by index, so creations_ and markers_ must advance in step with the creations
// and close requests the service really sees.
class FtpTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Has to come first: the steps below write under /usrdata and delete whole trees under
        // /tmp.
        KBT_REQUIRE_SANDBOX();
        MakeDirs("/usrdata/appset/bin");
        ASSERT_TRUE(WriteFile("/usrdata/appset/bin/TL.INI", "local_share_path=/tmp/share/\n"));
        // Every test starts without a share directory: the pushes create it.
        std::filesystem::remove_all(kShare);
        std::filesystem::remove_all(kSrc);
        MakeDirs(kSrc);
        // The service must be listening before the handle is created, because HdlWordOf then looks
        // up that creation in the service. The word it returns is the one the frames and log
        // records carry for the handle.
        svc_ = std::make_unique<TestService>();
        ASSERT_TRUE(svc_->listening());
        cb_ = EmptyCallbacks();
        hdl_ = CreateHdl(1, &cb_);
        ASSERT_NE(hdl_, nullptr);
        // The index counts creations from 0: this handle is 0 and the first one from NewHandle is
        // 1. Creating a handle without advancing creations_ would pair later handles with the
        // wrong word.
        word_ = HdlWordOf(*svc_, creations_++);
        ASSERT_NE(word_, 0u);
    }

    void TearDown() override {
        // The loop variable is a reference so that kbt_DelHdl gets the address of the vector's own
        // element. Handles go before the service, except in the test that has already reset it,
        // where the reset below does nothing.
        for (BtLibHdl *&h : extra_)
            kbt_DelHdl(&h);
        // hdl_ is still null when SetUp stopped early; googletest runs TearDown even then.
        if (hdl_ != nullptr) kbt_DelHdl(&hdl_);
        svc_.reset();
    }

    // The fixture keeps ownership and deletes the handle in TearDown, so callers must not. *word
    // is written only on success, so test the returned pointer before using it.
    BtLibHdl *NewHandle(uint8_t exclusive, uint32_t *word) {
        BtLibHdl *h = CreateHdl(exclusive, &cb_);
        if (h != nullptr) {
            extra_.push_back(h);
            *word = HdlWordOf(*svc_, creations_++);
        }
        return h;
    }

    // Sends a close request as a marker and waits for it: every frame queued
    // before it has arrived by then. Returns the number of push frames.
    size_t PushFramesSoFar() {
        EXPECT_EQ(kbt_FtpClose(hdl_, 0xE0D), BT_OK);
        // Waits for the close frame with this call's own index. The index is right only while no
        // other close has reached the service, so a test that sends its own kbt_FtpClose
        // successfully cannot use this helper as it stands. The close also needs hdl_ to be the
        // exclusive handle.
        EXPECT_TRUE(svc_->waitFrame(24, 3000, markers_++).has_value());
        // Counts from the start of the service; frames already fetched with waitFrame are
        // included.
        return svc_->count(25);
    }

    // Checks all six fields of a push frame, byte for byte.
    void ExpectPushFrame(const Frame &f, const std::string &remote_dir, const std::string &name,
                         uint32_t word, uint32_t ctx) {
        EXPECT_EQ(f.type(), 1u);
        // 1032 is four strings of 256 bytes plus two words of 4 bytes. A failed ASSERT here leaves
        // this helper only, and the calling test goes on.
        ASSERT_EQ(f.payload_len(), 1032u);
        ASSERT_EQ(f.size(), 12u + 1032u);
        Bytes want;
        // The name stands twice, once after the remote directory and once after the share
        // directory, both times in its UTF-8 form. Comparing whole 256-byte fields also catches
        // stray bytes behind a string.
        want.str(remote_dir, 256).str(name, 256).str(kShare, 256).str(name, 256).u32(word).u32(ctx);
        EXPECT_EQ(std::vector<uint8_t>(f.payload(), f.payload() + 1032), want.vec());
    }

    std::unique_ptr<TestService> svc_;
    SysCallback cb_{};
    // Created with exclusive set to 1, which kbt_FtpOpen and kbt_FtpClose demand, and with them
    // PushFramesSoFar.
    BtLibHdl *hdl_ = nullptr;
    uint32_t word_ = 0;
    std::vector<BtLibHdl *> extra_;
    size_t creations_ = 0;
    size_t markers_ = 0;
};

// remote is what the caller passes; remote_dir and utf8 are the two parts expected in the frame
// after splitting and conversion.
struct NameCase {
    const char *what;
    std::string remote;
    std::string remote_dir;
    std::string utf8;
};

// The order is part of the contract: PutFileWithAUtf8NameMakesNoLinkAndNamesTheShareDirectory
// takes the UTF-8 case by index 1.
const std::vector<NameCase> &NameCases() {
    static const std::vector<NameCase> cases = {
        {"GBK", "dir/" + kGbkName, "dir", kGbkUtf8},
        {"UTF-8", "/sd/files/" + kUtf8Name, "/sd/files", kUtf8Name},
        {"ASCII", "a/b/report.txt", "a/b", "report.txt"},
    };
    return cases;
}

// ---- kbt_FtpPutData ----

TEST_F(FtpTest, PutDataStagesTheBytesUnderTheUtf8NameAndSendsThePush) {
    uint32_t ctx = 0x100;
    size_t n = 0;
    for (const auto &tc : NameCases()) {
        SCOPED_TRACE(tc.what);
        LogCapture log;
        // The three zero bytes in the middle would cut the file short if the data were handled as
        // a C string. For GBK the payload is 14 + 3 + 3 = 20 bytes, and the part before the first
        // zero is only 14.
        const std::string data =
            std::string("payload of ") + tc.what + std::string(3, '\0') + "end";
        ASSERT_EQ(kbt_FtpPutData(hdl_, tc.remote.c_str(), data.data(),
                                 static_cast<uint32_t>(data.size()), ++ctx),
                  BT_OK);
        auto f = svc_->waitFrame(25, 3000, n++);
        ASSERT_TRUE(f.has_value());
        ExpectPushFrame(*f, tc.remote_dir, tc.utf8, word_, ctx);
        EXPECT_EQ(EntryType(kShare + tc.utf8), static_cast<mode_t>(S_IFREG));
        EXPECT_EQ(ReadFile(kShare + tc.utf8), data);

        // find gives the position of a record, negative when there is none. Comparing two
        // positions checks that the push is logged after its frame was sent.
        long sent = log.find("Req Send Done,Id=25,Type=1");
        long rec = log.find("FtpPushDataReq,Hdl=0x" + Hex(word_) + ",LName=" + kShare + tc.utf8 +
                            ",RName=" + tc.remote + ",Ctx=0x" + Hex(ctx));
        EXPECT_GE(sent, 0);
        EXPECT_GT(rec, sent);
        // The EXPECT above does not stop the test, so this keeps a negative position from being
        // used as an index.
        if (rec >= 0) {
            EXPECT_EQ(log.records()[rec].level, KDLT_LEVEL_INFO);
            EXPECT_EQ(log.records()[rec].func, "kbt_FtpPutData");
            EXPECT_EQ(log.records()[rec].file, "BtLib_api");
        }
    }
}

TEST_F(FtpTest, PutDataReplacesWhateverStandsAtTheLocalPathDanglingLinkIncluded) {
    const std::string staged = kShare + "again.bin";
    ASSERT_EQ(kbt_FtpPutData(hdl_, "r/again.bin", "first, longer", 13, 1), BT_OK);
    // Shorter than the first push, 6 bytes against 13, so an overwrite in place without truncation
    // would leave a visible tail.
    ASSERT_EQ(kbt_FtpPutData(hdl_, "r/again.bin", "second", 6, 2), BT_OK);
    EXPECT_EQ(ReadFile(staged), "second");

    // A link that points nowhere is replaced by the file, and its target is
    // never created: the data goes into a file of its own.
    const std::string target = "/tmp/link-target-must-not-appear";
    // symlink fails on an existing entry, so the staged file has to go first.
    ASSERT_EQ(unlink(staged.c_str()), 0);
    ASSERT_EQ(symlink(target.c_str(), staged.c_str()), 0);
    ASSERT_EQ(kbt_FtpPutData(hdl_, "r/again.bin", "third", 5, 3), BT_OK);
    EXPECT_EQ(EntryType(staged), static_cast<mode_t>(S_IFREG));
    EXPECT_EQ(ReadFile(staged), "third");
    EXPECT_EQ(EntryType(target), 0u);
    EXPECT_EQ(PushFramesSoFar(), 3u);
}

TEST_F(FtpTest, PutDataFailuresOfTheWriteAndOfTheSend) {
    // A directory at the local path is never removed, so the write fails.
    MakeDirs(kShare + "taken.bin");
    {
        LogCapture log;
        EXPECT_EQ(kbt_FtpPutData(hdl_, "r/taken.bin", "data", 4, 1), BT_ERR_FAIL);
        EXPECT_EQ(
            log.count("Write Error,File=/tmp/share/taken.bin,Err=17-File exists", KDLT_LEVEL_ERROR),
            1u);
        EXPECT_EQ(EntryType(kShare + "taken.bin"), static_cast<mode_t>(S_IFDIR));
    }
    // Has to be asked before the service is reset below, since the marker needs a live service to
    // arrive.
    EXPECT_EQ(PushFramesSoFar(), 0u);

    // Without a service the push is not queued; the staged file stays.
    svc_.reset();
    // The push waits for the handle's queue to be down, so that the expected failure does not
    // depend on how soon the loss of the service is noticed.
    ASSERT_TRUE(WaitQueueDown(hdl_->QueueHdl));
    LogCapture log;
    EXPECT_EQ(kbt_FtpPutData(hdl_, "r/unsent.bin", "data", 4, 2), BT_ERR_FAIL);
    long send_err = log.find("Msg Send Err,Id=25,Type=1");
    EXPECT_GE(send_err, 0);
    EXPECT_GT(log.find("SendMsg Error"), send_err);
    // The data is staged before the send, and a failed send does not undo it.
    EXPECT_EQ(ReadFile(kShare + "unsent.bin"), "data");
}

TEST_F(FtpTest, PutDataSizeBoundaries) {
    {
        LogCapture log;
        const char byte = 'x';
        EXPECT_EQ(kbt_FtpPutData(hdl_, "r/zero.bin", &byte, 0, 1), BT_ERR_PARAM);
        // Only one byte stands behind the pointer, so the size must be refused before the data is
        // read. Zero and kMaxData + 1 are the nearest refused values on either side of the valid
        // range.
        EXPECT_EQ(kbt_FtpPutData(hdl_, "r/over.bin", &byte, kMaxData + 1, 2), BT_ERR_PARAM);
        EXPECT_EQ(log.records().size(), 0u);
        EXPECT_EQ(EntryType(kShare + "zero.bin"), 0u);
        EXPECT_EQ(EntryType(kShare + "over.bin"), 0u);
    }
    std::vector<char> big(kMaxData);
    // The low byte of i * 131 repeats every 256 bytes; the shifted term changes it every 8192
    // bytes, so swapped or repeated neighbouring blocks show up. Byte 0 is 0, byte 1 is 131 and
    // byte 8192 is 1.
    for (size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<char>((i * 131u) ^ (i >> 13));
    ASSERT_EQ(kbt_FtpPutData(hdl_, "r/max.bin", big.data(), kMaxData, 3), BT_OK);
    auto staged = ReadFile(kShare + "max.bin");
    ASSERT_TRUE(staged.has_value());
    ASSERT_EQ(staged->size(), big.size());
    EXPECT_TRUE(std::equal(big.begin(), big.end(), staged->begin()));
    EXPECT_EQ(PushFramesSoFar(), 1u);
}

// ---- kbt_FtpPutFile ----

TEST_F(FtpTest, PutFileLinksTheConvertedNameToTheLocalPathAsGiven) {
    const std::string local = kSrc + "picture.jpg";
    ASSERT_TRUE(WriteFile(local, "jpeg bytes"));
    uint32_t ctx = 0x200;
    size_t n = 0;
    for (const auto &tc : NameCases()) {
        // Skipping before ++ctx and n++ keeps the frame index right: GBK is frame 0 with context
        // 0x201, ASCII is frame 1 with 0x202.
        if (tc.utf8 == kUtf8Name) continue; // the case without a link, below
        SCOPED_TRACE(tc.what);
        LogCapture log;
        ASSERT_EQ(kbt_FtpPutFile(hdl_, tc.remote.c_str(), local.c_str(), ++ctx), BT_OK);
        auto f = svc_->waitFrame(25, 3000, n++);
        ASSERT_TRUE(f.has_value());
        ExpectPushFrame(*f, tc.remote_dir, tc.utf8, word_, ctx);
        // Checks the link text itself; the read on the next line then follows the link to the
        // contents.
        EXPECT_EQ(LinkTarget(kShare + tc.utf8), local);
        EXPECT_EQ(ReadFile(kShare + tc.utf8), "jpeg bytes");
        long sent = log.find("Req Send Done,Id=25,Type=1");
        long rec = log.find("FtpPushFileReq,Hdl=0x" + Hex(word_) + ",LName=" + tc.remote +
                            ",RName=" + tc.utf8 + ",Ctx=0x" + Hex(ctx));
        EXPECT_GE(sent, 0);
        EXPECT_GT(rec, sent);
    }
}

TEST_F(FtpTest, PutFileWithAUtf8NameMakesNoLinkAndNamesTheShareDirectory) {
    const NameCase &tc = NameCases()[1];
    const std::string local = kSrc + "outside.txt";
    ASSERT_TRUE(WriteFile(local, "text"));
    LogCapture log;
    ASSERT_EQ(kbt_FtpPutFile(hdl_, tc.remote.c_str(), local.c_str(), 0x33), BT_OK);
    auto f = svc_->waitFrame(25);
    ASSERT_TRUE(f.has_value());
    ExpectPushFrame(*f, tc.remote_dir, tc.utf8, word_, 0x33);
    EXPECT_EQ(log.count("File name is already Utf8, No Need to SoftLink", KDLT_LEVEL_WARN), 1u);
    // Zero from lstat rules out a dangling link as well as a file.
    EXPECT_EQ(EntryType(kShare + tc.utf8), 0u);
    EXPECT_GE(log.find("FtpPushFileReq,Hdl=0x" + Hex(word_) + ",LName=" + tc.remote +
                       ",RName=" + tc.utf8 + ",Ctx=0x33"),
              0);
}

TEST_F(FtpTest, RelativeLocalPathIsResolvedFromTheWorkingDirectory) {
    // The same relative path names different files from the working
    // directory and from the share directory: the link leads to the one the
    // caller named, by an absolute target, whichever directory is current
    // later. Each push replaces the good link of the one before.
    char cwd[4096];
    // The working directory belongs to the whole process, so it is saved here and restored after
    // each push.
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_TRUE(WriteFile("/tmp/work/sub/rel.bin", "seen from the working directory"));
    // The decoys sit where "sub/rel.bin" and "work/sub/rel.bin" would lead if they were resolved
    // from the share directory. Had the link kept such a relative target, the read through it
    // would return the decoy's text.
    ASSERT_TRUE(WriteFile(kShare + "sub/rel.bin", "seen from the share directory"));
    ASSERT_TRUE(WriteFile("/tmp/share/work/sub/rel.bin", "seen from the share directory"));
    // The targets fix the resolving rule: leading "./" parts and the slashes after them are
    // dropped, while ".." stays as given, since folding it by text can name another file when a
    // directory is a link. From "/" the join must not double the slash.
    struct Case {
        const char *cwd;
        const char *local;
        const char *target;
    } cases[] = {
        {"/tmp/work", "sub/rel.bin", "/tmp/work/sub/rel.bin"},
        {"/tmp/work", "./sub/rel.bin", "/tmp/work/sub/rel.bin"},
        {"/tmp/work", ".//./sub/rel.bin", "/tmp/work/sub/rel.bin"},
        {"/tmp/work/sub", "../sub/rel.bin", "/tmp/work/sub/../sub/rel.bin"},
        {"/tmp", "work/sub/rel.bin", "/tmp/work/sub/rel.bin"},
        {"/", "tmp/work/sub/rel.bin", "/tmp/work/sub/rel.bin"},
        {"/tmp/share", "../work/sub/rel.bin", "/tmp/share/../work/sub/rel.bin"},
    };
    uint32_t ctx = 0x500;
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.cwd) + " " + c.local);
        ASSERT_EQ(chdir(c.cwd), 0);
        // The result is kept and tested only after the directory is restored; an ASSERT on the
        // call itself could leave the test in the wrong directory.
        const BtRet ret = kbt_FtpPutFile(hdl_, "r/linked.bin", c.local, ++ctx);
        ASSERT_EQ(chdir(cwd), 0);
        ASSERT_EQ(ret, BT_OK);
        EXPECT_EQ(LinkTarget(kShare + "linked.bin"), c.target);
        EXPECT_EQ(ReadFile(kShare + "linked.bin"), "seen from the working directory");
        // The first case runs with context 0x501 and is frame 0, the seventh with 0x507 and is
        // frame 6.
        auto f = svc_->waitFrame(25, 3000, static_cast<size_t>(ctx - 0x501));
        ASSERT_TRUE(f.has_value());
        ExpectPushFrame(*f, "r", "linked.bin", word_, ctx);
    }
    // Nothing but the link and the decoys stands in the share directory.
    std::vector<std::string> entries;
    for (const auto &e : std::filesystem::directory_iterator(kShare))
        entries.push_back(e.path().filename().string());
    // directory_iterator gives entries in no fixed order. The exact list also catches a temporary
    // entry left behind by replacing the link.
    std::sort(entries.begin(), entries.end());
    EXPECT_EQ(entries, (std::vector<std::string>{"linked.bin", "sub", "work"}));
}

TEST_F(FtpTest, AGoodLinkStaysWhenTheNewOneCannotNameTheFile) {
    const std::string good = kSrc + "good.bin";
    ASSERT_TRUE(WriteFile(good, "good"));
    ASSERT_EQ(kbt_FtpPutFile(hdl_, "r/keep.bin", good.c_str(), 1), BT_OK);
    ASSERT_EQ(LinkTarget(kShare + "keep.bin"), good);

    // A working directory deeper than any path the kernel takes: the file
    // is found from there, but no absolute path can name it.
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    MakeDirs("/tmp/deep");
    ASSERT_EQ(chdir("/tmp/deep"), 0);
    // 17 levels of 251 characters, slash included, below "/tmp/deep" make 4276 characters, beyond
    // Linux's PATH_MAX of 4096. A single name of 250 stays below the limit of 255, and creating
    // and entering one level at a time keeps each call's own path short.
    const std::string level(250, 'd');
    for (int i = 0; i < 17; ++i) {
        ASSERT_EQ(mkdir(level.c_str(), 0755), 0);
        ASSERT_EQ(chdir(level.c_str()), 0);
    }
    { std::ofstream("deep.bin") << "deep"; }
    LogCapture log;
    const BtRet ret = kbt_FtpPutFile(hdl_, "r/keep.bin", "deep.bin", 2);
    ASSERT_EQ(chdir(cwd), 0);
    EXPECT_EQ(ret, BT_ERR_PARAM);
    // The error must come from making the path absolute, not from a missing file: deep.bin can be
    // opened from the current directory.
    EXPECT_EQ(log.count(std::string("LocalPathName Resolve Error,LocalPathName=deep.bin,Err=") +
                            std::to_string(ENAMETOOLONG) + "-" + std::strerror(ENAMETOOLONG),
                        KDLT_LEVEL_ERROR),
              1u);
    EXPECT_EQ(log.count("Local SoftLinkFile Not Exist, File=/tmp/share/keep.bin", KDLT_LEVEL_ERROR),
              1u);
    EXPECT_EQ(LinkTarget(kShare + "keep.bin"), good);
    EXPECT_EQ(ReadFile(kShare + "keep.bin"), "good");
    std::vector<std::string> entries;
    for (const auto &e : std::filesystem::directory_iterator(kShare))
        entries.push_back(e.path().filename().string());
    // The failed push leaves no half-made entry beside the old link.
    EXPECT_EQ(entries, std::vector<std::string>{"keep.bin"});
    EXPECT_EQ(PushFramesSoFar(), 1u);
}

// The expected count of one holds only if nothing earlier in the same process has triggered the
// warning. Uid=0 in the text means the share directory must belong to root, so the test has to run
// as root.
TEST_F(FtpTest, AShareDirectoryOthersCanWriteIsWarnedAboutOncePerProcess) {
    const std::string warning = "Share Dir Exposed,Dir=/tmp/share/,Uid=0,Mode=777";
    LogCapture log;
    ASSERT_EQ(kbt_FtpPutData(hdl_, "r/a.bin", "a", 1, 1), BT_OK);
    ASSERT_EQ(chmod(kShare.c_str(), 0755), 0);
    ASSERT_EQ(kbt_FtpPutData(hdl_, "r/a.bin", "a", 1, 2), BT_OK);
    // Covers both pushes so far: the one that created the directory and the one that found it with
    // mode 0755.
    EXPECT_EQ(log.count(warning), 0u);

    ASSERT_EQ(chmod(kShare.c_str(), 0777), 0);
    ASSERT_TRUE(WriteFile(kSrc + "b.bin", "b"));
    // The three pushes under mode 0777 alternate between the two functions, so a single warning
    // shows that they share the once-only state.
    ASSERT_EQ(kbt_FtpPutFile(hdl_, "r/b.bin", (kSrc + "b.bin").c_str(), 3), BT_OK);
    ASSERT_EQ(kbt_FtpPutData(hdl_, "r/a.bin", "a", 1, 4), BT_OK);
    ASSERT_EQ(kbt_FtpPutFile(hdl_, "r/b.bin", (kSrc + "b.bin").c_str(), 5), BT_OK);
    EXPECT_EQ(log.count(warning, KDLT_LEVEL_WARN), 1u);
    for (const auto &r : log.records())
        if (r.text == warning) {
            EXPECT_EQ(r.func, "ShareDir_WarnIfExposed");
        }
    // The warning does not hold up a push: all five are sent.
    EXPECT_EQ(PushFramesSoFar(), 5u);
}

TEST_F(FtpTest, PutFileReplacesAnOldOrDanglingLink) {
    const std::string local = kSrc + "new.bin";
    ASSERT_TRUE(WriteFile(local, "new"));
    ASSERT_TRUE(WriteFile(kSrc + "old.bin", "old"));
    MakeDirs(kShare);
    struct Case {
        const char *what;
        std::string old_target;
    };
    for (const Case &tc :
         {Case{"dangling", "/tmp/nowhere/gone.bin"}, Case{"old", kSrc + "old.bin"}}) {
        SCOPED_TRACE(tc.what);
        const std::string link = kShare + "swap.bin";
        // Clears the link of the previous round, which would make symlink fail. The result is
        // ignored because in the first round there is nothing to remove.
        std::remove(link.c_str());
        ASSERT_EQ(symlink(tc.old_target.c_str(), link.c_str()), 0);
        ASSERT_EQ(kbt_FtpPutFile(hdl_, "r/swap.bin", local.c_str(), 7), BT_OK);
        EXPECT_EQ(LinkTarget(link), local);
        // Writing through the old link instead of replacing it would change this file.
        EXPECT_EQ(ReadFile(kSrc + "old.bin"), "old");
    }
    EXPECT_EQ(PushFramesSoFar(), 2u);
}

TEST_F(FtpTest, RegularFileAtTheLinkPathIsLeftAloneAndTheRequestIsSent) {
    // For instance a file staged at the path kbt_FtpGetLocalPathName gives.
    char path[256];
    ASSERT_NE(kbt_FtpGetLocalPathName("r/keep.txt", path, sizeof path), nullptr);
    ASSERT_EQ(std::string(path), kShare + "keep.txt");
    ASSERT_TRUE(WriteFile(path, "staged by the application"));
    ASSERT_TRUE(WriteFile(kSrc + "other.txt", "other"));
    // A link is replaced, but a regular file at the same path is kept. The frame still names
    // keep.txt, so what the service finds there is the application's file and not other.txt.
    ASSERT_EQ(kbt_FtpPutFile(hdl_, "r/keep.txt", (kSrc + "other.txt").c_str(), 8), BT_OK);
    EXPECT_EQ(EntryType(path), static_cast<mode_t>(S_IFREG));
    EXPECT_EQ(ReadFile(path), "staged by the application");
    auto f = svc_->waitFrame(25);
    ASSERT_TRUE(f.has_value());
    ExpectPushFrame(*f, "r", "keep.txt", word_, 8);
}

TEST_F(FtpTest, PutFileRefusesAMissingLocalFile) {
    LogCapture log;
    EXPECT_EQ(kbt_FtpPutFile(hdl_, "r/x.txt", "/tmp/src/missing.txt", 1), BT_ERR_PARAM);
    EXPECT_EQ(log.count("Local File Not Exist, LocalPathName=/tmp/src/missing.txt,"
                        "RemotePathName=r/x.txt",
                        KDLT_LEVEL_ERROR),
              1u);
    // The share directory is created even so.
    EXPECT_EQ(EntryType(kShare), static_cast<mode_t>(S_IFDIR));

    EXPECT_EQ(PushFramesSoFar(), 0u);
}

// ---- Both pushes: names and lengths ----

enum class Push { Data, File };

// Lets one test body cover both functions. The source file is rewritten before each file push, so
// callers need not prepare it, and the local path stays the same throughout.
BtRet DoPush(Push kind, BtLibHdl *hdl, const std::string &remote, uint32_t ctx) {
    static const std::string local = kSrc + "source.bin";
    if (kind == Push::File) {
        WriteFile(local, "source");
        return kbt_FtpPutFile(hdl, remote.c_str(), local.c_str(), ctx);
    }
    return kbt_FtpPutData(hdl, remote.c_str(), "data", 4, ctx);
}

TEST_F(FtpTest, StagingPathOf254CharactersIsTheLongestThatFits) {
    // The share directory has 11 characters; U + D is the staging path's length.
    struct Case {
        size_t total;
        BtRet result;
        std::string record; // %N stands for the name
    };
    const Case cases[] = {
        {254, BT_OK, ""},
        {255, BT_ERR_FAIL, "Buf Too Short,Data=/tmp/share/-%N-256"},
        {256, BT_ERR_PARAM, "LocalPathName Buf insufficient,Len=245-11-256"},
    };
    size_t pushes = 0;
    for (Push kind : {Push::Data, Push::File}) {
        for (const Case &tc : cases) {
            // Takes off the directory and ".bin": for a total of 254 that is 239 letters, a name
            // of 243 characters.
            const std::string name = std::string(tc.total - kShare.size() - 4, 'n') + ".bin";
            SCOPED_TRACE((kind == Push::Data ? "PutData " : "PutFile ") + std::to_string(tc.total));
            LogCapture log;
            // The data round leaves a regular file under the same name, and a file push would
            // leave that alone. Without the removal the check for an entry would pass with no link
            // made.
            std::filesystem::remove(kShare + name);
            EXPECT_EQ(DoPush(kind, hdl_, "r/" + name, 9), tc.result);
            if (tc.result == BT_OK) {
                ++pushes;
                EXPECT_NE(EntryType(kShare + name), 0u);
                continue;
            }
            std::string record = tc.record;
            size_t at = record.find("%N");
            if (at != std::string::npos) record.replace(at, 2, name);
            EXPECT_EQ(log.count(record, KDLT_LEVEL_ERROR), 1u) << record;
            EXPECT_EQ(EntryType(kShare + name), 0u);
        }
    }
    EXPECT_EQ(PushFramesSoFar(), pushes);
}

TEST_F(FtpTest, NameThatComesOutEmptyIsRefusedAndTheShareDirectoryKept) {
    // 86 GBK characters need 258 bytes of UTF-8, more than the name's buffer.
    std::string gbk;
    // As GBK the name has just 172 bytes, so the remote path itself is short enough and the
    // refusal can come only from the conversion.
    for (int i = 0; i < 86; ++i)
        gbk += "\xD6\xD0";
    const std::string remote = "r/" + gbk;
    MakeDirs(kShare);
    ASSERT_TRUE(WriteFile(kShare + "resident.txt", "stays"));
    for (Push kind : {Push::Data, Push::File}) {
        SCOPED_TRACE(kind == Push::Data ? "PutData" : "PutFile");
        LogCapture log;
        EXPECT_EQ(DoPush(kind, hdl_, remote, 10), BT_ERR_PARAM);
        EXPECT_EQ(log.count("Utf8 FileName Empty,RemotePathName=" + remote, KDLT_LEVEL_ERROR), 1u);
        // With an empty name the staging path would be the bare share directory, so a push that
        // went on would aim its replacement at the directory itself.
        EXPECT_EQ(EntryType("/tmp/share"), static_cast<mode_t>(S_IFDIR));
        EXPECT_EQ(ReadFile(kShare + "resident.txt"), "stays");
    }
    EXPECT_EQ(PushFramesSoFar(), 0u);
}

TEST_F(FtpTest, RemotePathWithoutFileNamePartIsRefused) {
    struct Case {
        const char *remote;
        bool no_dir; // also the warning about the directory part
    };
    for (Push kind : {Push::Data, Push::File}) {
        // "dir/.." and "dir/" have a directory part but no usable file name; ".." has neither, so
        // it also gets the warning. The warning alone refuses nothing, as the push of "plain.txt"
        // in the next test shows.
        for (const Case &tc : {Case{"dir/..", false}, Case{"dir/", false}, Case{"..", true}}) {
            SCOPED_TRACE(std::string(kind == Push::Data ? "PutData " : "PutFile ") + tc.remote);
            LogCapture log;
            EXPECT_EQ(DoPush(kind, hdl_, tc.remote, 11), BT_ERR_PARAM);
            EXPECT_EQ(log.count(std::string("GetFileName Error,RemotePathName=") + tc.remote,
                                KDLT_LEVEL_ERROR),
                      1u);
            EXPECT_EQ(
                log.count(std::string("No PathName,RemotePathName=") + tc.remote, KDLT_LEVEL_WARN),
                tc.no_dir ? 1u : 0u);
        }
    }
    // Nothing was staged over the share directory's parent or the directory.
    EXPECT_EQ(EntryType("/tmp/share"), static_cast<mode_t>(S_IFDIR));
    EXPECT_EQ(PushFramesSoFar(), 0u);
}

TEST_F(FtpTest, RemotePathWithoutDirectoryGivesAWarningAndAnEmptyRemoteDir) {
    size_t n = 0;
    for (Push kind : {Push::Data, Push::File}) {
        SCOPED_TRACE(kind == Push::Data ? "PutData" : "PutFile");
        LogCapture log;
        ASSERT_EQ(DoPush(kind, hdl_, "plain.txt", 12), BT_OK);
        EXPECT_EQ(log.count("No PathName,RemotePathName=plain.txt", KDLT_LEVEL_WARN), 1u);
        auto f = svc_->waitFrame(25, 3000, n++);
        ASSERT_TRUE(f.has_value());
        ExpectPushFrame(*f, "", "plain.txt", word_, 12);
        // Frees the path for the second round: a file push would leave the regular file of the
        // data push in place and make no link.
        std::filesystem::remove(kShare + "plain.txt");
    }
}

TEST_F(FtpTest, ArgumentsAreTestedBeforeAnythingIsDone) {
    LogCapture log;
    const std::string local = kSrc + "a.bin";
    // The file has to exist, so that each refusal below comes from the one bad argument in its
    // call and not from a missing file.
    ASSERT_TRUE(WriteFile(local, "a"));
    EXPECT_EQ(kbt_FtpPutData(nullptr, "r/a.bin", "a", 1, 0), BT_ERR_PARAM);
    EXPECT_EQ(kbt_FtpPutData(hdl_, nullptr, "a", 1, 0), BT_ERR_PARAM);
    EXPECT_EQ(kbt_FtpPutData(hdl_, "", "a", 1, 0), BT_ERR_PARAM);
    EXPECT_EQ(kbt_FtpPutData(hdl_, "r/a.bin", nullptr, 1, 0), BT_ERR_PARAM);
    EXPECT_EQ(kbt_FtpPutFile(nullptr, "r/a.bin", local.c_str(), 0), BT_ERR_PARAM);
    EXPECT_EQ(kbt_FtpPutFile(hdl_, nullptr, local.c_str(), 0), BT_ERR_PARAM);
    EXPECT_EQ(kbt_FtpPutFile(hdl_, "", local.c_str(), 0), BT_ERR_PARAM);
    EXPECT_EQ(kbt_FtpPutFile(hdl_, "r/a.bin", nullptr, 0), BT_ERR_PARAM);
    EXPECT_EQ(kbt_FtpPutFile(hdl_, "r/a.bin", "", 0), BT_ERR_PARAM);
    EXPECT_EQ(log.records().size(), 0u);
    // Refused before the share directory is created.
    EXPECT_EQ(EntryType("/tmp/share"), 0u);
}

// Two handles that stage the same name at the same time: each push either
// stages a whole file of its own and is sent, never a failure caused by the
// other's fresh entry.
TEST_F(FtpTest, PushesThroughTwoHandlesOnOneNameEachStageAWholeFile) {
    // Opened as non-exclusive because hdl_ already holds exclusive control; pushes do not need it.
    uint32_t word2 = 0;
    BtLibHdl *other = NewHandle(0, &word2);
    ASSERT_NE(other, nullptr);
    // The two contents differ in both letter and length, so a mixed or cut file equals neither.
    const std::string a(64 * 1024, 'A');
    const std::string b(96 * 1024, 'B');
    constexpr int kRounds = 25;
    std::atomic<int> go{0};
    std::atomic<int> failures{0};
    auto run = [&](BtLibHdl *h, const std::string &data) {
        go.fetch_add(1);
        // Both threads spin until the second has arrived, so their loops overlap instead of
        // running one after the other.
        while (go.load() < 2)
            std::this_thread::yield();
        for (int i = 0; i < kRounds; ++i)
            if (kbt_FtpPutData(h, "r/same.bin", data.data(), static_cast<uint32_t>(data.size()),
                               static_cast<uint32_t>(i)) != BT_OK)
                failures.fetch_add(1);
    };
    std::thread t1(run, hdl_, std::cref(a));
    std::thread t2(run, other, std::cref(b));
    t1.join();
    t2.join();
    EXPECT_EQ(failures.load(), 0);
    auto staged = ReadFile(kShare + "same.bin");
    ASSERT_TRUE(staged.has_value());
    // Which push comes last is not fixed, so either whole content is right.
    EXPECT_TRUE(*staged == a || *staged == b);
    // Index 49 is the fiftieth frame, so its arrival shows that the pushes of both threads, 25
    // each, reached the service.
    EXPECT_TRUE(svc_->waitFrame(25, 5000, 2 * kRounds - 1).has_value());
}

// ---- kbt_FtpOpen and kbt_FtpClose ----

TEST_F(FtpTest, OpenSendsNamesOfUpTo127Characters) {
    // 127 characters and the terminator fill the 128-byte name field exactly; 128 characters leave
    // no room for it.
    const std::string n127(127, 'o');
    const std::string n128(128, 'o');
    LogCapture log;
    EXPECT_EQ(kbt_FtpOpen(hdl_, n128.c_str(), 1), BT_ERR_PARAM);
    EXPECT_EQ(kbt_FtpOpen(hdl_, "", 1), BT_ERR_PARAM);
    EXPECT_EQ(kbt_FtpOpen(hdl_, nullptr, 1), BT_ERR_PARAM);
    EXPECT_EQ(kbt_FtpOpen(nullptr, "x", 1), BT_ERR_PARAM);
    EXPECT_EQ(kbt_FtpClose(nullptr, 1), BT_ERR_PARAM);
    EXPECT_EQ(log.records().size(), 0u);

    ASSERT_EQ(kbt_FtpOpen(hdl_, n127.c_str(), 0xABC), BT_OK);
    auto f = svc_->waitFrame(23);
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->type(), 1u);
    // 128 bytes of name plus two words of 4 bytes.
    ASSERT_EQ(f->payload_len(), 136u);
    Bytes want;
    want.str(n127, 128).u32(word_).u32(0xABC);
    EXPECT_EQ(std::vector<uint8_t>(f->payload(), f->payload() + 136), want.vec());
    EXPECT_EQ(log.count("FtpOpenReq,Hdl=0x" + Hex(word_) + ",Name=" + n127 + ",Ctx=0xabc",
                        KDLT_LEVEL_INFO),
              1u);
    EXPECT_EQ(svc_->count(23), 1u);

    ASSERT_EQ(kbt_FtpClose(hdl_, 0xDEF), BT_OK);
    auto c = svc_->waitFrame(24);
    ASSERT_TRUE(c.has_value());
    ASSERT_EQ(c->payload_len(), 8u);
    // The argument of word is a byte offset into the payload: the handle word at 0, the context at
    // 4.
    EXPECT_EQ(c->word(0), word_);
    EXPECT_EQ(c->word(4), 0xDEFu);
    EXPECT_EQ(log.count("FtpCloseReq,Hdl=0x" + Hex(word_) + ",Ctx=0xdef", KDLT_LEVEL_INFO), 1u);
    long sent = log.find("Req Send Done,Id=24,Type=1");
    EXPECT_GE(sent, 0);
    EXPECT_GT(log.find("FtpCloseReq,Hdl=0x" + Hex(word_) + ",Ctx=0xdef"), sent);
}

TEST_F(FtpTest, OpenAndCloseNeedExclusiveCtrlWhilePushesDoNot) {
    uint32_t shared_word = 0;
    BtLibHdl *shared = NewHandle(0, &shared_word);
    ASSERT_NE(shared, nullptr);
    {
        LogCapture log;
        EXPECT_EQ(kbt_FtpOpen(shared, "session", 1), BT_ERR_NOT_EXCLUSIVE);
        EXPECT_EQ(kbt_FtpClose(shared, 2), BT_ERR_NOT_EXCLUSIVE);
        // The refusal for lack of exclusive control is silent, like that of a bad argument.
        EXPECT_EQ(log.records().size(), 0u);
    }
    ASSERT_EQ(DoPush(Push::Data, shared, "r/shared-data.bin", 3), BT_OK);
    ASSERT_EQ(DoPush(Push::File, shared, "r/shared-file.bin", 4), BT_OK);
    auto d = svc_->waitFrame(25, 3000, 0);
    auto f = svc_->waitFrame(25, 3000, 1);
    ASSERT_TRUE(d.has_value() && f.has_value());
    ExpectPushFrame(*d, "r", "shared-data.bin", shared_word, 3);
    ExpectPushFrame(*f, "r", "shared-file.bin", shared_word, 4);
    EXPECT_EQ(svc_->count(23), 0u);
    EXPECT_EQ(PushFramesSoFar(), 2u);
    EXPECT_EQ(svc_->count(24), 1u); // the marker only
}

// ---- kbt_FtpGetLocalPathName ----

class LocalPathName : public ::testing::Test {
protected:
    // Needs no service and no handle: the function under test works from the configured directory
    // and the remote path alone.
    void SetUp() override {
        KBT_REQUIRE_SANDBOX();
        MakeDirs("/usrdata/appset/bin");
        ASSERT_TRUE(WriteFile("/usrdata/appset/bin/TL.INI", "local_share_path=/tmp/share/\n"));
        // Fills the cache, so that the records the tests see are their own.
        ASSERT_STREQ(kbt_GetFTPLocalDir(), "/tmp/share/");
    }
};

TEST_F(LocalPathName, FitsWithAtMostLenMinusTwoCharacters) {
    // "/tmp/share/abc" has 14 characters.
    struct Case {
        int32_t len;
        bool fits;
        std::string content; // what buf holds afterwards
    };
    // 14 characters fit from len 16 on, as 16 - 2 = 14. At 15 the call fails although the path and
    // its terminator would fit, and the buffer is left holding the first len - 2 = 13 characters.
    // At 2 and 1 nothing is left to copy.
    const Case cases[] = {
        {17, true, "/tmp/share/abc"},
        {16, true, "/tmp/share/abc"},
        {15, false, "/tmp/share/ab"},
        {2, false, ""},
        {1, false, ""},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE("len=" + std::to_string(tc.len));
        // One byte more than the function is told about: the last 'x' must survive, which shows
        // that nothing is written at buf[len].
        std::vector<char> buf(tc.len + 1, 'x');
        char *got = kbt_FtpGetLocalPathName("some/dir/abc", buf.data(), tc.len);
        EXPECT_EQ(got, tc.fits ? buf.data() : nullptr);
        EXPECT_EQ(std::string(buf.data()), tc.content);
        // Zero-filled for len bytes, and never a byte beyond.
        for (int32_t i = static_cast<int32_t>(tc.content.size()); i < tc.len; ++i)
            EXPECT_EQ(buf[i], '\0') << "byte " << i;
        EXPECT_EQ(buf[tc.len], 'x');
    }
}

TEST_F(LocalPathName, RefusedArgumentsLeaveTheBufferUntouched) {
    LogCapture log;
    struct Case {
        const char *what;
        const char *remote;
        bool null_buf;
        int32_t len;
    };
    const Case cases[] = {
        {"len 0", "d/a.txt", false, 0},
        {"len -1", "d/a.txt", false, -1},
        {"most negative len", "d/a.txt", false, INT32_MIN},
        {"null buf", "d/a.txt", true, 32},
        {"null name", nullptr, false, 32},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.what);
        char buf[32];
        std::memset(buf, 'x', sizeof buf);
        // Negative lengths have to be caught while still signed; turned into an unsigned size, -1
        // would become a huge length for the zero fill.
        EXPECT_EQ(kbt_FtpGetLocalPathName(tc.remote, tc.null_buf ? nullptr : buf, tc.len), nullptr);
        // Built with an explicit size because an untouched buffer has no terminator.
        EXPECT_EQ(std::string(buf, sizeof buf), std::string(sizeof buf, 'x'));
    }
    EXPECT_EQ(log.records().size(), 0u);
}

TEST_F(LocalPathName, NoFileNamePartIsAnError) {
    // An empty name is logged like any other name without a file part, whereas a null one is
    // refused without a record.
    for (const char *remote : {"dir/", "dir/..", ".", ""}) {
        SCOPED_TRACE(remote);
        LogCapture log;
        char buf[32];
        std::memset(buf, 'x', sizeof buf);
        EXPECT_EQ(kbt_FtpGetLocalPathName(remote, buf, sizeof buf), nullptr);
        // Unlike a buffer that is too short, which is zero-filled and partly written, a missing
        // file name leaves the buffer as it was.
        EXPECT_EQ(std::string(buf, sizeof buf), std::string(sizeof buf, 'x'));
        EXPECT_EQ(
            log.count(std::string("GetFileName Error,RemotePathName=") + remote, KDLT_LEVEL_ERROR),
            1u);
    }
}

TEST_F(LocalPathName, FileNameIsTakenUnconverted) {
    struct Case {
        const char *remote;
        std::string local;
    };
    // The bytes after the last slash come out as they went in. For a GBK name this is not the path
    // a push uses: the pushes stage under the UTF-8 form, so D6 D0 here would be E4 B8 AD there.
    const Case cases[] = {
        {"dir/\xD6\xD0\xCE\xC4.txt", "/tmp/share/\xD6\xD0\xCE\xC4.txt"},
        {"a.txt", "/tmp/share/a.txt"},
        {"/abs/dir/\xE4\xB8\xAD.txt", "/tmp/share/\xE4\xB8\xAD.txt"},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.remote);
        LogCapture log;
        char buf[256];
        ASSERT_EQ(kbt_FtpGetLocalPathName(tc.remote, buf, sizeof buf), buf);
        EXPECT_EQ(std::string(buf), tc.local);
        EXPECT_EQ(log.records().size(), 0u);
    }
}

} // namespace
