"""What verification reads and what a launch runs: only a file on a disk is read, a folder link re-pointed during
starts never runs the unverified program, and a library planted beside the allowed program loads only where no one
but the service's account could have planted it."""

import os

import pytest

import wine_clients
import winelib
from winelib import WINDOWS, windows_path

PIPE_SERVER_EXE = os.path.join(WINDOWS, "quorvan-pipe-server.exe")
IMPOSTOR_EXE = os.path.join(WINDOWS, "quorvan-impostor.exe")
PLANTED_LIBRARY_DLL = os.path.join(WINDOWS, "quorvan-planted-library.dll")


def needs(program):
    if not os.path.isfile(program):
        pytest.fail("%s is missing (build the windows preset)" % program, pytrace=False)


def started_server(e2e, kind, name):
    """The pipe server's pipe or mailslot, listening for a minute: (process, its output file)."""
    out = e2e.log("%s-server.out" % kind)
    with open(out, "wb") as output, open(e2e.prefix.wine_log, "ab") as errors:
        process = e2e.processes.start(["wine", PIPE_SERVER_EXE, kind, name, "60000"], stdout=output, stderr=errors,
                                      env=e2e.prefix.environment)
    return process, out


def lines_of(path):
    with open(path, errors="replace") as text:
        return text.read().replace("\r", "").splitlines()


def says(path, word):
    """Whether a line of the server's output begins with the word (key=value, more may follow)."""
    return any(line.startswith(word) for line in lines_of(path))


def test_starts_naming_a_pipe_a_mailslot_devices_a_folder_and_a_fifo_are_refused_unread(e2e, service):
    """Answered at once with the refusal whose digest is empty: the service reads nothing from such a file (a read
    could wait for ever, as on the pipe and the FIFO held open here, or never end, as on Z:\\dev\\zero), and it still
    answers ping after each. A pipe or mailslot path is in the device namespace (\\\\.\\pipe\\...), which the service
    refuses before any open: the pipe's server sees no client at all."""
    needs(PIPE_SERVER_EXE)
    name = "quorvan-e2e-%d" % os.getpid()
    fifo = e2e.log("nondisk.fifo")
    if os.path.lexists(fifo):
        os.unlink(fifo)
    os.mkfifo(fifo)
    # Open for reading and writing on the Linux side: a reader of the FIFO waits for bytes instead of seeing its end.
    holder = os.open(fifo, os.O_RDWR)
    pipe, pipe_out = started_server(e2e, "pipe", name)
    slot, slot_out = started_server(e2e, "mailslot", name)
    try:
        problems = []
        if not all(winelib.wait_for(60, lambda out=out: says(out, "listening=1")) for out in (pipe_out, slot_out)):
            problems.append("the pipe or mailslot server did not start: %s" % (lines_of(pipe_out) + lines_of(slot_out)))
        folder = windows_path(e2e.logs)
        paths = ["\\\\.\\pipe\\" + name, "\\\\.\\mailslot\\" + name, "\\\\.\\NUL", "NUL", "CON", "CONIN$",
                 "\\\\.\\CONIN$", "Z:\\dev\\zero", windows_path(fifo), folder, folder + "\\"]
        verdict = wine_clients.refused_starts(paths, e2e.digest)
        if not verdict:
            problems.append(verdict.detail)
        if says(pipe_out, "connected=1"):
            problems.append("the pipe's server saw a client: %s" % " ".join(lines_of(pipe_out)))
    finally:
        for process in (pipe, slot):
            e2e.processes.end(process)
        os.close(holder)
        os.unlink(fifo)
    assert not problems, "; ".join(problems)


def test_a_folder_link_re_pointed_during_starts_never_runs_the_unverified_program(e2e, service):
    """Starts name the program through a folder link that is re-pointed over and over between the allowed test child
    and quorvan-impostor under the same name, for 25 s: the impostor must never run (wine_clients.link_race says
    how)."""
    needs(IMPOSTOR_EXE)
    verdict = wine_clients.link_race(e2e.log("race"), e2e.test_child_exe, IMPOSTOR_EXE, seconds=25)
    print(verdict.detail)
    assert verdict, verdict.detail


# Where the planted library's folders are, below drive_c, and their modes.
PLANTED_FOLDERS = {"in-place": "quorvan-e2e-protected", "private-copy": "quorvan-e2e-writable"}


@pytest.fixture(scope="module")
def planted(e2e):
    """The two launches of the allowed test child asking for quorvan-planted-library.dll by name, each with the
    library beside it (wine_clients.planted_library says where and what each must show), by place."""
    needs(PLANTED_LIBRARY_DLL)
    launches = {}
    for place, folder in PLANTED_FOLDERS.items():
        problem = e2e.ensure_running()
        launches[place] = (wine_clients.Verdict(["not run: %s" % problem], "") if problem else
                           wine_clients.planted_library(place, e2e.prefix.drive_c(folder), e2e.prefix.drive_c(),
                                                        e2e.test_child_exe, PLANTED_LIBRARY_DLL))
    return launches


def test_a_program_in_a_folder_only_the_services_account_may_change_is_launched_in_place_with_its_library(planted):
    """From a folder below drive_c of mode 755, which only the system and the service's account may change (Wine
    makes the Unix owner, the user running Wine, the owner with full access and gives everyone else read and
    execute), the program is launched in place and loads the library beside it: the check sees a load."""
    verdict = planted["in-place"]
    print(verdict.detail)
    assert verdict, verdict.detail


def test_a_program_in_a_folder_everyone_may_write_runs_from_a_read_only_private_copy_loading_no_planted_library(
        planted):
    """From a folder of mode 777, with the library also in the program's .local folder and named by its manifest,
    the program runs from a private copy, alone and read-only below C:\\ProgramData\\Quorvan\\Private copies, and
    loads none of them."""
    verdict = planted["private-copy"]
    print(verdict.detail)
    assert verdict, verdict.detail


def test_each_of_those_children_is_created_with_the_image_load_policy(planted):
    """Reported on, or Wine cannot report it."""
    verdict = wine_clients.image_load_policy({
        "planted-" + place: (launch.fields.get("image_load_policy") if launch.fields else None)
        for place, launch in planted.items()})
    print(verdict.detail)
    assert verdict, verdict.detail
