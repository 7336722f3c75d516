/*
 * Sorts Windows paths by their leading characters, without asking the system. The launch code
 * calls location_of_full_path before it opens a file and drive_of_final_path on the opened file's
 * resolved name. final_path_from_kernel_name yields a form that drive_of_final_path accepts, so
 * either source of that name can feed it. Only the first check takes forward slashes; the other
 * two want backslashes.
 */
#include "windows/path_location.hpp"

namespace quorvan::os {

namespace {

bool is_separator(wchar_t c) { return c == L'\\' || c == L'/'; }
bool is_letter(wchar_t c) { return (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z'); }

// "C:\" at the start of `path`.
bool starts_with_drive(std::wstring_view path) {
    return path.size() >= 3 && is_letter(path[0]) && path[1] == L':' && is_separator(path[2]);
}

// Folds only `text`, so `upper_ascii` must already be in capitals: a small letter there would
// never match.
bool equals_ignoring_case(std::wstring_view text, std::wstring_view upper_ascii) {
    if (text.size() != upper_ascii.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const wchar_t c = text[i] >= L'a' && text[i] <= L'z' ? static_cast<wchar_t>(text[i] - L'a' + L'A') : text[i];
        if (c != upper_ascii[i]) return false;
    }
    return true;
}

}  // namespace

PathLocation location_of_full_path(std::wstring_view path) {
    if (starts_with_drive(path)) return PathLocation::drive;
    // Relative, drive-relative (C:x) and single-slash paths end here, as does an empty one.
    if (path.size() < 2 || !is_separator(path[0]) || !is_separator(path[1])) return PathLocation::namespace_;
    // \\?\ (no normalisation) and \\.\ (the device namespace), with either slash.
    if (path.size() >= 4 && (path[2] == L'?' || path[2] == L'.') && is_separator(path[3])) {
        const std::wstring_view rest = path.substr(4);
        if (starts_with_drive(rest)) return PathLocation::drive;
        if (rest.size() >= 3 && equals_ignoring_case(rest.substr(0, 3), L"UNC") &&
            (rest.size() == 3 || is_separator(rest[3])))
            return PathLocation::network;
        return PathLocation::namespace_;
    }
    // \\server\share: whatever the server's name, even "?" or "." followed by more.
    return PathLocation::network;
}

std::optional<wchar_t> drive_of_final_path(std::wstring_view final_path) {
    constexpr std::wstring_view prefix = L"\\\\?\\";
    // substr clamps to the text's length, so a shorter name compares unequal instead of throwing.
    if (final_path.substr(0, prefix.size()) != prefix) return std::nullopt;
    const std::wstring_view rest = final_path.substr(prefix.size());
    if (rest.size() < 3 || !is_letter(rest[0]) || rest[1] != L':' || rest[2] != L'\\') return std::nullopt;
    return rest[0];
}

std::optional<std::wstring> final_path_from_kernel_name(std::wstring_view kernel_name) {
    constexpr std::wstring_view dos_devices = L"\\??\\";
    if (kernel_name.substr(0, dos_devices.size()) != dos_devices) return std::nullopt;
    const std::wstring_view rest = kernel_name.substr(dos_devices.size());
    if (rest.size() < 3 || !is_letter(rest[0]) || rest[1] != L':' || rest[2] != L'\\') return std::nullopt;
    return L"\\\\?\\" + std::wstring(rest);
}

}  // namespace quorvan::os
