// Capture of a handle's session (kbt_SetCapture, KBT_CAPTURE): the entries
// hold the frames exactly and the local events, secrets are replaced unless
// kept, the file is created new and never through a link, the size limit
// rotates, and a failing write ends the capture without touching requests.
// The file is read back with the reader that kbtctl decode uses.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "BtMsg.h"
#include "CaptureFile.h"
#include "recorder.h"

namespace {

using namespace kbttest;
namespace msg = kbt::msg;
namespace cap = kbt::cap;
using msg::Id;
using msg::Word;

// Drives kbt_SetCapture and the KBT_CAPTURE variable through a real handle and a test service,
// then checks what ended up in the file. A test in the fixture turns capture on, causes requests,
// answers or link changes, waits until the service or a callback has seen them, stops the capture
// and only then parses the file. Entries are picked out by kind and id and compared with the
// frames the service received. The environment case needs a process that has created no handle
// yet, so the program starts itself again with a role variable and does that work in a global test
// environment.
constexpr char kRoleVar[] = "KBT_CAPTURE_TEST_ROLE";

// A parse failure is only recorded as an expectation, so the caller still gets the object as it
// stands. Callers that index into entries check the size or emptiness first.
kbtcap::CaptureFile Read(const std::string &path) {
    kbtcap::CaptureFile f;
    std::string error;
    EXPECT_TRUE(kbtcap::ReadCaptureFile(path, &f, &error)) << error;
    return f;
}

// The id is compared with the event code for Event entries and with the message id for frames. The
// result points into f.entries, so f must outlive it and stay unchanged.
std::vector<const kbtcap::Entry *> Of(const kbtcap::CaptureFile &f, cap::Kind kind, uint32_t id) {
    std::vector<const kbtcap::Entry *> out;
    for (const auto &e : f.entries)
        if (e.kind() == kind && (kind == cap::Kind::Event ? e.hdr.Event : e.id()) == id)
            out.push_back(&e);
    return out;
}

// Matches only at position 0. Callers end the prefix at "Err=17-" so that the system's error text
// after the hyphen does not matter.
size_t CountPrefix(const LogCapture &logs, const std::string &prefix) {
    size_t n = 0;
    for (const auto &r : logs.records())
        if (r.text.rfind(prefix, 0) == 0) ++n;
    return n;
}

class Capture : public ClientTest {
protected:
    std::string path = "/tmp/capture-test.pcapng";
    // Capture refuses a path that already exists, so a file left by an earlier test would make the
    // first kbt_SetCapture fail. The ".1" name is where a full file is moved.
    void SetUp() override {
        ClientTest::SetUp();
        unlink(path.c_str());
        unlink((path + ".1").c_str());
    }
    // A null path ends the capture. The assertion leaves only this helper, so after a failure the
    // calling test continues.
    void Stop() { ASSERT_EQ(kbt_SetCapture(hdl, nullptr, 0, 0), BT_OK); }
};

TEST_F(Capture, EntriesHoldTheFramesExactlyWithTimeDirectionAndHandle) {
    ASSERT_EQ(kbt_SetCapture(hdl, path.c_str(), KBT_CAPTURE_KEEP_SECRETS, 0), BT_OK);
    struct stat st {};
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // One request and one answer give exactly one Sent and one Received entry for this id.
    ASSERT_EQ(kbt_SetDevName(hdl, "captured", 7), BT_OK);
    const auto req = svc->waitFrame(Word(Id::SetDevName));
    ASSERT_TRUE(req);
    ASSERT_TRUE(Send(Word(Id::SetDevName), Bytes().i32(0).u32(word).u32(7)));
    ASSERT_TRUE(WaitCalls("SetDevNameCb"));
    Stop();

    const auto f = Read(path);
    ASSERT_FALSE(f.entries.empty());
    EXPECT_EQ(f.entries[0].hdr.Event, static_cast<uint8_t>(cap::Event::CaptureOn));
    EXPECT_TRUE(f.secrets_kept);
    const auto sent = Of(f, cap::Kind::Sent, Word(Id::SetDevName));
    const auto got = Of(f, cap::Kind::Received, Word(Id::SetDevName));
    ASSERT_EQ(sent.size(), 1u);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(sent[0]->body, req->bytes);
    // The first 12 bytes of the answer, as little-endian words. The last word, 12, is the payload
    // length: result, handle and context at 4 bytes each. With the header that makes the 24 bytes
    // checked below.
    const std::vector<uint8_t> answer = {13, 0, 0, 0, 2, 0, 0, 0, 12, 0, 0, 0};
    ASSERT_EQ(got[0]->body.size(), 24u);
    EXPECT_TRUE(std::equal(answer.begin(), answer.end(), got[0]->body.begin()));
    uint64_t last_mono = 0;
    for (const auto &e : f.entries) {
        EXPECT_EQ(e.hdr.Pid, static_cast<uint32_t>(getpid()));
        EXPECT_EQ(e.hdr.Hdl, word);
        EXPECT_EQ(e.hdr.LinkGen, 0u);
        EXPECT_NE(e.hdr.WallNs, 0u);
        // Equal times are allowed, since two entries may fall on the same clock reading; only
        // going backwards fails.
        EXPECT_GE(e.hdr.MonotonicNs, last_mono);
        last_mono = e.hdr.MonotonicNs;
    }
    EXPECT_TRUE((sent[0]->hdr.Flags & cap::kFlagSeq) != 0);
    EXPECT_EQ(got[0]->hdr.Seq, 0u);
}

// The fields that may carry a key, a PIN or a confirmation value, by
// direction and message, and how each case makes its frame.
struct SecretCase {
    const char *what;
    cap::Kind kind;
    Id id;
    uint32_t off; // payload offset of the secret part
    uint32_t len; // 0: to the end of the frame
};

TEST_F(Capture, SecretFieldsAreReplacedWithTheirLengthKeptUnlessKept) {
    // Offsets skip the fields that stay readable. PairInfo keeps its 4-byte handle, PairStatus the
    // handle and a state (8), and GetPairRecord four 4-byte fields (16). A new message with a
    // secret part needs a row here and a frame in the loop below.
    const SecretCase cases[] = {
        {"the confirmation answer", cap::Kind::Sent, Id::PairConfirm, 0, 4},
        {"the device to pair with", cap::Kind::Sent, Id::PairActive, 4, 128},
        {"both blocks of the confirmation", cap::Kind::Received, Id::PairInfo, 4, 0},
        {"the pairing progress block", cap::Kind::Received, Id::PairStatus, 8, 0},
        {"the pairing records", cap::Kind::Received, Id::GetPairRecord, 16, 0},
    };
    for (const bool keep : {false, true}) {
        // Each pass starts its own capture at the same path, and an existing file would be
        // refused.
        unlink(path.c_str());
        ASSERT_EQ(kbt_SetCapture(hdl, path.c_str(), keep ? KBT_CAPTURE_KEEP_SECRETS : 0, 0), BT_OK);
        ASSERT_EQ(kbt_PairConfirm(hdl, "00:11:22:33:44:55", 123456, 1), BT_OK);
        ASSERT_EQ(kbt_ActivePair(hdl, "00:11:22:33:44:55,PIN=0000", 1, 2), BT_OK);
        ASSERT_TRUE(svc->waitFrame(Word(Id::PairActive)));
        ASSERT_TRUE(Send(Word(Id::PairInfo),
                         Bytes().u32(word).str("00:11", 128).raw("passkey 123456", 14)));
        ASSERT_TRUE(Send(Word(Id::PairStatus), Bytes().u32(word).i32(2).raw("PIN 0000", 8)));
        ASSERT_TRUE(Send(Word(Id::GetPairRecord),
                         Bytes().i32(0).u32(word).u32(3).i32(1).raw("00:11 key=abcd", 15)));
        // This answer was sent last, so its callback shows that the two before it have been
        // handled and capture can stop.
        ASSERT_TRUE(WaitCalls("GetPairRecordCb"));
        Stop();

        const auto f = Read(path);
        EXPECT_EQ(f.secrets_kept, keep);
        const auto sent = svc->frames();
        for (const auto &c : cases) {
            SCOPED_TRACE(std::string(c.what) + (keep ? ", kept" : ", redacted"));
            const auto entries = Of(f, c.kind, Word(c.id));
            ASSERT_EQ(entries.size(), 1u);
            const kbtcap::Entry &e = *entries[0];
            // Exactly one of the two flags is set in each pass: redacted without the keep flag,
            // secrets with it.
            EXPECT_EQ((e.hdr.Flags & cap::kFlagRedacted) != 0, !keep);
            EXPECT_EQ((e.hdr.Flags & cap::kFlagSecrets) != 0, keep);
            // What the peer saw (sent) or the payload the test sent.
            std::vector<uint8_t> orig;
            // Only sent frames have an original to compare with. For received ones orig stays
            // empty, and the secret range alone is checked, against the redaction byte.
            if (c.kind == cap::Kind::Sent) {
                for (const auto &fr : sent)
                    if (fr.id() == Word(c.id)) orig = fr.bytes;
            }
            if (!orig.empty()) {
                ASSERT_EQ(e.body.size(), orig.size());
            }
            const size_t start = msg::kHdrLen + c.off;
            const size_t end = c.len == 0 ? e.body.size() : start + c.len;
            // Without this, a frame that ends before its secret part would pass with no secret
            // byte looked at.
            ASSERT_LT(start, e.body.size());
            for (size_t i = 0; i < e.body.size(); ++i) {
                const bool secret = i >= start && i < end;
                if (secret && !keep) {
                    ASSERT_EQ(e.body[i], cap::kRedactByte) << "byte " << i;
                } else if (!orig.empty()) {
                    ASSERT_EQ(e.body[i], orig[i]) << "byte " << i;
                } else if (secret) {
                    // This holds only while the payloads above, including their zero padding,
                    // contain no byte equal to kRedactByte.
                    ASSERT_NE(e.body[i], cap::kRedactByte) << "byte " << i;
                }
            }
        }
        // Otherwise the second pass would find the first one's frames, and WaitCalls would be
        // satisfied by the old callback.
        svc->clear();
        rec.clear();
    }
}

TEST_F(Capture, TheFileIsCreatedNewAndNeverThroughAPlantedLink) {
    const std::string target = "/tmp/capture-test.target";
    ASSERT_TRUE(WriteFile(target, "keep me"));
    ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
    EXPECT_EQ(kbt_SetCapture(hdl, path.c_str(), 0, 0), BT_ERR_FAIL);
    EXPECT_EQ(ReadFile(target), std::string("keep me"));
    // 17 is EEXIST: the link itself counts as an existing entry, so its target is never opened.
    EXPECT_EQ(CountPrefix(*logs, "Capture Open Error,Op=open,Err=17-"), 1u);
    unlink(path.c_str());

    // A file that exists is not taken over either.
    ASSERT_TRUE(WriteFile(path, "older"));
    EXPECT_EQ(kbt_SetCapture(hdl, path.c_str(), 0, 0), BT_ERR_FAIL);
    EXPECT_EQ(ReadFile(path), std::string("older"));

    // Arguments.
    EXPECT_EQ(kbt_SetCapture(nullptr, path.c_str(), 0, 0), BT_ERR_PARAM);
    EXPECT_EQ(kbt_SetCapture(hdl, "", 0, 0), BT_ERR_PARAM);
    // The path still exists here, yet the result is BT_ERR_PARAM and not BT_ERR_FAIL: arguments
    // are judged before the file is tried.
    EXPECT_EQ(kbt_SetCapture(hdl, path.c_str(), 0x2, 0), BT_ERR_PARAM);
}

TEST_F(Capture, AFullFileMovesAsideAndANewOneBegins) {
    ASSERT_EQ(kbt_SetCapture(hdl, path.c_str(), 0, cap::kLimitMin), BT_OK);
    // 60 blocks of 3000 bytes are 180000 bytes of data, enough to fill files of the smallest limit
    // more than once.
    const std::string data(3000, 'd');
    for (uint32_t i = 0; i < 60; ++i)
        ASSERT_EQ(kbt_SppSend(hdl, data.data(), static_cast<uint32_t>(data.size()), i), BT_OK);
    ASSERT_TRUE(svc->waitCount(61, 10000)); // the announcement and the 60 blocks
    Stop();

    struct stat now {};
    struct stat older {};
    ASSERT_EQ(stat(path.c_str(), &now), 0);
    ASSERT_EQ(stat((path + ".1").c_str(), &older), 0);
    EXPECT_LE(now.st_size, static_cast<off_t>(cap::kLimitMin));
    EXPECT_LE(older.st_size, static_cast<off_t>(cap::kLimitMin));
    EXPECT_EQ(older.st_mode & 0777, 0600u);
    const auto a = Read(path + ".1");
    const auto b = Read(path);
    ASSERT_FALSE(a.entries.empty());
    ASSERT_FALSE(b.entries.empty());
    // Each file begins by saying which one it is; the newer follows on.
    EXPECT_EQ(b.entries[0].hdr.Event, static_cast<uint8_t>(cap::Event::CaptureOn));
    EXPECT_EQ(a.entries[0].hdr.Event, static_cast<uint8_t>(cap::Event::CaptureOn));
    // Value1 numbers the files of one capture from 0. At least 1 in the older file means two moves
    // took place and file 0 has been replaced.
    EXPECT_GE(a.entries[0].event().Value1, 1);
    EXPECT_EQ(b.entries[0].event().Value1, a.entries[0].event().Value1 + 1);
    // Entry 0 of the newer file is its CaptureOn, so entry 1 is the first frame. Its number must
    // follow the older file's last one, or a frame was lost in the move.
    EXPECT_EQ(a.entries.back().hdr.Seq + 1, b.entries[1].hdr.Seq);
}

TEST_F(Capture, AFailingWriteEndsCaptureWithOneRecordAndRequestsGoOn) {
    ASSERT_EQ(kbt_SetCapture(hdl, path.c_str(), 0, 0), BT_OK);
    // Writes beyond 4 KiB fail (EFBIG) from here on.
    struct rlimit old {};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    // The default action of SIGXFSZ ends the process; ignored, the write returns EFBIG instead.
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old;
    // Only the soft limit is lowered, so the old value can be set again without privilege.
    small.rlim_cur = 4096;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    const std::string data(1000, 'x');
    // Five blocks already hold 5000 bytes, so a write fails by the fifth at the latest and the
    // rest are sent with capture off.
    for (uint32_t i = 0; i < 10; ++i)
        EXPECT_EQ(kbt_SppSend(hdl, data.data(), static_cast<uint32_t>(data.size()), i), BT_OK);
    ASSERT_TRUE(svc->waitCount(11));
    ASSERT_TRUE(Send(Word(Id::SppSend), Bytes().i32(0).i32(1000).u32(word).u32(9)));
    ASSERT_TRUE(WaitCalls("SppSendCb"));
    // Lifted before the last request, so that an unchanged file size there shows capture is off
    // and not that the limit still blocks writes.
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &old), 0);
    EXPECT_EQ(CountPrefix(*logs, "Capture Off,Op=write,Err=27-"), 1u);
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_LE(st.st_size, 4096);
    // The file ends on a whole entry.
    EXPECT_FALSE(Read(path).entries.empty());
    // Capture stays off: the next request adds nothing.
    ASSERT_EQ(kbt_SppSend(hdl, data.data(), 10, 11), BT_OK);
    ASSERT_TRUE(svc->waitCount(12));
    struct stat after {};
    ASSERT_EQ(stat(path.c_str(), &after), 0);
    EXPECT_EQ(after.st_size, st.st_size);
}

