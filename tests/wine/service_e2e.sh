#!/usr/bin/env bash
# The Windows service end to end under Wine, in an already booted private
# prefix (tests/wine/run-tests.sh): install from a temporary folder by a
# relative name with a non-ASCII key; the program is copied to
# "C:\Program Files\LedgerRelay" and runs from there, its event source is
# registered, and the installer proves that it answers; the service reads its
# key from the registry and answers on port 14999, syncs a voucher, reports
# stop pending at once when stopped under load, a key written by hand in the
# clear still works, and "uninstall" removes the service, its key and its
# event source. Then console mode with a Unicode key and a captured trace
# that equals the Linux build's bytes.
#   tests/wine/service_e2e.sh PATH/TO/ledger-relay.exe
set -uo pipefail
exe=$1
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "$(dirname "$exe")" && pwd)
: "${WINEPREFIX:?boot a prefix first (tests/wine/prefix.sh)}"
# Wine turns the command line's bytes into UTF-16 by the locale.
export LC_ALL=C.UTF-8

work=$(mktemp -d /tmp/lr-wine-e2e-XXXXXX)
# shellcheck source=checks.sh
source "$(dirname "$0")/checks.sh"
no_cr() { ! grep -q $'\r' "$1"; }
lacks() { ! grep -qF -- "$2" "$1"; }

# Runs a Windows program; its output goes to files (never a pipe).
rc_is() { [ "$(cat "$work/$1.rc")" = "$2" ]; }
rc_not() { [ "$(cat "$work/$1.rc")" != "$2" ]; }

