// What every message from the service does: the slot it reaches, with which
// arguments, and the state it leaves in the handle.
#include "BtLibHdl.h"
#include "kbt_test.h"
#include "recorder.h"

using namespace kbttest;

namespace {

using Dispatch = ClientTest;

std::string Repeat(char c, size_t n) { return std::string(n, c); }

struct MsgCase {
    const char *name;
    uint32_t id;
    std::function<Bytes(uint32_t word)> payload;
    const char *slot;
    std::vector<long long> args;
    std::string data;
    std::string data2;
};

TEST_F(Dispatch, EveryMessageReachesItsSlotWithItsArguments) {
    const std::vector<MsgCase> cases = {
        {"BtStateInd", 1,
         [](uint32_t w) { return Bytes().u32(w).str("v1", 256).str("v2", 256).i32(-3).i32(1); },
         "BtStateCb", {-3, 1, 0}, "", ""},
        {"OpenBtRsp", 4, [](uint32_t w) { return Bytes().i32(6).i32(0).zeros(8).u32(w).u32(0x44); },
         "OpenBtCb", {6, 0x44}, "", ""},
        {"PairInfoInd", 6,
         [](uint32_t w) { return Bytes().u32(w).str("first", 128).str("second block", 40); },
         "PairInfoCb", {}, "first", "second block"},
        {"PairStatusInd", 7, [](uint32_t w) { return Bytes().u32(w).i32(-9).str("blk", 10); },
         "PairStatusCb", {-9}, "blk", ""},
        {"PairConfirmRsp", 8, [](uint32_t w) { return Bytes().i32(0).u32(w).u32(0x88); },
         "PairConfirmCb", {0, 0x88}, "", ""},
        {"GetPairRecordRsp", 9,
         [](uint32_t w) { return Bytes().i32(1).u32(w).u32(0x99).i32(2).str("rec1;rec2", 20); },
         "GetPairRecordCb", {2, 1, 0x99}, "rec1;rec2", ""},
        {"DelPairRecordRsp", 10, [](uint32_t w) { return Bytes().i32(8).u32(w).u32(10); },
         "DelPairRecordCb", {8, 10}, "", ""},
        {"PairActiveRsp", 12, [](uint32_t w) { return Bytes().i32(0).u32(w).u32(12); },
         "PairActiveCb", {0, 12}, "", ""},
        {"SetDevNameRsp", 13, [](uint32_t w) { return Bytes().i32(0).u32(w).u32(13); },
         "SetDevNameCb", {0, 13}, "", ""},
        {"GetDevNameRsp", 14,
         [](uint32_t w) { return Bytes().i32(0).str("terminal", 128).u32(w).u32(14); },
         "GetDevNameCb", {0, 14}, "terminal", ""},
        {"SetScanModeRsp", 15, [](uint32_t w) { return Bytes().i32(6).u32(w).u32(15); },
         "SetScanModeCb", {6, 15}, "", ""},
        {"GetScanModeRsp", 16, [](uint32_t w) { return Bytes().i32(0).i32(3).u32(w).u32(16); },
         "GetScanModeCb", {0, 3, 16}, "", ""},
        {"SppStartRsp", 17, [](uint32_t w) { return Bytes().i32(0).u32(w).u32(17); },
         "SppStartCb", {0, 17}, "", ""},
        {"SppStopRsp", 18, [](uint32_t w) { return Bytes().i32(0).u32(w).u32(18); },
         "SppStopCb", {0, 18}, "", ""},
        {"SppSendRsp", 19, [](uint32_t w) { return Bytes().i32(0).i32(3072).u32(w).u32(19); },
         "SppSendCb", {0, 3072, 19}, "", ""},
        {"SppDataInd", 20,
         [](uint32_t w) { return Bytes().u32(w).i32(5).raw("a\0b\0c", 5); },
         "SppDataCb", {5}, std::string("a\0b\0c", 5), ""},
        {"SppStateInd", 21, [](uint32_t w) { return Bytes().u32(w).i32(1).i32(4); },
         "SppStateCb", {1, 4}, "", ""},
        {"FtpStateInd", 22, [](uint32_t w) { return Bytes().u32(w).i32(50).i32(2); },
         "FtpStateCb", {50, 2}, "", ""},
        {"FtpOpenRsp", 23, [](uint32_t w) { return Bytes().i32(0).u32(w).u32(23); },
         "FtpOpenCb", {0, 23}, "", ""},
        {"FtpCloseRsp", 24, [](uint32_t w) { return Bytes().i32(0).u32(w).u32(24); },
         "FtpCloseCb", {0, 24}, "", ""},
        {"FtpPushRsp", 25, [](uint32_t w) { return Bytes().i32(6).u32(w).u32(25); },
         "FtpPushCb", {6, 25}, "", ""},
    };
    for (const MsgCase &c : cases) {
        SCOPED_TRACE(c.name);
        rec.clear();
        logs->clear();
        ASSERT_TRUE(Send(c.id, c.payload(word)));
        ASSERT_TRUE(WaitCalls(c.slot));
        auto call = rec.last(c.slot);
        EXPECT_EQ(call->hdl, hdl);
        EXPECT_EQ(call->args, c.args);
        EXPECT_EQ(call->data, c.data);
        EXPECT_EQ(call->data2, c.data2);
        EXPECT_EQ(rec.calls().size(), 1u);
        char recv[64];
        std::snprintf(recv, sizeof recv, "Recv MsgData,PathLose=0,Id=%u", c.id);
        EXPECT_EQ(logs->count(recv, KDLT_LEVEL_INFO), 1u);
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
    BtLibHdl *bare = kbt_CreatHdl(1, &none);
    ASSERT_NE(bare, nullptr);
    uint32_t bare_word = HdlWordOf(*svc, 1);
    uint32_t bare_peer = svc->peerOf(bare_word);
    ASSERT_TRUE(svc->send(bare_peer, 21, Bytes().u32(bare_word).i32(0).i32(3)));
    ASSERT_TRUE(svc->send(bare_peer, 22, Bytes().u32(bare_word).i32(0).i32(9)));
    ASSERT_TRUE(svc->send(bare_peer, 1,
                          Bytes().u32(bare_word).str("A", 256).str("B", 256).i32(0).i32(5)));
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

    // A string without terminator in its field is cut after 255 characters.
    Bytes long_one;
    long_one.u32(word).raw(Repeat('L', 256).data(), 256).str("", 256).i32(0).i32(1);
    ASSERT_TRUE(Send(1, long_one));
    ASSERT_TRUE(WaitCalls("BtStateCb", 3));
    ASSERT_EQ(kbt_GetBtVerInfo(hdl, b1, sizeof b1, nullptr, 0), BT_OK);
    EXPECT_EQ(std::string(b1), Repeat('L', 255));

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
    BtLibHdl *bare = kbt_CreatHdl(1, &none);
    ASSERT_NE(bare, nullptr);
    uint32_t bare_word = HdlWordOf(*svc, 1);
    ASSERT_TRUE(svc->send(svc->peerOf(bare_word), 4,
                          Bytes().i32(0).i32(1).zeros(8).u32(bare_word).u32(0)));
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

TEST_F(Dispatch, UnsupportedIdentifiersDrawAWarningAndChangeNothing) {
    for (uint32_t id : {0u, 2u, 3u, 11u, 27u, 0xFFFFFFFFu}) {
        logs->clear();
        ASSERT_TRUE(Send(id, Bytes().u32(word).i32(1).i32(1)));
        char warn[48];
        std::snprintf(warn, sizeof warn, "UnSupport! Id=%d", static_cast<int>(id));
        ASSERT_TRUE(LoopUntil(hdl, [&] { return logs->count(warn, KDLT_LEVEL_WARN) == 1; }))
            << id;
    }
    logs->clear();
    ASSERT_TRUE(Send(26, Bytes().i32(0).u32(word).u32(0)));
    ASSERT_TRUE(LoopUntil(hdl, [&] { return logs->count("Recv MsgData,PathLose=0,Id=26") == 1; }));
    kbt_OnceLoop(hdl, 20);
    EXPECT_EQ(logs->texts().size(), 1u);
    EXPECT_TRUE(rec.calls().empty());
    EXPECT_EQ(kbt_GetSppState(hdl), 0);
}

TEST_F(Dispatch, HandleWordIsTheMessagesOwnAndUnknownWordsArriveAsNull) {
    SysCallback none = EmptyCallbacks();
    BtLibHdl *other = kbt_CreatHdl(1, &none);
    ASSERT_NE(other, nullptr);
    uint32_t other_word = HdlWordOf(*svc, 1);
    // Sent to this handle's queue, naming the other handle.
    ASSERT_TRUE(Send(13, Bytes().i32(0).u32(other_word).u32(1)));
    ASSERT_TRUE(WaitCalls("SetDevNameCb"));
    EXPECT_EQ(rec.last("SetDevNameCb")->hdl, other);

    uint32_t stale = other_word;
    kbt_DelHdl(&other);
    for (uint32_t bad : {stale, 0u, 0xDEADBEEFu, word + 1}) {
        rec.clear();
        ASSERT_TRUE(Send(13, Bytes().i32(0).u32(bad).u32(2)));
        ASSERT_TRUE(WaitCalls("SetDevNameCb"));
        EXPECT_EQ(rec.last("SetDevNameCb")->hdl, nullptr) << std::hex << bad;
    }
}

TEST_F(Dispatch, ShortFramesNeverShowBytesOfAnEarlierMessage) {
    // A full GetDevNameRsp, then one cut after its Result word.
    ASSERT_TRUE(Send(14, Bytes().i32(0).str("previous-name", 128).u32(word).u32(7)));
    ASSERT_TRUE(WaitCalls("GetDevNameCb"));
    ASSERT_TRUE(Send(14, Bytes().i32(0)));
    ASSERT_TRUE(WaitCalls("GetDevNameCb", 2));
    auto call = rec.last("GetDevNameCb");
    EXPECT_EQ(call->data, "");
    EXPECT_EQ(call->args, (std::vector<long long>{0, 0}));
    EXPECT_EQ(call->hdl, nullptr);

    // Frames shorter than a header: the missing bytes read as zeros.
    for (size_t len : {size_t{1}, size_t{3}, size_t{11}}) {
        rec.clear();
        const uint8_t raw[12] = {13, 0, 0, 0, 6, 0, 0, 0, 4, 0, 0, 0};
        ASSERT_TRUE(svc->sendRaw(peer, raw, len));
        ASSERT_TRUE(WaitCalls("SetDevNameCb")) << len;
        EXPECT_EQ(rec.last("SetDevNameCb")->args, (std::vector<long long>{0, 0}));
    }
    logs->clear();
    const uint8_t two[2] = {0, 1};
    ASSERT_TRUE(svc->sendRaw(peer, two, sizeof two));
    EXPECT_TRUE(LoopUntil(hdl, [&] { return logs->count("UnSupport! Id=256") == 1; }));
}

TEST_F(Dispatch, SppDataNeverReachesBeyondTheFrame) {
    struct Case {
        int32_t len;
        size_t carried;
        long long passed;
        bool warned;
    };
    const Case cases[] = {{4, 4, 4, false}, {0, 3, 0, false}, {100, 10, 10, true},
                          {-1, 6, 6, true}, {4076, 4076, 4076, false}, {4077, 4076, 4076, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.len);
        rec.clear();
        logs->clear();
        std::string data(c.carried, 'd');
        ASSERT_TRUE(Send(20, Bytes().u32(word).i32(c.len).raw(data.data(), data.size())));
        ASSERT_TRUE(WaitCalls("SppDataCb"));
        auto call = rec.last("SppDataCb");
        EXPECT_EQ(call->args[0], c.passed);
        EXPECT_EQ(call->data, std::string(static_cast<size_t>(c.passed), 'd'));
        char warn[64];
        std::snprintf(warn, sizeof warn, "SppData Len Invalid,Len=%d-%d", c.len,
                      static_cast<int>(c.carried));
        EXPECT_EQ(logs->count(warn, KDLT_LEVEL_WARN), c.warned ? 1u : 0u);
    }
}

TEST_F(Dispatch, FullFrameOpenEndedBlockIsStillTerminated) {
    // A PairStatusInd whose block fills the frame to 4096 bytes without a zero.
    std::string block(4096 - 12 - 8, 'b');
    ASSERT_TRUE(Send(7, Bytes().u32(word).i32(1).raw(block.data(), block.size())));
    ASSERT_TRUE(WaitCalls("PairStatusCb"));
    EXPECT_EQ(rec.last("PairStatusCb")->data, block);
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
        if (f.id() == 19) s.send(f.peer, 19, Bytes().i32(0).i32(4).u32(f.word(0)).u32(f.word(4)));
    });
    ASSERT_EQ(kbt_SppSend(hdl, "first", 5, 0x500), BT_OK);
    ASSERT_TRUE(WaitCalls("SppSendCb", 4));
    EXPECT_EQ(svc->count(19), 4u);
    auto calls = rec.calls();
    for (size_t i = 0; i < 4; ++i) { EXPECT_EQ(calls[i].args[2], static_cast<long long>(0x500 + i)); }
}

} // namespace
