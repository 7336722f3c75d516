#!/usr/bin/env bash
# End-to-end test of the Windows service under Wine's service control manager.
#
# Expects the Windows build (build/windows/quorvan-helper-for-tests.exe, the test child, the probe, the pipe server,
# the impostor, the planted library and the WinHTTP client) and
# the Linux endpoint suite (build/linux/endpoint_tests). Keeps a private Wine prefix in build/wine-prefix
# (made on first use, reused afterwards), installs QuorvanHelperService there and checks, one PASS/FAIL line
# each: the console start, the service start and the whole endpoint suite against the running service, starts
# naming the allowed program on a share in every spelling and on a network drive (refused unread, with the reason
# in the event) and on C: in every local form and behind a path of more than 300 characters (launched), control 128
# ending the child, a native WinHTTP client's round trip with a non-ASCII argument, controls that must leave it
# serving, a refused pause, the 30 s deadline of a request head, a library planted beside the allowed program (loaded
# in place from a folder only the service's account may change; from a folder everyone may write the program runs
# from a private copy and loads no planted library; the image-load policy of both children), the stop (answered,
# SERVICE_STOPPED, exit code 0), a second start stopped with `sc stop`, a child's lines written between `sc stop` and
# `sc start` reaching the next run through its keeper, the installer's `end-child` after a stop, and
# a start while another program holds the port (SERVICE_STOPPED with 10048). The service's events (listening, a
# launched child, refused starts, stopped) are read from Wine's debug output, since Wine's event log stores nothing.
# Last, the hostile clients of tests/hostile run against the service started once more, a check per row.
# Exits 1 if any check failed.
#
# Everything it starts is ended by process id on exit, failures and interrupts included; every wait is bounded.
# Needs no terminal and no display. Logs: build/wine-e2e/.
#
# Port 47890 is fixed, so when run as root the script moves itself into a private network namespace with
# only a loopback interface: a server another job keeps on the host's 127.0.0.1:47890 can neither disturb
# the run nor be mistaken for the service. QUORVAN_E2E_NETNS=0 keeps the host's network.
set -euo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/wine-common.sh"
enter_private_network "$@"

build="$root/build"
helper_exe="$build/windows/quorvan-helper-for-tests.exe"  # the service as built to allow the test child
test_child_exe="$build/windows/quorvan-test-child.exe"
endpoint_tests="$build/linux/endpoint_tests"
prefix="$build/wine-prefix"
logs="$build/wine-e2e"
ready_marker="$prefix/.quorvan-prefix-ready"

use_wine_prefix "$prefix"
export DEBIAN_FRONTEND=noninteractive

ping_status() { curl -s -o /dev/null -w '%{http_code}' --max-time 5 "http://127.0.0.1:$port/ping" || true; }

# --- Inputs ---

echo "wine end-to-end: $(wine --version 2>/dev/null || echo 'wine missing'), prefix $prefix, logs $logs"
if [ -n "${QUORVAN_E2E_IN_NETNS:-}" ]; then note "private network namespace (loopback only)"; fi

missing=0
for file in "$helper_exe" "$probe_exe" "$test_child_exe" "$endpoint_tests"; do
  if [ ! -f "$file" ]; then fail "inputs" "$file is missing (build the windows preset and the linux endpoint_tests first)"; missing=1; fi
done
for tool in wine wineboot wineserver curl python3 jq timeout flock; do
  if ! command -v "$tool" >/dev/null; then fail "inputs" "$tool is not installed (scripts/setup.sh windows)"; missing=1; fi
done
digest_header="$build/windows/generated/test/allowed_digest.hpp"
expected_digest=$(allowed_digest_in "$digest_header")
if [ -z "$expected_digest" ]; then fail "inputs" "no allowed digest in $digest_header"; missing=1; fi
if [ "$missing" = 1 ]; then exit 1; fi
mkdir -p "$logs"
: >"$logs/wine.log"

# One run per prefix at a time.
exec 9>"$build/wine-prefix.lock"
if ! flock -w 600 9; then fail "inputs" "another run holds $build/wine-prefix.lock"; exit 1; fi

if ! wait_for 10 port_free; then
  fail "inputs" "127.0.0.1:$port is already taken; stop whatever holds it"
  exit 1
fi

# --- The prefix ---

# A server left by an interrupted run would carry its services into this one.
server_used=1
wineserver -k >/dev/null 2>&1 || true
timeout 30 wineserver -w >/dev/null 2>&1 || true

if [ -d "$prefix" ] && [ ! -O "$prefix" ]; then
  note "$prefix belongs to another user; making a new one"
  rm -rf "$prefix"
fi
if [ ! -f "$ready_marker" ]; then
  rm -rf "$prefix"
  prefix_start=$SECONDS
  if ! run_waited timeout -k 10 600 wineboot -i </dev/null >>"$logs/wine.log" 2>&1; then
    fail "prefix" "wineboot -i failed (see $logs/wine.log)"; exit 1
  fi
  # Let the first boot's processes and server finish before anything is installed: services started while
  # the new prefix is still settling lose what they were told.
  timeout 120 wineserver -w >/dev/null 2>&1 || true
  touch "$ready_marker"
  note "made a new prefix in $((SECONDS - prefix_start)) s"
else
  note "reusing the prefix"
fi

# Where starts may name the allowed program. Wine maps a share \\host\share\x.exe (and \\?\UNC\..., \\.\UNC\...,
# //host/share/...) to dosdevices/unc/host/share/x.exe, so the program is put there; the drive N: leads to the same
# folder and is a network drive (Wine's drive type, read when its mount manager starts: the server is restarted).
# On C: it sits under a long name (for its 8.3 form) and at the end of a path of more than 300 characters.
mkdir -p "$prefix/dosdevices/unc/host/share" "$prefix/dosdevices/unc/127.0.0.1/share"
cp "$test_child_exe" "$prefix/dosdevices/unc/host/share/allowed.exe"
cp "$test_child_exe" "$prefix/dosdevices/unc/127.0.0.1/share/allowed.exe"
ln -sfn unc/host/share "$prefix/dosdevices/n:"
local_folder="$prefix/drive_c/quorvan-e2e"
long_relative=""
for part in 1 2 3 4 5; do long_relative="$long_relative/a-long-folder-name-$part-of-a-path-that-is-longer-than-max-path"; done
mkdir -p "$local_folder$long_relative"
cp "$test_child_exe" "$local_folder/allowed-test-child.exe"
cp "$test_child_exe" "$local_folder$long_relative/allowed-test-child.exe"
if ! wine_run 60 reg add 'HKLM\Software\Wine\Drives' /v 'n:' /d network /f >"$logs/reg-drives.out" 2>&1; then
  fail "prefix" "reg add of the network drive N: failed: $(tr -d '\r' <"$logs/reg-drives.out")"
