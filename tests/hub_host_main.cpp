// Serves the control API in the foreground without a service manager, for the integration tests and the
// benchmark. Not part of what is installed.

#include "control_api.hpp"
#include "fatal_error.hpp"
#include "runtime.hpp"

int main() {
    quorvan::report_internal_faults();
    quorvan::Runtime runtime;
    quorvan::serve_control_api(runtime);
    return 1;
}
