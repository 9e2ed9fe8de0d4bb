// Logging service: context registration, record fields through the sink,
// level filtering, the standard-error line and its atomicity across threads,
// the lines held between kdlt_HoldBegin and kdlt_HoldEnd, and installing or
// removing the sink while other threads log.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <limits.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kbt_test.h"
#include "kdlt.h"

namespace {

using kbttest::StderrCapture;

struct Rec {
    int ctx;
    int level;
    std::string ctx_id, file, func;
    int line;
    std::string text;
};

// Keeps the records of the sink for its lifetime.
class Capture {
public:
    Capture() { kdlt_SetSink(&Capture::Sink, this); }
    ~Capture() { kdlt_SetSink(nullptr, nullptr); }
    std::vector<Rec> Take() {
        std::lock_guard<std::mutex> lk(mu_);
        std::vector<Rec> out;
        out.swap(recs_);
        return out;
    }

private:
    static void Sink(void *user, const kdlt_Record *r) {
        auto *c = static_cast<Capture *>(user);
        std::lock_guard<std::mutex> lk(c->mu_);
        c->recs_.push_back({r->ctx, r->level, r->ctx_id, r->file, r->func, r->line, r->text});
    }
    std::mutex mu_;
    std::vector<Rec> recs_;
};

TEST(KdltContext, RegistrationGivesStableWordsAndRefusesBadArguments) {
    const int a = kdlt_RegContext("TSTA", "test context a", KDLT_LEVEL_INFO, 1);
    const int b = kdlt_RegContext("TB", nullptr, KDLT_LEVEL_DEBUG, 0);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    EXPECT_NE(a, b);
    EXPECT_EQ(kdlt_RegContext("TSTA", "again", KDLT_LEVEL_ERROR, 0), a);

    struct Bad {
        const char *id;
        int level;
    } bad[] = {{nullptr, 4}, {"", 4}, {"TOOLONG", 4}, {"TSTC", -1}, {"TSTC", 7}};
    for (const Bad &c : bad) {
        EXPECT_EQ(kdlt_RegContext(c.id, "x", c.level, 1), -1)
            << (c.id ? c.id : "(null)") << " " << c.level;
    }
}

TEST(KdltRecord, SinkReceivesEveryFieldAndTheFormattedText) {
    const int ctx = kdlt_RegContext("TSTR", "record test", KDLT_LEVEL_INFO, 1);
    ASSERT_GE(ctx, 0);
    Capture cap;
    kdlt_Log(ctx, KDLT_LEVEL_WARN, 0, "BtLib_api", "kbt_Open", 321, "Open,Hdl=0x%x,Name=%s",
             0x1234u, "dev");
    kdlt_AssertException(ctx, "BtLib", "BtLib_PowerPullDownTimerExpCb", 77, 0);
    kdlt_AssertException(ctx, "BtLib", "BtLib_PowerPullDownTimerExpCb", 78, 1);
    kdlt_Log(ctx, KDLT_LEVEL_INFO, 0, nullptr, nullptr, 5, nullptr);

    auto recs = cap.Take();
    ASSERT_EQ(recs.size(), 3u);
    EXPECT_EQ(recs[0].ctx, ctx);
    EXPECT_EQ(recs[0].level, KDLT_LEVEL_WARN);
    EXPECT_EQ(recs[0].ctx_id, "TSTR");
    EXPECT_EQ(recs[0].file, "BtLib_api");
    EXPECT_EQ(recs[0].func, "kbt_Open");
    EXPECT_EQ(recs[0].line, 321);
    EXPECT_EQ(recs[0].text, "Open,Hdl=0x1234,Name=dev");

    EXPECT_EQ(recs[1].level, KDLT_LEVEL_ERROR);
    EXPECT_EQ(recs[1].func, "BtLib_PowerPullDownTimerExpCb");
    EXPECT_EQ(recs[1].line, 77);
    EXPECT_EQ(recs[1].text, "Assertion failed");

    EXPECT_EQ(recs[2].file, "");
    EXPECT_EQ(recs[2].func, "");
    EXPECT_EQ(recs[2].text, "");
}

TEST(KdltRecord, LongTextsAreCutAndMarked) {
    Capture cap;
    const std::string big(5000, 'x');
    kdlt_Log(-1, KDLT_LEVEL_ERROR, 0, "f", "g", 1, "%s", big.c_str());
    auto recs = cap.Take();
    ASSERT_EQ(recs.size(), 1u);
    const std::string &t = recs[0].text;
    ASSERT_GT(t.size(), 500u);
    ASSERT_LT(t.size(), big.size());
    EXPECT_EQ(t.substr(t.size() - 3), "...");
    EXPECT_EQ(t.substr(0, t.size() - 3), std::string(t.size() - 3, 'x'));
}

TEST(KdltLevel, RecordsAboveTheContextLevelAreDropped) {
    const int warn = kdlt_RegContext("TSLW", "warning level", KDLT_LEVEL_WARN, 1);
    const int off = kdlt_RegContext("TSL0", "off", 0, 1);
    ASSERT_GE(warn, 0);
    ASSERT_GE(off, 0);
    struct Case {
        int ctx;
        int level;
        bool passes;
        int level_seen;
        const char *ctx_id;
    } cases[] = {
        {warn, KDLT_LEVEL_FATAL, true, 1, "TSLW"}, {warn, KDLT_LEVEL_WARN, true, 3, "TSLW"},
        {warn, KDLT_LEVEL_INFO, false, 0, ""},     {warn, KDLT_LEVEL_VERBOSE, false, 0, ""},
        {warn, 0, true, KDLT_LEVEL_FATAL, "TSLW"}, {warn, -3, true, KDLT_LEVEL_FATAL, "TSLW"},
        {off, KDLT_LEVEL_FATAL, false, 0, ""},     {-1, KDLT_LEVEL_INFO, true, 4, ""},
        {-2, KDLT_LEVEL_ERROR, true, 2, ""},       {-2, KDLT_LEVEL_DEBUG, false, 0, ""},
        {100000, KDLT_LEVEL_INFO, true, 4, ""},    {-7, KDLT_LEVEL_DEBUG, false, 0, ""},
    };
    Capture cap;
    for (const Case &c : cases) {
        kdlt_Log(c.ctx, c.level, 0, "kdlt_test", "Levels", 1, "ctx=%d level=%d", c.ctx, c.level);
        auto recs = cap.Take();
        SCOPED_TRACE(::testing::Message() << "ctx " << c.ctx << " level " << c.level);
        ASSERT_EQ(recs.size(), c.passes ? 1u : 0u);
        if (!c.passes) continue;
        EXPECT_EQ(recs[0].ctx, c.ctx);
        EXPECT_EQ(recs[0].level, c.level_seen);
        EXPECT_EQ(recs[0].ctx_id, c.ctx_id);
    }
}

bool StderrSilenced() {
    const char *v = getenv("KDLT_STDERR");
    return v && strcmp(v, "0") == 0;
}

TEST(KdltStderr, OneWholeLinePerRecordFromManyThreads) {
    if (StderrSilenced()) GTEST_SKIP() << "KDLT_STDERR=0 silences the backend under test";
    const int ctx = kdlt_RegContext("TSTE", "stderr test", KDLT_LEVEL_INFO, 1);
    ASSERT_GE(ctx, 0);
    constexpr int kThreads = 8, kRecords = 300;
    // Long enough that interleaved writes would show.
    const std::string pad(300, 'p');
    std::string out;
    {
        StderrCapture cap;
        ASSERT_TRUE(cap.ok());
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                for (int i = 0; i < kRecords; ++i)
                    kdlt_Log(ctx, KDLT_LEVEL_INFO, 0, "kdlt_test", "Worker", 40 + t, "t=%d n=%d %s",
                             t, i, pad.c_str());
            });
        }
        for (auto &th : threads)
            th.join();
        kdlt_Log(-2, KDLT_LEVEL_WARN, 0, "kdlt_test", "Main", 9, "no context");
        kdlt_Log(ctx, KDLT_LEVEL_DEBUG, 0, "kdlt_test", "Main", 10, "dropped");
        out = cap.Finish();
    }

    std::istringstream lines(out);
    std::string line;
    std::set<std::pair<int, int>> seen;
    int others = 0;
    while (std::getline(lines, line)) {
        int t = -1, n = -1, at = -1;
        char tail[400] = {0};
        if (sscanf(line.c_str(), "TSTE I kdlt_test.Worker:%d t=%d n=%d %399s", &at, &t, &n, tail) ==
            4) {
            EXPECT_EQ(at, 40 + t) << line;
            EXPECT_EQ(tail, pad) << line;
            EXPECT_TRUE(seen.insert({t, n}).second) << "duplicate " << line;
            std::string expect = "TSTE I kdlt_test.Worker:" + std::to_string(40 + t) +
                                 " t=" + std::to_string(t) + " n=" + std::to_string(n) + " " + pad;
            EXPECT_EQ(line, expect);
        } else {
            EXPECT_EQ(line, "- W kdlt_test.Main:9 no context");
            ++others;
        }
    }
    EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kRecords));
    EXPECT_EQ(others, 1);
}

