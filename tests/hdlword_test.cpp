// The handle word is the handle's address on the 32-bit target, and a
// deleted handle's word does not come back with the next creations: its
// block is held back (Lib/HdlHoldBack.h). On a wider host the registry is
// asked for address words too, so that both builds meet the same words.
#include <cstdio>
#include <set>
#include <vector>

#include "BtLibHdl.h"
#include "HdlHoldBack.h"
#include "HdlRegistry.h"
#include "kbt_test.h"
#include "recorder.h"

using namespace kbttest;

namespace {

TEST(HdlWord, ADeletedHandlesWordIsNotTakenByTheNextCreationsAndItsLateAnswerIsDropped) {
    KBT_REQUIRE_SANDBOX();
    kbt::HdlRegistry_UseAddressWords(true);
    TestService svc;
    ASSERT_TRUE(svc.listening());
    LogCapture logs;
    Recorder rec;
    SysCallback cb = rec.table();

    BtLibHdl *old = CreateHdl(1, &cb);
    ASSERT_NE(old, nullptr);
    const uint32_t old_word = old->HdlWord;
    const uint64_t address = reinterpret_cast<uintptr_t>(old);
    EXPECT_EQ(old_word, static_cast<uint32_t>(address ^ (address >> 32)));
    ASSERT_EQ(kbt_SetDevName(old, "x", 0x51), BT_OK);
    ASSERT_TRUE(svc.waitFrame(13).has_value());
    ASSERT_EQ(kbt_DelHdl(&old), BT_OK);

    // Create and delete again and again: none of the next creations gets the
    // deleted handle's word, nor any other one deleted within them.
    std::set<uint32_t> words{old_word};
    for (unsigned i = 0; i + 1 < kbt::kHoldBackCreations; ++i) {
        BtLibHdl *h = CreateHdl(1, &cb);
        ASSERT_NE(h, nullptr);
        EXPECT_TRUE(words.insert(h->HdlWord).second) << std::hex << h->HdlWord;
        ASSERT_EQ(kbt_DelHdl(&h), BT_OK);
    }
    BtLibHdl *hdl = CreateHdl(1, &cb);
    ASSERT_NE(hdl, nullptr);
    EXPECT_TRUE(words.insert(hdl->HdlWord).second) << std::hex << hdl->HdlWord;
    const uint32_t word = hdl->HdlWord;

    // A late answer to the old handle's request, on the new handle's queue
    // (where a service that still holds the old word's record would send
    // it), reaches no handle; the new handle's own answer comes as always.
    const uint32_t peer = svc.peerOf(word);
    ASSERT_NE(peer, 0u);
    ASSERT_TRUE(svc.send(peer, 13, Bytes().i32(0).u32(old_word).u32(0x51)));
    ASSERT_TRUE(svc.send(peer, 13, Bytes().i32(0).u32(word).u32(0x52)));
    ASSERT_TRUE(LoopUntil(hdl, [&] { return rec.count("SetDevNameCb") == 1; }));
    EXPECT_EQ(rec.calls().size(), 1u);
    EXPECT_EQ(rec.last("SetDevNameCb")->hdl, hdl);
    EXPECT_EQ(rec.last("SetDevNameCb")->args, (std::vector<long long>{0, 0x52}));
    char dropped[64];
    std::snprintf(dropped, sizeof dropped, "Deleted Hdl=0x%x,Id=13", old_word);
    EXPECT_EQ(logs.count(dropped, KDLT_LEVEL_WARN), 1u);
    kbt_DelHdl(&hdl);
}

} // namespace
