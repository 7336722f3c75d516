#pragma once

// Where a Windows path leads, judged on its text alone. Free of Windows headers, so that the unit tests check it on
// every platform.

#include <optional>
#include <string>
#include <string_view>

namespace quorvan::os {

enum class PathLocation {
    drive,      // a drive-letter path: C:\..., \\?\C:\..., \\.\C:\...
    network,    // a share: \\server\share\..., //server/share/..., \\?\UNC\..., \\.\UNC\...
    namespace_  // any other \\?\ or \\.\ form (a pipe, a device, GLOBALROOT, a volume by GUID) or anything else
};

// Where a full path leads, as GetFullPathNameW gives it (absolute; on Windows with backslashes, though either
// slash is taken as a separator). Only `drive` paths are opened by the service: a network path makes the service's
// account authenticate to a host the client chose, and the other namespaces hold no program the service launches.
PathLocation location_of_full_path(std::wstring_view full_path);

// The drive letter of a final path as GetFinalPathNameByHandleW gives it with VOLUME_NAME_DOS (\\?\C:\...);
// nullopt for any other form (\\?\UNC\... for a file on a share).
std::optional<wchar_t> drive_of_final_path(std::wstring_view final_path);

// The final path of a file in the form \\?\C:\... from the name the kernel gives the open file in the DOS devices
// folder (\??\C:\..., as Wine names it); nullopt for any other form (\Device\HarddiskVolume3\... on Windows).
std::optional<std::wstring> final_path_from_kernel_name(std::wstring_view kernel_name);

}  // namespace quorvan::os
