// Connections on io_uring: each worker owns a ring, and its loop is one system call per turn that submits every
// read and write the turn's handlers asked for and waits for the next completions. Epoll costs a wait plus a call
// per read and per write.

#include <liburing.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/execution.hpp>
#include <boost/asio/execution_context.hpp>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "os/completion_io.hpp"
#include "os/system_error.hpp"

namespace quorvan::os {

namespace {

namespace asio = boost::asio;
namespace execution = asio::execution;
using boost::system::error_code;

constexpr unsigned submission_entries = 256;
// Room for every completion that can be outstanding at once: a connection has at most a read, a write and their two
// cancellations pending, and a worker at most every connection the service admits. Beyond it the kernel would hold
// completions back (IORING_FEAT_NODROP) and refuse submissions until they are reaped, which the loop handles too.
constexpr unsigned completion_entries = 16384;

// What a submission's user data points to; null user data marks a cancellation, whose completion says nothing.
class Operation {
public:
    virtual void complete(int result) = 0;

protected:
    ~Operation() = default;
};

// A step posted to the worker, in an intrusive queue.
class Task {
public:
    virtual ~Task() = default;
    virtual void run() = 0;
    Task* next = nullptr;
};

template <class Function>
class FunctionTask final : public Task {
public:
    explicit FunctionTask(Function function) : function_(std::move(function)) {}
    void run() override { function_(); }

private:
    Function function_;
};

class TaskQueue {
public:
    bool empty() const { return head_ == nullptr; }
    void push(Task* task) {
        task->next = nullptr;
        (tail_ ? tail_->next : head_) = task;
        tail_ = task;
    }
    void append(TaskQueue& other) {
        if (other.empty()) return;
        (tail_ ? tail_->next : head_) = other.head_;
        tail_ = other.tail_;
        other.head_ = other.tail_ = nullptr;
    }
    Task* pop() {
        Task* task = head_;
        if (task) head_ = task->next;
        if (!head_) tail_ = nullptr;
        return task;
    }
    ~TaskQueue() {
        while (Task* task = pop()) delete task;
    }

private:
    Task* head_ = nullptr;
    Task* tail_ = nullptr;
};

class UringSocket;

class UringWorker final : public ConnectionWorker, public asio::execution_context {
public:
    class Executor {
    public:
        explicit Executor(UringWorker& worker) : worker_(&worker) {}
        asio::execution_context& query(execution::context_t) const noexcept { return *worker_; }
        static constexpr execution::blocking_t query(execution::blocking_t) noexcept {
            return execution::blocking.never;
        }
        Executor require(execution::blocking_t::never_t) const noexcept { return *this; }
        template <class Function>
        void execute(Function&& function) const {
            worker_->post(new FunctionTask<std::decay_t<Function>>(std::forward<Function>(function)));
        }
        friend bool operator==(const Executor& a, const Executor& b) noexcept { return a.worker_ == b.worker_; }
        friend bool operator!=(const Executor& a, const Executor& b) noexcept { return a.worker_ != b.worker_; }

    private:
        UringWorker* worker_;
    };

    // Makes the ring; returns the kernel's refusal, with no ring made.
    std::error_code open() {
        io_uring_params params{};
        params.flags = IORING_SETUP_CQSIZE | IORING_SETUP_SUBMIT_ALL;
        params.cq_entries = completion_entries;
        // Completions run only when the loop asks for them, on its own thread: no interrupts of the worker by the
        // kernel's task work. The ring starts disabled so that the worker's thread, which enables it, is its one
        // submitter.
        const unsigned single_thread =
            IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_DEFER_TASKRUN | IORING_SETUP_R_DISABLED;
        params.flags |= single_thread;
        int refusal = io_uring_queue_init_params(submission_entries, &ring_, &params);
        if (refusal == -EINVAL) {
            // An older kernel: the same loop, without the single-thread flags.
            params = {};
            params.flags = IORING_SETUP_CQSIZE;
            params.cq_entries = completion_entries;
            refusal = io_uring_queue_init_params(submission_entries, &ring_, &params);
        }
        if (refusal != 0) return system_error(-refusal);
        enable_on_worker_ = (params.flags & IORING_SETUP_R_DISABLED) != 0;
        wake_descriptor_ = ::eventfd(0, EFD_CLOEXEC);
        if (wake_descriptor_ < 0) {
            const std::error_code error = last_system_error();
            io_uring_queue_exit(&ring_);
            return error;
        }
        return {};
    }

