#!/usr/bin/env python3
"""BMC sessions that many scrapes of one slow BMC cost, and what huge BMC
output costs in memory. Prints figures; asserts nothing. Loopback only, with
the fake ipmitool; every process started here is stopped by its PID.

  bench/sessions.py [--scrapes 100] [--delay 2]

1. `--scrapes` concurrent scrapes while every scrape-time command takes
   `--delay` seconds: ipmitool runs per command (target: one run per
   collector at a time, not one per scrape) and the time until all answered.
2. The same scrapes abandoned by their clients after 1 s: runs started after
   they left, and how long until the exporter has no child left.
3. Ten concurrent scrapes while "mc info" prints 100 MiB: peak and final RSS.
"""

import argparse
import os
import socket
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import benchlib as b  # noqa: E402

SCRAPE = ("mc info", "lan print", "chassis status", "dcmi power reading")


def runs(log, words):
    try:
        with open(log) as f:
            return sum(1 for line in f if line.rstrip("\n").endswith(words))
    except FileNotFoundError:
        return 0


def exporter(tmp_log):
    e = b.Exporter(env={"FAKE_IPMITOOL_LOG": tmp_log},
                   bmc=b.bmc_config(timeout="30s", cache_ttl="1h"))
    e.env["FAKE_IPMITOOL_LOG"] = tmp_log
    return e


def shared_runs(n, delay):
    log = "/tmp/corvane-bench-sessions-%d.log" % os.getpid()
    e = exporter(log)
    try:
        e.start()
        e.control("all", "slow:%s" % delay)
        t0 = time.time()
        threads = [threading.Thread(target=lambda: b.get(e.port, "/metrics", timeout=600))
                   for _ in range(n)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        took = time.time() - t0
        counts = {w: runs(log, w) for w in SCRAPE}
        print("%d concurrent scrapes, every command %s s: all answered in %.1f s" % (n, delay, took))
        for w in SCRAPE:
            print("  ipmitool runs of %-20s %d" % ('"%s":' % w, counts[w]))
    finally:
        e.stop_all()
        if os.path.exists(log):
            os.remove(log)


def abandoned(n, delay):
    log = "/tmp/corvane-bench-sessions-a%d.log" % os.getpid()
    e = exporter(log)
    try:
        e.start()
        e.control("all", "slow:%s" % delay)
        socks = []
        for _ in range(n):
            s = socket.create_connection(("127.0.0.1", e.port))
            s.sendall(b"GET /metrics HTTP/1.1\r\nHost: bench\r\n\r\n")
            socks.append(s)
        time.sleep(1)
        for s in socks:
            s.close()
        left = time.time()
        at_leave = sum(runs(log, w) for w in SCRAPE)
        # Busy until no ipmitool has been seen for 3 s (runs follow each
        # other with short gaps).
        last_busy = left
        while time.time() - last_busy < 3 and time.time() - left < 600:
            if b.children(e.pid):
                last_busy = time.time()
            time.sleep(0.05)
        after = sum(runs(log, w) for w in SCRAPE) - at_leave
        print("%d scrapes abandoned after 1 s: %d runs started after they left; the last "
              "ended %.1f s after they left" % (n, after, last_busy - left))
    finally:
        e.stop_all()
        if os.path.exists(log):
            os.remove(log)


def huge(n=10, mib=100):
    e = b.Exporter(bmc=b.bmc_config(cache_ttl="1h"))
    try:
        e.start()
        e.control("mc_info", "huge:%d" % mib)
        base = b.rss_mib(e.pid)
        peak = [base]
        done = threading.Event()

        def watch():
            while not done.is_set():
                peak[0] = max(peak[0], b.rss_mib(e.pid))
                time.sleep(0.01)
        w = threading.Thread(target=watch)
        w.start()
        threads = [threading.Thread(target=lambda: b.get(e.port, "/metrics", timeout=600))
                   for _ in range(n)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        done.set()
        w.join()
        print("%d concurrent scrapes, \"mc info\" printing %d MiB: RSS %.1f MiB at rest, "
              "peak %.1f MiB, %.1f MiB after" % (n, mib, base, peak[0], b.rss_mib(e.pid)))
    finally:
        e.stop_all()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--scrapes", type=int, default=100)
    ap.add_argument("--delay", default="2")
    args = ap.parse_args()
    print(b.machine())
    shared_runs(args.scrapes, args.delay)
    abandoned(args.scrapes, args.delay)
    huge()


if __name__ == "__main__":
    main()
