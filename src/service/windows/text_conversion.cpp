#include "windows/text_conversion.hpp"

#include <windows.h>

#include <climits>

namespace quorvan::os {

namespace {

// The Windows calls count in int; a longer text is refused rather than cut.
bool fits(std::size_t size) { return size <= static_cast<std::size_t>(INT_MAX); }

}  // namespace

Result<std::wstring> strict_utf16(std::string_view text) {
    Result<std::wstring> out;
    if (text.empty()) return out;
    if (!fits(text.size())) return {system_error(ERROR_INVALID_PARAMETER)};
    const int length = static_cast<int>(text.size());
    const int size = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), length, nullptr, 0);
    if (size == 0) return {last_system_error()};
    out.value.resize(static_cast<std::size_t>(size));
    if (::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), length, out.value.data(), size) == 0)
        return {last_system_error()};
    return out;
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