    ~UringWorker() override;

    boost::asio::any_io_executor executor() override { return Executor(*this); }
    boost::asio::io_context* accepting_context() override { return nullptr; }
    std::unique_ptr<StreamSocket> adopt(asio::ip::tcp::socket socket, error_code& error) override;
    std::error_code run() override;
    void stop() override {
        post(new FunctionTask([this] { stopping_ = true; }));
    }

    void post(Task* task) {
        if (running_worker == this) return local_.push(task);
        bool wake = false;
        {
            const std::lock_guard lock(mutex_);
            posted_.push(task);
            wake = std::exchange(sleeping_, false);
        }
        if (wake) {
            const std::uint64_t one = 1;
            // The counter cannot overflow (it is read at every wake), so the write succeeds.
            [[maybe_unused]] const ssize_t written = ::write(wake_descriptor_, &one, sizeof one);
        }
    }

    // A submission entry; when the queue is full, what it holds is submitted first.
    io_uring_sqe& entry() {
        for (;;) {
            if (io_uring_sqe* sqe = io_uring_get_sqe(&ring_)) return *sqe;
            submit(0);
        }
    }

    void cancel(Operation& operation) {
        io_uring_sqe& sqe = entry();
        io_uring_prep_cancel64(&sqe, reinterpret_cast<std::uintptr_t>(&operation), 0);
        io_uring_sqe_set_data(&sqe, nullptr);
    }

    // Sockets with an operation pending, which the worker releases if it stops first.
    void track(UringSocket& socket);
    void untrack(UringSocket& socket);

private:
    class WakeRead final : public Operation {
    public:
        explicit WakeRead(UringWorker& worker) : worker_(worker) {}
        void complete(int) override { worker_.arm_wake(); }

    private:
        UringWorker& worker_;
    };

    void arm_wake() {
        if (stopping_) return;
        io_uring_sqe& sqe = entry();
        io_uring_prep_read(&sqe, wake_descriptor_, &wake_counter_, sizeof wake_counter_, 0);
        io_uring_sqe_set_data(&sqe, static_cast<Operation*>(&wake_read_));
    }

    std::error_code submit(unsigned wait_for) {
        // Without waiting, still with the completions the kernel deferred: a worker with steps queued at every turn
        // must not starve its sockets.
        const int result =
            wait_for == 0 ? io_uring_submit_and_get_events(&ring_) : io_uring_submit_and_wait(&ring_, wait_for);
        // A signal, or completions the kernel holds back until some are reaped: the turn reaps and goes on.
        if (result >= 0 || result == -EINTR || result == -EBUSY || result == -EAGAIN) return {};
        return system_error(-result);
    }

    void reap() {
        unsigned head = 0;
        unsigned seen = 0;
        io_uring_cqe* cqe = nullptr;
        io_uring_for_each_cqe(&ring_, head, cqe) {
            ++seen;
            if (auto* operation = static_cast<Operation*>(io_uring_cqe_get_data(cqe))) operation->complete(cqe->res);
        }
        io_uring_cq_advance(&ring_, seen);
    }

    void run_tasks() {
        // Only what is queued now: steps that post more run in the next turn, after the I/O.
        TaskQueue ready;
        {
            const std::lock_guard lock(mutex_);
            sleeping_ = false;
            ready.append(posted_);
        }
        ready.append(local_);
        while (Task* task = ready.pop()) {
            task->run();
            delete task;
        }
    }

