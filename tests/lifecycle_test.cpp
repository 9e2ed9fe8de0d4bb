// Handle creation and deletion against a real service on the endpoint.
#include <dirent.h>

#include <regex>

#include "BtLibHdl.h"
#include "LibLog.h"
#include "fdpoll.h"
#include "kbt_test.h"
#include "recorder.h"

using namespace kbttest;

namespace {

// The count includes the "." and ".." entries and the descriptor that opendir itself holds, so it
// stands a fixed amount above the true number. Only the difference between two calls means
// anything. If the directory can't be opened, the result is 0.
size_t OpenFds() {
    size_t n = 0;
    DIR *d = opendir("/proc/self/fd");
    while (d != nullptr && readdir(d) != nullptr)
        ++n;
    if (d != nullptr) closedir(d);
    return n;
}

class Lifecycle : public ::testing::Test {
protected:
    void SetUp() override { KBT_REQUIRE_SANDBOX(); }
    // GoogleTest builds a new fixture object for every test, so positions and counts in this
    // capture refer to the running test alone.
    LogCapture logs;
};

TEST_F(Lifecycle, VersionIsConstantAndNeedsNoHandle) { EXPECT_STREQ(kbt_GetVerInfo(), "0.0.17"); }

TEST_F(Lifecycle, CreationRegistersContextWritesVersionRecordAndAnnouncesHandle) {
    TestService svc;
    SysCallback cb = EmptyCallbacks();
    BtLibHdl *hdl = CreateHdl(7, &cb);
    ASSERT_NE(hdl, nullptr);
    EXPECT_GE(kbt::LogCtx.load(), 0);

    auto records = logs.records();
    ASSERT_GE(records.size(), 3u);
    // regex_match needs the whole text to fit. The stamp has the shape of __DATE__, a dash and
    // __TIME__; __DATE__ pads a one-digit day with a second space, as in "Jan  5 2024-10:20:30",
    // which is why " +" stands before the day.
    EXPECT_TRUE(std::regex_match(
        records[0].text,
        std::regex("Bt Client lib Compile at [A-Z][a-z]{2} +[0-9]{1,2} [0-9]{4}-[0-9]{2}:[0-9]{2}:"
                   "[0-9]{2} Version = 0\\.0\\.17")))
        << records[0].text;
    EXPECT_EQ(records[0].level, KDLT_LEVEL_INFO);
    EXPECT_EQ(records[0].file, "BtLib_api");
    EXPECT_EQ(records[0].func, "kbt_CreatHdlWithPoll");

    // Id 2 is the announcement of a new handle. Its 20 bytes are 12 of header and 8 of payload,
    // and word() takes a byte offset into the payload, so word(4) is the second 32-bit field.
    auto frame = svc.waitFrame(2);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->size(), 20u);
    EXPECT_EQ(frame->type(), 1u);
    EXPECT_EQ(frame->payload_len(), 8u);
    EXPECT_EQ(frame->word(0), 0u);
    EXPECT_EQ(frame->word(4), hdl->HdlWord);
    // Only where pointers are 32 bits wide must the handle word be the address itself. A 64-bit
    // address doesn't fit in the field, so nothing is asked of its value there.
    if (sizeof(void *) == 4) {
        EXPECT_EQ(hdl->HdlWord, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(hdl)));
    }

    char expect[128];
    // The record holds the table's address cut to 32 bits, so the expected text needs the same
    // cast to match on 64-bit builds.
    std::snprintf(expect, sizeof expect, "Creat Hdl Done,ExclusiveCtrl=7,Cb=0x%x,Hdl=0x%x",
                  static_cast<unsigned>(reinterpret_cast<uintptr_t>(&cb)), hdl->HdlWord);
    EXPECT_EQ(logs.texts().back(), expect);
    // find gives a record's position, so this asks that the announcement was sent before creation
    // is reported as done.
    EXPECT_LT(logs.find("Req Send Done,Id=2,Type=1"), logs.find(expect));

    EXPECT_EQ(kbt_DelHdl(&hdl), BT_OK);
    EXPECT_EQ(hdl, nullptr);
}

