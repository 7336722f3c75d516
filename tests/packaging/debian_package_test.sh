#!/usr/bin/env bash
# The Debian package as built: its files, lintian, its maintainer scripts, the units as systemd reads them,
# their exposure score, and the packaged service allowing and running the packaged companion socket-activated in the unit's sandbox.
#   debian_package_test.sh BUILD_DIR QUORVAN_SANDBOX
# Builds the package target first. Only lintian errors fail; its warnings are printed.
set -euo pipefail
build=$1 sandbox=$2
here=$(cd "$(dirname "$0")" && pwd)
# The system unit's exposure as `systemd-analyze security` shows it (0 best, 10 worst), over which the test fails;
# it scored 1.5 when written. --threshold takes it times ten.
threshold=2.0

failed=0
fail() { echo "FAIL $*"; failed=1; }
pass() { echo "PASS $*"; }

log=$(mktemp)
cmake --build "$build" --target package >"$log" 2>&1 || { cat "$log"; rm -f "$log"; exit 1; }
rm -f "$log"
deb=$(ls "$build"/quorvan-helper_*_amd64.deb)
version=$(dpkg-deb -f "$deb" Version)
[ "$(basename "$deb")" = "quorvan-helper_${version}_amd64.deb" ] && [ "$version" = 1.0.0 ] &&
  pass "the package is $(basename "$deb")" || fail "unexpected package $deb (version $version)"

root=$(mktemp -d /tmp/quorvan-package-XXXXXX)
trap 'rm -rf "$root"' EXIT
dpkg-deb -x "$deb" "$root"

# Exactly these files: the release programs, units, drop-ins and documents, nothing of the tests.
expected='/usr/lib/sysctl.d/50-quorvan-helper.conf
/usr/lib/systemd/system/quorvan-helper.service
/usr/lib/systemd/system/quorvan-helper.socket
/usr/lib/systemd/user/quorvan-helper.service
/usr/lib/systemd/user/quorvan-helper.socket
/usr/lib/sysusers.d/quorvan-helper.conf
/usr/libexec/quorvan/quorvan-companion
/usr/libexec/quorvan/quorvan-output-keeper
/usr/sbin/quorvan-helper
/usr/share/doc/quorvan-helper/changelog.gz
/usr/share/doc/quorvan-helper/copyright
/usr/share/man/man8/quorvan-helper.8.gz'
actual=$(cd "$root" && find . -type f | sed 's/^\.//' | LC_ALL=C sort)
[ "$actual" = "$expected" ] && pass "the file list" ||
  fail "the file list differs: $(diff <(echo "$expected") <(echo "$actual") | grep '^[<>]' | tr '\n' ' ')"
for program in usr/sbin/quorvan-helper usr/libexec/quorvan/quorvan-companion usr/libexec/quorvan/quorvan-output-keeper; do
  file "$root/$program" | grep -q 'stripped' && ! file "$root/$program" | grep -q 'not stripped' &&
    pass "$program is stripped" || fail "$program is not stripped"
done
grep -qx 'net.ipv4.ip_local_reserved_ports = 47890' "$root/usr/lib/sysctl.d/50-quorvan-helper.conf" &&
  pass "the sysctl drop-in reserves 47890" || fail "the sysctl drop-in does not reserve 47890"
# Both services keep their runtime directory, which holds the record of a running child, across restarts and
# upgrades: without it a restarted service would leave that child running beside the next one.
for unit in system user; do
  file="$root/usr/lib/systemd/$unit/quorvan-helper.service"
  grep -qx 'RuntimeDirectory=quorvan-helper' "$file" && grep -qx 'RuntimeDirectoryPreserve=yes' "$file" &&
    pass "the $unit unit keeps its runtime directory across restarts" ||
    fail "the $unit unit does not keep a runtime directory across restarts"
