#include "windows/file_names.hpp"

// winternl.h needs the types of windows.h.
#include <winternl.h>

#include <array>
#include <cstddef>
#include <optional>
#include <vector>

#include "windows/path_location.hpp"

namespace quorvan::os {

namespace {

// What NtQueryObject answers when the buffer is too small, and the size it needs is in its last argument.
constexpr NTSTATUS status_buffer_overflow = static_cast<NTSTATUS>(0x80000005);
constexpr NTSTATUS status_info_length_mismatch = static_cast<NTSTATUS>(0xC0000004);
constexpr NTSTATUS status_buffer_too_small = static_cast<NTSTATUS>(0xC0000023);
// Device characteristics (FILE_FS_DEVICE_INFORMATION), as the driver kit's headers name them.
constexpr ULONG file_removable_media = 0x1;
constexpr ULONG file_remote_device = 0x10;

std::error_code error_of_status(NTSTATUS status) {
    const ULONG code = ::RtlNtStatusToDosError(status);
    return system_error(code != 0 ? static_cast<int>(code) : ERROR_GEN_FAILURE);
}

using Text = Result<std::wstring>;

// Fills a text through `fill(buffer, size)`, a Win32 call that returns the length it wrote (less than `size`), the
// size it needs with its terminating NUL (when `size` is too small), or 0 with the error in GetLastError. Asked again
// with the size it tells; the answer may grow in between (the current folder changes, a file is renamed), so a few
// times. `on_failure` decides what a 0 means.
template <class Fill, class OnFailure>
Text fill_asking_again(std::size_t initial_size, Fill fill, OnFailure on_failure) {
    Text text{{}, std::wstring(initial_size, L'\0')};
    for (int attempt = 0; attempt < 4; ++attempt) {
        const DWORD length = fill(text.value.data(), static_cast<DWORD>(text.value.size()));
        if (length == 0) return on_failure();
        if (length < text.value.size()) {
            text.value.resize(length);
            return text;
        }
        text.value.assign(length, L'\0');
    }
    return {system_error(ERROR_INSUFFICIENT_BUFFER)};
}

template <class Fill>
Text fill_asking_again(std::size_t initial_size, Fill fill) {
    return fill_asking_again(initial_size, fill, [] { return Text{last_system_error()}; });
}

// The kernel's name of the open file, turned into a final path (\\?\C:\...). Wine gives it as \??\C:\...; Windows
// names the volume's device (\Device\HarddiskVolume3\...), which is refused, but Windows never needs this: its
// GetFinalPathNameByHandleW tells the size it needs.
Text final_path_from_kernel(HANDLE file) {
    // UNICODE_STRING and its characters; operator new's alignment suits the structure.
    std::vector<std::byte> storage(sizeof(OBJECT_NAME_INFORMATION) + 1024 * sizeof(wchar_t));
    for (int attempt = 0; attempt < 4; ++attempt) {
        ULONG needed = 0;
        const NTSTATUS status =
            ::NtQueryObject(file, ObjectNameInformation, storage.data(), static_cast<ULONG>(storage.size()), &needed);
        if ((status == status_buffer_overflow || status == status_info_length_mismatch ||
             status == status_buffer_too_small) &&
            needed > storage.size()) {
            storage.resize(needed);
            continue;
        }
        if (!NT_SUCCESS(status)) return {error_of_status(status)};
        const auto* information = reinterpret_cast<const OBJECT_NAME_INFORMATION*>(storage.data());
        const std::wstring_view kernel_name(information->Name.Buffer, information->Name.Length / sizeof(wchar_t));
        std::optional<std::wstring> converted = final_path_from_kernel_name(kernel_name);
        if (!converted) return {system_error(ERROR_MORE_DATA)};
        return {{}, std::move(*converted)};
    }
    return {system_error(ERROR_INSUFFICIENT_BUFFER)};
}

}  // namespace

Result<std::wstring> final_path_of(HANDLE file) {
    return fill_asking_again(
        MAX_PATH,
        [&](wchar_t* buffer, DWORD size) {
            return ::GetFinalPathNameByHandleW(file, buffer, size, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
        },
        [&] {
            // Wine fills a MAX_PATH buffer of its own first and fails with ERROR_MORE_DATA for any longer name,
            // whatever the caller's buffer, without telling the size: the kernel's name is asked for instead.
            if (::GetLastError() == ERROR_MORE_DATA) return final_path_from_kernel(file);
            return Text{last_system_error()};
        });
}

namespace {

// The 8.3 form of a final path (\\?\C:\PROGRA~1\...), or the path itself where the volume keeps no short names.
Text short_path_of(const std::wstring& path) {
    return fill_asking_again(
        path.size() + 1, [&](wchar_t* buffer, DWORD size) { return ::GetShortPathNameW(path.c_str(), buffer, size); });
}

// Where a file is: its volume and its index on that volume.
Result<std::array<DWORD, 3>> identity_of(HANDLE file) {
    BY_HANDLE_FILE_INFORMATION information{};
    if (!::GetFileInformationByHandle(file, &information)) return {last_system_error()};
    return {{}, {information.dwVolumeSerialNumber, information.nFileIndexHigh, information.nFileIndexLow}};
}

}  // namespace

Result<std::wstring> full_path_of(const std::wstring& path) {
    return fill_asking_again(
        MAX_PATH, [&](wchar_t* buffer, DWORD size) { return ::GetFullPathNameW(path.c_str(), size, buffer, nullptr); });
}

std::error_code refuse_unless_disk_file(HANDLE file) {
    if (::GetFileType(file) != FILE_TYPE_DISK) return system_error(ERROR_ACCESS_DENIED);
    BY_HANDLE_FILE_INFORMATION information{};
    if (!::GetFileInformationByHandle(file, &information)) return last_system_error();
    if ((information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return system_error(ERROR_ACCESS_DENIED);
    return {};
}

std::error_code refuse_unless_on_fixed_disk(HANDLE file) {
    IO_STATUS_BLOCK io{};
    FILE_FS_DEVICE_INFORMATION device{};
    const NTSTATUS status = ::NtQueryVolumeInformationFile(file, &io, &device, sizeof device, FileFsDeviceInformation);
    if (!NT_SUCCESS(status)) return error_of_status(status);
    if ((device.Characteristics & (file_remote_device | file_removable_media)) != 0)
        return system_error(ERROR_ACCESS_DENIED);
    const Text final_path = final_path_of(file);
    if (final_path.error) return final_path.error;
    const std::optional<wchar_t> drive = drive_of_final_path(final_path.value);
    if (!drive) return system_error(ERROR_ACCESS_DENIED);
    const wchar_t root[] = {*drive, L':', L'\\', L'\0'};
    const UINT type = ::GetDriveTypeW(root);
    return type == DRIVE_FIXED || type == DRIVE_RAMDISK ? std::error_code() : system_error(ERROR_ACCESS_DENIED);
}

Result<std::wstring> launch_name_of(HANDLE pinned) {
    Text name = final_path_of(pinned);
    if (name.error) return name;
    // Windows launches a \\?\ path of any length; Wine's CreateProcessW looks the program up in a MAX_PATH buffer
    // and fails with ERROR_FILE_NOT_FOUND. The 8.3 form of a long name is short enough, and is checked below like
    // any other name. A volume without short names gives the same path back.
    if (name.value.size() >= MAX_PATH) {
        Text short_name = short_path_of(name.value);
        if (short_name.error) return short_name;
        if (short_name.value.size() < name.value.size()) name.value = std::move(short_name.value);
    }
    // Windows names the open file itself. Wine resolves the opened path once more after the open, so a link in it
    // re-pointed meanwhile gives another file's name; that name must not be launched. Attributes only: the open
    // asks for no data access, so it neither conflicts with the pin's sharing nor reads anything.
    const HANDLE named = ::CreateFileW(
        name.value.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
        OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
    if (named == INVALID_HANDLE_VALUE) return {last_system_error()};
    const Result<std::array<DWORD, 3>> pinned_identity = identity_of(pinned);
    const Result<std::array<DWORD, 3>> named_identity = identity_of(named);
    ::CloseHandle(named);
    if (pinned_identity.error) return {pinned_identity.error};
    if (named_identity.error) return {named_identity.error};
    if (pinned_identity.value != named_identity.value) return {system_error(ERROR_FILE_INVALID)};
    return name;
}

}  // namespace quorvan::os