TEST_F(Lifecycle, RefusedTablesGiveNullWithTheirRecord) {
    TestService svc;
    EXPECT_EQ(kbt_CreatHdl(1, nullptr), nullptr);
    EXPECT_EQ(logs.count("pp_Cb Is NULL", KDLT_LEVEL_ERROR), 1u);
    // The version record comes first, also for a refused call.
    EXPECT_EQ(logs.texts().front().rfind("Bt Client lib Compile at ", 0), 0u);

    SysCallback cb = EmptyCallbacks();
    // One byte more than the library's own table is enough to be refused. The record names the
    // given size first and the library's size second.
    cb.Size = sizeof(SysCallback) + 1;
    EXPECT_EQ(kbt_CreatHdl(1, &cb), nullptr);
    char expect[64];
    std::snprintf(expect, sizeof expect, "SysCallback Size=%d-%d", static_cast<int>(cb.Size),
                  static_cast<int>(sizeof(SysCallback)));
    EXPECT_EQ(logs.count(expect, KDLT_LEVEL_ERROR), 1u);
    // Neither refused call may have announced a handle to the service.
    EXPECT_EQ(svc.count(2), 0u);

    // Size 0 is accepted as well as the exact size, so a caller that leaves the field unset still
    // gets a handle.
    for (uintptr_t size : {uintptr_t{0}, uintptr_t{sizeof(SysCallback)}}) {
        cb.Size = size;
        BtLibHdl *hdl = CreateHdl(1, &cb);
        EXPECT_NE(hdl, nullptr) << "Size " << size;
        kbt_DelHdl(&hdl);
    }
}

TEST_F(Lifecycle, NoServiceFailsCreationAndReleasesTheApplicationsPoll) {
    SysCallback cb = EmptyCallbacks();
    // Counted before the poll instance exists, so that equality at the end proves its descriptors
    // were closed too.
    size_t before = OpenFds();
    FdPoll *poll = nullptr;
    ASSERT_NE(FdPoll_Creat(&poll, 5), 0);
    // Shows that the instance does hold descriptors; without this the final comparison could pass
    // with nothing released.
    EXPECT_GT(OpenFds(), before);
    // The failed call has taken the instance over, so the test must not pass poll to FdPoll_Del
    // afterwards.
    EXPECT_EQ(kbt_CreatHdlWithPoll(1, &cb, poll), nullptr);
    // Two separate records that differ only in the case of one letter: "Connect error" must come
    // first, then "Connect Error".
    long connect_error = logs.find("Connect error");
    ASSERT_GE(connect_error, 0);
    EXPECT_GT(logs.find("Connect Error"), connect_error);
    // The poll instance passed to the handle and went with it.
    EXPECT_EQ(OpenFds(), before);
}

TEST_F(Lifecycle, DeletionAnnouncesTheHandleBeforeTheQueueGoes) {
    TestService svc;
    SysCallback cb = EmptyCallbacks();
    BtLibHdl *hdl = CreateHdl(0, &cb);
    ASSERT_NE(hdl, nullptr);
    // The word and its peer are looked up while the handle lives, because deletion sets hdl to
    // null and the frame can then only be matched against saved values.
    uint32_t word = HdlWordOf(svc);
    uint32_t peer = svc.peerOf(word);
    ASSERT_EQ(kbt_DelHdl(&hdl), BT_OK);
    EXPECT_EQ(hdl, nullptr);
    auto del = svc.waitFrame(3);
    ASSERT_TRUE(del);
    // The same peer as at creation shows that the farewell travelled over the handle's own queue,
    // which therefore was still open.
    EXPECT_EQ(del->peer, peer);
    EXPECT_EQ(del->size(), 16u);
    EXPECT_EQ(del->payload_len(), 4u);
    EXPECT_EQ(del->word(0), word);

    // hdl is null by now, so this covers a pointer to a null handle, and the next line a null
    // pointer.
    EXPECT_EQ(kbt_DelHdl(&hdl), BT_ERR_PARAM);
    EXPECT_EQ(kbt_DelHdl(nullptr), BT_ERR_PARAM);
}