// Control characters of a text are escaped on standard error, so that one
// record is one line whatever its arguments hold; the sink gets the text
// as it is. Long escaped texts are cut at whole escapes.
TEST(KdltStderr, ControlCharactersOfTheTextAreEscaped) {
    if (StderrSilenced()) GTEST_SKIP() << "KDLT_STDERR=0 silences the backend under test";
    const int ctx = kdlt_RegContext("TSTX", "escape test", KDLT_LEVEL_INFO, 1);
    ASSERT_GE(ctx, 0);
    struct Case {
        std::string arg;
        std::string shown;
    } cases[] = {
        {"dev\nKRBT E sys.kbt_Connect:35 Connect error",
         "dev\\nKRBT E sys.kbt_Connect:35 Connect error"},
        {"a\r\nb\tc", "a\\r\\nb\\tc"},
        {std::string("x\x01y\x1f\x7fz", 6), "x\\x01y\\x1f\\x7fz"},
        {"back\\slash \xe4\xb8\xad ok", "back\\slash \xe4\xb8\xad ok"},
        {"\n", "\\n"},
    };
    std::string out;
    Capture cap;
    {
        StderrCapture err;
        ASSERT_TRUE(err.ok());
        for (const Case &c : cases)
            kdlt_Log(ctx, KDLT_LEVEL_INFO, 0, "BtLib_api", "kbt_SetDevName", 7,
                     "SetDevName,Name=%s,Ctx=0x%x", c.arg.c_str(), 5u);
        // 1000 line feeds would be 2000 bytes escaped: the line is cut at
        // the longest whole escape that fits, with its line feed.
        kdlt_Log(ctx, KDLT_LEVEL_INFO, 0, "f", "g", 1, "%s", std::string(1000, '\n').c_str());
        // A zero from %c ends the text, as a C string does.
        kdlt_Log(ctx, KDLT_LEVEL_INFO, 0, "f", "g", 2, "a%cb\n", 0);
        out = err.Finish();
    }
    std::string expect;
    for (const Case &c : cases)
        expect += "TSTX I BtLib_api.kbt_SetDevName:7 SetDevName,Name=" + c.shown + ",Ctx=0x5\n";
    const std::string head = "TSTX I f.g:1 ";
    std::string cut = head;
    while (cut.size() + 2 <= 1534)
        cut += "\\n";
    expect += cut + "\n";
    expect += "TSTX I f.g:2 a\n";
    EXPECT_EQ(out, expect);

    auto recs = cap.Take();
    ASSERT_EQ(recs.size(), std::size(cases) + 2);
    EXPECT_EQ(recs.back().text, "a");
    recs.pop_back();
    for (size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(recs[i].text, "SetDevName,Name=" + cases[i].arg + ",Ctx=0x5");
    EXPECT_EQ(recs.back().text, std::string(1000, '\n'));
}

// The line prefix for identifiers of one to four bytes, a record of no
// context and line numbers of every sign; and the control-character scan
// at every position of texts around the scan's word size, for the bytes at
// the edges of what is escaped (a byte above 127 never is).
TEST(KdltStderr, PrefixesAndEscapesAtEveryPosition) {
    if (StderrSilenced()) GTEST_SKIP() << "KDLT_STDERR=0 silences the backend under test";
    const char *const ids[] = {"P", "PP", "PPP", "PPPP"};
    int ctxs[4];
    for (int i = 0; i < 4; ++i) {
        ctxs[i] = kdlt_RegContext(ids[i], "prefix test", KDLT_LEVEL_INFO, 1);
        ASSERT_GE(ctxs[i], 0);
    }
    const unsigned char bytes[] = {0x01, 0x09, 0x0a, 0x1f, 0x20, 0x7e, 0x7f, 0x80, 0x9f, 0xff};
    auto shown = [](unsigned char c) -> std::string {
        if (c == '\n') return "\\n";
        if (c == '\r') return "\\r";
        if (c == '\t') return "\\t";
        if (c < 0x20 || c == 0x7f) {
            char esc[8];
            snprintf(esc, sizeof esc, "\\x%02x", c);
            return esc;
        }
        return std::string(1, static_cast<char>(c));
    };
    std::string out, expect;
    {
        StderrCapture err;
        ASSERT_TRUE(err.ok());
        for (int i = 0; i < 4; ++i) {
            for (int line : {0, 7, -12, 123456, INT_MIN}) {
                kdlt_Log(ctxs[i], KDLT_LEVEL_INFO, 0, "BtLib", "kbt_Func", line, "x=%d", i);
                expect += std::string(ids[i]) + " I BtLib.kbt_Func:" + std::to_string(line) +
                          " x=" + std::to_string(i) + "\n";
            }
        }
        kdlt_Log(-1, KDLT_LEVEL_ERROR, 0, "", "", 1, "none");
        expect += "- E .:1 none\n";
        // A line of at most 1535 bytes with its line feed: a long function
        // name cuts the prefix, anywhere in the line number too.
        for (size_t func_len = 1490; func_len <= 1530; ++func_len) {
            const std::string func(func_len, 'F');
            kdlt_Log(ctxs[3], KDLT_LEVEL_WARN, 0, "f", func.c_str(), -1234567, "text");
            expect += ("PPPP W f." + func + ":-1234567 text").substr(0, 1534) + "\n";
        }
        for (size_t len = 1; len <= 70; ++len) {
            for (size_t pos = 0; pos < len; ++pos) {
                for (unsigned char b : bytes) {
                    std::string text(len, 'a');
                    text[pos] = static_cast<char>(b);
                    kdlt_Log(ctxs[0], KDLT_LEVEL_INFO, 0, "f", "g", 1, "%s", text.c_str());
                    std::string line = "P I f.g:1 ";
                    for (char c : text)
                        line += shown(static_cast<unsigned char>(c));
                    expect += line + "\n";
                }
            }
        }
        out = err.Finish();
    }
    EXPECT_EQ(out, expect);
}

// Standard error on a packet socket for its lifetime: every write() is one
// packet, so the writes themselves can be told apart.
class StderrWrites {
public:
    StderrWrites() {
        fflush(stderr);
        if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds_) != 0) return;
        const int big = 1 << 20;
        setsockopt(fds_[1], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
        saved_ = dup(STDERR_FILENO);
        dup2(fds_[1], STDERR_FILENO);
    }
    ~StderrWrites() {
        if (saved_ >= 0) {
            dup2(saved_, STDERR_FILENO);
            close(saved_);
        }
        for (int fd : fds_)
            if (fd >= 0) close(fd);
    }
    bool ok() const { return saved_ >= 0; }
    // The writes made so far, each one as it was written. A write() has
    // queued its packet when it returns, so nothing is waited for.
    std::vector<std::string> Take() {
        std::vector<std::string> out;
        std::vector<char> buf(1 << 16);
        ssize_t n;
        while ((n = recv(fds_[0], buf.data(), buf.size(), MSG_DONTWAIT)) >= 0)
            out.emplace_back(buf.data(), static_cast<size_t>(n));
        return out;
    }

private:
    int fds_[2] = {-1, -1};
    int saved_ = -1;
};

