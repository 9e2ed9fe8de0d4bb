// The table of requests in flight: answers match by identifier and Ctx,
// oldest first, whatever else the table holds, and what is left is exactly
// the requests without an answer, in the order they went out.
#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <random>
#include <utility>
#include <vector>

#include "InFlight.h"

namespace {

using kbt::InFlightAdd;
using kbt::InFlightEntry;
using kbt::InFlightTable;
using kbt::kInFlightMax;
using kbt::msg::Id;

using Left = std::vector<std::pair<int, uint32_t>>; // (id, ctx) in order

std::unique_ptr<InFlightTable> NewTable() {
    // Zero, as a new handle's table is.
    return std::unique_ptr<InFlightTable>(new InFlightTable());
}

Left TakeAll(InFlightTable &table) {
    std::vector<InFlightEntry> out(kInFlightMax);
    const uint32_t n = kbt::InFlight_TakeAll(table, out.data());
    Left left;
    for (uint32_t i = 0; i < n; ++i)
        left.emplace_back(out[i].id, out[i].ctx);
    return left;
}

TEST(InFlight, AnswersTakeTheOldestEntryOfTheirIdAndCtxOnly) {
    auto t = NewTable();
    for (auto [id, ctx] : {std::pair{Id::SetDevName, 1u},
                           {Id::SetDevName, 2u},
                           {Id::GetDevName, 1u},
                           {Id::SetDevName, 1u}})
        ASSERT_EQ(kbt::InFlight_Add(*t, id, ctx), InFlightAdd::Added);
    kbt::InFlight_Answered(*t, 13, 1); // the older of the two (13, 1)
    kbt::InFlight_Answered(*t, 13, 7); // no such request
    kbt::InFlight_Answered(*t, 15, 2); // same Ctx, other identifier
    EXPECT_EQ(TakeAll(*t), (Left{{13, 2}, {14, 1}, {13, 1}}));
    // Nothing is left to match after the table was taken.
    kbt::InFlight_Answered(*t, 13, 2);
    EXPECT_EQ(TakeAll(*t), Left{});
}

TEST(InFlight, AFullTableOfUnansweredRequestsStillMatchesAndTakesNewOnesOnceThereIsRoom) {
    auto t = NewTable();
    for (uint32_t i = 0; i < kInFlightMax; ++i)
        ASSERT_EQ(kbt::InFlight_Add(*t, Id::SetDevName, i), InFlightAdd::Added);
    EXPECT_EQ(kbt::InFlight_Add(*t, Id::GetDevName, 9), InFlightAdd::FirstFull);
    EXPECT_EQ(kbt::InFlight_Add(*t, Id::GetDevName, 9), InFlightAdd::Full);
    // Answers to requests the table does not hold leave it as it is.
    for (uint32_t i = 0; i < 150; ++i)
        kbt::InFlight_Answered(*t, 14, i);
    kbt::InFlight_Answered(*t, 13, 500);
    EXPECT_EQ(kbt::InFlight_Add(*t, Id::GetDevName, 9), InFlightAdd::Added);
    kbt::InFlight_Answered(*t, 14, 9);
    kbt::InFlight_Add(*t, Id::SppSend, 500);
    const Left left = TakeAll(*t);
    ASSERT_EQ(left.size(), kInFlightMax);
    EXPECT_EQ(left[499], (std::pair<int, uint32_t>{13, 499}));
    EXPECT_EQ(left[500], (std::pair<int, uint32_t>{13, 501}));
    EXPECT_EQ(left.back(), (std::pair<int, uint32_t>{19, 500}));
}

TEST(InFlight, AFailedSendTakesItsEntryOutAgain) {
    auto t = NewTable();
    ASSERT_EQ(kbt::InFlight_Add(*t, Id::SetScanMode, 3), InFlightAdd::Added);
    ASSERT_EQ(kbt::InFlight_Add(*t, Id::SetScanMode, 3), InFlightAdd::Added);
    kbt::InFlight_DropNewest(*t);
    kbt::InFlight_Answered(*t, 15, 3);
    EXPECT_EQ(TakeAll(*t), Left{});
}

// A loss takes only the entries whose send is done; one still sending stays
// until its sender says how the send went, and one past its deadline goes
// to the deadline's failure only once its send is done.
TEST(InFlight, EntriesStillSendingStayThroughALossAndADeadline) {
    auto t = NewTable();
    ASSERT_EQ(kbt::InFlight_Add(*t, Id::SetDevName, 1), InFlightAdd::Added);
    ASSERT_EQ(kbt::InFlight_Add(*t, Id::GetDevName, 2, kbt::kSending, 100), InFlightAdd::Added);
    ASSERT_EQ(kbt::InFlight_Add(*t, Id::GetDevName, 3, kbt::kSending), InFlightAdd::Added);
    bool more = false;
    std::vector<InFlightEntry> out(kInFlightMax);
    EXPECT_EQ(kbt::InFlight_TakeExpired(*t, 500, out.data(), &more), 0u);
    EXPECT_TRUE(more);
    EXPECT_EQ(TakeAll(*t), (Left{{13, 1}}));
    EXPECT_EQ(kbt::Live(*t), 2u);
    EXPECT_TRUE(kbt::InFlight_SendDone(*t, 14, 2, true));
    EXPECT_TRUE(kbt::InFlight_SendDone(*t, 14, 3, false));
    EXPECT_FALSE(kbt::InFlight_SendDone(*t, 14, 3, false));
    // Not yet due, then due (on the wrapping tick).
    EXPECT_EQ(kbt::InFlight_TakeExpired(*t, 99, out.data(), &more), 0u);
    EXPECT_TRUE(more);
    ASSERT_EQ(kbt::InFlight_TakeExpired(*t, 100, out.data(), &more), 1u);
    EXPECT_FALSE(more);
    EXPECT_EQ(out[0].ctx, 2u);
    EXPECT_FALSE(kbt::InFlight_Answered(*t, 14, 2));
    EXPECT_EQ(TakeAll(*t), Left{});
}

// Random traffic against a plain model (a list in sending order, answers
// take the oldest equal entry): adds, answers to held and to unknown
// requests, failed sends and losses of the link, through full tables and
// their compaction, with Ctx values both few (long runs of equal requests)
// and many (requests that share a bucket without being equal).
// A sender finds its entry again by the ticket that InFlight_Add gave it,
// also when the entries moved meanwhile (a loss took the ones before it,
// or a full ring closed its gaps) and when its answer came first.
TEST(InFlight, TheTicketFindsTheSendersEntryAfterTheTableChanged) {
    using kbt::InFlightTicket;
    using kbt::kSending;
    struct Case {
        const char *what;
        void (*change)(InFlightTable &);
        bool found; // InFlight_SendDone's result
        Left after; // what a loss takes afterwards
        uint32_t live;
    } cases[] = {
        {"nothing changed", [](InFlightTable &) {}, true, {{13, 1}, {14, 3}}, 0},
        {"a loss took the entry before it",
         [](InFlightTable &t) {
             EXPECT_EQ(TakeAll(t), (Left{{13, 1}}));
         },
         true,
         {{14, 3}},
         0},
        {"gaps closed in a full ring",
         [](InFlightTable &t) {
             EXPECT_TRUE(kbt::InFlight_Answered(t, 13, 1));
             for (uint32_t i = 0;
                  kbt::InFlight_Add(t, Id::SetScanMode, 100 + i) == InFlightAdd::Added; ++i) {
             }
             for (uint32_t i = 0; i < kInFlightMax - 1; ++i)
                 EXPECT_TRUE(kbt::InFlight_Answered(t, 15, 100 + i));
             EXPECT_EQ(kbt::InFlight_Add(t, Id::SetScanMode, 7), InFlightAdd::Added);
         },
         true,
         {{14, 3}, {15, 7}},
         0},
        {"its answer came first",
         [](InFlightTable &t) { EXPECT_TRUE(kbt::InFlight_Answered(t, 14, 3)); },
         false,
         {{13, 1}},
         0},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.what);
        auto t = NewTable();
        ASSERT_EQ(kbt::InFlight_Add(*t, Id::SetDevName, 1), InFlightAdd::Added);
        InFlightTicket ticket{};
        ASSERT_EQ(kbt::InFlight_Add(*t, Id::GetDevName, 3, kSending, 0, &ticket),
                  InFlightAdd::Added);
        k.change(*t);
        EXPECT_EQ(kbt::InFlight_SendDone(*t, ticket, 14, 3, true), k.found);
        EXPECT_EQ(TakeAll(*t), k.after);
        EXPECT_EQ(kbt::Live(*t), k.live);
    }
}