TEST_F(Lifecycle, DeletionWithoutServiceStillReleasesEverything) {
    SysCallback cb = EmptyCallbacks();
    size_t before = OpenFds();
    BtLibHdl *hdl;
    {
        // The service lives only in this block; its end takes the service away while the handle
        // remains.
        TestService svc;
        hdl = CreateHdl(1, &cb);
        ASSERT_NE(hdl, nullptr);
    }
    // Deletion must start only once the queue has noticed the loss, or the send of Id 3 might not
    // fail as the checks below expect.
    ASSERT_TRUE(WaitQueueDown(hdl->QueueHdl));
    logs.clear();
    // The failed farewell is only logged: deletion still reports success and closes every
    // descriptor.
    EXPECT_EQ(kbt_DelHdl(&hdl), BT_OK);
    EXPECT_EQ(hdl, nullptr);
    long err = logs.find("Msg Send Err,Id=3,Type=1");
    ASSERT_GE(err, 0);
    EXPECT_GT(logs.find("SendMsg Error"), err);
    EXPECT_EQ(OpenFds(), before);
}

TEST_F(Lifecycle, LoopFunctionsRefuseNullHandle) {
    // kbt_Loop answers 0 for failure and 1 for a stopped loop, unlike its two neighbours, which
    // return a BtRet code.
    EXPECT_EQ(kbt_Loop(nullptr), 0);
    EXPECT_EQ(kbt_OnceLoop(nullptr, 0), BT_ERR_PARAM);
    EXPECT_EQ(kbt_StopLoop(nullptr), BT_ERR_PARAM);
}

// The loop of a handle whose poll instance the library made: kbt_StopLoop
// ends it from another thread, and kbt_DelHdl on another thread ends it
// before anything is released (under ASan a use of freed memory fails).
TEST_F(Lifecycle, LoopOfALibraryPollEndsByStopLoopAndByDeletion) {
    TestService svc;
    SysCallback cb = EmptyCallbacks();
    BtLibHdl *hdl = kbt_CreatHdl(1, &cb);
    ASSERT_NE(hdl, nullptr);
    // Both passes share one handle, so the deletion has to be the second.
    for (const bool by_deletion : {false, true}) {
        SCOPED_TRACE(by_deletion ? "kbt_DelHdl" : "kbt_StopLoop");
        std::atomic<int> result{-1};
        std::atomic<bool> entered{false};
        std::thread loop([&] {
            // Set before kbt_Loop is called, so the stop may arrive before the loop is really
            // running. The kbt_StopLoop pass still demands a result of 1, so such an early stop
            // must not be lost.
            entered = true;
            result = kbt_Loop(hdl);
        });
        while (!entered)
            std::this_thread::yield();
        if (by_deletion) {
            EXPECT_EQ(kbt_DelHdl(&hdl), BT_OK);
            EXPECT_EQ(hdl, nullptr);
        } else {
            EXPECT_EQ(kbt_StopLoop(hdl), BT_OK);
        }
        loop.join();
        // Stopped (1), or never started because the deletion came first (0).
        EXPECT_TRUE(result == 1 || (by_deletion && result == 0)) << result;
    }
    EXPECT_TRUE(svc.waitFrame(3).has_value());
}

