-- wrk: every request is one XML-RPC call of the method named in QN_METHOD
-- (default clientOS) on /vpn, over keep-alive connections. At the end one
-- machine-readable line carries the figures scripts/bench tabulates.
local method = os.getenv("QN_METHOD") or "clientOS"

wrk.method = "POST"
wrk.path = "/vpn"
wrk.headers["Content-Type"] = "text/xml"
wrk.body = '<?xml version="1.0"?><methodCall><methodName>' .. method ..
  '</methodName><params></params></methodCall>'

function done(summary, latency, requests)
  local e = summary.errors
  io.write(string.format(
    "QN_RESULT requests=%d duration_us=%d errors=%d p50_us=%d p99_us=%d max_us=%d\n",
    summary.requests, summary.duration,
    e.connect + e.read + e.write + e.status + e.timeout,
    latency:percentile(50), latency:percentile(99), latency.max))
end