# POST / with a key; the reply body goes to $work/NAME.
post() {  # post NAME KEY [BODY_FILE]
  if [ $# -ge 3 ]; then
    curl -s -m 30 -H "Authorization: $2" --data-binary "@$3" -o "$work/$1" http://127.0.0.1:14999/
  else
    curl -s -m 10 -H "Authorization: $2" -d '{}' -o "$work/$1" http://127.0.0.1:14999/
  fi
}
# Line numbers: the first line holding TEXT1 comes before the first holding TEXT2.
before() {  # before FILE TEXT1 TEXT2
  local a b
  a=$(grep -nF -- "$2" "$1" | head -n1 | cut -d: -f1)
  b=$(grep -nF -- "$3" "$1" | head -n1 | cut -d: -f1)
  [ -n "$a" ] && [ -n "$b" ] && [ "$a" -lt "$b" ]
}
wait_port() {
  local i
  for i in $(seq 60); do
    curl -s -m 2 -o /dev/null http://127.0.0.1:14999/ && return 0
    sleep 0.5
  done
  return 1
}

# The Tally simulator, built with the program, under Wine too.
sim_exe="$build/tools/tally-sim/tally-sim.exe"
sim_data="Z:$(cd "$here/../.." && pwd)/data/demo-company.json"
start_sim() {  # start_sim NAME: a fresh simulator; its pid in sim_pid
  wine "$sim_exe" --data "$sim_data" --control off --quiet >"$work/$1.out" 2>&1 &
  sim_pid=$!
  local i
  for i in $(seq 80); do
    bash -c 'exec 3<>/dev/tcp/127.0.0.1/2000' 2>/dev/null && return 0
    sleep 0.25
  done
  return 1
}
stop_sim() {
  kill "$sim_pid" 2>/dev/null
  wait "$sim_pid" 2>/dev/null
}

folder="$WINEPREFIX/drive_c/Program Files/LedgerRelay"
setup="$WINEPREFIX/drive_c/lr-setup"
mkdir -p "$setup"
cp "$exe" "$setup/ledger-relay.exe"
# Letters outside every ANSI code page, and a blank inside.
key='s3cret Müller-東京'
service_key='HKLM\SYSTEM\CurrentControlSet\Services\LedgerRelay'
event_source='HKLM\SYSTEM\CurrentControlSet\Services\EventLog\Application\LedgerRelay'

# Installation, typed by a bare name in a temporary folder.
(cd "$setup" && run install ledger-relay.exe "$key" install)
tr -d '\r' <"$work/install.err" >"$work/install.log"
check "install exits 0" rc_is install 0
check "install logs success" contains "$work/install.log" "Service installed successfully"
check "install adds the last rule" contains "$work/install.txt" "Added rule: TORV Allow UDP 14999"
check "install starts the service" lacks "$work/install.txt" "Failed to start service"
check "install proves the service answers" \
  contains "$work/install.txt" "The service answers on port 14999."
check "the proof comes before the firewall steps" \
  before "$work/install.txt" "The service answers on port 14999." "Added rule: TORV Block TCP 1-14998"
check "install output ends lines with LF alone" no_cr "$work/install.out"
check "install log ends lines with LF alone" no_cr "$work/install.err"
check "the program is copied to Program Files" cmp -s "$exe" "$folder/ledger-relay.exe"
run events reg query "$event_source" /v EventMessageFile
check "event source registered with the installed program" \
  contains "$work/events.txt" 'C:\Program Files\LedgerRelay\ledger-relay.exe'
run event_types reg query "$event_source" /v TypesSupported
check "event source takes errors, warnings and information" \
  contains "$work/event_types.txt" "0x7"

# Wine's sc has no "qc"; the service's own key shows the same.
run image reg query "$service_key" /v ImagePath
check "service registered with its full path, quoted" \
  contains "$work/image.txt" 'REG_SZ    "C:\Program Files\LedgerRelay\ledger-relay.exe"'
run start_type reg query "$service_key" /v Start
check "service starts automatically" contains "$work/start_type.txt" "REG_DWORD    0x2"
run account reg query "$service_key" /v ObjectName
check "service runs as LocalSystem" contains "$work/account.txt" "LocalSystem"
run regkey reg query "$service_key" /v LEDGER_RELAY_KEY
check "key stored in the service's registry key" contains "$work/regkey.txt" "LEDGER_RELAY_KEY"

check "service reports running" wait_state RUNNING
check "port 14999 answers" wait_port
post authorized "$key"
check "the key's UTF-8 bytes are accepted" \
  contains "$work/authorized" '{"error":"voucher_number is required","status":0}'
post refused "wrong key"
check "wrong key refused" contains "$work/refused" '{"error":"unauthorized","status":0}'
post ascii_only "s3cret M?ller-??"
check "the key with its letters lost is refused" \
  contains "$work/ascii_only" '{"error":"unauthorized","status":0}'

# A voucher sync through the installed service.
sync_key=$key
sync_uuid='wine-sync-ü-1'
sync_number='W-SYNC-1'
python3 "$here/sync_body.py" "$sync_uuid" "$sync_number" >"$work/sync_body.json"
check "the simulator listens" start_sim sim1
post service_sync "$sync_key" "$work/sync_body.json"
check "a voucher syncs through the service" contains "$work/service_sync" '{"error":"","status":1}'
stop_sim
# The request log's own checks (its line, its uuid, never the key).
request_log_uuid=$sync_uuid
# shellcheck source=tests/wine/request_log_check.sh
. "$here/request_log_check.sh"

run stop sc stop LedgerRelay
check "sc stop accepted" rc_is stop 0
check "service reports stopped" wait_state STOPPED
check "stopped with exit code 0" contains "$work/query.txt" "WIN32_EXIT_CODE    : 0"
check "port closed after the stop" bash -c '! curl -s -m 2 -o /dev/null http://127.0.0.1:14999/'

# A key an operator writes by hand in the clear keeps working.
run handwritten reg add "$service_key" /v LEDGER_RELAY_KEY /t REG_SZ /d handwritten /f
run start sc start LedgerRelay
check "service restarts" wait_state RUNNING
check "port answers again" wait_port
post byhand handwritten
check "key written by hand accepted" \
  contains "$work/byhand" '{"error":"voucher_number is required","status":0}'
post oldkey "$key"
check "old key refused" contains "$work/oldkey" '{"error":"unauthorized","status":0}'

# A stop under load: masters imports waiting on a slow Tally each finish
# with their verdict, new connections are refused meanwhile, and the service
# ends cleanly.
python3 "$(dirname "$0")/slow_tally.py" 2000 3 "$work/tally-count" &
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
for i in 1 2 3 4 5; do
  curl -s -m 30 -H "Authorization: handwritten" -d '{"push_masters_xml":"<ENVELOPE/>"}' \
    -o "$work/inflight$i" http://127.0.0.1:14999/ &
  inflight[$i]=$!
done
reached() {
  local i
  for i in $(seq 40); do
    [ "$(cat "$work/tally-count" 2>/dev/null)" = 5 ] && return 0
    sleep 0.25
  done
  return 1
}
check "five imports reach the slow Tally" reached
run stop_busy sc stop LedgerRelay
run stop_query sc query LedgerRelay
# sc stop prints the state the service reported on taking the control; the
# query after it may come late on a busy machine (Wine starts each tool
# anew), when the drain has ended.
check "stop pending reported at once while requests drain" \
  bash -c "grep -qF STOP_PENDING '$work/stop_busy.txt' || grep -qF STOP_PENDING '$work/stop_query.txt'"
sleep 0.5
check "new connections refused while they finish" \
  bash -c '! curl -s -m 2 -o /dev/null http://127.0.0.1:14999/'
for i in 1 2 3 4 5; do wait "${inflight[$i]}"; done
all_done() {
  local i
  for i in 1 2 3 4 5; do
    contains "$work/inflight$i" '{"error":"","status":0}' || return 1
  done
}
check "each request in flight got its verdict" all_done
check "service stopped after them" wait_state STOPPED
check "stopped with exit code 0 under load" contains "$work/query.txt" "WIN32_EXIT_CODE    : 0"
kill "$tally_pid" 2>/dev/null
wait "$tally_pid" 2>/dev/null
run start_again sc start LedgerRelay
check "service starts again" wait_state RUNNING

# Installed again while another program holds the port: the installer says
# the service does not answer, and why.
run stop_for_holder sc stop LedgerRelay
check "service stops for the port test" wait_state STOPPED
python3 -c '
import socket, sys, time
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("0.0.0.0", 14999))
s.listen(8)
open(sys.argv[1], "w").close()
time.sleep(600)
' "$work/holder-up" &
holder_pid=$!
for i in $(seq 40); do [ -f "$work/holder-up" ] && break; sleep 0.25; done
(cd "$setup" && run install_taken ledger-relay.exe "$key" install)
tr -d '\r' <"$work/install_taken.err" >"$work/install_taken.log"
kill "$holder_pid" 2>/dev/null
wait "$holder_pid" 2>/dev/null
check "port taken: install exits 0" rc_is install_taken 0
# (Windows reports the service STOPPED with exit code 1067 here; Wine's
# service manager leaves it START_PENDING.)
check "port taken: the installer says why the service does not answer" \
  contains "$work/install_taken.txt" "The service does not answer on port 14999 (state "
