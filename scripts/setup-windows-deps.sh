#!/usr/bin/env bash
# Prepares what the Windows (mingw-w64) build links against, under build/deps/:
#   nghttp2-mingw/          nghttp2 built from Debian's source package as a
#                           static mingw library (include/, lib/libnghttp2.a)
#   mingw-boost-include/    an include folder holding only a link to the
#                           host's Boost headers (Asio and Beast are header-only)
# Called by `scripts/setup.sh windows`, after the mingw-w64 compilers,
# cmake and dpkg-dev are installed. Safe to run again: finished steps are skipped.
set -euo pipefail

repo_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd -P)
deps_dir="$repo_root/build/deps"
src_dir="$deps_dir/src"
prefix="$deps_dir/nghttp2-mingw"
toolchain="$repo_root/cmake/mingw-w64-x86_64.cmake"
deb_src_file=/etc/apt/sources.list.d/quorvan-deb-src.sources

log() { echo "setup-windows-deps: $*"; }
die() { echo "setup-windows-deps: error: $*" >&2; exit 1; }
as_root() { if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi; }

# ---------------------------------------------------------------------------
# deb-src entries for the Debian archives apt already uses (tools/deb_src_sources.py):
# a deb-src stanza for every enabled `deb` entry that points at a Debian
# archive, as deb822; nothing when a deb-src entry is already enabled.
generate_deb_src() {
  python3 "$repo_root/tools/deb_src_sources.py" "$deb_src_file"
}

enable_deb_src() {
  local wanted
  wanted=$(generate_deb_src)
  local changed=no
  if [ -z "$wanted" ]; then
    log "deb-src already enabled"
  elif ! grep -q '^Types: deb-src' <<<"$wanted"; then
    die "found no Debian archive in apt's sources to take source packages from"
  elif [ -f "$deb_src_file" ] && [ "$(cat "$deb_src_file")" = "$wanted" ]; then
    : # already written
  else
    log "writing $deb_src_file"
    printf '%s\n' "$wanted" | as_root tee "$deb_src_file.tmp" >/dev/null
    as_root mv -f "$deb_src_file.tmp" "$deb_src_file"
    changed=yes
  fi
  # Also fetch when the source indexes are missing (e.g. an earlier update failed).
  if [ "$changed" = yes ] || [ -z "$(apt-cache showsrc nghttp2 2>/dev/null)" ]; then
    log "apt-get update"
    as_root apt-get update -qq
  fi
}

# ---------------------------------------------------------------------------
# nghttp2: the source version matching the installed libnghttp2 when there is one.
nghttp2_source_spec() {
  local spec
  spec=$(dpkg-query -W -f='${db:Status-Abbrev} ${source:Package}=${source:Version}\n' 'libnghttp2-[0-9]*' 2>/dev/null \
         | awk '$1 == "ii" && $2 ~ /^nghttp2=/ { print $2; exit }') || true
  echo "${spec:-nghttp2}"
}

# Sets nghttp2_src to the unpacked source tree of $1 (source=version).
fetch_nghttp2_source() {
  local spec=$1 upstream=$2
  nghttp2_src="$src_dir/nghttp2-$upstream"
  if [ -f "$nghttp2_src/CMakeLists.txt" ] && [ -f "$nghttp2_src/.quorvan-source" ] \
     && [ "$(cat "$nghttp2_src/.quorvan-source")" = "$spec" ]; then
    log "source $spec already unpacked in $nghttp2_src"
    return
  fi
  command -v dpkg-source >/dev/null || die "dpkg-source missing: install dpkg-dev (scripts/setup.sh windows)"
  enable_deb_src
  rm -rf "$nghttp2_src"
  mkdir -p "$src_dir"
  log "apt-get source $spec"
  # dpkg-source -x unpacks the upstream tarball and applies Debian's patches
  # (security fixes included).
  (cd "$src_dir" && apt-get source -qq "$spec")
  [ -f "$nghttp2_src/CMakeLists.txt" ] || die "apt-get source did not produce $nghttp2_src"
  echo "$spec" >"$nghttp2_src/.quorvan-source"
}

# A program that uses the library must link: a static archive happily keeps
# references nothing defines, which would only show up in our own build.
check_nghttp2_links() {
  local build=$1 dir="$1/link-check"
  mkdir -p "$dir"
  cat >"$dir/check.c" <<'C'
#define NGHTTP2_STATICLIB
#include <nghttp2/nghttp2.h>
#include <stdio.h>
int main(void) {
  nghttp2_session_callbacks *callbacks;
  nghttp2_session *session;
  if (nghttp2_session_callbacks_new(&callbacks) != 0) return 1;
  if (nghttp2_session_server_new(&session, callbacks, NULL) != 0) return 1;
  printf("%s\n", nghttp2_version(0)->version_str);
  nghttp2_session_del(session);
  nghttp2_session_callbacks_del(callbacks);
  return 0;
}
C
  x86_64-w64-mingw32-gcc-posix -static -o "$dir/check.exe" "$dir/check.c" \
    -I"$nghttp2_src/lib/includes" -I"$build/lib/includes" "$build/lib/libnghttp2.a" \
    || die "a program linked with the mingw libnghttp2.a does not link"
}

# Raised whenever the way the library is built changes, so that a build kept from an older way is made again.
#   2: source and build folders named relatively (its assertions' file names end up in quorvan-helper.exe)
nghttp2_recipe=2

