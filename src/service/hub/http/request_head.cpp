/*
 * Reduces a request's target and header fields to a few strings, counts and flags, so no list of
 * fields is kept. set_target() must run before add_field() sees a host field, since an authority
 * in the target makes the host's value irrelevant. authority_is_local_ starts true and is only
 * lowered until reset(), so one foreign authority settles it whatever follows. Authorities are
 * compared after removing a port suffix built at compile time.
 */
#include "hub/http/request_head.hpp"

#include <cstddef>
#include <cstdint>

#include "hub/http/limits.hpp"

namespace quorvan {

namespace {

char to_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// A colon and the endpoint's port in decimal, as an authority may end, written out at compile time.
struct PortSuffix {
    char text[6]{};  // a colon and at most five digits
    std::size_t size = 0;
};

constexpr PortSuffix port_suffix_of(std::uint16_t port) {
    char digits[5]{};
    std::size_t count = 0;
    // Digits come out lowest first and are copied backwards: 47890 is stored as 09874 and gives
    // ":47890". The do loop gives port 0 its one digit.
    do {
        digits[count++] = static_cast<char>('0' + port % 10);
        port = static_cast<std::uint16_t>(port / 10);
    } while (port != 0);
    PortSuffix suffix;
    suffix.text[suffix.size++] = ':';
    while (count > 0) suffix.text[suffix.size++] = digits[--count];
    return suffix;
}

constexpr PortSuffix endpoint_port_suffix = port_suffix_of(ControlEndpoint::port);
constexpr std::string_view port_suffix(endpoint_port_suffix.text, endpoint_port_suffix.size);

}  // namespace

bool equals_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (to_lower(a[i]) != to_lower(b[i])) return false;
    return true;
}

bool is_local_authority(std::string_view authority) {
    // The port is optional, and only the endpoint's own is removed: localhost:80 keeps its suffix
    // and fails both comparisons.
    if (authority.ends_with(port_suffix)) authority.remove_suffix(port_suffix.size());
    return authority == "127.0.0.1" || equals_ignoring_case(authority, "localhost");
}

void RequestHead::reset() {
    method_.clear();
    target_.clear();
    content_type_.clear();
    origin_.clear();
    field_count_ = 0;
    host_field_count_ = 0;
    origin_fields_ = 0;
    browser_marked_ = false;
    authority_is_local_ = true;
    authority_from_target_ = false;
    asks_access_control_method_ = false;
    has_content_type_ = false;
    expects_continue_ = false;
}

void RequestHead::set_target(std::string_view target) {
    target_.assign(target);
    // Absolute form: scheme "://" authority, then the path, the query or nothing.
    if (target.empty() || target.front() == '/') return;
    const std::size_t scheme_end = target.find("://");
    if (scheme_end == std::string_view::npos) return;
    // With "http" as the scheme, scheme_end is 4 and the authority starts at 7; it runs to the
    // first slash, question mark or hash, or to the end.
    std::string_view authority = target.substr(scheme_end + 3);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    authority_from_target_ = true;
    if (!is_local_authority(authority)) authority_is_local_ = false;
}

void RequestHead::add_field(std::string_view name, std::string_view value) {
    ++field_count_;
    if (equals_ignoring_case(name, "host")) {
        ++host_field_count_;
        if (!authority_from_target_ && !is_local_authority(value)) authority_is_local_ = false;
    } else if (name == ":authority") {
        if (!is_local_authority(value)) authority_is_local_ = false;
    } else if (equals_ignoring_case(name, "origin")) {
        browser_marked_ = true;
        // Only the first value is kept; the count still shows repeats.
        if (++origin_fields_ == 1) origin_.assign(value);
    } else if (equals_ignoring_case(name, "sec-fetch-site")) {
        // Browsers send "none" for navigation the user started, such as a typed address; it leaves
        // a mark already set by another field in place.
        if (value != "none") browser_marked_ = true;
    } else if (equals_ignoring_case(name, "access-control-request-method")) {
        asks_access_control_method_ = true;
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
