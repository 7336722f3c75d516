#pragma once

namespace quorvan::os {

// Called by the service host once the process runs as the service: only the service keeps the child's record, so
// that another program built on the hub (a test host) never reads or replaces it.
void keep_child_record();

}  // namespace quorvan::os
