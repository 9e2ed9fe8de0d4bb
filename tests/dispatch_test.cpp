// What every message from the service does: the slot it reaches, with which
// arguments, and the state it leaves in the handle; what a frame of any
// length, a length or string that does not fit its frame, and an unknown
// identifier make of it. The expectations are written out here, byte
// offsets and values, independently of the library's own description of
// the messages.
#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "BtLib.h"
#include "BtLibHdl.h"
#include "ClockNs.h"
#include "kbt_test.h"
#include "recorder.h"

using namespace kbttest;

namespace {

using Dispatch = ClientTest;

constexpr uint32_t kFrameMax = 4096; // the longest frame the service sends

// A call that a message must make.
struct Want {
    const char *slot;
    std::vector<long long> args;
    std::string data;
    std::string data2;
};

// A message of the service with every field set, the calls it makes on the
// handle it names, and the state it leaves. Every integer field holds a value
// with a single nonzero byte, so that a field cut by the end of a frame reads
// either whole or as zero, never as a third value.
struct MsgCase {
    const char *name;
    uint32_t id;
    size_t hdl_off; // payload offset of the handle word
    Bytes (*payload)(uint32_t word);
    std::vector<Want> calls;
    int (*state)(BtLibHdl *) = nullptr; // the state it sets, if any
    int state_value = 0;
};

const std::vector<MsgCase> &Messages() {
    static const std::vector<MsgCase> cases = {
        {"BtStateInd",
         1,
         0,
         [](uint32_t w) {
             return Bytes().u32(w).str("v1", 256).str("v2", 256).i32(INT32_MIN).i32(1);
         },
         {{"BtStateCb", {INT32_MIN, 1, 0}, "", ""}},
         [](BtLibHdl *h) { return kbt_GetState(h); },
         1},
        {"OpenBtRsp",
         4,
         16,
         [](uint32_t w) { return Bytes().i32(6).i32(1).zeros(8).u32(w).u32(0x44); },
         {{"OpenBtCb", {6, 0x44}, "", ""}},
         [](BtLibHdl *) { return static_cast<int>(kbt::OpenModeFlag.load()); },
         1},
        // The power line goes down before the close result is passed on.
        {"CloseBtRsp",
         5,
         4,
         [](uint32_t w) { return Bytes().i32(0).u32(w).u32(0x55); },
         {{"PortCtrlCb", {BT_PORT_NONE, BT_LEVEL_LOW, 0x55}, "", ""},
          {"CloseBtCb", {0, 0x55}, "", ""}}},
        {"PairInfoInd",
         6,
         0,
         [](uint32_t w) { return Bytes().u32(w).str("first", 128).str("second block", 40); },
         {{"PairInfoCb", {}, "first", "second block"}}},
        {"PairStatusInd",
         7,
         0,
         [](uint32_t w) { return Bytes().u32(w).i32(INT32_MIN).str("blk", 10); },
         {{"PairStatusCb", {INT32_MIN}, "blk", ""}}},
        {"PairConfirmRsp",
         8,
         4,
         [](uint32_t w) { return Bytes().i32(0).u32(w).u32(0x88); },
         {{"PairConfirmCb", {0, 0x88}, "", ""}}},
        {"GetPairRecordRsp",
         9,
         4,
         [](uint32_t w) { return Bytes().i32(1).u32(w).u32(0x99).i32(2).str("rec1;rec2", 20); },
         {{"GetPairRecordCb", {2, 1, 0x99}, "rec1;rec2", ""}}},
        {"DelPairRecordRsp",
         10,
         4,
         [](uint32_t w) { return Bytes().i32(8).u32(w).u32(10); },
         {{"DelPairRecordCb", {8, 10}, "", ""}}},
        {"PairActiveRsp",
         12,
         4,
         [](uint32_t w) { return Bytes().i32(0).u32(w).u32(12); },
         {{"PairActiveCb", {0, 12}, "", ""}}},
        {"SetDevNameRsp",
         13,
         4,
         [](uint32_t w) { return Bytes().i32(0).u32(w).u32(13); },
         {{"SetDevNameCb", {0, 13}, "", ""}}},
        {"GetDevNameRsp",
         14,
         132,
         [](uint32_t w) { return Bytes().i32(0).str("terminal", 128).u32(w).u32(14); },
         {{"GetDevNameCb", {0, 14}, "terminal", ""}}},
        {"SetScanModeRsp",
         15,
         4,
         [](uint32_t w) { return Bytes().i32(6).u32(w).u32(15); },
         {{"SetScanModeCb", {6, 15}, "", ""}}},
        {"GetScanModeRsp",
         16,
         8,
         [](uint32_t w) { return Bytes().i32(0).i32(3).u32(w).u32(16); },
         {{"GetScanModeCb", {0, 3, 16}, "", ""}}},
        {"SppStartRsp",
         17,
         4,
         [](uint32_t w) { return Bytes().i32(0).u32(w).u32(17); },
         {{"SppStartCb", {0, 17}, "", ""}}},
        {"SppStopRsp",
         18,
         4,
         [](uint32_t w) { return Bytes().i32(0).u32(w).u32(18); },
         {{"SppStopCb", {0, 18}, "", ""}}},
        {"SppSendRsp",
         19,
         8,
         [](uint32_t w) { return Bytes().i32(0).i32(3072).u32(w).u32(19); },
         {{"SppSendCb", {0, 3072, 19}, "", ""}}},
        {"SppDataInd",
         20,
         0,
         [](uint32_t w) { return Bytes().u32(w).i32(5).raw("a\0b\0c", 5); },
         {{"SppDataCb", {5}, std::string("a\0b\0c", 5), ""}}},
        {"SppStateInd",
         21,
         0,
         [](uint32_t w) { return Bytes().u32(w).i32(1).i32(4); },
         {{"SppStateCb", {1, 4}, "", ""}},
         [](BtLibHdl *h) { return kbt_GetSppState(h); },
         4},
        {"FtpStateInd",
         22,
         0,
         [](uint32_t w) { return Bytes().u32(w).i32(50).i32(2); },
         {{"FtpStateCb", {50, 2}, "", ""}},
         [](BtLibHdl *h) { return kbt_GetFtpState(h); },
         2},
        {"FtpOpenRsp",
         23,
         4,
         [](uint32_t w) { return Bytes().i32(0).u32(w).u32(23); },
         {{"FtpOpenCb", {0, 23}, "", ""}}},
        {"FtpCloseRsp",
         24,
         4,
         [](uint32_t w) { return Bytes().i32(0).u32(w).u32(24); },
         {{"FtpCloseCb", {0, 24}, "", ""}}},
        {"FtpPushRsp",
         25,
         4,
         [](uint32_t w) { return Bytes().i32(6).u32(w).u32(25); },
         {{"FtpPushCb", {6, 25}, "", ""}}},
        // Known, and answered by no slot.
        {"FtpPushFileRsp", 26, 4, [](uint32_t w) { return Bytes().i32(0).u32(w).u32(26); }, {}},
    };
    return cases;
}

const MsgCase &MessageOf(uint32_t id) {
    for (const MsgCase &c : Messages())
        if (c.id == id) return c;
    throw std::logic_error("no case for Id " + std::to_string(id));
}

// A frame of len bytes of a case: the header, the payload, then bytes that
// are never zero (what stands beyond a message's fields must not matter);
// cut at len when that is shorter.
std::vector<uint8_t> FrameOf(const MsgCase &c, uint32_t word, uint32_t len) {
    const Bytes payload = c.payload(word);
    std::vector<uint8_t> f = Bytes().u32(c.id).u32(2).u32(len >= 12 ? len - 12 : 0).vec();
    f.insert(f.end(), payload.vec().begin(), payload.vec().end());
    for (size_t i = f.size(); i < len; ++i)
        f.push_back(static_cast<uint8_t>(0x80 | ((i * 37 + c.id * 11) & 0x7f)));
    f.resize(len);
    return f;
}

uint32_t FullLength(const MsgCase &c) { return 12 + static_cast<uint32_t>(c.payload(0).size()); }

std::string Describe(const Call &c) {
    std::string out = c.slot + "(hdl=" + (c.hdl ? "set" : "null");
    for (long long a : c.args)
        out += "," + std::to_string(a);
    return out + ",data=" + std::to_string(c.data.size()) +
           ",data2=" + std::to_string(c.data2.size()) + ")";
}

bool IsPrefix(const std::string &part, const std::string &whole) {
    return part.size() <= whole.size() && whole.compare(0, part.size(), part) == 0;
}

// Whether the calls that a frame cut short made are what is left of the
// whole message's calls: the same slots in order, each integer argument
// either its whole value or zero, each string a beginning of its whole
// value, the handle the named one once its word is whole in the frame and
// null before; and, with prev the calls of the same frame cut shorter,
// nothing that was whole before is lost.
// The length SppDataCb passes is the length of the data it passes.
// Returns "" when they are.
std::string NotWhatIsLeft(const std::vector<Call> &got, const std::vector<Want> &want,
                          BtLibHdl *named, const std::vector<Call> *prev) {
    // named: the handle the calls must name, nullptr while its word is cut.
    auto fail = [&](const char *what) {
        std::string out = what;
        for (const Call &c : got)
            out += " " + Describe(c);
        return out;
    };
    if (got.size() != want.size()) return fail("calls:");
    for (size_t i = 0; i < got.size(); ++i) {
        const Call &g = got[i];
        const Want &w = want[i];
        const Call *p = prev != nullptr && prev->size() == got.size() ? &(*prev)[i] : nullptr;
        if (g.slot != w.slot || g.args.size() != w.args.size()) return fail("slot:");
        if (g.hdl != named) return fail("handle:");
        if (!IsPrefix(g.data, w.data) || !IsPrefix(g.data2, w.data2)) return fail("strings:");
        if (p != nullptr && (g.data.size() < p->data.size() || g.data2.size() < p->data2.size()))
            return fail("strings shrank:");
        for (size_t a = 0; a < g.args.size(); ++a) {
            if (g.slot == "SppDataCb") {
                if (g.args[a] != static_cast<long long>(g.data.size())) return fail("length:");
                continue;
            }
            if (g.args[a] != w.args[a] && g.args[a] != 0) return fail("argument:");
            if (p != nullptr && p->args[a] == w.args[a] && g.args[a] != w.args[a])
                return fail("argument lost:");
        }
    }
    return "";
}

// The handle that a frame of len bytes names: the test's handle when the
// word at its literal offset, read with zeros beyond the frame's end, is the
// handle's word (a word whose high bytes are zero is whole before its last
// bytes are in the frame).
BtLibHdl *NamedBy(const std::vector<uint8_t> &frame, uint32_t len, size_t hdl_off, uint32_t word,
                  BtLibHdl *hdl) {
    uint8_t b[4] = {};
    for (size_t k = 0; k < 4; ++k)
        if (12 + hdl_off + k < len) b[k] = frame[12 + hdl_off + k];
    uint32_t v = 0;
    std::memcpy(&v, b, 4);
    return v == word ? hdl : nullptr;
}

bool Same(const std::vector<Call> &got, const std::vector<Want> &want, BtLibHdl *named) {
    if (got.size() != want.size()) return false;
    for (size_t i = 0; i < got.size(); ++i)
        if (got[i].slot != want[i].slot || got[i].hdl != named || got[i].args != want[i].args ||
            got[i].data != want[i].data || got[i].data2 != want[i].data2)
            return false;
    return true;
}

TEST_F(Dispatch, EveryMessageReachesItsSlotWithItsArguments) {
    for (const MsgCase &c : Messages()) {
        SCOPED_TRACE(c.name);
        rec.clear();
        logs->clear();
        ASSERT_TRUE(Send(c.id, c.payload(word)));
        char recv[64];
        std::snprintf(recv, sizeof recv, "Recv MsgData,PathLose=0,Id=%u", c.id);
        // The record comes before the dispatch, in the same turn.
        ASSERT_TRUE(LoopUntil(hdl, [&] { return logs->count(recv, KDLT_LEVEL_INFO) == 1; }));
        const auto calls = rec.calls();
        ASSERT_EQ(calls.size(), c.calls.size());
        for (size_t i = 0; i < calls.size(); ++i) {
            EXPECT_EQ(calls[i].slot, c.calls[i].slot);
            EXPECT_EQ(calls[i].hdl, hdl);
            EXPECT_EQ(calls[i].args, c.calls[i].args);
            EXPECT_EQ(calls[i].data, c.calls[i].data);
            EXPECT_EQ(calls[i].data2, c.calls[i].data2);
        }
        if (c.state != nullptr) {
            EXPECT_EQ(c.state(hdl), c.state_value);
        }
        // A known identifier draws no warning.
        EXPECT_EQ(logs->texts(), std::vector<std::string>{recv});
    }
}

TEST_F(Dispatch, EveryFrameLengthOfEveryMessageReadsOnlyTheFrameAndZeros) {
    // Fed straight to the dispatcher in a buffer of exactly the receive
    // buffer's size, so that any read beyond it is a sanitizer finding.
    std::vector<unsigned char> buf(KBT_RX_BUF);
    std::vector<std::string> failures;
    for (const MsgCase &c : Messages()) {
        const uint32_t full = FullLength(c);
        const std::vector<uint8_t> longest = FrameOf(c, word, kFrameMax);
        std::vector<Call> prev;
        int prev_state = 0;
        for (uint32_t len = 0; len <= kFrameMax; ++len) {
            // FrameOf(c, word, len), from the longest one.
            std::fill(buf.begin(), buf.end(), 0);
            std::copy(longest.begin(), longest.begin() + len, buf.begin());
            const uint32_t payload_len = len >= 12 ? len - 12 : 0;
            std::memcpy(buf.data() + 8, &payload_len, 4);
            std::fill(buf.begin() + std::min<uint32_t>(len, 12), buf.begin() + 12, 0);
            rec.clear();
            logs->clear();
            BtLib_DispatchFrame(hdl, buf.data(), len);
            const auto calls = rec.calls();
            std::string why;
            if (len == 0) {
                // Not even an identifier: no message at all.
                if (!calls.empty()) why = "calls";
            } else if (len >= full) {
                if (!Same(calls, c.calls, hdl)) why = "not the whole message's calls";
            } else {
                why = NotWhatIsLeft(calls, c.calls, NamedBy(longest, len, c.hdl_off, word, hdl),
                                    &prev);
            }
            if (c.state != nullptr) {
                const int state = c.state(hdl);
                if (state != c.state_value && (state != 0 || len >= full))
                    why += " state " + std::to_string(state);
                if (prev_state == c.state_value && state != c.state_value) why += " state lost";
                prev_state = state;
            }
            // Only a frame too short to hold its identifier is unsupported.
            size_t unsupported = 0;
            for (const auto &text : logs->texts())
                if (text.rfind("UnSupport! Id=", 0) == 0) ++unsupported;
            if (unsupported != (len == 0 ? 1u : 0u) ||
                (len == 0 && logs->count("UnSupport! Id=0", KDLT_LEVEL_WARN) != 1))
                why += " UnSupport";
            if (!why.empty() && failures.size() < 10)
                failures.push_back(std::string(c.name) + " len=" + std::to_string(len) + ": " +
                                   why);
            prev = calls;
        }
    }
    for (const auto &f : failures)
        ADD_FAILURE() << f;
}

TEST_F(Dispatch, StaleBytesOfALongFrameNeverReachTheCallbacksOfAShortOne) {
    std::vector<uint32_t> lengths;
    for (uint32_t len = 1; len <= 40; ++len)
        lengths.push_back(len);
    for (uint32_t len = 41; len < kFrameMax; len += 101)
        lengths.push_back(len);
    for (uint32_t len : {4083u, 4084u, 4085u, 4095u, 4096u})
        lengths.push_back(len);
    // The long frame and the short one taken by one loop turn, and by two
    // (the receive buffer outlives a turn).
    for (const bool apart : {false, true})
        for (uint32_t id : {1u, 6u, 9u, 14u, 20u}) {
            const MsgCase &c = MessageOf(id);
            const std::string slot = c.calls.front().slot;
            std::vector<Call> prev;
            for (uint32_t len : lengths) {
                SCOPED_TRACE(std::string(c.name) + " len=" + std::to_string(len) +
                             (apart ? " apart" : " together"));
                // A whole frame of the same message right before, every byte
                // 0xEE but the handle word's. Together: both are sent before the
                // loop turns, so one turn takes them one after the other into
                // its buffer. Apart: the short one is sent once the long one has
                // reached its slot.
                std::vector<uint8_t> stale = FrameOf(c, word, kFrameMax);
                std::fill(stale.begin() + 12, stale.end(), 0xEE);
                std::memcpy(stale.data() + 12 + c.hdl_off, &word, 4);
                rec.clear();
                const auto frame = FrameOf(c, word, len);
                ASSERT_TRUE(svc->sendRaw(peer, stale.data(), stale.size()));
                if (apart) {
                    ASSERT_TRUE(WaitCalls(slot, 1));
                }
                ASSERT_TRUE(svc->sendRaw(peer, frame.data(), frame.size()));
                ASSERT_TRUE(WaitCalls(slot, 2));
                auto calls = rec.calls();
                calls.erase(calls.begin(), calls.begin() + static_cast<long>(c.calls.size()));
                if (len >= FullLength(c)) {
                    EXPECT_TRUE(Same(calls, c.calls, hdl));
                } else {
                    EXPECT_EQ(NotWhatIsLeft(calls, c.calls,
                                            NamedBy(frame, len, c.hdl_off, word, hdl),
                                            prev.empty() ? nullptr : &prev),
                              "");
                }
                prev = calls;
            }
        }
    for (const auto &text : logs->texts())
        if (text.rfind("Recv MsgData,", 0) == 0) {
            ASSERT_EQ(text.find("PathLose=0,"), 13u) << text;
        }
}

TEST_F(Dispatch, StateIsKeptBeforeTheSlotRunsAndAlsoWithoutASlot) {
    int seen_in_slot = -1;
    rec.setHook([&](const Call &c) {
        if (c.slot == "SppStateCb") seen_in_slot = kbt_GetSppState(c.hdl);
    });
    ASSERT_TRUE(Send(21, Bytes().u32(word).i32(0).i32(7)));
    ASSERT_TRUE(WaitCalls("SppStateCb"));
    EXPECT_EQ(seen_in_slot, 7);

    // A second handle without slots still keeps the states.
    SysCallback none = EmptyCallbacks();
    BtLibHdl *bare = CreateHdl(1, &none);
    ASSERT_NE(bare, nullptr);
    uint32_t bare_word = HdlWordOf(*svc, 1);
    uint32_t bare_peer = svc->peerOf(bare_word);
    ASSERT_TRUE(svc->send(bare_peer, 21, Bytes().u32(bare_word).i32(0).i32(3)));
    ASSERT_TRUE(svc->send(bare_peer, 22, Bytes().u32(bare_word).i32(0).i32(9)));
    ASSERT_TRUE(
        svc->send(bare_peer, 1, Bytes().u32(bare_word).str("A", 256).str("B", 256).i32(0).i32(5)));
    EXPECT_TRUE(LoopUntil(bare, [&] {
        return kbt_GetSppState(bare) == 3 && kbt_GetFtpState(bare) == 9 && kbt_GetState(bare) == 5;
    }));
    kbt_DelHdl(&bare);
}

TEST_F(Dispatch, VersionStringsFollowRadioStateAndClose) {
    char b1[300], b2[300];
    ASSERT_TRUE(Send(1, Bytes().u32(word).str("first", 256).str("second", 256).i32(0).i32(1)));
    ASSERT_TRUE(WaitCalls("BtStateCb"));
    ASSERT_EQ(kbt_GetBtVerInfo(hdl, b1, sizeof b1, b2, sizeof b2), BT_OK);
    EXPECT_STREQ(b1, "first");
    EXPECT_STREQ(b2, "second");

    // Another radio state keeps the strings.
    ASSERT_TRUE(Send(1, Bytes().u32(word).str("x", 256).str("y", 256).i32(0).i32(2)));
    ASSERT_TRUE(WaitCalls("BtStateCb", 2));
    EXPECT_EQ(kbt_GetState(hdl), 2);
    ASSERT_EQ(kbt_GetBtVerInfo(hdl, b1, sizeof b1, b2, sizeof b2), BT_OK);
    EXPECT_STREQ(b1, "first");

    // Close: power line down first, then the close result; both strings empty.
    ASSERT_TRUE(Send(5, Bytes().i32(0).u32(word).u32(0x55)));
    ASSERT_TRUE(WaitCalls("CloseBtCb"));
    auto calls = rec.calls();
    ASSERT_GE(calls.size(), 2u);
    EXPECT_EQ(calls[calls.size() - 2].slot, "PortCtrlCb");
    EXPECT_EQ(calls[calls.size() - 2].args, (std::vector<long long>{255, 0, 0x55}));
    EXPECT_EQ(calls.back().slot, "CloseBtCb");
    EXPECT_EQ(hdl->BtVerInfo1[0], '\0');
    EXPECT_EQ(hdl->BtVerInfo2[0], '\0');
    EXPECT_EQ(kbt_GetBtVerInfo(hdl, nullptr, 0, nullptr, 0), BT_ERR_NO_INFO);
}

TEST_F(Dispatch, OpenModeIsProcessWideAndSetWithoutASlot) {
    SysCallback none = EmptyCallbacks();
    BtLibHdl *bare = CreateHdl(1, &none);
    ASSERT_NE(bare, nullptr);
    uint32_t bare_word = HdlWordOf(*svc, 1);
    ASSERT_TRUE(
        svc->send(svc->peerOf(bare_word), 4, Bytes().i32(0).i32(1).zeros(8).u32(bare_word).u32(0)));
    EXPECT_TRUE(LoopUntil(bare, [] { return kbt::OpenModeFlag.load() == 1; }));
    // The other handle's scan mode request now succeeds without a message.
    size_t before = svc->count(15);
    EXPECT_EQ(kbt_SetScanMode(hdl, 2, 0), BT_OK);
    EXPECT_EQ(kbt_GetScanMode(nullptr, 0), BT_OK);
    EXPECT_EQ(svc->count(15), before);
    kbt_DelHdl(&bare);
}

TEST_F(Dispatch, BurstIsDrainedInOneCallInOrder) {
    // Each send returns once its frame is written to the stream towards the
    // handle's queue (a local socket, so the bytes then wait in the queue's
    // receive buffer): all five are there before the loop turns once.
    for (uint32_t i = 0; i < 5; ++i)
        ASSERT_TRUE(Send(13, Bytes().i32(0).u32(word).u32(100 + i)));
    ASSERT_TRUE(rec.calls().empty());
    // One turn: it wakes for the first frame, and the queue's callback takes
    // every frame that is there before it returns.
    ASSERT_EQ(kbt_OnceLoop(hdl, 3000), BT_OK);
    const auto calls = rec.calls();
    ASSERT_EQ(calls.size(), 5u);
    for (uint32_t i = 0; i < 5; ++i) {
        EXPECT_EQ(calls[i].slot, "SetDevNameCb");
        EXPECT_EQ(calls[i].args, (std::vector<long long>{0, 100 + i}));
    }
    EXPECT_EQ(logs->count("Recv MsgData,PathLose=0,Id=13"), 5u);
}

TEST_F(Dispatch, SlowCallbacksEndATurnAfterOneBatch) {
    // Each callback works 20 us, so one batch of 32 outlasts the turn's
    // slice of 100 us however fast the machine is: the turn ends there and
    // the timers and the other descriptors come next. The rest waits in the
    // queue and the next turns take it, in order.
    rec.setHook([](const Call &) {
        const uint64_t t0 = kbt::ClockNs(CLOCK_MONOTONIC);
        while (kbt::ClockNs(CLOCK_MONOTONIC) - t0 < 20000) {
        }
    });
    constexpr uint32_t kBatch = kbt::kFramesPerTurn;
    constexpr uint32_t kFrames = 2 * kBatch + 5;
    for (uint32_t i = 0; i < kFrames; ++i)
        ASSERT_TRUE(Send(13, Bytes().i32(0).u32(word).u32(100 + i)));
    for (uint32_t want : {kBatch, 2 * kBatch, kFrames}) {
        ASSERT_EQ(kbt_OnceLoop(hdl, 3000), BT_OK);
        ASSERT_EQ(rec.calls().size(), want);
    }
    const auto calls = rec.calls();
    for (uint32_t i = 0; i < kFrames; ++i)
        EXPECT_EQ(calls[i].args, (std::vector<long long>{0, 100 + i})) << i;
}

TEST_F(Dispatch, SppDataNeverReachesBeyondTheFrame) {
    struct Case {
        int32_t len;      // the Len word
        uint32_t carried; // data bytes in the frame
        long long passed; // the length SppDataCb gets
        bool warned;
    };
    const Case cases[] = {
        {0, 0, 0, false},         {1, 0, 0, true},
        {4077, 0, 0, true},       {INT32_MAX, 0, 0, true},
        {-1, 0, 0, true},         {INT32_MIN, 0, 0, true},
        {0, 1, 0, false},         {1, 1, 1, false},
        {2, 1, 1, true},          {4077, 1, 1, true},
        {INT32_MAX, 1, 1, true},  {-1, 1, 1, true},
        {INT32_MIN, 1, 1, true},  {0, 3, 0, false},
        {4, 4, 4, false},         {-1, 6, 6, true},
        {100, 10, 10, true},      {0, 100, 0, false},
        {100, 100, 100, false},   {101, 100, 100, true},
        {4077, 100, 100, true},   {INT32_MAX, 100, 100, true},
        {-1, 100, 100, true},     {INT32_MIN, 100, 100, true},
        {0, 4076, 0, false},      {4076, 4076, 4076, false},
        {4077, 4076, 4076, true}, {INT32_MAX, 4076, 4076, true},
        {-1, 4076, 4076, true},   {INT32_MIN, 4076, 4076, true},
    };
    std::vector<unsigned char> buf(KBT_RX_BUF);
    for (bool direct : {true, false}) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(direct ? "dispatcher: " : "queue: ") +
                         std::to_string(c.carried) + " bytes, Len " + std::to_string(c.len));
            std::string data(c.carried, '\0');
            for (size_t i = 0; i < data.size(); ++i)
                data[i] = static_cast<char>(i * 7 + 1);
            const Bytes payload = Bytes().u32(word).i32(c.len).raw(data.data(), data.size());
            rec.clear();
            logs->clear();
            if (direct) {
                // A heap buffer of exactly the receive buffer's size.
                Bytes frame = Bytes().u32(20).u32(2).u32(static_cast<uint32_t>(payload.size()));
                frame.raw(payload.vec().data(), payload.size());
                std::fill(buf.begin(), buf.end(), 0);
                std::copy(frame.vec().begin(), frame.vec().end(), buf.begin());
                BtLib_DispatchFrame(hdl, buf.data(), static_cast<uint32_t>(frame.size()));
            } else {
                ASSERT_TRUE(Send(20, payload));
                ASSERT_TRUE(WaitCalls("SppDataCb"));
            }
            auto call = rec.last("SppDataCb");
            ASSERT_TRUE(call.has_value());
            EXPECT_EQ(call->args, (std::vector<long long>{c.passed}));
            EXPECT_EQ(call->data, data.substr(0, static_cast<size_t>(c.passed)));
            char warn[64];
            std::snprintf(warn, sizeof warn, "SppData Len Invalid,Len=%d-%d", c.len,
                          static_cast<int>(c.carried));
            EXPECT_EQ(logs->count(warn, KDLT_LEVEL_WARN), c.warned ? 1u : 0u);
        }
    }
}

