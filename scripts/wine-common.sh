# What the Wine runs (wine-e2e.sh, wine-msi.sh) share, sourced by both right after `set -euo pipefail`: the
# private network namespace, Wine's environment, the PASS/FAIL count, the processes a run starts and their end,
# bounded Wine calls and polls, the service's state, the port probes and the checks made by
# tests/windows/wine_clients.py. Its functions use the logs that each run sets.

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
service=QuorvanHelperService
port=47890
# The Windows build's programs both runs use: the probe of the service control manager and the WinHTTP client.
probe_exe="$root/build/windows/quorvan-service-probe.exe"
winhttp_client_exe="$root/build/windows/quorvan-winhttp-client.exe"

# Port 47890 is fixed, so as root a run moves itself into a private network namespace with only a loopback
# interface: a server another job keeps on the host's 127.0.0.1:47890 can neither disturb the run nor be mistaken
# for the service. QUORVAN_E2E_NETNS=0 keeps the host's network. Call as: enter_private_network "$@".
enter_private_network() {
  local self
  self="$root/scripts/$(basename "${BASH_SOURCE[-1]}")"
  if [ "${QUORVAN_E2E_NETNS:-1}" = 1 ] && [ -z "${QUORVAN_E2E_IN_NETNS:-}" ] && [ "$(id -u)" -eq 0 ] &&
     command -v unshare >/dev/null && command -v ip >/dev/null &&
     unshare --net true 2>/dev/null; then
    export QUORVAN_E2E_IN_NETNS=1
    exec unshare --net -- bash -c 'ip link set lo up && exec bash "$0" "$@"' "$self" "$@"
  fi
}

# No Mono or Gecko installers (they would want a display and the network), no menu entries, no X11 driver.
use_wine_prefix() {
  export WINEPREFIX="$1"
  export WINEDEBUG=-all
  export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d;winex11.drv=d"
  unset DISPLAY WAYLAND_DISPLAY
}

started_at=$SECONDS
failures=0
checks=0
background_pids=()
server_used=0

pass() { checks=$((checks + 1)); echo "PASS $1"; }
fail() {
  checks=$((checks + 1)); failures=$((failures + 1))
  echo "FAIL $1${2:+: $2}"
}
note() { echo "  $*"; }
# One check from a list of problems: PASS when it is empty.
verdict() {
  local name=$1; shift
  if [ "$#" = 0 ]; then pass "$name"; else fail "$name" "$(IFS=';'; echo "$*")"; fi
}

