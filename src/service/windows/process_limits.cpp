#include "os/process_limits.hpp"

namespace quorvan::os {

// Windows limits handles per process far above what the connection cap needs.
std::size_t raise_descriptor_limit() { return 0; }
std::size_t open_descriptor_count() { return 0; }

void bound_heap_address_space() {}

}  // namespace quorvan::os
