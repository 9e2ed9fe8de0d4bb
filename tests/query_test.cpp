// The cached state and version queries.
#include "BtLibHdl.h"
#include "kbt_test.h"
#include "recorder.h"

using namespace kbttest;

namespace {

// Each test gets a connected handle from ClientTest; Versions feeds it a report through the
// service, and the tests then read the cached copy back with the query calls.
class Query : public ClientTest {
protected:
    // A radio state 1 report with the two version strings.
    void Versions(const std::string &v1, const std::string &v2) {
        // Taken before the send, so the wait below ends on this report's callback and not on an
        // earlier one's.
        size_t n = rec.count("BtStateCb");
        ASSERT_TRUE(Send(1, Bytes().u32(word).str(v1, 256).str(v2, 256).i32(0).i32(1)));
        ASSERT_TRUE(WaitCalls("BtStateCb", n + 1));
    }
};

TEST_F(Query, NullHandleAndFreshHandle) {
    EXPECT_EQ(kbt_GetState(nullptr), 0);
    EXPECT_EQ(kbt_GetSppState(nullptr), 0);
    EXPECT_EQ(kbt_GetFtpState(nullptr), 0);
    EXPECT_EQ(kbt_GetBtVerInfo(nullptr, nullptr, 0, nullptr, 0), BT_ERR_PARAM);
    EXPECT_EQ(kbt_GetState(hdl), 0);
    EXPECT_EQ(kbt_GetSppState(hdl), 0);
    EXPECT_EQ(kbt_GetFtpState(hdl), 0);
    char b1[8] = "keep", b2[8] = "keep";
    // Before the first report there is nothing to hand out, and the failed call must leave both
    // buffers as they were.
    EXPECT_EQ(kbt_GetBtVerInfo(hdl, b1, sizeof b1, b2, sizeof b2), BT_ERR_NO_INFO);
    EXPECT_STREQ(b1, "keep");
    EXPECT_STREQ(b2, "keep");
}

TEST_F(Query, BufferRules) {
    Versions("abcd", "xy");
    logs->clear();
    struct Case {
        uint32_t len1, len2;
        bool buf1, buf2;
        BtRet result;
        const char *out1, *out2; // "keep" when untouched
    };
    // A length must cover the string and its terminator: "abcd" needs 5, "xy" needs 3. The strings
    // are handled in order, so 4/8 fails with nothing written, while 5/2 has already filled the
    // first buffer when the second proves short. A null buffer is skipped whatever its length.
    const Case cases[] = {
        {0, 0, false, false, BT_OK, "keep", "keep"},
        {4, 8, true, true, BT_ERR_BUF_SHORT, "keep", "keep"},
        {0, 8, true, true, BT_ERR_BUF_SHORT, "keep", "keep"},
        {5, 8, true, true, BT_OK, "abcd", "xy"},
        {5, 2, true, true, BT_ERR_BUF_SHORT, "abcd", "keep"},
        {5, 3, true, true, BT_OK, "abcd", "xy"},
        {0, 3, false, true, BT_OK, "keep", "xy"},
    };
    for (const Case &c : cases) {
        char b1[16], b2[16];
        // The filler behind "keep" makes a write past the given length visible: with length 5,
        // b1[5] must still be 'Z'.
        std::memset(b1, 'Z', sizeof b1);
        std::memset(b2, 'Z', sizeof b2);
        std::strcpy(b1, "keep");
        std::strcpy(b2, "keep");
        BtRet r =
            kbt_GetBtVerInfo(hdl, c.buf1 ? b1 : nullptr, c.len1, c.buf2 ? b2 : nullptr, c.len2);
        EXPECT_EQ(r, c.result) << c.len1 << "/" << c.len2;
        EXPECT_STREQ(b1, c.out1);
        EXPECT_STREQ(b2, c.out2);
        // A filled buffer is zero behind the string up to its length, and
        // untouched beyond it.
        if (std::strcmp(c.out1, "abcd") == 0) {
            for (uint32_t i = 4; i < c.len1; ++i) {
                EXPECT_EQ(b1[i], 0);
            }
            EXPECT_EQ(b1[c.len1], 'Z');
        }
    }
    // Neither the successful nor the refused queries may log; the log was cleared after the report
    // for this check.
    EXPECT_TRUE(logs->texts().empty());
}

TEST_F(Query, OpenModeSelectsWhichStringMustBePresent) {
    Versions("", "second");
    char b1[8] = "keep", b2[8] = "keep";
    EXPECT_EQ(kbt_GetBtVerInfo(hdl, b1, sizeof b1, b2, sizeof b2), BT_ERR_NO_INFO);
    // With the flag at 0 the empty first string means no info; at 1 the same cached pair is
    // accepted because the second string is present.
    kbt::OpenModeFlag.store(1);
    EXPECT_EQ(kbt_GetBtVerInfo(hdl, b1, sizeof b1, b2, sizeof b2), BT_OK);
    // Compares all eight bytes, so leftovers of "keep" behind the terminator would show.
    EXPECT_EQ(std::string(b1, sizeof b1), std::string(sizeof b1, '\0'));
    EXPECT_STREQ(b2, "second");
}

TEST_F(Query, ReadersSeeEachVersionSetWhole) {
    std::atomic<bool> stop{false};
    std::atomic<long> mixed{0}, reads{0};
    std::thread reader([&] {
        // Larger than the 200 characters sent plus terminator, so the length check cannot reject a
        // read.
        char b1[300], b2[300];
        while (!stop) {
            if (kbt_GetBtVerInfo(hdl, b1, sizeof b1, b2, sizeof b2) == BT_OK) {
                ++reads;
                // Both strings come from the same report: "A..." with "a...".
                if (std::tolower(static_cast<unsigned char>(b1[0])) != b2[0]) ++mixed;
            }
        }
    });
    for (int i = 0; i < 200; ++i) {
        // Neighbouring reports differ in their letter, so a pair torn between two of them is
        // detected.
        char c = static_cast<char>('a' + i % 26);
        std::string v2(200, c), v1(200, static_cast<char>(std::toupper(c)));
        ASSERT_TRUE(Send(1, Bytes().u32(word).str(v1, 256).str(v2, 256).i32(0).i32(1)));
    }
    EXPECT_TRUE(WaitCalls("BtStateCb", 200, 10000));
    // Let the reader look at the final set a while too before it stops.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // The deadline keeps a reader that never succeeds from hanging the test.
    while (reads.load() < 100 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    stop = true;
    reader.join();
    EXPECT_EQ(mixed.load(), 0);
    // Without a successful read, a mixed count of zero would prove nothing.
    EXPECT_GT(reads.load(), 0);
}

} // namespace
