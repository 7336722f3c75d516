#!/usr/bin/env bash
# Two builds of one commit must give the same bytes: the companion (whose digest the service allows, and a vendor
# pins), the Linux service and the .deb; and, where the mingw-w64 tools are installed, the Windows executables, their
# debug files and the signed MSI.
#   reproducible_build_test.sh SOURCE_DIR
# Builds the commit SOURCE_DIR is at (HEAD: what is committed, not the changes in the work tree) in two clones under
# /tmp, of different path lengths, one under umask 022 and time zone UTC, the other under umask 077 and another
# zone, with SOURCE_DATE_EPOCH unset (the packages take the commit's time). Both Windows builds sign with one key
# made here: signatures by two keys cannot be alike (docs/development.md, Reproducible builds).
# Exits 77 (skipped) where SOURCE_DIR is not a git checkout. The Windows part is skipped, and said so, without the
# mingw-w64 tools or build/deps (scripts/setup.sh windows); QUORVAN_REQUIRE_ALL=1 makes either a failure.
set -euo pipefail
source_dir=$(cd "$1" && pwd)
jobs=$(nproc)
started=$SECONDS

failed=0
fail() { echo "FAIL $*"; failed=1; }
pass() { echo "PASS $*"; }
skip() {
  if [ -n "${QUORVAN_REQUIRE_ALL:-}" ]; then fail "$* (QUORVAN_REQUIRE_ALL is set)"; else echo "SKIP $*"; fi
}

if ! commit=$(git -C "$source_dir" rev-parse --verify -q HEAD); then
  skip "$source_dir is not a git checkout: there is no commit to build twice"
  [ "$failed" = 0 ] && exit 77 || exit 1
fi

work=$(mktemp -d /tmp/quorvan-reproducible-XXXXXX)
trap 'rm -rf "$work"' EXIT
trees=("$work/a" "$work/the-second-build-of-the-same-commit/in-a-longer-folder")
umasks=(022 077)
zones=(UTC Pacific/Chatham)
for tree in "${trees[@]}"; do
  git clone -q --shared --no-checkout "$source_dir" "$tree"
  git -C "$tree" checkout -q --detach "$commit"
done
echo "INFO commit $commit, built in ${trees[0]} and ${trees[1]}"

# Runs "$@" in tree $1 (its index), under that tree's umask and time zone, its output in $work/<index>-<step>.log.
in_tree() {
  local index=$1 step=$2
  shift 2
  (cd "${trees[$index]}" && umask "${umasks[$index]}" && env -u SOURCE_DATE_EPOCH TZ="${zones[$index]}" "$@") \
    >"$work/$index-$step.log" 2>&1
}
# Runs one step in one tree, then in the other: at once, a file that took the time of its build would come out the
# same from both within the same second. A failure shows that tree's log.
both() {
  local step=$1 index
  shift
  for index in 0 1; do
    if ! in_tree "$index" "$step" "$@"; then
      fail "$step in ${trees[$index]}:"
      tail -n 40 "$work/$index-$step.log"
      return 1
    fi
  done
}

# Compares each file (relative to the build folder) of the two builds; names the folder a file holds, if it does.
compare() {
  local build=$1
  shift
  local file first second
  for file in "$@"; do
    first="${trees[0]}/$build/$file" second="${trees[1]}/$build/$file"
    if [ ! -f "$first" ] || [ ! -f "$second" ]; then
      fail "$build/$file was not built"
    elif cmp -s "$first" "$second"; then
      pass "$build/$file is the same in both builds (SHA-256 $(sha256sum "$first" | cut -c1-64))"
    else
      fail "$build/$file differs: $(cmp "$first" "$second" 2>&1 | sed 's/^cmp: //; s/.* differ: //'), $(
        cmp -l "$first" "$second" 2>/dev/null | wc -l) bytes differ ($(stat -c %s "$first") and $(
        stat -c %s "$second") bytes long)"
    fi
    for tree in "${trees[@]}"; do
      if [ -f "$tree/$build/$file" ] && grep -q -a -F "$tree" "$tree/$build/$file"; then
        fail "$build/$file names the folder it was built in ($tree)"
      fi
    done
  done
}

# --- Linux: the targets the package installs (cmake/linux-package.cmake), then the package from them as the package
# target makes it (which would build every test first).
if both configure-linux cmake --preset linux &&
   both build-linux cmake --build build/linux -j "$jobs" --target quorvan-companion quorvan-helper \
     quorvan-package-documents &&
   both package-linux bash -c 'cd build/linux && exec cpack --config ./CPackConfig.cmake'; then
  compare build/linux quorvan-companion quorvan-helper quorvan-helper_1.0.0_amd64.deb
  allowed=$(sed -n 's/.*"\([0-9a-f]\{64\}\)".*/\1/p' "${trees[0]}/build/linux/generated/product/allowed_digest.hpp")
  [ "$allowed" = "$(sha256sum "${trees[0]}/build/linux/quorvan-companion" | cut -c1-64)" ] &&
    pass "the service allows the companion's digest $allowed" ||
    fail "the service allows '$allowed', not the companion's digest"
fi

# --- Windows: the released executables (stripped and signed), their debug files and the MSI.
windows_missing=""
for tool in x86_64-w64-mingw32-g++-posix wixl osslsigncode openssl; do
  command -v "$tool" >/dev/null || windows_missing+=" $tool"
done
[ -f "$source_dir/build/deps/nghttp2-mingw/lib/libnghttp2.a" ] || windows_missing+=" build/deps"
if [ -n "$windows_missing" ]; then
  skip "the Windows builds: missing$windows_missing (scripts/setup.sh windows)"
else
  # The dependencies as set-up left them, at the same place in each tree as in the source.
  for tree in "${trees[@]}"; do ln -s "$source_dir/build/deps" "$tree/build/deps"; done
  openssl req -x509 -newkey rsa:3072 -nodes -sha256 -days 30 -subj "/O=Quorvan/CN=reproducible build test" \
    -addext "basicConstraints=critical,CA:FALSE" -addext "keyUsage=critical,digitalSignature" \
    -addext "extendedKeyUsage=codeSigning" -keyout "$work/key.pem" -out "$work/cert.pem" >/dev/null 2>&1
  if both configure-windows cmake --preset windows -DQUORVAN_SIGNING_CERT="$work/cert.pem" \
       -DQUORVAN_SIGNING_KEY="$work/key.pem" &&
     both build-windows cmake --build build/windows -j "$jobs" --target quorvan-companion quorvan-helper msi; then
    compare build/windows quorvan-companion.exe quorvan-helper.exe quorvan-companion.exe.debug \
      quorvan-helper.exe.debug quorvan-helper-1.0.0.msi
  fi
fi

echo "INFO both builds took $((SECONDS - started)) s"
exit "$failed"
