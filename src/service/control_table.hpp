#pragma once

#include <cstdint>

namespace quorvan {

// How the Windows service answers a control request from the service control manager. Codes and results are
// the platform's numbers, kept here so the table is plain data that can be checked anywhere.
struct ControlAnswer {
    bool ends_process;     // stop: SERVICE_STOPPED is reported and the process ends at once with exit code 0
    std::uint32_t result;  // what the handler returns otherwise
};

inline constexpr std::uint32_t SERVICE_CONTROL_STOP_CODE = 1;
inline constexpr std::uint32_t SERVICE_CONTROL_INTERROGATE_CODE = 4;
inline constexpr std::uint32_t NO_ERROR_RESULT = 0;
inline constexpr std::uint32_t ERROR_CALL_NOT_IMPLEMENTED_RESULT = 120;

constexpr ControlAnswer answer_control(std::uint32_t code) {
    switch (code) {
        case SERVICE_CONTROL_STOP_CODE: return {true, NO_ERROR_RESULT};
        // Interrogate asks for a status report; the one running report stands, so nothing new is sent.
        case SERVICE_CONTROL_INTERROGATE_CODE: return {false, NO_ERROR_RESULT};
        default: return {false, ERROR_CALL_NOT_IMPLEMENTED_RESULT};
    }
}

}  // namespace quorvan
