#!/usr/bin/env bash
# HTTP benchmark: the service (quorvan-helper) against nginx, h2o and an epoll floor on loopback.
#
#   bench/http.sh [--rounds N] [--duration S] [--latency-duration S] [--warmup S] [--summary FILE]
#
# Builds the service and the floor server (cmake preset "linux"), starts the service on 127.0.0.1:47890 under
# tools/service-manager.py, starts nginx, h2o and the floor (quorvan-bench-floor, HTTP/1.1 only) on neighbouring
# loopback ports with configurations generated into a temporary directory, measures each of them with wrk
# (HTTP/1.1 keep-alive) and h2load (h2c, prior knowledge) over several interleaved rounds and prints one table of
# medians. The service is measured on both of its I/O models, which take turns on 127.0.0.1:47890: "quorvan" on
# io_uring (QUORVAN_IO_MODEL=io_uring, what it chooses where the kernel allows it) and "quorvan-epoll"
# (QUORVAN_IO_MODEL=epoll, its fallback). When the build has QUORVAN_ASIO_IO_URING=ON it also measures
# quorvan-helper-uring, the service on Asio's own io_uring backend, as "quorvan-asio-uring". See bench/README.md.
#
# Environment:
#   QUORVAN_BENCH_SERVER=<path>          run this executable instead of building the service (and the floor)
#   QUORVAN_BENCH_FLOOR=<path>           the floor server (default build/linux/quorvan-bench-floor)
#   QUORVAN_BENCH_FLOOR_THREADS=<n>      the floor's worker threads (default: as many as the service's)
#   QUORVAN_BENCH_URING_SERVER=<path>    the service on Asio's io_uring backend (default build/linux/quorvan-helper-uring
#                                        when the build has QUORVAN_ASIO_IO_URING=ON, else none)
#   QUORVAN_BENCH_SUMMARY=<file>         also write the per-round figures there, tab-separated:
#                                        protocol, server, round, req/s, p99 ms, CPU us per request
#   QUORVAN_BENCH_SERVER_CPUS=<list>     the processors the servers are pinned to (taskset -c; default 0,1 with 4
#                                        or more processors, else no pinning)
#   QUORVAN_BENCH_LOAD_CPUS=<list>       the processors wrk and h2load are pinned to (default: all the others)
#   QUORVAN_BENCH_ROUNDS=<n>             rounds (default 5)
#   QUORVAN_BENCH_DURATION=<s>           seconds per throughput run (default 4)
#   QUORVAN_BENCH_LATENCY_DURATION=<s>   seconds per h2c latency run (default 2)
#   QUORVAN_BENCH_WARMUP=<s>             seconds of warm-up per server and protocol (default 2)
#   QUORVAN_BENCH_KEEP=1                 keep the work directory (configs, raw tool output)
set -euo pipefail

script_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo_root=$(cd "$script_dir/.." && pwd)

rounds=${QUORVAN_BENCH_ROUNDS:-5}
duration=${QUORVAN_BENCH_DURATION:-4}
latency_duration=${QUORVAN_BENCH_LATENCY_DURATION:-2}
warmup=${QUORVAN_BENCH_WARMUP:-2}
server_override=${QUORVAN_BENCH_SERVER:-}
keep_workdir=${QUORVAN_BENCH_KEEP:-0}
summary_file=${QUORVAN_BENCH_SUMMARY:-}

usage() { sed -n '2,28p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//'; }

while [ $# -gt 0 ]; do
  case "$1" in
    --rounds) rounds=${2:?--rounds needs a value}; shift 2 ;;
    --duration) duration=${2:?--duration needs a value}; shift 2 ;;
    --latency-duration) latency_duration=${2:?--latency-duration needs a value}; shift 2 ;;
    --warmup) warmup=${2:?--warmup needs a value}; shift 2 ;;
    --summary) summary_file=${2:?--summary needs a file}; shift 2 ;;
    -h|--help) usage; exit 0 ;;
    *) echo "http.sh: unknown argument '$1' (try --help)" >&2; exit 2 ;;
  esac
done

die() { echo "http.sh: FAILED: $*" >&2; exit 1; }

