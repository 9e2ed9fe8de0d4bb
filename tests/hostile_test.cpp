// Hostile input to the pushes, each kind a table of cases: remote path names
// at and beyond every buffer, every GBK byte value in a file name, names that
// convert to nothing, symbolic links planted where files are staged, and the
// largest push while another thread uses the same handle. (Hostile frames
// from the service are the dispatcher's tests, in dispatch_test.cpp; a
// hostile "TL.INI" and port name are serial port recovery's, in
// uart_test.cpp; entries planted at the address file are addrfile_test.cpp's.)
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "BtLib.h"
#include "BtLibHdl.h"
#include "Gb2312ToUtf8.h"
#include "TlIni.h"
#include "kbt_test.h"
#include "recorder.h"
#include "sys.h"

using namespace kbttest;
namespace fs = std::filesystem;

namespace {

// Ends in a slash, so a staged path is simply `kShare + name`. The same text goes into the ini
// file in `SetUp`, which is how the library comes to stage its files here.
const std::string kShare = "/tmp/share/";
// The length of `kShare`, written out as a number. It is the middle figure in the expected records
// such as "Len=254-11-256", so a different share path means changing those texts and the name
// lengths in the tables too.
constexpr size_t kShareLen = 11;

using Snapshot = kbttest::TreeSnapshot;

Snapshot Take(const std::vector<std::string> &roots) { return kbttest::TakeSnapshot(roots); }

// Gives the paths whose entries differ between the two snapshots. An empty set therefore says that
// a push left the watched roots as they were.
std::set<std::string> Changed(const Snapshot &before, const Snapshot &after) {
    return kbttest::ChangedEntries(before, after);
}

// The loop variable is unsigned because a negative char would be widened with its sign: 0xD6 would
// print as FFFFFFD6 and be cut off by the four-byte buffer.
std::string Hex(const std::string &s) {
    std::string out;
    char b[4];
    for (unsigned char c : s) {
        std::snprintf(b, sizeof b, "%02X", c);
        out += b;
    }
    return out;
}

// ---- File transfer ----

class HostileFtp : public ClientTest {
protected:
    void SetUp() override {
        ClientTest::SetUp();
        // A skip or a fatal failure inside the base `SetUp` returns from that function alone, so
        // it has to be asked for here before anything is written below /tmp.
        if (IsSkipped() || HasFatalFailure()) return;
        ASSERT_TRUE(WriteFile(KBT_TLINI_PATH1, "local_share_path=" + kShare + "\n"));
        ASSERT_TRUE(WriteFile("/tmp/src/local.bin", "local file"));
        ClearShare();
    }
    // Empties the share directory between pushes. The path to remove is given without its final
    // slash, so that a link planted in its place is itself removed and its target is left alone.
    // Errors of the removal are ignored, but `create_directories` throws if the directory cannot
    // be made.
    void ClearShare() {
        std::error_code ec;
        fs::remove_all("/tmp/share", ec);
        fs::create_directories(kShare);
    }
    // Waits for the n-th push frame.
    std::optional<Frame> Push(size_t n) { return svc->waitFrame(25, 5000, n); }
};

// Reads one of the 256-byte text fields of a push frame: remote directory at 0, remote name at
// 256, local directory at 512, local name at 768. The check is an EXPECT because an ASSERT cannot
// be used in a function that returns a value.
std::string Field(const Frame &f, size_t off) {
    // The field must hold its terminator within its 256 bytes.
    EXPECT_EQ(f.payload()[off + 255], 0) << off;
    return f.str(off, 256);
}

// Sends each remote path through both push calls and then through `kbt_FtpGetLocalPathName`. With
// the 11 bytes of the share path, a name of 243 gives a path of 254 and is taken. A name of 244
// gives 255 and fails with BT_ERR_FAIL, while 254 gives 265 and is refused earlier with
// BT_ERR_PARAM. A directory part of 256 bytes or more does not fail the push: it is recorded and
// sent as an empty field.
TEST_F(HostileFtp, RemotePathNamesAtAndBeyondEveryBuffer) {
    const std::string a254(254, 'a'), a255(255, 'a'), a256(256, 'a'), a4096(4096, 'a');
    struct Case {
        const char *what;
        std::string remote;
        BtRet result;
        std::string record;     // the start of the record that tells why
        std::string remote_dir; // of the push frame, when it is sent
        std::string name;
    } cases[] = {
        {"255 bytes, a file name of 254", "/" + a254, BT_ERR_PARAM,
         "LocalPathName Buf insufficient,Len=254-11-256", "", ""},
        {"255 bytes without a directory", a255, BT_ERR_PARAM,
         "LocalPathName Buf insufficient,Len=255-11-256", "", ""},
        {"256 bytes without a directory", a256, BT_ERR_PARAM,
         "GetFileName Error,RemotePathName=aaa", "", ""},
        {"4096 bytes without a directory", a4096, BT_ERR_PARAM,
         "GetFileName Error,RemotePathName=aaa", "", ""},
        {"256 bytes, a directory of 250", std::string(250, 'd') + "/f.txt", BT_OK, "",
         std::string(250, 'd'), "f.txt"},
        {"261 bytes, a directory of 255", std::string(255, 'd') + "/f.txt", BT_OK, "",
         std::string(255, 'd'), "f.txt"},
        {"262 bytes, a directory of 256", std::string(256, 'd') + "/f.txt", BT_OK,
         "No PathName,RemotePathName=ddd", "", "f.txt"},
        {"4096 bytes, a directory of 4089", std::string(4089, 'd') + "/f.txt", BT_OK,
         "No PathName,RemotePathName=ddd", "", "f.txt"},
        {"the longest file name that fits", "/" + std::string(243, 'a'), BT_OK, "", "/",
         std::string(243, 'a')},
        {"one character more", "/" + std::string(244, 'a'), BT_ERR_FAIL,
         "Buf Too Short,Data=/tmp/share/-aaa", "", ""},
    };
    // Compares the start of each record only, since the table's texts stop early in the long path
    // that the record repeats.
    auto found = [&](const std::string &start) {
        for (const auto &t : logs->texts())
            if (t.rfind(start, 0) == 0) return true;
        return false;
    };
    const std::vector<std::string> roots = {"/tmp", "/usrdata", "/appset"};
    // Counts the frames sent over all cases, as `waitFrame` numbers them from 0 for the whole
    // test. It goes up for successful pushes only, because a refused push must send nothing.
    size_t pushes = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        for (bool data : {true, false}) {
            SCOPED_TRACE(data ? "kbt_FtpPutData" : "kbt_FtpPutFile");
            // What the first call staged must be gone before the second one runs: `kbt_FtpPutFile`
            // leaves a regular file that is already at the link path alone. Clearing comes before
            // the snapshot so that it does not count as a change.
            ClearShare();
            logs->clear();
            const Snapshot before = Take(roots);
            const BtRet r = data
                                ? kbt_FtpPutData(hdl, c.remote.c_str(), "x", 1, 0x51)
                                : kbt_FtpPutFile(hdl, c.remote.c_str(), "/tmp/src/local.bin", 0x52);
            ASSERT_EQ(r, c.result);
            if (!c.record.empty()) {
                EXPECT_TRUE(found(c.record)) << c.record;
            }
            // Stays empty for a refused push, which so must not leave a partly staged entry
            // behind.
            std::set<std::string> want;
            if (r == BT_OK) {
                auto f = Push(pushes++);
                ASSERT_TRUE(f.has_value());
                EXPECT_EQ(Field(*f, 0), c.remote_dir);
                EXPECT_EQ(Field(*f, 256), c.name);
                EXPECT_EQ(Field(*f, 512), kShare);
                EXPECT_EQ(Field(*f, 768), c.name);
                want.insert(kShare + c.name);
                // Uses `symlink_status` because `status` would follow the link to local.bin and
                // report a regular file for both calls.
                const auto staged = fs::symlink_status(kShare + c.name).type();
                EXPECT_EQ(staged, data ? fs::file_type::regular : fs::file_type::symlink);
            }
            EXPECT_EQ(Changed(before, Take(roots)), want);
        }

        // The local path name for the same remote path.
        const size_t slash = c.remote.rfind('/');
        // The file name is what follows the last slash, or the whole path when it has none. Names
        // of up to 255 bytes are accepted here, whatever the length of the directory part.
        const std::string file = slash == std::string::npos ? c.remote : c.remote.substr(slash + 1);
        const bool has_file = file.size() <= 255;
        for (int32_t len : {4096, 256}) {
            SCOPED_TRACE(len);
            std::vector<char> buf(static_cast<size_t>(len), '#');
            const char *got = kbt_FtpGetLocalPathName(c.remote.c_str(), buf.data(), len);
            // Two bytes of the buffer stay out of use for text. With 256 bytes, 11 + 243 = 254
            // still fits and 11 + 244 = 255 does not; with 4096 bytes even a name of 255 fits.
            const bool fits = has_file && kShareLen + file.size() <= static_cast<size_t>(len) - 2;
            EXPECT_EQ(got != nullptr, fits);
            if (fits) {
                EXPECT_EQ(std::string(got), kShare + file);
            }
            // The last byte of the buffer is never used.
            if (has_file) {
                // The buffer was filled with '#', so a zero here was written by the call, also
                // where it returned null because the path did not fit.
                EXPECT_EQ(buf[static_cast<size_t>(len) - 1], '\0');
            }
        }
    }
}

