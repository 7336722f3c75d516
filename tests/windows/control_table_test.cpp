#include "windows/control_table.hpp"

#include <gtest/gtest.h>

namespace quorvan {
namespace {

TEST(ControlTable, OnlyStopEndsTheProcessOnly128EndsTheChildAndOnlyTheseAreAnswered) {
    for (std::uint32_t code = 0; code <= 300; ++code) {
        const ControlAnswer answer = answer_control(code);
        SCOPED_TRACE(code);
        if (code == 1) {
            EXPECT_TRUE(answer.ends_process);
            EXPECT_FALSE(answer.ends_child);
        } else if (code == 4) {
            EXPECT_FALSE(answer.ends_process);
            EXPECT_FALSE(answer.ends_child);
            EXPECT_EQ(answer.result, 0u);
        } else if (code == 128) {
            // The installer's request before it stops the service: the child ends, the service goes on.
            EXPECT_FALSE(answer.ends_process);
            EXPECT_TRUE(answer.ends_child);
            EXPECT_EQ(answer.result, 0u);
        } else {
            // Pause (2), continue (3), shutdown (5), pre-shutdown (15), the other user codes and unknown codes.
            EXPECT_FALSE(answer.ends_process);
            EXPECT_FALSE(answer.ends_child);
            EXPECT_EQ(answer.result, 120u);
        }
    }
    EXPECT_EQ(answer_control(0xFFFFFFFFu).result, 120u);
}

}  // namespace
}  // namespace quorvan
