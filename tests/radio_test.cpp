// Opening and closing the radio: the power and reset line sequence on real
// timers, and the open and close requests on the wire. (The address file is
// tests/addrfile_test.cpp, serial port recovery tests/uart_test.cpp.)
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "BtLibHdl.h"
#include "TlIni.h"
#include "kbt_test.h"
#include "recorder.h"

using namespace kbttest;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr char kAddrFile[] = "/tmp/KRBT_BD_ADDR.INI";
const auto kStep = std::chrono::milliseconds(50);

// "file.func" of the first record with this text, empty when there is none.
std::string WhereIs(const LogCapture &logs, const std::string &text) {
    for (const auto &r : logs.records())
        if (r.text == text) return r.file + "." + r.func;
    return {};
}

std::string Hex(uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%x", v);
    return buf;
}

// One move of a line as PortCtrlCb saw it.
struct Line {
    BtLibHdl *hdl;
    long long port, level, ctx;
    bool operator==(const Line &o) const {
        return hdl == o.hdl && port == o.port && level == o.level && ctx == o.ctx;
    }
};

std::ostream &operator<<(std::ostream &os, const Line &l) {
    return os << "(" << l.port << "," << l.level << ",ctx=" << l.ctx << ")";
}

class Radio : public ClientTest {
protected:
    void SetUp() override {
        ClientTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        std::error_code ec;
        fs::remove(kAddrFile, ec);
        // The moment of every line move, taken inside the callback.
        rec.setHook([this](const Call &c) {
            if (c.slot != "PortCtrlCb") return;
            std::lock_guard<std::mutex> lock(mu_);
            times_.push_back(Clock::now());
        });
        logs->clear();
    }
    void TearDown() override {
        rec.setHook(nullptr);
        ClientTest::TearDown();
        std::error_code ec;
        if (InSandbox()) {
            fs::remove(kAddrFile, ec);
            fs::remove(KBT_TLINI_PATH1, ec);
            for (const auto &e : fs::directory_iterator("/sys/kernel/debug", ec))
                fs::remove_all(e.path(), ec);
        }
    }

    std::vector<Line> Lines() const {
        std::vector<Line> out;
        for (const auto &c : rec.calls())
            if (c.slot == "PortCtrlCb") out.push_back({c.hdl, c.args[0], c.args[1], c.args[2]});
        return out;
    }
    Clock::time_point TimeOf(size_t i) {
        std::lock_guard<std::mutex> lock(mu_);
        return times_.at(i);
    }
    void ClearAll() {
        rec.clear();
        {
            std::lock_guard<std::mutex> lock(mu_);
            times_.clear();
        }
        svc->clear();
        logs->clear();
    }
    // Open requests of this fixture's handle seen by the service.
    std::vector<Frame> OpenReqs(uint32_t of_word) const {
        std::vector<Frame> out;
        for (const auto &f : svc->frames())
            if (f.id() == 4 && f.word(8) == of_word) out.push_back(f);
        return out;
    }
    bool LoopUntilOpenReqs(BtLibHdl *h, uint32_t of_word, size_t n) {
        return LoopUntil(h, [&] { return OpenReqs(of_word).size() >= n; });
    }
    std::string OpenRecord(int32_t power, int32_t rst, uint32_t addr, uint32_t ctx) const {
        return "OpenBt,Hdl=0x" + Hex(word) + ",Port=" + std::to_string(power) + "-" +
               std::to_string(rst) + ",Addr=" + Hex(addr) + ",Ctx=0x" + Hex(ctx);
    }

    std::mutex mu_;
    std::vector<Clock::time_point> times_;
};

void ExpectOpenReq(const Frame &f, int32_t power, int32_t rst, uint32_t hdl_word, uint32_t ctx) {
    EXPECT_EQ(f.size(), 28u);
    EXPECT_EQ(f.id(), 4u);
    EXPECT_EQ(f.type(), 1u);
    EXPECT_EQ(f.payload_len(), 16u);
    EXPECT_EQ(f.word(0), static_cast<uint32_t>(power));
    EXPECT_EQ(f.word(4), static_cast<uint32_t>(rst));
    EXPECT_EQ(f.word(8), hdl_word);
    EXPECT_EQ(f.word(12), ctx);
}