build_nghttp2() {
  local spec version upstream
  spec=$(nghttp2_source_spec)
  # The build is kept only while it is of the source version wanted now (a Debian security update of libnghttp2
  # rebuilds the Windows library too) and was made the way this script makes it.
  if [ -f "$prefix/lib/libnghttp2.a" ] && [ "$(cat "$prefix/.quorvan-recipe" 2>/dev/null)" = "$nghttp2_recipe" ] &&
     { [[ $spec != *=* ]] || [ "$(cat "$prefix/.quorvan-source" 2>/dev/null)" = "$spec" ]; }; then
    log "nghttp2 for mingw already built: $prefix/lib/libnghttp2.a ($(cat "$prefix/.quorvan-source" 2>/dev/null))"
    return
  fi
  command -v x86_64-w64-mingw32-gcc-posix >/dev/null \
    || die "mingw-w64 compiler missing: run scripts/setup.sh windows"
  command -v cmake >/dev/null || die "cmake missing: run scripts/setup.sh"

  if [[ $spec == *=* ]]; then
    version=${spec#*=}
  else
    enable_deb_src
    version=$(apt-cache showsrc nghttp2 | awk '/^Version:/ { print $2; exit }')
    [ -n "$version" ] || die "apt knows no source package nghttp2"
    spec="nghttp2=$version"
  fi
  upstream=${version#*:}
  upstream=${upstream%-*}
  log "nghttp2 source version $version"
  fetch_nghttp2_source "$spec" "$upstream"

  local build="$deps_dir/build/nghttp2-mingw"
  local stage="$deps_dir/build/nghttp2-mingw-stage"
  local generator=()
  command -v ninja >/dev/null && generator=(-G Ninja)
  rm -rf "$build" "$stage"
  log "building nghttp2 $upstream for x86_64-w64-mingw32"
  local started=$SECONDS
  # HAVE_CLOCK_GETTIME=OFF: winpthreads has clock_gettime and Windows has
  # GetTickCount64; with both, nghttp2 1.52's lib/nghttp2_time.c calls a
  # time_now_sec() it did not define and the archive cannot be linked.
  # Without clock_gettime it uses GetTickCount64 (monotonic), as later
  # nghttp2 releases do on Windows.
  # The prefix maps: its assertions name their source files, and those names
  # are linked into quorvan-helper.exe; by absolute path they would make the
  # service's bytes depend on the folder set-up ran in.
  cmake -S "$nghttp2_src" -B "$build" "${generator[@]}" \
    -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DCMAKE_C_FLAGS="-ffile-prefix-map=$nghttp2_src=nghttp2-$upstream -ffile-prefix-map=$build=nghttp2-build" \
    -DQUORVAN_DEPS_DIR="$deps_dir" \
    -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$prefix" \
    -DCMAKE_INSTALL_LIBDIR=lib \
    -DENABLE_LIB_ONLY=ON \
    -DENABLE_STATIC_LIB=ON \
    -DENABLE_SHARED_LIB=OFF \
    -DENABLE_APP=OFF -DENABLE_HPACK_TOOLS=OFF -DENABLE_EXAMPLES=OFF \
    -DENABLE_FAILMALLOC=OFF -DENABLE_DOC=OFF -DENABLE_HTTP3=OFF \
    -DWITH_LIBXML2=OFF -DWITH_JEMALLOC=OFF -DWITH_MRUBY=OFF \
    -DWITH_NEVERBLEED=OFF -DWITH_LIBBPF=OFF \
    -DCMAKE_DISABLE_FIND_PACKAGE_CUnit=ON \
    -DCMAKE_DISABLE_FIND_PACKAGE_Python3=ON \
    -DHAVE_CLOCK_GETTIME=OFF \
    >"$deps_dir/build/nghttp2-mingw-configure.log" 2>&1 \
    || { cat "$deps_dir/build/nghttp2-mingw-configure.log" >&2; die "configuring nghttp2 failed"; }
  cmake --build "$build" --parallel "$(nproc)"
  check_nghttp2_links "$build"
  # Install into a staging folder, then move it in place: the library file is
  # what marks the prefix as complete.
  DESTDIR="$stage" cmake --install "$build" >/dev/null
  [ -f "$stage$prefix/lib/libnghttp2.a" ] || die "nghttp2 install did not produce lib/libnghttp2.a"
  echo "$spec" >"$stage$prefix/.quorvan-source"
  echo "$nghttp2_recipe" >"$stage$prefix/.quorvan-recipe"
  rm -rf "$prefix"
  mv "$stage$prefix" "$prefix"
  rm -rf "$stage"
  log "nghttp2 built and installed in $prefix in $((SECONDS - started)) s"
}

# ---------------------------------------------------------------------------
# Boost: an include folder with nothing but Boost in it, so the cross compiler
# never sees the rest of the host's /usr/include.
link_boost() {
  [ -f /usr/include/boost/version.hpp ] || die "Boost headers missing: install libboost1.81-dev (scripts/setup.sh)"
  local dir="$deps_dir/mingw-boost-include"
  mkdir -p "$dir"
  if [ "$(readlink "$dir/boost" 2>/dev/null)" != /usr/include/boost ]; then
    rm -rf "$dir/boost"
    ln -s /usr/include/boost "$dir/boost"
    log "linked $dir/boost -> /usr/include/boost"
  fi
}

mkdir -p "$deps_dir/build"
build_nghttp2
link_boost
log "done"
