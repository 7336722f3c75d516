#!/usr/bin/env bash
# Installs what the project needs from Debian's packages, only what is missing.
#   scripts/setup.sh            Linux build and tests
#   scripts/setup.sh windows    also the mingw-w64 cross build and Wine; adds
#                               /etc/apt/sources.list.d/quorvan-deb-src.sources (see docs/development.md, Building)
#   scripts/setup.sh bench      also the benchmark peers and load generators
# Several groups may be given at once. Safe to run again.
set -euo pipefail

linux_packages=(
  build-essential cmake ninja-build pkg-config curl python3 iproute2
  libboost1.81-dev libnghttp2-dev libssl-dev
  # The Linux service's connections run on io_uring (linked statically: the package needs no liburing).
  liburing-dev
  libgtest-dev libbenchmark-dev nghttp2-client clang libclang-rt-14-dev
  # The Debian package and its test: dpkg-shlibdeps, lintian, systemd-analyze and systemd-socket-activate (the
  # systemd package; installing it does not make it PID 1, so it is harmless in a container), libseccomp for
  # the sandbox that applies the unit's system call filter, file, mount and man-db for the checks.
  dpkg-dev lintian systemd libseccomp-dev file mount man-db
  # The Unicode character database, from which tools/escaped_code_points.py makes the decoder's table.
  unicode-data
  # What a page of a desktop client built on a browser engine may do, tried with a real browser.
  chromium
  # The API's OpenAPI document is checked against the OpenAPI 3.0 schema and against the running endpoint.
  openapi-specification python3-yaml python3-jsonschema
  # The Python tests (tests/harness, tests/hostile, ...) run under pytest.
  python3-pytest
)
windows_packages=(g++-mingw-w64-x86-64-posix wine wine64 dpkg-dev)
# The release: Authenticode signing (and its test certificate) and the MSI.
windows_packages+=(osslsigncode openssl wixl msitools)
# windmc and windres: the event source's message table.
windows_packages+=(binutils-mingw-w64-x86-64)
bench_packages=(wrk nginx-light h2o)

wanted=("${linux_packages[@]}")
for group in "$@"; do
  case "$group" in
    windows) wanted+=("${windows_packages[@]}") ;;
    bench) wanted+=("${bench_packages[@]}") ;;
    *) echo "setup.sh: unknown group '$group' (known: windows, bench)" >&2; exit 2 ;;
  esac
done

missing=()
for package in "${wanted[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' || missing+=("$package")
done

as_root() { if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi; }

if [ "${#missing[@]}" -gt 0 ]; then
  echo "setup.sh: installing ${missing[*]}"
  as_root apt-get update -qq
  DEBIAN_FRONTEND=noninteractive as_root apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

for group in "$@"; do
  if [ "$group" = windows ]; then "$(dirname "$0")/setup-windows-deps.sh"; fi
done
