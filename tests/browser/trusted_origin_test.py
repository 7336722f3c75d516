#!/usr/bin/env python3
"""What pages in a real browser can do with the service: headless Chromium loads the same page from the origin the
tests' build trusts and from another one, and the page calls ping and start with fetch.

  python3 -m pytest tests/browser/trusted_origin_test.py --hub-host <quorvan-hub-host> --child <quorvan-test-child> \
      [--browser chromium]

The host serves the product's port, 127.0.0.1:47890, since a browser names the port it calls in Host; run it where
nothing else holds that port (as root the run moves into a private network namespace: tests/browser/conftest.py).
Both page origins are names that the browser maps to 127.0.0.1 itself, so no DNS is involved. The tests are skipped,
and the run exits 77, when no browser is installed.
"""

import http.client
import http.server
import json
import os
import shutil
import signal
import subprocess
import tempfile
import threading
import time

import pytest

from harness import PORT as SERVICE_PORT
from harness.service import Service

PAGE_PORT = 47899
TRUSTED_PAGE_HOST = "app.quorvan.test"  # the tests' build trusts http://app.quorvan.test:47899
OTHER_PAGE_HOST = "other.quorvan.test"

PAGE = """<!doctype html>
<meta charset="utf-8">
<title>desktop client page</title>
<script>
async function call(method, path, body) {
  try {
    const init = {method};
    if (body !== undefined) {
      init.headers = {"Content-Type": "application/json"};
      init.body = JSON.stringify(body);
    }
    const answer = await fetch("http://127.0.0.1:%(service_port)d" + path, init);
    return {status: answer.status, body: await answer.text()};
  } catch (error) {
    return {error: String(error)};
  }
}
(async () => {
  const parameters = new URLSearchParams(location.search);
  const results = {
    ping: await call("GET", "/ping"),
    start: await call("POST", "/start", {path: parameters.get("child"), arg: parameters.get("marker")}),
  };
  await fetch("/results", {method: "POST", body: JSON.stringify(results)});
})();
</script>
"""


class PageServer(http.server.ThreadingHTTPServer):
    def __init__(self):
        super().__init__(("127.0.0.1", PAGE_PORT), PageHandler)
        self.results = {}
        self.arrived = threading.Condition()


class PageHandler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        body = (PAGE % {"service_port": SERVICE_PORT}).encode()
        self.send_response(200)
        self.send_header("Content-Type", "text/html; charset=utf-8")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        results = json.loads(self.rfile.read(length))
        with self.server.arrived:
            self.server.results[self.headers.get("Host", "").split(":")[0]] = results
            self.server.arrived.notify_all()
        self.send_response(204)
        self.end_headers()

    def log_message(self, *args):
        pass


def wait_for_results(server, page_host, seconds):
    deadline = time.monotonic() + seconds
    with server.arrived:
        while page_host not in server.results:
            left = deadline - time.monotonic()
            if left <= 0:
                return None
            server.arrived.wait(left)
        return server.results[page_host]


def run_page(browser, server, page_host, child, marker, profile):
    url = "http://%s:%d/page?child=%s&marker=%s" % (page_host, PAGE_PORT, child, marker)
    command = [browser, "--headless=new", "--no-sandbox", "--disable-gpu", "--no-first-run",
               "--user-data-dir=" + profile,
               "--host-resolver-rules=MAP %s 127.0.0.1, MAP %s 127.0.0.1" % (TRUSTED_PAGE_HOST, OTHER_PAGE_HOST),
               url]
    # Its own session, so that the browser's helper processes end with it.
    process = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
    try:
        return wait_for_results(server, page_host, 60)
    finally:
        os.killpg(process.pid, signal.SIGKILL)
        process.wait()


def service_logs():
    connection = http.client.HTTPConnection("127.0.0.1", SERVICE_PORT, timeout=10)
    connection.request("GET", "/logs")
    return connection.getresponse().read().decode("utf-8")


@pytest.fixture(scope="module")
def browser(pytestconfig):
    found = shutil.which(pytestconfig.getoption("browser"))
    if found is None:
        pytest.skip("%s is not installed (scripts/setup.sh installs it)" % pytestconfig.getoption("browser"))
    return found


@pytest.fixture(scope="module")
def child(pytestconfig):
    return pytestconfig.getoption("child")


@pytest.fixture(scope="module")
def digest(pytestconfig, browser):
    """The test host's digest; it serves the product's port while the module's tests run."""
    with Service([pytestconfig.getoption("hub_host")], notify=False) as host:
        problem = host.wait_ready(10)
        assert problem is None, "the test host did not serve 127.0.0.1:%d: %s" % (SERVICE_PORT, problem)
        connection = http.client.HTTPConnection("127.0.0.1", SERVICE_PORT, timeout=10)
        connection.request("GET", "/ping")
        yield connection.getresponse().read().decode()
        try:
            connection = http.client.HTTPConnection("127.0.0.1", SERVICE_PORT, timeout=10)
            connection.request("POST", "/stop")
            connection.getresponse().read()
        except OSError:
            pass


MARKERS = {TRUSTED_PAGE_HOST: "launched-by-the-trusted-page-%d" % os.getpid(),
           OTHER_PAGE_HOST: "launched-by-another-page-%d" % os.getpid()}


@pytest.fixture(scope="module")
def pages(browser, digest, child):
    """What each page reported: the other page first, so that a launch seen afterwards is the trusted page's."""
    server = PageServer()
    threading.Thread(target=server.serve_forever, daemon=True).start()
    try:
        with tempfile.TemporaryDirectory(ignore_cleanup_errors=True) as profile:
            results = {host: run_page(browser, server, host, child, MARKERS[host], profile)
                       for host in (OTHER_PAGE_HOST, TRUSTED_PAGE_HOST)}
    finally:
        server.shutdown()
    for host, result in results.items():
        print("%s: %s" % (host, json.dumps(result)))
        assert result is not None, "the page of %s never reported its results" % host
    return results


def logs_after_the_trusted_start():
    # The test child logs each argument in hex.
    trusted_line = "argv[1]=" + MARKERS[TRUSTED_PAGE_HOST].encode().hex()
    logs = ""
    for _ in range(100):
        logs = service_logs()
        if trusted_line in logs:
            break
        time.sleep(0.05)
    return logs


def test_the_trusted_page_pings_and_launches(pages, digest):
    trusted = pages[TRUSTED_PAGE_HOST]
    assert trusted["ping"] == {"status": 200, "body": digest}, "the trusted page's ping"
    assert trusted["start"] == {"status": 200, "body": ""}, "the trusted page's start did not launch"
    assert "argv[1]=" + MARKERS[TRUSTED_PAGE_HOST].encode().hex() in logs_after_the_trusted_start(), \
        "the trusted page's child never logged its argument"


@pytest.mark.parametrize("call", ["ping", "start"])
def test_another_page_gets_no_answer(pages, call):
    # The browser hides the refusal from the page: all it learns is that the call failed.
    assert "error" in pages[OTHER_PAGE_HOST][call], "the other page's %s got an answer" % call


def test_another_page_launches_nothing(pages):
    assert "argv[1]=" + MARKERS[OTHER_PAGE_HOST].encode().hex() not in logs_after_the_trusted_start(), \
        "the other page launched a child"
