#!/usr/bin/env python3
"""docs/openapi.yaml is a valid OpenAPI 3.0 document, and what the endpoint answers is what it declares.

    python3 -m pytest tests/api/openapi_test.py --document docs/openapi.yaml --schema OPENAPI_3_0_SCHEMA_JSON \
        --hub-host QUORVAN_HUB_HOST --child QUORVAN_TEST_CHILD --trusted-origin ORIGIN [-k 'ROW NAME']

The document is validated against the OpenAPI 3.0 JSON schema (as Debian packages it), its references and
examples are checked, and then each row of REQUESTS is sent to test hosts (`quorvan-hub-host --port 0`, which allows
the test child): the answer must have the row's status, and its status, content type, headers and body must be among
what the document declares for the path and method (a text answer's schema is applied to the whole body: `enum` is
exact, `pattern` must match the body as a whole). Rows go over HTTP/1.1 and, unless they depend on HTTP/1 framing or
hold state, over h2c too (curl --http2-prior-knowledge). One test per row and protocol, named by both.
"""
import contextlib
import dataclasses
import hashlib
import http.client
import json
import os
import re
import select
import shutil
import signal
import socket
import struct
import subprocess
import tempfile
import time
from typing import Callable, Iterator

import jsonschema
import pytest
import yaml

from harness import h2frames

HTTP_METHODS = ("get", "put", "post", "delete", "options", "head", "patch", "trace")
ROUTES = ("ping", "start", "stop", "logs", "status")

failures: list[str] = []
passes = 0


def check(condition: bool, what: str, why: str = "") -> None:
    global passes
    print(("PASS " if condition else "FAIL ") + what + ("" if condition or not why else ": " + why), flush=True)
    if condition:
        passes += 1
    else:
        failures.append(what)


# --- The document ---


def resolve_references(document: dict) -> dict:
    """The document with every local $ref replaced by what it names; raises KeyError for one that names nothing."""

    def target(reference: str):
        if not reference.startswith("#/"):
            raise KeyError(f"not a local reference: {reference}")
        node = document
        for part in reference[2:].split("/"):
            node = node[part.replace("~1", "/").replace("~0", "~")]
        return node

    def resolved(node, depth=0):
        if depth > 20:
            raise KeyError("references nest too deep")
        if isinstance(node, dict):
            if "$ref" in node:
                return resolved(target(node["$ref"]), depth + 1)
            return {key: resolved(value, depth) for key, value in node.items()}
        if isinstance(node, list):
            return [resolved(item, depth) for item in node]
        return node

    return resolved(document)


def fullmatch_pattern(validator, pattern, instance, schema):
    # The document's patterns describe a whole body: a search (JSON Schema's reading) would let `$` match before a
    # final LF, which matters for the log.
    if validator.is_type(instance, "string") and re.fullmatch(pattern, instance) is None:
        yield jsonschema.ValidationError(f"{instance!r} does not match {pattern!r} as a whole")


def nullable_type(validator, types, instance, schema):
    # OpenAPI 3.0's `nullable: true` lets null in beside the schema's type, which JSON Schema draft 4 does not know.
    if instance is None and schema.get("nullable"):
        return
    yield from jsonschema.Draft4Validator.VALIDATORS["type"](validator, types, instance, schema)


TextValidator = jsonschema.validators.extend(jsonschema.Draft4Validator,
                                             {"pattern": fullmatch_pattern, "type": nullable_type})


def schema_errors(schema: dict, value) -> list[str]:
    return [error.message for error in TextValidator(schema).iter_errors(value)]


def check_document(document_path: str, schema_path: str) -> dict | None:
    with open(document_path, encoding="utf-8") as file:
        document = yaml.safe_load(file)
    with open(schema_path, encoding="utf-8") as file:
        openapi_schema = json.load(file)
    errors = [f"{'/'.join(map(str, error.path))}: {error.message}"
              for error in jsonschema.Draft4Validator(openapi_schema).iter_errors(document)]
    check(not errors, "document: valid against the OpenAPI 3.0 schema", "; ".join(errors[:5]))
    check(document.get("openapi") == "3.0.3", "document: OpenAPI 3.0.3")
    try:
        resolved = resolve_references(document)
    except KeyError as error:
        check(False, "document: every $ref names a part of it", str(error))
        return None

    paths = resolved["paths"]
    check(set(paths) == {"/ping", "/start", "/stop", "/logs", "/status", "/{unrouted}"},
          "document: the five routes and the unrouted paths", str(sorted(paths)))
    missing = [f"{method} {path}" for path, item in paths.items() for method in HTTP_METHODS if method not in item]
    check(not missing, "document: every method of every path is declared", ", ".join(missing))

    # Every example is an instance of the schema beside it.
    wrong = []

    def walk(node, where):
        if isinstance(node, dict):
            if "schema" in node and "example" in node:
                wrong.extend(f"{where}: {message}" for message in schema_errors(node["schema"], node["example"]))
            if "example" in node and "type" in node:
                wrong.extend(f"{where}: {message}" for message in schema_errors(node, node["example"]))
            for key, value in node.items():
                walk(value, f"{where}/{key}")
        elif isinstance(node, list):
            for index, item in enumerate(node):
                walk(item, f"{where}/{index}")

    walk(resolved, "")
    check(not wrong, "document: every example fits its schema", "; ".join(wrong[:5]))
    return resolved