// ---- Strings and blocks without a terminator ----

std::vector<size_t> *g_lengths = nullptr;

// Slots that measure every string they get with strlen, as an application
// that trusts the terminator would.
SysCallback StrlenCallbacks() {
    SysCallback cb = EmptyCallbacks();
    cb.PairInfoCb = [](BtLibHdl *, const void *b1, const void *b2) {
        g_lengths->push_back(std::strlen(static_cast<const char *>(b1)));
        g_lengths->push_back(std::strlen(static_cast<const char *>(b2)));
    };
    cb.PairStatusCb = [](BtLibHdl *, int, const void *b) {
        g_lengths->push_back(std::strlen(static_cast<const char *>(b)));
    };
    cb.GetPairRecordCb = [](int, const void *r, BtLibHdl *, int, uint32_t) {
        g_lengths->push_back(std::strlen(static_cast<const char *>(r)));
    };
    cb.GetDevNameCb = [](BtLibHdl *, const char *name, int, uint32_t) {
        g_lengths->push_back(std::strlen(name));
    };
    return cb;
}

TEST_F(Dispatch, StringsWithoutTerminatorEndAtTheFrameOrTheirField) {
    std::vector<size_t> lengths;
    g_lengths = &lengths;
    const SysCallback cb = StrlenCallbacks();
    BtLibHdl *measuring = CreateHdl(1, &cb);
    ASSERT_NE(measuring, nullptr);
    const uint32_t mword = HdlWordOf(*svc, 1);
    const uint32_t mpeer = svc->peerOf(mword);
    ASSERT_NE(mpeer, 0u);

    struct Case {
        uint32_t id;
        uint32_t len;                // the whole frame
        std::vector<size_t> lengths; // strlen of each pointer, in order
    };
    // Every payload byte is 'z', the handle words included: nothing stops a
    // string before the frame ends, except the field of the version strings.
    const std::vector<Case> cases = {
        {6, 4096, {4096 - 16, 4096 - 12 - 132}},
        {6, 200, {200 - 16, 200 - 12 - 132}},
        {6, 100, {100 - 16, 0}},
        {7, 4096, {4096 - 20}},
        {7, 21, {1}},
        {9, 4096, {4096 - 28}},
        {9, 1000, {1000 - 28}},
        {14, 4096, {4096 - 16}},
        {14, 140, {140 - 16}},
        {14, 60, {60 - 16}},
    };
    for (bool direct : {true, false}) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(direct ? "dispatcher" : "queue") +
                         " Id=" + std::to_string(c.id) + " len=" + std::to_string(c.len));
            std::vector<uint8_t> frame(c.len, 'z');
            const uint32_t hdr[3] = {c.id, 2, c.len - 12};
            std::memcpy(frame.data(), hdr, 12);
            lengths.clear();
            if (direct) {
                // A heap buffer of exactly the receive buffer's size.
                std::vector<unsigned char> buf(KBT_RX_BUF, 0);
                std::copy(frame.begin(), frame.end(), buf.begin());
                BtLib_DispatchFrame(measuring, buf.data(), c.len);
            } else {
                ASSERT_TRUE(svc->sendRaw(mpeer, frame.data(), frame.size()));
                ASSERT_TRUE(LoopUntil(measuring, [&] { return !lengths.empty(); }));
            }
            EXPECT_EQ(lengths, c.lengths);
        }
    }

    // The block of a PairStatusInd that fills the frame to its end arrives
    // whole, terminated.
    const std::string block(4096 - 12 - 8, 'b');
    ASSERT_TRUE(Send(7, Bytes().u32(word).i32(1).raw(block.data(), block.size())));
    ASSERT_TRUE(WaitCalls("PairStatusCb"));
    EXPECT_EQ(rec.last("PairStatusCb")->data, block);

    // Version strings that fill their 256-byte fields are kept as their first
    // 255 characters, and read back whole.
    for (bool full_frame : {false, true}) {
        SCOPED_TRACE(full_frame ? "frame of 4096 bytes" : "frame of the layout");
        Bytes p = Bytes().u32(word).raw(std::string(256, 'a').data(), 256);
        p.raw(std::string(256, 'b').data(), 256).i32(7).i32(1);
        if (full_frame) p.raw(std::string(4084 - 524, 'c').data(), 4084 - 524);
        rec.clear();
        ASSERT_TRUE(Send(1, p));
        ASSERT_TRUE(WaitCalls("BtStateCb"));
        char v1[256], v2[256];
        ASSERT_EQ(kbt_GetBtVerInfo(hdl, v1, sizeof v1, v2, sizeof v2), BT_OK);
        EXPECT_EQ(std::string(v1), std::string(255, 'a'));
        EXPECT_EQ(std::string(v2), std::string(255, 'b'));
        EXPECT_EQ(kbt_GetBtVerInfo(hdl, v1, 255, v2, sizeof v2), BT_ERR_BUF_SHORT);
    }
    kbt_DelHdl(&measuring);
    g_lengths = nullptr;
}

