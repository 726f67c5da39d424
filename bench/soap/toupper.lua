-- wrk script of the SOAP benchmark: every request is a POST of the SOAP 1.1
-- TOUPPER request in the file named by the script's first argument, on a
-- kept-alive connection.  At the end one line for scripts/bench.sh:
--   result requests=N seconds=S rps=R p50_us=U p99_us=U errors=N
-- (errors: connect, read, write and time-out errors and non-2xx answers).

function init(args)
  local f = assert(io.open(args[1], "rb"), "cannot read the request body " .. tostring(args[1]))
  wrk.method = "POST"
  wrk.body = f:read("*a")
  f:close()
  wrk.headers["Content-Type"] = "text/xml; charset=utf-8"
  wrk.headers["SOAPAction"] = '""'
  wrk.headers["Connection"] = "keep-alive"
end

function done(summary, latency, requests)
  local e = summary.errors
  local seconds = summary.duration / 1e6
  io.write(string.format("result requests=%d seconds=%.3f rps=%.1f p50_us=%d p99_us=%d errors=%d\n",
    summary.requests, seconds, summary.requests / seconds, latency:percentile(50), latency:percentile(99),
    e.connect + e.read + e.write + e.timeout + e.status))
end