TEST_F(Capture, LocalEventsExplainTheSession) {
    ASSERT_EQ(kbt_SetCapture(hdl, path.c_str(), 0, 0), BT_OK);
    // The open sequence's lines.
    ASSERT_EQ(kbt_Open(hdl, 3, 7, 0, 0, 0, 5), BT_OK);
    // The OpenBt frame follows the line changes, so all of them have been made once it arrives.
    ASSERT_TRUE(LoopUntil(hdl, [&] { return svc->count(Word(Id::OpenBt)) == 1; }));
    // A request still in flight when the link goes, and one while it is down.
    ASSERT_EQ(kbt_GetDevName(hdl, 6), BT_OK);
    ASSERT_TRUE(svc->waitFrame(Word(Id::GetDevName)));
    // Destroying the service drops the link with GetDevName unanswered; its callback then comes
    // from the failure, not from an answer.
    svc.reset();
    ASSERT_TRUE(WaitCalls("GetDevNameCb"));
    EXPECT_EQ(kbt_GetScanMode(hdl, 8), BT_ERR_FAIL);
    // The link comes back.
    svc = std::make_unique<TestService>();
    ASSERT_TRUE(LoopUntil(
        hdl, [&] { return svc->count(Word(Id::CreatHdl)) == 1; }, 10000));
    // The service may see the announcement before the handle reports the link as up, so both are
    // waited for.
    ASSERT_TRUE(LoopUntil(hdl, [&] {
        int up = 0;
        return kbt_GetLinkState(hdl, &up, nullptr) == BT_OK && up == 1;
    }));
    ASSERT_EQ(kbt_GetDevName(hdl, 9), BT_OK);
    ASSERT_TRUE(svc->waitFrame(Word(Id::GetDevName)));
    Stop();

    const auto f = Read(path);
    std::vector<std::string> lines;
    std::vector<std::string> events;
    for (const auto &e : f.entries) {
        if (e.kind() != cap::Kind::Event) continue;
        const auto ev = e.event();
        char buf[96];
        std::snprintf(buf, sizeof buf, "%s id=%u ctx=%u %d %d gen=%u",
                      kbtcap::EventName(e.hdr.Event).c_str(), ev.Id, ev.Ctx, ev.Value1, ev.Value2,
                      e.hdr.LinkGen);
        (e.hdr.Event == static_cast<uint8_t>(cap::Event::LineChange) ? lines : events)
            .push_back(buf);
    }
    const std::vector<std::string> want_lines = {
        "LineChange id=0 ctx=5 3 0 gen=0", "LineChange id=0 ctx=5 3 1 gen=0",
        "LineChange id=0 ctx=5 7 1 gen=0", "LineChange id=0 ctx=5 7 0 gen=0",
        "LineChange id=0 ctx=5 7 1 gen=0",
    };
    EXPECT_EQ(lines, want_lines);
    // OpenBt is still in flight too when the link goes (its answer never came).
    const std::vector<std::string> want_events = {
        "CaptureOn id=0 ctx=0 0 0 gen=0",       "LinkLost id=0 ctx=0 2 0 gen=0",
        "RequestFailed id=4 ctx=5 6 0 gen=0",   "RequestFailed id=14 ctx=6 6 0 gen=0",
        "RequestRefused id=16 ctx=8 6 0 gen=0", "LinkUp id=0 ctx=0 1 0 gen=1",
    };
    // The refused request still has gen=0: the generation rises with LinkUp, not with LinkLost.
    EXPECT_EQ(events, want_events);
    // After the reconnect the numbering starts again on the new link.
    const auto creat = Of(f, cap::Kind::Sent, Word(Id::CreatHdl));
    // Capture began after the first announcement, so the only one in the file is from the
    // reconnect.
    ASSERT_EQ(creat.size(), 1u);
    const auto names = Of(f, cap::Kind::Sent, Word(Id::GetDevName));
    ASSERT_EQ(names.size(), 2u);
    EXPECT_EQ(names[1]->hdr.LinkGen, 1u);
    // CreatHdl took number 0 on the new link, which leaves 1 for this request.
    EXPECT_EQ(names[1]->hdr.Seq, 1u);
}

