// A child's keeper on Windows (os/output_keeper.hpp): not yet. The child outlives the service there already (it
// writes into a pipe without a reader and only loses its lines); its keeper will hold a duplicate of the pipe's
// reading end (DuplicateHandle) and listen on a named pipe whose DACL admits only the service's account.

#include "os/output_keeper.hpp"

#include <windows.h>

#include "os/system_error.hpp"

namespace quorvan::os {

void prepare_output_keepers() {}

KeeperLaunch launch_output_keeper(const LaunchedChild&) { return {system_error(ERROR_NOT_SUPPORTED), {}}; }

KeeperHandover take_over_from_keeper(const ProcessIdentity&, std::size_t, std::chrono::milliseconds) {
    KeeperHandover nothing;
    nothing.error = system_error(ERROR_NOT_SUPPORTED);
    return nothing;
}

void end_output_keeper(OutputKeeper&, std::chrono::milliseconds) {}

}  // namespace quorvan::os