fi
wineserver -k >/dev/null 2>&1 || true
timeout 30 wineserver -w >/dev/null 2>&1 || true

# A persistent server (ended by wineserver -k on exit, 60 s after its last process if that ever fails),
# and one ordinary process that waits: Wine ends its services when the last ordinary process exits.
wineserver -p60 </dev/null >>"$logs/wine.log" 2>&1
# The control manager and the services it starts inherit this first process's environment: with these channels
# each ReportEventW shows in wine.log, its event id (advapi) and then its inserts (eventlog), nothing else.
WINEDEBUG=-all,+eventlog,fixme+advapi wine "$probe_exe" hold 1800000 </dev/null >"$logs/hold.out" 2>>"$logs/wine.log" &
hold_pid=$!
started "$hold_pid"
if ! wait_for 60 grep -q '^holding=1' "$logs/hold.out"; then
  fail "prefix" "the holding process did not start (see $logs/wine.log)"; exit 1
fi

# binPath is a command line: the path goes in double quotes, so blanks in it do no harm.
helper_windows_path="Z:${helper_exe//\//\\}"
# The event source, as the installer registers it: its messages are in the service's executable.
event_source_key='HKLM\SYSTEM\CurrentControlSet\Services\EventLog\Application\QuorvanHelperService'
if ! wine_run 60 reg add "$event_source_key" /v EventMessageFile /t REG_EXPAND_SZ /d "$helper_windows_path" /f \
     >"$logs/reg-add.out" 2>&1 ||
   ! wine_run 60 reg add "$event_source_key" /v TypesSupported /t REG_DWORD /d 7 /f >>"$logs/reg-add.out" 2>&1; then
  fail "install" "reg add of the event source failed: $(tr -d '\r' <"$logs/reg-add.out")"
fi
wine_run 60 sc delete "$service" >/dev/null 2>&1 || true
if ! wine_run 60 sc create "$service" binPath= "\"$helper_windows_path\"" >"$logs/sc-create.out" 2>&1; then
  fail "install" "sc create failed: $(tr -d '\r' <"$logs/sc-create.out")"; exit 1
fi
note "installed $service as \"$helper_windows_path\""

# --- Started from a console ---

console_status=0
console_accepted=0
timeout -k 5 60 wine "$helper_exe" </dev/null >"$logs/console.out" 2>"$logs/console.err" &
console_pid=$!
started "$console_pid"
for _ in $(seq 1200); do
  kill -0 "$console_pid" 2>/dev/null || break
  if port_accepts; then console_accepted=1; fi
  sleep 0.05
done
wait_status "$console_pid" || console_status=$?
if port_accepts; then console_accepted=1; fi
error_line=$(tr -d '\r' <"$logs/console.err" | grep -m 1 '^Error: ' || true)
problems=()
if [ "$console_status" != 1 ]; then problems+=("exit status $console_status"); fi
if [[ "$error_line" != *1063* ]]; then
  problems+=("no 'Error: ' line naming 1063 on standard error (it held: $(tr -d '\r' <"$logs/console.err" | head -c 500))")
fi
# The same line says how the service is installed and who starts it.
for hint in "msiexec /i quorvan-helper-" "sc create" "started by the service control manager"; do
  if [[ "$error_line" != *"$hint"* ]]; then problems+=("the 'Error: ' line does not say \"$hint\": $error_line"); fi
done
if [ "$console_accepted" = 1 ]; then problems+=("127.0.0.1:$port accepted connections meanwhile"); fi
if [ "${#problems[@]}" = 0 ]; then
  pass "console start exits with status 1 after \"$error_line\", port $port never accepting"
else
  fail "console start exits with status 1" "$(IFS=';'; echo "${problems[*]}")"
fi

# --- Started by the service control manager ---

# The service's events are read from here on.
events_offset=$(stat -c %s "$logs/wine.log")
service_pid=""
if ! wine_run 60 sc start "$service" >"$logs/sc-start.out" 2>&1; then
  fail "sc start" "$(tr -d '\r' <"$logs/sc-start.out")"
elif ! wait_for 30 service_running; then
  fail "sc start" "the service did not reach SERVICE_RUNNING: $query_line"
else
  service_pid=$(field "$query_line" pid)
  type=$(field "$query_line" type)
  accepted=$(field "$query_line" accepted)
  if [ "$type" != 16 ] || [ "$accepted" != 1 ]; then
    fail "sc start" "running with type=$type accepted=$accepted, expected an own process (16) that accepts stop only (1)"
  elif ! port_accepts; then
    # SERVICE_RUNNING is reported only once the endpoint listens.
    fail "sc start" "SERVICE_RUNNING (pid $service_pid) while 127.0.0.1:$port did not accept yet"
  else
    pass "sc start: SERVICE_RUNNING, own process, accepts stop only, pid $service_pid, port $port accepting when it said so"
  fi
fi

# --- The service's events ---

# They are read from Wine's debug output (wine.log), from a byte offset on, each as "<event id> <type> <inserts>"
# with the ids' severity bits as the message table gives them and the event types (4 information, 2 warning). Waits
# up to 10 s for them.
#   event_log_check NAME FILE [--wait SECONDS] [--expect EVENT]... [--launched PATH] [--last EVENT]
event_log_check() {
  local name=$1 file=$2; shift 2
  client_check "$name" "$file" events --log "$logs/wine.log" --offset "$events_offset" --wait 10 "$@"
}
listening_event="40000001 4 127.0.0.1:$port"
stopped_event="40000002 4 127.0.0.1:$port"
child_windows_path="Z:${test_child_exe//\//\\}"
probe_windows_path="Z:${probe_exe//\//\\}"
refused_event="80000004 2 $probe_windows_path|$(sha256sum "$probe_exe" | cut -c1-64)|$expected_digest"