    static thread_local UringWorker* running_worker;

    io_uring ring_{};
    bool enable_on_worker_ = false;
    int wake_descriptor_ = -1;  // made last: set once the worker has its ring
    std::uint64_t wake_counter_ = 0;
    WakeRead wake_read_{*this};
    std::mutex mutex_;
    TaskQueue posted_;       // from other threads, under the mutex
    bool sleeping_ = false;  // under the mutex: the loop waits in the kernel, and a post must wake it
    TaskQueue local_;        // from the worker's own thread
    bool stopping_ = false;
    UringSocket* tracked_ = nullptr;
};

thread_local UringWorker* UringWorker::running_worker = nullptr;

error_code operation_error(int result) {
    if (result == -ECANCELED) return asio::error::operation_aborted;
    return {-result, boost::system::system_category()};
}

class UringSocket final : public StreamSocket {
public:
    UringSocket(UringWorker& worker, int descriptor) : worker_(worker), descriptor_(descriptor) {}

    ~UringSocket() override {
        // Pending operations hold the connection that owns this socket, so none is left here, unless the worker
        // released them when it stopped.
        if (tracked_) worker_.untrack(*this);
        if (descriptor_ >= 0) ::close(descriptor_);
    }

    boost::asio::any_io_executor executor() override { return worker_.executor(); }

    void async_read_some(asio::mutable_buffer buffer, std::shared_ptr<Owner> owner) override {
        if (closed_) return fail_later(&Owner::on_read, std::move(owner));
        read_.owner = std::move(owner);
        begin_operation();
        io_uring_sqe& sqe = worker_.entry();
        io_uring_prep_recv(&sqe, descriptor_, buffer.data(), buffer.size(), 0);
        io_uring_sqe_set_data(&sqe, static_cast<Operation*>(&read_));
    }

    void async_write(std::span<const asio::const_buffer> buffers, std::shared_ptr<Owner> owner) override {
        if (closed_) return fail_later(&Owner::on_written, std::move(owner));
        write_.owner = std::move(owner);
        write_.pieces.clear();
        for (const asio::const_buffer& buffer : buffers)
            if (buffer.size() != 0) write_.pieces.push_back({const_cast<void*>(buffer.data()), buffer.size()});
        write_.first = 0;
        write_.written = 0;
        begin_operation();
        submit_write();
    }

    std::size_t write_now(std::span<const asio::const_buffer>, error_code& error) override {
        error = {};
        return 0;
    }

    std::size_t available(error_code& error) override {
        int count = 0;
        if (::ioctl(descriptor_, FIONREAD, &count) != 0) {
            error = {errno, boost::system::system_category()};
            return 0;
        }
        error = {};
        return static_cast<std::size_t>(count);
    }

    void shutdown_send() override {
        if (!closed_) ::shutdown(descriptor_, SHUT_WR);
    }

    void close() override {
        if (closed_) return;
        closed_ = true;
        ::shutdown(descriptor_, SHUT_RDWR);
        if (read_.owner) worker_.cancel(read_);
        if (write_.owner) worker_.cancel(write_);
        end_operation();
    }

    // The worker stops: the connections its pending operations hold go, and with them this socket.
    void release_owners(std::vector<std::shared_ptr<Owner>>& released) {
        if (read_.owner) released.push_back(std::move(read_.owner));
        if (write_.owner) released.push_back(std::move(write_.owner));
        tracked_ = false;
    }

    UringSocket* next_tracked = nullptr;
    UringSocket* previous_tracked = nullptr;

private:
    struct ReadOperation final : Operation {
        explicit ReadOperation(UringSocket& of) : socket(of) {}
        void complete(int result) override { socket.read_done(result); }
        UringSocket& socket;
        std::shared_ptr<Owner> owner;
    };

