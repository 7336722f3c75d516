"""HTTP/1 over raw sockets, so that a test controls every byte: what a well-behaved client sends, and what it does not.

    connect(timeout, source, port)        a TCP connection to HOST:port, from address source
    Reader(sock).response(deadline)       (status, fields, body) of the next answer on sock; fields' names lowered
    Reader(sock).ends(seconds)            whether the server ends the connection with nothing more
    request(method, path, body, fields)   one request on a new connection (Connection: close), its answer
    Client(port)                          one keep-alive connection; request() also gives the seconds it took
    start_body(path, arg)                 the JSON body of POST /start

Answers are framed by Content-Length, or by the end of the connection when there is none. Every wait is bounded:
a timeout raises socket.timeout, a connection ended before an answer raises ConnectionError.
"""

import json
import socket
import time

from harness import HOST, PORT


def connect(timeout=5.0, source=HOST, port=PORT, host=HOST):
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.settimeout(timeout)
    try:
        sock.bind((source, 0))
        sock.connect((host, port))
    except OSError:
        sock.close()
        raise
    return sock


class Reader:
    """Reads HTTP/1 answers off one socket, each by its content-length."""

    def __init__(self, sock):
        self.sock = sock
        self.buffer = b""
        self.closed = False

    def _fill(self, deadline):
        remaining = deadline - time.monotonic()
        if remaining <= 0:
            raise socket.timeout("no answer in time")
        self.sock.settimeout(remaining)
        data = self.sock.recv(1 << 16)
        if not data:
            self.closed = True
            return False
        self.buffer += data
        return True

    def response(self, deadline):
        """(status, fields, body) of the next answer; raises on a timeout or a connection ended before it."""
        while b"\r\n\r\n" not in self.buffer:
            if not self._fill(deadline):
                raise ConnectionError("connection closed before an answer (%d bytes of one)" % len(self.buffer))
        head, self.buffer = self.buffer.split(b"\r\n\r\n", 1)
        lines = head.decode("latin-1").split("\r\n")
        status = int(lines[0].split(" ")[1])
        fields = {}
        for line in lines[1:]:
            name, _, value = line.partition(":")
            fields[name.strip().lower()] = value.strip()
        if "content-length" in fields:
            length = int(fields["content-length"])
            while len(self.buffer) < length:
                if not self._fill(deadline):
                    raise ConnectionError("connection closed inside an answer's body")
        else:
            while self._fill(deadline):
                pass
            length = len(self.buffer)
        body, self.buffer = self.buffer[:length], self.buffer[length:]
        return status, fields, body

    def ends(self, seconds):
        """True if the server ends the connection (end of stream or reset) with nothing more, False if more bytes
        come, None if neither happens in time."""
        if self.buffer:
            return False
        try:
            return not self._fill(time.monotonic() + seconds)
        except socket.timeout:
            return None
        except OSError:
            return True


def request_head(method, path, body=b"", fields=(), keep_alive=False):
    head = "%s %s HTTP/1.1\r\nHost: 127.0.0.1\r\n" % (method, path)
    if not keep_alive:
        head += "Connection: close\r\n"
    for name, value in fields:
        head += "%s: %s\r\n" % (name, value)
    if body or method == "POST":
        head += "Content-Length: %d\r\n" % len(body)
    return head.encode() + b"\r\n"


def request(method, path, body=b"", fields=(), timeout=5.0, port=PORT, track=None):
    """One request on a new connection; returns (status, fields, body). track, if given, is called with the socket
    (so that a caller can close it from another thread)."""
    deadline = time.monotonic() + timeout
    sock = connect(timeout, port=port)
    if track is not None:
        track(sock)
    try:
        sock.sendall(request_head(method, path, body, fields) + body)
        return Reader(sock).response(deadline)
    finally:
        sock.close()


def start_body(path, arg):
    return json.dumps({"path": path, "arg": arg}).encode()


JSON = [("Content-Type", "application/json")]


def post_start(path, arg, timeout=10.0, port=PORT, track=None):
    return request("POST", "/start", start_body(path, arg), JSON, timeout, port, track)


class Client:
    """One keep-alive HTTP/1.1 connection with TCP_NODELAY; request() returns (status, fields, body, seconds from
    the send to the answer's last byte)."""

    def __init__(self, port=PORT, timeout=60.0):
        self.sock = connect(timeout, port=port)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.reader = Reader(self.sock)
        self.timeout = timeout

    def request(self, method, path, body=b"", fields=()):
        if body and not fields:
            fields = JSON
        began = time.perf_counter()
        self.sock.sendall(request_head(method, path, body, fields, keep_alive=True) + body)
        status, answer_fields, answer = self.reader.response(time.monotonic() + self.timeout)
        return status, answer_fields, answer, time.perf_counter() - began

    def close(self):
        self.sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *_):
        self.close()