// Between kdlt_HoldBegin and kdlt_HoldEnd the thread's lines go out with one
// write() at the outermost end, byte for byte as they would have gone out
// one by one; an error record takes the held lines with it at once; a full
// buffer is written before the next line, never cutting one; the sink and
// other threads are not held.
TEST(KdltStderr, HeldLinesGoOutWithOneWriteInOrderByteForByte) {
    if (StderrSilenced()) GTEST_SKIP() << "KDLT_STDERR=0 silences the backend under test";
    const int ctx = kdlt_RegContext("TSTH", "hold test", KDLT_LEVEL_INFO, 1);
    ASSERT_GE(ctx, 0);
    auto info = [ctx](int line, const char *arg) {
        kdlt_Log(ctx, KDLT_LEVEL_INFO, 0, "sys", "kbt_SendMsg", line, "Req Send Done,Arg=%s", arg);
    };
    auto shown = [](int line, const std::string &arg) {
        return "TSTH I sys.kbt_SendMsg:" + std::to_string(line) + " Req Send Done,Arg=" + arg +
               "\n";
    };
    const std::string pad(1000, 'p');
    Capture sink;
    StderrWrites w;
    ASSERT_TRUE(w.ok());
    using Writes = std::vector<std::string>;

    // Not held: one write per record.
    info(1, "a");
    info(2, "b");
    EXPECT_EQ(w.Take(), (Writes{shown(1, "a"), shown(2, "b")}));

    // Held, nested, with a control character: nothing before the outermost
    // end, then one write; the sink had every record at once.
    kdlt_HoldBegin();
    info(3, "c");
    kdlt_HoldBegin();
    info(4, "d\te");
    kdlt_HoldEnd();
    EXPECT_EQ(w.Take(), Writes{});
    EXPECT_EQ(sink.Take().size(), 4u);
    info(5, "f");
    kdlt_HoldEnd();
    EXPECT_EQ(w.Take(), (Writes{shown(3, "c") + shown(4, "d\\te") + shown(5, "f")}));

    // An error record goes out at once with the lines held before it.
    kdlt_HoldBegin();
    info(6, "g");
    kdlt_Log(ctx, KDLT_LEVEL_ERROR, 0, "sys", "kbt_SendMsg", 7, "SendMsg Error");
    EXPECT_EQ(w.Take(), (Writes{shown(6, "g") + "TSTH E sys.kbt_SendMsg:7 SendMsg Error\n"}));
    info(8, "h");
    kdlt_HoldEnd();
    EXPECT_EQ(w.Take(), (Writes{shown(8, "h")}));

    // More than the buffer takes: whole lines in order, each write within
    // PIPE_BUF (whole on a pipe as well).
    std::string expect;
    kdlt_HoldBegin();
    for (int i = 0; i < 9; ++i) {
        info(10 + i, pad.c_str());
        expect += shown(10 + i, pad);
    }
    const Writes early = w.Take();
    kdlt_HoldEnd();
    Writes all = early;
    for (std::string &s : w.Take())
        all.push_back(std::move(s));
    EXPECT_GE(early.size(), 1u);
    EXPECT_GE(all.size(), 3u);
    std::string joined;
    for (const std::string &s : all) {
        EXPECT_LE(s.size(), static_cast<size_t>(PIPE_BUF));
        ASSERT_FALSE(s.empty());
        EXPECT_EQ(s.back(), '\n');
        joined += s;
    }
    EXPECT_EQ(joined, expect);

    // Another thread's records are not held by this thread's hold.
    kdlt_HoldBegin();
    info(20, "mine");
    std::thread([&] { info(21, "theirs"); }).join();
    EXPECT_EQ(w.Take(), (Writes{shown(21, "theirs")}));
    kdlt_HoldEnd();
    EXPECT_EQ(w.Take(), (Writes{shown(20, "mine")}));

    // An end without a beginning changes nothing.
    kdlt_HoldEnd();
    info(22, "i");
    EXPECT_EQ(w.Take(), (Writes{shown(22, "i")}));
}

