#include "hub/supervision/child_record_store.hpp"

#include <charconv>
#include <cstdint>
#include <limits>
#include <utility>

namespace quorvan {

namespace {

// Takes "<name>=<decimal>\n" off the front of `text`.
bool take_field(std::string_view& text, std::string_view name, std::uint64_t& value) {
    // The size test keeps the index in range when the text ends right after the name.
    if (!text.starts_with(name) || text.size() <= name.size() || text[name.size()] != '=') return false;
    text.remove_prefix(name.size() + 1);
    const std::size_t line_end = text.find('\n');
    if (line_end == std::string_view::npos || line_end == 0) return false;
    const std::string_view digits = text.substr(0, line_end);
    if (digits.find_first_not_of("0123456789") != std::string_view::npos) return false;
    // Digits alone can still overflow 64 bits, which from_chars reports as an error. From
    // "pid=42\nstart=7\n", the first call yields 42 and leaves "start=7\n" for the next.
    const auto [stop, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (error != std::errc() || stop != digits.data() + digits.size()) return false;
    text.remove_prefix(line_end + 1);
    return true;
}

}  // namespace

std::string encode_child_record(const os::ProcessIdentity& identity) {
    return "pid=" + std::to_string(identity.process_id) + "\nstart=" + std::to_string(identity.start_time) + "\n";
}

std::optional<os::ProcessIdentity> decode_child_record(std::string_view text) {
    if (text.size() > os::child_record_size_limit) return std::nullopt;
    os::ProcessIdentity identity;
    if (!take_field(text, "pid", identity.process_id) || !take_field(text, "start", identity.start_time) ||
        !text.empty())
        return std::nullopt;
    // The field is parsed as 64 bits, so 4294967296 gets this far and is refused here.
    if (identity.process_id == 0 || identity.process_id > std::numeric_limits<std::uint32_t>::max())
        return std::nullopt;
    return identity;
}

std::error_code ChildRecordStore::remember_child(const os::LaunchedChild& launched, os::ChildRecordRoom& room) {
    earlier_run_settled_ = true;
    if (!room.kept()) return {};
    const os::Result<os::ProcessIdentity> identity = os::identity_of_child(launched);
    if (identity.error) return identity.error;
    return room.write(encode_child_record(identity.value));
}

void ChildRecordStore::forget_child() {
    earlier_run_settled_ = true;
    os::remove_child_record();
}

std::optional<os::ProcessIdentity> ChildRecordStore::child_of_earlier_run() const {
    if (earlier_run_settled_) return std::nullopt;
    const std::optional<std::string> text = os::read_child_record();
    return text ? decode_child_record(*text) : std::nullopt;
}

os::NativeHandle ChildRecordStore::find_child_of_earlier_run() {
    if (std::exchange(earlier_run_settled_, true)) return os::no_handle;
    const std::optional<std::string> text = os::read_child_record();
    if (!text) return os::no_handle;
    if (const auto identity = decode_child_record(*text)) {
        const os::NativeHandle process = os::open_same_process(*identity);
        if (process != os::no_handle) return process;
    }
    os::remove_child_record();
    return os::no_handle;
}

void ChildRecordStore::end_child_of_earlier_run() {
    const os::NativeHandle process = find_child_of_earlier_run();
    if (process == os::no_handle) return;
    os::terminate_adopted_and_wait(process);
    os::close_handle(process);
    os::remove_child_record();
}

}  // namespace quorvan
