"""The release files, then the MSI in the prefix: installed (the service running and configured, its files, the
companion launched in place, a WinHTTP client's round trip), the newer MSI over it while the installed companion
runs, the older one refused, removed while the companion runs, and installed for another account."""

import filecmp
import hashlib
import os
import shutil
import subprocess

import pytest

import wine_clients
import winelib
from msi_release import (EVENT_SOURCE_KEY, INSTALLED_COMPANION, INSTALLED_HELPER, LOGS, PRODUCT_FILES, SERVICE_KEY,
                         install_dir, installed_files, logs_text, pending_renames, ping_body, product_versions,
                         services_named_quorvan, start_installed_companion)
from winelib import PORT, RUNNING, SERVICE_DOES_NOT_EXIST, windows_path

NON_ASCII = "café 日本語 😀"


def log(name):
    return os.path.join(LOGS, name)


def problems_of(checks):
    """The messages of the checks that do not hold, from (holds, message) pairs."""
    return [message for holds, message in checks if not holds]


# --- The release files ---


def verifies(release, path, out):
    with open(out, "wb") as output:
        return subprocess.run(["osslsigncode", "verify", "-CAfile", release.cert, "-in", path], stdout=output,
                              stderr=subprocess.STDOUT, timeout=120).returncode == 0


def test_authenticode_signatures_verify_and_one_changed_byte_does_not(release):
    """The helper, the companion, the keeper, both MSIs and the newer release's executables, against the build's
    test certificate (or QUORVAN_SIGNING_CA_FILE)."""
    problems = []
    for path in (release.helper_exe, release.companion_exe, release.keeper_exe, release.msi, release.upgrade_msi,
                 release.next_helper_exe, release.next_companion_exe):
        out = log("verify-%s.out" % os.path.basename(path))
        if not verifies(release, path, out):
            problems.append("%s does not verify (see %s)" % (os.path.basename(path), out))
    # The check itself must be able to fail: one changed byte in the signed code.
    tampered = log("tampered.exe")
    shutil.copy(release.helper_exe, tampered)
    with open(tampered, "r+b") as changed:
        changed.seek(4096)
        changed.write(b"\x5a")
    if verifies(release, tampered, log("verify-tampered.out")):
        problems.append("a copy of the helper with one byte changed still verifies")
    assert not problems, "; ".join(problems)


def sha256_of(path):
    with open(path, "rb") as data:
        return hashlib.sha256(data.read()).hexdigest()


def test_the_signed_companions_digests_are_the_ones_their_services_allow_and_differ(release):
    companion, next_companion = sha256_of(release.companion_exe), sha256_of(release.next_companion_exe)
    assert (companion, next_companion) == (release.digest, release.next_digest) and \
        release.next_digest != release.digest, \
        "companion %s, allowed %s; newer companion %s, allowed %s" % (companion, release.digest, next_companion,
                                                                      release.next_digest)


@pytest.mark.parametrize("name", ["quorvan-helper.exe", "quorvan-companion.exe"])
def test_an_executable_is_stripped_with_its_debug_info_beside_it_named_by_its_debug_link(release, name):
    exe = os.path.join(winelib.WINDOWS, name)
    objdump = release.objdump
    sections = subprocess.run([objdump, "-h", exe], capture_output=True, text=True, timeout=60).stdout
    link = log("debuglink")
    dumped = subprocess.run([objdump[:-len("objdump")] + "objcopy", "--dump-section", ".gnu_debuglink=" + link, exe,
                             log("debuglink.exe")], capture_output=True, timeout=60).returncode == 0
    named = False
    if dumped:
        with open(link, "rb") as text:
            named = text.read().startswith((name + ".debug").encode())
    for leftover in (link, log("debuglink.exe")):
        if os.path.exists(leftover):
            os.unlink(leftover)
    debug_sections = subprocess.run([objdump, "-h", exe + ".debug"], capture_output=True, text=True,
                                    timeout=60).stdout
    problems = problems_of([
        (" .debug_" not in sections, "%s still has debug sections" % name),
        (" .gnu_debuglink" in sections, "%s has no .gnu_debuglink" % name),
        (named, "%s's debug link does not name %s.debug" % (name, name)),
        (" .debug_info" in debug_sections, "%s.debug holds no .debug_info" % name)])
    assert not problems, "; ".join(problems)


