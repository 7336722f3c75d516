/*
 * Serves HTTP/1 on a fresh socket, after passing the connection on if its opening bytes are those
 * of HTTP/2. Bytes go from the receive buffer through the parser into one RequestHead, the
 * answering functions turn that into a reply, and the reply is serialised into the pending output.
 * Control cycles from read to processing to flush and back. A new read starts only when no output
 * waits, so a read and a write never overlap, and a client that does not take its answers is not
 * read from. The handler of the pending operation keeps the connection alive.
 */
#include <boost/asio/write.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <charconv>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "../os.hpp"
#include "connection_deadline.hpp"
#include "connections.hpp"
#include "control_endpoint.hpp"
#include "http_date.hpp"
#include "reply.hpp"
#include "request_handling.hpp"
#include "request_head.hpp"

namespace quorvan {

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using boost::system::error_code;
using tcp = asio::ip::tcp;

constexpr std::string_view http2_preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
constexpr std::size_t read_size = 16 * 1024;
constexpr std::size_t kept_body_capacity = 64 * 1024;

enum class Preface { undecided, http2, http1 };

// A shared beginning stays undecided: "P" may open POST or the preface, "PO" settles on HTTP/1,
// and only all 24 bytes settle on HTTP/2.
Preface detect_preface(std::string_view received) {
    const std::size_t compared = std::min(received.size(), http2_preface.size());
    if (received.substr(0, compared) != http2_preface.substr(0, compared)) return Preface::http1;
    return compared == http2_preface.size() ? Preface::http2 : Preface::undecided;
}

// Reads one request into a RequestHead. Bodies are dropped unless the start route asked for its body.
class RequestParser final : public http::basic_parser<true> {
public:
    explicit RequestParser(RequestHead& head) : head_(head) {
        head_.reset();
        header_limit(static_cast<std::uint32_t>(HttpLimits::max_request_head_bytes));
        // Lifts the parser's built-in body limit, which would fail long bodies that are merely
        // dropped; take_body bounds the ones that are kept.
        body_limit(boost::none);
    }

    int version() const { return version_; }
    void collect_body_into(std::string& body) { body_ = &body; }

private:
    void on_request_impl(http::verb, boost::beast::string_view method, boost::beast::string_view target, int version,
                         error_code&) override {
        head_.set_method(method);
        head_.set_target(target);
        version_ = version;
    }
    void on_response_impl(int, boost::beast::string_view, int, error_code&) override {}
    void on_field_impl(http::field, boost::beast::string_view name, boost::beast::string_view value,
                       error_code& error) override {
        // Tested before adding, so exactly the maximum is accepted and the next field fails. The
        // parser raises the same error for an oversized head, so refuse_malformed answers both
        // with 431.
        if (head_.field_count() == HttpLimits::max_request_header_fields) {
            error = http::error::header_limit;
            return;
        }
        head_.add_field(name, value);
    }
    void on_header_impl(error_code&) override {}
    void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
    std::size_t on_body_impl(boost::beast::string_view body, error_code& error) override {
        return take_body(body, error);
    }
    void on_chunk_header_impl(std::uint64_t, boost::beast::string_view, error_code&) override {}
    std::size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view body, error_code& error) override {
        return take_body(body, error);
    }
    void on_finish_impl(error_code&) override {}

    std::size_t take_body(boost::beast::string_view piece, error_code& error) {
        // Reporting the whole piece as used lets the parser move past a body that is not
        // collected.
        if (body_ == nullptr) return piece.size();
        // A body of exactly the limit passes, one byte more fails. This running check also covers
        // chunked bodies, which declare no length for decide_on_head to test.
        if (body_->size() + piece.size() > HttpLimits::max_start_body_bytes) {
            error = http::error::body_limit;
            return 0;
        }
        body_->append(piece.data(), piece.size());
        return piece.size();
    }

    RequestHead& head_;
    std::string* body_ = nullptr;
    int version_ = 11;
};

void append_number(std::string& out, std::size_t value) {
    // The largest 64-bit value has 20 digits, so the conversion cannot run out of room and its
    // error code needs no check.
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    out.append(digits, end);
}

enum class ConnectionHeader { none, keep_alive, close };

