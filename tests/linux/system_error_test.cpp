#include "os/system_error.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <system_error>

namespace quorvan::os {
namespace {

// The service's two forms of a system error's text, for codes as the platform makes them and as they come from the
// C library (a thread or memory that could not be had).
TEST(LinuxSystemError, NamesTheSystemMessageAndTheCode) {
    struct Case {
        std::error_code error;
        const char* text;
    };
    const Case cases[] = {
        {system_error(EACCES), "Permission denied (os error 13)"},
        {system_error(ENOENT), "No such file or directory (os error 2)"},
        {system_error(ENOEXEC), "Exec format error (os error 8)"},
        {system_error_from_errno(ENOMEM), "Cannot allocate memory (os error 12)"},
        {system_error_from_errno(EAGAIN), "Resource temporarily unavailable (os error 11)"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(os_error_text(c.error), c.text);
        EXPECT_EQ(error_description_with_code(c.error), c.text);
    }
}

}  // namespace
}  // namespace quorvan::os
