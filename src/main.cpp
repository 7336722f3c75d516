#include "service/hub/fatal_error.hpp"
#include "service/service_host.hpp"

// The program reads no options: it only ever runs as a service.
int main() {
    quorvan::report_internal_faults();
    return quorvan::run_service_program();
}