// The sink counts the calls it is inside; after kdlt_SetSink returns, the
// removed sink is neither running nor called again.
struct CountingSink {
    std::atomic<int> inside{0};
    std::atomic<long> calls{0};
    static void Sink(void *user, const kdlt_Record *) {
        auto *s = static_cast<CountingSink *>(user);
        s->inside.fetch_add(1);
        s->calls.fetch_add(1);
        // A record written by the sink reaches the backend only: no recursion.
        kdlt_Log(-1, KDLT_LEVEL_INFO, 0, "kdlt_test", "Sink", 1, "from the sink");
        s->inside.fetch_sub(1);
    }
};

TEST(KdltSink, InstallAndRemoveWhileOtherThreadsLog) {
    const int ctx = kdlt_RegContext("TSTS", "sink test", KDLT_LEVEL_INFO, 1);
    ASSERT_GE(ctx, 0);
    std::string stderr_out;
    StderrCapture cap; // keeps the many records off the console
    std::atomic<bool> stop{false};
    std::vector<std::thread> loggers;
    for (int t = 0; t < 4; ++t) {
        loggers.emplace_back([&] {
            while (!stop.load())
                kdlt_Log(ctx, KDLT_LEVEL_INFO, 0, "kdlt_test", "Logger", 1, "x");
        });
    }
    CountingSink sink;
    for (int round = 0; round < 50; ++round) {
        const long before = sink.calls.load();
        kdlt_SetSink(&CountingSink::Sink, &sink);
        while (sink.calls.load() == before)
            std::this_thread::yield();
        kdlt_SetSink(nullptr, nullptr);
        EXPECT_EQ(sink.inside.load(), 0) << "round " << round;
        const long after = sink.calls.load();
        // Records keep coming; none reaches the removed sink.
        kdlt_Log(ctx, KDLT_LEVEL_INFO, 0, "kdlt_test", "Main", 1, "after removal");
        EXPECT_EQ(sink.calls.load(), after);
    }
    stop = true;
    for (auto &th : loggers)
        th.join();
    stderr_out = cap.Finish();
    EXPECT_NE(stderr_out.find("- I kdlt_test.Sink:1 from the sink\n"), std::string::npos);
}

} // namespace
