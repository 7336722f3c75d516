#pragma once

#include <cstdint>

namespace quorvan {

// How the Windows service answers a control request from the service control manager. Codes and results are
// the platform's numbers, kept here so the table is plain data that can be checked anywhere.
struct ControlAnswer {
    bool ends_process;        // stop: SERVICE_STOPPED is reported and the process ends at once with exit code 0
    std::uint32_t result;     // what the handler returns otherwise
    bool ends_child = false;  // end the launched child and what it started, as POST /stop does, before answering
};

inline constexpr std::uint32_t SERVICE_CONTROL_STOP_CODE = 1;
inline constexpr std::uint32_t SERVICE_CONTROL_INTERROGATE_CODE = 4;
// The first user-defined code. The installer sends it before it stops the service for an upgrade or a removal, so
// that no program the service launched still runs (and holds its file) once the files are replaced or removed: a
// stop of the service leaves the child running by design.
inline constexpr std::uint32_t SERVICE_CONTROL_END_CHILD_CODE = 128;
inline constexpr std::uint32_t NO_ERROR_RESULT = 0;
inline constexpr std::uint32_t ERROR_CALL_NOT_IMPLEMENTED_RESULT = 120;

constexpr ControlAnswer answer_control(std::uint32_t code) {
    switch (code) {
        case SERVICE_CONTROL_STOP_CODE: return {true, NO_ERROR_RESULT};
        // Interrogate asks for a status report; the one running report stands, so nothing new is sent.
        case SERVICE_CONTROL_INTERROGATE_CODE: return {false, NO_ERROR_RESULT};
        case SERVICE_CONTROL_END_CHILD_CODE: return {false, NO_ERROR_RESULT, true};
        default: return {false, ERROR_CALL_NOT_IMPLEMENTED_RESULT};
    }
}

}  // namespace quorvan