# A launch of the test child and a refused start of the probe, on a service just started: the refusal is within the
# burst that the rate limit lets through. Then the stop's end of the child (id 10, exit code 1) and a child that
# exits with 3 at once, seen by the pool's wait on it (id 11; 9 should Wine take a second to start it).
events_check="event log: listening, a launched child (path, pid), a refused start (path, its digest, the allowed one), the child ended by the stop, a child that exited at once"
pattern_path=$(printf '%s' "$child_windows_path" | sed 's/[][\\.*^$+?(){}|]/\\&/g')
ended_event="4000000a 4 $pattern_path\\|[1-9][0-9]*\\|[0-9]+\\.[0-9]{3}\\|1"
early_event="(8000000b 2 $pattern_path\\|[1-9][0-9]*\\|3\\|0\\.[0-9]{3}|40000009 4 $pattern_path\\|[1-9][0-9]*\\|3\\|[0-9]+\\.[0-9]{3})"
if [ -z "$service_pid" ]; then
  fail "$events_check" "not run: the service is not running"
else
  for start_path in "$child_windows_path" "$probe_windows_path"; do
    curl -s --max-time 10 -o /dev/null -X POST -H "Content-Type: application/json" "http://127.0.0.1:$port/start" \
      -d "{\"path\":\"${start_path//\\/\\\\}\",\"arg\":\"events-$$\"}" || true
  done
  curl -s --max-time 10 -o /dev/null -X POST "http://127.0.0.1:$port/stop" || true
  curl -s --max-time 10 -o /dev/null -X POST -H "Content-Type: application/json" "http://127.0.0.1:$port/start" \
    -d "{\"path\":\"${child_windows_path//\\/\\\\}\",\"arg\":\"exit:3\"}" || true
  event_log_check "$events_check" "$logs/events.json" --expect "$listening_event" --expect "$refused_event" \
    --launched "$child_windows_path" --expect-matching "$ended_event" --expect-matching "$early_event"
fi

# --- Where the program is: a share is never read, a local path of any form launches ---
# The allowed program under every network form, and on a network drive: each start is refused as a file that cannot be
# opened (the refusal's digest empty), nothing is launched, and each refusal's event (id 8) says why. Then the same
# program on C: under every local form launches, a path of more than 300 characters included, with and without \\?\.
# The refusals come within the event burst the rate limit lets through (the events check above used one).
paths_check="starts naming a share (\\\\127.0.0.1\\..., \\\\host\\..., \\\\?\\UNC\\..., \\\\.\\UNC\\..., //host/..., GLOBALROOT, a network drive): refused unread, nothing launched, the reason in each event"
local_check="starts naming the allowed program on C: as C:\\..., C:/..., \\\\?\\C:\\..., \\\\.\\C:\\..., its 8.3 form and a path of more than 300 characters (with and without \\\\?\\): each launched"
end_child_check="control 128 (the installer's end-child) ends the running child; the service goes on serving"
winhttp_check="a WinHTTP client: ping, a start with 'café 日本語 😀', the exact argument in GET /logs, stop"
if [ -z "$service_pid" ]; then
  for check in "$paths_check" "$local_check" "$end_child_check" "$winhttp_check"; do
    fail "$check" "not run: the service is not running"
  done
else
  client_check "$paths_check" "$logs/network-starts.json" network-starts --log "$logs/wine.log" \
    --allowed-digest "$expected_digest"

  problems=()
  short_line=$(probe short-path 'C:\quorvan-e2e\allowed-test-child.exe' | tr -d '\r' || true)
  short_form=$(field "$short_line" short)
  if [ -z "$short_form" ] || [ "$short_form" = 'C:\quorvan-e2e\allowed-test-child.exe' ]; then
    problems+=("no 8.3 form: $short_line")
  fi
  long_path="C:\\quorvan-e2e${long_relative//\//\\}\\allowed-test-child.exe"
  local_paths=()
  for local_path in 'C:\quorvan-e2e\allowed-test-child.exe' 'C:/quorvan-e2e/allowed-test-child.exe' \
      '\\?\C:\quorvan-e2e\allowed-test-child.exe' '\\.\C:\quorvan-e2e\allowed-test-child.exe' \
      ${short_form:+"$short_form"} "\\\\?\\$long_path" "$long_path"; do
    local_paths+=(--path "$local_path")
  done
  run_client "$logs/local-starts.json" local-starts "${local_paths[@]}"
  [ "$client_passed" = true ] || problems+=("$client_detail")
  if [ "${#problems[@]}" = 0 ]; then pass "$local_check ($client_detail; 8.3 form $short_form)"; else verdict "$local_check" "${problems[@]}"; fi

  # The installer's request before it stops the service: user control 128 ends the child as POST /stop does, and the
  # service goes on serving in the same process.
  last_marker=$(jq -r '.last_marker // empty' "$logs/local-starts.json" 2>/dev/null || true)
  if [ -z "$last_marker" ] || ! marker_runs "$last_marker"; then
    fail "$end_child_check" "not run: no child carries the last local start's marker '$last_marker'"
  else
    line=$(probe control "$service" 128 || true)
    query_service
    if [ "$(field "$line" result)" != 1 ]; then
      fail "$end_child_check" "ControlService: $line"
    elif marker_runs "$last_marker"; then
      fail "$end_child_check" "the child still runs once the control was answered"
    elif [ "$(ping_status)" != 200 ] || [ "$(field "$query_line" pid)" != "$service_pid" ]; then
      fail "$end_child_check" "not serving afterwards: ping $(ping_status), $query_line"
    else
      pass "$end_child_check (pid $service_pid)"
    fi
  fi

  # A desktop client on WinHTTP: ping, a start with an argument outside ASCII and the code page, its line in the log,
  # stop. The test child logs its argument as hex of its UTF-8.
  winhttp_argument='café 日本語 😀'
  mapfile -t problems < <(winhttp_round_trip "$winhttp_client_exe" "$child_windows_path" \
    "$winhttp_argument" "argv[1]=$(hex_of "$winhttp_argument")" "$expected_digest" "$logs/winhttp-client.out")
  if [ "${#problems[@]}" = 0 ]; then
    pass "$winhttp_check"
  else
    fail "$winhttp_check" "$(IFS=';'; echo "${problems[*]}") (see $logs/winhttp-client.out)"
  fi
