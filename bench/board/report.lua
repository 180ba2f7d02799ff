-- wrk script: the service's report, one connection per report ("Connection: close"), each
-- request for the next site of a fixed set, the threads interleaved so that together they
-- walk every site in turn, from site BENCH_FIRST on (so that successive runs can fill the
-- board). BENCH_SITES sets the number of sites, BENCH_INTERVAL the interval announced
-- (default 5).
local sites = tonumber(os.getenv("BENCH_SITES") or "100000")
local first = tonumber(os.getenv("BENCH_FIRST") or "0")
local interval = os.getenv("BENCH_INTERVAL") or "5"
local threads = 0
local next_id = 0

function setup(thread)
  thread:set("id", next_id)
  next_id = next_id + 1
end

function init(args)
  counter = 0
  threads = tonumber(os.getenv("BENCH_THREADS") or "1")
end

function request()
  local n = (first + counter * threads + id) % sites
  counter = counter + 1
  return wrk.format("GET", "/ip/auto.php?siteID=bench-" .. n .. "&interval=" .. interval,
                    {["Host"] = "127.0.0.1", ["Accept"] = "text/html, */*",
                     ["User-Agent"] = "Mozilla/3.0 (compatible; Indy Library)",
                     ["Connection"] = "close"})
end

function done(summary, latency, requests)
  local e = summary.errors
  io.write(string.format(
    "RESULT requests=%d duration_us=%d non2xx=%d connect=%d read=%d write=%d timeout=%d " ..
    "p50=%d p90=%d p99=%d p999=%d max=%d\n",
    summary.requests, summary.duration, e.status, e.connect, e.read, e.write, e.timeout,
    latency:percentile(50), latency:percentile(90), latency:percentile(99),
    latency:percentile(99.9), latency.max))
end
