"""The Windows release under Wine: the signed, stripped executables and their MSI, installed, upgraded and removed
in the prefix build/wine-msi-prefix.

    release  (session) the release files: both MSIs, the executables, the signing certificate, the digests
    msi      (session) the prefix made, served and cleared of an installation an interrupted run left

A build signed with a real certificate: QUORVAN_SIGNING_CA_FILE names the CA certificates to verify against.
"""

import os

import pytest

import winelib
from msi_release import LOGS, Release


@pytest.fixture(scope="session")
def release():
    found = Release()
    missing = winelib.missing_inputs(found.inputs(), ["wine", "wineserver", "osslsigncode", "msiinfo",
                                                      found.objdump],
                                     "cmake --build --preset windows --target msi msi-upgrade-test")
    if not found.digest:
        missing.append("no allowed digest in %s" % found.digest_header)
    if not found.next_digest:
        missing.append("no allowed digest in %s" % found.next_digest_header)
    if missing:
        pytest.fail("; ".join(missing), pytrace=False)
    os.makedirs(LOGS, exist_ok=True)
    return found


@pytest.fixture(scope="session")
def msi(release, processes):
    prefix = winelib.Prefix(os.path.join(winelib.BUILD, "wine-msi-prefix"), LOGS, processes)
    open(prefix.wine_log, "w").close()
    held = winelib.lock(os.path.join(winelib.BUILD, "wine-msi-prefix.lock"))
    if held is None:
        pytest.fail("another run holds build/wine-msi-prefix.lock", pytrace=False)
    try:
        if not winelib.wait_for(10, winelib.port_free):
            pytest.fail("127.0.0.1:%d is already taken" % winelib.PORT, pytrace=False)
        prefix.end_server()
        if not prefix.make():
            pytest.fail("wineboot -i failed (see %s)" % prefix.wine_log, pytrace=False)
        problem = prefix.serve()
        if problem:
            pytest.fail(problem, pytrace=False)
        # A product left by an interrupted run is removed first.
        if prefix.reg_key_exists(release.service_key):
            print("removing an installation left by an earlier run")
            for package in (release.upgrade_msi, release.msi):
                prefix.msiexec(os.path.join(LOGS, "leftover-uninstall.log"), "/x", winelib.windows_path(package))
        yield prefix
    finally:
        processes.end_all()
        if prefix.server_used:
            prefix.end_server()
        held.close()
