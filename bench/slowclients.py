#!/usr/bin/env python3
"""Whether slow clients keep others from being served: /healthz and scrape
latency while (1) 2,000 connections send a request one byte a second, and
(2) clients ask for a large metrics page many times and never read. Prints
figures and "served: yes/no"; asserts nothing. Bounded: each phase lasts
--seconds (default 10).

  bench/slowclients.py [--seconds 10]      (after scripts/bench built the tools)
"""

import argparse
import os
import socket
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import benchlib as b  # noqa: E402

DRIPPERS = 2000
NON_READERS = 200
PIPELINED = 10


def measure(loadclient, port, label):
    """(rows, served) for /healthz and /metrics latency right now."""
    rows, served = [], True
    for path, n in (("/healthz", 200), ("/metrics", 20)):
        try:
            out, rc, _ = b.loadclient(loadclient, "get", port, path, n, timeout=60)
            s = b.parse_summary(out)
            ok = rc == 0 and s["errors"] == 0
            rows.append(("%s: %s" % (label, path), "p50 %.2f ms, p99 %.2f ms" % (s["p50"] / 1e3, s["p99"] / 1e3),
                         "served: %s (%d of %d answered 200)" % ("yes" if ok else "no", n - s["errors"], n)))
        except subprocess.TimeoutExpired:
            ok = False
            rows.append(("%s: %s" % (label, path), "no answer in 60 s", "served: no"))
        served = served and ok
    return rows, served


def run(binary, fastbin, loadclient, seconds=10):
    rows = []
    tmp = tempfile.mkdtemp(prefix="corvane-bench-slow-")
    fixtures = b.big_fixtures(os.path.join(tmp, "fx"))
    with b.Exporter(ipmitool="fast", bindir=fastbin, binary=binary, fixtures=fixtures,
                    bmc=b.bmc_config(cache_ttl="1s")) as e:
        e.start()
        b.wait_until(lambda: b"fan_speed_rpm" in b.get(e.port, "/metrics")[1], 20, 0.2)
        page = len(b.get(e.port, "/metrics")[1])
        base_fds = b.fds(e.pid)
        r, _ = measure(loadclient, e.port, "quiet")
        rows += r

        # 1. Drip-fed requests.
        request = b"GET /healthz HTTP/1.1\r\nHost: bench\r\nX-Pad: " + b"x" * 64 + b"\r\n\r\n"
        conns = []
        stop = threading.Event()
        try:
            for _ in range(DRIPPERS):
                conns.append(socket.create_connection(("127.0.0.1", e.port)))

            def drip():
                for i in range(seconds):
                    for s in conns:
                        try:
                            s.send(request[i:i + 1])
                        except OSError:
                            pass
                    if stop.wait(1):
                        return

            th = threading.Thread(target=drip)
            th.start()
            time.sleep(min(2, seconds / 2))
            r, _ = measure(loadclient, e.port, "%d clients sending 1 byte/s" % DRIPPERS)
            rows += r
            rows.append(("  exporter while they drip", "%.1f MiB RSS" % b.rss_mib(e.pid),
                         "%d threads, %d descriptors" % (b.threads(e.pid), b.fds(e.pid))))
            th.join()
        finally:
            stop.set()
            for s in conns:
                s.close()

        # 2. Large answers nobody reads.
        conns = []
        try:
            req = b"GET /metrics HTTP/1.1\r\nHost: bench\r\n\r\n" * PIPELINED
            for _ in range(NON_READERS):
                s = socket.socket()
                s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
                s.connect(("127.0.0.1", e.port))
                s.setblocking(False)
                try:
                    s.send(req)
                except OSError:
                    pass
                conns.append(s)
            time.sleep(min(2, seconds / 2))
            r, _ = measure(loadclient, e.port,
                           "%d non-readers x %d pipelined %d kB pages" % (NON_READERS, PIPELINED, page // 1000))
            rows += r
            rows.append(("  exporter while they do not read", "%.1f MiB RSS" % b.rss_mib(e.pid),
                         "%d threads, %d descriptors" % (b.threads(e.pid), b.fds(e.pid))))
            time.sleep(max(0, seconds - 4))
        finally:
            for s in conns:
                s.close()
        settled = b.wait_until(lambda: b.fds(e.pid) <= base_fds, 10, 0.2)
        rows.append(("  after they left", "%.1f MiB RSS" % b.rss_mib(e.pid),
                     "descriptors %d (%d before)%s" % (b.fds(e.pid), base_fds,
                                                       "" if settled else " NOT back")))
        e.stop_all()
    subprocess.run(["rm", "-rf", tmp])
    return rows


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--seconds", type=int, default=10)
    ap.add_argument("--build", default=os.path.join(b.ROOT, "build-bench-rel"))
    args = ap.parse_args()
    tools = os.path.join(args.build, "bench-tools")
    for what, figure, note in run(os.path.join(args.build, "corvane"), os.path.join(tools, "fastbin"),
                                  os.path.join(tools, "loadclient"), args.seconds):
        print("%-58s %-32s %s" % (what, figure, note))


if __name__ == "__main__":
    main()
