#!/usr/bin/env python3
"""What hostile clients cost: (1) 200 clients each posting an 8 MiB body to
/healthz at once, with the exporter's peak RSS; (2) the exporter under an
open-file limit of 1,024 (systemd's default) with idle clients holding every
connection it allows, then /healthz latency and whether a scrape is right.
Prints figures beside their targets; asserts nothing. Run by bench/perf.py
(section "hostile"), or alone after scripts/bench built the tools:

  bench/hostile.py --build build-bench-rel
"""

import argparse
import os
import socket
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import benchlib as b  # noqa: E402

POSTERS = 200
BODY = 8 << 20
NOFILE = 1024


def post_body(port, size, results):
    head = b"POST /healthz HTTP/1.1\r\nHost: bench\r\nContent-Length: %d\r\n\r\n" % size
    chunk = b"x" * 65536
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=60) as s:
            s.sendall(head)
            try:
                for _ in range(size // len(chunk)):
                    s.sendall(chunk)
            except OSError:
                pass  # closed by the server after its answer
            got = b""
            try:
                while True:
                    part = s.recv(65536)
                    if not part:
                        break
                    got += part
            except OSError:
                pass
            results.append(got.startswith(b"HTTP/1.1 200 OK\r\n"))
    except OSError:
        results.append(False)


def posters(binary, fastbin):
    rows = []
    with b.Exporter(ipmitool="fast", bindir=fastbin, binary=binary,
                    bmc=b.bmc_config(cache_ttl="1s")) as e:
        e.start()
        time.sleep(1)
        rest = b.rss_mib(e.pid)
        results, peak = [], [0.0]
        threads = [threading.Thread(target=post_body, args=(e.port, BODY, results)) for _ in range(POSTERS)]
        t0 = time.time()
        for t in threads:
            t.start()
        while any(t.is_alive() for t in threads) and time.time() - t0 < 120:
            peak[0] = max(peak[0], b.rss_mib(e.pid))
            time.sleep(0.02)
        for t in threads:
            t.join(10)
        hwm = b.status(e.pid, "VmHWM") / 1024
        peak[0] = max(peak[0], hwm)
        after = b.rss_mib(e.pid)
        rows.append(("RSS with %d clients posting 8 MiB each to /healthz" % POSTERS, "peak %.1f MiB" % peak[0],
                     "< 32 MiB", peak[0] < 32,
                     "%.1f at rest, %.1f after; %d of %d answered 200 in %.1f s"
                     % (rest, after, sum(results), POSTERS, time.time() - t0)))
        e.stop_all()
    return rows


def descriptors(binary, fastbin, loadclient):
    rows = []
    with b.Exporter(ipmitool="fast", bindir=fastbin, binary=binary,
                    bmc=b.bmc_config(cache_ttl="1s")) as e:
        i = e.argv.index(binary)
        e.argv[i:i] = ["prlimit", "--nofile=%d:%d" % (NOFILE, NOFILE)]
        e.start()
        time.sleep(1)
        conns = []
        try:
            for _ in range(NOFILE + 100):
                conns.append(socket.create_connection(("127.0.0.1", e.port), timeout=10))
            time.sleep(1)
            refused = [s for s in conns if b.harness.closed_by_server(s)]
            held = [s for s in conns if s not in refused]
            held_fds = b.fds(e.pid)
            for _ in range(2):  # room for the measuring client and the scrape
                held.pop().close()
            time.sleep(0.3)
            out, rc, _ = b.loadclient(loadclient, "get", e.port, "/healthz", 2000)
            h = b.parse_summary(out)
            rows.append(("/healthz p99, all connections the limit allows held idle", "%.2f ms" % (h["p99"] / 1000),
                         "", None, "p50 %.2f ms, %d errors; %d idle held, %d closed at once, %d of %d descriptors in use"
                         % (h["p50"] / 1000, h["errors"], len(held) + 2, len(refused), held_fds, NOFILE)))
            status, body, took = b.get(e.port, "/metrics")
            errors = None
            for line in body.decode(errors="replace").splitlines():
                if line.startswith("ipmi_errors_total "):
                    errors = float(line.split()[1])
            right = status == 200 and errors == 0
            rows.append(("scrape with the same idle clients held", "%.1f ms" % (took * 1000), "right", right,
                         "status %d, ipmi_errors_total %s" % (status, errors)))
        finally:
            for s in conns:
                s.close()
            e.stop_all()
    return rows


def run(binary, fastbin, loadclient):
    return posters(binary, fastbin) + descriptors(binary, fastbin, loadclient)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--build", required=True)
    args = ap.parse_args()
    build = os.path.abspath(args.build)
    tools = os.path.join(build, "bench-tools")
    for r in run(os.path.join(build, "corvane"), os.path.join(tools, "fastbin"),
                 os.path.join(tools, "loadclient")):
        b.print_row(*r)


if __name__ == "__main__":
    main()