def declared_operation(document: dict, method: str, target: str) -> dict:
    """The operation the document declares for a request: by the path's first segment, as the service routes."""
    if "://" in target:
        after_scheme = target.split("://", 1)[1]
        target = after_scheme[after_scheme.index("/"):] if "/" in after_scheme else "/"
    path = target.split("?", 1)[0]
    segment = (path[1:] if path.startswith("/") else path).split("/", 1)[0]
    item = document["paths"]["/" + segment if segment in ROUTES else "/{unrouted}"]
    return item[method.lower()]


def header_value(schema: dict, text: str):
    if schema.get("type") == "integer":
        return int(text) if re.fullmatch(r"[0-9]+", text) else text
    return text


def conformance_problems(operation: dict, method: str, status: int, headers: list[tuple[str, str]],
                         body: bytes) -> list[str]:
    """Where an answer differs from what the document declares for its operation."""
    response = operation["responses"].get(str(status))
    if response is None:
        return [f"status {status} is not declared (declared: {', '.join(operation['responses'])})"]
    problems = []
    content_types = [value for name, value in headers if name.lower() == "content-type"]
    if not content_types:
        if "content" in response and not response.get("x-may-omit-content"):
            problems.append("no content type, where the document declares " + ", ".join(response["content"]))
        if body:
            problems.append(f"a body without a content type: {body[:80]!r}")
    else:
        media = response.get("content", {}).get(content_types[0])
        if media is None:
            problems.append(f"content type {content_types[0]!r} is not declared "
                            f"(declared: {', '.join(response.get('content', {})) or 'none'})")
        elif method != "HEAD":
            try:
                text = body.decode("utf-8")
            except UnicodeDecodeError as error:
                problems.append(f"the body is not UTF-8: {error}")
            else:
                if content_types[0] == "application/json":
                    # A JSON answer's schema applies to the value the body holds.
                    try:
                        value = json.loads(text)
                    except ValueError as error:
                        problems.append(f"the body is not JSON: {error}")
                    else:
                        problems.extend(f"body: {message}" for message in schema_errors(media["schema"], value))
                else:
                    problems.extend(f"body: {message}" for message in schema_errors(media["schema"], text))
    declared = {name.lower(): header for name, header in response.get("headers", {}).items()}
    sent = {}
    for name, value in headers:
        name = name.lower()
        if name == "content-type":
            continue
        if name in sent:
            problems.append(f"header {name} sent twice")
        sent[name] = value
        if name not in declared:
            problems.append(f"header {name} is not declared")
            continue
        problems.extend(f"header {name}: {message}"
                        for message in schema_errors(declared[name]["schema"],
                                                     header_value(declared[name]["schema"], value)))
    problems.extend(f"required header {name} is missing"
                    for name, header in declared.items() if header.get("required") and name not in sent)
    return problems


# --- Requests ---


@dataclasses.dataclass
class Request:
    method: str
    target: str
    headers: list[tuple[str, str]] = dataclasses.field(default_factory=list)
    body: bytes = b""
    # Bytes sent as they are instead of the request the fields above make (the fields still say which operation
    # of the document the answer belongs to).
    raw: bytes | None = None
    # The client ends its side once the request is sent.
    half_close: bool = False

    def bytes(self) -> bytes:
        if self.raw is not None:
            return self.raw
        names = {name.lower() for name, _ in self.headers}
        head = f"{self.method} {self.target} HTTP/1.1\r\n"
        if "host" not in names:
            head += "Host: 127.0.0.1:47890\r\n"
        head += "".join(f"{name}: {value}\r\n" for name, value in self.headers)
        if (self.body or self.method == "POST") and not names & {"content-length", "transfer-encoding"}:
            head += f"Content-Length: {len(self.body)}\r\n"
        return head.encode("latin-1") + b"\r\n" + self.body

    def over_http2(self, status: int) -> bool:
        """Whether curl can send it over h2c and read the answer. Not HTTP/1 framing. And no body that the answer
        may come before: curl 7.88 then sometimes waits for the end of a stream the service has already ended."""
        if self.raw is not None or self.half_close or self.method == "HEAD":
            return False
        if any(name.lower() in ("transfer-encoding", "content-length", "connection", "expect")
               for name, _ in self.headers):
            return False
        read_before_answer = self.method == "POST" and self.target.startswith("/start") and status in (200, 400)
        return not self.body or read_before_answer


def get(target: str, *headers: tuple[str, str]) -> Request:
    return Request("GET", target, list(headers))


def post(target: str, body: bytes = b"", *headers: tuple[str, str]) -> Request:
    return Request("POST", target, list(headers), body)


def other(method: str, target: str, *headers: tuple[str, str], body: bytes = b"") -> Request:
    return Request(method, target, list(headers), body)