fi

# A connection whose request head never ends must be closed by the service after 30 s: on Windows the
# deadline cancels the pending read (CancelIoEx). It waits beside the suite and the controls below.
head_timeout_pid=
if [ -n "$service_pid" ]; then
  "${wine_clients[@]}" unfinished-head >"$logs/head-timeout.json" 2>"$logs/head-timeout.json.err" &
  head_timeout_pid=$!
  started "$head_timeout_pid"
fi

if [ -n "$service_pid" ]; then
  suite_status=0
  QUORVAN_TEST_EXTERNAL_SERVER=1 QUORVAN_TEST_ALLOWED_DIGEST="$expected_digest" \
    QUORVAN_TEST_CHILD="$test_child_exe" QUORVAN_TEST_WINDOWS_PATHS=1 run_waited timeout -k 10 900 "$endpoint_tests" --gtest_color=no </dev/null \
    >"$logs/endpoint_tests.log" 2>&1 || suite_status=$?
  summary=$(grep -E '^\[  PASSED  \] [0-9]|^\[  FAILED  \] [0-9]|^\[  SKIPPED \] [0-9]' "$logs/endpoint_tests.log" |
              sed 's/, listed below://' | tr -s ' \n' ' ' | sed 's/ $//' || true)
  if [ "$suite_status" = 0 ]; then
    pass "endpoint suite (HTTP/1.1 and h2c) against the service: $summary"
  else
    fail "endpoint suite against the service" "exit status $suite_status; $summary(see $logs/endpoint_tests.log)"
    # The failed assertions with the lines that follow them, so that a CI log names the check.
    grep -A3 -E ': Failure$' "$logs/endpoint_tests.log" | head -n 40 | sed 's/^/  /' || true
    grep -E '^\[  FAILED  \] .*\(' "$logs/endpoint_tests.log" | sed 's/^/  /' || true
  fi
else
  fail "endpoint suite against the service" "not run: the service is not running"
fi

# --- Controls that leave the service serving ---

# The service still runs in the same process and answers ping.
still_serving() {
  local ping query_pid
  ping=$(ping_status)
  query_service
  query_pid=$(field "$query_line" pid)
  if [ "$ping" != 200 ]; then echo "GET /ping answered '$ping'"; return 1; fi
  if [ "$query_pid" != "$service_pid" ]; then echo "pid changed from $service_pid: $query_line"; return 1; fi
  return 0
}

# Interrogate must be answered NO_ERROR; a user code (200) with ERROR_CALL_NOT_IMPLEMENTED. Wine's control
# manager reports success to the caller whatever the handler returns, so only "delivered, and the service
# goes on serving in the same process" can be observed here, not the handler's 120.
for code in 4 200; do
  name="control $code (interrogate)"; [ "$code" = 4 ] || name="control $code (user-defined)"
  if [ -z "$service_pid" ]; then fail "$name" "not run: the service is not running"; continue; fi
  line=$(probe control "$service" "$code" || true)
  if [ "$(field "$line" result)" != 1 ] || [ "$(field "$line" error)" != 0 ]; then
    fail "$name" "ControlService: $line"
  elif ! problem=$(still_serving); then
    fail "$name" "$problem"
  else
    pass "$name delivered ($(field "$line" step) result=1 state=$(field "$line" state)), still serving, pid $service_pid"
  fi
done

# Pause is not among the accepted controls: the control manager refuses it itself.
if [ -z "$service_pid" ]; then
  fail "control 2 (pause) refused with 1052" "not run: the service is not running"
else
  line=$(probe control "$service" 2 || true)
  if [ "$(field "$line" result)" != 0 ] || [ "$(field "$line" error)" != 1052 ]; then
    fail "control 2 (pause) refused with 1052" "ControlService: $line"
  elif ! problem=$(still_serving); then
    fail "control 2 (pause) refused with 1052" "$problem"
  else
    pass "control 2 (pause) refused with 1052 (ERROR_INVALID_SERVICE_CONTROL), still serving"
  fi
fi

if [ -n "$head_timeout_pid" ]; then
  wait_status "$head_timeout_pid" || true
  read_client_verdict "$logs/head-timeout.json"
  count_client_verdict "an unfinished request head is closed after 30 s"
fi

