// The bytes each client has waiting in the message queue, against its bound.
#include "client_budget.h"

#include <gtest/gtest.h>

namespace {

TEST(ClientBudget, EachClientMayHoldUpToTheBound) {
    ClientBudget budget(100);
    EXPECT_TRUE(budget.take(1, 60));
    EXPECT_TRUE(budget.take(1, 40));
    EXPECT_FALSE(budget.take(1, 1));  // past the bound: nothing counted
    EXPECT_EQ(100u, budget.held(1));
    EXPECT_TRUE(budget.take(2, 100));  // another client's own budget
    EXPECT_FALSE(budget.take(3, 101));
    EXPECT_EQ(0u, budget.held(3));
    EXPECT_TRUE(budget.take(3, 0));  // a closing notice holds nothing

    budget.give(1, 60);
    EXPECT_TRUE(budget.take(1, 60));
    budget.give(1, 500);  // more than it holds: none left, never below
    EXPECT_EQ(0u, budget.held(1));
    budget.give(9, 5);  // a client that holds nothing
    EXPECT_EQ(0u, budget.held(9));
    EXPECT_FALSE(budget.take(4, UINT64_MAX));
}

}  // namespace