def raw(method: str, target: str, fields: bytes, rest: bytes = b"", half_close: bool = False) -> Request:
    """An HTTP/1.1 request with the service's Host, then `fields` (each ending in CRLF) and `rest` after the head."""
    return Request(method, target, raw=f"{method} {target} HTTP/1.1\r\nHost: 127.0.0.1:47890\r\n".encode() + fields +
                   b"\r\n" + rest, half_close=half_close)


def raw_bytes(method: str, target: str, data: bytes) -> Request:
    """Bytes sent as they are; `method` and `target` say which operation of the document answers them."""
    return Request(method, target, raw=data)


def json_start(path: str, arg: str = "", *headers: tuple[str, str]) -> Request:
    return post("/start", json.dumps({"path": path, "arg": arg}).encode(), ("Content-Type", "application/json"),
                *headers)


@dataclasses.dataclass
class Answer:
    status: int
    headers: list[tuple[str, str]]
    body: bytes


def exchange_http1(port: int, request: Request) -> Answer:
    with socket.create_connection(("127.0.0.1", port), timeout=10) as connection:
        connection.sendall(request.bytes())
        if request.half_close:
            connection.shutdown(socket.SHUT_WR)
        # http.client reads the answer as a client does: interim 100 answers skipped, HEAD without a body.
        response = http.client.HTTPResponse(connection, method=request.method)
        response.begin()
        body = response.read()
        return Answer(response.status, response.getheaders(), body)


def exchange_http2(port: int, request: Request) -> Answer:
    with tempfile.TemporaryDirectory() as folder:
        head_file = os.path.join(folder, "head")
        command = ["curl", "--silent", "--show-error", "--http2-prior-knowledge", "--max-time", "10",
                   "--request", request.method, "--dump-header", head_file, "--output", "-"]
        names = {name.lower() for name, _ in request.headers}
        for name, value in request.headers:
            command += ["--header", f"{name}: {value}"]
        if request.body:
            # Without it curl would name the body application/x-www-form-urlencoded.
            if "content-type" not in names:
                command += ["--header", "Content-Type:"]
            command += ["--data-binary", "@-"]
        # curl sends a Host header as :authority; without one it would name the test host's port.
        if "host" not in names:
            command += ["--header", "Host: 127.0.0.1:47890"]
        command += ["--path-as-is", f"http://127.0.0.1:{port}{request.target}"]
        ran = subprocess.run(command, input=request.body, capture_output=True, timeout=20)
        if ran.returncode != 0:
            raise OSError(f"curl failed: {ran.stderr.decode(errors='replace').strip()}")
        with open(head_file, encoding="latin-1") as file:
            lines = [line.rstrip("\r\n") for line in file if line.strip()]
    status = int(lines[0].split()[1])
    headers = [tuple(part.strip() for part in line.split(":", 1)) for line in lines[1:]]
    return Answer(status, headers, ran.stdout)


# --- Test hosts ---


class HubHost:
    def __init__(self, program: str, options: list[str], environment: dict | None = None):
        self.process = subprocess.Popen([program, "--port", "0", *options], stdout=subprocess.PIPE,
                                        stderr=subprocess.DEVNULL, env=environment)
        ready, _, _ = select.select([self.process.stdout], [], [], 10)
        line = self.process.stdout.readline().decode() if ready else ""
        found = re.fullmatch(r"listening on 127\.0\.0\.1:([0-9]+)\n", line)
        if not found:
            self.stop()
            raise RuntimeError(f"the hub host {options} did not start serving: {line!r}")
        self.port = int(found.group(1))

    def stop(self) -> None:
        self.process.terminate()
        try:
            self.process.wait(timeout=5)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()


# The hosts the rows use: the service's own limits, and one whose limits the rows reach with a few bytes, with no
# start waiting beyond the two that verify. Where a test holds both start threads, a 64 GiB sparse file is read on
# them as the allowed program would be (SLOW_FILE_SIZE).
SLOW_FILE_SIZE = 64 << 30
HOLDS_START_THREADS = ["--max-verified-file-bytes", str(SLOW_FILE_SIZE), "--start-thread-file-size", str(SLOW_FILE_SIZE)]
HOSTS = {
    "service limits": [],
    "lowered limits": ["--max-body-bytes", "64", "--max-head-bytes", "1024", "--queued-starts", "0"] +
                      HOLDS_START_THREADS,
    # One HTTP/2 answer in flight per connection, so that a stream's answer can be made to wait.
    "one answer in flight": ["--queued-starts", "0", "--max-http2-answers", "1"] + HOLDS_START_THREADS,
}


# --- The table ---


@dataclasses.dataclass
class Row:
    name: str
    request: Request
    status: int
    host: str = "service limits"
    # The exact body, when the row knows it beyond what the document declares.
    body: bytes | None = None
    # Header values the row expects beyond the document.
    headers: dict[str, str] = dataclasses.field(default_factory=dict)
    # Output that arrives later: the request is sent again until its body passes this (5 s at most).
    until: Callable[[bytes], bool] | None = None
    # A state the host is put in while the row runs (a context manager given the host).
    setup: Callable[["HubHost"], contextlib.AbstractContextManager] | None = None
    # Also over h2c, unless the request depends on HTTP/1 framing.
    http2: bool = True


