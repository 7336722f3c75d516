"""HTTP/2 (h2c with prior knowledge) as raw frames, so that a test can send what no HTTP/2 library would.

    PREFACE, frame types (DATA ... CONTINUATION), flags, settings and error codes
    frame(kind, flags, stream, payload)   one frame's bytes
    settings_frame(pairs)                 SETTINGS with (identifier, value) pairs
    settings_pairs(payload)               the (identifier, value) pairs of a SETTINGS payload
    hpack_literal(name, value)            a field as a literal without indexing: no table, no Huffman
    request_block(method, path, fields)   the header block of a request
    FrameParser().feed(data)              the whole frames in what arrived so far, as (type, flags, stream, payload)
    Connection(sock, settings, ...)       one connection on a connected socket: sends the preface and SETTINGS,
                                          reads frames when asked, acknowledges the server's SETTINGS, notes
                                          GOAWAY and the end of the connection

Nothing is read unless asked, so a test can also be a client that never reads.
"""

import socket
import struct
import time

PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
DATA, HEADERS, RST_STREAM, SETTINGS, PING, GOAWAY, WINDOW_UPDATE, CONTINUATION = 0, 1, 3, 4, 6, 7, 8, 9
END_STREAM = ACK = 0x1
END_HEADERS = 0x4
SETTINGS_ENABLE_PUSH, SETTINGS_MAX_CONCURRENT_STREAMS, SETTINGS_INITIAL_WINDOW_SIZE = 2, 3, 4
REFUSED_STREAM, CANCEL = 7, 8
LARGEST_WINDOW = 2 ** 31 - 1
DEFAULT_WINDOW = 65535


def frame(kind, flags, stream, payload=b""):
    return struct.pack(">I", len(payload))[1:] + bytes((kind, flags)) + struct.pack(">I", stream) + payload


def frame_head(kind, flags, stream, length):
    """The 9 bytes before a payload of length, for a caller that appends the payload itself."""
    return struct.pack(">I", length)[1:] + bytes((kind, flags)) + struct.pack(">I", stream)


def settings_frame(pairs):
    return frame(SETTINGS, 0, 0, b"".join(struct.pack(">HI", key, value) for key, value in pairs))


def settings_pairs(payload):
    return [struct.unpack(">HI", payload[offset:offset + 6]) for offset in range(0, len(payload) - 5, 6)]


def rst_stream(stream, code=CANCEL):
    return frame(RST_STREAM, 0, stream, struct.pack(">I", code))


def error_code(payload):
    """The error code of an RST_STREAM payload."""
    return struct.unpack(">I", payload[:4])[0]


def goaway_fields(payload):
    """(last stream, error code) of a GOAWAY payload."""
    return struct.unpack(">II", payload[:8])


def window_increment(payload):
    return struct.unpack(">I", payload[:4])[0] & 0x7FFFFFFF


def hpack_integer(value, prefix_bits):
    limit = (1 << prefix_bits) - 1
    if value < limit:
        return bytes((value,))
    out = bytearray((limit,))
    value -= limit
    while value >= 128:
        out.append(value % 128 + 128)
        value //= 128
    out.append(value)
    return bytes(out)


def hpack_literal(name, value):
    """A literal field without indexing, new name, no Huffman coding: the encoder needs no table."""
    name, value = name.encode(), value.encode()
    return b"\x00" + hpack_integer(len(name), 7) + name + hpack_integer(len(value), 7) + value


def request_block(method, path, fields=(), authority="127.0.0.1:47890"):
    block = hpack_literal(":method", method) + hpack_literal(":scheme", "http")
    block += hpack_literal(":authority", authority) + hpack_literal(":path", path)
    for name, value in fields:
        block += hpack_literal(name, value)
    return block


class FrameParser:
    def __init__(self):
        self.buffer = bytearray()

    def feed(self, data):
        self.buffer += data
        frames = []
        position = 0
        while len(self.buffer) - position >= 9:
            length = int.from_bytes(self.buffer[position:position + 3], "big")
            if len(self.buffer) - position < 9 + length:
                break
            kind, flags = self.buffer[position + 3], self.buffer[position + 4]
            stream = int.from_bytes(self.buffer[position + 5:position + 9], "big") & 0x7FFFFFFF
            frames.append((kind, flags, stream, bytes(self.buffer[position + 9:position + 9 + length])))
            position += 9 + length
        del self.buffer[:position]
        return frames


class Connection:
    """One h2c connection with prior knowledge on a connected socket, read only when asked."""

    def __init__(self, sock, settings=(), window_update=0):
        self.sock = sock
        self.parser = FrameParser()
        self.goaway = None  # (last stream, error code)
        self.closed = False
        self.frames = []
        hello = PREFACE + settings_frame(settings)
        if window_update:
            hello += frame(WINDOW_UPDATE, 0, 0, struct.pack(">I", window_update))
        self.sock.sendall(hello)

    def read(self, seconds):
        """Reads what arrives within seconds (at least one attempt); returns the frames; notes GOAWAY and end."""
        deadline = time.monotonic() + seconds
        got = []
        while not self.closed:
            remaining = deadline - time.monotonic()
            try:
                self.sock.settimeout(max(remaining, 0.001))
                data = self.sock.recv(1 << 18)
            except socket.timeout:
                break
            except OSError:
                self.closed = True
                break
            if not data:
                self.closed = True
                break
            for item in self.parser.feed(data):
                if item[0] == GOAWAY and self.goaway is None:
                    self.goaway = goaway_fields(item[3])
                if item[0] == SETTINGS and not item[1] & ACK:
                    self.send(frame(SETTINGS, ACK, 0))
                got.append(item)
            if remaining <= 0:
                break
        return got

    def handshake(self, seconds=5.0):
        """Waits for the server's SETTINGS (acknowledged by read); True once they came."""
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline and not self.closed:
            for item in self.read(min(0.2, deadline - time.monotonic())):
                self.frames.append(item)
                if item[0] == SETTINGS and not item[1] & ACK:
                    return True
        return False

    def send(self, data, seconds=5.0):
        """False if the server ended the connection (or stopped reading for seconds)."""
        try:
            self.sock.settimeout(seconds)
            self.sock.sendall(data)
            return True
        except socket.timeout:
            return False
        except OSError:
            self.closed = True
            return False

    def ended(self):
        return self.closed or self.goaway is not None

    def close(self):
        self.sock.close()
