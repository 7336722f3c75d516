"""Where the program is: a share is never read, a local path of any form launches; the installer's control 128 ends
the child; a desktop client on WinHTTP makes the round trip."""

import os

import wine_clients
import winelib
from e2e_suite import LOCAL_FOLDER, LONG_RELATIVE

NON_ASCII = "café 日本語 😀"


def test_starts_naming_a_share_or_a_network_drive_are_refused_unread_with_the_reason_in_each_event(e2e, service):
    """\\\\127.0.0.1\\..., \\\\host\\..., \\\\?\\UNC\\..., \\\\.\\UNC\\..., //host/..., GLOBALROOT and the network drive
    N:: each refused as a file that cannot be opened (the refusal's digest empty), nothing launched, and each
    refusal's event (id 8) says why. The refusals come within the event burst the rate limit lets through."""
    verdict = wine_clients.network_starts(e2e.prefix.wine_log, e2e.digest)
    assert verdict, verdict.detail


def test_starts_naming_the_program_on_c_in_every_local_form_launch_it(e2e, service):
    """C:\\..., C:/..., \\\\?\\C:\\..., \\\\.\\C:\\..., its 8.3 form and a path of more than 300 characters, with and
    without \\\\?\\."""
    short = 'C:\\%s\\allowed-test-child.exe' % LOCAL_FOLDER
    short_line = e2e.prefix.probe("short-path", short)
    short_form = winelib.fields(short_line).get("short")
    long_path = "C:\\%s%s\\allowed-test-child.exe" % (LOCAL_FOLDER, LONG_RELATIVE.replace("/", "\\"))
    paths = [short, short.replace("\\", "/"), "\\\\?\\" + short, "\\\\.\\" + short]
    paths += [short_form] if short_form else []
    paths += ["\\\\?\\" + long_path, long_path]
    verdict = wine_clients.local_starts(paths)
    problems = [] if verdict else [verdict.detail]
    if not short_form or short_form == short:
        problems.append("no 8.3 form: %s" % short_line)
    assert not problems, "; ".join(problems)


def test_control_128_ends_the_running_child_and_the_service_goes_on_serving(e2e, service):
    """The installer's request before it stops the service: user control 128 ends the child as POST /stop does,
    and the service goes on serving in the same process."""
    marker = "ended-by-control-128-%d" % os.getpid()
    launched = wine_clients.start_logged(e2e.child_windows_path, marker)
    assert launched and winelib.marker_runs(marker), "not run: %s" % launched.detail
    control = e2e.prefix.control(128)
    query = e2e.prefix.query()
    assert control.get("result") == "1", "ControlService: %s" % control["line"]
    assert not winelib.marker_runs(marker), "the child still runs once the control was answered"
    assert wine_clients.ping_status() == 200 and query.get("pid") == service.pid, \
        "not serving afterwards: ping %s, %s" % (wine_clients.ping_status(), query["line"])


def test_a_winhttp_client_pings_starts_with_a_non_ascii_argument_finds_it_in_the_log_and_stops(e2e, service):
    """An argument outside ASCII and the code page; the test child logs its argument as hex of its UTF-8."""
    problems = winelib.winhttp_round_trip(e2e.prefix, e2e.digest, e2e.child_windows_path, NON_ASCII, "argv[1]=" + NON_ASCII.encode().hex(),
                                  e2e.log("winhttp-client.out"))
    assert not problems, "; ".join(problems)