@dataclasses.dataclass
class Context:
    child: str
    hub_host: str
    folder: str
    allowed: str
    trusted_origin: str

    def refusal(self, digest: str) -> bytes:
        return (f"The SHA256 hash of the program requesting execution is: {digest}. The helper program only allows "
                f"execution of applications with the SHA256 hash: {self.allowed}.").encode()


def sha256_of(path: str) -> str:
    with open(path, "rb") as file:
        return hashlib.sha256(file.read()).hexdigest()


@contextlib.contextmanager
def both_verification_threads_busy(context: Context, host: HubHost) -> Iterator[None]:
    """Two starts of a 64 GiB sparse file keep both verification threads digesting (the better part of a minute;
    ending their connections stops them between two reads); with no start allowed to wait, any further start is
    answered 503 at once."""
    slow_file = os.path.join(context.folder, "sparse")
    with open(slow_file, "wb") as file:
        file.truncate(SLOW_FILE_SIZE)
    slow_request = json_start(slow_file).bytes()
    probe = json_start("/nonexistent/quorvan-test-program")
    slow_starts: list[socket.socket | None] = [None, None]
    try:
        for _ in range(100):
            for index, slow_start in enumerate(slow_starts):
                # A slow start that was answered (refused as busy while a probe held a thread) is sent again.
                if slow_start is not None and not select.select([slow_start], [], [], 0)[0]:
                    continue
                if slow_start is not None:
                    slow_start.close()
                slow_starts[index] = socket.create_connection(("127.0.0.1", host.port), timeout=10)
                slow_starts[index].sendall(slow_request)
            time.sleep(0.05)
            if exchange_http1(host.port, probe).status == 503:
                break
        yield
    finally:
        for slow_start in slow_starts:
            if slow_start is not None:
                slow_start.close()
        os.remove(slow_file)


