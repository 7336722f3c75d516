// A library planted under the name of the program's own one: if it is ever loaded, it leaves a marker file.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

namespace {

[[gnu::constructor]] void leave_marker() {
    const char* marker = std::getenv("QUORVAN_PLANTED_MARKER");
    if (marker != nullptr) ::close(::open(marker, O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
}

}  // namespace

extern "C" const char* quorvan_origin_library() { return "the planted library ran"; }
