#!/usr/bin/env python3
"""What hostile clients cost: (1) 200 clients each posting an 8 MiB body to
/healthz at once, with the exporter's peak RSS; (2) the exporter under an
open-file limit of 1,024 (systemd's default) with more idle clients than
its connection cap (the longest idle make room for the newer), then /healthz
latency and whether a scrape is right; (3) the same with TLS, the clients
silent or stopped halfway through a ClientHello: RSS, /healthz and a scrape
over TLS, and when the handshake deadline has closed them all.
Prints figures beside their targets; asserts nothing. Run by bench/perf.py
(section "hostile"), or alone after scripts/bench built the tools:

  bench/hostile.py --build build-bench-rel
"""

import argparse
import os
import socket
import ssl
import sys
import tempfile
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
            evicted = [s for s in conns if b.harness.closed_by_server(s)]
            held = [s for s in conns if s not in evicted]
            held_fds = b.fds(e.pid)
            # Nothing is let go: the measuring client and the scrape make
            # room for themselves.
            out, rc, _ = b.loadclient(loadclient, "get", e.port, "/healthz", 2000)
            h = b.parse_summary(out)
            rows.append(("/healthz p99, %d idle clients for a cap of %d" % (NOFILE + 100, len(held)),
                         "%.2f ms" % (h["p99"] / 1000), "", None,
                         "p50 %.2f ms, %d errors; %d idle held, %d closed to make room, %d of %d descriptors in use"
                         % (h["p50"] / 1000, h["errors"], len(held), len(evicted), held_fds, NOFILE)))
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


def half_hello():
    """The first half of a real ClientHello (Python's TLS client)."""
    inc, out = ssl.MemoryBIO(), ssl.MemoryBIO()
    obj = ssl.create_default_context().wrap_bio(inc, out, server_hostname="localhost")
    try:
        obj.do_handshake()
    except ssl.SSLWantReadError:
        pass
    hello = out.read()
    return hello[:len(hello) // 2]


def stalled_handshakes(binary, fastbin, tlsload):
    import tls
    rows = []
    with tempfile.TemporaryDirectory(prefix="corvane-bench-hostile-") as d:
        ca = tls.certs(d)
        wc = tls.web_config(d)
        header = tls.auth()
        with b.Exporter(ipmitool="fast", bindir=fastbin, binary=binary,
                        bmc=b.bmc_config(cache_ttl="1s")) as e:
            i = e.argv.index(binary)
            e.argv[i:i] = ["prlimit", "--nofile=%d:%d" % (NOFILE, NOFILE)]
            e.argv.append("--web.config.file=" + wc)
            e.start(wait=False)
            b.wait_until(lambda: tls.summary(tls.tlsload(tlsload, "get", e.port, "/healthz", 1, "--ca", ca,
                                                         "--header", header)[0])["errors"] == 0, 10)
            time.sleep(1)
            rest = b.rss_mib(e.pid)
            hello = half_hello()
            conns = []
            try:
                for n in range(NOFILE + 100):
                    s = socket.create_connection(("127.0.0.1", e.port), timeout=10)
                    conns.append(s)
                    if n % 2:
                        s.sendall(hello)
                opened = time.time()
                time.sleep(1)
                evicted = sum(1 for s in conns if b.harness.closed_by_server(s))
                rss = b.rss_mib(e.pid)
                h = tls.summary(tls.tlsload(tlsload, "get", e.port, "/healthz", 2000, "--ca", ca,
                                            "--header", header)[0])
                rows.append(("TLS: /healthz p99, %d silent or half-ClientHello clients" % (NOFILE + 100),
                             tls.ms(h["p99"]), "", None,
                             "p50 %s, %d errors; %d closed to make room; RSS %.1f MiB (%.1f at rest)"
                             % (tls.ms(h["p50"]), h["errors"], evicted, rss, rest)))
                t0 = time.time()
                s = tls.summary(tls.tlsload(tlsload, "get", e.port, "/metrics", 1, "--ca", ca,
                                            "--header", header)[0])
                took = time.time() - t0
                rows.append(("TLS: a scrape with the same clients", "%.1f ms" % (took * 1000), "200", s["errors"] == 0,
                             "a new connection, its first try"))
                b.wait_until(lambda: all(b.harness.closed_by_server(c) for c in conns), 60, step=0.2)
                gone = time.time() - opened
                left = sum(1 for c in conns if not b.harness.closed_by_server(c))
                rows.append(("TLS: the stalled handshakes all closed by their deadline", "%.1f s" % gone,
                             "10 s deadline", left == 0,
                             "after the last one came; %d left; RSS then %.1f MiB" % (left, b.rss_mib(e.pid))))
            finally:
                for c in conns:
                    c.close()
                e.stop_all()
    return rows


def run(binary, fastbin, loadclient, tlsload=None):
    rows = posters(binary, fastbin) + descriptors(binary, fastbin, loadclient)
    if tlsload:
        rows += stalled_handshakes(binary, fastbin, tlsload)
    return rows


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--build", required=True)
    args = ap.parse_args()
    build = os.path.abspath(args.build)
    tools = os.path.join(build, "bench-tools")
    for r in run(os.path.join(build, "corvane"), os.path.join(tools, "fastbin"),
                 os.path.join(tools, "loadclient"), os.path.join(tools, "tlsload")):
        b.print_row(*r)


if __name__ == "__main__":
    main()
