#pragma once

// The service's runtime directory: the folder systemd makes for the service's account (RuntimeDirectory=), names in
// RUNTIME_DIRECTORY and keeps across restarts of the service (RuntimeDirectoryPreserve=yes) until the machine
// restarts. It holds the child's record (child_record_storage.cpp) and the keepers' channels (output_keeper.cpp).
// systemd separates several with ':'; the first is the service's own.

#include <fcntl.h>

#include <cstdlib>
#include <string>
#include <string_view>

namespace quorvan::os {

// The runtime directory's path; empty when the service has none.
inline std::string runtime_directory() {
    const char* named = std::getenv("RUNTIME_DIRECTORY");
    if (named == nullptr || named[0] != '/') return {};
    return std::string(std::string_view(named).substr(0, std::string_view(named).find(':')));
}

// The runtime directory, opened; -1 when the service has none or it cannot be opened (errno then says why).
inline int open_runtime_directory() {
    const std::string folder = runtime_directory();
    if (folder.empty()) return -1;
    return ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

}  // namespace quorvan::os
