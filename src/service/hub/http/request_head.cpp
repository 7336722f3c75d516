#include "hub/http/request_head.hpp"

#include "hub/http/limits.hpp"

namespace quorvan {

namespace {

char to_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

constexpr std::string_view port_suffix = ":47890";
static_assert(ControlEndpoint::port == 47890, "port_suffix must follow the endpoint's port");

}  // namespace

bool equals_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (to_lower(a[i]) != to_lower(b[i])) return false;
    return true;
}

bool is_local_authority(std::string_view authority) {
    if (authority.ends_with(port_suffix)) authority.remove_suffix(port_suffix.size());
    return authority == "127.0.0.1" || equals_ignoring_case(authority, "localhost");
}

void RequestHead::reset() {
    method_.clear();
    target_.clear();
    content_type_.clear();
    field_count_ = 0;
    from_web_page_ = false;
    has_content_type_ = false;
    expects_continue_ = false;
}

void RequestHead::add_field(std::string_view name, std::string_view value) {
    ++field_count_;
    if (equals_ignoring_case(name, "host") || name == ":authority") {
        if (!is_local_authority(value)) from_web_page_ = true;
    } else if (equals_ignoring_case(name, "origin")) {
        from_web_page_ = true;
    } else if (equals_ignoring_case(name, "sec-fetch-site")) {
        if (value != "none") from_web_page_ = true;
    } else if (equals_ignoring_case(name, "content-type")) {
        if (!has_content_type_) {
            has_content_type_ = true;
            content_type_.assign(value);
        }
    } else if (equals_ignoring_case(name, "expect")) {
        if (equals_ignoring_case(value, "100-continue")) expects_continue_ = true;
    }
}

}  // namespace quorvan