TEST_F(Radio, LinesMoveInOrderWithStepsOfAtLeast50msThenTheOpenRequestGoesOut) {
    const uint32_t ctx = 0xC0FFEEu;
    for (int32_t rst : {int32_t{BT_PORT_NONE}, int32_t{7}, int32_t{-1}}) {
        SCOPED_TRACE("RstPort " + std::to_string(rst));
        ClearAll();
        const bool has_reset = rst != BT_PORT_NONE;
        std::vector<Line> expect = {{hdl, 3, 0, ctx}};

        // How many line moves had happened when the open request arrived.
        std::mutex seen_mu;
        size_t lines_at_request = 0;
        svc->onFrame([&](TestService &, const Frame &f) {
            if (f.id() != 4) return;
            std::lock_guard<std::mutex> lock(seen_mu);
            lines_at_request = Lines().size();
        });

        ASSERT_EQ(kbt_Open(hdl, 3, rst, 0x11, 0x22, 0, ctx), BT_OK);
        EXPECT_EQ(Lines(), expect) << "only the power line moves during the call";
        EXPECT_EQ(logs->count(OpenRecord(3, rst, 0, ctx), KDLT_LEVEL_INFO), 1u);

        // The service keeps the frame before its onFrame runs: wait for the
        // count taken there, not for the frame.
        ASSERT_TRUE(LoopUntil(hdl, [&] {
            std::lock_guard<std::mutex> lock(seen_mu);
            return lines_at_request != 0;
        }));
        svc->onFrame(nullptr);
        expect.push_back({hdl, 3, 1, ctx});
        if (has_reset) {
            expect.push_back({hdl, rst, 1, ctx});
            expect.push_back({hdl, rst, 0, ctx});
            expect.push_back({hdl, rst, 1, ctx});
        }
        EXPECT_EQ(Lines(), expect);
        {
            std::lock_guard<std::mutex> lock(seen_mu);
            EXPECT_EQ(lines_at_request, expect.size());
        }
        EXPECT_GE(TimeOf(1) - TimeOf(0), kStep);
        if (has_reset) {
            EXPECT_GE(TimeOf(4) - TimeOf(1), kStep);
        }

        auto reqs = OpenReqs(word);
        ASSERT_EQ(reqs.size(), 1u);
        ExpectOpenReq(reqs[0], 3, rst, word, ctx);

        EXPECT_EQ(logs->count("Power port done!", KDLT_LEVEL_INFO), 1u);
        EXPECT_EQ(logs->count("Reset port done!", KDLT_LEVEL_INFO), has_reset ? 1u : 0u);
        EXPECT_EQ(WhereIs(*logs, OpenRecord(3, rst, 0, ctx)), "BtLib_api.kbt_Open");
        EXPECT_EQ(WhereIs(*logs, "Power port done!"), "BtLib.BtLib_PowerPullDownTimerExpCb");
        if (has_reset) {
            EXPECT_EQ(WhereIs(*logs, "Reset port done!"), "BtLib.BtLib_RstPullDownTimerExpCb");
        }
        const long sent = logs->find("Req Send Done,Id=4,Type=1");
        ASSERT_GE(sent, 0);
        if (has_reset) {
            EXPECT_LT(logs->find("Power port done!"), sent);
            EXPECT_LT(sent, logs->find("Reset port done!"));
        } else {
            EXPECT_LT(sent, logs->find("Power port done!"));
        }
    }
}

