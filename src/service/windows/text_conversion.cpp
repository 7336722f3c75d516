/*
 * Converts text between UTF-8 and UTF-16 by calling the Windows converter twice: without a buffer
 * to learn the size, then again to fill a string of that size. Lengths are passed explicitly, so
 * the input needs no terminator and the result counts none. Empty text is answered beforehand,
 * because the converter treats a length of 0 as an error.
 */
#include "windows/text_conversion.hpp"

#include <windows.h>

#include <climits>

namespace quorvan::os {

namespace {

int last_error() {
    const DWORD code = ::GetLastError();
    // Callers read 0 as success, so a failed call that left no code must still count as a failure.
    return code != 0 ? static_cast<int>(code) : ERROR_GEN_FAILURE;
}

// The Windows calls count in int; a longer text is refused rather than cut.
bool fits(std::size_t size) { return size <= static_cast<std::size_t>(INT_MAX); }

}  // namespace

// Use `out` only when the result is 0: it is already resized when the second call fails.
int strict_utf16(std::string_view text, std::wstring& out) {
    out.clear();
    if (text.empty()) return 0;
    if (!fits(text.size())) return ERROR_INVALID_PARAMETER;
    const int length = static_cast<int>(text.size());
    // The size is in UTF-16 units, not bytes: the two bytes C3 A9 give 1.
    const int size = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), length, nullptr, 0);
    if (size == 0) return last_error();
    out.resize(static_cast<std::size_t>(size));
    if (::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), length, out.data(), size) == 0)
        return last_error();
    return 0;
}

std::optional<std::string> strict_utf8(std::wstring_view text) {
    // An empty string is a success here, distinct from the nullopt of a failure.
    if (text.empty()) return std::string();
    if (!fits(text.size())) return std::nullopt;
    const int length = static_cast<int>(text.size());
    const int size =
        ::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text.data(), length, nullptr, 0, nullptr, nullptr);
    if (size == 0) return std::nullopt;
    std::string out(static_cast<std::size_t>(size), '\0');
    if (::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text.data(), length, out.data(), size, nullptr, nullptr) ==
        0)
        return std::nullopt;
    return out;
}

std::wstring lenient_utf16(std::string_view text) {
    // Too long a text gives the same empty result as an empty one, so callers cannot tell them
    // apart.
    if (text.empty() || !fits(text.size())) return {};
    const int length = static_cast<int>(text.size());
    const int size = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), length, nullptr, 0);
    if (size <= 0) return {};
    std::wstring out(static_cast<std::size_t>(size), L'\0');
    if (::MultiByteToWideChar(CP_UTF8, 0, text.data(), length, out.data(), size) == 0) return {};
    return out;
}

std::string lenient_utf8(std::wstring_view text) {
    if (text.empty() || !fits(text.size())) return {};
    const int length = static_cast<int>(text.size());
    // Without the strict flag a lone surrogate becomes U+FFFD, three bytes in UTF-8, so "a"
    // followed by one gives 4.
    const int size = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), length, nullptr, 0, nullptr, nullptr);
    if (size <= 0) return {};
    std::string out(static_cast<std::size_t>(size), '\0');
    if (::WideCharToMultiByte(CP_UTF8, 0, text.data(), length, out.data(), size, nullptr, nullptr) == 0) return {};
    return out;
}

}  // namespace quorvan::os