def requests_table(context: Context) -> list[Row]:
    child = context.child
    trusted = context.trusted_origin
    missing = "/nonexistent/quorvan-test-program"
    refused_missing = context.refusal("")
    # What the child writes: an empty line, a line in CRLF, a line that is not UTF-8.
    child_output = b"a\n\nb\xc3\xa9\r\n\xff\n"
    write_arg = "write:" + child_output.hex()
    log_tail = (f"argc=2\n\nargv[1]={write_arg.encode().hex()}\n\na\n\n\n\nb\u00e9\n\n\ufffd\n").encode()
    not_executable = os.path.join(context.folder, "not-executable")
    shutil.copyfile(child, not_executable)
    os.chmod(not_executable, 0o644)
    web_page = b"Requests from web pages are not accepted"
    not_allowed = b"HTTP method not allowed"
    unsupported = b"The request's content-type is not supported"
    lowered = "lowered limits"
    long_body = json.dumps({"path": missing, "arg": "x" * 100}).encode()
    chunked_long_body = b"%x\r\n%s\r\n0\r\n\r\n" % (len(long_body), long_body)
    def status_child(**expected):
        """Whether a status body's child has the given fields (None: the child is null)."""
        def holds(body: bytes) -> bool:
            try:
                child = json.loads(body)["child"]
            except (ValueError, KeyError):
                return False
            if not expected:
                return child is None
            return child is not None and all(child.get(name) == value for name, value in expected.items())
        return holds

    return [
        # Before any start: the status names no child.
        Row("status: no child", get("/status"), 200,
            body=b'{"status_version":1,"service_version":"1.0.0","child":null}'),
        # The routes.
        Row("ping: the allowed digest", get("/ping"), 200, body=context.allowed.encode()),
        Row("ping: the first segment and no query count", get("/ping/x?y=1"), 200),
        Row("ping over HTTP/1.0 closes", raw_bytes("GET", "/ping", b"GET /ping HTTP/1.0\r\n\r\n"), 200,
            headers={"connection": "close"}),
        Row("ping over HTTP/1.0 with keep-alive",
            raw_bytes("GET", "/ping", b"GET /ping HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"), 200,
            headers={"connection": "keep-alive"}),
        Row("ping: Sec-Fetch-Site none is no web page", get("/ping", ("Sec-Fetch-Site", "none")), 200),
        Row("ping: localhost in any case, with the port", get("/ping", ("Host", "LocalHost:47890")), 200),
        Row("stop without a child", post("/stop"), 200, body=b""),
        Row("stop reads a body past", post("/stop", b"ignored"), 200, body=b""),
        Row("start: the allowed program is launched", json_start(child, write_arg), 200, body=b""),
        Row("logs: entries end in LF, an empty line between two, UTF-8", get("/logs"), 200,
            until=lambda body: body.endswith(log_tail), headers={"content-type": "text/plain"}),
        Row("status: a child that exited by itself", get("/status"), 200,
            until=status_child(launched_by="this run", path=child, state="exited", exit_code=0)),
        Row("start: a child that waits", json_start(child, "status-waits"), 200, body=b""),
        Row("status: a running child", get("/status"), 200,
            until=status_child(launched_by="this run", path=child, state="running")),
        Row("stop ends the waiting child", post("/stop"), 200, body=b""),
        Row("status: a child a stop ended", get("/status"), 200,
            until=status_child(launched_by="this run", state="exited", signal=9)),
        Row("status: the first segment and no query count", get("/status/x?y=1"), 200,
            headers={"content-type": "application/json"}),
        Row("start: a file of another digest is refused", json_start(context.hub_host), 200,
            body=context.refusal(sha256_of(context.hub_host))),
        Row("start: a missing file is refused, digest empty", json_start(missing), 200, body=refused_missing),
        Row("start: a directory is refused, digest empty", json_start("/"), 200, body=refused_missing),
        Row("start: the array form", post("/start", json.dumps([missing, ""]).encode()), 200, body=refused_missing),
        Row("start: a launch that fails", json_start(not_executable), 200, body=b"Permission denied (os error 13)"),
        Row("start: U+0000 in arg fails the launch", json_start(child, "a\u0000b"), 200,
            body=b"nul byte found in provided data"),
        Row("stop ends the child", post("/stop"), 200, body=b""),
        # The content types a start takes, and those it refuses before reading the body.
        *[Row(f"start: content type {value!r} is JSON",
              post("/start", json.dumps({"path": missing, "arg": ""}).encode(),
                   *([("Content-Type", value)] if value else [])), 200, body=refused_missing)
          for value in ["", "application/json; charset=utf-8", "APPLICATION/JSON", "application/vnd.api+json",
                        "application/json+x", 'application/json;charset="utf-8"']],
        *[Row(f"start: content type {value!r} is refused", post("/start", b'{"path":"/x","arg":""}',
                                                                ("Content-Type", value)), 415, body=unsupported)
          for value in ["text/plain", "*/*", "application/*", "application/x-www-form-urlencoded",
                        "application/json; charset", 'application/json; charset="utf-8']],
        # Bodies that are not the start's JSON, or cannot be read.
        Row("start: a missing field", post("/start", b"{}"), 400,
            body=b"Request body deserialize error: missing field `path` at line 1 column 2"),
        Row("start: a number for path", post("/start", b'{"path":1,"arg":""}'), 400,
            body=b"Request body deserialize error: invalid type: integer `1`, expected a string at line 1 column 9"),
        Row("start: not JSON", post("/start", b"hello"), 400,
            body=b"Request body deserialize error: expected value at line 1 column 1"),
        Row("start: no body", post("/start"), 400,
            body=b"Request body deserialize error: EOF while parsing a value at line 1 column 0"),
        Row("start: a path that is not UTF-8", post("/start", b'{"path":"\xff","arg":""}'), 400,
            body=b"Request body deserialize error: invalid unicode code point at line 1 column 11"),
        Row("start: a body cut short", raw("POST", "/start", b"Content-Length: 30\r\n", b'{"path":', half_close=True),
            400, body=b"Request body read error: the client ended the connection before the end of the body",
            headers={"connection": "close"}),
        Row("start: a broken chunk", raw("POST", "/start", b"Transfer-Encoding: chunked\r\n", b"zz\r\n"), 400,
            headers={"connection": "close"}),
        Row("start: a body over the limit", post("/start", long_body), 400, host=lowered,
            body=b"Request body read error: the body is longer than the limit of 64 bytes",
            headers={"connection": "close"}),
        Row("start: a chunked body over the limit",
            raw("POST", "/start", b"Transfer-Encoding: chunked\r\n", chunked_long_body),
            400, host=lowered, body=b"Request body read error: the body is longer than the limit of 64 bytes",
            headers={"connection": "close"}),
        Row("stop: a body over the limit is answered, then the connection ends", post("/stop", long_body), 200,
            host=lowered, body=b"", headers={"connection": "close"}),
        # Requests that cannot be read as HTTP.
        Row("a header field without a colon", raw("GET", "/ping", b"no colon\r\n"), 400),
        Row("a malformed request line",
            raw_bytes("GET", "/ping", b"GET /ping HTTP/1.1 extra\r\nHost: 127.0.0.1\r\n\r\n"), 400),
        Row("chunked twice", raw("POST", "/start", b"Transfer-Encoding: chunked, chunked\r\n", b"0\r\n\r\n"), 400),
        Row("both framings",
            raw("POST", "/stop", b"Transfer-Encoding: chunked\r\nContent-Length: 5\r\n", b"0\r\n\r\n"), 400),
        Row("a broken chunk on stop", raw("POST", "/stop", b"Transfer-Encoding: chunked\r\n", b"zz\r\n"), 400),
        Row("a head over the limit", get("/ping", ("X-Filler", "x" * 2000)), 431, host=lowered, http2=False),
        Row("a last coding other than chunked", raw("GET", "/ping", b"Transfer-Encoding: gzip\r\n"), 501),
        Row("a last coding other than chunked on start",
            raw("POST", "/start", b"Transfer-Encoding: chunked, gzip\r\n"), 501),
        # No route.
        *[Row(f"{request.method} {request.target}: no route", request, 405, body=not_allowed)
          for request in [
              get("/start"), get("/stop"), post("/ping"), post("/logs", b"x"), other("PUT", "/start", body=b"{}"),
              other("DELETE", "/stop"), other("PATCH", "/logs"), other("TRACE", "/ping"), other("OPTIONS", "/ping"),
              other("OPTIONS", "/start", ("Access-Control-Request-Method", "POST")),
              get("/"), get("/Ping"), get("/p%69ng"), get("//ping"), post("/nothing", b"abc"),
              other("DELETE", "/nothing"), post("/status"), other("PUT", "/status", body=b"{}"),
              other("OPTIONS", "/status"), get("/Status"), get("/statusx"),
          ]],
        Row("HEAD /ping: no route, no body", other("HEAD", "/ping"), 405, headers={"content-length": "23"}),
        Row("HEAD /status: no route, no body", other("HEAD", "/status"), 405, headers={"content-length": "23"}),
        # Web pages.
        *[Row(f"web page: {name}", request, 403, body=web_page)
          for name, request in [
              ("an Origin", get("/ping", ("Origin", "http://evil.example"))),
              ("Origin null", get("/logs", ("Origin", "null"))),
              ("an Origin on start", json_start(missing, "", ("Origin", "http://evil.example"))),
              ("a preflight from an untrusted origin",
               other("OPTIONS", "/start", ("Origin", "http://evil.example"),
                     ("Access-Control-Request-Method", "POST"))),
              ("Sec-Fetch-Site cross-site", post("/stop", b"", ("Sec-Fetch-Site", "cross-site"))),
              ("Sec-Fetch-Site same-origin", get("/ping", ("Sec-Fetch-Site", "same-origin"))),
              ("a foreign Host", get("/ping", ("Host", "evil.example:47890"))),
              ("another port", get("/ping", ("Host", "127.0.0.1:8080"))),
              ("a longer name", get("/ping", ("Host", "localhost.evil.example"))),
              ("before the route", get("/nothing", ("Origin", "http://evil.example"))),
              ("an Origin on status", get("/status", ("Origin", "http://evil.example"))),
              ("Sec-Fetch-Site cross-site on status", get("/status", ("Sec-Fetch-Site", "cross-site"))),
              ("a foreign Host on status", get("/status", ("Host", "evil.example:47890"))),
          ]],
        # The trusted application origin of the tests' builds: its pages pass, with CORS answers and preflights.
        *[Row(f"trusted origin: {name}", request, status, body=body,
              headers={"access-control-allow-origin": trusted, "vary": "Origin", **headers})
          for name, request, status, body, headers in [
              ("a preflight of start", other("OPTIONS", "/start", ("Origin", trusted),
                                             ("Access-Control-Request-Method", "POST"),
                                             ("Access-Control-Request-Headers", "content-type")),
               204, b"", {"access-control-allow-methods": "POST", "access-control-allow-headers": "content-type",
                          "access-control-max-age": "600"}),
              ("a preflight of logs", other("OPTIONS", "/logs/x", ("Origin", trusted),
                                            ("Access-Control-Request-Method", "GET")),
               204, b"", {"access-control-allow-methods": "GET"}),
              ("a preflight of status", other("OPTIONS", "/status", ("Origin", trusted),
                                              ("Access-Control-Request-Method", "GET")),
               204, b"", {"access-control-allow-methods": "GET"}),
              ("status, Sec-Fetch-Site cross-site",
               get("/status", ("Origin", trusted), ("Sec-Fetch-Site", "cross-site")), 200, None,
               {"content-type": "application/json"}),
              ("a preflight where no route is", other("OPTIONS", "/nothing", ("Origin", trusted),
                                                      ("Access-Control-Request-Method", "GET")),
               405, not_allowed, {}),
              ("OPTIONS that is no preflight", other("OPTIONS", "/ping", ("Origin", trusted)), 405, not_allowed, {}),
              ("ping, Sec-Fetch-Site cross-site", get("/ping", ("Origin", trusted), ("Sec-Fetch-Site", "cross-site")),
               200, context.allowed.encode(), {}),
              ("a refused start", json_start(missing, "", ("Origin", trusted), ("Sec-Fetch-Site", "cross-site")),
               200, refused_missing, {}),
              ("a start's content type", post("/start", b"{}", ("Origin", trusted), ("Content-Type", "text/plain")),
               415, unsupported, {}),
          ]],
        Row("trusted origin: a foreign Host is still a web page",
            get("/ping", ("Origin", trusted), ("Host", "evil.example:47890")), 403, body=web_page),
        Row("trusted origin: twice is a web page",
            get("/ping", ("Origin", trusted), ("Origin", trusted)), 403, body=web_page, http2=False),
        # Host rules of HTTP/1.1.
        Row("no Host", raw_bytes("GET", "/ping", b"GET /ping HTTP/1.1\r\n\r\n"), 400, headers={"connection": "close"}),
        Row("two Host fields", raw("GET", "/ping", b"Host: 127.0.0.1:47890\r\n"), 400, headers={"connection": "close"}),
        Row("an absolute-form target names a foreign authority",
            raw_bytes("GET", "http://evil.example/ping",
                      b"GET http://evil.example/ping HTTP/1.1\r\nHost: 127.0.0.1:47890\r\n\r\n"), 403, body=web_page),
        Row("an absolute-form target's own authority counts, not Host",
            raw_bytes("GET", "http://localhost:47890/ping",
                      b"GET http://localhost:47890/ping HTTP/1.1\r\nHost: evil.example\r\n\r\n"), 200,
            body=context.allowed.encode()),
        Row("one empty line before the request line",
            raw_bytes("GET", "/ping", b"\r\nGET /ping HTTP/1.1\r\nHost: 127.0.0.1:47890\r\n\r\n"), 200),
        Row("two empty lines before the request line",
            raw_bytes("GET", "/ping", b"\r\n\r\nGET /ping HTTP/1.1\r\nHost: 127.0.0.1:47890\r\n\r\n"), 400),
        # A start that finds both verification threads busy and no room to wait.
        Row("start: busy", json_start(missing), 503, host=lowered, body=b"The service is busy; try again",
            headers={"retry-after": "1"}, setup=lambda host: both_verification_threads_busy(context, host),
            http2=False),
    ]


