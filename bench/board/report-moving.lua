-- wrk script: the reports of bench/board/report.lua (the same walk over BENCH_SITES sites
-- from BENCH_FIRST on, one connection per report), through a proxy the board trusts: every
-- BENCH_MOVE_EVERY-th report (default 10) comes from an address never used before, in
-- X-Forwarded-For, and that site then keeps reporting from it until it moves again. So a
-- site only ever moves to a new address and never back (a move, not two senders in
-- conflict), and each move changes what its name must hold in DNS. Sites not moved yet send
-- no header and report from the connection's own address.
local sites = tonumber(os.getenv("BENCH_SITES") or "100000")
local first = tonumber(os.getenv("BENCH_FIRST") or "0")
local interval = os.getenv("BENCH_INTERVAL") or "5"
local every = tonumber(os.getenv("BENCH_MOVE_EVERY") or "10")
local threads = 0
local next_id = 0
local all_threads = {}

function setup(thread)
  thread:set("id", next_id)
  next_id = next_id + 1
  table.insert(all_threads, thread)
end

function init(args)
  counter = 0
  moves = 0
  at = {}  -- site number -> the address it moved to last, for this thread's sites
  threads = tonumber(os.getenv("BENCH_THREADS") or "1")
end

-- The k-th new address of this thread: 10.0.0.0/8 shared out among the threads.
local function new_address(k)
  local v = k * threads + id + 1
  return string.format("10.%d.%d.%d", math.floor(v / 65536) % 256, math.floor(v / 256) % 256,
                       v % 256)
end

function request()
  local n = (first + counter * threads + id) % sites
  -- The threads' moves are spread apart, not all on the same step.
  if (counter + id * math.floor(every / 2)) % every == 0 then
    moves = moves + 1
    at[n] = new_address(moves)
  end
  counter = counter + 1
  local headers = {["Host"] = "127.0.0.1", ["Accept"] = "text/html, */*",
                   ["User-Agent"] = "Mozilla/3.0 (compatible; Indy Library)",
                   ["Connection"] = "close"}
  if at[n] then headers["X-Forwarded-For"] = at[n] end
  return wrk.format("GET", "/ip/auto.php?siteID=bench-" .. n .. "&interval=" .. interval, headers)
end

function done(summary, latency, requests)
  local e = summary.errors
  local moved = 0
  for _, thread in ipairs(all_threads) do moved = moved + thread:get("moves") end
  io.write(string.format(
    "RESULT requests=%d duration_us=%d non2xx=%d connect=%d read=%d write=%d timeout=%d " ..
    "p50=%d p90=%d p99=%d p999=%d max=%d moves=%d\n",
    summary.requests, summary.duration, e.status, e.connect, e.read, e.write, e.timeout,
    latency:percentile(50), latency:percentile(90), latency:percentile(99),
    latency:percentile(99.9), latency.max, moved))
end
