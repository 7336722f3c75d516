#pragma once

// The document of GET /status: what the service is, and its child as the service knows it, as JSON. Its fields
// and their order are fixed (docs/api.md, docs/openapi.yaml); `status_version` changes only when a field changes
// meaning or goes away, never for a field that is added.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "hub/supervision/child_control.hpp"

namespace quorvan {

// The version of the document that render_status_document writes.
inline constexpr int status_document_version = 1;

// The document, compact, on one line, without a final LF:
//   {"status_version":1,"service_version":"1.0.0","child":null}
//   {"status_version":1,"service_version":"1.0.0","child":{"pid":1234,"launched_by":"this run",
//    "path":"/usr/bin/quorvan-companion","launched_at":"2027-01-04T01:16:20.123Z","state":"exited",
//    "exit_code":0,"ended_at":"2027-01-04T01:16:21.456Z"}}
// `path` and `launched_at` are absent when the service does not know them (an earlier run's child), `exit_code` or
// `signal` and `ended_at` when the child has not exited or the service did not see how or when.
std::string render_status_document(const std::optional<ChildStatus>& child, std::string_view service_version);

// A time in RFC 3339 form, UTC, to the millisecond: "2027-01-04T01:16:20.123Z".
std::string rfc3339_utc(std::chrono::system_clock::time_point time);

// `text` as a JSON string, quotes included; bytes that are not UTF-8 become U+FFFD.
std::string json_string(std::string_view text);

}  // namespace quorvan
