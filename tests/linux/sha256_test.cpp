// The digest of an open file: the bytes handed on as they are read, and its ends.

#include "linux/sha256.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <string>

#include "linux/supervision_fixture.hpp"
#include "os/system_error.hpp"

namespace quorvan::os {
namespace {

using namespace supervision_testing;

class LinuxSha256 : public SupervisionFixture {};

// The digest hands on the bytes it reads in order, stops handing them on when told, stops reading once withdrawn
// between pieces, and fails with the error of a read: both when it reads in turn and when a thread reads ahead.
TEST_F(LinuxSha256, DigestHandsOnPiecesInOrderAndStopsWhenToldOrWithdrawnOrAReadFails) {
    enum class Ending { end_of_file, enough_handed_on, withdrawn_after_first_piece, unreadable };
    for (const std::size_t size : {300000UL, (9UL << 20) + 1}) {
        const std::string bytes = pseudo_random_bytes(size);
        write_file(dir_ / "data", bytes, 0644);
        for (const Ending ending :
             {Ending::end_of_file, Ending::enough_handed_on, Ending::withdrawn_after_first_piece, Ending::unreadable}) {
            SCOPED_TRACE(testing::Message() << size << " bytes, ending " << static_cast<int>(ending));
            const int file = ::open((dir_ / "data").c_str(), (ending == Ending::unreadable ? O_WRONLY : O_RDONLY));
            ASSERT_GE(file, 0);
            std::atomic<bool> withdrawn{false};
            std::string handed_on;
            std::size_t pieces = 0;
            const Result<Sha256Digest> digest = digest_all(
                file, size,
                [&](const unsigned char* piece, std::size_t piece_size) {
                    handed_on.append(reinterpret_cast<const char*>(piece), piece_size);
                    ++pieces;
                    if (ending == Ending::withdrawn_after_first_piece) withdrawn = true;
                    return ending != Ending::enough_handed_on;
                },
                &withdrawn);
            ::close(file);
            switch (ending) {
                case Ending::end_of_file:
                    EXPECT_EQ(digest.error, std::error_code());
                    EXPECT_EQ(digest.value, sha256_of(bytes));
                    EXPECT_EQ(handed_on, bytes);
                    break;
                case Ending::enough_handed_on:
                    EXPECT_EQ(digest.error, std::error_code());
                    EXPECT_EQ(digest.value, sha256_of(bytes));
                    EXPECT_EQ(pieces, 1U);
                    EXPECT_EQ(handed_on, bytes.substr(0, handed_on.size()));
                    break;
                case Ending::withdrawn_after_first_piece:
                    EXPECT_EQ(digest.error, std::errc::operation_canceled);
                    EXPECT_EQ(pieces, 1U);
                    EXPECT_EQ(handed_on, bytes.substr(0, handed_on.size()));
                    break;
                case Ending::unreadable:
                    EXPECT_EQ(digest.error, system_error(EBADF));
                    EXPECT_EQ(pieces, 0U);
                    break;
            }
        }
    }
}

}  // namespace
}  // namespace quorvan::os