// ---- Unknown identifiers ----

TEST_F(Dispatch, UnknownIdentifiersDrawAWarningAndChangeNothing) {
    // Some state to keep: radio state 1 with version strings, SPP and
    // transfer states.
    ASSERT_TRUE(Send(1, Bytes().u32(word).str("v-one", 256).str("v-two", 256).i32(0).i32(1)));
    ASSERT_TRUE(Send(21, Bytes().u32(word).i32(0).i32(5)));
    ASSERT_TRUE(Send(22, Bytes().u32(word).i32(0).i32(6)));
    ASSERT_TRUE(WaitCalls("FtpStateCb"));
    rec.clear();
    logs->clear();

    const uint32_t ids[] = {0,   2,   3,     11,          27,          28,
                            255, 256, 65536, 0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFFu};
    for (uint32_t id : ids) {
        for (uint32_t payload : {0u, 12u, 524u, 4084u}) {
            // Every payload word holds the handle word, where a known message
            // keeps its handle and states.
            Bytes frame = Bytes().u32(id).u32(2).u32(payload);
            for (uint32_t off = 0; off < payload; off += 4)
                frame.u32(word);
            ASSERT_TRUE(svc->sendRaw(peer, frame.vec().data(), frame.size()));
        }
    }
    // A frame of two bytes holds the low half of an identifier only.
    const uint8_t two[2] = {0, 1};
    ASSERT_TRUE(svc->sendRaw(peer, two, sizeof two));
    // A known message after them is still handled, and nothing else was.
    ASSERT_TRUE(Send(13, Bytes().i32(0).u32(word).u32(0x13)));
    ASSERT_TRUE(WaitCalls("SetDevNameCb"));
    EXPECT_EQ(rec.calls().size(), 1u);
    for (uint32_t id : ids) {
        char warn[48];
        std::snprintf(warn, sizeof warn, "UnSupport! Id=%d", static_cast<int>(id));
        // Id 256 also from the frame of two bytes.
        EXPECT_EQ(logs->count(warn, KDLT_LEVEL_WARN), id == 256 ? 5u : 4u) << warn;
    }
    EXPECT_EQ(logs->count("Recv MsgData,PathLose=0,Id=13"), 1u);
    EXPECT_EQ(kbt_GetState(hdl), 1);
    EXPECT_EQ(kbt_GetSppState(hdl), 5);
    EXPECT_EQ(kbt_GetFtpState(hdl), 6);
    char v1[256], v2[256];
    ASSERT_EQ(kbt_GetBtVerInfo(hdl, v1, sizeof v1, v2, sizeof v2), BT_OK);
    EXPECT_STREQ(v1, "v-one");
    EXPECT_STREQ(v2, "v-two");
    EXPECT_EQ(kbt::OpenModeFlag.load(), 0);
}