// A callback of the handle's own loop cannot delete the handle that loop
// runs on: refused with a record, and the handle stays usable.
TEST_F(Lifecycle, DeletionFromTheHandlesOwnLoopIsRefused) {
    TestService svc;
    // The callback slot is a plain function pointer, so its lambda can't capture anything and
    // hands its results out through statics.
    static BtLibHdl *self = nullptr;
    static BtRet refused = BT_OK;
    SysCallback cb = EmptyCallbacks();
    cb.SetDevNameCb = [](BtLibHdl *h, int, uint32_t) {
        // kbt_DelHdl nulls the pointer it is given when it succeeds. Working on a copy lets the
        // test see that a refusal leaves it unchanged.
        BtLibHdl *copy = h;
        refused = kbt_DelHdl(&copy);
        // Assigned last, since a non-null self is also what ends LoopUntil below.
        self = copy;
    };
    BtLibHdl *hdl = kbt_CreatHdl(1, &cb);
    ASSERT_NE(hdl, nullptr);
    const uint32_t peer = svc.peerOf(hdl->HdlWord);
    ASSERT_TRUE(svc.send(peer, 13, Bytes().i32(0).u32(hdl->HdlWord).u32(1)));
    ASSERT_TRUE(LoopUntil(hdl, [] { return self != nullptr; }));
    EXPECT_EQ(refused, BT_ERR_PARAM);
    EXPECT_EQ(self, hdl);
    EXPECT_EQ(logs.count("DelHdl Refused,Called from the handle's own loop,Hdl=0x" +
                         [&] {
                             char buf[16];
                             std::snprintf(buf, sizeof buf, "%x", hdl->HdlWord);
                             return std::string(buf);
                         }()),
              1u);
    // A request that still goes out shows the refusal left the handle intact; the same deletion
    // then succeeds from outside the loop.
    EXPECT_EQ(kbt_GetDevName(hdl, 2), BT_OK);
    EXPECT_EQ(kbt_DelHdl(&hdl), BT_OK);
}

TEST_F(Lifecycle, LoopRunsUntilStoppedFromAnotherThread) {
    TestService svc;
    SysCallback cb = EmptyCallbacks();
    BtLibHdl *hdl = CreateHdl(1, &cb);
    ASSERT_NE(hdl, nullptr);
    EXPECT_EQ(kbt_OnceLoop(hdl, 0), BT_OK);
    // The stop may come before or after kbt_Loop is entered, and the result must be 1 in both
    // cases.
    std::thread stopper([&] { FdPoll_Stop(hdl->PollHdl); });
    EXPECT_EQ(kbt_Loop(hdl), 1);
    stopper.join();
    kbt_DelHdl(&hdl);
}

// Changing the application's table after creation has no effect: the handle
// calls the slots it copied.
TEST_F(Lifecycle, HandleKeepsItsOwnCopyOfTheTable) {
    TestService svc;
    static int copied_calls, later_calls;
    // Statics keep their values when the tests are repeated in one process, so they are reset
    // here.
    copied_calls = later_calls = 0;
    SysCallback cb = EmptyCallbacks();
    // Non-zero reserved fields must not make creation fail.
    cb.Reserved0 = 0xdeadbeef;
    cb.Reserved1 = 0x12345678;
    cb.SppStateCb = [](BtLibHdl *, int, int) { ++copied_calls; };
    BtLibHdl *hdl = CreateHdl(1, &cb);
    ASSERT_NE(hdl, nullptr);
    cb.SppStateCb = [](BtLibHdl *, int, int) { ++later_calls; };
    uint32_t word = HdlWordOf(svc);
    ASSERT_TRUE(svc.send(svc.peerOf(word), 21, Bytes().u32(word).u32(1).u32(2)));
    EXPECT_TRUE(LoopUntil(hdl, [] { return copied_calls == 1; }));
    EXPECT_EQ(later_calls, 0);
    kbt_DelHdl(&hdl);
}

