#include <fcntl.h>
#include <openssl/evp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "hub/supervision/log_buffer.hpp"
#include "hub/supervision/output_capture.hpp"
#include "linux/sha256.hpp"
#include "os/output_keeper.hpp"
#include "os/supervision.hpp"
#include "os/system_error.hpp"

namespace quorvan::os {
namespace {

namespace fs = std::filesystem;
using Digest = std::array<std::uint8_t, 32>;

constexpr unsigned int all_seals = F_SEAL_WRITE | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL;

Digest sha256_of(const std::string& bytes) {
    Digest digest{};
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr);
    return digest;
}

std::string contents_of(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const fs::path& path, const std::string& bytes, mode_t mode) {
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

std::string pseudo_random_bytes(std::size_t size) {
    std::string bytes(size, '\0');
    std::uint32_t state = 2463534242U;
    for (char& byte : bytes) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        byte = static_cast<char>(state);
    }
    return bytes;
}

// Hashes the file as the allowed program, so that it is pinned.
HashedExecutable hash_and_pin(const std::string& path) { return hash_executable(path, sha256_of(contents_of(path))); }

// Everything a memfd holds, read by offset so that its position does not matter.
std::string copy_contents(NativeHandle memfd) {
    std::string bytes;
    char buffer[65536];
    for (;;) {
        const ssize_t got = ::pread(static_cast<int>(memfd), buffer, sizeof buffer, static_cast<off_t>(bytes.size()));
        if (got <= 0) return bytes;
        bytes.append(buffer, static_cast<std::size_t>(got));
    }
}

std::string read_until_end(NativeHandle reader) {
    std::string text;
    char buffer[8192];
    for (;;) {
        const std::ptrdiff_t got = read_pipe(reader, buffer, sizeof buffer);
        if (got < 0) ADD_FAILURE() << "read_pipe failed: " << errno;
        if (got <= 0) return text;
        text.append(buffer, static_cast<std::size_t>(got));
    }
}

std::string link_target(const std::string& link) {
    std::error_code error;
    return fs::read_symlink(link, error).string();
}

std::set<std::string> descriptors_of(const std::string& process) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator("/proc/" + process + "/fd")) names.insert(entry.path().filename());
    return names;
}

std::string pid_of(NativeHandle pidfd) {
    std::ifstream fdinfo("/proc/self/fdinfo/" + std::to_string(pidfd));
    std::string line;
    while (std::getline(fdinfo, line))
        if (line.rfind("Pid:", 0) == 0) return std::to_string(std::stoi(line.substr(4)));
    return "";
}

std::string status_field(const std::string& pid, const std::string& field) {
    std::ifstream status("/proc/" + pid + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(field + ":", 0) == 0) return line.substr(line.find_first_not_of(" \t", field.size() + 1));
    return "";
}

// Waits until the process `pid` blocks in the system call of sleep(1); false if it does not within 10 s.
bool wait_until_asleep(const std::string& pid) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        std::ifstream syscall_file("/proc/" + pid + "/syscall");
        std::string number;
        syscall_file >> number;
        if (number == std::to_string(SYS_clock_nanosleep) || number == std::to_string(SYS_nanosleep)) return true;
        std::this_thread::yield();
    }
    return false;
}

// Whether the child behind `pidfd` has been reaped: waiting for it again then finds no such child.
bool reaped(NativeHandle pidfd) {
    siginfo_t info{};
    return ::waitid(P_PIDFD, static_cast<id_t>(pidfd), &info, WEXITED | WNOHANG) != 0 && errno == ECHILD;
}

// Ends and releases a launched child on every way out of a test.
struct Launch {
    LaunchedChild launched;
    ~Launch() {
        terminate_and_wait(launched.child);
        close_child(launched.child);
        close_handle(launched.stderr_reader);
    }
};

