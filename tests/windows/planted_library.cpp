// quorvan-planted-library.dll: a library that a client plants beside its copy of the allowed program (and in the
// program's .local folder, and names in its manifest). The Windows end-to-end run asks the test child to load it by
// name: when the system loads it, it leaves a file named after its own module path with ".ran" appended, holding
// that path in UTF-16, so the run sees both that it ran and from where.

#include <windows.h>

namespace {

void leave_mark(HMODULE self) {
    wchar_t marker[32768];
    const DWORD length = ::GetModuleFileNameW(self, marker, 32768 - 5);
    if (length == 0 || length >= 32768 - 5) return;
    const wchar_t suffix[] = L".ran";
    for (DWORD i = 0; i < 5; ++i) marker[length + i] = suffix[i];
    // Only kernel32 in DllMain: the loader lock is held.
    const HANDLE file =
        ::CreateFileW(marker, GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return;
    DWORD written = 0;
    ::WriteFile(file, marker, length * sizeof(wchar_t), &written, nullptr);
    ::CloseHandle(file);
}

}  // namespace

BOOL WINAPI DllMain(HINSTANCE self, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) leave_mark(self);
    return TRUE;
}
