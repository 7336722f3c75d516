// Where the allowed program runs from (in place, or a sealed copy), and whose files a refusal shows the digest of.

#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include "hub/supervision/verification.hpp"
#include "os/supervision.hpp"
#include "support/digest_text.hpp"

namespace quorvan::os {
namespace {

namespace fs = std::filesystem;

Sha256Digest digest_of(const fs::path& path) {
    const HashedExecutable hashed = hash_executable(path.string(), Sha256Digest{});
    EXPECT_EQ(hashed.error, std::error_code()) << path;
    return hashed.digest;
}

void copy_as(const fs::path& source, const fs::path& target, mode_t mode) {
    fs::copy_file(source, target, fs::copy_options::overwrite_existing);
    ASSERT_EQ(::chmod(target.c_str(), mode), 0);
}

void make_folder(const fs::path& folder, mode_t mode) {
    fs::create_directories(folder);
    ASSERT_EQ(::chmod(folder.c_str(), mode), 0);
}

// Whether `folder` and every folder above it are the process's own or root's, and writable by no one else.
bool protected_path(fs::path folder) {
    for (;; folder = folder.parent_path()) {
        struct stat status {};
        if (::stat(folder.c_str(), &status) != 0) return false;
        if ((status.st_uid != 0 && status.st_uid != ::geteuid()) || (status.st_mode & (S_IWGRP | S_IWOTH)) != 0)
            return false;
        if (folder == folder.root_path()) return true;
    }
}

std::string read_all(NativeHandle reader) {
    std::string text;
    char buffer[4096];
    for (std::ptrdiff_t got = 0; (got = read_pipe(reader, buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<std::size_t>(got));
    return text;
}

constexpr uid_t another_user = 65534;  // nobody
constexpr uid_t ours = static_cast<uid_t>(-1);
const std::string own_library_ran = "its own library ran\n";
const std::string planted_library_ran = "the planted library ran\n";
const std::string no_library = "error while loading shared libraries";

// The tests' folders sit beside the test programs: /tmp is sticky and writable by all, so nothing under it is
// protected.
class ProgramFolders : public ::testing::Test {
protected:
    void SetUp() override {
        const fs::path base = fs::path(QUORVAN_ORIGIN_PROGRAM).parent_path();
        if (!protected_path(base)) GTEST_SKIP() << base << " is not a protected folder on this machine";
        std::string pattern = (base / "program-folders-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
        marker_ = dir_ / "planted library ran";
        ::setenv("QUORVAN_PLANTED_MARKER", marker_.c_str(), 1);
    }
    void TearDown() override {
        ::unsetenv("QUORVAN_PLANTED_MARKER");
        if (!dir_.empty()) fs::remove_all(dir_);
    }

    struct Run {
        bool in_place = false;
        std::string output;
    };

    // Verifies `program` as the allowed one, launches it and returns what it wrote before it ended.
    static Run run(const fs::path& program) {
        const HashedExecutable hashed = hash_executable(program.string(), digest_of(QUORVAN_ORIGIN_PROGRAM));
        EXPECT_EQ(hashed.error, std::error_code());
        const LaunchedChild launched = launch_child_process(hashed.pinned, program.string(), "x");
        EXPECT_EQ(launched.error, std::error_code());
        Run result{hashed.pinned_in_place, read_all(launched.stderr_reader)};
        terminate_and_wait(launched.child);
        close_child(launched.child);
        close_handle(launched.stderr_reader);
        return result;
    }

    fs::path dir_;
    fs::path marker_;
};

TEST_F(ProgramFolders, RunsInPlaceOnlyWhereNobodyElseCanChangeTheProgramOrItsFolder) {
    struct Case {
        const char* name;
        mode_t outer_mode;  // the folder above the program's
        mode_t folder_mode;
        uid_t folder_owner;
        mode_t file_mode;
        uid_t file_owner;
        const char* library;  // installed beside the program under its own library's name
        bool in_place;
        const std::string& output;  // what it writes (in place), or what its loader's error says
    };
    const Case cases[] = {
        {"protected folder", 0755, 0755, ours, 0755, ours, QUORVAN_ORIGIN_LIBRARY, true, own_library_ran},
        {"protected folder, searchable only", 0711, 0711, ours, 0700, ours, QUORVAN_ORIGIN_LIBRARY, true,
         own_library_ran},
        // Whatever is installed in a protected folder is the installer's choice, and runs; this row shows the
        // planted library would leave its marker if it ever ran.
        {"library installed in a protected folder", 0755, 0755, ours, 0755, ours, QUORVAN_PLANTED_LIBRARY, true,
         planted_library_ran},
        {"another user's folder, planted library", 0755, 0755, another_user, 0755, ours, QUORVAN_PLANTED_LIBRARY, false,
         no_library},
        {"folder writable by others", 0755, 0757, ours, 0755, ours, QUORVAN_PLANTED_LIBRARY, false, no_library},
        {"folder writable by its group", 0755, 0775, ours, 0755, ours, QUORVAN_PLANTED_LIBRARY, false, no_library},
        {"sticky folder writable by all", 0755, 01777, ours, 0755, ours, QUORVAN_PLANTED_LIBRARY, false, no_library},
        {"a folder above writable by others", 0757, 0755, ours, 0755, ours, QUORVAN_PLANTED_LIBRARY, false, no_library},
        {"file writable by others", 0755, 0755, ours, 0757, ours, QUORVAN_PLANTED_LIBRARY, false, no_library},
        {"another user's file", 0755, 0755, ours, 0755, another_user, QUORVAN_PLANTED_LIBRARY, false, no_library},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if ((c.folder_owner != ours || c.file_owner != ours) && ::geteuid() != 0) continue;  // chown needs root
        const fs::path folder = dir_ / std::to_string(++index) / "bin";
        make_folder(folder.parent_path(), c.outer_mode);
        make_folder(folder, 0755);
        const fs::path program = folder / "program";
        copy_as(QUORVAN_ORIGIN_PROGRAM, program, c.file_mode);
        copy_as(c.library, folder / fs::path(QUORVAN_ORIGIN_LIBRARY).filename(), 0755);
        ASSERT_EQ(::chown(program.c_str(), c.file_owner, ours), 0);
        ASSERT_EQ(::chown(folder.c_str(), c.folder_owner, ours), 0);
        ASSERT_EQ(::chmod(folder.c_str(), c.folder_mode), 0);
        fs::remove(marker_);

        const Run ran = run(program);
        EXPECT_EQ(ran.in_place, c.in_place);
        // A sealed copy has no folder for `$ORIGIN`: the program finds no library and ends at once.
        if (c.in_place)
            EXPECT_EQ(ran.output, c.output);
        else
            EXPECT_NE(ran.output.find(c.output), std::string::npos) << ran.output;
        EXPECT_EQ(fs::exists(marker_), c.output == planted_library_ran) << "the planted library ran";
    }
}

// Gives `file` an access list that keeps its bits for everyone but the user nobody (65534), who may not read it;
// false where the filesystem keeps none. The list is the kernel's own form of system.posix_acl_access.
bool deny_nobody_reading(const fs::path& file) {
    struct Entry {
        std::uint16_t tag, permissions;
        std::uint32_t id;
    };
    constexpr std::uint32_t version = 2, anyone = 0xFFFFFFFF;
    const Entry entries[] = {
        {0x01, 6, anyone}, {0x02, 0, 65534}, {0x04, 4, anyone}, {0x10, 4, anyone}, {0x20, 4, anyone}};
    std::string value(reinterpret_cast<const char*>(&version), sizeof version);
    value.append(reinterpret_cast<const char*>(entries), sizeof entries);
    return ::setxattr(file.c_str(), "system.posix_acl_access", value.data(), value.size(), 0) == 0;
}

// A refusal shows the digest of a file only when every local user could read it; the event keeps it in any case.
TEST_F(ProgramFolders, ARefusalShowsTheDigestOnlyOfAFileEveryLocalUserCouldRead) {
    struct Case {
        const char* name;
        mode_t outer_mode;
        mode_t folder_mode;
        mode_t file_mode;
        bool shown;
        bool access_list = false;  // the file carries one that denies nobody (65534) what its bits grant
    };
    const Case cases[] = {
        {"world-readable file", 0755, 0755, 0644, true},
        {"world-readable file in a searchable-only folder", 0711, 0711, 0644, true},
        {"owner-only file", 0755, 0755, 0600, false},
        {"file for its group", 0755, 0755, 0640, false},
        // The members of the file's group, and its owner, are judged by their own bits, not by the others'.
        {"file its group may not read", 0755, 0755, 0604, false},
        {"file its owner may not read", 0755, 0755, 0044, false},
        {"file in an owner-only folder", 0755, 0700, 0644, false},
        {"file below an owner-only folder", 0700, 0755, 0644, false},
        {"file in a folder others may list but not search", 0755, 0754, 0644, false},
        {"file in a folder its group may not search", 0755, 0705, 0644, false},
        {"world-readable file with an access list", 0755, 0755, 0644, false, true},
    };
    const std::string bytes = "1234\n";
    const std::string digest = quorvan::testing::sha256_text(bytes);
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path folder = dir_ / ("readable-" + std::to_string(++index)) / "files";
        make_folder(folder.parent_path(), c.outer_mode);
        make_folder(folder, c.folder_mode);
        const fs::path file = folder / "secret";
        std::ofstream(file, std::ios::binary) << bytes;
        ASSERT_EQ(::chmod(file.c_str(), c.file_mode), 0);
        if (c.access_list && !deny_nobody_reading(file)) {
            std::cout << "[ SKIPPED  ] " << c.name << ": this filesystem keeps no access lists\n";
            continue;
        }

        EXPECT_EQ(open_executable(file.string()).readable_by_everyone, c.shown);
        const Verification verification = verify_executable(file.string(), 1 << 20);
        EXPECT_FALSE(verification.allowed);
        EXPECT_EQ(verification.refusal, refusal_text(c.shown ? digest : ""));
        EXPECT_EQ(verification.digest, digest) << "the event names the digest";
        EXPECT_EQ(verification.unread_reason, "");
    }
}

// The allowed program is launched wherever the service can read it, whoever else can.
TEST_F(ProgramFolders, TheAllowedProgramInAnOwnerOnlyFolderIsStillAllowed) {
    const fs::path folder = dir_ / "owner only";
    make_folder(folder, 0700);
    const fs::path child = folder / "child";
    copy_as(QUORVAN_TEST_CHILD, child, 0700);
    const Verification verification = verify_executable(child.string(), std::uint64_t{1} << 30);
    EXPECT_TRUE(verification.allowed) << verification.refusal;
}

}  // namespace
}  // namespace quorvan::os
