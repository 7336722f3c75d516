#pragma once

// The names and places of files as Windows resolves them: the path the service judges and opens, whether an open
// file is on a fixed disk of this machine, and the name by which a pinned file is launched.

#include <windows.h>

#include <string>

#include "os/system_error.hpp"

namespace quorvan::os {

// The absolute form of `path` (GetFullPathNameW: the current folder and drive applied, / made \, . and .. folded),
// which is the path that is judged and opened.
Result<std::wstring> full_path_of(const std::wstring& path);

// Only a file on a disk is read for its digest: a pipe, a mailslot or a character device (NUL, CON, a serial
// port) could block the read for ever or never end, and none is an image the system could run. A folder is refused
// too, should a file system open one like a file. ERROR_ACCESS_DENIED when it is not such a file.
std::error_code refuse_unless_disk_file(HANDLE file);

// Only a file on a fixed disk of this machine is read. The path was judged before the open; here the open file
// itself: a drive letter mapped to a share, or a link or mount point leading to one, gives a file whose device is
// remote, whose final path names a share (\\?\UNC\...), or whose drive is not a fixed disk. ERROR_ACCESS_DENIED when
// the file is elsewhere, or the system error.
std::error_code refuse_unless_on_fixed_disk(HANDLE file);

// The name of the open file as the file system resolved it (\\?\C:\... form, every junction and link resolved).
Result<std::wstring> final_path_of(HANDLE file);

// The name by which the pinned file is launched: its final path, in its 8.3 form when that is too long for Wine.
// ERROR_FILE_INVALID when that name leads to another file.
Result<std::wstring> launch_name_of(HANDLE pinned);

}  // namespace quorvan::os