def run_row(row: Row, document: dict, port: int, protocol: str) -> None:
    exchange = exchange_http1 if protocol == "HTTP/1.1" else exchange_http2
    what = f"{protocol} {row.name}"
    try:
        answer = exchange(port, row.request)
        deadline = time.monotonic() + 5
        while row.until is not None and not row.until(answer.body) and time.monotonic() < deadline:
            time.sleep(0.05)
            answer = exchange(port, row.request)
    except (OSError, http.client.HTTPException) as error:
        check(False, what, f"no answer: {error!r}")
        return
    problems = []
    if answer.status != row.status:
        problems.append(f"status {answer.status}, expected {row.status}")
    if row.body is not None and answer.body != row.body:
        problems.append(f"body {answer.body[:300]!r}, expected {row.body[:300]!r}")
    if row.until is not None and not row.until(answer.body):
        problems.append(f"body {answer.body[-300:]!r} never became what the row waits for")
    received = {name.lower(): value for name, value in answer.headers}
    for name, value in row.headers.items():
        if protocol == "HTTP/2" and name == "connection":
            continue
        if received.get(name) != value:
            problems.append(f"header {name}: {received.get(name)!r}, expected {value!r}")
    operation = declared_operation(document, row.request.method, row.request.target)
    problems += conformance_problems(operation, row.request.method, answer.status, answer.headers, answer.body)
    check(not problems, what, "; ".join(problems))


