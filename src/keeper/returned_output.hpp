#pragma once

// What the run of the service that holds a keeper's connection gives back as it ends: a header (`Header`, the
// platform's keeper_protocol::ReturnHeader: magic, version, output_bytes) and that many bytes of the stream it read,
// taken into what the keeper holds as they come, however the connection cuts them.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "keeper/held_output.hpp"

namespace quorvan::keeper {

template <class Header>
class ReturnedOutput {
public:
    // A message announcing more than `max_bytes` is not taken.
    explicit ReturnedOutput(std::size_t max_bytes) : max_bytes_(max_bytes) {}

    // Takes bytes the run sent. Anything but the message this protocol names (another magic or version, more bytes
    // than announced) is not for the keeper, and is dropped.
    void receive(std::string_view bytes, HeldOutput& held) {
        while (!bytes.empty()) {
            if (header_filled_ < sizeof header_) {
                const std::size_t taken = std::min(bytes.size(), sizeof header_ - header_filled_);
                std::memcpy(reinterpret_cast<char*>(&header_) + header_filled_, bytes.data(), taken);
                header_filled_ += taken;
                bytes.remove_prefix(taken);
                const Header expected;
                if (header_filled_ == sizeof header_ && header_.magic == expected.magic &&
                    header_.version == expected.version && header_.output_bytes <= max_bytes_)
                    left_ = header_.output_bytes;
                continue;
            }
            const auto taken = static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size(), left_));
            if (taken == 0) return;
            held.append(bytes.substr(0, taken));
            left_ -= taken;
            bytes.remove_prefix(taken);
        }
    }

    // The run has gone. A message it cut short ends its last line here, so that the stream's next line does not join
    // one that lost its end; the next run's message starts afresh.
    void end(HeldOutput& held) {
        if (left_ > 0 && !held.text().empty() && held.text().back() != '\n') held.append("\n");
        header_ = {};
        header_filled_ = 0;
        left_ = 0;
    }

private:
    const std::size_t max_bytes_;
    Header header_{};
    std::size_t header_filled_ = 0;
    std::uint64_t left_ = 0;
};

}  // namespace quorvan::keeper