    struct WriteOperation final : Operation {
        explicit WriteOperation(UringSocket& of) : socket(of) {}
        void complete(int result) override { socket.write_done(result); }
        UringSocket& socket;
        std::shared_ptr<Owner> owner;
        std::vector<iovec> pieces;
        std::size_t first = 0;
        std::size_t written = 0;
        msghdr message{};
    };

    // An operation on a closed socket fails on the next turn, like one the close cancelled; `report` is the
    // owner's completion of that operation.
    void fail_later(void (Owner::*report)(const error_code&, std::size_t), std::shared_ptr<Owner> owner) {
        asio::post(worker_.executor(),
                   [owner = std::move(owner), report] { ((*owner).*report)(asio::error::operation_aborted, 0); });
    }

    void begin_operation() {
        if (!tracked_) worker_.track(*this);
        tracked_ = true;
    }

    // After an operation ended: a socket with none pending is no longer the worker's to release, and a closed one
    // gives its descriptor back only now, so that no submission still queued can name a number reused meanwhile.
    void end_operation() {
        if (read_.owner || write_.owner) return;
        if (tracked_) worker_.untrack(*this);
        tracked_ = false;
        if (closed_ && descriptor_ >= 0) {
            ::close(descriptor_);
            descriptor_ = -1;
        }
    }

    void read_done(int result) {
        std::shared_ptr<Owner> owner = std::move(read_.owner);
        end_operation();
        if (result > 0) return owner->on_read({}, static_cast<std::size_t>(result));
        owner->on_read(result == 0 ? error_code(asio::error::eof) : operation_error(result), 0);
    }

    void submit_write() {
        io_uring_sqe& sqe = worker_.entry();
        if (write_.pieces.size() - write_.first == 1) {
            const iovec& piece = write_.pieces[write_.first];
            io_uring_prep_send(&sqe, descriptor_, piece.iov_base, piece.iov_len, MSG_NOSIGNAL);
        } else {
            write_.message = {};
            write_.message.msg_iov = write_.pieces.data() + write_.first;
            write_.message.msg_iovlen = write_.pieces.size() - write_.first;
            io_uring_prep_sendmsg(&sqe, descriptor_, &write_.message, MSG_NOSIGNAL);
        }
        io_uring_sqe_set_data(&sqe, static_cast<Operation*>(&write_));
    }

    void write_done(int result) {
        if (result > 0) {
            write_.written += static_cast<std::size_t>(result);
            auto sent = static_cast<std::size_t>(result);
            while (write_.first < write_.pieces.size() && sent >= write_.pieces[write_.first].iov_len)
                sent -= write_.pieces[write_.first++].iov_len;
            if (write_.first < write_.pieces.size()) {
                iovec& piece = write_.pieces[write_.first];
                piece.iov_base = static_cast<char*>(piece.iov_base) + sent;
                piece.iov_len -= sent;
                // A part went: the rest follows, unless the connection closed meanwhile.
                if (!closed_) return submit_write();
                result = -ECANCELED;
            }
        } else if (result == 0 && write_.first < write_.pieces.size()) {
            result = -EPIPE;  // a stream socket that takes nothing would take nothing again
        }
        std::shared_ptr<Owner> owner = std::move(write_.owner);
        const std::size_t written = write_.written;
        end_operation();
        owner->on_written(result < 0 ? operation_error(result) : error_code(), written);
    }

