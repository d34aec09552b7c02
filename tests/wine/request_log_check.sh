# The installed service's request log, checked under Wine. Sourced by
# tests/wine/service_e2e.sh while the service runs with the key $key; uses
# its check, lacks, $work and $WINEPREFIX.
#
# Sends a voucher sync with a uuid of its own, unless the caller has sent
# one and names its uuid in $request_log_uuid (the line is there whatever
# Tally answered, or if no Tally listens), then waits for its line in
# C:\ProgramData\LedgerRelay\logs\requests.log: there, carrying the uuid, and
# the file holds neither the key nor any XML.
request_log="$WINEPREFIX/drive_c/ProgramData/LedgerRelay/logs/requests.log"
if [ -z "${request_log_uuid:-}" ]; then
  request_log_uuid="wine-log-$$-$RANDOM"
  curl -s -m 30 -H "Authorization: $key" -o "$work/request_log_sync" \
    --data-binary '{"voucher_number":"WINE/LOG/1","uuid":"'"$request_log_uuid"'","date":"20250415","voucher_type":"Sales","company_name":"Demo Trading Co","push_xml":"<ENVELOPE><BODY/></ENVELOPE>"}' \
    http://127.0.0.1:14999/
fi
request_log_has_line() {  # up to 10 s: the log is written in the background
  local i
  for i in $(seq 40); do
    if grep -a 'event=request' "$request_log" 2>/dev/null | grep -a 'kind=voucher_sync' |
      grep -qaF "uuid=\"$request_log_uuid\""; then
      return 0
    fi
    sleep 0.25
  done
  return 1
}
check "request log in C:\\ProgramData\\LedgerRelay\\logs" test -f "$request_log"
check "request log has the sync's line with its uuid" request_log_has_line
check "request log never holds the key" lacks "$request_log" "$key"
check "request log holds no XML" lacks "$request_log" "<ENVELOPE"
tr -d '\r' <"$request_log" >"$work/request_log.txt" 2>/dev/null