# Whether a child of this script still runs: one that has ended but is not reaped yet keeps its id (so the
# id cannot go to anyone else) and shows state Z.
running() {
  local stat
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
  stat=${stat##*) }
  [ "${stat%% *}" != Z ]
}

# Ends one background process by its id: TERM, up to 5 s, then KILL, and reaps it. Never waits longer.
end_process() {
  local pid=$1
  if running "$pid"; then
    kill -TERM "$pid" 2>/dev/null || true
    for _ in $(seq 50); do running "$pid" || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null || true
  fi
  wait "$pid" 2>/dev/null || true
}

# Background processes are remembered until reaped, and only then forgotten: an id is never signalled
# after its process is gone and the id may belong to someone else.
started() { background_pids+=("$1"); }
reaped() {
  local kept=() pid
  for pid in "${background_pids[@]}"; do [ "$pid" = "$1" ] || kept+=("$pid"); done
  background_pids=("${kept[@]}")
}
# Waits for a background process and gives its exit status. A signal to this script interrupts the wait at
# once; the trap then ends the process by its id.
wait_status() {
  local status=0
  wait "$1" || status=$?
  reaped "$1"
  return "$status"
}
# Runs a command in the background and waits for it, so that an interrupt does not wait for the command.
run_waited() {
  "$@" &
  started $!
  wait_status $!
}
# Ends one background process and forgets it.
end_started() {
  end_process "$1"
  reaped "$1"
}

# On exit, failures and interrupts included: every process the run started, then the prefix's server and every
# Windows process of the prefix (the service, services.exe and the rest) once the run has used it.
cleanup() {
  local status=$?
  trap - EXIT INT TERM
  for pid in "${background_pids[@]}"; do end_process "$pid"; done
  if [ "$server_used" = 1 ]; then
    wineserver -k >/dev/null 2>&1 || true
    timeout 30 wineserver -w >/dev/null 2>&1 || true
  fi
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# Runs a Windows program of the prefix with no terminal, bounded in time; Wine's own messages go to the log.
wine_run() {
  local seconds=$1; shift
  timeout -k 5 "$seconds" wine "$@" </dev/null 2>>"$logs/wine.log"
}
probe() { wine_run 60 "$probe_exe" "$@"; }

# Polls a command every 0.2 s for at most the given seconds.
wait_for() {
  local seconds=$1; shift
  local deadline=$((SECONDS + seconds))
  until "$@"; do
    [ "$SECONDS" -lt "$deadline" ] || return 1
    sleep 0.2
  done
}

# The value of key=value in a line of the probe or the pipe server; empty when absent.
field() {
  local words word
  read -ra words <<<"$1"
  for word in "${words[@]}"; do
    if [ "${word%%=*}" = "$2" ]; then echo "${word#*=}"; return; fi
  done
}

# The service's state as the probe reports it (4: running; 1: stopped), from the line it printed last.
query_line=""
query_service() { query_line=$(probe query "$service" || true); }
service_running() { query_service; [ "$(field "$query_line" state)" = 4 ]; }
service_stopped() { query_service; [ "$(field "$query_line" state)" = 1 ]; }

# The digest a build allows, from the header it generated.
allowed_digest_in() { sed -n 's/.*AllowedDigest = "\([0-9a-f]\{64\}\)".*/\1/p' "$1" 2>/dev/null || true; }

# Debian's interpreter when there is one: a version manager's shim would add a third of a second to every poll.
python=python3
if [ -x /usr/bin/python3 ]; then python=/usr/bin/python3; fi
# A command, not a function: a function run in the background is a subshell, and ending it would leave the
# program running.
wine_clients=("$python" "$root/tests/windows/wine_clients.py")

# The verdict of a check that wine_clients.py made, from the JSON line it wrote to FILE: client_passed is true or
# false (empty when the client gave none: it broke, what it wrote to FILE.err says why), client_detail the rest.
client_passed=""
client_detail=""
read_client_verdict() {
  local file=$1 line
  client_passed=""
  client_detail=""
  line=$(jq -r 'select(has("passed")) | "\(.passed)\t\(.detail | gsub("[\t\n]"; " "))"' "$file" 2>/dev/null | tail -n 1 || true)
  if [ -n "$line" ]; then
    IFS=$'\t' read -r client_passed client_detail <<<"$line"
  else
    client_detail="the client gave no verdict: $(head -c 500 "$file.err" 2>/dev/null)"
  fi
}
# Runs wine_clients.py SUBCOMMAND ARGS... with its output in FILE, and reads its verdict.
#   run_client FILE SUBCOMMAND ARGS...
run_client() {
  local file=$1; shift
  run_waited "${wine_clients[@]}" "$@" >"$file" 2>"$file.err" || true
  read_client_verdict "$file"
}
# Counts the verdict read last: PASS with its detail, or FAIL.
count_client_verdict() {
  if [ "$client_passed" = true ]; then pass "$1 ($client_detail)"; else fail "$1" "$client_detail"; fi
}
# A check that wine_clients.py makes whole.
#   client_check NAME FILE SUBCOMMAND ARGS...
client_check() {
  local name=$1; shift
  run_client "$@"
  count_client_verdict "$name"
}

# accepts: something accepts connections on 127.0.0.1:47890 (from 127.0.0.2: harness/ports.py says why).
# bindable: a Linux listener can take the port, so nothing holds it.
port_accepts() { "${wine_clients[@]}" port accepts "$port" 2>/dev/null; }
port_bindable() { "${wine_clients[@]}" port bindable "$port" 2>/dev/null; }
port_free() { ! port_accepts && port_bindable; }

# Whether a process carries the marker (a start's argument) on its command line; the pattern does not match this
# grep's own command line. A marker has a '-' in it.
marker_pattern() { echo "${1%-*}[-]${1##*-}"; }
marker_runs() { grep -qa -- "$(marker_pattern "$1")" /proc/[0-9]*/cmdline 2>/dev/null; }

hex_of() { printf '%s' "$1" | od -An -v -tx1 | tr -d ' \n'; }

# A desktop client's round trip on WinHTTP (quorvan-winhttp-client.exe): ping, a start of PROGRAM with ARGUMENT, the
# exact LINE in GET /logs, stop. Writes the client's output to OUT and prints one line per wrong answer, nothing
# when all were right.
#   winhttp_round_trip CLIENT PROGRAM ARGUMENT LINE DIGEST OUT
winhttp_round_trip() {
  local client=$1 program=$2 argument=$3 line=$4 digest=$5 out=$6 answers
  wine_run 60 "$client" "$program" "$(hex_of "$argument")" "$(hex_of "$line")" >"$out" || true
  answers=$(tr -d '\r' <"$out")
  local call expected got
  for call in ping start logs stop; do
    case "$call" in
      ping) expected="ping status=200 body=$digest" ;;
      logs) expected="logs status=200 found=1 line_hex=$(hex_of "$line")" ;;
      *) expected="$call status=200 body_hex=" ;;
    esac
    got=$(grep -m 1 "^$call " <<<"$answers" || true)
    if [ "$got" != "$expected" ]; then echo "$call: '$got'"; fi
  done
}
