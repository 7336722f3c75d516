#include "windows/access_rules.hpp"

#include <gtest/gtest.h>

#include <string_view>
#include <utility>
#include <vector>

namespace quorvan::os {
namespace {

using namespace access_bits;

// Masks as Windows and Wine write them: full control, read and execute, modify.
constexpr std::uint32_t full_control = 0x001f01ff;
constexpr std::uint32_t read_execute = 0x001200a9;
constexpr std::uint32_t modify = 0x001301bf;
constexpr std::uint32_t wine_other_rwx = 0x001301ff;  // what Wine gives Everyone for mode o+rwx

AccessEntry allow(Principal who, std::uint32_t mask, bool inherit_only = false) {
    return {EntryKind::allow, mask, who, inherit_only};
}
AccessEntry deny(Principal who, std::uint32_t mask) { return {EntryKind::deny, mask, who, false}; }

constexpr Principal trusted = Principal::trusted;
constexpr Principal every_user = Principal::every_user;
constexpr Principal other = Principal::other;

// A descriptor the trusted own, whose DACL holds `entries`.
ObjectSecurity dacl(std::vector<AccessEntry> entries) { return {trusted, true, std::move(entries)}; }

// Descriptors as the system drive holds them, and as a user's own folders do.
const ObjectSecurity program_files{trusted,
                                   true,
                                   {allow(trusted, full_control), allow(every_user, read_execute),
                                    allow(other, read_execute),         // ALL APPLICATION PACKAGES
                                    allow(other, generic_all, true)}};  // CREATOR OWNER, for what is made below
// The root of the system drive: Authenticated Users may make folders in it (append data on the root itself).
const ObjectSecurity drive_root{trusted,
                                true,
                                {allow(trusted, full_control), allow(every_user, read_execute),
                                 allow(every_user, append_data), allow(every_user, modify, true)}};
const ObjectSecurity users_own_folder{other, true, {allow(trusted, full_control), allow(other, full_control)}};

TEST(AccessRulesTest, WhoCanChangeAPartOfTheProgramsPath) {
    struct Case {
        std::string_view name;
        ObjectSecurity security;
        PathPart part;
        bool protected_;
    };
    const Case cases[] = {
        {"the installed program's folder", program_files, PathPart::program_folder, true},
        {"the installed program", program_files, PathPart::program, true},
        {"the drive's root above it", drive_root, PathPart::higher_folder, true},
        {"the drive's root holding the program", drive_root, PathPart::program_folder, false},
        {"a folder a user owns", users_own_folder, PathPart::program_folder, false},
        {"a folder above owned by a user", users_own_folder, PathPart::higher_folder, false},
        {"no DACL", {trusted, false, {}}, PathPart::higher_folder, false},
        {"an empty DACL", dacl({}), PathPart::program, true},
        {"users may add a file beside it", dacl({allow(every_user, write_data)}), PathPart::program_folder, false},
        {"users may add a folder beside it (.local)", dacl({allow(every_user, append_data)}), PathPart::program_folder,
         false},
        {"a user may write the program", dacl({allow(other, write_data)}), PathPart::program, false},
        {"a user may delete children above", dacl({allow(other, delete_child)}), PathPart::higher_folder, false},
        {"a user may rename a folder above", dacl({allow(other, delete_object)}), PathPart::higher_folder, false},
        {"a user may change the entries", dacl({allow(other, write_dac)}), PathPart::higher_folder, false},
        {"a user may take it over", dacl({allow(other, write_owner)}), PathPart::program, false},
        {"generic write to users", dacl({allow(every_user, generic_write)}), PathPart::program, false},
        {"generic all to users", dacl({allow(every_user, generic_all)}), PathPart::higher_folder, false},
        {"Wine: mode 777", dacl({allow(trusted, full_control), allow(every_user, wine_other_rwx)}),
         PathPart::higher_folder, false},
        {"Wine: mode 755", dacl({allow(trusted, full_control), allow(every_user, read_execute)}),
         PathPart::program_folder, true},
        {"a deny entry takes nothing away from an allow",
         dacl({deny(every_user, write_data), allow(every_user, write_data)}), PathPart::program, false},
        {"a deny entry alone", dacl({deny(other, full_control)}), PathPart::program, true},
        {"an entry these rules do not weigh", dacl({{EntryKind::unknown, read_execute, other, false}}),
         PathPart::program, false},
        {"the trusted may write", dacl({allow(trusted, generic_all)}), PathPart::program_folder, true},
    };
    for (const Case& c : cases) EXPECT_EQ(only_trusted_can_change(c.security, c.part), c.protected_) << c.name;
}

TEST(AccessRulesTest, WhetherEveryUserCanRead) {
    struct Case {
        std::string_view name;
        ObjectSecurity security;
        bool readable;
    };
    const Case cases[] = {
        {"an installed program", program_files, true},
        {"a user's own file", users_own_folder, false},
        {"no DACL", {other, false, {}}, true},
        {"an empty DACL", dacl({}), false},
        {"generic read to Everyone", {other, true, {allow(every_user, generic_read)}}, true},
        {"read for what is made below only", {other, true, {allow(every_user, read_execute, true)}}, false},
        {"execute without read data", {other, true, {allow(every_user, 0x00100020)}}, false},
        {"read denied to one user", {other, true, {deny(other, read_data), allow(every_user, read_execute)}}, false},
        {"write denied to one user", {other, true, {deny(other, write_data), allow(every_user, read_execute)}}, true},
        {"an entry these rules do not weigh",
         {other, true, {{EntryKind::unknown, read_data, other, false}, allow(every_user, read_execute)}},
         false},
    };
    for (const Case& c : cases) EXPECT_EQ(every_user_can_read(c.security), c.readable) << c.name;
}

}  // namespace
}  // namespace quorvan::os
