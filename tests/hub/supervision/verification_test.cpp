// What a verification reads: no more than the most a start reads, a file of another size than the allowed program
// set aside from the start threads, and the answer for a file that never answers.

#include "hub/supervision/verification.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "allowed_digest.hpp"
#include "support/digest_text.hpp"

namespace quorvan {
namespace {

namespace fs = std::filesystem;

// Stands for a start thread: counts what the verification asks of it.
class CountingThread final : public VerifyingThread {
public:
    explicit CountingThread(bool room) : room_(room) {}
    os::CallWatch& watch() override { return watch_; }
    bool set_aside() override {
        ++asked;
        return room_;
    }
    int asked = 0;

private:
    const bool room_;
    os::CallWatch watch_;
};

class Verifying : public ::testing::Test {
protected:
    void SetUp() override {
        // tmpfs where there is one: it takes a sparse file of exabytes.
        const fs::path base = fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
        dir_ = base / ("quorvan-verification-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
                       "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    fs::path dir_;
};

// The maximum is a size at open: up to it the file is read and refused with its digest, above it nothing is read.
TEST_F(Verifying, ReadsAFileUpToTheMaximumAndRefusesALargerOneUnread) {
    constexpr std::uint64_t most = 64 * 1024;
    struct Case {
        const char* name;
        std::uintmax_t size;
        bool read;
    };
    const Case cases[] = {
        {"one below", most - 1, true},
        {"exactly the maximum", most, true},
        {"one above", most + 1, false},
        {"4 EiB", std::uintmax_t{4} << 60, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code made;
        const fs::path path = dir_ / c.name;
        std::ofstream(path, std::ios::binary).close();
        fs::resize_file(path, c.size, made);
        if (made) {
            ADD_FAILURE() << "cannot make a sparse file of " << c.size << " bytes here: " << made.message();
            continue;
        }
        const Verification verification = verify_executable(path.string(), most);
        EXPECT_FALSE(verification.allowed);
        if (c.read) {
            const std::string digest = testing::sha256_text(std::string(c.size, '\0'));
            EXPECT_EQ(verification.digest, digest);
            EXPECT_EQ(verification.refusal, refusal_text(digest));
            EXPECT_EQ(verification.unread_reason, "");
        } else {
            EXPECT_EQ(verification.digest, "");
            EXPECT_EQ(verification.refusal, refusal_text(""));
            EXPECT_EQ(verification.unread_reason, "the file is " + std::to_string(c.size) + " bytes, more than the " +
                                                      std::to_string(most) + " bytes a start reads");
        }
    }
}

// Only a file of the allowed program's size keeps its start thread; another is set aside, or answered busy unread
// when there is no room for it.
TEST_F(Verifying, SetsAsideEveryFileOfAnotherSizeThanTheAllowedProgram) {
    std::ifstream child(QUORVAN_TEST_CHILD, std::ios::binary);
    const std::string allowed{std::istreambuf_iterator<char>(child), std::istreambuf_iterator<char>()};
    ASSERT_EQ(allowed.size(), AllowedSize);
    std::string same_size_other = allowed;
    same_size_other[same_size_other.size() / 2] ^= 1;
    struct Case {
        const char* name;
        std::string bytes;
        bool room;
        int asked;
        bool busy;
    };
    const Case cases[] = {
        {"the allowed program", allowed, false, 0, false},
        {"its size, another program", same_size_other, false, 0, false},
        {"one byte more", allowed + "x", true, 1, false},
        {"one byte less", allowed.substr(1), true, 1, false},
        {"empty", "", true, 1, false},
        {"one byte more, no room", allowed + "x", false, 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path path = dir_ / "file";
        std::ofstream(path, std::ios::binary | std::ios::trunc) << c.bytes;
        CountingThread thread(c.room);
        const Verification verification = verify_executable(path.string(), std::uint64_t{1} << 30, nullptr, &thread);
        EXPECT_EQ(thread.asked, c.asked);
        EXPECT_EQ(verification.busy, c.busy);
        EXPECT_EQ(verification.allowed, c.bytes == allowed);
        EXPECT_EQ(verification.digest, c.busy ? "" : testing::sha256_text(c.bytes));
    }
}

TEST(UnansweredVerification, IsRefusedAsNotReadWithTheWaitInTheReason) {
    const Verification unanswered = unanswered_verification(std::chrono::milliseconds(3000));
    EXPECT_FALSE(unanswered.allowed);
    EXPECT_EQ(unanswered.refusal, refusal_text(""));
    EXPECT_EQ(unanswered.digest, "");
    EXPECT_NE(unanswered.unread_reason.find("did not return within 3000 ms"), std::string::npos);
}

}  // namespace
}  // namespace quorvan
