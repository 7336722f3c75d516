"""What the Python tests, benchmarks and tools share: the service as a process, raw HTTP/1 and HTTP/2 on sockets,
/proc figures, port probes, and the private network namespace. Standard library only.

Import it with tests/ on sys.path (pytest puts it there through tests/conftest.py; a script outside tests/
adds it itself). Each module says what it promises in its docstring:

    harness.service   the service (or the test host) under a notify socket: start, READY=1, stop
    harness.netns     re-running the current command in a private network namespace with only lo up
    harness.http1     HTTP/1 requests and answers over raw sockets
    harness.h2frames  HTTP/2 frames over raw sockets: preface, SETTINGS, HEADERS (literal HPACK), DATA, ...
    harness.procfs    /proc figures of a process: resident memory, threads, descriptors, children
    harness.ports     waiting until a port accepts, or is free
"""

HOST = "127.0.0.1"
PORT = 47890  # the product's fixed port
