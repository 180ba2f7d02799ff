#!/usr/bin/env python3
"""Readers of the board for the benchmark: open pages and a metrics scraper.

An open page does what the page's script does, only more often: it asks for "/" once, takes
the table version and the page's tag from the page, then asks every PERIOD seconds for
/api/sites?since=<version> with If-None-Match: <tag>, and takes the version and the tag of
each 200 answer (a 304 keeps them). The scraper asks for /metrics every PERIOD seconds. Each
client keeps one connection open as a browser does, and opens a new one after a failure.

The readers stop by themselves after SECONDS (a request in flight then ends within its
10 s timeout) and print one line of key=value figures over every request they made:
  READERS requests=N not_modified=N errors=N p50_us=N p99_us=N max_us=N
          page_requests=N page_p99_us=N metrics_requests=N metrics_p99_us=N
An error is a failed request or an answer that is not what it should be (a status other
than 200/304, a 304 with a body, a 200 whose JSON lacks the version); the first few are
described on stderr.

usage: readers.py HOST:PORT SECONDS [PAGES] [PERIOD]      (default 4 pages, 1 s)
"""

import html
import http.client
import json
import math
import re
import sys
import threading
import time

TIMEOUT_S = 10
MAX_NOTES = 5


class Tally:
    """The latencies and outcomes of one client's requests (one thread each, merged at the end)."""

    def __init__(self, kind):
        self.kind = kind
        self.latencies_us = []
        self.not_modified = 0
        self.errors = 0


notes_lock = threading.Lock()
notes_left = MAX_NOTES


def note(text):
    global notes_left
    with notes_lock:
        if notes_left > 0:
            notes_left -= 1
            print("readers: " + text, file=sys.stderr)


class Client:
    """One kept-open connection; reopened after any failure."""

    def __init__(self, host, port):
        self.host, self.port = host, port
        self.connection = None

    def get(self, target, headers):
        """(status, headers, body) of one GET, or raises; the connection is dropped on failure."""
        try:
            if self.connection is None:
                self.connection = http.client.HTTPConnection(self.host, self.port,
                                                             timeout=TIMEOUT_S)
            self.connection.request("GET", target, headers=headers)
            response = self.connection.getresponse()
            body = response.read()
            if response.getheader("Connection", "").lower() == "close":
                self.close()
            return response.status, response, body
        except Exception:
            self.close()
            raise

    def close(self):
        if self.connection is not None:
            self.connection.close()
            self.connection = None


def timed(client, tally, target, headers):
    """The answer of one request, its latency counted in the tally; None after a failure."""
    start = time.perf_counter()
    try:
        answer = client.get(target, headers)
    except Exception as error:  # any failure is counted and described, never fatal
        tally.latencies_us.append(int((time.perf_counter() - start) * 1e6))
        tally.errors += 1
        note(f"{tally.kind} {target}: {type(error).__name__}: {error}")
        return None
    tally.latencies_us.append(int((time.perf_counter() - start) * 1e6))
    return answer


def ticks(first, period, deadline):
    """Sleeps until each tick of a steady cadence from `first` and yields; a tick missed while
    a request took long is skipped, as a browser's interval timer does."""
    k = 0
    while True:
        due = first + k * period
        now = time.monotonic()
        if due < now:
            k = math.ceil((now - first) / period)
            due = first + k * period
        if due >= deadline:
            return
        time.sleep(due - now if due > now else 0)
        yield
        k += 1


def open_page(host, port, first, period, deadline, tally):
    client = Client(host, port)
    version, etag = None, None
    for _ in ticks(first, period, deadline):
        if version is None:
            # The page itself, once (again only if it could not be read).
            answer = timed(client, tally, "/", {"Accept": "text/html"})
            if answer is None:
                continue
            status, _, body = answer
            text = body.decode("utf-8", "replace")
            found_version = re.search(r'data-version="(\d+)"', text)
            found_etag = re.search(r'data-etag="([^"]*)"', text)
            if status != 200 or not found_version or not found_etag:
                tally.errors += 1
                note(f"page /: status {status}, version or tag missing from the page")
                continue
            version, etag = found_version.group(1), html.unescape(found_etag.group(1))
            continue
        target = "/api/sites?since=" + version
        answer = timed(client, tally, target, {"If-None-Match": etag, "Accept": "application/json"})
        if answer is None:
            continue
        status, response, body = answer
        if status == 304:
            tally.not_modified += 1
            if body:
                tally.errors += 1
                note(f"page {target}: 304 with {len(body)} bytes of body")
            continue
        if status != 200:
            tally.errors += 1
            note(f"page {target}: status {status}: {body[:200]!r}")
            continue
        try:
            version = str(json.loads(body)["version"])
        except (ValueError, KeyError, TypeError) as error:
            tally.errors += 1
            note(f"page {target}: unreadable answer ({error}): {body[:200]!r}")
            continue
        etag = response.getheader("ETag") or ""
    client.close()


def scraper(host, port, first, period, deadline, tally):
    client = Client(host, port)
    for _ in ticks(first, period, deadline):
        answer = timed(client, tally, "/metrics", {})
        if answer is None:
            continue
        status, _, body = answer
        if status != 200 or not body:
            tally.errors += 1
            note(f"metrics: status {status}, {len(body)} bytes")
    client.close()


def percentile(sorted_values, p):
    if not sorted_values:
        return 0
    return sorted_values[max(0, math.ceil(p / 100 * len(sorted_values)) - 1)]


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    host, port = sys.argv[1].rsplit(":", 1)
    seconds = float(sys.argv[2])
    pages = int(sys.argv[3]) if len(sys.argv) > 3 else 4
    period = float(sys.argv[4]) if len(sys.argv) > 4 else 1.0
    start = time.monotonic()
    deadline = start + seconds
    tallies, threads = [], []
    for i in range(pages + 1):
        # The clients' ticks are spread over the period rather than all at once.
        first = start + period * i / (pages + 1)
        tally = Tally("page" if i < pages else "metrics")
        work = open_page if i < pages else scraper
        thread = threading.Thread(target=work,
                                  args=(host, int(port), first, period, deadline, tally),
                                  daemon=True)
        tallies.append(tally)
        threads.append(thread)
        thread.start()
    for thread in threads:
        # Bounded: the last tick is before the deadline and a request times out after 10 s.
        thread.join(seconds + 3 * TIMEOUT_S)

    every = sorted(v for t in tallies for v in t.latencies_us)
    of_pages = sorted(v for t in tallies if t.kind == "page" for v in t.latencies_us)
    of_metrics = sorted(v for t in tallies if t.kind == "metrics" for v in t.latencies_us)
    print(f"READERS requests={len(every)} "
          f"not_modified={sum(t.not_modified for t in tallies)} "
          f"errors={sum(t.errors for t in tallies)} "
          f"p50_us={percentile(every, 50)} p99_us={percentile(every, 99)} "
          f"max_us={every[-1] if every else 0} "
          f"page_requests={len(of_pages)} page_p99_us={percentile(of_pages, 99)} "
          f"metrics_requests={len(of_metrics)} metrics_p99_us={percentile(of_metrics, 99)}")


if __name__ == "__main__":
    main()
