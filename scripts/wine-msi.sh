#!/usr/bin/env bash
# The Windows release under Wine: the signed, stripped executables and the MSI, installed, upgraded and removed.
#
# Expects the windows preset built with its msi and msi-upgrade-test targets (build/windows/quorvan-helper-<v>.msi,
# build/windows/upgrade-test/quorvan-helper-<v+1>.msi) and the test signing certificate the build made. Checks,
# one PASS/FAIL line each:
#   the release files: Authenticode signatures verify (and a changed byte fails), the companion's digest is the one
#   the service allows, debug info sits in X.exe.debug and the exe names it, the version resources;
#   msiexec /i: service running and answering ping with the allowed digest, quoted ImagePath, account, event
#   source, recovery actions, the installed files, a start of the installed companion, launched in place (no private
#   copy of it below C:\ProgramData\Quorvan\Private copies);
#   a native WinHTTP client's round trip with a non-ASCII argument, which the companion logs exactly;
#   the newer MSI (another companion digest) over it while the installed companion runs: exit status 0 (no reboot
#   pending), the old companion ended, one service, one product, one set of files (the newer ones), and a start of
#   the installed companion runs the newer one; the older MSI refused;
#   msiexec /x while the installed companion runs: no companion left, no service, no files, no event source, port
#   free;
#   SERVICEACCOUNT=...: the account reaches the service's configuration.
# Exits 1 if any check failed. A build signed with a real certificate: QUORVAN_SIGNING_CA_FILE names the CA
# certificates to verify against.
#
# A private prefix in build/wine-msi-prefix (made on first use); logs in build/wine-msi/. Everything started is
# ended by process id on exit; every wait is bounded. As root the script runs in a private network namespace
# (port 47890 is fixed and shared with other runs); QUORVAN_E2E_NETNS=0 keeps the host's network.
set -euo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/wine-common.sh"
enter_private_network "$@"

build="$root/build/windows"
prefix="$root/build/wine-msi-prefix"
logs="$root/build/wine-msi"
ready_marker="$prefix/.quorvan-prefix-ready"
helper_exe="$build/quorvan-helper.exe"
companion_exe="$build/quorvan-companion.exe"
# The newer release of the upgrade test: its companion has another digest, which its helper allows.
next_helper_exe="$build/upgrade-test/quorvan-helper.exe"
next_companion_exe="$build/upgrade-test/quorvan-companion.exe"
next_digest_header="$build/generated/product-next/allowed_digest.hpp"
# The certificate the signatures are checked against: the build's test certificate unless told otherwise.
cert="${QUORVAN_SIGNING_CA_FILE:-$build/signing/test-signing-cert.pem}"
digest_header="$build/generated/product/allowed_digest.hpp"
objdump=x86_64-w64-mingw32-objdump
service_key='HKLM\System\CurrentControlSet\Services\QuorvanHelperService'
event_source_key='HKLM\System\CurrentControlSet\Services\EventLog\Application\QuorvanHelperService'
# Where the service records its running child, so that the next version still ends it.
record_key='HKLM\SOFTWARE\Quorvan\QuorvanHelperService'
install_dir="$prefix/drive_c/Program Files/Quorvan"
installed_helper='C:\Program Files\Quorvan\quorvan-helper.exe'
installed_companion='C:\Program Files\Quorvan\quorvan-companion.exe'

use_wine_prefix "$prefix"

# One registry value into reg_data and its type into reg_type; both empty when the key or value is missing.
reg_data=""
reg_type=""
reg_value() {
  local line
  line=$(wine_run 60 reg query "$1" /v "$2" 2>/dev/null | tr -d '\r' | grep -E "^ +$2 +REG_" | head -n 1 || true)
  reg_type=$(sed -nE 's/^ +[^ ]+ +(REG_[A-Z_]+).*/\1/p' <<<"$line")
  reg_data=$(sed -E 's/^ +[^ ]+ +REG_[A-Z_]+ {4}//' <<<"$line")
}
reg_key_exists() { wine_run 60 reg query "$1" >/dev/null 2>&1; }