class LinuxSupervision : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The children's messages are compared in English.
        ::setenv("LC_ALL", "C", 1);
    }

    void SetUp() override {
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/supervision-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }

    void TearDown() override { fs::remove_all(dir_); }

    // A copy of a system program in the test's own directory.
    fs::path program_copy(const std::string& name, const fs::path& source) {
        const fs::path copy = dir_ / name;
        write_file(copy, contents_of(source), 0755);
        return copy;
    }

    // A copy of `source` named `name`, pinned and launched with `arg`.
    Launch launch_copy(const std::string& name, const fs::path& source, const std::string& arg) {
        const fs::path copy = program_copy(name, source);
        const HashedExecutable hashed = hash_and_pin(copy.string());
        EXPECT_EQ(hashed.error, std::error_code());
        return Launch{launch_child_process(hashed.pinned, copy.string(), arg)};
    }

    fs::path dir_;
};

const fs::path ls_program = "/usr/bin/ls";
const fs::path sleep_program = "/usr/bin/sleep";

TEST_F(LinuxSupervision, DigestsAndPinsEveryByteAroundPieceBoundaries) {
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
TEST_F(LinuxSupervision, ReadsAFileWithAnotherDigestAndKeepsNothingOfIt) {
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

TEST_F(LinuxSupervision, FailsForWhatCannotBeOpenedOrRead) {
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
TEST_F(LinuxSupervision, StopsReadingOnceWithdrawnAndSaysItWasAbandoned) {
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

// The digest hands on the bytes it reads in order, stops handing them on when told, stops reading once withdrawn
// between pieces, and fails with the error of a read: both when it reads in turn and when a thread reads ahead.
TEST_F(LinuxSupervision, DigestHandsOnPiecesInOrderAndStopsWhenToldOrWithdrawnOrAReadFails) {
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

// A read never goes beyond the file's size when it was opened, and the byte after it must be the end: a file that
// still yields one is refused as not read, whether it is read in turn or by a thread ahead (from 8 MiB), while a file
// that ends sooner is digested as read. Each row opens the file, changes it, then hashes what it opened.
TEST_F(LinuxSupervision, ReadsNoMoreThanTheSizeAtOpenAndRefusesAFileThatYieldsMore) {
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
TEST_F(LinuxSupervision, RefusesAProcFileThatYieldsMoreThanItsSize) {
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
TEST_F(LinuxSupervision, MarksEveryCallIntoTheFileAndClearsTheWatchAfter) {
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
TEST_F(LinuxSupervision, RefusesWhatIsNotARegularFileWithoutReadingIt) {
    const fs::path fifo = dir_ / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0755), 0);
    for (const std::string& path : {fifo.string(), std::string("/dev/zero"), std::string("/dev/null")}) {
        SCOPED_TRACE(path);
        const HashedExecutable hashed = hash_executable(path, sha256_of(""));
        EXPECT_EQ(hashed.error, system_error(EACCES));
        EXPECT_EQ(hashed.pinned.handle(), no_handle);
    }
}

TEST_F(LinuxSupervision, RunsTheCopyWithThePathAndOneArgument) {
    const fs::path ls = program_copy("ls", ls_program);
    const HashedExecutable hashed = hash_and_pin(ls.string());
    ASSERT_EQ(hashed.error, std::error_code());
    EXPECT_EQ(hashed.digest, sha256_of(contents_of(ls_program)));
    Launch launch{launch_child_process(hashed.pinned, ls.string(), "/no such entry")};
    ASSERT_EQ(launch.launched.error, std::error_code());
    // ls names itself by argv[0] and takes the blanks as part of its one argument.
    EXPECT_EQ(read_until_end(launch.launched.stderr_reader),
              ls.string() + ": cannot access '/no such entry': No such file or directory\n");
}

TEST_F(LinuxSupervision, RunsTheBytesThatWereHashedWhateverTheFileBecomesAfterwards) {
    const fs::path program = program_copy("program", ls_program);
    const HashedExecutable hashed = hash_and_pin(program.string());
    ASSERT_EQ(hashed.error, std::error_code());
    write_file(program, contents_of(sleep_program), 0755);
    Launch launch{launch_child_process(hashed.pinned, program.string(), "/missing")};
    ASSERT_EQ(launch.launched.error, std::error_code());
    EXPECT_EQ(read_until_end(launch.launched.stderr_reader),
              program.string() + ": cannot access '/missing': No such file or directory\n");
    EXPECT_EQ(copy_contents(hashed.pinned.handle()), contents_of(ls_program));
}

TEST_F(LinuxSupervision, ReportsTheSystemErrorOfAFailedExecAndLeavesNoChild) {
    const std::string elf = contents_of(ls_program);
    struct Case {
        const char* name;
        std::string bytes;
        mode_t mode;
        bool removed_after_hashing;
        int error;
    };
    const Case cases[] = {
        {"not executable by its mode", elf, 0644, false, EACCES},
        {"neither ELF nor script", "just some bytes\n", 0755, false, ENOEXEC},
        // The interpreter could not open a script that lives only in a close-on-exec memfd.
        {"script", "#!/bin/sh\necho run\n", 0755, false, ENOENT},
        {"removed after hashing", elf, 0755, true, ENOENT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path file = dir_ / "candidate";
        write_file(file, c.bytes, c.mode);
        const HashedExecutable hashed = hash_and_pin(file.string());
        ASSERT_EQ(hashed.error, std::error_code());
        EXPECT_EQ(hashed.digest, sha256_of(c.bytes));
        if (c.removed_after_hashing) fs::remove(file);
        Launch launch{launch_child_process(hashed.pinned, file.string(), "arg")};
        EXPECT_EQ(launch.launched.error, system_error(c.error));
        EXPECT_EQ(launch.launched.child.process, no_handle);
        EXPECT_EQ(launch.launched.stderr_reader, no_handle);
        siginfo_t info{};
        EXPECT_EQ(::waitid(P_ALL, 0, &info, WEXITED | WNOHANG), -1) << "a child of the failed launch is left";
        EXPECT_EQ(errno, ECHILD);
    }
}

void ignore_signal(int) {}

// Blocks every signal of the calling thread, ignores one signal and catches another for as long as it lives,
// like the service's threads; also makes fd 0 a close-on-exec file and holds an inheritable descriptor.
class ServiceLikeState {
public:
    explicit ServiceLikeState(const fs::path& input) {
        sigset_t all;
        sigfillset(&all);
        pthread_sigmask(SIG_SETMASK, &all, &mask_);
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        sigaction(SIGUSR1, &ignore, &usr1_);
        struct sigaction caught {};
        caught.sa_handler = ignore_signal;
        sigaction(SIGUSR2, &caught, &usr2_);
        saved_input_ = ::fcntl(0, F_DUPFD_CLOEXEC, 3);
        const int file = ::open(input.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
        if (file != 0) {
            ::dup3(file, 0, O_CLOEXEC);
            ::close(file);
        }
        inheritable_ = ::open("/dev/null", O_RDONLY);
    }
    ~ServiceLikeState() {
        ::close(inheritable_);
        if (saved_input_ >= 0) {
            ::dup2(saved_input_, 0);
            ::close(saved_input_);
        } else {
            ::close(0);
        }
        sigaction(SIGUSR2, &usr2_, nullptr);
        sigaction(SIGUSR1, &usr1_, nullptr);
        pthread_sigmask(SIG_SETMASK, &mask_, nullptr);
    }
    int inheritable() const { return inheritable_; }

private:
    sigset_t mask_{};
    struct sigaction usr1_ {};
    struct sigaction usr2_ {};
    int saved_input_ = -1;
    int inheritable_ = -1;
};

TEST_F(LinuxSupervision, ChildGetsOnlyTheStandardStreamsDefaultSignalsAndTheServicesSurroundings) {
    ASSERT_NE(::fcntl(1, F_GETFD), -1) << "the test needs a standard output to compare with";
    const fs::path sleep = program_copy("sleep", sleep_program);
    const HashedExecutable hashed = hash_and_pin(sleep.string());
    ASSERT_EQ(hashed.error, std::error_code());
    const ServiceLikeState state(dir_ / "input");
    ASSERT_GE(state.inheritable(), 3);
    Launch launch{launch_child_process(hashed.pinned, sleep.string(), "30")};
    ASSERT_EQ(launch.launched.error, std::error_code());
    const std::string pid = pid_of(launch.launched.child.process);
    ASSERT_FALSE(pid.empty());
    const std::string proc = "/proc/" + pid;
    // The launch returns while the exec is still closing descriptors, and then the dynamic loader opens and
    // closes its own; once sleep sleeps, what it holds is what it inherited.
    ASSERT_TRUE(wait_until_asleep(pid));

    // The copy runs, not the file.
    EXPECT_EQ(link_target(proc + "/exe"), "/memfd:sleep (deleted)");
    EXPECT_EQ(descriptors_of(pid), (std::set<std::string>{"0", "1", "2"}));
    EXPECT_EQ(link_target(proc + "/fd/0"), (dir_ / "input").string());
    EXPECT_EQ(link_target(proc + "/fd/1"), link_target("/proc/self/fd/1"));
    struct stat reader {};
    ASSERT_EQ(::fstat(static_cast<int>(launch.launched.stderr_reader), &reader), 0);
    EXPECT_EQ(link_target(proc + "/fd/2"), "pipe:[" + std::to_string(reader.st_ino) + "]");
    EXPECT_EQ(::fcntl(static_cast<int>(launch.launched.stderr_reader), F_GETFD), FD_CLOEXEC);
    EXPECT_EQ(::fcntl(static_cast<int>(launch.launched.child.process), F_GETFD), FD_CLOEXEC);

    for (const char* field : {"SigBlk", "SigIgn", "SigCgt"})
        EXPECT_EQ(status_field(pid, field), "0000000000000000") << field;

    EXPECT_EQ(contents_of(proc + "/cmdline"), sleep.string() + '\0' + "30" + '\0');
    std::string environment;
    for (char** variable = environ; *variable != nullptr; ++variable) environment += std::string(*variable) + '\0';
    EXPECT_EQ(contents_of(proc + "/environ"), environment);
    EXPECT_EQ(link_target(proc + "/cwd"), fs::current_path().string());
}

TEST_F(LinuxSupervision, TerminateEndsAndReapsTheChild) {
    Launch launch = launch_copy("sleep", sleep_program, "30");
    ASSERT_EQ(launch.launched.error, std::error_code());
    EXPECT_FALSE(reaped(launch.launched.child.process));
    terminate_and_wait(launch.launched.child);
    EXPECT_TRUE(reaped(launch.launched.child.process));
    // The only writer of the pipe has gone.
    EXPECT_EQ(read_until_end(launch.launched.stderr_reader), "");
    // Ending a child that has ended already is no failure and does not wait.
    terminate_and_wait(launch.launched.child);
}

// Everything the pipe gives until every writer has closed it, or what came until the deadline.
std::string read_until_end_or(NativeHandle reader, std::chrono::milliseconds timeout, bool& ended) {
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    ended = false;
    while (!ended && std::chrono::steady_clock::now() < deadline) {
        pollfd readable{static_cast<int>(reader), POLLIN, 0};
        if (::poll(&readable, 1, 50) <= 0) continue;
        char buffer[4096];
        const std::ptrdiff_t got = read_pipe(reader, buffer, sizeof buffer);
        ended = got <= 0;
        if (got > 0) text.append(buffer, static_cast<std::size_t>(got));
    }
    return text;
}

TEST_F(LinuxSupervision, TerminateEndsWhatTheChildStarted) {
    Launch launch = launch_copy("child", QUORVAN_TEST_CHILD, "grandchild:group");
    ASSERT_EQ(launch.launched.error, std::error_code());
    bool ended = false;
    std::string seen;
    while (seen.find("grandchild group 2\n") == std::string::npos && !ended)
        seen += read_until_end_or(launch.launched.stderr_reader, std::chrono::milliseconds(100), ended);
    ASSERT_FALSE(ended) << seen;
    const std::string pid = pid_of(launch.launched.child.process);
    EXPECT_EQ(status_field(pid, "NSpgid"), pid) << "the child leads a process group of its own";
    terminate_and_wait(launch.launched.child);
    // The grandchild, which holds the pipe too, has gone with the child.
    read_until_end_or(launch.launched.stderr_reader, std::chrono::seconds(5), ended);
    EXPECT_TRUE(ended);
}

// How a child ended, whoever ended it, and that waiting for it is bounded and leaves it uncollected until asked.
TEST_F(LinuxSupervision, TellsHowAChildEndedAndWaitsNoLongerThanAsked) {
    enum class Ending { on_its_own, terminate_child, sigterm_from_outside };
    struct Case {
        const char* arg;
        Ending ending;
        ChildExit exit;
        bool told_while_running;  // what terminate_child answers
    };
    const Case cases[] = {
        {"exit", Ending::on_its_own, {false, 0}, false},
        {"exit:3", Ending::on_its_own, {false, 3}, false},
        {"waits", Ending::terminate_child, {true, SIGKILL}, true},
        {"waits", Ending::sigterm_from_outside, {true, SIGTERM}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.arg) + " " + std::to_string(static_cast<int>(c.ending)));
        Launch launch = launch_copy("child", QUORVAN_TEST_CHILD, c.arg);
        ASSERT_EQ(launch.launched.error, std::error_code());
        const ChildProcess& child = launch.launched.child;
        if (c.ending != Ending::on_its_own) {
            const auto began = std::chrono::steady_clock::now();
            EXPECT_FALSE(wait_for_child_end(child, std::chrono::milliseconds(100)));
            const auto waited = std::chrono::steady_clock::now() - began;
            EXPECT_GE(waited, std::chrono::milliseconds(100));
            EXPECT_LT(waited, std::chrono::seconds(1));
        }
        if (c.ending == Ending::terminate_child) {
            EXPECT_TRUE(terminate_child(child));
        }
        if (c.ending == Ending::sigterm_from_outside) ::kill(std::stoi(pid_of(child.process)), SIGTERM);
        const std::optional<ChildExit> exit = wait_for_child_end(child, std::chrono::seconds(10));
        ASSERT_TRUE(exit);
        EXPECT_EQ(exit->by_signal, c.exit.by_signal);
        EXPECT_EQ(exit->code, c.exit.code);
        EXPECT_FALSE(reaped(child.process)) << "collected before it was asked to be";
        EXPECT_FALSE(terminate_child(child)) << "told after its end";
        collect_child(child);
        EXPECT_TRUE(reaped(child.process));
    }
    EXPECT_EQ(signal_name(SIGKILL), "SIGKILL");
    EXPECT_EQ(signal_name(1000), "");
}

// The watch reports the child's end when it comes, on the thread that reads its pipe, even while a descendant still
// holds the pipe; and once the pipe has ended, a child that runs on is still waited for.
TEST_F(LinuxSupervision, TheEndWatchReportsTheEndWhenItComes) {
    struct Case {
        const char* name;
        const char* arg;
        bool pipe_ends_first;
    };
    for (const Case c : {Case{"a grandchild keeps the pipe", "grandchild:watch", false},
                         Case{"the pipe ends while the child runs", "waits", true}}) {
        SCOPED_TRACE(c.name);
        const std::set<std::string> before = descriptors_of("self");
        Launch launch = launch_copy("child", QUORVAN_TEST_CHILD, c.arg);
        ASSERT_EQ(launch.launched.error, std::error_code());
        int ends[2] = {-1, -1};
        NativeHandle pipe = std::exchange(launch.launched.stderr_reader, no_handle);
        if (c.pipe_ends_first) {
            // A pipe of the test's own in place of the child's, which ends at once; the child's is closed once it
            // has written all it writes, so that no write of it meets the closed pipe.
            bool ended = false;
            std::string seen;
            while (seen.find("argv[1]=") == std::string::npos || seen.back() != '\n')
                if (seen += read_until_end_or(pipe, std::chrono::milliseconds(100), ended); ended) break;
            ASSERT_FALSE(ended) << seen;
            close_handle(pipe);
            ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
            pipe = ends[0];
            ::close(ends[1]);
        }
        std::atomic<int> reports = 0;
        std::optional<ChildExit> reported;
        std::atomic<bool> pipe_ended = false;
        auto watch = std::make_unique<ChildEndWatch>();
        ASSERT_EQ(watch->open(launch.launched.child.process,
                              [&](const ChildExit& exit) {
                                  reported = exit;
                                  ++reports;
                              }),
                  std::error_code());
        auto reader = std::make_unique<PipeReader>();
        ASSERT_EQ(reader->open(pipe, watch.get()), std::error_code());
        std::thread reading([&] {
            char buffer[4096];
            while (reader->read(buffer, sizeof buffer) > 0) {
            }
            pipe_ended = true;
            watch->wait_reported();
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        EXPECT_EQ(reports, 0) << "an end reported before it came";
        EXPECT_EQ(pipe_ended, c.pipe_ends_first);
        // The child alone, not its group: what it started goes on writing to the pipe.
        ::kill(std::stoi(pid_of(launch.launched.child.process)), SIGKILL);
        for (int waited = 0; reports == 0 && waited < 200; ++waited)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_EQ(reports, 1);
        ASSERT_TRUE(reported);
        EXPECT_TRUE(reported->by_signal);
        EXPECT_EQ(reported->code, static_cast<std::uint32_t>(SIGKILL));
        EXPECT_EQ(pipe_ended, c.pipe_ends_first) << "the grandchild still holds the pipe";
        terminate_and_wait(launch.launched.child);
        reading.join();
        EXPECT_EQ(reports, 1) << "reported once";
        reader.reset();
        watch.reset();
        close_child(std::exchange(launch.launched.child, {}));
        EXPECT_EQ(descriptors_of("self"), before) << "the watch's pidfd, the pipe and the reader's eventfd are closed";
    }
}

// A writer that never closes the pipe (a descendant of an ended child) cannot keep its reader waiting: told to
// stop, the reader takes what the pipe holds and then reports the end.
TEST(LinuxPipeReader, ToldToStopReadsWhatThePipeHoldsAndEnds) {
    struct Case {
        const char* name;
        bool waiting_when_stopped;
    };
    for (const Case c : {Case{"stopped while it waits", true}, Case{"stopped before it reads", false}}) {
        SCOPED_TRACE(c.name);
        const std::set<std::string> before = descriptors_of("self");
        int ends[2];
        ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
        auto reader = std::make_unique<PipeReader>();
        ASSERT_EQ(reader->open(ends[0]), std::error_code());
        ASSERT_EQ(::write(ends[1], "first\n", 6), 6);
        std::string text;
        char buffer[4];  // smaller than what is held, so that the rest comes in more than one read
        if (c.waiting_when_stopped) {
            ASSERT_EQ(reader->read(buffer, sizeof buffer), 4);
            ASSERT_EQ(reader->read(buffer, sizeof buffer), 2);
            std::thread stopper([&] {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                ASSERT_EQ(::write(ends[1], "second line\n", 12), 12);
                reader->stop_waiting();
            });
            for (std::ptrdiff_t got; (got = reader->read(buffer, sizeof buffer)) > 0;)
                text.append(buffer, static_cast<std::size_t>(got));
            stopper.join();
            EXPECT_EQ(text, "second line\n");
        } else {
            reader->stop_waiting();
            for (std::ptrdiff_t got; (got = reader->read(buffer, sizeof buffer)) > 0;)
                text.append(buffer, static_cast<std::size_t>(got));
            EXPECT_EQ(text, "first\n");
        }
        EXPECT_EQ(reader->read(buffer, sizeof buffer), 0) << "the end, and it stays the end";
        reader.reset();
        ::close(ends[1]);
        EXPECT_EQ(descriptors_of("self"), before) << "the pipe and the reader's eventfd are closed";
    }
}

// A capture taken over from a keeper logs what the keeper held first, by the log's own rules: a held last line
// without LF goes on with the pipe's first bytes, invalid UTF-8 is replaced, and of more lines than the log keeps the
// newest stay.
TEST(LinuxAdoptedCapture, LogsWhatTheKeeperHeldThenThePipe) {
    std::string many;
    std::string newest;
    for (int i = 1; i <= 150; ++i) {
        many += "line " + std::to_string(i) + "\n";
        if (i > 50) newest += (i > 51 ? "\n" : "") + std::string("line ") + std::to_string(i) + "\n";
    }
    struct Case {
        const char* name;
        std::string held;
        std::string piped;
        std::string log;
    };
    const Case cases[] = {
        {"held lines, then the pipe's", "held 1\nheld 2\n", "piped\n", "held 1\n\nheld 2\n\npiped\n"},
        {"a held line goes on in the pipe", "held 1\nhalf", " and the rest\n", "held 1\n\nhalf and the rest\n"},
        {"nothing held", "", "piped\n", "piped\n"},
        {"invalid UTF-8 held is replaced", "bad \xff\n", "", "bad \xef\xbf\xbd\n"},
        {"more lines than the log keeps", many, "", newest},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int ends[2];
        ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
        KeeperHandover handover;
        handover.stderr_reader = ends[0];
        handover.held_output = c.held;
        LogBuffer log;
        OutputCapture capture;
        ASSERT_EQ(capture.adopt(std::move(handover), log), std::error_code());
        ASSERT_EQ(::write(ends[1], c.piped.data(), c.piped.size()), static_cast<ssize_t>(c.piped.size()));
        ::close(ends[1]);
        for (int attempt = 0; attempt < 200 && log.render() != c.log; ++attempt)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_EQ(log.render(), c.log);
        capture.finish();
    }
}

TEST_F(LinuxSupervision, MoveAssignmentClosesTheReplacedCopy) {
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

TEST_F(LinuxSupervision, NeverLeaksADescriptor) {
    const fs::path ls = program_copy("ls", ls_program);
    write_file(dir_ / "plain", contents_of(ls_program), 0644);
    const std::set<std::string> before = descriptors_of("self");
    for (int round = 0; round < 20; ++round) {
        {
            HashedExecutable hashed = hash_and_pin(ls.string());
            Launch launch{launch_child_process(hashed.pinned, ls.string(), "/missing")};
            ASSERT_EQ(launch.launched.error, std::error_code());
            read_until_end(launch.launched.stderr_reader);
            hashed.pinned = hash_and_pin(ls.string()).pinned;
        }
        const HashedExecutable plain = hash_and_pin((dir_ / "plain").string());
        ASSERT_EQ(launch_child_process(plain.pinned, (dir_ / "plain").string(), "x").error, system_error(EACCES));
        for (const std::string& failing : {(dir_ / "missing").string(), dir_.string()})
            ASSERT_NE(hash_executable(failing, Digest{}).error, std::error_code());
    }
    EXPECT_EQ(descriptors_of("self"), before);
}

// The service's two forms of a system error's text, for codes as the platform makes them and as they come from the
// C library (a thread or memory that could not be had).
TEST(LinuxSupervisionText, NamesTheSystemMessageAndTheCode) {
    struct Case {
        std::error_code error;
        const char* text;
    };
    const Case cases[] = {
        {system_error(EACCES), "Permission denied (os error 13)"},
        {system_error(ENOENT), "No such file or directory (os error 2)"},
        {system_error(ENOEXEC), "Exec format error (os error 8)"},
        {system_error_from_errno(ENOMEM), "Cannot allocate memory (os error 12)"},
        {system_error_from_errno(EAGAIN), "Resource temporarily unavailable (os error 11)"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(os_error_text(c.error), c.text);
        EXPECT_EQ(error_description_with_code(c.error), c.text);
    }
}

}  // namespace
}  // namespace quorvan::os