// A well-formed UTF-8 text of one- to three-byte sequences.
bool WellFormedUtf8(const std::string &s) {
    for (size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        // The lead byte gives the length of the sequence. A lone continuation byte and the leads
        // of longer forms give 0, which is rejected on the next line; without that the loop would
        // not advance.
        size_t n = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : 0;
        if (n == 0 || i + n > s.size()) return false;
        // Takes the payload bits of the lead, to which each continuation byte adds six. For E4 B8
        // AD the value goes 0x4, 0x138, 0x4E2D.
        uint32_t cp = n == 1 ? c : n == 2 ? (c & 0x1Fu) : (c & 0x0Fu);
        for (size_t k = 1; k < n; ++k) {
            const auto t = static_cast<unsigned char>(s[i + k]);
            if ((t & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (t & 0x3Fu);
        }
        // Rejects what has the right structure but is not valid: overlong forms, such as C0 80
        // with the value 0, and surrogates, such as ED A0 80 with the value 0xD800.
        if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += n;
    }
    return true;
}

// Pushes 128 * 254 = 32512 byte pairs in 813 names, the last one holding 32 pairs. Each name is
// also the data of its push, so the content of a staged file tells which push wrote it.
TEST_F(HostileFtp, EveryGbkLeadAndTrailByteValueInAFileName) {
    // Every first byte 0x80..0xFF with every second byte 0x01..0xFF except
    // "/" (which ends the directory part before any conversion), forty
    // pairs to a name.
    std::vector<std::string> names;
    std::string name;
    for (int lead = 0x80; lead <= 0xFF; ++lead)
        for (int trail = 0x01; trail <= 0xFF; ++trail) {
            if (trail == '/') continue;
            name += static_cast<char>(lead);
            name += static_cast<char>(trail);
            // A moved-from string has an unspecified value, hence the `clear` before the next name
            // is built.
            if (name.size() == 80) names.push_back(std::move(name)), name.clear();
        }
    if (!name.empty()) names.push_back(name);

    const Snapshot before = Take({"/tmp", "/usrdata", "/appset"});
    for (const auto &n : names) {
        ASSERT_EQ(kbt_FtpPutData(hdl, ("/r/" + n).c_str(), n.data(),
                                 static_cast<uint32_t>(n.size()), 0x60),
                  BT_OK)
            << Hex(n);
    }
    // Frames are numbered from 0, so waiting for the last one means that all the pushes have
    // arrived before the frames are copied and gone through.
    ASSERT_TRUE(svc->waitFrame(25, 20000, names.size() - 1).has_value());
    std::map<std::string, std::string> staged; // UTF-8 name -> data of its last push
    const auto frames = svc->frames();
    size_t k = 0;
    for (const auto &f : frames) {
        if (f.id() != 25) continue;
        // The k-th push frame belongs to the k-th name. The check comes first because a surplus
        // frame would otherwise index past the end of `names`.
        ASSERT_LT(k, names.size());
        const std::string &gbk = names[k++];
        SCOPED_TRACE(Hex(gbk));
        const std::string utf8 = Field(f, 768);
        EXPECT_EQ(Field(f, 256), utf8);
        EXPECT_EQ(Field(f, 0), "/r");
        EXPECT_EQ(Field(f, 512), kShare);
        EXPECT_FALSE(utf8.empty());
        // No slash went in, and none may come out of the conversion, since it would move the
        // staged file to another directory.
        EXPECT_EQ(utf8.find('/'), std::string::npos);
        // Text that passes `IsUtf8` is handed on unchanged. That test looks at structure alone and
        // lets an encoded surrogate through, so such a name is compared with its source and not
        // checked for being well formed.
        if (IsUtf8(gbk.c_str()) == 1) {
            EXPECT_EQ(utf8, gbk);
        } else {
            EXPECT_TRUE(WellFormedUtf8(utf8)) << Hex(utf8);
        }
        // Different names can convert to the same text, and the later push then replaces the file.
        // The five full names made of 0xFF pairs alone all become forty times EF BF BF, because
        // 0xFF takes the next byte with it whatever that is.
        staged[utf8] = gbk;
    }
    EXPECT_EQ(k, names.size());
    // The share directory holds one regular file per name, with the data of
    // the last push under that name, and nothing changed anywhere else.
    size_t entries = 0;
    for (const auto &e : fs::directory_iterator(kShare)) {
        ++entries;
        const std::string utf8 = e.path().filename().string();
        // Has to come before `staged[utf8]` is used below: indexing with an unknown name would
        // insert it and so change the size compared after the loop.
        ASSERT_EQ(staged.count(utf8), 1u) << Hex(utf8);
        EXPECT_EQ(fs::symlink_status(e.path()).type(), fs::file_type::regular);
        EXPECT_EQ(ReadFile(e.path().string()), staged[utf8]);
    }
    // Each entry found is a known name, so equal counts mean that no name is missing either.
    EXPECT_EQ(entries, staged.size());
    for (const auto &path : Changed(before, Take({"/tmp", "/usrdata", "/appset"})))
        EXPECT_EQ(path.rfind(kShare, 0), 0u) << path;

    // The same bytes through the link of kbt_FtpPutFile, one name per first
    // byte, into an empty share directory (a file staged under a name would
    // be left alone there).
    ClearShare();
    for (int lead = 0x80; lead <= 0xFF; ++lead) {
        std::string n;
        for (int i = 0; i < 40; ++i) {
            // Gives trails from 1 to 255, so a zero cannot cut the name short. For lead 0x80 the
            // first two are 1 + 896 % 255 = 132 and 1 + 909 % 255 = 145. A slash is moved on to
            // the next value, 0x30, because it would end the directory part.
            int trail = 1 + (lead * 7 + i * 13) % 255;
            if (trail == '/') ++trail;
            n += static_cast<char>(lead);
            n += static_cast<char>(trail);
        }
        SCOPED_TRACE(Hex(n));
        ASSERT_EQ(kbt_FtpPutFile(hdl, ("/r/" + n).c_str(), "/tmp/src/local.bin", 0x61), BT_OK);
        // The numbering goes on from the pushes above: lead 0x80 is waited for at index
        // `names.size()`.
        auto f = svc->waitFrame(25, 5000, names.size() + static_cast<size_t>(lead - 0x80));
        ASSERT_TRUE(f.has_value());
        const std::string utf8 = Field(*f, 768);
        if (IsUtf8(n.c_str()) == 1) {
            EXPECT_EQ(utf8, n);
        } else {
            EXPECT_TRUE(WellFormedUtf8(utf8)) << Hex(utf8);
            EXPECT_EQ(fs::read_symlink(kShare + utf8), "/tmp/src/local.bin");
        }
    }
}

// A converted name has room for 255 bytes, and one that needs more comes out empty. 86 characters
// need 86 * 3 = 258, 130 bytes 0x80 need 130 * 2 = 260, and 172 bytes 0xFF form 86 pairs that need
// 258. An empty name would make the local path the share directory itself, which is why the
// directory and a file in it are checked at the end. 85 characters give 255, which passes as a
// name but not together with the 11 bytes of the share path.
TEST_F(HostileFtp, NamesThatConvertToNothingAreRefusedAndTheShareDirectoryKept) {
    auto repeat = [](const std::string &s, int n) {
        std::string out;
        for (int i = 0; i < n; ++i)
            out += s;
        return out;
    };
    struct Case {
        const char *what;
        std::string name;
        std::string record;
    } cases[] = {
        {"86 two-byte characters", repeat("\xD6\xD0", 86),
         "Utf8 FileName Empty,RemotePathName=/r/" + repeat("\xD6\xD0", 86)},
        {"130 single bytes 0x80", std::string(130, '\x80'),
         "Utf8 FileName Empty,RemotePathName=/r/" + std::string(130, '\x80')},
        {"172 bytes 0xFF", std::string(172, '\xFF'),
         "Utf8 FileName Empty,RemotePathName=/r/" + std::string(172, '\xFF')},
        {"85 two-byte characters fit the name but not the path", repeat("\xD6\xD0", 85),
         "LocalPathName Buf insufficient,Len=255-11-256"},
    };
    ASSERT_TRUE(WriteFile(kShare + "keep", "kept"));
    const std::vector<std::string> roots = {"/tmp", "/usrdata", "/appset"};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        for (bool data : {true, false}) {
            logs->clear();
            const Snapshot before = Take(roots);
            const std::string remote = "/r/" + c.name;
            EXPECT_EQ(data ? kbt_FtpPutData(hdl, remote.c_str(), "x", 1, 1)
                           : kbt_FtpPutFile(hdl, remote.c_str(), "/tmp/src/local.bin", 2),
                      BT_ERR_PARAM);
            // The log is cleared before each call, so this asks for one such record from each of
            // the two pushes.
            EXPECT_EQ(logs->count(c.record, KDLT_LEVEL_ERROR), 1u);
            EXPECT_EQ(Changed(before, Take(roots)), std::set<std::string>{});
        }
    }
    EXPECT_EQ(fs::symlink_status("/tmp/share").type(), fs::file_type::directory);
    EXPECT_EQ(ReadFile(kShare + "keep"), "kept");
    // Counts over the whole test: none of the refused pushes may have reached the service.
    EXPECT_EQ(svc->count(25), 0u);
}

// Plants something where the push will stage its file, or in place of the share directory, and
// then checks the result, the planted entry and the full set of changed paths. The name is pushed
// in GBK but planted in UTF-8, since the converted name is the one used for staging.
TEST_F(HostileFtp, PlantedLinksAreNeverWrittenThrough) {
    const std::string gbk = "\xD6\xD0\xCE\xC4.txt";          // two GBK characters
    const std::string utf8 = "\xE4\xB8\xAD\xE6\x96\x87.txt"; // their UTF-8 form
    const std::string staged = kShare + utf8;
    const std::string data = "pushed data";
    struct Case {
        const char *what;
        bool put_data; // kbt_FtpPutData, else kbt_FtpPutFile
        std::function<void()> plant;
        BtRet result;
        std::set<std::string> changed; // entries that may change
        std::function<void()> check;
    };
    // Removes what stands at `at` before linking, without following a link there. The target need
    // not exist, which the cases with dangling links depend on.
    auto link = [](const std::string &target, const std::string &at) {
        std::error_code ec;
        fs::remove_all(at, ec);
        fs::create_symlink(target, at);
    };
    // The two calls treat an existing entry differently. `kbt_FtpPutData` replaces a link or a
    // FIFO by a regular file and fails on a directory. `kbt_FtpPutFile` replaces a link but leaves
    // a file or a directory as it is and still returns BT_OK, hence the empty set of changes
    // there. Writing into the FIFO in place would not do, as opening one for writing blocks while
    // it has no reader.
    const Case cases[] = {
        {"local path links to a file outside",
         true,
         [&] { link("/tmp/outside/victim", staged); },
         BT_OK,
         {staged},
         [&] {
             // Looks at the entry itself: the planted link must have given way to a file. `status`
             // would follow a surviving link to the victim and report a regular file as well.
             EXPECT_EQ(fs::symlink_status(staged).type(), fs::file_type::regular);
             EXPECT_EQ(ReadFile(staged), data);
         }},
        {"local path links to a missing file outside",
         true,
         [&] { link("/tmp/outside/new", staged); },
         BT_OK,
         {staged},
         [&] { EXPECT_EQ(ReadFile(staged), data); }},
        {"local path links to a directory outside",
         true,
         [&] { link("/tmp/outside", staged); },
         BT_OK,
         {staged},
         [&] { EXPECT_EQ(ReadFile(staged), data); }},
        {"local path is a directory",
         true,
         [&] { ASSERT_TRUE(WriteFile(staged + "/inner", "inner")); },
         BT_ERR_FAIL,
         {},
         [&] { EXPECT_EQ(ReadFile(staged + "/inner"), "inner"); }},
        {"local path is a FIFO",
         true,
         [&] { ASSERT_EQ(mkfifo(staged.c_str(), 0600), 0); },
         BT_OK,
         {staged},
         [&] { EXPECT_EQ(ReadFile(staged), data); }},
        {"link path links to a file outside",
         false,
         [&] { link("/tmp/outside/victim", staged); },
         BT_OK,
         {staged},
         [&] { EXPECT_EQ(fs::read_symlink(staged), "/tmp/src/local.bin"); }},
        {"link path is a file",
         false,
         [&] { ASSERT_TRUE(WriteFile(staged, "planted")); },
         BT_OK,
         {},
         [&] { EXPECT_EQ(ReadFile(staged), "planted"); }},
        {"link path is a directory",
         false,
         [&] { ASSERT_TRUE(WriteFile(staged + "/inner", "inner")); },
         BT_OK,
         {},
         [&] { EXPECT_EQ(ReadFile(staged + "/inner"), "inner"); }},
        // The share directory is the terminal's own configuration; a link in
        // its place is followed like the configured path itself, but never
        // removed or replaced, and a link that leads nowhere fails the push.
        {"share directory links to a directory",
         true,
         [&] {
             fs::create_directories("/tmp/elsewhere");
             // Replaces the share directory that the loop has just made, so its target has to be
             // created separately, on the line before.
             link("/tmp/elsewhere", "/tmp/share");
         },
         BT_OK,
         {"/tmp/elsewhere/" + utf8},
         [&] {
             // The link in place of the share directory must survive the push, while the file
             // appears in the directory it leads to.
             EXPECT_EQ(fs::read_symlink("/tmp/share"), "/tmp/elsewhere");
             EXPECT_EQ(ReadFile("/tmp/elsewhere/" + utf8), data);
         }},
        {"share directory links nowhere",
         true,
         [&] { link("/tmp/nowhere", "/tmp/share"); },
         BT_ERR_FAIL,
         {},
         [&] {
             EXPECT_EQ(fs::read_symlink("/tmp/share"), "/tmp/nowhere");
             // The push must not create the missing target. Asking through `symlink_status` would
             // also notice a dangling link left there.
             EXPECT_FALSE(fs::exists(fs::symlink_status("/tmp/nowhere")));
         }},
        {"share directory links to a file",
         true,
         [&] { link("/tmp/outside/victim", "/tmp/share"); },
         BT_ERR_FAIL,
         {},
         [] {}},
    };
    const std::vector<std::string> roots = {"/tmp", "/usrdata", "/appset"};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::error_code ec;
        // Each case starts from an empty share directory and an untouched victim. All three places
        // are removed because an earlier case may have left links or files in them.
        fs::remove_all("/tmp/share", ec);
        fs::remove_all("/tmp/outside", ec);
        fs::remove_all("/tmp/elsewhere", ec);
        fs::create_directories(kShare);
        ASSERT_TRUE(WriteFile("/tmp/outside/victim", "victim"));
        c.plant();
        // Taken after planting, so that the planted entries belong to the starting state and only
        // what the push does counts as a change.
        const Snapshot before = Take(roots);
        const BtRet r =
            c.put_data ? kbt_FtpPutData(hdl, ("/r/" + gbk).c_str(), data.data(),
                                        static_cast<uint32_t>(data.size()), 0x70)
                       : kbt_FtpPutFile(hdl, ("/r/" + gbk).c_str(), "/tmp/src/local.bin", 0x71);
        EXPECT_EQ(r, c.result);
        c.check();
        EXPECT_EQ(ReadFile("/tmp/outside/victim"), "victim");
        EXPECT_EQ(Changed(before, Take(roots)), c.changed);
    }
}

