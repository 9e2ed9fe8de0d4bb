// The pairing, settings and SPP requests: results, frames on the wire, and
// their records.
#include <atomic>
#include <map>
#include <set>

#include "BtLibHdl.h"
#include "kbt_test.h"
#include "recorder.h"

using namespace kbttest;

namespace {

using Requests = ClientTest;

// The longest string a request takes: 127 characters and an ending zero fill a field of 128 bytes.
// k128 is one character too long and serves only as a refused argument.
const std::string k127(127, 'n');
const std::string k128(128, 'n');

// An expected 32-bit value at a byte offset counted from the start of the payload, so the 12 bytes
// of header before it are not included.
struct Field {
    size_t off;
    uint32_t word;
};

struct ReqCase {
    const char *name;
    std::function<BtRet(BtLibHdl *)> call;
    uint32_t id;
    uint32_t payload_len;
    // True when a handle created without exclusive control must get BT_ERR_NOT_EXCLUSIVE for this
    // request.
    bool exclusive;
    std::vector<Field> words; // payload words; kWord marks the handle word
    size_t str_off;           // a string field (width 128) or SIZE_MAX
    std::string str;
    // Left empty, the text of the record is not compared. SppSend needs this because its record
    // holds the address of the data, which has a test of its own below.
    std::string record; // the information record; %W is the handle word
};

// The real word is known only once the fixture has its handle, so the table holds this mark and
// the test swaps it in. No case may use the same value as an ordinary field.
constexpr uint32_t kWord = 0xA5A5A5A5u; // stands for the handle word in the table

// One valid call per request, each taking the handle as its argument, so that the same table
// drives the accepted, null-handle, non-exclusive and failed-send tests. Negative arguments appear
// on the wire in two's complement: index -2 is expected as 0xFFFFFFFE.
std::vector<ReqCase> Cases() {
    // Static, so that the SppSend lambda can use it without a capture and after Cases has
    // returned. The zeros inside show that the length, not a string end, bounds the data: bytes 61
    // 00 62 00 read back as the little-endian word 0x00620061.
    static const char data[] = {'a', 0, 'b', 0};
    return {
        {"PairConfirm",
         [](BtLibHdl *h) { return kbt_PairConfirm(h, "00:11:22", -1, 0x81); },
         8,
         140,
         true,
         {{0, 0xFFFFFFFFu}, {132, kWord}, {136, 0x81}},
         4,
         "00:11:22",
         "PairConfirm,Hdl=0x%W,Addr=00:11:22,Answer=-1,Ctx=0x81"},
        {"ActivePair",
         [](BtLibHdl *h) { return kbt_ActivePair(h, k127.c_str(), 3, 0x82); },
         12,
         140,
         true,
         {{0, 3}, {132, kWord}, {136, 0x82}},
         4,
         k127,
         "PairActive,Hdl=0x%W,DevInfo=" + k127 + ",Flag=3,Ctx=0x82"},
        {"GetPairRecord",
         [](BtLibHdl *h) { return kbt_GetPairRecord(h, 0x83); },
         9,
         8,
         false,
         {{0, kWord}, {4, 0x83}},
         SIZE_MAX,
         "",
         "GetPairRecord,Hdl=0x%W,Ctx=0x83"},
        {"DelPairRecord",
         [](BtLibHdl *h) { return kbt_DelPairRecord(h, -2, 0x84); },
         10,
         12,
         true,
         {{0, 0xFFFFFFFEu}, {4, kWord}, {8, 0x84}},
         SIZE_MAX,
         "",
         "DelPairRecord,Hdl=0x%W,Index=-2,Ctx=0x84"},
        {"SetDevName",
         [](BtLibHdl *h) { return kbt_SetDevName(h, "kiosk", 0x85); },
         13,
         136,
         true,
         {{128, kWord}, {132, 0x85}},
         0,
         "kiosk",
         "SetDevName,Hdl=0x%W,Name=kiosk,Ctx=0x85"},
        {"GetDevName",
         [](BtLibHdl *h) { return kbt_GetDevName(h, 0x86); },
         14,
         8,
         false,
         {{0, kWord}, {4, 0x86}},
         SIZE_MAX,
         "",
         "GetDevName,Hdl=0x%W,Ctx=0x86"},
        {"SetScanMode",
         [](BtLibHdl *h) { return kbt_SetScanMode(h, -5, 0x87); },
         15,
         12,
         true,
         {{0, 0xFFFFFFFBu}, {4, kWord}, {8, 0x87}},
         SIZE_MAX,
         "",
         "SetScanMode,Hdl=0x%W,Mode=-5,Ctx=0x87"},
        {"GetScanMode",
         [](BtLibHdl *h) { return kbt_GetScanMode(h, 0x88); },
         16,
         8,
         false,
         {{0, kWord}, {4, 0x88}},
         SIZE_MAX,
         "",
         "GetScanMode,Hdl=0x%W,Ctx=0x88"},
        {"SppConnect",
         [](BtLibHdl *h) { return kbt_SppConnect(h, "AA:BB", 0x89); },
         26,
         136,
         true,
         {{128, kWord}, {132, 0x89}},
         0,
         "AA:BB",
         "SSP connect,Hdl=0x%W,Addr=AA:BB,Ctx=0x89"},
        {"SppStart",
         [](BtLibHdl *h) { return kbt_SppStart(h, 0x8A); },
         17,
         8,
         true,
         {{0, kWord}, {4, 0x8A}},
         SIZE_MAX,
         "",
         "SppStart,Hdl=0x%W,Ctx=0x8a"},
        {"SppStop",
         [](BtLibHdl *h) { return kbt_SppStop(h, 0x8B); },
         18,
         8,
         true,
         {{0, kWord}, {4, 0x8B}},
         SIZE_MAX,
         "",
         "SppStopReq,Hdl=0x%W,Ctx=0x8b"},
        {"SppSend",
         [](BtLibHdl *h) { return kbt_SppSend(h, data, 4, 0x8C); },
         19,
         16,
         false,
         {{0, kWord}, {4, 0x8C}, {8, 4}, {12, 0x00620061u}},
         SIZE_MAX,
         "",
         ""},
    };
}

// Puts the handle word in place of the first %W, in lower-case hex without leading zeros: word
// 0x1F turns "Hdl=0x%W" into "Hdl=0x1f". A record without the mark comes back unchanged.
std::string Expand(const std::string &record, uint32_t word) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "%x", word);
    std::string out = record;
    size_t at = out.find("%W");
    if (at != std::string::npos) out.replace(at, 2, hex);
    return out;
}

