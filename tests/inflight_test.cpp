// The table of requests in flight: answers match by identifier and Ctx,
// oldest first, whatever else the table holds, and what is left is exactly
// the requests without an answer, in the order they went out.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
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

} // namespace