    UringWorker& worker_;
    int descriptor_;
    bool closed_ = false;
    bool tracked_ = false;
    ReadOperation read_{*this};
    WriteOperation write_{*this};
};

void UringWorker::track(UringSocket& socket) {
    socket.previous_tracked = nullptr;
    socket.next_tracked = tracked_;
    if (tracked_) tracked_->previous_tracked = &socket;
    tracked_ = &socket;
}

void UringWorker::untrack(UringSocket& socket) {
    (socket.previous_tracked ? socket.previous_tracked->next_tracked : tracked_) = socket.next_tracked;
    if (socket.next_tracked) socket.next_tracked->previous_tracked = socket.previous_tracked;
    socket.next_tracked = socket.previous_tracked = nullptr;
}

std::unique_ptr<StreamSocket> UringWorker::adopt(asio::ip::tcp::socket socket, error_code& error) {
    const int descriptor = socket.release(error);
    if (error) return nullptr;
    // The ring waits for the socket itself; on a non-blocking one it would hand back EAGAIN instead.
    int blocking = 0;
    if (::ioctl(descriptor, FIONBIO, &blocking) != 0) {
        error = {errno, boost::system::system_category()};
        ::close(descriptor);
        return nullptr;
    }
    return std::make_unique<UringSocket>(*this, descriptor);
}

std::error_code UringWorker::run() {
    running_worker = this;
    if (enable_on_worker_) {
        if (const int result = io_uring_enable_rings(&ring_); result != 0) return system_error(-result);
    }
    // Saves looking the ring's descriptor up at every turn; the ring works without it.
    io_uring_register_ring_fd(&ring_);
    arm_wake();
    while (!stopping_) {
        run_tasks();
        if (stopping_) break;
        unsigned wait_for = 0;
        if (local_.empty()) {
            const std::lock_guard lock(mutex_);
            if (posted_.empty()) {
                sleeping_ = true;
                wait_for = 1;
            }
        }
        if (const std::error_code failed = submit(wait_for)) return failed;
        reap();
    }
    running_worker = nullptr;
    return {};
}

UringWorker::~UringWorker() {
    if (wake_descriptor_ < 0) return;  // no ring was made
    // The kernel lets go of every buffer first, then the connections held by pending operations go.
    io_uring_queue_exit(&ring_);
    std::vector<std::shared_ptr<StreamSocket::Owner>> released;
    for (UringSocket* socket = tracked_; socket;) {
        UringSocket* const next = socket->next_tracked;
        socket->release_owners(released);
        socket = next;
    }
    tracked_ = nullptr;
    released.clear();
    ::close(wake_descriptor_);
}

// The value as the error line shows it: quoted, at most 64 bytes, anything but printable ASCII escaped, so that the
// fatal error stays one line whatever the environment held.
std::string quoted_io_model(std::string_view model) {
    constexpr std::size_t shown = 64;
    std::string quoted = "\"";
    for (const char c : model.substr(0, shown)) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte < 0x7f && c != '"' && c != '\\') {
            quoted += c;
        } else {
            constexpr char hex[] = "0123456789abcdef";
            quoted += {'\\', 'x', hex[byte >> 4], hex[byte & 0xf]};
        }
    }
    quoted += model.size() > shown ? "\"..." : "\"";
    return quoted;
}

}  // namespace

Result<std::vector<std::unique_ptr<ConnectionWorker>>> completion_workers(unsigned count) {
    const char* chosen = std::getenv("QUORVAN_IO_MODEL");
    const std::string_view model = chosen ? chosen : "auto";
    if (model == "epoll") return {};
    if (model != "auto" && model != "io_uring")
        throw std::invalid_argument("the I/O model asked for (QUORVAN_IO_MODEL): " + quoted_io_model(model) +
                                    " is not one of " + std::string(io_model_values));
    Result<std::vector<std::unique_ptr<ConnectionWorker>>> made;
    for (unsigned i = 0; i < count; ++i) {
        auto worker = std::make_unique<UringWorker>();
        if (const std::error_code refusal = worker->open()) {
            // Disabled, filtered or out of memory: the service still serves, on epoll, unless io_uring was asked for.
            if (model == "io_uring") return {refusal, {}};
            return {};
        }
        made.value.push_back(std::move(worker));
    }
    return made;
}

}  // namespace quorvan::os