check "port taken: it names where to look" contains "$work/install_taken.txt" "See Event Viewer"
check "port taken: the line comes before the firewall steps" \
  before "$work/install_taken.txt" "The service does not answer" "Added rule: TORV Block TCP 1-14998"
check "port taken: the closing line stays" \
  contains "$work/install_taken.log" "Service installed successfully"

# Removal stops the running service first.
(cd "$folder" && run uninstall ledger-relay.exe uninstall)
tr -d '\r' <"$work/uninstall.err" >"$work/uninstall.log"
check "uninstall exits 0" rc_is uninstall 0
check "uninstall logs success" contains "$work/uninstall.log" "Service uninstalled successfully"
run gone sc query LedgerRelay
check "service removed" rc_not gone 0
run keygone reg query "$service_key"
check "registry key removed" rc_not keygone 0
run eventsgone reg query "$event_source"
check "event source removed" rc_not eventsgone 0
check "the installed program stays" test -f "$folder/ledger-relay.exe"

# Console mode with the key between Unicode blanks (U+00A0, U+3000): trimmed
# as on Linux. Its output captured in files is the Linux build's, byte for
# byte: LF line ends, UTF-8 names in the trace.
console_key=$'\u00a0'"Müller-東京"$'\u3000'
check "the simulator listens again" start_sim sim2
wine "$setup/ledger-relay.exe" "$console_key" debug >"$work/debug.out" 2>"$work/debug.err" &
debug_pid=$!
check "console mode listens" wait_port
post debug_ok "Müller-東京"
check "console mode accepts the trimmed key" \
  contains "$work/debug_ok" '{"error":"voucher_number is required","status":0}'
python3 "$here/sync_body.py" "wine-console-ü-東" "W-CON-1" >"$work/console_body.json"
post debug_sync "Müller-東京" "$work/console_body.json"
check "console mode syncs a voucher" contains "$work/debug_sync" '{"error":"","status":1}'
kill "$debug_pid" 2>/dev/null
wait "$debug_pid" 2>/dev/null
stop_sim
# What the Linux build writes for the same flow against the same books.
printf '%s\n' \
  '[debug] 0.voucher_type remote_ids=[] outcome=voucher type found' \
  '[debug] 1.request_uuid remote_ids=["wine-console-ü-東"] outcome=client uuid for edit matching' \
  '[debug] 2.filter_collection remote_ids=[] outcome=filtered DuplicateCheck response received' \
  '[debug] 3.filter_hits remote_ids=[] outcome=no matching voucher — treat as new' \
  '[debug] 4.day_register remote_ids=null outcome=skipped — no filter hit to resolve' \
  '[debug] 5.push_result remote_ids=[] outcome=push/import OK' \
  '[debug] 6.confirm_register remote_ids=["wine-console-ü-東"] outcome=confirm OK — voucher present with matching REMOTEID' \
  >"$work/debug.want"
check "console trace equals the Linux build's bytes" cmp "$work/debug.out" "$work/debug.want"
cut -c21- "$work/debug.err" >"$work/debug.messages"
printf '%s\n' 'Running in console debug mode (sync step logs enabled)' \
  'Starting server on :14999' >"$work/debug.messages.want"
check "console log lines equal the Linux build's" \
  cmp "$work/debug.messages" "$work/debug.messages.want"

# Started from a console, the program is refused by the dispatcher.
(cd "$folder" && run console ledger-relay.exe)
tr -d '\r' <"$work/console.err" >"$work/console.log"
check "console start refused with exit status 1" rc_is console 1
check "console start logs the refusal" contains "$work/console.log" "Failed to start service: "

if [ "$failed" -ne 0 ]; then
  for f in "$work"/*.txt "$work"/*.log; do
    echo "--- $f"
    cat "$f"
  done
fi
rm -rf "$work"
echo "wine service e2e: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
