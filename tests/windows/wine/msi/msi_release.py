"""What the MSI modules share: the release's files, the installed product's places, and what the installed service
answers (conftest.py makes the fixtures of them)."""

import glob
import os
import re

import wine_clients
import winelib
from winelib import BUILD, WINDOWS

LOGS = os.path.join(BUILD, "wine-msi")
SERVICE_KEY = "HKLM\\System\\CurrentControlSet\\Services\\QuorvanHelperService"
EVENT_SOURCE_KEY = "HKLM\\System\\CurrentControlSet\\Services\\EventLog\\Application\\QuorvanHelperService"
UNINSTALL_KEY = "HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall"
SESSION_MANAGER_KEY = "HKLM\\System\\CurrentControlSet\\Control\\Session Manager"
INSTALLED_HELPER = "C:\\Program Files\\Quorvan\\quorvan-helper.exe"
INSTALLED_COMPANION = "C:\\Program Files\\Quorvan\\quorvan-companion.exe"
# What the MSI installs: the service, the companion it allows and the keeper of a child's standard error.
PRODUCT_FILES = ["quorvan-companion.exe", "quorvan-helper.exe", "quorvan-output-keeper.exe"]


class Release:
    def __init__(self):
        self.version = ""
        try:
            with open(os.path.join(WINDOWS, "CMakeCache.txt")) as cache:
                match = re.search(r"^CMAKE_PROJECT_VERSION:STATIC=(.*)$", cache.read(), re.M)
                self.version = match.group(1) if match else ""
        except OSError:
            pass
        self.msi = os.path.join(WINDOWS, "quorvan-helper-%s.msi" % self.version)
        upgrades = sorted(glob.glob(os.path.join(WINDOWS, "upgrade-test", "quorvan-helper-*.msi")))
        self.upgrade_msi = upgrades[0] if upgrades else ""
        self.upgrade_version = os.path.basename(self.upgrade_msi)[len("quorvan-helper-"):-len(".msi")]
        self.helper_exe = os.path.join(WINDOWS, "quorvan-helper.exe")
        self.companion_exe = os.path.join(WINDOWS, "quorvan-companion.exe")
        self.keeper_exe = os.path.join(WINDOWS, "quorvan-output-keeper.exe")
        # The newer release of the upgrade test: its companion has another digest, which its helper allows.
        self.next_helper_exe = os.path.join(WINDOWS, "upgrade-test", "quorvan-helper.exe")
        self.next_companion_exe = os.path.join(WINDOWS, "upgrade-test", "quorvan-companion.exe")
        # The certificate the signatures are checked against: the build's test certificate unless told otherwise.
        self.cert = os.environ.get("QUORVAN_SIGNING_CA_FILE") or os.path.join(WINDOWS, "signing",
                                                                               "test-signing-cert.pem")
        self.digest_header = os.path.join(WINDOWS, "generated", "product", "allowed_digest.hpp")
        self.next_digest_header = os.path.join(WINDOWS, "generated", "product-next", "allowed_digest.hpp")
        self.digest = winelib.allowed_digest_in(self.digest_header)
        self.next_digest = winelib.allowed_digest_in(self.next_digest_header)
        self.objdump = "x86_64-w64-mingw32-objdump"
        self.service_key = SERVICE_KEY

    def inputs(self):
        return [self.msi, self.upgrade_msi, self.helper_exe, self.helper_exe + ".debug", self.companion_exe,
                self.companion_exe + ".debug", self.keeper_exe, winelib.PROBE_EXE, self.cert, self.digest_header,
                self.next_helper_exe, self.next_companion_exe, self.next_digest_header, winelib.WINHTTP_CLIENT_EXE]


def install_dir(prefix):
    return prefix.drive_c("Program Files", "Quorvan")


def installed_files(prefix):
    """The installed files, relative to C:\\Program Files\\Quorvan, sorted; empty when the folder is gone."""
    return sorted(os.path.relpath(os.path.join(root, name), install_dir(prefix))
                  for root, folders, files in os.walk(install_dir(prefix)) for name in folders + files)


def product_versions(prefix):
    """The versions of the products registered as Quorvan Helper Service."""
    _, listing = prefix.wine(60, "reg", "query", UNINSTALL_KEY)
    versions = []
    for key in (line for line in listing.splitlines() if line.startswith("HKEY_")):
        if prefix.reg_value(key, "DisplayName")[0] == "Quorvan Helper Service":
            versions.append(prefix.reg_value(key, "DisplayVersion")[0])
    return versions


def services_named_quorvan(prefix):
    _, listing = prefix.wine(60, "reg", "query", "HKLM\\System\\CurrentControlSet\\Services")
    return sum(1 for line in listing.splitlines() if "quorvan" in line.casefold())


def pending_renames(prefix):
    """Windows Installer's record of files to replace or delete at the next reboot."""
    return prefix.reg_value(SESSION_MANAGER_KEY, "PendingFileRenameOperations")[0]


def ping_body():
    status, body = wine_clients.request("GET", "/ping", timeout=5.0)
    return body if status == 200 else "%d %s" % (status, body)


def logs_text():
    return wine_clients.request("GET", "/logs", timeout=5.0)[1]


def start_installed_companion(marker):
    """Starts the installed companion with the marker: None when it runs and greets, else what went wrong."""
    status, body = wine_clients.start(INSTALLED_COMPANION, marker, timeout=10.0)
    if (status, body) != (200, ""):
        return "POST /start answered '%d %s'" % (status, body)
    greeting = "started with argument: " + marker
    if not winelib.wait_for(15, lambda: any(line.endswith(greeting) for line in logs_text().split("\n"))):
        return "its greeting is not in GET /logs: %s" % logs_text()[-300:]
    if not winelib.marker_runs(marker):
        return "no process carries %s" % marker
    return None

