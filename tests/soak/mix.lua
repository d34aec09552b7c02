-- wrk request mix for scripts/soak: every kind of request the relay answers
-- without a voucher sync, in turn, on each connection.
local requests = {}

function init(args)
  local key = "soak-key"
  local json = { ["Content-Type"] = "application/json" }
  local function with(h, extra)
    local t = {}
    for k, v in pairs(h) do t[k] = v end
    for k, v in pairs(extra) do t[k] = v end
    return t
  end
  requests = {
    wrk.format("POST", "/", with(json, { Authorization = "wrong" }), "null"),
    wrk.format("POST", "/", with(json, { Authorization = key }), '{"a":'),
    wrk.format("POST", "/", with(json, { Authorization = key }), '{"voucher_number":"1"}'),
    wrk.format("POST", "/", with(json, { Authorization = key }), '{"push_masters_xml":"<ENVELOPE/>"}'),
    wrk.format("POST", "/x", with(json, { Authorization = key }), "null"),
    wrk.format("OPTIONS", "/"),
    wrk.format("GET", "/"),
  }
end

local n = 0
function request()
  n = n % #requests + 1
  return requests[n]
end
