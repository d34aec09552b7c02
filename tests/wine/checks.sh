# The Wine end-to-end scripts' shared helpers. Source it after setting
# $work (the script's scratch folder); it sets the pass and fail counters.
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
run() {  # run NAME PROGRAM ARGS...: output in $work/NAME.{out,err,txt}, status in NAME.rc
  local name=$1
  shift
  wine "$@" >"$work/$name.out" 2>"$work/$name.err"
  echo $? >"$work/$name.rc"
  tr -d '\r' <"$work/$name.out" >"$work/$name.txt"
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
