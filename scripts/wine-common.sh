# What the Wine runs (wine-e2e.sh, wine-msi.sh) share, sourced by both: the private network namespace, Wine's
# environment, the PASS/FAIL count, bounded Wine calls and polls, the service's state and the port probes. Its
# functions use the service, port, logs and probe_exe that each run sets.

# Port 47890 is fixed, so as root a run moves itself into a private network namespace with only a loopback
# interface: a server another job keeps on the host's 127.0.0.1:47890 can neither disturb the run nor be mistaken
# for the service. QUORVAN_E2E_NETNS=0 keeps the host's network. Call as: enter_private_network "$self" "$@".
enter_private_network() {
  if [ "${QUORVAN_E2E_NETNS:-1}" = 1 ] && [ -z "${QUORVAN_E2E_IN_NETNS:-}" ] && [ "$(id -u)" -eq 0 ] &&
     command -v unshare >/dev/null && command -v ip >/dev/null &&
     unshare --net true 2>/dev/null; then
    export QUORVAN_E2E_IN_NETNS=1
    exec unshare --net -- bash -c 'ip link set lo up && exec bash "$0" "$@"' "$@"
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

# The service's state as the probe reports it (4: running; 1: stopped), from the line it printed last.
query_line=""
query_service() { query_line=$(probe query "$service" || true); }
service_running() { query_service; [ "$(field "$query_line" state)" = 4 ]; }

# The value of key=value in a probe line; empty when absent.
field() { sed -n "s/.*\\b$2=\\([^ ]*\\).*/\\1/p" <<<"$1" | head -n 1; }

# Debian's interpreter when there is one: a version manager's shim would add a third of a second to every poll.
python=python3
if [ -x /usr/bin/python3 ]; then python=/usr/bin/python3; fi

# accepts: something accepts connections on 127.0.0.1:47890. The connection comes from 127.0.0.2: 47890 lies
# in Linux's ephemeral port range, and a connection from 127.0.0.1 that happens to get 47890 as its own port
# meets itself when nothing listens (TCP simultaneous open). That looks like a listener, and the socket left
# behind then blocks the port for a minute.
# bindable: a Linux listener can take the port, so nothing holds it. SO_REUSEADDR as servers set it:
# connections left in TIME_WAIT do not count, a listener or a bound socket does.
port_probe() {
  "$python" - "$1" "$port" <<'PROBE' 2>/dev/null
import socket, sys
what, port = sys.argv[1], int(sys.argv[2])
s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
try:
    if what == "accepts":
        s.settimeout(2)
        s.bind(("127.0.0.2", 0))
        s.connect(("127.0.0.1", port))
    else:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind(("127.0.0.1", port))
        s.listen(1)
except OSError:
    sys.exit(1)
finally:
    s.close()
PROBE
}
port_accepts() { port_probe accepts; }
port_bindable() { port_probe bindable; }
port_free() { ! port_accepts && port_bindable; }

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