# --- Verification reads only a file on a disk ---
# A start that names a named pipe, a mailslot, a device, a folder or a Unix FIFO must be answered at once with the
# refusal whose digest is empty: the service reads nothing from such a file (a read could wait for ever, as on the
# pipe and the FIFO held open here, or never end, as on Z:\dev\zero), and it still answers ping after each. A pipe or
# mailslot path is in the device namespace (\\.\pipe\...), which the service refuses before any open: the pipe's
# server sees no client at all.
nondisk_check="starts naming a pipe, a mailslot, devices, a folder and a FIFO: refused with an empty digest, the pipe never opened, ping answers"
race_check="a folder link re-pointed during starts never runs the unverified program"
# Whether a check that needs the running service and a program of the build can run; fails it when not.
can_run_with() {
  if [ -z "$service_pid" ]; then
    fail "$1" "not run: the service is not running"
  elif [ ! -f "$2" ]; then
    fail "$1" "$2 is missing (build the windows preset)"
  else
    return 0
  fi
  return 1
}
nondisk_server_exe="$build/windows/quorvan-pipe-server.exe"
if can_run_with "$nondisk_check" "$nondisk_server_exe"; then
  nondisk_name="quorvan-e2e-$$"
  nondisk_fifo="$logs/nondisk.fifo"
  rm -f "$nondisk_fifo"
  mkfifo "$nondisk_fifo"
  # Open for reading and writing on the Linux side: a reader of the FIFO waits for bytes instead of seeing its end.
  sleep 300 <>"$nondisk_fifo" &
  nondisk_fifo_pid=$!
  started "$nondisk_fifo_pid"
  wine "$nondisk_server_exe" pipe "$nondisk_name" 60000 </dev/null >"$logs/pipe-server.out" 2>>"$logs/wine.log" &
  nondisk_pipe_pid=$!
  started "$nondisk_pipe_pid"
  wine "$nondisk_server_exe" mailslot "$nondisk_name" 60000 </dev/null >"$logs/mailslot-server.out" 2>>"$logs/wine.log" &
  nondisk_slot_pid=$!
  started "$nondisk_slot_pid"
  problems=()
  if ! wait_for 60 grep -q '^listening=1' "$logs/pipe-server.out" ||
     ! wait_for 60 grep -q '^listening=1' "$logs/mailslot-server.out"; then
    problems+=("the pipe or mailslot server did not start: $(cat "$logs/pipe-server.out" "$logs/mailslot-server.out" | tr '\n' ' ')")
  fi
  nondisk_folder="Z:${logs//\//\\}"
  nondisk_paths=()
  for nondisk_path in "\\\\.\\pipe\\$nondisk_name" "\\\\.\\mailslot\\$nondisk_name" '\\.\NUL' 'NUL' 'CON' 'CONIN$' \
      '\\.\CONIN$' 'Z:\dev\zero' "Z:${nondisk_fifo//\//\\}" "$nondisk_folder" "$nondisk_folder\\"; do
    nondisk_paths+=(--path "$nondisk_path")
  done
  run_client "$logs/refused-starts.json" refused-starts --allowed-digest "$expected_digest" "${nondisk_paths[@]}"
  [ "$client_passed" = true ] || problems+=("$client_detail")
  if grep -q '^connected=1' "$logs/pipe-server.out"; then
    problems+=("the pipe's server saw a client: $(tr '\n' ' ' <"$logs/pipe-server.out")")
  fi
  for nondisk_pid in "$nondisk_pipe_pid" "$nondisk_slot_pid" "$nondisk_fifo_pid"; do end_started "$nondisk_pid"; done
  rm -f "$nondisk_fifo"
  if [ "${#problems[@]}" = 0 ]; then pass "$nondisk_check ($client_detail)"; else verdict "$nondisk_check" "${problems[@]}"; fi
fi

# --- Launch race: a folder link re-pointed between the digest and the launch ---
# Starts name the program through a folder link that is re-pointed over and over between the allowed test child and
# quorvan-impostor under the same name, for 25 s: the impostor must never run (wine_clients.py link-race says how).
race_impostor_exe="$build/windows/quorvan-impostor.exe"
if can_run_with "$race_check" "$race_impostor_exe"; then
  client_check "$race_check" "$logs/race.json" link-race --folder "$logs/race" --child-exe "$test_child_exe" \
    --impostor-exe "$race_impostor_exe" --seconds 25
fi

# --- Libraries planted beside the program ---
# The allowed test child asks for quorvan-planted-library.dll by name (load-library:...), with the library beside it.
# From a folder below drive_c of mode 755, which only the system and the service's account may change (Wine makes the
# Unix owner, the user running Wine, the owner with full access and gives everyone else read and execute), the program
# is launched in place and loads it: the check sees a load. From a folder of mode 777, which everyone may write, with
# the library also in the program's .local folder and named by its manifest, the program runs from a private copy,
# alone and read-only below C:\ProgramData\Quorvan\Private copies, and loads none of them. Each child reports the
# image-load policy it was created with.
planted_library_dll="$build/windows/quorvan-planted-library.dll"
in_place_check="a program in a folder only the service's account may change (mode 755) is launched in place and loads the library beside it"
private_copy_check="a program in a folder everyone may write (mode 777), a library planted beside it, in its .local folder and in its manifest: it runs from a read-only private copy alone in its folder, and no planted library loads"
policy_check="each of those children is created with the image-load policy (reported on, or Wine cannot report it)"
planted_library_check() {
  client_check "$1" "$logs/planted-$2.json" planted-library --place "$2" --folder "$prefix/drive_c/$3" \
    --drive-c "$prefix/drive_c" --child-exe "$test_child_exe" --library "$planted_library_dll"
}
if can_run_with "$in_place_check" "$planted_library_dll"; then
  planted_library_check "$in_place_check" in-place quorvan-e2e-protected
  planted_library_check "$private_copy_check" private-copy quorvan-e2e-writable
  client_check "$policy_check" "$logs/image-load-policy.json" image-load-policy \
    --launch "$logs/planted-in-place.json" --launch "$logs/planted-private-copy.json"
else
  fail "$private_copy_check" "not run"
  fail "$policy_check" "not run"
fi

# --- Stop ---

# What the argument of the child launched before the stop carries; the child starts a grandchild in its Job that
# carries it too and writes nothing (so that a closed pipe cannot end it).
child_marker="outlives-the-service-$$"
outliving_child=0

stop_check="control 1 (stop): answered, SERVICE_STOPPED, exit code 0"
if [ -z "$service_pid" ]; then
  fail "$stop_check" "not run: the service is not running"
