#include "windows/object_security.hpp"

#include <aclapi.h>
#include <sddl.h>

#include <array>
#include <string_view>

#include "windows/file_names.hpp"
#include "windows/handle.hpp"

namespace quorvan::os {

namespace {

// TrustedInstaller, which owns what Windows itself installs; no WELL_KNOWN_SID_TYPE names it.
constexpr const wchar_t* trusted_installer_sid = L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";

}  // namespace

const ServiceAccount& service_account() {
    // The process's own account does not change while it runs, and the token is asked for once.
    static const ServiceAccount account = [] {
        ServiceAccount found;
        HANDLE token = nullptr;
        if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) {
            found.error = last_system_error();
            return found;
        }
        const OwnedHandle owned_token(token);
        std::array<BYTE, sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE> user{};
        DWORD size = 0;
        if (!::GetTokenInformation(token, TokenUser, user.data(), static_cast<DWORD>(user.size()), &size) ||
            !::CopySid(static_cast<DWORD>(found.sid.size()), found.sid.data(),
                       reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid)) {
            found.error = last_system_error();
            return found;
        }
        LocalMemory text;
        if (!::ConvertSidToStringSidW(found.sid.data(), reinterpret_cast<LPWSTR*>(text.receive()))) {
            found.error = last_system_error();
            return found;
        }
        found.text = static_cast<const wchar_t*>(text.get());
        return found;
    }();
    return account;
}

namespace {

bool is_trusted_installer(PSID sid) {
    LocalMemory installer;
    return ::ConvertStringSidToSidW(trusted_installer_sid, installer.receive()) && ::EqualSid(sid, installer.get());
}

Principal principal_of(PSID sid) {
    if (sid == nullptr || !::IsValidSid(sid)) return Principal::other;
    if (::IsWellKnownSid(sid, WinLocalSystemSid) || ::IsWellKnownSid(sid, WinBuiltinAdministratorsSid) ||
        is_trusted_installer(sid))
        return Principal::trusted;
    const ServiceAccount& account = service_account();
    if (!account.error && ::EqualSid(sid, const_cast<BYTE*>(account.sid.data()))) return Principal::trusted;
    for (const WELL_KNOWN_SID_TYPE kind : {WinWorldSid, WinAuthenticatedUserSid, WinBuiltinUsersSid})
        if (::IsWellKnownSid(sid, kind)) return Principal::every_user;
    return Principal::other;
}

AccessEntry entry_of(const void* ace) {
    const auto* header = static_cast<const ACE_HEADER*>(ace);
    AccessEntry entry;
    entry.inherit_only = (header->AceFlags & INHERIT_ONLY_ACE) != 0;
    switch (header->AceType) {
        case ACCESS_ALLOWED_ACE_TYPE:
        case ACCESS_DENIED_ACE_TYPE: {
            // Both kinds share one layout: the mask, then the SID.
            auto* known = static_cast<ACCESS_ALLOWED_ACE*>(const_cast<void*>(ace));
            entry.kind = header->AceType == ACCESS_ALLOWED_ACE_TYPE ? EntryKind::allow : EntryKind::deny;
            entry.mask = known->Mask;
            entry.principal = principal_of(reinterpret_cast<PSID>(&known->SidStart));
            return entry;
        }
        default: entry.kind = EntryKind::unknown; return entry;
    }
}

// Opens a folder on the path for its descriptor only: no data access, every sharing, the link itself if it is one.
OwnedHandle open_folder(const std::wstring& folder) {
    const HANDLE handle = ::CreateFileW(folder.c_str(), READ_CONTROL | FILE_READ_ATTRIBUTES,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                        FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    return OwnedHandle(handle == INVALID_HANDLE_VALUE ? nullptr : handle);
}

bool is_plain_folder(HANDLE folder) {
    BY_HANDLE_FILE_INFORMATION information{};
    return ::GetFileInformationByHandle(folder, &information) &&
           (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
           (information.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
}

bool same_file(HANDLE one, HANDLE other) {
    BY_HANDLE_FILE_INFORMATION first{};
    BY_HANDLE_FILE_INFORMATION second{};
    return ::GetFileInformationByHandle(one, &first) && ::GetFileInformationByHandle(other, &second) &&
           first.dwVolumeSerialNumber == second.dwVolumeSerialNumber && first.nFileIndexHigh == second.nFileIndexHigh &&
           first.nFileIndexLow == second.nFileIndexLow;
}

bool protected_path(HANDLE file) {
    const Result<std::wstring> final_path = final_path_of(file);
    if (final_path.error) return false;
    // Wine resolves the name again after the open, so a link re-pointed since may give another file's name: the
    // folders judged must be those of the file that is open.
    {
        const HANDLE named = ::CreateFileW(final_path.value.c_str(), FILE_READ_ATTRIBUTES,
                                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                           OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
        if (named == INVALID_HANDLE_VALUE) return false;
        const OwnedHandle owned(named);
        if (!same_file(file, named)) return false;
    }
    // \\?\C:\a\b\program.exe: the folders are \\?\C:\a\b, \\?\C:\a and the root \\?\C:\.
    const std::wstring& path = final_path.value;
    constexpr std::size_t root_length = 7;  // \\?\C:\ itself
    if (path.size() <= root_length || path.compare(0, 4, L"\\\\?\\") != 0 || path[5] != L':' || path[6] != L'\\')
        return false;
    std::wstring folder = path.substr(0, path.rfind(L'\\'));
    for (PathPart part = PathPart::program_folder;; part = PathPart::higher_folder) {
        const bool root = folder.size() < root_length;
        // The root is named with its backslash, any other folder without one.
        const OwnedHandle handle = open_folder(root ? folder + L'\\' : folder);
        if (handle.get() == nullptr || !is_plain_folder(handle.get())) return false;
        const Result<ObjectSecurity> security = security_of(handle.get());
        if (security.error || !only_trusted_can_change(security.value, part)) return false;
        if (root) break;
        folder.resize(folder.rfind(L'\\'));
    }
    return true;
}

}  // namespace

Result<ObjectSecurity> security_of(HANDLE object) {
    PSID owner = nullptr;
    PACL dacl = nullptr;
    LocalMemory descriptor;
    const DWORD status =
        ::GetSecurityInfo(object, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
                          nullptr, &dacl, nullptr, reinterpret_cast<PSECURITY_DESCRIPTOR*>(descriptor.receive()));
    if (status != ERROR_SUCCESS) return {system_error(static_cast<int>(status))};
    Result<ObjectSecurity> result;
    result.value.owner = principal_of(owner);
    result.value.has_dacl = dacl != nullptr;
    for (DWORD index = 0; dacl != nullptr && index < dacl->AceCount; ++index) {
        void* ace = nullptr;
        if (!::GetAce(dacl, index, &ace)) return {last_system_error()};
        result.value.entries.push_back(entry_of(ace));
    }
    return result;
}

ProgramStanding standing_of_program(HANDLE file) {
    ProgramStanding standing;
    const Result<ObjectSecurity> security = security_of(file);
    if (security.error) return standing;
    standing.readable_by_everyone = every_user_can_read(security.value);
    standing.in_protected_folder = only_trusted_can_change(security.value, PathPart::program) && protected_path(file);
    return standing;
}

}  // namespace quorvan::os
