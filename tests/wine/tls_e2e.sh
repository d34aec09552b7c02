#!/usr/bin/env bash
# HTTPS from the installed Windows service under Wine, in an already booted
# private prefix (tests/wine/run-tests.sh): the TLS values set by "reg add"
# (a test CA and certificate made here, nothing kept), the service answers
# HTTPS and plain HTTP on port 14999, and with TLS_ONLY plain HTTP is turned
# away. curl runs on the Linux side, in the same network namespace.
#   tests/wine/tls_e2e.sh PATH/TO/ledger-relay.exe
set -uo pipefail
exe=$1
: "${WINEPREFIX:?boot a prefix first (tests/wine/prefix.sh)}"

work=$(mktemp -d /tmp/lr-wine-tls-XXXXXX)
# shellcheck source=checks.sh
source "$(dirname "$0")/checks.sh"
wait_https() {
  local i
  for i in $(seq 60); do
    curl -s -m 2 --cacert "$work/ca.pem" -o /dev/null https://localhost:14999/ && return 0
    sleep 0.5
  done
  return 1
}
post() {  # post NAME URL [curl options]: the reply's status and body in $work/NAME
  local name=$1 url=$2
  shift 2
  curl -s -m 10 "$@" -H "Authorization: wrong" -d '{}' -w '\n%{http_code}' \
    -o "$work/$name" "$url" >"$work/$name.code"
  cat "$work/$name.code" >>"$work/$name"
}

# The certificates, under C:\ProgramData\LedgerRelay\tls.
certs="$WINEPREFIX/drive_c/ProgramData/LedgerRelay/tls"
mkdir -p "$certs"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 \
  -keyout "$work/ca.key" -out "$work/ca.pem" -subj "/CN=LedgerRelay Wine test CA" \
  -addext "basicConstraints=critical,CA:TRUE" >/dev/null 2>&1
openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$certs/relay.key" \
  -out "$work/relay.csr" -subj "/CN=localhost" >/dev/null 2>&1
printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\n' >"$work/ext"
openssl x509 -req -in "$work/relay.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" -set_serial 3 \
  -days 2 -extfile "$work/ext" -out "$work/relay.pem" >/dev/null 2>&1
cat "$work/relay.pem" "$work/ca.pem" >"$certs/relay-chain.pem"

folder="$WINEPREFIX/drive_c/Program Files/LedgerRelay"
mkdir -p "$folder"
cp "$exe" "$folder/ledger-relay.exe"
service_key='HKLM\SYSTEM\CurrentControlSet\Services\LedgerRelay'

(cd "$folder" && run install ledger-relay.exe "tls key" install)
check "install exits 0" bash -c "[ \"\$(cat '$work/install.rc')\" = 0 ]"
check "service running" wait_state RUNNING
run stop sc stop LedgerRelay
check "service stopped for the settings" wait_state STOPPED

# One path as REG_EXPAND_SZ, as an operator may write it. (Wine's services
# get no ProgramData variable, which Windows gives every process.)
run cert reg add "$service_key" /v TLS_CERT_FILE /t REG_SZ \
  /d 'C:\ProgramData\LedgerRelay\tls\relay-chain.pem' /f
run key reg add "$service_key" /v TLS_KEY_FILE /t REG_EXPAND_SZ \
  /d '%SystemDrive%\ProgramData\LedgerRelay\tls\relay.key' /f
run start sc start LedgerRelay
check "service running with TLS" wait_state RUNNING
check "port 14999 answers HTTPS" wait_https
post https https://localhost:14999/ --cacert "$work/ca.pem"
check "HTTPS reaches the gate" contains "$work/https" '{"error":"unauthorized","status":0}'
post plain http://127.0.0.1:14999/
check "plain HTTP still served" contains "$work/plain" '{"error":"unauthorized","status":0}'

run only reg add "$service_key" /v TLS_ONLY /t REG_DWORD /d 1 /f
run stop2 sc stop LedgerRelay
check "service stopped again" wait_state STOPPED
run start2 sc start LedgerRelay
check "service running with TLS_ONLY" wait_state RUNNING
check "HTTPS answers with TLS_ONLY" wait_https
post only_https https://localhost:14999/ --cacert "$work/ca.pem"
check "HTTPS still reaches the gate" contains "$work/only_https" '{"error":"unauthorized","status":0}'
post only_plain http://127.0.0.1:14999/
check "plain HTTP turned away" contains "$work/only_plain" "403 HTTPS Required"

# Installed again (a new key, say): the HTTPS settings stay, with their types.
(cd "$folder" && run reinstall ledger-relay.exe "tls key 2" install)
check "reinstall exits 0" bash -c "[ \"\$(cat '$work/reinstall.rc')\" = 0 ]"
check "reinstall says the HTTPS settings were kept" \
  contains "$work/reinstall.txt" "HTTPS settings kept: TLS_CERT_FILE, TLS_KEY_FILE, TLS_ONLY."
# Under TLS_ONLY a plain probe would meet the 403 and call the service silent.
check "reinstall's probe reaches the service over HTTPS" \
  contains "$work/reinstall.txt" "The service answers on port 14999."
check "service running after the reinstall" wait_state RUNNING
check "HTTPS answers after the reinstall" wait_https
post re_https https://localhost:14999/ --cacert "$work/ca.pem"
check "HTTPS reaches the gate after the reinstall" \
  contains "$work/re_https" '{"error":"unauthorized","status":0}'
post re_plain http://127.0.0.1:14999/
check "plain HTTP still turned away after the reinstall" contains "$work/re_plain" "403 HTTPS Required"
run re_key_type reg query "$service_key" /v TLS_KEY_FILE
check "TLS_KEY_FILE kept as REG_EXPAND_SZ" contains "$work/re_key_type.txt" "REG_EXPAND_SZ"
run re_only_type reg query "$service_key" /v TLS_ONLY
check "TLS_ONLY kept as REG_DWORD 1" contains "$work/re_only_type.txt" "REG_DWORD    0x1"

(cd "$folder" && run uninstall ledger-relay.exe uninstall)
check "uninstall exits 0" bash -c "[ \"\$(cat '$work/uninstall.rc')\" = 0 ]"

if [ "$failed" -ne 0 ]; then
  for f in "$work"/*.txt "$work"/https "$work"/plain "$work"/only_*; do
    [ -f "$f" ] || continue
    echo "--- $f"
    cat "$f"
  done
fi
rm -rf "$work" "$certs"
echo "wine tls e2e: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
