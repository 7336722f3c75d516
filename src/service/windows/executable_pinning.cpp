// Hashing and pinning on Windows: the file is opened without write or delete sharing and read through that handle,
// which stays open until after the launch, so the child runs the bytes that were hashed.

#include <windows.h>

#include <aclapi.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "os/supervision.hpp"
#include "os/system_error.hpp"
#include "windows/file_names.hpp"
#include "windows/handle.hpp"
#include "windows/path_location.hpp"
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

// Whether the file's own security descriptor lets every local user read it: an allow entry with read-data for
// Everyone, Authenticated Users or Users, and no deny entry of read-data for anyone (a denied user is a local user
// who could not read it). A first, conservative reading of the DACL: a file it cannot judge counts as not readable.
// Traversal needs no right of its own: Windows grants every user bypass traverse checking.
bool readable_by_everyone(HANDLE file) {
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (::GetSecurityInfo(file, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr,
                          &descriptor) != ERROR_SUCCESS)
        return false;
    bool allowed = dacl == nullptr;  // a NULL DACL grants everything to everyone
    bool denied = false;
    constexpr ACCESS_MASK read_rights = FILE_READ_DATA | GENERIC_READ | GENERIC_ALL;
    WELL_KNOWN_SID_TYPE everyone_kinds[] = {WinWorldSid, WinAuthenticatedUserSid, WinBuiltinUsersSid};
    for (DWORD index = 0; dacl != nullptr && index < dacl->AceCount; ++index) {
        void* entry = nullptr;
        if (!::GetAce(dacl, index, &entry)) {
            denied = true;
            break;
        }
        const auto* header = static_cast<const ACE_HEADER*>(entry);
        if ((header->AceFlags & INHERIT_ONLY_ACE) != 0) continue;
        if (header->AceType == ACCESS_DENIED_ACE_TYPE) {
            denied = denied || (static_cast<const ACCESS_DENIED_ACE*>(entry)->Mask & read_rights) != 0;
        } else if (header->AceType == ACCESS_ALLOWED_ACE_TYPE) {
            auto* allow = static_cast<ACCESS_ALLOWED_ACE*>(entry);
            if ((allow->Mask & read_rights) == 0) continue;
            for (const WELL_KNOWN_SID_TYPE kind : everyone_kinds)
                allowed = allowed || ::IsWellKnownSid(reinterpret_cast<PSID>(&allow->SidStart), kind);
        } else if (header->AceType != SYSTEM_AUDIT_ACE_TYPE) {
            denied = true;  // an entry of a kind this reading does not weigh (callback, object): not judged
        }
    }
    ::LocalFree(descriptor);
    return allowed && !denied;
}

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
    opened.readable_by_everyone = readable_by_everyone(file);
    return opened;
}

HashedExecutable hash_opened_executable(OpenedExecutable opened, const Sha256Digest& pin_when,
                                        const std::atomic<bool>* withdrawn, CallWatch* watch) {
    // Any file is pinned: the pin is the handle it is read through, which costs nothing more.
    static_cast<void>(pin_when);
    HashedExecutable result;
    result.readable_by_everyone = opened.readable_by_everyone;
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
    result.pinned = std::move(opened.file);
    return result;
}

HashedExecutable hash_executable(std::string_view path, const Sha256Digest& pin_when,
                                 const std::atomic<bool>* withdrawn, CallWatch* watch) {
    return hash_opened_executable(open_executable(path, watch), pin_when, withdrawn, watch);
}

}  // namespace quorvan::os