TEST_F(Requests, EveryRequestPutsItsExactFrameOnTheQueue) {
    for (const ReqCase &c : Cases()) {
        SCOPED_TRACE(c.name);
        logs->clear();
        // Frames of this Id already received are counted first, so that the wait below passes over
        // them and returns the one this call sends.
        size_t before = svc->count(c.id);
        ASSERT_EQ(c.call(hdl), BT_OK);
        auto f = svc->waitFrame(c.id, 3000, before);
        ASSERT_TRUE(f);
        // The header takes 12 bytes. For PairConfirm the payload is 4 for the answer, 128 for the
        // address and 4 each for handle word and context, 140 in all, so the frame has 152 bytes.
        EXPECT_EQ(f->size(), 12u + c.payload_len);
        EXPECT_EQ(f->type(), 1u);
        EXPECT_EQ(f->payload_len(), c.payload_len);
        EXPECT_EQ(f->peer, peer);
        // Every byte not named by a field is zero.
        std::vector<bool> named(c.payload_len, false);
        for (const Field &w : c.words) {
            EXPECT_EQ(f->word(w.off), w.word == kWord ? word : w.word) << "offset " << w.off;
            for (size_t i = 0; i < 4; ++i)
                named[w.off + i] = true;
        }
        if (c.str_off != SIZE_MAX) {
            EXPECT_EQ(f->str(c.str_off, 128), c.str);
            for (size_t i = 0; i < c.str.size(); ++i)
                named[c.str_off + i] = true;
        }
        // For SetDevName the name covers bytes 0 to 4 and the two words cover 128 to 135, so bytes
        // 5 to 127 must be zero. Leftover memory behind a short string would show here.
        for (size_t i = 0; i < c.payload_len; ++i)
            if (!named[i]) {
                EXPECT_EQ(f->payload()[i], 0) << "byte " << i;
            }
        // The send record, then the request's own record, under its name.
        auto records = logs->records();
        // An assertion that stops the test, because the lines below index both records.
        ASSERT_EQ(records.size(), 2u);
        EXPECT_EQ(records[0].text, "Req Send Done,Id=" + std::to_string(c.id) + ",Type=1");
        EXPECT_EQ(records[1].level, KDLT_LEVEL_INFO);
        EXPECT_EQ(records[1].file, "BtLib_api");
        EXPECT_EQ(records[1].func, std::string("kbt_") + c.name);
        if (!c.record.empty()) {
            EXPECT_EQ(records[1].text, Expand(c.record, word));
        }
    }
}