TEST_F(Capture, RefusedRequestIsRecordedAndNothingIsSent) {
    SysCallback cb = rec.table();
    // The 0 asks for a handle without exclusive use, which may neither rename the device nor open
    // it. Stop() acts on hdl, so this handle's capture is ended directly.
    BtLibHdl *shared = CreateHdl(0, &cb);
    ASSERT_NE(shared, nullptr);
    ASSERT_EQ(kbt_SetCapture(shared, path.c_str(), 0, 0), BT_OK);
    EXPECT_EQ(kbt_SetDevName(shared, "no", 4), BT_ERR_NOT_EXCLUSIVE);
    EXPECT_EQ(kbt_Open(shared, 3, BT_PORT_NONE, 0, 0, 0, 5), BT_ERR_NOT_EXCLUSIVE);
    ASSERT_EQ(kbt_SetCapture(shared, nullptr, 0, 0), BT_OK);
    const auto f = Read(path);
    const auto refused = Of(f, cap::Kind::Event, static_cast<uint8_t>(cap::Event::RequestRefused));
    ASSERT_EQ(refused.size(), 2u);
    EXPECT_EQ(refused[0]->event().Id, Word(Id::SetDevName));
    EXPECT_EQ(refused[0]->event().Ctx, 4u);
    EXPECT_EQ(refused[0]->event().Value1, BT_ERR_NOT_EXCLUSIVE);
    EXPECT_EQ(refused[1]->event().Id, Word(Id::OpenBt));
    EXPECT_EQ(refused[1]->event().Ctx, 5u);
    EXPECT_TRUE(Of(f, cap::Kind::Sent, Word(Id::SetDevName)).empty());
    EXPECT_TRUE(Of(f, cap::Kind::Sent, Word(Id::OpenBt)).empty());
    kbt_DelHdl(&shared);
}

