// The epoll fallback's sockets and workers against a real loopback connection: what the transport counts on of
// every StreamSocket (and what the fake in fake_stream_socket.hpp does in their place), on Asio's I/O.

#include "hub/http/asio_io.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>

namespace quorvan {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

struct Completion {
    error_code error;
    std::size_t size = 0;
};

// What the socket reported, in the connection's place.
struct Recorder final : StreamSocket::Owner {
    std::optional<Completion> read;
    std::optional<Completion> written;
    void on_read(const error_code& error, std::size_t size) override { read = Completion{error, size}; }
    void on_written(const error_code& error, std::size_t size) override { written = Completion{error, size}; }
};

std::size_t open_descriptors() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
    return count;
}

// A connection accepted onto a worker's context, with the client's end, whose buffers are kept small so that a
// few hundred kilobytes fill the connection.
class AsioSocketTest : public ::testing::Test {
protected:
    void SetUp() override {
        tcp::acceptor acceptor(client_io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
        client_.open(tcp::v4());
        client_.set_option(asio::socket_base::receive_buffer_size(4096));
        client_.connect(acceptor.local_endpoint());
        tcp::socket accepted(*worker_->accepting_context());
        acceptor.accept(accepted);
        accepted.set_option(asio::socket_base::send_buffer_size(4096));
        descriptor_ = accepted.native_handle();
        error_code error;
        socket_ = worker_->adopt(std::move(accepted), error);
        ASSERT_FALSE(error);
        ASSERT_NE(socket_, nullptr);
    }

    // Runs the worker's handlers on this thread until `done` holds (or a few seconds have passed).
    template <typename Done>
    bool run_until(Done done) {
        asio::io_context& context = *worker_->accepting_context();
        for (int turn = 0; turn < 500 && !done(); ++turn) context.run_one_for(10ms);
        return done();
    }

    std::string client_reads(std::size_t size) {
        std::string bytes(size, '\0');
        asio::read(client_, asio::buffer(bytes));
        return bytes;
    }

    std::unique_ptr<ConnectionWorker> worker_ = make_asio_worker();
    asio::io_context client_io_;
    tcp::socket client_{client_io_};
    int descriptor_ = -1;
    std::unique_ptr<StreamSocket> socket_;
    std::shared_ptr<Recorder> recorder_ = std::make_shared<Recorder>();
};

// write_now never waits: it takes what the socket takes, and a full socket is no error. async_write then sends the
// rest, whole, once the client reads.
TEST_F(AsioSocketTest, WriteNowTakesWhatFitsAndAsyncWriteTheRest) {
    EXPECT_NE(::fcntl(descriptor_, F_GETFL) & O_NONBLOCK, 0);
    std::string output(1 << 20, '\0');
    for (std::size_t i = 0; i < output.size(); ++i) output[i] = static_cast<char>('a' + i % 26);
    error_code error;
    std::size_t taken = 0;
    std::size_t last = 1;
    for (int call = 0; call < 100 && last != 0 && !error; ++call) {
        const asio::const_buffer left = asio::buffer(output) + taken;
        last = socket_->write_now({&left, 1}, error);
        taken += last;
    }
    EXPECT_FALSE(error) << "a full socket is no error: " << error.message();
    ASSERT_EQ(last, 0U) << "the socket kept taking";
    ASSERT_GT(taken, 0U);
    ASSERT_LT(taken, output.size());
    const asio::const_buffer rest = asio::buffer(output) + taken;

    // Two pieces, gathered: the list may go as soon as the call returns.
    {
        const std::size_t half = rest.size() / 2;
        const asio::const_buffer pieces[] = {asio::buffer(rest.data(), half), rest + half};
        socket_->async_write(pieces, recorder_);
    }
    std::string got;
    std::thread client([&] { got = client_reads(output.size()); });
    EXPECT_TRUE(run_until([&] { return recorder_->written.has_value(); }));
    client.join();
    ASSERT_TRUE(recorder_->written);
    EXPECT_FALSE(recorder_->written->error);
    EXPECT_EQ(recorder_->written->size, rest.size());
    EXPECT_TRUE(got == output) << "the client got other bytes than were written";
}

// A read takes what arrived; the end of the client's side is eof. Ending the service's side leaves the client's
// to be read.
TEST_F(AsioSocketTest, ReadsWhatArrivedAndTheEndOfInputAfterTheServiceEndedItsSide) {
    socket_->shutdown_send();
    char end;
    error_code client_error;
    EXPECT_EQ(client_.read_some(asio::buffer(&end, 1), client_error), 0U);
    EXPECT_EQ(client_error, asio::error::eof) << "the client does not see the service's end";

    asio::write(client_, asio::buffer(std::string_view("hello")));
    error_code error;
    EXPECT_TRUE(run_until([&] { return socket_->available(error) == 5; })) << error.message();
    char buffer[16];
    socket_->async_read_some(asio::buffer(buffer), recorder_);
    ASSERT_TRUE(run_until([&] { return recorder_->read.has_value(); }));
    EXPECT_FALSE(recorder_->read->error);
    EXPECT_EQ(std::string_view(buffer, recorder_->read->size), "hello");

    client_.shutdown(tcp::socket::shutdown_send);
    recorder_->read.reset();
    socket_->async_read_some(asio::buffer(buffer), recorder_);
    ASSERT_TRUE(run_until([&] { return recorder_->read.has_value(); }));
    EXPECT_EQ(recorder_->read->error, asio::error::eof);
}

// A close completes what was pending, on the worker, with an error; the socket lets its owner go then.
TEST_F(AsioSocketTest, CloseCompletesAPendingReadWithAnError) {
    char buffer[16];
    socket_->async_read_some(asio::buffer(buffer), recorder_);
    EXPECT_GT(recorder_.use_count(), 1) << "a pending read holds its owner";
    socket_->close();
    ASSERT_TRUE(run_until([&] { return recorder_->read.has_value(); }));
    EXPECT_TRUE(recorder_->read->error);
    EXPECT_EQ(recorder_->read->size, 0U);
    EXPECT_EQ(recorder_.use_count(), 1);
    char end;
    error_code client_error;
    client_.read_some(asio::buffer(&end, 1), client_error);
    EXPECT_EQ(client_error, asio::error::eof) << "the client does not see the close";
}

// The connection cap is sized from the descriptors the workers hold once made: a worker's first timer adds none.
// stop() ends its loop from another thread.
TEST(AsioWorker, HoldsItsDescriptorsFromTheStartAndStopsFromAnyThread) {
    const std::unique_ptr<ConnectionWorker> worker = make_asio_worker();
    const std::size_t held = open_descriptors();
    asio::steady_timer first_timer(worker->executor(), 1h);
    first_timer.async_wait([](const error_code&) {});
    EXPECT_EQ(open_descriptors(), held);
    std::error_code ended{1, std::generic_category()};
    std::thread loop([&] { ended = worker->run(); });
    worker->stop();
    loop.join();
    EXPECT_EQ(ended, std::error_code());
}

}  // namespace
}  // namespace quorvan
