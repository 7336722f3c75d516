#pragma once

// The service's runtime directory: the folder systemd makes for the service's account (RuntimeDirectory=), names in
// RUNTIME_DIRECTORY and keeps across restarts of the service (RuntimeDirectoryPreserve=yes) until the machine
// restarts. systemd separates several with ':'; the first is the service's own.

#include <fcntl.h>

#include <cstdlib>
#include <string>
#include <string_view>

namespace quorvan::os {

// The runtime directory, opened; -1 when the service has none.
inline int open_runtime_directory() {
    const char* named = std::getenv("RUNTIME_DIRECTORY");
    if (named == nullptr || named[0] != '/') return -1;
    const std::string folder(std::string_view(named).substr(0, std::string_view(named).find(':')));
    return ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

}  // namespace quorvan::os
