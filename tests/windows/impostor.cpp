// quorvan-impostor: a program the test build of the service must never run. The Windows end-to-end run puts it
// where the allowed test child is expected (behind a folder link that it re-points), so if it ever starts the
// service launched bytes it never verified. It leaves two marks: a line on standard error, which the service
// keeps in its log, and a line "ran" appended to a file named after its own executable with ".ran" appended.

#include <windows.h>

#include <cstdio>
#include <string>

int main() {
    std::fputs("quorvan-impostor ran\n", stderr);
    std::fflush(stderr);
    std::wstring marker(32768, L'\0');
    const DWORD length = ::GetModuleFileNameW(nullptr, marker.data(), static_cast<DWORD>(marker.size()));
    if (length == 0 || length >= marker.size()) return 1;
    marker.resize(length);
    marker += L".ran";
    const HANDLE file = ::CreateFileW(marker.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                      OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return 1;
    static constexpr char line[] = "ran\n";
    DWORD written = 0;
    const BOOL appended = ::WriteFile(file, line, sizeof line - 1, &written, nullptr);
    ::CloseHandle(file);
    return appended ? 0 : 1;
}
