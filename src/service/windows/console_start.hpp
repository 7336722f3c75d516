#pragma once

// The one line the Windows service writes when it is started from a console rather than by the service control
// manager. Plain text with no Windows types, so that it is tested on every platform.

#include <string>
#include <string_view>

namespace quorvan {

// The form of every start that cannot go on (hub/fatal_error.hpp's start_failure_report), written by hand here
// since this folder is below the hub: "Error: " first, as on Linux, so that scripts find it; then the system's
// error and its code as os::error_description_with_code gives them, then what to do: the program runs only as a
// service, installed once and started by the service control manager.
inline std::string console_start_error_line(unsigned long code, std::string_view description,
                                            std::string_view version) {
    std::string line = "Error: connecting to the service control manager failed: ";
    line.append(description).append(" (os error ").append(std::to_string(code)).append("); ");
    line.append("quorvan-helper runs only as the service QuorvanHelperService: install it with the MSI (msiexec /i ");
    line.append("quorvan-helper-").append(version).append(".msi) or sc create, and it is started by the service ");
    line.append("control manager (sc start QuorvanHelperService)\n");
    return line;
}

}  // namespace quorvan
