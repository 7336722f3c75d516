"""Options of the Python tests under tests/ (pytest loads this file for each of them; tests/pytest.ini puts tests/ on
the path, so that they import the shared library as `harness`).

Each suite reads only its own options: the hostile clients (tests/hostile), the OpenAPI document (tests/api), the
browser pages (tests/browser), the hardened service (tests/packaging) and the stand-in for systemd (tests/tools:
--service, the product build, and --companion).
"""


def pytest_addoption(parser):
    hostile = parser.getgroup("hostile", "the hostile clients (tests/hostile)")
    parser.addoption("--service", help="the service program: for the hostile clients the test build, started for "
                                       "every row; for the hardened service the product build")
    parser.addoption("--child", help="the test child the service allows, as the service names it")
    hostile.addoption("--one-service", metavar="PROGRAM",
                      help="start this program (quorvan-hub-host) once and run every row against it, one after "
                           "another, so that what one row leaves behind shows in the rows after it")
    hostile.addoption("--external-pid", type=int, metavar="PID",
                      help="attack this running service and only measure (the Windows build under Wine)")
    hostile.addoption("--windows", action="store_true", help="the service is the Windows build under Wine")
    hostile.addoption("--rows", help="comma-separated row keys to run, exactly (-k also picks rows)")
    hostile.addoption("--default-build", metavar="PROGRAM",
                      help="the default build (quorvan-helper), started for the rows that need it, with --companion "
                           "as the program it allows")

    api = parser.getgroup("openapi", "the OpenAPI document (tests/api)")
    api.addoption("--document", help="docs/openapi.yaml")
    api.addoption("--schema", help="the JSON schema of OpenAPI 3.0")
    parser.addoption("--hub-host", help="the test host, quorvan-hub-host")
    api.addoption("--trusted-origin", help="an origin the test host was built to trust")

    browser = parser.getgroup("browser", "the browser pages (tests/browser)")
    browser.addoption("--browser", default="chromium", help="the browser to run headless")

    packaging = parser.getgroup("packaging", "the hardened service (tests/packaging)")
    packaging.addoption("--companion", help="quorvan-companion (the hostile clients' rows of the default build "
                                            "launch it)")
    packaging.addoption("--sandbox", help="quorvan-sandbox")