else
  # The waiter holds a handle to the service process before the stop is sent, so the exit code cannot be missed.
  timeout -k 5 60 wine "$probe_exe" wait-exit "$service_pid" 30000 </dev/null >"$logs/wait-exit.out" 2>>"$logs/wine.log" &
  waiter_pid=$!
  started "$waiter_pid"
  if ! wait_for 30 grep -q '^opened=' "$logs/wait-exit.out" || ! grep -q '^opened=1' "$logs/wait-exit.out"; then
    fail "$stop_check" "could not open pid $service_pid: $(cat "$logs/wait-exit.out")"
  else
    # A child launched before the stop must outlive the service without holding its port (handle inheritance).
    curl -s --max-time 10 -o "$logs/child-start.out" -X POST -H "Content-Type: application/json" "http://127.0.0.1:$port/start" \
      -d "{\"path\":\"${child_windows_path//\\/\\\\}\",\"arg\":\"silent-grandchild:$child_marker\"}" || true
    stop_line=$(probe control "$service" 1 || true)
    wait_status "$waiter_pid" || true
    exit_line=$(grep '^result=' "$logs/wait-exit.out" || true)
    # The service reports SERVICE_STOPPED before its process ends, so the control manager shows it at once.
    query_service
    stop_problems=()
    if [ "$(field "$stop_line" result)" != 1 ] || [ "$(field "$stop_line" error)" != 0 ]; then
      stop_problems+=("ControlService failed: $stop_line")
    fi
    if [ "$(field "$exit_line" wait)" != exited ] || [ "$(field "$exit_line" exit_code)" != 0 ]; then
      stop_problems+=("the process: $exit_line")
    fi
    if [ "$(field "$query_line" state)" != 1 ] || [ "$(field "$query_line" win32_exit)" != 0 ]; then
      stop_problems+=("afterwards the control manager shows: $query_line")
    fi
    if [ "${#stop_problems[@]}" = 0 ]; then
      pass "control 1 (stop) answered (ControlService result=1 error=0), ended pid $service_pid with exit code 0; state STOPPED (1), win32_exit 0"
    else
      fail "$stop_check" "$(IFS=';'; echo "${stop_problems[*]}")"
    fi
    if wait_for 10 port_free; then
      pass "after the stop, port $port is free (refuses connections, a Linux listener can bind it)"
    else
      fail "after the stop, port $port is free" "$(port_accepts && echo 'still accepting' || echo 'cannot be bound')"
    fi
    if [ -s "$logs/child-start.out" ]; then
      fail "a child outlives the service" "its start was answered: $(cat "$logs/child-start.out")"
    elif marker_runs "$child_marker"; then
      pass "a child launched before the stop still runs, and the port is free meanwhile"
      outliving_child=1
    else
      fail "a child outlives the service" "no process carries $child_marker"
    fi
  fi
fi

# The stop is reported once, as the last event of this run of the service.
stopped_check="event log: the stop is the service's last event"
if [ -n "$service_pid" ]; then
  event_log_check "$stopped_check" "$logs/stopped-event.json" --wait 5 --last "$stopped_event"
fi

# --- Started again, stopped with sc stop ---

restart_check="a second sc start serves again, and sc stop stops it"
if ! wait_for 10 port_free; then
  fail "$restart_check" "not run: 127.0.0.1:$port is still taken"
elif ! wine_run 60 sc start "$service" >"$logs/sc-start-again.out" 2>&1; then
  fail "$restart_check" "sc start failed: $(tr -d '\r' <"$logs/sc-start-again.out")"
elif ! wait_for 30 service_running; then
  fail "$restart_check" "the service did not reach SERVICE_RUNNING again: $query_line"
else
  restart_pid=$(field "$query_line" pid)
  restart_ping=$(ping_status)
  # The child that outlived the first run is this run's earlier child, from the record the first run left in the
  # service's registry key: its first stop ends it.
  adopted_check="a child that outlived the service is ended, with the grandchild in its named Job, by the stop of its next run"
  if [ "$outliving_child" = 1 ]; then
    carrying_before=$(grep -la -- "$(marker_pattern "$child_marker")" /proc/[0-9]*/cmdline 2>/dev/null | wc -l)
    adopted_stop=$(curl -s -o /dev/null -w '%{http_code}' --max-time 30 -X POST "http://127.0.0.1:$port/stop" || true)
    # The stop waits a second at most for the child; Wine ends the Job's other processes on its own time.
    for _ in $(seq 30); do marker_runs "$child_marker" || break; sleep 0.1; done
    if [ "$carrying_before" -lt 2 ]; then
      fail "$adopted_check" "not the child and its grandchild before the stop: $carrying_before processes carry $child_marker"
    elif [ "$adopted_stop" != 200 ]; then
      fail "$adopted_check" "POST /stop answered '$adopted_stop'"
    elif marker_runs "$child_marker"; then
      fail "$adopted_check" "a process still carries $child_marker 3 s after the stop was answered"
    else
      pass "$adopted_check (POST /stop answered 200; $carrying_before processes had carried the marker)"
    fi
  else
    fail "$adopted_check" "not run: no child outlived the first run"
  fi
  restart_stop=0
  wine_run 60 sc stop "$service" >"$logs/sc-stop.out" 2>&1 || restart_stop=$?
  if [ "$restart_ping" != 200 ]; then
    fail "$restart_check" "running again (pid $restart_pid) but GET /ping answered '$restart_ping'"
  elif [ "$restart_stop" != 0 ]; then
    fail "$restart_check" "sc stop exited with status $restart_stop: $(tr -d '\r' <"$logs/sc-stop.out" | tr -s ' \n' ' ')"
  elif ! service_stopped; then
    fail "$restart_check" "after sc stop the control manager shows: $query_line"
  elif ! wait_for 10 port_free; then
    fail "$restart_check" "after sc stop, port $port is still taken"
  else
    pass "$restart_check (pid $restart_pid answered ping; sc stop exited 0; state STOPPED; port free)"
  fi
fi

# --- A child's lines while no service runs ---
# The child's keeper (quorvan-output-keeper.exe, in the child's Job) holds its standard error while no run of the
# service does: a child that writes "tick <n>" every 200 ms lives through `sc stop` and `sc start` (without a reader
# its next write would fail, and the test child ends on a failed write), and what it wrote in between reaches the
# new run's GET /logs, with no line missing. The new run's stop ends the child and its keeper.
kept_check="a child's lines written between sc stop and sc start reach the next run's GET /logs, none missing"
kept_marker="kept-by-its-keeper-$$"
tick_numbers() { tr -d '\r' <"$1" | sed -n 's/^tick \([0-9][0-9]*\)$/\1/p'; }
# This build's keeper by its Windows path, as a pattern that does not match this grep's own command line.
keeper_pattern=$(printf '%s' "Z:${build//\//\\}\\windows\\quorvan-output-keeper.exe" | sed 's/\\/\\\\/g; s/[.]/[.]/g')
keeper_runs() { grep -qa -- "$keeper_pattern" /proc/[0-9]*/cmdline 2>/dev/null; }
if ! wait_for 10 port_free; then
  fail "$kept_check" "not run: 127.0.0.1:$port is still taken"
