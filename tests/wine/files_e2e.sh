#!/usr/bin/env bash
# The service's files under Wine, in an already booted private prefix
# (tests/wine/run-tests.sh): a data folder that is a link made before the
# installation is refused with nothing changed, and so is a tls folder that
# cannot be secured (a file in its place); an installation over a
# service that is draining requests waits for them, so each gets its verdict
# and its line in the request log; a log folder that became a link leaves
# the service serving without a request log.
#   tests/wine/files_e2e.sh PATH/TO/ledger-relay.exe
set -uo pipefail
exe=$1
here=$(cd "$(dirname "$0")" && pwd)
: "${WINEPREFIX:?boot a prefix first (tests/wine/prefix.sh)}"

work=$(mktemp -d /tmp/lr-wine-files-XXXXXX)
# shellcheck source=checks.sh
source "$here/checks.sh"
rc_is() { [ "$(cat "$work/$1.rc")" = "$2" ]; }
rc_not() { [ "$(cat "$work/$1.rc")" != "$2" ]; }

data="$WINEPREFIX/drive_c/ProgramData/LedgerRelay"
setup="$WINEPREFIX/drive_c/lr-files-setup"
mkdir -p "$setup"
cp "$exe" "$setup/ledger-relay.exe"
rm -rf "$data"

# A link where the data folder goes, made before the installation. Wine 8's
# "mklink /j" makes no junction, but Wine shows a Unix link in the prefix as
# a reparse point, which is what the check looks for.
mkdir -p "$WINEPREFIX/drive_c/elsewhere"
ln -sfn ../elsewhere "$data"
(cd "$setup" && run refused ledger-relay.exe k install)
check "link: install exits 1" rc_is refused 1
check "link: refused naming the folder and what to do" cmp -s "$work/refused.txt" <(printf '%s\n' \
  'Refusing to install: C:\ProgramData\LedgerRelay is a link or junction, so the service'"'"'s files would go wherever it points. Remove it (rmdir "C:\ProgramData\LedgerRelay" removes the link alone) and run the install again.')
run refused_query sc query LedgerRelay
check "link: no service registered" bash -c "! grep -q 'SERVICE_NAME: LedgerRelay' '$work/refused_query.txt'"
check "link: nothing made behind it" bash -c "[ -z \"\$(ls -A '$WINEPREFIX/drive_c/elsewhere')\" ]"
rm -f "$data"

# A file where the tls folder goes: the first check looks at folders and
# passes over it; securing the folders then fails there, and the
# installation ends before the service is touched.
mkdir -p "$data"
printf 'x' >"$data/tls"
(cd "$setup" && run unsecured ledger-relay.exe k install)
check "unsecurable folder: install exits 1" rc_is unsecured 1
check "unsecurable folder: refused naming the folder and what to do" contains "$work/unsecured.txt" \
  'Refusing to install: the folder C:\ProgramData\LedgerRelay\tls could not be made safe for the service'"'"'s files ('
check "unsecurable folder: one line" bash -c "[ \"\$(wc -l <'$work/unsecured.txt')\" = 1 ]"
run unsecured_query sc query LedgerRelay
check "unsecurable folder: no service registered" \
  bash -c "! grep -q 'SERVICE_NAME: LedgerRelay' '$work/unsecured_query.txt'"
rm -rf "$data"

# Installed, then installed again while three imports wait on a slow Tally:
# the installer's stop wait lasts through STOP_PENDING, so the service
# drains them before anything else stops it.
(cd "$setup" && run install ledger-relay.exe k install)
check "install exits 0" rc_is install 0
check "the installer made the data folders" \
  bash -c "[ -d '$data/logs' ] && [ -d '$data/tls' ] && [ ! -L '$data' ]"
check "service running" wait_state RUNNING
python3 "$here/slow_tally.py" 2000 4 "$work/tally-count" &
tally_pid=$!
tally_up() {
  local i
  for i in $(seq 40); do
    bash -c 'exec 3<>/dev/tcp/127.0.0.1/2000' 2>/dev/null && return 0
    sleep 0.25
  done
  return 1
}
check "the slow Tally listens" tally_up
for i in 1 2 3; do
  curl -s -m 30 -H "Authorization: k" -d '{"push_masters_xml":"<ENVELOPE/>","uuid":"drain-'$i'"}' \
    -o "$work/drain$i" http://127.0.0.1:14999/ &
  drain[$i]=$!
done
reached() {
  local i
  for i in $(seq 40); do
    [ "$(cat "$work/tally-count" 2>/dev/null)" = 3 ] && return 0
    sleep 0.25
  done
  return 1
}
check "three imports reach the slow Tally" reached
(cd "$setup" && run reinstall ledger-relay.exe k install)
for i in 1 2 3; do wait "${drain[$i]}"; done
kill "$tally_pid" 2>/dev/null
wait "$tally_pid" 2>/dev/null
check "reinstall exits 0" rc_is reinstall 0
all_done() {
  local i
  for i in 1 2 3; do
    contains "$work/drain$i" '{"error":"","status":0}' || return 1
  done
}
check "each draining request got its verdict" all_done
check "the copy found the program free" bash -c "! grep -qF 'Failed to copy' '$work/reinstall.txt'"
drained_lines() {
  local i n
  for i in $(seq 40); do
    n=$(grep -a 'kind=masters_import' "$data/logs/requests.log" 2>/dev/null | grep -a 'reply=sent' |
      grep -caE 'uuid="drain-[123]"')
    [ "$n" = 3 ] && return 0
    sleep 0.25
  done
  return 1
}
check "the drained requests have their lines in the request log" drained_lines
check "service running again" wait_state RUNNING

# The service meets a log folder that became a link: it serves on, keeps no
# request log, and writes nothing behind the link.
run stop_for_link sc stop LedgerRelay
check "service stopped for the link" wait_state STOPPED
mv "$data/logs" "$work/old-logs"
ln -sfn ../../elsewhere "$data/logs"
run start_with_link sc start LedgerRelay
check "service running with its log folder a link" wait_state RUNNING
answers() {
  local i
  for i in $(seq 60); do
    curl -s -m 2 -H "Authorization: wrong" -d '{}' -o "$work/link_reply" http://127.0.0.1:14999/ &&
      contains "$work/link_reply" '{"error":"unauthorized","status":0}' && return 0
    sleep 0.5
  done
  return 1
}
check "the service answers without its request log" answers
check "nothing written behind the link" bash -c "[ -z \"\$(ls -A '$WINEPREFIX/drive_c/elsewhere')\" ]"
run stop_after_link sc stop LedgerRelay
check "service stopped after the link" wait_state STOPPED
rm -f "$data/logs"
mv "$work/old-logs" "$data/logs"

(cd "$setup" && run uninstall ledger-relay.exe uninstall)
check "uninstall exits 0" rc_is uninstall 0

if [ "$failed" -ne 0 ]; then
  for f in "$work"/*.txt "$work"/drain*; do
    [ -f "$f" ] || continue
    echo "--- $f"
    cat "$f"
  done
  echo "--- requests.log"
  cat "$data/logs/requests.log" 2>/dev/null
fi
rm -rf "$work" "$setup" "$WINEPREFIX/drive_c/elsewhere"
echo "wine files e2e: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
