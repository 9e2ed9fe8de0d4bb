// Answer deadlines (kbt_SetAnswerTimeout) against kbt-simd in a process of
// its own, with faults: it never answers GetDevName (--drop 14) and answers
// GetScanMode 400 ms late (--delay 16=400). With a deadline every BT_OK
// request gets exactly one callback: its answer in time, else BT_ERR_FAIL at
// the deadline with "Answer Timeout,Id=%d,Ctx=0x%x"; a late answer is
// dropped with "Late Answer,Id=%d,Ctx=0x%x". Without one, nothing changes.
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "kbt_test.h"
#include "recorder.h"
#include "simd_process.h"

using namespace kbttest;

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kDelayMs = 400;

std::string Text(const char *fmt, int id, uint32_t ctx) {
    char buf[64];
    std::snprintf(buf, sizeof buf, fmt, id, ctx);
    return buf;
}

class Deadline : public ::testing::Test {
protected:
    void SetUp() override {
        KBT_REQUIRE_SANDBOX();
        ASSERT_TRUE(simd.Start()) << simd.Log();
        cb = rec.table();
        hdl = CreateHdl(1, &cb);
        ASSERT_NE(hdl, nullptr);
    }
    void TearDown() override {
        if (hdl != nullptr) kbt_DelHdl(&hdl);
    }
    // Loop turns until the recorder holds n calls of slot.
    bool Calls(const std::string &slot, size_t n, int timeout_ms = 10000) {
        return LoopUntil(
            hdl, [&] { return rec.count(slot) >= n; }, timeout_ms);
    }
    SimdProcess simd{{"--quiet", "--drop", "14", "--delay", "16=" + std::to_string(kDelayMs)}};
    LogCapture logs;
    Recorder rec;
    SysCallback cb{};
    BtLibHdl *hdl = nullptr;
};

// A deadline shorter and longer than the peer's delay, and a peer that
// never answers: one callback each, the failure not before its deadline,
// and the late answer dropped.
TEST_F(Deadline, EveryRequestGetsOneCallbackAnswerOrFailureAtTheDeadline) {
    struct Case {
        const char *what;
        uint32_t timeout_ms;
        bool scan_mode; // GetScanMode (late) or GetDevName (never answered)
        bool answered;  // the answer comes in time
    } cases[] = {
        {"deadline longer than the delay", 5000, true, true},
        {"deadline shorter than the delay", 100, true, false},
        {"never answered", 150, false, false},
    };
    uint32_t ctx = 0x100;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        rec.clear();
        logs.clear();
        ASSERT_EQ(kbt_SetAnswerTimeout(hdl, c.timeout_ms), BT_OK);
        const char *slot = c.scan_mode ? "GetScanModeCb" : "GetDevNameCb";
        const int id = c.scan_mode ? 16 : 14;
        ++ctx;
        const auto start = Clock::now();
        ASSERT_EQ(c.scan_mode ? kbt_GetScanMode(hdl, ctx) : kbt_GetDevName(hdl, ctx), BT_OK);
        ASSERT_TRUE(Calls(slot, 1));
        const auto waited = Clock::now() - start;
        const Call got = *rec.last(slot);
        EXPECT_EQ(got.hdl, hdl);
        EXPECT_EQ(static_cast<uint32_t>(got.args.back()), ctx);
        const long long result = got.args[0];
        const std::string timeout = Text("Answer Timeout,Id=%d,Ctx=0x%x", id, ctx);
        if (c.answered) {
            EXPECT_EQ(result, BT_OK);
            EXPECT_EQ(logs.count(timeout), 0u);
        } else {
            EXPECT_EQ(result, BT_ERR_FAIL);
            EXPECT_GE(waited, std::chrono::milliseconds(c.timeout_ms));
            EXPECT_EQ(logs.count(timeout, KDLT_LEVEL_WARN), 1u);
        }
        if (c.scan_mode && !c.answered) {
            // The late answer comes, and is dropped.
            const std::string late = Text("Late Answer,Id=%d,Ctx=0x%x", id, ctx);
            ASSERT_TRUE(LoopUntil(
                hdl, [&] { return logs.count(late) == 1; }, 10000));
        }
        // A request answered at once after it: nothing more came for ctx.
        ASSERT_EQ(kbt_GetPairRecord(hdl, 0x900 + ctx), BT_OK);
        ASSERT_TRUE(Calls("GetPairRecordCb", 1));
        EXPECT_EQ(rec.count(slot), 1u);
    }
}

// The service stops (SIGSTOP) with a request in flight: the failure comes
// at the deadline; once it runs again, its answer is late and dropped. Then
// it dies with a request in flight: the loss's failure is its one outcome,
// and the deadline adds nothing.
TEST_F(Deadline, AStoppedOrDeadServiceStillGivesOneOutcome) {
    ASSERT_EQ(kbt_SetAnswerTimeout(hdl, 200), BT_OK);
    ASSERT_TRUE(simd.Stop());
    ASSERT_EQ(kbt_SetDevName(hdl, "stopped", 0x51), BT_OK);
    ASSERT_TRUE(Calls("SetDevNameCb", 1));
    EXPECT_EQ(rec.last("SetDevNameCb")->args, (std::vector<long long>{BT_ERR_FAIL, 0x51}));
    EXPECT_EQ(logs.count("Answer Timeout,Id=13,Ctx=0x51"), 1u);
    simd.Cont();
    ASSERT_TRUE(LoopUntil(
        hdl, [&] { return logs.count("Late Answer,Id=13,Ctx=0x51") == 1; }, 10000));

    ASSERT_EQ(kbt_SetAnswerTimeout(hdl, 1000), BT_OK);
    const auto due = Clock::now() + std::chrono::milliseconds(1100);
    ASSERT_EQ(kbt_GetDevName(hdl, 0x52), BT_OK); // never answered
    simd.End(SIGKILL);
    ASSERT_TRUE(Calls("GetDevNameCb", 1));
    EXPECT_EQ(rec.last("GetDevNameCb")->args, (std::vector<long long>{BT_ERR_FAIL, 0x52}));
    // Past the deadline: still the one callback.
    ASSERT_TRUE(LoopUntil(
        hdl, [&] { return Clock::now() >= due; }, 10000));
    EXPECT_EQ(rec.count("GetDevNameCb"), 1u);
    EXPECT_EQ(rec.count("SetDevNameCb"), 1u);
}

// The default: no deadline. A request the peer never answers stays in
// flight (a later request's answer comes, its own does not) until the link
// is lost.
TEST_F(Deadline, WithoutADeadlineARequestWaitsForItsAnswerOrTheLoss) {
    ASSERT_EQ(kbt_GetDevName(hdl, 0x61), BT_OK);
    ASSERT_EQ(kbt_GetScanMode(hdl, 0x62), BT_OK);
    ASSERT_TRUE(Calls("GetScanModeCb", 1));
    EXPECT_EQ(rec.last("GetScanModeCb")->args[0], BT_OK);
    EXPECT_EQ(rec.count("GetDevNameCb"), 0u);
    simd.End(SIGKILL);
    ASSERT_TRUE(Calls("GetDevNameCb", 1));
    EXPECT_EQ(rec.last("GetDevNameCb")->args, (std::vector<long long>{BT_ERR_FAIL, 0x61}));
    EXPECT_EQ(logs.count("Answer Timeout,Id=14,Ctx=0x61"), 0u);
}

} // namespace