TEST_F(Radio, TimersRunOnTheOpenedHandlesOwnLoopWhicheverThreadOpens) {
    SysCallback cb = rec.table();
    // Creating other handles binds this thread's timer creation to their
    // poll instances; opening from a fresh thread starts with no binding.
    BtLibHdl *other = CreateHdl(1, &cb);
    BtLibHdl *third = CreateHdl(1, &cb);
    ASSERT_NE(other, nullptr);
    ASSERT_NE(third, nullptr);

    ASSERT_EQ(kbt_Open(hdl, 3, 7, 0, 0, 0, 1), BT_OK);
    BtRet from_thread = BT_ERR_PARAM;
    std::thread([&] { from_thread = kbt_Open(third, 4, 8, 0, 0, 0, 2); }).join();
    ASSERT_EQ(from_thread, BT_OK);
    EXPECT_EQ(logs->count("PowerTimerHdl Invalid!"), 0u);

    // The other handle and its poll instance go away before any timer runs.
    ASSERT_EQ(kbt_DelHdl(&other), BT_OK);

    ASSERT_TRUE(LoopUntilOpenReqs(hdl, word, 1));
    ASSERT_TRUE(LoopUntilOpenReqs(third, third->HdlWord, 1));
    ExpectOpenReq(OpenReqs(word)[0], 3, 7, word, 1);
    ExpectOpenReq(OpenReqs(third->HdlWord)[0], 4, 8, third->HdlWord, 2);
    kbt_DelHdl(&third);
}

TEST_F(Radio, SecondOpenDuringTheSequenceRestartsItAndOnlyItsRequestGoesOut) {
    ASSERT_EQ(kbt_Open(hdl, 3, 7, 0, 0, 0, 1), BT_OK);
    // Let the power timer expire: the reset timer is now running.
    ASSERT_TRUE(LoopUntil(hdl, [&] { return Lines().size() == 4; }));
    ASSERT_EQ(kbt_Open(hdl, 4, 8, 0, 0, 0, 2), BT_OK);
    ASSERT_TRUE(LoopUntilOpenReqs(hdl, word, 1));

    const std::vector<Line> expect = {
        {hdl, 3, 0, 1}, {hdl, 3, 1, 1}, {hdl, 7, 1, 1}, {hdl, 7, 0, 1}, // first, cut short
        {hdl, 4, 0, 2}, {hdl, 4, 1, 2}, {hdl, 8, 1, 2}, {hdl, 8, 0, 2}, {hdl, 8, 1, 2},
    };
    EXPECT_EQ(Lines(), expect);
    EXPECT_GE(TimeOf(5) - TimeOf(4), kStep);
    EXPECT_GE(TimeOf(8) - TimeOf(5), kStep);
    // The first sequence's reset timer would have fired before the second
    // sequence ended, and frames of one queue arrive in order.
    auto reqs = OpenReqs(word);
    ASSERT_EQ(reqs.size(), 1u);
    ExpectOpenReq(reqs[0], 4, 8, word, 2);
    EXPECT_EQ(logs->count("Power port done!"), 2u);
    EXPECT_EQ(logs->count("Reset port done!"), 1u);
}

TEST_F(Radio, CloseDuringTheSequenceGoesOutAtOnceAndTheOpenRequestStillFollows) {
    ASSERT_EQ(kbt_Open(hdl, 3, 7, 0, 0, 0, 1), BT_OK);
    ASSERT_EQ(kbt_Close(hdl, 0x99), BT_OK);
    EXPECT_EQ(logs->count("CloseBt,Hdl=0x" + Hex(word) + ",Ctx=0x99", KDLT_LEVEL_INFO), 1u);
    EXPECT_EQ(WhereIs(*logs, "CloseBt,Hdl=0x" + Hex(word) + ",Ctx=0x99"), "BtLib_api.kbt_Close");

    // No loop turn is needed for the close request.
    auto close = svc->waitFrame(5);
    ASSERT_TRUE(close);
    EXPECT_EQ(close->size(), 20u);
    EXPECT_EQ(close->type(), 1u);
    EXPECT_EQ(close->payload_len(), 8u);
    EXPECT_EQ(close->word(0), word);
    EXPECT_EQ(close->word(4), 0x99u);
    EXPECT_TRUE(OpenReqs(word).empty());
    EXPECT_EQ(Lines(), (std::vector<Line>{{hdl, 3, 0, 1}}));

    ASSERT_TRUE(LoopUntilOpenReqs(hdl, word, 1));
    ExpectOpenReq(OpenReqs(word)[0], 3, 7, word, 1);
    EXPECT_EQ(Lines().size(), 5u);
}

