#!/usr/bin/env bash
# Installing from a network drive is refused, with nothing changed, under
# Wine in an already booted private prefix (tests/wine/run-tests.sh). Run
# last: Wine reads drive types only when it starts, so the prefix is
# restarted with drive N: marked as a network drive.
#   tests/wine/network_drive_e2e.sh PATH/TO/ledger-relay.exe
set -uo pipefail
exe=$1
: "${WINEPREFIX:?boot a prefix first (tests/wine/prefix.sh)}"

work=$(mktemp -d /tmp/lr-wine-netdrive-XXXXXX)
# shellcheck source=checks.sh
source "$(dirname "$0")/checks.sh"

mkdir -p "$work/share"
cp "$exe" "$work/share/ledger-relay.exe"
ln -sfn "$work/share" "$WINEPREFIX/dosdevices/n:"
wine reg add 'HKLM\Software\Wine\Drives' /v 'n:' /t REG_SZ /d network /f >"$work/reg.out" 2>&1
wineserver -k >/dev/null 2>&1
wineserver -w
wine cmd /c exit >"$work/boot.out" 2>&1

wine 'n:\ledger-relay.exe' k install >"$work/install.out" 2>"$work/install.err"
rc=$?
check "network drive: install exits 1" [ "$rc" = 1 ]
check "network drive: refused with the reason and what to do, nothing else" \
  cmp -s "$work/install.out" <(printf '%s\n' "Refusing to install from a network drive: the service could not start from there. Copy ledger-relay.exe to a local disk and run the install again.")
check "network drive: no step ran" bash -c "! grep -q 'Service installed successfully' '$work/install.err'"
wine sc query LedgerRelay >"$work/query.out" 2>&1
check "network drive: no service registered" bash -c "! grep -q 'SERVICE_NAME: LedgerRelay' '$work/query.out'"

if [ "$failed" -ne 0 ]; then
  for f in "$work"/*.out "$work"/*.err; do
    echo "--- $f"
    cat "$f"
  done
fi
rm -f "$WINEPREFIX/dosdevices/n:"
rm -rf "$work"
echo "wine network drive e2e: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