// A response to HEAD states the body's length but carries no body.
void append_response(std::string& out, unsigned status, ReplyContentType type, std::string_view body,
                     ConnectionHeader connection, bool head_request = false) {
    // Everything is appended, so the answers to pipelined requests line up in request order in one
    // string.
    out += "HTTP/1.1 ";
    append_number(out, status);
    out += ' ';
    out += reason_phrase(status);
    if (type != ReplyContentType::none) {
        out += "\r\ncontent-type: ";
        out += content_type_text(type);
    }
    out += "\r\ncontent-length: ";
    append_number(out, body.size());
    out += "\r\ndate: ";
    out += current_http_date();
    if (connection == ConnectionHeader::close) out += "\r\nconnection: close";
    if (connection == ConnectionHeader::keep_alive) out += "\r\nconnection: keep-alive";
    out += "\r\n\r\n";
    if (!head_request) out += body;
}

class Http1Connection : public std::enable_shared_from_this<Http1Connection> {
public:
    explicit Http1Connection(tcp::socket socket) : socket_(std::move(socket)), deadline_(socket_.get_executor()) {}

    // Separate from the constructor because shared_from_this works only once a shared pointer owns
    // the object. The socket must be non-blocking for write_now to return instead of waiting.
    void start() {
        error_code ignored;
        socket_.non_blocking(true, ignored);
        deadline_.expire_after(HttpLimits::request_head_timeout);
        deadline_.watch(shared_from_this(), [this] { os::abort_socket(socket_.native_handle()); });
        read_more();
    }

private:
    void read_more() {
        socket_.async_read_some(
            received_.prepare(read_size),
            [self = shared_from_this()](const error_code& error, std::size_t size) { self->on_read(error, size); });
    }

    void on_read(const error_code& error, std::size_t size) {
        if (error) return close();
        // A request head is due within its time from its first byte; a body must keep moving.
        if (awaiting_next_request_) {
            deadline_.expire_after(HttpLimits::request_head_timeout);
            awaiting_next_request_ = false;
        } else if (parser_ && parser_->is_header_done()) {
            // A read in the middle of a head matches neither branch, so bytes that trickle in do
            // not extend its deadline.
            deadline_.expire_after(HttpLimits::idle_timeout);
        }
        received_.commit(size);

        if (detecting_preface_) {
            const std::string_view bytes(static_cast<const char*>(received_.data().data()), received_.size());
            switch (detect_preface(bytes)) {
                // The bytes stay in the buffer, so whichever protocol is chosen sees the
                // connection from its first byte.
                case Preface::undecided: return read_more();
                case Preface::http2:
                    // Stopped before the move, because the deadline's callback reads the handle of
                    // the socket that is about to be given away.
                    deadline_.stop();
                    return serve_http2_connection(std::move(socket_), std::move(received_));
                case Preface::http1: detecting_preface_ = false; break;
            }
        }
        process_received();
    }

    // Answers every complete request in the buffer, so pipelined requests cost one write between them.
    void process_received() {
        while (received_.size() != 0) {
            if (!parser_) parser_.emplace(head_);
            error_code error;
            const std::size_t used = parser_->put(received_.data(), error);
            // Consumed before the error is examined, so that whatever the parser took before
            // asking for more is not fed to it again.
            received_.consume(used);
            if (error == http::error::need_more) break;
            if (error) {
                if (!reading_start_body_) {
                    refuse_malformed(error);
                    break;
                }
                const bool too_long = error == http::error::body_limit;
                reply_.emplace(
                    answer_unreadable_start_body(head_, too_long ? start_body_limit_description() : error.message()));
                finish_request(true);
                break;
            }
            if (!parser_->is_header_done()) continue;
            // The head is decided on once: later passes for the same request find a reply or a
            // start body in progress. On false the request is finished and its parser destroyed,
            // so the loop must not touch it again.
            if (!reply_ && !reading_start_body_ && !decide_on_head()) break;
            // A reply already decided waits here until the body has been read off; otherwise the
            // rest of the body would be parsed as the next request.
            if (!parser_->is_done()) continue;
            if (reading_start_body_) reply_.emplace(answer_start_body(head_, start_body_));
            if (!finish_request(!parser_->keep_alive())) break;
        }
        flush();
    }

    // Returns whether the request goes on to its body.
    bool decide_on_head() {
        HeadDecision decision = answer_request_head(head_);
        // The parser stops after the head even if body bytes are already buffered. So this tells
        // whether the request has a body, not whether it has arrived, and a collector set below
        // misses none of it.
        const bool body_pending = !parser_->is_done();
        if (!decision.reads_start_body()) {
            reply_ = std::move(decision.reply);
            // The client waits for a go-ahead that no route here gives; answer now and drop the connection
            // rather than guess whether the body will still come.
            if (body_pending && head_.expects_continue()) return finish_request(true);
            return true;
        }
        const boost::optional<std::uint64_t> length = parser_->content_length();
        // A declared length over the limit is refused before any of the body is collected. The
        // connection closes because the unread body would otherwise be taken for a request.
        if (length && *length > HttpLimits::max_start_body_bytes) {
            reply_.emplace(answer_unreadable_start_body(head_, start_body_limit_description()));
            return finish_request(true);
        }
        reading_start_body_ = true;
        start_body_.clear();
        parser_->collect_body_into(start_body_);
        // Leaves with the next flush, ahead of the final answer in the same output.
        if (body_pending && head_.expects_continue()) pending_output_ += "HTTP/1.1 100 Continue\r\n\r\n";
        return true;
    }