def test_the_version_resources_name_company_product_versions_and_original_file_name(release):
    verdict = wine_clients.version_resources(release.version, [release.helper_exe, release.companion_exe])
    assert verdict, verdict.detail


# --- Install ---


class Installed:
    """What msiexec /i of the release showed."""


@pytest.fixture(scope="module")
def installed(msi, release):
    state = Installed()
    state.status = msi.msiexec(log("install.log"), "/i", windows_path(release.msi))
    state.query = msi.wait_state(RUNNING, 30) if state.status == 0 else {}
    state.serving = state.query.get("state") == RUNNING and winelib.wait_for(15, lambda: ping_body() == release.digest)
    return state


def require_installed(installed):
    if not installed.serving:
        pytest.fail("not run: the install failed", pytrace=False)


def test_msiexec_i_installs_a_running_service_that_answers_ping_with_the_allowed_digest(installed, release):
    assert installed.status == 0, "msiexec exited with %d (see %s)" % (installed.status, log("install.log"))
    assert installed.query.get("state") == RUNNING, "the service is not running: %s" % installed.query.get("line")
    assert installed.serving, "GET /ping answered '%s', expected %s" % (ping_body(), release.digest)


def test_the_service_configuration_is_quoted_automatic_own_process_normal_errors_local_system(msi, installed):
    """The configuration Windows reads: the path quoted (a blank in "Program Files"), automatic start, own
    process."""
    image_path, kind = msi.reg_value(SERVICE_KEY, "ImagePath")
    checks = [(image_path == '"%s"' % INSTALLED_HELPER, "ImagePath is '%s' (%s)" % (image_path, kind))]
    for name, wanted in (("Start", "0x2"), ("Type", "0x10"), ("ErrorControl", "0x1"), ("ObjectName", "LocalSystem"),
                         ("DisplayName", "Quorvan Helper Service")):
        data, _ = msi.reg_value(SERVICE_KEY, name)
        checks.append((data == wanted, "%s is '%s', expected '%s'" % (name, data, wanted)))
    problems = problems_of(checks)
    assert not problems, "; ".join(problems)


def test_the_event_source_names_the_installed_helper_with_types_supported_7(msi, installed):
    message_file, _ = msi.reg_value(EVENT_SOURCE_KEY, "EventMessageFile")
    types, kind = msi.reg_value(EVENT_SOURCE_KEY, "TypesSupported")
    problems = problems_of([(message_file == INSTALLED_HELPER, "EventMessageFile is '%s'" % message_file),
                            ((types, kind) == ("0x7", "REG_DWORD"), "TypesSupported is '%s' (%s)" % (types, kind))])
    assert not problems, "; ".join(problems)


RECOVERY_COMMAND = "failure QuorvanHelperService reset= 86400 actions= restart/5000/restart/5000//"


def msi_table(release, table):
    return subprocess.run(["msiinfo", "export", release.msi, table], capture_output=True, text=True,
                          timeout=60).stdout.replace("\r", "").splitlines()