// The child: KBT_CAPTURE names a file for the first handle; a second
// handle writes into the same file, and a change of the variable after the
// first creation is not read.
int RunEnvChild() {
    SysCallback cb = EmptyCallbacks();
    BtLibHdl *a = CreateHdl(1, &cb);
    if (a == nullptr) return 2;
    // Set between the two creations: if the variable were read again for b, the later file would
    // appear and the parent's last check would fail.
    setenv("KBT_CAPTURE", "/tmp/capture-env-later.pcapng", 1);
    BtLibHdl *b = CreateHdl(1, &cb);
    if (b == nullptr) return 3;
    kbt_GetDevName(a, 1);
    kbt_GetDevName(b, 2);
    kbt_DelHdl(&a);
    kbt_DelHdl(&b);
    return 0;
}

// The child's work creates handles, which touch the libraries' globals; it
// therefore waits for main (the test framework's environment set-up) rather
// than running among the static initialisers, whose order is not defined.
class ChildRole : public testing::Environment {
public:
    explicit ChildRole(const char *role) : role_(role) {}
    void SetUp() override {
        // _exit ends the child before any test runs, and its status is what the parent sees: 0, or
        // 2 or 3 for the handle that could not be created.
        if (role_ == "env") _exit(RunEnvChild());
        _exit(127);
    }

private:
    std::string role_;
};

