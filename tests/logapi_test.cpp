// The records' level, sink and standard-error switch through the interface
// (kbt_SetLogLevel, kbt_SetLogSink, kbt_SetLogStderr), with the library's own
// records against a test service. Every test is a process of its own (CTest
// runs each alone), so "before the first handle" is the start of the test.
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kbt.h"
#include "kbt_test.h"
#include "kdlt.h"

using namespace kbttest;

namespace {

struct Seen {
    int level;
    std::string ctx, file, func;
    int line;
    std::string text;
};

// An application's sink: keeps every record it receives.
class AppSink {
public:
    AppSink() { EXPECT_EQ(kbt_SetLogSink(&AppSink::Sink, this), BT_OK); }
    ~AppSink() { kbt_SetLogSink(nullptr, nullptr); }
    std::vector<Seen> Take() {
        std::lock_guard<std::mutex> lk(mu_);
        std::vector<Seen> out;
        out.swap(seen_);
        return out;
    }
    // Records whose text starts with prefix.
    size_t Count(const std::string &prefix) {
        std::lock_guard<std::mutex> lk(mu_);
        size_t n = 0;
        for (const Seen &s : seen_)
            n += s.text.compare(0, prefix.size(), prefix) == 0;
        return n;
    }

private:
    static void Sink(void *user, const KbtLogRecord *r) {
        auto *self = static_cast<AppSink *>(user);
        std::lock_guard<std::mutex> lk(self->mu_);
        self->seen_.push_back({r->Level, r->Ctx, r->File, r->Func, r->Line, r->Text});
    }
    std::mutex mu_;
    std::vector<Seen> seen_;
};

class LogApi : public ::testing::Test {
protected:
    void SetUp() override { KBT_REQUIRE_SANDBOX(); }
};

TEST_F(LogApi, LevelOutsideZeroToSixIsRefusedAndChangesNothing) {
    TestService svc;
    AppSink sink;
    for (int level : {-1, 7, 100, INT_MIN, INT_MAX})
        EXPECT_EQ(kbt_SetLogLevel(level), BT_ERR_PARAM) << level;
    SysCallback cb = EmptyCallbacks();
    BtLibHdl *hdl = CreateHdl(1, &cb);
    ASSERT_NE(hdl, nullptr);
    ASSERT_EQ(kbt_SetDevName(hdl, "kiosk", 0x85), BT_OK);
    // The default level 4 still passes the request's information record.
    EXPECT_EQ(sink.Count("SetDevName,Hdl="), 1u);
    kbt_DelHdl(&hdl);
}

// The library's own record reaches the sink with every field, unescaped.
TEST_F(LogApi, SinkGetsTheLibrarysRecordWithItsFields) {
    TestService svc;
    SysCallback cb = EmptyCallbacks();
    BtLibHdl *hdl = CreateHdl(1, &cb);
    ASSERT_NE(hdl, nullptr);
    AppSink sink;
    ASSERT_EQ(kbt_SetDevName(hdl, "ki\nosk", 0x85), BT_OK);
    bool found = false;
    for (const Seen &s : sink.Take()) {
        if (s.text.compare(0, 15, "SetDevName,Hdl=") != 0) continue;
        found = true;
        EXPECT_EQ(s.level, KBT_LOG_INFO);
        EXPECT_EQ(s.ctx, "KRBT");
        EXPECT_EQ(s.file, "BtLib_api");
        EXPECT_EQ(s.func, "kbt_SetDevName");
        EXPECT_GT(s.line, 0);
        EXPECT_NE(s.text.find(",Name=ki\nosk,Ctx=0x85"), std::string::npos) << s.text;
    }
    EXPECT_TRUE(found);
    kbt_DelHdl(&hdl);
}

// A level set before the first handle holds for the context that creation
// registers; a level set later changes it at once, both ways.
TEST_F(LogApi, LevelSetBeforeTheFirstHandleAndAfterAppliesToTheNextRecord) {
    TestService svc;
    AppSink sink;
    ASSERT_EQ(kbt_SetLogLevel(KBT_LOG_WARN), BT_OK);
    SysCallback cb = EmptyCallbacks();
    BtLibHdl *hdl = CreateHdl(1, &cb);
    ASSERT_NE(hdl, nullptr);
    EXPECT_EQ(sink.Count("Bt Client lib Compile at "), 0u);
    ASSERT_EQ(kbt_SetDevName(hdl, "one", 1), BT_OK);
    EXPECT_EQ(sink.Count("SetDevName,Hdl="), 0u);

    ASSERT_EQ(kbt_SetLogLevel(KBT_LOG_INFO), BT_OK);
    ASSERT_EQ(kbt_SetDevName(hdl, "two", 2), BT_OK);
    EXPECT_EQ(sink.Count("SetDevName,Hdl="), 1u);

    ASSERT_EQ(kbt_SetLogLevel(0), BT_OK);
    ASSERT_EQ(kbt_SetDevName(hdl, "three", 3), BT_OK);
    EXPECT_EQ(sink.Count("SetDevName,Hdl="), 1u);
    kbt_DelHdl(&hdl);
}

TEST_F(LogApi, StderrOffKeepsTheSinkAndOnBringsTheLinesBack) {
    TestService svc;
    SysCallback cb = EmptyCallbacks();
    BtLibHdl *hdl = CreateHdl(1, &cb);
    ASSERT_NE(hdl, nullptr);
    AppSink sink;
    std::string off, on;
    {
        StderrCapture err;
        ASSERT_TRUE(err.ok());
        ASSERT_EQ(kbt_SetLogStderr(0), BT_OK);
        ASSERT_EQ(kbt_SetDevName(hdl, "quiet", 1), BT_OK);
        off = err.Finish();
    }
    {
        StderrCapture err;
        ASSERT_TRUE(err.ok());
        ASSERT_EQ(kbt_SetLogStderr(1), BT_OK);
        ASSERT_EQ(kbt_SetDevName(hdl, "loud", 2), BT_OK);
        on = err.Finish();
    }
    EXPECT_EQ(off.find("SetDevName,"), std::string::npos) << off;
    EXPECT_NE(on.find("KRBT I BtLib_api.kbt_SetDevName:"), std::string::npos) << on;
    EXPECT_NE(on.find(",Name=loud,Ctx=0x2\n"), std::string::npos) << on;
    EXPECT_EQ(sink.Count("SetDevName,Hdl="), 2u);
    kbt_DelHdl(&hdl);
}

// Calls made before the first record replace what the environment says;
// the variables are read at the first record, which comes after them here.
TEST_F(LogApi, CallsBeforeTheFirstRecordReplaceTheEnvironment) {
    ASSERT_EQ(setenv("KDLT_STDERR", "0", 1), 0);
    ASSERT_EQ(setenv("KDLT_LEVEL", "2", 1), 0);
    ASSERT_EQ(kbt_SetLogStderr(1), BT_OK);
    ASSERT_EQ(kbt_SetLogLevel(KBT_LOG_INFO), BT_OK);
    TestService svc;
    SysCallback cb = EmptyCallbacks();
    std::string out;
    {
        StderrCapture err;
        ASSERT_TRUE(err.ok());
        BtLibHdl *hdl = CreateHdl(1, &cb);
        ASSERT_NE(hdl, nullptr);
        ASSERT_EQ(kbt_SetDevName(hdl, "env", 1), BT_OK);
        kbt_DelHdl(&hdl);
        out = err.Finish();
    }
    unsetenv("KDLT_STDERR");
    unsetenv("KDLT_LEVEL");
    EXPECT_NE(out.find("KRBT I BtLib_api.kbt_SetDevName:"), std::string::npos) << out;
}

// A sink whose calls overlap: each one stays until a later call has begun
// (at most 1 ms), so while the writers run there is nearly always a call in
// progress. It counts the calls it is inside and all its calls.
struct Relay {
    std::atomic<int> inside{0};
    std::atomic<long> calls{0};
    static void Sink(void *user, const KbtLogRecord *) {
        auto *r = static_cast<Relay *>(user);
        r->inside.fetch_add(1);
        const long mine = r->calls.fetch_add(1);
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1);
        while (r->calls.load() == mine + 1 && std::chrono::steady_clock::now() < until)
            std::this_thread::yield();
        r->inside.fetch_sub(1);
    }
};

