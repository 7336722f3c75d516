#include "service/hub/fatal_error.hpp"
#include "service/service_host.hpp"

// The program reads no options: it only ever runs as a service (on Windows, the installer's one verb `end-child`
// aside, see windows/service_host.cpp).
int main() {
    quorvan::report_internal_faults();
    return quorvan::run_service_program();
}