service_absent() { query_service; [ "$(field "$query_line" error)" = 1060 ]; }
ping_body() { curl -s --max-time 5 "http://127.0.0.1:$port/ping" || true; }
# The digest the installed version allows: the newer one's after the upgrade.
serving_digest=""
answers_digest() { [ "$(ping_body)" = "$serving_digest" ]; }

# msiexec with a verbose log of its own; its exit status.
msiexec_status=0
msiexec() {
  local log=$1; shift
  msiexec_status=0
  wine_run 300 msiexec "$@" /qn /l*v "Z:${log//\//\\}" >/dev/null || msiexec_status=$?
}
# The installed files, one name a line.
installed_files() { if [ -d "$install_dir" ]; then (cd "$install_dir" && find . -mindepth 1 | sort); fi; }
# The versions of the products registered as Quorvan Helper Service, one a line.
product_versions() {
  local key
  while IFS= read -r key; do
    reg_value "$key" DisplayName
    if [ "$reg_data" = "Quorvan Helper Service" ]; then reg_value "$key" DisplayVersion; echo "$reg_data"; fi
  done < <(wine_run 60 reg query 'HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall' 2>/dev/null |
             tr -d '\r' | grep '^HKEY_' || true)
}
services_named_quorvan() {
  wine_run 60 reg query 'HKLM\System\CurrentControlSet\Services' 2>/dev/null | tr -d '\r' | grep -ci 'quorvan' || true
}

# --- Inputs ---

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt" 2>/dev/null || true)
msi="$build/quorvan-helper-$version.msi"
upgrade_msi=$(ls "$build"/upgrade-test/quorvan-helper-*.msi 2>/dev/null | head -n 1 || true)
echo "wine msi: $(wine --version 2>/dev/null || echo 'wine missing'), version $version, prefix $prefix, logs $logs"
if [ -n "${QUORVAN_E2E_IN_NETNS:-}" ]; then note "private network namespace (loopback only)"; fi
missing=0
for file in "$msi" "$upgrade_msi" "$helper_exe" "$helper_exe.debug" "$companion_exe" "$companion_exe.debug" "$probe_exe" \
            "$cert" "$digest_header" "$next_helper_exe" "$next_companion_exe" "$next_digest_header" \
            "$winhttp_client_exe"; do
  if [ -z "$file" ] || [ ! -f "$file" ]; then
    fail "inputs" "${file:-the upgrade-test MSI} is missing (cmake --build --preset windows --target msi msi-upgrade-test)"
    missing=1
  fi
done
for tool in wine wineserver osslsigncode msiinfo "$objdump" curl jq flock; do
  if ! command -v "$tool" >/dev/null; then fail "inputs" "$tool is not installed (scripts/setup.sh windows)"; missing=1; fi
