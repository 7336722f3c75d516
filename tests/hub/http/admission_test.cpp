// The shared bounds that connections wait on: the request body budget and the connection gate.

#include "hub/http/admission.hpp"

#include <gtest/gtest.h>

namespace quorvan {
namespace {

TEST(MemoryBudget, AWaiterIsResumedOnceWhenBytesComeBackAndThenTakesThem) {
    MemoryBudget budget(100);
    ASSERT_TRUE(budget.take_or_wait(80, [] {}));
    int resumed = 0;
    EXPECT_FALSE(budget.take_or_wait(30, [&] { ++resumed; }));
    EXPECT_FALSE(budget.try_take(21));
    EXPECT_TRUE(budget.try_take(20));
    EXPECT_EQ(resumed, 0);

    budget.give_back(50);
    EXPECT_EQ(resumed, 1);
    EXPECT_TRUE(budget.take_or_wait(30, [] {}));
    budget.give_back(10);
    EXPECT_EQ(resumed, 1) << "a waiter is resumed once, then must ask again";
}

TEST(MemoryBudget, AShareGivesItsBytesBackOnceWhenReleasedOrDestroyed) {
    MemoryBudget budget(10);
    ASSERT_TRUE(budget.try_take(10));
    {
        BudgetShare share;
        share.add(budget, 6);
        share.release();
        EXPECT_EQ(share.bytes(), 0u);
        EXPECT_TRUE(budget.try_take(6));
        share.add(budget, 6);
    }
    EXPECT_TRUE(budget.try_take(6));
    EXPECT_FALSE(budget.try_take(1));
}

TEST(ConnectionGate, ResumesTheWaitingAcceptorWhenAConnectionLeaves) {
    ConnectionGate gate(2);
    EXPECT_TRUE(gate.enter_or_wait([] {}));
    EXPECT_TRUE(gate.enter_or_wait([] {}));
    int resumed = 0;
    EXPECT_FALSE(gate.enter_or_wait([&] { ++resumed; }));
    gate.leave();
    EXPECT_EQ(resumed, 1);
    EXPECT_TRUE(gate.enter_or_wait([] {}));
    gate.leave();
    EXPECT_EQ(resumed, 1);
}

}  // namespace
}  // namespace quorvan