TEST_F(Lifecycle, TwoHandlesOnOneEndpointGetOnlyTheirOwnMessages) {
    TestService svc;
    Recorder rec;
    SysCallback cb = rec.table();
    BtLibHdl *a = CreateHdl(1, &cb);
    BtLibHdl *b = CreateHdl(1, &cb);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    uint32_t wa = HdlWordOf(svc, 0), wb = HdlWordOf(svc, 1);
    ASSERT_NE(wa, wb);
    uint32_t pa = svc.peerOf(wa), pb = svc.peerOf(wb);
    ASSERT_NE(pa, pb);

    // Both frames are sent before either loop runs, and both handles share one recorder. A count
    // of exactly 1 after a's turns therefore shows that b's message was not delivered there.
    ASSERT_TRUE(svc.send(pa, 13, Bytes().i32(0).u32(wa).u32(0xA)));
    ASSERT_TRUE(svc.send(pb, 13, Bytes().i32(0).u32(wb).u32(0xB)));
    ASSERT_TRUE(LoopUntil(a, [&] { return rec.count("SetDevNameCb") == 1; }));
    EXPECT_EQ(rec.last("SetDevNameCb")->hdl, a);
    EXPECT_EQ(rec.last("SetDevNameCb")->args[1], 0xA);
    ASSERT_TRUE(LoopUntil(b, [&] { return rec.count("SetDevNameCb") == 2; }));
    EXPECT_EQ(rec.last("SetDevNameCb")->hdl, b);
    EXPECT_EQ(rec.last("SetDevNameCb")->args[1], 0xB);
    // Nothing more was waiting for a: the next frame sent to it is the next
    // it delivers.
    ASSERT_TRUE(svc.send(pa, 13, Bytes().i32(0).u32(wa).u32(0xC)));
    ASSERT_TRUE(LoopUntil(a, [&] { return rec.count("SetDevNameCb") == 3; }));
    EXPECT_EQ(rec.last("SetDevNameCb")->args[1], 0xC);
    EXPECT_EQ(rec.count("SetDevNameCb"), 3u);

    // Requests of each handle come from its own queue.
    ASSERT_EQ(kbt_GetDevName(a, 1), BT_OK);
    ASSERT_EQ(kbt_GetDevName(b, 2), BT_OK);
    // The two queues are two streams: which request arrives first is open.
    ASSERT_TRUE(svc.waitFrame(14, 3000, 1));
    for (const Frame &f : svc.frames()) {
        if (f.id() != 14) continue;
        // The context tells the requests apart: 1 was passed with a, so that frame must carry pa
        // and wa, and 2 belongs to pb and wb.
        const uint32_t ctx = f.word(4);
        ASSERT_TRUE(ctx == 1 || ctx == 2) << ctx;
        EXPECT_EQ(f.peer, ctx == 1 ? pa : pb) << "Ctx " << ctx;
        EXPECT_EQ(f.word(0), ctx == 1 ? wa : wb) << "Ctx " << ctx;
    }
    kbt_DelHdl(&a);
    kbt_DelHdl(&b);
}

TEST_F(Lifecycle, SendWithoutServiceFailsHonestlyAndLeavesTheHandleUsable) {
    SysCallback cb = EmptyCallbacks();
    BtLibHdl *hdl;
    {
        TestService svc;
        hdl = CreateHdl(1, &cb);
        ASSERT_NE(hdl, nullptr);
    }
    ASSERT_TRUE(WaitQueueDown(hdl->QueueHdl));
    // Drops the records of creation and of the loss, because the check below compares the complete
    // list.
    logs.clear();
    EXPECT_EQ(kbt_GetDevName(hdl, 5), BT_ERR_FAIL);
    EXPECT_EQ(logs.texts(),
              (std::vector<std::string>{"Msg Send Err,Id=14,Type=1", "SendMsg Error"}));
    // The lock was released: a second call returns too.
    EXPECT_EQ(kbt_GetScanMode(hdl, 5), BT_ERR_FAIL);
    kbt_DelHdl(&hdl);
}

} // namespace
