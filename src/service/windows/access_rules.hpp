#pragma once

// Who may change or read a file, judged from its security descriptor as the launch needs it: whether a program may
// run in place (its libraries beside it load) and whether a refusal may show the file's digest. Free of Windows
// headers, so that the unit tests check the decisions on every platform; windows/executable_pinning.cpp reads the
// real descriptors into these terms.

#include <cstdint>
#include <vector>

namespace quorvan::os {

// Whom an entry or an owner names, as far as these rules care.
enum class Principal {
    trusted,     // the system, the administrators, TrustedInstaller or the service's own account
    every_user,  // Everyone, Authenticated Users or Users: any local user
    other        // any other account or group
};

enum class EntryKind {
    allow,
    deny,
    unknown  // an entry of a kind these rules do not weigh (callback, object, conditional): never judged safe
};

struct AccessEntry {
    EntryKind kind = EntryKind::allow;
    std::uint32_t mask = 0;  // the access mask as the entry holds it, generic rights included
    Principal principal = Principal::other;
    bool inherit_only = false;  // applies only to what is created below, not to the object itself
};

struct ObjectSecurity {
    Principal owner = Principal::other;  // the owner may always change the entries (WRITE_DAC is implied)
    bool has_dacl = true;                // no DACL at all grants everyone everything
    std::vector<AccessEntry> entries;
};

// Where an object lies on the program's path, which decides which rights count.
enum class PathPart {
    program,         // the file itself
    program_folder,  // the folder holding it, where the loader finds its libraries, `.local` folder and manifest
    higher_folder    // any folder above it, up to the drive's root
};

// Access mask bits, as winnt.h defines them.
namespace access_bits {
inline constexpr std::uint32_t read_data = 0x0001;          // FILE_READ_DATA, FILE_LIST_DIRECTORY
inline constexpr std::uint32_t write_data = 0x0002;         // FILE_WRITE_DATA, FILE_ADD_FILE
inline constexpr std::uint32_t append_data = 0x0004;        // FILE_APPEND_DATA, FILE_ADD_SUBDIRECTORY
inline constexpr std::uint32_t delete_child = 0x0040;       // FILE_DELETE_CHILD
inline constexpr std::uint32_t delete_object = 0x00010000;  // DELETE
inline constexpr std::uint32_t write_dac = 0x00040000;
inline constexpr std::uint32_t write_owner = 0x00080000;
inline constexpr std::uint32_t generic_all = 0x10000000;
inline constexpr std::uint32_t generic_write = 0x40000000;
inline constexpr std::uint32_t generic_read = 0x80000000;
}  // namespace access_bits

// Whether nobody but the trusted can change this part of the program's path in a way that changes what runs: an owner
// that is trusted, and no allow entry for anyone else with a right that writes the file, adds an entry to the
// program's folder (a library, a `.local` folder, a manifest), deletes or renames an entry, or changes the entries or
// the owner. Above the program's folder a new entry under a new name changes nothing the loader looks at, so there
// only deleting, renaming and re-permissioning count: the root of the system drive lets every user make folders.
// Deny entries are not weighed: they could only take rights away.
bool only_trusted_can_change(const ObjectSecurity& security, PathPart part);

// Whether every local user may read the file's data by its own descriptor: an allow entry with read for Everyone,
// Authenticated Users or Users, and no entry denying read to anyone (a denied user is a local user who could not
// read it). Traversing its folders needs no right: Windows grants every user bypass traverse checking.
bool every_user_can_read(const ObjectSecurity& security);

}  // namespace quorvan::os
