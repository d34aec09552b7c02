#!/usr/bin/env bash
# The Windows service end to end under Wine, in an already booted private
# prefix (tests/wine/run-tests.sh): install from the program's own folder
# under "C:\Program Files", the service reads its key from the registry and
# answers on port 14999, "sc stop" stops it, a key written by hand in the
# clear still works, and "uninstall" removes the service and its key.
#   tests/wine/service_e2e.sh PATH/TO/ledger-relay.exe
set -uo pipefail
exe=$1
: "${WINEPREFIX:?boot a prefix first (tests/wine/prefix.sh)}"

work=$(mktemp -d /tmp/lr-wine-e2e-XXXXXX)
passed=0
failed=0
check() {  # check NAME COMMAND...
  local name=$1
  shift
  if "$@"; then
    passed=$((passed + 1))
    echo "ok: $name"
  else
    failed=$((failed + 1))
    echo "FAILED: $name"
  fi
}
contains() { grep -qF -- "$2" "$1"; }
lacks() { ! grep -qF -- "$2" "$1"; }

# Runs a Windows program; its output goes to files (never a pipe).
run() {  # run NAME PROGRAM ARGS...
  local name=$1
  shift
  wine "$@" >"$work/$name.out" 2>"$work/$name.err"
  echo $? >"$work/$name.rc"
  tr -d '\r' <"$work/$name.out" >"$work/$name.txt"
}
rc_is() { [ "$(cat "$work/$1.rc")" = "$2" ]; }
rc_not() { [ "$(cat "$work/$1.rc")" != "$2" ]; }

# POST / with a key; the reply body goes to $work/NAME.
post() {  # post NAME KEY
  curl -s -m 10 -H "Authorization: $2" -d '{}' -o "$work/$1" http://127.0.0.1:14999/
}
wait_state() {  # wait_state STATE: until "sc query" shows it, up to 30 s
  local i
  for i in $(seq 60); do
    run query sc query LedgerRelay
    contains "$work/query.txt" "$1" && return 0
    sleep 0.5
  done
  return 1
}
wait_port() {
  local i
  for i in $(seq 60); do
    curl -s -m 2 -o /dev/null http://127.0.0.1:14999/ && return 0
    sleep 0.5
  done
  return 1
}

folder="$WINEPREFIX/drive_c/Program Files/LedgerRelay"
mkdir -p "$folder"
cp "$exe" "$folder/ledger-relay.exe"
key='s3cret key'
service_key='HKLM\SYSTEM\CurrentControlSet\Services\LedgerRelay'

# Installation, typed by a bare name in the program's folder.
(cd "$folder" && run install ledger-relay.exe "$key" install)
tr -d '\r' <"$work/install.err" >"$work/install.log"
check "install exits 0" rc_is install 0
check "install logs success" contains "$work/install.log" "Service installed successfully"
check "install adds the last rule" contains "$work/install.txt" "Added rule: TORV Allow UDP 14999"
check "install starts the service" lacks "$work/install.txt" "Failed to start service"

# Wine's sc has no "qc"; the service's own key shows the same.
run image reg query "$service_key" /v ImagePath
check "service registered with its full path, quoted" \
  contains "$work/image.txt" 'REG_SZ    "C:\Program Files\LedgerRelay\ledger-relay.exe"'
run start_type reg query "$service_key" /v Start
check "service starts automatically" contains "$work/start_type.txt" "REG_DWORD    0x2"
run account reg query "$service_key" /v ObjectName
check "service runs as LocalSystem" contains "$work/account.txt" "LocalSystem"
run regkey reg query "$service_key" /v LEDGER_RELAY_KEY
check "key stored in the service's registry key" contains "$work/regkey.txt" "$key"

check "service reports running" wait_state RUNNING
check "port 14999 answers" wait_port
post authorized "$key"
check "authorized request reaches the endpoint" \
  contains "$work/authorized" '{"error":"voucher_number is required","status":0}'
post refused "wrong key"
check "wrong key refused" contains "$work/refused" '{"error":"unauthorized","status":0}'
. "$(dirname "$0")/request_log_check.sh"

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

# Removal stops the running service first.
(cd "$folder" && run uninstall ledger-relay.exe uninstall)
tr -d '\r' <"$work/uninstall.err" >"$work/uninstall.log"
check "uninstall exits 0" rc_is uninstall 0
check "uninstall logs success" contains "$work/uninstall.log" "Service uninstalled successfully"
run gone sc query LedgerRelay
check "service removed" rc_not gone 0
run keygone reg query "$service_key"
check "registry key removed" rc_not keygone 0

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
