#pragma once

// The private copy a program outside a protected folder runs from: its verified bytes written to a read-only file
// alone in a folder of its own, under the service's folder in ProgramData, which only the system, the administrators
// and the service's account may change. Nothing the client put beside its own copy (a library, a `.local` folder,
// a manifest) is beside this one, so the loader finds none of it.

#include <windows.h>

#include <cstdint>

#include "os/supervision.hpp"
#include "os/system_error.hpp"
#include "windows/handle.hpp"

namespace quorvan::os {

// Copies the first `size` bytes of `source` (read from its start) into a new private copy named like `source`, and
// returns the copy opened for reading without write or delete sharing: the pin it is hashed again through and
// launched from. Copies whose programs have ended are removed first; a running program's copy stays until it ends.
// Each read of `source` is marked on `watch` when given.
Result<OwnedHandle> make_private_copy(HANDLE source, std::uint64_t size, CallWatch* watch);

// Removes the copies whose programs have ended, and the copies' folders when nothing is left in them: the installer's
// `end-child` does so before a removal or an upgrade.
void remove_ended_private_copies();

}  // namespace quorvan::os