TEST_F(Dispatch, HandleWordIsTheMessagesOwnAndUnknownWordsArriveAsNull) {
    SysCallback none = EmptyCallbacks();
    BtLibHdl *other = CreateHdl(1, &none);
    ASSERT_NE(other, nullptr);
    uint32_t other_word = HdlWordOf(*svc, 1);
    // Sent to this handle's queue, naming the other handle.
    ASSERT_TRUE(Send(13, Bytes().i32(0).u32(other_word).u32(1)));
    ASSERT_TRUE(WaitCalls("SetDevNameCb"));
    EXPECT_EQ(rec.last("SetDevNameCb")->hdl, other);

    uint32_t stale = other_word;
    kbt_DelHdl(&other);
    for (uint32_t bad : {0u, 0xDEADBEEFu, word + 2}) {
        rec.clear();
        ASSERT_TRUE(Send(13, Bytes().i32(0).u32(bad).u32(2)));
        ASSERT_TRUE(WaitCalls("SetDevNameCb"));
        EXPECT_EQ(rec.last("SetDevNameCb")->hdl, nullptr) << std::hex << bad;
    }
    // The word of a deleted handle is dropped with a record: a late answer
    // to it reaches no handle. The next message shows it was handled.
    rec.clear();
    ASSERT_TRUE(Send(13, Bytes().i32(0).u32(stale).u32(3)));
    ASSERT_TRUE(Send(13, Bytes().i32(0).u32(word).u32(4)));
    ASSERT_TRUE(WaitCalls("SetDevNameCb"));
    EXPECT_EQ(rec.calls().size(), 1u);
    EXPECT_EQ(rec.last("SetDevNameCb")->args, (std::vector<long long>{0, 4}));
    char deleted[64];
    std::snprintf(deleted, sizeof deleted, "Deleted Hdl=0x%x,Id=13", stale);
    EXPECT_EQ(logs->count(deleted, KDLT_LEVEL_WARN), 1u);
}

TEST_F(Dispatch, SlotMayCallTheLibraryOnTheSameHandle) {
    int sent_from_slot = 0;
    rec.setHook([&](const Call &c) {
        if (c.slot == "SppSendCb" && sent_from_slot < 3) {
            ++sent_from_slot;
            EXPECT_EQ(kbt_SppSend(c.hdl, "next", 4, 0x500 + sent_from_slot), BT_OK);
            EXPECT_EQ(kbt_GetSppState(c.hdl), 0);
        }
    });
    svc->onFrame([&](TestService &s, const Frame &f) {
        if (f.id() == 19) s.answer(f.peer, 19, Bytes().i32(0).i32(4).u32(f.word(0)).u32(f.word(4)));
    });
    ASSERT_EQ(kbt_SppSend(hdl, "first", 5, 0x500), BT_OK);
    ASSERT_TRUE(WaitCalls("SppSendCb", 4));
    EXPECT_EQ(svc->count(19), 4u);
    auto calls = rec.calls();
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(calls[i].args[2], static_cast<long long>(0x500 + i));
    }
}

} // namespace
