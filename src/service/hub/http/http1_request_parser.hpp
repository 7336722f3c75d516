#pragma once

// How an HTTP/1.x request is read: Beast's parser with the service's bounds on the head, the body and the chunk
// framing, filling the RequestHead that both protocols share.

#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "hub/http/limits.hpp"
#include "hub/http/request_head.hpp"

namespace quorvan {

// The parser keeps a chunk's size line, and the last chunk with its whole trailer, unparsed until they end. So the
// bytes waiting where a chunk begins are checked here first: the line against its own bound, the trailer against
// the head's. Returns why they cannot be read, or nothing while they may still be a chunk's start.
std::optional<std::string> chunk_start_failure(std::string_view pending, bool after_chunk_data, const Limits& limits);

// Reads one request into a RequestHead. A body is collected when the start route asked for it and discarded
// otherwise; either way it is bounded by the body limit.
class RequestParser final : public boost::beast::http::basic_parser<true> {
    using error_code = boost::system::error_code;

public:
    RequestParser(RequestHead& head, const Limits& limits) : head_(head), limits_(limits) {
        head_.reset();
        header_limit(static_cast<std::uint32_t>(limits.max_request_head_bytes));
        body_limit(boost::none);
    }

    int version() const { return version_; }
    void collect_body_into(std::string& body) { body_ = &body; }
    // Whether the next bytes start a chunk: its size line, or the last chunk and the trailer.
    bool at_chunk_start() const { return is_header_done() && chunked() && !is_done() && chunk_data_left_ == 0; }
    // Whether a chunk's data came before, whose closing CRLF is still ahead.
    bool after_chunk_data() const { return after_chunk_data_; }
    // The chunked coding applied twice: a body framed so cannot be read the way its sender meant.
    bool has_repeated_chunked_coding() const { return chunked_codings_ > 1; }
    // A Transfer-Encoding whose final coding is not chunked leaves the body's end unknown: the request cannot be
    // framed, and guessing would let its body be read as the next request.
    bool has_unframed_transfer_coding() const { return has_transfer_encoding_ && !final_coding_chunked_; }
    // Both framings at once: which one the sender meant is unknown.
    bool has_conflicting_framing() const { return has_transfer_encoding_ && has_content_length_; }

private:
    void on_request_impl(boost::beast::http::verb, boost::beast::string_view method, boost::beast::string_view target,
                         int version, error_code&) override {
        head_.set_method(method);
        head_.set_target(target);
        version_ = version;
    }
    void on_response_impl(int, boost::beast::string_view, int, error_code&) override {}
    void on_field_impl(boost::beast::http::field field, boost::beast::string_view name, boost::beast::string_view value,
                       error_code& error) override;
    void on_header_impl(error_code&) override {}
    void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
    std::size_t on_body_impl(boost::beast::string_view body, error_code& error) override {
        return take_body(body, error);
    }
    void on_chunk_header_impl(std::uint64_t size, boost::beast::string_view, error_code&) override {
        chunk_data_left_ = size;
        if (size != 0) after_chunk_data_ = true;
    }
    std::size_t on_chunk_body_impl(std::uint64_t left, boost::beast::string_view body, error_code& error) override {
        const std::size_t taken = take_body(body, error);
        chunk_data_left_ = left - taken;
        return taken;
    }
    void on_finish_impl(error_code&) override {}

    std::size_t take_body(boost::beast::string_view piece, error_code& error) {
        body_size_ += piece.size();
        if (body_size_ > limits_.max_request_body_bytes) {
            error = boost::beast::http::error::body_limit;
            return 0;
        }
        if (body_ != nullptr) body_->append(piece.data(), piece.size());
        return piece.size();
    }

    RequestHead& head_;
    const Limits& limits_;
    std::string* body_ = nullptr;
    std::size_t body_size_ = 0;
    int version_ = 11;
    bool has_transfer_encoding_ = false;
    bool final_coding_chunked_ = false;
    bool has_content_length_ = false;
    std::size_t chunked_codings_ = 0;
    std::uint64_t chunk_data_left_ = 0;
    bool after_chunk_data_ = false;
};

}  // namespace quorvan
