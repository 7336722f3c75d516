#pragma once

// Small blocking clients for the black-box tests: raw HTTP/1 bytes, and HTTP/2 with prior knowledge.

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace quorvan::testing {

// The port of the server under test: 47890, the service's, unless a test host on another port was chosen.
std::uint16_t endpoint_port();
void use_endpoint_port(std::uint16_t port);

// An open TCP connection to 127.0.0.1 on the server's port (or another port); closed on destruction.
class Connection {
public:
    explicit Connection(std::uint16_t port = endpoint_port());
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    void send(const std::string& bytes);
    // One HTTP/1 response, read by its content-length: the exact bytes of head and body.
    std::string read_http1_response();
    // Everything until the server closes the connection, or an empty text after a timeout.
    std::string read_until_closed();
    // Whether the server closed the connection (a read returns end of stream) within the timeout.
    bool closed_by_server(std::chrono::milliseconds timeout = std::chrono::seconds(5));

    int descriptor() const { return descriptor_; }

private:
    bool fill();
    int descriptor_ = -1;
    std::string pending_;
};

// Whether something accepts connections on the port.
bool port_accepts(std::uint16_t port = endpoint_port());

using Fields = std::vector<std::pair<std::string, std::string>>;

struct Http2Request {
    std::string method;
    std::string path;
    Fields
        fields;  // extra fields; :authority is 127.0.0.1:47890 (the service's own) unless given here, whatever the port
    std::string body;
};

struct Http2Response {
    Fields fields;  // in the order received, ":status" first
    std::string body;
    bool reset = false;  // the stream was reset instead of answered
};

// Sends all requests at once on one h2c connection and waits for every answer. With `end_after_requests`, the client
// ends its side of the connection (shutdown for writing) once the requests are sent, and sends nothing more.
std::vector<Http2Response> http2_exchange(const std::vector<Http2Request>& requests, bool end_after_requests = false);

// `body` in HTTP/1.1 chunked framing, `piece` bytes a chunk, with the last chunk.
std::string chunked(const std::string& body, std::size_t piece);

// Sends one request on a new connection and returns its answer with the date masked.
std::string exchange_http1(const std::string& request);
// Sends the bytes on a new connection and returns all the service sends until it closes, dates masked.
std::string exchange_http1_until_closed(const std::string& request);

// An HTTP/1.1 response as the endpoint writes it, with its date masked as with_date_masked does.
std::string http1_reply(const std::string& status_line, const std::string& content_type, const std::string& body,
                        const std::string& extra_fields = "");

// The digest the server under test allows: this build's test digest, or QUORVAN_TEST_ALLOWED_DIGEST when the
// server was built elsewhere.
std::string expected_allowed_digest();
// The start answer for a file that cannot be read.
std::string refusal_of_missing_file();

// The response with its date field's value replaced by "<date>", after checking it is an IMF-fixdate.
std::string with_date_masked(const std::string& http1_response);
Fields with_date_masked(Fields fields);

}  // namespace quorvan::testing