done
# Listed once: grep -q stops reading early, and under pipefail the writer's SIGPIPE would fail the check.
control_files=$(dpkg-deb --ctrl-tarfile "$deb" | tar -t)
for script in postinst prerm postrm; do
  grep -qx "./$script" <<<"$control_files" && pass "maintainer script $script" ||
    fail "no maintainer script $script"
done

lintian_output=$(lintian --allow-root --pedantic --display-info "$deb" 2>&1 || true)
echo "$lintian_output" | sed 's/^/  lintian: /'
if echo "$lintian_output" | grep -q '^E:'; then fail "lintian reports errors"; else pass "lintian reports no error"; fi

"$here/maintainer_scripts_test.sh" "$deb" || failed=1

# The socket units queue as many connections as the service's own socket does: the clients that wait while the
# connection cap is reached.
backlog=$(sed -n 's/.*listen_backlog = \([0-9]*\);.*/\1/p' "$here/../../src/service/hub/http/limits.hpp")
for manager in system user; do
  unit_backlog=$(sed -n 's/^Backlog=//p' "$root/usr/lib/systemd/$manager/quorvan-helper.socket")
  if [ -n "$backlog" ] && [ "$unit_backlog" = "$backlog" ]; then
    pass "the $manager socket unit's backlog is the service's own, $backlog"
  else
    fail "the $manager socket unit's backlog is '$unit_backlog', the service's own '$backlog'"
  fi
done

# systemd-analyze reads the system units from the throwaway root, which needs the targets they hang on; the man page
# they name must be found, and ExecStart must be there.
cp -a /usr/lib/systemd/system/*.target "$root/usr/lib/systemd/system/"
mkdir -p "$root/usr/lib/systemd/user"
cp -a /usr/lib/systemd/user/*.target "$root/usr/lib/systemd/user/"
export MANPATH=$root/usr/share/man
# A user manager needs a runtime folder even to read units.
XDG_RUNTIME_DIR=$root/run/user && mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR" && export XDG_RUNTIME_DIR
if verify=$(systemd-analyze verify --root="$root" /usr/lib/systemd/system/quorvan-helper.service \
              /usr/lib/systemd/system/quorvan-helper.socket 2>&1) && [ -z "$verify" ]; then
  pass "systemd-analyze verify: the system units"
else
  fail "systemd-analyze verify: the system units: $verify"
fi
# A user manager takes no --root: the user units are read from their files, with the packaged /usr/sbin mounted
# over the host's in a private mount namespace so that ExecStart is found.
if verify=$(unshare --mount sh -c 'mount --bind "$0/usr/sbin" /usr/sbin && exec systemd-analyze verify --user \
              "$0/usr/lib/systemd/user/quorvan-helper.service" "$0/usr/lib/systemd/user/quorvan-helper.socket"' \
              "$root" 2>&1) && [ -z "$verify" ]; then
  pass "systemd-analyze verify: the user units"
else
  fail "systemd-analyze verify: the user units: $verify"
fi
score() { sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p'; }
system_score=$(systemd-analyze security --offline=true --root="$root" quorvan-helper.service 2>&1 | score || true)
if systemd-analyze security --offline=true --root="$root" --threshold="$(awk "BEGIN { print $threshold * 10 }")" \
     quorvan-helper.service >/dev/null 2>&1
then pass "systemd-analyze security: the system unit scores $system_score (threshold $threshold)"
else fail "systemd-analyze security: the system unit scores $system_score, over $threshold"
fi
user_score=$(systemd-analyze security --offline=true --user "$root/usr/lib/systemd/user/quorvan-helper.service" 2>&1 |
  score || true)
echo "INFO systemd-analyze security: the user unit scores ${user_score:-?}"

# The packaged service allows the packaged companion (its bytes were not changed after the digest was taken),
# and runs it socket-activated inside the unit's system call filter.
/usr/bin/python3 -m pytest -v "$here/hardened_service_test.py" --service "$root/usr/sbin/quorvan-helper" \
  --companion "$root/usr/libexec/quorvan/quorvan-companion" --sandbox "$sandbox" || failed=1

exit "$failed"