TEST_F(Requests, SppSendRecordNamesTheDataAddressNotItsBytes) {
    std::vector<uint8_t> data(3072);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<uint8_t>(i);
    // 3072 bytes is the largest length accepted; the argument test below has 3073 refused.
    ASSERT_EQ(kbt_SppSend(hdl, data.data(), 3072, 7), BT_OK);
    auto f = svc->waitFrame(19);
    ASSERT_TRUE(f);
    // 12 bytes of header, then 12 of handle word, context and length, then the 3072 data bytes,
    // which therefore start at offset 24.
    EXPECT_EQ(f->size(), 3096u);
    EXPECT_EQ(std::vector<uint8_t>(f->bytes.begin() + 24, f->bytes.end()), data);
    char expect[96];
    // The record shows the address cut to 32 bits, hence the narrowing cast, and the length in
    // hex: 3072 is 0xc00.
    std::snprintf(expect, sizeof expect, "SppSend,Hdl=0x%x,Data=0x%x,Len=0xc00,Ctx=0x7", word,
                  static_cast<unsigned>(reinterpret_cast<uintptr_t>(data.data())));
    EXPECT_EQ(logs->count(expect), 1u);

    ASSERT_EQ(kbt_SppSend(hdl, "z", 1, 8), BT_OK);
    // The last argument skips the large frame already seen. Its successor has 24 + 1 = 25 bytes,
    // so the data is not padded to a whole word.
    auto one = svc->waitFrame(19, 3000, 1);
    ASSERT_TRUE(one);
    EXPECT_EQ(one->size(), 25u);
}

TEST_F(Requests, ArgumentTestsComeFirstAndSendNothing) {
    SysCallback cb = rec.table();
    BtLibHdl *shared = CreateHdl(0, &cb);
    ASSERT_NE(shared, nullptr);
    HdlWordOf(*svc, 1);
    const char *bad_strings[] = {nullptr, "", k128.c_str()};
    const uint8_t byte = 1;
    std::vector<std::function<BtRet(BtLibHdl *)>> refused;
    for (const char *s : bad_strings) {
        // The pointer is captured by value: s is gone by the time the calls are made, after the
        // loop.
        refused.push_back([s](BtLibHdl *h) { return kbt_PairConfirm(h, s, 0, 0); });
        refused.push_back([s](BtLibHdl *h) { return kbt_ActivePair(h, s, 0, 0); });
        refused.push_back([s](BtLibHdl *h) { return kbt_SetDevName(h, s, 0); });
        refused.push_back([s](BtLibHdl *h) { return kbt_SppConnect(h, s, 0); });
    }
    refused.push_back([&](BtLibHdl *h) { return kbt_SppSend(h, nullptr, 1, 0); });
    refused.push_back([&](BtLibHdl *h) { return kbt_SppSend(h, &byte, 0, 0); });
    refused.push_back([&](BtLibHdl *h) { return kbt_SppSend(h, &byte, 3073, 0); });
    // Creating the second handle may leave records and frames of its own, so the records are
    // cleared and the frames counted only now.
    logs->clear();
    size_t frames = svc->frames().size();
    for (auto &call : refused) {
        EXPECT_EQ(call(hdl), BT_ERR_PARAM);
        // Argument tests come before the exclusive-control test.
        EXPECT_EQ(call(shared), BT_ERR_PARAM);
    }
    // The other arguments are valid here, which leaves the null handle as the sole reason for the
    // refusal.
    for (const ReqCase &c : Cases()) {
        EXPECT_EQ(c.call(nullptr), BT_ERR_PARAM) << c.name;
    }
    EXPECT_TRUE(logs->texts().empty());
    EXPECT_EQ(svc->frames().size(), frames);
    kbt_DelHdl(&shared);
}

