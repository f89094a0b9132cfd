-- Every request claims another client address (X-Real-IP), so the panel's
-- per-address rate limit does not turn the run into a 429 benchmark. The
-- panel must trust 127.0.0.1 as a proxy (LUMO_TRUSTED_PROXIES).
-- Optional: BENCH_COOKIE (sent as "sid=..."), BENCH_METHOD, BENCH_BODY.
local counter = 0
local cookie = os.getenv("BENCH_COOKIE")
local method = os.getenv("BENCH_METHOD") or "GET"
local body = os.getenv("BENCH_BODY")

function setup(thread)
  thread:set("tid", counter)
  counter = counter + 1
end

function init(args)
  n = 0
end

function request()
  n = n + 1
  local ip = string.format("10.%d.%d.%d", tid % 250, math.floor(n / 250) % 250, n % 250)
  local headers = { ["X-Real-IP"] = ip }
  if cookie then headers["Cookie"] = "sid=" .. cookie end
  if body then headers["Content-Type"] = "application/json" end
  return wrk.format(method, nil, headers, body)
end

function done(summary, latency, requests)
  io.write(string.format("p50=%.2fms p99=%.2fms req/s=%.0f errors(non-2xx/3xx)=%d\n",
    latency:percentile(50) / 1000, latency:percentile(99) / 1000,
    summary.requests / (summary.duration / 1e6), summary.errors.status))
end
