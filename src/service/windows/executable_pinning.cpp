// Hashing and pinning on Windows: the file is opened without write or delete sharing and read through that handle,
// which stays open until after the launch, so the child runs the bytes that were hashed. One in a protected folder
// runs in place, so that the libraries installed beside it load; any other runs from a private copy of its bytes,
// beside which there is nothing to load.

#include <windows.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "os/supervision.hpp"
#include "os/system_error.hpp"
#include "windows/file_names.hpp"
#include "windows/handle.hpp"
#include "windows/object_security.hpp"
#include "windows/path_location.hpp"
#include "windows/private_copy.hpp"
#include "windows/sha256.hpp"
#include "windows/text_conversion.hpp"

namespace quorvan::os {

namespace {

// Why a file is not read, for the service's event: reasons of the service's own, not the system's errors.
constexpr std::string_view network_path_reason =
    "the path names a network share; the service reads only files on this machine's fixed disks";
constexpr std::string_view namespace_path_reason =
    "the path names a device or another namespace, not a file on a fixed disk";
constexpr std::string_view not_on_fixed_disk_reason =
    "the file is not on a fixed disk of this machine (a share behind a mapped drive or a link, or removable media)";

}  // namespace

OpenedExecutable open_executable(std::string_view path, CallWatch* watch) {
    OpenedExecutable opened;
    const auto failed = [&opened](std::error_code error, std::string_view reason = {}) {
        opened.error = error;
        opened.refusal_reason = reason;
        opened.file = PinnedExecutable();
        return std::move(opened);
    };
    // The system would read the name only up to the NUL, which is another file.
    if (path.find('\0') != std::string_view::npos) return failed(system_error(ERROR_INVALID_NAME));
    const Result<std::wstring> wide_path = strict_utf16(path);
    if (wide_path.error) return failed(wide_path.error);
    // Judged on the path the system would open, and that very path is opened: a share is never contacted (it would
    // make the service's account authenticate to a host the client chose, and an unreachable one would hold the
    // start), and a device or another namespace holds no program the service launches.
    const Result<std::wstring> full_path = full_path_of(wide_path.value);
    if (full_path.error) return failed(full_path.error);
    switch (location_of_full_path(full_path.value)) {
        case PathLocation::drive: break;
        case PathLocation::network: return failed(system_error(ERROR_BAD_NETPATH), network_path_reason);
        case PathLocation::namespace_: return failed(system_error(ERROR_BAD_PATHNAME), namespace_path_reason);
    }
    // Read sharing only: until the pinned handle is closed after the launch nobody can write, rename or delete
    // the file, so the child runs the bytes hashed here. A file someone holds open for writing is refused.
    // Should a drive path still lead to a pipe (through a link), its server could impersonate the service (which
    // runs as LocalSystem): the quality of service lets such a server identify the service, never act as it.
    HANDLE file = INVALID_HANDLE_VALUE;
    {
        const WatchedCall call(watch);
        file = ::CreateFileW(full_path.value.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
    }
    if (file == INVALID_HANDLE_VALUE) return failed(last_system_error());
    opened.file = PinnedExecutable(to_native(file));
    const WatchedCall call(watch);
    if (const std::error_code error = refuse_unless_disk_file(file)) return failed(error);
    if (const std::error_code error = refuse_unless_on_fixed_disk(file))
        return failed(error, error == std::error_code(system_error(ERROR_ACCESS_DENIED)) ? not_on_fixed_disk_reason
                                                                                         : std::string_view());
    LARGE_INTEGER size{};
    if (!::GetFileSizeEx(file, &size)) return failed(last_system_error());
    opened.size = static_cast<std::uint64_t>(size.QuadPart);
    opened.path = std::string(path);
    const ProgramStanding standing = standing_of_program(file);
    opened.readable_by_everyone = standing.readable_by_everyone;
    opened.in_protected_folder = standing.in_protected_folder;
    return opened;
}

HashedExecutable hash_opened_executable(OpenedExecutable opened, const Sha256Digest& pin_when,
                                        const std::atomic<bool>* withdrawn, CallWatch* watch) {
    HashedExecutable result;
    result.readable_by_everyone = opened.readable_by_everyone;
    result.run_error = opened.run_error;
    if (opened.error) {
        result.error = opened.error;
        result.refusal_reason = opened.refusal_reason;
        return result;
    }
    const HANDLE file = reinterpret_cast<HANDLE>(opened.file.handle());
    const Result<Sha256Digest> digest = digest_file(file, opened.size, withdrawn, watch);
    if (digest.error) {
        result.error = digest.error;
        result.abandoned = digest.error == system_error(ERROR_OPERATION_ABORTED) && withdrawn != nullptr &&
                           withdrawn->load(std::memory_order_relaxed);
        if (digest.error == longer_than_its_size()) result.refusal_reason = longer_than_its_size_reason;
        return result;
    }
    result.digest = digest.value;
    if (result.digest != pin_when) return result;
    if (opened.in_protected_folder) {
        // Nobody else can change the file or what its folder holds: the pinned file itself runs.
        result.pinned = std::move(opened.file);
        result.pinned_in_place = true;
        return result;
    }
    // The copy is hashed again through its own pin, so that the digest is of the bytes that will run.
    Result<OwnedHandle> copy = make_private_copy(file, opened.size, watch);
    if (copy.error) {
        result.error = copy.error;
        return result;
    }
    opened.file = PinnedExecutable();
    const Result<Sha256Digest> copy_digest = digest_file(copy.value.get(), opened.size, nullptr);
    if (copy_digest.error) {
        result.error = copy_digest.error;
        return result;
    }
    result.digest = copy_digest.value;
    if (result.digest == pin_when) result.pinned = PinnedExecutable(to_native(copy.value.release()));
    return result;
}

HashedExecutable hash_executable(std::string_view path, const Sha256Digest& pin_when,
                                 const std::atomic<bool>* withdrawn, CallWatch* watch) {
    return hash_opened_executable(open_executable(path, watch), pin_when, withdrawn, watch);
}

}  // namespace quorvan::os