TEST_F(Requests, HandleWithoutExclusiveControlMakesOnlyTheSharedRequests) {
    SysCallback cb = rec.table();
    BtLibHdl *shared = CreateHdl(0, &cb);
    ASSERT_NE(shared, nullptr);
    HdlWordOf(*svc, 1);
    for (const ReqCase &c : Cases()) {
        SCOPED_TRACE(c.name);
        logs->clear();
        size_t before = svc->count(c.id);
        BtRet r = c.call(shared);
        if (c.exclusive) {
            EXPECT_EQ(r, BT_ERR_NOT_EXCLUSIVE);
            EXPECT_TRUE(logs->texts().empty());
        } else {
            EXPECT_EQ(r, BT_OK);
            EXPECT_TRUE(svc->waitFrame(c.id, 3000, before));
        }
    }
    // A request that goes out after all of them: once it is in, a frame of
    // any refused request would have arrived before it.
    const size_t names_before = svc->count(14);
    // GetDevName needs no exclusive control, so this handle may send it. The loop above has
    // already sent one, which is why the wait starts from the count taken just before.
    ASSERT_EQ(kbt_GetDevName(shared, 0x7E57), BT_OK);
    ASSERT_TRUE(svc->waitFrame(14, 3000, names_before));
    for (const ReqCase &c : Cases())
        if (c.exclusive) {
            EXPECT_EQ(svc->count(c.id), 0u) << c.name;
        }
    kbt_DelHdl(&shared);
}

TEST_F(Requests, OpenModeShortCutsOnlyScanModeAndSppStart) {
    // The flag belongs to the library and not to a handle, so it has to be put back to 0 before
    // the test ends.
    kbt::OpenModeFlag.store(1);
    logs->clear();
    // The mode is looked at before the handle: even a null one gives BT_OK, with no record and no
    // frame.
    EXPECT_EQ(kbt_SetScanMode(nullptr, 1, 0), BT_OK);
    EXPECT_EQ(kbt_GetScanMode(nullptr, 0), BT_OK);
    EXPECT_EQ(kbt_SppStart(nullptr, 0), BT_OK);
    EXPECT_EQ(kbt_SetScanMode(hdl, 1, 0), BT_OK);
    EXPECT_EQ(kbt_SppStart(hdl, 0), BT_OK);
    EXPECT_TRUE(logs->texts().empty());
    // The others behave as usual.
    EXPECT_EQ(kbt_SppStop(nullptr, 0), BT_ERR_PARAM);
    EXPECT_EQ(kbt_SppStop(hdl, 1), BT_OK);
    EXPECT_EQ(kbt_SppConnect(hdl, "x", 1), BT_OK);
    // SppConnect is the last request sent, so once its frame is in, any frame of the short-cut
    // requests would have arrived too and the zero counts below mean something.
    ASSERT_TRUE(svc->waitFrame(26));
    EXPECT_EQ(svc->count(15) + svc->count(16) + svc->count(17), 0u);
    kbt::OpenModeFlag.store(0);
    EXPECT_EQ(kbt_SppStart(nullptr, 0), BT_ERR_PARAM);
}