elif ! wine_run 60 sc start "$service" >"$logs/sc-start-kept.out" 2>&1 || ! wait_for 30 service_running; then
  fail "$kept_check" "not run: the service did not start again: $query_line"
else
  kept_start=$(curl -s --max-time 10 -o /dev/null -w '%{http_code}' -X POST -H "Content-Type: application/json" \
    "http://127.0.0.1:$port/start" -d "{\"path\":\"${child_windows_path//\\/\\\\}\",\"arg\":\"every:200:$kept_marker\"}" || true)
  wait_for 10 eval 'curl -s --max-time 5 "http://127.0.0.1:$port/logs" >"$logs/kept-before.txt" && [ -n "$(tick_numbers "$logs/kept-before.txt")" ]' || true
  keeper_before=0
  if keeper_runs; then keeper_before=1; fi
  wine_run 60 sc stop "$service" >"$logs/sc-stop-kept.out" 2>&1 || true
  wait_for 10 service_stopped || true
  # Four seconds without a service: some 20 lines that only the keeper reads.
  stopped_at=$SECONDS
  sleep 4
  kept_problems=()
  if ! marker_runs "$kept_marker"; then kept_problems+=("the child did not live through the stop"); fi
  if ! wine_run 60 sc start "$service" >"$logs/sc-start-kept-again.out" 2>&1 || ! wait_for 30 service_running; then
    kept_problems+=("the service did not start again: $query_line")
  fi
  downtime=$((SECONDS - stopped_at))
  curl -s --max-time 10 "http://127.0.0.1:$port/logs" >"$logs/kept-after.txt" || true
  before_last=$(tick_numbers "$logs/kept-before.txt" | tail -n 1)
  mapfile -t after < <(tick_numbers "$logs/kept-after.txt")
  gaps=0
  for ((i = 1; i < ${#after[@]}; i++)); do
    if [ "${after[i]}" != "$((after[i - 1] + 1))" ]; then gaps=$((gaps + 1)); fi
  done
  # The new run reads for a second at most before the answer: fewer lines than the time without a service yields
  # (5 a second, counted at half that for a slow machine) means they were lost.
  wanted=$((downtime * 5 / 2))
  if [ "$kept_start" != 200 ]; then kept_problems+=("POST /start answered '$kept_start'"); fi
  if [ -z "$before_last" ]; then kept_problems+=("the first run's GET /logs showed no tick"); fi
  if [ "$keeper_before" != 1 ]; then kept_problems+=("no keeper ran beside the child"); fi
  if [ "${#after[@]}" -lt "$wanted" ]; then
    kept_problems+=("the next run's GET /logs shows ${#after[@]} ticks, fewer than $wanted for ${downtime} s")
  fi
  if [ "$gaps" != 0 ]; then kept_problems+=("$gaps gaps in the ticks the next run shows: ${after[*]}"); fi
  kept_stop=$(curl -s -o /dev/null -w '%{http_code}' --max-time 30 -X POST "http://127.0.0.1:$port/stop" || true)
  for _ in $(seq 30); do marker_runs "$kept_marker" || keeper_runs || break; sleep 0.1; done
  if [ "$kept_stop" != 200 ]; then kept_problems+=("POST /stop answered '$kept_stop'"); fi
  if marker_runs "$kept_marker"; then kept_problems+=("the child still runs 3 s after the stop"); fi
  if keeper_runs; then kept_problems+=("a keeper still runs 3 s after the stop"); fi
  wine_run 60 sc stop "$service" >"$logs/sc-stop-kept-again.out" 2>&1 || true
  wait_for 10 service_stopped || true
  if [ "${#kept_problems[@]}" = 0 ]; then
    pass "$kept_check (the first run showed up to tick $before_last; after ${downtime} s without a service the next showed ticks ${after[0]} to ${after[-1]}; its stop ended the child and the keeper)"
  else
    verdict "$kept_check" "${kept_problems[@]}"
  fi
fi

# --- The installer's end-child, once the service has stopped ---
# An upgrade or a removal runs `quorvan-helper.exe end-child` again after it stopped the service: a child the stopped
# service left running (launched between the installer's control 128 and the stop, or before an earlier stop) is
# ended from the service's record, only if it is that very process, and the record goes.
verb_check="quorvan-helper.exe end-child, after a stop that left the child running, ends that child and removes its record"
verb_marker="left-by-the-service-$$"
record_problem() {
  wine_run 60 reg query 'HKLM\SOFTWARE\Quorvan\QuorvanHelperService' /v Child >"$logs/record.out" 2>&1 &&
    echo "the record is still there: $(tr -d '\r' <"$logs/record.out" | grep Child)"
}
if ! wait_for 10 port_free; then
  fail "$verb_check" "not run: 127.0.0.1:$port is still taken"
elif ! wine_run 60 sc start "$service" >"$logs/sc-start-verb.out" 2>&1 || ! wait_for 30 service_running; then
  fail "$verb_check" "not run: the service did not start again: $query_line"
else
  run_client "$logs/verb-start.json" start-logged --path "$child_windows_path" --arg "$verb_marker"
  wine_run 60 sc stop "$service" >"$logs/sc-stop-verb.out" 2>&1 || true
  if [ "$client_passed" != true ]; then
    fail "$verb_check" "not run: $client_detail"
  elif ! wait_for 10 service_stopped; then
    fail "$verb_check" "not run: the service did not stop: $query_line"
  elif ! marker_runs "$verb_marker"; then
    fail "$verb_check" "not run: the child did not outlive the stop"
  else
    verb_status=0
    wine_run 60 "$helper_exe" end-child >"$logs/end-child.out" || verb_status=$?
    verb_record=$(record_problem || true)
    if [ "$verb_status" != 0 ]; then
      fail "$verb_check" "exit status $verb_status: $(tr -d '\r' <"$logs/end-child.out" | tr '\n' ' ')"
    elif marker_runs "$verb_marker"; then
      fail "$verb_check" "the child still runs: $(tr -d '\r' <"$logs/end-child.out" | tr '\n' ' ')"
    elif [ -n "$verb_record" ]; then
      fail "$verb_check" "$verb_record"
    else
      pass "$verb_check ($(tr -d '\r' <"$logs/end-child.out" | tr '\n' ';'))"
    fi
  fi
fi

# --- A start while another program holds the port ---
# A Linux listener on 127.0.0.1:47890 is visible to Wine's sockets: the service's bind fails, so it must never
# report SERVICE_RUNNING; it reports SERVICE_STOPPED with the error (WSAEADDRINUSE) and its process ends.
taken_check="with port $port held by another program, sc start ends in SERVICE_STOPPED with exit code 10048"
stopped_with_address_in_use() {
  service_stopped && [ "$(field "$query_line" win32_exit)" = 10048 ] && [ "$(field "$query_line" pid)" = 0 ]
}
if ! wait_for 10 port_free; then
  fail "$taken_check" "not run: 127.0.0.1:$port is still taken"
else
  "${wine_clients[@]}" hold-port "$port" 120 >"$logs/port-holder.json" 2>&1 &
  holder_pid=$!
  started "$holder_pid"
  if ! wait_for 10 jq -e .listening "$logs/port-holder.json" >/dev/null 2>&1; then
    fail "$taken_check" "not run: the port holder did not start: $(cat "$logs/port-holder.json")"
  else
    taken_seen_running=0
    wine_run 60 sc start "$service" >"$logs/sc-start-taken.out" 2>&1 || true
    taken_deadline=$((SECONDS + 30))
    until stopped_with_address_in_use || [ "$SECONDS" -ge "$taken_deadline" ]; do
      if [ "$(field "$query_line" state)" = 4 ]; then taken_seen_running=1; fi
      sleep 0.2
    done
    if ! stopped_with_address_in_use; then
      fail "$taken_check" "the control manager shows: $query_line (sc start: $(tr -d '\r' <"$logs/sc-start-taken.out" | tr -s ' \n' ' '))"
    elif [ "$taken_seen_running" = 1 ]; then
      fail "$taken_check" "SERVICE_RUNNING was reported on the way"
    else
      pass "$taken_check (state=1 win32_exit=10048, its process ended, never SERVICE_RUNNING)"
    fi
  fi
  end_started "$holder_pid"
fi

# --- Hostile clients ---

# The event log's debug output belongs to the checks above only: the hostile rows measure the service's threads and
# descriptors as it runs without it (with it, the storm row was seen to end with one Wine thread more). So a new
# server and holding process without those channels: the control manager they start again has none either.
wineserver -k >/dev/null 2>&1 || true
timeout 30 wineserver -w >/dev/null 2>&1 || true
end_started "$hold_pid"
wineserver -p60 </dev/null >>"$logs/wine.log" 2>&1
wine "$probe_exe" hold 1800000 </dev/null >"$logs/hold.out" 2>>"$logs/wine.log" &
hold_pid=$!
started "$hold_pid"
wait_for 60 grep -q '^holding=1' "$logs/hold.out" || note "the holding process did not start again (see $logs/wine.log)"

# The table of attacks in tests/hostile, the rows that apply under Wine, against the service started once more:
# the checks above left it stopped, and a row that wedges a faulty service cannot disturb the checks before it.
# The suite measures the service's Linux process (memory growth, threads, descriptors) and prints one PASS/FAIL
# line per row, each counted here as a check. Afterwards the service is stopped again.
hostile_suite="$root/tests/hostile"
hostile_child="Z:${test_child_exe//\//\\}"
if ! wait_for 10 port_free; then
  fail "hostile clients" "not run: 127.0.0.1:$port is still taken"
elif ! wine_run 60 sc start "$service" >"$logs/sc-start-hostile.out" 2>&1 || ! wait_for 30 port_accepts; then
  fail "hostile clients" "not run: the service did not start again: $(tr -d '\r' <"$logs/sc-start-hostile.out")"
else
  hostile_pid=$("${wine_clients[@]}" pids-of "$helper_windows_path")
  if [ -z "$hostile_pid" ] || [ "$(wc -w <<<"$hostile_pid")" != 1 ]; then
    fail "hostile clients" "not run: expected one process of $helper_windows_path, found '$(echo $hostile_pid)'"
  else
    note "the service started again for the hostile clients (Linux pid $hostile_pid)"
    hostile_status=0
    run_waited timeout -k 10 900 "$python" -m pytest "$hostile_suite" --external-pid "$hostile_pid" --windows \
      --child "$hostile_child" </dev/null >"$logs/hostile.log" 2>&1 || hostile_status=$?
    hostile_rows=0
    while IFS= read -r line; do
      case "$line" in
        "PASS "*) hostile_rows=$((hostile_rows + 1)); pass "hostile ${line#PASS }" ;;
        "FAIL "*) hostile_rows=$((hostile_rows + 1)); fail "hostile ${line#FAIL }" ;;
        "       "*) note "  ${line#       }" ;;
      esac
    done <"$logs/hostile.log"
    # 1 is the suite's "a row failed"; anything else (or no row at all) is the suite itself breaking.
    if [ "$hostile_rows" = 0 ] || { [ "$hostile_status" != 0 ] && [ "$hostile_status" != 1 ]; }; then
      fail "hostile clients" "exit status $hostile_status after $hostile_rows rows (see $logs/hostile.log)"
    fi
  fi
  hostile_stop=$(probe control "$service" 1 || true)
  if ! wait_for 30 port_free; then
    fail "hostile clients: the service stops afterwards" "port $port still taken (ControlService: $hostile_stop)"
  fi
fi

echo "wine end-to-end: $((checks - failures)) of $checks checks passed in $((SECONDS - started_at)) s"
[ "$failures" = 0 ]
