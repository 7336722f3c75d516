#include "hub/api/status_document.hpp"

#include <cstdio>

#include "hub/utf8.hpp"

namespace quorvan {

namespace {

std::string_view state_name(ChildStatus::State state) {
    switch (state) {
        case ChildStatus::State::running: return "running";
        case ChildStatus::State::ending: return "ending";
        case ChildStatus::State::exited: return "exited";
    }
    return "running";
}

void put_digits(std::string& out, long long value, int width) {
    char digits[24];
    std::snprintf(digits, sizeof digits, "%0*lld", width, value);
    out += digits;
}

}  // namespace

std::string rfc3339_utc(std::chrono::system_clock::time_point time) {
    using namespace std::chrono;
    const auto milliseconds_since_epoch = floor<milliseconds>(time);
    const auto day = floor<days>(milliseconds_since_epoch);
    const year_month_day date{day};
    const hh_mm_ss clock{milliseconds_since_epoch - day};
    std::string out;
    out.reserve(24);
    put_digits(out, static_cast<int>(date.year()), 4);
    out += '-';
    put_digits(out, static_cast<unsigned>(date.month()), 2);
    out += '-';
    put_digits(out, static_cast<unsigned>(date.day()), 2);
    out += 'T';
    put_digits(out, clock.hours().count(), 2);
    out += ':';
    put_digits(out, clock.minutes().count(), 2);
    out += ':';
    put_digits(out, clock.seconds().count(), 2);
    out += '.';
    put_digits(out, clock.subseconds().count(), 3);
    out += 'Z';
    return out;
}

std::string json_string(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    while (!text.empty()) {
        const Utf8Sequence sequence = utf8_sequence_at(text);
        if (sequence.kind != Utf8Sequence::Kind::character) {
            out += replacement_character;
        } else if (sequence.length > 1) {
            out += text.substr(0, sequence.length);
        } else {
            const char c = text.front();
            if (const std::string_view escape = short_escape(static_cast<unsigned char>(c)); !escape.empty()) {
                out += escape;
            } else if (static_cast<unsigned char>(c) < 0x20) {
                char escaped[8];
                std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(c));
                out += escaped;
            } else {
                out += c;
            }
        }
        text.remove_prefix(sequence.length);
    }
    out += '"';
    return out;
}

std::string render_status_document(const std::optional<ChildStatus>& child, std::string_view service_version) {
    std::string out = "{\"status_version\":" + std::to_string(status_document_version);
    out += ",\"service_version\":" + json_string(service_version);
    out += ",\"child\":";
    if (!child) return out + "null}";
    out += "{\"pid\":" + std::to_string(child->process_id);
    out += ",\"launched_by\":";
    out += child->launched_by_earlier_run ? "\"earlier run\"" : "\"this run\"";
    if (child->path) out += ",\"path\":" + json_string(*child->path);
    if (child->launched_at) out += ",\"launched_at\":\"" + rfc3339_utc(*child->launched_at) + "\"";
    out += ",\"state\":\"";
    out += state_name(child->state);
    out += '"';
    if (child->state == ChildStatus::State::exited) {
        if (child->exit)
            out += (child->exit->by_signal ? ",\"signal\":" : ",\"exit_code\":") + std::to_string(child->exit->code);
        if (child->ended_at) out += ",\"ended_at\":\"" + rfc3339_utc(*child->ended_at) + "\"";
    }
    return out + "}}";
}

}  // namespace quorvan