// Replacing the sink while four threads write records: when kbt_SetLogSink
// returns, the old sink is in no call and gets none again, so its user data
// may go, and the new one gets the records. The stream of overlapping calls
// never holds a replacement up (a setter that waited for a moment with no
// call running would wait as long as the writers write).
TEST_F(LogApi, SinkReplacedWhileThreadsWriteRecordsIsIdleOnceTheCallReturns) {
    const int ctx = kdlt_RegContext("KRBT", "Korrin Bt ctx", 4, 1);
    ASSERT_GE(ctx, 0);
    ASSERT_EQ(kbt_SetLogStderr(0), BT_OK);
    constexpr int kRounds = 20;
    std::atomic<bool> stop{false};
    std::atomic<int> rounds{0};
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t)
        writers.emplace_back([&, t] {
            while (!stop.load())
                kdlt_Log(ctx, KDLT_LEVEL_INFO, 0, "BtLib", "kbt_RecvMsg", 1, "Recv MsgData,Id=%d",
                         t);
        });
    std::thread setter([&] {
        for (int round = 0; round < kRounds && !stop.load(); ++round) {
            auto *a = new Relay;
            EXPECT_EQ(kbt_SetLogSink(&Relay::Sink, a), BT_OK);
            WaitFor([&] { return a->calls.load() > 0 || stop.load(); });
            auto *b = new Relay;
            EXPECT_EQ(kbt_SetLogSink(&Relay::Sink, b), BT_OK);
            EXPECT_EQ(a->inside.load(), 0);
            const long after = a->calls.load();
            WaitFor([&] { return b->calls.load() > 0 || stop.load(); });
            EXPECT_EQ(a->calls.load(), after);
            delete a;
            EXPECT_EQ(kbt_SetLogSink(nullptr, nullptr), BT_OK);
            EXPECT_EQ(b->inside.load(), 0);
            delete b;
            rounds.fetch_add(1);
        }
    });
    EXPECT_TRUE(WaitFor([&] { return rounds.load() == kRounds; }, 20000))
        << "kbt_SetLogSink held up by the records: " << rounds.load() << " of " << kRounds
        << " rounds done";
    // Ends the writers, so that a setter held up by them returns too.
    stop.store(true);
    for (std::thread &w : writers)
        w.join();
    setter.join();
}

} // namespace
