#pragma once

#include <string_view>

namespace quorvan {

// The start route's content type gate for a content type header that is present (a request without one is
// accepted by the caller). True when the value is a well-formed media type whose type is "application" and whose
// subtype, cut at its last "+" (the part before it), is "json", compared in lower case; parameters are checked for form
// and ignored.
//
// Form: type "/" subtype, then any number of ";" + spaces + name "=" (token or quoted string), with spaces allowed
// after a quoted value. Nothing else is whitespace: a space before ";", around "=", after the subtype or after an
// unquoted value, and a tab anywhere outside a quoted string, make the value malformed. Tabs pass the character
// check only because a quoted string may hold them, as HTTP's quoted-string does. A ";" must introduce a
// parameter, so a trailing ";" is malformed too.
bool is_json_content_type(std::string_view header_value);

}  // namespace quorvan
