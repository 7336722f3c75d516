"""The readers the Wine runs judge by, on what Wine writes: the service's events in its debug output, and the
registry's values in what `reg query` prints. No Wine needed."""

import pytest

import wine_clients
from winelib import parse_reg_value

# Two threads reporting at once: each event's inserts follow its advapi line on the eventlog lines of the same thread.
DEBUG_OUTPUT = r'''0100:fixme:advapi:ReportEventW (00000000CAFE4242,0x0004,0x0000,0x40000001,0000000000000000,0x0001,0x00000000,0000000000C97EC0,0000000000000000): stub
0100:trace:eventlog:ReportEventW L"127.0.0.1:47890"
0148:fixme:advapi:ReportEventW (00000000CAFE4242,0x0004,0x0000,0x40000003,0000000000000000,0x0002,0x00000000,0000000000C9B1C0,0000000000000000): stub
0150:fixme:advapi:ReportEventW (00000000CAFE4242,0x0002,0x0000,0x80000004,0000000000000000,0x0003,0x00000000,0000000000C99C70,0000000000000000): stub
0148:trace:eventlog:ReportEventW L"Z:\\work\\build\\windows\\quorvan-test-child.exe"
0150:warn:eventlog:ReportEventW L"C:\\a \"quoted\"\nname.exe"
0148:trace:eventlog:ReportEventW L"384"
0150:warn:eventlog:ReportEventW L"aaaa"
0150:warn:eventlog:ReportEventW L"bbbb"
0148:err:ntdll:something else entirely
'''
STOPPED = "40000002 4 127.0.0.1:47890"
STOP = ("0100:fixme:advapi:ReportEventW (00000000CAFE4242,0x0004,0x0000,0x40000002,0000000000000000,0x0001,"
        "0x00000000,0000000000C97EC0,0000000000000000): stub\n0100:trace:eventlog:ReportEventW L\"127.0.0.1:47890\"\n")


@pytest.fixture
def debug_log(tmp_path):
    def write(*parts):
        path = tmp_path / "wine.log"
        path.write_text("".join(parts))
        return str(path)
    return write


def test_each_event_takes_the_inserts_of_its_own_thread_unescaped(debug_log):
    assert wine_clients.read_events(debug_log(DEBUG_OUTPUT), 0) == [
        "40000001 4 127.0.0.1:47890",
        "40000003 4 Z:\\work\\build\\windows\\quorvan-test-child.exe|384",
        '80000004 2 C:\\a "quoted"\nname.exe|aaaa|bbbb',
    ]


def test_events_before_the_offset_are_not_read(debug_log):
    before = "0100:fixme:advapi:ReportEventW (0,0x0004,0x0000,0x40000009,0): stub\n0100:trace:eventlog:ReportEventW L\"x\"\n"
    log = debug_log(before, DEBUG_OUTPUT)
    assert wine_clients.read_events(log, len(before))[0] == "40000001 4 127.0.0.1:47890"
    assert wine_clients.launched_pid(wine_clients.read_events(log, len(before)),
                                     "Z:\\work\\build\\windows\\quorvan-test-child.exe") == 384


@pytest.mark.parametrize("parts, passes", [
    pytest.param((DEBUG_OUTPUT, STOP), True, id="last-once"),
    pytest.param((DEBUG_OUTPUT, STOP, STOP), False, id="reported-twice"),
    pytest.param((STOP, DEBUG_OUTPUT), False, id="not-last"),
    pytest.param((DEBUG_OUTPUT,), False, id="missing"),
])
def test_the_last_event_must_stand_once_at_the_end(debug_log, parts, passes):
    assert bool(wine_clients.events(debug_log(*parts), 0, wait=0, last=STOPPED)) is passes


@pytest.mark.parametrize("output, name, expected", [
    pytest.param("\nHKEY_LOCAL_MACHINE\\X\n    DisplayName    REG_SZ    Quorvan Helper Service\n\n", "DisplayName",
                 ("Quorvan Helper Service", "REG_SZ"), id="blanks-in-the-data"),
    pytest.param("HKEY_LOCAL_MACHINE\\X\n    TypesSupported    REG_DWORD    0x7\n", "TypesSupported",
                 ("0x7", "REG_DWORD"), id="dword"),
    pytest.param("HKEY_LOCAL_MACHINE\\X\n    Empty    REG_SZ    \n", "Empty", ("", "REG_SZ"), id="empty"),
    pytest.param("HKEY_LOCAL_MACHINE\\X\n    Empty    REG_SZ\n", "Empty", ("", "REG_SZ"), id="empty-unpadded"),
    pytest.param("HKEY_LOCAL_MACHINE\\X\n    ImagePathX    REG_SZ    other\n", "ImagePath", ("", ""),
                 id="another-name"),
    pytest.param("reg: Unable to find the specified registry key\n", "ImagePath", ("", ""), id="no-key"),
])
def test_a_registry_value_is_read_from_reg_query(output, name, expected):
    assert parse_reg_value(output, name) == expected