def test_the_recovery_actions_restart_twice_then_nothing_reset_after_a_day(msi, release, installed):
    """Wine's sc failure succeeds but stores nothing (no FailureActions value, no restarts), so where the registry
    lacks the value, the check is that the installer ran the command and it succeeded. The custom action is of type
    3122: an exe named by a property, deferred, not impersonated, its exit status checked; it runs after
    InstallServices."""
    failure_actions, _ = msi.reg_value(SERVICE_KEY, "FailureActions")
    with open(log("install.log"), "rb") as text:
        install_log = text.read().decode("utf-8", "replace").replace("\0", "")
    ended = [line for line in install_log.replace("\r", "").splitlines()
             if "Action ended" in line and "SetServiceRecovery. Return value" in line]
    row = next((line for line in msi_table(release, "CustomAction") if line.startswith("SetServiceRecovery")), "")
    sequence = {line.split("\t")[0]: line.split("\t") for line in msi_table(release, "InstallExecuteSequence")
                if line.split("\t")[0] in ("InstallServices", "SetServiceRecovery")}
    problems = problems_of([
        ("QUORVANSCEXE\t" + RECOVERY_COMMAND in row, "CustomAction row: '%s'" % row),
        (row.split("\t")[1:2] == ["3122"], "custom action type '%s', expected 3122" % row.split("\t")[1:2])])
    try:
        after = int(sequence["SetServiceRecovery"][2]) > int(sequence["InstallServices"][2])
    except (KeyError, IndexError, ValueError):
        after = False
    if not after:
        problems.append("not after InstallServices: %s" % sequence)
    if not failure_actions and not (ended and ended[-1].endswith("Return value 1.")):
        problems.append("no FailureActions value and the install log shows: '%s'" % (
            ended[-1] if ended else "no run of SetServiceRecovery"))
    assert not problems, "; ".join(problems)
    print("FailureActions in the registry" if failure_actions else
          "Wine keeps no FailureActions value; sc.exe %s ran and succeeded during the install" % RECOVERY_COMMAND)


def test_the_installed_folder_holds_the_signed_files_and_nothing_else(msi, installed):
    """C:\\Program Files\\Quorvan: the helper, the companion and the keeper, each the signed build's."""
    files = installed_files(msi)
    assert files == PRODUCT_FILES, "the folder holds: %s" % " ".join(files)
    differing = [name for name in PRODUCT_FILES if not filecmp.cmp(
        os.path.join(install_dir(msi), name), os.path.join(winelib.WINDOWS, name), shallow=False)]
    assert not differing, "%s differ from the signed build" % " ".join(differing)


class CompanionStart:
    """A start of the installed companion, and what appeared below the private copies' folder while it ran."""


PRIVATE_COPIES = ("ProgramData", "Quorvan", "Private copies")


def private_copies(msi):
    folder = msi.drive_c(*PRIVATE_COPIES)
    return {os.path.relpath(os.path.join(root, name), folder)
            for root, folders, files in os.walk(folder) for name in folders + files}


@pytest.fixture(scope="module")
def companion_start(msi, installed):
    require_installed(installed)
    started = CompanionStart()
    before = private_copies(msi)
    started.answer = wine_clients.start(INSTALLED_COMPANION, "from-the-msi", timeout=10.0)
    started.logged = started.answer == (200, "") and winelib.wait_for(
        15, lambda: "started with argument: from-the-msi" in logs_text())
    # Compared while the companion runs: a copy removed when its child ends would be gone afterwards.
    started.new_copies = sorted(private_copies(msi) - before)
    wine_clients.request("POST", "/stop", timeout=10.0)
    return started


def test_the_installed_service_launches_the_installed_companion(companion_start):
    assert companion_start.answer == (200, ""), "POST /start answered '%d %s'" % companion_start.answer
    assert companion_start.logged, "its greeting is not in GET /logs: %s" % logs_text()[:300]


def test_the_installed_companion_is_launched_in_place_with_no_private_copy(companion_start):
    """C:\\Program Files\\Quorvan only the system, the administrators and the service's account may change, so the
    companion is launched in place: its start adds nothing below C:\\ProgramData\\Quorvan\\Private copies (the
    service makes those there)."""
    assert companion_start.answer == (200, ""), "not run: the companion did not start"
    assert not companion_start.new_copies, "new below it: %s" % " ".join(companion_start.new_copies)