// Static initialisation only registers the environment, which the framework then owns. Without the
// role variable nothing is added and the tests run normally.
const int kChildRole = [] {
    const char *role = std::getenv(kRoleVar);
    if (role != nullptr) testing::AddGlobalTestEnvironment(new ChildRole(role));
    return 0;
}();

TEST_F(Capture, KbtCaptureIsReadOnceAtTheFirstHandlesCreation) {
    const std::string env_path = "/tmp/capture-env-%p.pcapng";
    unlink("/tmp/capture-env-later.pcapng");
    // The child inherits the variable at its start; it is removed right after so that this process
    // does not carry it on.
    setenv("KBT_CAPTURE", env_path.c_str(), 1);
    const pid_t child = SpawnSelf(kRoleVar, "env");
    unsetenv("KBT_CAPTURE");
    ASSERT_GT(child, 0);
    ASSERT_EQ(WaitExit(child), 0);
    // The %p in the name has become the process id of the child.
    const std::string file = "/tmp/capture-env-" + std::to_string(child) + ".pcapng";
    const auto f = Read(file);
    std::set<uint32_t> handles;
    for (const auto *e : Of(f, cap::Kind::Sent, Word(Id::GetDevName)))
        handles.insert(e->hdr.Hdl);
    // Two different handle values among the GetDevName frames prove that both handles wrote to the
    // one file.
    EXPECT_EQ(handles.size(), 2u);
    EXPECT_FALSE(f.secrets_kept);
    struct stat st {};
    EXPECT_NE(stat("/tmp/capture-env-later.pcapng", &st), 0);
}

} // namespace
