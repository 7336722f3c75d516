#pragma once

#include <boost/beast/core/flat_buffer.hpp>
#include <memory>

#include "hub/http/limits.hpp"
#include "os/stream_socket.hpp"

namespace quorvan {

class BlockingWork;
class ConnectionGate;
class ControlApi;
class Deadlines;
class MemoryBudget;
class AnswerMemory;

// What every connection uses of the service: its limits, the connection gate, the body budget, the answer memory,
// the deadline thread, the control API and the work it runs off the connections' threads. The hub holds them for the
// life of the process; the listener hands this to every connection by reference.
struct ConnectionServices {
    const Limits& limits;
    ConnectionGate& gate;
    MemoryBudget& body_budget;
    AnswerMemory& answer_memory;
    Deadlines& deadlines;
    ControlApi& api;
    BlockingWork& blocking_work;  // runs what an answer must do off the connection's thread
};

// Serves one accepted connection: HTTP/1.x, or HTTP/2 when it opens with the HTTP/2 connection preface. The
// acceptor has counted it in at the connection gate; the connection leaves the gate when it ends.
void serve_connection(std::unique_ptr<StreamSocket> socket, const ConnectionServices& services);

// Serves a connection whose first bytes, already read into `received`, are the HTTP/2 connection preface.
void serve_http2_connection(std::unique_ptr<StreamSocket> socket, boost::beast::flat_buffer received,
                            const ConnectionServices& services);

}  // namespace quorvan
