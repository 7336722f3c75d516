#include "windows/path_location.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

namespace quorvan::os {
namespace {

// Full paths as GetFullPathNameW gives them for what a client may send (measured under Wine: it keeps \\?\ paths
// as they are, turns // into \\ and NUL or CON into \\.\NUL or \\.\CON).
TEST(PathLocationTest, FullPathsByWhereTheyLead) {
    struct Case {
        std::wstring_view path;
        PathLocation expected;
    };
    const Case cases[] = {
        {L"C:\\Program Files\\Quorvan\\quorvan-companion.exe", PathLocation::drive},
        {L"c:\\x.exe", PathLocation::drive},
        {L"Z:/tmp/x.exe", PathLocation::drive},
        {L"C:\\PROGRA~1\\Quorvan\\QUORVA~1.EXE", PathLocation::drive},
        {L"\\\\?\\C:\\x.exe", PathLocation::drive},
        {L"\\\\.\\C:\\x.exe", PathLocation::drive},
        {L"//?/C:/x.exe", PathLocation::drive},
        {L"\\\\?\\c:/x.exe", PathLocation::drive},
        // Shares, in every spelling that reaches the redirector.
        {L"\\\\127.0.0.1\\share\\x.exe", PathLocation::network},
        {L"\\\\host\\share\\x.exe", PathLocation::network},
        {L"//host/share/x.exe", PathLocation::network},
        {L"\\/host\\share\\x.exe", PathLocation::network},
        {L"\\\\?\\UNC\\host\\share\\x.exe", PathLocation::network},
        {L"\\\\?\\unc\\host\\share\\x.exe", PathLocation::network},
        {L"\\\\.\\UNC\\host\\share\\x.exe", PathLocation::network},
        {L"//./UNC/host/share/x.exe", PathLocation::network},
        {L"\\\\?\\UNC", PathLocation::network},
        {L"\\\\host", PathLocation::network},
        {L"\\\\", PathLocation::network},
        // A server whose name begins like a prefix is still a server.
        {L"\\\\?host\\share\\x.exe", PathLocation::network},
        {L"\\\\..\\share\\x.exe", PathLocation::network},
        // Other namespaces: never a program the service launches.
        {L"\\\\?\\GLOBALROOT\\Device\\Mup\\host\\share\\x.exe", PathLocation::namespace_},
        {L"\\\\?\\Volume{01234567-89ab-cdef-0123-456789abcdef}\\x.exe", PathLocation::namespace_},
        {L"\\\\.\\pipe\\quorvan", PathLocation::namespace_},
        {L"\\\\.\\NUL", PathLocation::namespace_},
        {L"\\\\.\\CONIN$", PathLocation::namespace_},
        {L"\\\\.\\C:", PathLocation::namespace_},
        {L"\\\\.\\PhysicalDrive0", PathLocation::namespace_},
        {L"\\\\?\\UNCX\\host\\share\\x.exe", PathLocation::namespace_},
        {L"\\??\\UNC\\host\\share\\x.exe", PathLocation::namespace_},
        {L"C:", PathLocation::namespace_},
        {L"C:x.exe", PathLocation::namespace_},
        {L"x.exe", PathLocation::namespace_},
        {L"", PathLocation::namespace_},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.path.begin(), c.path.end()));
        EXPECT_EQ(location_of_full_path(c.path), c.expected);
    }
}

TEST(PathLocationTest, DriveOfAFinalPath) {
    EXPECT_EQ(drive_of_final_path(L"\\\\?\\C:\\Program Files\\x.exe"), std::optional<wchar_t>(L'C'));
    EXPECT_EQ(drive_of_final_path(L"\\\\?\\z:\\x.exe"), std::optional<wchar_t>(L'z'));
    // A file on a share (a mapped drive, or a link to one) has no drive in its final path.
    EXPECT_EQ(drive_of_final_path(L"\\\\?\\UNC\\host\\share\\x.exe"), std::nullopt);
    EXPECT_EQ(drive_of_final_path(L"\\\\?\\Volume{01234567-89ab-cdef-0123-456789abcdef}\\x.exe"), std::nullopt);
    EXPECT_EQ(drive_of_final_path(L"C:\\x.exe"), std::nullopt);
    EXPECT_EQ(drive_of_final_path(L"\\\\?\\C:"), std::nullopt);
    EXPECT_EQ(drive_of_final_path(L""), std::nullopt);
}

TEST(PathLocationTest, FinalPathFromTheKernelsName) {
    EXPECT_EQ(final_path_from_kernel_name(L"\\??\\C:\\a\\x.exe"), std::optional<std::wstring>(L"\\\\?\\C:\\a\\x.exe"));
    // Windows names the volume's device: not a name this service launches by.
    EXPECT_EQ(final_path_from_kernel_name(L"\\Device\\HarddiskVolume3\\a\\x.exe"), std::nullopt);
    EXPECT_EQ(final_path_from_kernel_name(L"\\??\\UNC\\host\\share\\x.exe"), std::nullopt);
    EXPECT_EQ(final_path_from_kernel_name(L"\\??\\C:"), std::nullopt);
    EXPECT_EQ(final_path_from_kernel_name(L""), std::nullopt);
}

}  // namespace
}  // namespace quorvan::os