TEST(InFlight, RandomTrafficMatchesAPlainModel) {
    const Id ids[] = {Id::SetDevName, Id::GetDevName, Id::SppSend, Id::FtpPush};
    for (uint32_t seed : {1u, 2u, 3u, 4u}) {
        SCOPED_TRACE(seed);
        std::mt19937 rng(seed);
        auto t = NewTable();
        std::deque<std::pair<int, uint32_t>> model;
        bool full = false;
        int fills = 0; // times the table became full
        auto pick = [&](uint32_t n) { return static_cast<uint32_t>(rng() % n); };
        auto ctx = [&] { return pick(2) == 0 ? pick(4) : pick(1u << 20); };
        for (int op = 0; op < 60000; ++op) {
            // Phases that fill the table and phases that drain it.
            const bool filling = (op / 3000) % 2 == 0;
            const uint32_t r = pick(100);
            if (r < (filling ? 70u : 30u)) {
                const Id id = ids[pick(4)];
                const uint32_t c = ctx();
                const InFlightAdd got = kbt::InFlight_Add(*t, id, c);
                InFlightAdd want = InFlightAdd::Added;
                if (model.size() == kInFlightMax)
                    want = full ? InFlightAdd::Full : InFlightAdd::FirstFull;
                ASSERT_EQ(got, want);
                fills += want == InFlightAdd::FirstFull ? 1 : 0;
                full = want != InFlightAdd::Added;
                if (want != InFlightAdd::Added) continue;
                model.emplace_back(static_cast<int>(kbt::msg::Word(id)), c);
                if (pick(20) == 0) { // its send failed
                    kbt::InFlight_DropNewest(*t);
                    model.pop_back();
                }
            } else if (pick(2000) != 0) {
                // An answer to a held request, or to one that may not be.
                std::pair<int, uint32_t> a;
                if (!model.empty() && pick(3) != 0)
                    a = model[pick(static_cast<uint32_t>(model.size()))];
                else
                    a = {static_cast<int>(kbt::msg::Word(ids[pick(4)])), ctx()};
                kbt::InFlight_Answered(*t, static_cast<uint32_t>(a.first), a.second);
                for (auto it = model.begin(); it != model.end(); ++it)
                    if (*it == a) {
                        model.erase(it);
                        break;
                    }
            } else {
                ASSERT_EQ(TakeAll(*t), Left(model.begin(), model.end()));
                model.clear();
                full = false;
            }
            ASSERT_EQ(kbt::Live(*t), model.size());
        }
        EXPECT_EQ(TakeAll(*t), Left(model.begin(), model.end()));
        EXPECT_GE(fills, 3);
    }
}

} // namespace
