-- wrk script of the HTTP benchmark: POST / with the body read from the file
-- named by BENCH_BODY_FILE and, when BENCH_AUTH is set, that Authorization
-- header; with BENCH_CLOSE set, "Connection: close" (a new connection, and
-- over HTTPS a new handshake, per request). Prints one machine-readable line
-- at the end.
local f = assert(io.open(os.getenv("BENCH_BODY_FILE"), "rb"))
wrk.method = "POST"
wrk.path = "/"
wrk.body = f:read("*a")
f:close()
wrk.headers["Content-Type"] = "application/json"
local auth = os.getenv("BENCH_AUTH")
if auth and auth ~= "" then
  wrk.headers["Authorization"] = auth
end
-- With BENCH_VARY set, every request is a voucher of its own, as an ERP's
-- are: its number and uuid are made afresh (same lengths, so the body's
-- size stays), since one voucher sent over and over takes its turns one
-- after another.
local vary = os.getenv("BENCH_VARY")
if vary and vary ~= "" then
  local number, uuid = "SI/1042", "6f1c2a4e-93b0-4d1e-a8c7-2b5d7e9f0c11"
  local a = assert(wrk.body:find(number, 1, true))
  local b = assert(wrk.body:find(uuid, 1, true))
  local head = wrk.body:sub(1, a - 1)
  local middle = wrk.body:sub(a + #number, b - 1)
  local tail = wrk.body:sub(b + #uuid)
  local uuidHead = uuid:sub(1, #uuid - 12)
  local threads = 0
  function setup(thread)
    thread:set("tid", threads)
    threads = threads + 1
  end
  local n = 0
  function request()
    n = n + 1
    local k = (tid or 0) * 5000 + n % 5000
    local body = head .. string.format("SI/%04d", k) .. middle ..
                 uuidHead .. string.format("%012x", k) .. tail
    return wrk.format(nil, nil, nil, body)
  end
end

local close = os.getenv("BENCH_CLOSE")
if close and close ~= "" then
  wrk.headers["Connection"] = "close"
end

function done(summary, latency, requests)
  local e = summary.errors
  io.write(string.format(
    "WRK requests=%d duration_us=%d p50_us=%d p90_us=%d p99_us=%d max_us=%d " ..
    "err_connect=%d err_read=%d err_write=%d err_status=%d err_timeout=%d\n",
    summary.requests, summary.duration, latency:percentile(50), latency:percentile(90),
    latency:percentile(99), latency.max, e.connect, e.read, e.write, e.status, e.timeout))
end