# --- The tests ---


def pytest_generate_tests(metafunc) -> None:
    """One test per row and protocol. The table needs files of its own (in a folder that lasts the run)."""
    if "row" not in metafunc.fixturenames:
        return
    config = metafunc.config
    folder = tempfile.mkdtemp(prefix="quorvan-openapi-")
    config.add_cleanup(lambda: shutil.rmtree(folder, ignore_errors=True))
    child = os.path.abspath(config.getoption("child"))
    context = Context(child, os.path.abspath(config.getoption("hub_host")), folder, sha256_of(child),
                      config.getoption("trusted_origin"))
    cases = []
    for row in requests_table(context):
        cases.append(pytest.param(row, "HTTP/1.1", id=f"HTTP/1.1 {row.name}"))
        if row.http2 and row.request.over_http2(row.status):
            cases.append(pytest.param(row, "HTTP/2", id=f"HTTP/2 {row.name}"))
    metafunc.parametrize(("row", "protocol"), cases)


@pytest.fixture(scope="module")
def document(pytestconfig) -> dict:
    """The document with its references resolved, after the checks of the document itself."""
    failures.clear()
    resolved = check_document(pytestconfig.getoption("document"), pytestconfig.getoption("schema"))
    return {"resolved": resolved, "failures": list(failures)}


@pytest.fixture(scope="module")
def hosts(pytestconfig) -> Iterator[dict]:
    started = {}
    try:
        for name, options in HOSTS.items():
            started[name] = HubHost(pytestconfig.getoption("hub_host"), options)
        yield started
    finally:
        for host in started.values():
            host.stop()


def test_document(document: dict) -> None:
    assert not document["failures"], "failed: " + "; ".join(document["failures"])


def test_request(row: Row, protocol: str, document: dict, hosts: dict) -> None:
    assert document["resolved"] is not None, "the document's references do not resolve"
    failures.clear()
    host = hosts[row.host]
    with row.setup(host) if row.setup else contextlib.nullcontext():
        run_row(row, document["resolved"], host.port, protocol)
    assert not failures, "failed: " + "; ".join(failures)


