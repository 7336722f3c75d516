#include "windows/console_start.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvan {
namespace {

struct ConsoleStartCase {
    unsigned long code;
    std::string description;
    std::string version;
};

// Whatever the error and the version, the line starts with "Error: " (scripts look for it), is one line, keeps the
// system's error and its code, and says how the service is installed and who starts it.
TEST(ConsoleStart, TheOneErrorLineSaysHowTheServiceIsInstalledAndStarted) {
    const std::vector<ConsoleStartCase> cases = {
        {1063, "The service process could not connect to the service controller.", "1.0.0"},
        {5, "Access is denied.", "1.0.0"},
        {1063, "", "2.3.14"},
    };
    for (const ConsoleStartCase& c : cases) {
        SCOPED_TRACE(c.code);
        const std::string line = console_start_error_line(c.code, c.description, c.version);
        EXPECT_EQ(line.rfind("Error: ", 0), 0u) << line;
        EXPECT_EQ(line.find('\n'), line.size() - 1) << "exactly one line: " << line;
        EXPECT_NE(line.find(c.description + " (os error " + std::to_string(c.code) + "); "), std::string::npos) << line;
        EXPECT_NE(line.find("msiexec /i quorvan-helper-" + c.version + ".msi"), std::string::npos) << line;
        EXPECT_NE(line.find("sc create"), std::string::npos) << line;
        EXPECT_NE(line.find("started by the service control manager"), std::string::npos) << line;
    }
}

}  // namespace
}  // namespace quorvan