    // Returns whether the connection stays open.
    bool finish_request(bool close_connection) {
        // Needs both reply_ and parser_ to be set, and destroys both. HTTP/1.1 connections persist
        // by default, so keep-alive is spelled out only for HTTP/1.0, which the parser reports as
        // 10.
        ConnectionHeader connection = ConnectionHeader::none;
        if (close_connection)
            connection = ConnectionHeader::close;
        else if (parser_->version() == 10)
            connection = ConnectionHeader::keep_alive;
        append_response(pending_output_, reply_->status(), reply_->content_type(), reply_->body(), connection,
                        head_.method() == "HEAD");
        reply_.reset();
        parser_.reset();
        reading_start_body_ = false;
        // A megabyte-sized start body should not stay reserved for the rest of a keep-alive connection.
        if (start_body_.capacity() > kept_body_capacity) std::string().swap(start_body_);
        close_after_write_ = close_connection;
        deadline_.expire_after(HttpLimits::idle_timeout);
        // Bytes left over already belong to the next request, whose head then falls under the idle
        // time just set instead of getting the head timeout at the next read.
        awaiting_next_request_ = received_.size() == 0;
        return !close_connection;
    }

    void refuse_malformed(const error_code& error) {
        const unsigned status = error == http::error::header_limit ? 431 : 400;
        append_response(pending_output_, status, ReplyContentType::none, {}, ConnectionHeader::close);
        close_after_write_ = true;
    }

    void flush() {
        // With nothing to send, the buffered bytes completed no answer, so more input is needed.
        if (pending_output_.empty()) {
            if (close_after_write_) return close();
            return read_more();
        }
        error_code write_error;
        const std::size_t written = write_now(socket_, pending_output_, write_error);
        if (write_error) return close();
        if (written == pending_output_.size()) {
            pending_output_.clear();
            if (close_after_write_) return close();
            // The loop has already used up every complete request, so this second pass adds no
            // output and ends in a read.
            return process_received();
        }
        // If the socket took 600 of 1000 bytes, the other 400 move to writing_, which stays
        // unchanged until the write completes. The swap also gives pending_output_ the cleared
        // string's storage.
        pending_output_.erase(0, written);
        writing_.swap(pending_output_);
        asio::async_write(socket_, asio::buffer(writing_),
                          [self = shared_from_this()](const error_code& error, std::size_t) {
                              self->writing_.clear();
                              if (error || self->close_after_write_) return self->close();
                              self->process_received();
                          });
    }

    // Errors are ignored because the peer may already have ended the connection. The deadline is
    // stopped while the handle it would act on is still open.
    void close() {
        deadline_.stop();
        error_code ignored;
        socket_.shutdown(tcp::socket::shutdown_both, ignored);
        socket_.close(ignored);
    }

    tcp::socket socket_;
    ConnectionDeadline deadline_;
    boost::beast::flat_buffer received_;
    // Declared before parser_, which holds a reference to it, so it is destroyed after the parser.
    RequestHead head_;
    std::optional<RequestParser> parser_;
    std::optional<Reply> reply_;
    std::string pending_output_;
    std::string writing_;
    bool detecting_preface_ = true;
    bool awaiting_next_request_ = false;
    bool reading_start_body_ = false;
    std::string start_body_;
    bool close_after_write_ = false;
};

}  // namespace

std::size_t write_now(tcp::socket& socket, std::string_view bytes, error_code& error) {
    // A full socket yields 0 and no error; flush then erases nothing and leaves all of the bytes
    // to the asynchronous write.
    const std::size_t written = socket.write_some(asio::buffer(bytes.data(), bytes.size()), error);
    if (error == asio::error::would_block || error == asio::error::try_again) error = {};
    return written;
}

// The temporary pointer is gone when this returns; the first read's handler holds its own.
void serve_connection(tcp::socket socket) { std::make_shared<Http1Connection>(std::move(socket))->start(); }

}  // namespace quorvan
