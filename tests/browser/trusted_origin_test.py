#!/usr/bin/env python3
"""What pages in a real browser can do with the service: headless Chromium loads the same page from the origin the
tests' build trusts and from another one, and the page calls ping and start with fetch.

  trusted_origin_test.py --host <quorvan-hub-host> --child <quorvan-test-child> [--browser chromium]

The host serves the product's port, 127.0.0.1:47890, since a browser names the port it calls in Host; run it where
nothing else holds that port (ctest runs it in a private network namespace). Both page origins are names that the
browser maps to 127.0.0.1 itself, so no DNS is involved. Exits 0 when the trusted page pinged and launched the child
and the other page reached nothing; 77 when no browser is installed.
"""

import argparse
import http.client
import http.server
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

SERVICE_PORT = 47890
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


def wait_until_serving(seconds):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        try:
            connection = http.client.HTTPConnection("127.0.0.1", SERVICE_PORT, timeout=2)
            connection.request("GET", "/ping")
            return connection.getresponse().read()
        except OSError:
            time.sleep(0.05)
    return None


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--host", required=True, help="the test host (quorvan-hub-host)")
    parser.add_argument("--child", required=True, help="the program the test host allows (quorvan-test-child)")
    parser.add_argument("--browser", default="chromium")
    options = parser.parse_args()

    browser = shutil.which(options.browser)
    if browser is None:
        print("SKIPPED: %s is not installed (scripts/setup.sh installs it)" % options.browser)
        return 77

    host = subprocess.Popen([options.host], stdout=subprocess.DEVNULL)
    failures = []
    try:
        digest = wait_until_serving(10)
        if digest is None:
            print("FAILED: the test host did not serve 127.0.0.1:%d" % SERVICE_PORT)
            return 1
        digest = digest.decode()
        server = PageServer()
        threading.Thread(target=server.serve_forever, daemon=True).start()
        with tempfile.TemporaryDirectory(ignore_cleanup_errors=True) as profile:
            other_marker = "launched-by-another-page-%d" % os.getpid()
            other = run_page(browser, server, OTHER_PAGE_HOST, options.child, other_marker, profile)
            trusted_marker = "launched-by-the-trusted-page-%d" % os.getpid()
            trusted = run_page(browser, server, TRUSTED_PAGE_HOST, options.child, trusted_marker, profile)
        server.shutdown()

        print("trusted page: %s" % json.dumps(trusted))
        print("other page:   %s" % json.dumps(other))
        if trusted is None or other is None:
            failures.append("a page never reported its results")
        else:
            if trusted["ping"] != {"status": 200, "body": digest}:
                failures.append("the trusted page's ping: %r" % trusted["ping"])
            if trusted["start"] != {"status": 200, "body": ""}:
                failures.append("the trusted page's start did not launch: %r" % trusted["start"])
            # The browser hides the refusal from the page: all it learns is that the call failed.
            for call in ("ping", "start"):
                if "error" not in other[call]:
                    failures.append("the other page's %s got an answer: %r" % (call, other[call]))
        # The test child logs each argument in hex.
        trusted_line = "argv[1]=" + trusted_marker.encode().hex()
        other_line = "argv[1]=" + other_marker.encode().hex()
        logs = ""
        for _ in range(100):
            logs = service_logs()
            if trusted_line in logs:
                break
            time.sleep(0.05)
        if trusted_line not in logs:
            failures.append("the trusted page's child never logged its argument")
        if other_line in logs:
            failures.append("the other page launched a child")
    finally:
        try:
            connection = http.client.HTTPConnection("127.0.0.1", SERVICE_PORT, timeout=10)
            connection.request("POST", "/stop")
            connection.getresponse().read()
        except OSError:
            pass
        host.terminate()
        host.wait()

    for failure in failures:
        print("FAILED: " + failure)
    if not failures:
        print("PASSED: the trusted page pinged and launched; the other page reached nothing")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
