#!/usr/bin/env python3
"""Memory per held fleet target, by the number of sensors its BMC has.
Prints figures; asserts nothing.

  bench/fleet_held.py [--build build-bench-rel] [--targets 1000]
                      [--sensors 24,100,500,1000,10000]

corvane with a fleet module and the fast fake ipmitool (answers at once from
the fixtures; 24 sensors, or as many as --sensors asks, made up the way the
other benchmarks make them) is scraped at /ipmi for distinct targets, one
after another: every target's state (backend, collectors, caches, its own
registry) stays held, and no two scrapes run at once, so no thread's malloc
arena is counted as a target's. RSS is read after the first 100 targets and
after all; the growth between them, divided by the targets added, is the
cost of one held target. Once with the designed families only, once with
extra_metrics: [sensors, status]. The fleet reads at most `max_sensors`
(1000) sensors a refresh, so a BMC with 10,000 costs what one with 1,000
does. For many sensors fewer targets are held, so that the run stays within
a few hundred MiB. Loopback only; every process started here is stopped by
its PID.
"""

import argparse
import os
import shutil
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import benchlib as b  # noqa: E402

MODULE = """modules:
  default:
    user: admin
    password: bench
    cache_ttl: 1h
    targets: [10.0.0.0/8]
{extra}fleet:
  max_targets: {max_targets}
  target_idle: 1h
"""


def held(binary, fastbin, n, extra, fixtures):
    settings = MODULE.format(extra=extra, max_targets=n + 10)
    with b.Exporter(ipmitool="fast", bindir=fastbin, binary=binary, settings=settings,
                    fixtures=fixtures) as e:
        e.start()
        warm = 100
        rss = {}
        for i in range(n):
            target = "10.%d.%d.%d" % (i >> 16 & 255, i >> 8 & 255, i & 255)
            status = b.get(e.port, "/ipmi?target=" + target)[0]
            if status != 200:
                raise RuntimeError("scrape of %s: status %d" % (target, status))
            if i + 1 in (warm, n):
                rss[i + 1] = b.rss_mib(e.pid)
        per = 1024 * (rss[n] - rss[warm]) / (n - warm)
        return rss[warm], rss[n], per


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--build", default=os.path.join(b.ROOT, "build-bench-rel"))
    ap.add_argument("--targets", type=int, default=1000)
    ap.add_argument("--sensors", default="24,100,500,1000,10000")
    args = ap.parse_args()
    if args.targets <= 100:
        sys.exit("--targets must be over 100")
    build = os.path.abspath(args.build)
    binary = os.path.join(build, "corvane")
    fastbin = os.path.join(build, "bench-tools", "fastbin")
    if not os.path.exists(os.path.join(fastbin, "ipmitool")):
        sys.exit(fastbin + "/ipmitool missing: run scripts/bench once")
    print(b.machine())
    tmp = tempfile.mkdtemp(prefix="corvane-held-")
    try:
        for count in (int(c) for c in args.sensors.split(",")):
            fixtures = b.FIXTURES
            if count != 24:
                fixtures = b.big_fixtures(os.path.join(tmp, str(count)), sensors=count, events=9)
            # Enough targets to measure, few enough to stay in memory.
            targets = min(args.targets, max(150, 150000 // min(count, 1000)))
            for name, extra in (("designed families", ""),
                                ("extra_metrics: [sensors, status]",
                                 "    extra_metrics: [sensors, status]\n")):
                r100, rn, per = held(binary, fastbin, targets, extra, fixtures)
                print("  %5d sensors, %-34s RSS %.1f MiB at 100, %.1f MiB at %d targets: "
                      "%.1f KiB per target" % (count, name, r100, rn, targets, per), flush=True)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