def test_a_winhttp_client_pings_starts_the_installed_companion_with_a_non_ascii_argument_and_finds_it(
        msi, release, installed):
    """The companion reads its argument as UTF-16 and logs it as UTF-8, so the log gives back exactly what the client
    sent."""
    require_installed(installed)
    problems = winelib.winhttp_round_trip(msi, release.digest, INSTALLED_COMPANION, NON_ASCII,
                                          "quorvan-companion started with argument: " + NON_ASCII,
                                          log("winhttp-client.out"))
    assert not problems, "; ".join(problems + ["the log: %s" % logs_text()[:300]])


# --- Upgrade ---


class Upgrade:
    """What the newer MSI over the installed one showed, the installed companion running meanwhile."""


@pytest.fixture(scope="module")
def upgraded(msi, release, installed):
    """The installed companion runs when the newer version is installed. A stop of the service leaves it running by
    design, and a running program's file cannot be replaced or removed: the installer has the service end it first
    (quorvan-helper.exe end-child), so that nothing waits for a reboot."""
    state = Upgrade()
    state.marker = "before-the-upgrade-%d" % os.getpid()
    state.before_problem = start_installed_companion(state.marker) if installed.serving else "the install failed"
    state.files_before = installed_files(msi)
    state.status = msi.msiexec(log("upgrade.log"), "/i", windows_path(release.upgrade_msi))
    state.query = msi.wait_state(RUNNING, 30)
    state.serving = winelib.wait_for(15, lambda: ping_body() == release.next_digest)
    yield state
    winelib.kill_carrying(state.marker)


def test_the_newer_msi_over_the_installed_one_leaves_one_service_one_product_one_set_of_files_serving(
        msi, release, upgraded):
    files = installed_files(msi)
    image_path, _ = msi.reg_value(SERVICE_KEY, "ImagePath")
    newer = dict.fromkeys(PRODUCT_FILES, os.path.join(winelib.WINDOWS, "upgrade-test"))
    newer["quorvan-output-keeper.exe"] = winelib.WINDOWS  # the same keeper in both releases
    problems = problems_of([
        (upgraded.status == 0, "msiexec exited with %d (see %s)" % (upgraded.status, log("upgrade.log"))),
        (upgraded.query.get("state") == RUNNING, "the service is not running: %s" % upgraded.query.get("line")),
        (upgraded.serving, "GET /ping answered '%s', expected %s" % (ping_body(), release.next_digest)),
        (services_named_quorvan(msi) == 1, "%d services named Quorvan" % services_named_quorvan(msi)),
        (product_versions(msi) == [release.upgrade_version],
         "products registered as Quorvan Helper Service: %s" % product_versions(msi)),
        (files == upgraded.files_before, "files now: %s" % " ".join(files)),
        (image_path == '"%s"' % INSTALLED_HELPER, "ImagePath is '%s'" % image_path)])
    problems += ["%s is not the newer release's" % name for name in PRODUCT_FILES
                 if name in files and not filecmp.cmp(os.path.join(install_dir(msi), name),
                                                      os.path.join(newer[name], name), shallow=False)]
    assert not problems, "; ".join(problems)


def test_the_upgrade_over_a_running_companion_ends_it_needs_no_reboot_and_the_newer_companion_starts(msi, upgraded):
    """msiexec exits 0 (3010 would be a reboot to finish it), no file waits for a reboot, the old companion has ended,
    and a start of the installed companion runs the newer one (the newer service allows only its digest)."""
    assert upgraded.before_problem is None, "not run: the companion before the upgrade: %s" % upgraded.before_problem
    after = "after-the-upgrade-%d" % os.getpid()
    try:
        renames = pending_renames(msi)
        after_problem = start_installed_companion(after)
        problems = problems_of([
            (upgraded.status == 0, "msiexec exited with %d (3010: a reboot would finish it)" % upgraded.status),
            (not renames, "files wait for a reboot: %s" % renames),
            (not winelib.marker_runs(upgraded.marker), "the companion launched before the upgrade still runs"),
            (after_problem is None, "a start of the installed companion after the upgrade: %s" % after_problem)])
        wine_clients.request("POST", "/stop", timeout=10.0)
        assert not problems, "; ".join(problems)
    finally:
        winelib.kill_carrying(after)