for pair in "rounds:$rounds:1:50" "duration:$duration:1:600" "latency-duration:$latency_duration:1:600" "warmup:$warmup:0:600"; do
  IFS=: read -r name value low high <<<"$pair"
  [[ "$value" =~ ^[0-9]+$ ]] && [ "$value" -ge "$low" ] && [ "$value" -le "$high" ] \
    || die "--$name must be a whole number from $low to $high (got '$value')"
done

# Connection shape, the same for every server.
threads=2
connections=64
streams=10  # concurrent h2 streams per connection

port_ours=47890
port_nginx=47891
port_h2o=47892
port_nginx_h2c=47893
port_floor=47894

body_size=64

# The system interpreter when there is one: it starts far quicker than a version-manager shim.
if [ -x /usr/bin/python3 ]; then python=/usr/bin/python3; else python=python3; fi

needed=(wrk h2load nginx h2o curl "$python")
[ -n "$server_override" ] || needed+=(cmake)
for tool in "${needed[@]}"; do
  command -v "$tool" >/dev/null 2>&1 || die "'$tool' not found; run scripts/setup.sh bench"
done

# The servers and the load generator on processors of their own, so that a server's cost per request is its own
# and the load generator never takes a server's processor.
processors=$(nproc)
server_cpus=${QUORVAN_BENCH_SERVER_CPUS:-}
load_cpus=${QUORVAN_BENCH_LOAD_CPUS:-}
if [ -z "$server_cpus" ] && [ "$processors" -ge 4 ]; then server_cpus=0,1; fi
if [ -n "$server_cpus" ] && [ -z "$load_cpus" ]; then
  load_cpus=$("$python" -c 'import sys
taken = set()
for part in sys.argv[1].split(","):
    low, _, high = part.partition("-")
    taken.update(range(int(low), int(high or low) + 1))
print(",".join(str(c) for c in range(int(sys.argv[2])) if c not in taken))' "$server_cpus" "$processors")
fi
server_pin=()
load_pin=()
[ -n "$server_cpus" ] && server_pin=(taskset -c "$server_cpus")
[ -n "$load_cpus" ] && load_pin=(taskset -c "$load_cpus")
[ -z "$server_cpus" ] || [ -n "$load_cpus" ] || die "no processors left for the load generator besides $server_cpus"

# --- process bookkeeping ---------------------------------------------------

work=$(mktemp -d "${TMPDIR:-/tmp}/quorvan-bench.XXXXXX")
server_pids=()   # long-running servers, stopped at exit
load_pid=""      # the load generator currently running, if any

end_pid() {  # end_pid PID TENTHS: TERM, wait up to TENTHS tenths of a second, then KILL
  local pid=$1 tenths=$2 i
  kill -0 "$pid" 2>/dev/null || return 0
  kill -TERM "$pid" 2>/dev/null || true
  for ((i = 0; i < tenths; i++)); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -0 "$pid" 2>/dev/null && kill -KILL "$pid" 2>/dev/null || true
}

stop_pid() {  # stop_pid PID: TERM, wait up to 5 s, then KILL; its direct children too, 2 s each
  local pid=$1 children child
  kill -0 "$pid" 2>/dev/null || return 0
  children=$(ps -o pid= --ppid "$pid" 2>/dev/null || true)
  end_pid "$pid" 50
  wait "$pid" 2>/dev/null || true
  for child in $children; do end_pid "$child" 20; done
}

cleanup() {
  local status=$?
  trap - EXIT INT TERM
  [ -n "$load_pid" ] && stop_pid "$load_pid"
  local i
  for ((i = ${#server_pids[@]} - 1; i >= 0; i--)); do
    stop_pid "${server_pids[$i]}"
  done
  rm -f "$work"/h2load-*.log  # per-request logs, tens of MB each
  if [ "$keep_workdir" = 1 ] || [ "$status" -ne 0 ]; then
    echo "http.sh: work directory kept: $work" >&2
  else
    rm -rf "$work"
  fi
  exit "$status"
}
trap cleanup EXIT
trap 'echo "http.sh: interrupted" >&2; exit 130' INT
trap 'echo "http.sh: terminated" >&2; exit 143' TERM

# --- the executables under test --------------------------------------------

build_dir=$repo_root/build/linux
uring_configured() { grep -qx 'QUORVAN_ASIO_IO_URING:BOOL=ON' "$build_dir/CMakeCache.txt" 2>/dev/null; }

if [ -n "$server_override" ]; then
  server_bin=$server_override
  echo "== using QUORVAN_BENCH_SERVER=$server_bin (no build)"
else
  (cd "$repo_root" && cmake --preset linux >/dev/null) || die "cmake configure failed"
  targets=(quorvan-helper quorvan-bench-floor)
  uring_configured && targets+=(quorvan-helper-uring)
  echo "== building ${targets[*]}"
  (cd "$repo_root" && cmake --build --preset linux --target "${targets[@]}") || die "build failed"
  server_bin=$build_dir/quorvan-helper
fi
floor_bin=${QUORVAN_BENCH_FLOOR:-$build_dir/quorvan-bench-floor}
floor_threads=${QUORVAN_BENCH_FLOOR_THREADS:-}
uring_bin=${QUORVAN_BENCH_URING_SERVER:-}
if [ -z "$uring_bin" ] && uring_configured; then uring_bin=$build_dir/quorvan-helper-uring; fi
for program in "$server_bin" "$floor_bin" $uring_bin; do
  [ -x "$program" ] || die "not an executable: $program"
done

# --- peer configurations ---------------------------------------------------

# 64-byte body shared by the peers: "pong", 59 dots, newline.
body=$(printf 'pong%059d' 0 | tr 0 .)
printf '%s\n' "$body" >"$work/ping.txt"
[ "$(wc -c <"$work/ping.txt")" -eq "$body_size" ] || die "internal: peer body is not $body_size bytes"

mkdir -p "$work/nginx"
cat >"$work/nginx/nginx.conf" <<EOF
worker_processes 2;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log warn;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  keepalive_requests 100000000;
  keepalive_timeout 120s;
  server {
    listen 127.0.0.1:$port_nginx;
    # nginx 1.22 speaks h2c with prior knowledge only on a listener of its own.
    listen 127.0.0.1:$port_nginx_h2c http2;
    location = /ping {
      default_type "text/plain; charset=utf-8";
      return 200 "$body\n";
    }
  }
}
EOF

mkdir -p "$work/h2o"
{
  # As root h2o would switch to "nobody", which cannot write into the work directory.
  [ "$(id -u)" -eq 0 ] && echo "user: root"
  cat <<EOF
listen:
  host: 127.0.0.1
  port: $port_h2o
num-threads: 2
pid-file: $work/h2o/h2o.pid
error-log: $work/h2o/error.log
http2-idle-timeout: 120
file.mime.addtypes:
  "text/plain; charset=utf-8": .txt
hosts:
  default:
    paths:
      /ping:
        file.file: $work/ping.txt
EOF
} >"$work/h2o/h2o.conf"

# --- starting and checking servers -----------------------------------------

port_in_use() { timeout 2 bash -c "exec 3<>/dev/tcp/127.0.0.1/$1" 2>/dev/null; }

# check_ping NAME PORT h1|h2c: one request with curl; exactly 200, text/plain; charset=utf-8, 64 bytes.
check_ping() {
  local name=$1 port=$2 proto=$3 out headers flag=--http1.1 want_version=1.1
  if [ "$proto" = h2c ]; then flag=--http2-prior-knowledge; want_version=2; fi
  headers="$work/check-$name-$proto.headers"
  out=$(curl -sS --max-time 5 "$flag" -D "$headers" -o "$work/check-$name-$proto.body" \
          -w '%{http_code} %{http_version} %{size_download}' "http://127.0.0.1:$port/ping" 2>&1) || {
    echo "http.sh: $name ($proto): request to /ping failed: $out" >&2; return 1; }
  read -r code version size <<<"$out"
  if [ "$code" != 200 ] || [ "$version" != "$want_version" ] || [ "$size" != "$body_size" ]; then
    echo "http.sh: $name ($proto): /ping gave status $code, HTTP/$version, $size bytes (want 200, HTTP/$want_version, $body_size bytes)" >&2
    return 1
  fi
  if ! tr -d '\r' <"$headers" | grep -qi '^content-type: *text/plain; *charset=utf-8 *$'; then
    echo "http.sh: $name ($proto): /ping content-type is not text/plain; charset=utf-8:" >&2
    grep -i '^content-type' "$headers" >&2 || echo "  (none)" >&2
    return 1
  fi
}

# start_server NAME PORT LOG DIR COMMAND...: run in the background, wait (bounded) until PORT answers /ping.
start_server() {
  local name=$1 port=$2 log=$3 dir=$4 pid i
  shift 4
  port_in_use "$port" && die "$name: port 127.0.0.1:$port is already in use"
  (cd "$dir" && exec "${server_pin[@]}" "$@") >"$log" 2>&1 </dev/null &
  pid=$!
  server_pids+=("$pid")
  for ((i = 0; i < 200; i++)); do  # up to ~20 s
    if ! kill -0 "$pid" 2>/dev/null; then
      tail -n 20 "$log" >&2 || true
      die "$name exited during start-up (log above: $log)"
    fi
    if curl -s -o /dev/null --max-time 1 "http://127.0.0.1:$port/ping"; then
      echo "   $name: pid $pid, 127.0.0.1:$port"
      return 0
    fi
    sleep 0.1
  done
  tail -n 20 "$log" >&2 || true
  die "$name did not answer on 127.0.0.1:$port within 20 s"
}

# The builds of the service: each takes only 127.0.0.1:47890, so they take turns on it (run_service).
declare -A service_bins=([quorvan]=$server_bin [quorvan-epoll]=$server_bin)
declare -A service_models=([quorvan]=io_uring [quorvan-epoll]=epoll)  # QUORVAN_IO_MODEL
declare -A service_backends=([quorvan]=io_uring [quorvan-epoll]=eventpoll)  # what /proc/PID/fd must show
if [ -n "$uring_bin" ]; then
  # Asio's io_uring backend is the one Asio's workers run on in that build.
  service_bins[quorvan-asio-uring]=$uring_bin
  service_models[quorvan-asio-uring]=epoll
  service_backends[quorvan-asio-uring]=io_uring
fi
service_running=""
service_pid=""
declare -A port_pids=()  # the peers' processes, by name

# run_service NAME: make NAME the service on 127.0.0.1:47890, stopping the other build first. A new one is checked
# over both protocols, and it must wait on the backend it was built for, so a row never measures the wrong build.
run_service() {
  local name=$1 process
  [ "$service_running" = "$name" ] && return 1
  [ -n "$service_pid" ] && stop_pid "$service_pid"
  mkdir -p "$work/$name"
  # The service runs only under a service manager (it needs NOTIFY_SOCKET); the stand-in gives it one.
  start_server "$name" "$port_ours" "$work/$name/output.log" "$work/$name" \
    env QUORVAN_IO_MODEL="${service_models[$name]}" "$python" "$repo_root/tools/service-manager.py" "${service_bins[$name]}"
  service_pid=${server_pids[-1]}
  service_running=$name
  check_ping "$name" "$port_ours" h1 || die "$name does not answer GET /ping as expected over HTTP/1.1"
  check_ping "$name" "$port_ours" h2c || die "$name does not answer GET /ping as expected over h2c"
  process=$(ps -o pid= --ppid "$service_pid" | tr -d ' ')
  ls -l "/proc/$process/fd" 2>/dev/null | grep -q "anon_inode:\[${service_backends[$name]}\]" \
    || die "$name (pid $process) holds no ${service_backends[$name]} descriptor: not the build it should be"
  if [ "${service_backends[$name]}" = eventpoll ] && ls -l "/proc/$process/fd" | grep -q 'anon_inode:\[io_uring\]'; then
    die "$name (pid $process) holds an io_uring descriptor: its workers are not on epoll"
  fi
  return 0
}

echo "== starting servers (work directory $work)"
run_service quorvan || true
start_server nginx "$port_nginx" "$work/nginx/output.log" "$work/nginx" \
  nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" -e "$work/nginx/error.log" -g 'daemon off;'
port_pids[nginx]=${server_pids[-1]}
start_server h2o "$port_h2o" "$work/h2o/output.log" "$work/h2o" h2o -c "$work/h2o/h2o.conf"
port_pids[h2o]=${server_pids[-1]}
mkdir -p "$work/floor"
start_server floor "$port_floor" "$work/floor/output.log" "$work/floor" "$floor_bin" "$port_floor" $floor_threads
port_pids[floor]=${server_pids[-1]}

check_ping floor "$port_floor" h1 || die "floor server check failed"
check_ping nginx "$port_nginx" h1 || die "nginx check failed"
check_ping h2o "$port_h2o" h1 || die "h2o check failed"
check_ping h2o "$port_h2o" h2c || die "h2o h2c check failed"
nginx_h2c=1
check_ping nginx "$port_nginx_h2c" h2c || { echo "   nginx: no h2c, reported as n/a" >&2; nginx_h2c=0; }

# --- measuring ---------------------------------------------------------------

results="$work/results.tsv"  # protocol, server, round, req/s, p99 ms, CPU us per request

# The process whose tree serves NAME's requests: the service's build running now (its service manager), or a peer.
server_pid_of() {
  local name=$1
  if [ -n "${service_bins[$name]:-}" ]; then echo "$service_pid"; else echo "${port_pids[$name]}"; fi
}
cpu_seconds() { "$python" "$script_dir/cpu_time.py" "$1"; }
# cost_us BEFORE AFTER REQUESTS: the server's CPU time per request answered, in microseconds.
cost_us() { "$python" -c 'import sys; print("%.2f" % ((float(sys.argv[2]) - float(sys.argv[1])) * 1e6 / int(sys.argv[3])))' "$@"; }
: >"$results"

# run_load LIMIT_SECONDS OUTPUT COMMAND...: run a load generator in the background (so a
# signal stops it promptly), bounded by timeout.
run_load() {
  local limit=$1 output=$2 status=0
  shift 2
  timeout -k 5 "$limit" "${load_pin[@]}" "$@" >"$output" 2>&1 &
  load_pid=$!
  wait "$load_pid" || status=$?
  load_pid=""
  return "$status"
}

# wrk_run NAME PORT SECONDS ROUND: HTTP/1.1 keep-alive; records req/s, p99 and the server's CPU time per request
# unless ROUND is "warmup".
wrk_run() {
  local name=$1 port=$2 secs=$3 round=$4 out parsed pid before after requests cost
  out="$work/wrk-$name-$round.txt"
  pid=$(server_pid_of "$name")
  before=$(cpu_seconds "$pid")
  run_load $((secs + 30)) "$out" wrk -t"$threads" -c"$connections" -d"${secs}s" --latency \
    "http://127.0.0.1:$port/ping" || { cat "$out" >&2; die "wrk against $name failed"; }
  after=$(cpu_seconds "$pid")
  parsed=$("$python" "$script_dir/wrk_parse.py" "$out")
  if [[ "$parsed" == ERROR* ]]; then
    cat "$out" >&2
    die "wrk against $name (HTTP/1.1): ${parsed#ERROR }"
  fi
  [ "$round" = warmup ] && return 0
  read -r rps p99 requests <<<"$parsed"
  cost=$(cost_us "$before" "$after" "$requests")
  printf 'http/1.1\t%s\t%s\t%s\t%s\t%s\n' "$name" "$round" "$rps" "$p99" "$cost" >>"$results"
  printf '   round %s  http/1.1  %-13s %12.0f req/s  p99 %7.2f ms  %6.2f CPU us/req\n' "$round" "$name" "$rps" "$p99" "$cost"
}

# h2load_check OUTPUT NAME: fail unless every request completed with a 2xx over h2c.
h2load_check() {
  local out=$1 name=$2 verdict
  verdict=$("$python" "$script_dir/h2load_parse.py" "$out")
  if [[ "$verdict" == ERROR* ]]; then
    cat "$out" >&2
    die "h2load against $name (h2c): ${verdict#ERROR }"
  fi
  echo "$verdict"
}

# h2load_run NAME PORT SECONDS ROUND: h2c prior knowledge. One run without a request log gives
# req/s; a second run with --log-file gives p99 (the log costs h2load a lot of CPU, see README).
h2load_run() {
  local name=$1 port=$2 secs=$3 round=$4 out lout log rps p99 pid before after requests cost
  out="$work/h2load-$name-$round.txt"
  pid=$(server_pid_of "$name")
  before=$(cpu_seconds "$pid")
  run_load $((secs + 30)) "$out" h2load -c"$connections" -m"$streams" -t"$threads" -D "$secs" \
    "http://127.0.0.1:$port/ping" || { cat "$out" >&2; die "h2load against $name failed"; }
  after=$(cpu_seconds "$pid")
  read -r rps requests <<<"$(h2load_check "$out" "$name")"
  [ "$round" = warmup ] && return 0
  cost=$(cost_us "$before" "$after" "$requests")

  lout="$work/h2load-$name-$round-latency.txt"
  log="$work/h2load-$name-$round.log"
  rm -f "$log"  # h2load appends
  run_load $((latency_duration + 30)) "$lout" h2load -c"$connections" -m"$streams" -t"$threads" \
    -D "$latency_duration" --log-file="$log" "http://127.0.0.1:$port/ping" \
    || { cat "$lout" >&2; die "h2load (latency run) against $name failed"; }
  h2load_check "$lout" "$name" >/dev/null
  p99=$("$python" "$script_dir/h2load_p99.py" "$log")
  rm -f "$log"
  [[ "$p99" == ERROR* ]] && die "h2load against $name (h2c): ${p99#ERROR }"
  printf 'h2c\t%s\t%s\t%s\t%s\t%s\n' "$name" "$round" "$rps" "$p99" "$cost" >>"$results"
  printf '   round %s  h2c       %-13s %12.0f req/s  p99 %7.2f ms  %6.2f CPU us/req\n' "$round" "$name" "$rps" "$p99" "$cost"
}

# measure wrk_run|h2load_run NAME PORT SECONDS ROUND: a build of the service that is not the one running is started
# first, and warmed up over the same protocol before it is measured.
measure() {
  local run=$1 name=$2 round=$5
  if [ -n "${service_bins[$name]:-}" ] && run_service "$name" && [ "$round" != warmup ] && [ "$warmup" -gt 0 ]; then
    "$run" "$name" "$port_ours" "$warmup" warmup
  fi
  "$run" "${@:2}"
}

h1_names=(quorvan quorvan-epoll)
h1_ports=("$port_ours" "$port_ours")
h2_names=(quorvan quorvan-epoll)
h2_ports=("$port_ours" "$port_ours")
if [ -n "$uring_bin" ]; then
  h1_names+=(quorvan-asio-uring)
  h1_ports+=("$port_ours")
  h2_names+=(quorvan-asio-uring)
  h2_ports+=("$port_ours")
fi
h1_names+=(floor nginx h2o)
h1_ports+=("$port_floor" "$port_nginx" "$port_h2o")
if [ "$nginx_h2c" = 1 ]; then
  h2_names+=(nginx)
  h2_ports+=("$port_nginx_h2c")
fi
h2_names+=(h2o)
h2_ports+=("$port_h2o")

if [ "$warmup" -gt 0 ]; then
  echo "== warm-up (${warmup} s per server and protocol)"
  for i in "${!h1_names[@]}"; do measure wrk_run "${h1_names[$i]}" "${h1_ports[$i]}" "$warmup" warmup; done
  for i in "${!h2_names[@]}"; do measure h2load_run "${h2_names[$i]}" "${h2_ports[$i]}" "$warmup" warmup; done
fi

echo "== $rounds rounds: ${duration} s throughput runs, ${latency_duration} s h2c latency runs"
for ((round = 1; round <= rounds; round++)); do
  # Rotate the starting server each round so slow drift (heat, other load) hits every server alike.
  n=${#h1_names[@]}
  for ((k = 0; k < n; k++)); do
    i=$(((round - 1 + k) % n))
    measure wrk_run "${h1_names[$i]}" "${h1_ports[$i]}" "$duration" "$round"
  done
  n=${#h2_names[@]}
  for ((k = 0; k < n; k++)); do
    i=$(((round - 1 + k) % n))
    measure h2load_run "${h2_names[$i]}" "${h2_ports[$i]}" "$duration" "$round"
  done
done

# --- report ------------------------------------------------------------------

echo
if [ -n "$server_cpus" ]; then
  echo "== results: medians over $rounds rounds; servers on processors $server_cpus, wrk and h2load on $load_cpus"
else
  echo "== results: medians over $rounds rounds; $processors processors shared by load generator and server"
fi
echo "   wrk -t$threads -c$connections -d${duration}s --latency | h2load -c$connections -m$streams -t$threads -D $duration (p99: separate -D $latency_duration run with --log-file)"
echo
"$python" "$script_dir/http_report.py" "$results" "$nginx_h2c"
if [ -n "$summary_file" ]; then
  cp "$results" "$summary_file" || die "cannot write the summary to $summary_file"
fi
