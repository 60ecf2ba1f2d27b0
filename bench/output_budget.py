#!/usr/bin/env python3
"""What hostile BMC output costs in memory when many children run at once.
Prints figures; asserts nothing.

  bench/output_budget.py [--children 8,32] [--binary build/corvane]

corvane in fleet mode with `max_children` N (32 is the zone set-up of
docs/scale.md, the largest the documentation gives) and `queue_size` 4 x N.
N hostile targets are scraped at once; every ipmitool run against one of
them prints lines that match nothing, either 100 MiB (over the 16 MiB a child
may print: killed at its limit) or 15 MiB and exit 0 (under it: read whole).
Meanwhile a healthy target, whose commands print the small fixtures, is
scraped again and again. Figures: the exporter's peak resident memory
(VmHWM) over its resident memory before, and how many healthy scrapes came
back with every collector up. The buffered output of all children is bounded
by a reserve of 1 MiB each plus a 64 MiB pool they share; a child that would
need more fails as one over its own limit does.

The stand-in ipmitool is a small script in front of bench/tools/fastfake
(built here with gcc), so that the figures are corvane's and not a slow fake's.
Loopback only; every process started here is stopped by its PID.
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import benchlib as b  # noqa: E402

MODULE = """modules:
  default:
    user: admin
    password: bench
    timeout: 30s
    cache_ttl: 1s
    targets: [127.0.0.0/8]
fleet:
  max_children: {children}
  queue_size: {queue}
"""

# Hostile targets are 127.0.3.x; every other host gets the fixtures.
WRAPPER = """#!/bin/bash
host= prev=
for a; do [ "$prev" = -H ] && host=$a; prev=$a; done
case $host in
127.0.3.*)
    yes 'hostile BMC output that no parser takes for anything' | head -c $((HOSTILE_MIB << 20))
    exit 0 ;;
esac
exec {fastfake} "$@"
"""

HEALTHY = "127.0.2.1"
COLLECTORS = ("bmc", "chassis", "dcmi", "sel", "ipmi")


def tools(tmp):
    fastfake = os.path.join(tmp, "fastfake")
    subprocess.run(["gcc", "-O2", "-Wall", "-Werror", "-o", fastfake,
                    os.path.join(b.ROOT, "bench", "tools", "fastfake.c")], check=True, timeout=120)
    bindir = os.path.join(tmp, "bin")
    os.makedirs(bindir)
    path = os.path.join(bindir, "ipmitool")
    with open(path, "w") as f:
        f.write(WRAPPER.format(fastfake=fastfake))
    os.chmod(path, 0o755)
    return bindir


def healthy_up(port):
    status, body, _ = b.get(port, "/ipmi?target=" + HEALTHY, timeout=60,
                            headers={"X-Prometheus-Scrape-Timeout-Seconds": "30"})
    if status != 200:
        return False
    s = b.harness.parse_metrics(body.decode())
    return all(b.harness.value(s, "ipmi_up", collector=c) == 1 for c in COLLECTORS)


def round_(binary, bindir, children, mib):
    settings = MODULE.format(children=children, queue=4 * children)
    env = {"HOSTILE_MIB": str(mib)}
    with b.Exporter(ipmitool="real", bindir=bindir, binary=binary, settings=settings,
                    env=env) as e:
        e.start()
        healthy_up(e.port)  # the healthy target's state and caches exist
        time.sleep(1)
        before = b.rss_mib(e.pid)
        statuses = []

        def hostile(i):
            try:
                statuses.append(b.get(e.port, "/ipmi?target=127.0.3.%d" % (i + 1), timeout=120,
                                      headers={"X-Prometheus-Scrape-Timeout-Seconds": "60"})[0])
            except OSError:
                statuses.append("error")

        threads = [threading.Thread(target=hostile, args=(i,)) for i in range(children)]
        t0 = time.time()
        for t in threads:
            t.start()
        ok = tries = 0
        while any(t.is_alive() for t in threads):
            tries += 1
            ok += healthy_up(e.port)
        for t in threads:
            t.join()
        took = time.time() - t0
        peak = b.status(e.pid, "VmHWM") / 1024
        after = b.rss_mib(e.pid)
        e.stop_all()
    return before, peak, after, ok, tries, took, statuses


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--children", default="8,32")
    ap.add_argument("--binary", default=None)
    args = ap.parse_args()
    binary = os.path.abspath(args.binary) if args.binary else b.find_binary()
    print(b.machine())
    print("binary " + binary)
    tmp = tempfile.mkdtemp(prefix="corvane-bench-budget-")
    try:
        bindir = tools(tmp)
        for children in (int(x) for x in args.children.split(",")):
            for mib, what in ((100, "100 MiB each (over the limit)"),
                              (15, "15 MiB each, exit 0 (under it)")):
                before, peak, after, ok, tries, took, statuses = round_(binary, bindir, children,
                                                                        mib)
                b.print_row("max_children %d, %d hostile runs at once, %s" % (children, children,
                                                                               what),
                            "peak RSS %.0f MiB (+%.0f)" % (peak, peak - before),
                            note="%.0f MiB before, %.0f after; healthy scrapes all up %d of %d; "
                                 "%.1f s; hostile scrapes %s"
                                 % (before, after, ok, tries, took,
                                    ",".join("%s x%d" % (s, statuses.count(s))
                                             for s in sorted(set(statuses), key=str))))
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