TEST_F(Requests, FailedSendReleasesTheLock) {
    // With the service gone, the test waits until the queue is seen to be down; otherwise the
    // first sends could still succeed.
    svc.reset();
    ASSERT_TRUE(WaitQueueDown(hdl->QueueHdl));
    // The whole table runs on one handle, so a lock kept by one failed request would hold up the
    // next.
    for (const ReqCase &c : Cases()) {
        logs->clear();
        EXPECT_EQ(c.call(hdl), BT_ERR_FAIL) << c.name;
        auto texts = logs->texts();
        ASSERT_EQ(texts.size(), 2u) << c.name;
        EXPECT_EQ(texts[0], "Msg Send Err,Id=" + std::to_string(c.id) + ",Type=1");
        EXPECT_EQ(texts[1], "SendMsg Error");
    }
}

// Several threads make requests on one handle while the loop thread
// dispatches the answers: every answer reaches its slot once, with its Ctx.
TEST_F(Requests, ConcurrentRequestsGetEachAnswerOnceWithItsOwnContext) {
    // Contexts are t * 10000 + i, so they stay distinct while kPerThread is at most 10000: thread
    // 2, request 5 uses 20005, and the largest is 30199.
    constexpr int kThreads = 4, kPerThread = 200;
    // Both requests carry the handle word at offset 0 and the context at 4. The answers echo them,
    // which ties each answer to its request; SppSend also gets its length back from offset 8.
    svc->onFrame([](TestService &s, const Frame &f) {
        if (f.id() == 14)
            s.answer(f.peer, 14, Bytes().i32(0).str("n", 128).u32(f.word(0)).u32(f.word(4)));
        else if (f.id() == 19)
            s.answer(
                f.peer, 19,
                Bytes().i32(0).i32(static_cast<int32_t>(f.word(8))).u32(f.word(0)).u32(f.word(4)));
    });
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) {
                uint32_t ctx = static_cast<uint32_t>(t * 10000 + i);
                // Made again while refused (the service took nothing for the
                // queue's send wait, as on a loaded machine): a refused
                // request is never sent, so each answer still comes once.
                if (!WaitFor(
                        [&] {
                            return ((i % 2) ? kbt_GetDevName(hdl, ctx)
                                            : kbt_SppSend(hdl, "abc", 3, ctx)) == BT_OK;
                        },
                        30000))
                    ++failures;
            }
        });
    const size_t total = kThreads * kPerThread;
    // Answers are dispatched on this thread while the senders still run. Joining first would let
    // unanswered requests pile up, and a full in-flight table refuses new ones.
    bool all = LoopUntil(
        hdl, [&] { return rec.count("GetDevNameCb") + rec.count("SppSendCb") >= total; }, 20000);
    for (auto &th : threads)
        th.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_TRUE(all);
    // The answer to a request made after all of them comes after theirs, so
    // once it is in, a duplicate of any of them would have been delivered.
    ASSERT_EQ(kbt_GetDevName(hdl, 0xFFFFFFFFu), BT_OK);
    ASSERT_TRUE(LoopUntil(hdl, [&] {
        auto last = rec.last("GetDevNameCb");
        return last && last->args.back() == 0xFFFFFFFFll;
    }));
    // A multiset keeps duplicates, so an answer delivered twice raises its count instead of
    // vanishing.
    std::multiset<long long> ctxs;
    for (const Call &c : rec.calls()) {
        EXPECT_EQ(c.hdl, hdl);
        ctxs.insert(c.args.back());
    }
    // 4 * 200 requests and the closing one make 801 callbacks. The order between threads is left
    // open; only the count for each context is checked.
    EXPECT_EQ(ctxs.size(), total + 1);
    EXPECT_EQ(ctxs.count(0xFFFFFFFFll), 1u);
    for (int t = 0; t < kThreads; ++t)
        for (int i = 0; i < kPerThread; ++i) {
            EXPECT_EQ(ctxs.count(t * 10000 + i), 1u);
        }
}

} // namespace