def test_the_older_msi_over_the_newer_is_refused_and_the_newer_stays_serving(msi, release, upgraded):
    status = msi.msiexec(log("downgrade.log"), "/i", windows_path(release.msi))
    query = msi.wait_state(RUNNING, 15)
    problems = problems_of([
        (status != 0, "msiexec exited with 0"),
        (product_versions(msi) == [release.upgrade_version], "products registered: %s" % product_versions(msi)),
        (query.get("state") == RUNNING and ping_body() == release.next_digest, "not serving: %s" % query.get("line"))])
    assert not problems, "; ".join(problems)
    print("msiexec exit status %d" % status)


# --- Uninstall ---


def test_msiexec_x_while_the_installed_companion_runs_leaves_nothing_behind(msi, release, upgraded):
    """No companion left, no service, no files, no event source, no product, no reboot pending, the port free."""
    marker = "before-the-removal-%d" % os.getpid()
    try:
        before_problem = start_installed_companion(marker)
        status = msi.msiexec(log("uninstall.log"), "/x", windows_path(release.upgrade_msi))
        renames = pending_renames(msi)
        query = {}
        absent = winelib.wait_for(15, lambda: query.update(msi.query()) or
                                  query.get("error") == SERVICE_DOES_NOT_EXIST)
        problems = problems_of([
            (before_problem is None, "the companion before the removal: %s" % before_problem),
            (status == 0, "msiexec exited with %d (see %s)" % (status, log("uninstall.log"))),
            (not winelib.marker_runs(marker), "the companion launched before the removal still runs"),
            (not renames, "files wait for a reboot: %s" % renames),
            (absent, "the service is still known: %s" % query.get("line")),
            (not msi.reg_key_exists(SERVICE_KEY), "%s still exists" % SERVICE_KEY),
            (not msi.reg_key_exists(EVENT_SOURCE_KEY), "%s still exists" % EVENT_SOURCE_KEY),
            (not os.path.exists(install_dir(msi)), "left: %s Quorvan" % " ".join(installed_files(msi))),
            (not product_versions(msi), "products still registered: %s" % product_versions(msi)),
            (winelib.wait_for(15, winelib.port_free), "port %d is still taken" % PORT)])
        assert not problems, "; ".join(problems)
    finally:
        winelib.kill_carrying(marker)


# --- Another account ---

ACCOUNT = "NT AUTHORITY\\LocalService"


@pytest.fixture(scope="module")
def account_install(msi, release):
    status = msi.msiexec(log("install-account.log"), "/i", windows_path(release.msi), "SERVICEACCOUNT=" + ACCOUNT)
    object_name, _ = msi.reg_value(SERVICE_KEY, "ObjectName")
    return status, object_name


def test_msiexec_i_with_serviceaccount_sets_the_services_account(account_install):
    status, object_name = account_install
    assert status == 0, "msiexec exited with %d (see %s)" % (status, log("install-account.log"))
    assert object_name == ACCOUNT, "ObjectName is '%s'" % object_name


def test_and_its_uninstall_leaves_no_service_and_no_files(msi, release, account_install):
    status = msi.msiexec(log("uninstall-account.log"), "/x", windows_path(release.msi))
    query = {}
    absent = winelib.wait_for(15, lambda: query.update(msi.query()) or query.get("error") == SERVICE_DOES_NOT_EXIST)
    assert status == 0 and absent and not os.path.exists(install_dir(msi)), "msiexec %d; %s; %s" % (
        status, query.get("line"), " ".join(installed_files(msi)))
