#include "windows/private_copy.hpp"

#include <aclapi.h>
#include <knownfolders.h>
#include <sddl.h>
#include <shlobj.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "windows/file_names.hpp"
#include "windows/object_security.hpp"

namespace quorvan::os {

namespace {

// Writing and moving a copy in pieces of this size; more only saves calls.
constexpr DWORD copy_piece = 64 * 1024;
// A copy's folder is named after the service's process and a count; a name taken by an earlier run is skipped, at
// most this many times in a row.
constexpr int folder_name_attempts = 64;

// The folders' descriptor: the system, the administrators and the service's account, nothing inherited from above.
Result<std::wstring> folder_descriptor_text() {
    const ServiceAccount& account = service_account();
    if (account.error) return {account.error};
    return {{}, L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;" + account.text + L")"};
}

// Makes `folder`, or takes the one that is there, as a folder only the trusted can change. A folder someone else
// made first (a user may make folders in ProgramData) gets the service's own owner and descriptor; a link or a file
// of that name is refused.
std::error_code prepare_folder(const std::wstring& folder, PSECURITY_DESCRIPTOR descriptor) {
    SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor, FALSE};
    if (::CreateDirectoryW(folder.c_str(), &attributes)) return {};
    if (::GetLastError() != ERROR_ALREADY_EXISTS) return last_system_error();
    const HANDLE existing =
        ::CreateFileW(folder.c_str(), READ_CONTROL | WRITE_DAC | WRITE_OWNER | FILE_READ_ATTRIBUTES,
                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                      FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (existing == INVALID_HANDLE_VALUE) return last_system_error();
    const OwnedHandle handle(existing);
    BY_HANDLE_FILE_INFORMATION information{};
    if (!::GetFileInformationByHandle(existing, &information)) return last_system_error();
    if ((information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 ||
        (information.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
        return system_error(ERROR_DIRECTORY);
    Result<ObjectSecurity> security = security_of(existing);
    if (!security.error && only_trusted_can_change(security.value, PathPart::program_folder)) return {};
    BOOL present = FALSE;
    BOOL defaulted = FALSE;
    PACL dacl = nullptr;
    if (!::GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted)) return last_system_error();
    const ServiceAccount& account = service_account();
    if (account.error) return account.error;
    const DWORD status =
        ::SetSecurityInfo(existing, SE_FILE_OBJECT,
                          OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                          const_cast<BYTE*>(account.sid.data()), nullptr, dacl, nullptr);
    if (status != ERROR_SUCCESS) return system_error(static_cast<int>(status));
    security = security_of(existing);
    if (security.error) return security.error;
    return only_trusted_can_change(security.value, PathPart::program_folder) ? std::error_code()
                                                                             : system_error(ERROR_ACCESS_DENIED);
}

// The folder of every copy, below ProgramData.
constexpr const wchar_t* folder_levels[] = {L"\\Quorvan", L"\\Private copies"};

Result<std::wstring> program_data_folder() {
    PWSTR program_data = nullptr;
    const HRESULT found = ::SHGetKnownFolderPath(FOLDERID_ProgramData, 0, nullptr, &program_data);
    std::wstring folder = SUCCEEDED(found) ? program_data : L"";
    ::CoTaskMemFree(program_data);
    if (!SUCCEEDED(found)) return {system_error(HRESULT_CODE(found))};
    return {{}, folder};
}

// One copy is made or removed at a time, so that the removal of ended copies never meets one that is being made
// (between its writing and its pin it is open to nobody).
std::mutex& copies_lock() {
    static std::mutex lock;
    return lock;
}

// The folder of every copy, each level made or taken as prepare_folder says.
Result<std::wstring> copies_folder() {
    const Result<std::wstring> descriptor_text = folder_descriptor_text();
    if (descriptor_text.error) return {descriptor_text.error};
    LocalMemory descriptor;
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(
            descriptor_text.value.c_str(), SDDL_REVISION_1,
            reinterpret_cast<PSECURITY_DESCRIPTOR*>(descriptor.receive()), nullptr))
        return {last_system_error()};
    Result<std::wstring> program_data = program_data_folder();
    if (program_data.error) return program_data;
    std::wstring folder = std::move(program_data.value);
    for (const wchar_t* level : folder_levels) {
        folder += level;
        if (const std::error_code error = prepare_folder(folder, descriptor.get())) return {error};
    }
    return {{}, folder};
}

// Removes the copies whose programs have ended. A running program's image cannot be deleted, so its copy, and the
// folder holding it, stay; the copy is read-only, so its attribute is cleared for the attempt and set again on failure.
void remove_ended_copies(const std::wstring& folder) {
    WIN32_FIND_DATAW found{};
    const HANDLE folders = ::FindFirstFileW((folder + L"\\*").c_str(), &found);
    if (folders == INVALID_HANDLE_VALUE) return;
    do {
        const std::wstring name = found.cFileName;
        if (name == L"." || name == L".." || (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) continue;
        const std::wstring copy_folder = folder + L'\\' + name;
        WIN32_FIND_DATAW file{};
        const HANDLE files = ::FindFirstFileW((copy_folder + L"\\*").c_str(), &file);
        if (files != INVALID_HANDLE_VALUE) {
            do {
                if ((file.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) continue;
                const std::wstring copy = copy_folder + L'\\' + file.cFileName;
                ::SetFileAttributesW(copy.c_str(), FILE_ATTRIBUTE_NORMAL);
                if (!::DeleteFileW(copy.c_str())) ::SetFileAttributesW(copy.c_str(), file.dwFileAttributes);
            } while (::FindNextFileW(files, &file));
            ::FindClose(files);
        }
        ::RemoveDirectoryW(copy_folder.c_str());
    } while (::FindNextFileW(folders, &found));
    ::FindClose(folders);
}

// A new, empty folder for one copy, made with the descriptor inherited from the copies' folder.
Result<std::wstring> new_copy_folder(const std::wstring& folder) {
    static std::atomic<unsigned> count{0};
    for (int attempt = 0; attempt < folder_name_attempts; ++attempt) {
        const std::wstring name = folder + L'\\' + std::to_wstring(::GetCurrentProcessId()) + L'-' +
                                  std::to_wstring(count.fetch_add(1, std::memory_order_relaxed));
        if (::CreateDirectoryW(name.c_str(), nullptr)) return {{}, name};
        if (::GetLastError() != ERROR_ALREADY_EXISTS) return {last_system_error()};
    }
    return {system_error(ERROR_ALREADY_EXISTS)};
}

// The file name of `source` as the file system resolved it.
Result<std::wstring> file_name_of(HANDLE source) {
    Result<std::wstring> path = final_path_of(source);
    if (path.error) return path;
    path.value.erase(0, path.value.rfind(L'\\') + 1);
    return path;
}

std::error_code copy_bytes(HANDLE source, HANDLE copy, std::uint64_t size, CallWatch* watch) {
    LARGE_INTEGER start{};
    if (!::SetFilePointerEx(source, start, nullptr, FILE_BEGIN)) return last_system_error();
    std::vector<BYTE> piece(copy_piece);
    std::uint64_t done = 0;
    while (done < size) {
        const DWORD wanted = static_cast<DWORD>(std::min<std::uint64_t>(piece.size(), size - done));
        DWORD read = 0;
        BOOL succeeded = FALSE;
        {
            const WatchedCall call(watch);
            succeeded = ::ReadFile(source, piece.data(), wanted, &read, nullptr);
        }
        if (!succeeded) return last_system_error();
        // A file that ended sooner: the digest of the copy decides.
        if (read == 0) break;
        DWORD written = 0;
        if (!::WriteFile(copy, piece.data(), read, &written, nullptr) || written != read) return last_system_error();
        done += read;
    }
    ::SecureZeroMemory(piece.data(), piece.size());
    return {};
}

}  // namespace

Result<OwnedHandle> make_private_copy(HANDLE source, std::uint64_t size, CallWatch* watch) {
    const Result<std::wstring> name = file_name_of(source);
    if (name.error) return {name.error};
    const std::lock_guard<std::mutex> one_at_a_time(copies_lock());
    const Result<std::wstring> folder = copies_folder();
    if (folder.error) return {folder.error};
    remove_ended_copies(folder.value);
    const Result<std::wstring> copy_folder = new_copy_folder(folder.value);
    if (copy_folder.error) return {copy_folder.error};
    const std::wstring path = copy_folder.value + L'\\' + name.value;
    const auto abandon = [&](std::error_code error) {
        ::SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
        ::DeleteFileW(path.c_str());
        ::RemoveDirectoryW(copy_folder.value.c_str());
        return Result<OwnedHandle>{error};
    };
    {
        const HANDLE writer =
            ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (writer == INVALID_HANDLE_VALUE) return abandon(last_system_error());
        const OwnedHandle owned_writer(writer);
        if (const std::error_code error = copy_bytes(source, writer, size, watch)) return abandon(error);
    }
    if (!::SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_READONLY)) return abandon(last_system_error());
    const HANDLE pinned = ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                        FILE_ATTRIBUTE_NORMAL, nullptr);
    if (pinned == INVALID_HANDLE_VALUE) return abandon(last_system_error());
    return {{}, OwnedHandle(pinned)};
}

void remove_ended_private_copies() {
    const std::lock_guard<std::mutex> one_at_a_time(copies_lock());
    const Result<std::wstring> program_data = program_data_folder();
    if (program_data.error) return;
    const std::wstring quorvan = program_data.value + folder_levels[0];
    const std::wstring copies = quorvan + folder_levels[1];
    remove_ended_copies(copies);
    // Only empty folders are removed: a running program's copy keeps its own.
    ::RemoveDirectoryW(copies.c_str());
    ::RemoveDirectoryW(quorvan.c_str());
}

}  // namespace quorvan::os