TEST_F(Radio, DeletionDuringTheSequenceSendsNoOpenRequest) {
    SysCallback cb = rec.table();
    // Deleted while the power line is held down, and while the reset line is.
    for (size_t lines_before_delete : {size_t{1}, size_t{4}}) {
        SCOPED_TRACE(lines_before_delete);
        ClearAll();
        BtLibHdl *h = CreateHdl(1, &cb);
        ASSERT_NE(h, nullptr);
        const uint32_t w = h->HdlWord;
        auto lines_of_h = [&] {
            size_t n = 0;
            for (const auto &l : Lines())
                if (l.hdl == h) ++n;
            return n;
        };
        ASSERT_EQ(kbt_Open(h, 3, 7, 0, 0, 0, 1), BT_OK);
        ASSERT_TRUE(LoopUntil(h, [&] { return lines_of_h() == lines_before_delete; }));
        BtLibHdl *gone = h;
        ASSERT_EQ(kbt_DelHdl(&gone), BT_OK);

        // Another handle runs a whole sequence of its own, well past the
        // moment the deleted handle's timers were due: none of them fires.
        ASSERT_EQ(kbt_Open(hdl, 4, 8, 0, 0, 0, 2), BT_OK);
        ASSERT_TRUE(LoopUntilOpenReqs(hdl, word, 1));
        EXPECT_EQ(lines_of_h(), lines_before_delete);
        EXPECT_TRUE(OpenReqs(w).empty());
        EXPECT_EQ(logs->count("Reset port done!"), 1u);
    }
}

TEST_F(Radio, OpenRequestThatCannotBeQueuedReachesOpenBtCbWithFail) {
    SysCallback cb = rec.table();
    for (int32_t rst : {int32_t{BT_PORT_NONE}, int32_t{7}}) {
        SCOPED_TRACE("RstPort " + std::to_string(rst));
        if (!svc) svc = std::make_unique<TestService>();
        ASSERT_TRUE(svc->listening());
        ClearAll();
        BtLibHdl *h = CreateHdl(1, &cb);
        ASSERT_NE(h, nullptr);

        long error_at_callback = -2;
        std::thread::id callback_thread;
        rec.setHook([&](const Call &c) {
            if (c.slot != "OpenBtCb") return;
            error_at_callback = logs->find("SendMsg Error");
            callback_thread = std::this_thread::get_id();
        });
        ASSERT_EQ(kbt_Open(h, 3, rst, 0, 0, 0, 0x77), BT_OK);
        // The service goes away before the first timer can expire.
        svc.reset();
        ASSERT_TRUE(WaitQueueDown(h->QueueHdl));
        ASSERT_TRUE(LoopUntil(h, [&] { return rec.count("OpenBtCb") == 1; }));
        rec.setHook(nullptr);

        auto call = rec.last("OpenBtCb");
        EXPECT_EQ(call->hdl, h);
        EXPECT_EQ(call->args, (std::vector<long long>{BT_ERR_FAIL, 0x77}));
        EXPECT_EQ(callback_thread, std::this_thread::get_id());
        const long send_err = logs->find("Msg Send Err,Id=4,Type=1");
        ASSERT_GE(send_err, 0);
        EXPECT_EQ(error_at_callback, logs->find("SendMsg Error", send_err));
        ASSERT_GE(error_at_callback, 0);
        EXPECT_LT(error_at_callback,
                  logs->find(rst == BT_PORT_NONE ? "Power port done!" : "Reset port done!"));
        EXPECT_EQ(WhereIs(*logs, "SendMsg Error"), rst == BT_PORT_NONE
                                                       ? "BtLib.BtLib_PowerPullDownTimerExpCb"
                                                       : "BtLib.BtLib_RstPullDownTimerExpCb");
        EXPECT_EQ(kbt::OpenModeFlag.load(), 0);
        kbt_DelHdl(&h);
    }
}

