#!/usr/bin/env bash
# The Windows build's tests under Wine. Runs inside a private network
# namespace (tests/netns-run), so the service's port 14999 is free here and
# nothing reaches beyond loopback. Boots a private Wine prefix, runs the
# unit tests through ctest (the toolchain makes Wine their emulator), then
# the service end to end.
#   tests/wine/run-tests.sh BUILD_DIR
set -euo pipefail
build=$(cd "$1" && pwd)
here=$(cd "$(dirname "$0")" && pwd)

ip link set lo up 2>/dev/null || true
# shellcheck source=prefix.sh
source "$here/prefix.sh"

status=0
# A test that fails is run once more: under a busy Wine a test program now
# and then dies while starting, before a line of its own (seen once, in 0.01 s,
# with no output). A real fault fails both runs; the same tests also run
# natively under the sanitizers, without a second chance.
ctest --test-dir "$build" -j 2 --output-on-failure --timeout 180 --repeat until-pass:2 || status=1
bash "$here/service_e2e.sh" "$build/ledger-relay.exe" || status=1
bash "$here/tls_e2e.sh" "$build/ledger-relay.exe" || status=1
bash "$here/files_e2e.sh" "$build/ledger-relay.exe" || status=1
# Last: it restarts the prefix.
bash "$here/network_drive_e2e.sh" "$build/ledger-relay.exe" || status=1
exit $status
