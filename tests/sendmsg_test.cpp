// Framing and queueing of requests with kbt_SendMsg and the queue helpers.
#include "BtLibHdl.h"
#include "kbt_test.h"
#include "sys.h"

using namespace kbttest;

namespace {

// Works on a bare queue without a handle, so framing is tested apart from the request functions.
// The service must be listening before kbt_Connect is called.
class SendMsg : public ::testing::Test {
protected:
    void SetUp() override {
        KBT_REQUIRE_SANDBOX();
        svc = std::make_unique<TestService>();
        ASSERT_TRUE(svc->listening());
        ASSERT_EQ(kbt_Connect(&q, KBT_ENDPOINT, &fd), 1);
    }
    void TearDown() override {
        // The queue is still null when SetUp stopped before connecting.
        if (q != nullptr) PipeQ_Del(&q);
    }
    std::unique_ptr<TestService> svc;
    LogCapture logs;
    PipeQ *q = nullptr;
    int fd = -1;
};

TEST_F(SendMsg, FramesCarryHeaderAndPayloadByteForByte) {
    struct Case {
        uint32_t len;
        bool null_payload;
    };
    // 4084 bytes and the 12 of the header make a frame of 4096, the largest sent. A null payload
    // with length 16 must arrive as 16 zero bytes.
    const Case cases[] = {{0, false}, {1, false}, {8, false}, {4084, false}, {16, true}};
    size_t n = 0;
    for (const Case &c : cases) {
        std::vector<uint8_t> payload(c.len);
        for (size_t i = 0; i < payload.size(); ++i)
            payload[i] = static_cast<uint8_t>(i * 7 + 1);
        // Each case has its own Id, from 40 to 44, so the wait cannot pick up the frame of an
        // earlier case.
        ASSERT_EQ(kbt_SendMsg(q, 40 + static_cast<uint32_t>(n), 1,
                              c.null_payload ? nullptr : payload.data(), c.len),
                  1);
        auto f = svc->waitFrame(40 + static_cast<uint32_t>(n));
        ASSERT_TRUE(f) << "len " << c.len;
        EXPECT_EQ(f->size(), 12u + c.len);
        EXPECT_EQ(f->type(), 1u);
        EXPECT_EQ(f->payload_len(), c.len);
        std::vector<uint8_t> got(f->bytes.begin() + 12, f->bytes.end());
        EXPECT_EQ(got, c.null_payload ? std::vector<uint8_t>(c.len, 0) : payload);
        ++n;
    }
    EXPECT_EQ(logs.count("Req Send Done,Id=40,Type=1", KDLT_LEVEL_INFO), 1u);
}

TEST_F(SendMsg, PayloadBeyond4084IsRefusedWithoutRecord) {
    std::vector<uint8_t> payload(4085, 0xAB);
    EXPECT_EQ(kbt_SendMsg(q, 9, 1, payload.data(), 4085), 0);
    EXPECT_TRUE(logs.texts().empty());
    // Adding the header to this length in 32 bits would wrap round to 11, so the limit must hold
    // for the length itself, before the payload is read.
    EXPECT_EQ(kbt_SendMsg(q, 9, 1, payload.data(), 0xFFFFFFFFu), 0);
    EXPECT_TRUE(logs.texts().empty());
}

TEST_F(SendMsg, RefusedQueueGivesErrorRecord) {
    // Waiting for the queue to go down makes the refusal certain.
    svc.reset();
    ASSERT_TRUE(WaitQueueDown(q));
    EXPECT_EQ(kbt_SendMsg(q, 13, 1, "x", 1), 0);
    EXPECT_EQ(logs.count("Msg Send Err,Id=13,Type=1", KDLT_LEVEL_ERROR), 1u);
}

TEST(SendMsgNoService, ConnectAndListenReportRefusal) {
    KBT_REQUIRE_SANDBOX();
    LogCapture logs;
    PipeQ *q = nullptr;
    int fd = -1;
    EXPECT_EQ(kbt_Connect(&q, KBT_ENDPOINT, &fd), 0);
    EXPECT_EQ(logs.count("Connect error", KDLT_LEVEL_ERROR), 1u);

    PipeQ *listener = nullptr;
    // While this listener holds the endpoint, a second one on it must be refused.
    ASSERT_EQ(kbt_Listen(&listener, KBT_ENDPOINT, &fd), 1);
    PipeQ *second = nullptr;
    EXPECT_EQ(kbt_Listen(&second, KBT_ENDPOINT, &fd), 0);
    EXPECT_EQ(logs.count("Listen error", KDLT_LEVEL_ERROR), 1u);
    PipeQ_Del(&listener);
}

} // namespace
