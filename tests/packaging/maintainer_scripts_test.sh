#!/usr/bin/env bash
# The package's maintainer scripts, run as dpkg runs them, with the systemd helpers replaced by stand-ins that
# record their calls: what is enabled, started, restarted, stopped, masked and purged for each dpkg action, with
# and without a running systemd, and the port reservation.
#   maintainer_scripts_test.sh PACKAGE.deb
# Runs in private mount and network namespaces (root): /run is a fresh tmpfs, and the reserved ports are those
# of the private network namespace, so the machine's are untouched.
set -euo pipefail
if [ -z "${QUORVAN_SCRIPTS_IN_NAMESPACES:-}" ]; then
  export QUORVAN_SCRIPTS_IN_NAMESPACES=1
  exec unshare --mount --net -- bash "$0" "$@"
fi
deb=$1
work=$(mktemp -d /tmp/quorvan-scripts-XXXXXX)
trap 'rm -rf "$work"' EXIT
mount --make-rprivate /
mount -t tmpfs tmpfs /run
dpkg-deb -e "$deb" "$work/control"

# Stand-ins: each records its name and arguments; `was-enabled` answers from $WAS_ENABLED.
mkdir "$work/bin"
for tool in deb-systemd-helper deb-systemd-invoke systemctl systemd-sysusers; do
  cat >"$work/bin/$tool" <<STUB
#!/bin/sh
echo "$tool \$*" >>"$work/calls"
case "\$*" in *was-enabled*) exit "\${WAS_ENABLED:-0}" ;; esac
exit 0
STUB
  chmod +x "$work/bin/$tool"
done

reserved=/proc/sys/net/ipv4/ip_local_reserved_ports
failed=0
# run NAME SYSTEMD(yes/no) WAS_ENABLED PRESET_PORTS SCRIPT ARGS... then the expected calls on standard input.
run() {
  local name=$1 systemd=$2 was_enabled=$3 ports=$4 script=$5
  shift 5
  local expected actual
  expected=$(cat)
  rm -rf /run/systemd "$work/calls"
  touch "$work/calls"
  if [ "$systemd" = yes ]; then mkdir -p /run/systemd/system; fi
  echo "$ports" >"$reserved"
  if ! WAS_ENABLED=$was_enabled PATH="$work/bin:$PATH" "$work/control/$script" "$@" 2>"$work/stderr"; then
    echo "FAIL $name: $script $* failed: $(cat "$work/stderr")"
    failed=1
    return
  fi
  actual=$(cat "$work/calls")
  if [ "$actual" = "$expected" ]; then
    echo "PASS $name"
  else
    echo "FAIL $name: expected"
    echo "$expected" | sed 's/^/    /'
    echo "  got"
    echo "$actual" | sed 's/^/    /'
    failed=1
  fi
}
ports_are() {
  local got
  got=$(cat "$reserved")
  if [ "$got" = "$1" ]; then echo "PASS $2 ($got)"; else echo "FAIL $2: reserved ports are '$got', not '$1'"; failed=1; fi
}

run "a new installation enables and starts the service" yes 0 "40000" postinst configure <<'CALLS'
systemd-sysusers quorvan-helper.conf
deb-systemd-helper unmask quorvan-helper.service quorvan-helper.socket
deb-systemd-helper --quiet was-enabled quorvan-helper.service
deb-systemd-helper enable quorvan-helper.service
systemctl --system daemon-reload
deb-systemd-invoke start quorvan-helper.service
CALLS
ports_are "40000,47890" "the installation adds 47890 to the reserved ports"

run "an upgrade keeps an administrator's disable and restarts" yes 1 "47890" postinst configure 0.9.0 <<'CALLS'
systemd-sysusers quorvan-helper.conf
deb-systemd-helper unmask quorvan-helper.service quorvan-helper.socket
deb-systemd-helper --quiet was-enabled quorvan-helper.service
deb-systemd-helper update-state quorvan-helper.service
systemctl --system daemon-reload
deb-systemd-invoke restart quorvan-helper.service
CALLS
ports_are "47890" "a reserved 47890 is not added twice"

run "without a running systemd nothing is started" no 0 "" postinst configure <<'CALLS'
systemd-sysusers quorvan-helper.conf
deb-systemd-helper unmask quorvan-helper.service quorvan-helper.socket
deb-systemd-helper --quiet was-enabled quorvan-helper.service
deb-systemd-helper enable quorvan-helper.service
CALLS
ports_are "47890" "47890 is reserved when none was"

run "a removal stops the socket and the service" yes 0 "" prerm remove <<'CALLS'
deb-systemd-invoke stop quorvan-helper.socket quorvan-helper.service
CALLS
run "an upgrade does not stop the service before unpacking" yes 0 "" prerm upgrade 1.0.0 <<'CALLS'
CALLS
run "after a removal the units are forgotten and masked" yes 0 "" postrm remove <<'CALLS'
systemctl --system daemon-reload
deb-systemd-helper mask quorvan-helper.service quorvan-helper.socket
CALLS
run "a purge drops the units' state" yes 0 "" postrm purge <<'CALLS'
deb-systemd-helper purge quorvan-helper.service quorvan-helper.socket
deb-systemd-helper unmask quorvan-helper.service quorvan-helper.socket
CALLS

# Where /proc/sys is read-only (a container), the installation says so and succeeds.
mount --bind /proc/sys /proc/sys
mount -o remount,bind,ro /proc/sys
rm -f "$work/calls"
if PATH="$work/bin:$PATH" "$work/control/postinst" configure 2>"$work/stderr" &&
  grep -q "cannot reserve port 47890" "$work/stderr"; then
  echo "PASS a read-only /proc/sys does not fail the installation"
else
  echo "FAIL a read-only /proc/sys: $(cat "$work/stderr")"
  failed=1
fi
exit "$failed"
