#include "windows/access_rules.hpp"

namespace quorvan::os {

namespace {

using namespace access_bits;

std::uint32_t rights_that_change(PathPart part) {
    constexpr std::uint32_t replace_or_repermission =
        delete_child | delete_object | write_dac | write_owner | generic_all;
    switch (part) {
        case PathPart::higher_folder: return replace_or_repermission;
        case PathPart::program:
        case PathPart::program_folder: break;
    }
    return replace_or_repermission | write_data | append_data | generic_write;
}

}  // namespace

bool only_trusted_can_change(const ObjectSecurity& security, PathPart part) {
    if (security.owner != Principal::trusted || !security.has_dacl) return false;
    const std::uint32_t changing = rights_that_change(part);
    for (const AccessEntry& entry : security.entries) {
        if (entry.inherit_only || entry.kind == EntryKind::deny) continue;
        if (entry.kind == EntryKind::unknown) return false;
        if (entry.principal != Principal::trusted && (entry.mask & changing) != 0) return false;
    }
    return true;
}

bool every_user_can_read(const ObjectSecurity& security) {
    if (!security.has_dacl) return true;
    constexpr std::uint32_t reading = read_data | generic_read | generic_all;
    bool allowed = false;
    for (const AccessEntry& entry : security.entries) {
        if (entry.inherit_only || (entry.mask & reading) == 0) continue;
        if (entry.kind != EntryKind::allow) return false;
        allowed = allowed || entry.principal == Principal::every_user;
    }
    return allowed;
}

}  // namespace quorvan::os
