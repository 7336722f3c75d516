#include "control_table.hpp"

#include <gtest/gtest.h>

namespace quorvan {
namespace {

TEST(ControlTable, OnlyStopEndsTheProcessAndOnlyInterrogateIsAnswered) {
    for (std::uint32_t code = 0; code <= 300; ++code) {
        const ControlAnswer answer = answer_control(code);
        SCOPED_TRACE(code);
        if (code == 1) {
            EXPECT_TRUE(answer.ends_process);
        } else if (code == 4) {
            EXPECT_FALSE(answer.ends_process);
            EXPECT_EQ(answer.result, 0u);
        } else {
            // Pause (2), continue (3), shutdown (5), pre-shutdown (15), user codes 128 to 255 and unknown codes.
            EXPECT_FALSE(answer.ends_process);
            EXPECT_EQ(answer.result, 120u);
        }
    }
    EXPECT_EQ(answer_control(0xFFFFFFFFu).result, 120u);
}

}  // namespace
}  // namespace quorvan