done
expected_digest=$(allowed_digest_in "$digest_header")
if [ -z "$expected_digest" ]; then fail "inputs" "no allowed digest in $digest_header"; missing=1; fi
next_digest=$(allowed_digest_in "$next_digest_header")
if [ -z "$next_digest" ]; then fail "inputs" "no allowed digest in $next_digest_header"; missing=1; fi
if [ "$missing" = 1 ]; then exit 1; fi
serving_digest=$expected_digest
upgrade_version=$(basename "$upgrade_msi" .msi); upgrade_version=${upgrade_version#quorvan-helper-}
mkdir -p "$logs"
: >"$logs/wine.log"

# --- The release files ---

problems=()
for file in "$helper_exe" "$companion_exe" "$msi" "$upgrade_msi" "$next_helper_exe" "$next_companion_exe"; do
  if ! osslsigncode verify -CAfile "$cert" -in "$file" >"$logs/verify-$(basename "$file").out" 2>&1; then
    problems+=("$(basename "$file") does not verify (see $logs/verify-$(basename "$file").out)")
  fi
done
# The check itself must be able to fail: one changed byte in the signed code.
cp "$helper_exe" "$logs/tampered.exe"
printf '\x5a' | dd of="$logs/tampered.exe" bs=1 seek=4096 conv=notrunc status=none
if osslsigncode verify -CAfile "$cert" -in "$logs/tampered.exe" >"$logs/verify-tampered.out" 2>&1; then
  problems+=("a copy of the helper with one byte changed still verifies")
fi
verdict "Authenticode signatures of the helper, the companion and both MSIs (and the newer release's executables) verify against $(basename "$cert"); one changed byte does not" "${problems[@]}"

companion_digest=$(sha256sum "$companion_exe" | cut -c1-64)
next_companion_digest=$(sha256sum "$next_companion_exe" | cut -c1-64)
if [ "$companion_digest" = "$expected_digest" ] && [ "$next_companion_digest" = "$next_digest" ] &&
   [ "$next_digest" != "$expected_digest" ]; then
  pass "the signed companion's SHA-256 is the digest the service allows ($expected_digest); the newer release's companion has another, which its service allows ($next_digest)"
else
  fail "the signed companions' SHA-256 are the digests their services allow, and differ" \
    "companion $companion_digest, allowed $expected_digest; newer companion $next_companion_digest, allowed $next_digest"
fi

problems=()
for exe in "$helper_exe" "$companion_exe"; do
  name=$(basename "$exe")
  sections=$("$objdump" -h "$exe" 2>&1 || true)
  if grep -q ' \.debug_' <<<"$sections"; then problems+=("$name still has debug sections"); fi
  if ! grep -q ' \.gnu_debuglink' <<<"$sections"; then problems+=("$name has no .gnu_debuglink"); fi
  # The link names the file beside it.
  if ! "${objdump%objdump}objcopy" --dump-section ".gnu_debuglink=$logs/debuglink" "$exe" "$logs/debuglink.exe" 2>/dev/null ||
     ! grep -qa "^$name.debug" "$logs/debuglink"; then
    problems+=("$name's debug link does not name $name.debug")
  fi
  if ! grep -q ' \.debug_info' <<<"$("$objdump" -h "$exe.debug" 2>&1)"; then problems+=("$name.debug holds no .debug_info"); fi
done
rm -f "$logs/debuglink" "$logs/debuglink.exe"
verdict "helper and companion are stripped, their debug info in X.exe.debug beside them, named by .gnu_debuglink" "${problems[@]}"

client_check "version resources: company, product, file and product version $version, original file name in both executables" \
  "$logs/version-resources.json" version-resources "$version" "$helper_exe" "$companion_exe"

# --- The prefix ---

exec 9>"$root/build/wine-msi-prefix.lock"
if ! flock -w 600 9; then fail "prefix" "another run holds build/wine-msi-prefix.lock"; exit 1; fi
if ! wait_for 10 port_free; then fail "prefix" "127.0.0.1:$port is already taken"; exit 1; fi
server_used=1
wineserver -k >/dev/null 2>&1 || true
timeout 30 wineserver -w >/dev/null 2>&1 || true
if [ ! -f "$ready_marker" ]; then
  rm -rf "$prefix"
  if ! timeout -k 10 600 wineboot -i </dev/null >>"$logs/wine.log" 2>&1; then
    fail "prefix" "wineboot -i failed (see $logs/wine.log)"; exit 1
  fi
  timeout 120 wineserver -w >/dev/null 2>&1 || true
  touch "$ready_marker"
  note "made a new prefix"
fi
wineserver -p60 </dev/null >>"$logs/wine.log" 2>&1
# Wine ends its services when the last ordinary process exits: this one waits for as long as the run.
wine "$probe_exe" hold 1800000 </dev/null >"$logs/hold.out" 2>>"$logs/wine.log" &
started $!
if ! wait_for 60 grep -q '^holding=1' "$logs/hold.out"; then fail "prefix" "the holding process did not start"; exit 1; fi
# A product left by an interrupted run is removed first.
if reg_key_exists "$service_key"; then
  note "removing an installation left by an earlier run"
  msiexec "$logs/leftover-uninstall.log" /x "Z:${upgrade_msi//\//\\}"
  msiexec "$logs/leftover-uninstall.log" /x "Z:${msi//\//\\}"
fi

# --- Install ---

install_check="msiexec /i quorvan-helper-$version.msi /qn: service RUNNING, ping answers the allowed digest"
msiexec "$logs/install.log" /i "Z:${msi//\//\\}"
installed=0
if [ "$msiexec_status" != 0 ]; then
  fail "$install_check" "msiexec exited with $msiexec_status (see $logs/install.log)"
elif ! wait_for 30 service_running; then
  fail "$install_check" "the service is not running: $query_line"
elif ! wait_for 15 answers_digest; then
  fail "$install_check" "GET /ping answered '$(ping_body)', expected $expected_digest"
else
  installed=1
  pass "$install_check (pid $(field "$query_line" pid))"
fi

# The configuration Windows reads: the path quoted (a blank in "Program Files"), automatic start, own process.
problems=()
reg_value "$service_key" ImagePath
image_path=$reg_data
if [ "$image_path" != "\"$installed_helper\"" ]; then problems+=("ImagePath is '$image_path' ($reg_type)"); fi
for expected in "Start=0x2" "Type=0x10" "ErrorControl=0x1" "ObjectName=LocalSystem" "DisplayName=Quorvan Helper Service"; do
  reg_value "$service_key" "${expected%%=*}"
  if [ "$reg_data" != "${expected#*=}" ]; then problems+=("${expected%%=*} is '$reg_data', expected '${expected#*=}'"); fi
done
verdict "service configuration: ImagePath quoted ($image_path), start auto, own process, error control normal, LocalSystem" "${problems[@]}"

problems=()
reg_value "$event_source_key" EventMessageFile
if [ "$reg_data" != "$installed_helper" ]; then problems+=("EventMessageFile is '$reg_data'"); fi
reg_value "$event_source_key" TypesSupported
if [ "$reg_data" != 0x7 ] || [ "$reg_type" != REG_DWORD ]; then problems+=("TypesSupported is '$reg_data' ($reg_type)"); fi
verdict "event source key: EventMessageFile is the installed helper, TypesSupported 7" "${problems[@]}"

# Recovery actions: Wine's sc failure succeeds but stores nothing (no FailureActions value, no restarts), so where the
# registry lacks the value, the check is that the installer ran the command and it succeeded.
recovery_command='failure QuorvanHelperService reset= 86400 actions= restart/5000/restart/5000//'
reg_value "$service_key" FailureActions
failure_actions=$reg_data
recovery_ended=$(tr -d '\r' <"$logs/install.log" 2>/dev/null | grep -a 'Action ended.*SetServiceRecovery\. Return value' | tail -n 1 || true)
recovery_row=$(msiinfo export "$msi" CustomAction | tr -d '\r' | grep -a '^SetServiceRecovery' || true)
recovery_sequence=$(msiinfo export "$msi" InstallExecuteSequence | tr -d '\r' | grep -a -E '^(InstallServices|SetServiceRecovery)\s' || true)
problems=()
if [[ "$recovery_row" != *"QUORVANSCEXE	$recovery_command"* ]]; then problems+=("CustomAction row: '$recovery_row'"); fi
# 3122: an exe named by a property, deferred, not impersonated, its exit status checked.
if [ "$(cut -f2 <<<"$recovery_row")" != 3122 ]; then problems+=("custom action type '$(cut -f2 <<<"$recovery_row")', expected 3122"); fi
install_services_at=$(awk -F'\t' '$1 == "InstallServices" { print $3 }' <<<"$recovery_sequence")
recovery_at=$(awk -F'\t' '$1 == "SetServiceRecovery" { print $3 }' <<<"$recovery_sequence")
if [ -z "$recovery_at" ] || [ -z "$install_services_at" ] || [ "$recovery_at" -le "$install_services_at" ]; then
  problems+=("not after InstallServices: $(tr '\n\t' '; ' <<<"$recovery_sequence")")
fi
if [ -n "$failure_actions" ]; then
  how="FailureActions in the registry"
elif [[ "$recovery_ended" == *"Return value 1." ]]; then
  how="Wine keeps no FailureActions value; sc.exe $recovery_command ran and succeeded during the install"
else
  problems+=("no FailureActions value and the install log shows: '${recovery_ended:-no run of SetServiceRecovery}'")
fi
verdict "recovery actions (restart, restart, nothing; reset after a day): ${how:-not set}" "${problems[@]}"

problems=()
files=$(installed_files | tr '\n' ' ')
if [ "$files" != "./quorvan-companion.exe ./quorvan-helper.exe " ]; then problems+=("the folder holds: $files"); fi
for exe in quorvan-helper.exe quorvan-companion.exe; do
  if ! cmp -s "$install_dir/$exe" "$build/$exe"; then problems+=("$exe differs from the signed build"); fi
done
verdict "installed in C:\\Program Files\\Quorvan: the signed helper and companion, nothing else" "${problems[@]}"

companion_check="the installed service launches the installed companion"
# C:\Program Files\Quorvan only the system, the administrators and the service's account may change, so the companion
# is launched in place: no private copy is made for it (the service makes those below this folder).
private_copies="$prefix/drive_c/ProgramData/Quorvan/Private copies"
private_copies_listing() { if [ -d "$private_copies" ]; then (cd "$private_copies" && find . -mindepth 1 | sort); fi; }
in_place_check="the installed companion is launched in place: its start adds nothing below C:\ProgramData\Quorvan\Private copies"
if [ "$installed" = 1 ]; then
  copies_before=$(private_copies_listing)
  start_answer=$(curl -s --max-time 10 -w ' %{http_code}' -X POST -H 'Content-Type: application/json' \
    "http://127.0.0.1:$port/start" -d "{\"path\":\"${installed_companion//\\/\\\\}\",\"arg\":\"from-the-msi\"}" || true)
  companion_logged() { curl -s --max-time 5 "http://127.0.0.1:$port/logs" | grep -q 'started with argument: from-the-msi'; }
  if [ "$start_answer" != " 200" ]; then
    fail "$companion_check" "POST /start answered '$start_answer'"
  elif ! wait_for 15 companion_logged; then
    fail "$companion_check" "its greeting is not in GET /logs: $(curl -s --max-time 5 "http://127.0.0.1:$port/logs" | head -c 300)"
  else
    pass "$companion_check (its greeting is in GET /logs)"
  fi
  # Compared while the companion runs: a copy removed when its child ends would be gone afterwards.
  new_copies=$(comm -13 <(echo "$copies_before") <(private_copies_listing) | tr '\n' ' ')
  if [ -n "$new_copies" ]; then
    fail "$in_place_check" "new below it: $new_copies"
  elif [ "$start_answer" != " 200" ]; then
    fail "$in_place_check" "not run: the companion did not start"
  else
    pass "$in_place_check"
  fi
  curl -s -o /dev/null --max-time 10 -X POST "http://127.0.0.1:$port/stop" || true
else
  fail "$companion_check" "not run: the install failed"
  fail "$in_place_check" "not run: the install failed"
fi

# A desktop client's round trip on WinHTTP, with an argument outside ASCII and the code page: the companion reads it
# as UTF-16 and logs it as UTF-8, so the log gives back exactly what the client sent.
winhttp_check="a WinHTTP client: ping, a start of the installed companion with 'café 日本語 😀', the exact line in GET /logs, stop"
if [ "$installed" = 1 ]; then
  winhttp_argument='café 日本語 😀'
  mapfile -t problems < <(winhttp_round_trip "$winhttp_client_exe" "$installed_companion" "$winhttp_argument" \
    "quorvan-companion started with argument: $winhttp_argument" "$expected_digest" "$logs/winhttp-client.out")
  if [ "${#problems[@]}" != 0 ]; then
    problems+=("the log: $(curl -s --max-time 5 "http://127.0.0.1:$port/logs" | head -c 300)")
  fi
  verdict "$winhttp_check" "${problems[@]}"
else
  fail "$winhttp_check" "not run: the install failed"
fi

# --- Upgrade ---

# The installed companion runs when the newer version is installed, and when the product is removed. A stop of the
# service leaves it running by design, and a running program's file cannot be replaced or removed: the installer
# has the service end it first (quorvan-helper.exe end-child), so that nothing waits for a reboot.
# Starts the installed companion with the marker; empty when it runs and greets, else what went wrong.
start_installed_companion() {
  local marker=$1 answer
  answer=$(curl -s --max-time 10 -w ' %{http_code}' -X POST -H 'Content-Type: application/json' \
    "http://127.0.0.1:$port/start" -d "{\"path\":\"${installed_companion//\\/\\\\}\",\"arg\":\"$marker\"}" || true)
  greeted() { curl -s --max-time 5 "http://127.0.0.1:$port/logs" | grep -q "started with argument: $marker\$"; }
  if [ "$answer" != " 200" ]; then
    echo "POST /start answered '$answer'"
  elif ! wait_for 15 greeted; then
    echo "its greeting is not in GET /logs: $(curl -s --max-time 5 "http://127.0.0.1:$port/logs" | tail -c 300)"
  elif ! marker_runs "$marker"; then
    echo "no process carries $marker"
  fi
}
# Windows Installer's record of files to replace or delete at the next reboot.
pending_renames() {
  reg_value 'HKLM\System\CurrentControlSet\Control\Session Manager' PendingFileRenameOperations
  echo "$reg_data"
}
# Ends what a failed check left running, by process id.
end_marked_companions() {
  local cmdline pid
  for cmdline in $(grep -la -- "$(marker_pattern "$1")" /proc/[0-9]*/cmdline 2>/dev/null); do
    pid=${cmdline#/proc/}
    kill -KILL "${pid%/cmdline}" 2>/dev/null || true
  done
}

before_upgrade_marker="before-the-upgrade-$$"
before_upgrade_problem="the install failed"
if [ "$installed" = 1 ]; then before_upgrade_problem=$(start_installed_companion "$before_upgrade_marker"); fi

upgrade_check="msiexec /i quorvan-helper-$upgrade_version.msi over $version: one service, one product, one set of files, serving"
files_before=$(installed_files)
msiexec "$logs/upgrade.log" /i "Z:${upgrade_msi//\//\\}"
upgrade_status=$msiexec_status
serving_digest=$next_digest
problems=()
if [ "$msiexec_status" != 0 ]; then problems+=("msiexec exited with $msiexec_status (see $logs/upgrade.log)"); fi
if ! wait_for 30 service_running; then problems+=("the service is not running: $query_line"); fi
if ! wait_for 15 answers_digest; then problems+=("GET /ping answered '$(ping_body)', expected $next_digest"); fi
services=$(services_named_quorvan)
if [ "$services" != 1 ]; then problems+=("$services services named Quorvan"); fi
products=$(product_versions | tr '\n' ' ')
if [ "$products" != "$upgrade_version " ]; then problems+=("products registered as Quorvan Helper Service: '$products'"); fi
if [ "$(installed_files)" != "$files_before" ]; then problems+=("files now: $(installed_files | tr '\n' ' ')"); fi
for exe in quorvan-helper.exe quorvan-companion.exe; do
  if ! cmp -s "$install_dir/$exe" "$build/upgrade-test/$exe"; then problems+=("$exe is not the newer release's"); fi
done
reg_value "$service_key" ImagePath
image_path=$reg_data
if [ "$image_path" != "\"$installed_helper\"" ]; then problems+=("ImagePath is '$image_path'"); fi
verdict "$upgrade_check" "${problems[@]}"

across_check="the upgrade over a running companion: msiexec exits 0 (no reboot pending), the old companion has ended, a start of the installed companion runs the newer one"
if [ -n "$before_upgrade_problem" ]; then
  fail "$across_check" "not run: the companion before the upgrade: $before_upgrade_problem"
else
  problems=()
  if [ "$upgrade_status" != 0 ]; then problems+=("msiexec exited with $upgrade_status (3010: a reboot would finish it)"); fi
  renames=$(pending_renames)
  if [ -n "$renames" ]; then problems+=("files wait for a reboot: $renames"); fi
  if marker_runs "$before_upgrade_marker"; then problems+=("the companion launched before the upgrade still runs"); fi
  after_upgrade_marker="after-the-upgrade-$$"
  after_problem=$(start_installed_companion "$after_upgrade_marker")
  if [ -n "$after_problem" ]; then problems+=("a start of the installed companion after the upgrade: $after_problem"); fi
  verdict "$across_check (the newer companion's digest $next_digest)" "${problems[@]}"
  curl -s -o /dev/null --max-time 10 -X POST "http://127.0.0.1:$port/stop" || true
fi
end_marked_companions "$before_upgrade_marker"
end_marked_companions "after-the-upgrade-$$"

downgrade_check="msiexec /i quorvan-helper-$version.msi over $upgrade_version is refused; $upgrade_version stays, serving"
msiexec "$logs/downgrade.log" /i "Z:${msi//\//\\}"
problems=()
if [ "$msiexec_status" = 0 ]; then problems+=("msiexec exited with 0"); fi
products=$(product_versions | tr '\n' ' ')
if [ "$products" != "$upgrade_version " ]; then problems+=("products registered: '$products'"); fi
if ! wait_for 15 service_running || ! answers_digest; then problems+=("not serving: $query_line"); fi
verdict "$downgrade_check (msiexec exit status $msiexec_status)" "${problems[@]}"

# --- Uninstall ---

uninstall_check="msiexec /x /qn while the installed companion runs: no companion left, no service, no files, no event source, no product, no reboot pending, port $port free"
before_removal_marker="before-the-removal-$$"
before_removal_problem=$(start_installed_companion "$before_removal_marker")
msiexec "$logs/uninstall.log" /x "Z:${upgrade_msi//\//\\}"
problems=()
if [ -n "$before_removal_problem" ]; then problems+=("the companion before the removal: $before_removal_problem"); fi
if [ "$msiexec_status" != 0 ]; then problems+=("msiexec exited with $msiexec_status (see $logs/uninstall.log)"); fi
if marker_runs "$before_removal_marker"; then problems+=("the companion launched before the removal still runs"); fi
renames=$(pending_renames)
if [ -n "$renames" ]; then problems+=("files wait for a reboot: $renames"); fi
if ! wait_for 15 service_absent; then problems+=("the service is still known: $query_line"); fi
if reg_key_exists "$service_key"; then problems+=("$service_key still exists"); fi
if reg_key_exists "$event_source_key"; then problems+=("$event_source_key still exists"); fi
if [ -e "$install_dir" ]; then problems+=("left: $(installed_files | tr '\n' ' ')${install_dir##*/}"); fi
products=$(product_versions | tr '\n' ' ')
if [ -n "$products" ]; then problems+=("products still registered: $products"); fi
if ! wait_for 15 port_free; then problems+=("port $port is still taken"); fi
verdict "$uninstall_check" "${problems[@]}"
end_marked_companions "$before_removal_marker"

# --- Another account ---

account='NT AUTHORITY\LocalService'
account_check="msiexec /i SERVICEACCOUNT=\"$account\": the service's account (ObjectName)"
msiexec "$logs/install-account.log" /i "Z:${msi//\//\\}" "SERVICEACCOUNT=$account"
reg_value "$service_key" ObjectName
object_name=$reg_data
if [ "$msiexec_status" != 0 ]; then
  fail "$account_check" "msiexec exited with $msiexec_status (see $logs/install-account.log)"
elif [ "$object_name" != "$account" ]; then
  fail "$account_check" "ObjectName is '$object_name'"
else
  pass "$account_check is $object_name"
fi
msiexec "$logs/uninstall-account.log" /x "Z:${msi//\//\\}"
if [ "$msiexec_status" = 0 ] && wait_for 15 service_absent && [ ! -e "$install_dir" ]; then
  pass "and its uninstall leaves no service and no files"
else
  fail "its uninstall leaves no service and no files" "msiexec $msiexec_status; $query_line; $(installed_files | tr '\n' ' ')"
fi

echo "wine msi: $((checks - failures)) of $checks checks passed in $((SECONDS - started_at)) s"
[ "$failures" = 0 ]