TEST_F(Radio, RefusedOpenAndCloseTouchNothing) {
    WriteFile(KBT_TLINI_PATH1, "port=/dev/ttyS1\n");
    WriteFile("/sys/kernel/debug/kr_serial/ttyS1", "");
    SysCallback no_port_cb = rec.table();
    no_port_cb.PortCtrlCb = nullptr;
    BtLibHdl *no_port = CreateHdl(1, &no_port_cb);
    SysCallback cb = rec.table();
    BtLibHdl *shared = CreateHdl(0, &cb);
    ASSERT_NE(no_port, nullptr);
    ASSERT_NE(shared, nullptr);

    const struct {
        const char *what;
        BtLibHdl *h;
        int32_t power;
        BtRet result;
    } cases[] = {
        {"null handle", nullptr, 3, BT_ERR_PARAM},
        {"PowerPort 255", hdl, BT_PORT_NONE, BT_ERR_PARAM},
        {"no PortCtrlCb", no_port, 3, BT_ERR_PARAM},
        {"no ExclusiveCtrl", shared, 3, BT_ERR_NOT_EXCLUSIVE},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        logs->clear();
        rec.clear();
        EXPECT_EQ(kbt_Open(c.h, c.power, 7, 1, 2, 0x123456, 5), c.result);
        EXPECT_TRUE(logs->records().empty());
        EXPECT_TRUE(rec.calls().empty());
        EXPECT_FALSE(fs::exists(kAddrFile));
        EXPECT_EQ(ReadFile("/sys/kernel/debug/kr_serial/ttyS1"), "");
        if (c.h != nullptr) {
            // No timer exists, so nothing can move later either.
            EXPECT_EQ(c.h->PowerTimerHdl, nullptr);
            EXPECT_EQ(c.h->RstTimerHdl, nullptr);
            EXPECT_EQ(c.h->PowerPort, BT_PORT_NONE);
            EXPECT_EQ(c.h->RstPort, BT_PORT_NONE);
        }
    }

    logs->clear();
    EXPECT_EQ(kbt_Close(nullptr, 1), BT_ERR_PARAM);
    EXPECT_EQ(kbt_Close(shared, 1), BT_ERR_NOT_EXCLUSIVE);
    EXPECT_TRUE(logs->records().empty());
    // A request that needs no exclusive control follows on the same queue;
    // a close request would have arrived before it.
    ASSERT_EQ(kbt_GetDevName(shared, 2), BT_OK);
    std::optional<Frame> marker;
    for (size_t n = 0; !marker; ++n) {
        auto f = svc->waitFrame(14, 3000, n);
        ASSERT_TRUE(f);
        if (f->word(0) == shared->HdlWord) marker = f;
    }
    EXPECT_EQ(svc->count(5), 0u);

    kbt_DelHdl(&no_port);
    kbt_DelHdl(&shared);
}

TEST_F(Radio, CloseSendsItsRequestAndThePowerLineGoesDownOnlyWithTheAnswer) {
    ASSERT_EQ(kbt_Open(hdl, 3, BT_PORT_NONE, 0, 0, 0, 1), BT_OK);
    ASSERT_TRUE(LoopUntilOpenReqs(hdl, word, 1));
    ClearAll();

    ASSERT_EQ(kbt_Close(hdl, 0x55), BT_OK);
    EXPECT_TRUE(rec.calls().empty());
    auto close = svc->waitFrame(5);
    ASSERT_TRUE(close);
    EXPECT_EQ(close->size(), 20u);
    EXPECT_EQ(close->type(), 1u);
    EXPECT_EQ(close->payload_len(), 8u);
    EXPECT_EQ(close->word(0), word);
    EXPECT_EQ(close->word(4), 0x55u);
    EXPECT_EQ(logs->find("Req Send Done,Id=5,Type=1") + 1,
              logs->find("CloseBt,Hdl=0x" + Hex(word) + ",Ctx=0x55"));

    // The loop runs and handles another message first: no line moves.
    ASSERT_TRUE(Send(26, Bytes().u32(0).u32(word).u32(0)));
    ASSERT_TRUE(LoopUntil(hdl, [&] {
        for (const auto &t : logs->texts())
            if (t.rfind("Recv MsgData,", 0) == 0 && t.size() > 6 &&
                t.compare(t.size() - 6, 6, ",Id=26") == 0)
                return true;
        return false;
    }));
    EXPECT_TRUE(rec.calls().empty());

    ASSERT_TRUE(Send(5, Bytes().i32(BT_OK).u32(word).u32(0x55)));
    ASSERT_TRUE(WaitCalls("CloseBtCb"));
    auto calls = rec.calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].slot, "PortCtrlCb");
    EXPECT_EQ(calls[0].hdl, hdl);
    EXPECT_EQ(calls[0].args, (std::vector<long long>{3, 0, 0x55}));
    EXPECT_EQ(calls[1].slot, "CloseBtCb");
    EXPECT_EQ(calls[1].hdl, hdl);
    EXPECT_EQ(calls[1].args, (std::vector<long long>{BT_OK, 0x55}));
}

} // namespace

