#pragma once

// The real security descriptors of files and folders, read into the terms of windows/access_rules.hpp, and the
// standing of a program that follows from them: whether every local user may read it, and whether it lies in a
// protected folder (see os/supervision.hpp).

#include <windows.h>

#include <array>
#include <string>

#include "os/system_error.hpp"
#include "windows/access_rules.hpp"

namespace quorvan::os {

// The owner and DACL of an open file or folder (the handle needs READ_CONTROL).
Result<ObjectSecurity> security_of(HANDLE object);

// The account the service runs as: its security identifier, and that in SDDL's text form (S-1-5-18 for LocalSystem).
struct ServiceAccount {
    std::error_code error;
    std::array<BYTE, SECURITY_MAX_SID_SIZE> sid{};
    std::wstring text;
};
const ServiceAccount& service_account();

struct ProgramStanding {
    bool readable_by_everyone = false;
    bool in_protected_folder = false;
};

// Judges the open file and every folder on its final path up to the drive's root. A folder that cannot be opened or
// judged, or that is a link or mount point, makes the folder unprotected; a descriptor that cannot be read makes the
// file unreadable to others. A final path that no longer names the open file makes it neither.
ProgramStanding standing_of_program(HANDLE file);

}  // namespace quorvan::os
