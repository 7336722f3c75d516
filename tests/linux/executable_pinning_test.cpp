// Hashing a file and pinning the bytes that were hashed: every byte digested and copied into a sealed memfd, nothing
// kept of a file that is refused, and no read beyond the size at open.

#include "os/supervision.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <set>
#include <string>
#include <utility>

#include "linux/sha256.hpp"
#include "linux/supervision_fixture.hpp"
#include "os/system_error.hpp"

namespace quorvan::os {
namespace {

using namespace supervision_testing;

constexpr unsigned int all_seals = F_SEAL_WRITE | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL;

class LinuxExecutablePinning : public SupervisionFixture {};

TEST_F(LinuxExecutablePinning, DigestsAndPinsEveryByteAroundPieceBoundaries) {
    // Around a page, the 128 KiB piece in which a small file is hashed and copied, the 1 MiB step in which a larger
    // file is copied, the 4 MiB up to which a file is copied while it is hashed, the 8 MiB from which a thread reads
    // ahead in 1 MiB pieces, and a few turns of its ring of two pieces.
    for (const std::size_t size :
         {0UL, 4095UL, 4096UL, 4097UL, 8192UL, 131071UL, 131073UL, (1UL << 20) + 1, 4UL << 20, (4UL << 20) + 1,
          (5UL << 20) + 7, (8UL << 20) - 1, 8UL << 20, (9UL << 20) + 1, (11UL << 20) + 4097}) {
        SCOPED_TRACE(size);
        const std::string bytes = pseudo_random_bytes(size);
        const fs::path file = dir_ / "data";
        write_file(file, bytes, 0644);
        const HashedExecutable hashed = hash_and_pin(file.string());
        ASSERT_EQ(hashed.error, std::error_code());
        EXPECT_EQ(hashed.digest, sha256_of(bytes));
        EXPECT_EQ(copy_contents(hashed.pinned.handle()), bytes);
        EXPECT_EQ(::fcntl(static_cast<int>(hashed.pinned.handle()), F_GET_SEALS), static_cast<int>(all_seals));
        EXPECT_NE(::fcntl(static_cast<int>(hashed.pinned.handle()), F_GETFD) & FD_CLOEXEC, 0);
    }
}

// A refused file leaves nothing open, whether it was small enough to be copied while hashed or not.
TEST_F(LinuxExecutablePinning, ReadsAFileWithAnotherDigestAndKeepsNothingOfIt) {
    for (const std::size_t size : {300000UL, (4UL << 20) + 1, (9UL << 20) + 1}) {
        SCOPED_TRACE(size);
        const std::string bytes = pseudo_random_bytes(size);
        write_file(dir_ / "other", bytes, 0755);
        const std::set<std::string> before = descriptors_of("self");
        const HashedExecutable hashed = hash_executable((dir_ / "other").string(), sha256_of("the allowed program"));
        ASSERT_EQ(hashed.error, std::error_code());
        EXPECT_EQ(hashed.digest, sha256_of(bytes));
        EXPECT_EQ(hashed.pinned.handle(), no_handle);
        EXPECT_EQ(descriptors_of("self"), before);
    }
}

TEST_F(LinuxExecutablePinning, FailsForWhatCannotBeOpenedOrRead) {
    write_file(dir_ / "present", "present", 0755);
    struct Case {
        std::string path;
        int error;
    };
    const Case cases[] = {
        {(dir_ / "missing").string(), ENOENT},
        {"", ENOENT},
        {dir_.string(), EISDIR},
        // Without its NUL the path would name the file that exists.
        {(dir_ / "present").string() + std::string(1, '\0') + "tail", EINVAL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const HashedExecutable hashed = hash_executable(c.path, Digest{});
        EXPECT_EQ(hashed.error, system_error(c.error));
        EXPECT_EQ(hashed.pinned.handle(), no_handle);
    }
}

// A withdrawn verification stops before its first read and says so, for a file copied while hashed and a larger one,
// so that the start it served is dropped rather than refused.
TEST_F(LinuxExecutablePinning, StopsReadingOnceWithdrawnAndSaysItWasAbandoned) {
    const std::atomic<bool> withdrawn{true};
    for (const std::size_t size : {4096UL, (4UL << 20) + 1, (9UL << 20) + 1}) {
        SCOPED_TRACE(size);
        const std::string bytes = pseudo_random_bytes(size);
        write_file(dir_ / "withdrawn", bytes, 0755);
        const HashedExecutable hashed = hash_executable((dir_ / "withdrawn").string(), sha256_of(bytes), &withdrawn);
        EXPECT_TRUE(hashed.abandoned);
        EXPECT_EQ(hashed.error, std::errc::operation_canceled);
        EXPECT_FALSE(is_fault(hashed.error));
        EXPECT_EQ(hashed.pinned.handle(), no_handle);
    }
}

// A read never goes beyond the file's size when it was opened, and the byte after it must be the end: a file that
// still yields one is refused as not read, whether it is read in turn or by a thread ahead (from 8 MiB), while a file
// that ends sooner is digested as read. Each row opens the file, changes it, then hashes what it opened.
TEST_F(LinuxExecutablePinning, ReadsNoMoreThanTheSizeAtOpenAndRefusesAFileThatYieldsMore) {
    struct Case {
        const char* name;
        std::size_t size;
        std::ptrdiff_t change;  // bytes appended (positive) or cut (negative) after the open
    };
    const Case cases[] = {
        {"empty, as it was", 0, 0},
        {"one piece less one, as it was", 4095, 0},
        {"one 128 KiB piece, as it was", 128 * 1024, 0},
        {"read ahead, as it was", (8UL << 20) + 1, 0},
        {"empty, then one byte", 0, 1},
        {"one piece, then one byte", 128 * 1024, 1},
        {"copied while hashed, then grown", 300000, 65536},
        {"read ahead, then one byte", (8UL << 20) + 1, 1},
        {"read ahead, exactly two pieces, then one byte", 8UL << 20, 1},
        {"cut short", 300000, -1000},
        {"read ahead, cut short", (9UL << 20) + 5, -(1L << 20)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string bytes = pseudo_random_bytes(c.size + (c.change > 0 ? static_cast<std::size_t>(c.change) : 0));
        write_file(dir_ / "changing", bytes.substr(0, c.size), 0755);
        OpenedExecutable opened = open_executable((dir_ / "changing").string());
        ASSERT_EQ(opened.error, std::error_code());
        ASSERT_EQ(opened.size, c.size);
        if (c.change != 0) {
            write_file(dir_ / "changing",
                       c.change > 0 ? bytes : bytes.substr(0, c.size - static_cast<std::size_t>(-c.change)), 0755);
        }
        const std::string now = contents_of(dir_ / "changing");
        // Pinned when it is the allowed program: the copy must never hold more than was hashed.
        const HashedExecutable hashed = hash_opened_executable(std::move(opened), sha256_of(now));
        if (c.change > 0) {
            EXPECT_EQ(hashed.error, longer_than_its_size());
            EXPECT_EQ(hashed.refusal_reason, longer_than_its_size_reason);
            EXPECT_EQ(hashed.pinned.handle(), no_handle);
        } else {
            ASSERT_EQ(hashed.error, std::error_code());
            EXPECT_EQ(hashed.digest, sha256_of(now));
            ASSERT_NE(hashed.pinned.handle(), no_handle);
            EXPECT_EQ(copy_contents(hashed.pinned.handle()), now);
        }
    }
}

// Files of the kernel's own whose size says nothing of what they yield: a start of one is refused at once.
TEST_F(LinuxExecutablePinning, RefusesAProcFileThatYieldsMoreThanItsSize) {
    for (const char* path : {"/proc/self/status", "/proc/self/maps", "/proc/kallsyms"}) {
        SCOPED_TRACE(path);
        const OpenedExecutable opened = open_executable(path);
        ASSERT_EQ(opened.error, std::error_code());
        ASSERT_EQ(opened.size, 0U);
        const HashedExecutable hashed = hash_executable(path, Digest{});
        EXPECT_EQ(hashed.error, longer_than_its_size());
        EXPECT_EQ(hashed.refusal_reason, longer_than_its_size_reason);
    }
}

// Each call into the file is marked while it runs, and the watch is clear between calls and after the digest.
TEST_F(LinuxExecutablePinning, MarksEveryCallIntoTheFileAndClearsTheWatchAfter) {
    for (const std::size_t size : {300000UL, (9UL << 20) + 1}) {
        SCOPED_TRACE(size);
        write_file(dir_ / "watched", pseudo_random_bytes(size), 0755);
        CallWatch watch;
        const HashedExecutable hashed = hash_executable((dir_ / "watched").string(), Digest{}, nullptr, &watch);
        EXPECT_EQ(hashed.error, std::error_code());
        CallWatch::Clock::time_point began;
        EXPECT_FALSE(watch.in_call(began));
        watch.begin();
        ASSERT_TRUE(watch.in_call(began));
        EXPECT_LE(began, CallWatch::Clock::now());
    }
}

// Nothing but a regular file is read: a device that never ends or a FIFO nobody writes would hold the thread
// for ever, and the open itself must not wait for a writer.
// Whether the service may run the file is judged on the file it opened, as a launch by its path would judge it, and
// once: a later change of its mode changes nothing of what was judged.
TEST_F(LinuxExecutablePinning, JudgesOnTheOpenFileWhetherTheServiceMayRunIt) {
    struct Case {
        mode_t mode;
        int error;  // 0: it may run
    };
    const Case cases[] = {{0755, 0}, {0744, 0}, {0644, EACCES}, {0600, EACCES}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        const fs::path file = dir_ / "candidate";
        write_file(file, "bytes", c.mode);
        OpenedExecutable opened = open_executable(file.string());
        ASSERT_EQ(opened.error, std::error_code());
        ASSERT_EQ(::chmod(file.c_str(), c.error == 0 ? 0644 : 0755), 0);
        const HashedExecutable hashed = hash_opened_executable(std::move(opened), sha256_of("bytes"));
        ASSERT_EQ(hashed.error, std::error_code());
        EXPECT_EQ(hashed.run_error, c.error == 0 ? std::error_code() : system_error(c.error));
    }
}

TEST_F(LinuxExecutablePinning, RefusesWhatIsNotARegularFileWithoutReadingIt) {
    const fs::path fifo = dir_ / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0755), 0);
    for (const std::string& path : {fifo.string(), std::string("/dev/zero"), std::string("/dev/null")}) {
        SCOPED_TRACE(path);
        const HashedExecutable hashed = hash_executable(path, sha256_of(""));
        EXPECT_EQ(hashed.error, system_error(EACCES));
        EXPECT_EQ(hashed.pinned.handle(), no_handle);
    }
}

TEST_F(LinuxExecutablePinning, MoveAssignmentClosesTheReplacedCopy) {
    write_file(dir_ / "one", "one", 0755);
    write_file(dir_ / "two", "two", 0755);
    HashedExecutable one = hash_and_pin((dir_ / "one").string());
    HashedExecutable two = hash_and_pin((dir_ / "two").string());
    ASSERT_EQ(one.error, std::error_code());
    ASSERT_EQ(two.error, std::error_code());
    const int replaced = static_cast<int>(one.pinned.handle());
    const NativeHandle moved = two.pinned.handle();
    one.pinned = std::move(two.pinned);
    EXPECT_EQ(one.pinned.handle(), moved);
    EXPECT_EQ(two.pinned.handle(), no_handle);
    EXPECT_EQ(::fcntl(replaced, F_GETFD), -1);
    EXPECT_EQ(copy_contents(one.pinned.handle()), "two");
}

}  // namespace
}  // namespace quorvan::os