namespace {
struct Thrown {};
} // namespace

// An exception out of PortCtrlCb on the loop thread stays inside the timer
// callback that called it, which records it as the dispatcher does and
// leaves the rest of its step undone.
TEST_F(Radio, TimerCallbackRecordsAnExceptionOfPortCtrlCb) {
    const struct {
        int throw_at_rst_high; // which raising of the reset line throws (0: the power line's)
        const char *where;
        const char *text;
    } cases[] = {
        {0, "BtLib.BtLib_PowerPullDownTimerExpCb", "Callback Exception,Timer=PowerPullDown"},
        {2, "BtLib.BtLib_RstPullDownTimerExpCb", "Callback Exception,Timer=RstPullDown"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.where);
        ClearAll();
        int rst_highs = 0;
        rec.setHook([&](const Call &call) {
            if (call.slot != "PortCtrlCb" || call.args[1] != BT_LEVEL_HIGH) return;
            if (call.args[0] == 7 && ++rst_highs != c.throw_at_rst_high) return;
            if (call.args[0] == 3 && c.throw_at_rst_high != 0) return;
            throw Thrown{};
        });
        ASSERT_EQ(kbt_Open(hdl, 3, 7, 0, 0, 0, 0x5), BT_OK);
        ASSERT_TRUE(LoopUntil(hdl, [&] { return logs->count(c.text) == 1; }));
        rec.setHook(nullptr);
        EXPECT_EQ(WhereIs(*logs, c.text), c.where);
        EXPECT_EQ(logs->count("Power port done!") + logs->count("Reset port done!"),
                  c.throw_at_rst_high == 0 ? 0u : 1u);
        EXPECT_TRUE(OpenReqs(word).empty());
    }
}

// A second kbt_Open made while the first sequence's reset-timer callback is
// inside PortCtrlCb (raising the reset line): the running callback does not
// send the first call's request, and exactly one open request goes out, the
// second call's, after the second sequence's own edges.
TEST_F(Radio, SecondOpenDuringTheResetCallbackSendsOnlyTheNewestRequest) {
    ClearAll();
    int rst_highs = 0;
    BtRet second = BT_ERR_FAIL;
    rec.setHook([&](const Call &c) {
        if (c.slot != "PortCtrlCb" || c.args[0] != 7 || c.args[1] != BT_LEVEL_HIGH) return;
        // The second raising of the reset line is the first reset callback's.
        if (++rst_highs != 2) return;
        std::thread([&] { second = kbt_Open(hdl, 3, 7, 0, 0, 0, 0x2); }).join();
    });
    ASSERT_EQ(kbt_Open(hdl, 3, 7, 0, 0, 0, 0x1), BT_OK);
    ASSERT_TRUE(LoopUntilOpenReqs(hdl, word, 1));
    rec.setHook(nullptr);
    EXPECT_EQ(second, BT_OK);

    // The first callback would have sent right after the hook returned, so
    // before the second sequence's request: only that one arrived.
    const auto reqs = OpenReqs(word);
    ASSERT_EQ(reqs.size(), 1u);
    ExpectOpenReq(reqs[0], 3, 7, word, 0x2);
    EXPECT_EQ(logs->count("Open superseded,Ctx=0x1"), 1u);
    // Second sequence: power down (in kbt_Open), power up, reset pulse, reset
    // up; all with its Ctx, after the first sequence's moves.
    const auto lines = Lines();
    ASSERT_GE(lines.size(), 5u);
    const std::vector<Line> tail(lines.end() - 5, lines.end());
    EXPECT_EQ(tail,
              (std::vector<Line>{
                  {hdl, 3, 0, 2}, {hdl, 3, 1, 2}, {hdl, 7, 1, 2}, {hdl, 7, 0, 2}, {hdl, 7, 1, 2}}));
}