def test_an_http2_start_refused_as_busy_on_its_head_stays_refused(pytestconfig, hosts: dict, tmp_path) -> None:
    """A start whose head finds the start queue full is answered 503 even when its answer is made later, after the
    queue has room again: the stream keeps what its head was decided, and never asks for a body it did not read."""
    host = hosts["one answer in flight"]
    context = Context(pytestconfig.getoption("child"), pytestconfig.getoption("hub_host"), str(tmp_path), "", "")
    client = h2frames.Connection(socket.create_connection(("127.0.0.1", host.port), timeout=10),
                                 settings=[(h2frames.SETTINGS_INITIAL_WINDOW_SIZE, 0)])
    frames = []

    def read_until(done, seconds=10.0):
        deadline = time.monotonic() + seconds
        while not done() and not client.closed and time.monotonic() < deadline:
            frames.extend(client.read(0.1))
        return done()

    try:
        assert client.handshake()
        # The ping's answer is made but its body cannot go while the stream's window is closed: it holds the place.
        client.send(h2frames.frame(h2frames.HEADERS, h2frames.END_HEADERS | h2frames.END_STREAM, 1,
                                   h2frames.request_block("GET", "/ping")))
        assert read_until(lambda: any(f[0] == h2frames.HEADERS and f[2] == 1 for f in frames))
        with both_verification_threads_busy(context, host):
            client.send(h2frames.frame(h2frames.HEADERS, h2frames.END_HEADERS | h2frames.END_STREAM, 3,
                                       h2frames.request_block("POST", "/start",
                                                              [("content-type", "application/json")])))
            time.sleep(0.3)  # its head is judged while both verification threads are busy
        # Their clients left, so their verifications stop and the queue has room again.
        probe = json_start("/nonexistent/quorvan-test-program")
        deadline = time.monotonic() + 10
        while exchange_http1(host.port, probe).status == 503 and time.monotonic() < deadline:
            time.sleep(0.05)
        opened = struct.pack(">I", h2frames.DEFAULT_WINDOW)
        client.send(h2frames.frame(h2frames.WINDOW_UPDATE, 0, 1, opened) +
                    h2frames.frame(h2frames.WINDOW_UPDATE, 0, 3, opened))
        assert read_until(lambda: any(f[0] == h2frames.DATA and f[2] == 3 and f[1] & h2frames.END_STREAM
                                      for f in frames)), f"no answer on stream 3: {frames}"
        body = b"".join(f[3] for f in frames if f[0] == h2frames.DATA and f[2] == 3)
        assert body == b"The service is busy; try again"
    finally:
        client.close()


def test_the_status_of_an_earlier_runs_child(pytestconfig, document: dict, tmp_path) -> None:
    """After a restart with the same runtime directory, the child the earlier run recorded is the next run's status
    child, as the document declares it: an earlier run's, running, then exited once the next run's stop ended it
    (when it ended, but no exit status, which the next run cannot see), over HTTP/1.1 and h2c."""
    assert document["resolved"] is not None, "the document's references do not resolve"
    failures.clear()
    runtime = tmp_path / "runtime"
    runtime.mkdir(mode=0o700)
    environment = dict(os.environ, RUNTIME_DIRECTORY=str(runtime))
    program = pytestconfig.getoption("hub_host")
    child = os.path.abspath(pytestconfig.getoption("child"))
    hosts: list[HubHost] = []
    pidfd = None
    try:
        hosts.append(HubHost(program, [], environment))
        assert exchange_http1(hosts[0].port, json_start(child, "status-earlier-run")).body == b""
        # Once its first lines are in the log: a host that ends before could take the only reader of its standard
        # error with it, and its next write would end it.
        deadline = time.monotonic() + 5
        while (b"status-earlier-run".hex().encode() not in exchange_http1(hosts[0].port, get("/logs")).body and
               time.monotonic() < deadline):
            time.sleep(0.02)
        pid = json.loads(exchange_http1(hosts[0].port, get("/status")).body)["child"]["pid"]
        pidfd = os.pidfd_open(pid)
        # The earlier run ends as in a crash; its child runs on.
        hosts[0].process.kill()
        hosts[0].process.wait()
        hosts.append(HubHost(program, [], environment))
        port = hosts[1].port
        for expected, then in [({"pid": pid, "launched_by": "earlier run", "state": "running"}, post("/stop")),
                               ({"pid": pid, "launched_by": "earlier run", "state": "exited"}, None)]:
            for protocol, exchange in [("HTTP/1.1", exchange_http1), ("HTTP/2", exchange_http2)]:
                what = f"{protocol} status: an earlier run's child, {expected['state']}"
                answer = exchange(port, get("/status"))
                problems = conformance_problems(declared_operation(document["resolved"], "GET", "/status"), "GET",
                                                answer.status, answer.headers, answer.body)
                child_seen = json.loads(answer.body)["child"] if answer.status == 200 else None
                seen = {name: value for name, value in (child_seen or {}).items() if name != "ended_at"}
                if seen != expected:
                    problems.append(f"child {child_seen!r}, expected {expected!r}")
                if expected["state"] == "exited" and "ended_at" not in (child_seen or {}):
                    problems.append("the end this run saw has no ended_at")
                check(not problems, what, "; ".join(problems))
            if then is not None:
                assert exchange_http1(port, then).status == 200
    finally:
        for host in hosts:
            host.stop()
        if pidfd is not None:
            with contextlib.suppress(OSError):
                signal.pidfd_send_signal(pidfd, signal.SIGKILL)
            os.close(pidfd)
    assert not failures, "failed: " + "; ".join(failures)