// Three threads use one handle: `loop` runs the callbacks, `other` makes small requests, and the
// test's own thread makes the push. Afterwards the callbacks, the frames and the staged file are
// each checked for loss, repetition and order.
TEST_F(HostileFtp, LargestPushWhileAnotherThreadMakesRequestsOnTheSameHandle) {
    // 25 * 1024 * 1024 bytes.
    constexpr uint32_t kMax = 26214400;
    constexpr int kRequests = 400;
    // Answers the two small requests, 14 for the device name and 19 for the send, by handing back
    // the words at 0 and 4 of the request. The word at 4 is the caller's context, which the order
    // check below reads. Push frames get no answer.
    svc->onFrame([](TestService &s, const Frame &f) {
        if (f.id() == 14)
            s.answer(f.peer, 14, Bytes().i32(0).str("n", 128).u32(f.word(0)).u32(f.word(4)));
        if (f.id() == 19) s.answer(f.peer, 19, Bytes().i32(0).i32(1).u32(f.word(0)).u32(f.word(4)));
    });
    std::string data(kMax, '\0');
    uint32_t seed = 1;
    for (auto &c : data) {
        // The unsigned arithmetic wraps by definition, so the data is the same in each run. The
        // first seed becomes 1015568748, whose top byte is 0x3C. Varied content makes a lost or
        // displaced block show in the comparison at the end, which a buffer of equal bytes would
        // not.
        seed = seed * 1664525u + 1013904223u;
        c = static_cast<char>(seed >> 24);
    }

    std::atomic<bool> done{false};
    std::thread loop([&] {
        while (!done)
            kbt_OnceLoop(hdl, 20);
    });
    std::atomic<int> made{0}, refused{0};
    std::thread other([&] {
        for (int i = 0; i < kRequests; ++i) {
            // Made again while refused (the service took nothing for the
            // queue's send wait, as on a loaded machine); a refused request
            // is never sent, so each still arrives once.
            if (!WaitFor(
                    [&] {
                        // Even requests ask for the name and odd ones send data, with contexts
                        // counting up from 0x1000 across both kinds. The context stays the same
                        // when a request is repeated.
                        return (i % 2 == 0 ? kbt_GetDevName(hdl, 0x1000u + i)
                                           : kbt_SppSend(hdl, "abc", 3, 0x1000u + i)) == BT_OK;
                    },
                    30000))
                ++refused;
            // Counts requests that were given up as well, so the wait for the first ten ends even
            // if some are refused for good.
            ++made;
        }
    });
    // The push starts while the other thread is busy with the handle.
    ASSERT_TRUE(WaitFor([&] { return made.load() >= 10; }));
    const BtRet pushed = kbt_FtpPutData(hdl, "/remote/big.bin", data.data(), kMax, 0xB16);
    other.join();
    EXPECT_EQ(pushed, BT_OK);
    EXPECT_EQ(refused.load(), 0);

    EXPECT_TRUE(WaitFor(
        [&] {
            // Waits for at least the expected number of answers while the loop thread is still
            // running, as the callbacks are made from there.
            return rec.count("GetDevNameCb") >= kRequests / 2 &&
                   rec.count("SppSendCb") >= kRequests / 2;
        },
        30000));
    // The push frame travels on its own; the answers above say nothing of it.
    EXPECT_TRUE(svc->waitFrame(25, 30000).has_value());
    // Stops the loop only after the answers are in. Once it has been joined no more callbacks
    // come, and the exact counts below can then reveal an answer delivered twice.
    done = true;
    loop.join();
    EXPECT_EQ(rec.count("GetDevNameCb"), static_cast<size_t>(kRequests / 2));
    EXPECT_EQ(rec.count("SppSendCb"), static_cast<size_t>(kRequests / 2));

    // One push frame, every other request once and in the order it was made.
    std::vector<uint32_t> ctxs;
    size_t pushes = 0;
    for (const auto &f : svc->frames()) {
        if (f.id() == 25) {
            ++pushes;
            EXPECT_EQ(f.str(768, 256), "big.bin");
            EXPECT_EQ(f.word(1028), 0xB16u);
        }
        // Collects both kinds in one list in order of arrival, so an overtaking between a name
        // request and a send is noticed too.
        if (f.id() == 14 || f.id() == 19) ctxs.push_back(f.word(4));
    }
    EXPECT_EQ(pushes, 1u);
    // Must hold before the loop below, which indexes `ctxs` up to `kRequests`.
    ASSERT_EQ(ctxs.size(), static_cast<size_t>(kRequests));
    for (int i = 0; i < kRequests; ++i)
        ASSERT_EQ(ctxs[static_cast<size_t>(i)], 0x1000u + i);
    const auto staged = ReadFile(kShare + "big.bin");
    ASSERT_TRUE(staged.has_value());
    EXPECT_EQ(staged->size(), data.size());
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print both 25 MiB strings on a mismatch.
    EXPECT_TRUE(*staged == data);
}

} // namespace
